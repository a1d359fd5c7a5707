// The tool as users and scripts run it: the built program with its arguments, standard input
// and a private environment, against a test agent on the real IPC listener and against devcloud.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/clikit/dispatch.h"
#include "cli/testing/cli_test_support.h"
#include "devcloud/testing/devcloud_process.h"
#include "shared/agent/agent_errors.h"
#include "shared/agent/deployment_history.h"
#include "shared/agent/runtime_environment.h"

namespace tavrin {
namespace {

using corvel::Json;
using corvel::RuntimeAgentErrorCode;
using testing::ProgramRun;
using testing::ReadyProfile;

// TAVRIN_PROGRAM is a macro that the build has to define as the path of the built tool.
std::filesystem::path program() { return TAVRIN_PROGRAM; }

// Each run() is a new process, so only the private home and the agent carry state from one run to
// the next. The agent has no answers until a test installs them; a test that installs none sees
// its refusals.
class TavrinProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.apply();
    agent_.start();
  }
  void TearDown() override { agent_.stop(); }

  // The child gets the environment of the private home and the given standard input. The default
  // input is there for commands that should not read it, so a test that cares about input passes
  // its own.
  ProgramRun run(std::vector<std::string> arguments, const std::string& input = "unused input") {
    return testing::runProgram(program(), arguments, home_.environment(), input);
  }

  // Declared before agent_, so the home outlives the agent on destruction.
  testing::PrivateHome home_;
  testing::TestAgent agent_;
};

TEST_F(TavrinProgram, ChoosesItsOutputModeAndExitCode) {
  const ProgramRun bare = run({});
  EXPECT_EQ(bare.exitCode, 2);
  // With no output flag the tool answers in JSON here. Comparing the whole text also pins the key
  // order, the empty command and the final newline, which scripts may depend on.
  EXPECT_EQ(bare.standardOutput,
            "{\"command\":\"\",\"data\":{},\"error\":{\"code\":\"invalid_command\",\"message\":"
            "\"Unknown or incomplete Tavrin command.\",\"retryable\":false,\"suggested_command\":"
            "\"Run: tavrin help\"},\"schema_version\":\"tavrin.cli.result.v2\",\"status\":"
            "\"failed\",\"warnings\":[]}\n");
  EXPECT_EQ(bare.standardError, "");

  // Even a faulty choice of output mode is reported as a JSON envelope on standard output,
  // including the row that asks for text next to --json.
  const struct {
    std::vector<std::string> arguments;
    int exit;
    std::string message;  // of the envelope on standard output
  } flags[] = {
      {{"--json", "--json", "list"}, 2, "Choose one output mode once."},
      {{"--json", "--output", "text", "list"},
       2,
       "Use only one of --stream-json, --json, or --output."},
      {{"list", "--output"}, 2, "Missing value for --output."},
      {{"list", "--output", "stream-json"}, 2, "--output must be text or json."},
      {{"version", "extra"}, 2, "Unknown or incomplete Tavrin command."},
      {{"whoami", "now"}, 2, "Unknown or incomplete Tavrin command."},
      {{"app", "list"}, 2, "Unknown or incomplete Tavrin command."},
      // Past its input checks the deploy asks the agent, which answers nothing here.
      {{"deploy", "."},
       6,
       "The Tavrin runtime agent cannot provide command-line access in this build."},
  };
  for (const auto& c : flags) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const ProgramRun result = run(c.arguments);
    EXPECT_EQ(result.exitCode, c.exit);
    EXPECT_EQ(result.envelope()["error"]["message"], c.message);
    EXPECT_EQ(result.standardError, "");
  }

  // The test agent answers nothing: its refusal is the failure, on standard error in text.
  const ProgramRun text = run({"list", "--output", "text"});
  EXPECT_EQ(text.exitCode, 6);
  EXPECT_EQ(text.standardOutput, "");
  // In text mode a failure leaves standard output empty, so a script that pipes it does not
  // mistake the message for data.
  EXPECT_EQ(text.standardError,
            "Error: The Tavrin runtime agent cannot provide command-line access in this build.\n");

  // A flag after "--" is not taken, but it keeps the default away: text, and list refuses words.
  const ProgramRun afterDashes = run({"list", "--", "--json"});
  EXPECT_EQ(afterDashes.exitCode, 2);
  // The refused word is the dashes themselves, not the --json behind them.
  EXPECT_EQ(afterDashes.standardError, "Error: Unknown option: --\n");
}

