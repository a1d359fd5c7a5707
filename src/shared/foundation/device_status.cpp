#include "shared/foundation/device_status.h"

namespace corvel {

void to_json(Json& out, const RuntimeComponentStatus& value) {
  putField(out, "state", value.state);
  putOptional(out, "version", value.version);
  putOptional(out, "lastError", value.lastError);
}

void from_json(const Json& in, RuntimeComponentStatus& value) {
  value.state = requireField<std::string>(in, "state");
  value.version = optionalField<std::string>(in, "version");
  value.lastError = optionalField<std::string>(in, "lastError");
}

void to_json(Json& out, const TunnelStatus& value) {
  putField(out, "transport", value.transport);
  putField(out, "connected", value.connected);
  putOptional(out, "latencyMs", value.latencyMs);
  putOptional(out, "lastHeartbeatAt", value.lastHeartbeatAt);
}

void from_json(const Json& in, TunnelStatus& value) {
  value.transport = requireField<std::string>(in, "transport");
  value.connected = requireField<bool>(in, "connected");
  value.latencyMs = optionalField<std::int64_t>(in, "latencyMs");
  value.lastHeartbeatAt = optionalField<Timestamp>(in, "lastHeartbeatAt");
}

void to_json(Json& out, const DeviceStatus& value) {
  putOptional(out, "deviceId", value.deviceId);
  putField(out, "enrolled", value.enrolled);
  putField(out, "serverMode", value.serverMode);
  putField(out, "runtime", value.runtime);
  putField(out, "builder", value.builder);
  putField(out, "tunnel", value.tunnel);
  putField(out, "readiness", value.readiness);
}

void from_json(const Json& in, DeviceStatus& value) {
  value.deviceId = optionalField<std::string>(in, "deviceId");
  value.enrolled = requireField<bool>(in, "enrolled");
  value.serverMode = requireField<bool>(in, "serverMode");
  value.runtime = requireField<RuntimeComponentStatus>(in, "runtime");
  value.builder = requireField<RuntimeComponentStatus>(in, "builder");
  value.tunnel = requireField<TunnelStatus>(in, "tunnel");
  value.readiness = requireField<std::vector<ReadinessCheck>>(in, "readiness");
}

}  // namespace corvel
