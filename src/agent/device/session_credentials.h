// The agent's stored device session: the record, the two interfaces through which backend
// clients read it and the session manager writes it, and the keychain-backed store. The store
// caches nothing: every load reads the keychain item.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/device/device_keys.h"
#include "shared/foundation/json.h"
#include "shared/foundation/secret_string.h"

namespace tavrin {

struct RuntimeAgentSessionCredentials {
  std::string backendBaseURL;
  std::optional<std::string> orgId = std::nullopt;
  std::optional<std::string> ownerUserId = std::nullopt;
  std::string deviceId;
  corvel::SecretString sessionToken;
  std::optional<corvel::Timestamp> sessionExpiresAt = std::nullopt;
  std::optional<corvel::SecretString> legacyCorvelLinkSigningSecret = std::nullopt;
  std::optional<std::string> corvelLinkDeviceId = std::nullopt;
  std::optional<corvel::SecretString> corvelLinkSessionToken = std::nullopt;

  bool operator==(const RuntimeAgentSessionCredentials&) const = default;
};

// camelCase keys, as stored in the keychain item.
void to_json(corvel::Json& out, const RuntimeAgentSessionCredentials& value);
void from_json(const corvel::Json& in, RuntimeAgentSessionCredentials& value);

/// True when `url` is an absolute URL whose scheme is written exactly "https", with a non-empty
/// host and no user or password.
bool isHttpsURLWithHost(const std::string& url);

/// The device API base of a backend base URL: the URL must be "https" (written so), with a host
/// and no user, password, query or fragment; trailing "/" are cut and "/api/v1" appended unless
/// already there. None when the URL is refused.
std::optional<std::string> normalizedAPIBaseURL(const std::string& backendBaseURL);

/// Reads the stored credentials. Safe to call from any thread.
class RuntimeSessionCredentialProviding {
 public:
  virtual ~RuntimeSessionCredentialProviding() = default;
  /// The validated credentials, or none when no session is stored. Throws agent error 1108.
  virtual std::optional<RuntimeAgentSessionCredentials> loadCredentials() const = 0;
};

class RuntimeSessionCredentialPersisting : public RuntimeSessionCredentialProviding {
 public:
  /// Validates and writes the credentials. Throws agent error 1108; nothing is written then.
  virtual void saveCredentials(const RuntimeAgentSessionCredentials& credentials) const = 0;
  /// Removes the item; a missing item counts as removed. Throws agent error 1108.
  virtual void deleteCredentials() const = 0;
};

class RuntimeAgentSessionCredentialStore final : public RuntimeSessionCredentialPersisting {
 public:
  static constexpr std::string_view kSchema = "tavrin.runtime-agent-credentials.v1";

  explicit RuntimeAgentSessionCredentialStore(
      std::shared_ptr<const RuntimeSecureCredentialItemStoring> itemStore);

  /// Also migrates an item of the older bare form to the current record (a failed migration
  /// save fails the load).
  std::optional<RuntimeAgentSessionCredentials> loadCredentials() const override;
  void saveCredentials(const RuntimeAgentSessionCredentials& credentials) const override;
  void deleteCredentials() const override;

  /// Throws the 1108 "rejected an invalid runtime agent credential record" error.
  static void validate(const RuntimeAgentSessionCredentials& credentials);

 private:
  std::shared_ptr<const RuntimeSecureCredentialItemStoring> itemStore_;
};

}  // namespace tavrin