TEST_F(TavrinProgram, PrintsHelpCompletionAndVersion) {
  const ProgramRun help = run({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.standardOutput, TavrinCLI::helpText() + "\n");
  EXPECT_TRUE(help.standardOutput.starts_with("Tavrin CLI \u2014 simple application control"));
  // The word and the flag give the same text, byte for byte.
  EXPECT_EQ(run({"help"}).standardOutput, help.standardOutput);

  // The topic is made of the words around help, without flags and placeholders: database attach DB
  // APP gives "database attach". In the last row --name is dropped but its value stays, hence
  // "deploy app". The text is the full help whatever the topic.
  for (const auto& [arguments, topic] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"help", "--json"}, "root"},
           {{"help", "deploy", "--json"}, "deploy"},
           {{"help", "database", "attach", "DB", "APP", "--json"}, "database attach"},
           {{"deploy", "--name", "app", "--help", "--json"}, "deploy app"}}) {
    SCOPED_TRACE(topic);
    const Json envelope = run(arguments).envelope();
    EXPECT_EQ(envelope["data"]["topic"], topic);
    EXPECT_EQ(envelope["data"]["text"], TavrinCLI::helpText());
  }

  const ProgramRun fish = run({"completion", "fish"});
  EXPECT_EQ(fish.exitCode, 0);
  std::string expected;
  // The order is part of the expectation, since the script is compared as one string. A new
  // top-level command needs its word here at the place where the tool prints it.
  for (const char* word :
       {"help",   "version", "completion", "whoami",   "status",  "doctor",   "capabilities",
        "deploy", "list",    "show",       "start",    "stop",    "rollback", "logs",
        "env",    "scale",   "domain",     "database", "billing", "address",  "delete"}) {
    // In fish, -f turns off file names as candidates and the condition limits the words to the
    // first position.
    expected += "complete -c tavrin -f -n '__fish_use_subcommand' -a '" + std::string(word) + "'\n";
  }
  EXPECT_EQ(fish.standardOutput, expected);
  // JSON mode wraps the very same script, final newline included.
  EXPECT_EQ(run({"completion", "fish", "--json"}).envelope()["data"]["script"], expected);
  // The shell has no default; leaving it out is a usage error.
  EXPECT_EQ(run({"completion"}).exitCode, 2);

  // No answers are installed on the agent in this test, so the version has to come from the tool
  // alone.
  const ProgramRun version = run({"version"});
  EXPECT_EQ(version.exitCode, 0);
  // Build name, versions and protocol number are compared literally, so a change to one of them
  // has to be made here too. Only the architecture depends on the compiler's target.
  EXPECT_EQ(version.standardOutput,
            "{\"command\":\"version\",\"data\":{\"architecture\":\"" +
                std::string(
#if defined(__x86_64__)
                    "amd64"
#else
                    "arm64"
#endif
                    ) +
                "\",\"build\":\"development\",\"manifest_version\":2,\"runtime_plan\":"
                "\"tavrin.runtime-plan.v2\",\"version\":\"0.1.0\",\"xpc_protocol\":12},"
                "\"schema_version\":\"tavrin.cli.result.v2\",\"status\":\"succeeded\","
                "\"warnings\":[]}\n");
}

