// The two records of Server Mode, which keeps this Mac serving its published applications while
// nobody uses it. The agent's hosting coordinator owns the state; the desktop application turns
// it on and off and shows the status.
#pragma once

#include <optional>
#include <string>

#include "shared/foundation/json.h"

namespace corvel {

struct RuntimeServerModeRequest {
  bool enabled = false;

  bool operator==(const RuntimeServerModeRequest&) const = default;
};

void to_json(Json& out, const RuntimeServerModeRequest& value);
void from_json(const Json& in, RuntimeServerModeRequest& value);

struct RuntimeServerModeStatus {
  /// The user's choice as the agent recorded it.
  bool desiredEnabled = false;
  /// The recorded state is active and the idle-sleep assertion is held.
  bool active = false;
  bool idleSleepAssertionHeld = false;
  /// What runs does not yet match the choice; the agent will bring them together.
  bool reconciliationRequired = false;
  Timestamp lastTransitionAt{};
  std::optional<std::string> lastStopReason = std::nullopt;

  bool operator==(const RuntimeServerModeStatus&) const = default;
};

void to_json(Json& out, const RuntimeServerModeStatus& value);
void from_json(const Json& in, RuntimeServerModeStatus& value);

}  // namespace corvel
