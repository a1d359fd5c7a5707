// The values of hosting profiles: who the desktop application is signed in as, how the Mac's
// active profile relates to that identity, how far an account switch has come, and what a resume
// brought back. They carry no secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/foundation/json.h"

namespace corvel {

enum class RuntimeHostingProfileDisposition {
  sameProfile,
  switchRequired,
  readyToResume,
  unprepared
};

inline constexpr std::pair<RuntimeHostingProfileDisposition, std::string_view>
    kRuntimeHostingProfileDispositionNames[] = {
        {RuntimeHostingProfileDisposition::sameProfile, "same_profile"},
        {RuntimeHostingProfileDisposition::switchRequired, "switch_required"},
        {RuntimeHostingProfileDisposition::readyToResume, "ready_to_resume"},
        {RuntimeHostingProfileDisposition::unprepared, "unprepared"},
};
constexpr const auto& enumNames(EnumTag<RuntimeHostingProfileDisposition>) {
  return kRuntimeHostingProfileDispositionNames;
}

/// Declaration order is the order of progress. The agent never records `ready` or `failedSafe`;
/// clients use them to end their own progress display.
enum class RuntimeHostingProfileTransitionPhase {
  idle,
  takingAppsOffline,
  securingLocalData,
  connectingAccount,
  ready,
  failedSafe,
};

inline constexpr std::pair<RuntimeHostingProfileTransitionPhase, std::string_view>
    kRuntimeHostingProfileTransitionPhaseNames[] = {
        {RuntimeHostingProfileTransitionPhase::idle, "idle"},
        {RuntimeHostingProfileTransitionPhase::takingAppsOffline, "taking_apps_offline"},
        {RuntimeHostingProfileTransitionPhase::securingLocalData, "securing_local_data"},
        {RuntimeHostingProfileTransitionPhase::connectingAccount, "connecting_account"},
        {RuntimeHostingProfileTransitionPhase::ready, "ready"},
        {RuntimeHostingProfileTransitionPhase::failedSafe, "failed_safe"},
};
constexpr const auto& enumNames(EnumTag<RuntimeHostingProfileTransitionPhase>) {
  return kRuntimeHostingProfileTransitionPhaseNames;
}

/// The signed-in identity that every hosting-profile call names.
struct RuntimeHostingProfileIdentityRequest {
  std::string ownerUserId;
  std::string workspaceId;
  /// Given only when the caller checked that the device session belongs to this identity.
  std::optional<std::string> verifiedDeviceId = std::nullopt;

  bool operator==(const RuntimeHostingProfileIdentityRequest&) const = default;
};

void to_json(Json& out, const RuntimeHostingProfileIdentityRequest& value);
void from_json(const Json& in, RuntimeHostingProfileIdentityRequest& value);

/// The agent's check of an identity before the profile registry is touched: every identifier
/// must be a safe identifier. Throws one invalidState error of the agent domain, with a recovery
/// suggestion, that names neither field nor value.
void requireValidOnReceipt(const RuntimeHostingProfileIdentityRequest& identity);

struct RuntimeHostingProfileStatus {
  RuntimeHostingProfileDisposition disposition = RuntimeHostingProfileDisposition::unprepared;
  /// The active profile, or for switchRequired the identity's own profile when it has one.
  std::optional<std::string> profileId = std::nullopt;
  bool usesLegacyWorkspaceStore = false;  // false when profileId is absent
  std::int64_t appCount = 0;
  std::int64_t databaseCount = 0;
  RuntimeHostingProfileTransitionPhase transitionPhase = RuntimeHostingProfileTransitionPhase::idle;
  bool reloadAgentRequired = false;

  bool operator==(const RuntimeHostingProfileStatus&) const = default;
};

void to_json(Json& out, const RuntimeHostingProfileStatus& value);
void from_json(const Json& in, RuntimeHostingProfileStatus& value);

struct RuntimeHostingProfileResumeResult {
  RuntimeHostingProfileStatus status;
  std::int64_t resumedAppCount = 0;
  std::int64_t resumedDatabaseCount = 0;
  std::vector<std::string> failures;  // applications expected back that did not return, sorted

  bool operator==(const RuntimeHostingProfileResumeResult&) const = default;
};

void to_json(Json& out, const RuntimeHostingProfileResumeResult& value);
void from_json(const Json& in, RuntimeHostingProfileResumeResult& value);

}  // namespace corvel