// One good profile is made first; each variant below is a copy of it with a single change, served
// over the previous one. A refusal can therefore be traced to that change.
TEST_F(TavrinProgram, WhoamiNamesTheOneVerifiedIdentity) {
  ReadyProfile ready = ReadyProfile::make();
  ready.serve(agent_);
  const ProgramRun whoami = run({"whoami"});
  EXPECT_EQ(whoami.exitCode, 0);
  EXPECT_EQ(whoami.standardOutput,
            "{\"command\":\"whoami\",\"data\":{\"authorization_id\":\"cla-1\",\"device_id\":"
            "\"dev-1\",\"scopes\":[\"personal_cloud:apps:read\",\"personal_cloud:domains:read\"],"
            "\"token_expires_at\":\"2099-01-01T00:00:00Z\",\"user_id\":\"usr-1\",\"workspace_id\":"
            "\"org-1\"},\"schema_version\":\"tavrin.cli.result.v2\",\"status\":\"succeeded\","
            "\"warnings\":[]}\n");

  ReadyProfile ownerless = ready;
  // A session without an owner cannot be matched to the token's user and counts as a mismatch, not
  // as unknown.
  ownerless.session.ownerUserId.reset();
  ownerless.serve(agent_);
  const ProgramRun mismatch = run({"whoami"});
  EXPECT_EQ(mismatch.exitCode, 3);
  EXPECT_EQ(mismatch.envelope()["error"]["code"], "profile_identity_mismatch");
  EXPECT_EQ(mismatch.envelope()["error"]["suggested_command"],
            "Open Tavrin and reconnect the active hosting profile.");

  ReadyProfile locked = ready;
  locked.authorization.locked = true;
  locked.serve(agent_);
  const Json refused = run({"whoami"}).envelope();
  EXPECT_EQ(refused["error"]["code"], "cli_setup_required");
  EXPECT_EQ(refused["error"]["message"], "The Tavrin CLI is not ready for this profile.");
  EXPECT_EQ(refused["error"]["suggested_command"],
            "Open Tavrin, sign in to the active hosting profile, and enable CLI access.");
  // The same locked profile gets other advice from doctor than from whoami, so the suggestion
  // depends on the command as well as on the state.
  EXPECT_EQ(run({"doctor"}).envelope()["error"]["suggested_command"],
            "Sign in to Tavrin with this Mac's active account.");
  // Not enabled is kept apart from locked: it leads to the settings page instead of a sign-in.
  // Asking through capabilities shows that this command passes the same gate.
  ReadyProfile disabled = ready;
  disabled.authorization = corvel::RuntimeCLIAuthorizationStatus::notEnabled();
  disabled.serve(agent_);
  const ProgramRun notEnabled = run({"capabilities"});
  EXPECT_EQ(notEnabled.exitCode, 3);
  EXPECT_EQ(notEnabled.envelope()["error"]["suggested_command"],
            "Open Tavrin \u2192 Settings \u2192 Developer Tools \u2192 Enable CLI.");
}

// Here the states that make whoami fail are reported as findings, and the exit code stays 0.
TEST_F(TavrinProgram, StatusReportsWhatItFindsWithoutTheGates) {
  ReadyProfile disabled = ReadyProfile::make();
  disabled.authorization = corvel::RuntimeCLIAuthorizationStatus::notEnabled();
  disabled.serve(agent_);
  const ProgramRun off = run({"status"});
  EXPECT_EQ(off.exitCode, 0);
  EXPECT_EQ(off.envelope()["data"], (Json{{"cli_enabled", false}, {"cli_locked", true}}));
  // The exact list matters: once the CLI turns out not to be enabled, status asks the agent
  // nothing more.
  EXPECT_EQ(agent_.calls(), std::vector<std::string>{"runtimeCLIAuthorizationStatus:withReply:"});

  ReadyProfile ready = ReadyProfile::make();
  // The change that gives whoami an identity mismatch with exit code 3 does not stop status.
  ready.session.ownerUserId.reset();
  ready.serve(agent_);
  const ProgramRun on = run({"status", "--output", "text"});
  EXPECT_EQ(on.exitCode, 0);
  // Text mode prints one "key: value" line per field, in alphabetical order of the keys.
  EXPECT_EQ(on.standardOutput,
            "cli_enabled: true\ncli_locked: false\ndevice_enrolled: true\ndevice_id: dev-1\n"
            "device_session_expires_at: 2099-01-02T00:00:00Z\nruntime: ready\n"
            "runtime_backend: docker_desktop\nworkspace_id: org-1\n");
}

