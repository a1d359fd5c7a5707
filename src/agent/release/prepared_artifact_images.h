// The removal of a prepared artifact's image once a deployment consumed the artifact: the
// deployment built its own image, and the prepared one would otherwise stay behind unused.
#pragma once

#include "agent/docker/docker_foundation.h"
#include "agent/executor/prepared_artifact_images.h"

namespace tavrin {

class DockerPreparedArtifactImageRemover final : public RuntimePreparedArtifactImageRemoving {
 public:
  /// `controller` is borrowed and must outlive the remover.
  explicit DockerPreparedArtifactImageRemover(DockerRuntimeController& controller)
      : controller_(controller) {}

  /// Removes the preparation's tag only when it still names the artifact's digest and carries
  /// the preparation's labels; the image goes with it unless a container uses it or another tag
  /// names it. A missing image and an image in use are no failure.
  void removePreparedArtifactImage(const corvel::RuntimePreparedArtifactV2& artifact) override;

 private:
  DockerRuntimeController& controller_;
};

}  // namespace tavrin
