// What a deployment that consumed a prepared artifact asks of the runtime afterwards: the removal
// of the artifact's own image, so that a deployment leaves no second image of the application
// behind. Header-only so that the Docker layer can implement it without the executor.
#pragma once

#include "shared/plan/prepared_artifact.h"

namespace tavrin {

class RuntimePreparedArtifactImageRemoving {
 public:
  virtual ~RuntimePreparedArtifactImageRemoving() = default;
  /// Removes the image that the preparation of `artifact` built, unless a container uses it or it
  /// is gone already. Throws when the runtime cannot be asked or refuses for another reason.
  virtual void removePreparedArtifactImage(const corvel::RuntimePreparedArtifactV2& artifact) = 0;
};

}  // namespace tavrin