TEST_F(TavrinProgram, DoctorChecksTheIdentityAndTheRuntime) {
  ReadyProfile ready = ReadyProfile::make();
  ready.serve(agent_);
  const ProgramRun healthy = run({"doctor"});
  EXPECT_EQ(healthy.exitCode, 0);
  // Compared as parsed JSON, so spacing and key order in the literal do not matter, but an extra
  // or missing field does. The empty blockers list has to be present.
  EXPECT_EQ(healthy.envelope()["data"],
            Json::parse(R"({"authorization":"ready","runtime":"ready","device":"ready",
              "deployment":"ready","user_id":"usr-1","workspace_id":"org-1","device_id":"dev-1",
              "token_expires_at":"2099-01-01T00:00:00Z",
              "scopes":["personal_cloud:apps:read","personal_cloud:domains:read"],"blockers":[]})"));

  ReadyProfile expired = ready;
  // One hour in the past. Doctor refuses such a token under the identity code, while whoami below
  // still answers: it names the identity without judging the token's expiry.
  expired.token.expiresAt = std::chrono::system_clock::now() - std::chrono::hours(1);
  expired.serve(agent_);
  EXPECT_EQ(run({"doctor"}).envelope()["error"]["code"], "profile_identity_mismatch");
  EXPECT_EQ(run({"whoami"}).exitCode, 0);

  // Copied from ready, not from expired, so the token is valid again and the runtime is the only
  // thing wrong.
  ReadyProfile blocked = ready;
  blocked.capabilities.available = false;
  blocked.capabilities.blockers = {{"docker_unavailable", "Docker is not running."}};
  blocked.serve(agent_);
  const ProgramRun notReady = run({"doctor"});
  EXPECT_EQ(notReady.exitCode, 3);
  const Json error = notReady.envelope();
  EXPECT_EQ(error["error"]["code"], "runtime_not_ready");
  // The failure envelope keeps the findings in data next to the error, so a script can read which
  // blocker stopped the deployment.
  EXPECT_EQ(error["data"]["deployment"], "blocked");
  EXPECT_EQ(error["data"]["blockers"],
            Json::parse(R"([{"code":"docker_unavailable","message":"Docker is not running."}])"));
}

TEST_F(TavrinProgram, ReportsAgentAndTransportFailuresWithTheirCodes) {
  // One agent code has a name of its own and the others are printed as runtime_ and a number. The
  // two authorization cases exit with 3, the unavailable deployment with 6.
  const struct {
    RuntimeAgentErrorCode code;
    std::string stable;
    int exit;
  } cases[] = {
      {RuntimeAgentErrorCode::cliAuthorizationLocked, "runtime_1110", 3},
      {RuntimeAgentErrorCode::cliExecutableUpgradeRequired, "cli_upgrade_required", 3},
      {RuntimeAgentErrorCode::deploymentUnavailable, "runtime_1804", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stable);
    // Description, reason and suggestion are three different texts, so the checks below show where
    // each one ends up: message, details.failure_reason and suggested_command.
    agent_.fail("runtimeCLIAuthorizationStatus:withReply:",
                corvel::RuntimeAgentErrors::nsError(c.code, "Refused.", "Because.", "Do this."));
    const ProgramRun result = run({"status"});
    EXPECT_EQ(result.exitCode, c.exit);
    const Json error = result.envelope()["error"];
    EXPECT_EQ(error["code"], c.stable);
    EXPECT_EQ(error["message"], "Refused.");
    EXPECT_EQ(error["suggested_command"], "Do this.");
    EXPECT_EQ(error["details"], (Json{{"failure_reason", "Because."}}));
  }
  // With no listener there is no agent error to translate, so the general code applies. TearDown
  // calls stop() once more, which therefore has to tolerate a second call.
  agent_.stop();
  const ProgramRun nobody = run({"status"});
  EXPECT_EQ(nobody.exitCode, 6);
  EXPECT_EQ(nobody.envelope()["error"]["code"], "operation_failed");
}

