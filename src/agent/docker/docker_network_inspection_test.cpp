/*
 * Checks the strict network decoder on hand-made JSON and then the full inspection against a real
 * network. The JSON tests build on one template whose IPAM part can be swapped, so that a case can
 * differ in a single spot. Failure cases compare both the kind of error and the key path it names.
 * The engine test creates a network with a chosen subnet and expects the same values back, then
 * asks for a network that does not exist.
 */
#include "agent/docker/docker_network_inspection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "agent/docker/docker_engine_test_support.h"
#include "agent/docker/docker_inspection.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using docker_test::DockerTestEngine;
using docker_test::uniqueName;

// One network as Engine 20.10 prints it, with `ipam` and `extra` spliced in.
std::string networkJson(std::string_view ipam, std::string_view extra = "") {
  // `ipam` is a complete JSON value, while `extra` follows it inside the same object and so must
  // begin with a comma. Name, Id, Containers and Labels are there to show that unread keys are
  // ignored.
  return std::string(R"([{"Name": "n", "Id": "abc", "Driver": "bridge", "Scope": "local",
      "Internal": true, "EnableIPv6": false, "Ingress": false, "ConfigOnly": false,
      "Containers": {}, "Labels": null, "Options": {"k": "v"}, "IPAM": )") +
         std::string(ipam) + std::string(extra) + "}]";
}

// The null Options and the missing IPRange and AuxiliaryAddresses exercise both ways an optional
// field can be empty.
constexpr std::string_view kIPAM =
    R"({"Driver": "default", "Options": null, "Config": [{"Subnet": "10.9.0.0/24", "Gateway": "10.9.0.1"}]})";

TEST(DockerNetworkInspection, DecodesTheEngineShape) {
  const auto networks = decodeDockerNetworkInspections(networkJson(kIPAM));
  // Stops the test here on a wrong count, since the next line indexes the vector.
  ASSERT_EQ(networks.size(), 1u);
  const auto& network = networks[0];
  EXPECT_EQ(network.driver, "bridge");
  EXPECT_TRUE(network.internalOnly);
  EXPECT_TRUE(network.enableIPv4);  // the key is absent on this engine
  EXPECT_EQ(network.options, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_FALSE(network.ipam.options);
  ASSERT_EQ(network.ipam.configurations.size(), 1u);
  EXPECT_EQ(network.ipam.configurations[0].subnet, "10.9.0.0/24");
  EXPECT_EQ(network.ipam.configurations[0].gateway, "10.9.0.1");
  EXPECT_FALSE(network.ipam.configurations[0].ipRange);
  EXPECT_FALSE(network.ipam.configurations[0].auxiliaryAddresses);

  // An explicit false must win over the default of true.
  EXPECT_FALSE(
      decodeDockerNetworkInspections(networkJson(kIPAM, R"(, "EnableIPv4": false)"))[0].enableIPv4);
  // No networks is a valid answer for the decoder; inspectNetwork is what turns it into an error.
  EXPECT_TRUE(decodeDockerNetworkInspections("[]").empty());
}

TEST(DockerNetworkInspection, DecodingFailuresNameTheirPath) {
  // Paths join keys with dots and write an array position as "Index n", so "Index
  // 0.IPAM.Config.Index 0.Subnet" is the subnet of the first configuration of the first network.
  struct Case {
    std::string json;
    DockerInspectionDecodeFailure kind;
    std::string path;
  };
  // Written out in full because the template above always includes the network's own Options, the
  // key that has to be missing here.
  const std::string noOptions = R"([{"Driver": "bridge", "Scope": "local", "Internal": true,
      "EnableIPv6": false, "Ingress": false, "ConfigOnly": false, "IPAM": {"Driver": "default", "Config": []}}])";
  // Each entry has one fault, so the expected path is unambiguous. The last two fail at the root,
  // a wrong outer type and broken JSON, and therefore have an empty path.
  const std::vector<Case> cases = {
      {noOptions, DockerInspectionDecodeFailure::missingKey, "Index 0.Options"},
      {networkJson(R"({"Driver": "default", "Config": null})"),
       DockerInspectionDecodeFailure::nullValue, "Index 0.IPAM.Config"},
      {networkJson(R"({"Driver": "default", "Config": [{"Subnet": 5}]})"),
       DockerInspectionDecodeFailure::typeMismatch, "Index 0.IPAM.Config.Index 0.Subnet"},
      {networkJson(R"({"Driver": "default", "Config": [], "Options": {"a": 1}})"),
       DockerInspectionDecodeFailure::typeMismatch, "Index 0.IPAM.Options.a"},
      {networkJson(kIPAM, R"(, "EnableIPv4": "yes")"), DockerInspectionDecodeFailure::typeMismatch,
       "Index 0.EnableIPv4"},
      {networkJson("null"), DockerInspectionDecodeFailure::nullValue, "Index 0.IPAM"},
      {"{}", DockerInspectionDecodeFailure::typeMismatch, ""},
      {"[", DockerInspectionDecodeFailure::invalidData, ""},
  };
  for (const auto& testCase : cases) {
    // Caught by hand, because the kind and path of the error are compared as well as its type.
    try {
      (void)decodeDockerNetworkInspections(testCase.json);
      ADD_FAILURE() << "decoded: " << testCase.json;
    } catch (const DockerInspectionDecodeError& error) {
      EXPECT_EQ(error.kind(), testCase.kind) << testCase.json;
      EXPECT_EQ(error.pathText(), testCase.path) << testCase.json;
    }
  }
}

