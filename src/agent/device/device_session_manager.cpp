/*
 * Enrols this device with a backend, keeps its session fresh and switches its hosting on and off.
 * The stored credentials decide what may run: enroll requires that there are none, refresh and
 * activateHosting require them, and deactivation without them has nothing to do. A rotation signs
 * a backend challenge with the device key, and sharedRotation lets concurrent callers share one
 * exchange through rotation_, guarded by mutex_. Backend answers go through an accept function
 * before they are stored or returned, and throwMapped turns failures of an exchange into agent
 * errors.
 */
#include "agent/device/device_session_manager.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "shared/agent/agent_errors.h"
#include "shared/agent/identifier_rules.h"

namespace tavrin {
namespace {

using corvel::RuntimeAgentErrorCode;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;

struct MappedFailure {
  RuntimeAgentErrorCode code;
  std::string_view message;
  std::string_view recoverySuggestion;
};

constexpr MappedFailure kEnrollmentFailed{RuntimeAgentErrorCode::deviceEnrollmentFailed,
                                          "Tavrin could not enroll the embedded runtime device.",
                                          "Request a new enrollment intent and retry Prepare Mac."};
constexpr MappedFailure kRefreshFailed{
    RuntimeAgentErrorCode::deviceSessionRefreshFailed,
    "Tavrin could not rotate the embedded runtime device session.",
    "Check the network connection and retry Prepare Mac."};
constexpr MappedFailure kDeactivationFailed{
    RuntimeAgentErrorCode::deviceSessionRefreshFailed,
    "Tavrin could not take this Mac's hosting profile offline.",
    "Check the network connection and retry switching accounts."};
constexpr MappedFailure kActivationFailed{
    RuntimeAgentErrorCode::deviceSessionRefreshFailed,
    "Tavrin restored local apps but could not restore their routes.",
    "Keep this profile offline and retry Bring online."};

/// Rethrows an agent error unchanged, anything else as the operation's own agent error.
[[noreturn]] void throwMapped(const std::exception_ptr& failure, const MappedFailure& mapped) {
  // Throwing it again is the way to learn the type behind an exception_ptr. A DomainError that is
  // not an agent error leaves its handler normally and is replaced below like the rest.
  try {
    std::rethrow_exception(failure);
  } catch (const corvel::DomainError& error) {
    if (RuntimeAgentErrors::isRuntimeAgentError(error)) throw;
  } catch (...) {
    // Replaced below: transport, network, keychain and decoding failures carry no user text.
  }
  throw RuntimeAgentErrors::nsError(mapped.code, std::string(mapped.message), std::nullopt,
                                    std::string(mapped.recoverySuggestion));
}

corvel::DomainError sessionMissing() {
  return RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::deviceSessionMissing,
                                     "The embedded runtime has not been enrolled yet.");
}

corvel::DomainError invalidEnrollmentMaterial() {
  return RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                                     "Tavrin refused invalid runtime enrollment material.");
}

// Gives the status only for a transport error of kind httpStatus, so deactivation can tell a
// backend's refusal from other failures.
std::optional<int> httpStatusOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RuntimeEnrollmentTransportError& error) {
    if (error.kind() == RuntimeEnrollmentTransportError::Kind::httpStatus) return error.status();
  } catch (...) {
    // Not an HTTP status.
  }
  return std::nullopt;
}

}  // namespace

// An empty transport, clock or wait is replaced by the real one, which lets a caller substitute
// only what it needs. The two stores have no default, so the caller must give them.
RuntimeDeviceSessionManager::RuntimeDeviceSessionManager(
    std::shared_ptr<const RuntimeSessionCredentialPersisting> credentialStore,
    std::shared_ptr<RuntimeDeviceSigning> keyStore,
    std::shared_ptr<const RuntimeDeviceEnrollmentTransport> transport, Clock now,
    RetrySleep enrollmentRetrySleep)
    : credentialStore_(std::move(credentialStore)),
      keyStore_(std::move(keyStore)),
      transport_(transport ? std::move(transport)
                           : std::make_shared<URLSessionRuntimeDeviceEnrollmentTransport>()),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }),
      enrollmentRetrySleep_(enrollmentRetrySleep
                                ? std::move(enrollmentRetrySleep)
                                : [](double seconds) {
                                    std::this_thread::sleep_for(
                                        std::chrono::duration<double>(seconds));
                                  }) {}

