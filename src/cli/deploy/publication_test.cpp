// Publication and the address enrichment against the test agent on the real IPC listener: what
// reaches the agent, in which order and how often.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>

#include "cli/clikit/output.h"
#include "cli/controlcore/backend_client.h"
#include "cli/controlcore/runtime_cli_client.h"
#include "cli/deploy/app_dictionary.h"
#include "cli/deploy/publication.h"
#include "cli/deploy/result_contract.h"
#include "cli/testing/cli_test_support.h"

namespace tavrin {
namespace {

using corvel::Json;
using testing::TestAgent;

// Selector name of the one call that gatewayAttestsFrom answers; the agent finds a handler by this
// text, so it has to match what the client sends to the letter.
constexpr std::string_view kReconcile = "reconcileCorvelLinkGateway:withReply:";

// The members are built before SetUp runs, so client_ exists before the home is applied and the
// agent listens. googletest creates a new fixture object for each test, so handlers and the read
// count do not carry over.
class PublicationAgainstAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.apply();
    agent_.start();
  }
  void TearDown() override { agent_.stop(); }

  // The gateway attests the release from the `attestingRead`-th read on (0: never).
  void gatewayAttestsFrom(int attestingRead) {
    agent_.handle(kReconcile, [this, attestingRead](TestAgent::Call& call) {
      // Counted before the comparison, so the first read is number 1. With attestingRead 3, reads
      // 1 and 2 report a binding without a release and read 3 is the first to name capsule-rel-1.
      const int read = ++reads_;
      corvel::RuntimeGatewayStatus status;
      status.running = true;
      status.remoteConnected = true;
      // Running, connected and bound to app_1, but without a release: gatewayAttests can then fail
      // on the release alone, not on one of its earlier conditions.
      status.activeBindingIdentities = {{"app_1", std::nullopt, 1}};
      if (attestingRead != 0 && read >= attestingRead) {
        status.activeBindingIdentities = {{"app_1", "capsule-rel-1", 2}};
      }
      status.bindingCount = 1;
      return TestAgent::reply(call.request, Json(status));
    });
  }

  testing::PrivateHome home_;
  TestAgent agent_;
  RuntimeCLIClient client_;
  // Atomic because the handler may run on another thread than the test body. Installing a new
  // handler does not reset it.
  std::atomic<int> reads_{0};
};

TEST_F(PublicationAgainstAgent, AttestationWaitReadsUntilAttestedOrTenTimes) {
  gatewayAttestsFrom(3);
  const auto attested = TavrinCLI::awaitGatewayAttestation(client_, "app_1", "capsule-rel-1",
                                                           std::chrono::milliseconds(1));
  EXPECT_TRUE(TavrinCLIResultContract::gatewayAttests(attested, "app_1", "capsule-rel-1"));
  // Three reads, not ten: the wait stops at the first status that attests.
  EXPECT_EQ(reads_.load(), 3);

  // Without this reset the second wait would end at 13 instead of 10.
  reads_ = 0;
  gatewayAttestsFrom(0);
  const auto never = TavrinCLI::awaitGatewayAttestation(client_, "app_1", "capsule-rel-1",
                                                        std::chrono::milliseconds(1));
  // A wait that runs out hands back a status instead of throwing, so its caller has to check the
  // result with gatewayAttests itself.
  EXPECT_FALSE(TavrinCLIResultContract::gatewayAttests(never, "app_1", "capsule-rel-1"));
  EXPECT_EQ(reads_.load(), 10);
}

// Evidence that agrees with the inputs of the test below in app, application, release and plan
// hash. Keep the two in step: a value that differs here would make the single faults below prove
// nothing.
corvel::RuntimeDeployPlanV1Result completeResult() {
  corvel::RuntimeDeployPlanV1Result deployed;
  deployed.operationId = "op-1";
  deployed.planHash = "sha256:aa";
  deployed.identities.controlPlaneAppId = "app_1";
  deployed.identities.runtimeApplicationId = "rt-1";
  deployed.identities.releaseId = "rel-1";
  deployed.lifecycle = corvel::RuntimeDeploymentLifecycleV1::active;
  deployed.inspection.status = corvel::RuntimeInspectionStatusV1::passed;
  deployed.localURL = "http://127.0.0.1:4100/";
  return deployed;
}

