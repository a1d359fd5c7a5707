// Which engine a first-class database runs and who runs it. Both travel as their raw strings;
// the tables list every case in declaration order.
#pragma once

#include <string_view>
#include <utility>

#include "shared/foundation/json.h"

namespace corvel {

enum class RuntimeDatabaseKindV2 { sqlite, postgres };

inline constexpr std::pair<RuntimeDatabaseKindV2, std::string_view> kRuntimeDatabaseKindV2Names[] =
    {
        {RuntimeDatabaseKindV2::sqlite, "sqlite"},
        {RuntimeDatabaseKindV2::postgres, "postgres"},
};
constexpr const auto& enumNames(EnumTag<RuntimeDatabaseKindV2>) {
  return kRuntimeDatabaseKindV2Names;
}

/// `managed`: the agent runs the database on this Mac; `external`: a PostgreSQL server elsewhere.
enum class RuntimeDatabaseModeV2 { managed, external };

inline constexpr std::pair<RuntimeDatabaseModeV2, std::string_view> kRuntimeDatabaseModeV2Names[] =
    {
        {RuntimeDatabaseModeV2::managed, "managed"},
        {RuntimeDatabaseModeV2::external, "external"},
};
constexpr const auto& enumNames(EnumTag<RuntimeDatabaseModeV2>) {
  return kRuntimeDatabaseModeV2Names;
}

}  // namespace corvel
