// The commands that work through the backend (delete, domain) against the test agent and a real
// devcloud: what is gone afterwards, what a second run after an interruption does, and what is
// refused before anything changes.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/clikit/cli_error.h"
#include "cli/commands/app_command.h"
#include "cli/commands/domain_command.h"
#include "cli/controlcore/backend_client.h"
#include "cli/controlcore/runtime_cli_client.h"
#include "cli/testing/cli_test_support.h"
#include "devcloud/testing/devcloud_process.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

using corvel::Json;
using corvel::devcloud::testing::DevcloudProcess;
using testing::TestAgent;

// SetUp answers these two agent calls from fixture fields, which it reads again on every call, so
// a test steers the agent by changing a field between two commands.
constexpr std::string_view kDeployments = "listRuntimeDeployments:withReply:";
constexpr std::string_view kRetire = "deleteRuntimeApplicationV2:withReply:";

// Pairs a real devcloud as the backend with a test agent whose inventory is the single record_.
// Commands reach both through client_, while backend_ lets a test look at the backend directly,
// past the command under test.
class DeleteAgainstDevcloud : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DevcloudProcess::available()) GTEST_SKIP() << "this build cannot run devcloud";
    home_.apply();
    agent_.start();
    devcloud_ = std::make_unique<DevcloudProcess>();
    const Json user = devcloud_->hook("POST", "users");
    accessToken_ = user["tokens"]["access_token"];
    profile_ = testing::ReadyProfile::make(devcloud_->backendUrl(), accessToken_);
    // Set before serve() and before backend_ is built from the token, so that both start out with
    // the org devcloud created for this user.
    profile_.token.orgId = user["org"]["id"];
    profile_.serve(agent_);
    backend_ = std::make_unique<BackendCLIClient>(profile_.token);
    agent_.handle(kDeployments, [this](TestAgent::Call& call) {
      // The record turns retired only after a retirement and while stillRunning_ is off. With
      // retirements_ at 1 and stillRunning_ true the agent still lists it as running; clearing the
      // flag makes the next listing say retired. The change goes into a copy, so record_ itself
      // keeps its state.
      const bool retired = retirements_ > 0 && !stillRunning_;
      auto record = record_;
      if (retired) record.state = "retired";
      return TestAgent::reply(call.request,
                              Json(corvel::RuntimeDeploymentList{.items = {record}}));
    });
    // Counts each request, repeated ones included, and always reports success. The ids are the
    // ones publishedApp() puts into record_, so the answer fits the record the command started
    // from.
    agent_.handle(kRetire, [this](TestAgent::Call& call) {
      ++retirements_;
      corvel::RuntimeApplicationDeletionResultV2 result;
      result.runtimeApplicationId = "rt-1";
      result.deletedProviderInstanceIds = {"pid-1"};
      return TestAgent::reply(call.request, Json(result));
    });
  }
  // GoogleTest calls this after a skipped SetUp as well, so stop() has to cope with an agent that
  // was never started.
  void TearDown() override { agent_.stop(); }

  std::string enrollDevice() {
    return testing::registerDevcloudDevice(*devcloud_, accessToken_,
                                           profile_.token.orgId)["device_id"];
  }

  // An app at the backend (without a capsule, so without routes) and its running record at the agent.
  std::string publishedApp() {
    const std::string device = enrollDevice();
    // The random part keeps apps of separate tests apart: the first eight characters of a UUID are
    // hex digits, giving an id such as app-3f2a9c01.
    const std::string appId = "app-" + corvel::randomUUID(corvel::LetterCase::lower).substr(0, 8);
    backend_->createApp(appId, profile_.token.orgId, device, "Notes", "anyone_with_link", std::nullopt);
    record_.appId = "local-1";
    record_.providerInstance = "pi-1";
    record_.state = "running";
    // This is the name the tests select by. It differs in case from the backend's "Notes", and the
    // delete answer shows this spelling.
    record_.displayName = "notes";
    // The link between the two sides: without this id the record cannot be tied to an app at the
    // backend, which the refusal test uses by resetting it.
    record_.controlPlaneAppId = appId;
    record_.runtimeApplicationId = "rt-1";
    record_.providerInstanceId = "pid-1";
    record_.releaseId = "rel-1";
    return appId;
  }

  Json run(std::vector<std::string> words) {
    return TavrinCLI::appCommand(words, client_, CLIOutputMode::json, out_);
  }

  testing::PrivateHome home_;
  TestAgent agent_;
  RuntimeCLIClient client_;
  std::unique_ptr<DevcloudProcess> devcloud_;
  std::string accessToken_;
  testing::ReadyProfile profile_;
  std::unique_ptr<BackendCLIClient> backend_;
  corvel::RuntimeDeploymentSummary record_;
  int retirements_ = 0;
  bool stillRunning_ = false;
  std::ostringstream out_;
};

