// The records of command-line access: the desktop application's request to install a CLI
// authorisation (its credential crosses on a pipe, only its length and digest travel here), the
// agent's report of the stored authorisation, and the short-lived access token that the agent
// hands the command-line tool. The credential is never in a record; the access token lives in a
// SecretString, so neither appears in a description or a log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/foundation/json.h"
#include "shared/foundation/secret_string.h"

namespace corvel {

/// The four identity fields of these records (authorisation, workspace, user, device) follow
/// RuntimeIdentifierPolicy::isSafeIdentifier; their base URL follows isBackendBaseURL.
struct RuntimeCLIInstallRequest {
  static constexpr std::size_t minimumCredentialBytes = 16;
  static constexpr std::size_t maximumCredentialBytes = 512;

  std::string authorizationId;
  std::string backendBaseURL;  // must equal the device session's
  std::string orgId;
  std::string userId;
  std::string deviceId;
  std::uint64_t credentialBytes = 0;  // exact byte count written to the credential pipe
  std::string credentialSHA256;       // "sha256:" and 64 lowercase hex digits of those bytes

  /// True for UTF-8 text of 16 to 512 bytes without NUL, line feed or carriage return.
  static bool isAcceptableCredential(std::string_view credential);

  /// The only text form: the four identity values; never the address, length or digest.
  std::string description() const;

  bool operator==(const RuntimeCLIInstallRequest&) const = default;
};

void to_json(Json& out, const RuntimeCLIInstallRequest& value);
void from_json(const Json& in, RuntimeCLIInstallRequest& value);
void PrintTo(const RuntimeCLIInstallRequest& value, std::ostream* out);

/// The agent's check of the credential read from the pipe against the request: exactly
/// `credentialBytes` bytes, the same digest character for character, and an acceptable
/// credential. Throws one invalidRequest error of the agent domain that names no part of it.
/// The caller still owns `credential` and wipes it either way.
void requireMatchingCredential(const RuntimeCLIInstallRequest& request,
                               std::span<const std::uint8_t> credential);

struct RuntimeCLIAuthorizationStatus {
  bool enabled = false;
  bool locked = true;  // a Mac without an authorisation reports locked
  // The four identity fields are present exactly when enabled.
  std::optional<std::string> authorizationId = std::nullopt;
  std::optional<std::string> orgId = std::nullopt;
  std::optional<std::string> userId = std::nullopt;
  std::optional<std::string> deviceId = std::nullopt;
  /// The last successful token exchange; absent before the first one after an install.
  std::optional<Timestamp> lastUsedAt = std::nullopt;

  /// The answer when no authorisation is stored.
  static RuntimeCLIAuthorizationStatus notEnabled() { return {}; }

  bool operator==(const RuntimeCLIAuthorizationStatus&) const = default;
};

void to_json(Json& out, const RuntimeCLIAuthorizationStatus& value);
void from_json(const Json& in, RuntimeCLIAuthorizationStatus& value);

struct RuntimeCLIAccessToken {
  static constexpr std::size_t minimumAccessTokenBytes = 16;
  static constexpr std::size_t maximumAccessTokenBytes = 4096;

  SecretString accessToken;  // the bearer token for the backend's API
  Timestamp expiresAt;
  std::string backendBaseURL;
  // Always those of the stored authorisation.
  std::string authorizationId;
  std::string orgId;
  std::string userId;
  std::string deviceId;
  std::vector<std::string> scopes;  // in the backend's order

  /// The only text form: the expiry, authorisation and device; never the token, the address,
  /// the workspace, the user or the scopes.
  std::string description() const;

  bool operator==(const RuntimeCLIAccessToken&) const = default;
};

void to_json(Json& out, const RuntimeCLIAccessToken& value);
void from_json(const Json& in, RuntimeCLIAccessToken& value);
void PrintTo(const RuntimeCLIAccessToken& value, std::ostream* out);

}  // namespace corvel
