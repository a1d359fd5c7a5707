/*
 * Checks the port, address and error rules on plain values first, then runs the same queries
 * against a real container. Failures are compared as a single text of code and message, obtained
 * through errorOf. The tables list accepted and refused inputs side by side, and a row without a
 * port is one that must throw. Only the last test needs a Docker engine.
 */
#include "agent/docker/docker_inspection_queries.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agent/docker/docker_engine_test_support.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using Json = nlohmann::json;
using docker_test::errorOf;

// Each expected text is the numeric code, a space and the message, so a change to either one fails
// the tests. The port failures carry 1802 and drift carries 1404, which keeps the two kinds apart.
const std::string kNotPublished =
    "1802 Docker did not publish the app on an agent-issued loopback port.";
const std::string kNotRetained = "1802 Docker did not retain the agent-issued loopback port.";
const std::string kDrift =
    "1404 The runtime candidate no longer matches its recorded security profile.";

TEST(DockerPublishedPort, AcceptsOnlyOneLoopbackBindingInRange) {
  // A row with `port` set must return that number; otherwise the call must throw `error`.
  // `expected` is the port the caller already knows, so 49154 passes when nothing is expected and
  // is drift when 49153 is.
  const struct {
    const char* answer;
    std::optional<std::int64_t> expected;
    std::optional<std::int64_t> port;
    std::string error;
  } cases[] = {
      {"127.0.0.1:49153", std::nullopt, 49153, ""},
      {"127.0.0.1:+49153", std::nullopt, 49153, ""},
      {"127.0.0.1:1024", 1024, 1024, ""},
      {"127.0.0.1:65535", std::nullopt, 65535, ""},
      {"0.0.0.0:49153", std::nullopt, std::nullopt, kNotPublished},
      {"127.0.0.1:80", 80, std::nullopt, kNotPublished},  // range before drift
      {"127.0.0.1:65536", std::nullopt, std::nullopt, kNotPublished},
      {"127.0.0.1:99999999999999999999", std::nullopt, std::nullopt, kNotPublished},
      {"127.0.0.1:-49153", std::nullopt, std::nullopt, kNotPublished},
      {"127.0.0.1:", std::nullopt, std::nullopt, kNotPublished},
      {"127.0.0.1:49153\n[::1]:49153", std::nullopt, std::nullopt, kNotPublished},
      {"127.0.0.1:49154", 49153, std::nullopt, kDrift},
      {"127.0.0.1:49154", std::nullopt, 49154, ""},
  };
  for (const auto& c : cases) {
    // Names the failing row by its answer, since all rows share the same assertion lines.
    SCOPED_TRACE(c.answer);
    if (c.port) {
      EXPECT_EQ(publishedPortFromAnswer(c.answer, c.expected), *c.port);
    } else {
      EXPECT_EQ(errorOf([&] { (void)publishedPortFromAnswer(c.answer, c.expected); }), c.error);
    }
  }
}

