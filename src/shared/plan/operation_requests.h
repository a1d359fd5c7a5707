// The requests with which clients preview and begin a deployment, roll back, link and unlink a
// publication, ask for a security report or a datastore status, and create or restore a backup,
// with the results the agent answers them with (where that is not an operation status). Each
// mutating request carries an idempotency key and a request hash binding the key to the rest of
// the request; its `validate()` recomputes the hash. Plain values: nothing is checked or hashed
// on construction. Identifiers here are lookup keys of the agent's journal; they never become a
// path, a Docker name, a label or a command argument without the agent's safe-identifier check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/foundation/json.h"
#include "shared/plan/capability_blocker.h"
#include "shared/plan/plan.h"
#include "shared/plan/plan_kinds.h"

namespace corvel {

/// The blocker of reports whose answer would need Docker side effects the agent does not run.
namespace RuntimeOperationBlockers {
inline constexpr std::string_view dockerSideEffectsNotIntegratedCode =
    "docker_side_effects_not_integrated";
inline constexpr std::string_view dockerSideEffectsNotIntegratedMessage =
    "The durable runtime journal is available, but Docker side effects are not connected to "
    "this v3 operation yet.";
RuntimeDeploymentCapabilityBlocker dockerSideEffectsNotIntegrated();
}  // namespace RuntimeOperationBlockers

struct RuntimePlanPreviewRequestV1 {
  RuntimePlanV1 plan;
  std::string planHash;  // the client's hash of `plan`

  /// Throws the plan's own RuntimePlanValidationError, else "preview.plan_hash" when `planHash`
  /// is not the plan's hash.
  void validate() const;

  bool operator==(const RuntimePlanPreviewRequestV1&) const = default;
};

void to_json(Json& out, const RuntimePlanPreviewRequestV1& value);
void from_json(const Json& in, RuntimePlanPreviewRequestV1& value);

struct RuntimePlanPreviewResultV1 {
  std::string planHash;
  bool accepted;
  std::uint64_t nextGeneration;
  std::optional<std::string> activeReleaseId = std::nullopt;
  std::optional<std::string> previousReleaseId = std::nullopt;
  bool dockerSideEffectsAvailable;
  std::vector<RuntimeDeploymentCapabilityBlocker> blockers;

  bool operator==(const RuntimePlanPreviewResultV1&) const = default;
};

void to_json(Json& out, const RuntimePlanPreviewResultV1& value);
void from_json(const Json& in, RuntimePlanPreviewResultV1& value);

struct RuntimeBeginDeploymentRequestV1 {
  std::string idempotencyKey;
  std::string requestHash;
  RuntimePlanV1 plan;
  std::string planHash;

  /// The plan enters only through its hash. Throws CanonicalJsonError for text that is not UTF-8.
  static std::string makeRequestHash(const std::string& idempotencyKey,
                                     const std::string& planHash);

  /// Throws the plan's own RuntimePlanValidationError first; every failure of the request's own
  /// fields (key, plan hash, request hash) is "begin_deployment".
  void validate() const;

  bool operator==(const RuntimeBeginDeploymentRequestV1&) const = default;
};

void to_json(Json& out, const RuntimeBeginDeploymentRequestV1& value);
void from_json(const Json& in, RuntimeBeginDeploymentRequestV1& value);

/// Returns the application to its previous release; a target, when given, must name that one.
struct RuntimeRollbackApplicationRequestV1 {
  std::string idempotencyKey;
  std::string requestHash;
  std::string runtimeApplicationId;
  std::optional<std::string> targetReleaseId = std::nullopt;

  static std::string makeRequestHash(const std::string& idempotencyKey,
                                     const std::string& runtimeApplicationId,
                                     const std::optional<std::string>& targetReleaseId);

  /// Throws RuntimePlanValidationError("rollback") for any failed check.
  void validate() const;

  bool operator==(const RuntimeRollbackApplicationRequestV1&) const = default;
};

void to_json(Json& out, const RuntimeRollbackApplicationRequestV1& value);
void from_json(const Json& in, RuntimeRollbackApplicationRequestV1& value);

struct RuntimePublicationLinkRequestV1 {
  static constexpr std::size_t maximumPublicURLBytes = 2048;

  std::string idempotencyKey;
  std::string requestHash;
  std::string runtimeApplicationId;
  std::string releaseId;
  std::string routeBindingId;
  /// Absolute URL text, kept exactly as written: the hash covers these bytes, so client and
  /// agent must never normalise case, default ports or trailing slashes.
  std::string publicURL;

  static std::string makeRequestHash(const std::string& idempotencyKey,
                                     const std::string& runtimeApplicationId,
                                     const std::string& releaseId,
                                     const std::string& routeBindingId,
                                     const std::string& publicURL);

  /// Throws RuntimePlanValidationError("link_publication") for any failed check. The URL must be
  /// http or https with a host, without user, password, query or fragment, of at most 2048 bytes.
  void validate() const;