// Copies identity and expiry but not the session token, so a status can be passed on without the
// secret.
corvel::RuntimeDeviceSessionStatus RuntimeDeviceSessionManager::statusFor(
    const std::optional<RuntimeAgentSessionCredentials>& credentials) {
  if (!credentials) return {};
  return {.enrolled = true,
          .deviceId = credentials->deviceId,
          .orgId = credentials->orgId,
          .ownerUserId = credentials->ownerUserId,
          .sessionExpiresAt = credentials->sessionExpiresAt};
}

corvel::RuntimeDeviceSessionStatus RuntimeDeviceSessionManager::status() const {
  return statusFor(credentialStore_->loadCredentials());
}

std::optional<RuntimeAgentSessionCredentials> RuntimeDeviceSessionManager::credentialSnapshot()
    const {
  return credentialStore_->loadCredentials();
}

// Decides whether the same registration is worth sending again, because its outcome is unknown or
// the trouble may pass. Status 503 is ambiguous, 400 and 409 are not; an error of a type not
// handled here is final.
bool RuntimeDeviceSessionManager::isAmbiguousEnrollmentFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RuntimeEnrollmentTransportError& error) {
    if (error.kind() == RuntimeEnrollmentTransportError::Kind::invalidResponse) return true;
    if (error.kind() != RuntimeEnrollmentTransportError::Kind::httpStatus) return false;
    const int status = error.status();
    return status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599);
  } catch (const corvel::http::HttpTransportError& error) {
    static constexpr std::int64_t kAmbiguous[] = {-1001, -1003, -1004, -1005,
                                                  -1006, -1009, -1200, -2000};
    return std::find(std::begin(kAmbiguous), std::end(kAmbiguous), error.urlErrorCode()) !=
           std::end(kAmbiguous);
  } catch (...) {
    return false;
  }
}

RuntimeDeviceRegistration RuntimeDeviceSessionManager::registerWithAmbiguousRetry(
    const corvel::RuntimeDeviceEnrollmentRequest& request, const std::string& publicKeyPEM) {
  // Two waits mean at most three attempts: the first failure waits 0.25 s, the second 0.75 s, and
  // the third is thrown on. A failure that is not ambiguous is thrown at once, without a wait.
  static constexpr double kWaitsBeforeRetries[] = {0.25, 0.75};
  for (std::size_t retries = 0;; ++retries) {
    try {
      return transport_->registerDevice(request.backendBaseURL, request, publicKeyPEM);
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      if (retries >= std::size(kWaitsBeforeRetries) || !isAmbiguousEnrollmentFailure(failure)) {
        throw;
      }
      enrollmentRetrySleep_(kWaitsBeforeRetries[retries]);  // a failing wait ends the enrolment
    }
  }
}

