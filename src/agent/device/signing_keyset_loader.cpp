/*
 * Posts the device id and session token to the backend, decodes the answer as a keyset envelope,
 * has it verified and records the accepted version and digest in the keychain. An outer load
 * reduces failures to one error while an inner one does the work. The request runs without the
 * lock; reading the state, verifying and saving then form one step under it. Keys are returned
 * only after the save has succeeded, so a failed keychain write yields none.
 */
#include "agent/device/signing_keyset_loader.h"

#include <mutex>

#include "agent/device/enrollment_transport.h"
#include "platform/http/request_path.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

namespace keychain = corvel::keychain;
using corvel::Json;
using Kind = RuntimeSigningKeysetError::Kind;

// One lock for the one trust-state item of this process: every loader reads, verifies against
// and writes the state under it.
std::mutex& trustStateLock() {
  // A function-local static is built on first use, and the language makes that initialisation
  // thread-safe.
  static std::mutex lock;
  return lock;
}

}  // namespace

corvel::DomainError signingKeysetRejectedError() {
  return corvel::RuntimeAgentErrors::nsError(
      corvel::RuntimeAgentErrorCode::runtimeSignatureInvalid,
      "Tavrin rejected the CorvelLink verification keyset.", std::nullopt,
      "Refresh Prepare Mac. If this continues, install a newly signed Tavrin build.");
}

KeychainRuntimeSigningKeysetTrustStore::KeychainRuntimeSigningKeysetTrustStore(
    std::shared_ptr<keychain::Keychain> keychain, std::string service, std::string account)
    : keychain_(std::move(keychain)), service_(std::move(service)), account_(std::move(account)) {}

// Load, update and add share this query, so they address the same item.
keychain::ItemQuery KeychainRuntimeSigningKeysetTrustStore::query() const {
  return {.itemClass = keychain::ItemClass::genericPassword,
          .service = service_,
          .account = account_};
}

std::optional<RuntimeSigningKeysetTrustState> KeychainRuntimeSigningKeysetTrustStore::load() const {
  keychain::KeychainItem item;
  const keychain::OSStatus status = keychain_->secItemCopyMatching(query(), item);
  // Only "not found" counts as first use. Reporting another failure as none would drop the
  // comparison in verify and let an older keyset through.
  if (status == keychain::errSecItemNotFound) return std::nullopt;
  if (status != keychain::errSecSuccess || item.data.size() > kMaximumBytes) {
    throw RuntimeSigningKeysetError(Kind::invalidTrustState);
  }
  RuntimeSigningKeysetTrustState state;
  try {
    state = corvel::decodeJson<RuntimeSigningKeysetTrustState>(corvel::parseJson(item.data.view()));
  } catch (const std::exception&) {
    throw RuntimeSigningKeysetError(Kind::invalidTrustState);
  }
  state.validate();
  return state;
}

void KeychainRuntimeSigningKeysetTrustStore::save(const RuntimeSigningKeysetTrustState& state) const {
  // Runs before any keychain call, so an invalid state cannot replace a good one.
  state.validate();
  const std::string bytes = corvel::encodeJson(state).dump();
  // The same limit as in load, so a saved state can be read back.
  if (bytes.size() > kMaximumBytes) throw RuntimeSigningKeysetError(Kind::invalidTrustState);
  const keychain::ItemQuery item = query();
  const auto data = corvel::asBytes(bytes);
  keychain::OSStatus status = keychain_->secItemUpdate(item, {.data = data});
  // Update comes first because the item usually exists after the first load. If another writer
  // adds it between the failed update and the add, the add reports a duplicate and a second update
  // puts this state in place.
  if (status == keychain::errSecItemNotFound) {
    status = keychain_->secItemAdd(item, {}, data);
    if (status == keychain::errSecDuplicateItem) status = keychain_->secItemUpdate(item, {.data = data});
  }
  if (status != keychain::errSecSuccess) throw RuntimeSigningKeysetError(Kind::invalidTrustState);
}

