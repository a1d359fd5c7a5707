#!/usr/bin/env bash
# Makes the development keys of a build that is given no team identifier or root key:
#
#   signing-key.pem      Ed25519 key that signs the built executables (mode 0600)
#   signing-public.raw   its 32 raw public-key bytes
#   root-key.pem         Ed25519 key that signs the signing keyset of the local service (0600)
#   root-public.raw      its 32 raw public-key bytes
#   team-identifier      the team identifier derived from the signing public key
#   root-public.base64   the 32 root public-key bytes in standard base64 with padding (44 chars)
#
# Team identifier derivation (the code-signing layer derives the same from a public key):
#   digest = SHA-256 of the 32 raw public-key bytes
#   character i (i = 0..9) = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[digest[i] mod 36]
#
# Keys are made once and never replaced; the derived files are rewritten from them on every
# run, so running it again changes nothing. Anything unexpected stops it with an error.
#
# Usage: generate-dev-keys.sh DIRECTORY   (OPENSSL names the openssl command, default openssl)
set -euo pipefail

if [[ $# -ne 1 || -z "$1" ]]; then
  echo "usage: $0 DIRECTORY" >&2
  exit 2
fi
dir=$1
openssl=${OPENSSL:-openssl}
readonly alphabet=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789
# DER prefix of an Ed25519 SubjectPublicKeyInfo; the raw key is the 32 bytes after it.
readonly spki_prefix=302a300506032b6570032100

fail() {
  echo "generate-dev-keys: $*" >&2
  exit 1
}

command -v "$openssl" >/dev/null 2>&1 || fail "openssl command not found: $openssl"

umask 077
mkdir -p -- "$dir"
chmod 700 -- "$dir"

scratch=$(mktemp -d "$dir/.scratch.XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT

# Writes standard input to a file so that readers never see half of it.
write_file() {
  local target=$1
  cat >"$scratch/file"
  mv -f -- "$scratch/file" "$target"
}

make_key() {
  local key=$1
  if [[ -e "$key" ]]; then
    return
  fi
  "$openssl" genpkey -algorithm ed25519 -out "$scratch/key.pem" 2>"$scratch/err" ||
    fail "openssl genpkey failed: $(cat "$scratch/err")"
  chmod 600 -- "$scratch/key.pem"
  mv -- "$scratch/key.pem" "$key"
}

raw_public_key() {
  local key=$1 out=$2
  [[ -f "$key" ]] || fail "$key is not a regular file"
  chmod 600 -- "$key"
  "$openssl" pkey -in "$key" -pubout -outform DER -out "$scratch/public.der" 2>"$scratch/err" ||
    fail "cannot read $key: $(cat "$scratch/err")"
  local size prefix
  size=$(wc -c <"$scratch/public.der")
  prefix=$(head -c 12 "$scratch/public.der" | od -An -v -tx1 | tr -d ' \n')
  [[ $size -eq 44 && $prefix == "$spki_prefix" ]] || fail "$key is not an Ed25519 private key"
  tail -c 32 "$scratch/public.der" | write_file "$out"
}

team_identifier() {
  local public=$1 identifier="" byte
  for byte in $("$openssl" dgst -sha256 -binary "$public" | od -An -v -tu1 -N10); do
    identifier+=${alphabet:$((byte % 36)):1}
  done
  [[ ${#identifier} -eq 10 ]] || fail "cannot derive a team identifier from $public"
  printf '%s' "$identifier"
}

make_key "$dir/signing-key.pem"
make_key "$dir/root-key.pem"
raw_public_key "$dir/signing-key.pem" "$dir/signing-public.raw"
raw_public_key "$dir/root-key.pem" "$dir/root-public.raw"

identifier=$(team_identifier "$dir/signing-public.raw")
printf '%s' "$identifier" | write_file "$dir/team-identifier"

root_base64=$("$openssl" base64 -A -in "$dir/root-public.raw")
[[ ${#root_base64} -eq 44 ]] || fail "root public key in base64 is not 44 characters"
printf '%s' "$root_base64" | write_file "$dir/root-public.base64"
