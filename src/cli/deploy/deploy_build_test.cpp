// The folder's binding, the plan draft and the artifact preparation against the test agent.
#include "cli/deploy/deploy_build.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "cli/clikit/cli_error.h"
#include "cli/deploy/deploy_preparation.h"
#include "cli/testing/cli_test_support.h"
#include "shared/plan/plan_test_support.h"

namespace tavrin {
namespace {

using corvel::Json;
using testing::TestAgent;

// These names serve twice, to register the handlers and to count calls in the agent's log, so both
// uses have to match the client's message names exactly.
constexpr std::string_view kPropose = "proposeRuntimeCLIProjectBinding:withReply:";
constexpr std::string_view kResolve = "resolveRuntimeCLIProjectBinding:withReply:";
constexpr std::string_view kAuthor = "authorRuntimePlanV1:directory:withReply:";
constexpr std::string_view kPrepare = "prepareRuntimeArtifactV2:directory:buildSecrets:withReply:";

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string readAll(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of file and a read error both end the loop. The read blocks until the writing side is
    // closed.
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// The local and runtime ids differ from the "local-1" and "rt-1" of the test bindings, so an
// assertion can tell which source an identity came from. No intent hash is set, which matters for
// the second preparation.
corvel::RuntimeDeploymentSummary current(std::string releaseId) {
  corvel::RuntimeDeploymentSummary summary;
  summary.appId = "a";
  summary.providerInstance = "pi-a";
  summary.state = "running";
  summary.versionId = "v-a";
  summary.releaseId = std::move(releaseId);
  summary.localRecordId = "local-current";
  summary.controlPlaneAppId = "app_1";
  summary.runtimeApplicationId = "rt-current";
  return summary;
}

// Runs the real client against a scripted agent and a temporary project folder. The handlers read
// the fixture's fields when a call arrives, so a test can change the agent's behaviour between two
// calls without registering anything again.
class DeployBuildAgainstAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.apply();
    settings_.projectURL = folder_.path();
    settings_.appName = "Notes";
    agent_.start();
  }
  // The handlers capture this fixture and write to members declared after the agent, which are
  // destroyed before it. Stopping the agent here, ahead of the destructors, keeps a late call from
  // touching them.
  void TearDown() override { agent_.stop(); }

  // The agent binds every key to `appId`; a resolve answers `resolvedAppId` when set.
  void bindingsFor(std::string appId, std::optional<std::string> resolvedAppId = std::nullopt) {
    // Echoes the key and display name of the request, so the answer fits whatever project id the
    // code under test has generated.
    const auto binding = [](const Json& request, const std::string& app) {
      corvel::RuntimeCLIProjectBinding answer;
      answer.projectKey = request["payload"]["projectKey"].get<std::string>();
      answer.localRecordId = "local-1";
      answer.controlPlaneAppId = app;
      answer.runtimeApplicationId = "rt-1";
      answer.displayName = request["payload"]["displayName"].get<std::string>();
      return answer;
    };
    agent_.handle(kPropose, [binding, appId](TestAgent::Call& call) {
      return TestAgent::reply(call.request, Json(binding(call.request, appId)));
    });
    // Only the resolve can name a different app; the proposal keeps answering with the first id.
    // That split is what produces a mismatch between the saved and the resolved app.
    agent_.handle(kResolve, [this, binding, appId, resolvedAppId](TestAgent::Call& call) {
      resolvedKeys_.push_back(call.request["payload"]["projectKey"].get<std::string>());
      return TestAgent::reply(call.request, Json(binding(call.request, resolvedAppId.value_or(appId))));
    });
  }

  // The agent seals the folder to `sourceDigest_` and prepares artifacts of `preparedRelease_`.
  void preparations() {
    agent_.handle(kAuthor, [this](TestAgent::Call& call) {
      corvel::RuntimePlanAuthoringResultV1 result;
      result.plan = corvel::test::smallPlan();
      result.plan.sourceSHA256 = sourceDigest_;
      // Hashed after the source digest is put in, so that the hash belongs to the plan actually
      // sent.
      result.planHash = result.plan.planHash();
      result.compatibilityCodes = {"managed_port_default"};
      return TestAgent::reply(call.request, Json(result));
    });
    agent_.handle(kPrepare, [this](TestAgent::Call& call) {
      {
        // The handler fills these vectors while answering the client, so the writes are locked.
        // Recording comes before the failure switch, so a failed preparation is recorded too.
        std::lock_guard lock(mutex_);
        preparedKeys_.push_back(call.request["payload"]["idempotency_key"].get<std::string>());
        // The second descriptor carries the build secrets. Keeping their bytes lets a test compare
        // what each preparation received.
        secretBytes_.push_back(readAll((*call.descriptors)[1].get()));
      }
      if (failPreparation_) {
        throw corvel::RuntimeAgentErrors::nsError(corvel::RuntimeAgentErrorCode::processFailed,
                                                  "The build failed.");
      }
      return TestAgent::reply(call.request, Json(artifact()));
    });
  }

