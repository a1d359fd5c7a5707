// The journal's record of prepared artifacts: images built ahead of a deployment, kept so that a
// retried preparation gets the artifact already made and a later deployment can find it and
// record that it consumed it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "shared/plan/prepared_artifact.h"

namespace tavrin {

/// One `prepared_artifacts_v2` row as callers see it. Every read revalidates the stored artifact
/// (without the expiry test) and compares it with its own columns.
struct RuntimePreparedArtifactJournalRecordV2 {
  corvel::RuntimePreparedArtifactV2 artifact;
  std::string idempotencyKey;
  std::string requestHash;
  std::optional<std::chrono::system_clock::time_point> consumedAt;  // first consumption only

  bool operator==(const RuntimePreparedArtifactJournalRecordV2&) const = default;
};

}  // namespace tavrin
