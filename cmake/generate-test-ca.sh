#!/usr/bin/env bash
# Makes the test certificate authority of a local build, beside its development keys:
#
#   test-ca-key.pem   P-256 private key of the authority (mode 0600)
#   test-ca.pem       its self-signed certificate (CA, may sign server certificates only)
#
# devcloud issues its loopback server certificate from this authority at every start, and the
# programs of a local build trust it in addition to the system's roots. The authority is made
# once and never replaced, so a rebuilt tree keeps trusting what it trusted before. Anything
# unexpected stops it with an error.
#
# Usage: generate-test-ca.sh DIRECTORY   (OPENSSL names the openssl command, default openssl)
set -euo pipefail

if [[ $# -ne 1 || -z "$1" ]]; then
  echo "usage: $0 DIRECTORY" >&2
  exit 2
fi
dir=$1
openssl=${OPENSSL:-openssl}

fail() {
  echo "generate-test-ca: $*" >&2
  exit 1
}

command -v "$openssl" >/dev/null 2>&1 || fail "openssl command not found: $openssl"

umask 077
mkdir -p -- "$dir"
chmod 700 -- "$dir"

key=$dir/test-ca-key.pem
cert=$dir/test-ca.pem

# A key left without its certificate (a run stopped between the two moves below) was never
# trusted by anything, so it is made again; a certificate without its key is an error.
if [[ -e "$key" && ! -e "$cert" ]]; then
  rm -f -- "$key"
fi
if [[ -e "$key" || -e "$cert" ]]; then
  [[ -f "$key" && -f "$cert" ]] || fail "$cert exists without its key $key"
  chmod 600 -- "$key"
  # The pair must still belong together; a mismatch is never repaired silently.
  key_public=$("$openssl" pkey -in "$key" -pubout 2>/dev/null) || fail "cannot read $key"
  cert_public=$("$openssl" x509 -in "$cert" -noout -pubkey 2>/dev/null) || fail "cannot read $cert"
  [[ "$key_public" == "$cert_public" ]] || fail "$cert was not made from $key"
  exit 0
fi

scratch=$(mktemp -d "$dir/.scratch.XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT

cat >"$scratch/ca.cnf" <<'EOF'
[req]
distinguished_name = subject
prompt = no
x509_extensions = authority

[subject]
O = Tavrin local build
CN = devcloud test authority

[authority]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
EOF

"$openssl" genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$scratch/key.pem" \
  2>"$scratch/err" || fail "openssl genpkey failed: $(cat "$scratch/err")"
chmod 600 -- "$scratch/key.pem"
"$openssl" req -new -x509 -sha256 -days 3650 -key "$scratch/key.pem" -config "$scratch/ca.cnf" \
  -out "$scratch/cert.pem" 2>"$scratch/err" || fail "openssl req failed: $(cat "$scratch/err")"
chmod 644 -- "$scratch/cert.pem"

# The certificate goes last: see the check of a key without its certificate above.
mv -- "$scratch/key.pem" "$key"
mv -- "$scratch/cert.pem" "$cert"
