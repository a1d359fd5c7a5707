// Devices of a workspace: enrolment intents (desktop), registration with an enrolment token
// and a P-256 public key, short device sessions renewed by signed challenges, hosting on and off,
// the desktop's device context, update plan and version report; and the session check of every
// device-API request (device_id and session_token in the body).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "devcloud/accounts.h"
#include "devcloud/clock.h"
#include "devcloud/request_context.h"
#include "devcloud/router.h"
#include "devcloud/store.h"

namespace corvel::devcloud {

inline constexpr Seconds kEnrollmentIntentLifetime = 3600;
/// Longer than the 5700 s the agent asks for before builds, by a wide margin.
inline constexpr Seconds kDeviceSessionLifetime = 24 * 3600;
inline constexpr Seconds kChallengeLifetime = 120;
inline constexpr int kMaxOpenChallengesPerDevice = 16;

/// The device a device-API request acts for.
struct DeviceSession {
  std::string deviceId;
  std::string orgId;
  std::string ownerUserId;
};

/// Live tunnel sessions per device, as the edge keeps them.
struct TunnelPresence {
  std::map<std::string, int, std::less<>> liveSessions;
  int count(std::string_view deviceId) const {
    auto it = liveSessions.find(deviceId);
    return it == liveSessions.end() ? 0 : it->second;
  }
};

class Devices {
 public:
  Devices(Store& store, Accounts& accounts) : store_(store), accounts_(accounts) {}

  void registerRoutes(Router& router);

  /// The live session named by the body's device_id and session_token; throws ApiError 401.
  DeviceSession authenticate(RequestContext& context);

  TunnelPresence& presence() { return presence_; }
  /// Called when a device stops hosting (parked or revoked), so the edge can let it go.
  void onHostingEnded(std::function<void(const std::string&)> callback) {
    onHostingEnded_ = std::move(callback);
  }

  // Test hooks; each returns how many sessions or devices it changed.
  int revokeSessions(std::string_view deviceId);
  int expireSessions(std::string_view deviceId, Seconds now);
  int revokeDevice(std::string_view deviceId);
  /// A device of `orgId` with a fresh session, as the registration answer gives it.
  Json createDeviceForTest(const std::string& orgId, const std::string& ownerUserId, Seconds now);

 private:
  ApiResponse createEnrollmentIntent(RequestContext& context);
  ApiResponse deviceContext(RequestContext& context);
  ApiResponse updatePlan(RequestContext& context);
  ApiResponse reportDesktopVersion(RequestContext& context);
  ApiResponse registerDevice(RequestContext& context);
  ApiResponse createChallenge(RequestContext& context);
  ApiResponse completeChallenge(RequestContext& context);
  ApiResponse activateHosting(RequestContext& context);
  ApiResponse deactivateHosting(RequestContext& context);

  /// A new session of `deviceId` as the registration answer.
  Json issueSession(const std::string& deviceId, Seconds now);
  int activeRouteCount(const std::string& deviceId, const Json& appIds);

  Store& store_;
  Accounts& accounts_;
  TunnelPresence presence_;
  std::function<void(const std::string&)> onHostingEnded_;
};

}  // namespace corvel::devcloud
