// The agent's five exchanges with the backend's device API that make this computer an enrolled
// device, keep its session fresh and switch its hosting on and off. The transport keeps no state
// beyond its HTTPS client, never retries and checks nothing in an answer beyond its shape: the
// session manager applies the acceptance checks, retries and maps failures to agent errors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/https_client.h"
#include "shared/agent/device_session.h"
#include "shared/foundation/error.h"
#include "shared/foundation/json.h"
#include "shared/foundation/secret_string.h"

namespace tavrin {

/// The transport's own failures; they carry no text for users.
class RuntimeEnrollmentTransportError : public corvel::CorvelError {
 public:
  enum class Kind { httpStatus, invalidRequest, invalidResponse };

  static RuntimeEnrollmentTransportError httpStatus(int status);
  static RuntimeEnrollmentTransportError invalidRequest();
  static RuntimeEnrollmentTransportError invalidResponse();

  Kind kind() const { return kind_; }
  /// The status of httpStatus; 0 otherwise.
  int status() const { return status_; }

 private:
  RuntimeEnrollmentTransportError(Kind kind, int status);
  Kind kind_;
  int status_;
};

struct RuntimeDeviceRegistration {
  std::string deviceId;
  std::string orgId;
  std::optional<std::string> ownerUserId;
  corvel::SecretString sessionToken;
  corvel::Timestamp sessionExpiresAt;
};
void from_json(const corvel::Json& in, RuntimeDeviceRegistration& value);

struct RuntimeDeviceSessionChallenge {
  std::string challengeId;
  std::string deviceId;
  std::string nonce;
  std::string message;
  corvel::Timestamp expiresAt;
};
void from_json(const corvel::Json& in, RuntimeDeviceSessionChallenge& value);

struct RuntimeDeviceHostingActivation {
  std::string deviceId;
  std::string status;
  std::int64_t appCount = 0;
  std::int64_t routeCount = 0;

  bool operator==(const RuntimeDeviceHostingActivation&) const = default;
};
void from_json(const corvel::Json& in, RuntimeDeviceHostingActivation& value);

struct RuntimeDeviceHostingDeactivation {
  std::string deviceId;
  std::string status;
  std::string tunnelStatus;
  std::int64_t appCount = 0;
  std::int64_t routeCount = 0;
  std::int64_t tunnelSessionCount = 0;

  bool operator==(const RuntimeDeviceHostingDeactivation&) const = default;
};
void from_json(const corvel::Json& in, RuntimeDeviceHostingDeactivation& value);

/// The acceptance checks of the answers (each throws invalidResponse on the first failed rule).
/// `now` is the session manager's clock at the moment of the check.
void acceptRegistration(const RuntimeDeviceRegistration& answer,
                        const std::optional<std::string>& expectedDeviceId,
                        const std::optional<std::string>& expectedOwnerUserId,
                        corvel::Timestamp now);
void acceptChallenge(const RuntimeDeviceSessionChallenge& answer, std::string_view deviceId,
                     corvel::Timestamp now);
void acceptActivation(const RuntimeDeviceHostingActivation& answer, std::string_view deviceId);
void acceptDeactivation(const RuntimeDeviceHostingDeactivation& answer, std::string_view deviceId);

/// True for 8 to 128 ASCII letters, digits, "-" and "_".
bool isSafeChallengeIdentifier(std::string_view challengeId);

class RuntimeDeviceEnrollmentTransport {
 public:
  virtual ~RuntimeDeviceEnrollmentTransport() = default;

  virtual RuntimeDeviceRegistration registerDevice(
      const std::string& backendBaseURL, const corvel::RuntimeDeviceEnrollmentRequest& request,
      const std::string& publicKeyPEM) const = 0;
  virtual RuntimeDeviceSessionChallenge createChallenge(const std::string& backendBaseURL,
                                                        const std::string& deviceId) const = 0;
  virtual RuntimeDeviceRegistration completeChallenge(const std::string& backendBaseURL,
                                                      const std::string& challengeId,
                                                      const std::string& deviceId,
                                                      const std::string& nonce,
                                                      const std::string& signatureBase64) const = 0;
  virtual RuntimeDeviceHostingActivation activateHosting(
      const std::string& backendBaseURL, const std::string& deviceId,
      const corvel::SecretString& sessionToken, const std::vector<std::string>& activeAppIds) const = 0;
  virtual RuntimeDeviceHostingDeactivation deactivateHosting(
      const std::string& backendBaseURL, const std::string& deviceId,
      const corvel::SecretString& sessionToken) const = 0;
};

/// Every exchange is one POST of sorted-key JSON to the normalised API base, with only Accept
/// and Content-Type set. Failures: RuntimeEnrollmentTransportError, or the HTTPS client's own
/// errors unchanged. Blocks on the network: call from a worker thread.
class URLSessionRuntimeDeviceEnrollmentTransport final : public RuntimeDeviceEnrollmentTransport {
 public:
  static constexpr std::string_view kProtocolVersion = "corvellink/1";
  static constexpr std::size_t kMaximumAnswerBytes = 65536;

  explicit URLSessionRuntimeDeviceEnrollmentTransport(
      std::shared_ptr<const corvel::http::HttpsClient> session = nullptr);

  RuntimeDeviceRegistration registerDevice(const std::string& backendBaseURL,
                                           const corvel::RuntimeDeviceEnrollmentRequest& request,
                                           const std::string& publicKeyPEM) const override;
  RuntimeDeviceSessionChallenge createChallenge(const std::string& backendBaseURL,
                                                const std::string& deviceId) const override;
  RuntimeDeviceRegistration completeChallenge(const std::string& backendBaseURL,
                                              const std::string& challengeId,
                                              const std::string& deviceId,
                                              const std::string& nonce,
                                              const std::string& signatureBase64) const override;
  RuntimeDeviceHostingActivation activateHosting(
      const std::string& backendBaseURL, const std::string& deviceId,
      const corvel::SecretString& sessionToken,
      const std::vector<std::string>& activeAppIds) const override;
  RuntimeDeviceHostingDeactivation deactivateHosting(
      const std::string& backendBaseURL, const std::string& deviceId,
      const corvel::SecretString& sessionToken) const override;

 private:
  template <class Answer>
  Answer post(const std::string& backendBaseURL, const std::string& path,
              const corvel::Json& body) const;

  std::shared_ptr<const corvel::http::HttpsClient> session_;
};

/// A JSON request body: the compact text with keys ascending, in a buffer that wipes itself.
corvel::SecretBytes jsonRequestBody(const corvel::Json& body);

}  // namespace tavrin
