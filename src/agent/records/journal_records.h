// The in-memory records through which the executor and the operation handlers read the journal.
// They are snapshots built on the journal's serial queue and never serialized whole: only the
// columns they come from are stored, plus the ownership labels of an owned resource.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shared/foundation/json.h"
#include "shared/plan/inspection.h"
#include "shared/plan/operation_requests.h"
#include "shared/plan/operations.h"
#include "shared/plan/plan.h"

namespace tavrin {

enum class RuntimeReleaseRole { candidate, active, previous, retired, failed, ambiguous };

inline constexpr std::pair<RuntimeReleaseRole, std::string_view> kRuntimeReleaseRoleNames[] = {
    {RuntimeReleaseRole::candidate, "candidate"}, {RuntimeReleaseRole::active, "active"},
    {RuntimeReleaseRole::previous, "previous"},   {RuntimeReleaseRole::retired, "retired"},
    {RuntimeReleaseRole::failed, "failed"},       {RuntimeReleaseRole::ambiguous, "ambiguous"},
};

constexpr const auto& enumNames(corvel::EnumTag<RuntimeReleaseRole>) {
  return kRuntimeReleaseRoleNames;
}

enum class RuntimeOwnedResourceKind {
  container,
  image,
  network,
  volume,
  datastore,
  routeBinding,
  backup,
};

inline constexpr std::pair<RuntimeOwnedResourceKind, std::string_view>
    kRuntimeOwnedResourceKindNames[] = {
        {RuntimeOwnedResourceKind::container, "container"},
        {RuntimeOwnedResourceKind::image, "image"},
        {RuntimeOwnedResourceKind::network, "network"},
        {RuntimeOwnedResourceKind::volume, "volume"},
        {RuntimeOwnedResourceKind::datastore, "datastore"},
        {RuntimeOwnedResourceKind::routeBinding, "route_binding"},
        {RuntimeOwnedResourceKind::backup, "backup"},
};

constexpr const auto& enumNames(corvel::EnumTag<RuntimeOwnedResourceKind>) {
  return kRuntimeOwnedResourceKindNames;
}

/// The kind travels as its raw string wherever it is encoded (activation records' lists).
void to_json(corvel::Json& out, RuntimeOwnedResourceKind value);
void from_json(const corvel::Json& in, RuntimeOwnedResourceKind& value);

enum class RuntimeStudioOperationKindV1 {
  schema,
  tableQuery,
  mutation,
  schemaChange,
  sql,
  importData,  // "export" is a C++ keyword, so both carry a suffix; raw values are unchanged
  exportData,
  recovery,
};

inline constexpr std::pair<RuntimeStudioOperationKindV1, std::string_view>
    kRuntimeStudioOperationKindV1Names[] = {
        {RuntimeStudioOperationKindV1::schema, "schema"},
        {RuntimeStudioOperationKindV1::tableQuery, "table_query"},
        {RuntimeStudioOperationKindV1::mutation, "mutation"},
        {RuntimeStudioOperationKindV1::schemaChange, "schema_change"},
        {RuntimeStudioOperationKindV1::sql, "sql"},
        {RuntimeStudioOperationKindV1::importData, "import"},
        {RuntimeStudioOperationKindV1::exportData, "export"},
        {RuntimeStudioOperationKindV1::recovery, "recovery"},
};

constexpr const auto& enumNames(corvel::EnumTag<RuntimeStudioOperationKindV1>) {
  return kRuntimeStudioOperationKindV1Names;
}

/// One Docker object or other resource that a release owns; one row of `resources`.
struct RuntimeOwnedResourceRecord {
  std::string resourceId;
  RuntimeOwnedResourceKind kind = RuntimeOwnedResourceKind::container;
  std::string providerId;
  std::string workspaceId;
  std::string runtimeApplicationId;
  std::string releaseId;
  std::string runtimeInstanceId;
  std::uint64_t generation = 0;
  std::map<std::string, std::string> ownershipLabels;

  bool operator==(const RuntimeOwnedResourceRecord&) const = default;

