// The records of one database-plan activation: its identity (the context), the evidence each
// step records (artifact, prepared attachments, candidate, route, SQLite writer handoffs, the
// bindings it replaced) and the whole activation record stored as JSON in
// database_plan_activations_v2.record_blob. Plain values built on the journal's queue; decoding
// checks keys and types only, the validations and the journal's read-back check the values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/records/journal_records.h"
#include "shared/agent/plan_deployment.h"
#include "shared/database/database_attachment.h"
#include "shared/database/database_kinds.h"
#include "shared/database/database_resources.h"
#include "shared/database/plan_v2.h"
#include "shared/foundation/error.h"
#include "shared/foundation/json.h"
#include "shared/plan/inspection.h"
#include "shared/plan/operations.h"
#include "shared/plan/plan.h"

namespace tavrin {

/// The identity of one database-plan activation; fixed when the activation is recorded.
struct RuntimeDatabasePlanActivationContextV2 {
  std::string operationId;
  /// Idempotency key of the deploy request that started the activation.
  std::string idempotencyKey;
  corvel::RuntimePlanV2 plan = {};
  std::string planHash;           // "sha256:" form
  std::uint64_t generation = 0;   // release generation of the candidate, at least 1
  std::string runtimeInstanceId;  // "runtime-v2-" followed by the operation identifier
  /// The application's active release when the activation was recorded.
  std::optional<std::string> previousReleaseId = std::nullopt;

  bool operator==(const RuntimeDatabasePlanActivationContextV2&) const = default;
};

/// Decoding checks presence and types only; the journal checks values when it reads back.
void to_json(corvel::Json& out, const RuntimeDatabasePlanActivationContextV2& value);
void from_json(const corvel::Json& in, RuntimeDatabasePlanActivationContextV2& value);

// --- what plan adapters hand back ---

/// One resource a plan stage created and the activation owns.
struct RuntimePlanAdapterResource {
  std::string resourceId;
  RuntimeOwnedResourceKind kind = RuntimeOwnedResourceKind::container;
  std::string providerId;

  bool operator==(const RuntimePlanAdapterResource&) const = default;
};

void to_json(corvel::Json& out, const RuntimePlanAdapterResource& value);
void from_json(const corvel::Json& in, RuntimePlanAdapterResource& value);

/// An image artifact with the resources that belong to it.
struct RuntimePlanBuildArtifact {
  std::string reference;
  std::string ociDigest;
  std::vector<RuntimePlanAdapterResource> resources = {};

  bool operator==(const RuntimePlanBuildArtifact&) const = default;
};

void to_json(corvel::Json& out, const RuntimePlanBuildArtifact& value);
void from_json(const corvel::Json& in, RuntimePlanBuildArtifact& value);

/// The identity of one version-1 plan execution.
struct RuntimePlanExecutionContext {
  std::string operationId;
  std::string idempotencyKey;
  corvel::RuntimePlanV1 plan = {};
  std::string planHash;
  std::uint64_t generation = 0;
  std::string runtimeInstanceId;
  std::optional<std::string> activeReleaseId = std::nullopt;
  std::optional<std::string> previousReleaseId = std::nullopt;

  bool operator==(const RuntimePlanExecutionContext&) const = default;
};

void to_json(corvel::Json& out, const RuntimePlanExecutionContext& value);
void from_json(const corvel::Json& in, RuntimePlanExecutionContext& value);

// --- what the database connectors hand back ---

/// One environment variable of a candidate and where its value comes from. The journal reads
/// only the name; the value source is carried in its own JSON form, untouched.
struct RuntimeDatabaseBindingManifestEntryV2 {
  std::string name;
  std::string attachmentId;
  corvel::RuntimeDatabaseBindingOutputV2 output = corvel::RuntimeDatabaseBindingOutputV2{};
  corvel::Json source = corvel::Json::object();

  bool operator==(const RuntimeDatabaseBindingManifestEntryV2&) const = default;
};

void to_json(corvel::Json& out, const RuntimeDatabaseBindingManifestEntryV2& value);
void from_json(const corvel::Json& in, RuntimeDatabaseBindingManifestEntryV2& value);

struct RuntimeDatabaseBindingManifestV2 {
  std::vector<RuntimeDatabaseBindingManifestEntryV2> entries = {};

  bool operator==(const RuntimeDatabaseBindingManifestV2&) const = default;
};

void to_json(corvel::Json& out, const RuntimeDatabaseBindingManifestV2& value);
void from_json(const corvel::Json& in, RuntimeDatabaseBindingManifestV2& value);

/// The private name of a PostgreSQL attachment and the connector address it resolves to.
struct RuntimeDatabasePrivateDNSRecordV2 {
  std::string attachmentId;
  std::string hostname;
  std::string connectorIPv4;

