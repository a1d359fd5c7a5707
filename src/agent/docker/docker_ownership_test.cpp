/*
 * Exercises the rules that tie Docker objects to a deployment record, and the cleanup that removes
 * those objects. The plain tests need no engine: they cover label formatting and matching, the
 * names a record must carry for its security profile, and the loading of stored records. The
 * fixture tests create real objects for one record, then alter the record or an object and check
 * what verification and cleanup do. Records come from recordNamed, so a refusal can be traced to
 * the change made after that call.
 */
#include "agent/docker/docker_ownership.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/docker/docker_engine_test_support.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/json.h"

namespace tavrin {
namespace {

using docker_test::agentErrorOf;
using docker_test::DockerTestEngine;
using docker_test::TemporaryDirectory;
using docker_test::uniqueName;

constexpr std::string_view kRetired =
    "This retired local deployment must be redeployed through Docker.";
constexpr std::string_view kMismatch =
    "Tavrin refused to operate on a Docker object with mismatched ownership labels.";

// A current (profile 5) record whose every object is named after `base`.
DockerDeploymentRecord recordNamed(const std::string& base) {
  // The four fields decoded as "x" are all overwritten below with names built from `base`; the
  // other decoded values stay as they are and are the same in each record.
  auto record = corvel::corvelDecode<DockerDeploymentRecord>(
      R"({"appId": "app-1", "providerInstance": "x", "containerName": "x",
          "imageReference": "x", "networkName": "x", "state": "running", "versionId": "v1",
          "ociDigest": "sha256:aa", "internalPort": 8080,
          "resources": {"memoryMB": 512, "cpuCores": 0.5, "diskGB": 2},
          "updatedAt": "2026-01-02T03:04:05Z"})");
  record.providerInstance = record.containerName = base;
  record.imageReference = "tavrin.local/" + base + ":app";
  record.networkName = base + "-net";
  record.securityProfileVersion = 5;
  record.workspaceId = "ws-1";
  record.ingressProxyContainerName = base + "-ingress";
  record.ingressProxyImageReference = "tavrin.local/" + base + ":ingress";
  record.ingressNetworkName = base + "-ingress-net";
  record.egressProxyContainerName = base + "-egress";
  record.egressProxyImageReference = "tavrin.local/" + base + ":egress";
  record.egressNetworkName = base + "-egress-net";
  record.runtimeSecretsVolumeName = base + "-secrets";
  record.egressPolicyMode = "public_https";
  record.egressPolicyRules = std::vector<DockerRecordedEgressRule>{};
  record.transparentEgressIPv4 = "10.1.2.3";
  record.transparentEgressSubnet = "10.1.2.0/29";
  return record;
}

TEST(DockerOwnership, LabelArgumentsAndMatching) {
  // The labels go in with z first and come out in key order, which keeps the command line the same
  // for equal label sets. The value "x=y" keeps its own equals sign.
  EXPECT_EQ(dockerLabelArguments({{"io.tavrin.z", "1"}, {"io.tavrin.a", "x=y"}}),
            (std::vector<std::string>{"--label", "io.tavrin.a=x=y", "--label", "io.tavrin.z=1"}));
  EXPECT_TRUE(dockerLabelArguments({}).empty());
  // Compared as a whole map, so a fifth label would fail here just as a missing one would.
  EXPECT_EQ(classicOwnershipLabels(recordNamed("pi")),
            (DockerLabels{{"io.tavrin.owner", "runtime-agent"},
                          {"io.tavrin.workspace-id", "ws-1"},
                          {"io.tavrin.app-id", "app-1"},
                          {"io.tavrin.version-id", "v1"}}));

  const DockerLabels expected = {{"a", "1"}, {"b", "2"}};
  struct Case {
    std::optional<DockerLabels> labels;
    DockerLabels expected;
    bool matches;
  };
  // Absent labels fail even when nothing is expected, while an empty set matches an empty
  // expectation. Extra labels are ignored; a different value or a missing key is a mismatch.
  const std::vector<Case> cases = {
      {std::nullopt, {}, false},
      {DockerLabels{}, {}, true},
      {DockerLabels{{"a", "1"}, {"b", "2"}, {"other", "x"}}, expected, true},
      {DockerLabels{{"a", "1"}, {"b", "3"}}, expected, false},
      {DockerLabels{{"a", "1"}}, expected, false},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(runtimePlanLabelsMatch(testCase.labels, testCase.expected), testCase.matches);
  }
}

// Checks how the profile version changes which names are returned. Lists put the egress proxy
// before the ingress proxy, and the comparisons depend on that order.
TEST(DockerOwnership, NamesTheRecordLayoutRequires) {
  const auto current = recordNamed("pi");
  EXPECT_EQ(proxyContainerNames(current), (std::vector<std::string>{"pi-egress", "pi-ingress"}));
  EXPECT_EQ(proxyImageReferences(current),
            (std::vector<std::string>{"tavrin.local/pi:egress", "tavrin.local/pi:ingress"}));
  EXPECT_EQ(requiredIngressNetworkName(current), "pi-ingress-net");

  auto single = current;  // profile 1: one proxy in both roles, no ingress network
  single.securityProfileVersion = 1;
  // The secrets volume has to go as well, because a record below profile 3 that names one is
  // refused, as the profile 2 case further down shows.
  single.runtimeSecretsVolumeName.reset();
  // The copy still carries "pi-ingress" as its ingress container, yet only the egress name comes
  // back: the profile version decides, not the presence of the field.
  EXPECT_EQ(proxyContainerNames(single), std::vector<std::string>{"pi-egress"});
  EXPECT_EQ(proxyImageReferences(single), std::vector<std::string>{"tavrin.local/pi:egress"});
  EXPECT_EQ(requiredIngressNetworkName(single), std::nullopt);

  auto profile4 = current;
  profile4.securityProfileVersion = 4;
  // Profile 4 may lack the ingress network and then yields none. The first refusal below removes
  // the same field at profile 5, where it is an error.
  profile4.ingressNetworkName.reset();
  EXPECT_EQ(requiredIngressNetworkName(profile4), std::nullopt);

  // Each entry spoils one field of a fresh copy of the valid record, so the cases do not affect
  // one another.
  const std::vector<std::function<void(DockerDeploymentRecord&)>> refusals = {
      [](auto& r) { r.ingressNetworkName.reset(); },
      [](auto& r) { r.ingressNetworkName = "bad name"; },
      [](auto& r) { r.ingressProxyContainerName.reset(); },
      [](auto& r) { r.egressProxyImageReference = "docker.io/library/proxy:1"; },
      [](auto& r) { r.securityProfileVersion = 2; },  // no secrets volume before profile 3
      [](auto& r) { r.runtimeSecretsVolumeName = "../secrets"; },
  };
  for (const auto& change : refusals) {
    auto record = current;
    change(record);
    // The lookups run in turn inside one callable, and the first that throws ends it. A case
    // therefore proves that some lookup refuses the record, not which one.
    const auto error = agentErrorOf([&] {
      (void)proxyContainerNames(record);
      (void)proxyImageReferences(record);
      (void)requiredIngressNetworkName(record);
      (void)requiredRuntimeSecretsVolumeName(record);
    });
    EXPECT_EQ(error.code(), 1404);
    EXPECT_EQ(error.message(), kRetired);
  }
}

// Uses a real record store in a temporary directory to check that a stored record is returned only
// when its identity and image reference fit the requested instance.
TEST(DockerOwnership, OwnedRecordRefusesUnsafeIdentitiesAndRetiredRecords) {
  TemporaryDirectory directory;
  const auto paths = DockerRuntimePaths::forRuntimeRoot(directory.path() / "runtime");
  paths.prepare();
  const DockerDeploymentRecordStore store(paths);
  const auto record = recordNamed("pi-1");
  store.persist(record);
  EXPECT_EQ(ownedRecord(store, "pi-1"), record);

  // The name is refused for its form, with a message of its own, rather than being reported as a
  // retired deployment.
  EXPECT_EQ(agentErrorOf([&] { (void)ownedRecord(store, "../pi-1"); }).message(),
            "Invalid deployment identity.");
  // A file whose record names another instance.
  writeOwnerOnlyFileAtomically(store.recordURL("pi-2"), corvel::corvelEncode(record));
  // The store's persist names the file after the record's own instance, so it could not produce
  // this mismatch. Here pi-2.json holds the record of pi-1.
  EXPECT_EQ(agentErrorOf([&] { (void)ownedRecord(store, "pi-2"); }).message(), kRetired);

  auto foreignImage = recordNamed("pi-3");
  // Only the image differs from an accepted record: it is not the tavrin.local/pi-3:app reference
  // that recordNamed builds.
  foreignImage.imageReference = "docker.io/library/app:1";
  store.persist(foreignImage);
  EXPECT_EQ(agentErrorOf([&] { (void)ownedRecord(store, "pi-3"); }).message(), kRetired);

  auto planImage = recordNamed("pi-4");
  // With a plan hash set, the image may be named by digest instead of a tavrin.local reference.
  // The record gives the same digest, "sha256:" and 64 hex digits, in both fields.
  planImage.runtimePlanV2Hash = "hash";
  planImage.ociDigest = planImage.imageReference = "sha256:" + std::string(64, 'a');
  store.persist(planImage);
  EXPECT_EQ(ownedRecord(store, "pi-4"), planImage);

  EXPECT_THROW((void)ownedRecord(store, "pi-missing"), corvel::CorvelError);
}

// Records what the cleanup releases; the engine itself holds no reservations for these tests.
class RecordingSubnetAllocator final : public RuntimeDockerNetworkSubnetAllocating {
 public:
  // Cleanup has no reason to reserve a subnet, so a call here throws and fails the test that
  // caused it.
  RuntimeDockerNetworkSubnetReservation reserveSubnet(const std::string&,
                                                      RuntimeDockerNetworkSubnetPurpose) override {
    throw std::logic_error("unused");
  }
  void validateAndConfirm(const RuntimeDockerNetworkSubnetReservation&) override {}
  // Keeps the names in call order, so a test can check the sequence of releases as well as the
  // set.
  void releaseReservationIfNetworkAbsent(const std::string& networkName) override {
    released.push_back(networkName);
  }
  std::vector<std::string> released;
};

// Gives each test its own engine helper and a record with a unique base name, so that objects of
// different tests do not collide. Tests call createObjects first and may then change record_ to
// describe a state that differs from what the engine holds.
class DockerOwnershipEngineTest : public testing::Test {
 protected:
  void SetUp() override {
    // The engine check comes before the helper is built, which is why engine_ is a pointer filled
    // in here rather than a plain member.
    TAVRIN_REQUIRE_TEST_DOCKER_ENGINE();
    engine_ = std::make_unique<DockerTestEngine>();
    record_ = recordNamed(uniqueName("tavrin-own"));
  }

