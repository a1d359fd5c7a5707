// The command-line tool's HTTPS client of the backend API, built from the short-lived access
// token that the agent issues: the token gives the backend address and the bearer credential.
// Every request goes through one request core: the token as bearer, JSON in and out, sent once,
// never retried, a redirect never followed, the answer decoded strictly or turned into a
// BackendCLIClientError; transport failures pass through unchanged (HttpTransportError, whose
// code is the platform's URL-loading code).
//
// A client's fields never change after construction: calls may overlap from any thread. Every
// call blocks its caller until the answer or its timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/controlcore/backend_records.h"
#include "shared/agent/cli_authorization.h"
#include "shared/foundation/error.h"
#include "shared/foundation/json.h"
#include "shared/foundation/managed_app_address.h"
#include "shared/foundation/route_binding.h"
#include "shared/foundation/secret_string.h"

namespace corvel::http {
class HttpsClient;
}

namespace tavrin {

/// The structured detail of a refusal: the "detail" object of the error body.
struct BackendCLIRejectionDetail {
  std::string code;
  std::string message;
  std::optional<std::string> resource = std::nullopt;
  std::optional<std::string> plan = std::nullopt;
  std::optional<std::int64_t> used = std::nullopt;
  std::optional<std::int64_t> limit = std::nullopt;
  std::optional<std::string> action = std::nullopt;

  bool operator==(const BackendCLIRejectionDetail&) const = default;
};

class BackendCLIClientError : public corvel::CorvelError {
 public:
  enum class Kind { rejected, structuredRejected, invalidEndpoint, invalidResponse };

  static BackendCLIClientError rejected(int status, std::string detail);
  static BackendCLIClientError structuredRejected(int status, BackendCLIRejectionDetail detail);
  static BackendCLIClientError invalidEndpoint();
  static BackendCLIClientError invalidResponse();

  Kind kind() const { return kind_; }
  /// The HTTP status of the two rejections.
  std::optional<int> status() const { return status_; }
  /// The detail text of a plain rejection.
  const std::string& detailText() const { return detailText_; }
  /// The detail of a structured rejection.
  const std::optional<BackendCLIRejectionDetail>& detail() const { return detail_; }

 private:
  BackendCLIClientError(Kind kind, std::string description, std::optional<int> status,
                        std::string detailText, std::optional<BackendCLIRejectionDetail> detail);

  Kind kind_;
  std::optional<int> status_;
  std::string detailText_;
  std::optional<BackendCLIRejectionDetail> detail_;
};

struct BackendQueryItem {
  std::string name;
  std::optional<std::string> value = std::nullopt;
};

/// A request path below the API root: fixed text of this program, split at "/", and
/// identifiers from outside, each exactly one percent-encoded segment.
class BackendPath {
 public:
  BackendPath() = default;
  /// Fixed text; its "/" separate segments and empty pieces are dropped.
  explicit BackendPath(std::string_view literalText) { literal(literalText); }
  BackendPath& literal(std::string_view text);
  /// One segment whatever it holds ("/" included). An empty identifier or a dot segment makes
  /// the path unusable: the request then fails with invalidEndpoint before sending.
  BackendPath& identifier(std::string_view value);

  /// The path as sent, "" for the API root itself; absent when unusable.
  std::optional<std::string> encoded() const;

 private:
  std::vector<std::string> segments_;  // percent-encoded
  bool usable_ = true;
};

class BackendCLIClient {
 public:
  using Seconds = std::chrono::duration<double>;

  /// The largest error body that is examined for a detail.
  static constexpr std::size_t kMaximumErrorBodyBytes = 65536;
  /// A successful body is read up to this many bytes; a longer one is an invalid response.
  static constexpr std::size_t kMaximumResponseBodyBytes = 1024 * 1024;
  static constexpr std::size_t kMaximumDetailCharacters = 500;

