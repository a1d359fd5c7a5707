/*
 * Carries single JSON exchanges with the backend's device API over https and reports failed checks
 * as RuntimePlanActivationAdapterError. A caller takes currentCredentials first, builds its path
 * with devicePath, then hands both to send, which derives the API base from those credentials
 * again. putActiveRuntimeState is one such exchange, with the decoded answer compared field by
 * field with what was asked. The transport keeps just its provider, client and clock, so one call
 * leaves nothing behind for the next.
 */
#include "agent/control_plane/device_api_transport.h"

#include "agent/control_plane/control_plane_records.h"
#include "agent/device/enrollment_transport.h"

namespace tavrin {
namespace {

using Case = RuntimePlanActivationAdapterError::Case;

RuntimePlanActivationAdapterError adapterError(Case errorCase) {
  return RuntimePlanActivationAdapterError(errorCase);
}

}  // namespace

// A null session falls back to the shared client and a null clock to the system clock. The
// credentials provider has no fallback and must not be null, because currentCredentials
// dereferences it directly.
RuntimePlanDeviceAPITransport::RuntimePlanDeviceAPITransport(
    std::shared_ptr<const RuntimeSessionCredentialProviding> credentialsProvider,
    std::shared_ptr<const corvel::http::HttpsClient> session, Clock now)
    : credentialsProvider_(std::move(credentialsProvider)),
      session_(session ? std::move(session) : corvel::http::sharedHttpsClient()),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

RuntimeAgentSessionCredentials RuntimePlanDeviceAPITransport::currentCredentials() const {
  std::optional<RuntimeAgentSessionCredentials> credentials = credentialsProvider_->loadCredentials();
  if (!credentials) throw adapterError(Case::deviceSessionMissing);
  if (!normalizedAPIBaseURL(credentials->backendBaseURL)) {
    throw adapterError(Case::insecureControlPlaneEndpoint);
  }
  // A missing expiry counts as expired, and the comparison is strict: at 12:00:00 a session that
  // expires at 12:00:00 is refused and one that expires at 12:00:01 passes.
  if (!credentials->sessionExpiresAt || !(*credentials->sessionExpiresAt > now_())) {
    throw adapterError(Case::deviceSessionExpired);
  }
  return std::move(*credentials);
}

corvel::Json RuntimePlanDeviceAPITransport::send(const RuntimeAgentSessionCredentials& credentials,
                                                 const std::string& method,
                                                 const corvel::http::RequestPath& path,
                                                 const corvel::Json& body) const {
  // Checked again here because the credentials come from the caller and need not have passed
  // through currentCredentials.
  const std::optional<std::string> apiBase = normalizedAPIBaseURL(credentials.backendBaseURL);
  if (!apiBase) throw adapterError(Case::insecureControlPlaneEndpoint);
  corvel::http::HttpsRequest request;
  request.method = method;
  request.url = corvel::http::appendRequestPath(*apiBase, path);
  // Looks at the finished URL, after the path is joined on, so the scheme is verified on exactly
  // what will be sent.
  if (!request.url.starts_with("https://")) throw adapterError(Case::insecureControlPlaneEndpoint);
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.body = jsonRequestBody(body);
  request.idleTimeout = std::chrono::seconds(30);
  request.totalTimeout = std::chrono::seconds(60);
  request.maximumBodyBytes = 65536;

  const corvel::http::HttpsResponse response = session_->send(request);
  // Comes before the status check, so a 500 with an empty body is invalidControlPlaneResponse, not
  // controlPlaneHTTPStatus, and a 204 without a body fails as well.
  if (response.body.empty() || response.bodyExceededLimit) {
    throw adapterError(Case::invalidControlPlaneResponse);
  }
  if (response.status < 200 || response.status > 299) {
    throw RuntimePlanActivationAdapterError::controlPlaneHTTPStatus(response.status);
  }
  try {
    return corvel::parseJson(response.body.view());
  } catch (const std::exception&) {
    throw adapterError(Case::invalidControlPlaneResponse);
  }
}

corvel::http::RequestPath devicePath(std::string_view before, std::string_view identifier,
                                     std::string_view after) {
  corvel::http::RequestPath path(before);
  try {
    // Only the identifier passes through the segment check; before and after are taken as path
    // text, so callers should give them fixed strings.
    path.identifier(identifier);
  } catch (const corvel::http::UnsafePathSegment&) {
    throw adapterError(Case::insecureControlPlaneEndpoint);
  }
  path.literal(after);
  return path;
}

void putActiveRuntimeState(const RuntimePlanDeviceAPITransport& transport,
                           const RuntimeAgentSessionCredentials& credentials,
                           const std::string& token, const std::string& appId,
                           const ActiveRuntimeState& state) {
  const std::optional<std::string>& previous = state.previousRuntimeInstanceId;
  const auto answer = transport.send<RuntimeStateResponse>(
      credentials, "PUT", devicePath("personal-cloud/devices/apps", appId, "runtime-state"),
      {{"device_id", credentials.deviceId},
       {"session_token", token},
       {"activation_generation", state.generation},
       {"active_runtime_instance_id", state.runtimeInstanceId},
       {"previous_runtime_instance_id", previous ? corvel::Json(*previous) : corvel::Json(nullptr)},
       {"status", "active"},
       {"idempotency_key", state.idempotencyKey}});
  // Comparing the optionals directly means an absent previous instance must come back absent. The
  // backend has already answered with a 2xx status here, so this error does not prove that the
  // state was left unchanged.
  if (answer.appId != appId || answer.deviceId != credentials.deviceId ||
      answer.activeRuntimeInstanceId != state.runtimeInstanceId ||
      answer.previousRuntimeInstanceId != previous ||
      answer.activationGeneration != state.generation ||
      answer.idempotencyKey != state.idempotencyKey || answer.status != "active") {
    throw adapterError(Case::invalidControlPlaneResponse);
  }
}

}  // namespace tavrin
