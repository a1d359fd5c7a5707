// The gateway's command line, its secrets by value or on inherited descriptors, the grammar of
// static bindings and public keys, and the validated process-wide configuration with its
// binding lookup.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gateway/binding_registry.h"
#include "gateway/connection_health.h"
#include "gateway/protocol/messages.h"
#include "gateway/verifiers.h"
#include "shared/foundation/secret_string.h"

namespace corvellink {

/// A start-up failure: a message and the causes below it, outermost first.
class StartupError : public std::runtime_error {
 public:
  explicit StartupError(std::string message, std::vector<std::string> causes = {})
      : std::runtime_error(std::move(message)), causes_(std::move(causes)) {}
  const std::vector<std::string>& causes() const { return causes_; }

 private:
  std::vector<std::string> causes_;
};

enum class TransportChoice { automatic, websocket, quic };

struct Cli {
  std::string edgeUrl;
  std::optional<std::string> quicAddr;
  TransportChoice transport = TransportChoice::automatic;
  std::string quicServerName = "localhost";
  std::optional<std::string> quicCaCertPem;
  std::string deviceId;
  std::optional<corvel::SecretString> signingSecret;
  std::optional<std::int32_t> signingSecretFd;
  std::vector<std::string> edgeRequestPublicKeys;
  std::vector<std::string> routeBindingPublicKeys;
  std::optional<corvel::SecretString> sessionToken;
  std::optional<std::int32_t> sessionTokenFd;
  std::optional<std::int32_t> controlFd;
  std::uint64_t maxClockSkewSeconds = 30;
  std::vector<std::string> bindings;
  bool allowLegacyAppBindings = false;
};

/// Outcome of reading the command line: options, or an exit (help, a parser error).
struct CliParse {
  std::optional<Cli> cli;
  int exitCode = 0;
  std::string output;  // help or the parser's error with the usage line
};
/// `inlineSecretsAllowed` is false in release builds, where the inline secret options are
/// refused: secrets never travel in argv there.
CliParse parseCommandLine(int argc, const char* const* argv, bool inlineSecretsAllowed);

/// Release builds take secrets only on descriptors: an inline secret option throws there.
void refuseInlineSecrets(const Cli& cli, bool inlineSecretsAllowed);

/// Throw StartupError with the messages of the grammar.
std::map<GatewayBindingKey, corvel::Url> parseBindings(const std::vector<std::string>& values);
std::vector<std::pair<std::string, Ed25519PublicKey>> parsePublicKeys(
    const std::vector<std::string>& values);
std::optional<corvel::SecretString> resolveOptionalSecret(
    const std::optional<corvel::SecretString>& inlineValue, std::optional<std::int32_t> descriptor,
    const std::string& name);

/// Built once at start-up and shared read-only; the registry, health and replay guard inside
/// are the process's shared state.
struct GatewayConfig {
  std::string deviceId;
  RequestVerifier requestVerifier;
  std::chrono::seconds maxClockSkew{30};
  std::shared_ptr<BindingRegistry> bindings;
  std::shared_ptr<ConnectionHealth> health;
  RouteBindingVerifier routeBindingVerifier;
  std::shared_ptr<ReplayGuard> replayGuard;
  bool allowLegacyAppBindings = false;

  /// Throws GatewayError (InvalidConfiguration, InvalidTarget).
  static std::shared_ptr<const GatewayConfig> create(
      std::string deviceId, std::chrono::seconds maxClockSkew,
      const std::map<GatewayBindingKey, corvel::Url>& staticBindings, bool allowLegacyAppBindings,
      RequestVerifier requestVerifier, RouteBindingVerifier routeBindingVerifier);

  /// An app-only route on legacy gateways, else the complete capsule identity.
  bool isLegacyRoute(const CorvelLinkRouteBinding& route) const;
  std::optional<BindingLease> bindingFor(const CorvelLinkRequestEnvelope& request,
                                         BindingActivity activity) const;
};

}  // namespace corvellink
