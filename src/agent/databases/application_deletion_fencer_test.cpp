// The direct deletion of an application on a real engine: stand-in deployments laid out as the
// agent lays them out, a real journal that names their provider instances, and the real gateway
// adapter over a supervisor that records what it is told.
#include "agent/databases/application_deletion_fencer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/control_plane/journal_gateway_adapter.h"
#include "agent/docker/docker_deployment_test_support.h"
#include "agent/journal/journal_test_support.h"

namespace tavrin {
namespace {

using corvel::RuntimeApplicationDeletionDispositionV2;
using corvel::RuntimeApplicationDeletionResultV2;
using docker_test::StandInNames;
using Fault = RuntimeDatabaseApplicationDeletionFencerV2Error;

// Takes every binding list and reports it served; counts the stops an empty list asks for.
class RecordingSupervisor final : public AgentOwnedGatewaySupervising {
 public:
  corvel::RuntimeGatewayStatus startGateway(
      const corvel::RuntimeStartGatewayRequest& request) override {
    std::lock_guard lock(mutex);
    ++starts;
    return {.running = true,
            .remoteConnected = true,
            .bindingCount = static_cast<std::int64_t>(request.bindings.size()),
            .activeBindingIdentities = {}};
  }
  void stop() override {
    std::lock_guard lock(mutex);
    ++stops;
  }
  std::mutex mutex;
  int starts = 0;
  int stops = 0;
};

template <class Call>
std::optional<Fault::Case> faultOf(Call&& call) {
  try {
    call();
  } catch (const Fault& fault) {
    return fault.errorCase();
  }
  return std::nullopt;
}

class ApplicationDeletionFencerTest : public test::RuntimeJournalFixture {
 protected:
  void SetUp() override {
    RuntimeJournalFixture::SetUp();
    TAVRIN_REQUIRE_TEST_DOCKER_ENGINE();
    engine_.emplace();
    bed_.emplace(*engine_);
    gateway_.emplace(
        journal(), supervisor_, nullptr,
        std::string(JournalRuntimePlanGatewayAdapter::kFallbackProductionEdgeWebSocketURL),
        nullptr);
    fencer_.emplace(journal(), *gateway_, bed_->controller(),
                    std::make_exception_ptr(std::runtime_error("no database connectors")));
  }
  void TearDown() override {
    fencer_.reset();
    gateway_.reset();
    bed_.reset();
    engine_.reset();
    RuntimeJournalFixture::TearDown();
  }

  DockerRuntimeController& controller() { return bed_->controller(); }
  JournalRuntimeDatabaseApplicationDeletionFencerV2& fencer() { return *fencer_; }

  /// A stand-in deployment of `app`, running, as the controller records it.
  DockerDeploymentRecord standIn(const std::string& app) {
    return docker_test::deployStandIn(*engine_, *bed_, StandInNames::fresh(app));
  }

  /// A succeeded deployment of `releaseId` of `app` in the journal, its release naming
  /// `provider`; the latest one is the active release.
  void journalRelease(const std::string& app, const std::string& releaseId,
                      const std::string& provider) {
    const auto operation = begin(test::smallPlanFor(app, releaseId), "key-" + releaseId);
    finishDeploymentRows(operation, corvel::RuntimeOperationStateV1::succeeded);
    rawExecute("UPDATE releases SET provider_instance_id = '" + provider +
               "' WHERE release_id = '" + releaseId + "'");
    advance(std::chrono::seconds(1));
  }

  std::vector<std::string> containersOf(const DockerDeploymentRecord& record) {
    return {record.containerName, *record.egressProxyContainerName,
            *record.ingressProxyContainerName};
  }

  /// Every container, network and image of the deployment is gone from the engine.
  void expectRemoved(const DockerDeploymentRecord& record) {
    for (const auto& name : containersOf(record)) {
      EXPECT_FALSE(engine_->exists("container", name)) << name;
    }
    for (const auto& name :
         {record.networkName, *record.egressNetworkName, *record.ingressNetworkName}) {
      EXPECT_FALSE(engine_->exists("network", name)) << name;
    }
    for (const auto& image : {record.imageReference, *record.egressProxyImageReference,
                              *record.ingressProxyImageReference}) {
      EXPECT_FALSE(engine_->exists("image", image)) << image;
    }
  }

  std::string applicationState(const std::string& app) {
    return rawString("SELECT state FROM applications WHERE runtime_application_id = '" + app + "'")
        .value_or("<none>");
  }
  std::string intentState(const std::string& app) {
    return rawString(
               "SELECT state FROM application_deletion_intents_v2 WHERE "
               "runtime_application_id = '" +
               app + "'")
        .value_or("<none>");
  }

