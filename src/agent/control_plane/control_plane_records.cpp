/*
 * Decodes the backend's answers into typed records, writes database binding contracts as JSON, and
 * checks the signature on a capsule answer. A capsule answer runs from its `from_json` into
 * `signedCapsulePayload`, which rebuilds the canonical bytes, and from there into
 * `verifyCapsuleSignature`. The same binding encoders serve the contracts hash and the V2 payload,
 * so key names and array order here are part of what gets hashed and signed. The functions share
 * no state; each works from its arguments.
 */
#include "agent/control_plane/control_plane_records.h"

#include <algorithm>
#include <tuple>

#include "shared/foundation/canonical_json.h"
#include "shared/foundation/domain_tags.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

using corvel::Json;
using corvel::optionalField;
using corvel::requireField;

// The result points into `in`, so the document must outlive it. Missing, null and wrongly typed
// values all throw the same error, which names the key.
const Json& objectField(const Json& in, std::string_view key) {
  corvel::requireObject(in);
  auto it = in.find(key);
  if (it == in.end() || !it->is_object()) {
    throw corvel::JsonDecodeError(std::string(key), "expected an object");
  }
  return *it;
}

// Missing and null both mean none, but any other non-object throws, so a malformed value is not
// taken for an absent one. Unlike `objectField`, it does not check `in` itself; the capsule
// decoder calls `objectField` on the same document first.
std::optional<Json> optionalObject(const Json& in, std::string_view key) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) throw corvel::JsonDecodeError(std::string(key), "expected an object");
  return *it;
}

// An answer without database bindings may leave the field out or send null. An element that fails
// to decode throws out of the whole call; it is not skipped.
std::vector<RuntimeDatabaseBindingContractBody> bindingsOrEmpty(const Json& in) {
  auto it = in.find("database_bindings");
  if (it == in.end() || it->is_null()) return {};
  if (!it->is_array()) throw corvel::JsonDecodeError("database_bindings", "expected an array");
  return it->get<std::vector<RuntimeDatabaseBindingContractBody>>();
}

}  // namespace

// These keys end up in the contracts hash and the signed V2 payload. Renaming one changes both,
// and existing signatures then stop matching.
void to_json(Json& out, const RuntimeDatabaseEnvironmentBindingBody& value) {
  out = Json{{"environment_key", value.environmentKey},
             {"output_component", value.outputComponent},
             {"runtime_scope", value.runtimeScope}};
}

// The V2 payload is rebuilt from the decoded records, not from the received text. A key that is
// not read here is therefore missing from the rebuilt bytes.
void from_json(const Json& in, RuntimeDatabaseEnvironmentBindingBody& value) {
  value.environmentKey = requireField<std::string>(in, "environment_key");
  value.outputComponent = requireField<std::string>(in, "output_component");
  value.runtimeScope = requireField<std::string>(in, "runtime_scope");
}

// The entries of `environment` are written in vector order. Sorting object keys does not reorder
// arrays, so that order counts in the hash.
void to_json(Json& out, const RuntimeDatabaseBindingContractBody& value) {
  out = Json{{"database_id", value.databaseId},
             {"attachment_id", value.attachmentId},
             {"device_id", value.deviceId},
             {"runtime_application_id", value.runtimeApplicationId},
             {"attachment_revision", value.attachmentRevision},
             {"credential_generation", value.credentialGeneration},
             {"access_level", value.accessLevel},
             {"environment", value.environment}};
}

void from_json(const Json& in, RuntimeDatabaseBindingContractBody& value) {
  value.databaseId = requireField<std::string>(in, "database_id");
  value.attachmentId = requireField<std::string>(in, "attachment_id");
  value.deviceId = requireField<std::string>(in, "device_id");
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  value.attachmentRevision = requireField<std::uint64_t>(in, "attachment_revision");
  value.credentialGeneration = requireField<std::uint64_t>(in, "credential_generation");
  value.accessLevel = requireField<std::string>(in, "access_level");
  value.environment =
      requireField<std::vector<RuntimeDatabaseEnvironmentBindingBody>>(in, "environment");
}