TEST(DockerConfiguredLoopbackPort, AcceptsExactlyOneLoopbackBindingOfTheOnePort) {
  // Builds the record directly, without the decoder, so these rows test only the binding rules.
  // Each binding is a short pair of host address and host port, in the field order of PortBinding.
  auto inspectionWith = [](const char* portBindings) {
    DockerContainerInspection inspection;
    auto bindings = Json::parse(portBindings);
    std::map<std::string, std::optional<std::vector<DockerContainerInspection::PortBinding>>> map;
    for (const auto& [key, value] : bindings.items()) {
      // A null keeps its key with no list, the same shape the decoder gives for a null binding.
      if (value.is_null()) {
        map.emplace(key, std::nullopt);
        continue;
      }
      std::vector<DockerContainerInspection::PortBinding> list;
      for (const auto& binding : value) list.push_back({binding[0], binding[1]});
      map.emplace(key, list);
    }
    inspection.hostConfiguration.portBindings = map;
    return inspection;
  };
  // The second row shows that a null "9000/tcp" is ignored, while the seventh, where that port has
  // a binding, is refused. "1023" lies one below the lowest accepted port.
  const struct {
    const char* bindings;
    std::optional<std::int64_t> port;
  } cases[] = {
      {R"({"8080/tcp": [["127.0.0.1", "49153"]]})", 49153},
      {R"({"8080/tcp": [["127.0.0.1", "+49153"]], "9000/tcp": null})", 49153},
      {R"({"8080/tcp": [["0.0.0.0", "49153"]]})", std::nullopt},
      {R"({"8080/tcp": [["", "49153"]]})", std::nullopt},
      {R"({"8080/tcp": [["127.0.0.1", "49153 "]]})", std::nullopt},  // not trimmed
      {R"({"8080/tcp": [["127.0.0.1", "49153"], ["127.0.0.1", "49154"]]})", std::nullopt},
      {R"({"8080/tcp": [["127.0.0.1", "49153"]], "9000/tcp": [["127.0.0.1", "49155"]]})",
       std::nullopt},
      {R"({"8080/tcp": [["127.0.0.1", "1023"]]})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bindings);
    auto inspection = inspectionWith(c.bindings);
    if (c.port) {
      EXPECT_EQ(configuredLoopbackPort(inspection, kApplicationContainerPort), *c.port);
    } else {
      EXPECT_EQ(errorOf([&] { (void)configuredLoopbackPort(inspection, 8080); }), kNotRetained);
    }
  }
}

TEST(DockerIPv4Address, ReadsExactlyDottedQuads) {
  // The first octet lands in the top eight bits: (10 << 24) | 1 is 167772161.
  EXPECT_EQ(ipv4Address("10.0.0.1"), (10u << 24) | 1u);
  EXPECT_EQ(ipv4Address("255.255.255.255"), 0xFFFFFFFFu);
  // In turn: too few parts, an octet above 255, empty text, a trailing space and an IPv6 address.
  for (const char* text : {"10.0.0", "256.0.0.1", "", "10.0.0.1 ", "::1"}) {
    EXPECT_FALSE(ipv4Address(text)) << text;
  }
}

TEST(DockerAdapterError, CarriesTheCodeAndMessageOfItsCase) {
  DockerRuntimePlanAdapterError error(
      DockerRuntimePlanAdapterError::Case::datastoreActivationRequired);
  // candidateUnavailable has the same code, so the message check is what proves the right row was
  // chosen.
  EXPECT_EQ(error.code(), 1313);
  EXPECT_EQ(error.message(),
            "The datastore requires an activation-time writer transition before this candidate "
            "can run.");
  EXPECT_FALSE(error.failureReason());
}

using DockerInspectionQueriesEngineTest = docker_test::DockerEngineTest;
using docker_test::freeLoopbackPort;

// --- Against the engine ------------------------------------------------------------------

TEST_F(DockerInspectionQueriesEngineTest, StateHealthAndPublishedPortOfARealContainer) {
  auto image = busyboxImage();
  auto name = docker_test::uniqueName("d3-queries");
  auto port = freeLoopbackPort();
  // The name is tracked before the container exists, so it is on record even if the run below
  // throws after creating it.
  engine().trackContainer(name);
  // Detached, so the call returns while the container runs on; the sleep keeps it alive for the
  // checks. Nothing listens on 8080, as the queries need only the mapping.
  docker().runDockerChecked(
      {"run", "-d", "--network", network(), "--name", name, "-p",
       "127.0.0.1:" + std::to_string(port) + ":8080", image, "/bin/sleep", "300"},
      std::chrono::seconds(60));

  EXPECT_EQ(containerState(docker(), name), "running");
  EXPECT_EQ(containerHealthState(docker(), name), "running");  // no health check
  EXPECT_EQ(publishedPort(docker(), name, 8080), port);
  EXPECT_EQ(publishedPort(docker(), name, 8080, port), port);
  // The published port itself is valid, so the wrong expectation alone causes the error.
  EXPECT_EQ(errorOf([&] { (void)publishedPort(docker(), name, 8080, port + 1); }), kDrift);
  // The configured port must agree with the live one checked above.
  EXPECT_EQ(configuredLoopbackPort(docker(), name, 8080), port);

  auto inspection = inspectContainer(docker(), name);
  EXPECT_TRUE(inspection.networkConfiguration.networks.contains(network()));
  auto imageInspection = inspectImage(docker(), image);
  EXPECT_TRUE(imageInspection.id.starts_with("sha256:"));
  EXPECT_EQ(imageInspection.operatingSystem, "linux");

  try {
    (void)inspectContainer(docker(), name + "-missing");
    ADD_FAILURE() << "inspected a missing container";
  } catch (const corvel::DomainError& error) {
    // The client fails before there is anything to decode, so the code is the runner's 1503 and
    // not the 1803 of a decode failure. Docker's own words arrive in the failure reason.
    EXPECT_EQ(error.code(), 1503);
    EXPECT_NE(error.failureReason().value_or("").find("No such"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrin
