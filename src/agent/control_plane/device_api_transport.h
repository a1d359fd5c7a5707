// The one small client of the backend's device API that the activation adapters share: checked
// session credentials, the API base derived from them, one JSON request and its decoded answer.
// It never retries and adds nothing but the two JSON headers; identity, session token and
// idempotency keys travel in the bodies the adapters build.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/device/session_credentials.h"
#include "agent/executor/runtime_plan_activation_error.h"
#include "platform/http/https_client.h"
#include "platform/http/request_path.h"
#include "shared/foundation/json.h"

namespace tavrin {

class RuntimePlanDeviceAPITransport {
 public:
  using Clock = std::function<corvel::Timestamp()>;

  RuntimePlanDeviceAPITransport(std::shared_ptr<const RuntimeSessionCredentialProviding> credentialsProvider,
                                std::shared_ptr<const corvel::http::HttpsClient> session = nullptr,
                                Clock now = nullptr);

  /// The stored, unexpired credentials with an acceptable https base: deviceSessionMissing,
  /// insecureControlPlaneEndpoint, deviceSessionExpired; the store's errors unchanged.
  RuntimeAgentSessionCredentials currentCredentials() const;

  /// One request and its decoded answer. An identifier in `path` that cannot stand as one
  /// segment is insecureControlPlaneEndpoint; an empty or oversized answer (whatever its
  /// status), or one that does not decode, invalidControlPlaneResponse; a status outside
  /// 200-299 controlPlaneHTTPStatus. Transport failures pass unchanged. Blocks on the network.
  corvel::Json send(const RuntimeAgentSessionCredentials& credentials, const std::string& method,
                    const corvel::http::RequestPath& path, const corvel::Json& body) const;

  template <class Answer>
  Answer send(const RuntimeAgentSessionCredentials& credentials, const std::string& method,
              const corvel::http::RequestPath& path, const corvel::Json& body) const {
    const corvel::Json answer = send(credentials, method, path, body);
    try {
      return corvel::decodeJson<Answer>(answer);
    } catch (const std::exception&) {
      throw RuntimePlanActivationAdapterError(
          RuntimePlanActivationAdapterError::Case::invalidControlPlaneResponse);
    }
  }

 private:
  std::shared_ptr<const RuntimeSessionCredentialProviding> credentialsProvider_;
  std::shared_ptr<const corvel::http::HttpsClient> session_;
  Clock now_;
};

/// A request path with an identifier segment; an unsafe identifier is
/// insecureControlPlaneEndpoint before anything is sent.
corvel::http::RequestPath devicePath(std::string_view before, std::string_view identifier,
                                     std::string_view after);

/// What an activation makes an app's runtime state.
struct ActiveRuntimeState {
  const std::string& runtimeInstanceId;
  std::uint64_t generation;
  const std::optional<std::string>& previousRuntimeInstanceId;  // written null when absent
  const std::string& idempotencyKey;
};

/// Makes `state` the app's active runtime state. An answer that does not echo the request is
/// invalidControlPlaneResponse.
void putActiveRuntimeState(const RuntimePlanDeviceAPITransport& transport,
                           const RuntimeAgentSessionCredentials& credentials,
                           const std::string& token, const std::string& appId,
                           const ActiveRuntimeState& state);

}  // namespace tavrin
