// Shared steps of the release execution: cancellation scopes, the application slot, networks,
// recreation and start of a recorded release, the live transparent egress endpoint and the
// recorded-profile context of plan records.
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "agent/docker/docker_inspection_queries.h"
#include "agent/docker/docker_network_inspection.h"
#include "agent/docker/docker_release_support.h"
#include "agent/host/identifier_policy.h"
#include "agent/release/release_egress.h"
#include "agent/release/release_internal.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {

using namespace release_detail;
using corvel::RuntimeAgentErrorCode;
using corvel::RuntimeAgentErrors::nsError;
namespace Topology = DockerDeploymentTopology;

namespace release_detail {

corvel::DomainError runtimePlanStepCancelled() {
  return nsError(RuntimeAgentErrorCode::invalidState,
                 "Tavrin stopped the runtime step because its operation was cancelled.");
}

// Stopping is cooperative: this only looks at the token, so a long step needs a call before each
// part that should not begin after a cancellation.
void throwIfStopRequested(std::stop_token stop) {
  if (stop.stop_requested()) throw runtimePlanStepCancelled();
}

// Polls for the slot until kSlotLimit has passed. Waiters do not queue, so whoever asks first
// after a release gets it. The caller must hold on to the returned lease for as long as it works
// on the application.
ApplicationOperationLease waitForApplicationSlot(DockerRuntimeController& controller,
                                                 const std::string& applicationId) {
  // The steady clock keeps the limit right when the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + kSlotLimit;
  for (;;) {
    if (auto lease = controller.tryAcquireApplicationOperation(applicationId)) {
      return std::move(*lease);
    }
    // Tested after the attempt, so the slot is tried at least once, and once more after the last
    // sleep even if the deadline passed during it.
    if (std::chrono::steady_clock::now() >= deadline) {
      throw nsError(RuntimeAgentErrorCode::invalidState,
                    "Another runtime operation is already active for this application.",
                    std::nullopt, "Wait for the current operation to finish, then retry.");
    }
    std::this_thread::sleep_for(kSlotPoll);
  }
}

DockerEngineFeatures runtimePlanEngineFeatures(DockerRuntimeController& controller) {
  return controller.engineFeatures();
}

// Reserves a subnet, creates the network with that range, reads it back and only then confirms the
// reservation. On an error nothing is undone here; the candidate start has already noted the
// network for removal and releases the reservation with it.
void createRuntimePlanNetwork(DockerRuntimeController& controller, const std::string& name,
                              DockerNetworkRole role, const DockerImageOwnership& ownership,
                              const DockerLabels& labels, const DockerEngineFeatures& features,
                              bool& created) {
  auto& allocator = controller.networkSubnetAllocator();
  const auto reservation = allocator.reserveSubnet(name, subnetPurpose(role));
  controller.docker().runDockerChecked(
      withAdditions(networkCreateArguments(name, role, reservation.cidr, ownership, features),
                    dockerLabelArguments(labels)),
      kCreateTimeout);
  // Set as soon as Docker has made the network, so it is true even when the validation below
  // throws.
  created = true;
  validateNetwork(inspectNetwork(controller.docker(), name), expectedNetworkProfile(role));
  // Confirmed last: a network that does not have the profile of its role never gets a confirmed
  // reservation.
  allocator.validateAndConfirm(reservation);
}

// Finds the image again for a recorded release. The reference may be a tag, so the content is
// compared with the recorded digest before the plan is applied to it.
RuntimePlanApplicationImage runtimePlanRecordImage(DockerRuntimeController& controller,
                                                   const DockerDeploymentRecord& record) {
  if (!record.runtimePlan) throw AdapterError(AdapterError::Case::candidateDrift);
  DockerImageInspection image;
  try {
    image = inspectImage(controller.docker(), record.imageReference);
  } catch (const corvel::CorvelError&) {
    throw AdapterError(AdapterError::Case::imageMissing);
  }
  if (!imageInspectionMatches(image, record.ociDigest)) {
    throw AdapterError(AdapterError::Case::imageDrift);
  }
  return runtimePlanApplicationImage(std::move(image), *record.runtimePlan);
}

// Replaces the application container with a fresh one built from the record and the given
// attachment. It is left created but not started, and the proxies and networks are not touched.
void recreateRuntimePlanApplication(
    DockerRuntimeController& controller, const DockerDeploymentRecord& record,
    const std::optional<RuntimePlanDatastoreAttachment>& attachment) {
  const auto& docker = controller.docker();
  const DockerLabels labels = runtimePlanLabels(runtimePlanExecutionContext(record));
  // Image, arguments and profile are all worked out before the old container is removed, so a
  // missing or changed image leaves that one in place.
  const RuntimePlanApplicationImage image = runtimePlanRecordImage(controller, record);
  const auto features = runtimePlanEngineFeatures(controller);
  const std::vector<std::string> arguments =
      runtimePlanApplicationArguments(record, labels, image, attachment, features);
  const auto profile = runtimePlanApplicationProfile(record, image, attachment);

  if (runtimePlanObjectExists(
          docker, {"inspect", "--format", "{{json .Config.Labels}}", "--", record.containerName},
          labels, DockerMissingMarkers::kContainerInspection)) {
    // Stopped first because "rm --force" alone would kill a running container at once, without the
    // chance to shut down that a stop gives it.
    stopAndProveContainer(docker, record.containerName);
    runRuntimePlanDockerChecked(docker, {"rm", "--force", "--volumes", "--", record.containerName},
                                kRemoveTimeout);
  }
  bool created = false;
  createContainer(docker, arguments, created);
  // The create arguments are followed by a separate connect, as in the candidate start; it has to
  // precede the profile check, which covers the finished container.
  if (attachment && attachment->networkName) {
    docker.runDockerChecked(
        {"network", "connect", "--", *attachment->networkName, record.containerName},
        kCreateTimeout);
  }
  checkContainerProfile(docker, record.containerName, profile);
}

// Stops the application first and its proxies after it, so the application does not lose its
// network paths while it is still running.
void stopRuntimePlanContainers(DockerRuntimeController& controller,
                               const DockerDeploymentRecord& record, bool applicationOnly) {
  std::vector<std::string> containers = {record.containerName};
  if (!applicationOnly) {
    for (auto& name : proxyContainerNames(record)) containers.push_back(std::move(name));
  }
  for (const auto& name : containers) {
    try {
      stopAndProveContainer(controller.docker(), name);
    } catch (const corvel::DomainError& error) {
      // Only Docker's own failure, a missing container among them, is passed over here: a
      // container that does not exist does not run.
      if (error.code() != static_cast<std::int64_t>(RuntimeAgentErrorCode::processFailed)) throw;
    }
  }
}

// Starts the existing containers of a recorded release and returns the updated record. Nothing is
// created: ownership, datastore gates and the recorded profile are checked first, then the proxies
// are brought up, then the application.
DockerDeploymentRecord startRecordedRuntimePlanDeployment(
    DockerRuntimeController& controller, const DockerDeploymentRecord& record, std::stop_token stop,
    const SQLiteWriterHandoffExpectation& expectation) {
  const auto& docker = controller.docker();
  if (!record.runtimePlan) throw AdapterError(AdapterError::Case::candidateDrift);
  // With missing objects not allowed, a release that lost a container or network fails here,
  // before anything is started.
  verifyRuntimeObjectOwnership(docker, record, /*allowMissing=*/false);
  controller.runDatastoreStartGates(record, expectation);
  const std::string ingress = requiredIngressProxyContainerName(record);
  const std::string egress = *record.egressProxyContainerName;
  // Read from the ingress container's own configuration, since Docker fixed the port when it was
  // created. The record's localPort is not consulted; it is brought up to date below.
  const std::int64_t port =
      configuredLoopbackPort(docker, ingress, Topology::kIngressContainerPort);
  validateRecordedSecurityProfile(docker, record, port,
                                  controller.runtimePlanSecurityProfileContext());
  const auto& pacing = controller.hooks().waits.healthyContainer;
  // Each proxy must be healthy before the next step, with egress first, so that the application
  // finds both working.
  for (const auto& proxy : {egress, ingress}) {
    throwIfStopRequested(stop);
    startProxyIfNeeded(docker, proxy);
    waitForHealthyContainer(docker, proxy, stop, pacing);
  }
  throwIfStopRequested(stop);
  startContainerIfNeeded(docker, record.containerName);
  (void)publishedPort(docker, ingress, Topology::kIngressContainerPort, port);
  // If the application does not become healthy, it alone is stopped again. The proxies keep
  // running and the stored record is not rewritten.
  try {
    controller.waitForRuntimePlanHealth(loopbackURL(port), record.runtimePlan->service.health,
                                        record.containerName, stop);
  } catch (const corvel::CorvelError&) {
    try {
      stopAndProveContainer(docker, record.containerName);
    } catch (const corvel::CorvelError&) {
      // The health failure is the error to report; the record says what was meant to run.
    }
    // Rethrows the health failure: the inner handler has ended by now, so the outer exception is
    // again the current one.
    throw;
  }
  // Works on a copy and saves it only after the health check, so "running" is not written for a
  // start that failed.
  DockerDeploymentRecord started = record;
  started.localPort = port;
  started.state = "running";
  started.updatedAt = recordTimestamp();
  controller.persist(started);
  return started;
}

// Tells "no record" apart from "a record that can't be used": the first gives nullopt, the second
// is left to ownedRecord and its errors.
std::optional<DockerDeploymentRecord> loadOwnedRecordIfPresent(
    DockerRuntimeController& controller, const std::string& providerInstance) {
  // Checked before the name becomes part of a file path.
  if (!RuntimeIdentifierPolicy::isSafeIdentifier(providerInstance)) {
    throw AdapterError(AdapterError::Case::candidateDrift);
  }
  struct stat status {};
  const auto path = controller.recordStore().recordURL(providerInstance);
  // Only ENOENT counts as absent; with another error, such as a denied directory, the code goes on
  // to ownedRecord instead of treating the release as gone. lstat looks at the entry itself, so a
  // dangling link counts as present.
  if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT) return std::nullopt;
  return controller.ownedRecord(providerInstance);
}