// Works on copies, so the attachments keep their own order. An empty input gives an empty list.
std::vector<RuntimeDatabaseBindingContractBody> bindingContracts(
    const std::vector<corvel::RuntimeDatabaseAttachmentV2>& attachments) {
  std::vector<RuntimeDatabaseBindingContractBody> contracts;
  for (const auto& attachment : attachments) {
    // `device_id` is the placement device of the database, which need not be the device running
    // the application.
    RuntimeDatabaseBindingContractBody contract{
        .databaseId = attachment.databaseId,
        .attachmentId = attachment.attachmentId,
        .deviceId = attachment.placementDeviceId,
        .runtimeApplicationId = attachment.runtimeApplicationId,
        .attachmentRevision = attachment.revision,
        .credentialGeneration = attachment.credentialGeneration,
        .accessLevel = std::string(corvel::rawValue(attachment.access)),
        .environment = {}};
    for (const auto& binding : attachment.environment) {
      contract.environment.push_back(
          {.environmentKey = binding.name,
           .outputComponent = std::string(corvel::rawValue(binding.output)),
           .runtimeScope = "runtime"});
    }
    // Sorting makes the hash independent of the order in which the plan lists its variables: PORT,
    // HOST comes out as HOST, PORT. The output breaks ties between entries with the same key.
    std::stable_sort(contract.environment.begin(), contract.environment.end(),
                     [](const auto& a, const auto& b) {
                       return std::tie(a.environmentKey, a.outputComponent) <
                              std::tie(b.environmentKey, b.outputComponent);
                     });
    contracts.push_back(std::move(contract));
  }
  // Identifiers compare as text, not as numbers: "db-10" comes before "db-2" because '1' is less
  // than '2'. Two attachments of one database are ordered by attachment.
  std::stable_sort(contracts.begin(), contracts.end(), [](const auto& a, const auto& b) {
    return std::tie(a.databaseId, a.attachmentId) < std::tie(b.databaseId, b.attachmentId);
  });
  return contracts;
}

// Hashes the contracts in the order given and does not sort them, so the caller passes a list
// already in canonical order.
std::string bindingContractsHash(const std::vector<RuntimeDatabaseBindingContractBody>& contracts) {
  const std::string canonical = corvel::canonicalJson(Json(contracts));
  return corvel::sha256Digest(canonical);
}

// Fields that some answers lack stay optional here. `signedCapsulePayload` decides later which of
// them a given payload version cannot do without.
void from_json(const Json& in, RuntimeCapsuleResponse& value) {
  value.id = requireField<std::string>(in, "id");
  value.orgId = requireField<std::string>(in, "org_id");
  value.appId = requireField<std::string>(in, "app_id");
  value.versionId = requireField<std::string>(in, "version_id");
  value.artifactDigest = requireField<std::string>(in, "artifact_digest");
  value.internalPort = requireField<std::uint16_t>(in, "internal_port");
  const Json& resources = objectField(in, "resources");
  value.memoryMB = requireField<std::uint64_t>(resources, "memory_mb");
  // This fraction is not part of the signed payload, which carries the integer `cpu_millicores`
  // read below.
  value.cpuCores = requireField<double>(resources, "cpu_cores");
  const Json& network = objectField(in, "network");
  value.network = {requireField<bool>(network, "lan_access"),
                   requireField<std::string>(network, "inbound"),
                   requireField<std::string>(network, "egress")};
  // When the object is present, both of its members are required. Without it the record holds no
  // continuity, and `signedCapsulePayload` then returns none.
  if (auto continuity = optionalObject(in, "continuity")) {
    value.continuity =
        RuntimeCapsuleContinuity{requireField<std::string>(*continuity, "activation_model"),
                                 requireField<bool>(*continuity, "sqlite_writer_fencing")};
  }
  value.signature = requireField<std::string>(in, "signature");
  value.status = requireField<std::string>(in, "status");
  value.contractVersion = requireField<std::uint64_t>(in, "contract_version");
  value.planSchemaVersion = optionalField<std::string>(in, "plan_schema_version");
  value.planHash = optionalField<std::string>(in, "plan_hash");
  value.sourceDigest = optionalField<std::string>(in, "source_digest");
  value.runtimeKind = optionalField<std::string>(in, "runtime_kind");
  value.datastoreKind = requireField<std::string>(in, "datastore_kind");
  value.cpuMillicores = requireField<std::uint32_t>(in, "cpu_millicores");
  value.signatureKeyId = requireField<std::string>(in, "signature_key_id");
  value.runtimeApplicationId = optionalField<std::string>(in, "runtime_application_id");
  value.databaseBindings = bindingsOrEmpty(in);
  value.databaseBindingsHash = optionalField<std::string>(in, "database_bindings_hash");
}

