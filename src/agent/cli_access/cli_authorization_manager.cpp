/*
 * Keeps one stored CLI authorization record and trades its credential, together with the device's
 * session token, for a short-lived access token from the backend. Each exchange also brings a
 * replacement credential, which must be stored before the token is handed out. Installing, locking
 * and disabling change the same record, and may do so while an exchange is on the network. Two
 * mutexes arrange this: storeLock_ covers each use of the store, and exchangeLock_ covers a whole
 * exchange. Where both are held, exchangeLock_ is taken first.
 */
#include "agent/cli_access/cli_authorization_manager.h"

#include <chrono>

#include "agent/device/session_credentials.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/secret_bytes.h"

namespace tavrin {
namespace {

using corvel::RuntimeAgentErrorCode;
using corvel::RuntimeCLIAuthorizationStatus;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;

constexpr std::string_view kExchangePath = "/personal-cloud/devices/cli-authorization/exchange";

// Shares its error code with the other refusals below except lockedError, so a caller that looks
// only at the code can tell just the locked case apart.
corvel::DomainError notEnabled() {
  return RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::cliAuthorizationUnavailable,
                                     "The Tavrin CLI is not enabled for this Mac.", std::nullopt,
                                     "Open Tavrin Settings and choose Enable CLI.");
}

corvel::DomainError lockedError() {
  return RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::cliAuthorizationLocked,
                                     "The Tavrin CLI is locked because the app is signed out.",
                                     std::nullopt,
                                     "Sign in to Tavrin with this Mac's active account.");
}

corvel::DomainError crossProfile() {
  return RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::cliAuthorizationUnavailable,
                                     "Tavrin refused a cross-profile CLI request.");
}

corvel::DomainError invalidResponse() {
  return RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::cliAuthorizationUnavailable,
                                     "Tavrin rejected an invalid CLI authorization response.");
}

corvel::DomainError couldNotAuthorize() {
  return RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::cliAuthorizationUnavailable,
                                     "Tavrin could not authorize the CLI.", std::nullopt,
                                     "Open Tavrin Settings and enable the CLI again.");
}

// A locked record still counts as enabled. The credential is left out, so a status can be passed
// on without it.
RuntimeCLIAuthorizationStatus statusOf(const RuntimeCLIAuthorizationRecord& record) {
  return {.enabled = true,
          .locked = record.locked,
          .authorizationId = record.authorizationId,
          .orgId = record.orgId,
          .userId = record.userId,
          .deviceId = record.deviceId,
          .lastUsedAt = record.lastUsedAt};
}

/// The session belongs to the same backend (as written), workspace, user and device.
bool matchesProfile(const std::optional<RuntimeAgentSessionCredentials>& session,
                    std::string_view backendBaseURL, std::string_view orgId,
                    std::string_view userId, std::string_view deviceId) {
  // A session without a workspace or an owner matches nothing, even if the other fields agree. A
  // true result also guarantees that the session is present, which accessToken relies on when it
  // dereferences it.
  return session && session->backendBaseURL == backendBaseURL && session->orgId &&
         *session->orgId == orgId && session->ownerUserId && *session->ownerUserId == userId &&
         session->deviceId == deviceId;
}

// Both limits are inclusive and count bytes, not characters.
bool hasBytesBetween(std::string_view text, std::size_t minimum, std::size_t maximum) {
  return text.size() >= minimum && text.size() <= maximum;
}

corvel::Timestamp wholeSeconds(corvel::Timestamp value) {
  return std::chrono::time_point_cast<std::chrono::seconds>(value);
}

}  // namespace

void to_json(corvel::Json& out, const RuntimeCLIExchangeRequest& value) {
  out = corvel::Json::object();
  corvel::putField(out, "authorization_id", value.authorizationId);
  corvel::putField(out, "device_id", value.deviceId);
  corvel::putField(out, "session_token", value.sessionToken);
  corvel::putField(out, "credential", value.credential);
}

// Each field is required, so a reply lacking one fails to decode and exchange reports it as a
// failed authorization.
void from_json(const corvel::Json& in, RuntimeCLIExchangeResponse& value) {
  value.accessToken = corvel::requireField<corvel::SecretString>(in, "access_token");
  value.expiresAt = corvel::requireField<corvel::Timestamp>(in, "expires_at");
  value.credential = corvel::requireField<corvel::SecretString>(in, "credential");
  value.authorizationId = corvel::requireField<std::string>(in, "authorization_id");
  value.orgId = corvel::requireField<std::string>(in, "org_id");
  value.userId = corvel::requireField<std::string>(in, "user_id");
  value.deviceId = corvel::requireField<std::string>(in, "device_id");
  value.scopes = corvel::requireField<std::vector<std::string>>(in, "scopes");
}

