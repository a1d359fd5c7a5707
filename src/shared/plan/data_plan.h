// The data plan of a runtime plan: whether the application gets a datastore managed by the agent
// and of which kind. Each kind admits exactly one shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/foundation/json.h"
#include "shared/plan/plan_kinds.h"

namespace corvel {

struct RuntimeDataPlanV1 {
  RuntimeDataKindV1 kind = RuntimeDataKindV1::none;
  std::optional<std::uint64_t> requestedStorageBytes = std::nullopt;
  std::optional<std::string> sqliteDatabasePath = std::nullopt;  // inside the app container
  std::optional<std::uint16_t> postgresMajorVersion = std::nullopt;
  std::optional<std::string> postgresServiceAlias = std::nullopt;  // network alias of the server

  static constexpr std::uint64_t minimumRequestedStorageBytes = 1024ULL * 1024;
  static constexpr std::uint64_t maximumRequestedStorageBytes = 1024ULL * 1024 * 1024 * 1024;
  /// The one place of a SQLite datastore.
  static constexpr std::string_view sqliteDatabasePathValue = "/data/tavrin.sqlite";
  /// The one PostgreSQL server a plan may ask for, and the host name it is reached under.
  static constexpr std::uint16_t postgresMajorVersionValue = 17;
  static constexpr std::string_view postgresServiceAliasValue = "tavrin-db";

  /// Throws RuntimePlanValidationError with "data" (kind none), "data.sqlite" or "data.postgres"
  /// when the plan is not the one shape of its kind.
  void validate() const;

  bool operator==(const RuntimeDataPlanV1&) const = default;
};

void to_json(Json& out, const RuntimeDataPlanV1& value);
void from_json(const Json& in, RuntimeDataPlanV1& value);

}  // namespace corvel
