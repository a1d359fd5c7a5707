// The one byte form of a runtime plan that is hashed and stored, and the two hashes made from it.
// The operations themselves are members of RuntimePlanV1 (plan.h), defined in plan_canonical.cpp.
#pragma once

#include <string_view>

#include "shared/plan/plan.h"

namespace corvel {

/// Fixed texts that stand in for the release's own identifiers when the deployment intent is
/// hashed. Both pass the identifier rule; they never change, since intent hashes are compared
/// across programs and versions.
namespace RuntimePlanIntentMarkersV1 {
inline constexpr std::string_view releaseId = "release-intent";
/// Replaces a present capsule identifier; an absent one stays absent.
inline constexpr std::string_view controlPlaneCapsuleId = "capsule-release-intent";
}  // namespace RuntimePlanIntentMarkersV1

}  // namespace corvel