std::string loopbackURL(std::int64_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::int64_t loopbackURLPort(const std::string& url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) throw AdapterError(AdapterError::Case::candidateDrift);
  const std::string_view digits = std::string_view(url).substr(kPrefix.size());
  std::int64_t port = 0;
  // Five digits hold the highest port and keep the sum at 99999 or less, so it can't overflow.
  if (digits.empty() || digits.size() > 5) throw AdapterError(AdapterError::Case::candidateDrift);
  for (char character : digits) {
    if (character < '0' || character > '9') throw AdapterError(AdapterError::Case::candidateDrift);
    // For "8080" the value grows 8, 80, 808, 8080.
    port = port * 10 + (character - '0');
  }
  // The same range the candidate start asks of a new port: 80 and 70000 both fail.
  if (port < 1024 || port > 65535) throw AdapterError(AdapterError::Case::candidateDrift);
  return port;
}

// Turns a record into the list of resources the release owns. A record without a port has no URL
// to report and is refused.
RuntimePlanCandidateOutput runtimePlanRecordOutput(const DockerDeploymentRecord& record) {
  if (!record.localPort) throw AdapterError(AdapterError::Case::candidateDrift);
  using Kind = RuntimeOwnedResourceKind;
  RuntimePlanCandidateOutput output{.providerInstanceId = record.providerInstance,
                                    .localURL = loopbackURL(*record.localPort),
                                    .resources = {}};
  // Skips names the record does not have, such as the secrets volume of a release without secrets.
  // Docker names serve as both resource id and provider id.
  const auto add = [&](const std::optional<std::string>& name, Kind kind) {
    if (name) output.resources.push_back({.resourceId = *name, .kind = kind, .providerId = *name});
  };
  add(record.containerName, Kind::container);
  add(record.ingressProxyContainerName, Kind::container);
  add(record.egressProxyContainerName, Kind::container);
  add(record.networkName, Kind::network);
  add(record.egressNetworkName, Kind::network);
  add(record.ingressNetworkName, Kind::network);
  add(record.runtimeSecretsVolumeName, Kind::volume);
  // Only the proxy images are listed; the application's image is not among the release's own
  // resources.
  add(record.ingressProxyImageReference, Kind::image);
  add(record.egressProxyImageReference, Kind::image);
  return output;
}

}  // namespace release_detail

