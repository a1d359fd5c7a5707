// The runtime-plan deployment exchange: the request that sends an authored plan back to the agent
// with the metadata of the two secret envelopes that travel on pipes beside the call, and the
// results of a finished deployment (version 1, and version 2 wrapping it). Secrets never appear
// in these records; the request only proves which secrets the pipes must carry.
//
// Plain values: `validate()` and the evidence check are pure and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/agent/deployment_summary.h"
#include "shared/database/deployment_v2.h"
#include "shared/database/plan_v2.h"
#include "shared/foundation/domain_tags.h"
#include "shared/foundation/error.h"
#include "shared/foundation/json.h"
#include "shared/plan/plan.h"
#include "shared/plan/plan_identity.h"

namespace corvel {

/// What one secret envelope on a pipe must be: the number of secrets, the exact byte length of
/// the whole envelope (header included) and the names digest of its names in ascending order.
/// No payload digest: the receiver computes it from the bytes it read.
struct RuntimeSecretTransferMetadataV1 {
  std::uint16_t count = 0;
  std::uint64_t payloadBytes = 0;
  std::string namesSHA256;

  bool operator==(const RuntimeSecretTransferMetadataV1&) const = default;
};

void to_json(Json& out, const RuntimeSecretTransferMetadataV1& value);
void from_json(const Json& in, RuntimeSecretTransferMetadataV1& value);

/// The transfer metadata of an encoded envelope of either kind; a runtime envelope's payload
/// digest is left out.
template <class EnvelopeMetadata>
RuntimeSecretTransferMetadataV1 secretTransferOf(const EnvelopeMetadata& metadata) {
  return {.count = metadata.count,
          .payloadBytes = metadata.payloadBytes,
          .namesSHA256 = metadata.namesSHA256};
}

/// Which of the two secret pipes a transfer is on.
enum class RuntimeSecretTransferKind { build, runtime };

inline constexpr std::pair<RuntimeSecretTransferKind, std::string_view>
    kRuntimeSecretTransferKindNames[] = {
        {RuntimeSecretTransferKind::build, "build"},
        {RuntimeSecretTransferKind::runtime, "runtime"},
};
constexpr const auto& enumNames(EnumTag<RuntimeSecretTransferKind>) {
  return kRuntimeSecretTransferKindNames;
}

/// The agent's refusals of a secret transfer, all invalidRequest without a failure reason. They
/// name the kind of pipe only, never a secret or a size.
namespace RuntimeSecretTransferErrors {

/// The largest envelope any pipe may carry.
inline constexpr std::uint64_t maximumPayloadBytes = 524288;

/// A declared length of 0 or above `maximumPayloadBytes`.
DomainError oversized(RuntimeSecretTransferKind kind);
/// The pipe ended before the declared length.
DomainError truncated(RuntimeSecretTransferKind kind);
/// The pipe held more than the declared length.
DomainError overlong(RuntimeSecretTransferKind kind);

/// Throws `oversized(kind)` unless 1 <= `payloadBytes` <= `maximumPayloadBytes`; run before
/// reading a single byte of the pipe.
void requireDeclaredLength(RuntimeSecretTransferKind kind, std::uint64_t payloadBytes);

}  // namespace RuntimeSecretTransferErrors

struct RuntimeDeployPlanV1Request {
  /// Stricter than the envelope format's 64: a plan deployment carries at most 8 build secrets.
  static constexpr std::uint16_t maximumBuildSecretCount = 8;
  static constexpr std::uint16_t maximumRuntimeSecretCount = 64;
  static constexpr std::uint64_t maximumSecretPayloadBytes =
      RuntimeSecretTransferErrors::maximumPayloadBytes;

  std::string idempotencyKey;
  RuntimePlanV1 plan;
  std::string planHash;  // of `plan`, compared as an exact string
  RuntimeSecretTransferMetadataV1 buildSecrets;
  RuntimeSecretTransferMetadataV1 runtimeSecrets;

  /// Throws RuntimePlanValidationError for the first problem: the plan's own validation and
  /// hashing errors unchanged, then "deploy_request" for the idempotency key, a plan hash other
  /// than the computed one, and secret counts or lengths out of bounds, then
  /// "deploy_request.secret_references" when a count or names digest disagrees with the plan's
  /// secret references of that scope.
  void validate() const;

  bool operator==(const RuntimeDeployPlanV1Request&) const = default;
};

void to_json(Json& out, const RuntimeDeployPlanV1Request& value);
void from_json(const Json& in, RuntimeDeployPlanV1Request& value);

/// What the agent reports of a deployment operation that reached the state succeeded. Decoding
/// checks shapes only (a `localURL` must be an absolute URL, kept as written); whether the
/// result is evidence of a finished deployment is `requireCompletedDeploymentEvidence`. The
/// identifiers are lookup keys as the agent reports them; clients never turn them into a path,
/// a label or a command argument.
struct RuntimeDeployPlanV1Result {
  std::string runtimeBackend;  // "docker_desktop"
  std::string operationId;     // of the journaled operation
  std::string planHash;
  RuntimeDeploymentIdentitiesV1 identities;
  RuntimeDeploymentLifecycleV1 lifecycle = RuntimeDeploymentLifecycleV1::prepared;
  std::uint64_t generation = 0;
  std::string localURL;  // absolute URL text, "http://127.0.0.1:<port>/"
  std::string ociDigest;
  RuntimeInspectionSummaryV1 inspection;
  RuntimeRollbackReadinessV1 rollback;

