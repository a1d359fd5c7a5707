// The kinds a runtime plan is made of (how its image is built, which datastore it gets, what
// egress it may use) and the schema identifiers of the two plan documents. The agent reports the
// cases it accepts, so each table lists every case in declaration order.
#pragma once

#include <string_view>
#include <utility>

#include "shared/foundation/json.h"

namespace corvel {

inline constexpr std::string_view kRuntimePlanV1SchemaIdentifier = "tavrin.runtime-plan.v1";
/// The database-aware plan.
inline constexpr std::string_view kRuntimePlanV2SchemaIdentifier = "tavrin.runtime-plan.v2";

enum class RuntimeBuildKindV1 { managedJavaScript, customDocker };

inline constexpr std::pair<RuntimeBuildKindV1, std::string_view> kRuntimeBuildKindV1Names[] = {
    {RuntimeBuildKindV1::managedJavaScript, "managed_javascript"},
    {RuntimeBuildKindV1::customDocker, "custom_docker"},
};
constexpr const auto& enumNames(EnumTag<RuntimeBuildKindV1>) { return kRuntimeBuildKindV1Names; }

/// Whether an application has a datastore managed by the agent, and of which kind.
enum class RuntimeDataKindV1 { none, sqlite, postgres };

inline constexpr std::pair<RuntimeDataKindV1, std::string_view> kRuntimeDataKindV1Names[] = {
    {RuntimeDataKindV1::none, "none"},
    {RuntimeDataKindV1::sqlite, "sqlite"},
    {RuntimeDataKindV1::postgres, "postgres"},
};
constexpr const auto& enumNames(EnumTag<RuntimeDataKindV1>) { return kRuntimeDataKindV1Names; }

enum class RuntimeEgressModeV1 { denyAll, allowList, publicHTTPS };

inline constexpr std::pair<RuntimeEgressModeV1, std::string_view> kRuntimeEgressModeV1Names[] = {
    {RuntimeEgressModeV1::denyAll, "deny_all"},
    {RuntimeEgressModeV1::allowList, "allow_list"},
    {RuntimeEgressModeV1::publicHTTPS, "public_https"},
};
constexpr const auto& enumNames(EnumTag<RuntimeEgressModeV1>) { return kRuntimeEgressModeV1Names; }

}  // namespace corvel
