/*
 * Converts datastore attachments, writer activations and generation switches to JSON objects and
 * back, and checks a switch against the restore operation it belongs to. A key written with
 * putField is read with requireField, and one written with putOptional is read with optionalField,
 * so both sides must change together. An activation nests two attachments and passes its lease
 * fields through the header's hand-over templates. Decoding looks at fields one by one; the rules
 * that tie a switch's fields together are left to the validation function.
 */
#include "agent/records/datastore_switch_records.h"

#include "agent/records/journal_error.h"
#include "agent/records/record_checks.h"

namespace tavrin {
namespace {

using corvel::Json;
using corvel::optionalField;
using corvel::putField;
using corvel::putOptional;
using corvel::requireField;

// A missing key and an explicit null fail the same way, with an error that carries the key. A
// fault inside the attachment, such as a missing "providerId", is caught and rethrown through
// under(key), because the nested decoder cannot tell which of the two attachments it was reading.
RuntimePlanDatastoreAttachment requireAttachment(const Json& in, std::string_view key) {
  corvel::requireObject(in);
  auto it = in.find(key);
  if (it == in.end() || it->is_null())
    throw corvel::JsonDecodeError(std::string(key), "is required");
  try {
    return it->get<RuntimePlanDatastoreAttachment>();
  } catch (const corvel::JsonDecodeError& nested) {
    throw nested.under(key);
  }
}

bool isPresentAndBounded(const std::optional<std::string>& value) {
  return value && isBoundedIdentifier(*value);
}

// Relies on the caller having already bounded both provider ids and targetVolumeName, since names
// that are only compared with a provider id get no bound check here.
bool targetHasKindShape(const RuntimeDatastoreGenerationSwitchTarget& target) {
  switch (target.kind) {
    // The volume name doubles as the provider id on both sides. With expectedActiveProviderId
    // "vol-a", an expectedActiveVolumeName of "vol-a" passes, while "vol-b" or an absent name
    // fails, because an empty optional never equals a string.
    case corvel::RuntimeDataKindV1::sqlite:
      return target.expectedActiveVolumeName == target.expectedActiveProviderId &&
             target.targetVolumeName == target.targetProviderId &&
             !target.expectedActiveContainerName && !target.expectedActiveNetworkName &&
             !target.expectedActiveCredentialVolumeName && !target.targetContainerName &&
             !target.targetNetworkName && !target.targetCredentialVolumeName;
    // Here the container name is the provider id, and the other names must be present and bounded.
    // targetVolumeName is not listed because it is a plain string that the caller bounds for both
    // kinds.
    case corvel::RuntimeDataKindV1::postgres:
      return target.expectedActiveContainerName == target.expectedActiveProviderId &&
             isPresentAndBounded(target.expectedActiveVolumeName) &&
             isPresentAndBounded(target.expectedActiveNetworkName) &&
             isPresentAndBounded(target.expectedActiveCredentialVolumeName) &&
             target.targetContainerName == target.targetProviderId &&
             isPresentAndBounded(target.targetNetworkName) &&
             isPresentAndBounded(target.targetCredentialVolumeName);
    case corvel::RuntimeDataKindV1::none:
      return false;
  }
  // Reached only if kind holds a value outside the enumerators above, which is then refused as
  // well.
  return false;
}

}  // namespace

void to_json(Json& out, const RuntimePlanDatastoreAttachment& value) {
  out = Json::object();
  putField(out, "kind", value.kind);
  putField(out, "providerId", value.providerId);
  putOptional(out, "volumeName", value.volumeName);
  putOptional(out, "mountPath", value.mountPath);
  putField(out, "access", value.access);
  putOptional(out, "supplementalGroupId", value.supplementalGroupId);
  putOptional(out, "networkName", value.networkName);
  putOptional(out, "networkAlias", value.networkAlias);
  putOptional(out, "port", value.port);
  putOptional(out, "credentialVolumeName", value.credentialVolumeName);
  putOptional(out, "passwordFilePath", value.passwordFilePath);
  putOptional(out, "pgpassFilePath", value.pgpassFilePath);
}

void from_json(const Json& in, RuntimePlanDatastoreAttachment& value) {
  // Resets first, so that when a required field throws, the fields after it hold defaults and not
  // the old contents of a reused object.
  value = {};
  value.kind = requireField<corvel::RuntimeDataKindV1>(in, "kind");
  value.providerId = requireField<std::string>(in, "providerId");
  value.volumeName = optionalField<std::string>(in, "volumeName");
  value.mountPath = optionalField<std::string>(in, "mountPath");
  value.access = requireField<RuntimePlanDatastoreAttachmentAccess>(in, "access");
  value.supplementalGroupId = optionalField<std::uint32_t>(in, "supplementalGroupId");
  value.networkName = optionalField<std::string>(in, "networkName");
  value.networkAlias = optionalField<std::string>(in, "networkAlias");
  value.port = optionalField<std::uint16_t>(in, "port");
  value.credentialVolumeName = optionalField<std::string>(in, "credentialVolumeName");
  value.passwordFilePath = optionalField<std::string>(in, "passwordFilePath");
  value.pgpassFilePath = optionalField<std::string>(in, "pgpassFilePath");
}

void to_json(Json& out, const RuntimePlanDatastoreWriterActivation& value) {
  out = Json::object();
  putField(out, "datastoreId", value.datastoreId);
  putField(out, "kind", value.kind);
  putField(out, "generation", value.generation);
  putField(out, "leaseToken", value.leaseToken);
  // Adds its keys to the same object, so it has to run after out is replaced by a fresh one, which
  // would discard them.
  putWriterHandover(out, value);
  // Both attachments are written even with default contents, because requireAttachment rejects a
  // missing or null one on the way back.
  out["currentAttachment"] = Json(value.currentAttachment);
  out["targetAttachment"] = Json(value.targetAttachment);
  putField(out, "requiresCandidateRecreation", value.requiresCandidateRecreation);
}

// Nothing is reset here: a full decode overwrites all fields, but a throw partway leaves new and
// old values mixed. A field added to the struct must be assigned here too, or a reused object
// keeps its old value.
void from_json(const Json& in, RuntimePlanDatastoreWriterActivation& value) {
  value.datastoreId = requireField<std::string>(in, "datastoreId");
  value.kind = requireField<corvel::RuntimeDataKindV1>(in, "kind");
  value.generation = requireField<std::uint64_t>(in, "generation");
  value.leaseToken = requireField<std::string>(in, "leaseToken");
  readWriterHandover(in, value);
  value.currentAttachment = requireAttachment(in, "currentAttachment");
  value.targetAttachment = requireAttachment(in, "targetAttachment");
  value.requiresCandidateRecreation = requireField<bool>(in, "requiresCandidateRecreation");
}

void to_json(Json& out, const RuntimeDatastoreGenerationSwitchTarget& value) {
  out = Json::object();
  putField(out, "datastoreId", value.datastoreId);
  putField(out, "kind", value.kind);
  putField(out, "sourceBackupId", value.sourceBackupId);
  putField(out, "runtimeApplicationId", value.runtimeApplicationId);
  putField(out, "idempotencyKey", value.idempotencyKey);
  putField(out, "expectedActiveProviderId", value.expectedActiveProviderId);
  putOptional(out, "expectedActiveVolumeName", value.expectedActiveVolumeName);
  putOptional(out, "expectedActiveContainerName", value.expectedActiveContainerName);
  putOptional(out, "expectedActiveNetworkName", value.expectedActiveNetworkName);
  putOptional(out, "expectedActiveCredentialVolumeName", value.expectedActiveCredentialVolumeName);
  putField(out, "expectedActiveGeneration", value.expectedActiveGeneration);
  putOptional(out, "expectedActiveRestoreOperationId", value.expectedActiveRestoreOperationId);
  putField(out, "targetProviderId", value.targetProviderId);
  putField(out, "targetVolumeName", value.targetVolumeName);
  putOptional(out, "targetContainerName", value.targetContainerName);
  putOptional(out, "targetNetworkName", value.targetNetworkName);
  putOptional(out, "targetCredentialVolumeName", value.targetCredentialVolumeName);
  putField(out, "proposedGeneration", value.proposedGeneration);
  putField(out, "operationId", value.operationId);
}

void from_json(const Json& in, RuntimeDatastoreGenerationSwitchTarget& value) {
  value.datastoreId = requireField<std::string>(in, "datastoreId");
  value.kind = requireField<corvel::RuntimeDataKindV1>(in, "kind");
  value.sourceBackupId = requireField<std::string>(in, "sourceBackupId");
  value.runtimeApplicationId = requireField<std::string>(in, "runtimeApplicationId");
  value.idempotencyKey = requireField<std::string>(in, "idempotencyKey");
  value.expectedActiveProviderId = requireField<std::string>(in, "expectedActiveProviderId");
  // Which of the optional names must be present or absent depends on kind; that is settled later
  // by targetHasKindShape, not while decoding.
  value.expectedActiveVolumeName = optionalField<std::string>(in, "expectedActiveVolumeName");
  value.expectedActiveContainerName = optionalField<std::string>(in, "expectedActiveContainerName");
  value.expectedActiveNetworkName = optionalField<std::string>(in, "expectedActiveNetworkName");
  value.expectedActiveCredentialVolumeName =
      optionalField<std::string>(in, "expectedActiveCredentialVolumeName");
  value.expectedActiveGeneration = requireField<std::uint64_t>(in, "expectedActiveGeneration");
  value.expectedActiveRestoreOperationId =
      optionalField<std::string>(in, "expectedActiveRestoreOperationId");
  value.targetProviderId = requireField<std::string>(in, "targetProviderId");
  value.targetVolumeName = requireField<std::string>(in, "targetVolumeName");
  value.targetContainerName = optionalField<std::string>(in, "targetContainerName");
  value.targetNetworkName = optionalField<std::string>(in, "targetNetworkName");
  value.targetCredentialVolumeName = optionalField<std::string>(in, "targetCredentialVolumeName");
  value.proposedGeneration = requireField<std::uint64_t>(in, "proposedGeneration");
  value.operationId = requireField<std::string>(in, "operationId");
}

void validateDatastoreGenerationSwitchTarget(const RuntimeDatastoreGenerationSwitchTarget& target,
                                             const corvel::RuntimeOperationStatusV1& operation) {
  // Conditions are tested in order up to the first failure. The three values shared with the
  // operation need only equal its own, and expectedActiveRestoreOperationId is bounded only if
  // present. Generations may skip numbers but must rise from a nonzero start: 4 to 5 and 4 to 9
  // pass, 4 to 4 and 0 to 1 fail. targetHasKindShape comes last, after the bounds it depends on.
  const bool valid =
      operation.kind == corvel::RuntimeOperationKindV1::restoreBackup &&
      target.operationId == operation.operationId &&
      target.idempotencyKey == operation.idempotencyKey &&
      target.runtimeApplicationId == operation.runtimeApplicationId &&
      isBoundedIdentifier(target.datastoreId) && isBoundedIdentifier(target.sourceBackupId) &&
      isBoundedIdentifier(target.expectedActiveProviderId) &&
      isBoundedIdentifier(target.targetProviderId) &&
      isBoundedIdentifier(target.targetVolumeName) &&
      (!target.expectedActiveRestoreOperationId ||
       isBoundedIdentifier(*target.expectedActiveRestoreOperationId)) &&
      target.expectedActiveGeneration != 0 &&
      target.expectedActiveGeneration < target.proposedGeneration &&
      target.targetProviderId != target.expectedActiveProviderId && targetHasKindShape(target);
  // One error covers all the conditions, so the caller learns which record was refused but not
  // which rule.
  if (!valid) throw RuntimeJournalError::boundExceeded("datastore_generation_switch");
}

}  // namespace tavrin
