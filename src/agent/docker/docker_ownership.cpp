/*
 * Derives the names of a deployment's Docker objects from its record, compares the labels on those
 * objects with the labels the record implies, and removes the objects once they match. ownedRecord
 * loads a record from the store and refuses it unless its identity, image reference and derived
 * names are usable. Verification and cleanup derive the same names again, build the expected
 * labels from the record and ask Docker about one object at a time. Cleanup runs the whole
 * verification before its first removal, so a mismatch on a late object leaves the earlier ones in
 * place. Failures travel as exceptions, and the first one ends the operation.
 */
#include "agent/docker/docker_ownership.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "agent/docker/docker_image_build.h"
#include "agent/docker/docker_inspection_queries.h"
#include "agent/host/identifier_policy.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/json.h"
#include "shared/foundation/system_error.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using corvel::RuntimeAgentErrorCode;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;

corvel::DomainError retiredDeployment() {
  return RuntimeAgentErrors::nsError(
      RuntimeAgentErrorCode::policyViolation,
      "This retired local deployment must be redeployed through Docker.");
}

// An absent name counts as unusable, so callers may dereference the optional once this has
// returned true.
bool isSafe(const std::optional<std::string>& name) {
  return name && RuntimeIdentifierPolicy::isSafeIdentifier(*name);
}

bool isLocalImage(const std::optional<std::string>& reference) {
  return reference && reference->starts_with(kLocalImagePrefix);
}

// Both bounds are inclusive. A record without a version is in no range, which is why callers treat
// that case separately.
bool versionBetween(const DockerDeploymentRecord& record, std::int64_t low, std::int64_t high) {
  return record.securityProfileVersion && *record.securityProfileVersion >= low &&
         *record.securityProfileVersion <= high;
}

// One of the two fields is enough. For a record without a version this selects the
// separate-ingress layout, and the required... functions then refuse the record if the other half
// is missing.
bool hasIngressProxyName(const DockerDeploymentRecord& record) {
  return record.ingressProxyContainerName || record.ingressProxyImageReference;
}

std::string requiredEgressNetworkName(const DockerDeploymentRecord& record) {
  if (!isSafe(record.egressNetworkName)) throw retiredDeployment();
  return *record.egressNetworkName;
}

// Every name the proof and the cleanup use, determined before Docker is asked anything.
struct OwnedObjectNames {
  // Holds one entry when egress and ingress share a container, otherwise egress first and ingress
  // second.
  std::vector<std::string> proxyContainers;
  std::vector<std::string> proxyImages;
  std::vector<std::string> networks;  // application, egress, then ingress
  // Empty when the record names no volume; verification and cleanup then skip the volume step.
  std::optional<std::string> secretsVolume;
};

// Throws on the first unusable name, so a caller gets either the full set or nothing. The ingress
// network is appended only for profile 5: such a record yields three networks, the others two.
OwnedObjectNames ownedObjectNames(const DockerDeploymentRecord& record) {
  OwnedObjectNames names;
  names.proxyContainers = proxyContainerNames(record);
  names.proxyImages = proxyImageReferences(record);
  names.networks = {record.networkName, requiredEgressNetworkName(record)};
  if (auto ingress = requiredIngressNetworkName(record)) names.networks.push_back(*ingress);
  names.secretsVolume = requiredRuntimeSecretsVolumeName(record);
  return names;
}

// The record's own refusals keep their words; any other failure of the names is the retired one.
OwnedObjectNames ownedObjectNamesOrRetired(const DockerDeploymentRecord& record) {
  try {
    return ownedObjectNames(record);
  } catch (const corvel::DomainError&) {
    throw retiredDeployment();
  }
}

// A JSON object of texts, strictly: null (an object without labels) and any other value fail.
DockerLabels decodeLabels(std::string_view output) {
  const corvel::Json document = corvel::parseJson(output);
  if (!document.is_object()) throw corvel::JsonDecodeError("", "expected an object of labels");
  DockerLabels labels;
  for (const auto& [key, value] : document.items()) {
    // The label's key goes into the error, so a failure points at the entry that was not text.
    if (!value.is_string()) throw corvel::JsonDecodeError(key, "expected a string");
    labels.emplace(key, value.get<std::string>());
  }
  return labels;
}

}  // namespace

std::vector<std::string> dockerLabelArguments(const DockerLabels& labels) {
  std::vector<std::string> arguments;
  arguments.reserve(labels.size() * 2);
  for (const auto& [key, value] : labels) {  // a std::map iterates in ascending key order
    arguments.emplace_back("--label");
    // Flag and pair are separate arguments: the label a with value 1 becomes "--label" followed by
    // "a=1", hence two reserved slots per label.
    arguments.push_back(key + "=" + value);
  }
  return arguments;
}

