// The server certificate devcloud presents: issued at every start by the test certificate
// authority for localhost, 127.0.0.1 and ::1, with a fresh P-256 key that never leaves memory.
#pragma once

#include <filesystem>
#include <string>

#include "devcloud/asio_support.h"
#include "devcloud/clock.h"

namespace corvel::devcloud {

class TlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr Seconds kServerCertificateLifetime = 30 * 24 * 3600;

/// The issued certificate and its key as PEM, for a TLS stack other than OpenSSL's (QUIC).
struct ServerIdentityPem {
  std::string certificateChain;  // the certificate, then the authority's
  std::string key;
};

/// A TLS 1.2+ server context holding the issued certificate (with the authority's certificate
/// as its chain), and the same identity as PEM when `pem` is given. Throws TlsError when the
/// authority's files cannot be read or do not match.
asio::ssl::context makeServerTlsContext(const std::filesystem::path& caCertificate,
                                        const std::filesystem::path& caKey, Seconds now,
                                        ServerIdentityPem* pem = nullptr);

}  // namespace corvel::devcloud