TEST_F(PublicationAgainstAgent, IncompleteEvidenceIsRefusedBeforeAnyCall) {
  const auto token = testing::ReadyProfile::make().token;
  const BackendCLIClient backend(token);  // 127.0.0.1:9: any request would fail
  TavrinCLI::TavrinCLIPublicationInputs inputs;
  inputs.projectURL = "/tmp/p";
  inputs.name = "Notes";
  inputs.appId = "app_1";
  inputs.runtimeApplicationId = "rt-1";
  inputs.releaseId = "rel-1";
  inputs.expectedPlanHash = "sha256:aa";
  // Each entry spoils one field. The last one leaves the inspection passed and adds a violation
  // code, so a passed status alone is not enough.
  const std::vector<std::function<void(corvel::RuntimeDeployPlanV1Result&)>> faults = {
      [](auto& d) { d.lifecycle = corvel::RuntimeDeploymentLifecycleV1::ready; },
      [](auto& d) { d.planHash = "sha256:bb"; },
      [](auto& d) { d.identities.controlPlaneAppId.reset(); },
      [](auto& d) { d.identities.releaseId = "rel-2"; },
      [](auto& d) { d.inspection.status = corvel::RuntimeInspectionStatusV1::pending; },
      [](auto& d) { d.inspection.violationCodes = {"root_user"}; },
  };
  for (std::size_t index = 0; index < faults.size(); ++index) {
    SCOPED_TRACE(index);
    // Built anew in each round; otherwise the faults would pile up and a later case could be
    // refused for an earlier reason.
    inputs.deployed = completeResult();
    faults[index](inputs.deployed);
    try {
      TavrinCLI::publishDeployment(inputs, backend, client_, token);
      ADD_FAILURE() << "accepted";
    } catch (const CLIError& error) {
      EXPECT_EQ(error.code, "deployment_evidence_incomplete");
      EXPECT_EQ(error.exitCode, 7);
      EXPECT_EQ(error.retryableOverride, false);
      EXPECT_TRUE(error.data.empty());
    }
  }
  // Not even the gateway was asked: the evidence is checked before the first agent call.
  EXPECT_TRUE(agent_.calls().empty());

  // With the evidence complete, the backend's failure is converted with the failure data and
  // the retry command of the same deploy.
  inputs.deployed = completeResult();
  // With no expected hash the same evidence gets as far as the backend, so the comparison applies
  // only when the caller gives a hash.
  inputs.expectedPlanHash.reset();
  try {
    TavrinCLI::publishDeployment(inputs, backend, client_, token);
    ADD_FAILURE() << "published without a backend";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.data["status"], "running");
    EXPECT_EQ(error.data["operation_id"], "op-1");
    // The inputs set no privacy and the command says private, which is also why it carries no
    // --confirm-public.
    EXPECT_EQ(error.suggestion, "tavrin deploy '/tmp/p' --privacy private");
    EXPECT_EQ(error.retryableOverride, true);
    // JSON consumers get the retry command too.
    std::ostringstream out;
    std::ostringstream err;
    const std::vector<std::string> words = {"deploy", "/tmp/p"};
    TavrinCLI::emitError(error, CLIOutputMode::json, words, out, err);
    EXPECT_EQ(Json::parse(out.str())["error"]["retry_command"],
              "tavrin deploy '/tmp/p' --privacy private");
  }
  EXPECT_TRUE(agent_.calls().empty());
}

TEST_F(PublicationAgainstAgent, AddressEnrichmentNeedsTheDomainsScopeAndNeverFails) {
  auto profile = testing::ReadyProfile::make();
  profile.token.scopes = {"personal_cloud:apps:read"};
  profile.serve(agent_);
  corvel::RuntimeDeploymentSummary record;
  record.appId = "a1";
  record.controlPlaneAppId = "app_1";
  record.routeBindingId = "rb-1";
  record.publicURL = "https://old.example.test/";
  // Without the domains scope the record comes back unchanged, old public address included.
  EXPECT_EQ(TavrinCLI::currentAddressItems({record}, client_), std::vector{record});
  // With the scope the backend (unreachable here) fails: the records stay as they were.
  profile.token.scopes.push_back("personal_cloud:domains:read");
  profile.serve(agent_);
  EXPECT_EQ(TavrinCLI::currentAddressItems({record}, client_), std::vector{record});
  const auto calls = agent_.calls();
  // One token request for each of the two enrichments: the scopes are read from a token fetched
  // for that call, even when they then end it.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "runtimeCLIAccessToken:withReply:"), 2);
}

}  // namespace
}  // namespace tavrin
