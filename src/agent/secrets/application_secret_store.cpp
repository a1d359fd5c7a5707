/*
 * Keeps application secrets in Keychain, one item per application, scope, name and version. A
 * request is validated first; each reference is then hashed into an account name, and the item
 * store reads, adds or deletes under it. Stored versions are immutable: persisting an equal value
 * again is accepted, a different one is a conflict. Persisting adds the missing items, runs the
 * caller's commit and deletes the new items again if either fails. Resolving returns every
 * referenced value or none. One lock serializes both against each other within a store.
 */
#include "agent/secrets/application_secret_store.h"

#include <exception>
#include <set>
#include <utility>

#include "agent/secrets/agent_login_keychain_query.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/domain_tags.h"
#include "shared/foundation/encoding.h"
#include "shared/plan/validation.h"

namespace tavrin {
namespace {

namespace keychain = corvel::keychain;
using Case = RuntimeApplicationSecretStoreError::Case;
using corvel::RuntimeAgentErrorCode;
using corvel::RuntimeSecretReferenceV1;
using corvel::RuntimeSecretScopeV1;

// The message is a fixed literal, so no secret, name or account can slip into an error text.
struct CaseText {
  RuntimeAgentErrorCode code;
  const char* message;
};

CaseText textOf(Case errorCase) {
  switch (errorCase) {
    case Case::keychainReadFailed:
      return {RuntimeAgentErrorCode::operationCheckpointFailed,
              "Tavrin could not read an application secret from Keychain."};
    case Case::keychainWriteFailed:
      return {RuntimeAgentErrorCode::operationCheckpointFailed,
              "Tavrin could not write an application secret to Keychain."};
    case Case::keychainDeleteFailed:
    // Shares its text with a failed delete, since both mean that an item may remain in Keychain.
    case Case::atomicRollbackFailed:
      return {RuntimeAgentErrorCode::operationCheckpointFailed,
              "Tavrin could not restore Keychain after a secret operation failed."};
    case Case::invalidRequest:
      return {RuntimeAgentErrorCode::invalidRequest,
              "Tavrin rejected invalid application secret references."};
    case Case::immutableVersionConflict:
      return {RuntimeAgentErrorCode::invalidState,
              "Tavrin rejected a reused application secret version."};
    case Case::missingValue:
      return {RuntimeAgentErrorCode::invalidState,
              "Tavrin could not resolve every referenced application secret."};
  }
  // Reached only by a value outside the enumerators; each named case returns above.
  return {RuntimeAgentErrorCode::internalFailure, "Tavrin could not use an application secret."};
}

// Runs while the error is being constructed, so it depends on the case alone. The Keychain status
// is kept beside it and is not part of the message.
corvel::DomainError baseError(Case errorCase) {
  const auto text = textOf(errorCase);
  return corvel::RuntimeAgentErrors::nsError(text.code, text.message);
}

[[noreturn]] void refuse() { throw RuntimeApplicationSecretStoreError(Case::invalidRequest); }

// Compares ASCII ranges directly, so the result does not depend on the locale: "team/app:1"
// passes, while a space or a byte of a UTF-8 letter does not.
bool isApplicationIdentifierCharacter(char character) {
  return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
         (character >= '0' && character <= '9') || character == '.' || character == '_' ||
         character == ':' || character == '-' || character == '/';
}

// Shared by resolve and entries, so both refuse the same requests before Keychain is touched.
void checkRequest(const std::string& applicationId,
                  const std::vector<RuntimeSecretReferenceV1>& references) {
  if (applicationId.empty() || applicationId.size() > 128) refuse();
  for (char character : applicationId) {
    if (!isApplicationIdentifierCharacter(character)) refuse();
  }
  if (references.size() > RuntimeApplicationSecretStore::kMaximumReferences) refuse();
  std::set<std::pair<RuntimeSecretScopeV1, std::string>> seen;
  for (const auto& reference : references) {
    try {
      reference.validate();
    } catch (const corvel::RuntimePlanValidationError&) {
      // Validation errors are turned into this store's own error, so callers have one type to
      // handle.
      refuse();
    }
    // The version is not part of the key: two versions of one name in the same scope are refused,
    // while the same name may appear once for build and once for runtime.
    if (!seen.emplace(reference.scope, reference.name).second) refuse();
  }
}

// The size of the memory-only envelope whose "name:base64" lines would carry these values.
std::size_t envelopeBytes(const RuntimeApplicationSecretValues& values) {
  // Each value counts its name, its padded base64 length and two more bytes for the colon and line
  // end. One 11-byte value named API_TOKEN gives 64 + 9 + 4 * ((11 + 2) / 3) + 2 = 64 + 9 + 16 + 2
  // = 91.
  std::size_t total = 64;
  for (const auto& [name, value] : values) {
    total += name.size() + 4 * ((value.size() + 2) / 3) + 2;
  }
  return total;
}

bool holdsZeroByte(const corvel::SecretBytes& value) {
  for (std::uint8_t byte : value.bytes()) {
    if (byte == 0) return true;
  }
  return false;
}

}  // namespace

RuntimeApplicationSecretStoreError::RuntimeApplicationSecretStoreError(
    Case errorCase, std::optional<keychain::OSStatus> status)
    : corvel::DomainError(baseError(errorCase)), case_(errorCase), status_(status) {}

// The bytes are wiped before the map is emptied; the names are only dropped, not wiped.
void RuntimeResolvedApplicationSecrets::zeroize(RuntimeApplicationSecretValues& values) {
  for (auto& [name, value] : values) corvel::zeroize(value);
  values.clear();
}

std::optional<corvel::SecretBytes> KeychainRuntimeApplicationSecretItemStore::read(
    const std::string& account) {
  keychain::KeychainItem item;
  const auto status =
      keychain_.secItemCopyMatching(RuntimeAgentLoginKeychainQuery::make(service_, account), item);
  // A missing item is an answer, not a failure: resolve turns it into missingValue, and persist
  // takes it as a version still to be written.
  if (status == keychain::errSecItemNotFound) return std::nullopt;
  if (status != keychain::errSecSuccess) {
    throw RuntimeApplicationSecretStoreError(Case::keychainReadFailed, status);
  }
  return std::move(item.data);
}

void KeychainRuntimeApplicationSecretItemStore::write(std::span<const std::uint8_t> value,
                                                      const std::string& account) {
  const keychain::ItemAttributes attributes{
      .label = std::string(kLabel),
      .accessible = keychain::Accessibility::afterFirstUnlockThisDeviceOnly};
  // Adds without an update path, so this call is no way to replace the value of a stored version.
  const auto status = keychain_.secItemAdd(RuntimeAgentLoginKeychainQuery::make(service_, account),
                                           attributes, value);
  if (status != keychain::errSecSuccess) {
    throw RuntimeApplicationSecretStoreError(Case::keychainWriteFailed, status);
  }
}

void KeychainRuntimeApplicationSecretItemStore::remove(const std::string& account) {
  const auto status =
      keychain_.secItemDelete(RuntimeAgentLoginKeychainQuery::make(service_, account));
  // An item that is already gone counts as removed, so deleting twice succeeds.
  if (status != keychain::errSecSuccess && status != keychain::errSecItemNotFound) {
    throw RuntimeApplicationSecretStoreError(Case::keychainDeleteFailed, status);
  }
}

// Derives the account from the whole identity, so a new version gets an item of its own. Changing
// any part of this text would make the stored items unreachable.
std::string RuntimeApplicationSecretStore::accountName(std::string_view applicationId,
                                                       const RuntimeSecretReferenceV1& reference) {
  // The length prefix keeps fields apart whatever they contain: "app" becomes "3:app", and a
  // newline inside a field cannot pass for the start of the next one.
  auto sized = [](std::string_view text) {
    return std::to_string(text.size()) + ":" + std::string(text);
  };
  const std::string text =
      std::string(corvel::DomainTags::kApplicationSecretAccount) + "\n" +
      "application:" + sized(applicationId) + "\n" +
      "scope:" + (reference.scope == RuntimeSecretScopeV1::build ? "build" : "runtime") + "\n" +
      "name:" + sized(reference.name) + "\n" + "version:" + sized(reference.version) + "\n";
  return "v1:" + corvel::hexLower(corvel::sha256(text));
}

RuntimeResolvedApplicationSecrets RuntimeApplicationSecretStore::resolve(
    const std::string& applicationId, const std::vector<RuntimeSecretReferenceV1>& references) {
  checkRequest(applicationId, references);
  std::lock_guard lock(lock_);
  RuntimeResolvedApplicationSecrets resolved;
  try {
    for (const auto& reference : references) {
      auto value = itemStore_->read(accountName(applicationId, reference));
      // One missing value fails the whole request, so a release does not start with part of its
      // secrets.
      if (!value) throw RuntimeApplicationSecretStoreError(Case::missingValue);
      auto& scope =
          reference.scope == RuntimeSecretScopeV1::build ? resolved.build : resolved.runtime;
      // Nothing is overwritten here, because checkRequest has refused a second reference with the
      // same scope and name.
      scope.insert_or_assign(reference.name, std::move(*value));
    }
  } catch (...) {
    // Values read before the failure are wiped at once, then the original error goes on unchanged.
    RuntimeResolvedApplicationSecrets::zeroize(resolved.build);
    RuntimeResolvedApplicationSecrets::zeroize(resolved.runtime);
    throw;
  }
  return resolved;
}

// Pairs each reference with a copy of its value and its account, in the order of the references.
// It does no Keychain access, so persist can call it before taking the lock.
std::vector<RuntimeApplicationSecretStore::Entry> RuntimeApplicationSecretStore::entries(
    const std::string& applicationId, const std::vector<RuntimeSecretReferenceV1>& references,
    const RuntimeApplicationSecretValues& buildValues,
    const RuntimeApplicationSecretValues& runtimeValues) {
  checkRequest(applicationId, references);
  std::set<std::string> buildNames;
  std::set<std::string> runtimeNames;
  for (const auto& reference : references) {
    (reference.scope == RuntimeSecretScopeV1::build ? buildNames : runtimeNames)
        .insert(reference.name);
  }
  auto keysOf = [](const RuntimeApplicationSecretValues& values) {
    std::set<std::string> keys;
    for (const auto& [name, value] : values) keys.insert(name);
    return keys;
  };
  // The names must match exactly in both scopes: a value without a reference is refused just like
  // a reference without a value. This is also why the lookup with at() below finds its key.
  if (keysOf(buildValues) != buildNames || keysOf(runtimeValues) != runtimeNames) refuse();
  if (buildNames.size() > kMaximumBuildSecrets) refuse();
  // Measured per scope, so build and runtime values each have the full envelope limit.
  if (envelopeBytes(buildValues) > kMaximumEnvelopeBytes ||
      envelopeBytes(runtimeValues) > kMaximumEnvelopeBytes) {
    refuse();
  }

  std::vector<Entry> result;
  result.reserve(references.size());
  for (const auto& reference : references) {
    const bool build = reference.scope == RuntimeSecretScopeV1::build;
    const auto& value = (build ? buildValues : runtimeValues).at(reference.name);
    // The minimum length applies to build values only; a runtime value may even be empty.
    if (holdsZeroByte(value) || value.size() > kMaximumValueBytes ||
        (build && value.size() < kMinimumBuildValueBytes)) {
      refuse();
    }
    result.push_back({.value = value.clone(), .account = accountName(applicationId, reference)});
  }
  return result;
}

void RuntimeApplicationSecretStore::persist(const std::string& applicationId,
                                            const std::vector<RuntimeSecretReferenceV1>& references,
                                            const RuntimeApplicationSecretValues& buildValues,
                                            const RuntimeApplicationSecretValues& runtimeValues,
                                            const std::function<void()>& commit) {
  // The copies wipe themselves on every way out of this function.
  std::vector<Entry> pending = entries(applicationId, references, buildValues, runtimeValues);
  std::lock_guard lock(lock_);

  // The pointers refer into pending, which must not grow or be reassigned while they are in use.
  std::vector<const Entry*> toWrite;
  // All items are read before the first one is written, so a version conflict is reported with
  // Keychain unchanged. An equal value is skipped and stays out of the rollback, which therefore
  // cannot delete an item that was there before.
  for (const auto& entry : pending) {
    auto stored = itemStore_->read(entry.account);
    if (!stored) {
      toWrite.push_back(&entry);
    } else if (!(*stored == entry.value)) {
      throw RuntimeApplicationSecretStoreError(Case::immutableVersionConflict);
    }
  }

  std::vector<std::string> written;
  try {
    for (const Entry* entry : toWrite) {
      itemStore_->write(entry->value.bytes(), entry->account);
      // Noted only after the write has returned, so the rollback covers exactly the adds that
      // succeeded.
      written.push_back(entry->account);
    }
    // Runs with the lock held and after every write, so whatever it makes durable refers to values
    // that are already stored. It also runs when there was nothing to write.
    commit();
  } catch (...) {
    // Saved first, because the deletes below can throw and catch errors of their own.
    const std::exception_ptr failure = std::current_exception();
    bool rollbackFailed = false;
    for (auto account = written.rbegin(); account != written.rend(); ++account) {
      try {
        itemStore_->remove(*account);
      } catch (const std::exception&) {
        rollbackFailed = true;  // the other deletes still run
      }
    }
    // A failed rollback replaces the original error, since leftover items matter more to the
    // caller; otherwise the first failure is rethrown as it was.
    if (rollbackFailed) throw RuntimeApplicationSecretStoreError(Case::atomicRollbackFailed);
    std::rethrow_exception(failure);
  }
}

}  // namespace tavrin
