/*
 * Builds the runtime status and the validation result the agent reports, and converts both, with
 * their nested tool and attestation records, to and from JSON. The named constructors for ready,
 * failed and stopped start from one common shape and add only what sets them apart. Encoding
 * writes nearly every key and omits absent optionals, while decoding is more lenient and fills in
 * some missing keys, so a status from a sender that leaves them out can still be read.
 */
#include "shared/agent/embedded_runtime_status.h"

namespace corvel {
namespace {

// Used for a ready status and for a passed validation, so both describe the engine in the same
// way. The caller supplies just the version. The hash is set to an empty string and is still
// written out, because the decoder requires that key.
EmbeddedRuntimeToolStatus verifiedEngineTool(std::string engineVersion) {
  return EmbeddedRuntimeToolStatus{.name = std::string(DockerDesktopRuntime::engineToolName),
                                   .version = std::move(engineVersion),
                                   .sha256 = std::string(),
                                   .verified = true};
}

// Every shape the agent sends describes the same runtime and attests nothing yet.
EmbeddedRuntimeStatus agentStatus(EmbeddedRuntimeLifecycleState lifecycle, Timestamp observedAt) {
  // The operation id and the last error are not set here; failed() adds the error afterwards. The
  // tool list starts empty, and the attestation receives nothing but the time of observation.
  return EmbeddedRuntimeStatus{
      .backend = std::string(DockerDesktopRuntime::backend),
      .runtimeContractVersion = std::string(DockerDesktopRuntime::contractVersion),
      .isolationKind = std::string(DockerDesktopRuntime::isolationKind),
      .lifecycle = lifecycle,
      .tools = {},
      .attestation = EmbeddedRuntimeAttestation{.observedAt = observedAt},
  };
}

}  // namespace

void to_json(Json& out, const EmbeddedRuntimeToolStatus& value) {
  putField(out, "name", value.name);
  putField(out, "version", value.version);
  putField(out, "sha256", value.sha256);
  putField(out, "verified", value.verified);
}

void from_json(const Json& in, EmbeddedRuntimeToolStatus& value) {
  value.name = requireField<std::string>(in, "name");
  value.version = requireField<std::string>(in, "version");
  // Required even when there is no hash to report: an empty string is accepted, a missing key is
  // not.
  value.sha256 = requireField<std::string>(in, "sha256");
  value.verified = requireField<bool>(in, "verified");
}

void to_json(Json& out, const EmbeddedRuntimeAttestation& value) {
  putField(out, "observed_at", value.observedAt);
  putOptional(out, "release_digest", value.releaseDigest);
  putOptional(out, "policy_digest", value.policyDigest);
  // The three flags are written even when false, whereas an absent digest leaves no key at all.
  putField(out, "firewall_policy_verified", value.firewallPolicyVerified);
  putField(out, "rollback_ready", value.rollbackReady);
  putField(out, "production_ready", value.productionReady);
}

void from_json(const Json& in, EmbeddedRuntimeAttestation& value) {
  value.observedAt = requireField<Timestamp>(in, "observed_at");
  value.releaseDigest = optionalField<std::string>(in, "release_digest");
  value.policyDigest = optionalField<std::string>(in, "policy_digest");
  // A sender that omits one of these flags has not vouched for it, so the gap reads as false. With
  // a default of true, a short document would claim a readiness nobody had stated.
  value.firewallPolicyVerified = fieldOr<bool>(in, "firewall_policy_verified", false);
  value.rollbackReady = fieldOr<bool>(in, "rollback_ready", false);
  value.productionReady = fieldOr<bool>(in, "production_ready", false);
}

EmbeddedRuntimeStatus EmbeddedRuntimeStatus::ready(std::string engineVersion,
                                                   Timestamp observedAt) {
  auto status = agentStatus(EmbeddedRuntimeLifecycleState::ready, observedAt);
  // Adds the only tool entry, so a ready status lists exactly one tool and the failed and stopped
  // ones list none.
  status.tools.push_back(verifiedEngineTool(std::move(engineVersion)));
  return status;
}

// The code may be absent when the cause has no agent error code; the status then carries the
// message alone and last_error_code is left out of the JSON.
EmbeddedRuntimeStatus EmbeddedRuntimeStatus::failed(std::optional<RuntimeAgentErrorCode> code,
                                                    std::string message, Timestamp observedAt) {
  auto status = agentStatus(EmbeddedRuntimeLifecycleState::failed, observedAt);
  status.lastErrorCode = code;
  status.lastErrorMessage = std::move(message);
  return status;
}

EmbeddedRuntimeStatus EmbeddedRuntimeStatus::stopped(Timestamp observedAt) {
  // Needs nothing beyond the common shape: no tool and no error, only the lifecycle and the time.
  return agentStatus(EmbeddedRuntimeLifecycleState::stopped, observedAt);
}

void to_json(Json& out, const EmbeddedRuntimeStatus& value) {
  putField(out, "backend", value.backend);
  putField(out, "runtime_contract_version", value.runtimeContractVersion);
  putField(out, "isolation_kind", value.isolationKind);
  putField(out, "lifecycle", value.lifecycle);
  putOptional(out, "operation_id", value.operationId);
  // Written even when the list is empty, because the decoder treats a missing list as an error.
  putField(out, "tools", value.tools);
  putField(out, "attestation", value.attestation);
  putOptional(out, "last_error_code", value.lastErrorCode);
  putOptional(out, "last_error_message", value.lastErrorMessage);
}

void from_json(const Json& in, EmbeddedRuntimeStatus& value) {
  value.backend = requireField<std::string>(in, "backend");
  // A document without this key is taken to follow the legacy contract, not the current one that
  // agentStatus writes. Using the current version as the default would make a sender that never
  // stated a contract look up to date.
  value.runtimeContractVersion = fieldOr<std::string>(
      in, "runtime_contract_version", std::string(DockerDesktopRuntime::legacyContractVersion));
  // Here the default is the same constant that agentStatus sends, so a missing key and a freshly
  // built status give the same value.
  value.isolationKind =
      fieldOr<std::string>(in, "isolation_kind", std::string(DockerDesktopRuntime::isolationKind));
  value.lifecycle = requireField<EmbeddedRuntimeLifecycleState>(in, "lifecycle");
  value.operationId = optionalField<std::string>(in, "operation_id");
  value.tools = requireField<std::vector<EmbeddedRuntimeToolStatus>>(in, "tools");
  value.attestation = requireField<EmbeddedRuntimeAttestation>(in, "attestation");
  // Both error keys are optional and read separately, so a message without a code decodes, which
  // is what failed() can produce.
  value.lastErrorCode = optionalField<RuntimeAgentErrorCode>(in, "last_error_code");
  value.lastErrorMessage = optionalField<std::string>(in, "last_error_message");
}

// Pairs valid = true with one engine tool and no blockers; blocked() is the mirror image, with one
// blocker and no tools. Building results through these two keeps the flag and the lists in step.
RuntimeFoundationValidation RuntimeFoundationValidation::passed(std::string runtimeRoot,
                                                                std::string engineVersion) {
  return RuntimeFoundationValidation{.valid = true,
                                     .runtimeRoot = std::move(runtimeRoot),
                                     .tools = {verifiedEngineTool(std::move(engineVersion))},
                                     .blockers = {}};
}

RuntimeFoundationValidation RuntimeFoundationValidation::blocked(std::string runtimeRoot,
                                                                 std::string message) {
  // The root is reported for a blocked result as well, so the reader can tell which location the
  // message is about.
  return RuntimeFoundationValidation{.valid = false,
                                     .runtimeRoot = std::move(runtimeRoot),
                                     .tools = {},
                                     .blockers = {std::move(message)}};
}

void to_json(Json& out, const RuntimeFoundationValidation& value) {
  putField(out, "valid", value.valid);
  putField(out, "runtime_root", value.runtimeRoot);
  putField(out, "tools", value.tools);
  putField(out, "blockers", value.blockers);
}

void from_json(const Json& in, RuntimeFoundationValidation& value) {
  // The flag is taken as sent and not worked out from the blockers. All four keys are required, so
  // even an empty list has to be present.
  value.valid = requireField<bool>(in, "valid");
  value.runtimeRoot = requireField<std::string>(in, "runtime_root");
  value.tools = requireField<std::vector<EmbeddedRuntimeToolStatus>>(in, "tools");
  value.blockers = requireField<std::vector<std::string>>(in, "blockers");
}

}  // namespace corvel