std::optional<std::string> URLSessionRuntimeCLIAuthorizationTransport::endpointURL(
    const std::string& backendBaseURL) {
  // A base that cannot be normalized yields no endpoint, and exchange then refuses before anything
  // is sent.
  std::optional<std::string> apiBase = normalizedAPIBaseURL(backendBaseURL);
  if (!apiBase) return std::nullopt;
  return *apiBase + std::string(kExchangePath);
}

RuntimeCLIExchangeResponse URLSessionRuntimeCLIAuthorizationTransport::exchange(
    const std::string& backendBaseURL, const RuntimeCLIExchangeRequest& request) const {
  std::optional<std::string> endpoint = endpointURL(backendBaseURL);
  if (!endpoint) {
    throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                                      "Tavrin refused an invalid CLI backend endpoint.");
  }
  corvel::http::HttpsRequest http;
  http.method = "POST";
  http.url = *endpoint;
  http.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  {
    // The serialized text carries the session token and the credential, so this working string is
    // wiped once the request body has been made from it.
    std::string body = corvel::encodeJson(request).dump();
    http.body = corvel::SecretBytes(body);
    corvel::zeroize(body);
  }
  http.idleTimeout = std::chrono::seconds(30);
  http.totalTimeout = std::chrono::seconds(30);
  http.maximumBodyBytes = kMaximumResponseBytes;

  const corvel::http::HttpsResponse response = session_->send(http);  // transport errors pass up
  // Only 200 to 299 is accepted, so a redirect such as 302 fails here. An oversized reply is
  // refused before any decoding.
  if (response.bodyExceededLimit || response.body.size() > kMaximumResponseBytes ||
      response.status < 200 || response.status > 299) {
    throw couldNotAuthorize();
  }
  // A body that does not decode gives the caller the same error as a refused status.
  try {
    return corvel::corvelDecode<RuntimeCLIExchangeResponse>(response.body.view());
  } catch (const std::exception&) {
    throw couldNotAuthorize();
  }
}

// An empty clock falls back to the system clock, so now_ can be called without a check.
RuntimeCLIAuthorizationManager::RuntimeCLIAuthorizationManager(
    std::shared_ptr<const RuntimeCLIAuthorizationPersisting> store,
    std::shared_ptr<RuntimeDeviceSessionManager> sessionManager,
    std::shared_ptr<const RuntimeCLIAuthorizationExchanging> transport, Clock now)
    : store_(std::move(store)),
      sessionManager_(std::move(sessionManager)),
      transport_(std::move(transport)),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

void RuntimeCLIAuthorizationManager::validate(const RuntimeCLIAuthorizationRecord& record) {
  if (!record.isValid()) throw RuntimeCLIAuthorizationStoreErrors::invalidRecord();
}

// The caller must hold storeLock_; the name refers to that mutex, not to the record's locked flag.
// An invalid stored record throws rather than passing for an absent one.
std::optional<RuntimeCLIAuthorizationRecord> RuntimeCLIAuthorizationManager::loadLocked() const {
  std::optional<RuntimeCLIAuthorizationRecord> record = store_->load();
  if (record) validate(*record);
  return record;
}

RuntimeCLIAuthorizationStatus RuntimeCLIAuthorizationManager::status() {
  std::lock_guard lock(storeLock_);
  std::optional<RuntimeCLIAuthorizationRecord> record = loadLocked();
  return record ? statusOf(*record) : RuntimeCLIAuthorizationStatus::notEnabled();
}

RuntimeCLIAuthorizationStatus RuntimeCLIAuthorizationManager::install(
    const corvel::RuntimeCLIInstallRequest& request, const corvel::SecretString& credential) {
  // Read on the session manager, outside the keychain lock.
  const std::optional<RuntimeAgentSessionCredentials> session =
      sessionManager_->credentialSnapshot();
  // Having no session at all is refused here too, so an authorization can be installed only while
  // the matching profile is signed in.
  if (!matchesProfile(session, request.backendBaseURL, request.orgId, request.userId,
                      request.deviceId)) {
    throw RuntimeAgentErrors::nsError(
        RuntimeAgentErrorCode::invalidState,
        "Tavrin refused a CLI authorization for another hosting profile.");
  }
  // Saving this replaces the earlier record, including its locked flag, so a new install is also
  // what ends a lock.
  RuntimeCLIAuthorizationRecord record{.authorizationId = request.authorizationId,
                                       .backendBaseURL = request.backendBaseURL,
                                       .orgId = request.orgId,
                                       .userId = request.userId,
                                       .deviceId = request.deviceId,
                                       .credential = credential,
                                       .locked = false,
                                       .lastUsedAt = std::nullopt};
  validate(record);
  {
    std::lock_guard lock(storeLock_);
    store_->save(record);
  }
  return statusOf(record);
}

