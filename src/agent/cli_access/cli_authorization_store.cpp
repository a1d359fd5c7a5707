/*
 * Keeps one CLI authorization record as JSON text in a generic-password keychain item and turns it
 * back into a record. Saving encodes the record, checks the size, then updates the item or adds
 * it; loading fetches the item, checks the size, decodes it and compares the schema. Neither path
 * applies the full validity rules, so a record that breaks them can be stored and read back, and
 * the caller has to validate it. Failures surface as fixed-message errors that carry neither the
 * keychain status nor the decoding text.
 */
#include "agent/cli_access/cli_authorization_store.h"

#include <span>

#include "shared/agent/agent_errors.h"
#include "shared/agent/cli_authorization.h"
#include "shared/agent/device_session.h"
#include "shared/agent/identifier_rules.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/url.h"

namespace tavrin {
namespace {

namespace keychain = corvel::keychain;
using corvel::RuntimeAgentErrorCode;

constexpr std::string_view kRecovery = "Open Tavrin Settings and enable the CLI again.";

corvel::DomainError storeError(std::string message, bool withRecovery = true) {
  return corvel::RuntimeAgentErrors::nsError(
      RuntimeAgentErrorCode::deviceCredentialStoreFailed, std::move(message), std::nullopt,
      withRecovery ? std::optional<std::string>(kRecovery) : std::nullopt);
}

bool isSafe(std::string_view value) {
  return corvel::RuntimeIdentifierPolicy::isSafeIdentifier(value);
}

bool isExactHttpsBaseURL(std::string_view text) {
  if (!corvel::isBackendBaseURL(text)) return false;
  auto url = corvel::parseUrl(text);
  return url && url->writtenScheme == "https";
}

// The dumped text holds the credential: wiped once it has been copied into the keychain.
struct WipedText {
  std::string text;
  // Runs on every way out of save, the throws included.
  ~WipedText() { corvel::zeroize(text); }
};

}  // namespace

// Does not look at locked or lastUsedAt: a locked record is as valid as an unlocked one.
bool RuntimeCLIAuthorizationRecord::isValid() const {
  return schema == kSchema && isSafe(authorizationId) && isExactHttpsBaseURL(backendBaseURL) &&
         isSafe(orgId) && isSafe(userId) && isSafe(deviceId) &&
         corvel::RuntimeCLIInstallRequest::isAcceptableCredential(credential.reveal());
}

// The key names must stay equal to those in from_json: a renamed required key would make items
// already stored unreadable.
void to_json(corvel::Json& out, const RuntimeCLIAuthorizationRecord& value) {
  out = corvel::Json::object();
  corvel::putField(out, "schema", value.schema);
  corvel::putField(out, "authorization_id", value.authorizationId);
  corvel::putField(out, "backend_base_url", value.backendBaseURL);
  corvel::putField(out, "org_id", value.orgId);
  corvel::putField(out, "user_id", value.userId);
  corvel::putField(out, "device_id", value.deviceId);
  corvel::putField(out, "credential", value.credential);
  corvel::putField(out, "locked", value.locked);
  corvel::putOptional(out, "last_used_at", value.lastUsedAt);
}

// A missing required key throws and leaves value partly filled; load then discards it and reports
// the item as unreadable.
void from_json(const corvel::Json& in, RuntimeCLIAuthorizationRecord& value) {
  value.schema = corvel::requireField<std::string>(in, "schema");
  value.authorizationId = corvel::requireField<std::string>(in, "authorization_id");
  value.backendBaseURL = corvel::requireURLField(in, "backend_base_url");
  value.orgId = corvel::requireField<std::string>(in, "org_id");
  value.userId = corvel::requireField<std::string>(in, "user_id");
  value.deviceId = corvel::requireField<std::string>(in, "device_id");
  value.credential = corvel::requireField<corvel::SecretString>(in, "credential");
  value.locked = corvel::requireField<bool>(in, "locked");
  value.lastUsedAt = corvel::optionalField<corvel::Timestamp>(in, "last_used_at");
}

namespace RuntimeCLIAuthorizationStoreErrors {

corvel::DomainError unreadableRecord() {
  return storeError("Tavrin could not read the protected CLI authorization.");
}
corvel::DomainError refusedRecord() {
  return storeError("Tavrin refused an invalid CLI authorization record.");
}
corvel::DomainError unprotectedRecord() {
  return storeError("Tavrin could not protect the CLI authorization.");
}
corvel::DomainError unremovableRecord() {
  return storeError("Tavrin could not remove the CLI authorization.");
}
corvel::DomainError invalidRecord() {
  return storeError("Tavrin rejected an invalid CLI authorization record.", false);
}

}  // namespace RuntimeCLIAuthorizationStoreErrors

// Lookup, update, add and delete all start from this query, so they address the same item. A
// changed field here could leave an existing item unfound.
keychain::ItemQuery KeychainRuntimeCLIAuthorizationStore::baseQuery() const {
  return {.itemClass = keychain::ItemClass::genericPassword,
          .service = service_,
          .account = account_,
          .synchronizable = false};
}

std::optional<RuntimeCLIAuthorizationRecord> KeychainRuntimeCLIAuthorizationStore::load() const {
  namespace Errors = RuntimeCLIAuthorizationStoreErrors;
  keychain::KeychainItem item;
  const keychain::OSStatus status = keychain_->secItemCopyMatching(baseQuery(), item);
  // Only a missing item reads as "no record"; if other failures did too, a keychain error would
  // look like a CLI that was not enabled.
  if (status == keychain::errSecItemNotFound) return std::nullopt;
  if (status != keychain::errSecSuccess) throw Errors::unreadableRecord();
  // Checked before parsing: 65536 bytes pass, 65537 do not.
  if (item.data.size() > RuntimeCLIAuthorizationRecord::kMaximumEncodedBytes) {
    throw Errors::unreadableRecord();
  }
  RuntimeCLIAuthorizationRecord record;
  try {
    record = corvel::corvelDecode<RuntimeCLIAuthorizationRecord>(item.data.view());
  } catch (const std::exception&) {
    throw Errors::unreadableRecord();  // the decoding error itself is dropped
  }
  if (record.schema != RuntimeCLIAuthorizationRecord::kSchema) throw Errors::unreadableRecord();
  return record;
}

void KeychainRuntimeCLIAuthorizationStore::save(const RuntimeCLIAuthorizationRecord& record) const {
  namespace Errors = RuntimeCLIAuthorizationStoreErrors;
  WipedText encoded;
  try {
    encoded.text = corvel::encodeJson(record).dump();  // sorted keys, whole-second dates
  } catch (const std::exception&) {
    throw Errors::refusedRecord();
  }
  // Comes before the first keychain call, so a refused record leaves the stored item untouched.
  if (encoded.text.size() > RuntimeCLIAuthorizationRecord::kMaximumEncodedBytes) {
    throw Errors::refusedRecord();
  }
  const std::span<const std::uint8_t> data(
      reinterpret_cast<const std::uint8_t*>(encoded.text.data()), encoded.text.size());
  // Updating first, with no delete, avoids a gap in which a failure would lose the only
  // credential.
  const keychain::OSStatus updated =
      keychain_->secItemUpdate(baseQuery(), keychain::ItemChanges{.data = data});
  if (updated == keychain::errSecSuccess) return;
  if (updated != keychain::errSecItemNotFound) throw Errors::unprotectedRecord();
  // Update and add are two separate steps; the manager's lock keeps its own other store calls from
  // falling between them.
  if (keychain_->secItemAdd(baseQuery(), keychain::ItemAttributes{}, data) !=
      keychain::errSecSuccess) {
    throw Errors::unprotectedRecord();
  }
}

void KeychainRuntimeCLIAuthorizationStore::remove() const {
  const keychain::OSStatus status = keychain_->secItemDelete(baseQuery());
  if (status != keychain::errSecSuccess && status != keychain::errSecItemNotFound) {
    throw RuntimeCLIAuthorizationStoreErrors::unremovableRecord();
  }
}

}  // namespace tavrin
