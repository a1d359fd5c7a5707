/*
 * Pins the exact command lines, profiles and retry counts of the object builders, then deploys
 * against a real Docker engine to see that the objects behave as intended. The first tests need no
 * engine: they compare whole argument vectors, with one feature set from an old API version and
 * one from a new one standing for the two ends of the range. The allocator tests replace the real
 * allocator with one that fails a set number of times. The last test uses the engine fixture and
 * probes routes and reachability from inside the containers.
 */
#include "agent/docker/docker_object_builders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/docker/docker_deployment_test_support.h"
#include "agent/docker/docker_inspection_queries.h"
#include "agent/docker/docker_running_states.h"

namespace tavrin {
namespace {

using Arguments = std::vector<std::string>;

// API 1.41 switches all three optional features off and 1.51 switches them all on, so a test picks
// the short or the long form of a command by choosing one of these.
const DockerEngineFeatures kOldest = DockerEngineFeatures::forAPIVersion("1.41");
const DockerEngineFeatures kNewest = DockerEngineFeatures::forAPIVersion("1.51");
const DockerImageOwnership kOwnership{"ws", "app-1", "v1"};
// What kOwnership turns into: four flag and value pairs, eight elements, in the order the builders
// emit them.
const Arguments kLabels = {
    "--label", "io.tavrin.owner=runtime-agent", "--label", "io.tavrin.workspace-id=ws",
    "--label", "io.tavrin.app-id=app-1",        "--label", "io.tavrin.version-id=v1"};

// Joins the parts in order, so an expected command can be written as its own pieces around the
// shared labels.
Arguments concat(std::initializer_list<Arguments> parts) {
  Arguments out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(DockerObjectBuilders, EngineFeaturesFollowTheAPIVersion) {
  // 1.43 and 1.44 sit on either side of the seccomp threshold, and 1.48 is the first version with
  // the other two. 2.0 shows that the major number is compared first, and unreadable text falls
  // back to the oldest set.
  const struct {
    const char* api;
    DockerEngineFeatures features;
  } cases[] = {
      {"1.41", {false, false, false}}, {"1.43", {false, false, false}},
      {"1.44", {false, false, true}},  {"1.48", {true, true, true}},
      {"2.0", {true, true, true}},     {"garbage", {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api);
    EXPECT_EQ(DockerEngineFeatures::forAPIVersion(c.api), c.features);
  }
}

TEST(DockerObjectBuilders, NetworkCommandLinesPerRoleAndEngine) {
  // The application row shows the old engine without "--ipv4=true", and the egress row the new
  // engine with it. The ingress row uses the new engine too, yet has neither address family flag,
  // so that omission comes from the role and not from the version.
  const struct {
    DockerNetworkRole role;
    const DockerEngineFeatures& features;
    Arguments expected;
  } cases[] = {
      {DockerNetworkRole::application, kOldest,
       concat({{"network", "create", "--driver", "bridge", "--ipv6=false", "--subnet",
                "10.9.8.0/24", "--gateway", "10.9.8.1", "--internal"},
               kLabels,
               {"--", "n"}})},
      {DockerNetworkRole::egress, kNewest,
       concat({{"network", "create", "--driver", "bridge", "--ipv4=true", "--ipv6=false",
                "--subnet", "10.9.8.0/24", "--gateway", "10.9.8.1"},
               kLabels,
               {"--", "n"}})},
      {DockerNetworkRole::ingress, kNewest,
       concat({{"network", "create", "--driver", "bridge", "--subnet", "10.9.8.0/24", "--gateway",
                "10.9.8.1", "--opt", "com.docker.network.bridge.enable_icc=false", "--opt",
                "com.docker.network.bridge.enable_ip_masquerade=false", "--opt",
                "com.docker.network.bridge.gateway_mode_ipv4=nat", "--opt",
                "com.docker.network.bridge.host_binding_ipv4=127.0.0.1"},
               kLabels,
               {"--", "n"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.role));
    EXPECT_EQ(networkCreateArguments("n", c.role, "10.9.8.0/24", kOwnership, c.features),
              c.expected);
  }
}

TEST(DockerObjectBuilders, FirstHostAddressOfABlock) {
  EXPECT_EQ(firstHostAddress("198.18.4.0/24"), "198.18.4.1");
  EXPECT_EQ(firstHostAddress("10.0.0.0/8"), "10.0.0.1");
  // The smallest block accepted: 252 is the network address, 253 the gateway, and 254 is left for
  // one container.
  EXPECT_EQ(firstHostAddress("172.16.255.252/30"), "172.16.255.253");
  // One input for each way to be refused: host bits set, no room for a container, no slash, no
  // prefix, a prefix that is not a number, a prefix past 32, and an octet past 255.
  for (const char* invalid : {"10.0.0.1/24", "10.0.0.0/31", "10.0.0.0", "10.0.0.0/", "10.0.0.0/x",
                              "10.0.0.0/33", "300.0.0.0/8"}) {
    EXPECT_THROW(firstHostAddress(invalid), corvel::DomainError) << invalid;
  }
}

TEST(DockerObjectBuilders, ProxyCommandLineHasTheFixedHardening) {
  // Written for the oldest engine, so there is no seccomp option after "no-new-privileges".
  const Arguments fixed = {"--network",   "egress-net",     "--init",
                           "--read-only", "--tmpfs",        "/tmp:rw,noexec,nosuid,nodev,size=16m",
                           "--user",      "10001:10001",    "--cap-drop",
                           "ALL",         "--security-opt", "no-new-privileges"};
  // 134217728 bytes appear as "128m" and 250000000 billionths as "0.25"; memory and memory-swap
  // are equal, which rules out swap.
  const Arguments limits = {"--memory",       "128m",
                            "--memory-swap",  "128m",
                            "--cpus",         "0.25",
                            "--pids-limit",   "64",
                            "--ulimit",       "nofile=1024:1024",
                            "--shm-size",     "16m",
                            "--restart",      "no",
                            "--stop-timeout", "15",
                            "--log-driver",   "json-file",
                            "--log-opt",      "max-size=10m",
                            "--log-opt",      "max-file=3"};
  const DockerEgressProxySpec egress{.containerName = "e",
                                     .imageReference = "tavrin.local/a:v-egress",
                                     .egressNetwork = "egress-net",
                                     .applicationNetwork = "app-net",
                                     .environment = {"TAVRIN_EGRESS_POLICY_SHA256=sha256:x"}};
  // The policy entry has to land after the limits and before "--"; behind the image it would
  // become part of the container's command.
  EXPECT_EQ(
      egressProxyCreateArguments(egress, kOwnership, kOldest),
      concat({{"create", "--name", "e"},
              kLabels,
              fixed,
              limits,
              {"--env", "TAVRIN_EGRESS_POLICY_SHA256=sha256:x", "--", "tavrin.local/a:v-egress"}}));
  // A newer engine gets the builtin seccomp profile by name: the 47 fixed elements.
  const auto newer = proxyCreateArguments("e", "img", "egress-net", kOwnership, {}, kNewest);
  // 3 elements for create and name, 8 for the labels, 2 for the network, 12 for the hardening and
  // 22 for the limits make 47. With no additions, only "--" and the image follow.
  EXPECT_EQ(newer.size(), 47u + 2u);
  // The hardening starts at index 13. "--init", "--read-only" and the pairs for tmpfs, user and
  // capabilities take eight places, so the security options fill 21 to 24.
  EXPECT_EQ(
      concat({{newer.begin() + 21, newer.begin() + 25}}),
      (Arguments{"--security-opt", "no-new-privileges", "--security-opt", "seccomp=builtin"}));
  // Only the application network is named, because the egress network was already attached at
  // creation.
  EXPECT_EQ(egressProxyConnectArguments(egress),
            (Arguments{"network", "connect", "--alias", "tavrin-egress", "--", "app-net", "e"}));

  const DockerIngressProxySpec ingress{.containerName = "i",
                                       .imageReference = "img",
                                       .ingressNetwork = "in-net",
                                       .applicationNetwork = "app-net",
                                       .loopbackPort = 49200,
                                       .upstreamPort = 8000};
  const auto created = ingressProxyCreateArguments(ingress, kOwnership, kOldest);
  // The last eight elements are the publication pair, two environment pairs, "--" and the image.
  // Host port 49200 leads to the fixed container port 8080, while 8000 is the application's own
  // port behind the proxy.
  EXPECT_EQ(
      Arguments(created.end() - 8, created.end()),
      (Arguments{"--publish", "127.0.0.1:49200:8080", "--env", "TAVRIN_UPSTREAM_HOST=tavrin-app",
                 "--env", "TAVRIN_UPSTREAM_PORT=8000", "--", "img"}));
  EXPECT_EQ(ingressProxyConnectArguments(ingress, kOldest),
            (Arguments{"network", "connect", "--", "app-net", "i"}));
  EXPECT_EQ(ingressProxyConnectArguments(ingress, kNewest),
            (Arguments{"network", "connect", "--gw-priority", "-1", "--", "app-net", "i"}));
  EXPECT_EQ(*ingressProxyProfile(ingress, kNewest).gatewayPriorities,
            (std::map<std::string, std::int64_t>{{"in-net", 0}, {"app-net", -1}}));
  // The old engine gets no priority flag, so the expected value for the application network turns
  // from -1 into 0. Expecting -1 there would reject a correctly built proxy.
  EXPECT_EQ(*ingressProxyProfile(ingress, kOldest).gatewayPriorities,
            (std::map<std::string, std::int64_t>{{"in-net", 0}, {"app-net", 0}}));
}

TEST(DockerObjectBuilders, ApplicationCommandLineWithAndWithoutSecrets) {
  // Secrets, a user and a read-only root are all set, so the first comparison covers the longest
  // form of the command; the second half of the test takes them away again.
  DockerApplicationContainerSpec spec{.containerName = "c",
                                      .imageReference = "tavrin.local/a:v",
                                      .applicationNetwork = "app-net",
                                      .user = "1000:1000",
                                      .resources = {.memoryMB = 128, .cpuCores = 0.25, .diskGB = 1},
                                      .internalPort = 3000,
                                      .readOnlyRoot = true,
                                      .secretsVolume = "c-secrets",
                                      .startupCommand = {"node", "server.js"},
                                      .imageDeclaredVolumeDestinations = {}};
  const Arguments environment = {"--env", "PORT=3000",
                                 "--env", "HTTP_PROXY=http://tavrin-egress:3128",
                                 "--env", "HTTPS_PROXY=http://tavrin-egress:3128",
                                 "--env", "http_proxy=http://tavrin-egress:3128",
                                 "--env", "https_proxy=http://tavrin-egress:3128",
                                 "--env", "NODE_USE_ENV_PROXY=1",
                                 "--env", "ALL_PROXY=",
                                 "--env", "all_proxy=",
                                 "--env", "NO_PROXY=127.0.0.1,localhost",
                                 "--env", "no_proxy=127.0.0.1,localhost"};
  // The alias "tavrin-app" has to match the upstream host given to the ingress proxy. The mount
  // and the replaced entrypoint stand before the image, the wrapper script and start command after
  // it.
  EXPECT_EQ(applicationCreateArguments(spec, kOwnership, kOldest),
            concat({{"create", "--name", "c"},
                    kLabels,
                    {"--network",       "app-net",
                     "--network-alias", "tavrin-app",
                     "--init",          "--read-only",
                     "--tmpfs",         "/tmp:rw,noexec,nosuid,nodev,size=64m",
                     "--user",          "1000:1000",
                     "--cap-drop",      "ALL",
                     "--security-opt",  "no-new-privileges",
                     "--memory",        "128m",
                     "--memory-swap",   "128m",
                     "--cpus",          "0.25",
                     "--pids-limit",    "256",
                     "--ulimit",        "nofile=1024:1024",
                     "--shm-size",      "64m",
                     "--restart",       "no",
                     "--stop-timeout",  "15",
                     "--log-driver",    "json-file",
                     "--log-opt",       "max-size=10m",
                     "--log-opt",       "max-file=3"},
                    environment,
                    {"--mount", "type=volume,src=c-secrets,dst=/run/tavrin-secrets,readonly",
                     "--entrypoint", "/bin/sh", "--", "tavrin.local/a:v",
                     "/run/tavrin-secrets/entrypoint.sh", "node", "server.js"}}));
  auto profile = applicationProfile(spec);
  // 128 * 1048576, the same amount the command line writes as "128m".
  EXPECT_EQ(profile.memoryBytes, 134217728);
  EXPECT_EQ(profile.nanoCPUs, 250000000);
  EXPECT_EQ(profile.secretsVolumeName, "c-secrets");

  // A custom build without secrets: writable root, the image's own entrypoint, no user. The
  // CPU text is exact, so what Docker stores is what the check expects.
  spec.user = "";
  spec.readOnlyRoot = false;
  spec.secretsVolume.reset();
  spec.resources.cpuCores = 1.0 / 3.0;
  const auto custom = applicationCreateArguments(spec, kOwnership, kOldest);
  // The options are counted by name because their absence is the point: an empty user must not
  // leave a bare "--user" that would swallow the next argument.
  EXPECT_EQ(std::ranges::count(custom, "--read-only"), 0);
  EXPECT_EQ(std::ranges::count(custom, "--user"), 0);
  EXPECT_EQ(std::ranges::count(custom, "--entrypoint"), 0);
  // Although startupCommand is still filled in, it is not passed on without secrets, so the
  // image's own command runs.
  EXPECT_EQ(Arguments(custom.end() - 2, custom.end()), (Arguments{"--", "tavrin.local/a:v"}));
  // A third of a CPU is cut to nine decimals, which is exactly 333333333 billionths. Text with
  // fewer digits would make Docker store a number other than the one in the profile.
  EXPECT_NE(std::ranges::find(custom, "0.333333333"), custom.end());
  EXPECT_EQ(applicationProfile(spec).nanoCPUs, 333333333);
  EXPECT_FALSE(applicationProfile(spec).readOnlyRootFilesystem);
}

// The allocator's snapshot race cannot be made to happen on demand: an allocator that fails
// its first looks stands in for it.
class FlakyAllocator final : public RuntimeDockerNetworkSubnetAllocating {
 public:
  using Case = RuntimeDockerNetworkSubnetAllocatorError::Case;
  // The first `failures` calls throw `failure`, and later ones succeed. All three operations share
  // one counter, so it does not matter which of them a test calls.
  FlakyAllocator(int failures, Case failure) : failures_(failures), failure_(failure) {}
  RuntimeDockerNetworkSubnetReservation reserveSubnet(
      const std::string& name, RuntimeDockerNetworkSubnetPurpose purpose) override {
    look();
    return {.networkName = name,
            .cidr = "10.1.2.0/24",
            .purpose = purpose,
            .adoptedExistingNetwork = false};
  }
  void validateAndConfirm(const RuntimeDockerNetworkSubnetReservation&) override { look(); }
  void releaseReservationIfNetworkAbsent(const std::string&) override { look(); }
  // Read by the tests after the call. The retrying wrapper only borrows the allocator, so the
  // count outlives the temporary wrapper.
  int calls = 0;

 private:
  void look() {
    // Counts before comparing, so failed looks are included: with 4 failures the fourth call
    // throws (4 <= 4) and the fifth passes.
    if (++calls <= failures_) throw RuntimeDockerNetworkSubnetAllocatorError(failure_);
  }
  int failures_;
  Case failure_;
};

TEST(DockerObjectBuilders, AllocatorLooksAgainOnlyWhenItsSnapshotFailed) {
  using Case = FlakyAllocator::Case;
  // Four failures are the most that can be survived: the fifth attempt is the last one and
  // succeeds. The pauses are real, so this case takes about a second.
  FlakyAllocator racing(4, Case::environmentInspectionFailed);
  EXPECT_EQ(SnapshotRetryingSubnetAllocator(racing)
                .reserveSubnet("n", RuntimeDockerNetworkSubnetPurpose::edge)
                .cidr,
            "10.1.2.0/24");
  EXPECT_EQ(racing.calls, 5);
  // One failure more uses up all the attempts. The count of 5 shows that no sixth look is made and
  // that the original error type comes through.
  FlakyAllocator broken(5, Case::environmentInspectionFailed);
  EXPECT_THROW(SnapshotRetryingSubnetAllocator(broken).releaseReservationIfNetworkAbsent("n"),
               RuntimeDockerNetworkSubnetAllocatorError);
  EXPECT_EQ(broken.calls, 5);
  // A drifted reservation is not a failed snapshot, so a single call is made and there is no
  // pause. The three cases also go through a different method each, which covers the whole
  // wrapper.
  FlakyAllocator drifted(1, Case::reservationDrift);
  EXPECT_THROW(SnapshotRetryingSubnetAllocator(drifted).validateAndConfirm({}),
               RuntimeDockerNetworkSubnetAllocatorError);
  EXPECT_EQ(drifted.calls, 1);
}

TEST(DockerRunningStates, OneAnswerPerVocabulary) {
  using V = DockerRunningStateVocabulary;
  // The same word gets different answers by vocabulary: "paused" counts only as a container state,
  // "restarting" also in a deployment summary, and "running" everywhere. An empty state is not
  // running in any of them.
  const struct {
    const char* state;
    bool container, summary, record;
  } cases[] = {
      {"running", true, true, true},     {"paused", true, false, false},
      {"restarting", true, true, false}, {"exited", false, false, false},
      {"stopped", false, false, false},  {"quarantined", false, false, false},
      {"created", false, false, false},  {"", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(countsAsRunning(c.state, V::containerState), c.container);
    EXPECT_EQ(countsAsRunning(c.state, V::deploymentSummary), c.summary);
    EXPECT_EQ(countsAsRunning(c.state, V::deploymentRecord), c.record);
  }
}

// --- Against the engine ------------------------------------------------------------------

using docker_test::DockerEngineTest;

TEST_F(DockerEngineTest, BuiltObjectsKeepTheirProfilesAndTheIntendedRoutes) {
  docker_test::ControllerTestBed bed(engine());
  const auto names = docker_test::StandInNames::fresh();
  // Every network and container was checked right after its creation on the way.
  DockerDeploymentRecord record;
  // Caught here so that the failure reason is printed along with the message; an escaping
  // exception would lose it. FAIL also returns, so the checks below never use a half-filled
  // record.
  try {
    record = docker_test::deployStandIn(engine(), bed, names);
  } catch (const corvel::CorvelError& error) {
    FAIL() << error.what() << " " << error.failureReason().value_or("");
  }
  // Checks the finished deployment once more from its record, now that the proxies have joined
  // their second networks.
  EXPECT_NO_THROW(bed.controller().validateRecordedSecurityProfile(record, *record.localPort));

  // The ingress proxy's default route leaves through its publication network, never the
  // internal application network.
  const auto ingressGateway = firstHostAddress(
      *inspectNetwork(docker(), *record.ingressNetworkName).ipam.configurations.front().subnet);
  const auto routes = engine().run({"exec", *record.ingressProxyContainerName, "ip", "route"});
  EXPECT_NE(routes.find("default via " + ingressGateway + " "), std::string::npos) << routes;
  // The application finds its egress proxy by alias (past the proxy variables that point at
  // its port 3128, where the stand-in does not listen) and reaches nothing else.
  EXPECT_EQ(engine().run({"exec", record.containerName, "wget", "-Y", "off", "-q", "-O", "-",
                          "http://tavrin-egress:8080/"}),
            "ok");
  EXPECT_NE(engine()
                .run({"exec", record.containerName, "env"})
                .find("HTTP_PROXY=http://tavrin-egress:3128"),
            std::string::npos);
  // What lies outside the internal network stays out of reach: the egress proxy's own address
  // on its egress network answers the host, not the application.
  const auto egressInspection = inspectContainer(docker(), *record.egressProxyContainerName);
  const auto outside =
      egressInspection.networkConfiguration.networks.at(*record.egressNetworkName).ipAddress;
  // Stops the test when there is no address. With an empty one the request below would fail for
  // the wrong reason, and the test would pass without showing any isolation.
  ASSERT_TRUE(outside && !outside->empty());
  // Failure is the expected result, so the status is read instead of the output. "-Y off" tries
  // the direct path and not the proxy, and wget's limit of 2 s ends the attempt well inside the 30
  // s given to the command.
  const auto reach = docker().run(
      docker().dockerRequest({"exec", record.containerName, "wget", "-Y", "off", "-T", "2", "-q",
                              "-O", "-", "http://" + *outside + ":8080/"},
                             std::chrono::seconds(30), DockerCommandRunner::kDefaultCaptureBytes));
  EXPECT_NE(reach.status, 0);
}

}  // namespace
}  // namespace tavrin