  corvel::RuntimePreparedArtifactV2 artifact() const {
    // Sixty zeros and "beef" make the 64 hex digits of a SHA-256 digest. The reference, the OCI
    // digest and the inspected digest all use it, so the artifact agrees with itself when the code
    // under test validates it.
    const std::string image = "sha256:" + std::string(60, '0') + "beef";
    corvel::RuntimePlanV1 plan = corvel::test::smallPlan();
    // Set before the plan is hashed below, since the hash has to cover the release id that the
    // test chose.
    plan.identity.releaseId = preparedRelease_;
    const auto created = corvel::test::at("2025-06-01T12:00:00Z");
    return {.preparedArtifactId = "prepared-1",
            .operationId = "op-1",
            .plan = plan,
            .planHash = plan.planHash(),
            .generation = 1,
            .runtimeInstanceId = "instance-1",
            .artifactReference = image,
            .ociDigest = image,
            .inspection = {.status = corvel::RuntimeInspectionStatusV1::passed,
                           .inspectedArtifactDigest = image,
                           .violationCodes = {}},
            .compatibilityCodes = {"managed_port_default"},
            .createdAt = created,
            .expiresAt = created + corvel::RuntimePreparedArtifactV2::maximumRetention};
  }

  corvel::RuntimePreparedArtifactV2 prepare(const std::optional<corvel::RuntimeDeploymentSummary>& active) {
    CLISecretValues build;
    build.emplace("NPM_TOKEN", corvel::SecretBytes(std::string_view("npm-token-1")));
    auto draft = corvel::test::validDraft();
    draft.data = {};
    // The draft refers to the same name as the value in the map, so the secret is both declared
    // and supplied.
    draft.secrets = {corvel::test::secret(corvel::test::kBuild, "NPM_TOKEN")};
    auto result = TavrinCLI::prepareDeployArtifact(settings_, draft, std::string(64, 'c'), active,
                                                   build, client_);
    // The map was passed by reference, so its being empty here shows that the caller's values were
    // wiped.
    EXPECT_TRUE(build.empty());
    return result;
  }

