/*
 * Maps the resource allowance and the update plan to and from JSON, using the same keys in both
 * directions. Decoding assigns field by field and throws at the first missing or mistyped key, so
 * a failed call can leave its target partly filled.
 */
#include "shared/foundation/app_resources.h"

namespace corvel {

void to_json(Json& out, const AppResources& value) {
  putField(out, "memoryMB", value.memoryMB);
  putField(out, "cpuCores", value.cpuCores);
  putField(out, "diskGB", value.diskGB);
}

void from_json(const Json& in, AppResources& value) {
  value.memoryMB = requireField<std::int64_t>(in, "memoryMB");
  value.cpuCores = requireField<double>(in, "cpuCores");
  value.diskGB = requireField<std::int64_t>(in, "diskGB");
}

void to_json(Json& out, const UpdatePlan& value) {
  putField(out, "status", value.status);
  putField(out, "channel", value.channel);
  putField(out, "missing", value.missing);
}

void from_json(const Json& in, UpdatePlan& value) {
  value.status = requireField<std::string>(in, "status");
  value.channel = requireField<std::string>(in, "channel");
  value.missing = requireField<std::vector<std::string>>(in, "missing");
}

}  // namespace corvel
