// The start of an unpublished runtime-plan candidate and its cancellation.
#include "agent/release/release_candidate.h"

#include <algorithm>

#include "agent/deploy/egress/proxy_images.h"
#include "agent/docker/docker_image_checks.h"
#include "agent/docker/docker_inspection_queries.h"
#include "agent/docker/docker_network_inspection.h"
#include "agent/docker/docker_release_support.h"
#include "agent/docker/docker_runtime_secrets.h"
#include "agent/release/release_artifact.h"
#include "agent/release/release_egress.h"
#include "agent/release/release_internal.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {

using namespace release_detail;
namespace Topology = DockerDeploymentTopology;

namespace {

using corvel::RuntimeDataKindV1;

// One Docker object of a candidate: how to see its labels and how to remove it.
struct CandidateObject {
  // Arguments of the Docker command that prints the object's labels as JSON. The object's name
  // must stay the last element: startRuntimePlanCandidate finds an entry by comparing
  // `inspect.back()` with a name.
  std::vector<std::string> inspect;
  // Goes with `inspect` into runtimePlanObjectExists; the set differs by kind of object, so a new
  // kind needs its own.
  std::vector<std::string> markers;
  std::vector<std::string> remove;
  std::optional<std::string> network;  // its subnet reservation goes with it
};

// Builds the list from the names alone and asks Docker nothing, so an entry does not mean the
// object exists. The secrets volume is listed even for a candidate without secrets, and callers
// test for existence first. The artifact image is left out on purpose of the removal: it outlives
// the candidate.
std::vector<CandidateObject> candidateObjects(const RuntimePlanObjectNames& names) {
  // The "--" ends Docker's options, so a name can't be read as a flag. "--volumes" takes the
  // container's anonymous volumes with it; the named secrets volume needs its own entry below.
  const auto container = [](const std::string& name) {
    return CandidateObject{
        .inspect = {"inspect", "--format", "{{json .Config.Labels}}", "--", name},
        .markers = DockerMissingMarkers::kContainerInspection,
        .remove = {"rm", "--force", "--volumes", "--", name},
        .network = std::nullopt};
  };
  // Networks are the one kind that fills `network`, because subnet reservations are kept under the
  // network's name.
  const auto network = [](const std::string& name) {
    return CandidateObject{
        .inspect = {"network", "inspect", "--format", "{{json .Labels}}", "--", name},
        .markers = DockerMissingMarkers::kNetwork,
        .remove = {"network", "rm", "--", name},
        .network = name};
  };
  // No "--force" here: Docker refuses to remove an image that a container still uses, which is one
  // reason the containers come first in the list.
  const auto image = [](const std::string& reference) {
    return CandidateObject{
        .inspect = {"image", "inspect", "--format", "{{json .Config.Labels}}", "--", reference},
        .markers = DockerMissingMarkers::kImage,
        .remove = {"image", "rm", "--", reference},
        .network = std::nullopt};
  };
  // Removal order: what runs first, then what it is attached to.
  return {container(names.applicationContainer),
          container(names.ingressProxy),
          container(names.egressProxy),
          CandidateObject{.inspect = {"volume", "inspect", "--format", "{{json .Labels}}", "--",
                                      names.secretsVolume},
                          .markers = DockerMissingMarkers::kVolume,
                          .remove = {"volume", "rm", "--", names.secretsVolume},
                          .network = std::nullopt},
          network(names.applicationNetwork),
          network(names.egressNetwork),
          network(names.ingressNetwork),
          image(names.ingressProxyImage),
          image(names.egressProxyImage)};
}

// Removes what exists of `objects` with the candidate's labels, ignoring failures: the caller
// already has an error to report, and an object of that name with other labels is not ours.
void removeQuietly(DockerRuntimeController& controller, const std::vector<CandidateObject>& objects,
                   const DockerLabels& labels) {
  const auto& docker = controller.docker();
  for (const auto& object : objects) {
    // The try block sits inside the loop so that one object that can't be removed does not keep
    // the later ones from being tried.
    try {
      if (runtimePlanObjectExists(docker, object.inspect, labels, object.markers)) {
        (void)docker.run(docker.dockerRequest(object.remove, kRemoveTimeout,
                                              DockerCommandRunner::kDefaultCaptureBytes));
      }
      // Outside the existence test on purpose: a start that failed after reserving a subnet but
      // before creating the network has a reservation and no network.
      if (object.network) {
        controller.networkSubnetAllocator().releaseReservationIfNetworkAbsent(*object.network);
      }
    } catch (const corvel::CorvelError&) {
      // Left for the next attempt of the same candidate, which removes it first.
    }
  }
}

// Returns a copy of the attachment the plan calls for, or nullopt for a plan without data.
// Everything is decided from the arguments before the start takes the slot or touches an earlier
// candidate.
std::optional<RuntimePlanDatastoreAttachment> checkedAttachment(
    const corvel::RuntimePlanV1& plan, const RuntimePlanDatastoreOutput* datastore) {
  const RuntimeDataKindV1 kind = plan.data.kind;
  if (kind == RuntimeDataKindV1::none) {
    // A datastore output may accompany a plan without data, as long as it has no attachment or one
    // that is itself of kind none.
    if (datastore && datastore->attachment &&
        datastore->attachment->kind != RuntimeDataKindV1::none) {
      throw AdapterError(AdapterError::Case::candidateDrift);
    }
    return std::nullopt;
  }
  // The provider id is held twice, in the output and in its attachment. Both must agree, or the
  // attachment could belong to another datastore than the one handed in.
  if (!datastore || !datastore->attachment || datastore->attachment->kind != kind ||
      datastore->attachment->providerId != datastore->providerId) {
    throw AdapterError(AdapterError::Case::candidateDrift);
  }
  const RuntimePlanDatastoreAttachment& attachment = *datastore->attachment;
  // A candidate never starts as the writer: the writer move makes it one under its lease.
  if (kind == RuntimeDataKindV1::sqlite &&
      attachment.access != RuntimePlanDatastoreAttachmentAccess::readOnly) {
    throw AdapterError(AdapterError::Case::datastoreActivationRequired);
  }
  // Neither this call nor the next one yields a value used here; they run now so that an unusable
  // attachment is refused while the earlier candidate is still untouched.
  requireDatastoreSupplementalGroup(attachment);
  (void)runtimePlanDatastoreArguments(attachment);  // its names must be usable
  return attachment;
}

// Holds the extra input of a database-aware start to the form its struct promises, since the hash,
// names and mounts are later copied into the record as they are.
void checkDatabasePlan(const RuntimeDatabasePlanCandidateStartV2& databasePlan) {
  // The normalized value is only tested for presence; the record keeps the string as it was given.
  if (!normalizedSHA256(databasePlan.databasePlanHash)) {
    throw AdapterError(AdapterError::Case::candidateDrift);
  }
  const auto& names = databasePlan.bindingNames;
  // The order is tested first because adjacent_find sees only neighbours: in sorted names equal
  // ones stand side by side, so {"a", "b", "b"} fails on its last pair. An empty list passes both
  // tests.
  if (!std::ranges::is_sorted(names) ||
      std::adjacent_find(names.begin(), names.end()) != names.end()) {
    throw AdapterError(AdapterError::Case::candidateDrift);
  }
  (void)runtimePlanSQLiteArgumentsV2(databasePlan.sqliteMounts);
}

// Which objects this start made, so that a failure removes exactly those.
struct StartProgress {
  // Kept newest first, so that walking it from the front undoes the start in reverse.
  std::vector<CandidateObject> made;
};

}  // namespace

