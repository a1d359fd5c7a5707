// The temporary local connections the journal hands out: a ready connection to a managed
// PostgreSQL database on the loopback address, and one that expired and still has to be closed.
// Built from journal rows on the queue and returned by value; neither is serialized.
#pragma once

#include <cstdint>
#include <string>

#include "shared/database/database_operations_v2.h"
#include "shared/database/database_resources.h"
#include "shared/foundation/json.h"

namespace tavrin {

/// A ready temporary connection on 127.0.0.1 with the database it reaches.
struct RuntimeDatabaseTemporaryConnectionSnapshotV2 {
  corvel::RuntimeDatabaseResourceSpecV2 database;
  std::string localConnectionId;
  std::uint16_t port = 0;
  std::uint64_t credentialGeneration = 0;
  corvel::Timestamp expiresAt;

  bool operator==(const RuntimeDatabaseTemporaryConnectionSnapshotV2&) const = default;
};

/// A connection past its expiry whose relay must be removed before it is recorded closed.
struct RuntimeDatabaseExpiredTemporaryConnectionV2 {
  corvel::RuntimeDatabaseResourceSpecV2 database;
  std::string localConnectionId;
  std::uint64_t credentialGeneration = 0;
  corvel::Timestamp expiresAt;

  bool operator==(const RuntimeDatabaseExpiredTemporaryConnectionV2&) const = default;
};

}  // namespace tavrin