DockerRuntimeController::RuntimePlanStepScope::RuntimePlanStepScope(
    DockerRuntimeController& controller, std::string operationId)
    : controller_(controller), operationId_(std::move(operationId)) {
  std::lock_guard lock(controller_.actor_);
  // The map gets a copy of the stop source. Copies share one stop state, so a request made through
  // the map is seen by the token this scope hands out. A second scope with the same operation id
  // replaces the entry.
  controller_.runtimePlanSteps_.insert_or_assign(operationId_, source_);
}

DockerRuntimeController::RuntimePlanStepScope::~RuntimePlanStepScope() {
  std::lock_guard lock(controller_.actor_);
  const auto found = controller_.runtimePlanSteps_.find(operationId_);
  // Two stop sources are equal when they share a state. If a newer scope has replaced the entry,
  // this one leaves it alone, or that step could no longer be cancelled.
  if (found != controller_.runtimePlanSteps_.end() && found->second == source_) {
    controller_.runtimePlanSteps_.erase(found);
  }
}

// Reaches only a step that is registered now. With no entry it does nothing, and the request is
// not remembered for a step that begins later.
void DockerRuntimeController::requestRuntimePlanStepStop(const std::string& operationId) {
  std::lock_guard lock(actor_);
  const auto found = runtimePlanSteps_.find(operationId);
  if (found != runtimePlanSteps_.end()) found->second.request_stop();
}