// A null session selects the shared client. A missing pinned key is accepted here and fails at
// load; the trust store must not be null, as loading calls it unchecked.
URLSessionRuntimeSigningKeysetLoader::URLSessionRuntimeSigningKeysetLoader(
    std::shared_ptr<const corvel::http::HttpsClient> session, PinnedKey pinnedRootPublicKey,
    std::shared_ptr<const RuntimeSigningKeysetTrustStoring> trustStore)
    : session_(session ? std::move(session) : corvel::http::sharedHttpsClient()),
      pinnedRootPublicKey_(pinnedRootPublicKey),
      trustStore_(std::move(trustStore)) {}

std::string URLSessionRuntimeSigningKeysetLoader::endpoint(const std::string& backendBaseURL) {
  const std::optional<std::string> apiBase = normalizedAPIBaseURL(backendBaseURL);
  // A refused URL ends the load before the body with the session token is built.
  if (!apiBase) throw RuntimeSigningKeysetError(Kind::transport);
  return corvel::http::appendRequestPath(
      *apiBase, corvel::http::RequestPath("personal-cloud/devices/signing-keyset"));
}

RuntimeVerifiedGatewayKeyset URLSessionRuntimeSigningKeysetLoader::load(
    const RuntimeAgentSessionCredentials& credentials) {
  try {
    return loadUnmapped(credentials);
  } catch (const corvel::DomainError& error) {
    // The bare throw passes the original agent error on. Other failures, a rollback as well as a
    // network fault, reach the caller as the same error.
    if (corvel::RuntimeAgentErrors::isRuntimeAgentError(error)) throw;
    throw signingKeysetRejectedError();
  } catch (...) {
    throw signingKeysetRejectedError();  // the cause is not kept
  }
}

RuntimeVerifiedGatewayKeyset URLSessionRuntimeSigningKeysetLoader::loadUnmapped(
    const RuntimeAgentSessionCredentials& credentials) {
  // Checked before the request, so the session token is not sent when no answer could be verified.
  if (!pinnedRootPublicKey_) throw RuntimeSigningKeysetError(Kind::missingRootTrustAnchor);
  const RuntimeSigningKeysetVerifier verifier(*pinnedRootPublicKey_);

  corvel::http::HttpsRequest request;
  request.method = "POST";
  request.url = endpoint(credentials.backendBaseURL);
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.body = jsonRequestBody({{"device_id", credentials.deviceId},
                                  {"session_token", std::string(credentials.sessionToken.reveal())}});
  request.maximumBodyBytes = 65536;
  const corvel::http::HttpsResponse response = session_->send(request);
  // A body cut at the limit is incomplete, so it is refused before parsing.
  if (response.body.empty() || response.bodyExceededLimit) {
    throw RuntimeSigningKeysetError(Kind::transport);
  }
  if (response.status < 200 || response.status > 299) {
    throw RuntimeSigningKeysetError(Kind::transport);
  }
  const auto envelope =
      corvel::decodeJson<RuntimeSigningKeysetEnvelope>(corvel::parseJson(response.body.view()));

  // Compare before write: the state read here is the newest any loader of this process stored.
  std::lock_guard lock(trustStateLock());
  // Read after the response has arrived: if this load fetched version 7 while another stored 8, it
  // finds 8 here and verify refuses 7.
  const std::optional<RuntimeSigningKeysetTrustState> previous = trustStore_->load();
  RuntimeVerifiedGatewayKeyset verified = verifier.verify(envelope, previous);
  // Also runs when the version is unchanged; verify has then found the digest equal, so the same
  // values are written again.
  trustStore_->save({.schema = std::string(RuntimeSigningKeysetTrustState::kSchema),
                     .keysetVersion = verified.keysetVersion,
                     .payloadSHA256 = verified.payloadSHA256});
  return verified;
}

}  // namespace tavrin