  bool operator==(const RuntimeDatabasePrivateDNSRecordV2&) const = default;
};

void to_json(corvel::Json& out, const RuntimeDatabasePrivateDNSRecordV2& value);
void from_json(const corvel::Json& in, RuntimeDatabasePrivateDNSRecordV2& value);

/// Dotted IPv4 of four decimal parts without leading zeros, inside 10/8, 172.16/12, 192.168/16
/// or 198.18/15: where database connectors may listen.
[[nodiscard]] bool isPrivateConnectorIPv4(std::string_view address);

// --- errors of the records' validations ---

/// The error of the database-aware plan executor (agent error domain).
class RuntimeDatabasePlanExecutorV2Error : public corvel::DomainError {
 public:
  enum class Case {
    artifactInspectionRejected,
    activationFailed,
    activationAcknowledgementPending,
    compensationPending,
    revocationPending,
    invalidRequest,
    sourceDescriptorUnexpected,
  };

  static RuntimeDatabasePlanExecutorV2Error artifactInspectionRejected(
      std::string status, std::vector<std::string> violationCodes, bool digestMatches,
      bool activationModeMatches);
  static RuntimeDatabasePlanExecutorV2Error activationFailed(std::string stage);
  static RuntimeDatabasePlanExecutorV2Error activationAcknowledgementPending(
      std::string operationId);
  static RuntimeDatabasePlanExecutorV2Error compensationPending(std::string operationId);
  static RuntimeDatabasePlanExecutorV2Error revocationPending(std::string operationId);
  static RuntimeDatabasePlanExecutorV2Error invalidRequest();
  static RuntimeDatabasePlanExecutorV2Error sourceDescriptorUnexpected();

  Case errorCase() const { return case_; }

 private:
  RuntimeDatabasePlanExecutorV2Error(Case errorCase, corvel::DomainError error);
  Case case_;
};

/// The database security error of a refused network destination or identity (code 1002).
class RuntimeDatabaseSecurityV2Error : public corvel::DomainError {
 public:
  enum class Case { invalidAddress, invalidIdentity };

  static RuntimeDatabaseSecurityV2Error invalidAddress();
  static RuntimeDatabaseSecurityV2Error invalidIdentity();

  Case errorCase() const { return case_; }

 private:
  RuntimeDatabaseSecurityV2Error(Case errorCase, corvel::DomainError error);
  Case case_;
};

// --- the evidence of the activation steps ---

/// The artifact the activation runs.
struct RuntimeDatabasePlanArtifactV2 {
  RuntimePlanBuildArtifact artifact = {};
  corvel::RuntimeInspectionSummaryV1 inspection = {};
  bool reusedActiveArtifact = false;
  /// The earlier execution that owns a reused artifact's resources, when known.
  std::optional<RuntimePlanExecutionContext> ownershipContext = std::nullopt;

  bool operator==(const RuntimeDatabasePlanArtifactV2&) const = default;
};

void to_json(corvel::Json& out, const RuntimeDatabasePlanArtifactV2& value);
void from_json(const corvel::Json& in, RuntimeDatabasePlanArtifactV2& value);

enum class RuntimeDatabaseReplacedBindingDispositionV2 { replaced, detached };

inline constexpr std::pair<RuntimeDatabaseReplacedBindingDispositionV2, std::string_view>
    kRuntimeDatabaseReplacedBindingDispositionV2Names[] = {
        {RuntimeDatabaseReplacedBindingDispositionV2::replaced, "replaced"},
        {RuntimeDatabaseReplacedBindingDispositionV2::detached, "detached"},
};

constexpr const auto& enumNames(corvel::EnumTag<RuntimeDatabaseReplacedBindingDispositionV2>) {
  return kRuntimeDatabaseReplacedBindingDispositionV2Names;
}

/// A binding of the active release that the activation supersedes; revoked once the candidate
/// is active.
struct RuntimeDatabaseReplacedBindingV2 {
  std::string databaseId;
  std::string attachmentId;
  std::uint64_t previousAttachmentRevision = 0;
  std::uint64_t previousCredentialGeneration = 0;
  corvel::RuntimeDatabaseKindV2 kind = corvel::RuntimeDatabaseKindV2{};
  corvel::RuntimeDatabaseModeV2 mode = corvel::RuntimeDatabaseModeV2{};
  RuntimeDatabaseReplacedBindingDispositionV2 disposition =
      RuntimeDatabaseReplacedBindingDispositionV2::replaced;

  /// "databaseId:attachmentId", the order of a list of replaced bindings.
  std::string key() const;

  /// Throws RuntimeDatabasePlanExecutorV2Error::invalidRequest unless the binding fits the plan:
  /// a detached one names an attachment the plan no longer has, a replaced one an attachment of
  /// the same database, kind and mode that moved forward in revision or credential generation.
  void validate(const corvel::RuntimePlanV2& plan) const;