  // Every object of the record, labelled as the agent labels them (plus an unrelated label),
  // except those listed in `skip`.
  void createObjects(const DockerLabels& labels, const std::set<std::string>& skip = {}) {
    // The unrelated label goes on every object, so each successful proof also shows that
    // additional labels do no harm.
    auto withExtra = labels;
    withExtra["org.example.unrelated"] = "yes";
    const std::string image = engine_->buildBusyboxImage(record_.imageReference, withExtra);
    // Both proxy references are tags on the one image built above, so they share its id and its
    // labels.
    for (const auto& proxy :
         {*record_.egressProxyImageReference, *record_.ingressProxyImageReference}) {
      engine_->trackImage(proxy);
      engine_->run({"tag", image, proxy});
    }
    for (const auto& name : {record_.containerName, *record_.egressProxyContainerName,
                             *record_.ingressProxyContainerName}) {
      // `skip` is consulted for containers and networks only; the images and the volume are
      // created whatever it holds.
      if (!skip.contains(name)) engine_->createContainer(name, image, withExtra);
    }
    for (const auto& name :
         {record_.networkName, *record_.egressNetworkName, *record_.ingressNetworkName}) {
      if (!skip.contains(name)) engine_->createNetwork(name, withExtra);
    }
    engine_->createVolume(*record_.runtimeSecretsVolumeName, withExtra);
  }

