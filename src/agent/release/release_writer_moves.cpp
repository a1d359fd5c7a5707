// The move of a SQLite datastore's single writer from the previous runtime instance to the
// candidate, and its compensation. A quiesced container is stopped and, when it mounted the
// datastore read-write, recreated read-only, so it cannot write even when someone starts it.
#include "agent/docker/docker_inspection_queries.h"
#include "agent/docker/docker_release_support.h"
#include "agent/host/identifier_policy.h"
#include "agent/release/release_internal.h"

namespace tavrin {

using namespace release_detail;
namespace Topology = DockerDeploymentTopology;

namespace {

using corvel::RuntimeDataKindV1;

bool sqlite(const RuntimePlanDatastoreWriterActivation& activation) {
  return activation.kind == RuntimeDataKindV1::sqlite;
}

// The same datastore mount, whatever its access.
bool sameMount(const std::optional<RuntimePlanDatastoreAttachment>& recorded,
               const RuntimePlanDatastoreAttachment& expected) {
  // Access is left out on purpose: a writer quiesced to read-only must still match the read-write
  // attachment when it is restored or quiesced again.
  return recorded && recorded->kind == RuntimeDataKindV1::sqlite &&
         expected.kind == RuntimeDataKindV1::sqlite &&
         recorded->providerId == expected.providerId &&
         recorded->volumeName == expected.volumeName && recorded->mountPath == expected.mountPath;
}

// Without a generation above zero, a token and a read-write target there is no lease to write
// under, so activation stops before any container is touched.
void requireActivation(const RuntimePlanDatastoreWriterActivation& activation) {
  if (!RuntimeIdentifierPolicy::isSafeIdentifier(activation.datastoreId) ||
      activation.generation == 0 || activation.leaseToken.empty() ||
      activation.targetAttachment.access != RuntimePlanDatastoreAttachmentAccess::readWrite) {
    throw AdapterError(AdapterError::Case::datastoreActivationRequired);
  }
}

// The record of a writer of the context's application on the activation's datastore.
DockerDeploymentRecord writerRecord(DockerRuntimeController& controller,
                                    const RuntimePlanExecutionContext& context,
                                    const std::string& providerInstance,
                                    const RuntimePlanDatastoreAttachment& attachment) {
  // Each move goes through here first. Another application's record, or one on a different volume
  // or mount path, is candidateDrift, and the objects must all exist and be owned before the
  // caller stops or recreates anything.
  DockerDeploymentRecord record = controller.ownedRecord(providerInstance);
  if (record.runtimeApplicationId != context.plan.identity.runtimeApplicationId ||
      !sameMount(record.runtimePlanDatastoreAttachment, attachment)) {
    throw AdapterError(AdapterError::Case::candidateDrift);
  }
  verifyRuntimeObjectOwnership(controller.docker(), record, /*allowMissing=*/false);
  return record;
}

// Stops the writer and takes its write access and its lease away.
void quiesce(DockerRuntimeController& controller, DockerDeploymentRecord record) {
  // The stop comes first, so the old writer is down before its container is replaced and before
  // the record gives up the lease.
  stopAndProveContainer(controller.docker(), record.containerName);
  const RuntimePlanDatastoreAttachment attachment = *record.runtimePlanDatastoreAttachment;
  // A container that is already read-only is kept, which makes a second quiesce a plain stop and a
  // fresh record.
  if (attachment.access != RuntimePlanDatastoreAttachmentAccess::readOnly) {
    const auto readOnly = readOnlyAttachment(attachment);
    recreateRuntimePlanApplication(controller, record, readOnly);
    record.runtimePlanDatastoreAttachment = readOnly;
  }
  record.state = "stopped";
  // Generation and token are cleared together, so a stopped writer's record carries no half of a
  // lease.
  record.runtimePlanWriterLeaseGeneration = std::nullopt;
  record.runtimePlanWriterLeaseToken = std::nullopt;
  record.updatedAt = recordTimestamp();
  controller.persist(record);
}

// Recreates the container read-write under the lease when it is not so already, runs the writer
// gate and starts it.
DockerDeploymentRecord makeWriter(DockerRuntimeController& controller,
                                  DockerDeploymentRecord record,
                                  const RuntimePlanDatastoreAttachment& attachment,
                                  const std::string& datastoreId, std::uint64_t generation,
                                  const std::string& leaseToken, bool forceRecreation) {
  // The full comparison includes access, so a quiesced container (read-only) differs from its
  // read-write attachment and is recreated. forceRecreation does the same even when both are
  // equal. Otherwise the container stays as it is and only the lease fields change.
  if (forceRecreation || record.runtimePlanDatastoreAttachment != attachment) {
    stopAndProveContainer(controller.docker(), record.containerName);
    recreateRuntimePlanApplication(controller, record, attachment);
    record.runtimePlanDatastoreAttachment = attachment;
  }
  // Leaves the state field as it was: the callers run the start afterwards, and the record says
  // running only once that has succeeded.
  record.datastoreId = datastoreId;
  record.runtimePlanWriterLeaseGeneration = generation;
  record.runtimePlanWriterLeaseToken = leaseToken;
  record.updatedAt = recordTimestamp();
  controller.persist(record);  // the gate reads what the record says
  return record;
}

}  // namespace

void DockerRuntimeController::quiescePreviousRuntimePlanDatastoreWriter(
    const RuntimePlanExecutionContext& context,
    const RuntimePlanDatastoreWriterActivation& activation) {
  // Without a previous instance, as with a first release, there is no writer to take access from.
  if (!sqlite(activation) || !activation.previousProviderInstanceId) return;
  const auto lease = waitForApplicationSlot(*this, context.plan.identity.runtimeApplicationId);
  quiesce(*this, writerRecord(*this, context, *activation.previousProviderInstanceId,
                              activation.currentAttachment));
}

// The compensating side of activation: takes the candidate's write access back so that the
// previous writer can be restored. It can be repeated, since quiesce accepts a container that is
// already stopped and read-only.
void DockerRuntimeController::quiesceCandidateRuntimePlanDatastoreWriter(
    const RuntimePlanExecutionContext& context,
    const RuntimePlanDatastoreWriterActivation& activation) {
  if (!sqlite(activation)) return;
  const auto lease = waitForApplicationSlot(*this, context.plan.identity.runtimeApplicationId);
  const auto record = loadOwnedRecordIfPresent(*this, activation.candidateProviderInstanceId);
  if (!record) return;  // never started: nothing writes
  // Loaded again through writerRecord, which adds the application, mount and ownership checks that
  // the presence test above leaves out.
  quiesce(*this, writerRecord(*this, context, activation.candidateProviderInstanceId,
                              activation.targetAttachment));
}

// Hands the writer role to a candidate that already exists: verify it is the one the caller
// started, give it the read-write mount and the lease, pass the start gates, start it, and only
// then record it as running.
RuntimePlanCandidateOutput DockerRuntimeController::activateCandidateRuntimePlanDatastoreWriter(
    const RuntimePlanExecutionContext& context, const RuntimePlanCandidateOutput& candidate,
    const RuntimePlanDatastoreWriterActivation& activation) {
  // Activation, context and candidate must name the same instance; otherwise the lease would go to
  // a container other than the one this operation started.
  if (activation.candidateRuntimeInstanceId != context.runtimeInstanceId ||
      activation.candidateProviderInstanceId != candidate.providerInstanceId) {
    throw AdapterError(AdapterError::Case::candidateDrift);
  }
  const auto lease = waitForApplicationSlot(*this, context.plan.identity.runtimeApplicationId);
  // Other kinds have no single writer to move, so the candidate's recorded output is returned
  // unchanged.
  if (!sqlite(activation)) {
    return runtimePlanRecordOutput(ownedRecord(candidate.providerInstanceId));
  }
  requireActivation(activation);
  DockerDeploymentRecord record =
      writerRecord(*this, context, candidate.providerInstanceId, activation.targetAttachment);
  const RuntimePlanExecutionContext recorded = runtimePlanExecutionContext(record);
  // The record must come from this very plan and instance, and its loopback URL must equal the one
  // handed out earlier, because callers go on using that address.
  if (recorded.runtimeInstanceId != context.runtimeInstanceId ||
      recorded.planHash != context.planHash || !record.localPort ||
      loopbackURL(*record.localPort) != candidate.localURL) {
    throw AdapterError(AdapterError::Case::candidateDrift);
  }
  record = makeWriter(*this, std::move(record), activation.targetAttachment, activation.datastoreId,
                      activation.generation, activation.leaseToken,
                      activation.requiresCandidateRecreation);
  // Needs the record makeWriter has just saved with datastore, generation and token. A refusal
  // throws here, before the container is started.
  runDatastoreStartGates(record);
  tavrin::startContainerIfNeeded(docker_, record.containerName);
  (void)publishedPort(docker_, requiredIngressProxyContainerName(record),
                      Topology::kIngressContainerPort, *record.localPort);
  record.state = "running";
  record.updatedAt = recordTimestamp();
  persist(record);
  return runtimePlanRecordOutput(record);
}

// Gives the previous instance its write access and its former lease back, then starts the whole
// recorded deployment. Quiesce the candidate first: this method does not look at it, and two
// containers could otherwise hold the volume read-write.
void DockerRuntimeController::restoreRuntimePlanDatastoreWriter(
    const RuntimePlanExecutionContext& context,
    const RuntimePlanDatastoreWriterActivation& activation) {
  if (!sqlite(activation) || !activation.previousProviderInstanceId) return;
  // Quiescing erased the lease from the record, so the former generation and token can come only
  // from the activation.
  if (!activation.previousGeneration || !activation.previousLeaseToken) {
    throw AdapterError(AdapterError::Case::datastoreActivationRequired);
  }
  RuntimePlanStepScope scope(*this, context.operationId);
  const auto lease = waitForApplicationSlot(*this, context.plan.identity.runtimeApplicationId);
  DockerDeploymentRecord record = writerRecord(
      *this, context, *activation.previousProviderInstanceId, activation.currentAttachment);
  // No forced recreation: an instance whose quiesce was interrupted before the recreation still
  // has its read-write container and keeps it.
  record = makeWriter(*this, std::move(record), activation.currentAttachment,
                      activation.datastoreId, *activation.previousGeneration,
                      *activation.previousLeaseToken, /*forceRecreation=*/false);
  (void)startRecordedRuntimePlanDeployment(*this, record, scope.token());
}

// Run once the move is final. It repeats the quiesce of the previous writer, so that instance ends
// stopped, read-only and without a lease.
void DockerRuntimeController::retirePreviousRuntimePlanDatastoreWriter(
    const RuntimePlanExecutionContext& context,
    const RuntimePlanDatastoreWriterActivation& activation) {
  if (!sqlite(activation) || !activation.previousProviderInstanceId) return;
  const auto lease = waitForApplicationSlot(*this, context.plan.identity.runtimeApplicationId);
  // Quiescing already did this unless it was interrupted; either way the result is the same.
  quiesce(*this, writerRecord(*this, context, *activation.previousProviderInstanceId,
                              activation.currentAttachment));
}

}  // namespace tavrin