// Interrupts a delete by keeping the agent's record alive, then runs the same words again. The
// first run must fail only after the backend part is done; the second must succeed although the
// backend no longer knows the app.
TEST_F(DeleteAgainstDevcloud, RemovesTheAppEverywhereAndARerunFinishesTheLocalPart) {
  const std::string appId = publishedApp();
  // The agent still runs the app after its retirement: the backend part is done, and the
  // command says it has not finished.
  stillRunning_ = true;
  try {
    run({"delete", "notes", "--yes"});
    ADD_FAILURE() << "finished";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.code, "runtime_application_still_present");
    // The error has to be marked retryable explicitly, because repeating the same command is how
    // the deletion gets finished.
    EXPECT_EQ(error.retryableOverride, true);
  }
  EXPECT_EQ(retirements_, 1);
  try {
    // Reading the routes serves as a probe for the app: a deleted app answers 404, whereas an
    // existing one without routes would return an empty list.
    backend_->listRoutes(appId);
    ADD_FAILURE() << "the app is still at the backend";
  } catch (const BackendCLIClientError& error) {
    EXPECT_EQ(error.status(), 404);
  }

  // The rerun meets the backend's 404s as done; the retired record can still be named.
  stillRunning_ = false;
  const Json done = run({"delete", "notes", "--yes"});
  EXPECT_EQ(done["command"], "delete");
  // Compares the whole object, so an extra, missing or renamed key fails too. The lists are empty
  // because the app was created without databases or routes.
  EXPECT_EQ(done["data"], (Json{{"id", appId},
                                {"name", "notes"},
                                {"deleted", true},
                                {"preserved_database_ids", Json::array()},
                                {"deleted_hostnames", Json::array()},
                                {"detach_operation_ids", Json::array()},
                                {"local_ui_cleanup", "on_next_tavrin_refresh"}}));
  // The rerun asks the agent to retire again instead of relying on the first request, so the count
  // goes from 1 to 2.
  EXPECT_EQ(retirements_, 2);
}

TEST_F(DeleteAgainstDevcloud, RefusesWithoutConsentOrIdentityBeforeAnythingChanges) {
  const std::string appId = publishedApp();
  // One case each for missing consent, a flag that does not stand in for --yes, and consent
  // without an app to apply it to.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"delete", "notes"}, {"delete", "notes", "--force"}, {"delete", "--yes"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    EXPECT_THROW(run(words), CLIError);
  }
  // Copied before the id is reset, so this holds the complete record that is put back further
  // down.
  auto unregistered = record_;
  record_.controlPlaneAppId.reset();
  try {
    run({"delete", "notes", "--yes"});
    ADD_FAILURE() << "deleted";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.code, "exact_runtime_identity_missing");
    EXPECT_EQ(error.exitCode, 5);
  }
  // Covers the three refused word lists and the missing identity together, since none of them may
  // have reached the agent's retirement call.
  EXPECT_EQ(retirements_, 0);
  EXPECT_EQ(backend_->listRoutes(appId).size(), 0u);  // still there

  // With the id restored the same words succeed, which shows that the missing id alone caused the
  // refusal above.
  record_ = unregistered;
  const Json done = run({"delete", "notes", "--yes"});
  EXPECT_EQ(done["data"]["deleted_hostnames"], Json::array());
  EXPECT_EQ(retirements_, 1);
}