  std::unique_ptr<DockerTestEngine> engine_;
  DockerDeploymentRecord record_;
};

// Takes one application network through three states, missing, foreign and still foreign during
// cleanup, while the other objects keep correct labels.
TEST_F(DockerOwnershipEngineTest, LabelledObjectsAreProvedAndForeignOnesRefused) {
  createObjects(classicOwnershipLabels(record_), {record_.networkName});
  const auto& docker = engine_->docker();

  // The application network is missing: allowed only when missing objects are.
  EXPECT_NO_THROW(verifyRuntimeObjectOwnership(docker, record_, /*allowMissing=*/true));
  const auto missing =
      agentErrorOf([&] { verifyRuntimeObjectOwnership(docker, record_, /*allowMissing=*/false); });
  EXPECT_EQ(missing.code(), 1503);

  // The same network with another version's labels is foreign.
  auto foreignLabels = classicOwnershipLabels(record_);
  // One differing value is enough: the owner, workspace and application labels still match.
  foreignLabels["io.tavrin.version-id"] = "v2";
  engine_->createNetwork(record_.networkName, foreignLabels);
  // Missing objects are allowed in this call, yet the foreign network is refused, since the
  // allowance covers absence and not wrong labels.
  const auto foreign =
      agentErrorOf([&] { verifyRuntimeObjectOwnership(docker, record_, /*allowMissing=*/true); });
  EXPECT_EQ(foreign.code(), 1404);
  EXPECT_EQ(foreign.message(), kMismatch);

  // Cleanup proves first: nothing is removed.
  RecordingSubnetAllocator allocator;
  EXPECT_EQ(agentErrorOf([&] { cleanupOwnedDockerObjects(docker, allocator, record_); }).message(),
            kMismatch);
  // The application container is correctly labelled and could have been removed. Its survival
  // shows that one foreign object stops the whole cleanup before the first removal.
  EXPECT_TRUE(engine_->exists("container", record_.containerName));
  EXPECT_TRUE(allocator.released.empty());

  // An object without any labels prints null, which is no proof either.
  const std::string bare = engine_->createNetwork(uniqueName("tavrin-bare"));
  // The network exists, so the refusal comes from its labels and not from its absence.
  EXPECT_THROW(
      verifyDockerLabels(docker, {"network", "inspect", "--format", "{{json .Labels}}", bare},
                         classicOwnershipLabels(record_), true, DockerMissingMarkers::kNetwork),
      corvel::CorvelError);
}

TEST_F(DockerOwnershipEngineTest, CleanupRemovesEverythingInOrderAndToleratesMissingObjects) {
  // The application container was removed by hand already.
  createObjects(classicOwnershipLabels(record_), {record_.containerName});
  RecordingSubnetAllocator allocator;
  cleanupOwnedDockerObjects(engine_->docker(), allocator, record_);

  // Each network's reservation is released once: application first, then egress, then ingress.
  EXPECT_EQ(allocator.released,
            (std::vector<std::string>{record_.networkName, *record_.egressNetworkName,
                                      *record_.ingressNetworkName}));
  for (const auto& name : {*record_.egressProxyContainerName, *record_.ingressProxyContainerName}) {
    EXPECT_FALSE(engine_->exists("container", name)) << name;
  }
  for (const auto& name :
       {record_.networkName, *record_.egressNetworkName, *record_.ingressNetworkName}) {
    EXPECT_FALSE(engine_->exists("network", name)) << name;
  }
  EXPECT_FALSE(engine_->exists("volume", *record_.runtimeSecretsVolumeName));
  // All three references are tags on one image, so each has to be removed for every check to pass.
  for (const auto& image : {record_.imageReference, *record_.egressProxyImageReference,
                            *record_.ingressProxyImageReference}) {
    EXPECT_FALSE(engine_->exists("image", image)) << image;
  }
  // A second cleanup finds nothing and still succeeds.
  EXPECT_NO_THROW(cleanupOwnedDockerObjects(engine_->docker(), allocator, record_));
}

// Turns the record into a plan record after its objects exist, so the image is looked up by digest
// while containers, networks and volume keep their names and labels.
TEST_F(DockerOwnershipEngineTest, PlanImageIsProvedByItsDigestAndNeverRemoved) {
  createObjects(classicOwnershipLabels(record_));
  // Read while the record still holds the tag, because the reference is replaced by this digest
  // just below.
  const std::string digest =
      engine_->run({"image", "inspect", "--format", "{{.Id}}", record_.imageReference});
  record_.runtimePlanV2Hash = "plan-hash";
  record_.ociDigest = record_.imageReference = digest;
  const auto& docker = engine_->docker();
  EXPECT_NO_THROW(verifyRuntimeObjectOwnership(docker, record_, /*allowMissing=*/false));

  auto gone = record_;
  // No image has this digest, while all other objects are still present, so the failure is down to
  // the image alone. It has its own code, 1803, unlike the 1503 of a missing network.
  gone.ociDigest = gone.imageReference = "sha256:" + std::string(64, 'b');
  const auto error =
      agentErrorOf([&] { verifyRuntimeObjectOwnership(docker, gone, /*allowMissing=*/false); });
  EXPECT_EQ(error.code(), 1803);
  EXPECT_EQ(error.message(), "The journaled runtime artifact is no longer available.");

  RecordingSubnetAllocator allocator;
  cleanupOwnedDockerObjects(docker, allocator, record_);
  EXPECT_TRUE(engine_->exists("image", digest));
  // The removed container shows that cleanup did run, so the surviving image was spared and not
  // merely never reached.
  EXPECT_FALSE(engine_->exists("container", record_.containerName));
}

}  // namespace
}  // namespace tavrin
