/*
 * Turns the words of a command line into one JSON envelope, or one reported error, and an exit
 * status. main takes out the output flag, rewrites --help, settles the mode and passes the
 * remaining words to run. run answers some commands itself and hands others to functions
 * registered with installCommand, which must happen before run looks them up in the shared table.
 * Failures travel as exceptions up to main, which converts, prints and returns them. Commands that
 * report an identity first compare the agent's separate answers with each other.
 */
#include "cli/clikit/dispatch.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <map>
#include <set>

#include "cli/clikit/catalogue.h"
#include "cli/clikit/cli_error.h"
#include "cli/clikit/envelopes.h"
#include "cli/controlcore/backend_client.h"
#include "cli/controlcore/runtime_cli_client.h"
#include "platform/ipc/descriptors.h"
#include "shared/foundation/iso8601.h"

namespace tavrin::TavrinCLI {
namespace {

using corvel::RuntimeCLIAccessToken;
using corvel::RuntimeCLIAuthorizationStatus;
using corvel::RuntimeDeviceSessionStatus;

// capabilitiesReport probes the backend for addresses only when the token holds this scope;
// without it, no request is made and addresses count as unavailable.
constexpr std::string_view kDomainsRead = "personal_cloud:domains:read";

// The front end's own commands that the readiness gate guards, for their suggestions.
enum class GatedCommand { whoami, doctor, capabilities };

CLIError outputFlagError(std::string message) { return CLIError::invalidInput(std::move(message)); }

// Sorts a copy, so the token keeps its own order and the reports list the same scopes identically
// however the token orders them.
std::vector<std::string> sortedScopes(const RuntimeCLIAccessToken& token) {
  std::vector<std::string> scopes = token.scopes;
  std::sort(scopes.begin(), scopes.end());
  return scopes;
}

// An absent optional value never matches.
bool same(const std::optional<std::string>& value, const std::string& expected) {
  return value.has_value() && *value == expected;
}

// Throws unless the CLI is enabled and unlocked. The status is returned so that doctor can compare
// its identifiers with the token without asking the agent again.
RuntimeCLIAuthorizationStatus requireReady(RuntimeCLIClient& client, GatedCommand command) {
  RuntimeCLIAuthorizationStatus authorization = client.authorizationStatus();
  if (authorization.enabled && !authorization.locked) return authorization;
  std::string suggestion;
  // whoami gives one suggestion for both causes. For the other commands, disabled is tested first,
  // so a CLI that is both disabled and locked is told to enable it.
  if (command == GatedCommand::whoami) {
    suggestion = "Open Tavrin, sign in to the active hosting profile, and enable CLI access.";
  } else if (!authorization.enabled) {
    suggestion = "Open Tavrin \u2192 Settings \u2192 Developer Tools \u2192 Enable CLI.";
  } else {
    suggestion = "Sign in to Tavrin with this Mac's active account.";
  }
  throw CLIError("cli_setup_required", "The Tavrin CLI is not ready for this profile.",
                 std::move(suggestion), kExitNotAuthorised);
}

// Returns the error for the caller to throw, since whoami and doctor differ only in the remedy
// they suggest.
CLIError identityMismatch(std::string suggestion) {
  return CLIError("profile_identity_mismatch",
                  "Tavrin could not verify one exact CLI, account, workspace, and Mac identity.",
                  std::move(suggestion), kExitNotAuthorised);
}

void requireNoWords(const std::vector<std::string>& rest) {
  if (!rest.empty()) throw CLIError::invalidCommand();
}

// The token and the device session come from separate agent calls and might describe different
// profiles, so device, workspace and user must agree before an identity is printed. A field absent
// from the session counts as a mismatch.
Json whoami(RuntimeCLIClient& client) {
  requireReady(client, GatedCommand::whoami);
  const RuntimeCLIAccessToken token = client.accessToken();
  const RuntimeDeviceSessionStatus session = client.deviceSession();
  if (!session.enrolled || !same(session.deviceId, token.deviceId) ||
      !same(session.orgId, token.orgId) || !same(session.ownerUserId, token.userId)) {
    throw identityMismatch("Open Tavrin and reconnect the active hosting profile.");
  }
  return envelope("whoami",
                  Json{{"user_id", token.userId},
                       {"workspace_id", token.orgId},
                       {"device_id", token.deviceId},
                       {"authorization_id", token.authorizationId},
                       {"scopes", sortedScopes(token)},
                       {"token_expires_at", corvel::CorvelISO8601::format(token.expiresAt)}});
}

// Does not pass through requireReady, because a disabled or locked CLI is something this command
// reports, not a failure.
Json status(RuntimeCLIClient& client) {
  const RuntimeCLIAuthorizationStatus authorization = client.authorizationStatus();
  Json data{{"cli_enabled", authorization.enabled}, {"cli_locked", authorization.locked}};
  // Returns before the runtime and session are queried, so the envelope then holds only the two
  // flags. Readers of it must not expect the remaining keys.
  if (!authorization.enabled || authorization.locked) return envelope("status", std::move(data));
  const corvel::EmbeddedRuntimeStatus runtime = client.status();
  const RuntimeDeviceSessionStatus session = client.deviceSession();
  data["runtime"] = std::string(corvel::rawValue(runtime.lifecycle));
  data["runtime_backend"] = runtime.backend;
  data["device_enrolled"] = session.enrolled;
  data["device_id"] = jsonValue(session.deviceId);
  data["workspace_id"] = jsonValue(session.orgId);
  data["user_id"] = jsonValue(session.ownerUserId);
  // An unknown expiry is written as null, which keeps the key present whenever the CLI is ready.
  data["device_session_expires_at"] =
      session.sessionExpiresAt ? Json(corvel::CorvelISO8601::format(*session.sessionExpiresAt))
                               : Json(nullptr);
  return envelope("status", std::move(data));
}

Json doctor(RuntimeCLIClient& client) {
  const RuntimeCLIAuthorizationStatus authorization = requireReady(client, GatedCommand::doctor);
  const corvel::EmbeddedRuntimeStatus runtime = client.status();
  const RuntimeDeviceSessionStatus session = client.deviceSession();
  const corvel::RuntimeDeploymentCapabilities capabilities = client.capabilities();
  const RuntimeCLIAccessToken token = client.accessToken();
  // Both the authorization and the session are compared with the token, so all three must name the
  // same user, workspace and device. The comparison with the clock is strict: a token that expires
  // at this very instant already fails.
  const bool identical =
      same(authorization.authorizationId, token.authorizationId) &&
      same(authorization.userId, token.userId) && same(authorization.orgId, token.orgId) &&
      same(authorization.deviceId, token.deviceId) && session.enrolled &&
      same(session.ownerUserId, token.userId) && same(session.orgId, token.orgId) &&
      same(session.deviceId, token.deviceId) && token.expiresAt > std::chrono::system_clock::now();
  if (!identical) {
    throw identityMismatch(
        "Open Tavrin, sign in to the active hosting profile, then disable and enable the CLI "
        "again.");
  }
  // Starting from an explicit array makes a report without blockers show an empty list, not null.
  Json blockers = Json::array();
  for (const auto& blocker : capabilities.blockers) {
    blockers.push_back(Json{{"code", blocker.code}, {"message", blocker.message}});
  }
  // Authorization and device can be written as "ready" outright, because the checks above throw
  // otherwise. Blocked deployment is reported as data and does not throw here.
  return doctorReport(Json{{"authorization", "ready"},
                           {"runtime", std::string(corvel::rawValue(runtime.lifecycle))},
                           {"device", "ready"},
                           {"deployment", capabilities.available ? "ready" : "blocked"},
                           {"user_id", token.userId},
                           {"workspace_id", token.orgId},
                           {"device_id", token.deviceId},
                           {"token_expires_at", corvel::CorvelISO8601::format(token.expiresAt)},
                           {"scopes", sortedScopes(token)},
                           {"blockers", std::move(blockers)}});
}

// The commands of the deploy pipeline and the resource commands, which this build does not
// carry yet.
[[noreturn]] void unavailable(std::string_view command) {
  // The separate code lets a caller tell a known command that cannot be served from a mistyped
  // one, which gets invalidCommand.
  throw CLIError(
      "command_unavailable",
      "The Tavrin CLI cannot provide the " + std::string(command) + " command in this build.",
      std::nullopt, kExitFailed);
}

}  // namespace

// The text is built once, on the first call, and the reference stays valid afterwards. It is kept
// by hand, so a command added to run does not show up here by itself.
const std::string& helpText() {
  static const std::string text =
      "Tavrin CLI \u2014 simple application control for coding agents\n"
      "\n"
      "Deploy:\n"
      "  tavrin deploy [folder] [--name APP] [--port N] [--address SLUG]\n"
      "    [--cpu N] [--ram MiB] [--env NAME ...]\n"
      "    [--privacy private|public|password]\n"
      "    [--database postgres|sqlite] [--new] [--confirm-public]\n"
      "\n"
      "Applications:\n"
      "  tavrin list\n"
      "  tavrin show APP\n"
      "  tavrin start APP\n"
      "  tavrin stop APP\n"
      "  tavrin rollback APP\n"
      "  tavrin logs APP [--tail N] [--since 15m] [--follow]\n"
      "  tavrin env list APP\n"
      "  tavrin env set APP NAME [--from-env NAME|--stdin]\n"
      "  tavrin env unset APP NAME\n"
      "  tavrin scale APP [--cpu N] [--ram MiB]\n"
      "  tavrin delete APP --yes\n"
      "\n"
      "Domains:\n"
      "  tavrin address get APP\n"
      "  tavrin address check APP SLUG\n"
      "  tavrin address set APP SLUG\n"
      "  tavrin domain list APP\n"
      "  tavrin domain add APP www.example.com\n"
      "  tavrin domain check APP www.example.com\n"
      "  tavrin domain remove APP www.example.com\n"
      "\n"
      "Databases:\n"
      "  tavrin database list\n"
      "  tavrin database show DATABASE\n"
      "  tavrin database create NAME --type postgres|sqlite\n"
      "  tavrin database attach DATABASE APP [--env DATABASE_URL]\n"
      "  tavrin database detach DATABASE APP\n"
      "  tavrin database start|stop DATABASE\n"
      "  tavrin database delete DATABASE --yes\n"
      "\n"
      "Billing:\n"
      "  tavrin billing status\n"
      "  tavrin billing selection\n"
      "  tavrin billing selection --app APP ... --database DATABASE ...\n"
      "  tavrin billing selection --automatic\n"
      "  tavrin billing invoices\n"
      "  tavrin billing open\n"
      "\n"
      "Values passed with --env are read from the process environment.\n"
      "Tavrin never reads .env automatically and never accepts secret values\n"
      "in command-line arguments. Operational commands return JSON by default;\n"
      "use --output text for human-readable output.";
  return text;
}

// Removes the flag, and the value of --output, from the arguments, so that commands never see
// them: "list --output text" leaves "list" and gives text mode. Every throw comes before the
// removal, so on failure the arguments are unchanged.
CLIOutputMode extractOutputMode(std::vector<std::string>& arguments) {
  // Words after a bare "--" are not searched for flags and stay in place. Without that word the
  // limit is the argument count.
  const auto limitIt = std::find(arguments.begin(), arguments.end(), "--");
  const std::size_t limit = static_cast<std::size_t>(limitIt - arguments.begin());
  std::vector<std::size_t> streamJson, output, json;
  for (std::size_t i = 0; i < limit; ++i) {
    if (arguments[i] == "--stream-json") streamJson.push_back(i);
    if (arguments[i] == "--output") output.push_back(i);
    if (arguments[i] == "--json") json.push_back(i);
  }
  // Repeats are tested before combinations, so "--json --json" gets the message about choosing
  // once, even though both flags agree, and "--json --output text" gets the one below.
  if (streamJson.size() > 1 || output.size() > 1 || json.size() > 1) {
    throw outputFlagError("Choose one output mode once.");
  }
  if (streamJson.size() + output.size() + json.size() > 1) {
    throw outputFlagError("Use only one of --stream-json, --json, or --output.");
  }
  // At most one removal happens per call, so the positions collected earlier are still right when
  // it runs.
  const auto erase = [&](std::size_t at, std::size_t count) {
    arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(at),
                    arguments.begin() + static_cast<std::ptrdiff_t>(at + count));
  };
  if (!streamJson.empty()) {
    erase(streamJson.front(), 1);
    return CLIOutputMode::streamJson;
  }
  if (!json.empty()) {
    erase(json.front(), 1);
    return CLIOutputMode::json;
  }
  if (!output.empty()) {
    const std::size_t at = output.front();
    // Must come before the value is read: with --output as the last word there is no element after
    // it.
    if (at + 1 >= arguments.size()) throw outputFlagError("Missing value for --output.");
    const std::string& value = arguments[at + 1];
    if (value != "text" && value != "json") throw outputFlagError("--output must be text or json.");
    // The value is a reference into the arguments, so the mode has to be worked out before erase
    // moves or destroys that element.
    const CLIOutputMode mode = value == "text" ? CLIOutputMode::text : CLIOutputMode::json;
    erase(at, 2);
    return mode;
  }
  // Reached when no flag was found; main then replaces this with its own default.
  return CLIOutputMode::text;
}

