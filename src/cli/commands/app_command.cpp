/*
 * Carries out the app-level CLI verbs (list, show, start, stop, rollback, logs, delete, resources,
 * domain, env) against a runtime client and returns each result as a JSON envelope. A request is
 * checked for shape first, then the deployment list is fetched and narrowed to candidates, one app
 * is picked by name, and a handler acts on it. The shorter domain and scale verbs only rewrite
 * their words and go through the same dispatcher. Handlers that stop, restart or roll back an app
 * also look after its public route, so the order of runtime and publication calls matters.
 * Failures leave as CLIError, with a code, a hint and an exit status.
 */
#include "cli/commands/app_command.h"

#include <algorithm>
#include <optional>
#include <sstream>

#include "cli/clikit/cli_error.h"
#include "cli/clikit/envelopes.h"
#include "cli/clikit/grammar.h"
#include "cli/clikit/rollback_check.h"
#include "cli/commands/billing_commands.h"
#include "cli/commands/command_helpers.h"
#include "cli/commands/delete_command.h"
#include "cli/commands/domain_command.h"
#include "cli/commands/environment_command.h"
#include "cli/commands/log_follow.h"
#include "cli/commands/publication_restore.h"
#include "cli/controlcore/runtime_cli_client.h"
#include "cli/deploy/app_dictionary.h"
#include "cli/deploy/app_inventory.h"
#include "shared/foundation/iso8601.h"

namespace tavrin::TavrinCLI {
namespace {

using corvel::RuntimeDeploymentSummary;
namespace Inventory = TavrinCLIAppInventoryContract;

// Also the value that subcommands other than logs carry through the shared range check in
// appCommand, so it has to stay within 1 to 2000.
constexpr std::int64_t kDefaultTail = 200;

bool hasWord(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// A line without a timestamp still gets the key, with null as its value, so readers can rely on
// the same four keys for each line.
Json lineDictionary(const corvel::RuntimeLogLine& line) {
  return Json{{"sequence", line.sequence},
              {"stream", line.stream},
              {"timestamp", line.timestamp ? Json(corvel::CorvelISO8601::format(*line.timestamp))
                                           : Json(nullptr)},
              {"message", line.message}};
}

// Takes the public route away before stopping, so that visitors are not sent to an instance that
// is going down. If either step throws, a published app gets its route back and the caller sees
// the first error.
Json stop(const RuntimeDeploymentSummary& app, RuntimeCLIClient& client) {
  corvel::RuntimeStopDeploymentResult result;
  try {
    unlinkCLIPublicationIfNeeded(app, client);
    result = client.stop(app.providerInstance);
  } catch (...) {
    // Visitors of a published app must find it again when it keeps running.
    if (app.publicURL) {
      // A failure here is swallowed so that the rethrow below still reports why the stop failed,
      // not why the repair did.
      try {
        (void)restoreCLIPublication(app, client, CLIPublicationRestoreIntent::start);
      } catch (...) {
      }
    }
    throw;
  }
  // The instance is already stopped at this point, so a gateway error must not turn the finished
  // stop into a failure.
  try {
    (void)client.reconcileGateway();
  } catch (...) {
  }
  return envelope("app stop", Json{{"provider_instance", result.providerInstance},
                                   {"stopped", result.stopped}});
}

// Wraps text as one single-quoted POSIX shell word, so a name with spaces or special characters
// can be pasted from a recovery hint. A quote cannot be escaped inside single quotes, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

// Only the three terminal states answer false. A state added to the enum later would count as
// still running, and so as retryable, until it is listed here.
bool operationMayStillFinish(corvel::RuntimeOperationStateV1 state) {
  using State = corvel::RuntimeOperationStateV1;
  return state != State::succeeded && state != State::failed && state != State::cancelled;
}

// Works in three stages: commit the rollback, find the record it produced, then restore the public
// route. Errors before the commit may invite a retry; errors after it point to tavrin start and
// are marked not retryable, because a second rollback would be a new change.
Json rollback(const RuntimeDeploymentSummary& app, const std::vector<std::string>& words,
              RuntimeCLIClient& client) {
  assertAppNotBillingSuspended(app, client);
  if (!app.runtimeApplicationId) {
    throw CLIError("exact_runtime_identity_missing",
                   "This app is missing the exact identity required for rollback.",
                   "Redeploy the app, then retry rollback.", kExitRefused);
  }
  const std::string& runtimeApplicationId = *app.runtimeApplicationId;
  // The release being left, taken from the version id when the record has no release id. It feeds
  // the derived idempotency key below.
  const std::string activeRelease = app.releaseId.value_or(app.versionId);
  std::string key;
  // A key given by the user wins unchanged; otherwise one is derived from the application and the
  // release active now.
  if (auto given = optionString("--idempotency-key", words)) {
    key = std::move(*given);
  } else {
    key = rollbackIdempotencyKey(runtimeApplicationId, activeRelease, client);
  }
  const corvel::RuntimeOperationStatusV1 operation =
      client.rollbackApplication(runtimeApplicationId, std::nullopt, key);
  // A succeeded state without a release id also counts as incomplete, since the lookup below
  // matches records against this operation. That case is then marked not retryable, because
  // succeeded is a terminal state.
  if (operation.state != corvel::RuntimeOperationStateV1::succeeded || !operation.releaseId) {
    CLIError incomplete("rollback_incomplete", "Tavrin did not complete the exact rollback.",
                        "Inspect the durable operation, then retry the same rollback if it is "
                        "safe.",
                        kExitTransient, operationDictionary(operation));
    incomplete.retryableOverride = operationMayStillFinish(operation.state);
    throw incomplete;
  }
  // From here on the rollback is committed: recovery is a start, never a second rollback.
  const std::string recoveryName = shellQuoted(app.controlPlaneAppId.value_or(app.appId));
  // The app passed in was read before the rollback, so the list is fetched again. It must outlive
  // chosen, which points into it.
  const std::vector<RuntimeDeploymentSummary> records = client.deployments().items;
  const RuntimeDeploymentSummary* chosen = nullptr;
  for (const auto& record : records) {
    if (!CLIPublicationRestoreContract::isExactActiveRollbackSummary(record, operation)) continue;
    // Among several exact matches the latest update wins, and on equal times the first one listed
    // is kept.
    if (chosen == nullptr || record.updatedAt > chosen->updatedAt) chosen = &record;
  }
  if (chosen == nullptr) {
    CLIError missing("rollback_projection_missing",
                     "The rollback completed locally, but Tavrin could not reload its exact "
                     "release projection.",
                     "Run tavrin start " + recoveryName +
                         " to recover the committed release. Do not repeat rollback.",
                     kExitTransient, operationDictionary(operation));
    // Overrides the transient exit code's suggestion of a retry, since running rollback again is
    // just what must not happen.
    missing.retryableOverride = false;
    throw missing;
  }
  RuntimeDeploymentSummary restored;
  try {
    // Any standard exception is turned into an error that carries both the committed operation and
    // the chosen record, so the caller can see that only the route is outstanding.
    restored = restoreCLIPublication(*chosen, client, CLIPublicationRestoreIntent::rollback);
  } catch (const std::exception& error) {
    CLIError unpublished("rollback_publication_incomplete",
                         "The rollback completed locally, but its public route still needs "
                         "attention.",
                         "Run tavrin start " + recoveryName +
                             " to finish publication. Do not repeat rollback.",
                         kExitTransient,
                         Json{{"operation", operationDictionary(operation)},
                              {"app", appDictionary(*chosen)}},
                         error.what());
    unpublished.retryableOverride = false;
    throw unpublished;
  }
  return envelope("app rollback", Json{{"operation", operationDictionary(operation)},
                                       {"app", appDictionary(restored)}});
}

// Receives the words after resources, such as set shop --memory 512. Limits left out keep their
// current value, so this call changes memory alone.
Json appResourcesCommand(const std::vector<std::string>& words,
                         const std::vector<RuntimeDeploymentSummary>& candidates,
                         RuntimeCLIClient& client) {
  if (words.size() < 2 || words.front() != "set") throw CLIError::invalidCommand();
  validateOptions(words, {"--memory", "--cpu"});
  requirePositionalCount(words, 2);
  const RuntimeDeploymentSummary app = exactApp(words[1], candidates);
  const corvel::AppResources& current = app.resources;
  const std::int64_t memory = optionIntValue("--memory", words).value_or(current.memoryMB);
  const double cpu = optionDoubleValue("--cpu", words).value_or(current.cpuCores);
  // The range applies to the merged value, so an app whose current memory lies outside it is
  // refused even when only --cpu was given.
  if (memory < 128 || memory > 65536) {
    throw CLIError::invalidInput("--memory must be between 128 and 65536 MiB.");
  }
  if (cpu < 0.1 || cpu > 16) throw CLIError::invalidInput("--cpu must be between 0.1 and 16.");
  // Equal limits return early, which spares the app a needless restart.
  if (memory == current.memoryMB && cpu == current.cpuCores) {
    return noChangeEnvelope("app resources set", appDictionary(app));
  }
  const RuntimeDeploymentSummary updated =
      client
          .updateResources(app.providerInstance,
                           {.memoryMB = memory, .cpuCores = cpu, .diskGB = current.diskGB})
          .deployment;
  // Asks the record from before the update, because that one tells whether there was a route to
  // bring back.
  if (!app.publicURL) return envelope("app resources set", appDictionary(updated));
  // The restart with new limits left the release without its route.
  const RuntimeDeploymentSummary restored =
      restoreCLIPublication(updated, client, CLIPublicationRestoreIntent::start);
  return envelope("app resources set", appDictionary(restored));
}

}  // namespace

Json domainCommand(const std::vector<std::string>& words, RuntimeCLIClient& client) {
  static constexpr std::string_view kSubcommands[] = {"list", "add", "check", "remove"};
  if (words.empty() || std::find(std::begin(kSubcommands), std::end(kSubcommands),
                                 words.front()) == std::end(kSubcommands)) {
    throw CLIError::invalidCommand();
  }
  validateOptions(words, {});
  requirePositionalCount(words, words.front() == "list" ? 2 : 3);
  // The app-level verb for check is sync, so check shop HOST becomes domain sync shop HOST. The
  // other three pass under their own names.
  std::vector<std::string> appWords{"domain", words.front() == "check" ? "sync" : words.front()};
  appWords.insert(appWords.end(), words.begin() + 1, words.end());
  // Needed only to satisfy the signature: appCommand hands its stream to followed logs and nothing
  // else.
  std::ostringstream unused;
  return renamed(appCommand(appWords, client, CLIOutputMode::json, unused),
                 "domain " + words.front());
}

Json scaleCommand(const std::vector<std::string>& words, RuntimeCLIClient& client) {
  validateOptions(words, {"--cpu", "--ram"});
  requirePositionalCount(words, 1);
  const std::optional<double> cpu = optionDoubleValue("--cpu", words);
  // Checked here as well as in the resources handler, so that a bad memory value is reported as
  // --ram, the option the user typed, and not as --memory.
  if (cpu && (*cpu < 0.1 || *cpu > 16)) {
    throw CLIError::invalidInput("--cpu must be between 0.1 and 16.");
  }
  const std::optional<std::int64_t> ram = optionIntValue("--ram", words);
  if (ram && (*ram < 128 || *ram > 65536)) {
    throw CLIError::invalidInput("--ram must be between 128 and 65536 MiB.");
  }
  // Without this check the call would reach the resources handler with nothing to change and come
  // back as a successful no-change reply.
  if (!cpu && !ram) {
    throw CLIError::invalidInput("scale requires APP and at least one of --cpu or --ram.");
  }
  // Turns scale shop --ram 512 into resources set shop --memory 512. The option text is passed on
  // as typed and parsed again there; reading it is sound because a parsed value shows that the
  // option is present.
  std::vector<std::string> appWords{"resources", "set", positionalValues(words).front()};
  if (cpu) appWords.insert(appWords.end(), {"--cpu", *optionString("--cpu", words)});
  if (ram) appWords.insert(appWords.end(), {"--memory", *optionString("--ram", words)});
  std::ostringstream unused;
  return renamed(appCommand(appWords, client, CLIOutputMode::json, unused), "scale");
}

// Validates first, so malformed input for the verbs checked here is refused before the runtime is
// contacted. The domain, env and resources groups are not checked here and get their words passed
// on to their own handlers.
Json appCommand(const std::vector<std::string>& words, RuntimeCLIClient& client,
                CLIOutputMode outputMode, std::ostream& out) {
  if (words.empty()) throw CLIError::invalidCommand();
  const std::string& subcommand = words.front();
  const bool follow = subcommand == "logs" && hasWord(words, "--follow");
  if (subcommand == "list") {
    validateOptions(words, {});
    requirePositionalCount(words, 1);
  } else if (subcommand == "show" || subcommand == "start" || subcommand == "stop") {
    validateOptions(words, {});
    requirePositionalCount(words, 2);
  } else if (subcommand == "rollback") {
    validateOptions(words, {"--idempotency-key"});
    requirePositionalCount(words, 2);
  } else if (subcommand == "logs") {
    validateOptions(words, {"--tail", "--since", "--follow"});
    requirePositionalCount(words, 2);
    // Followed lines arrive one at a time with no single closing document, so only the streaming
    // output mode is accepted.
    if (follow && outputMode != CLIOutputMode::streamJson) {
      throw CLIError("stream_output_required", "Following logs is a streaming operation.",
                     "Retry with --follow --stream-json.", kExitInvalidInput);
    }
  }
  std::int64_t tail = kDefaultTail;
  std::optional<corvel::Timestamp> since;
  if (subcommand == "logs") {
    tail = optionIntValue("--tail", words).value_or(kDefaultTail);
    since = logStartDate(optionString("--since", words));
  }
  // Runs for all subcommands, but only logs can change tail, so the others pass with the default.
  if (tail < 1 || tail > 2000) throw CLIError::invalidInput("--tail must be between 1 and 2000.");
  if (subcommand == "delete") {
    validateOptions(words, {"--yes"});
    requirePositionalCount(words, 2);
    if (!hasWord(words, "--yes")) throw CLIError::invalidInput("delete requires --yes.");
  }

  const std::vector<RuntimeDeploymentSummary> items = client.deployments().items;
  // Retired records stay selectable for delete, so an interrupted delete can be run again.
  std::vector<RuntimeDeploymentSummary> candidates = subcommand == "delete"
                                                         ? Inventory::deletionCandidates(items)
                                                         : Inventory::canonicalApplications(items);
  // Only these two verbs take this extra step; the rest act on the candidates as selected above.
  if (subcommand == "list" || subcommand == "show") {
    candidates = currentAddressItems(std::move(candidates), client);
  }
  // These three groups take a subverb before the app name, so they branch off before the lookup
  // below, which expects the app in second place. The leading word is dropped for them.
  if (subcommand == "domain") {
    return appDomainCommand(std::vector<std::string>(words.begin() + 1, words.end()), candidates,
                            client);
  }
  if (subcommand == "env") {
    return appEnvironmentCommand(std::vector<std::string>(words.begin() + 1, words.end()),
                                 candidates, client);
  }
  if (subcommand == "resources") {
    return appResourcesCommand(std::vector<std::string>(words.begin() + 1, words.end()),
                               candidates, client);
  }
  if (subcommand == "list") {
    Json data = Json::array();
    for (const auto& record : candidates) data.push_back(appDictionary(record));
    return envelope("app list", std::move(data));
  }
  const std::vector<std::string> positional = positionalValues(words);
  // An unknown subcommand has had no count check so far, so this guards the index on the next
  // line.
  if (positional.size() < 2) throw CLIError::invalidCommand();
  const RuntimeDeploymentSummary app = exactApp(positional[1], candidates);

  if (subcommand == "show") return envelope("app show", appDictionary(app));
  if (subcommand == "start") {
    assertAppNotBillingSuspended(app, client);
    const RuntimeDeploymentSummary started = client.start(app.providerInstance).deployment;
    // Uses the record returned by the start, not the older app, so the route is restored for the
    // deployment as it now runs.
    const RuntimeDeploymentSummary restored =
        restoreCLIPublication(started, client, CLIPublicationRestoreIntent::start);
    return envelope("app start", appDictionary(restored));
  }
  if (subcommand == "stop") return stop(app, client);
  if (subcommand == "rollback") return rollback(app, words, client);
  if (subcommand == "delete") return deleteApplication(words, app, client);
  if (subcommand == "logs") {
    if (follow) followLogs(app, tail, since, client, outputMode, out);
    Json lines = Json::array();
    for (const auto& line : client.logs(app.providerInstance, tail, since).lines) {
      lines.push_back(lineDictionary(line));
    }
    return envelope("app logs", std::move(lines));
  }
  // Unknown subcommands with a resolvable app name end here, after the list was fetched, so a new
  // verb needs a branch above as well as its checks at the top.
  throw CLIError::invalidCommand();
}

}  // namespace tavrin::TavrinCLI
