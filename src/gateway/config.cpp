/*
 * Turns the command line into a checked gateway configuration. parseCommandLine only collects text
 * and descriptors; the other parsers then turn them into bindings, public keys and secrets,
 * throwing StartupError with a message for the operator. GatewayConfig::create checks that
 * bindings and verification keys fit together and builds the registry, which the requests later
 * reach through bindingFor. Secrets pass through plain strings only briefly, and those are wiped
 * once a SecretString has been made from them.
 */
#include "gateway/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

#include "gateway/gateway_error.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/unicode.h"

namespace corvellink {
namespace {

// Limits what is read from a descriptor, counted in raw bytes before trimming.
constexpr std::size_t kMaximumSecretBytes = 16384;

std::string invalidField(const char* field) {
  return std::string("binding ") + field + " is invalid";
}

std::string trimmed(std::string_view text) { return corvel::trimWhiteSpace(text); }

}  // namespace

// Does not exit or print by itself: on help or a parse error the result carries the exit code and
// text and no parsed options.
CliParse parseCommandLine(int argc, const char* const* argv, bool inlineSecretsAllowed) {
  (void)inlineSecretsAllowed;  // checked at start-up, after the parser accepted the line
  CLI::App app("Tavrin outbound CorvelLink tunnel client", "corvellink-gateway");
  Cli cli;
  std::string transport = "auto";
  // The inline secrets are parsed into these locals first because the parser fills plain strings;
  // they become SecretString values after a successful parse.
  std::optional<std::string> signingSecret;
  std::optional<std::string> sessionToken;
  app.add_option("--edge-url", cli.edgeUrl)->option_text("EDGE_URL")->required();
  app.add_option("--quic-addr", cli.quicAddr)->option_text("QUIC_ADDR");
  app.add_option("--transport", transport)
      ->option_text("TRANSPORT")
      ->check(CLI::IsMember({"auto", "websocket", "quic"}))
      ->capture_default_str();
  app.add_option("--quic-server-name", cli.quicServerName)
      ->option_text("QUIC_SERVER_NAME")
      ->capture_default_str();
  app.add_option("--quic-ca-cert-pem", cli.quicCaCertPem)->option_text("QUIC_CA_CERT_PEM");
  app.add_option("--device-id", cli.deviceId)->option_text("DEVICE_ID")->required();
  auto* signingInline =
      app.add_option("--signing-secret", signingSecret)->option_text("SIGNING_SECRET");
  auto* signingFd =
      app.add_option("--signing-secret-fd", cli.signingSecretFd)->option_text("SIGNING_SECRET_FD");
  // Giving a secret both inline and by descriptor is a parse error; the same holds for the session
  // token below.
  signingInline->excludes(signingFd);
  app.add_option("--edge-request-public-key", cli.edgeRequestPublicKeys)
      ->option_text("KEY_ID=BASE64");
  app.add_option("--route-binding-public-key", cli.routeBindingPublicKeys)
      ->option_text("KEY_ID=BASE64");
  auto* tokenInline = app.add_option("--session-token", sessionToken)->option_text("SESSION_TOKEN");
  auto* tokenFd =
      app.add_option("--session-token-fd", cli.sessionTokenFd)->option_text("SESSION_TOKEN_FD");
  tokenInline->excludes(tokenFd);
  app.add_option("--control-fd", cli.controlFd)->option_text("CONTROL_FD");
  app.add_option("--max-clock-skew-seconds", cli.maxClockSkewSeconds)
      ->option_text("MAX_CLOCK_SKEW_SECONDS")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--binding", cli.bindings)->option_text("BINDINGS");
  app.add_flag("--allow-legacy-app-bindings", cli.allowLegacyAppBindings);

  CliParse result;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // The parser's text is captured in streams so that the caller decides where it goes.
    std::ostringstream out, err;
    // Help exits 0; every parser error exits with the usual status 2.
    result.exitCode = app.exit(error, out, err) == 0 ? 0 : 2;
    result.output = out.str() + err.str();
    return result;
  }
  // The membership check has already limited the value to three words, so the last branch can only
  // mean "auto".
  cli.transport = transport == "websocket" ? TransportChoice::websocket
                  : transport == "quic"    ? TransportChoice::quic
                                           : TransportChoice::automatic;
  if (signingSecret) {
    cli.signingSecret = corvel::SecretString(*signingSecret);
    // Wipes the plain copy now that the SecretString has been made.
    corvel::zeroize(*signingSecret);
  }
  if (sessionToken) {
    cli.sessionToken = corvel::SecretString(*sessionToken);
    corvel::zeroize(*sessionToken);
  }
  result.cli = std::move(cli);
  return result;
}