// Rewrites a request such as "database create NAME --help" to "help database create". At most two
// words are kept after "help", words starting with "--" are skipped, and anything after --help is
// dropped. A lone --help becomes just "help".
std::vector<std::string> normalizeHelpArguments(std::vector<std::string> arguments) {
  const auto help = std::find(arguments.begin(), arguments.end(), "--help");
  if (help == arguments.end()) return arguments;
  std::vector<std::string> out{"help"};
  for (auto it = arguments.begin(); it != help && out.size() < 3; ++it) {
    if (!it->starts_with("--")) out.push_back(*it);
  }
  return out;
}

// Does not check readiness itself; run calls requireReady first.
Json capabilitiesReport(RuntimeCLIClient& client) {
  const corvel::RuntimeDeploymentCapabilities capabilities = client.capabilities();
  const RuntimeCLIAccessToken token = client.accessToken();
  const BackendCLIClient backend(token);  // an unusable address fails the command
  const std::set<std::string, std::less<>> scopes(token.scopes.begin(), token.scopes.end());
  bool addressesAvailable = false;
  // The returned addresses are discarded, since all that matters is whether the call throws. A
  // backend failure here costs only the address availability, while the rest of the report is
  // still produced.
  if (scopes.contains(kDomainsRead)) {
    try {
      (void)backend.managedAddresses(token.orgId, {});
      addressesAvailable = true;
    } catch (const std::exception&) {
      addressesAvailable = false;  // the probe only withdraws the address commands
    }
  }
  // Only these two names pass, so a further kind supported by the agent is not advertised until it
  // is added here.
  std::vector<std::string> engines;
  for (corvel::RuntimeDatabaseKindV2 kind : capabilities.supportedDatabaseKinds) {
    const std::string name(corvel::rawValue(kind));
    if (name == "postgres" || name == "sqlite") engines.push_back(name);
  }
  std::sort(engines.begin(), engines.end());
  const Json version = versionDictionary();
  // The fallback covers a missing key only; a key that is present with a null value is passed on
  // as null.
  const auto entry = [&](std::string_view key, Json fallback) {
    const auto it = version.find(key);
    return it != version.end() ? *it : fallback;
  };
  // The literal lists describe the commands' options and must be changed by hand along with them.
  // The version fields, commands, engines, runtime availability, scopes and profile are worked out
  // on each call.
  Json document{
      {"capability_contract_version", 1},
      {"cli_version", entry("version", "unknown")},
      {"cli_build", entry("build", "unknown")},
      {"xpc_protocol", entry("xpc_protocol", nullptr)},
      {"manifest_versions", Json::array({2})},
      {"commands", advertisedCommands(scopes, addressesAvailable)},
      {"privacy_modes", Json::array({"private", "password", "public"})},
      {"managed_database_engines", engines},
      {"database_engine_selection", "explicit"},
      {"default_database_engine", nullptr},
      {"database_modes", Json::array({"managed"})},
      {"mutation_wait_modes", Json::array({"wait"})},
      {"output_modes", Json::array({"text", "json", "stream-json"})},
      {"log_options", Json::array({"tail", "since", "follow"})},
      {"log_follow_output_modes", Json::array({"stream-json"})},
      {"secret_sources", Json::array({"env", "stdin"})},
      {"reads_dotenv_automatically", false},
      {"runtime_available", capabilities.available},
      {"role_scopes", sortedScopes(token)},
      {"active_profile", Json{{"user_id", token.userId},
                              {"workspace_id", token.orgId},
                              {"device_id", token.deviceId}}},
      {"limitations",
       Json::array({Json{{"code", "advanced_configuration_uses_manifest"},
                         {"message",
                          "Custom health checks, start commands, release tasks, and unusual "
                          "database mappings use optional tavrin.yaml."}}})}};
  return envelope("capabilities", std::move(document));
}