// Works in passes: look at every object, remove those found, then release subnets. An object with
// foreign labels makes the first pass throw while everything is still in place.
void removeRuntimePlanCandidateObjects(DockerRuntimeController& controller,
                                       const RuntimePlanExecutionContext& context) {
  const RuntimePlanObjectNames names = runtimePlanObjectNames(context);
  const DockerLabels labels = runtimePlanLabels(context);
  std::vector<CandidateObject> present;
  for (const auto& object : candidateObjects(names)) {  // proved all before anything goes
    if (runtimePlanObjectExists(controller.docker(), object.inspect, labels, object.markers)) {
      present.push_back(object);
    }
  }
  for (const auto& object : present) {
    // An error here ends the removal before the subnets are released and before the callers drop
    // the record, so the record still points at what is left for the next attempt.
    runRuntimePlanDockerChecked(controller.docker(), object.remove, kRemoveTimeout);
  }
  // Goes through all the networks and not just `present`, because a reservation can outlast its
  // network or exist without one.
  for (const auto& object : candidateObjects(names)) {
    if (object.network) {
      controller.networkSubnetAllocator().releaseReservationIfNetworkAbsent(*object.network);
    }
  }
}

// Checks the input, takes the application slot, clears an earlier attempt, proves the image, fills
// the record in memory, then creates and starts the objects and saves the record last. Both
// proxies are waited for until healthy; the application is started but its health is not awaited
// here.
RuntimePlanCandidateOutput DockerRuntimeController::startRuntimePlanCandidate(
    const RuntimePlanExecutionContext& context, const RuntimePlanBuildArtifact& artifact,
    const RuntimePlanDatastoreOutput* datastore, const RuntimeSecretValues& runtimeEnvironment,
    const RuntimeDatabasePlanCandidateStartV2* databasePlan) {
  // Registers this step under its operation id until the method returns, so that
  // cancelRuntimePlanCandidate can reach it from another thread while this one holds the slot.
  RuntimePlanStepScope scope(*this, context.operationId);
  const std::stop_token stop = scope.token();
  const corvel::RuntimePlanV1& plan = context.plan;
  const RuntimePlanObjectNames names = runtimePlanObjectNames(context);
  const DockerLabels labels = runtimePlanLabels(context);
  std::string planHash;
  try {
    // Computed anew from the plan, so that the hash in the context, which goes into the record, is
    // known to belong to this very plan.
    planHash = plan.planHash();
  } catch (const corvel::CorvelError&) {
    throw AdapterError(AdapterError::Case::candidateDrift);
  }
  if (planHash != context.planHash) throw AdapterError(AdapterError::Case::candidateDrift);
  const auto attachment = checkedAttachment(plan, datastore);
  if (databasePlan) checkDatabasePlan(*databasePlan);
  const auto digest = normalizedSHA256(artifact.ociDigest);
  if (!digest) throw AdapterError(AdapterError::Case::imageDrift);
  // A database-aware start names its image by digest, so the local prefix is not asked of its
  // reference. The record then holds the digest as image reference, and later inspections and
  // container creation use that instead of a tag.
  const bool imageByDigest = databasePlan != nullptr;
  if (!imageByDigest && !artifact.reference.starts_with(kLocalImagePrefix)) {
    throw AdapterError(AdapterError::Case::imageDrift);
  }
  (void)makeRuntimeSecretsDocument(runtimeEnvironment);  // refuses invalid values before Docker
  const TavrinEgressConfiguration egress = runtimePlanEgressConfiguration(plan);

  // Taken after the checks above, so a request that must fail anyway does not wait. The lease is a
  // local held to the end of the method, which keeps cancellation and other users of the same
  // application id out meanwhile.
  const auto lease = waitForApplicationSlot(*this, plan.identity.runtimeApplicationId);
  // An earlier attempt of this same candidate (an agent restart before it was recorded) is
  // removed rather than trusted: nothing depends on an unpublished candidate.
  if (const auto earlier = loadOwnedRecordIfPresent(*this, names.applicationContainer)) {
    // The name alone does not prove that the record is ours. One made by another operation stays
    // untouched and the start is refused.
    if (earlier->runtimePlanOperationId != context.operationId) {
      throw AdapterError(AdapterError::Case::candidateConflict);
    }
  }
  // Objects go before the record: if the removal throws, the record is still there.
  removeRuntimePlanCandidateObjects(*this, context);
  recordStore().removeRecord(names.applicationContainer);

  DockerImageInspection image;
  try {
    image = inspectImage(docker_, artifact.reference);
  } catch (const corvel::CorvelError&) {
    throw AdapterError(AdapterError::Case::imageMissing);
  }
  // A reference such as a tag can be moved to other content between build and start, so the image
  // found is compared with the digest the artifact was built as.
  if (!imageInspectionMatches(image, *digest)) throw AdapterError(AdapterError::Case::imageDrift);
  // A matching digest says nothing about who prepared the image. When an owner is given, its
  // labels must be on the image too.
  if (databasePlan && databasePlan->imageOwner &&
      !runtimePlanLabelsMatch(image.config.labels, *databasePlan->imageOwner)) {
    throw AdapterError(AdapterError::Case::unsafeImage, "artifact_ownership_drift");
  }

  // The spec, argument and profile builders below read this record, so a field they need must be
  // set before they are called. It stays in memory until persist at the end, which is why `state`
  // can say "running" already.
  DockerDeploymentRecord record;
  record.workspaceId = plan.workspaceId;
  record.appId = plan.identity.runtimeApplicationId;
  record.providerInstance = names.applicationContainer;
  record.containerName = names.applicationContainer;
  record.imageReference = imageByDigest ? *digest : artifact.reference;
  record.networkName = names.applicationNetwork;
  record.ingressProxyContainerName = names.ingressProxy;
  record.ingressProxyImageReference = names.ingressProxyImage;
  record.ingressNetworkName = names.ingressNetwork;
  record.egressProxyContainerName = names.egressProxy;
  record.egressProxyImageReference = names.egressProxyImage;
  record.egressNetworkName = names.egressNetwork;
  // Set only when there are values. This optional then decides whether the volume is created,
  // counts towards the shell requirement and puts the volume in the output.
  if (!runtimeEnvironment.empty()) record.runtimeSecretsVolumeName = names.secretsVolume;
  record.egressPolicyMode = egress.recordMode();
  record.egressPolicyRules = egress.recordRules();
  record.egressPolicySHA256 = egress.recordHash();
  record.state = "running";
  record.versionId = plan.identity.releaseId;
  record.ociDigest = *digest;
  record.framework = plan.build.frameworkIdentifier();
  // Converts the plan's units with integer division for memory and disk: 536870912 bytes become
  // 512 MB, 1500 millicores become 1.5 cores, and 1.5 GiB of disk is rounded down to 1.
  record.resources = {
      .memoryMB = static_cast<std::int64_t>(plan.service.resources.memoryBytes / (1024 * 1024)),
      .cpuCores = plan.service.resources.cpuMilliCores / 1000.0,
      .diskGB = static_cast<std::int64_t>(plan.service.resources.ephemeralDiskBytes /
                                          (1024ULL * 1024 * 1024))};
  record.internalPort = plan.service.internalPort;
  record.securityProfileVersion = 5;
  record.updatedAt = recordTimestamp();
  record.localRecordId = plan.identity.localRecordId;
  record.controlPlaneAppId = plan.identity.controlPlaneAppId;
  record.runtimeApplicationId = plan.identity.runtimeApplicationId;
  record.releaseId = plan.identity.releaseId;
  record.runtimeInstanceId = context.runtimeInstanceId;
  record.providerInstanceId = names.applicationContainer;
  record.runtimePlanGeneration = context.generation;
  record.runtimePlanOperationId = context.operationId;
  record.runtimePlanHash = context.planHash;
  record.runtimePlan = plan;
  record.runtimePlanDatastoreAttachment = attachment;
  if (databasePlan) {
    record.runtimePlanV2Hash = databasePlan->databasePlanHash;
    record.runtimePlanDatabaseBindingNamesV2 = databasePlan->bindingNames;
    // Empty lists leave these optionals unset instead of storing an empty list; the egress
    // environment below falls back to an empty one.
    if (!databasePlan->privateDNS.empty())
      record.runtimePlanPrivateDNSV2 = databasePlan->privateDNS;
    if (!databasePlan->sqliteMounts.empty())
      record.runtimePlanSQLiteMountsV2 = databasePlan->sqliteMounts;
  }

  const RuntimePlanApplicationImage application = runtimePlanApplicationImage(image, plan);
  // Secrets or a datastore attachment can bring a shell requirement. If so, the image must have a
  // startup command and pass the shell check for its user, all before the first object of this
  // candidate is made.
  if (const auto requirement =
          runtimePlanShellRequirement(record.runtimeSecretsVolumeName.has_value(), attachment)) {
    (void)requireRuntimePlanStartupCommand(application);
    validateRuntimeShellCompatibility(docker_, record.imageReference, application.user,
                                      *requirement);
  }
  // Copies the bytes, because `runtimeEnvironment` is const and still needed to fill the volume.
  // They are held under the runtime instance id until a failure below or a cancellation forgets
  // them.
  std::vector<std::vector<std::uint8_t>> secrets;
  for (const auto& [name, value] : runtimeEnvironment) {
    secrets.emplace_back(value.bytes().begin(), value.bytes().end());
  }
  rememberDiagnosticSecrets(context.runtimeInstanceId, std::move(secrets));

  const auto objects = candidateObjects(names);
  // Finds the list entry by the last inspect argument, which is the object's name. An unknown name
  // throws instead of leaving an object that no failure path would remove.
  const auto objectNamed = [&](const std::string& name) {
    for (const auto& object : objects) {
      if (object.inspect.back() == name) return object;
    }
    throw AdapterError(AdapterError::Case::candidateDrift);
  };
  StartProgress progress;
  // Call it before creating the object, not after: a command that fails halfway may still have
  // made something, and removeQuietly tests for existence anyway. Inserting at the front lets
  // containers go before the networks and images they use.
  const auto made = [&](const std::string& name) {
    progress.made.insert(progress.made.begin(), objectNamed(name));
  };
  const auto features = runtimePlanEngineFeatures(*this);
  const DockerImageOwnership ownership = runtimePlanOwnership(record);
  const auto& pacing = hooks_.waits.healthyContainer;
  try {
    // The stop checks stand between the steps. A request made during a Docker command takes effect
    // at the next check, or inside the health waits, which get the token too.
    throwIfStopRequested(stop);
    made(names.ingressProxyImage);
    ensureRuntimePlanProxyImage("ingress", TavrinIngressProxy::virtualFiles,
                                names.ingressProxyImage, labels);
    made(names.egressProxyImage);
    ensureRuntimePlanProxyImage("egress", TavrinEgressProxy::virtualFiles, names.egressProxyImage,
                                labels);
    // Chosen once and then fixed: the same number goes into the record and the ingress proxy's
    // spec, and is compared with what Docker published after the start.
    const std::int64_t port = allocatePort();
    if (port < 1024 || port > 65535) {
      throw corvel::RuntimeAgentErrors::nsError(
          corvel::RuntimeAgentErrorCode::brokerProtocolViolation,
          "The runtime agent selected an invalid loopback port.");
    }
    record.localPort = port;

    const std::pair<const std::string*, DockerNetworkRole> networks[] = {
        {&names.applicationNetwork, DockerNetworkRole::application},
        {&names.egressNetwork, DockerNetworkRole::egress},
        {&names.ingressNetwork, DockerNetworkRole::ingress}};
    for (const auto& [name, role] : networks) {
      throwIfStopRequested(stop);
      bool created = false;
      made(*name);  // a reservation without its network is released as well
      createRuntimePlanNetwork(*this, *name, role, ownership, labels, features, created);
    }
    // Stays empty unless the policy uses transparent HTTPS; the egress environment is built from
    // it either way.
    std::optional<std::string> transparentSubnet;
    if (egress.usesTransparentHTTPS()) {
      // Derived from the network as Docker made it, never chosen before it exists.
      transparentSubnet = networkSubnet(inspectNetwork(docker_, names.applicationNetwork));
      record.transparentEgressSubnet = transparentSubnet;
      record.transparentEgressIPv4 = lastHostAddress(*transparentSubnet);
    }

    throwIfStopRequested(stop);
    const DockerEgressProxySpec egressSpec = runtimePlanEgressProxySpec(
        record,
        runtimePlanEgressEnvironment(egress, transparentSubnet,
                                     record.runtimePlanPrivateDNSV2.value_or(
                                         std::vector<RuntimeDatabasePrivateDNSRecordV2>{})));
    bool created = false;
    made(names.egressProxy);
    // Both proxies follow the same order: create, connect to the further networks, check the
    // profile, start, wait. Checking before the start means a container that differs from its
    // profile does not get to run.
    createContainer(docker_,
                    runtimePlanEgressProxyCreateArguments(record, egressSpec, labels, features),
                    created);
    docker_.runDockerChecked(runtimePlanEgressProxyConnectArguments(record, egressSpec, features),
                             kCreateTimeout);
    checkContainerProfile(docker_, names.egressProxy,
                          runtimePlanEgressProxyProfile(record, egressSpec, features));
    docker_.runDockerChecked({"start", "--", names.egressProxy}, kCreateTimeout);
    tavrin::waitForHealthyContainer(docker_, names.egressProxy, stop, pacing);

    // The ingress proxy follows once the egress proxy is healthy, and the application comes after
    // both, so its way in and out is up before its first instruction runs.
    throwIfStopRequested(stop);
    const DockerIngressProxySpec ingressSpec = runtimePlanIngressProxySpec(record, port);
    made(names.ingressProxy);
    createContainer(docker_,
                    withAdditions(ingressProxyCreateArguments(ingressSpec, ownership, features),
                                  dockerLabelArguments(labels)),
                    created);
    docker_.runDockerChecked(ingressProxyConnectArguments(ingressSpec, features), kCreateTimeout);
    checkContainerProfile(docker_, names.ingressProxy, ingressProxyProfile(ingressSpec, features));
    docker_.runDockerChecked({"start", "--", names.ingressProxy}, kCreateTimeout);
    tavrin::waitForHealthyContainer(docker_, names.ingressProxy, stop, pacing);

    if (record.runtimeSecretsVolumeName) {
      throwIfStopRequested(stop);
      made(names.secretsVolume);
      std::vector<std::string> create = {"volume", "create"};
      for (auto& argument : dockerLabelArguments(labels)) create.push_back(std::move(argument));
      create.insert(create.end(), {"--", names.secretsVolume});
      docker_.runDockerChecked(std::move(create), kCreateTimeout);
      // Docker's "volume create" also succeeds for a name that already exists and then leaves the
      // old labels. Reading them back proves that the volume is this candidate's before secrets
      // are written to it.
      if (!runtimePlanObjectExists(docker_, objectNamed(names.secretsVolume).inspect, labels,
                                   DockerMissingMarkers::kVolume)) {
        throw AdapterError(AdapterError::Case::candidateUnavailable);
      }
      // Filled before the application container is even created, with the help of a catalog image
      // and not the application's own.
      populateRuntimeSecretsVolume(docker_, names.secretsVolume, runtimeEnvironment,
                                   application.user,
                                   runtimePlanCatalog(*this)->load().image(22).reference);
    }

    throwIfStopRequested(stop);
    made(names.applicationContainer);
    createContainer(
        docker_, runtimePlanApplicationArguments(record, labels, application, attachment, features),
        created);
    // Joined between create and profile check, so that the check sees the final set of networks
    // and the application has its datastore network from the moment it starts.
    if (attachment && attachment->networkName) {
      docker_.runDockerChecked(
          {"network", "connect", "--", *attachment->networkName, names.applicationContainer},
          kCreateTimeout);
    }
    checkContainerProfile(docker_, names.applicationContainer,
                          runtimePlanApplicationProfile(record, application, attachment));
    // The gates come last before the start, so that what they find about the datastore is as fresh
    // as possible.
    runDatastoreStartGates(record);
    // The last stop check. A cancellation that arrives later does not interrupt the start: it
    // waits for the slot and then removes the finished candidate.
    throwIfStopRequested(stop);
    docker_.runDockerChecked({"start", "--", names.applicationContainer}, kCreateTimeout);
    (void)publishedPort(docker_, names.ingressProxy, Topology::kIngressContainerPort, port);
    // Inside the try block, so a record that can't be saved also undoes the objects. Without a
    // record nothing would tell later steps about the running containers.
    persist(record);
  } catch (...) {
    // Cleans up first and then rethrows the original error, so the caller learns why the start
    // failed and not how the cleanup went.
    removeQuietly(*this, progress.made, labels);
    forgetDiagnosticSecrets(context.runtimeInstanceId);
    throw;
  }
  return runtimePlanRecordOutput(record);
}

