// Shared by the task files of this folder; never included from outside it.
#pragma once

#include <string>

#include "agent/docker/docker_deployment_record.h"

namespace tavrin::docker_task_detail {

/// A deployment whose layout carries a secrets volume, with a safe volume name; else
/// policyViolation (1404) "This retired local deployment must be redeployed through Docker.".
std::string currentRuntimeSecretsVolume(const DockerDeploymentRecord& record);

}  // namespace tavrin::docker_task_detail