namespace {

// A static inside the function is created on first use, so commands may be installed during static
// initialisation, whatever order the source files are initialised in. There is no lock, so
// installing must not overlap with run in another thread.
std::map<std::string, CommandFunction, std::less<>>& installedCommands() {
  static std::map<std::string, CommandFunction, std::less<>> commands;
  return commands;
}

}  // namespace

// Installing a word again replaces the earlier function. Only words listed in kHandedOverWords are
// ever looked up, so installing any other word has no effect.
void installCommand(std::string command, CommandFunction function) {
  installedCommands()[std::move(command)] = std::move(function);
}

// Expects words with the output flag already removed. It prints nothing itself; the mode is only
// passed on to installed functions.
Json run(const std::vector<std::string>& words, CLIOutputMode mode, RuntimeCLIClient& client) {
  // Has to precede front(), which is undefined on an empty vector.
  if (words.empty()) throw CLIError::invalidCommand();
  const std::string& command = words.front();
  const std::vector<std::string> rest(words.begin() + 1, words.end());

  if (command == "help" || command == "--help") {
    std::string topic = "root";
    // The topic takes at most two words and is not checked against the commands; the same full
    // text is returned for any topic.
    if (!rest.empty()) topic = rest.size() >= 2 ? rest[0] + " " + rest[1] : rest[0];
    return envelope("help", Json{{"topic", topic}, {"text", helpText()}});
  }
  if (command == "version" || command == "--version") {
    requireNoWords(rest);
    return envelope("version", versionDictionary());
  }
  if (command == "completion") return completionCommand(rest);
  if (command == "whoami") {
    // Extra words are rejected before the client is used, so a mistyped call fails without
    // contacting the agent. The other commands answered here do the same.
    requireNoWords(rest);
    return whoami(client);
  }
  if (command == "status") {
    requireNoWords(rest);
    return status(client);
  }
  if (command == "doctor") {
    requireNoWords(rest);
    return doctor(client);
  }
  if (command == "capabilities") {
    requireNoWords(rest);
    // Called only for its exception; the returned status is not needed.
    requireReady(client, GatedCommand::capabilities);
    return capabilitiesReport(client);
  }
  // A new installable command must be added to this list, or its function will never be found.
  static constexpr std::string_view kHandedOverWords[] = {
      "deploy", "list", "address", "show",  "start",  "stop",     "rollback", "logs",
      "delete", "env",  "scale",   "domain", "database", "billing"};
  if (std::find(std::begin(kHandedOverWords), std::end(kHandedOverWords), command) !=
      std::end(kHandedOverWords)) {
    const auto& installed = installedCommands();
    if (const auto found = installed.find(command); found != installed.end()) {
      // The function receives the words after its name unchecked, so it must reject bad ones
      // itself. Its result is returned as it is.
      return found->second(rest, mode, client);
    }
  }
  // Reached only when no function is installed for list. Surplus words then count as an invalid
  // command, whereas the commands below are reported unavailable whatever follows them.
  if (command == "list") {
    requireNoWords(rest);
    unavailable(command);
  }
  // Repeats the list above without "list", which has already been dealt with; keep the two in
  // step.
  static constexpr std::string_view kHandedOver[] = {
      "deploy", "address", "show",  "start",  "stop",     "rollback", "logs",
      "delete", "env",     "scale", "domain", "database", "billing"};
  if (std::find(std::begin(kHandedOver), std::end(kHandedOver), command) != std::end(kHandedOver)) {
    unavailable(command);
  }
  throw CLIError::invalidCommand();
}

