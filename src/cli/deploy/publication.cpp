/*
 * Takes a release that the agent already runs to a public address and then settles who may open
 * it. publishDeployment drives the steps in a fixed order: evidence check, route, publication
 * link, gateway attestation, privacy. Link, password and privacy requests carry keys derived from
 * their inputs, so a repeated deploy that finds the same state sends the same key. Errors from the
 * route step onward go through publicationCLIError, which fills in failure data and decides
 * whether a retry is offered.
 */
#include "cli/deploy/publication.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <thread>

#include "cli/clikit/catalogue.h"
#include "cli/clikit/envelopes.h"
#include "cli/clikit/grammar.h"
#include "cli/controlcore/backend_client.h"
#include "cli/controlcore/result_envelope.h"
#include "cli/controlcore/runtime_cli_client.h"
#include "cli/deploy/deploy_events.h"
#include "cli/deploy/result_contract.h"
#include "shared/foundation/iso8601.h"
#include "shared/foundation/url.h"
#include "shared/plan/operation_requests.h"

namespace tavrin::TavrinCLI {

using corvel::Json;
using corvel::RuntimeDeploymentSummary;
using Phase = TavrinCLIDeploymentPhase;

// Without an existing record the app counts as "unpublished" and its url and release_id are null.
// The fields taken from `error` are added on top and may replace the attempted release id.
Json deploymentFailureData(std::string_view appId, std::string_view name,
                           std::string_view runtimeApplicationId,
                           const std::optional<RuntimeDeploymentSummary>& existing,
                           const std::optional<std::string>& attemptedReleaseId,
                           const std::exception* error) {
  Json data{
      {"id", std::string(appId)},
      {"name", std::string(name)},
      {"runtime_application_id", std::string(runtimeApplicationId)},
      {"status", existing ? existing->state : std::string("unpublished")},
      {"url", existing ? jsonValue(existing->publicURL) : Json(nullptr)},
      {"release_id", existing ? jsonValue(existing->releaseId) : Json(nullptr)},
      {"attempted_release_id", jsonValue(attemptedReleaseId)},
      {"database", nullptr},
  };
  if (error == nullptr) return data;
  // Only a DomainError carries user info. Any other exception type leaves the basic fields as they
  // are.
  if (const auto* domain = dynamic_cast<const corvel::DomainError*>(error)) {
    if (auto value = domain->stringValue("operation_id")) data["operation_id"] = *value;
    if (auto value = domain->stringValue("operation_checkpoint")) {
      data["operation_checkpoint"] = *value;
    }
    // This replaces the attempted id only; `release_id` stays the one from the existing record.
    if (auto value = domain->stringValue("release_id")) data["attempted_release_id"] = *value;
    if (auto task = TavrinCLIResultContract::releaseTaskFailureData(domain->userInfo())) {
      data["release_task"] = std::move(*task);
    }
  }
  return data;
}

Json activeDeploymentFailureData(std::string_view appId, std::string_view name,
                                 std::string_view runtimeApplicationId,
                                 std::string_view releaseId,
                                 const corvel::RuntimeDeployPlanV1Result& deployed,
                                 const std::optional<RuntimeDeploymentSummary>& existing) {
  // Starts from the existing record and overwrites what the new deployment changed. If r1 was
  // recorded and r2 now runs, both release_id and attempted_release_id end as r2, while url is
  // still the recorded one, or null.
  Json data = deploymentFailureData(appId, name, runtimeApplicationId, existing,
                                    std::string(releaseId), nullptr);
  data["status"] = "running";
  data["release_id"] = std::string(releaseId);
  data["local_url"] = deployed.localURL;
  data["operation_id"] = deployed.operationId;
  return data;
}

Json privacyDictionary(const CLIAppAccessPolicy& policy) {
  return Json{
      {"app_id", policy.appId},
      {"access_mode", policy.accessMode},
      {"access_epoch", policy.accessEpoch},
      {"can_manage", policy.canManage},
      {"password_configured", policy.passwordConfigured},
      {"password_updated_at",
       policy.passwordUpdatedAt ? Json(corvel::CorvelISO8601::format(*policy.passwordUpdatedAt))
                                : Json(nullptr)},
  };
}

std::optional<CLIAppPassword> establishPasswordAccess(std::string_view appId,
                                                      const CLIAppAccessPolicy& current,
                                                      const BackendCLIClient& backend) {
  // A password already in force means an earlier deploy may have generated it, so the backend is
  // asked only to replay that one and not to make another.
  const bool replayOnly = current.accessMode == "password" && current.passwordConfigured;
  // Rebuilds the epoch the earlier request was keyed on, counting on a rotation to raise it by
  // one. A first deploy at epoch 4 uses 4; if the policy is then at 5 with a password, the next
  // deploy computes 5 - 1 = 4 and so sends the same key.
  const std::int64_t expected = replayOnly ? current.accessEpoch - 1 : current.accessEpoch;
  // Epochs start at 1 here. A configured password at epoch 1 would give 0, which no earlier
  // request can have used.
  if (expected < 1) {
    throw CLIError("access_policy_invalid", "Tavrin returned an invalid app access generation.",
                   "Refresh the app and retry.", kExitTransient);
  }
  std::string keyText(appId);
  // The zero byte keeps the two parts apart; without it "app1" with 2 and "app" with 12 would give
  // the same key.
  keyText.push_back('\0');
  keyText += std::to_string(expected);
  const std::string key = "cli-password-" + digest(keyText);
  try {
    return backend.rotatePassword(appId, key, expected, replayOnly);
  } catch (const BackendCLIClientError& error) {
    // Only this one rejection, and only for a replay, means that there is no password to show
    // again. The absent result tells applyDeployPrivacy to keep the current policy; every other
    // error goes on to the caller.
    if (replayOnly && error.kind() == BackendCLIClientError::Kind::structuredRejected &&
        error.detail() && error.detail()->code == "password_replay_unavailable") {
      return std::nullopt;
    }
    throw;
  }
}

void writeGeneratedPassword(std::string_view password,
                            const std::optional<CLIPasswordDestination>& destination) {
  if (!destination) {
    throw CLIError("secure_password_output_required",
                   "Tavrin generated a password but has no approved output destination.",
                   "Retry with --password-fd 3.", kExitInvalidInput);
  }
  if (destination->kind == CLIPasswordDestination::Kind::standardError) {
    std::cerr << "Generated app password: " << password << '\n';
    std::cerr.flush();
    return;
  }
  std::string line(password);
  line.push_back('\n');
  ssize_t written = -1;
  // Only an interrupted write is repeated. A short write is not continued but counts as a failure:
  // a 20-character password needs all 21 bytes, newline included, in one call.
  do {
    written = ::write(destination->descriptor, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  const bool complete = written == static_cast<ssize_t>(line.size());
  std::fill(line.begin(), line.end(), '\0');
  if (!complete) {
    // The backend generated the password already; the next deploy replays it.
    throw CLIError("password_output_failed",
                   "Tavrin could not write the generated password to --password-fd.",
                   "Retry the same tavrin deploy command with a writable --password-fd.",
                   kExitFailed);
  }
}

Json applyDeployPrivacy(const std::optional<std::string>& privacy,
                        const std::optional<TavrinManifest>& manifest,
                        const BackendCLIClient& backend, std::string_view appId,
                        const std::optional<CLIPasswordDestination>& destination) {
  (void)manifest;  // people and workspace privacy never reach deploy
  // Read before any change, because the password path needs the current mode and epoch and the
  // other modes need them for the comparison and the key.
  const CLIAppAccessPolicy current = backend.privacy(appId);
  if (!privacy) return privacyDictionary(current);
  if (*privacy == "password") {
    const std::optional<CLIAppPassword> password =
        establishPasswordAccess(appId, current, backend);
    // The earlier password still holds and nothing was changed, so the policy read above is still
    // the right answer.
    if (!password) return privacyDictionary(current);
    // Written before the new policy is returned, so a failed write surfaces as an error instead of
    // a success whose password nobody saw.
    writeGeneratedPassword(password->generatedPassword.reveal(), destination);
    return privacyDictionary(password->accessPolicy);
  }
  const std::string mode = backendAccessMode(*privacy);
  // No request is sent when the mode already matches, so repeating a finished deploy leaves the
  // policy alone.
  if (mode == current.accessMode) return privacyDictionary(current);
  std::string keyText(appId);
  keyText.push_back('\0');
  keyText += mode;
  keyText.push_back('\0');
  // The epoch separates later changes to the same mode: going public at epoch 3 and again at epoch
  // 5 uses two keys, while a retry at epoch 3 repeats the first.
  keyText += std::to_string(current.accessEpoch);
  return privacyDictionary(
      backend.setPrivacy(appId, mode, "cli-deploy-privacy-" + digest(keyText)));
}

corvel::RuntimeGatewayStatus awaitGatewayAttestation(RuntimeCLIClient& client,
                                                     std::string_view appId,
                                                     std::string_view routingReleaseId,
                                                     std::chrono::milliseconds interval) {
  corvel::RuntimeGatewayStatus status = client.reconcileGateway();
  if (TavrinCLIResultContract::gatewayAttests(status, appId, routingReleaseId)) return status;
  // One read came before the loop, so attempts 1 to 9 make ten reads with nine sleeps between
  // them, at most 4.5 seconds of sleeping at the default interval. There is no sleep after the
  // last read.
  for (int attempt = 1;; ++attempt) {
    std::this_thread::sleep_for(interval);
    status = client.reconcileGateway();
    if (TavrinCLIResultContract::gatewayAttests(status, appId, routingReleaseId) ||
        attempt == kAttestationReads - 1) {
      // Reached both on success and when the reads run out, so the caller has to test the status
      // again.
      return status;
    }
  }
}

// The route request and the attestation check must use the same identifier, so both get it from
// here.
std::string capsuleIdentifier(std::string_view releaseId) {
  return "capsule-" + std::string(releaseId);
}

std::string publicationLinkKey(std::string_view releaseId, std::string_view routeId,
                               std::string_view publicURL) {
  // Depends only on these three values, so a retry repeats the key, while a new route or hostname
  // gives a fresh one.
  return "link-" + digest(std::string(releaseId) + "|" + std::string(routeId) + "|" +
                          std::string(publicURL));
}

CLIError publicationCLIError(std::exception_ptr error, const Json& failureData,
                             const std::filesystem::path& projectURL,
                             std::string_view initialPrivacy) {
  const std::string projectPath = projectURL.string();
  try {
    // Rethrown so that the handlers can sort it by type; they are tried from top to bottom, so a
    // CLIError must be caught before the general case.
    std::rethrow_exception(error);
  } catch (const CLIError& cliError) {
    CLIError kept = cliError;
    // Errors raised without data, such as those of writeGeneratedPassword, get the deployment's.
    // Those raised with their own, such as an invalid hostname, keep it.
    if (kept.data.empty()) kept.data = failureData;
    return kept;
  } catch (const std::exception& other) {
    using Kind = TavrinCLIResultContract::DeployPublicationRecovery::Kind;
    const auto recovery = TavrinCLIResultContract::deployPublicationRecovery(
        other, projectPath, initialPrivacy, std::nullopt);
    const auto* corvelError = dynamic_cast<const corvel::CorvelError*>(&other);
    const std::optional<std::string> reason =
        corvelError ? corvelError->failureReason() : std::nullopt;
    // Checked first, because repeating the deploy cannot help until the user has signed in again.
    // That is why the error is marked as not retryable.
    if (recovery.kind == Kind::signInRequired) {
      CLIError signIn("cli_setup_required",
                      "Tavrin could not finish publication because this Mac's backend session "
                      "is no longer authorized.",
                      recovery.text, kExitNotAuthorised, failureData, reason);
      signIn.retryableOverride = false;
      return signIn;
    }
    const std::string code = TavrinCLI::stableErrorCode(other);
    CLIError converted(code, other.what(), std::nullopt, TavrinCLI::stableExitCode(other),
                       failureData, reason);
    // The recovery's own advice comes first. Failing that, the error code's retry mode decides,
    // and a code without normal retry is marked as not retryable and gets no suggestion.
    if (recovery.kind == Kind::retrySameDeploy) {
      converted.suggestion = recovery.text;
      converted.retryCommand = recovery.text;
      converted.retryableOverride = true;
    } else if (TavrinCLIResultContract::deployRetryMode(code) ==
               TavrinCLIResultContract::DeployRetryMode::normal) {
      converted.suggestion =
          TavrinCLIResultContract::deployRetryCommand(projectPath, initialPrivacy, std::nullopt);
      converted.retryCommand = converted.suggestion;
      converted.retryableOverride = true;
    } else {
      converted.retryableOverride = false;
    }
    return converted;
  } catch (...) {
    // Handles thrown values that are not standard exceptions, which have no message to read here.
    CLIError unknown = cliErrorFor(std::current_exception());
    if (unknown.data.empty()) unknown.data = failureData;
    return unknown;
  }
}

namespace {

// The deployment evidence must be exactly what the deploy asked for.
bool evidenceComplete(const TavrinCLIPublicationInputs& in) {
  const corvel::RuntimeDeployPlanV1Result& deployed = in.deployed;
  // The plan hash is compared only when one was expected. The control-plane app id is tested for
  // presence before it is read, and a passed inspection that still lists violation codes is
  // refused.
  return deployed.lifecycle == corvel::RuntimeDeploymentLifecycleV1::active &&
         (!in.expectedPlanHash || *in.expectedPlanHash == deployed.planHash) &&
         deployed.identities.controlPlaneAppId &&
         *deployed.identities.controlPlaneAppId == in.appId &&
         deployed.identities.runtimeApplicationId == in.runtimeApplicationId &&
         deployed.identities.releaseId == in.releaseId &&
         deployed.inspection.status == corvel::RuntimeInspectionStatusV1::passed &&
         deployed.inspection.violationCodes.empty();
}

}  // namespace

Json publishDeployment(const TavrinCLIPublicationInputs& in, const BackendCLIClient& backend,
                       RuntimeCLIClient& client, const corvel::RuntimeCLIAccessToken& token) {
  // Runs before any request and outside the try block, so nothing has been published yet and the
  // error goes out without the deployment's failure data.
  if (!evidenceComplete(in)) {
    CLIError refused("deployment_evidence_incomplete",
                     "Tavrin refused incomplete deployment evidence.", "Run: tavrin list",
                     kExitTransient);
    refused.retryableOverride = false;
    throw refused;
  }
  const std::string& operationId = in.deployed.operationId;
  // Called only on a failure. The evidence check has shown the release to be active, so it can
  // report "running" even when publication fails.
  const auto failureData = [&] {
    return activeDeploymentFailureData(in.appId, in.name, in.runtimeApplicationId, in.releaseId,
                                       in.deployed, in.existing);
  };
  const corvel::Timestamp publishStart =
      phaseStarted(Phase::publish, "Publishing the route", operationId, in.outputMode);
  try {
    const std::string capsule = capsuleIdentifier(in.releaseId);
    const CLIControlPlaneRoute route = backend.createDefaultRoute(in.appId, token.deviceId, capsule);
    const std::string publicURL = "https://" + route.hostname + "/";
    // Parsing the assembled address shows whether the hostname carried more than a host. A
    // hostname of "host/x" would give the path "/x/", and one with "user@" would give a user, and
    // both are refused.
    const std::optional<corvel::Url> parsed = corvel::parseUrl(publicURL);
    if (route.hostname.empty() || !parsed || parsed->host.empty() || parsed->path != "/" ||
        parsed->query || parsed->fragment || parsed->user) {
      CLIError invalid("invalid_public_url", "Tavrin returned an invalid public hostname.",
                       std::nullopt, kExitTransient, failureData());
      invalid.retryableOverride = false;
      throw invalid;
    }
    corvel::RuntimePublicationLinkRequestV1 link;
    link.idempotencyKey = publicationLinkKey(in.releaseId, route.id, publicURL);
    link.runtimeApplicationId = in.deployed.identities.runtimeApplicationId;
    link.releaseId = in.releaseId;
    link.routeBindingId = route.id;
    link.publicURL = publicURL;
    // Computed last because it covers the five fields set above; changing one of them afterwards
    // would leave the hash out of step with the request.
    link.requestHash = corvel::RuntimePublicationLinkRequestV1::makeRequestHash(
        link.idempotencyKey, link.runtimeApplicationId, link.releaseId, link.routeBindingId,
        link.publicURL);
    const corvel::RuntimeOperationStatusV1 linked = client.linkPublication(link);
    // Every state but succeeded ends here, including one that is still in progress. Repeating the
    // deploy sends the same link key as long as the release, route and address are unchanged.
    if (linked.state != corvel::RuntimeOperationStateV1::succeeded) {
      CLIError incomplete("publication_incomplete",
                          "The app is running locally, but publication did not finish.",
                          TavrinCLIResultContract::deployRetryCommand(
                              in.projectURL.string(), in.initialPrivacy, std::nullopt),
                          kExitTransient, failureData());
      incomplete.retryCommand = incomplete.suggestion;
      throw incomplete;
    }
    const corvel::RuntimeGatewayStatus status = awaitGatewayAttestation(client, in.appId, capsule);
    // The wait returns its last status even when the gateway never attested, so the result has to
    // be tested here.
    if (!TavrinCLIResultContract::gatewayAttests(status, in.appId, capsule)) {
      throw CLIError("gateway_attestation_missing",
                     "The release is active, but the gateway has not attested it yet.",
                     "Retry the same tavrin deploy command.", kExitTransient, failureData());
    }
    // Reported only after the attestation, so a failure in the route, link or wait leaves the
    // phase without a completion event.
    phaseCompleted(Phase::publish, publishStart, operationId, in.outputMode);
    const corvel::Timestamp privacyStart =
        phaseStarted(Phase::privacy, "Applying application privacy", operationId, in.outputMode);
    // Publication is finished by now. An error here still fails the deploy, but the route and link
    // stay in place.
    Json privacy = applyDeployPrivacy(in.requestedPrivacy, in.manifest, backend, in.appId,
                                      in.passwordDestination);
    phaseCompleted(Phase::privacy, privacyStart, operationId, in.outputMode);
    Json data{
        {"id", in.appId},
        {"name", in.name},
        {"status", "live"},
        {"url", publicURL},
        {"local_url", in.deployed.localURL},
        {"release_id", in.releaseId},
        {"operation_id", operationId},
        {"privacy", std::move(privacy)},
        {"database", nullptr},
    };
    return TavrinCLIResultV2::successEnvelope("deploy", "succeeded", Phase::privacy,
                                              std::move(data), {});
  } catch (...) {
    // The CLIErrors thrown above also pass through here and keep their own fields, while errors of
    // other types from the backend or the agent are converted.
    throw publicationCLIError(std::current_exception(), failureData(), in.projectURL,
                              in.initialPrivacy);
  }
}

}  // namespace tavrin::TavrinCLI
