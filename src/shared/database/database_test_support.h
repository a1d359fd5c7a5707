// Valid database attachments for the tests of the records that carry them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "shared/database/database_attachment.h"

namespace corvel::test {

/// A managed SQLite attachment of `runtimeApplicationId` that passes validation: owner access,
/// revision and credential generation 1, its file under the mount directory.
inline RuntimeDatabaseAttachmentV2 sqliteAttachment(
    std::string databaseId, std::string attachmentId, std::string runtimeApplicationId,
    std::vector<RuntimeDatabaseEnvironmentBindingV2> environment = {},
    std::string sqlitePath = "/data/tavrin-databases/app.sqlite") {
  return {.databaseId = std::move(databaseId),
          .attachmentId = std::move(attachmentId),
          .runtimeApplicationId = std::move(runtimeApplicationId),
          .placementDeviceId = "device-1",
          .revision = 1,
          .credentialGeneration = 1,
          .kind = RuntimeDatabaseKindV2::sqlite,
          .mode = RuntimeDatabaseModeV2::managed,
          .access = RuntimeDatabaseAccessV2::owner,
          .sqlitePath = std::move(sqlitePath),
          .environment = std::move(environment)};
}

/// An external PostgreSQL attachment of "app-1" with the given access, its URL in DATABASE_URL.
inline RuntimeDatabaseAttachmentV2 externalPostgresAttachment(std::string databaseId,
                                                              std::string attachmentId,
                                                              RuntimeDatabaseAccessV2 access) {
  return {.databaseId = std::move(databaseId),
          .attachmentId = std::move(attachmentId),
          .runtimeApplicationId = "app-1",
          .placementDeviceId = "device-1",
          .revision = 1,
          .credentialGeneration = 1,
          .kind = RuntimeDatabaseKindV2::postgres,
          .mode = RuntimeDatabaseModeV2::external,
          .access = access,
          .externalHostname = "db.example.com",
          .environment = {{"DATABASE_URL", RuntimeDatabaseBindingOutputV2::connectionURL}}};
}

}  // namespace corvel::test
