/*
 * Carries a deploy from its settings to a prepared artifact, talking to the agent through the
 * client and collecting what later phases need in one result. Control runs strictly forward:
 * readiness is checked first, then the folder is bound to an app, the current deployment is found,
 * secrets are resolved, and finally the plan draft is built and prepared. The token comes first
 * because the workspace id is read from it. Secret values are cloned before each hand-over, since
 * the receiver empties its map, and guards wipe the remaining values when a step throws.
 */
#include "cli/deploy/deploy_build.h"

#include <cmath>

#include "cli/clikit/cli_error.h"
#include "cli/deploy/deploy_events.h"
#include "cli/deploy/deploy_pipeline.h"
#include "cli/deploy/deploy_preparation.h"
#include "cli/deploy/result_contract.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace TavrinCLI {

namespace {

constexpr std::uint64_t kEphemeralDiskBytes = 2147483648ULL;

corvel::RuntimeHealthCheckV1 healthCheck(const std::optional<TavrinManifest>& manifest) {
  // A manifest without a health section gets the same defaults as no manifest. The two sources are
  // not mixed: either the whole check comes from the manifest or none of it does.
  if (!manifest || !manifest->app.health) {
    return {.path = "/",
            .initialDelaySeconds = 2,
            .intervalSeconds = 2,
            .timeoutSeconds = 2,
            .failureThreshold = 20,
            .successStatusLowerBound = 200,
            .successStatusUpperBound = 399};
  }
  // The manifest reader has already held every value to the plan's ranges.
  const auto& health = *manifest->app.health;
  return {.path = health.path,
          .initialDelaySeconds = static_cast<std::uint16_t>(health.initialDelaySeconds),
          .intervalSeconds = static_cast<std::uint16_t>(health.intervalSeconds),
          .timeoutSeconds = static_cast<std::uint16_t>(health.timeoutSeconds),
          .failureThreshold = static_cast<std::uint8_t>(health.failureThreshold),
          .successStatusLowerBound = static_cast<std::uint16_t>(health.successStatusLowerBound),
          .successStatusUpperBound = static_cast<std::uint16_t>(health.successStatusUpperBound)};
}

void wipe(CLISecretValues& values) {
  values.clear();  // SecretBytes zeroes itself when destroyed
}

}  // namespace

TavrinCLIDeployBinding bindDeployProject(const TavrinCLIDeploySettings& settings,
                                         const std::string& workspaceId, RuntimeCLIClient& client) {
  std::optional<TavrinProjectMetadata> saved;
  // With a new binding requested the saved file is not even read, so the branch below runs as it
  // does for a folder never deployed before.
  if (!settings.newBinding) saved = TavrinProjectMetadataStore::load(settings.projectURL, workspaceId);
  if (!saved) {
    std::string projectId = "prj_" + corvel::randomUUID(corvel::LetterCase::lower);
    // The proposal needs a project key before any app id is known, so "pending" fills that place
    // until the agent answers.
    const auto provisional = TavrinProjectMetadata::make(projectId, workspaceId, "pending");
    const auto proposed = client.proposeProjectBinding(provisional.projectKey(), settings.appName);
    // Saved only after the proposal succeeded, so a failing agent call leaves no new binding on
    // disk.
    saved = TavrinProjectMetadataStore::save(settings.projectURL, std::move(projectId), workspaceId,
                                             proposed.controlPlaneAppId, settings.newBinding);
  }
  TavrinProjectMetadata metadata = std::move(*saved);
  // Runs on both paths, also right after a proposal, so the returned binding is the agent's
  // current answer and is checked against the saved app id.
  auto binding = client.resolveProjectBinding(metadata.projectKey(), settings.appName);
  TavrinProjectMetadataStore::requireApp(metadata, binding.controlPlaneAppId);
  return {std::move(metadata), std::move(binding)};
}

