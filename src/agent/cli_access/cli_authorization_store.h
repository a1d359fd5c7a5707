// The agent's one CLI authorisation per hosting profile: the long-lived credential the backend
// issued for this computer's command-line tool, the identity it belongs to and whether it is
// locked, kept as one generic-password item of the agent's keychain. The record never leaves the
// agent; clients see only RuntimeCLIAuthorizationStatus.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keychain/keychain.h"
#include "shared/foundation/error.h"
#include "shared/foundation/json.h"
#include "shared/foundation/secret_string.h"

namespace tavrin {

struct RuntimeCLIAuthorizationRecord {
  static constexpr std::string_view kSchema = "tavrin.runtime-cli-authorization.v1";
  /// The largest encoded record, on save and on load.
  static constexpr std::size_t kMaximumEncodedBytes = 65536;

  std::string schema{kSchema};
  std::string authorizationId;
  std::string backendBaseURL;  // kept as written; compared as text
  std::string orgId;
  std::string userId;
  std::string deviceId;
  /// The current credential; every token exchange replaces it.
  corvel::SecretString credential;
  bool locked = false;
  /// The last successful token exchange, in whole seconds.
  std::optional<corvel::Timestamp> lastUsedAt = std::nullopt;

  /// Every rule of a usable record: the exact schema, the four identifiers under the agent's
  /// safe-identifier rule, an "https" base URL (written so) with a host and no user, password,
  /// query or fragment, and a credential of 16 to 512 UTF-8 bytes without NUL, LF or CR.
  bool isValid() const;

  bool operator==(const RuntimeCLIAuthorizationRecord&) const = default;
};

/// The keychain form: snake_case keys; "last_used_at" left out when absent.
void to_json(corvel::Json& out, const RuntimeCLIAuthorizationRecord& value);
void from_json(const corvel::Json& in, RuntimeCLIAuthorizationRecord& value);

/// The store's failures, all agent error 1108 (deviceCredentialStoreFailed).
namespace RuntimeCLIAuthorizationStoreErrors {
corvel::DomainError unreadableRecord();
corvel::DomainError refusedRecord();
corvel::DomainError unprotectedRecord();
corvel::DomainError unremovableRecord();
/// The manager's validity check; the only one without a recovery suggestion.
corvel::DomainError invalidRecord();
}  // namespace RuntimeCLIAuthorizationStoreErrors

/// Where the manager keeps the record. Every failure is an agent error.
class RuntimeCLIAuthorizationPersisting {
 public:
  virtual ~RuntimeCLIAuthorizationPersisting() = default;
  /// The stored record (only its schema checked), or none when there is no item.
  virtual std::optional<RuntimeCLIAuthorizationRecord> load() const = 0;
  /// Replaces the item's data, creating the item when there is none. A failed save leaves the
  /// previous item as it was.
  virtual void save(const RuntimeCLIAuthorizationRecord& record) const = 0;
  /// Removes the item; none is no failure.
  virtual void remove() const = 0;
};

/// The record as one generic password named by service and account alone: no accessibility
/// class and no synchronisation attribute, so the keychain's defaults apply. Holds no lock; the
/// manager serialises its calls.
class KeychainRuntimeCLIAuthorizationStore final : public RuntimeCLIAuthorizationPersisting {
 public:
  /// The service of the agent's item; the account is "cli-authorization." and a namespace.
  static constexpr std::string_view kService =
      "com.fennbrook.corvel.runtime-agent.cli-authorization";

  KeychainRuntimeCLIAuthorizationStore(std::shared_ptr<corvel::keychain::Keychain> keychain,
                                       std::string service, std::string account)
      : keychain_(std::move(keychain)), service_(std::move(service)), account_(std::move(account)) {}

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

  std::optional<RuntimeCLIAuthorizationRecord> load() const override;
  void save(const RuntimeCLIAuthorizationRecord& record) const override;
  void remove() const override;

 private:
  corvel::keychain::ItemQuery baseQuery() const;

  std::shared_ptr<corvel::keychain::Keychain> keychain_;
  std::string service_;
  std::string account_;
};

}  // namespace tavrin