// Returns the exit status instead of ending the process, and writes results and errors through the
// streams passed in.
int main(const std::vector<std::string>& processArguments, std::ostream& out, std::ostream& err) {
  // By default, writing to a closed pipe or socket raises SIGPIPE and kills the process without an
  // error report, so this comes before any output or agent call.
  corvel::ipc::ignoreSigpipe();
  // The copy is edited below, while the untouched original is kept for emitError.
  std::vector<std::string> arguments = processArguments;
  // Must be determined before extractOutputMode removes the flag, since its return value does not
  // tell an explicit text mode from no flag at all.
  const bool explicitMode = std::any_of(arguments.begin(), arguments.end(), [](const auto& word) {
    return word == "--json" || word == "--stream-json" || word == "--output";
  });
  CLIOutputMode mode = CLIOutputMode::json;
  try {
    mode = extractOutputMode(arguments);
  } catch (...) {
    const CLIError error = cliErrorFor(std::current_exception());
    // With faulty flags no mode can be relied on, so this error is always reported as JSON.
    emitError(error, CLIOutputMode::json, processArguments, out, err);
    return error.exitCode;
  }
  // Runs after the output flag is gone; otherwise "deploy --output text --help" would take "text"
  // for a help topic.
  arguments = normalizeHelpArguments(std::move(arguments));
  if (!explicitMode) {
    // Tested on the rewritten words, so "deploy --help" also counts as help and defaults to text.
    // Every other command defaults to JSON.
    const bool textFirst =
        !arguments.empty() && (arguments.front() == "help" || arguments.front() == "completion");
    mode = textFirst ? CLIOutputMode::text : CLIOutputMode::json;
  }
  // The client's construction and the printing of the result are inside the block too, so an
  // exception from either is reported like a command's failure.
  try {
    RuntimeCLIClient client;  // opens no connection until the first agent call
    const Json result = run(arguments, mode, client);
    emit(result, mode, out);
    return 0;
  } catch (...) {
    const CLIError error = cliErrorFor(std::current_exception());
    emitError(error, mode, processArguments, out, err);
    return error.exitCode;
  }
}

}  // namespace tavrin::TavrinCLI