// The hosts of a and b differ only in case, so a host selector finds both of them while their ids
// still tell them apart.
TEST(ExactRoute, MatchesTheIdExactlyOrTheHostIgnoringCase) {
  auto route = [](std::string id, std::string hostname) {
    corvel::RouteBinding binding;
    binding.id = std::move(id);
    binding.hostname = std::move(hostname);
    return binding;
  };
  const auto a = route("rb-1", "shop.example.com");
  const auto b = route("rb-2", "Shop.Example.com");
  const auto c = route("rb-3", "blog.example.com");
  EXPECT_EQ(TavrinCLI::exactRoute("BLOG.example.COM", "web", {a, b, c}).id, "rb-3");
  EXPECT_EQ(TavrinCLI::exactRoute("rb-2", "web", {a, b, c}).id, "rb-2");
  // Ids are compared with case, and no host reads like this, so nothing matches.
  EXPECT_THROW(TavrinCLI::exactRoute("RB-2", "web", {a, b, c}), CLIError);
  try {
    TavrinCLI::exactRoute("shop.example.com", "it's", {a, b, c});
    ADD_FAILURE() << "matched";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.code, "domain_selector_ambiguous");
    EXPECT_EQ(error.exitCode, 4);
    // The suggestion must survive being pasted into a shell: the quote in it's closes the string,
    // follows as an escaped quote, and opens the string again.
    EXPECT_EQ(error.suggestion, "Run: tavrin domain list 'it'\\''s'");
  }
  const Json shown = TavrinCLI::routeDictionary(c);
  EXPECT_EQ(shown.size(), 12u);
  // A status that was never set still appears, as null, and counts towards the 12 keys.
  EXPECT_EQ(shown["tls_status"], nullptr);
}

TEST_F(DeleteAgainstDevcloud, DomainWordsAreCheckedAndTheBackendsRoutesLookedUp) {
  publishedApp();
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"list", "notes", "shop.example.com"}, {"check", "notes"}, {"sync", "notes", "x"},
           {"add", "notes", "x.example.com", "--force"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    EXPECT_THROW(TavrinCLI::domainCommand(words, client_), CLIError);
  }
  EXPECT_EQ(TavrinCLI::domainCommand({"list", "notes"}, client_)["data"], Json::array());
  EXPECT_EQ(TavrinCLI::domainCommand({"list", "notes"}, client_)["command"], "domain list");

  // A scheme, a path, an inner space and a blank word all end in the same message, so the user
  // sees the expected form whatever was wrong.
  for (const std::string bad : {"https://shop.example.com", "shop.example.com/x", "a b.com", "  "}) {
    SCOPED_TRACE(bad);
    try {
      TavrinCLI::domainCommand({"add", "notes", bad}, client_);
      ADD_FAILURE() << "added";
    } catch (const CLIError& error) {
      EXPECT_EQ(error.code, "invalid_input");
      EXPECT_STREQ(error.what(), "Use a hostname such as app.example.com.");
    }
  }
  try {
    // Surrounding blanks and capitals pass the hostname check. The command gets as far as the
    // capsule, which publishedApp() does not create, and stops there.
    TavrinCLI::domainCommand({"add", "notes", " Shop.Example.com "}, client_);
    ADD_FAILURE() << "added";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.code, "active_capsule_missing");
  }
  try {
    // The hostname is well formed but the app has no routes, so the lookup itself fails and points
    // to the list command.
    TavrinCLI::domainCommand({"check", "notes", "shop.example.com"}, client_);
    ADD_FAILURE() << "found";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.code, "domain_not_found");
    EXPECT_EQ(error.suggestion, "Run: tavrin domain list 'notes'");
  }
}

}  // namespace
}  // namespace tavrin
