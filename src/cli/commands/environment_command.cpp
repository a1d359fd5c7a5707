/*
 * Lists, sets and unsets an application's runtime environment variables. A set or unset derives an
 * idempotency key from the change, and from that key the release and capsule ids, so a repeated
 * run arrives at the same ids. The agent activates the changed release first; then the backend
 * gives a default route, the agent links the release to its URL, and the gateway must attest the
 * capsule. Each stage is checked before the next begins, and the value sits in a buffer that is
 * wiped once the agent has answered.
 */
#include "cli/commands/environment_command.h"

#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "cli/clikit/catalogue.h"
#include "cli/clikit/cli_error.h"
#include "cli/clikit/envelopes.h"
#include "cli/clikit/grammar.h"
#include "cli/commands/command_helpers.h"
#include "cli/controlcore/backend_client.h"
#include "cli/controlcore/runtime_cli_client.h"
#include "cli/deploy/app_inventory.h"
#include "cli/deploy/deploy_events.h"
#include "cli/deploy/result_contract.h"
#include "platform/keychain/keychain.h"
#include "shared/agent/runtime_environment.h"
#include "shared/agent/secret_envelope.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/url.h"
#include "shared/plan/secret_reference.h"

namespace tavrin::TavrinCLI {
namespace {

using corvel::RuntimeDeploymentSummary;
using corvel::RuntimeSecretReferenceV1;
using corvel::SecretBytes;
namespace keychain = corvel::keychain;

constexpr std::size_t kMaximumValueBytes =
    corvel::RuntimeEnvironmentMutationRequestV1::maximumValueBytes;
// Room for the one line feed and carriage return that are cut off, and one byte to see more.
constexpr std::size_t kMaximumStandardInputBytes = kMaximumValueBytes + 3;

constexpr std::string_view kKeychainNamespace = "com.fennbrook.corvel.cli";
// Together with the namespace and the application id this names the stored key. Changing any of
// them makes the existing key unfindable: a new one would be made, and repeating an earlier set
// would then get a different idempotency key.
constexpr std::string_view kChangeKeyService = "tavrin.cli.environment-change-key";
constexpr std::size_t kChangeKeyBytes = 32;

const char* const kValueMessage =
    "The environment value must contain 1 to 65536 bytes and no NUL byte.";

// Wipes the value on every way out of the command.
struct ValueWipe {
  // A reference, so the wiped buffer is the command's own; the value must be declared before this
  // guard so that it still exists when the destructor runs.
  SecretBytes& value;
  ~ValueWipe() { corvel::RuntimeSecretEnvelopeV1::zeroize(value); }
};

CLIError keyUnavailable() {
  return CLIError("environment_key_unavailable",
                  "Tavrin could not read its environment change key from the keychain.",
                  "Check that your keychain folder is private to you, then retry.", kExitFailed);
}

// The application's change key: read, or made and stored on first use. Two processes making
// one at once agree on whichever was stored first.
SecretBytes changeKey(std::string_view runtimeApplicationId) {
  keychain::FileKeychain store(keychain::userKeychainDirectory(kKeychainNamespace));
  const keychain::ItemQuery query{.service = std::string(kChangeKeyService),
                                  .account = std::string(runtimeApplicationId)};
  // Two passes are enough for a race: the first finds nothing and its add is answered with a
  // duplicate, the second reads the key the other process stored. A duplicate on the second pass
  // too ends in the error below.
  for (int attempt = 0; attempt < 2; ++attempt) {
    keychain::KeychainItem item;
    const keychain::OSStatus status = store.secItemCopyMatching(query, item);
    if (status == keychain::errSecSuccess && item.data.size() == kChangeKeyBytes) {
      return std::move(item.data);
    }
    // A found key of the wrong length also ends here, because its status is success and not
    // errSecItemNotFound; it is not replaced by a new one.
    if (status != keychain::errSecItemNotFound) throw keyUnavailable();
    SecretBytes fresh;
    fresh.resize(kChangeKeyBytes);
    corvel::randomBytes(std::span<std::uint8_t>(fresh.data(), fresh.size()));
    const keychain::OSStatus added =
        store.secItemAdd(query,
                         {.label = "Tavrin environment change key",
                          .accessible = keychain::Accessibility::afterFirstUnlockThisDeviceOnly},
                         fresh.bytes());
    // Returned only once stored; a key that was not kept would give the next run a different
    // idempotency key for the same change.
    if (added == keychain::errSecSuccess) return fresh;
    if (added != keychain::errSecDuplicateItem) throw keyUnavailable();
  }
  throw keyUnavailable();
}

// Standard input to its end, at most one byte more than a value may hold after its line end is
// cut off; then one line feed and one carriage return removed from the end.
SecretBytes readStandardInput(int fd) {
  SecretBytes buffer;
  // Room for the whole cap is reserved first, and the loop never appends past it. With the limit
  // of 65536 bytes named in the message the cap is 65539: longer input stops there, loses at most
  // two bytes, and is still at least 65537 long, so the caller refuses it instead of storing a
  // shortened value.
  buffer.reserve(kMaximumStandardInputBytes);
  // Holds a second copy of the secret, so it is cleared on the error path as well as after the
  // loop.
  std::uint8_t chunk[4096];
  while (buffer.size() < kMaximumStandardInputBytes) {
    const std::size_t room = std::min(sizeof chunk, kMaximumStandardInputBytes - buffer.size());
    const ssize_t n = ::read(fd, chunk, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fill(std::begin(chunk), std::end(chunk), 0);
      corvel::RuntimeSecretEnvelopeV1::zeroize(buffer);
      throw CLIError("stdin_unreadable", "Tavrin could not read the value from stdin.",
                     std::nullopt, kExitInvalidInput);
    }
    if (n == 0) break;
    buffer.append(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(n)));
  }
  std::fill(std::begin(chunk), std::end(chunk), 0);
  std::size_t size = buffer.size();
  // The line feed goes first, so abc CR LF becomes abc. Only one of each is cut: abc LF LF keeps
  // one line feed as part of the value.
  if (size > 0 && buffer.data()[size - 1] == '\n') --size;
  if (size > 0 && buffer.data()[size - 1] == '\r') --size;
  buffer.resize(size);
  return buffer;
}

SecretBytes environmentValue(const std::vector<std::string>& words, const std::string& name,
                             const EnvironmentCommandInput& input) {
  const bool fromStdin = std::find(words.begin(), words.end(), "--stdin") != words.end();
  if (fromStdin) {
    if (std::find(words.begin(), words.end(), "--from-env") != words.end()) {
      throw CLIError::invalidInput("Use either --from-env or --stdin, not both.");
    }
    if (::isatty(input.standardInput) == 1) {
      throw CLIError::invalidInput(
          "Pipe the value to stdin; Tavrin will not prompt or echo secrets.");
    }
    return readStandardInput(input.standardInput);
  }
  const std::string variable = optionString("--from-env", words).value_or(name);
  if (!isEnvironmentName(variable)) {
    throw CLIError::invalidInput("--from-env must name a valid environment variable.");
  }
  const char* text = std::getenv(variable.c_str());
  if (text == nullptr) {
    throw CLIError("environment_value_missing",
                   "The calling process does not define " + variable + ".",
                   "Set " + variable + ", then retry the same command.", kExitInvalidInput);
  }
  // getenv gives a C string, so this way in cannot yield a NUL byte; a variable defined as empty
  // gives an empty value, which the caller refuses.
  return SecretBytes(std::string_view(text));
}

CLIError activationEvidenceIncomplete() {
  return CLIError("environment_activation_evidence_incomplete",
                  "Tavrin refused incomplete environment activation evidence.",
                  "Retry the same command.", kExitTransient);
}

}  // namespace