corvel::RuntimePlanDraftV1 deployPlanDraft(
    const TavrinCLIDeploySettings& settings, const std::string& workspaceId,
    const corvel::RuntimeCLIProjectBinding& binding,
    const std::optional<corvel::RuntimeDeploymentSummary>& current,
    std::vector<corvel::RuntimeSecretReferenceV1> secrets) {
  const auto pick = [&](const std::optional<std::string> corvel::RuntimeDeploymentSummary::*field,
                        const std::string& fallback) {
    // The choice is made field by field: a current record with a runtime id but no backend id
    // supplies the first, while the binding supplies the second.
    return current && (*current).*field ? *((*current).*field) : fallback;
  };
  corvel::RuntimePlanDraftV1 draft;
  draft.schema = std::string(corvel::RuntimePlanDraftV1::schemaIdentifier);
  draft.workspaceId = workspaceId;
  draft.displayName = settings.appName;
  draft.identity.localRecordId =
      pick(&corvel::RuntimeDeploymentSummary::localRecordId, binding.localRecordId);
  draft.identity.controlPlaneAppId =
      pick(&corvel::RuntimeDeploymentSummary::controlPlaneAppId, binding.controlPlaneAppId);
  draft.identity.controlPlaneCapsuleId = "capsule-release-cli-pending";
  draft.identity.runtimeApplicationId =
      pick(&corvel::RuntimeDeploymentSummary::runtimeApplicationId, binding.runtimeApplicationId);
  draft.identity.releaseId = "release-cli-pending";
  // The cast keeps only the low 16 bits, so the settings must already hold a port in range.
  draft.service.internalPort = static_cast<std::uint16_t>(settings.port);
  // Widened before multiplying: 4096 MB is 4294967296 bytes, one more than 32 bits can hold.
  draft.service.resources.memoryBytes = static_cast<std::uint64_t>(settings.memoryMB) * 1048576ULL;
  // Rounded rather than truncated, so a product that lands just below a whole number does not lose
  // a milli-core; 0.5 cores give 500.
  draft.service.resources.cpuMilliCores =
      static_cast<std::uint32_t>(std::lround(settings.cpu * 1000.0));
  draft.service.resources.ephemeralDiskBytes = kEphemeralDiskBytes;
  draft.service.health = healthCheck(settings.manifest);
  if (settings.manifest) draft.service.startCommand = settings.manifest->app.start.command;
  draft.data = {};
  draft.egress = {.mode = corvel::RuntimeEgressModeV1::publicHTTPS, .rules = {}};
  draft.releaseTask = settings.releaseTask;
  draft.secrets = std::move(secrets);
  draft.policyRevision = "cli-v2";
  draft.portIsExplicit = settings.portIsExplicit;
  return draft;
}

corvel::RuntimePreparedArtifactV2 prepareDeployArtifact(
    const TavrinCLIDeploySettings& settings, const corvel::RuntimePlanDraftV1& draft,
    const std::string& projectKey, const std::optional<corvel::RuntimeDeploymentSummary>& current,
    CLISecretValues& buildValues, RuntimeCLIClient& client) {
  // The client empties the map it is given, so a possible second preparation gets its own copy.
  CLISecretValues second;
  // Declared after the second map, so it is destroyed first and still finds both maps alive, on
  // return and on a throw. The first one belongs to the caller, who gets it back empty.
  struct Wipe {
    CLISecretValues& first;
    CLISecretValues& second;
    ~Wipe() {
      wipe(first);
      wipe(second);
    }
  } guard{buildValues, second};
  // A second preparation can happen only with a current deployment, so without one no extra copy
  // of the secrets is made.
  if (current) {
    for (const auto& [name, value] : buildValues) second.emplace(name, value.clone());
  }
  const auto prepare = [&](std::string key, CLISecretValues& values) {
    corvel::RuntimePreparedArtifactV2 artifact;
    try {
      artifact = client.prepareArtifact(draft, std::move(key), settings.projectURL, values);
    } catch (...) {
      throw deploymentCLIError(std::current_exception(), TavrinCLIDeploymentPhase::build);
    }
    // Outside the try block, so a validation error passes through unchanged instead of being
    // turned into a build phase error.
    artifact.validate(std::nullopt);
    return artifact;
  };

  std::string sourceDigest;
  try {
    sourceDigest = client.authorPlan(draft, settings.projectURL).plan.sourceSHA256;
  } catch (...) {
    throw deploymentCLIError(std::current_exception(), TavrinCLIDeploymentPhase::build);
  }
  // The source digest feeds the preparation digest, so the keys follow the folder's content as
  // well as the draft and the project.
  const std::string digest = preparationDigest(projectKey, draft, sourceDigest);
  auto artifact = prepare(firstPreparationKey(digest), buildValues);
  // The second result replaces the first and is not examined again, which limits a deploy to two
  // preparations.
  if (current &&
      TavrinCLIDeploymentPreparationContract::requiresFreshPreparation(*current, artifact.plan)) {
    artifact = prepare(secondPreparationKey(digest, *current), second);
  }
  return artifact;
}

