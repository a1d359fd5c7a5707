// The answers of the capsule, runtime-instance and runtime-state endpoints, the signed capsule
// payload the agent rebuilds from an answer, and the runtime-instance registration key. Request
// bodies are built where they are sent (control_plane_adapter.cpp); the transport writes them
// with sorted keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/device/signing_keyset.h"
#include "shared/database/database_attachment.h"
#include "shared/foundation/json.h"
#include "shared/plan/plan.h"

namespace tavrin {

/// One environment variable that receives one part of a database connection.
struct RuntimeDatabaseEnvironmentBindingBody {
  std::string environmentKey;
  std::string outputComponent;  // "connection_url", "host", "port", ...
  std::string runtimeScope;     // always "runtime"
  bool operator==(const RuntimeDatabaseEnvironmentBindingBody&) const = default;
};
void to_json(corvel::Json& out, const RuntimeDatabaseEnvironmentBindingBody& value);
void from_json(const corvel::Json& in, RuntimeDatabaseEnvironmentBindingBody& value);

/// One database attachment of a database-aware plan as the backend knows it.
struct RuntimeDatabaseBindingContractBody {
  std::string databaseId;
  std::string attachmentId;
  std::string deviceId;  // the device that hosts the database
  std::string runtimeApplicationId;
  std::uint64_t attachmentRevision = 0;
  std::uint64_t credentialGeneration = 0;
  std::string accessLevel;  // "owner", "read_write" or "read_only"
  std::vector<RuntimeDatabaseEnvironmentBindingBody> environment;
  bool operator==(const RuntimeDatabaseBindingContractBody&) const = default;
};
void to_json(corvel::Json& out, const RuntimeDatabaseBindingContractBody& value);
void from_json(const corvel::Json& in, RuntimeDatabaseBindingContractBody& value);

/// One contract per attachment, in canonical order: environment entries by key then output,
/// contracts by database then attachment (stable, byte order).
std::vector<RuntimeDatabaseBindingContractBody> bindingContracts(
    const std::vector<corvel::RuntimeDatabaseAttachmentV2>& attachments);

/// "sha256:" and the hex SHA-256 of the contracts' compact JSON with sorted keys and "/" not
/// escaped; no domain tag. Throws the encoder's error.
std::string bindingContractsHash(const std::vector<RuntimeDatabaseBindingContractBody>& contracts);

struct RuntimeCapsuleContinuity {
  std::string activationModel;
  bool sqliteWriterFencing = false;
  bool operator==(const RuntimeCapsuleContinuity&) const = default;
};

struct RuntimeCapsuleNetwork {
  bool lanAccess = true;
  std::string inbound;
  std::string egress;
  bool operator==(const RuntimeCapsuleNetwork&) const = default;
};

struct RuntimeCapsuleResponse {
  std::string id;
  std::string orgId;
  std::string appId;
  std::string versionId;
  std::string artifactDigest;
  std::uint16_t internalPort = 0;
  std::uint64_t memoryMB = 0;
  double cpuCores = 0;
  RuntimeCapsuleNetwork network;
  std::optional<RuntimeCapsuleContinuity> continuity;
  std::string signature;
  std::string status;
  std::uint64_t contractVersion = 0;
  std::optional<std::string> planSchemaVersion;
  std::optional<std::string> planHash;
  std::optional<std::string> sourceDigest;
  std::optional<std::string> runtimeKind;
  std::string datastoreKind;
  std::uint32_t cpuMillicores = 0;
  std::string signatureKeyId;
  std::optional<std::string> runtimeApplicationId;
  std::vector<RuntimeDatabaseBindingContractBody> databaseBindings;  // empty when missing or null
  std::optional<std::string> databaseBindingsHash;
};
void from_json(const corvel::Json& in, RuntimeCapsuleResponse& value);

struct RuntimeInstanceResponse {
  std::string id;
  std::string appId;
  std::string deviceId;
  std::string capsuleId;
  std::optional<std::string> datastoreId;
  std::string planHash;
  std::string idempotencyKey;
  std::string inspectionStatus;
  std::optional<std::string> inspectedArtifactDigest;
  std::vector<std::string> violationCodes;
  std::optional<std::string> runtimeApplicationId;
  std::vector<RuntimeDatabaseBindingContractBody> databaseBindings;  // empty when missing or null
  std::optional<std::string> databaseBindingsHash;
};
void from_json(const corvel::Json& in, RuntimeInstanceResponse& value);

struct RuntimeStateResponse {
  std::string appId;
  std::string deviceId;
  std::optional<std::string> activeRuntimeInstanceId;
  std::optional<std::string> previousRuntimeInstanceId;
  std::uint64_t activationGeneration = 0;
  std::string idempotencyKey;
  std::string status;
};
void from_json(const corvel::Json& in, RuntimeStateResponse& value);

/// The capsule's runtime kind: "docker" for a plan that builds the project's own container
/// file, else "managed_js".
std::string capsuleRuntimeKind(const corvel::RuntimePlanV1& plan);

/// "runtime-instance-" and the lowercase hex SHA-256 of the registration tag, one zero byte and
/// the identifier: the same key for every registration of one instance.
std::string registrationIdempotencyKey(const std::string& runtimeInstanceId);

/// The canonical bytes of the capsule payload that the backend signed (V1 schema
/// "tavrin.app-capsule.v1", V2 "tavrin.app-capsule.v2"), rebuilt from the answer and this
/// device; none when a field the payload needs is absent.
std::optional<std::string> signedCapsulePayload(const RuntimeCapsuleResponse& answer,
                                                const std::string& deviceId, bool version2);

/// Exactly one release key names the answer's signing key, and its signature verifies over the
/// rebuilt payload within `maximumPayloadBytes`.
bool verifyCapsuleSignature(const RuntimeCapsuleResponse& answer, const std::string& deviceId,
                            const RuntimeVerifiedGatewayKeyset& keyset, bool version2);

}  // namespace tavrin