// Compares the recorded transparent egress endpoint with what Docker has now and returns it only
// if they agree; nullopt means the record has none. A difference is an error, not a reason to
// adopt the new address.
std::optional<RuntimePlanTransparentEgressEndpoint>
DockerRuntimeController::runtimePlanLiveTransparentEgressEndpoint(
    const DockerDeploymentRecord& record) {
  // The recorded configuration must still read; its errors pass on.
  (void)TavrinEgressConfiguration::persisted(record.egressPolicyMode, record.egressPolicyRules,
                                             record.egressPolicySHA256);
  const auto endpoint = runtimePlanTransparentEgressEndpoint(record);
  if (!endpoint) return std::nullopt;
  const std::string subnet = networkSubnet(inspectNetwork(docker_, record.networkName));
  // The address is derived again from the live subnet, so a network that was recreated with
  // another range is noticed.
  if (subnet != endpoint->subnet || lastHostAddress(subnet) != endpoint->address ||
      !record.egressProxyContainerName) {
    throw AdapterError(AdapterError::Case::candidateDrift);
  }
  const auto proxy = inspectContainer(docker_, *record.egressProxyContainerName);
  // Stays empty when the proxy is not on the application network, and the match below has to judge
  // that case as well.
  std::optional<DockerContainerInspection::NetworkAttachment> attachment;
  const auto& networks = proxy.networkConfiguration.networks;
  if (const auto found = networks.find(record.networkName); found != networks.end()) {
    attachment = found->second;
  }
  // Not required to be active, because startRecordedRuntimePlanDeployment validates the profile
  // before it starts the proxies.
  if (!transparentEgressAddressMatches(attachment, endpoint->address, /*requireActive=*/false)) {
    throw AdapterError(AdapterError::Case::candidateDrift);
  }
  return endpoint;
}

// Packs what the recorded-profile check needs into callbacks, so each question is answered for the
// record being checked, at the time it is asked.
RecordedSecurityProfileContext DockerRuntimeController::runtimePlanSecurityProfileContext() {
  RecordedSecurityProfileContext context;
  context.engineReportsGatewayPriority = engineFeatures().gatewayPriority;
  context.usesImageDeclaredRuntimePolicy = [](const DockerDeploymentRecord& record) {
    try {
      return runtimePlanExecutionContext(record).plan.build.usesImageDeclaredRuntimePolicy();
    } catch (const corvel::CorvelError&) {
      return false;  // a record whose plan does not rebuild runs under the hardened profile
    }
  };
  // Captures the controller by pointer, so the context must not outlive it.
  context.transparentEgressEndpoint = [this](const DockerDeploymentRecord& record) {
    return runtimePlanLiveTransparentEgressEndpoint(record);
  };
  context.egressEnvironment =
      [](const DockerDeploymentRecord& record,
         const std::optional<RuntimePlanTransparentEgressEndpoint>& endpoint) {
        return runtimePlanRecordEgressEnvironment(record, endpoint);
      };
  return context;
}

// Marks the release as quarantined and stops its containers, application first. Nothing is
// removed.
void DockerRuntimeController::quarantineRuntimePlanRecord(
    const DockerDeploymentRecord& record, const RuntimePlanExecutionContext& context) {
  DockerDeploymentRecord quarantined = record;
  quarantined.state = "quarantined";
  quarantined.updatedAt = recordTimestamp();
  // Saved before the containers are stopped: if a stop fails or the agent ends in between, the
  // record already says that the release is quarantined.
  persist(quarantined);
  const DockerLabels labels = runtimePlanLabels(context);
  std::vector<std::string> containers = {record.containerName};
  for (auto& name : proxyContainerNames(record)) containers.push_back(std::move(name));
  for (const auto& name : containers) {
    // Containers that do not exist are skipped, and the labels must be those of the given context
    // before a container is stopped.
    if (runtimePlanObjectExists(docker_,
                                {"inspect", "--format", "{{json .Config.Labels}}", "--", name},
                                labels, DockerMissingMarkers::kContainerInspection)) {
      tavrin::stopAndProveContainer(docker_, name);
    }
  }
}

}  // namespace tavrin