  /// Throws RuntimeJournalError boundExceeded "resource_ownership" unless the identifiers are
  /// bounded, the generation is set and the labels carry the six ownership labels exactly.
  void validate() const;
};

/// The labels as the journal stores them (`ownership_labels_json`): keys sorted, slashes plain.
std::string encodeOwnershipLabels(const std::map<std::string, std::string>& labels);
/// "sha256:" and the hex SHA-256 of exactly encodeOwnershipLabels(labels).
std::string ownershipLabelsDigest(const std::map<std::string, std::string>& labels);

/// One release as the executor sees it, with its evidence and owned resources.
struct RuntimeReleaseExecutionRecord {
  std::string releaseId;
  std::string runtimeApplicationId;
  std::uint64_t generation = 0;
  RuntimeReleaseRole role = RuntimeReleaseRole::candidate;
  std::optional<corvel::RuntimePlanV1> plan;
  std::string planHash;
  std::optional<std::string> observedSourceSHA256;
  std::optional<std::uint64_t> sourceArchiveBytes;
  std::optional<std::string> artifactReference;
  std::optional<std::string> ociDigest;
  corvel::RuntimeInspectionSummaryV1 inspection;
  std::optional<std::string> runtimeInstanceId;
  std::optional<std::string> providerInstanceId;
  std::optional<std::string> localURL;  // parsed once when read; kept as its text
  std::optional<std::string> datastoreId;
  std::optional<std::string> datastoreProviderId;
  std::optional<std::string> datastoreState;
  std::optional<std::string> routeBindingId;
  bool candidateHealthy = false;
  bool gatewayActivated = false;
  bool controlPlaneRecorded = false;
  std::vector<RuntimeOwnedResourceRecord> resources;

  bool operator==(const RuntimeReleaseExecutionRecord&) const = default;
};

/// The application row's release pointers.
struct RuntimeApplicationJournalState {
  std::string runtimeApplicationId;
  std::string state;  // "managed", "ambiguous" or "retired"
  std::optional<std::string> activeReleaseId;
  std::optional<std::uint64_t> activeGeneration;
  std::optional<std::string> candidateReleaseId;
  std::optional<std::uint64_t> candidateGeneration;
  std::optional<std::string> previousReleaseId;
  std::optional<std::uint64_t> previousGeneration;

  bool operator==(const RuntimeApplicationJournalState&) const = default;
};

/// What the executor needs to run or resume a deployment or rollback. Read through the public
/// accessor, release.runtimeApplicationId equals operation.runtimeApplicationId.
struct RuntimeDeploymentExecutionRecord {
  corvel::RuntimeOperationStatusV1 operation;
  RuntimeApplicationJournalState application;
  RuntimeReleaseExecutionRecord release;

  bool operator==(const RuntimeDeploymentExecutionRecord&) const = default;
};

struct RuntimeActiveReleaseExecutionRecord {
  std::string runtimeApplicationId;
  std::string releaseId;
  std::uint64_t activationGeneration = 0;  // at least 1
  RuntimeReleaseExecutionRecord release;

  bool operator==(const RuntimeActiveReleaseExecutionRecord&) const = default;
};

/// The intent of a create-backup or restore-backup operation.
struct RuntimeBackupExecutionRecord {
  corvel::RuntimeOperationStatusV1 operation;
  std::string datastoreId;  // the operation row's target
  std::string backupId;     // the operation row's secondary target
  RuntimeReleaseExecutionRecord activeRelease;

  bool operator==(const RuntimeBackupExecutionRecord&) const = default;
};

/// One unfinished operation to reconcile at launch.
struct RuntimeReconciliationRecord {
  corvel::RuntimeOperationStatusV1 operation;
  std::optional<std::string> candidateReleaseId;  // both absent without an application row
  std::optional<std::uint64_t> candidateGeneration;
  std::vector<RuntimeOwnedResourceRecord> resources;