// Looks only at values given inline; descriptor numbers pass whatever the build allows.
void refuseInlineSecrets(const Cli& cli, bool inlineSecretsAllowed) {
  if (!inlineSecretsAllowed && (cli.sessionToken || cli.signingSecret)) {
    throw StartupError(
        "inline secrets are refused by this build; pass them on --session-token-fd and "
        "--signing-secret-fd");
  }
}

std::map<GatewayBindingKey, corvel::Url> parseBindings(const std::vector<std::string>& values) {
  std::map<GatewayBindingKey, corvel::Url> out;
  for (const auto& value : values) {
    // Splits at the first "=", which cannot be part of a valid identifier, so any later one stays
    // in the URL.
    auto equals = value.find('=');
    if (equals == std::string::npos) {
      throw StartupError(
          "binding must use app_id@capsule_id#generation=http://127.0.0.1:port format");
    }
    std::string keyText = trimmed(std::string_view(value).substr(0, equals));
    GatewayBindingKey key;
    auto hash = keyText.rfind('#');
    if (hash != std::string::npos) {
      std::string before = keyText.substr(0, hash);
      // Splitting at the last "@" leaves surplus ones in the app id, where the identifier check
      // refuses them: "a@b@cap#3" gives the app id "a@b".
      auto at = before.rfind('@');
      if (at == std::string::npos) {
        throw StartupError("capsule binding must include app_id@capsule_id#generation");
      }
      std::string appId = before.substr(0, at);
      std::string capsuleId = before.substr(at + 1);
      std::string generationText = keyText.substr(hash + 1);
      if (!isGatewayIdentifier(appId)) throw StartupError(invalidField("app_id"));
      if (!isGatewayIdentifier(capsuleId)) throw StartupError(invalidField("capsule_id"));
      std::string_view digits = generationText;
      // std::from_chars does not accept a plus sign, so one is removed here: "+3" gives 3, while
      // "++3" still fails.
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::uint64_t generation = 0;
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), generation);
      // Comparing the end pointer refuses trailing text such as "3x", which from_chars would
      // otherwise read as 3. A lone "+" leaves no digits and is reported as an empty string.
      if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        std::string cause = digits.empty() ? "cannot parse integer from empty string"
                            : error == std::errc::result_out_of_range
                                ? "number too large to fit in target type"
                                : "invalid digit found in string";
        throw StartupError("capsule binding generation must be a positive integer", {cause});
      }
      if (generation == 0)
        throw StartupError("capsule binding generation must be greater than zero");
      key = GatewayBindingKey::capsule(appId, capsuleId, generation);
    } else {
      // An "@" without "#" is a capsule binding lacking its generation; testing for it first gives
      // a clearer message than the identifier check would.
      if (keyText.find('@') != std::string::npos) {
        throw StartupError("capsule binding must include #generation");
      }
      if (!isGatewayIdentifier(keyText)) throw StartupError(invalidField("app_id"));
      key = GatewayBindingKey::app(keyText);
    }
    std::string urlText = trimmed(std::string_view(value).substr(equals + 1));
    auto url = corvel::parseUrl(urlText);
    if (!url) throw StartupError("binding URL is invalid", {"relative URL without a base"});
    if (!isValidLoopbackBindingUrl(*url)) throw StartupError("invalid target");
    // The whole key must be unique, so "app@cap#3" and "app@cap#4" can stand side by side, but
    // repeating one is refused even with the same URL.
    if (!out.emplace(std::move(key), std::move(*url)).second) {
      throw StartupError("duplicate CorvelLink binding");
    }
  }
  return out;
}