// Keeps the credential and only sets the flag. An exchange already under way sees it when it loads
// the record again, and then returns no token.
RuntimeCLIAuthorizationStatus RuntimeCLIAuthorizationManager::lock() {
  std::lock_guard lock(storeLock_);
  std::optional<RuntimeCLIAuthorizationRecord> record = loadLocked();
  if (!record) return RuntimeCLIAuthorizationStatus::notEnabled();
  record->locked = true;
  store_->save(*record);
  return statusOf(*record);
}

// Removes without loading first, so a record that would fail validation can still be cleared.
RuntimeCLIAuthorizationStatus RuntimeCLIAuthorizationManager::disable() {
  std::lock_guard lock(storeLock_);
  store_->remove();
  return RuntimeCLIAuthorizationStatus::notEnabled();
}

// The result refers into the argument, so the optional passed in must outlive it; never pass a
// temporary.
const RuntimeCLIAuthorizationRecord& RuntimeCLIAuthorizationManager::requireUsable(
    const std::optional<RuntimeCLIAuthorizationRecord>& record) {
  if (!record) throw notEnabled();
  if (record->locked) throw lockedError();
  return *record;
}

corvel::RuntimeCLIAccessToken RuntimeCLIAuthorizationManager::accessToken() {
  // Held to the end, so calls on this manager run one at a time and the next one loads the
  // credential this one stored.
  std::lock_guard exchange(exchangeLock_);
  std::optional<RuntimeCLIAuthorizationRecord> loaded;
  {
    // Released before the network call, so status, lock and disable need not wait for the backend.
    std::lock_guard lock(storeLock_);
    loaded = loadLocked();
  }
  const RuntimeCLIAuthorizationRecord& record = requireUsable(loaded);

  // Refreshing comes before the snapshot, so the token sent is the refreshed one. The profile is
  // compared after both, on the very session that will be used.
  sessionManager_->ensureFreshSession(kMinimumSessionValidity);
  const std::optional<RuntimeAgentSessionCredentials> session =
      sessionManager_->credentialSnapshot();
  if (!matchesProfile(session, record.backendBaseURL, record.orgId, record.userId,
                      record.deviceId)) {
    throw crossProfile();
  }

  const RuntimeCLIExchangeResponse response = transport_->exchange(
      record.backendBaseURL, RuntimeCLIExchangeRequest{.authorizationId = record.authorizationId,
                                                       .deviceId = record.deviceId,
                                                       .sessionToken = session->sessionToken,
                                                       .credential = record.credential});
  // Read after the reply arrived, so a token that ran out during the exchange is refused; expiry
  // at exactly this moment counts as expired.
  const corvel::Timestamp checkedAt = now_();
  if (!hasBytesBetween(response.accessToken.reveal(),
                       corvel::RuntimeCLIAccessToken::minimumAccessTokenBytes,
                       corvel::RuntimeCLIAccessToken::maximumAccessTokenBytes) ||
      response.expiresAt <= checkedAt ||
      !hasBytesBetween(response.credential.reveal(),
                       corvel::RuntimeCLIInstallRequest::minimumCredentialBytes,
                       corvel::RuntimeCLIInstallRequest::maximumCredentialBytes) ||
      response.authorizationId != record.authorizationId || response.orgId != record.orgId ||
      response.userId != record.userId || response.deviceId != record.deviceId) {
    throw invalidResponse();
  }

  RuntimeCLIAuthorizationRecord rotated = record;
  rotated.credential = response.credential;
  rotated.lastUsedAt = wholeSeconds(now_());
  {
    // The record may have changed while the exchange ran: a lock, a disable or a new install
    // must not be undone by writing the rotated copy of the old one back.
    std::lock_guard lock(storeLock_);
    // Loaded afresh: a disable during the exchange now throws notEnabled, and a lock throws
    // lockedError.
    const std::optional<RuntimeCLIAuthorizationRecord> current = loadLocked();
    const RuntimeCLIAuthorizationRecord& still = requireUsable(current);
    // Another caller may already have stored this very answer (the backend answers a credential
    // it has just replaced with the current one).
    const bool unchanged = still.credential == record.credential;
    const bool alreadyRotated = still.credential == response.credential;
    // Say A was sent and B came back. A stored A or B may be overwritten with B, but a stored C
    // belongs to a newer change and is left alone. The authorization id must agree in either case.
    if (still.authorizationId != record.authorizationId || (!unchanged && !alreadyRotated)) {
      throw couldNotAuthorize();
    }
    store_->save(rotated);  // a failure passes up and no token is returned
  }

  // The backend address comes from the record because the reply carries none. The new credential
  // stays in the store and is not part of the result.
  return corvel::RuntimeCLIAccessToken{.accessToken = response.accessToken,
                                       .expiresAt = response.expiresAt,
                                       .backendBaseURL = record.backendBaseURL,
                                       .authorizationId = response.authorizationId,
                                       .orgId = response.orgId,
                                       .userId = response.userId,
                                       .deviceId = response.deviceId,
                                       .scopes = response.scopes};
}

}  // namespace tavrin