  bool operator==(const RuntimeDatabaseReplacedBindingV2&) const = default;
};

void to_json(corvel::Json& out, const RuntimeDatabaseReplacedBindingV2& value);
void from_json(const corvel::Json& in, RuntimeDatabaseReplacedBindingV2& value);

/// The attachments prepared for the candidate release.
struct RuntimeDatabasePlanPreparedAttachmentsV2 {
  std::vector<std::string> attachmentIds = {};  // ascending, each once
  RuntimeDatabaseBindingManifestV2 bindingManifest = {};
  std::vector<RuntimeDatabasePrivateDNSRecordV2> privateDNS = {};
  std::vector<RuntimePlanAdapterResource> resources = {};
  std::vector<RuntimeDatabaseReplacedBindingV2> replacedBindings =
      {};  // ascending by key, each once

  /// Checks the preparation against the plan being activated. Throws
  /// RuntimeDatabasePlanExecutorV2Error::invalidRequest for identifiers, names or bindings that
  /// do not cover the plan exactly, an attachment's own RuntimePlanValidationError unchanged,
  /// and RuntimeDatabaseSecurityV2Error::invalidAddress for a wrong host name or connector
  /// address. The resources are not checked.
  void validate(const corvel::RuntimePlanV2& plan) const;

  bool operator==(const RuntimeDatabasePlanPreparedAttachmentsV2&) const = default;
};

void to_json(corvel::Json& out, const RuntimeDatabasePlanPreparedAttachmentsV2& value);
void from_json(const corvel::Json& in, RuntimeDatabasePlanPreparedAttachmentsV2& value);

/// The started candidate release.
struct RuntimeDatabasePlanCandidateV2 {
  std::string runtimeInstanceId;
  std::string providerInstanceId;
  std::string localURL;  // absolute URL text: http://127.0.0.1:<port>
  std::vector<RuntimePlanAdapterResource> resources = {};

  bool operator==(const RuntimeDatabasePlanCandidateV2&) const = default;
};

void to_json(corvel::Json& out, const RuntimeDatabasePlanCandidateV2& value);
/// Fails for URL text that does not parse as an absolute URL.
void from_json(const corvel::Json& in, RuntimeDatabasePlanCandidateV2& value);

/// The route switched to the candidate.
struct RuntimeDatabasePlanRouteV2 {
  std::string routeBindingId;
  std::vector<RuntimePlanAdapterResource> resources = {};

  bool operator==(const RuntimeDatabasePlanRouteV2&) const = default;
};

void to_json(corvel::Json& out, const RuntimeDatabasePlanRouteV2& value);
void from_json(const corvel::Json& in, RuntimeDatabasePlanRouteV2& value);

/// The move of one managed SQLite database's writer lease from the active release's writer to
/// the candidate. The four previous-writer fields are all present or all absent.
struct RuntimeDatabaseSQLiteWriterHandoffV2 {
  std::string databaseId;
  std::string attachmentId;
  std::uint64_t attachmentRevision = 0;
  std::uint64_t credentialGeneration = 0;
  std::uint64_t databaseGeneration = 0;
  std::uint64_t runtimeGeneration = 0;
  std::string volumeName;
  std::string sqlitePath;
  std::string leaseToken;
  std::optional<std::string> previousRuntimeInstanceId = std::nullopt;
  std::optional<std::string> previousProviderInstanceId = std::nullopt;
  std::optional<std::uint64_t> previousGeneration = std::nullopt;
  std::optional<std::string> previousLeaseToken = std::nullopt;
  std::string candidateRuntimeInstanceId;
  std::string candidateProviderInstanceId;

  /// Throws RuntimeDatabasePlanExecutorV2Error::invalidRequest unless the handoff serves a
  /// managed SQLite attachment of the context's plan exactly and names the candidate.
  void validate(const RuntimeDatabasePlanActivationContextV2& context,
                const RuntimeDatabasePlanCandidateV2& candidate) const;