// Returns the keys in command-line order, with each key id appearing once.
std::vector<std::pair<std::string, Ed25519PublicKey>> parsePublicKeys(
    const std::vector<std::string>& values) {
  std::vector<std::pair<std::string, Ed25519PublicKey>> out;
  for (const auto& value : values) {
    // The first "=" ends the id, which keeps base64 padding with the value: 32 bytes encode to 44
    // characters, the last being "=".
    auto equals = value.find('=');
    if (equals == std::string::npos) {
      throw StartupError("edge request public key must use key_id=base64 format");
    }
    std::string keyId = trimmed(std::string_view(value).substr(0, equals));
    if (!isGatewayIdentifier(keyId)) throw StartupError(invalidField("key_id"));
    auto bytes = corvel::base64Decode(trimmed(std::string_view(value).substr(equals + 1)));
    if (!bytes) {
      throw StartupError("edge request public key is not valid base64", {"invalid base64 text"});
    }
    // Checked before the copy below, which writes as many bytes as were decoded.
    if (bytes->size() != 32) {
      throw StartupError("edge request public key must contain exactly 32 bytes");
    }
    for (const auto& [seen, unused] : out) {
      if (seen == keyId) throw StartupError("duplicate public key id " + keyId);
    }
    Ed25519PublicKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    out.emplace_back(std::move(keyId), key);
  }
  return out;
}

// Returns the trimmed secret from whichever source was given, or nothing when neither was. A
// source that is present but blank is an error, not an absent secret.
std::optional<corvel::SecretString> resolveOptionalSecret(
    const std::optional<corvel::SecretString>& inlineValue, std::optional<std::int32_t> descriptor,
    const std::string& name) {
  // Repeats the parser's exclusion so that the rule also holds for callers that did not come
  // through the command line.
  if (inlineValue && descriptor) {
    throw StartupError(name + " must not be supplied both inline and by descriptor");
  }
  if (inlineValue) {
    std::string text = trimmed(inlineValue->reveal());
    if (text.empty()) throw StartupError(name + " must not be empty");
    corvel::SecretString secret(text);
    corvel::zeroize(text);
    return secret;
  }
  if (!descriptor) return std::nullopt;
  // Numbers 0 to 2 are the standard streams, and negative numbers are refused by the same test.
  if (*descriptor < 3) {
    throw StartupError(name + " descriptor must be an inherited descriptor greater than 2");
  }
  std::string path = "/dev/fd/" + std::to_string(*descriptor);
  // Opening by path yields a descriptor of our own, so closing it below leaves the inherited one
  // open. O_CLOEXEC keeps the new one from passing to programs started later.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw StartupError("failed to read " + name + " descriptor", {std::strerror(errno)});
  }
  corvel::SecretBytes buffer;
  // The extra byte tells a full secret from an oversized one: 16384 bytes read is acceptable,
  // 16385 means there was too much.
  buffer.resize(kMaximumSecretBytes + 1);
  std::size_t filled = 0;
  // A pipe may deliver its data in pieces, so reading goes on until end of file or a full buffer.
  // With a pipe this can wait until the writing side is closed.
  while (filled < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    // A read interrupted by a signal has transferred nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno before the message is built.
      int saved = errno;
      ::close(fd);
      throw StartupError("failed to decode " + name + " descriptor", {std::strerror(saved)});
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts off the unread tail, so the checks below see only bytes that arrived.
  buffer.resize(filled);
  if (!corvel::isValidUtf8(buffer.view())) {
    throw StartupError("failed to decode " + name + " descriptor",
                       {"stream did not contain valid UTF-8"});
  }
  // The count includes surrounding white space: 16384 bytes of text plus a newline are refused.
  if (filled > kMaximumSecretBytes) throw StartupError(name + " exceeds the maximum allowed size");
  // Drops the newline that tools often write after a secret.
  std::string text = trimmed(buffer.view());
  if (text.empty()) throw StartupError(name + " must not be empty");
  corvel::SecretString secret(text);
  corvel::zeroize(text);
  return secret;
}

