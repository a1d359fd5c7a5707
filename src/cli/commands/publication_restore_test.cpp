// The application commands and the publication unlink against the test agent on the real IPC
// listener: what is refused before any call, and what reaches the agent in which order.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cli/clikit/catalogue.h"
#include "cli/clikit/cli_error.h"
#include "cli/commands/app_command.h"
#include "cli/commands/publication_restore.h"
#include "cli/controlcore/runtime_cli_client.h"
#include "cli/testing/cli_test_support.h"
#include "shared/foundation/iso8601.h"

namespace tavrin {
namespace {

using corvel::Json;
using corvel::RuntimeOperationStateV1;
using testing::TestAgent;

// These names serve twice: they select which call the test agent answers, and they are what its
// call record holds when a test checks the order.
constexpr std::string_view kDeployments = "listRuntimeDeployments:withReply:";
constexpr std::string_view kOperations = "listRuntimeOperations:withReply:";
constexpr std::string_view kUnlink = "unlinkRuntimePublication:withReply:";
constexpr std::string_view kStop = "stopRuntimeDeployment:withReply:";
constexpr std::string_view kLogs = "runtimeDeploymentLogs:withReply:";
constexpr std::string_view kReconcile = "reconcileCorvelLinkGateway:withReply:";
constexpr std::string_view kRollback = "rollbackRuntimeApplication:withReply:";

// A running app with a runtime application and a release but no public URL, route binding or
// control-plane identifiers. Tests add or remove single fields, and the lack of the control-plane
// ones is what makes a restore fail.
corvel::RuntimeDeploymentSummary localApp() {
  corvel::RuntimeDeploymentSummary record;
  record.appId = "a1";
  record.providerInstance = "pi-1";
  record.state = "running";
  record.displayName = "notes";
  record.runtimeApplicationId = "rt-1";
  record.releaseId = "rel-1";
  return record;
}

// Runs the commands in process against a test agent. Each test gets its own home, agent and
// client, scripts the answers it needs and then looks at the recorded calls and payloads.
class AppCommandAgainstAgent : public ::testing::Test {
 protected:
  // client_ is built with the fixture, before this method runs, so it exists before the agent has
  // started.
  void SetUp() override {
    home_.apply();
    agent_.start();
    // An operation family with nothing in it: the first key is the base itself.
    agent_.handle(kOperations, [](TestAgent::Call& call) {
      corvel::RuntimeOperationListV1 list;
      // The reply repeats the family that was asked for, as the request decides it and the test
      // does not know it beforehand.
      list.matchedFamily = call.request["payload"]["idempotency_family"].get<std::string>();
      return TestAgent::reply(call.request, Json(list));
    });
  }
  void TearDown() override { agent_.stop(); }

  // Calling it again within a test replaces the list, which is how a test changes what the agent
  // reports between two commands.
  void serveApps(const std::vector<corvel::RuntimeDeploymentSummary>& items) {
    agent_.answer(kDeployments, Json(corvel::RuntimeDeploymentList{.items = items}));
  }

  Json run(std::vector<std::string> words, CLIOutputMode mode = CLIOutputMode::json) {
    return TavrinCLI::appCommand(words, client_, mode, out_);
  }

  // Scripts the unlink's final state and keeps each payload. The reply repeats the key and the
  // hash of the request, so only the state differs between cases. A second call replaces the first
  // script.
  void unlinkEndsIn(RuntimeOperationStateV1 state) {
    agent_.handle(kUnlink, [this, state](TestAgent::Call& call) {
      unlinkRequests_.push_back(call.request["payload"]);
      corvel::RuntimeOperationStatusV1 status{};
      status.operationId = "op-1";
      status.idempotencyKey = call.request["payload"]["idempotency_key"].get<std::string>();
      status.kind = corvel::RuntimeOperationKindV1::unlinkPublication;
      status.state = state;
      status.runtimeApplicationId = "rt-1";
      status.requestHash = call.request["payload"]["request_hash"].get<std::string>();
      return TestAgent::reply(call.request, Json(status));
    });
  }

