// This Mac as a hosting device: enrolment, server mode, the runtime and the image builder, the
// tunnel to the edge and the Mac's readiness checks. JSON keys are the field names (camelCase).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/foundation/json.h"
#include "shared/foundation/readiness.h"

namespace corvel {

struct RuntimeComponentStatus {
  std::string state;  // "unknown" before the first refresh, "running", "stopped"
  // The component's version, or the engine that provides it ("docker-desktop").
  std::optional<std::string> version = std::nullopt;
  std::optional<std::string> lastError = std::nullopt;

  bool operator==(const RuntimeComponentStatus&) const = default;
};

void to_json(Json& out, const RuntimeComponentStatus& value);
void from_json(const Json& in, RuntimeComponentStatus& value);

struct TunnelStatus {
  std::string transport;  // "quic" or "websocket"
  bool connected = false;
  std::optional<std::int64_t> latencyMs = std::nullopt;
  std::optional<Timestamp> lastHeartbeatAt = std::nullopt;

  bool operator==(const TunnelStatus&) const = default;
};

void to_json(Json& out, const TunnelStatus& value);
void from_json(const Json& in, TunnelStatus& value);

struct DeviceStatus {
  std::optional<std::string> deviceId = std::nullopt;
  bool enrolled = false;
  bool serverMode = false;
  RuntimeComponentStatus runtime;
  RuntimeComponentStatus builder;
  TunnelStatus tunnel;
  std::vector<ReadinessCheck> readiness;  // always written, possibly empty

  bool operator==(const DeviceStatus&) const = default;
};

void to_json(Json& out, const DeviceStatus& value);
void from_json(const Json& in, DeviceStatus& value);

}  // namespace corvel