corvel::RuntimeDeviceSessionStatus RuntimeDeviceSessionManager::enroll(
    const corvel::RuntimeDeviceEnrollmentRequest& request) {
  // Comes before the key or the network is touched, so a second enrolment cannot replace the
  // stored session. It stands outside the try below, as do the checks of the request, so their
  // errors keep their own text.
  if (credentialStore_->loadCredentials()) {
    throw RuntimeAgentErrors::nsError(
        RuntimeAgentErrorCode::deviceAlreadyEnrolled,
        "This Tavrin runtime agent is already enrolled.", std::nullopt,
        "Refresh the existing device session instead of creating another device.");
  }
  corvel::requireValidOnReceipt(request);
  // The base URL must be written "https" exactly, before any key access or traffic.
  if (!isHttpsURLWithHost(request.backendBaseURL) || !normalizedAPIBaseURL(request.backendBaseURL)) {
    throw invalidEnrollmentMaterial();
  }
  try {
    const std::vector<std::uint8_t> point = keyStore_->publicKeyX963();
    const std::string pem = KeychainRuntimeDeviceKeyStore::pemEncode(
        KeychainRuntimeDeviceKeyStore::subjectPublicKeyInfo(point));
    const RuntimeDeviceRegistration answer = registerWithAmbiguousRetry(request, pem);
    // No device ID is known yet, hence nullopt, while refreshCredentials passes the stored one.
    // The call comes before the save, so an answer that makes it throw is not stored.
    acceptRegistration(answer, std::nullopt, request.expectedOwnerUserId, now_());
    RuntimeAgentSessionCredentials credentials{.backendBaseURL = request.backendBaseURL,
                                               .orgId = answer.orgId,
                                               .ownerUserId = answer.ownerUserId,
                                               .deviceId = answer.deviceId,
                                               .sessionToken = answer.sessionToken,
                                               .sessionExpiresAt = answer.sessionExpiresAt};
    credentialStore_->saveCredentials(credentials);
    return statusFor(credentials);
  } catch (...) {
    throwMapped(std::current_exception(), kEnrollmentFailed);
  }
}

// One full rotation: get a challenge, sign it, trade the signature for a new session, store that.
// It takes no lock itself and is called through sharedRotation, which keeps two exchanges from
// running at once.
RuntimeAgentSessionCredentials RuntimeDeviceSessionManager::refreshCredentials(
    const RuntimeAgentSessionCredentials& credentials) {
  const RuntimeDeviceSessionChallenge challenge =
      transport_->createChallenge(credentials.backendBaseURL, credentials.deviceId);
  // Comes before the signature, so that the device key does not sign the message of a challenge
  // that fails the check.
  acceptChallenge(challenge, credentials.deviceId, now_());
  const std::string signature = keyStore_->signMessage(challenge.message);
  const RuntimeDeviceRegistration answer =
      transport_->completeChallenge(credentials.backendBaseURL, challenge.challengeId,
                                    credentials.deviceId, challenge.nonce, signature);
  acceptRegistration(answer, credentials.deviceId, credentials.ownerUserId, now_());
  // The copy keeps the base URL and the device ID; the four fields below come from the answer.
  RuntimeAgentSessionCredentials rotated = credentials;
  rotated.orgId = answer.orgId;
  rotated.ownerUserId = answer.ownerUserId;
  rotated.sessionToken = answer.sessionToken;
  rotated.sessionExpiresAt = answer.sessionExpiresAt;
  // Saved before the result reaches a caller, so nobody works with a session that the store was
  // not given; a save that throws fails the rotation for everyone waiting.
  credentialStore_->saveCredentials(rotated);
  return rotated;
}

RuntimeAgentSessionCredentials RuntimeDeviceSessionManager::sharedRotation(
    const RuntimeAgentSessionCredentials& credentials) {
  // Filled only in the caller that starts the rotation, so it also marks who must run it. Joiners
  // just wait on the shared future, and their own credentials argument goes unused.
  std::optional<std::promise<RuntimeAgentSessionCredentials>> promise;
  Rotation rotation;
  {
    std::lock_guard lock(mutex_);
    if (rotation_) {
      rotation = *rotation_;  // joins the rotation in flight: one challenge for all callers
    } else {
      promise.emplace();
      rotation = promise->get_future().share();
      rotation_ = rotation;
    }
  }
  if (promise) {
    // Outside the lock: the exchange blocks on the network.
    try {
      promise->set_value(refreshCredentials(credentials));
    } catch (...) {
      // Kept in the future rather than thrown here: an early exit would leave rotation_ set and
      // hand joiners a broken promise instead of the cause.
      promise->set_exception(std::current_exception());
    }
    std::lock_guard lock(mutex_);
    // Cleared only after the result is set: a caller arriving in between gets the finished result,
    // and a later one starts anew. The local copy keeps the shared state alive for the get below.
    rotation_.reset();
  }
  return rotation.get();  // the rotation's credentials, or its failure, for every caller
}