  testing::PrivateHome home_;
  testing::TemporaryDirectory folder_{"tvdb"};
  TestAgent agent_;
  RuntimeCLIClient client_;
  TavrinCLIDeploySettings settings_;
  std::mutex mutex_;
  std::vector<std::string> resolvedKeys_;
  std::vector<std::string> preparedKeys_;
  std::vector<std::string> secretBytes_;
  std::string sourceDigest_ = corvel::test::kDigestA;
  std::string preparedRelease_ = "release-new";
  bool failPreparation_ = false;
};

TEST_F(DeployBuildAgainstAgent, FirstDeployBindsTheFolderLaterOnesResolveIt) {
  bindingsFor("app_1");
  const auto first = TavrinCLI::bindDeployProject(settings_, "ws-1", client_);
  // The pattern asks for a lower-case version 4 UUID after the prefix: the third group has to
  // begin with 4.
  EXPECT_TRUE(std::regex_match(first.metadata.projectId,
                               std::regex("prj_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_EQ(first.metadata.appId, "app_1");
  EXPECT_EQ(first.binding.controlPlaneAppId, "app_1");
  const auto file = folder_.path() / ".tavrin" / "project.json";
  const std::string written = fileText(file);
  EXPECT_NE(written.find(first.metadata.projectId), std::string::npos);

  const auto second = TavrinCLI::bindDeployProject(settings_, "ws-1", client_);
  EXPECT_EQ(second.metadata, first.metadata);
  EXPECT_EQ(fileText(file), written);
  // Two entries for two deploys: the first one resolves its binding as well, right after proposing
  // it, and both use the saved project key.
  EXPECT_EQ(resolvedKeys_, (std::vector<std::string>{first.metadata.projectKey(),
                                                     first.metadata.projectKey()}));
  auto calls = agent_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string(kPropose)), 1);

  settings_.newBinding = true;  // a new app for the same folder
  // Registered again so that the proposal and the resolve both name the new app; a resolve still
  // answering "app_1" would end in a mismatch.
  bindingsFor("app_2");
  const auto renewed = TavrinCLI::bindDeployProject(settings_, "ws-1", client_);
  EXPECT_NE(renewed.metadata.projectId, first.metadata.projectId);
  EXPECT_EQ(renewed.metadata.appId, "app_2");
  // Loading from disk shows that the new binding replaced the old file and was not merely
  // returned.
  EXPECT_EQ(TavrinProjectMetadataStore::load(folder_.path(), "ws-1"), renewed.metadata);
}

TEST_F(DeployBuildAgainstAgent, AResolvedBindingOfAnotherAppIsAMismatch) {
  // The proposal names "app_1", which is saved, and the resolve that follows names "app_9", so
  // even a first deploy can hit the mismatch.
  bindingsFor("app_1", "app_9");
  try {
    TavrinCLI::bindDeployProject(settings_, "ws-1", client_);
    FAIL() << "no error";
  } catch (const TavrinProjectMetadataError& error) {
    EXPECT_EQ(error, TavrinProjectMetadataError::appMismatch("app_1", "app_9"));
  }
}

TEST_F(DeployBuildAgainstAgent, TheKeyFollowsTheSealedSourceAndASecondPreparationIsTheLast) {
  preparations();
  const std::string artifactRelease = prepare(std::nullopt).plan.identity.releaseId;
  EXPECT_EQ(artifactRelease, "release-new");
  prepare(std::nullopt);  // unchanged folder: the same key, so the agent replays
  sourceDigest_ = corvel::test::kDigestB;
  prepare(std::nullopt);  // edited folder: a new preparation
  // Three calls without a current deployment make three preparations, so none of them asked for a
  // second one.
  ASSERT_EQ(preparedKeys_.size(), 3u);
  EXPECT_TRUE(std::regex_match(preparedKeys_[0], std::regex("project-[0-9a-f]{64}")));
  EXPECT_EQ(preparedKeys_[1], preparedKeys_[0]);
  EXPECT_NE(preparedKeys_[2], preparedKeys_[0]);

  // The current deployment runs another release without an intent hash: prepared again, once.
  preparedKeys_.clear();
  secretBytes_.clear();
  prepare(current("release-active"));
  // The active release "release-active" differs from the prepared "release-new", which brings the
  // second preparation. Its key extends the first key with "-after-" and 24 hex digits.
  ASSERT_EQ(preparedKeys_.size(), 2u);
  EXPECT_TRUE(std::regex_match(preparedKeys_[1],
                               std::regex(preparedKeys_[0] + "-after-[0-9a-f]{24}")));
  // Checked first, because two empty strings would also pass the comparison below.
  EXPECT_FALSE(secretBytes_[1].empty());
  EXPECT_EQ(secretBytes_[1], secretBytes_[0]);  // the build values reach both preparations

  preparedKeys_.clear();
  prepare(current("release-new"));  // the prepared release is the active one
  EXPECT_EQ(preparedKeys_.size(), 1u);
}

TEST_F(DeployBuildAgainstAgent, AFailedPreparationIsABuildPhaseError) {
  preparations();
  failPreparation_ = true;
  try {
    prepare(std::nullopt);
    FAIL() << "no error";
  } catch (const CLIError& error) {
    // The agent's error does not reach the caller as it is; it arrives as a CLI error that carries
    // the phase.
    EXPECT_EQ(error.phase, TavrinCLIDeploymentPhase::build);
  }
}

TEST_F(DeployBuildAgainstAgent, AnUnreadyMacStopsTheDeployBeforeTheBinding) {
  auto profile = testing::ReadyProfile::make();
  // The session now belongs to another organisation than the token, which the successful deploy
  // test shows to be "org-1".
  profile.session.orgId = "org-2";
  profile.serve(agent_);
  // The agent could answer a binding request, so if the steps were reordered, the file and call
  // checks below would catch it.
  bindingsFor("app_1");
  std::ostringstream out;
  std::ostringstream err;
  try {
    TavrinCLI::deployThroughBuild(settings_, client_, CLIOutputMode::json, out, err);
    FAIL() << "no error";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.code, "cli_setup_required");
    EXPECT_EQ(error.exitCode, TavrinCLI::kExitNotAuthorised);
  }
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / ".tavrin" / "project.json"));
  const auto calls = agent_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string(kPropose)), 0);
}

