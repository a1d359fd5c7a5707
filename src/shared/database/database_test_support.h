// Valid database records for the tests of the records that carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/database/database_attachment.h"
#include "shared/database/database_resources.h"
#include "shared/plan/validation.h"

namespace corvel::test {

/// The field a RuntimePlanValidationError thrown by `call` names, or "" when nothing is thrown.
template <class Call>
std::string validationFieldOf(Call&& call) {
  try {
    call();
  } catch (const RuntimePlanValidationError& error) {
    return error.field();
  }
  return "";
}

/// The external server "db.example.com:5432", database "orders", full certificate checks.
inline RuntimeExternalPostgresEndpointV2 externalPostgresEndpoint() {
  return {"db.example.com", 5432, "orders", RuntimeDatabaseTLSModeV2::verifyFull};
}

/// A managed SQLite database of workspace "ws-1" on "device-1", the device of the attachments
/// below, with a 1 MiB budget.
inline RuntimeDatabaseResourceSpecV2 sqliteDatabaseResource(std::uint64_t generation,
                                                            std::string databaseId = "db-1") {
  return {.databaseId = std::move(databaseId),
          .workspaceId = "ws-1",
          .placementDeviceId = "device-1",
          .displayName = "Notes",
          .kind = RuntimeDatabaseKindV2::sqlite,
          .mode = RuntimeDatabaseModeV2::managed,
          .engineVersion = "3",
          .storageBudgetBytes = 1048576,
          .externalPostgres = std::nullopt,
          .generation = generation};
}

/// The external PostgreSQL database "db-1" on externalPostgresEndpoint().
inline RuntimeDatabaseResourceSpecV2 externalDatabaseResource(std::uint64_t generation) {
  RuntimeDatabaseResourceSpecV2 resourceSpec = sqliteDatabaseResource(generation);
  resourceSpec.kind = RuntimeDatabaseKindV2::postgres;
  resourceSpec.mode = RuntimeDatabaseModeV2::external;
  resourceSpec.engineVersion = "17";
  resourceSpec.storageBudgetBytes = std::nullopt;
  resourceSpec.externalPostgres = externalPostgresEndpoint();
  return resourceSpec;
}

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
