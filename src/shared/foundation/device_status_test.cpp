#include "shared/foundation/device_status.h"

#include <gtest/gtest.h>

#include "shared/foundation/iso8601.h"

namespace corvel {
namespace {

constexpr const char* kDevice = R"({
  "deviceId": "dev_1", "enrolled": true, "serverMode": false,
  "runtime": {"state": "running", "version": "docker-desktop"},
  "builder": {"state": "stopped", "lastError": "The builder exited."},
  "tunnel": {"transport": "websocket", "connected": true, "latencyMs": 42,
             "lastHeartbeatAt": "2025-01-02T03:04:05Z"},
  "readiness": [
    {"id": "power", "title": "Power", "status": "pass", "detail": "on mains"},
    {"id": "disk", "title": "Disk", "status": "warn", "detail": "low"}
  ]
})";

TEST(DeviceStatus, DecodesNestedRecordsAndRoundTrips) {
  auto status = corvelDecode<DeviceStatus>(kDevice);
  EXPECT_EQ(status.deviceId, "dev_1");
  EXPECT_EQ(status.runtime,
            (RuntimeComponentStatus{.state = "running", .version = "docker-desktop"}));
  EXPECT_EQ(status.builder,
            (RuntimeComponentStatus{.state = "stopped", .lastError = "The builder exited."}));
  EXPECT_EQ(status.tunnel.latencyMs, 42);
  EXPECT_EQ(status.tunnel.lastHeartbeatAt, CorvelISO8601::parse("2025-01-02T03:04:05Z"));
  ASSERT_EQ(status.readiness.size(), 2u);
  EXPECT_EQ(status.readiness[1].status, ReadinessStatus::warn);

  Json encoded = encodeJson(status);
  EXPECT_FALSE(encoded["runtime"].contains("lastError"));
  EXPECT_FALSE(encoded["builder"].contains("version"));
  EXPECT_EQ(decodeJson<DeviceStatus>(encoded), status);
}

TEST(DeviceStatus, AbsentOptionalsAreLeftOutAndTheReadinessListIsAlwaysWritten) {
  DeviceStatus initial{.runtime = {.state = "unknown"},
                       .builder = {.state = "unknown"},
                       .tunnel = {.transport = "quic"},
                       .readiness = {}};
  Json encoded = encodeJson(initial);
  EXPECT_EQ(encoded, Json::parse(R"({
    "enrolled": false, "serverMode": false, "runtime": {"state": "unknown"},
    "builder": {"state": "unknown"}, "tunnel": {"transport": "quic", "connected": false},
    "readiness": []
  })"));
  EXPECT_EQ(decodeJson<DeviceStatus>(encoded), initial);

  auto tunnel = corvelDecode<TunnelStatus>(
      R"({"transport":"quic","connected":false,"latencyMs":null,"lastHeartbeatAt":null})");
  EXPECT_EQ(tunnel.latencyMs, std::nullopt);
  EXPECT_EQ(tunnel.lastHeartbeatAt, std::nullopt);
  EXPECT_EQ(encodeJson(tunnel), Json::parse(R"({"transport":"quic","connected":false})"));
}

TEST(DeviceStatus, FailsOnMissingKeysSnakeCaseKeysAndBrokenChecks) {
  const struct {
    const char* why;
    void (*edit)(Json&);
    const char* path;
  } cases[] = {
      {"no readiness", [](Json& d) { d.erase("readiness"); }, "readiness"},
      {"snake_case server mode",
       [](Json& d) {
         d["server_mode"] = d["serverMode"];
         d.erase("serverMode");
       },
       "serverMode"},
      {"snake_case latency",
       [](Json& d) {
         d["tunnel"]["latency_ms"] = 1;
         d["tunnel"]["latencyMs"] = "1";
       },
       "tunnel.latencyMs"},
      {"runtime without state", [](Json& d) { d["runtime"].erase("state"); }, "runtime.state"},
      {"tunnel not an object", [](Json& d) { d["tunnel"] = "quic"; }, "tunnel"},
      {"check with a translated status", [](Json& d) { d["readiness"][1]["status"] = "warning"; },
       "readiness[1].status"},
      {"bad heartbeat date", [](Json& d) { d["tunnel"]["lastHeartbeatAt"] = "yesterday"; },
       "tunnel.lastHeartbeatAt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Json document = Json::parse(kDevice);
    c.edit(document);
    try {
      decodeJson<DeviceStatus>(document);
      ADD_FAILURE() << "decoded";
    } catch (const JsonDecodeError& error) {
      EXPECT_EQ(error.path(), c.path);
    }
  }

  Json withoutId = Json::parse(kDevice);
  withoutId.erase("deviceId");
  EXPECT_EQ(decodeJson<DeviceStatus>(withoutId).deviceId, std::nullopt);
}

TEST(DeviceStatus, EqualityFollowsTheOrderOfReadinessChecks) {
  auto status = corvelDecode<DeviceStatus>(kDevice);
  auto reordered = status;
  std::swap(reordered.readiness[0], reordered.readiness[1]);
  EXPECT_NE(status, reordered);
}

}  // namespace
}  // namespace corvel
