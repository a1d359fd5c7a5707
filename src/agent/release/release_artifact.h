// The artifact side of the release execution: the base-image catalog it builds on and the
// violation codes of a built image.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/deploy/managed_build_catalog.h"
#include "agent/docker/docker_foundation.h"
#include "agent/docker/docker_image_build.h"
#include "agent/docker/docker_inspection.h"
#include "agent/records/database_plan_activation_records.h"

namespace tavrin {

/// The controller's catalog, else the build flavour's own.
std::shared_ptr<const ManagedBuildCatalogProviding> runtimePlanCatalog(
    const DockerRuntimeController& controller);

/// The inspection codes of `image` as the artifact of `context` (docs/release-execution.md),
/// ascending. Pure.
std::vector<std::string> runtimePlanArtifactViolations(const DockerImageInspection& image,
                                                       const RuntimePlanExecutionContext& context,
                                                       const RuntimePlanBuildArtifact& artifact,
                                                       const DockerImagePlatform& platform);

}  // namespace tavrin