  std::optional<docker_test::DockerTestEngine> engine_;
  std::optional<docker_test::ControllerTestBed> bed_;
  std::shared_ptr<RecordingSupervisor> supervisor_ = std::make_shared<RecordingSupervisor>();
  std::optional<JournalRuntimePlanGatewayAdapter> gateway_;
  std::optional<JournalRuntimeDatabaseApplicationDeletionFencerV2> fencer_;
};

TEST_F(ApplicationDeletionFencerTest, RemovesEveryContainerOfTheAppAndRetiresItInTheJournal) {
  const std::string app = docker_test::uniqueName("app");
  const auto fenced = standIn(app);
  // A stopped leftover of the same application that the journal does not name.
  const auto leftover = standIn(app);
  ASSERT_TRUE(controller().stopDeployment({.providerInstance = leftover.providerInstance}).stopped);
  // The journal's earlier release names a provider that has no container any more.
  journalRelease(app, "rel-1", "pi-gone");
  journalRelease(app, "rel-2", fenced.providerInstance);

  // While the application has a datastore nothing is touched.
  rawExecute(
      "INSERT INTO datastores (datastore_id, runtime_application_id, release_id, kind, "
      "requested_storage_bytes, state, created_at, updated_at) VALUES ('ds-1', '" +
      app + "', 'rel-2', 'sqlite', 1024, 'ready', 0, 0)");
  const RuntimeApplicationDeletionResultV2 detachFirst{
      app, RuntimeApplicationDeletionDispositionV2::requiresDatabaseDetach, {}};
  EXPECT_EQ(fencer().deleteApplicationV2({app, fenced.providerInstance}), detachFirst);
  EXPECT_EQ(applicationState(app), "managed");
  EXPECT_EQ(intentState(app), "<none>");
  EXPECT_EQ(containerState(controller().docker(), fenced.containerName), "running");
  rawExecute("DELETE FROM datastores");

  std::vector<std::string> providers = {"pi-gone", fenced.providerInstance};
  std::sort(providers.begin(), providers.end());
  const RuntimeApplicationDeletionResultV2 deleted{
      app, RuntimeApplicationDeletionDispositionV2::deleted, providers};
  EXPECT_EQ(fencer().deleteApplicationV2({app, fenced.providerInstance}), deleted);
  expectRemoved(fenced);
  expectRemoved(leftover);
  EXPECT_TRUE(controller().loadAllRecords().empty());
  EXPECT_EQ(applicationState(app), "retired");
  EXPECT_EQ(intentState(app), "execution_deleted");
  EXPECT_TRUE(journal().directApplicationDeletionRecoveryCandidatesV2().empty());
  // The gateway was handed the journal's bindings, which no longer hold the application.
  EXPECT_TRUE(gateway_->desiredBindings().empty());
  EXPECT_EQ(supervisor_->stops, 1);
  EXPECT_EQ(supervisor_->starts, 0);

  // Asked again, the journal gives the same evidence and the removal finds nothing left.
  EXPECT_EQ(fencer().deleteApplicationV2({app, fenced.providerInstance}), deleted);
  EXPECT_EQ(intentState(app), "execution_deleted");
  EXPECT_EQ(fencer().recoverApplicationDeletionFencesV2(), 0);
}

TEST_F(ApplicationDeletionFencerTest, AnUnknownRunningContainerStopsTheDeletionAndRecoveryFinishesIt) {
  const std::string app = docker_test::uniqueName("app");
  const auto fenced = standIn(app);
  const auto unknown = standIn(app);  // running, and not in the journal
  journalRelease(app, "rel-1", fenced.providerInstance);

  EXPECT_EQ(faultOf([&] {
              fencer().deleteApplicationV2({app, fenced.providerInstance});
            }),
            Fault::Case::executionIdentityDrift);
  // Nothing was removed; the journal keeps the deletion for later.
  for (const auto& record : {fenced, unknown}) {
    for (const auto& name : containersOf(record)) {
      EXPECT_TRUE(engine_->exists("container", name)) << name;
    }
  }
  EXPECT_EQ(applicationState(app), "retired");
  EXPECT_EQ(intentState(app), "pending");
  EXPECT_EQ(supervisor_->stops, 0);

  // Once the stray container stopped, launch recovery removes both and completes the intent.
  ASSERT_TRUE(controller().stopDeployment({.providerInstance = unknown.providerInstance}).stopped);
  EXPECT_EQ(fencer().recoverApplicationDeletionFencesV2(), 1);
  expectRemoved(fenced);
  expectRemoved(unknown);
  EXPECT_EQ(intentState(app), "execution_deleted");
  EXPECT_EQ(fencer().recoverApplicationDeletionFencesV2(), 0);
}

TEST_F(ApplicationDeletionFencerTest, TheDetachRoadAnswersTheConnectorsError) {
  const auto expectConnectors = [](auto call) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "no database connectors");
    }
  };
  expectConnectors([&] { fencer().prepareApplicationForDatabaseDetachV2({}, {}, "op-1"); });
  expectConnectors([&] { fencer().finalizeApplicationDeletionIfReadyV2({}, {}, "op-1"); });
  // An invalid request is refused before the journal writes anything.
  EXPECT_ANY_THROW(fencer().deleteApplicationV2({"", "pi-1"}));
  EXPECT_EQ(count("application_deletion_intents_v2"), 0);
}

}  // namespace
}  // namespace tavrin