TavrinCLIDeployBuild deployThroughBuild(const TavrinCLIDeploySettings& settings,
                                        RuntimeCLIClient& client, CLIOutputMode mode,
                                        std::ostream& out, std::ostream& err, int standardInput) {
  const auto resume = resumeEnvironmentMaterial(settings.manifest, settings.databaseVariable,
                                                settings.environmentNames);
  TavrinCLIDeployBuild result;
  result.token = client.accessToken();
  const auto session = client.deviceSession();
  const auto capabilities = client.capabilities();
  // Throws before the binding step, so an unready machine leaves neither a proposal with the agent
  // nor a project file in the folder.
  requireDeployReadiness(result.token, session, capabilities);

  result.binding = bindDeployProject(settings, result.workspaceId(), client);
  const auto& binding = result.binding.binding;
  result.current = exactExistingDeployment(binding.controlPlaneAppId, settings.appName,
                                           client.deployments().items);
  result.backend = std::make_unique<BackendCLIClient>(result.token);
  // Before any secret is read: a taken address must not cost a build.
  if (settings.addressSlug) {
    preflightDeployAddress(*result.backend, result.workspaceId(), binding.controlPlaneAppId,
                           *settings.addressSlug, result.current.has_value());
  }

  CLISecretMaterial& secrets = result.secrets;
  // The guard refers to the secrets inside the result, which is declared earlier and so outlives
  // it. While armed, it wipes them on any throw from here on.
  struct Wipe {
    CLISecretMaterial& secrets;
    bool armed = true;
    ~Wipe() {
      if (armed) secrets.wipe();
    }
  } wipeOnFailure{secrets};
  secrets = resolveSecretMaterial(settings.manifest, settings.databaseVariable,
                                  settings.environmentNames, standardInput);
  if (secrets.requestsSecretReuse) {
    corvel::RuntimeCLIProjectSecretReuseIntentV1 intent{
        .projectKey = result.binding.metadata.projectKey(),
        .localRecordId = binding.localRecordId,
        .controlPlaneAppId = binding.controlPlaneAppId,
        .runtimeApplicationId = binding.runtimeApplicationId,
        .environment = resume.environment};
    // The client empties the maps it sends; the material keeps its own values.
    CLISecretValues build;
    CLISecretValues runtime;
    for (const auto& [name, value] : secrets.buildValues) build.emplace(name, value.clone());
    for (const auto& [name, value] : secrets.runtimeValues) runtime.emplace(name, value.clone());
    const auto reuse =
        client.reuseProjectSecretReferences(intent, secrets.missingExternal, build, runtime);
    if (reuse.disposition == corvel::RuntimeCLIProjectSecretReuseDispositionV1::reused) {
      // The release identity is derived from the references, so both are replaced together. The
      // draft below takes these references.
      secrets.references = reuse.references;
      secrets.releaseIdentity =
          TavrinCLIResultContract::secretReferenceReleaseIdentity(secrets.references);
    }
  }
  // Checked before the build phase opens, so no source is sealed for a deploy that lacks a value.
  if (!secrets.missingExternal.empty()) {
    throw CLIError("secret_stdin_required", "A manifest secret needs a value for this image build.",
                   "Pipe the required value, then retry the same deploy command.",
                   kExitInvalidInput);
  }
  phaseCompleted(TavrinCLIDeploymentPhase::inspect, settings.inspectStartedAt, settings.operationId,
                 mode, out);

  const auto buildStartedAt =
      phaseStarted(TavrinCLIDeploymentPhase::build, "Sealing source, building, and inspecting the image",
                   settings.operationId, mode, out, err);
  result.draft = deployPlanDraft(settings, result.workspaceId(), binding, result.current,
                                 secrets.references);
  // The preparation wipes the map it receives; the clone leaves the secret material whole for the
  // later phases.
  CLISecretValues build;
  for (const auto& [name, value] : secrets.buildValues) build.emplace(name, value.clone());
  result.artifact = prepareDeployArtifact(settings, result.draft,
                                          result.binding.metadata.projectKey(), result.current,
                                          build, client);
  // The build closes under the artifact's operation id, while the inspect phase closed under the
  // one from the settings.
  phaseCompleted(TavrinCLIDeploymentPhase::build, buildStartedAt, result.artifact.operationId, mode,
                 out);
  // Disarmed as the last step before returning: from here the caller holds the secrets and has to
  // wipe them.
  wipeOnFailure.armed = false;
  return result;
}

}  // namespace TavrinCLI
}  // namespace tavrin
