/*
 * Takes a deploy from its prepared artifact to the result envelope. finishDeploy picks one of two
 * roads: an unchanged release that is already published has its edge connection confirmed and its
 * privacy applied, while anything else gets an app record at the backend, a deployment through the
 * agent and then publication. Release and capsule names are derived from the artifact's id, so
 * both roads arrive at the same names for the same artifact. Failures of the agent call go through
 * deploymentFailureCLIError, and the build's secrets are wiped when finishDeploy ends, by return
 * or by exception.
 */
#include "cli/deploy/deploy_pipeline.h"

#include <utility>

#include "cli/clikit/catalogue.h"
#include "cli/controlcore/backend_client.h"
#include "cli/controlcore/runtime_cli_client.h"
#include "cli/deploy/app_dictionary.h"
#include "cli/deploy/deploy_events.h"
#include "cli/deploy/deploy_preparation.h"
#include "cli/deploy/publication.h"
#include "cli/deploy/result_contract.h"

namespace tavrin::TavrinCLI {

using corvel::Json;
using Phase = TavrinCLIDeploymentPhase;

namespace {

constexpr std::string_view kRunningMessage = "Running release, start, health, and activation";

// A plain 404 means the backend predates editable addresses; a structured one is its answer.
template <class Call>
auto addressCall(Call&& call) {
  try {
    return call();
  } catch (const BackendCLIClientError& error) {
    // The kind matters as much as the status: a 404 with a structured body has another kind and is
    // rethrown below with its own code intact.
    if (error.kind() == BackendCLIClientError::Kind::rejected && error.status() == 404) {
      throw CLIError::invalidInput(
          "This backend does not support editable addresses yet. Update the backend before "
          "using --address.");
    }
    throw;
  }
}

const std::string& expectedRuntimeApplicationId(const TavrinCLIDeployBuild& build) {
  // The id of the deployment that already runs wins; the binding's id serves a first deploy or a
  // record that carries none.
  if (build.current && build.current->runtimeApplicationId)
    return *build.current->runtimeApplicationId;
  return build.binding.binding.runtimeApplicationId;
}

Json unchangedRelease(const TavrinCLIDeploySettings& settings, const TavrinCLIDeployBuild& build,
                      RuntimeCLIClient& client, CLIOutputMode mode, std::ostream& out,
                      std::ostream& err) {
  const std::string& appId = build.binding.binding.controlPlaneAppId;
  // The route is read from deployedPlan and not from the artifact's own plan, because the release
  // went out under the derived capsule id.
  const auto routing = deployedPlan(build.artifact).identity.controlPlaneCapsuleId;
  if (!routing || routing->empty()) {
    throw CLIError("deployment_evidence_incomplete",
                   "The unchanged release is missing its signed route identity.",
                   "Retry this deployment with the current signed Tavrin runtime.", kExitTransient);
  }
  const auto status = awaitGatewayAttestation(client, appId, *routing);
  // The wait can end without an attestation, so its last answer is checked here, before the app's
  // privacy is touched.
  if (!TavrinCLIResultContract::gatewayAttests(status, appId, *routing)) {
    throw CLIError("gateway_attestation_missing",
                   "The unchanged release has no verified edge connection yet.",
                   "Retry the same deployment after the edge reconnects.", kExitTransient);
  }
  const auto& operationId = build.artifact.operationId;
  const auto started =
      phaseStarted(Phase::privacy, "Converging application privacy", operationId, mode, out, err);
  Json privacy = applyDeployPrivacy(settings.requestedPrivacy, settings.manifest, *build.backend,
                                    appId, settings.passwordDestination);
  phaseCompleted(Phase::privacy, started, operationId, mode, out);
  // The lookup may return no item; the record found during the build then describes the app in the
  // result.
  const auto items = currentAddressItems({*build.current}, client);
  Json data = appDictionary(items.empty() ? *build.current : items.front());
  data["privacy"] = std::move(privacy);
  return TavrinCLIResultV2::successEnvelope("deploy", "no_change", Phase::privacy, std::move(data),
                                            {});
}

CLIControlPlaneApp ownedAppRecord(const TavrinCLIDeploySettings& settings,
                                  const TavrinCLIDeployBuild& build, CLIOutputMode mode,
                                  std::ostream& err) {
  if (mode == CLIOutputMode::text) progress("Creating the owned app record", err);
  // A password is set by the privacy phase; until then the app stays private.
  const std::string accessMode =
      settings.effectivePrivacy == "password" ? std::string("private") : settings.backendAccessMode;
  const std::string& appId = build.binding.binding.controlPlaneAppId;
  auto app = build.backend->createApp(appId, build.workspaceId(), build.token.deviceId,
                                      settings.appName, accessMode, settings.addressSlug);
  // Compares the backend's answer with what was sent before anything is deployed, so a record with
  // another id, workspace, name or address stops the deploy here.
  requireBoundAppIdentity(app, appId, build.workspaceId(), settings.appName, settings.addressSlug);
  return app;
}

Json deployRelease(const TavrinCLIDeploySettings& settings, TavrinCLIDeployBuild& build,
                   RuntimeCLIClient& client, CLIOutputMode mode, std::ostream& out,
                   std::ostream& err) {
  const auto& binding = build.binding.binding;
  corvel::RuntimePlanV2 plan{.schema = std::string(corvel::RuntimePlanV2::schemaIdentifier),
                             .basePlan = deployedPlan(build.artifact),
                             .databaseAttachments = {}};
  // Runs before the key is derived and outside the try below, so an invalid plan leaves with its
  // own error and without failure data.
  plan.validate();
  const std::string key = deploymentIdempotencyKey(plan);
  const std::string releaseId = plan.basePlan.identity.releaseId;

  const auto& operationId = build.artifact.operationId;
  std::vector<std::pair<Phase, corvel::Timestamp>> phases;
  // One agent call covers all of these phases, so they are announced together before it and closed
  // together after it. Each elapsed time therefore spans the whole call, not the phase's own
  // share.
  for (const Phase phase : deploymentPhases(settings.releaseTask.has_value())) {
    phases.emplace_back(phase, phaseStarted(phase, kRunningMessage, operationId, mode, out, err));
  }

  corvel::RuntimeDeployPlanV2Result deployed;
  try {
    // The client empties the maps it sends; the material keeps its own until the clean-up.
    CLISecretValues buildValues;
    CLISecretValues runtimeValues;
    for (const auto& [name, value] : build.secrets.buildValues)
      buildValues.emplace(name, value.clone());
    for (const auto& [name, value] : build.secrets.runtimeValues) {
      runtimeValues.emplace(name, value.clone());
    }
    deployed = client.deployPlan(plan, key, settings.projectURL, buildValues, runtimeValues,
                                 corvel::RuntimeDeployPlanV2ActivationMode::reusePreparedArtifact,
                                 build.artifact.preparedArtifactId);
    // Checked inside the try, so a reply that does not fit the plan is reported in the same way as
    // a failed deployment.
    deployed.validate(plan);
  } catch (...) {
    throw deploymentFailureCLIError(std::current_exception(), [&](const std::exception* error) {
      return deploymentFailureData(binding.controlPlaneAppId, settings.appName,
                                   binding.runtimeApplicationId, build.current, releaseId, error);
    });
  }
  // Reached only after success: when the call fails, the started events have no completed
  // counterpart. The completed events carry the agent's operation id, the started ones the
  // artifact's.
  for (const auto& [phase, startedAt] : phases) {
    phaseCompleted(phase, startedAt, deployed.base.operationId, mode, out);
  }

  TavrinCLIPublicationInputs inputs;
  inputs.projectURL = settings.projectURL;
  inputs.name = settings.appName;
  inputs.appId = binding.controlPlaneAppId;
  inputs.runtimeApplicationId = expectedRuntimeApplicationId(build);
  inputs.releaseId = releaseId;
  // Moved only at this point, since the loop above still reads the operation id from it.
  inputs.deployed = std::move(deployed.base);
  // The hash of the base plan, to go with the base result moved in above; the idempotency key
  // comes from the hash of the whole version-2 plan.
  inputs.expectedPlanHash = plan.basePlan.planHash();
  inputs.existing = build.current;
  inputs.initialPrivacy = settings.effectivePrivacy;
  inputs.requestedPrivacy = settings.requestedPrivacy;
  inputs.manifest = settings.manifest;
  inputs.passwordDestination = settings.passwordDestination;
  inputs.outputMode = mode;
  return publishDeployment(inputs, *build.backend, client, build.token);
}

}  // namespace

void preflightDeployAddress(const BackendCLIClient& backend, std::string_view orgId,
                            std::string_view appId, std::string_view slug,
                            bool hasCurrentDeployment) {
  const auto availability =
      addressCall([&] { return backend.preflightManagedAddress(orgId, appId, slug); });
  if (!availability.available) {
    throw CLIError::invalidInput(
        "That address is taken. Choose another --address; no app was created.");
  }
  // A first deploy has no address to compare with, so availability alone decides.
  if (!hasCurrentDeployment) return;
  const auto current = addressCall([&] { return backend.managedAddress(appId); }).slug();
  if (!current || *current != slug) {
    throw CLIError::invalidInput(
        "Use tavrin address set APP SLUG to change an existing app's address.");
  }
}

void requireBoundAppIdentity(const CLIControlPlaneApp& app, std::string_view appId,
                             std::string_view orgId, std::string_view displayName,
                             const std::optional<std::string>& slug) {
  // The added dot makes the whole first label count: "shop" accepts "shop.devcloud.test" but not
  // "shopx.devcloud.test". Without a slug, the host name is not looked at.
  const bool hostnameMatches =
      !slug || (app.managedHostname && app.managedHostname->starts_with(*slug + "."));
  if (app.id != appId || app.orgId != orgId || app.name != displayName || !hostnameMatches) {
    throw CLIError("control_plane_identity_mismatch", "Tavrin refused a mismatched app identity.",
                   std::nullopt, kExitFailed);
  }
}

corvel::RuntimePlanV1 deployedPlan(const corvel::RuntimePreparedArtifactV2& artifact) {
  corvel::RuntimePlanV1 plan = artifact.plan;
  plan.identity.releaseId = "release-cli-" + digest(artifact.preparedArtifactId).substr(0, 32);
  // Built from the release set on the line above, so the order matters: "release-cli-" and 32
  // digits become "capsule-release-cli-" and the same 32 digits.
  plan.identity.controlPlaneCapsuleId = "capsule-" + plan.identity.releaseId;
  return plan;
}

std::string deploymentIdempotencyKey(const corvel::RuntimePlanV2& plan) {
  // Position 7 skips the "sha256:" in front of the digits; the 10-character prefix and 48 digits
  // make a key of 58 characters.
  return "deploy-v2-" + plan.planHash().substr(7, 48);
}

std::vector<TavrinCLIDeploymentPhase> deploymentPhases(bool hasReleaseTask) {
  if (hasReleaseTask) return {Phase::release, Phase::start, Phase::health};
  return {Phase::start, Phase::health};
}

CLIError deploymentFailureCLIError(std::exception_ptr error,
                                   const std::function<Json(const std::exception*)>& failureData) {
  // Rethrowing lets the handlers choose by type. CLIError and DomainError are std::exceptions too,
  // so their handlers must stay ahead of the general one.
  try {
    std::rethrow_exception(error);
  } catch (const CLIError& cliError) {
    // A copy keeps the code, exit code, suggestion and retry override; only empty data is filled
    // in.
    CLIError kept = cliError;
    if (kept.data.empty()) kept.data = failureData(&cliError);
    return kept;
  } catch (const corvel::DomainError& domain) {
    CLIError converted = deploymentCLIError(error, runtimeDeploymentPhase(domain));
    converted.data = failureData(&domain);
    return converted;
  } catch (const std::exception& other) {
    // No operation stage to read: charged to the start, as an agent error without one is.
    CLIError converted = deploymentCLIError(error, Phase::start);
    converted.data = failureData(&other);
    return converted;
  } catch (...) {
    CLIError converted = deploymentCLIError(error, Phase::start);
    // The thrown object is not a std::exception here, so the callback has to accept a null
    // pointer.
    converted.data = failureData(nullptr);
    return converted;
  }
}

Json finishDeploy(const TavrinCLIDeploySettings& settings, TavrinCLIDeployBuild& build,
                  RuntimeCLIClient& client, CLIOutputMode mode, std::ostream& out,
                  std::ostream& err) {
  // The destructor does the wiping, so it also runs when either road throws. It holds a reference
  // to the caller's build, whose secrets are gone afterwards: a second finishDeploy needs a fresh
  // build.
  struct Wipe {
    CLISecretMaterial& secrets;
    ~Wipe() { secrets.wipe(); }
  } wipe{build.secrets};

  // A requested database always takes the long road (the reservation and the database phase
  // belong to it; this build refuses databases before it gets here).
  if (!settings.databaseEngine && build.current &&
      TavrinCLIDeploymentPreparationContract::isPublishedNoChange(*build.current,
                                                                  build.artifact.plan)) {
    return unchangedRelease(settings, build, client, mode, out, err);
  }
  // The record has to exist before a release is deployed and published under its id, and it stays
  // in place if the deployment then fails.
  ownedAppRecord(settings, build, mode, err);
  return deployRelease(settings, build, client, mode, out, err);
}

Json runDeploy(const TavrinCLIDeploySettings& settings, RuntimeCLIClient& client,
               CLIOutputMode mode, std::ostream& out, std::ostream& err, int standardInput) {
  TavrinCLIDeployBuild build = deployThroughBuild(settings, client, mode, out, err, standardInput);
  return finishDeploy(settings, build, client, mode, out, err);
}

}  // namespace tavrin::TavrinCLI