  /// Throws invalidEndpoint unless the token's backend address is https with a host and
  /// without user, password, query or fragment. `session` is the HTTPS client every request
  /// goes through (the process's shared one when null).
  explicit BackendCLIClient(const corvel::RuntimeCLIAccessToken& token,
                            std::shared_ptr<const corvel::http::HttpsClient> session = nullptr);

  /// The API root: the token's address without trailing "/" and with "/api/v1".
  const std::string& baseURL() const { return baseURL_; }

  static std::optional<BackendCLIRejectionDetail> structuredDetail(
      std::span<const std::uint8_t> body);
  static std::string safeDetail(std::span<const std::uint8_t> body);

  /// The body of a custom route for `hostname` on `deviceId`, expiring 30 days after `now`.
  static Json customRouteRequestBody(std::string_view hostname, std::string_view deviceId,
                                     std::string_view capsuleId, Timestamp now);

  // Applications and routes.
  CLIControlPlaneApp createApp(std::string_view id, std::string_view orgId,
                               std::string_view deviceId, std::string_view name,
                               std::string_view accessMode,
                               const std::optional<std::string>& publicSlug) const;
  corvel::ManagedAppAddress managedAddress(std::string_view appId) const;
  corvel::ManagedAppAddressAvailability preflightManagedAddress(std::string_view orgId,
                                                                std::string_view appId,
                                                                std::string_view slug) const;
  std::vector<corvel::ManagedAppAddress> managedAddresses(
      std::string_view orgId, const std::vector<std::string>& appIds) const;
  /// Throws invalidEndpoint, sending nothing, when the slug does not normalise.
  corvel::ManagedAppAddressAvailability managedAddressAvailability(std::string_view appId,
                                                                   std::string_view slug) const;
  corvel::ManagedAppAddress changeManagedAddress(std::string_view appId, std::string_view slug,
                                                 std::int64_t expectedRevision) const;
  CLIControlPlaneRoute createDefaultRoute(std::string_view appId, std::string_view deviceId,
                                          std::string_view capsuleId) const;
  std::vector<corvel::RouteBinding> listRoutes(std::string_view appId) const;
  corvel::RouteBinding createCustomRoute(std::string_view appId, std::string_view hostname,
                                         std::string_view deviceId,
                                         std::string_view capsuleId) const;
  corvel::RouteBinding syncRoute(std::string_view id) const;
  void deleteRoute(std::string_view id) const;

  // Billing and the free tier.
  CLIBillingSummary billingSummary(std::string_view orgId) const;
  std::vector<CLIBillingInvoice> billingInvoices(std::string_view orgId) const;
  CLIBillingSession createBillingPortalSession(std::string_view orgId,
                                               std::string_view clientRequestId) const;
  CLIFreeTierSelection freeTierSelection(std::string_view orgId) const;
  CLIFreeTierSelection updateFreeTierSelection(std::string_view orgId,
                                               const std::vector<std::string>& appIds,
                                               const std::vector<std::string>& databaseIds,
                                               bool automatic, std::int64_t expectedVersion) const;

  // Access, sharing and teams; every mutation carries "idempotency_key" in its body.
  CLIAppAccessPolicy privacy(std::string_view appId) const;
  CLIAppAccessPolicy setPrivacy(std::string_view appId, std::string_view mode,
                                std::string_view idempotencyKey) const;
  CLIAppPassword rotatePassword(std::string_view appId, std::string_view idempotencyKey,
                                std::int64_t expectedAccessEpoch, bool replayOnly) const;
  CLIAppLaunch ownerLaunch(std::string_view appId, const std::optional<std::string>& hostname,
                           std::string_view idempotencyKey) const;
  std::vector<CLIAppAccessActivity> appAccessActivity(std::string_view appId,
                                                      std::int64_t limit) const;
  std::vector<CLIAppShare> listShares(std::string_view appId) const;
  CLIAppShareBatch grantShares(std::string_view appId, const std::vector<std::string>& emails,
                               std::string_view idempotencyKey) const;
  CLIAppShare revokeShare(std::string_view appId, std::string_view shareId,
                          std::string_view idempotencyKey) const;
  std::vector<CLIOrganizationTeam> listTeams(std::string_view orgId) const;
  std::vector<CLIAppTeamGrant> listTeamGrants(std::string_view appId) const;
  std::vector<CLIAppTeamGrant> grantTeams(std::string_view appId,
                                          const std::vector<std::string>& teamIds,
                                          std::string_view idempotencyKey) const;
  void revokeTeam(std::string_view appId, std::string_view teamId,
                  std::string_view idempotencyKey) const;

