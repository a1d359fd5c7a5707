/*
 * Exercises the profile checks at two levels: plain tests feed hand-made structs to the pure
 * functions, and two fixtures ask a real Docker engine to create networks and containers and then
 * inspect them. An engine test first shows that the untouched setup passes, then moves one side
 * away from the other, through docker update, an edited inspection document or an altered record,
 * and compares the exact failure text. Drift made with docker update stays on the container, so
 * later expectations in the same test include it. All containers come from one list of create
 * flags, which has to agree with the expected profiles.
 */
#include "agent/docker/docker_security_profile.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/docker/docker_engine_test_support.h"
#include "agent/docker/docker_foundation.h"
#include "agent/docker/docker_inspection_queries.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Gives the same comma-separated form that follows "container_profile_mismatch:" in a failure
// reason. An empty list becomes "", which the tables below use to mean that every check passed.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

TEST(DockerSecurityProfile, CpuArgumentAndExpectedNanoCpusComeFromOneRoundedValue) {
  const struct {
    double cores;
    std::int64_t nanoCPUs;
    const char* argument;
  } cases[] = {
      {0.25, 250000000, "0.25"},
      {1.0, 1000000000, "1"},
      {1.0 / 3.0, 333333333, "0.333333333"},
      {2.5, 2500000000, "2.5"},
      {0.0000000005, 1, "0.000000001"},
      {0.1, 100000000, "0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(runtimeNanoCPUs(c.cores), c.nanoCPUs);
    // Takes the table's integer instead of the result of the line before, so an error in the
    // rounding cannot hide or cause an error in the formatting.
    EXPECT_EQ(dockerCPUsArgument(c.nanoCPUs), c.argument);
  }
}

// The limit lies between API 1.47 and 1.48, and a version that cannot be parsed counts as an
// engine that does not report priorities.
TEST(DockerSecurityProfile, GatewayPrioritiesTheEngineCanReport) {
  EXPECT_FALSE(engineReportsGatewayPriority("1.41"));
  EXPECT_FALSE(engineReportsGatewayPriority("1.47"));
  EXPECT_TRUE(engineReportsGatewayPriority("1.48"));
  EXPECT_TRUE(engineReportsGatewayPriority("1.51"));
  EXPECT_FALSE(engineReportsGatewayPriority("garbage"));
  std::map<std::string, std::int64_t> intended = {{"ingress", 0}, {"app", -1}};
  EXPECT_EQ(reportableGatewayPriorities(intended, true), intended);
  // The networks stay as keys and only the priorities drop to 0, so app goes from -1 to 0. Losing
  // a key would also lose the expectation that the container is attached to that network.
  EXPECT_EQ(reportableGatewayPriorities(intended, false),
            (std::map<std::string, std::int64_t>{{"ingress", 0}, {"app", 0}}));
}

// Starts from one network that passes and changes a single property per case, so a failing case
// points at one rule. The expected options are empty, which is why one additional driver option is
// enough to be refused.
TEST(DockerSecurityProfile, NetworkProfile) {
  DockerNetworkInspection good;
  good.driver = "bridge";
  good.scope = "local";
  good.internalOnly = true;
  good.ipam.driver = "default";
  good.ipam.configurations = {{"10.1.2.0/24", std::nullopt, "10.1.2.1", std::nullopt}};
  using Change = std::function<void(DockerNetworkInspection&)>;
  const struct {
    const char* name;
    Change change;
    bool passes;
  } cases[] = {
      {"as made", [](auto&) {}, true},
      {"IPv4 off", [](auto& n) { n.enableIPv4 = false; }, false},
      {"not internal", [](auto& n) { n.internalOnly = false; }, false},
      {"IPv6", [](auto& n) { n.enableIPv6 = true; }, false},
      {"extra option", [](auto& n) { n.options["com.docker.network.bridge.name"] = "x"; }, false},
      {"ipam options",
       [](auto& n) {
         n.ipam.options = std::map<std::string, std::string>{{"a", "b"}};
       },
       false},
      {"ipam options empty", [](auto& n) { n.ipam.options.emplace(); }, true},
      {"ip range", [](auto& n) { n.ipam.configurations[0].ipRange = "10.1.2.0/25"; }, false},
      {"no gateway", [](auto& n) { n.ipam.configurations[0].gateway.reset(); }, false},
      {"gateway outside", [](auto& n) { n.ipam.configurations[0].gateway = "10.1.3.1"; }, false},
      {"gateway with prefix", [](auto& n) { n.ipam.configurations[0].gateway = "10.1.2.1/24"; },
       false},
      {"prefix 33", [](auto& n) { n.ipam.configurations[0].subnet = "10.1.2.0/33"; }, false},
      {"two configurations", [](auto& n) { n.ipam.configurations.push_back({}); }, false},
      {"overlay", [](auto& n) { n.driver = "overlay"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one change from leaking into the next.
    auto network = good;
    c.change(network);
    if (c.passes) {
      EXPECT_NO_THROW(validateNetwork(network, {.internalOnly = true, .options = {}}));
    } else {
      EXPECT_THROW(validateNetwork(network, {.internalOnly = true, .options = {}}),
                   corvel::DomainError);
    }
  }
}

// Without a version the result is a legacy record, whose profile is derived from the other fields.
// Proxy names and the secrets volume stay unset, so a test adds just the ones it needs.
DockerDeploymentRecord recordOfVersion(std::optional<std::int64_t> version) {
  DockerDeploymentRecord record;
  record.appId = "app";
  record.providerInstance = "instance";
  record.containerName = "app-container";
  record.imageReference = "tavrin.local/app:1";
  record.networkName = "app-net";
  record.securityProfileVersion = version;
  return record;
}

// A stored version is taken as it is from the known range, and 6 and -1 are refused. A legacy
// record is classified by its contents: nothing to verify without proxy names, 2 once an ingress
// proxy image is named, and 3 when a runtime secrets volume is recorded as well.
TEST(DockerSecurityProfile, ProfileVersionOfARecord) {
  EXPECT_EQ(effectiveSecurityProfileVersion(recordOfVersion(0)), std::nullopt);
  EXPECT_EQ(effectiveSecurityProfileVersion(recordOfVersion(5)), 5);
  EXPECT_THROW(effectiveSecurityProfileVersion(recordOfVersion(6)), corvel::DomainError);
  EXPECT_THROW(effectiveSecurityProfileVersion(recordOfVersion(-1)), corvel::DomainError);
  auto legacy = recordOfVersion(std::nullopt);
  EXPECT_EQ(effectiveSecurityProfileVersion(legacy), std::nullopt);
  legacy.ingressProxyImageReference = "tavrin.local/app:1-ingress";
  EXPECT_EQ(effectiveSecurityProfileVersion(legacy), 2);
  legacy.runtimeSecretsVolumeName = "app-secrets";
  EXPECT_EQ(effectiveSecurityProfileVersion(legacy), 3);

  // Version 0 needs no Docker at all: a client that cannot run proves it.
  SafeSubprocessRunner runner;
  DockerEngineSettings settings;
  settings.clientPath = "/nonexistent/docker";
  DockerCommandRunner unreachable(settings, runner, "/");
  EXPECT_NO_THROW(validateRecordedSecurityProfile(unreachable, recordOfVersion(0), 49153, {}));
  // The message is compared because the unreachable client would raise an error too. Getting the
  // version text shows that the version is judged before the first Docker command.
  try {
    validateRecordedSecurityProfile(unreachable, recordOfVersion(6), 49153, {});
    ADD_FAILURE() << "version 6 passed";
  } catch (const corvel::DomainError& error) {
    EXPECT_EQ(error.message(), "This deployment uses an unsupported Docker security profile.");
  }
}

TEST(DockerSecurityProfile, ImageDeclaredVolumes) {
  DockerImageInspection image;
  image.config.volumes = {{"/data", {}}, {"/cache", {}}, {"/run/tavrin-secrets", {}}};
  // Excluded destinations are removed from the result, so the caller can leave out paths it mounts
  // itself and keep just those where an anonymous volume may appear.
  EXPECT_EQ(imageDeclaredVolumeDestinations(image, {"/data", "/run/tavrin-secrets"}),
            std::set<std::string>{"/cache"});
  // One path for each rule: the root itself, a path that is not absolute, and a path with a
  // control character.
  for (const char* unsafe : {"/", "relative", "/bad\nname"}) {
    auto bad = image;
    bad.config.volumes->emplace(unsafe, DockerImageInspection::EmptyObject{});
    EXPECT_THROW(imageDeclaredVolumeDestinations(bad, {}), DockerRuntimePlanAdapterError) << unsafe;
  }
  auto many = image;
  // The 33 added paths are each valid and join the 3 already declared, so the 36 destinations can
  // fail only on the limit of 32.
  for (int index = 0; index < 33; ++index) {
    many.config.volumes->emplace("/v" + std::to_string(index),
                                 DockerImageInspection::EmptyObject{});
  }
  EXPECT_THROW(imageDeclaredVolumeDestinations(many, {}), DockerRuntimePlanAdapterError);
}

using docker_test::DockerEngineTest;
using docker_test::freeLoopbackPort;

// `docker create` of `name` with every hardening flag the agent gives a container; the caller
// appends its user, mounts, ports, image and command.
std::vector<std::string> hardenedCreateArguments(const std::string& name, const std::string& memory,
                                                 std::int64_t nanoCPUs, const std::string& pids,
                                                 const std::string& shm,
                                                 const std::string& network) {
  // Docker reads the swap limit as memory plus swap, so giving the same value twice leaves no
  // swap. The stop timeout of 15 and the log limits of 10m and 3 repeat the defaults of
  // ExpectedContainerSecurityProfile and must change together with them. Docker treats everything
  // after the image name as the command, so callers have to add further options before the image.
  return {"create",
          "--name",
          name,
          "--init",
          "--read-only",
          "--cap-drop",
          "ALL",
          "--security-opt",
          "no-new-privileges",
          "--memory",
          memory,
          "--memory-swap",
          memory,
          "--cpus",
          dockerCPUsArgument(nanoCPUs),
          "--pids-limit",
          pids,
          "--ulimit",
          "nofile=1024:1024",
          "--shm-size",
          shm,
          "--restart",
          "no",
          "--stop-timeout",
          "15",
          "--log-driver",
          "json-file",
          "--log-opt",
          "max-size=10m",
          "--log-opt",
          "max-file=3",
          "--network",
          network};
}

// --- Against the engine ------------------------------------------------------------------

// A proxy-style container created with every hardening flag the agent uses, published on a
// loopback port, with a read-only secrets volume.
class DockerSecurityProfileEngineTest : public DockerEngineTest {
 protected:
  void SetUp() override {
    DockerEngineTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this test the code
    // below would still run Docker commands.
    if (IsSkipped()) return;
    image_ = busyboxImage();
    profileNetwork_ = docker_test::uniqueName("d3-profile-net");
    volume_ = docker_test::uniqueName("d3-profile-secrets");
    container_ = docker_test::uniqueName("d3-profile");
    port_ = freeLoopbackPort();
    // The names are registered before anything is created, so a failure halfway through does not
    // leave an object that was never registered.
    engine().trackNetwork(profileNetwork_);
    engine().trackVolume(volume_);
    engine().trackContainer(container_);
    docker().runDockerChecked({"network", "create", profileNetwork_}, 60s);
    docker().runDockerChecked({"volume", "create", volume_}, 60s);
    // Engine 20.10 refuses "seccomp=builtin"; the default profile it applies without a
    // seccomp option is the builtin one.
    auto arguments = hardenedCreateArguments(container_, "128m", runtimeNanoCPUs(0.25), "64", "16m",
                                             profileNetwork_);
    arguments.insert(arguments.end(),
                     {"--tmpfs", "/tmp:rw,noexec,nosuid,nodev,size=16m", "--user", "10001:10001",
                      "-p", "127.0.0.1:" + std::to_string(port_) + ":8080", "--mount",
                      "type=volume,source=" + volume_ + ",target=/run/tavrin-secrets,readonly",
                      image_, "/bin/sleep", "300"});
    docker().runDockerChecked(arguments, 60s);
  }

  // Adds to the shared proxy profile the values that differ per run: network, port and volume. The
  // intended priority is already 0, so the expectation is the same whether or not the engine
  // reports priorities.
  ExpectedContainerSecurityProfile expected() const {
    auto profile = proxyContainerSecurityProfile({profileNetwork_});
    profile.publishedHostPort = port_;
    profile.publishedContainerPort = 8080;
    profile.secretsVolumeName = volume_;
    profile.gatewayPriorities =
        reportableGatewayPriorities({{profileNetwork_, 0}}, /*engineReportsPriority=*/false);
    return profile;
  }

  // docker inspect prints an array even for one name, which is why the pointers and indexes used
  // on this document start at element 0.
  Json rawInspection() const {
    auto result = docker().runDockerChecked({"inspect", container_}, 60s);
    return Json::parse(result.standardOutput.begin(), result.standardOutput.end());
  }

  std::string image_, profileNetwork_, volume_, container_;
  int port_ = 0;
};

TEST_F(DockerSecurityProfileEngineTest, HardenedContainerPassesAndOneChangeFailsOneCheck) {
  EXPECT_NO_THROW(validateContainer(inspectContainer(docker(), container_), expected()));

  // Raises the limit from 64 to 100 on the existing container, so exactly one check should fail.
  docker().runDockerChecked({"update", "--pids-limit", "100", container_}, 60s);
  try {
    validateContainer(inspectContainer(docker(), container_), expected());
    ADD_FAILURE() << "the changed container passed";
  } catch (const corvel::DomainError& error) {
    EXPECT_EQ(error.code(), 1803);
    EXPECT_EQ(error.message(),
              "Docker did not preserve Tavrin's required container security profile.");
    EXPECT_EQ(error.failureReason(), "container_profile_mismatch:pids");
    EXPECT_EQ(error.recoverySuggestion(),
              "Restart Docker Desktop and retry. If the failure persists, export the redacted "
              "runtime security report.");
  }

  // Both limits are given together because Docker refuses a memory limit above the current swap
  // limit. The pids change from before is still in place, so three names are expected, in the
  // order of the check table and not in the order of the changes.
  docker().runDockerChecked({"update", "--memory", "256m", "--memory-swap", "256m", container_},
                            60s);
  EXPECT_EQ(joined(containerProfileMismatches(inspectContainer(docker(), container_), expected())),
            "memory,memory_swap,pids");
}

// Edits the inspected JSON instead of the container, which reaches states that docker update
// cannot set, and still passes through the real decoder.
TEST_F(DockerSecurityProfileEngineTest, EachDriftNamesItsCheck) {
  const auto inspected = rawInspection();
  const std::string networks = "/0/NetworkSettings/Networks/" + profileNetwork_;
  // In a JSON pointer "~1" stands for a slash, so 8080~1tcp is the key "8080/tcp", and a final "-"
  // appends to an array. Rows with an empty result fix what is tolerated: any letter case of
  // no-new-privileges, its ":true" form, the builtin seccomp profile, and a port key without
  // bindings. A null SecurityOpt fails just no_new_privileges, since a missing seccomp entry is
  // accepted.
  const struct {
    std::string pointer;
    Json value;
    std::string failed;
  } cases[] = {
      {"/0/HostConfig/CapAdd", Json::array({"NET_ADMIN"}), "cap_add"},
      {"/0/HostConfig/SecurityOpt", Json::array({"NO-NEW-PRIVILEGES"}), ""},
      {"/0/HostConfig/SecurityOpt", Json::array({"no-new-privileges:true", "seccomp=builtin"}), ""},
      {"/0/HostConfig/SecurityOpt", Json::array({"no-new-privileges", "seccomp=unconfined"}),
       "seccomp"},
      {"/0/HostConfig/SecurityOpt", nullptr, "no_new_privileges"},
      {"/0/HostConfig/Privileged", true, "privileged"},
      {"/0/HostConfig/PidMode", "host", "namespaces"},
      {"/0/HostConfig/Init", nullptr, "init"},
      {"/0/HostConfig/Ulimits", Json::parse(R"([{"Name":"NOFILE","Soft":1024,"Hard":2048}])"),
       "nofile_hard"},
      {"/0/HostConfig/PortBindings/8080~1tcp/0/HostIp", "0.0.0.0", "ports"},
      {"/0/HostConfig/PortBindings/9090~1tcp", nullptr, ""},
      {"/0/HostConfig/Mounts/0/ReadOnly", false, "mounts"},
      {"/0/Mounts/-", Json::parse(R"({"Type":"volume","Name":"x","Destination":"/x","RW":true})"),
       "mounts"},
      {networks + "/GwPriority", 5, "gateway_priorities"},
      {"/0/Config/Env/-", "TAVRIN_TRANSPARENT_SUBNET=10.0.0.0/24", ""},  // not checked here
      {"/0/Config/StopTimeout", nullptr, "stop_timeout"},
      {"/0/HostConfig/LogConfig/Config/max-file", "5", "log_maximum_files"},
      {"/0/HostConfig/Dns", Json::array({"10.0.0.2"}), "dns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer + " = " + c.value.dump());
    auto document = inspected;
    // Indexing by pointer creates a missing key, so the GwPriority row also works on an engine
    // that does not report that field.
    document[Json::json_pointer(c.pointer)] = c.value;
    auto inspection = decodeDockerContainerInspections(document.dump()).at(0);
    EXPECT_EQ(joined(containerProfileMismatches(inspection, expected())), c.failed);
  }

  // The egress variables, when checked, must be exactly the expected ones; others do not count.
  auto profile = expected();
  profile.egressEnvironment = std::vector<std::string>{"TAVRIN_EGRESS_POLICY_SHA256=abc"};
  auto document = inspected;
  document[0]["Config"]["Env"] = Json::array({"PATH=/bin", "TAVRIN_EGRESS_POLICY_SHA256=abc"});
  // Captures the document by reference, so every call decodes its current state, including the
  // edits and the reassignment further down.
  auto decoded = [&] { return decodeDockerContainerInspections(document.dump()).at(0); };
  EXPECT_EQ(joined(containerProfileMismatches(decoded(), profile)), "");
  // The same entry passed in the table above, where the profile had no egress environment to
  // compare. PATH stays in the list without causing a failure.
  document[0]["Config"]["Env"].push_back("TAVRIN_TRANSPARENT_SUBNET=10.0.0.0/24");
  EXPECT_EQ(joined(containerProfileMismatches(decoded(), profile)), "egress_environment");

  // An anonymous read-write volume is allowed exactly where the image declares one.
  document = inspected;
  document[0]["Mounts"].push_back(
      Json::parse(R"({"Type":"volume","Name":"0123abcd","Destination":"/cache","RW":true})"));
  profile = expected();
  EXPECT_EQ(joined(containerProfileMismatches(decoded(), profile)), "mounts");
  profile.imageDeclaredVolumeDestinations = {"/cache"};
  EXPECT_EQ(joined(containerProfileMismatches(decoded(), profile)), "");
  // The exemption covers read-write volumes only, so the same volume at a declared destination
  // fails once it is read-only.
  document[0]["Mounts"].back()["RW"] = false;
  EXPECT_EQ(joined(containerProfileMismatches(decoded(), profile)), "mounts");
}

// A whole version 5 deployment made as the agent makes one: three networks, the application
// and its two proxies, each with the hardening flags of its profile.
class DockerRecordedProfileEngineTest : public DockerEngineTest {
 protected:
  void SetUp() override {
    DockerEngineTest::SetUp();
    if (IsSkipped()) return;
    image_ = busyboxImage();
    auto suffix = docker_test::uniqueName("d3");
    record_ = recordOfVersion(5);
    // Only the application network is internal. The ingress network gets
    // publicationNetworkOptions() because the context used here leaves those options absent, and
    // the validation then falls back to the same function.
    record_.networkName = makeNetwork(suffix + "-app", /*internal=*/true, {});
    record_.egressNetworkName = makeNetwork(suffix + "-egress", false, {});
    record_.ingressNetworkName =
        makeNetwork(suffix + "-ingress", false, publicationNetworkOptions());
    record_.imageReference = image_;
    record_.containerName = suffix + "-app";
    record_.ingressProxyContainerName = suffix + "-ingress";
    record_.egressProxyContainerName = suffix + "-egress";
    // The application's expected limits come from the record, so 96 MB and a third of a core have
    // to match the "96m" and runtimeNanoCPUs(1.0 / 3.0) given at creation below.
    record_.resources = {.memoryMB = 96, .cpuCores = 1.0 / 3.0, .diskGB = 1};
    port_ = freeLoopbackPort();

    record_.runtimeSecretsVolumeName = engine().createVolume(suffix + "-secrets");
    // The empty user leaves out the --user flag, so the container keeps the user of its image,
    // while both proxies run as 10001:10001.
    create(record_.containerName, "", "96m", runtimeNanoCPUs(1.0 / 3.0), "256", "64m",
           record_.networkName,
           {"--mount", "type=volume,source=" + *record_.runtimeSecretsVolumeName +
                           ",target=/run/tavrin-secrets,readonly"});
    create(*record_.ingressProxyContainerName, "10001:10001", "128m", 250000000, "64", "16m",
           *record_.ingressNetworkName, {"-p", "127.0.0.1:" + std::to_string(port_) + ":8080"});
    // Each proxy sits on two networks: it is created on one and connected to the other afterwards.
    // The ingress proxy joins publication and application networks, the egress proxy application
    // and egress networks.
    engine().run({"network", "connect", record_.networkName, *record_.ingressProxyContainerName});
    create(*record_.egressProxyContainerName, "10001:10001", "128m", 250000000, "64", "16m",
           record_.networkName, {});
    engine().run(
        {"network", "connect", *record_.egressNetworkName, *record_.egressProxyContainerName});
  }

  std::string makeNetwork(const std::string& name, bool internal,
                          const std::map<std::string, std::string>& options) {
    // Engine 20.10 shows a gateway only when one was given at creation.
    std::uint8_t random[2];
    corvel::randomBytes(random);
    auto prefix = "10." + std::to_string(160 + random[0] % 90) + "." + std::to_string(random[1]);
    std::vector<std::string> arguments = {"--subnet", prefix + ".0/24", "--gateway", prefix + ".1"};
    if (internal) arguments.push_back("--internal");
    for (const auto& [key, value] : options) {
      arguments.insert(arguments.end(), {"--opt", key + "=" + value});
    }
    return engine().createNetwork(name, {}, arguments);
  }

  void create(const std::string& name, const std::string& user, const std::string& memory,
              std::int64_t nanoCPUs, const std::string& pids, const std::string& shm,
              const std::string& network, std::vector<std::string> extra) {
    auto arguments = hardenedCreateArguments(name, memory, nanoCPUs, pids, shm, network);
    if (!user.empty()) arguments.insert(arguments.end(), {"--user", user});
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    // The image and its command come last, after the user and the additional options, because
    // Docker would pass any later flag to the command.
    arguments.insert(arguments.end(), {image_, "/bin/sleep", "300"});
    engine().trackContainer(name);
    engine().run(arguments);
  }

  // With an empty context the engine counts as one that does not report priorities, so 0 is
  // expected on each network. That fits containers created without --gw-priority.
  RecordedSecurityProfileContext context() { return {}; }

  std::string failureOf() {
    try {
      validateRecordedSecurityProfile(docker(), record_, port_, context());
    } catch (const corvel::DomainError& error) {
      // The separating space stays when an error has no failure reason, so expected texts for such
      // errors end with a space. Exceptions of other types are not caught and fail the test.
      return error.message() + " " + error.failureReason().value_or("");
    }
    return "passed";
  }

  std::string image_;
  DockerDeploymentRecord record_;
  int port_ = 0;
};

TEST_F(DockerRecordedProfileEngineTest, RecordedDeploymentPassesUntilOnePropertyDrifts) {
  EXPECT_EQ(failureOf(), "passed");

  auto wrongPort = port_;
  // Here the expectation moves and the container stays: the validation is told a host port one
  // higher than the published one.
  port_ = wrongPort + 1;
  EXPECT_EQ(failureOf(),
            "Docker did not preserve Tavrin's required container security profile. "
            "container_profile_mismatch:ports");
  port_ = wrongPort;

  // Half a core is stored as 500000000 instead of the recorded 333333333. This is not undone, so
  // the cpu name shows up again in the next expectation.
  engine().run({"update", "--cpus", "0.5", record_.containerName});
  EXPECT_EQ(failureOf(),
            "Docker did not preserve Tavrin's required container security profile. "
            "container_profile_mismatch:cpu");

  auto secrets = record_.runtimeSecretsVolumeName;
  record_.runtimeSecretsVolumeName.reset();  // the container still mounts it
  EXPECT_EQ(failureOf(),
            "Docker did not preserve Tavrin's required container security profile. "
            "container_profile_mismatch:mounts,cpu");
  record_.runtimeSecretsVolumeName = secrets;

  // The cpu drift still exists at this point, yet the answer is the demand to redeploy, so a
  // record without its ingress network is refused before its containers are compared.
  record_.ingressNetworkName.reset();
  EXPECT_EQ(failureOf(), "This retired local deployment must be redeployed through Docker. ");
}

TEST_F(DockerRecordedProfileEngineTest, NetworksAreCheckedBeforeContainers) {
  // The swap breaks the containers' expected network membership as well. Getting the network
  // message therefore shows which check runs first.
  record_.egressNetworkName.swap(record_.ingressNetworkName);  // the egress one has options
  EXPECT_EQ(failureOf(), "Docker did not preserve Tavrin's required network security profile. ");
}

}  // namespace
}  // namespace tavrin