TEST_F(TavrinProgram, RefusesAnAgentSocketInADirectoryOthersCanReach) {
  // Mode 0710: the owner keeps full access and the group gains only the right to pass through.
  // That alone is enough for the refusal.
  std::filesystem::permissions(
      home_.runtimeDirectory() / "tavrin",
      std::filesystem::perms::owner_all | std::filesystem::perms::group_exec);
  // A working profile is served, so without the directory check status would succeed; the failure
  // is down to the permissions.
  ReadyProfile::make().serve(agent_);
  const ProgramRun result = run({"status"});
  EXPECT_EQ(result.exitCode, 6);
  // The tool gives up before it sends the agent a single call.
  EXPECT_TRUE(agent_.calls().empty());
  // Back to mode 0700 before the fixture is torn down.
  std::filesystem::permissions(home_.runtimeDirectory() / "tavrin",
                               std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
}

TEST_F(TavrinProgram, EnvAndAddressAnswerUnderTheirPublicWordsAndRefuseInputWithExitTwo) {
  ReadyProfile::make().serve(agent_);
  // controlPlaneAppId is left out on purpose; the first two commands depend on that.
  corvel::RuntimeDeploymentSummary record;
  record.appId = "local-1";
  record.localRecordId = "local-1";
  record.providerInstance = "pi-1";
  record.providerInstanceId = "pid-1";
  record.state = "running";
  record.displayName = "notes";
  record.runtimeApplicationId = "rt-1";
  agent_.answer("listRuntimeDeployments:withReply:",
                Json(corvel::RuntimeDeploymentList{.items = {record}}));
  // Without the backend's id both commands stop before anything is sent.
  const ProgramRun address = run({"address", "get", "notes"});
  EXPECT_EQ(address.exitCode, 2);
  // The address commands answer under their first word alone, while the env commands below include
  // the subcommand.
  EXPECT_EQ(address.envelope()["command"], "address");
  EXPECT_EQ(address.envelope()["error"]["message"],
            "This app has no control-plane identity. Redeploy it before editing its address.");
  // The same missing id, but env exits with 5 where address exits with 2.
  EXPECT_EQ(run({"env", "list", "notes"}).exitCode, 5);

  // The agent's answer is a JSON value made from the record, so changing the record has no effect
  // until it is installed again.
  record.controlPlaneAppId = "app-1";
  agent_.answer("listRuntimeDeployments:withReply:",
                Json(corvel::RuntimeDeploymentList{.items = {record}}));
  // The ids repeat those of the record, rt-1 and pid-1. API_KEY is the only variable, which makes
  // OTHER below an absent one.
  agent_.answer("runtimeEnvironmentV1:withReply:",
                Json(corvel::RuntimeEnvironmentListV1{
                    "rt-1", "pid-1", {{"API_KEY", corvel::RuntimeSecretScopeV1::runtime, "v1"}}}));
  const ProgramRun listed = run({"env", "list", "notes"});
  ASSERT_EQ(listed.exitCode, 0) << listed.standardOutput;
  EXPECT_EQ(listed.envelope()["command"], "env list");
  EXPECT_EQ(listed.envelope()["data"]["variables"][0]["name"], "API_KEY");
  const ProgramRun absent = run({"env", "unset", "notes", "OTHER"});
  EXPECT_EQ(absent.exitCode, 0);
  EXPECT_EQ(absent.envelope()["command"], "env unset");
  // Removing a variable that is not there succeeds as no_change, so a script can repeat the
  // command without handling an error.
  EXPECT_EQ(absent.envelope()["status"], "no_change");

  // Two reserved names and one oversized value. The last input is 2 MiB, 32 times the limit of
  // 65536 bytes, and the tool must still end with a proper envelope however much of it is read.
  const struct {
    std::vector<std::string> arguments;
    std::string input;
    std::string message;
  } refused[] = {
      {{"env", "set", "notes", "PATH", "--stdin"}, "value", "PATH is a name that Tavrin reserves."},
      {{"env", "set", "notes", "TAVRIN_HOME", "--stdin"}, "value",
       "TAVRIN_HOME is a name that Tavrin reserves."},
      {{"env", "set", "notes", "TOKEN", "--stdin"}, std::string(2 * 1024 * 1024, 'v'),
       "The environment value must contain 1 to 65536 bytes and no NUL byte."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const ProgramRun result = run(c.arguments, c.input);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.envelope()["command"], "env set");
    EXPECT_EQ(result.envelope()["error"]["code"], "invalid_input");
    EXPECT_EQ(result.envelope()["error"]["message"], c.message);
  }
  // Counted over the whole test: neither the unset of an absent name nor a refused set sent a
  // change to the agent.
  const auto calls = agent_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "mutateRuntimeEnvironmentV1:value:withReply:"),
            0);
}

