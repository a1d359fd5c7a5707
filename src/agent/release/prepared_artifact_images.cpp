/*
 * Removes the image tag that a preparation left behind. The tag's name and labels are derived
 * again from the artifact, then the labels and the image id are checked before the removal runs.
 * An image that is gone, changed or still in use ends the call quietly; other failures of the
 * removal throw.
 */
#include "agent/release/prepared_artifact_images.h"

#include <chrono>
#include <string>
#include <vector>

#include "agent/docker/docker_command.h"
#include "agent/docker/docker_release_support.h"
#include "agent/release/release_objects.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Docker's answers when the image is still wanted: a container uses it, or it is referred to
// otherwise.
const std::vector<std::string> kImageInUseMarkers = {"conflict", "in use", "is using",
                                                     "being used"};

}  // namespace

void DockerPreparedArtifactImageRemover::removePreparedArtifactImage(
    const corvel::RuntimePreparedArtifactV2& artifact) {
  // The context the preparation built under: its image's name and labels come from it.
  const RuntimePlanExecutionContext context{.operationId = artifact.operationId,
                                            .idempotencyKey = artifact.preparedArtifactId,
                                            .plan = artifact.plan,
                                            .planHash = artifact.planHash,
                                            .generation = artifact.generation,
                                            .runtimeInstanceId = artifact.runtimeInstanceId};
  const std::string reference = runtimePlanObjectNames(context).artifactImage;
  const DockerCommandRunner& docker = controller_.docker();
  // The expected labels go with the query because the name alone does not prove that the image
  // belongs to this preparation.
  if (!runtimePlanObjectExists(
          docker, {"image", "inspect", "--format", "{{json .Config.Labels}}", "--", reference},
          runtimePlanLabels(context), DockerMissingMarkers::kImage)) {
    // Nothing is left to do, so repeating the removal is harmless.
    return;
  }
  const SubprocessResult inspected =
      docker.runDockerChecked({"image", "inspect", "--format", "{{.Id}}", "--", reference}, 30s);
  // The tag may have moved to another image since the preparation; that image is not this
  // artifact's and stays.
  if (dockerOutputText(inspected.standardOutput) != artifact.ociDigest) return;

  // Uses run, not the checked call, because a failing status still has to be sorted into harmless
  // and real failures below.
  const SubprocessResult removed = docker.run(docker.dockerRequest(
      {"image", "rm", "--", reference}, 60s, DockerCommandRunner::kDefaultCaptureBytes));
  // The missing-image answer counts as success too: the image may vanish between the inspection
  // and this command.
  if (removed.status == 0 ||
      DockerCommandRunner::answerNamesMissingObject(removed, DockerMissingMarkers::kImage) ||
      DockerCommandRunner::answerNamesMissingObject(removed, kImageInUseMarkers)) {
    return;
  }
  throw DockerCommandRunner::dockerFailure(removed);
}

}  // namespace tavrin