  bool operator==(const RuntimeDatabaseSQLiteWriterHandoffV2&) const = default;
};

void to_json(corvel::Json& out, const RuntimeDatabaseSQLiteWriterHandoffV2& value);
void from_json(const corvel::Json& in, RuntimeDatabaseSQLiteWriterHandoffV2& value);

// Checkpoints of an activation, in the order an activation passes them.
inline constexpr std::string_view kDatabasePlanCheckpointIntentRecorded = "intent_recorded";
inline constexpr std::string_view kDatabasePlanCheckpointArtifactPrepared = "artifact_prepared";
inline constexpr std::string_view kDatabasePlanCheckpointAttachmentsPrepared =
    "attachments_prepared";
inline constexpr std::string_view kDatabasePlanCheckpointCandidateStarted = "candidate_started";
inline constexpr std::string_view kDatabasePlanCheckpointCandidateHealthy = "candidate_healthy";
inline constexpr std::string_view kDatabasePlanCheckpointSQLiteHandoffsPlanned =
    "sqlite_writer_handoffs_planned";
inline constexpr std::string_view kDatabasePlanCheckpointSQLitePreviousWritersQuiesced =
    "sqlite_previous_writers_quiesced";
inline constexpr std::string_view kDatabasePlanCheckpointSQLiteLeasesCommitted =
    "sqlite_writer_leases_committed";
inline constexpr std::string_view kDatabasePlanCheckpointSQLiteCandidateWritersActivated =
    "sqlite_candidate_writers_activated";
inline constexpr std::string_view kDatabasePlanCheckpointSQLiteCompensationRequired =
    "sqlite_compensation_required";
inline constexpr std::string_view kDatabasePlanCheckpointRouteActivated = "route_activated";
inline constexpr std::string_view kDatabasePlanCheckpointObservedPersisted = "observed_persisted";
inline constexpr std::string_view kDatabasePlanCheckpointReplacedBindingsRevoked =
    "replaced_bindings_revoked";
inline constexpr std::string_view kDatabasePlanCheckpointActive = "active";
inline constexpr std::string_view kDatabasePlanFailedCheckpointPrefix = "failed_after_";

/// The durable record of one activation, rewritten at every checkpoint.
struct RuntimeDatabasePlanActivationRecordV2 {
  std::string operationId;
  corvel::RuntimeOperationStateV1 state = corvel::RuntimeOperationStateV1::pending;
  std::string checkpoint;
  RuntimeDatabasePlanActivationContextV2 context = {};
  std::optional<RuntimeDatabasePlanArtifactV2> artifact = std::nullopt;
  std::optional<RuntimeDatabasePlanPreparedAttachmentsV2> prepared = std::nullopt;
  std::optional<RuntimeDatabasePlanCandidateV2> candidate = std::nullopt;
  std::optional<std::vector<RuntimeDatabaseSQLiteWriterHandoffV2>> sqliteWriterHandoffs =
      std::nullopt;
  std::optional<bool> sqlitePreviousWritersQuiesced = std::nullopt;
  std::optional<bool> sqliteWriterLeasesCommitted = std::nullopt;
  std::optional<bool> sqliteCandidateWritersActivated = std::nullopt;
  std::optional<bool> sqliteCompensationRequired = std::nullopt;
  std::optional<RuntimeDatabasePlanRouteV2> route = std::nullopt;
  bool observedPersisted = false;
  bool replacedBindingsRevoked = false;

  bool operator==(const RuntimeDatabasePlanActivationRecordV2&) const = default;
};

void to_json(corvel::Json& out, const RuntimeDatabasePlanActivationRecordV2& value);
void from_json(const corvel::Json& in, RuntimeDatabasePlanActivationRecordV2& value);

/// The largest stored activation record.
inline constexpr std::size_t kDatabasePlanActivationRecordMaximumBytes = 1048576;

/// The record as record_blob holds it: sorted keys, plain slashes, 1 to 1048576 bytes, else
/// boundExceeded("database_plan_activation_record").
std::vector<std::uint8_t> encodeDatabasePlanActivationV2(
    const RuntimeDatabasePlanActivationRecordV2& record);
/// The mirror of the encoding; any failure (size, JSON, keys, types) is
/// corruptDatabase("database-plan activation record is inconsistent").
RuntimeDatabasePlanActivationRecordV2 decodeDatabasePlanActivationV2(
    const std::vector<std::uint8_t>& blob);

// --- what other families read of activations ---

/// A database attachment that may be revealed.
struct RuntimeDatabaseBindingSnapshotV2 {
  corvel::RuntimeDatabaseResourceSpecV2 database = {};
  corvel::RuntimeDatabaseAttachmentV2 attachment = {};

  bool operator==(const RuntimeDatabaseBindingSnapshotV2&) const = default;
};

/// An active V2 release that desired-state recovery re-drives after the agent starts.
struct RuntimeDatabaseDesiredStateRecoveryCandidateV2 {
  RuntimeDatabasePlanActivationContextV2 context = {};
  /// The statuses of the plan's distinct databases, ascending by database id.
  std::vector<corvel::RuntimeDatabaseStatusV2> databases = {};

  /// Throws RuntimeJournalError corruptDatabase("active V2 attachment evidence drifted") unless
  /// the context's plan validates and hashes to its plan hash and `databases` are exactly the
  /// plan's databases, ascending, each with the kind and mode its attachments name.
  void validate() const;

  bool operator==(const RuntimeDatabaseDesiredStateRecoveryCandidateV2&) const = default;
};

}  // namespace tavrin