// Adds a devcloud backend with a user of its own to the agent, so the commands below can go
// through to real backend answers.
class TavrinCapabilities : public TavrinProgram {
 protected:
  void SetUp() override {
    // Skipping returns before the base SetUp, so the agent is not started and devcloud_ stays
    // null. googletest still runs TearDown, so stop() has to cope with an agent that was not
    // started.
    if (!corvel::devcloud::testing::DevcloudProcess::available()) GTEST_SKIP() << "no devcloud";
    TavrinProgram::SetUp();
    devcloud_ = std::make_unique<corvel::devcloud::testing::DevcloudProcess>();
    const Json user = devcloud_->hook("POST", "users");
    profile_ = ReadyProfile::make(devcloud_->backendUrl(), user["tokens"]["access_token"]);
    // The token must name the organisation that devcloud gave this user; the one from the default
    // profile would not belong to it.
    profile_.token.orgId = user["org"]["id"];
  }

  // Requests that devcloud has recorded so far. Its own hook calls are not among them: the count
  // is still 0 after a user was created through a hook.
  std::size_t backendRequests() { return devcloud_->hook("GET", "requests")["requests"].size(); }

  // A pointer, so that the process starts only after SetUp has found devcloud available.
  std::unique_ptr<corvel::devcloud::testing::DevcloudProcess> devcloud_;
  ReadyProfile profile_;
};

TEST_F(TavrinCapabilities, DescribesTheToolAndOffersAddressesWhenTheBackendServesThem) {
  profile_.serve(agent_);
  const ProgramRun result = run({"capabilities"});
  ASSERT_EQ(result.exitCode, 0) << result.standardOutput;
  const Json data = result.envelope()["data"];
  // Pins the number of fields: adding or removing a capability has to be a deliberate change here.
  EXPECT_EQ(data.size(), 21u);
  EXPECT_EQ(data["capability_contract_version"], 1);
  EXPECT_EQ(data["cli_version"], "0.1.0");
  EXPECT_EQ(data["xpc_protocol"], 12);
  EXPECT_EQ(data["managed_database_engines"], Json::parse(R"(["postgres","sqlite"])"));
  EXPECT_EQ(data["default_database_engine"], nullptr);
  EXPECT_EQ(data["runtime_available"], true);
  EXPECT_EQ(data["active_profile"]["workspace_id"], profile_.token.orgId);
  const auto& commands = data["commands"];
  EXPECT_NE(std::find(commands.begin(), commands.end(), "address get"), commands.end());
  // Being able to read addresses does not bring the command that changes them.
  EXPECT_EQ(std::find(commands.begin(), commands.end(), "address set"), commands.end());
  // One run costs a single backend request. This has to be checked before the text run below,
  // which is a second process.
  EXPECT_EQ(backendRequests(), 1u);

  const ProgramRun text = run({"capabilities", "--output", "text"});
  // Nested values stay on their line as JSON instead of being spread over several lines.
  EXPECT_TRUE(text.standardOutput.starts_with("active_profile: {"));
  // The line breaks on both sides make this match a whole line, not the end of a longer key.
  EXPECT_NE(text.standardOutput.find("\nreads_dotenv_automatically: false\n"), std::string::npos);
}

