/*
 * Checks the metrics parser on fixed JSON rows and then on a live container. The parser tests
 * share a helper that decodes and converts a row just as the production path does, without Docker.
 * The engine test starts a container with a known memory limit, measures it, and then checks two
 * refusals: a container with no proof of ownership and a name that does not exist.
 */
#include "agent/docker/docker_metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/docker/docker_engine_test_support.h"

namespace tavrin {
namespace {

corvel::RuntimeMetricsResult metricsOf(const char* row) {
  return runtimeMetrics(corvel::corvelDecode<DockerStatsRow>(row));
}

TEST(DockerMetrics, ParsesEachValueOnItsOwn) {
  // The spaces around 1.25% must be trimmed, and the unread keys Name and ID must not disturb the
  // decoding.
  auto full =
      metricsOf(R"({"CPUPerc":"0.00%","MemPerc":" 1.25% ","MemUsage":"12.5MiB / 7.65GiB",)"
                R"("NetIO":"1.2kB / 0B","BlockIO":"0B / 0B","PIDs":"3","Name":"app","ID":"abc"})");
  EXPECT_EQ(full, (corvel::RuntimeMetricsResult{.cpuPercent = 0.0,
                                                .memoryPercent = 1.25,
                                                .memoryUsage = "12.5MiB",
                                                .memoryLimit = "7.65GiB",
                                                .networkIO = "1.2kB / 0B",
                                                .blockIO = "0B / 0B",
                                                .pids = 3}));

  // Three values fail in different fields, yet the memory usage survives; without " / " it has no
  // limit beside it.
  auto partial =
      metricsOf(R"({"CPUPerc":"--","MemPerc":"1.5x%","MemUsage":"12.5MiB","PIDs":"--"})");
  EXPECT_EQ(partial, (corvel::RuntimeMetricsResult{.memoryUsage = "12.5MiB"}));

  // A leading plus is accepted. A bare "%" is empty after trimming and must not stop PIDs from
  // being read.
  EXPECT_EQ(metricsOf(R"({"PIDs":"+7","CPUPerc":"%"})").pids, 7);
  EXPECT_EQ(metricsOf("{}"), corvel::RuntimeMetricsResult{});
}

TEST(DockerMetrics, OutputThatIsNotOneObjectFailsToDecode) {
  // In turn: no JSON at all, JSON that is not an object, and an object whose value is a number
  // where a string is required.
  for (const char* output : {"", "[]", R"({"PIDs": 3})"}) {
    EXPECT_THROW(metricsOf(output), corvel::JsonDecodeError) << output;
  }
}

using DockerMetricsEngineTest = docker_test::DockerEngineTest;

// --- Against the engine ------------------------------------------------------------------

TEST_F(DockerMetricsEngineTest, MetricsOfARunningContainer) {
  auto image = busyboxImage();
  auto name = docker_test::uniqueName("d3-metrics");
  // Registered before the start, so the name is already tracked if the run command throws.
  engine().trackContainer(name);
  // The sleep keeps the container running while it is sampled, and the 64m limit gives a
  // memoryLimit that can be compared exactly.
  docker().runDockerChecked({"run", "-d", "--network", network(), "--name", name, "--memory", "64m",
                             image, "/bin/sleep", "300"},
                            std::chrono::seconds(60));
  auto metrics = containerMetrics(docker(), name);
  // An assertion, because the next line dereferences the value.
  ASSERT_TRUE(metrics.cpuPercent);
  EXPECT_GE(*metrics.cpuPercent, 0.0);
  EXPECT_TRUE(metrics.memoryPercent);
  EXPECT_TRUE(metrics.memoryUsage);
  EXPECT_EQ(metrics.memoryLimit, "64MiB");
  EXPECT_TRUE(metrics.networkIO);
  EXPECT_TRUE(metrics.blockIO);
  EXPECT_GE(metrics.pids.value_or(0), 1);

  // A container whose ownership the labels cannot prove is not measured.
  DockerDeploymentRecord record;
  record.workspaceId = "workspace";
  record.appId = "app";
  record.versionId = "v1";
  record.providerInstance = name;
  record.containerName = name;
  record.imageReference = image;
  record.networkName = network();
  record.securityProfileVersion = 1;
  // The container was started without labels, so the ownership check throws although the record's
  // names match it.
  EXPECT_THROW((void)deploymentMetrics(docker(), record), corvel::DomainError);

  try {
    (void)containerMetrics(docker(), name + "-missing");
    ADD_FAILURE() << "measured a missing container";
  } catch (const corvel::DomainError& error) {
    // The code of a failed docker command: stats exits non-zero for an unknown name.
    EXPECT_EQ(error.code(), 1503);
  }
}

}  // namespace
}  // namespace tavrin