  // Members are destroyed in reverse order, so the client goes before the agent and the agent
  // before the home.
  testing::PrivateHome home_;
  TestAgent agent_;
  RuntimeCLIClient client_;
  std::ostringstream out_;
  std::vector<Json> unlinkRequests_;
};

TEST_F(AppCommandAgainstAgent, RefusesBadWordsBeforeTheAgentIsAsked) {
  struct Case {
    std::vector<std::string> words;
    CLIOutputMode mode;
    std::string code;
    std::string message;
  };
  // An empty message means that only the code and the exit code are compared. The tail rows lie
  // just outside the range, at 0 and 2001, and "x" separates a value that is no integer from one
  // out of bounds.
  const std::vector<Case> cases = {
      {{}, CLIOutputMode::json, "invalid_command", "Unknown or incomplete Tavrin command."},
      {{"list", "extra"}, CLIOutputMode::json, "invalid_command", ""},
      {{"show", "notes", "--tail", "5"}, CLIOutputMode::json, "invalid_input",
       "Unknown option: --tail"},
      {{"show", "notes", "other"}, CLIOutputMode::json, "invalid_command", ""},
      {{"stop"}, CLIOutputMode::json, "invalid_command", ""},
      {{"logs", "notes", "--tail", "0"}, CLIOutputMode::json, "invalid_input",
       "--tail must be between 1 and 2000."},
      {{"logs", "notes", "--tail", "2001"}, CLIOutputMode::json, "invalid_input",
       "--tail must be between 1 and 2000."},
      {{"logs", "notes", "--tail", "x"}, CLIOutputMode::json, "invalid_input",
       "--tail must be an integer."},
      // A bad start time is reported before a bad tail.
      {{"logs", "notes", "--tail", "0", "--since", "yesterday"}, CLIOutputMode::json,
       "invalid_input", ""},
      {{"logs", "notes", "--follow"}, CLIOutputMode::json, "stream_output_required",
       "Following logs is a streaming operation."},
      {{"logs", "notes", "--follow"}, CLIOutputMode::text, "stream_output_required", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    try {
      run(c.words, c.mode);
      ADD_FAILURE() << "accepted";
    } catch (const CLIError& error) {
      EXPECT_EQ(error.code, c.code);
      EXPECT_EQ(error.exitCode, 2);
      if (!c.message.empty()) {
        EXPECT_EQ(error.what(), c.message);
      }
      // Only the row with both a bad tail and a bad start time has "--since" at index 4. The size
      // test comes first because the shorter rows have no such index.
      if (c.words.size() > 4 && c.words[4] == "--since") {
        EXPECT_NE(std::string(error.what()), "--tail must be between 1 and 2000.");
      }
    }
  }
  // Not even the app list was read, so the words are checked in full before the named app is
  // looked up.
  EXPECT_TRUE(agent_.calls().empty());
}

TEST_F(AppCommandAgainstAgent, ListsShowsAndReadsLogsOfTheSelectedApp) {
  // An agent without apps is a normal answer: the data is an empty array, not an error.
  serveApps({});
  const Json empty = run({"list"});
  EXPECT_EQ(empty["command"], "app list");
  EXPECT_EQ(empty["data"], Json::array());

  serveApps({localApp()});
  // "notes" is the display name; the app's id is "a1", so this also shows that an app can be
  // selected by its name.
  const Json shown = run({"show", "notes"});
  EXPECT_EQ(shown["command"], "app show");
  EXPECT_EQ(shown["data"]["provider_instance"], "pi-1");
  try {
    run({"show", "missing"});
    ADD_FAILURE() << "found";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.code, "app_not_found");
  }

  std::vector<Json> logRequests;
  // The handler keeps each payload, so that the tail sent to the agent can be checked as well as
  // the lines that come back.
  agent_.handle(kLogs, [&](TestAgent::Call& call) {
    logRequests.push_back(call.request["payload"]);
    corvel::RuntimeLogsResult result;
    result.lines = {{.sequence = 0, .stream = "stdout",
                     .timestamp = corvel::CorvelISO8601::parse("2026-01-02T03:04:05.250Z"),
                     .message = "up"},
                    {.sequence = 1, .stream = "stderr", .timestamp = std::nullopt,
                     .message = "warn"}};
    return TestAgent::reply(call.request, Json(result));
  });
  const Json logs = run({"logs", "notes"});
  EXPECT_EQ(logs["command"], "app logs");
  ASSERT_EQ(logs["data"].size(), 2u);
  // The agent's time has 250 ms, but the command shows whole seconds.
  EXPECT_EQ(logs["data"][0]["timestamp"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(logs["data"][1]["timestamp"], nullptr);
  EXPECT_EQ(logs["data"][1]["stream"], "stderr");
  run({"logs", "notes", "--tail", "2000"});
  ASSERT_EQ(logRequests.size(), 2u);
  // Without --tail the command asks for 200 lines; 2000 is the largest accepted value and passes
  // unchanged.
  EXPECT_EQ(logRequests[0]["tail"], 200);
  EXPECT_EQ(logRequests[1]["tail"], 2000);
}

TEST_F(AppCommandAgainstAgent, StopReportsTheAgentsAnswerAndItsFailureUnchanged) {
  serveApps({localApp()});
  // No public URL: the agent's stop error comes back without any publication call.
  EXPECT_THROW(run({"stop", "notes"}), corvel::DomainError);
  auto calls = agent_.calls();
  // The exact list also shows that no gateway reconciliation follows a stop that failed.
  EXPECT_EQ(calls, (std::vector<std::string>{std::string(kDeployments), std::string(kStop)}));

  // A failing gateway reconciliation afterwards does not change the stop's result.
  agent_.answer(kStop, Json(corvel::RuntimeStopDeploymentResult{"pi-1", true}));
  // The stop now has an answer while the reconciliation still has none scripted, so the last call
  // fails and the command succeeds all the same.
  const Json stopped = run({"stop", "notes"});
  EXPECT_EQ(stopped["command"], "app stop");
  EXPECT_EQ(stopped["data"], (Json{{"provider_instance", "pi-1"}, {"stopped", true}}));
  calls = agent_.calls();
  EXPECT_EQ(calls.back(), kReconcile);
}

TEST_F(AppCommandAgainstAgent, AStopOfAPublishedAppUnlinksFirstAndOnlyWhenTheUnlinkSucceeded) {
  auto published = localApp();
  published.publicURL = "https://notes.example.test/";
  published.routeBindingId = "rb-1";
  serveApps({published});
  agent_.answer(kStop, Json(corvel::RuntimeStopDeploymentResult{"pi-1", true}));
  unlinkEndsIn(RuntimeOperationStateV1::succeeded);
  run({"stop", "notes"});
  ASSERT_EQ(unlinkRequests_.size(), 1u);
  EXPECT_EQ(unlinkRequests_[0]["route_binding_id"], "rb-1");
  // Only the prefix is compared; the rest is a digest of the application and route binding.
  const std::string key = unlinkRequests_[0]["idempotency_key"];
  EXPECT_TRUE(key.starts_with("cli-unlink-")) << key;
  const auto calls = agent_.calls();
  // Without an unlink call the search would give the end of the list, which is not before the
  // stop, so the comparison would fail then too.
  const auto unlinkAt = std::find(calls.begin(), calls.end(), kUnlink);
  EXPECT_LT(unlinkAt, std::find(calls.begin(), calls.end(), kStop));

  // An unlink still running refuses the stop (retryable); a failed one is final.
  for (const auto& [state, retryable] : {std::pair{RuntimeOperationStateV1::running, true},
                                        std::pair{RuntimeOperationStateV1::failed, false}}) {
    unlinkEndsIn(state);
    try {
      // The function is called directly here, without the stop command around it, so that the
      // error's own fields can be examined.
      TavrinCLI::unlinkCLIPublicationIfNeeded(published, client_);
      ADD_FAILURE() << "unlinked";
    } catch (const CLIError& error) {
      EXPECT_EQ(error.code, "publication_unlink_incomplete");
      EXPECT_EQ(error.retryableOverride, retryable);
      // The error carries the agent's operation status, which lets the user find the operation
      // that did not finish.
      EXPECT_EQ(error.data.value("id", ""), "op-1");
    }
  }
}

TEST_F(AppCommandAgainstAgent, PublicationIdentityIsCheckedBeforeAnyCall) {
  auto record = localApp();
  TavrinCLI::unlinkCLIPublicationIfNeeded(record, client_);  // unpublished: nothing to do
  // The record now has a URL and a runtime application but no route binding, so the missing
  // binding alone causes the refusal.
  record.publicURL = "https://notes.example.test/";
  try {
    TavrinCLI::unlinkCLIPublicationIfNeeded(record, client_);
    ADD_FAILURE() << "unlinked";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.code, "publication_identity_missing");
    EXPECT_EQ(error.exitCode, 5);
    EXPECT_EQ(error.what(),
              std::string("Tavrin refused to stop a public app without its exact route identity."));
  }
  // Restore needs the whole release identity whether or not the app is published.
  try {
    // The runtime application and the release are present; the control-plane app and capsule are
    // not.
    TavrinCLI::restoreCLIPublication(localApp(), client_,
                                     TavrinCLI::CLIPublicationRestoreIntent::start);
    ADD_FAILURE() << "restored";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.code, "publication_identity_missing");
    EXPECT_EQ(error.suggestion, "Redeploy the app, then retry.");
  }
  // Both refusals come before the first request, and the unpublished record caused none either.
  EXPECT_TRUE(agent_.calls().empty());
}

TEST_F(AppCommandAgainstAgent, ScaleChecksBoundsAndChangesOnlyWhatWasAsked) {
  // The numeric rows lie just beyond each limit: 0.09 and 16.5 cores, 127 and 65537 MiB. The
  // others cover a missing change, a value that is no number and an option the command does not
  // know.
  const struct {
    std::vector<std::string> words;
    std::string message;
  } refused[] = {
      {{"notes", "--cpu", "0.09"}, "--cpu must be between 0.1 and 16."},
      {{"notes", "--cpu", "16.5"}, "--cpu must be between 0.1 and 16."},
      {{"notes", "--ram", "127"}, "--ram must be between 128 and 65536 MiB."},
      {{"notes", "--ram", "65537"}, "--ram must be between 128 and 65536 MiB."},
      {{"notes"}, "scale requires APP and at least one of --cpu or --ram."},
      {{"notes", "--cpu", "x"}, "--cpu must be a number."},
      {{"notes", "--memory", "512"}, "Unknown option: --memory"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    try {
      TavrinCLI::scaleCommand(c.words, client_);
      ADD_FAILURE() << "accepted";
    } catch (const CLIError& error) {
      EXPECT_EQ(error.exitCode, 2);
      EXPECT_EQ(error.what(), c.message);
    }
  }
  EXPECT_TRUE(agent_.calls().empty());

  auto app = localApp();
  // The starting point for the comparisons below: 512 MiB, 0.1 cores and 2 GB of disk.
  app.resources = {.memoryMB = 512, .cpuCores = 0.1, .diskGB = 2};
  serveApps({app});
  std::vector<Json> updates;
  // The reply is the same whatever was asked, so the requested values are checked in the recorded
  // payload and not in the answer.
  agent_.handle("updateRuntimeDeploymentResources:withReply:", [&](TestAgent::Call& call) {
    updates.push_back(call.request["payload"]["resources"]);
    auto updated = app;
    updated.resources = {.memoryMB = 1024, .cpuCores = 0.1, .diskGB = 2};
    updated.state = "restarted";
    return TestAgent::reply(call.request, Json(corvel::RuntimeAppOperationResult{updated}));
  });
  // "0.10" is compared as a number and equals the present 0.1. With the memory equal too, no
  // update is sent.
  const Json same = TavrinCLI::scaleCommand({"notes", "--cpu", "0.10", "--ram", "512"}, client_);
  EXPECT_EQ(same["command"], "scale");
  EXPECT_EQ(same["status"], "no_change");
  EXPECT_TRUE(updates.empty());

  // Unpublished: the agent's record is the answer, with no publication step.
  const Json scaled = TavrinCLI::scaleCommand({"notes", "--ram", "1024"}, client_);
  EXPECT_EQ(scaled["status"], "succeeded");
  EXPECT_EQ(scaled["data"]["state"], "restarted");
  ASSERT_EQ(updates.size(), 1u);
  // The agent receives a full set of resources: the memory asked for, and the CPU and disk copied
  // from the current record. Leaving the last two out would not express "unchanged".
  EXPECT_EQ(updates[0]["memoryMB"], 1024);
  EXPECT_EQ(updates[0]["cpuCores"], 0.1);
  EXPECT_EQ(updates[0]["diskGB"], 2);

  // The current memory is checked too, even when only the CPU changes.
  app.resources.memoryMB = 64;
  // The list is served again because the earlier answer was made from the record before its memory
  // became 64.
  serveApps({app});
  try {
    TavrinCLI::scaleCommand({"notes", "--cpu", "2"}, client_);
    ADD_FAILURE() << "scaled";
  } catch (const CLIError& error) {
    EXPECT_STREQ(error.what(), "--memory must be between 128 and 65536 MiB.");
  }
  // Still the one update from before: 64 MiB is below the minimum of 128, so the CPU change was
  // not sent.
  EXPECT_EQ(updates.size(), 1u);
}

// Builds the agent's answer to a rollback. The release id is optional because the command treats a
// success without one as not committed.
corvel::RuntimeOperationStatusV1 rollbackStatus(RuntimeOperationStateV1 state,
                                                std::optional<std::string> releaseId) {
  corvel::RuntimeOperationStatusV1 status{};
  status.operationId = "op-rb";
  status.idempotencyKey = "k";
  status.kind = corvel::RuntimeOperationKindV1::rollback;
  status.state = state;
  status.checkpoint = "rollback_activated";
  status.runtimeApplicationId = "rt-1";
  status.releaseId = std::move(releaseId);
  status.generation = 2;
  status.requestHash = "h";
  return status;
}

TEST_F(AppCommandAgainstAgent, RollbackChecksTheIdentityAndTheAgentsCommitment) {
  auto unidentified = localApp();
  // The app can still be found by name, but without this id there is nothing exact to roll back.
  unidentified.runtimeApplicationId.reset();
  serveApps({unidentified});
  try {
    run({"rollback", "notes"});
    ADD_FAILURE() << "rolled back";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.code, "exact_runtime_identity_missing");
    EXPECT_EQ(error.exitCode, 5);
  }
  // The refusal comes after the app was looked up and before an idempotency key or a rollback is
  // requested.
  EXPECT_EQ(agent_.calls(), std::vector<std::string>{std::string(kDeployments)});

  // Without a release id the key is derived from the version; a given key is sent unchanged.
  auto versioned = localApp();
  versioned.releaseId.reset();
  versioned.versionId = "v-7";
  serveApps({versioned});
  std::vector<Json> families;
  // Replaces the fixture's handler with one that also records the family, which shows the base key
  // the command derived.
  agent_.handle(kOperations, [&](TestAgent::Call& call) {
    families.push_back(call.request["payload"]["idempotency_family"]);
    corvel::RuntimeOperationListV1 list;
    list.matchedFamily = call.request["payload"]["idempotency_family"].get<std::string>();
    return TestAgent::reply(call.request, Json(list));
  });
  std::vector<std::string> keys;
  // The handler below refers to this variable, so assigning to it in the loop changes the next
  // reply without a new script.
  corvel::RuntimeOperationStatusV1 answer =
      rollbackStatus(RuntimeOperationStateV1::running, std::nullopt);
  agent_.handle(kRollback, [&](TestAgent::Call& call) {
    keys.push_back(call.request["payload"]["idempotency_key"]);
    return TestAgent::reply(call.request, Json(answer));
  });
  // A running rollback may be retried and a failed one may not. The third row is a success that
  // names no release: it does not count as committed, and it is not retryable.
  const struct {
    RuntimeOperationStateV1 state;
    std::optional<std::string> release;
    bool retryable;
  } uncommitted[] = {{RuntimeOperationStateV1::running, std::nullopt, true},
                     {RuntimeOperationStateV1::failed, std::nullopt, false},
                     {RuntimeOperationStateV1::succeeded, std::nullopt, false}};
  for (const auto& c : uncommitted) {
    answer = rollbackStatus(c.state, c.release);
    try {
      run({"rollback", "notes"});
      ADD_FAILURE() << "committed";
    } catch (const CLIError& error) {
      EXPECT_EQ(error.code, "rollback_incomplete");
      EXPECT_EQ(error.retryableOverride, c.retryable);
      EXPECT_EQ(error.data.value("id", ""), "op-rb");
    }
  }
  // Each of the three rollbacks looked up its key family once.
  ASSERT_EQ(families.size(), 3u);
  const std::string derived = families[0];
  // The length is given because the literal contains a NUL, where a plain C string would end: 4
  // characters, the separator and 3 more make 8.
  EXPECT_EQ(derived, "cli-rollback-" + TavrinCLI::digest(std::string("rt-1\0v-7", 8)));
  // No earlier operation exists in the family, so the key sent is the base itself.
  EXPECT_EQ(keys[0], derived);
  // The agent still gives the last row's answer, a success without a release, so this run fails
  // too; what matters is the key it sent.
  EXPECT_THROW(run({"rollback", "notes", "--idempotency-key", "mine"}), CLIError);
  EXPECT_EQ(keys.back(), "mine");
  // The count did not grow: a key given by the user is sent without a family lookup.
  EXPECT_EQ(families.size(), 3u);
}

TEST_F(AppCommandAgainstAgent, ACommittedRollbackRecoversByStartNeverByASecondRollback) {
  auto app = localApp();
  // The quote in the id tests how the suggested shell command is quoted. The suggestion names the
  // app by this id, though the command selected it as "notes".
  app.appId = "it's";
  // A record of the release that the rollback activated, "rel-0" instead of "rel-1". The copies
  // differ only in provider instance and update time, which is what the choice between them rests
  // on.
  auto activated = [](std::string providerInstance, std::int64_t updated) {
    auto record = localApp();
    record.providerInstance = std::move(providerInstance);
    record.releaseId = "rel-0";
    record.localURL = "http://127.0.0.1:4100/";
    record.runtimeInstanceId = "ri-1";
    record.providerInstanceId = "pid-1";
    record.updatedAt = corvel::Timestamp(std::chrono::seconds(updated));
    return record;
  };
  serveApps({app});
  agent_.answer(kRollback, Json(rollbackStatus(RuntimeOperationStateV1::succeeded, "rel-0")));
  std::vector<std::vector<corvel::RuntimeDeploymentSummary>> lists = {
      {app}, {app}, {activated("pi-a", 5), activated("pi-b", 5), activated("pi-c", 4)}};
  int reads = 0;
  agent_.handle(kDeployments, [&](TestAgent::Call& call) {
    // Reads are counted: the first serves the selection of the app, the second the search after
    // the rollback, and from the third on the last list is repeated.
    const auto& items = lists[std::min(reads++, 2)];
    return TestAgent::reply(call.request, Json(corvel::RuntimeDeploymentList{.items = items}));
  });
  try {
    run({"rollback", "notes"});  // the list after the rollback has no record of rel-0
    ADD_FAILURE() << "found";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.code, "rollback_projection_missing");
    // The rollback itself has succeeded, so the error must not invite a repeat; a second one could
    // move the app to yet another release.
    EXPECT_EQ(error.retryableOverride, false);
    EXPECT_EQ(error.suggestion,
              "Run tavrin start 'it'\\''s' to recover the committed release. Do not repeat "
              "rollback.");
  }
  // The first of the two latest exact records is republished; without a backend identity the
  // restore fails, and that is reported once, as an unfinished publication.
  reads = 0;
  // After the counter is reset, the second read returns the activated records, so this time the
  // search finds "rel-0".
  lists[1] = lists[2];
  try {
    run({"rollback", "notes"});
    ADD_FAILURE() << "published";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.code, "rollback_publication_incomplete");
    // "pi-a" and "pi-b" share the update time 5 and "pi-c" has 4. The newest time wins, and
    // between equals the one listed first.
    EXPECT_EQ(error.data["app"].value("provider_instance", ""), "pi-a");
    EXPECT_EQ(error.data["operation"].value("id", ""), "op-rb");
    // The restore's own message is kept as the reason inside the rollback error, next to the app
    // and the operation in its data.
    EXPECT_EQ(error.failureReason(),
              "This app is missing the exact release identity required for publication.");
  }
}

}  // namespace
}  // namespace tavrin