TEST_F(TavrinCapabilities, WithoutTheScopeOrTheBackendTheAddressCommandsAreLeftOut) {
  profile_.token.scopes = {"personal_cloud:apps:read"};
  profile_.serve(agent_);
  const ProgramRun withoutScope = run({"capabilities"});
  EXPECT_EQ(withoutScope.exitCode, 0);
  // Without the domains scope the backend is not asked at all, and the command still succeeds.
  EXPECT_EQ(backendRequests(), 0u);

  profile_.token.scopes = {"personal_cloud:domains:read"};
  profile_.serve(agent_);
  // Now the scope is there, so the tool does ask, and devcloud answers the address query with 503.
  // That costs the address commands but not the rest of the list.
  devcloud_->hook(
      "POST", "faults",
      Json{{"path", "/api/v1/personal-cloud/managed-addresses/query"}, {"status", 503}});
  const Json refused = run({"capabilities"}).envelope();
  const auto& commands = refused["data"]["commands"];
  EXPECT_EQ(std::find(commands.begin(), commands.end(), "address get"), commands.end());

  // An endpoint the tool refuses is not treated like a failing backend: the whole command ends
  // with exit code 5 instead of leaving the address commands out.
  profile_.token.backendBaseURL = "http://127.0.0.1:1/";
  profile_.serve(agent_);
  const ProgramRun unusable = run({"capabilities"});
  EXPECT_EQ(unusable.exitCode, 5);
  EXPECT_EQ(unusable.envelope()["error"]["message"], "Tavrin refused an invalid backend endpoint.");
}

TEST_F(TavrinCapabilities, BillingCommandsReadAndChangeTheWorkspacesPlanAndSelection) {
  profile_.serve(agent_);
  const ProgramRun status = run({"billing", "status"});
  ASSERT_EQ(status.exitCode, 0) << status.standardOutput;
  const Json envelope = status.envelope();
  EXPECT_EQ(envelope["command"], "billing status");
  // The field count guards the shape of the answer; only the plan and the app usage are compared
  // by value, as a new user starts on free with no apps.
  EXPECT_EQ(envelope["data"].size(), 17u);
  EXPECT_EQ(envelope["data"]["plan"], "free");
  EXPECT_EQ(envelope["data"]["apps"]["used"], 0);

  // Here data is a bare array, empty for a new workspace, where the other billing answers carry an
  // object.
  EXPECT_EQ(run({"billing", "invoices"}).envelope()["data"], Json::array());

  // Reading does not change the version; it is the starting point for the comparisons below.
  const Json selection = run({"billing", "selection"}).envelope();
  EXPECT_EQ(selection["data"]["version"], 1);
  EXPECT_EQ(selection["data"].size(), 9u);
  // The change raises the version from 1 to 2 and returns the new selection at once.
  const Json automatic = run({"billing", "selection", "--automatic"}).envelope();
  EXPECT_EQ(automatic["data"]["version"], 2) << automatic.dump();
  EXPECT_EQ(automatic["data"]["mode"], "automatic");

  // Wrong words around the command give invalid_command, wrong options of selection give
  // invalid_input, both with exit code 2. A word that starts with dashes is not taken as the value
  // of --app, so --app --database db lacks a value. Only the last row is well formed; it fails
  // with exit code 4 because the new workspace has no app named shop.
  const struct {
    std::vector<std::string> arguments;
    int exit;
    std::string code;
    std::string message;
  } refused[] = {
      {{"billing"}, 2, "invalid_command", "Unknown or incomplete Tavrin command."},
      {{"billing", "status", "extra"}, 2, "invalid_command", "Unknown or incomplete Tavrin command."},
      {{"billing", "open", "--now"}, 2, "invalid_command", "Unknown or incomplete Tavrin command."},
      {{"billing", "selection", "--app"}, 2, "invalid_input", "Missing value for --app."},
      {{"billing", "selection", "--app", "--database", "db"}, 2, "invalid_input",
       "Missing value for --app."},
      {{"billing", "selection", "--automatic", "--automatic"}, 2, "invalid_input",
       "Use --automatic only once."},
      {{"billing", "selection", "--automatic", "--app", "a"}, 2, "invalid_input",
       "--automatic cannot be combined with resource selectors."},
      {{"billing", "selection", "--bogus"}, 2, "invalid_input", "Unknown option: --bogus"},
      {{"billing", "selection", "--app", "shop"}, 4, "app_not_found", "No app matches 'shop'."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const ProgramRun result = run(c.arguments);
    EXPECT_EQ(result.exitCode, c.exit);
    EXPECT_EQ(result.envelope()["error"]["code"], c.code);
    EXPECT_EQ(result.envelope()["error"]["message"], c.message);
  }
  // Nothing above changed the selection again.
  EXPECT_EQ(run({"billing", "selection"}).envelope()["data"]["version"], 2);
}

}  // namespace
}  // namespace tavrin