corvel::RuntimeDeviceSessionStatus RuntimeDeviceSessionManager::refresh() {
  const std::optional<RuntimeAgentSessionCredentials> credentials =
      credentialStore_->loadCredentials();
  if (!credentials) throw sessionMissing();
  try {
    return statusFor(sharedRotation(*credentials));
  } catch (...) {
    throwMapped(std::current_exception(), kRefreshFailed);
  }
}

void RuntimeDeviceSessionManager::ensureFreshSession(double minimumValidity) {
  const std::optional<RuntimeAgentSessionCredentials> credentials =
      credentialStore_->loadCredentials();
  if (!credentials) throw sessionMissing();
  // A session without an expiry counts as stale and is refreshed. The margin is strict: with
  // minimumValidity 300, 301 seconds left return at once, while exactly 300 lead to a refresh.
  if (credentials->sessionExpiresAt) {
    const std::chrono::duration<double> remaining = *credentials->sessionExpiresAt - now_();
    if (remaining.count() > minimumValidity) return;
  }
  refresh();
}

RuntimeDeviceHostingDeactivation RuntimeDeviceSessionManager::deactivateHosting(
    const RuntimeAgentSessionCredentials& credentials) {
  RuntimeDeviceHostingDeactivation answer = transport_->deactivateHosting(
      credentials.backendBaseURL, credentials.deviceId, credentials.sessionToken);
  acceptDeactivation(answer, credentials.deviceId);
  return answer;
}

RuntimeAccountSwitchDeactivationResult
RuntimeDeviceSessionManager::deactivateHostingForAccountSwitch() {
  const std::optional<RuntimeAgentSessionCredentials> stored = credentialStore_->loadCredentials();
  if (!stored) return {};
  try {
    RuntimeAgentSessionCredentials credentials = *stored;
    // The token needs more than 300 seconds left to be used as it is; an absent expiry, or 300
    // seconds or less, goes through a rotation first.
    const bool fresh =
        stored->sessionExpiresAt &&
        std::chrono::duration<double>(*stored->sessionExpiresAt - now_()).count() > 300;
    if (!fresh) credentials = sharedRotation(*stored);
    return {.deactivated = deactivateHosting(credentials)};
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    const std::optional<int> status = httpStatusOf(failure);
    // Covers the rotation as well as the deactivation call, since both run in the try. The stored
    // credentials are dropped and the caller gets an empty result, as if never enrolled; a status
    // such as 500 keeps them and is reported.
    if (status && (*status == 401 || *status == 404 || *status == 410)) {
      // The backend no longer knows this session.
      credentialStore_->deleteCredentials();
      return {};
    }
    throwMapped(failure, kDeactivationFailed);
  }
}

RuntimeDeviceHostingActivation RuntimeDeviceSessionManager::activateHosting(
    const std::vector<std::string>& activeAppIds) {
  const std::optional<RuntimeAgentSessionCredentials> credentials =
      credentialStore_->loadCredentials();
  if (!credentials) throw sessionMissing();
  // The set serves twice: fewer distinct IDs than given reveals a duplicate (a, b, a gives 2
  // against 3), and its order gives the sorted list below. An empty list is valid.
  const std::set<std::string> distinct(activeAppIds.begin(), activeAppIds.end());
  const bool valid =
      activeAppIds.size() <= 500 && distinct.size() == activeAppIds.size() &&
      std::all_of(activeAppIds.begin(), activeAppIds.end(), [](const std::string& id) {
        return corvel::RuntimeIdentifierPolicy::isSafeIdentifier(id);
      });
  if (!valid) {
    throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                                      "Tavrin refused an invalid app resume set.");
  }
  const std::vector<std::string> sorted(distinct.begin(), distinct.end());  // ascending bytes
  try {
    RuntimeDeviceHostingActivation answer = transport_->activateHosting(
        credentials->backendBaseURL, credentials->deviceId, credentials->sessionToken, sorted);
    acceptActivation(answer, credentials->deviceId);
    return answer;
  } catch (...) {
    // Unlike deactivation, no HTTP status deletes the credentials here, so they stay for another
    // try.
    throwMapped(std::current_exception(), kActivationFailed);
  }
}

}  // namespace tavrin