DockerLabels classicOwnershipLabels(const DockerDeploymentRecord& record) {
  // The workspace is optional in the record, and without it the set could not tell one workspace's
  // objects from another's, so this refuses instead of leaving the label out.
  if (!record.workspaceId) {
    throw RuntimeAgentErrors::nsError(
        RuntimeAgentErrorCode::policyViolation,
        "Tavrin refused a deployment record with incomplete ownership metadata.");
  }
  return {
      {std::string(DockerOwnershipLabels::kOwner), std::string(DockerOwnershipLabels::kOwnerValue)},
      {std::string(DockerOwnershipLabels::kWorkspaceId), *record.workspaceId},
      {std::string(DockerOwnershipLabels::kAppId), record.appId},
      {std::string(DockerOwnershipLabels::kVersionId), record.versionId},
  };
}

// This is a subset test: further labels on the object are ignored, so objects carrying more than
// the expected set still match. An empty expected set matches any object whose labels were read.
bool runtimePlanLabelsMatch(const std::optional<DockerLabels>& labels,
                            const DockerLabels& expected) {
  if (!labels) return false;
  for (const auto& [key, value] : expected) {
    const auto found = labels->find(key);
    if (found == labels->end() || found->second != value) return false;
  }
  return true;
}

// Picks the field by layout. Versions 2 to 5 use the ingress field; any other version, such as 1,
// uses the egress container for both roles. Without a version, the ingress name is used if
// present, and the egress name only if the ingress image is absent too. A record with an ingress
// image but no ingress name leaves the name empty and is refused rather than falling back to
// egress.
std::string requiredIngressProxyContainerName(const DockerDeploymentRecord& record) {
  std::optional<std::string> name;
  if (versionBetween(record, 2, 5)) {
    name = record.ingressProxyContainerName;
  } else if (record.securityProfileVersion) {
    name = record.egressProxyContainerName;
  } else if (record.ingressProxyContainerName) {
    name = record.ingressProxyContainerName;
  } else if (!record.ingressProxyImageReference) {
    name = record.egressProxyContainerName;
  }
  if (!isSafe(name)) throw retiredDeployment();
  return *name;
}

std::string requiredIngressProxyImageReference(const DockerDeploymentRecord& record) {
  // Mirrors the layout choice made for the container name. A record without a version that has an
  // ingress name but no ingress image selects the empty ingress reference and is refused below.
  const bool ownIngress = versionBetween(record, 2, 5) ||
                          (!record.securityProfileVersion && hasIngressProxyName(record));
  const auto& reference =
      ownIngress ? record.ingressProxyImageReference : record.egressProxyImageReference;
  if (!isLocalImage(reference)) throw retiredDeployment();
  return *reference;
}

std::vector<std::string> proxyContainerNames(const DockerDeploymentRecord& record) {
  if (!isSafe(record.egressProxyContainerName)) throw retiredDeployment();
  const std::string ingress = requiredIngressProxyContainerName(record);
  // A shared proxy is listed once, so that it is neither inspected nor removed twice.
  if (ingress == *record.egressProxyContainerName) return {ingress};
  return {*record.egressProxyContainerName, ingress};
}

std::vector<std::string> proxyImageReferences(const DockerDeploymentRecord& record) {
  if (!isLocalImage(record.egressProxyImageReference)) throw retiredDeployment();
  const std::string ingress = requiredIngressProxyImageReference(record);
  // Compared separately from the container names: two proxy containers may run the same image,
  // which then appears once here.
  if (ingress == *record.egressProxyImageReference) return {ingress};
  return {*record.egressProxyImageReference, ingress};
}

std::optional<std::string> requiredIngressNetworkName(const DockerDeploymentRecord& record) {
  // An absent version also compares unequal to 5, so records without a version take this exit.
  if (record.securityProfileVersion != 5) return std::nullopt;
  if (!isSafe(record.ingressNetworkName)) throw retiredDeployment();
  return record.ingressNetworkName;
}

std::optional<std::string> requiredRuntimeSecretsVolumeName(const DockerDeploymentRecord& record) {
  if (!record.runtimeSecretsVolumeName) return std::nullopt;
  // A volume name in a layout outside these, for example version 2, is refused instead of ignored.
  // Having no volume name at all is fine in every layout.
  const bool layoutHasVolume = versionBetween(record, 3, 5) ||
                               (!record.securityProfileVersion && hasIngressProxyName(record));
  if (!layoutHasVolume || !isSafe(record.runtimeSecretsVolumeName)) throw retiredDeployment();
  return record.runtimeSecretsVolumeName;
}

// All three conditions are needed: the plan hash is present, the image is referenced by the digest
// itself, and that digest is well formed. Verification and cleanup both branch on this result.
bool recordImageIsOciDigest(const DockerDeploymentRecord& record) {
  return record.runtimePlanV2Hash && record.imageReference == record.ociDigest &&
         corvel::isSha256DigestString(record.ociDigest);
}