TEST(DockerNetworkInspection, RealNetwork) {
  TAVRIN_REQUIRE_TEST_DOCKER_ENGINE();
  DockerTestEngine engine;
  // A random block; tests running beside this one on the engine hold networks of their own, so
  // a block that overlaps one of them is given up for another.
  std::string subnet;
  std::string gateway;
  std::string name;
  // Runs until a network has been created, with a new block and a new name each time; the eighth
  // failure is passed on, so an engine that refuses for another reason cannot keep the loop going.
  for (int attempt = 1; name.empty(); ++attempt) {
    std::uint8_t random[2];
    corvel::randomBytes(random);
    const std::string prefix = "172.31." + std::to_string(random[0]) + ".";
    // A /29 block holds 8 addresses and must start at a multiple of 8, so the low three bits are
    // cleared: 77 becomes 72, giving .72/29 with the gateway at .73.
    subnet = prefix + std::to_string(random[1] & 0xF8) + "/29";
    gateway = prefix + std::to_string((random[1] & 0xF8) + 1);
    try {
      name = engine.createNetwork(uniqueName("tavrin-netinspect"), {},
                                  {"--internal", "--subnet", subnet, "--gateway", gateway, "--opt",
                                   "com.docker.network.bridge.enable_icc=false"});
    } catch (const std::exception&) {
      if (attempt == 8) throw;
    }
  }
  const auto network = inspectNetwork(engine.docker(), name);
  EXPECT_EQ(network.driver, "bridge");
  EXPECT_EQ(network.scope, "local");
  EXPECT_TRUE(network.internalOnly);
  EXPECT_TRUE(network.enableIPv4);
  // The option comes back as text, as it was given, not as a JSON boolean.
  EXPECT_EQ(network.options.at("com.docker.network.bridge.enable_icc"), "false");
  ASSERT_EQ(network.ipam.configurations.size(), 1u);
  // Both addresses were chosen by the test, so they can be compared exactly with what the engine
  // reports.
  EXPECT_EQ(network.ipam.configurations[0].subnet, subnet);
  EXPECT_EQ(network.ipam.configurations[0].gateway, gateway);

  try {
    (void)inspectNetwork(engine.docker(), uniqueName("tavrin-absent"));
    ADD_FAILURE() << "a missing network was inspected";
  } catch (const corvel::DomainError& error) {
    // A missing network is a failed docker command, so it carries the general Docker failure and
    // not the error for an empty array.
    EXPECT_EQ(error.code(), 1503);
    EXPECT_EQ(error.message(), "Docker Desktop could not complete the Tavrin operation.");
  }
}

}  // namespace
}  // namespace tavrin
