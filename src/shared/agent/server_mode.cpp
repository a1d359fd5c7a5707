/*
 * Converts the Server Mode request and status to JSON objects and back. Reading throws when a key
 * is missing or has the wrong type, except that the stop reason may be absent, and it ignores keys
 * it does not ask for.
 */
#include "shared/agent/server_mode.h"

namespace corvel {

void to_json(Json& out, const RuntimeServerModeRequest& value) {
  putField(out, "enabled", value.enabled);
}

void from_json(const Json& in, RuntimeServerModeRequest& value) {
  value.enabled = requireField<bool>(in, "enabled");
}

void to_json(Json& out, const RuntimeServerModeStatus& value) {
  putField(out, "desired_enabled", value.desiredEnabled);
  putField(out, "active", value.active);
  putField(out, "idle_sleep_assertion_held", value.idleSleepAssertionHeld);
  putField(out, "reconciliation_required", value.reconciliationRequired);
  putField(out, "last_transition_at", value.lastTransitionAt);
  // With no stop reason the key is left out, not written as null; the reader takes both forms as
  // no reason.
  putOptional(out, "last_stop_reason", value.lastStopReason);
}

void from_json(const Json& in, RuntimeServerModeStatus& value) {
  value.desiredEnabled = requireField<bool>(in, "desired_enabled");
  value.active = requireField<bool>(in, "active");
  value.idleSleepAssertionHeld = requireField<bool>(in, "idle_sleep_assertion_held");
  value.reconciliationRequired = requireField<bool>(in, "reconciliation_required");
  value.lastTransitionAt = requireField<Timestamp>(in, "last_transition_at");
  value.lastStopReason = optionalField<std::string>(in, "last_stop_reason");
}

}  // namespace corvel