DockerDeploymentRecord ownedRecord(const DockerDeploymentRecordStore& store,
                                   const std::string& deploymentId) {
  // Checked before the identifier is used to build the record's path.
  if (!RuntimeIdentifierPolicy::isSafeIdentifier(deploymentId)) {
    throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                                      "Invalid deployment identity.");
  }
  const auto path = store.recordURL(deploymentId);
  const OwnerOnlyFileContent content =
      readOwnerOnlyFile(AT_FDCWD, path, kDockerDeploymentRecordMaximumBytes);
  // A missing record surfaces as ENOENT, which lets callers tell it from a record that exists but
  // could not be accepted.
  if (content.status == OwnerOnlyFileContent::Status::missing) {
    throw corvel::SystemError("open", path.string(), ENOENT);
  }
  if (content.status != OwnerOnlyFileContent::Status::read) throw invalidRuntimeStateRecordError();
  const auto record = corvel::corvelDecode<DockerDeploymentRecord>(content.bytes);

  const bool imageTrusted =
      record.imageReference.starts_with(kLocalImagePrefix) || recordImageIsOciDigest(record);
  // The record must name the deployment it was looked up by, in both its instance and container
  // fields; otherwise a record stored under one identifier could direct operations at another
  // deployment's container.
  if (record.providerInstance != deploymentId || record.containerName != deploymentId ||
      !imageTrusted || !record.hasCompleteOwnershipMetadata()) {
    throw retiredDeployment();
  }
  (void)ownedObjectNames(record);  // every name must be usable, else the record is retired
  return record;
}

namespace {

corvel::DomainError mismatchedOwnershipLabels() {
  return RuntimeAgentErrors::nsError(
      RuntimeAgentErrorCode::policyViolation,
      "Tavrin refused to operate on a Docker object with mismatched ownership labels.");
}

// The object's labels, or nothing when it is missing and that is allowed.
std::optional<DockerLabels> objectLabels(const DockerCommandRunner& docker,
                                         std::vector<std::string> arguments, bool allowMissing,
                                         const std::vector<std::string>& missingMarkers) {
  const SubprocessResult result = docker.run(
      docker.dockerRequest(std::move(arguments), 30s, DockerCommandRunner::kDefaultCaptureBytes));
  if (result.status != 0) {
    // Only an answer that matches the missing markers counts as absence. Other failures, such as
    // an unreachable daemon, throw even when missing objects are allowed.
    if (allowMissing && DockerCommandRunner::answerNamesMissingObject(result, missingMarkers)) {
      return std::nullopt;
    }
    throw DockerCommandRunner::dockerFailure(result);
  }
  // Docker prints null for an object without labels, which fails here like a mismatch would not:
  // the decoding error passes on.
  return decodeLabels(dockerOutputView(result));
}

// A release made by a configuration-only change runs the image an earlier release of the same
// app built, so the image names that release's version. It is still this release's image when
// the app's labels match and it is the very image the release recorded when it started.
void verifyRuntimePlanApplicationImage(const DockerCommandRunner& docker,
                                       const DockerDeploymentRecord& record,
                                       const DockerLabels& expected, bool allowMissing) {
  const auto labels = objectLabels(
      docker, {"image", "inspect", "--format", "{{json .Config.Labels}}", record.imageReference},
      allowMissing, DockerMissingMarkers::kImage);
  // No labels here means the image is absent and that was allowed, since objectLabels throws in
  // the other case.
  if (!labels || runtimePlanLabelsMatch(labels, expected)) return;
  // Example: the record is for version v2 and the image is labelled v1. The full comparison fails,
  // the version label is dropped, and owner, workspace and app must still match. Only then is the
  // image inspected and compared with the recorded digest, so a different build of the same app is
  // refused.
  DockerLabels application = expected;
  application.erase(std::string(DockerOwnershipLabels::kVersionId));
  if (!runtimePlanLabelsMatch(labels, application) ||
      !imageInspectionMatches(inspectImage(docker, record.imageReference), record.ociDigest)) {
    throw mismatchedOwnershipLabels();
  }
}

}  // namespace

void verifyDockerLabels(const DockerCommandRunner& docker, std::vector<std::string> arguments,
                        const DockerLabels& expected, bool allowMissing,
                        const std::vector<std::string>& missingMarkers) {
  const auto labels = objectLabels(docker, std::move(arguments), allowMissing, missingMarkers);
  if (labels && !runtimePlanLabelsMatch(labels, expected)) throw mismatchedOwnershipLabels();
}

