/*
 * Issues a short-lived server certificate for the local host, signed by a given certificate
 * authority, and returns a TLS server context that presents it. The authority's certificate and
 * key are read and matched first, then a new key and certificate are made, signed and installed
 * along with the authority's certificate. The caller can also ask for the same identity as PEM
 * text. OpenSSL objects are held by owning pointers, so the throw in fail() releases them at any
 * step.
 */
#include "devcloud/tls_identity.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace corvel::devcloud {
namespace {

// Makes an OpenSSL free function part of the type, so these pointers need no stored deleter.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

[[noreturn]] void fail(const std::string& what) {
  // Takes the oldest queued error, usually the root cause, and clears the rest so that a later
  // failure doesn't report them.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string detail;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    detail = std::string(": ") + buffer;
  }
  throw TlsError(what + detail);
}

// Throws here so that the PEM readers are never given a null FILE. In the calls below the
// temporary closes the file once the whole read expression is done.
std::unique_ptr<FILE, int (*)(FILE*)> openFile(const std::filesystem::path& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) throw TlsError("cannot open " + path.string());
  return file;
}

// Builds the extension from OpenSSL's configuration syntax. The context names issuer and subject
// because some values, such as the authority key identifier, are taken from the issuer's
// certificate. X509_add_ext() adds a copy, so the local one is freed on return.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
    fail(std::string("cannot add the certificate extension ") + value);
  }
}

}  // namespace

asio::ssl::context makeServerTlsContext(const std::filesystem::path& caCertificate,
                                        const std::filesystem::path& caKey, Seconds now,
                                        ServerIdentityPem* pem) {
  X509Ptr ca(PEM_read_X509(openFile(caCertificate).get(), nullptr, nullptr, nullptr));
  if (!ca) fail(caCertificate.string() + " holds no PEM certificate");
  PkeyPtr caPrivate(PEM_read_PrivateKey(openFile(caKey).get(), nullptr, nullptr, nullptr));
  if (!caPrivate) fail(caKey.string() + " holds no PEM private key");
  // Checked before signing: with a foreign key the signing would still succeed, and the mismatch
  // would show only as a verification error at the clients.
  if (X509_check_private_key(ca.get(), caPrivate.get()) != 1) {
    fail(caKey.string() + " is not the key of " + caCertificate.string());
  }

  // The key is new on each call, so clients have to trust the authority and not a particular
  // server certificate.
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot make a P-256 key");
  X509Ptr certificate(X509_new());
  if (!certificate) fail("cannot make a certificate");
  // The field counts from zero: 2 stands for X.509 version 3, the one that allows extensions.
  X509_set_version(certificate.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("no random serial number");
  // Clears the top bit, turning a first byte of 0xFF into 0x7F, so that the serial is a positive
  // number whose DER form needs no extra leading byte. 127 random bits remain.
  serial[0] &= 0x7F;
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> serialNumber(
      BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(certificate.get()));
  // Valid from an hour ago: clocks of the clients may lag a little.
  ASN1_TIME_set(X509_getm_notBefore(certificate.get()), static_cast<time_t>(now - 3600));
  ASN1_TIME_set(X509_getm_notAfter(certificate.get()),
                static_cast<time_t>(now + kServerCertificateLifetime));
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Must equal the authority's subject name, since verifiers use it to find the issuer.
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(ca.get()));
  X509_set_pubkey(certificate.get(), key.get());
  addExtension(certificate.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(certificate.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(certificate.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // Clients match the host against this list, so an address missing here fails verification even
  // if the server listens on it.
  addExtension(certificate.get(), ca.get(), NID_subject_alt_name,
               "DNS:localhost,IP:127.0.0.1,IP:::1");
  addExtension(certificate.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  // The signature covers everything set so far, so new fields or extensions belong above this
  // line. Success returns the signature's length, hence the test for zero or less.
  if (X509_sign(certificate.get(), caPrivate.get(), EVP_sha256()) <= 0) {
    fail("cannot sign the server certificate");
  }

  asio::ssl::context context(asio::ssl::context::tls_server);
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  SSL_CTX* native = context.native_handle();
  // Both calls take their own reference, so the local pointers can still free theirs.
  if (SSL_CTX_use_certificate(native, certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    fail("cannot install the server certificate");
  }
  // On success the context takes over this pointer without adding a reference, so it gets a copy
  // that is not owned here; on failure the copy has to be freed.
  X509* chain = X509_dup(ca.get());
  if (!chain || SSL_CTX_add_extra_chain_cert(native, chain) != 1) {
    X509_free(chain);
    fail("cannot install the certificate chain");
  }
  if (pem) {
    auto write = [](auto writer) {
      std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new(BIO_s_mem()));
      if (!bio || writer(bio.get()) != 1) fail("cannot write the server identity as PEM");
      char* data = nullptr;
      // The data belongs to the BIO, so it is copied into a string before the BIO is freed.
      long size = BIO_get_mem_data(bio.get(), &data);
      return std::string(data, static_cast<std::size_t>(size));
    };
    // The server's certificate comes first and its issuer second, the order TLS software expects
    // in a chain file.
    pem->certificateChain =
        write([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); }) +
        write([&](BIO* bio) { return PEM_write_bio_X509(bio, ca.get()); });
    // No cipher is passed, so the private key is written unencrypted.
    pem->key = write([&](BIO* bio) {
      return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
  }
  return context;
}

}  // namespace corvel::devcloud
