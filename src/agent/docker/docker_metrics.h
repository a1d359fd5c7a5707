// One snapshot of Docker's statistics for an app container, parsed into the metrics record the
// desktop and the command-line tool show. Nothing is cached.
#pragma once

#include <optional>
#include <string>

#include "agent/docker/docker_command.h"
#include "agent/docker/docker_deployment_record.h"
#include "shared/agent/logs_metrics.h"
#include "shared/foundation/json.h"

namespace tavrin {

/// The row `docker stats --format '{{json .}}'` prints; keys beyond these are ignored.
struct DockerStatsRow {
  std::optional<std::string> CPUPerc;
  std::optional<std::string> MemPerc;
  std::optional<std::string> MemUsage;
  std::optional<std::string> NetIO;
  std::optional<std::string> BlockIO;
  std::optional<std::string> PIDs;
};

void from_json(const corvel::Json& in, DockerStatsRow& row);

/// Each value parsed on its own: one that does not parse is absent, the others stay.
corvel::RuntimeMetricsResult runtimeMetrics(const DockerStatsRow& row);

/// Runs `docker stats --no-stream` for the container (60 s, 1 MiB) and parses its row. A
/// runner error passes on; a non-zero exit is dockerFailure; output that is not one JSON
/// object throws corvel::JsonDecodeError.
corvel::RuntimeMetricsResult containerMetrics(const DockerCommandRunner& docker,
                                              const std::string& containerName);

/// The metrics of a recorded deployment's application container, once every Docker object of
/// the record is proved the agent's own (missing objects not allowed).
corvel::RuntimeMetricsResult deploymentMetrics(const DockerCommandRunner& docker,
                                               const DockerDeploymentRecord& record);

}  // namespace tavrin