std::string environmentSetIdempotencyKey(std::string_view runtimeApplicationId,
                                         std::string_view name, const SecretBytes& value) {
  SecretBytes encoded;
  // Base64 turns each started group of three bytes into four characters: 4 bytes need (4 + 2) / 3
  // * 4 = 8, with the integer division rounding down.
  encoded.reserve((value.size() + 2) / 3 * 4);
  corvel::base64EncodeTo(value.bytes(), encoded);
  const std::string valueDigest = digest(encoded.view());
  corvel::RuntimeSecretEnvelopeV1::zeroize(encoded);
  const std::string change = nulJoined({runtimeApplicationId, name, valueDigest});
  SecretBytes key = changeKey(runtimeApplicationId);
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int macSize = 0;
  // The HMAC ties the result to the application's stored key, so the same value yields another
  // idempotency key where another change key is stored, and the text cannot be recomputed from
  // name and value alone.
  const bool computed = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                             reinterpret_cast<const unsigned char*>(change.data()), change.size(),
                             mac, &macSize) != nullptr;
  // Wiped before the result is looked at, so the failure path leaves no key behind either.
  key.wipe();
  if (!computed) throw keyUnavailable();
  return "cli-env-set-" + corvel::hexLower(std::span<const std::uint8_t>(mac, macSize));
}

std::string environmentUnsetIdempotencyKey(std::string_view runtimeApplicationId,
                                           std::string_view name) {
  return "cli-env-unset-" + digest(nulJoined({runtimeApplicationId, name, "unset"}));
}

Json appEnvironmentCommand(const std::vector<std::string>& words,
                           const std::vector<RuntimeDeploymentSummary>& items,
                           RuntimeCLIClient& client, const EnvironmentCommandInput& input) {
  if (words.size() < 2) throw CLIError::invalidCommand();
  const std::string subcommand = words.front();
  if (subcommand != "list" && subcommand != "set" && subcommand != "unset") {
    throw CLIError::invalidCommand();
  }
  if (subcommand == "set") {
    validateOptions(words, {"--from-env", "--stdin"});
  } else {
    validateOptions(words, {});
  }
  requirePositionalCount(words, subcommand == "list" ? 2 : 3);
  const std::vector<std::string> positional = positionalValues(words);
  const RuntimeDeploymentSummary app = exactApp(positional[1], items);
  if (!app.localRecordId || !app.controlPlaneAppId || !app.runtimeApplicationId ||
      !app.providerInstanceId) {
    throw CLIError("exact_runtime_identity_missing",
                   "This app is missing the exact identity required for environment changes.",
                   "Redeploy the app, then retry.", kExitRefused);
  }
  const std::string& appId = *app.controlPlaneAppId;
  const std::string& runtimeApplicationId = *app.runtimeApplicationId;
  // Read once and used three ways: as the listing, to tell whether an unset has anything to do,
  // and as the state the change request says it expects.
  const std::vector<RuntimeSecretReferenceV1> references =
      client.environment(runtimeApplicationId, *app.providerInstanceId).references;

  if (subcommand == "list") {
    Json variables = Json::array();
    for (const auto& reference : references) {
      variables.push_back(Json{{"name", reference.name},
                               {"scope", std::string(corvel::rawValue(reference.scope))},
                               {"version", reference.version}});
    }
    return envelope("app env list", Json{{"app_id", appId}, {"variables", std::move(variables)}});
  }

  const std::string& name = positional[2];
  if (!isEnvironmentName(name)) {
    throw CLIError::invalidInput("Environment names must use letters, numbers, and underscores.");
  }
  if (corvel::isReservedSecretName(name, corvel::RuntimeSecretScopeV1::runtime)) {
    throw CLIError::invalidInput(name + " is a name that Tavrin reserves.");
  }
  const bool set = subcommand == "set";
  // No release is made and the backend is not asked when the name is already absent.
  if (!set && std::none_of(references.begin(), references.end(),
                           [&](const auto& reference) { return reference.name == name; })) {
    return noChangeEnvelope("app env unset",
                            Json{{"app_id", appId}, {"name", name}, {"removed", true}});
  }

  SecretBytes value;
  const ValueWipe wipe{value};
  if (set) {
    value = environmentValue(words, name, input);
    const bool hasZero =
        std::find(value.bytes().begin(), value.bytes().end(), 0) != value.bytes().end();
    // Checked for both sources at once. An unset skips this and goes on with an empty value.
    if (value.empty() || value.size() > kMaximumValueBytes || hasZero) {
      throw CLIError::invalidInput(kValueMessage);
    }
  }

  const std::string key = set ? environmentSetIdempotencyKey(runtimeApplicationId, name, value)
                              : environmentUnsetIdempotencyKey(runtimeApplicationId, name);
  // The two labels keep the ids apart although both come from the same key; no random part is
  // used, because a later run must recognise this release as its own.
  const std::string releaseId = stableUUID(nulJoined({"environment-release", key}));
  const std::string capsuleId = "capsule-" + stableUUID(nulJoined({"environment-capsule", key}));

  corvel::RuntimeEnvironmentMutationRequestV1 request;
  request.idempotencyKey = key;
  request.runtimeApplicationId = runtimeApplicationId;
  request.providerInstanceId = *app.providerInstanceId;
  request.replacementIdentity = {.localRecordId = *app.localRecordId,
                                 .controlPlaneAppId = appId,
                                 .controlPlaneCapsuleId = capsuleId,
                                 .runtimeApplicationId = runtimeApplicationId,
                                 .releaseId = releaseId};
  request.expectedRuntimeReferences = references;
  request.action = set ? corvel::RuntimeEnvironmentMutationActionV1::set
                       : corvel::RuntimeEnvironmentMutationActionV1::unset;
  request.name = name;
  request.valueBytes = static_cast<std::uint32_t>(value.size());
  // A run interrupted after the activation left this change's release active: the agent would
  // refuse to author the same release again, so only the publication is repeated.
  if (app.releaseId != releaseId) {
    const corvel::RuntimeDeployPlanV2Result result =
        client.mutateEnvironment(request, value.bytes());
    value.wipe();
    const corvel::RuntimeDeploymentIdentitiesV1& identities = result.base.identities;
    // An active lifecycle alone is not enough: the plan must name this release, runtime
    // application and app, or the steps below would publish a release the agent has not confirmed.
    if (result.base.lifecycle != corvel::RuntimeDeploymentLifecycleV1::active ||
        identities.releaseId != releaseId ||
        identities.runtimeApplicationId != runtimeApplicationId ||
        identities.controlPlaneAppId != appId) {
      throw activationEvidenceIncomplete();
    }
  }
  // Reached also when the mutation was skipped; on a throw the guard declared with the value does
  // it.
  value.wipe();

  const corvel::RuntimeCLIAccessToken token = client.accessToken();
  const BackendCLIClient backend(token);
  const CLIControlPlaneRoute route = backend.createDefaultRoute(appId, token.deviceId, capsuleId);
  const std::string publicURL = "https://" + route.hostname + "/";
  const std::optional<corvel::Url> parsed = corvel::parseUrl(publicURL);
  if (route.hostname.empty() || !parsed || parsed->host.empty()) {
    throw CLIError("invalid_public_url", "Tavrin returned an invalid public hostname.",
                   std::nullopt, kExitTransient);
  }
  corvel::RuntimePublicationLinkRequestV1 link;
  // Built from release, route and URL, so a retry after a lost answer sends the same link request,
  // whereas a new route or URL gets a new key.
  link.idempotencyKey = "link-" + digest(releaseId + "|" + route.id + "|" + parsed->text);
  link.runtimeApplicationId = runtimeApplicationId;
  link.releaseId = releaseId;
  link.routeBindingId = route.id;
  link.publicURL = parsed->text;
  link.requestHash = corvel::RuntimePublicationLinkRequestV1::makeRequestHash(
      link.idempotencyKey, link.runtimeApplicationId, link.releaseId, link.routeBindingId,
      link.publicURL);
  if (client.linkPublication(link).state != corvel::RuntimeOperationStateV1::succeeded) {
    throw CLIError("publication_incomplete",
                   "The environment update is active locally, but publication did not finish.",
                   "Retry the same command.", kExitTransient);
  }
  const corvel::RuntimeGatewayStatus gateway =
      awaitGatewayAttestation(client, appId, capsuleId, input.attestationInterval);
  // Waiting can end without an attestation, so the returned status is tested again before success
  // is reported.
  if (!TavrinCLIResultContract::gatewayAttests(gateway, appId, capsuleId)) {
    throw CLIError("gateway_attestation_missing",
                   "The environment update is active, but the gateway has not attested it yet.",
                   "Retry the same env command.", kExitTransient);
  }
  return envelope("app env " + subcommand, Json{{"app_id", appId},
                                                {"name", name},
                                                {"updated", set},
                                                {"removed", !set},
                                                {"release_id", releaseId},
                                                {"url", parsed->text}});
}

}  // namespace tavrin::TavrinCLI