TEST_F(DeployBuildAgainstAgent, AFirstDeployBindsPreparesAndClosesBothPhases) {
  auto profile = testing::ReadyProfile::make();
  profile.capabilities.runtimePlanDeploymentAvailable = true;
  profile.serve(agent_);
  bindingsFor("app_1");
  preparations();
  // An empty list means no current deployment, so the draft uses the binding's ids and one
  // preparation is enough.
  agent_.answer("listRuntimeDeployments:withReply:", Json(corvel::RuntimeDeploymentList{}));
  settings_.operationId = "deploy-" + std::string(40, 'a');
  std::ostringstream out;
  std::ostringstream err;
  const auto built =
      TavrinCLI::deployThroughBuild(settings_, client_, CLIOutputMode::streamJson, out, err);
  EXPECT_EQ(built.workspaceId(), "org-1");
  EXPECT_EQ(built.binding.metadata.appId, "app_1");
  EXPECT_EQ(built.draft.workspaceId, "org-1");
  EXPECT_EQ(built.artifact.preparedArtifactId, "prepared-1");
  EXPECT_EQ(preparedKeys_.size(), 1u);
  const std::string events = out.str();
  const auto inspectDone = events.find("\"phase\":\"inspect\"");
  const auto buildStart = events.find("Sealing source, building, and inspecting the image");
  // Searched from the end, because the phase name may also appear in the event that opens the
  // build; the last one is the completion.
  const auto buildDone = events.rfind("\"phase\":\"build\"");
  ASSERT_NE(inspectDone, std::string::npos) << events;
  ASSERT_NE(buildStart, std::string::npos) << events;
  EXPECT_LT(inspectDone, buildStart);
  EXPECT_LT(buildStart, buildDone);
  // The settings use a "deploy-" operation id, so "op-1" can only have come from the prepared
  // artifact.
  EXPECT_NE(events.find("op-1"), std::string::npos);  // the build closes under the artifact's id
}

TEST(DeployPlanDraft, TakesTheCurrentDeploymentsIdentitiesAndTheSettings) {
  TavrinCLIDeploySettings settings;
  settings.appName = "Notes";
  settings.port = 8080;
  settings.memoryMB = 768;
  settings.cpu = 0.2505;  // 250.5 milli-cores: halves round away from zero
  settings.portIsExplicit = true;
  corvel::RuntimeCLIProjectBinding binding;
  binding.localRecordId = "local-1";
  binding.controlPlaneAppId = "app_1";
  binding.runtimeApplicationId = "rt-1";

  const auto fresh = TavrinCLI::deployPlanDraft(settings, "ws-1", binding, std::nullopt, {});
  EXPECT_NO_THROW(fresh.validate());
  EXPECT_EQ(fresh.identity.localRecordId, "local-1");
  EXPECT_EQ(fresh.identity.runtimeApplicationId, "rt-1");
  EXPECT_EQ(fresh.identity.controlPlaneCapsuleId, "capsule-release-cli-pending");
  EXPECT_EQ(fresh.identity.releaseId, "release-cli-pending");
  EXPECT_EQ(fresh.service.internalPort, 8080);
  EXPECT_EQ(fresh.service.resources.memoryBytes, 768ULL * 1048576);
  // 0.2505 cores are 250.5 milli-cores and become 251; truncation would give 250.
  EXPECT_EQ(fresh.service.resources.cpuMilliCores, 251u);
  EXPECT_EQ(fresh.service.resources.ephemeralDiskBytes, 2147483648ULL);
  EXPECT_EQ(fresh.service.health.path, "/");
  EXPECT_EQ(fresh.service.health.failureThreshold, 20);
  EXPECT_EQ(fresh.egress.mode, corvel::RuntimeEgressModeV1::publicHTTPS);
  EXPECT_EQ(fresh.policyRevision, "cli-v2");
  EXPECT_EQ(fresh.portIsExplicit, true);

  auto active = current("release-active");
  // Only this id is cleared, so the draft has to mix its sources: two identities from the record
  // and one from the binding.
  active.controlPlaneAppId.reset();  // absent on the record: the binding's stands
  const auto redeploy = TavrinCLI::deployPlanDraft(settings, "ws-1", binding, active, {});
  EXPECT_EQ(redeploy.identity.localRecordId, "local-current");
  EXPECT_EQ(redeploy.identity.runtimeApplicationId, "rt-current");
  EXPECT_EQ(redeploy.identity.controlPlaneAppId, "app_1");
  // The record's own release id, "release-active", is not carried over; a redeploy starts from the
  // pending id too.
  EXPECT_EQ(redeploy.identity.releaseId, "release-cli-pending");
}

}  // namespace
}  // namespace tavrin