  bool operator==(const RuntimePublicationLinkRequestV1&) const = default;
};

/// Decoding requires "public_url" to parse as an absolute URL.
void to_json(Json& out, const RuntimePublicationLinkRequestV1& value);
void from_json(const Json& in, RuntimePublicationLinkRequestV1& value);

struct RuntimePublicationUnlinkRequestV1 {
  std::string idempotencyKey;
  std::string requestHash;
  std::string runtimeApplicationId;
  std::string routeBindingId;

  static std::string makeRequestHash(const std::string& idempotencyKey,
                                     const std::string& runtimeApplicationId,
                                     const std::string& routeBindingId);

  /// Throws RuntimePlanValidationError("unlink_publication") for any failed check.
  void validate() const;

  bool operator==(const RuntimePublicationUnlinkRequestV1&) const = default;
};

void to_json(Json& out, const RuntimePublicationUnlinkRequestV1& value);
void from_json(const Json& in, RuntimePublicationUnlinkRequestV1& value);

struct RuntimeSecurityReportRequestV1 {
  std::string runtimeApplicationId;
  std::optional<std::string> releaseId = std::nullopt;  // absent: the current release

  /// Throws RuntimePlanValidationError("security_report") for any failed check.
  void validate() const;

  bool operator==(const RuntimeSecurityReportRequestV1&) const = default;
};

void to_json(Json& out, const RuntimeSecurityReportRequestV1& value);
void from_json(const Json& in, RuntimeSecurityReportRequestV1& value);

struct RuntimeSecurityReportV1 {
  std::string runtimeApplicationId;
  std::optional<std::string> releaseId = std::nullopt;
  bool inspectionAvailable;
  std::optional<std::string> inspectedArtifactDigest = std::nullopt;
  std::vector<std::string> violationCodes;  // ascending
  std::optional<RuntimeDeploymentCapabilityBlocker> blocker = std::nullopt;

  bool operator==(const RuntimeSecurityReportV1&) const = default;
};

void to_json(Json& out, const RuntimeSecurityReportV1& value);
void from_json(const Json& in, RuntimeSecurityReportV1& value);

struct RuntimeDatastoreStatusRequestV1 {
  std::string runtimeApplicationId;
  std::optional<std::string> datastoreId = std::nullopt;  // absent: the current release's

  /// Throws RuntimePlanValidationError("datastore_status") for any failed check.
  void validate() const;

  bool operator==(const RuntimeDatastoreStatusRequestV1&) const = default;
};

void to_json(Json& out, const RuntimeDatastoreStatusRequestV1& value);
void from_json(const Json& in, RuntimeDatastoreStatusRequestV1& value);

struct RuntimeDatastoreStatusV1 {
  std::string runtimeApplicationId;
  std::optional<std::string> datastoreId = std::nullopt;
  RuntimeDataKindV1 kind;
  std::string state;
  std::optional<std::uint64_t> requestedStorageBytes = std::nullopt;
  bool providerReady;
  std::optional<std::string> latestBackupId = std::nullopt;  // newest backup in state "ready"
  std::optional<RuntimeDeploymentCapabilityBlocker> blocker = std::nullopt;

  bool operator==(const RuntimeDatastoreStatusV1&) const = default;
};

void to_json(Json& out, const RuntimeDatastoreStatusV1& value);
void from_json(const Json& in, RuntimeDatastoreStatusV1& value);

/// The new backup's identifier is chosen by the agent, so the request carries none.
struct RuntimeCreateBackupRequestV1 {
  std::string idempotencyKey;
  std::string requestHash;
  std::string runtimeApplicationId;
  std::string datastoreId;

  static std::string makeRequestHash(const std::string& idempotencyKey,
                                     const std::string& runtimeApplicationId,
                                     const std::string& datastoreId);

  /// Throws RuntimePlanValidationError("create_backup") for any failed check.
  void validate() const;

  bool operator==(const RuntimeCreateBackupRequestV1&) const = default;
};

void to_json(Json& out, const RuntimeCreateBackupRequestV1& value);
void from_json(const Json& in, RuntimeCreateBackupRequestV1& value);

struct RuntimeRestoreBackupRequestV1 {
  std::string idempotencyKey;
  std::string requestHash;
  std::string runtimeApplicationId;
  std::string datastoreId;  // the datastore to restore into
  std::string backupId;     // the backup to restore from

  static std::string makeRequestHash(const std::string& idempotencyKey,
                                     const std::string& runtimeApplicationId,
                                     const std::string& datastoreId, const std::string& backupId);

  /// Throws RuntimePlanValidationError("restore_backup") for any failed check.
  void validate() const;

  bool operator==(const RuntimeRestoreBackupRequestV1&) const = default;
};

void to_json(Json& out, const RuntimeRestoreBackupRequestV1& value);
void from_json(const Json& in, RuntimeRestoreBackupRequestV1& value);

}  // namespace corvel