void from_json(const Json& in, RuntimeInstanceResponse& value) {
  value.id = requireField<std::string>(in, "id");
  value.appId = requireField<std::string>(in, "app_id");
  value.deviceId = requireField<std::string>(in, "device_id");
  value.capsuleId = requireField<std::string>(in, "capsule_id");
  value.datastoreId = optionalField<std::string>(in, "datastore_id");
  value.planHash = requireField<std::string>(in, "plan_hash");
  value.idempotencyKey = requireField<std::string>(in, "idempotency_key");
  value.inspectionStatus = requireField<std::string>(in, "inspection_status");
  value.inspectedArtifactDigest = optionalField<std::string>(in, "inspected_artifact_digest");
  value.violationCodes = requireField<std::vector<std::string>>(in, "violation_codes");
  value.runtimeApplicationId = optionalField<std::string>(in, "runtime_application_id");
  value.databaseBindings = bindingsOrEmpty(in);
  value.databaseBindingsHash = optionalField<std::string>(in, "database_bindings_hash");
}

void from_json(const Json& in, RuntimeStateResponse& value) {
  value.appId = requireField<std::string>(in, "app_id");
  value.deviceId = requireField<std::string>(in, "device_id");
  // Both instance identifiers are optional because an application's first deployment replaces
  // nothing.
  value.activeRuntimeInstanceId = optionalField<std::string>(in, "active_runtime_instance_id");
  value.previousRuntimeInstanceId = optionalField<std::string>(in, "previous_runtime_instance_id");
  value.activationGeneration = requireField<std::uint64_t>(in, "activation_generation");
  value.idempotencyKey = requireField<std::string>(in, "idempotency_key");
  value.status = requireField<std::string>(in, "status");
}

// Every build kind other than `customDocker` falls into "managed_js", including one added to the
// enum later.
std::string capsuleRuntimeKind(const corvel::RuntimePlanV1& plan) {
  return plan.build.kind == corvel::RuntimeBuildKindV1::customDocker ? "docker" : "managed_js";
}

std::string registrationIdempotencyKey(const std::string& runtimeInstanceId) {
  corvel::Sha256 hash;
  hash.update(corvel::DomainTags::kRuntimeInstanceRegistration);
  // The explicit length is needed: built from "\0" alone, the view would end at the zero and be
  // empty. The zero byte keeps tag and identifier apart, so "ab" with "c" cannot hash like "a"
  // with "bc".
  hash.update(std::string_view("\0", 1));
  hash.update(runtimeInstanceId);
  return "runtime-instance-" + corvel::hexLower(hash.finish());
}

