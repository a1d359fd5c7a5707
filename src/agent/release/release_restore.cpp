// The active release around a datastore restore: stopped before the datastore switches,
// rebuilt against the switched datastore, started again behind its health check; and the
// removal of a staged generation that a failed or cancelled restore never used.
#include "agent/docker/docker_image_checks.h"
#include "agent/docker/docker_release_support.h"
#include "agent/host/identifier_policy.h"
#include "agent/release/release_internal.h"

namespace tavrin {

using namespace release_detail;

namespace {

// The operation identifier is appended to these prefixes, giving for example
// "datastore_restore_quiesced:op-1". The stored state thus says both how far a restore got and
// which operation did it.
constexpr std::string_view kQuiescedPrefix = "datastore_restore_quiesced:";
constexpr std::string_view kReattachedPrefix = "datastore_restore_reattached:";

// Narrows the switch target to the provider, volume, container, network and credential names of
// both sides, the form the output validation takes. The operation, datastore and generation fields
// are not carried over, so callers must check those themselves.
RuntimeDatastoreRestoreTarget restoreTarget(const RuntimeDatastoreGenerationSwitchTarget& target) {
  return {.kind = target.kind,
          .expectedActiveProviderId = target.expectedActiveProviderId,
          .expectedActiveVolumeName = target.expectedActiveVolumeName,
          .expectedActiveContainerName = target.expectedActiveContainerName,
          .expectedActiveNetworkName = target.expectedActiveNetworkName,
          .expectedActiveCredentialVolumeName = target.expectedActiveCredentialVolumeName,
          .targetProviderId = target.targetProviderId,
          .targetVolumeName = target.targetVolumeName,
          .targetContainerName = target.targetContainerName,
          .targetNetworkName = target.targetNetworkName,
          .targetCredentialVolumeName = target.targetCredentialVolumeName};
}

// The active release's record, when it is the one this restore may act on.
DockerDeploymentRecord restoreRecord(DockerRuntimeController& controller,
                                     const corvel::RuntimeOperationStatusV1& operation,
                                     const RuntimeReleaseExecutionRecord& activeRelease,
                                     const RuntimeDatastoreGenerationSwitchTarget& target) {
  // The instance identifier is tested first because it is dereferenced just below to look up the
  // record. The target must also belong to this operation and to the active release's application.
  if (!activeRelease.providerInstanceId || target.operationId != operation.operationId ||
      target.runtimeApplicationId != activeRelease.runtimeApplicationId) {
    throw AdapterError(AdapterError::Case::candidateDrift);
  }
  DockerDeploymentRecord record = controller.ownedRecord(*activeRelease.providerInstanceId);
  const auto& attachment = record.runtimePlanDatastoreAttachment;
  const std::string& id = operation.operationId;
  // Besides a running release, the states written by this same operation are accepted, so a step
  // can be repeated after an interruption. With operation op-1, a record in
  // "datastore_restore_quiesced:op-2" is refused.
  const bool ours = record.state == "running" ||
                    record.state == std::string(kQuiescedPrefix) + id ||
                    record.state == std::string(kReattachedPrefix) + id;
  // Either provider is allowed because reattaching moves the record from the active provider to
  // the target one, and the steps on both sides of that change use this check. The test for a
  // missing attachment must stay ahead of the two that dereference it.
  if (record.runtimeApplicationId != activeRelease.runtimeApplicationId ||
      record.releaseId != activeRelease.releaseId || !attachment ||
      attachment->kind != target.kind ||
      (attachment->providerId != target.expectedActiveProviderId &&
       attachment->providerId != target.targetProviderId) ||
      !ours) {
    throw AdapterError(AdapterError::Case::candidateDrift);
  }
  return record;
}

// Checks the datastore step's output against the names the switch planned, and gives back the
// attachment to use. Reattach and start both call it, so they compare and store the same value.
RuntimePlanDatastoreAttachment restoredAttachment(
    const RuntimeDatastoreGenerationSwitchTarget& target,
    const RuntimePlanDatastoreOutput& datastore) {
  return validateRuntimePlanDatastoreRestoreOutput(
      {.providerId = datastore.providerId, .attachment = datastore.attachment},
      restoreTarget(target));
}

}  // namespace

void DockerRuntimeController::quiesceActiveRuntimeForDatastoreRestore(
    const corvel::RuntimeOperationStatusV1& operation,
    const RuntimeReleaseExecutionRecord& activeRelease,
    const RuntimeDatastoreGenerationSwitchTarget& target) {
  // Taken before the record is read and held until the method returns, so the read, the stop and
  // the write all happen under one lease.
  const auto lease = acquireApplicationOperation(activeRelease.runtimeApplicationId);
  DockerDeploymentRecord record = restoreRecord(*this, operation, activeRelease, target);
  // Must come before the stop, which addresses the container by name alone; a name does not prove
  // that the object belongs to this record.
  verifyRuntimeObjectOwnership(docker_, record, /*allowMissing=*/false);
  tavrin::stopAndProveContainer(docker_, record.containerName);
  // Written only after the stop has returned. If stopping throws, the stored state is unchanged
  // and the same operation may call this step again.
  record.state = std::string(kQuiescedPrefix) + operation.operationId;
  record.updatedAt = recordTimestamp();
  persist(record);
}

void DockerRuntimeController::reattachActiveRuntimeForDatastoreRestore(
    const corvel::RuntimeOperationStatusV1& operation,
    const RuntimeReleaseExecutionRecord& activeRelease,
    const RuntimeDatastoreGenerationSwitchTarget& target,
    const RuntimePlanDatastoreOutput& datastore) {
  // Done before the lease is taken, so output that does not fit the target ends the step before
  // any record or container is touched.
  const RuntimePlanDatastoreAttachment attachment = restoredAttachment(target, datastore);
  const auto lease = acquireApplicationOperation(activeRelease.runtimeApplicationId);
  DockerDeploymentRecord record = restoreRecord(*this, operation, activeRelease, target);
  verifyRuntimeObjectOwnership(docker_, record, /*allowMissing=*/false);
  // The new attachment is passed separately because the record still holds the previous one; it is
  // put into the record only once the container has been rebuilt. An exception here skips the
  // write below, and a repeated call can again pass the provider check.
  recreateRuntimePlanApplication(*this, record, attachment);
  record.runtimePlanDatastoreAttachment = attachment;
  record.state = std::string(kReattachedPrefix) + operation.operationId;
  record.updatedAt = recordTimestamp();
  persist(record);
}

void DockerRuntimeController::startActiveRuntimeAfterDatastoreRestore(
    const corvel::RuntimeOperationStatusV1& operation,
    const RuntimeReleaseExecutionRecord& activeRelease,
    const RuntimeDatastoreGenerationSwitchTarget& target,
    const RuntimePlanDatastoreOutput& datastore) {
  const RuntimePlanDatastoreAttachment attachment = restoredAttachment(target, datastore);
  // Opened before the lease, so it is already in place while the lease is being acquired, and it
  // is closed after the lease is released. Its token goes into the start below.
  RuntimePlanStepScope scope(*this, operation.operationId);
  const auto lease = acquireApplicationOperation(activeRelease.runtimeApplicationId);
  const DockerDeploymentRecord record = restoreRecord(*this, operation, activeRelease, target);
  // Proves that the reattach step was recorded. restoreRecord alone would also accept a record
  // still on the previous provider, and starting that would run the application against the wrong
  // datastore.
  if (record.runtimePlanDatastoreAttachment != attachment) {
    throw AdapterError(AdapterError::Case::candidateDrift);
  }
  (void)startRecordedRuntimePlanDeployment(*this, record, scope.token());
}

void DockerRuntimeController::discardStagedDatastoreRestore(
    const corvel::RuntimeOperationStatusV1& operation,
    const RuntimeDatastoreGenerationSwitchTarget& target) {
  // There is no active release to compare with here, so the target is matched to the operation
  // itself, by its identifier, application and idempotency key.
  if (target.operationId != operation.operationId ||
      target.runtimeApplicationId != operation.runtimeApplicationId ||
      target.idempotencyKey != operation.idempotencyKey) {
    throw AdapterError(AdapterError::Case::candidateDrift);
  }
  const std::optional<std::string> active[] = {
      target.expectedActiveVolumeName, target.expectedActiveContainerName,
      target.expectedActiveNetworkName, target.expectedActiveCredentialVolumeName,
      target.expectedActiveProviderId};
  const std::optional<std::string> staged[] = {target.targetContainerName, target.targetNetworkName,
                                               target.targetVolumeName,
                                               target.targetCredentialVolumeName};
  // Every staged name is checked before the first Docker command, so one bad name prevents all
  // removals. Names that are not set are skipped.
  for (const auto& name : staged) {
    if (!name) continue;
    if (!RuntimeIdentifierPolicy::isSafeIdentifier(*name)) {
      throw AdapterError(AdapterError::Case::candidateDrift);
    }
    // Compared across kinds, not only volume with volume: a staged network named like the active
    // container is refused too. An unset active name never equals a set staged one.
    for (const auto& activeName : active) {
      if (activeName == name) throw AdapterError(AdapterError::Case::candidateDrift);
    }
  }
  // The labels every object of a staged generation carries; its role label is not needed to
  // tell it from anything else.
  const DockerLabels labels = {
      {std::string(DockerOwnershipLabels::kOwner), std::string(DockerOwnershipLabels::kOwnerValue)},
      {std::string(DockerOwnershipLabels::kAppId), target.runtimeApplicationId},
      {"io.tavrin.datastore-id", target.datastoreId},
      {std::string(DockerOwnershipLabels::kGeneration), std::to_string(target.proposedGeneration)},
      {std::string(DockerOwnershipLabels::kOperationId), target.operationId}};
  // One object to remove, with the command that reads its labels, the messages that mean it does
  // not exist, and the command that deletes it. The network flag marks the one whose subnet
  // reservation must be given back.
  struct Staged {
    std::optional<std::string> name;
    std::vector<std::string> inspect;
    std::vector<std::string> markers;
    std::vector<std::string> remove;
    bool network = false;
  };
  // Containers keep their labels under .Config, whereas networks and volumes have them at the top
  // level, hence the separate helper below.
  const auto container = [](const std::string& name) -> std::vector<std::string> {
    return {"inspect", "--format", "{{json .Config.Labels}}", "--", name};
  };
  const auto labelled = [](std::string kind, const std::string& name) -> std::vector<std::string> {
    return {std::move(kind), "inspect", "--format", "{{json .Labels}}", "--", name};
  };
  std::vector<Staged> objects;
  // The order of these blocks is the order of removal. The container goes first because Docker
  // refuses to remove a network with a running container attached, or a volume that a container
  // still uses.
  if (target.targetContainerName) {
    const auto& name = *target.targetContainerName;
    // --force also removes a container that is running. --volumes takes only its anonymous
    // volumes, so the named ones need entries of their own.
    objects.push_back({name,
                       container(name),
                       DockerMissingMarkers::kContainerInspection,
                       {"rm", "--force", "--volumes", "--", name},
                       false});
  }
  if (target.targetNetworkName) {
    const auto& name = *target.targetNetworkName;
    objects.push_back({name,
                       labelled("network", name),
                       DockerMissingMarkers::kNetwork,
                       {"network", "rm", "--", name},
                       true});
  }
  // The data volume is wrapped in an optional so that both entries have one type; the credential
  // volume may be unset and is then passed over.
  for (const auto& volume :
       {std::optional<std::string>(target.targetVolumeName), target.targetCredentialVolumeName}) {
    if (!volume) continue;
    objects.push_back({volume,
                       labelled("volume", *volume),
                       DockerMissingMarkers::kVolume,
                       {"volume", "rm", "--", *volume},
                       false});
  }
  // Held from the label checks to the last removal, so other work that needs this application's
  // slot cannot come in between.
  const auto lease = waitForApplicationSlot(*this, target.runtimeApplicationId);
  // Points into the objects vector, which must not grow from here on, or the pointers would
  // dangle.
  std::vector<const Staged*> present;
  for (const auto& object : objects) {  // all proved before anything goes
    try {
      // An object that is not there is simply left out, so a discard that stopped halfway can be
      // repeated and picks up what remains. An error other than a conflict leaves the method
      // before anything has been removed.
      if (runtimePlanObjectExists(docker_, object.inspect, labels, object.markers)) {
        present.push_back(&object);
      }
    } catch (const DockerRuntimePlanAdapterError& error) {
      // An object of that name that is not this staged generation is someone else's: it stays.
      if (error.errorCase() != AdapterError::Case::candidateConflict) throw;
    }
  }
  for (const Staged* object : present) {
    runRuntimePlanDockerChecked(docker_, object->remove, kRemoveTimeout);
    // Comes after the removal, because the subnet may be handed out again only once the network is
    // gone. The name can be dereferenced since every entry was built from one that is set.
    if (object->network) networkSubnetAllocator_.releaseReservationIfNetworkAbsent(*object->name);
  }
}

}  // namespace tavrin
