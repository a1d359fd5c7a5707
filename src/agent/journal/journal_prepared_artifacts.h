// The journal's bound on the prepared artifacts it keeps (prepared_artifact_journal_records.h).
#pragma once

#include <cstddef>

#include "agent/records/prepared_artifact_journal_records.h"

namespace tavrin {

/// The largest stored artifact document (the table refuses more as well).
inline constexpr std::size_t kPreparedArtifactMaximumBlobBytes = 196608;

}  // namespace tavrin