  bool operator==(const RuntimeReconciliationRecord&) const = default;
};

/// The publication that currently serves an application.
struct RuntimeActivePublicationRecord {
  std::string releaseId;
  std::string routeBindingId;
  std::string publicURL;

  bool operator==(const RuntimeActivePublicationRecord&) const = default;
};

/// The recorded request of a publication operation, rebuilt from its rows.
using RuntimePublicationExecutionRequest = std::variant<corvel::RuntimePublicationLinkRequestV1,
                                                        corvel::RuntimePublicationUnlinkRequestV1>;

/// What a deployment proves at a checkpoint; each case fills write-once release columns.
struct RuntimeCheckpointSourceValidated {
  std::string sha256;
  std::uint64_t archiveBytes = 0;
  bool operator==(const RuntimeCheckpointSourceValidated&) const = default;
};
struct RuntimeCheckpointArtifactBuilt {
  std::string reference;
  std::string ociDigest;
  bool operator==(const RuntimeCheckpointArtifactBuilt&) const = default;
};
struct RuntimeCheckpointInspectionCompleted {
  corvel::RuntimeInspectionSummaryV1 summary;
  bool operator==(const RuntimeCheckpointInspectionCompleted&) const = default;
};
struct RuntimeCheckpointDatastoreReady {
  std::string providerId;
  bool operator==(const RuntimeCheckpointDatastoreReady&) const = default;
};
struct RuntimeCheckpointCandidateStarted {
  std::string runtimeInstanceId;
  std::string providerInstanceId;
  std::string localURL;
  bool operator==(const RuntimeCheckpointCandidateStarted&) const = default;
};
struct RuntimeCheckpointGatewayActivated {
  std::string routeBindingId;
  bool operator==(const RuntimeCheckpointGatewayActivated&) const = default;
};
struct RuntimeCheckpointCandidateHealthy {
  bool operator==(const RuntimeCheckpointCandidateHealthy&) const = default;
};
struct RuntimeCheckpointControlPlaneRecorded {
  bool operator==(const RuntimeCheckpointControlPlaneRecorded&) const = default;
};

using RuntimeDeploymentCheckpointEvidence =
    std::variant<RuntimeCheckpointSourceValidated, RuntimeCheckpointArtifactBuilt,
                 RuntimeCheckpointInspectionCompleted, RuntimeCheckpointDatastoreReady,
                 RuntimeCheckpointCandidateStarted, RuntimeCheckpointGatewayActivated,
                 RuntimeCheckpointCandidateHealthy, RuntimeCheckpointControlPlaneRecorded>;

/// True when `release` already holds every field of `evidence` exactly, so replaying it after
/// the operation has ended counts as recorded.
bool releaseHoldsEvidence(const RuntimeReleaseExecutionRecord& release,
                          const RuntimeDeploymentCheckpointEvidence& evidence);

// Database and studio side. The records that carry the database contracts' resource records and
// version-2 plans are built where those contracts live; these are the rules they follow.

/// Whether a studio operation may move from `from` to `to` (raw state values). A move to the
/// current state is always allowed; terminal states allow nothing else; unknown texts nothing.
[[nodiscard]] bool studioOperationTransitionAllowed(std::string_view from, std::string_view to);

/// The state a cancellation request leaves a studio operation in: pending is cancelled at once,
/// running and cancelling become cancelling, a terminal (or unknown) state stays as it is.
[[nodiscard]] std::string_view studioOperationStateAfterCancellation(std::string_view state);

/// A ready temporary connection is usable only on a real port and strictly before its expiry.
[[nodiscard]] bool temporaryConnectionIsAvailable(
    std::int64_t port, std::optional<std::chrono::system_clock::time_point> expiresAt,
    std::chrono::system_clock::time_point now);

/// The expiry an open-connection operation may record as ready: after `now`, at most 1800 seconds
/// ahead, so a forgotten connection closes itself within half an hour.
[[nodiscard]] bool temporaryConnectionReadinessExpiryIsValid(
    std::chrono::system_clock::time_point expiresAt, std::chrono::system_clock::time_point now);

}  // namespace tavrin