  // Databases; every mutation carries the header "Idempotency-Key".
  std::vector<CLIDatabaseSummary> listDatabases(std::string_view orgId) const;
  CLIDatabaseSummary database(std::string_view id, std::string_view orgId) const;
  CLIDatabaseMutationResponse createManagedDatabase(std::string_view orgId,
                                                    std::string_view deviceId,
                                                    std::string_view name, std::string_view engine,
                                                    std::string_view idempotencyKey) const;
  /// `action` is exactly "start", "stop" or "delete", else invalidEndpoint before sending.
  CLIDatabaseMutationResponse mutateDatabaseLifecycle(std::string_view id, std::string_view orgId,
                                                      std::string_view action,
                                                      std::string_view idempotencyKey) const;
  std::vector<CLIDatabaseAttachmentSummary> listDatabaseAttachments(std::string_view databaseId,
                                                                    std::string_view orgId) const;
  CLIDatabaseMutationResponse createDatabaseAttachment(
      std::string_view databaseId, std::string_view orgId, std::string_view appId,
      std::string_view attachmentId, std::string_view runtimeApplicationId,
      std::string_view environmentKey, std::string_view outputComponent,
      std::string_view idempotencyKey) const;
  CLIDatabaseMutationResponse updateDatabaseAttachment(std::string_view attachmentId,
                                                       std::string_view orgId,
                                                       std::string_view runtimeApplicationId,
                                                       std::string_view environmentKey,
                                                       std::string_view outputComponent,
                                                       std::string_view idempotencyKey) const;
  CLIDatabaseMutationResponse deleteDatabaseAttachment(std::string_view attachmentId,
                                                       std::string_view orgId,
                                                       std::string_view idempotencyKey) const;
  CLIDatabaseOperationSummary databaseOperation(std::string_view id, std::string_view orgId) const;
  std::vector<CLIDatabaseOperationSummary> listDatabaseOperations(std::string_view databaseId,
                                                                  std::string_view orgId) const;
  CLIDatabaseMutationResponse abortDatabaseOperationActivation(
      std::string_view id, std::string_view orgId, std::string_view idempotencyKey) const;
  CLIAppDatabaseDetachResponse deleteAppPreservingDatabases(std::string_view appId,
                                                            std::string_view orgId,
                                                            std::string_view idempotencyKey) const;
  std::vector<CLIDatabaseBackupSummary> listDatabaseBackups(std::string_view databaseId,
                                                            std::string_view orgId) const;
  CLIDatabaseBackupMutationResponse createDatabaseBackup(std::string_view databaseId,
                                                         std::string_view orgId,
                                                         std::string_view idempotencyKey) const;
  CLIDatabaseMutationResponse restoreDatabaseBackup(std::string_view backupId,
                                                    std::string_view orgId,
                                                    std::string_view deviceId,
                                                    std::string_view name,
                                                    std::string_view idempotencyKey) const;

 private:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  /// One request and its decoded answer (`Answer` a record, a vector of records, or
  /// EmptyBackendResponse, whose body is never read).
  template <class Answer>
  Answer request(std::string_view method, const BackendPath& path, const std::optional<Json>& body,
                 const std::vector<BackendQueryItem>& query, const Headers& headers,
                 Seconds timeout) const;

  std::string baseURL_;
  corvel::SecretString accessToken_;
  std::shared_ptr<const corvel::http::HttpsClient> session_;
};

}  // namespace tavrin
