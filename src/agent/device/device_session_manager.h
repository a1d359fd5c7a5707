// The single owner of this computer's identity as an enrolled device: enrolment with an
// enrolment token, session rotation by a challenge signed with the device key, freshness on
// demand, and hosting taken offline and back online around an account switch. Whether the
// device is enrolled, and with which session, is exactly what the credential store holds.
//
// One instance per agent, shared by every thread that needs a fresh session. Operations block
// on the network; the manager holds its lock only to join or publish a rotation in flight, so
// concurrent callers that find the session stale share one rotation.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/device/device_keys.h"
#include "agent/device/enrollment_transport.h"
#include "agent/device/session_credentials.h"
#include "shared/agent/device_session.h"

namespace tavrin {

/// What the account switch's deactivation found.
struct RuntimeAccountSwitchDeactivationResult {
  /// The backend's answer; none when no usable session existed (none stored, or the backend no
  /// longer knew it and it was deleted).
  std::optional<RuntimeDeviceHostingDeactivation> deactivated;

  bool noDeviceSession() const { return !deactivated.has_value(); }
};

/// Makes the stored session fresh; what backup services and other clients hold.
class RuntimeDeviceSessionEnsuring {
 public:
  virtual ~RuntimeDeviceSessionEnsuring() = default;
  /// Returns when more than `minimumValidity` seconds of session remain, rotating it first
  /// when needed. Throws 1103 without credentials, or the rotation's error.
  virtual void ensureFreshSession(double minimumValidity) = 0;
};

class RuntimeDeviceSessionManager final : public RuntimeDeviceSessionEnsuring {
 public:
  using Clock = std::function<corvel::Timestamp()>;
  /// Waits the given seconds; throws when cancelled.
  using RetrySleep = std::function<void(double seconds)>;

  RuntimeDeviceSessionManager(std::shared_ptr<const RuntimeSessionCredentialPersisting> credentialStore,
                              std::shared_ptr<RuntimeDeviceSigning> keyStore,
                              std::shared_ptr<const RuntimeDeviceEnrollmentTransport> transport = nullptr,
                              Clock now = nullptr, RetrySleep enrollmentRetrySleep = nullptr);

  /// Throws the store's load error.
  corvel::RuntimeDeviceSessionStatus status() const;
  std::optional<RuntimeAgentSessionCredentials> credentialSnapshot() const;

  /// Enrols once: 1104 when credentials are stored, 1002 for refused material (before any key
  /// access or traffic), 1105 for every mapped failure. Retries an ambiguous registration twice
  /// (after 0.25 s, then 0.75 s).
  corvel::RuntimeDeviceSessionStatus enroll(const corvel::RuntimeDeviceEnrollmentRequest& request);
  /// Rotates the session: 1103 without credentials, 1106 for mapped failures.
  corvel::RuntimeDeviceSessionStatus refresh();
  void ensureFreshSession(double minimumValidity) override;
  /// Parks hosting at the backend before an account switch. A backend that no longer knows the
  /// session (401, 404, 410) makes the stored credentials go.
  RuntimeAccountSwitchDeactivationResult deactivateHostingForAccountSwitch();
  /// Brings hosting back online with the applications that resumed locally (at most 500 safe
  /// identifiers, no duplicates; sorted before sending). Nothing is stored.
  RuntimeDeviceHostingActivation activateHosting(const std::vector<std::string>& activeAppIds);

  static corvel::RuntimeDeviceSessionStatus statusFor(
      const std::optional<RuntimeAgentSessionCredentials>& credentials);
  /// Registration failures that may have reached the backend and are safe to send again.
  static bool isAmbiguousEnrollmentFailure(const std::exception_ptr& failure);

 private:
  using Rotation = std::shared_future<RuntimeAgentSessionCredentials>;

  /// One challenge exchange, the answer accepted and saved; raw failures.
  RuntimeAgentSessionCredentials refreshCredentials(const RuntimeAgentSessionCredentials& credentials);
  /// Joins the rotation in flight or starts one; raw failures of the rotation.
  RuntimeAgentSessionCredentials sharedRotation(const RuntimeAgentSessionCredentials& credentials);
  RuntimeDeviceRegistration registerWithAmbiguousRetry(
      const corvel::RuntimeDeviceEnrollmentRequest& request, const std::string& publicKeyPEM);
  RuntimeDeviceHostingDeactivation deactivateHosting(const RuntimeAgentSessionCredentials& credentials);

  std::shared_ptr<const RuntimeSessionCredentialPersisting> credentialStore_;
  std::shared_ptr<RuntimeDeviceSigning> keyStore_;
  std::shared_ptr<const RuntimeDeviceEnrollmentTransport> transport_;
  Clock now_;
  RetrySleep enrollmentRetrySleep_;

  std::mutex mutex_;
  std::optional<Rotation> rotation_;  // Guarded by mutex_. The rotation in flight, if any.
};

}  // namespace tavrin
