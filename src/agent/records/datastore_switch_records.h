// The two datastore hand-over plans that an operation stores as its execution evidence before it
// touches Docker: a SQLite writer activation (deployments and rollbacks) and a restore's switch
// to a new datastore generation. Evidence is compared byte for byte, so encoding one value must
// always give the same bytes: both records are written with corvelEncode (keys sorted, no white
// space) and nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/foundation/json.h"
#include "shared/plan/operations.h"
#include "shared/plan/plan_kinds.h"

namespace tavrin {

enum class RuntimePlanDatastoreAttachmentAccess { readOnly, readWrite };

inline constexpr std::pair<RuntimePlanDatastoreAttachmentAccess, std::string_view>
    kRuntimePlanDatastoreAttachmentAccessNames[] = {
        {RuntimePlanDatastoreAttachmentAccess::readOnly, "read_only"},
        {RuntimePlanDatastoreAttachmentAccess::readWrite, "read_write"},
};

constexpr const auto& enumNames(corvel::EnumTag<RuntimePlanDatastoreAttachmentAccess>) {
  return kRuntimePlanDatastoreAttachmentAccessNames;
}

/// How an application container reaches its datastore. Compared field by field. JSON keys equal
/// the field names; the writer activation and the Docker deployment record carry it so.
struct RuntimePlanDatastoreAttachment {
  corvel::RuntimeDataKindV1 kind = corvel::RuntimeDataKindV1::none;
  std::string providerId;
  std::optional<std::string> volumeName = std::nullopt;
  std::optional<std::string> mountPath = std::nullopt;
  RuntimePlanDatastoreAttachmentAccess access = RuntimePlanDatastoreAttachmentAccess::readOnly;
  std::optional<std::uint32_t> supplementalGroupId = std::nullopt;
  std::optional<std::string> networkName = std::nullopt;
  std::optional<std::string> networkAlias = std::nullopt;
  std::optional<std::uint16_t> port = std::nullopt;
  std::optional<std::string> credentialVolumeName = std::nullopt;
  std::optional<std::string> passwordFilePath = std::nullopt;
  std::optional<std::string> pgpassFilePath = std::nullopt;

  bool operator==(const RuntimePlanDatastoreAttachment&) const = default;
};

void to_json(corvel::Json& out, const RuntimePlanDatastoreAttachment& value);
void from_json(const corvel::Json& in, RuntimePlanDatastoreAttachment& value);

/// The lease hand-over keys a writer activation shares with a database-plan SQLite writer
/// handoff: the previous holder (absent for a first writer) and the candidate taking the lease.
template <class Handover>
void putWriterHandover(corvel::Json& out, const Handover& value) {
  corvel::putOptional(out, "previousRuntimeInstanceId", value.previousRuntimeInstanceId);
  corvel::putOptional(out, "previousProviderInstanceId", value.previousProviderInstanceId);
  corvel::putOptional(out, "previousGeneration", value.previousGeneration);
  corvel::putOptional(out, "previousLeaseToken", value.previousLeaseToken);
  corvel::putField(out, "candidateRuntimeInstanceId", value.candidateRuntimeInstanceId);
  corvel::putField(out, "candidateProviderInstanceId", value.candidateProviderInstanceId);
}

template <class Handover>
void readWriterHandover(const corvel::Json& in, Handover& value) {
  value.previousRuntimeInstanceId =
      corvel::optionalField<std::string>(in, "previousRuntimeInstanceId");
  value.previousProviderInstanceId =
      corvel::optionalField<std::string>(in, "previousProviderInstanceId");
  value.previousGeneration = corvel::optionalField<std::uint64_t>(in, "previousGeneration");
  value.previousLeaseToken = corvel::optionalField<std::string>(in, "previousLeaseToken");
  value.candidateRuntimeInstanceId =
      corvel::requireField<std::string>(in, "candidateRuntimeInstanceId");
  value.candidateProviderInstanceId =
      corvel::requireField<std::string>(in, "candidateProviderInstanceId");
}

/// The plan to move a datastore's single writer lease from the previous runtime instance to the
/// candidate. The four previous-lease fields are all present or all absent.
struct RuntimePlanDatastoreWriterActivation {
  std::string datastoreId;
  corvel::RuntimeDataKindV1 kind = corvel::RuntimeDataKindV1::none;
  std::uint64_t generation = 0;
  std::string leaseToken;
  std::optional<std::string> previousRuntimeInstanceId = std::nullopt;
  std::optional<std::string> previousProviderInstanceId = std::nullopt;
  std::optional<std::uint64_t> previousGeneration = std::nullopt;
  std::optional<std::string> previousLeaseToken = std::nullopt;
  std::string candidateRuntimeInstanceId;
  std::string candidateProviderInstanceId;
  RuntimePlanDatastoreAttachment currentAttachment;
  RuntimePlanDatastoreAttachment targetAttachment;
  bool requiresCandidateRecreation = false;

  bool operator==(const RuntimePlanDatastoreWriterActivation&) const = default;
};

void to_json(corvel::Json& out, const RuntimePlanDatastoreWriterActivation& value);
void from_json(const corvel::Json& in, RuntimePlanDatastoreWriterActivation& value);

/// A restore's switch from the active datastore generation (the "expected" side) to a new one
/// (the "target" side).
struct RuntimeDatastoreGenerationSwitchTarget {
  std::string datastoreId;
  corvel::RuntimeDataKindV1 kind = corvel::RuntimeDataKindV1::none;
  std::string sourceBackupId;
  std::string runtimeApplicationId;
  std::string idempotencyKey;
  std::string expectedActiveProviderId;
  std::optional<std::string> expectedActiveVolumeName = std::nullopt;
  std::optional<std::string> expectedActiveContainerName = std::nullopt;
  std::optional<std::string> expectedActiveNetworkName = std::nullopt;
  std::optional<std::string> expectedActiveCredentialVolumeName = std::nullopt;
  std::uint64_t expectedActiveGeneration = 0;
  std::optional<std::string> expectedActiveRestoreOperationId = std::nullopt;
  std::string targetProviderId;
  std::string targetVolumeName;
  std::optional<std::string> targetContainerName = std::nullopt;
  std::optional<std::string> targetNetworkName = std::nullopt;
  std::optional<std::string> targetCredentialVolumeName = std::nullopt;
  std::uint64_t proposedGeneration = 0;
  std::string operationId;

  bool operator==(const RuntimeDatastoreGenerationSwitchTarget&) const = default;
};

void to_json(corvel::Json& out, const RuntimeDatastoreGenerationSwitchTarget& value);
void from_json(const corvel::Json& in, RuntimeDatastoreGenerationSwitchTarget& value);

/// Throws RuntimeJournalError boundExceeded("datastore_generation_switch") unless `target` belongs
/// to the restore operation `operation` (same operation id, idempotency key and application), its
/// identifiers are bounded, the generation moves forward, the provider changes, and its Docker
/// names have the shape of its datastore kind ("sqlite": volumes only; "postgres": container,
/// volume, network and credential volume; "none" never passes).
void validateDatastoreGenerationSwitchTarget(const RuntimeDatastoreGenerationSwitchTarget& target,
                                             const corvel::RuntimeOperationStatusV1& operation);

}  // namespace tavrin