void verifyRuntimeObjectOwnership(const DockerCommandRunner& docker,
                                  const DockerDeploymentRecord& record, bool allowMissing) {
  if (!record.workspaceId || !record.hasCompleteOwnershipMetadata()) {
    throw RuntimeAgentErrors::nsError(
        RuntimeAgentErrorCode::policyViolation,
        "Tavrin refused a deployment record with incomplete ownership metadata.");
  }
  const OwnedObjectNames names = ownedObjectNamesOrRetired(record);
  const DockerLabels expected = classicOwnershipLabels(record);
  // Docker keeps the labels of containers and images under Config, but those of networks and
  // volumes at the top level, hence the different format strings below.
  const auto containerLabels = [&](const std::string& name) {
    verifyDockerLabels(docker, {"inspect", "--format", "{{json .Config.Labels}}", name}, expected,
                       allowMissing, DockerMissingMarkers::kContainerInspection);
  };
  const auto imageLabels = [&](const std::string& reference) {
    verifyDockerLabels(docker,
                       {"image", "inspect", "--format", "{{json .Config.Labels}}", reference},
                       expected, allowMissing, DockerMissingMarkers::kImage);
  };

  containerLabels(record.containerName);
  for (const auto& name : names.proxyContainers) containerLabels(name);
  if (recordImageIsOciDigest(record)) {
    // A plan image is named by its digest and carries the plan's labels; its identity is the
    // digest itself.
    if (!allowMissing) {
      DockerImageInspection image;
      try {
        image = inspectImage(docker, record.imageReference);
      } catch (const corvel::DomainError&) {
        throw DockerRuntimePlanAdapterError(DockerRuntimePlanAdapterError::Case::imageMissing);
      }
      if (image.id != record.ociDigest) {
        throw DockerRuntimePlanAdapterError(DockerRuntimePlanAdapterError::Case::imageDrift);
      }
    }
  } else if (record.runtimePlanHash &&
             corvel::isSha256DigestString(record.ociDigest)) {
    verifyRuntimePlanApplicationImage(docker, record, expected, allowMissing);
  } else {
    imageLabels(record.imageReference);
  }
  for (const auto& reference : names.proxyImages) imageLabels(reference);
  for (const auto& network : names.networks) {
    verifyDockerLabels(docker, {"network", "inspect", "--format", "{{json .Labels}}", network},
                       expected, allowMissing, DockerMissingMarkers::kNetwork);
  }
  if (names.secretsVolume) {
    verifyDockerLabels(docker,
                       {"volume", "inspect", "--format", "{{json .Labels}}", *names.secretsVolume},
                       expected, allowMissing, DockerMissingMarkers::kVolume);
  }
}

void cleanupOwnedDockerObjects(const DockerCommandRunner& docker,
                               RuntimeDockerNetworkSubnetAllocating& networkSubnetAllocator,
                               const DockerDeploymentRecord& record) {
  if (!record.workspaceId || !record.hasCompleteOwnershipMetadata()) {
    throw RuntimeAgentErrors::nsError(
        RuntimeAgentErrorCode::policyViolation,
        "Tavrin refused to remove Docker objects it cannot prove it owns.");
  }
  const OwnedObjectNames names = ownedObjectNamesOrRetired(record);
  // Missing objects are allowed so that a cleanup that stopped halfway can be run again: what is
  // already gone passes, while what remains must still match.
  verifyRuntimeObjectOwnership(docker, record, /*allowMissing=*/true);

  // The client spells the flag "--volumes"; "--volume" is refused as unknown.
  docker.removeDockerObject({"rm", "--force", "--volumes", record.containerName},
                            DockerMissingMarkers::kContainerRemoval);
  for (const auto& name : names.proxyContainers) {
    docker.removeDockerObject({"rm", "--force", name}, DockerMissingMarkers::kContainerRemoval);
  }
  for (const auto& network : names.networks) {
    docker.removeDockerObject({"network", "rm", network}, DockerMissingMarkers::kNetwork);
    // Runs after the removal of each network, so a removal that throws leaves that network's
    // reservation untouched.
    networkSubnetAllocator.releaseReservationIfNetworkAbsent(network);
  }
  if (names.secretsVolume) {
    docker.removeDockerObject({"volume", "rm", *names.secretsVolume},
                              DockerMissingMarkers::kVolume);
  }
  if (!recordImageIsOciDigest(record)) {
    // A later release of the application may run the same image (an environment change reuses
    // the active artifact): the image then stays for that release, and goes with the last one.
    std::vector<std::string> kept = DockerMissingMarkers::kImage;
    kept.emplace_back("is using its referenced image");
    kept.emplace_back("image is being used by");
    docker.removeDockerObject({"image", "rm", record.imageReference}, kept);
  }
  for (const auto& reference : names.proxyImages) {
    docker.removeDockerObject({"image", "rm", reference}, DockerMissingMarkers::kImage);
  }
}

}  // namespace tavrin
