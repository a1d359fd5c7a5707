/*
 * Derives what a runtime-plan release asks of Docker: object names and labels from the execution
 * context, create and connect arguments and expected security profiles from the deployment record.
 * The application's arguments and its profile start from one common spec, and datastore, SQLite
 * and transparent-egress settings are then added to each separately. A setting changed on one side
 * must therefore change on the other, or a container created here would not match its own profile.
 * The functions share no mutable state, and a record that lacks a needed field ends in
 * candidateDrift.
 */
#include "agent/release/release_objects.h"

#include <algorithm>
#include <array>

#include "agent/docker/docker_release_support.h"
#include "agent/docker/docker_runtime_secrets.h"
#include "agent/docker/docker_start_gates.h"
#include "agent/host/identifier_policy.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/unicode.h"

namespace tavrin {
namespace {

using AdapterError = DockerRuntimePlanAdapterError;
using corvel::RuntimeAgentErrorCode;
namespace Topology = DockerDeploymentTopology;

constexpr std::string_view kUnprivilegedPortSysctl = "net.ipv4.ip_unprivileged_port_start";
// Names are compared with their case, so the upper-case and lower-case forms are listed
// separately.
constexpr std::array<std::string_view, 9> kProxyVariables = {
    "HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "NODE_USE_ENV_PROXY",
    "ALL_PROXY",  "all_proxy",   "NO_PROXY",   "no_proxy"};

bool isSafe(std::string_view value) { return RuntimeIdentifierPolicy::isSafeIdentifier(value); }

// Reads bytes as unsigned: as signed values, the bytes of non-ASCII UTF-8 text would be negative,
// fall below 0x20 and be taken for control characters.
bool holdsControlCharacter(std::string_view text) {
  return std::ranges::any_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Only this exact mode switches on the DNS, address, sysctl and gateway settings below; another
// mode, or none, leaves them out.
bool transparent(const DockerDeploymentRecord& record) {
  return record.egressPolicyMode == "public_https";
}

// Returns a reference into the record, so the record must outlive its use.
const std::string& transparentAddress(const DockerDeploymentRecord& record) {
  if (!record.transparentEgressIPv4) throw AdapterError(AdapterError::Case::candidateDrift);
  return *record.transparentEgressIPv4;
}

// The forward proxy answers only its health check in "public_https": an application that used
// the proxy variables would send every request to a port that refuses it.
std::vector<std::string> withoutProxyVariables(const std::vector<std::string>& arguments) {
  std::vector<std::string> kept;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    // Recognises only the two-argument form, "--env" followed by its entry. A trailing "--env"
    // with nothing after it is kept as it stands.
    if (arguments[index] == "--env" && index + 1 < arguments.size()) {
      const std::string& entry = arguments[index + 1];
      // Without "=", find returns npos and the whole entry is the name, so a bare "NO_PROXY" is
      // dropped too. Names must match in full: "HTTP_PROXY_X=1" stays.
      const std::string name = entry.substr(0, entry.find('='));
      if (std::ranges::find(kProxyVariables, name) != kProxyVariables.end()) {
        // Steps over the entry as well; the loop's own increment then passes it, so flag and value
        // disappear together.
        ++index;
        continue;
      }
    }
    kept.push_back(arguments[index]);
    if (arguments[index] == "--") {  // the image and its command follow unchanged
      kept.insert(kept.end(), arguments.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                  arguments.end());
      break;
    }
  }
  return kept;
}

std::vector<RuntimeDatabaseSQLiteMountV2> sqliteMounts(const DockerDeploymentRecord& record) {
  return record.runtimePlanSQLiteMountsV2.value_or(std::vector<RuntimeDatabaseSQLiteMountV2>{});
}

// The common source for the create arguments and the expected profile. Both callers must pass the
// same record, image and attachment, or the two would describe different containers.
DockerApplicationContainerSpec applicationSpec(
    const DockerDeploymentRecord& record, const RuntimePlanApplicationImage& image,
    const std::optional<RuntimePlanDatastoreAttachment>& attachment) {
  if (!record.runtimePlan) throw AdapterError(AdapterError::Case::candidateDrift);
  // Collects the paths that get a mount of their own (secrets, datastore, SQLite), so that a
  // volume the image declares at the same path is not listed a second time. It must be complete
  // before imageDeclaredVolumeDestinations is called.
  std::set<std::string> excluded;
  if (record.runtimeSecretsVolumeName) excluded.insert(std::string(kRuntimeSecretsMountPath));
  for (const auto& mount : runtimePlanDatastoreExpectedMounts(attachment)) {
    excluded.insert(mount.destination);
  }
  for (const auto& mount : runtimePlanSQLiteExpectedMountsV2(sqliteMounts(record))) {
    excluded.insert(mount.destination);
  }
  DockerApplicationContainerSpec spec;
  spec.containerName = record.containerName;
  spec.imageReference = record.imageReference;
  spec.applicationNetwork = record.networkName;
  spec.user = image.user;
  spec.resources = record.resources;
  spec.internalPort = record.internalPort;
  // The root file system is read-only unless the plan's build uses the policy declared by the
  // image.
  spec.readOnlyRoot = !record.runtimePlan->build.usesImageDeclaredRuntimePolicy();
  spec.secretsVolume = record.runtimeSecretsVolumeName;
  // A secrets volume makes a startup command mandatory; an image without a usable one is rejected
  // here, before there are any arguments.
  if (spec.secretsVolume) spec.startupCommand = requireRuntimePlanStartupCommand(image);
  spec.imageDeclaredVolumeDestinations =
      imageDeclaredVolumeDestinations(image.inspection, excluded);
  return spec;
}

}  // namespace

// Checks the identifiers and the plan hash before they become names and labels. The caller chooses
// which failure a bad value is reported as.
void requireSafeRuntimePlanIdentities(const RuntimePlanExecutionContext& context,
                                      DockerRuntimePlanAdapterError::Case failure) {
  const auto& plan = context.plan;
  if (!isSafe(plan.workspaceId) || !isSafe(plan.identity.runtimeApplicationId) ||
      !isSafe(plan.identity.releaseId) || !isSafe(context.runtimeInstanceId) ||
      !isSafe(context.operationId) || !normalizedSHA256(context.planHash)) {
    throw AdapterError(failure);
  }
}

// The names depend only on application, release and runtime instance, so another operation on the
// same release arrives at the same names.
RuntimePlanObjectNames runtimePlanObjectNames(const RuntimePlanExecutionContext& context) {
  requireSafeRuntimePlanIdentities(context, AdapterError::Case::candidateDrift);
  // The parts are hashed with newlines between them, so that "ab" with "c" and "a" with "bc" do
  // not give the same digest input.
  const auto& identity = context.plan.identity;
  // Readable parts from the identities; the digest keeps apart what the cut parts would merge.
  const std::string digest = corvel::sha256Digest(
      identity.runtimeApplicationId + "\n" + identity.releaseId + "\n" + context.runtimeInstanceId);
  // Position 7 skips the "sha256:" prefix; the 12 characters after it are the first hex digits of
  // the digest.
  const std::string base = "tavrin-" + objectComponent(identity.runtimeApplicationId) + "-" +
                           objectComponent(identity.releaseId) + "-" + digest.substr(7, 12);
  const std::string image = std::string(kLocalImagePrefix) + base;
  RuntimePlanObjectNames names{.applicationContainer = base,
                               .applicationNetwork = base + "-net",
                               .egressNetwork = base + "-egress-net",
                               .ingressNetwork = base + "-ingress-net",
                               .egressProxy = base + "-egress",
                               .ingressProxy = base + "-ingress",
                               .secretsVolume = base + "-secrets",
                               .artifactImage = image + ":artifact",
                               .egressProxyImage = image + ":egress-proxy",
                               .ingressProxyImage = image + ":ingress-proxy"};
  // The parts can be acceptable and the joined name not, so results are checked again. The ingress
  // network has the longest suffix of the container, network and volume names.
  for (const std::string* name :
       {&names.applicationContainer, &names.ingressNetwork, &names.secretsVolume}) {
    if (!isSafe(*name)) throw AdapterError(AdapterError::Case::candidateDrift);
  }
  return names;
}

// Unlike the names, the labels also carry the operation, generation and plan hash, so objects with
// equal names can still be told apart by the execution that made them.
DockerLabels runtimePlanLabels(const RuntimePlanExecutionContext& context) {
  requireSafeRuntimePlanIdentities(context, AdapterError::Case::candidateDrift);
  namespace Labels = DockerOwnershipLabels;
  const auto& plan = context.plan;
  // The version and release labels both hold the release id.
  return {
      {std::string(Labels::kOwner), std::string(Labels::kOwnerValue)},
      {std::string(Labels::kWorkspaceId), plan.workspaceId},
      {std::string(Labels::kAppId), plan.identity.runtimeApplicationId},
      {std::string(Labels::kVersionId), plan.identity.releaseId},
      {std::string(Labels::kReleaseId), plan.identity.releaseId},
      {std::string(Labels::kRuntimeInstanceId), context.runtimeInstanceId},
      {std::string(Labels::kGeneration), std::to_string(context.generation)},
      {std::string(Labels::kOperationId), context.operationId},
      {std::string(Labels::kPlanHash), context.planHash},
  };
}

// Only validates: accepted text comes back unchanged, and anything that is not a digest string
// gives none.
std::optional<std::string> normalizedSHA256(std::string_view text) {
  if (!corvel::isSha256DigestString(text)) return std::nullopt;
  return std::string(text);
}

// Inserts before the first "--", where Docker still reads options; behind it they would be taken
// for the image or its command. Without a "--" the additions go to the end.
std::vector<std::string> withAdditions(std::vector<std::string> arguments,
                                       const std::vector<std::string>& additions) {
  const auto end = std::ranges::find(arguments, std::string("--"));
  arguments.insert(end, additions.begin(), additions.end());
  return arguments;
}

std::string lastHostAddress(std::string_view cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string_view::npos) throw AdapterError(AdapterError::Case::candidateDrift);
  const auto network = ipv4Address(std::string(cidr.substr(0, slash)));
  const std::string_view prefixText = cidr.substr(slash + 1);
  int prefix = 0;
  for (char character : prefixText) {
    // Testing the value so far before the next digit keeps a long number from overflowing: it can
    // reach at most 329 before another digit throws.
    if (character < '0' || character > '9' || prefix > 32) {
      throw AdapterError(AdapterError::Case::candidateDrift);
    }
    prefix = prefix * 10 + (character - '0');
  }
  // A prefix of 0 would shift a 32-bit value by 32 below, which is undefined. With 31 or 32 there
  // is no host address between network and broadcast.
  if (!network || prefixText.empty() || prefix > 30 || prefix < 1) {
    throw AdapterError(AdapterError::Case::candidateDrift);
  }
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
  if ((*network & mask) != *network) throw AdapterError(AdapterError::Case::candidateDrift);
  const std::uint32_t address = (*network | ~mask) - 1;
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

RuntimePlanApplicationImage runtimePlanApplicationImage(DockerImageInspection image,
                                                        const corvel::RuntimePlanV1& plan) {
  RuntimePlanApplicationImage result;
  result.user = corvel::trimWhiteSpace(image.config.user);
  // The plan's start command replaces the image's Entrypoint and Cmd together. Otherwise they are
  // joined in that order, as Docker runs them, and an absent one adds nothing.
  if (plan.service.startCommand) {
    result.command = *plan.service.startCommand;
  } else {
    append(result.command, image.config.entrypoint.value_or(std::vector<std::string>{}));
    append(result.command, image.config.command.value_or(std::vector<std::string>{}));
  }
  // Moved last, because the user and command above are still read from the image.
  result.inspection = std::move(image);
  return result;
}

// Returns a reference into the image, which must outlive its use.
const std::vector<std::string>& requireRuntimePlanStartupCommand(
    const RuntimePlanApplicationImage& image) {
  const auto& command = image.command;
  // The emptiness test comes first because front() needs an element. Only the executable must be
  // non-blank; later arguments may be empty, but no element may hold a control character.
  const bool usable = !command.empty() && !corvel::trimWhiteSpace(command.front()).empty() &&
                      std::ranges::none_of(command, holdsControlCharacter);
  if (!usable) {
    throw corvel::RuntimeAgentErrors::nsError(
        RuntimeAgentErrorCode::imageRejected,
        "Runtime secrets require an image with an executable Entrypoint or Cmd.");
  }
  return command;
}

// Gives the three networks only for a record that names all of them and carries security profile
// version 5, so the proxy specs built from it refuse other records too.
RuntimePlanRecordNetworks runtimePlanRecordNetworks(const DockerDeploymentRecord& record) {
  if (!record.egressNetworkName || !record.ingressNetworkName ||
      record.securityProfileVersion != 5) {
    throw AdapterError(AdapterError::Case::candidateDrift);
  }
  return {.application = record.networkName,
          .egress = *record.egressNetworkName,
          .ingress = *record.ingressNetworkName};
}

DockerImageOwnership runtimePlanOwnership(const DockerDeploymentRecord& record) {
  if (!record.workspaceId) throw AdapterError(AdapterError::Case::candidateDrift);
  return {.workspaceId = *record.workspaceId, .appId = record.appId, .versionId = record.versionId};
}

// Builds the create command in steps: base arguments, proxy variables removed if egress is
// transparent, options inserted before "--", then the rest of the plan's command at the end.
std::vector<std::string> runtimePlanApplicationArguments(
    const DockerDeploymentRecord& record, const DockerLabels& labels,
    const RuntimePlanApplicationImage& image,
    const std::optional<RuntimePlanDatastoreAttachment>& attachment,
    const DockerEngineFeatures& features) {
  const DockerApplicationContainerSpec spec = applicationSpec(record, image, attachment);
  std::vector<std::string> arguments =
      applicationCreateArguments(spec, runtimePlanOwnership(record), features);
  if (transparent(record)) arguments = withoutProxyVariables(arguments);

  std::vector<std::string> additions = dockerLabelArguments(labels);
  if (attachment) append(additions, runtimePlanDatastoreArguments(*attachment));
  append(additions, runtimePlanSQLiteArgumentsV2(sqliteMounts(record)));
  // The same address is given to the egress proxy by --ip when it joins the application network,
  // so the application's DNS queries go to that proxy.
  if (transparent(record)) append(additions, {"--dns", transparentAddress(record)});
  const auto& startCommand = record.runtimePlan->service.startCommand;
  // With a secrets volume the command already travels in the spec's startup command, so the
  // entrypoint is not overridden here as well.
  const bool ownEntrypoint = startCommand && !spec.secretsVolume;
  if (ownEntrypoint) {
    const auto& command = requireRuntimePlanStartupCommand(image);
    // Docker's --entrypoint takes a single executable. For {"node", "server.js", "80"} only "node"
    // goes here; "server.js" and "80" follow the image.
    append(additions, {"--entrypoint", command.front()});
  }
  arguments = withAdditions(std::move(arguments), additions);
  // Relies on the list ending with the image reference. Skipping the first element is valid
  // because the startup check above refused an empty command.
  if (ownEntrypoint)
    arguments.insert(arguments.end(), image.command.begin() + 1, image.command.end());
  return arguments;
}

// States what inspection should find on a container created with runtimePlanApplicationArguments,
// adding the same attachment, SQLite and DNS settings to the common spec.
ExpectedContainerSecurityProfile runtimePlanApplicationProfile(
    const DockerDeploymentRecord& record, const RuntimePlanApplicationImage& image,
    const std::optional<RuntimePlanDatastoreAttachment>& attachment) {
  ExpectedContainerSecurityProfile profile =
      applicationProfile(applicationSpec(record, image, attachment));
  // This assigns rather than appends, so the SQLite mounts must be added after it or they would be
  // lost.
  profile.volumeMounts = runtimePlanDatastoreExpectedMounts(attachment);
  for (auto& mount : runtimePlanSQLiteExpectedMountsV2(sqliteMounts(record))) {
    profile.volumeMounts.push_back(std::move(mount));
  }
  profile.supplementalGroups = runtimePlanDatastoreSupplementalGroups(attachment);
  // The group id requireDatastoreSupplementalGroup demands for SQLite. The groups are a set, so an
  // attachment that already brought it causes no duplicate.
  if (!sqliteMounts(record).empty()) profile.supplementalGroups.insert("20000");
  if (attachment && attachment->networkName) profile.networks.insert(*attachment->networkName);
  if (transparent(record)) profile.dnsServers = {transparentAddress(record)};
  return profile;
}

// Needs the proxy's container and image in the record, and through runtimePlanRecordNetworks also
// both proxy networks and the profile version.
DockerEgressProxySpec runtimePlanEgressProxySpec(const DockerDeploymentRecord& record,
                                                 std::vector<std::string> environment) {
  if (!record.egressProxyContainerName || !record.egressProxyImageReference) {
    throw AdapterError(AdapterError::Case::candidateDrift);
  }
  return {.containerName = *record.egressProxyContainerName,
          .imageReference = *record.egressProxyImageReference,
          .egressNetwork = runtimePlanRecordNetworks(record).egress,
          .applicationNetwork = record.networkName,
          .environment = std::move(environment)};
}

std::vector<std::string> runtimePlanEgressProxyCreateArguments(
    const DockerDeploymentRecord& record, const DockerEgressProxySpec& spec,
    const DockerLabels& labels, const DockerEngineFeatures& features) {
  std::vector<std::string> additions = dockerLabelArguments(labels);
  if (transparent(record)) {
    // This sysctl is the first port a process may bind without privilege. At 0, ports below 1024
    // are open to the proxy too; the profile expects the same value.
    append(additions, {"--sysctl", std::string(kUnprivilegedPortSysctl) + "=0"});
  }
  return withAdditions(egressProxyCreateArguments(spec, runtimePlanOwnership(record), features),
                       additions);
}

// Joins the egress proxy to the application network. Transparent egress needs a fixed address
// there, because the application's DNS setting names it.
std::vector<std::string> runtimePlanEgressProxyConnectArguments(
    const DockerDeploymentRecord& record, const DockerEgressProxySpec& spec,
    const DockerEngineFeatures& features) {
  std::vector<std::string> arguments = egressProxyConnectArguments(spec);
  if (!transparent(record)) return arguments;
  std::vector<std::string> additions = {"--ip", transparentAddress(record)};
  // Docker takes the default gateway from the network with the highest priority. At -1 the
  // application network ranks below the egress network's 0, so outgoing traffic leaves through
  // egress.
  if (features.gatewayPriority) append(additions, {"--gw-priority", "-1"});
  return withAdditions(std::move(arguments), additions);
}

ExpectedContainerSecurityProfile runtimePlanEgressProxyProfile(
    const DockerDeploymentRecord& record, const DockerEgressProxySpec& spec,
    const DockerEngineFeatures& features) {
  ExpectedContainerSecurityProfile profile = egressProxyProfile(spec);
  if (transparent(record)) {
    profile.sysctls = {{std::string(kUnprivilegedPortSysctl), "0"}};
    // Takes the engine feature as well, since the connect arguments set a priority only on engines
    // that support it.
    profile.gatewayPriorities = reportableGatewayPriorities(
        {{spec.egressNetwork, 0}, {spec.applicationNetwork, -1}}, features.gatewayPriority);
  }
  return profile;
}

// The loopback port comes from the caller and not from the record; the upstream port is the
// application's recorded internal port.
DockerIngressProxySpec runtimePlanIngressProxySpec(const DockerDeploymentRecord& record,
                                                   std::int64_t loopbackPort) {
  if (!record.ingressProxyContainerName || !record.ingressProxyImageReference) {
    throw AdapterError(AdapterError::Case::candidateDrift);
  }
  return {.containerName = *record.ingressProxyContainerName,
          .imageReference = *record.ingressProxyImageReference,
          .ingressNetwork = runtimePlanRecordNetworks(record).ingress,
          .applicationNetwork = record.networkName,
          .loopbackPort = loopbackPort,
          .upstreamPort = record.internalPort};
}

// Postgres credentials and runtime secrets each need a shell, and the result names which of them
// do. Another datastore kind alone needs none.
std::optional<DockerRuntimeShellRequirement> runtimePlanShellRequirement(
    bool runtimeSecretsVolume, const std::optional<RuntimePlanDatastoreAttachment>& attachment) {
  const bool postgres = attachment && attachment->kind == corvel::RuntimeDataKindV1::postgres;
  if (postgres) {
    return runtimeSecretsVolume ? DockerRuntimeShellRequirement::both
                                : DockerRuntimeShellRequirement::postgresCredentials;
  }
  if (runtimeSecretsVolume) return DockerRuntimeShellRequirement::runtimeSecrets;
  return std::nullopt;
}

// Works on its own copy, so the caller's attachment keeps its access mode.
RuntimePlanDatastoreAttachment readOnlyAttachment(RuntimePlanDatastoreAttachment attachment) {
  attachment.access = RuntimePlanDatastoreAttachmentAccess::readOnly;
  return attachment;
}

void requireDatastoreSupplementalGroup(const RuntimePlanDatastoreAttachment& attachment) {
  using corvel::RuntimeDataKindV1;
  if (attachment.kind == RuntimeDataKindV1::none) return;
  // SQLite uses 20000 and each remaining kind 20001; an attachment of kind none has already
  // returned.
  const std::uint32_t group = attachment.kind == RuntimeDataKindV1::sqlite ? 20000 : 20001;
  // The arguments add the kind's group; a record that names another one would fail its own
  // profile check at the next start.
  if (attachment.supplementalGroupId != group) {
    throw AdapterError(AdapterError::Case::candidateDrift);
  }
}

}  // namespace tavrin