// Throws before returning anything if one rule fails, so a caller gets either a complete
// configuration or none.
std::shared_ptr<const GatewayConfig> GatewayConfig::create(
    std::string deviceId, std::chrono::seconds maxClockSkew,
    const std::map<GatewayBindingKey, corvel::Url>& staticBindings, bool allowLegacyAppBindings,
    RequestVerifier requestVerifier, RouteBindingVerifier routeBindingVerifier) {
  auto invalid = [] { return GatewayError(GatewayError::Kind::InvalidConfiguration); };
  if (trimmed(deviceId).empty()) throw invalid();
  // Needs at least one means of verifying requests: the legacy secret or a public key.
  if (!requestVerifier.hasLegacySecret() && requestVerifier.keys().empty()) throw invalid();
  bool anyCapsule = false;
  for (const auto& [key, url] : staticBindings) anyCapsule |= key.capsuleId.has_value();
  // Capsule bindings need public keys for both the route binding and the request; the legacy
  // secret alone is not enough for them.
  if (anyCapsule && (routeBindingVerifier.keys().empty() || requestVerifier.keys().empty())) {
    throw invalid();
  }
  for (const auto& [key, url] : staticBindings) {
    if (trimmed(key.appId).empty()) throw invalid();
    if (key.capsuleId) {
      if (trimmed(*key.capsuleId).empty() || !key.generation || *key.generation == 0) {
        throw invalid();
      }
    } else {
      // An app-only binding must have no generation and needs the legacy switch. One such binding
      // without the switch therefore stops start-up instead of being ignored.
      if (key.generation) throw invalid();
      if (!allowLegacyAppBindings) throw invalid();
    }
    validateLoopbackBindingUrl(url);
  }
  auto config = std::make_shared<GatewayConfig>();
  // The registry applies the stricter identifier rule, so an app id like "my app" passes the blank
  // test above and fails here. Its error is translated to give callers the same
  // InvalidConfiguration.
  try {
    config->bindings = BindingRegistry::fromStaticBindings(staticBindings);
  } catch (const BindingRegistryError&) {
    throw invalid();
  }
  config->deviceId = std::move(deviceId);
  // The verifiers are moved only now because the checks above still read their keys.
  config->requestVerifier = std::move(requestVerifier);
  config->maxClockSkew = maxClockSkew;
  config->health = std::make_shared<ConnectionHealth>();
  config->routeBindingVerifier = std::move(routeBindingVerifier);
  config->replayGuard = std::make_shared<ReplayGuard>();
  config->allowLegacyAppBindings = allowLegacyAppBindings;
  return config;
}

// A route is legacy only if every one of these identity and signature fields is unset; a single
// filled one sends it on to the capsule checks in bindingFor.
bool GatewayConfig::isLegacyRoute(const CorvelLinkRouteBinding& route) const {
  return allowLegacyAppBindings && route.runtimeInstanceId.empty() &&
         route.activationGeneration == 0 && route.routeVersion == 0 && !route.signatureKeyId &&
         !route.signatureAlgorithm;
}

// Chooses the registry key for a request and leases the binding found there. Nothing is returned
// when the route is not acceptable or no current binding matches.
std::optional<BindingLease> GatewayConfig::bindingFor(const CorvelLinkRequestEnvelope& request,
                                                      BindingActivity activity) const {
  const auto& route = request.route;
  if (isLegacyRoute(route))
    return bindings->snapshot(GatewayBindingKey::app(route.appId), activity);
  if (route.carriesCapsuleIdentity()) {
    // A partly filled capsule identity is refused outright. Falling through would let it reach the
    // app-only binding below when legacy bindings are allowed.
    if (!route.hasCompleteCapsuleIdentity()) return std::nullopt;
    // The capsule key matches either a static capsule binding or the app's current activation with
    // the same release and generation, as snapshot tries both.
    return bindings->snapshot(
        GatewayBindingKey::capsule(route.appId, route.capsuleId, route.activationGeneration),
        activity);
  }
  if (allowLegacyAppBindings) {
    return bindings->snapshot(GatewayBindingKey::app(route.appId), activity);
  }
  return std::nullopt;
}

}  // namespace corvellink
