// The command line of corvel-devcloud:
//
//   corvel-devcloud serve --state-dir DIR [--listen 127.0.0.1:PORT] [--test-hooks]
//                         [--tunnel-listen 127.0.0.1:PORT] [--visitor-listen 127.0.0.1:PORT]
//                         [--quic-listen 127.0.0.1:PORT]
//                         [--ca-cert FILE] [--ca-key FILE] [--root-key FILE] [--base-domain NAME]
//
// In a local build the certificate authority and the root key default to the build tree's
// development keys; elsewhere they must be given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvel::devcloud {

inline constexpr std::uint16_t kDefaultBackendPort = 8440;
/// The port of the agent's default edge URL, wss://localhost:8443/internal/corvellink/tunnel.
inline constexpr std::uint16_t kDefaultTunnelPort = 8443;
inline constexpr std::uint16_t kDefaultVisitorPort = 8480;

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ServeOptions {
  std::filesystem::path stateDirectory;
  std::string listenAddress = "127.0.0.1";
  std::uint16_t port = kDefaultBackendPort;
  std::string tunnelAddress = "127.0.0.1";
  std::uint16_t tunnelPort = kDefaultTunnelPort;
  std::string visitorAddress = "127.0.0.1";
  std::uint16_t visitorPort = kDefaultVisitorPort;
  /// UDP: the tunnel over QUIC, for gateways started with --quic-addr.
  std::string quicAddress = "127.0.0.1";
  std::uint16_t quicPort = kDefaultTunnelPort;
  bool testHooks = false;
  std::filesystem::path caCertificate;
  std::filesystem::path caKey;
  std::filesystem::path rootKey;
  std::string baseDomain = "devcloud.test";
};

/// Where a build keeps its development keys and test authority (empty when it has none).
struct BuildDefaults {
  std::filesystem::path devKeysDirectory;
  std::filesystem::path testCaDirectory;
};
BuildDefaults buildDefaults();

/// Parses the arguments after the program name. Throws UsageError with the reason.
ServeOptions parseCommandLine(const std::vector<std::string>& arguments,
                              const BuildDefaults& defaults);

std::string usageText();

}  // namespace corvel::devcloud
