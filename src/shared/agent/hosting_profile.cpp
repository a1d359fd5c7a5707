/*
 * Converts hosting-profile identities, statuses and resume results to and from snake_case JSON,
 * and checks the identifiers of a received identity. Decoding an identity takes its strings
 * without judging their shape, so requireValidOnReceipt has to run on the decoded value before it
 * is used. A resume result contains a whole status, which passes through the status converters.
 * Apart from the two optional identifiers, a missing key is a decoding error and not a default.
 */
#include "shared/agent/hosting_profile.h"

#include "shared/agent/agent_errors.h"
#include "shared/agent/identifier_rules.h"

namespace corvel {

void to_json(Json& out, const RuntimeHostingProfileIdentityRequest& value) {
  putField(out, "owner_user_id", value.ownerUserId);
  putField(out, "workspace_id", value.workspaceId);
  // Without a device the key is left out altogether, not written as null.
  putOptional(out, "verified_device_id", value.verifiedDeviceId);
}

void from_json(const Json& in, RuntimeHostingProfileIdentityRequest& value) {
  value.ownerUserId = requireField<std::string>(in, "owner_user_id");
  value.workspaceId = requireField<std::string>(in, "workspace_id");
  value.verifiedDeviceId = optionalField<std::string>(in, "verified_device_id");
}

void requireValidOnReceipt(const RuntimeHostingProfileIdentityRequest& identity) {
  using RuntimeIdentifierPolicy::isSafeIdentifier;
  // An absent device passes, but a present one is held to the same rule as the other identifiers.
  // An empty string therefore does not mean "no device": std::nullopt is accepted and "" is
  // refused.
  const bool valid = isSafeIdentifier(identity.ownerUserId) &&
                     isSafeIdentifier(identity.workspaceId) &&
                     (!identity.verifiedDeviceId || isSafeIdentifier(*identity.verifiedDeviceId));
  if (!valid) {
    // The explicit std::nullopt fills the place of the failure reason, so that the text after it
    // becomes the recovery suggestion.
    throw RuntimeAgentErrors::nsError(
        RuntimeAgentErrorCode::invalidState,
        "Tavrin could not safely match this Mac to the selected workspace.", std::nullopt,
        "Sign in to the intended workspace and retry Prepare Mac.");
  }
}

void to_json(Json& out, const RuntimeHostingProfileStatus& value) {
  putField(out, "disposition", value.disposition);
  putOptional(out, "profile_id", value.profileId);
  putField(out, "uses_legacy_workspace_store", value.usesLegacyWorkspaceStore);
  putField(out, "app_count", value.appCount);
  putField(out, "database_count", value.databaseCount);
  putField(out, "transition_phase", value.transitionPhase);
  putField(out, "reload_agent_required", value.reloadAgentRequired);
}

void from_json(const Json& in, RuntimeHostingProfileStatus& value) {
  value.disposition = requireField<RuntimeHostingProfileDisposition>(in, "disposition");
  value.profileId = optionalField<std::string>(in, "profile_id");
  value.usesLegacyWorkspaceStore = requireField<bool>(in, "uses_legacy_workspace_store");
  value.appCount = requireField<std::int64_t>(in, "app_count");
  value.databaseCount = requireField<std::int64_t>(in, "database_count");
  value.transitionPhase =
      requireField<RuntimeHostingProfileTransitionPhase>(in, "transition_phase");
  value.reloadAgentRequired = requireField<bool>(in, "reload_agent_required");
}

void to_json(Json& out, const RuntimeHostingProfileResumeResult& value) {
  putField(out, "status", value.status);
  putField(out, "resumed_app_count", value.resumedAppCount);
  putField(out, "resumed_database_count", value.resumedDatabaseCount);
  putField(out, "failures", value.failures);
}

void from_json(const Json& in, RuntimeHostingProfileResumeResult& value) {
  value.status = requireField<RuntimeHostingProfileStatus>(in, "status");
  value.resumedAppCount = requireField<std::int64_t>(in, "resumed_app_count");
  value.resumedDatabaseCount = requireField<std::int64_t>(in, "resumed_database_count");
  // Required even when nothing failed: a sender must write an empty array, so a lost list cannot
  // be read as a resume without failures.
  value.failures = requireField<std::vector<std::string>>(in, "failures");
}

}  // namespace corvel