// Ends in one of two ways: a candidate of this operation is removed with its record, while a
// release made by another operation is stopped and kept.
void DockerRuntimeController::cancelRuntimePlanCandidate(
    const RuntimePlanExecutionContext& context) {
  // Must come before the wait for the slot. A running start holds that slot, and without the
  // request the wait would last until the start finished or the time limit passed.
  requestRuntimePlanStepStop(context.operationId);
  const RuntimePlanObjectNames names = runtimePlanObjectNames(context);
  const auto lease = waitForApplicationSlot(*this, context.plan.identity.runtimeApplicationId);
  // Read under the lease, so it shows how a start that was just stopped really ended.
  auto record = loadOwnedRecordIfPresent(*this, names.applicationContainer);
  if (record && record->runtimePlanOperationId != context.operationId) {
    // Another operation made it (a rollback brought back a retired release): only stop it.
    verifyRuntimeObjectOwnership(docker_, *record, /*allowMissing=*/true);
    // Proxies are stopped along with the application. Objects, record and remembered secrets stay,
    // so the release can be started again.
    stopRuntimePlanContainers(*this, *record, /*applicationOnly=*/false);
    record->state = "stopped";
    record->updatedAt = recordTimestamp();
    persist(*record);
    return;
  }
  // Also runs when there is no record: a start cut short before persist leaves objects that can be
  // found only by name and labels.
  removeRuntimePlanCandidateObjects(*this, context);
  recordStore().removeRecord(names.applicationContainer);
  forgetDiagnosticSecrets(context.runtimeInstanceId);
}

}  // namespace tavrin
