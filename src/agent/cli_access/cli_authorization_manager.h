// The life of the command-line tool's access to this computer: the desktop installs a CLI
// credential that the backend issued, locks it when the user signs out, disables it, and reads
// its state; the tool never sees the credential but asks for a short-lived access token, for
// which the agent exchanges the stored credential at the backend's device API and stores the
// credential that comes back (every exchange rotates it).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/cli_access/cli_authorization_store.h"
#include "agent/device/device_session_manager.h"
#include "platform/http/https_client.h"
#include "shared/agent/cli_authorization.h"
#include "shared/foundation/json.h"
#include "shared/foundation/secret_string.h"

namespace tavrin {

/// The body of the exchange; all four keys are always sent.
struct RuntimeCLIExchangeRequest {
  std::string authorizationId;
  std::string deviceId;
  corvel::SecretString sessionToken;
  corvel::SecretString credential;

  bool operator==(const RuntimeCLIExchangeRequest&) const = default;
};

void to_json(corvel::Json& out, const RuntimeCLIExchangeRequest& value);

/// The backend's answer; every key required, unknown keys ignored.
struct RuntimeCLIExchangeResponse {
  corvel::SecretString accessToken;
  corvel::Timestamp expiresAt;
  corvel::SecretString credential;  // the next one
  std::string authorizationId;
  std::string orgId;
  std::string userId;
  std::string deviceId;
  std::vector<std::string> scopes;

  bool operator==(const RuntimeCLIExchangeResponse&) const = default;
};

void from_json(const corvel::Json& in, RuntimeCLIExchangeResponse& value);

/// The backend side of the exchange.
class RuntimeCLIAuthorizationExchanging {
 public:
  virtual ~RuntimeCLIAuthorizationExchanging() = default;
  /// One exchange at the backend of `backendBaseURL`. Blocks on the network.
  virtual RuntimeCLIExchangeResponse exchange(const std::string& backendBaseURL,
                                              const RuntimeCLIExchangeRequest& request) const = 0;
};

/// The exchange over the programs' HTTPS client: POST "personal-cloud/devices/cli-authorization/
/// exchange" under the API base, 30 seconds, no redirect followed, at most 64 KiB answered.
class URLSessionRuntimeCLIAuthorizationTransport final : public RuntimeCLIAuthorizationExchanging {
 public:
  static constexpr std::size_t kMaximumResponseBytes = 65536;

  explicit URLSessionRuntimeCLIAuthorizationTransport(
      std::shared_ptr<const corvel::http::HttpsClient> session = corvel::http::sharedHttpsClient())
      : session_(std::move(session)) {}

  /// 1002 "Tavrin refused an invalid CLI backend endpoint." for a base URL that is not "https"
  /// (written so) with a host and no user, password, query or fragment; transport failures pass
  /// up unchanged; any answer that is not a 2xx of a decodable body of at most 64 KiB is 1109
  /// "Tavrin could not authorize the CLI." (status and body are not passed on).
  RuntimeCLIExchangeResponse exchange(const std::string& backendBaseURL,
                                      const RuntimeCLIExchangeRequest& request) const override;

  /// The exchange endpoint under the API base of `backendBaseURL`; absent when the base URL is
  /// refused.
  static std::optional<std::string> endpointURL(const std::string& backendBaseURL);

 private:
  std::shared_ptr<const corvel::http::HttpsClient> session_;
};

/// One per agent. Keychain steps run one at a time under one lock that no network call holds;
/// token requests are serialised end to end on a second lock, so that each exchange starts from
/// the credential that the previous one stored (the backend rotates on every exchange). status,
/// lock and disable never wait for an exchange. Any thread.
class RuntimeCLIAuthorizationManager {
 public:
  using Clock = std::function<corvel::Timestamp()>;

  /// The minimum validity the device session must have before an exchange.
  static constexpr double kMinimumSessionValidity = 300;

  RuntimeCLIAuthorizationManager(std::shared_ptr<const RuntimeCLIAuthorizationPersisting> store,
                                 std::shared_ptr<RuntimeDeviceSessionManager> sessionManager,
                                 std::shared_ptr<const RuntimeCLIAuthorizationExchanging> transport,
                                 Clock now = nullptr);

  /// The stored record's status, or the not-enabled status (enabled false, locked true).
  corvel::RuntimeCLIAuthorizationStatus status();
  /// Stores a new record for this hosting profile, replacing any earlier one: 1004 unless the
  /// device session is of the same backend (text equality), workspace, user and device.
  corvel::RuntimeCLIAuthorizationStatus install(const corvel::RuntimeCLIInstallRequest& request,
                                                const corvel::SecretString& credential);
  /// Marks the record locked (its credential kept); without a record, writes nothing.
  corvel::RuntimeCLIAuthorizationStatus lock();
  /// Removes the record; none counts as removed.
  corvel::RuntimeCLIAuthorizationStatus disable();
  /// One exchange at the backend: 1109 without a record, 1110 while locked, 1109 for a session
  /// of another profile and for an answer that breaks a rule (the stored credential then stays);
  /// the session manager's and the transport's errors pass up. Blocks on the network.
  corvel::RuntimeCLIAccessToken accessToken();

  /// Throws the invalid-record error (1108) unless the record is valid.
  static void validate(const RuntimeCLIAuthorizationRecord& record);

 private:
  std::optional<RuntimeCLIAuthorizationRecord> loadLocked() const;
  /// Steps 1 to 3 of a token request over a loaded record.
  static const RuntimeCLIAuthorizationRecord& requireUsable(
      const std::optional<RuntimeCLIAuthorizationRecord>& record);

  std::shared_ptr<const RuntimeCLIAuthorizationPersisting> store_;
  std::shared_ptr<RuntimeDeviceSessionManager> sessionManager_;
  std::shared_ptr<const RuntimeCLIAuthorizationExchanging> transport_;
  Clock now_;

  std::mutex storeLock_;     // held for one keychain step, never across the network
  std::mutex exchangeLock_;  // held for a whole token request
};

}  // namespace tavrin