  bool operator==(const RuntimeDeployPlanV1Result&) const = default;
};

void to_json(Json& out, const RuntimeDeployPlanV1Result& value);
void from_json(const Json& in, RuntimeDeployPlanV1Result& value);

/// The client's check before it treats `result` as proof that `sent` was deployed: the runtime
/// backend, an active lifecycle, the plan hash sent, identities that match the plan's identity,
/// a datastore exactly when the plan has data, a passed inspection of the reported image, and a
/// local URL of the exact loopback form. Throws brokerProtocolViolation otherwise.
void requireCompletedDeploymentEvidence(const RuntimeDeployPlanV1Result& result,
                                        const RuntimeDeployPlanV1Request& sent);

/// How the release image of a version-2 deployment is obtained.
enum class RuntimeDeployPlanV2ActivationMode {
  /// Built from the project folder with the build secrets.
  buildFromSource,
  /// The active release's artifact, nothing built: a configuration-only deployment whose build
  /// pipe carries an empty envelope.
  reuseActiveArtifact,
  /// An artifact prepared earlier, named by the request's `preparedArtifactId`.
  reusePreparedArtifact,
};

inline constexpr std::pair<RuntimeDeployPlanV2ActivationMode, std::string_view>
    kRuntimeDeployPlanV2ActivationModeNames[] = {
        {RuntimeDeployPlanV2ActivationMode::buildFromSource, "build_from_source"},
        {RuntimeDeployPlanV2ActivationMode::reuseActiveArtifact, "reuse_active_artifact"},
        {RuntimeDeployPlanV2ActivationMode::reusePreparedArtifact, "reuse_prepared_artifact"},
};
constexpr const auto& enumNames(EnumTag<RuntimeDeployPlanV2ActivationMode>) {
  return kRuntimeDeployPlanV2ActivationModeNames;
}

/// Asks the agent to deploy a version-2 plan. The two secret envelopes travel on pipes beside
/// the call; this record carries only their metadata. Decoding reads a missing or null
/// "activation_mode" as buildFromSource; encoding always writes it.
struct RuntimeDeployPlanV2Request {
  static constexpr std::size_t maximumPreparedArtifactIdBytes = 256;
  /// The request hash tag followed by one zero byte.
  static constexpr std::string_view requestHashDomain{DomainTags::kDeployPlanV2Request.data(),
                                                      DomainTags::kDeployPlanV2Request.size() + 1};

  std::string idempotencyKey;
  RuntimeDeployPlanV2ActivationMode activationMode =
      RuntimeDeployPlanV2ActivationMode::buildFromSource;
  RuntimePlanV2 plan;
  std::string planHash;  // the version-2 hash of `plan`, compared as an exact string
  RuntimeSecretTransferMetadataV1 buildSecrets;
  RuntimeSecretTransferMetadataV1 runtimeSecrets;
  /// Present exactly in mode reusePreparedArtifact.
  std::optional<std::string> preparedArtifactId = std::nullopt;

  /// Throws RuntimePlanValidationError for the first problem: the plan's own error; in mode
  /// reuseActiveArtifact "deploy_request_v2.build_secrets" unless the build metadata describes
  /// an empty envelope; the version-1 request rules over the base plan ("deploy_request",
  /// "deploy_request.secret_references"), where a reused artifact's build secrets are counted
  /// from the plan; then "deploy_request_v2.plan_hash" for a hash that is not the plan's and
  /// for a prepared artifact identifier that does not fit the mode or is malformed.
  void validate() const;

  /// "sha256:" and the hex SHA-256 of `requestHashDomain` and the canonical JSON of the
  /// request's identifying fields; the plan enters only through `planHash`, the metadata as
  /// declared. Validates first and throws what `validate()` throws.
  std::string requestHash() const;

  bool operator==(const RuntimeDeployPlanV2Request&) const = default;
};

void to_json(Json& out, const RuntimeDeployPlanV2Request& value);
void from_json(const Json& in, RuntimeDeployPlanV2Request& value);

/// The result of a version-2 deployment: the version-1 outcome of the base plan, the version-2
/// plan hash, and the identities with the database attachments.
struct RuntimeDeployPlanV2Result {
  RuntimeDeployPlanV1Result base;  // its plan hash is the base plan's version-1 hash
  std::string planHash;
  RuntimeDeploymentIdentitiesV2 identities;

  /// Checks the result against the plan that was deployed: the plan's and the identities' own
  /// errors first, then "deploy_result_v2" unless both hashes are the plan's (version 2 here,
  /// version 1 of the base plan in `base`), the two identity sets agree and the attachment
  /// identifiers are exactly the plan's, ascending. The other members of `base` are not looked
  /// at.
  void validate(const RuntimePlanV2& plan) const;

  bool operator==(const RuntimeDeployPlanV2Result&) const = default;
};

void to_json(Json& out, const RuntimeDeployPlanV2Result& value);
void from_json(const Json& in, RuntimeDeployPlanV2Result& value);

}  // namespace corvel
