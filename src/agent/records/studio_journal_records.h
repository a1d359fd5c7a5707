// The journal's view of one studio operation: the descriptor clients see plus what only the
// journal keeps (kind, idempotency key, request hash, cancellation flag, result count). Built
// from a row of database_studio_operations_v1 on the queue and returned by value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/records/journal_records.h"  // RuntimeStudioOperationKindV1
#include "shared/studio/studio_contracts.h"

namespace tavrin {

struct RuntimeStudioOperationJournalRecordV1 {
  /// Its error code is absent for a stored category that is NULL or unknown; its safe message is
  /// always absent.
  corvel::StudioOperationDescriptorV1 descriptor;
  RuntimeStudioOperationKindV1 kind = RuntimeStudioOperationKindV1::schema;
  std::optional<std::string> idempotencyKey = std::nullopt;
  std::string requestHash;
  bool cancellationRequested = false;
  /// Results the operation has reported; never negative.
  std::int64_t safeResultCount = 0;

  friend bool operator==(const RuntimeStudioOperationJournalRecordV1&,
                         const RuntimeStudioOperationJournalRecordV1&) = default;
};

}  // namespace tavrin
