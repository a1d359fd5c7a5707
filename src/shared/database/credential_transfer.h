// What a JSON database request carries instead of a credential: the kind of the envelope that
// travels beside it, and the envelope's length and digest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/foundation/json.h"

namespace corvel {

enum class RuntimeDatabaseCredentialTransferKindV2 { none, externalPostgres };

inline constexpr std::pair<RuntimeDatabaseCredentialTransferKindV2, std::string_view>
    kRuntimeDatabaseCredentialTransferKindV2Names[] = {
        {RuntimeDatabaseCredentialTransferKindV2::none, "none"},
        {RuntimeDatabaseCredentialTransferKindV2::externalPostgres, "external_postgres"},
};
constexpr const auto& enumNames(EnumTag<RuntimeDatabaseCredentialTransferKindV2>) {
  return kRuntimeDatabaseCredentialTransferKindV2Names;
}

struct RuntimeDatabaseCredentialTransferMetadataV2 {
  /// For requests without a credential: kind none, 0 bytes, no digest.
  static const RuntimeDatabaseCredentialTransferMetadataV2 none;

  RuntimeDatabaseCredentialTransferKindV2 kind = RuntimeDatabaseCredentialTransferKindV2::none;
  std::uint64_t payloadBytes = 0;
  std::optional<std::string> payloadSHA256;

  /// Throws RuntimePlanValidationError("database_credential_transfer") unless the fields fit
  /// the kind: none has 0 bytes and no digest; an envelope has 1 to 65536 bytes and a digest.
  void validate() const;

  bool operator==(const RuntimeDatabaseCredentialTransferMetadataV2&) const = default;
};

inline constexpr RuntimeDatabaseCredentialTransferMetadataV2
    RuntimeDatabaseCredentialTransferMetadataV2::none{};

void to_json(Json& out, const RuntimeDatabaseCredentialTransferMetadataV2& value);
void from_json(const Json& in, RuntimeDatabaseCredentialTransferMetadataV2& value);

}  // namespace corvel
