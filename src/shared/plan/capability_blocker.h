// One reason why something is unavailable, as the agent reports it in capabilities, plan
// previews, security reports and datastore statuses. Header-only so that the plan contracts and
// the agent contracts share it without a link cycle.
#pragma once

#include <string>

#include "shared/foundation/json.h"

namespace corvel {

/// Clients show the message and never interpret it.
struct RuntimeDeploymentCapabilityBlocker {
  std::string code;     // stable snake_case code of the missing service
  std::string message;  // the description of the failure that made it unavailable

  bool operator==(const RuntimeDeploymentCapabilityBlocker&) const = default;
};

inline void to_json(Json& out, const RuntimeDeploymentCapabilityBlocker& value) {
  putField(out, "code", value.code);
  putField(out, "message", value.message);
}

inline void from_json(const Json& in, RuntimeDeploymentCapabilityBlocker& value) {
  value.code = requireField<std::string>(in, "code");
  value.message = requireField<std::string>(in, "message");
}

}  // namespace corvel