std::optional<std::string> signedCapsulePayload(const RuntimeCapsuleResponse& answer,
                                                const std::string& deviceId, bool version2) {
  // These checks come before the optionals are dereferenced below. V2 needs two more fields, which
  // a V1 answer may lack.
  if (!answer.continuity || !answer.planSchemaVersion || !answer.planHash || !answer.sourceDigest ||
      !answer.runtimeKind) {
    return std::nullopt;
  }
  if (version2 && (!answer.runtimeApplicationId || !answer.databaseBindingsHash)) {
    return std::nullopt;
  }
  // The order of the entries does not matter, since the canonical encoder sorts keys, but names,
  // nesting and value types must match the signed bytes exactly. The device comes from the caller
  // and not from the answer, so a capsule signed for another device does not verify here.
  Json payload = {
      {"schema", version2 ? "tavrin.app-capsule.v2" : "tavrin.app-capsule.v1"},
      {"org_id", answer.orgId},
      {"device_id", deviceId},
      {"app_id", answer.appId},
      {"capsule_id", answer.id},
      {"version_id", answer.versionId},
      {"artifact_digest", answer.artifactDigest},
      {"internal_port", answer.internalPort},
      {"resources", {{"memory_mb", answer.memoryMB}, {"cpu_millicores", answer.cpuMillicores}}},
      {"network",
       {{"lan_access", answer.network.lanAccess},
        {"inbound", answer.network.inbound},
        {"egress", answer.network.egress}}},
      {"continuity",
       {{"activation_model", answer.continuity->activationModel},
        {"sqlite_writer_fencing", answer.continuity->sqliteWriterFencing}}},
      {"manifest", {{"source", "signed-runtime-agent"}, {"device_id", deviceId}}},
      {"plan_schema_version", *answer.planSchemaVersion},
      {"plan_hash", *answer.planHash},
      {"source_digest", *answer.sourceDigest},
      {"runtime_kind", *answer.runtimeKind},
      {"datastore_kind", answer.datastoreKind},
      {"signature_key_id", answer.signatureKeyId},
  };
  // The bindings keep the order of the answer and are not sorted again. A V1 payload leaves these
  // three fields out even if the answer has them.
  if (version2) {
    payload["runtime_application_id"] = *answer.runtimeApplicationId;
    payload["database_bindings"] = Json(answer.databaseBindings);
    payload["database_bindings_hash"] = *answer.databaseBindingsHash;
  }
  // A value the canonical encoder refuses becomes none, so the caller sees a failed verification
  // and not an exception.
  try {
    return corvel::canonicalJson(payload);
  } catch (const corvel::CanonicalJsonError&) {
    return std::nullopt;
  }
}

bool verifyCapsuleSignature(const RuntimeCapsuleResponse& answer, const std::string& deviceId,
                            const RuntimeVerifiedGatewayKeyset& keyset, bool version2) {
  const RuntimeGatewayEd25519PublicKey* key = nullptr;
  // The loop does not stop at the first match, because a second key with the same identifier must
  // be noticed: with keys a, b, a, an answer signed by a is refused.
  for (const auto& candidate : keyset.releasePublicKeys) {
    if (candidate.keyId != answer.signatureKeyId) continue;
    if (key) return false;  // two keys under one id: none can be trusted
    key = &candidate;
  }
  // The contract version is compared for V2 only; this function ignores it for V1.
  if (!key || (version2 && answer.contractVersion != 2)) return false;
  // An Ed25519 public key has 32 bytes and a signature 64. If either text does not decode, the
  // check ends before the payload is built.
  const auto publicKey = canonicalBase64Bytes(key->publicKeyBase64, 32);
  const auto signature = canonicalBase64Bytes(answer.signature, 64);
  if (!publicKey || !signature) return false;
  const std::optional<std::string> payload = signedCapsulePayload(answer, deviceId, version2);
  // The limits are 192 KiB for V2, which also carries bindings, and 64 KiB for V1. They are
  // inclusive: a V1 payload of exactly 65536 bytes still passes.
  const std::size_t limit = version2 ? 196608 : 65536;
  if (!payload || payload->empty() || payload->size() > limit) return false;
  return verifyEd25519Signature(*publicKey, *signature, corvel::asBytes(*payload));
}

}  // namespace tavrin
