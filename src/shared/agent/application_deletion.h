// The exchange that deletes a whole application (every release) from the Mac. The request is the
// one record here with a check; the agent repeats the same check on receipt.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/foundation/json.h"

namespace corvel {

/// Both identifiers are lookup keys in the agent's journal: they never become a path, a label or
/// a command argument, so the check only bounds their length and keeps invisible characters out.
struct RuntimeApplicationDeletionRequestV2 {
  static constexpr std::size_t maximumIdentifierBytes = 256;

  std::string runtimeApplicationId;
  std::string providerInstanceId;  // of the active release, as the client knows it

  /// 1 to 256 bytes of UTF-8 with no character of the categories Cc or Cf. Text that is not
  /// UTF-8 fails. No trimming and no further repertoire.
  static bool isBoundedIdentifier(std::string_view value);

  /// Throws RuntimePlanValidationError("application_deletion_v2") unless both identifiers are
  /// bounded identifiers.
  void validate() const;

  bool operator==(const RuntimeApplicationDeletionRequestV2&) const = default;
};

void to_json(Json& out, const RuntimeApplicationDeletionRequestV2& value);
void from_json(const Json& in, RuntimeApplicationDeletionRequestV2& value);

enum class RuntimeApplicationDeletionDispositionV2 { deleted, requiresDatabaseDetach };

inline constexpr std::pair<RuntimeApplicationDeletionDispositionV2, std::string_view>
    kRuntimeApplicationDeletionDispositionV2Names[] = {
        {RuntimeApplicationDeletionDispositionV2::deleted, "deleted"},
        {RuntimeApplicationDeletionDispositionV2::requiresDatabaseDetach,
         "requires_database_detach"},
};
constexpr const auto& enumNames(EnumTag<RuntimeApplicationDeletionDispositionV2>) {
  return kRuntimeApplicationDeletionDispositionV2Names;
}

/// "requires_database_detach" is a normal answer, not an error: nothing changed, and the same
/// request succeeds once the databases are detached.
struct RuntimeApplicationDeletionResultV2 {
  std::string runtimeApplicationId;
  RuntimeApplicationDeletionDispositionV2 disposition =
      RuntimeApplicationDeletionDispositionV2::deleted;
  /// With `deleted`, the distinct provider instances of all releases in ascending order; empty
  /// otherwise.
  std::vector<std::string> deletedProviderInstanceIds;

  bool operator==(const RuntimeApplicationDeletionResultV2&) const = default;
};

void to_json(Json& out, const RuntimeApplicationDeletionResultV2& value);
void from_json(const Json& in, RuntimeApplicationDeletionResultV2& value);

}  // namespace corvel
