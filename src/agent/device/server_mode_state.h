// The agent's in-memory record of Server Mode (this computer actively hosting its local
// applications). The Docker runtime controller holds one and is its only writer; the hosting
// coordinator reports it. A plain value: no operations beyond equality, no stored form.
#pragma once

#include <optional>
#include <string>

#include "shared/foundation/json.h"

namespace tavrin {

struct RuntimeServerModeState {
  bool desiredEnabled = false;
  bool active = false;
  bool reconciliationRequired = false;
  corvel::Timestamp lastTransitionAt{};
  /// The snake_case reason of the last stop ("agent_termination", "server_mode_disabled");
  /// absent until hosting was stopped.
  std::optional<std::string> lastStopReason = std::nullopt;

  /// The state of a controller made at `createdAt`: nothing wanted, nothing running.
  static RuntimeServerModeState initial(corvel::Timestamp createdAt) {
    return {.lastTransitionAt = createdAt};
  }

  bool operator==(const RuntimeServerModeState&) const = default;
};

}  // namespace tavrin
