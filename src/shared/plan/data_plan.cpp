/*
 * Checks a data plan against the one shape its kind admits and maps it to and from JSON. Decoding
 * looks only at presence and types, so a decoded plan can still break the rules until validate()
 * has been called on it. A refusal names the section of the kind, not the field at fault.
 */
#include "shared/plan/data_plan.h"

#include "shared/plan/validation.h"

namespace corvel {
namespace {

// Both limits are inclusive: 1048576 and 1099511627776 pass, 1048575 does not. A missing size
// fails as well, and testing the optional first keeps an empty one from being dereferenced.
bool isRequestedStorageInBounds(const std::optional<std::uint64_t>& bytes) {
  return bytes && *bytes >= RuntimeDataPlanV1::minimumRequestedStorageBytes &&
         *bytes <= RuntimeDataPlanV1::maximumRequestedStorageBytes;
}

}  // namespace

void RuntimeDataPlanV1::validate() const {
  switch (kind) {
    case RuntimeDataKindV1::none:
      if (requestedStorageBytes || sqliteDatabasePath || postgresMajorVersion ||
          postgresServiceAlias) {
        throw RuntimePlanValidationError("data");
      }
      return;
    // An empty optional compares unequal to a plain value, so the != below also refuses a missing
    // path.
    case RuntimeDataKindV1::sqlite:
      // Exact comparisons: a path that differs in case or by a trailing "/" is refused, not
      // rewritten.
      if (!isRequestedStorageInBounds(requestedStorageBytes) ||
          sqliteDatabasePath != sqliteDatabasePathValue || postgresMajorVersion ||
          postgresServiceAlias) {
        throw RuntimePlanValidationError("data.sqlite");
      }
      return;
    case RuntimeDataKindV1::postgres:
      if (!isRequestedStorageInBounds(requestedStorageBytes) || sqliteDatabasePath ||
          postgresMajorVersion != postgresMajorVersionValue ||
          postgresServiceAlias != postgresServiceAliasValue) {
        throw RuntimePlanValidationError("data.postgres");
      }
      return;
  }
  throw RuntimePlanValidationError("data");  // not a declared kind
}

void to_json(Json& out, const RuntimeDataPlanV1& value) {
  out = Json::object();
  putField(out, "kind", value.kind);
  putOptional(out, "requested_storage_bytes", value.requestedStorageBytes);
  putOptional(out, "sqlite_database_path", value.sqliteDatabasePath);
  putOptional(out, "postgres_major_version", value.postgresMajorVersion);
  putOptional(out, "postgres_service_alias", value.postgresServiceAlias);
}

void from_json(const Json& in, RuntimeDataPlanV1& value) {
  value.kind = requireField<RuntimeDataKindV1>(in, "kind");
  // A missing key and an explicit null both give nullopt, while a value of the wrong type or range
  // throws.
  value.requestedStorageBytes = optionalField<std::uint64_t>(in, "requested_storage_bytes");
  value.sqliteDatabasePath = optionalField<std::string>(in, "sqlite_database_path");
  value.postgresMajorVersion = optionalField<std::uint16_t>(in, "postgres_major_version");
  value.postgresServiceAlias = optionalField<std::string>(in, "postgres_service_alias");
}

}  // namespace corvel
