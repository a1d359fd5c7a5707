// Shared by the task files of this folder; never included from outside it.
#pragma once

#include <string>

#include "agent/docker/docker_foundation.h"

namespace tavrin::docker_task_detail {

/// The engine's API version: the one the last foundation check learnt, else asked of the engine.
std::string engineAPIVersion(DockerRuntimeController& controller);

/// "running", "paused" and "restarting": a container that may still be doing work.
bool isRunningLikeState(std::string_view state);

/// A deployment whose layout carries a secrets volume, with a safe volume name; else
/// policyViolation (1404) "This retired local deployment must be redeployed through Docker.".
std::string currentRuntimeSecretsVolume(const DockerDeploymentRecord& record);

// The start gates of a task and of a release-task candidate. Both SQLite writer gates run in
// order; a refusal throws. The fence stops a SQLite writer and records it as stopped.
void authorizeTaskWriterStart(DockerRuntimeController& controller,
                              const DockerDeploymentRecord& record);
void fenceTaskWriter(DockerRuntimeController& controller, const DockerDeploymentRecord& record);
/// Unpauses or starts the container unless it runs; a non-zero exit is the Docker failure.
void startTaskCandidateContainer(DockerRuntimeController& controller, const std::string& name);

}  // namespace tavrin::docker_task_detail
