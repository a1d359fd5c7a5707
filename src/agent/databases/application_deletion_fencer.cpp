/*
 * Deletes an application in two phases: the journal first records the intent and hands back the
 * provider instance ids, then Docker is brought in line with that evidence. A new request and the
 * recovery after a restart share one execution path, which lists the deployments, refuses unknown
 * active ones, deletes, lists again to prove the result and finally clears images. The journal
 * intent is completed only after that path returns, so a throw anywhere before leaves work that
 * can be run again. Repeating it is harmless because deployments already gone are simply absent
 * from the list.
 */
#include "agent/databases/application_deletion_fencer.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

#include "agent/control_plane/journal_gateway_adapter.h"
#include "agent/docker/docker_command.h"
#include "agent/docker/docker_foundation.h"
#include "agent/docker/docker_ownership.h"
#include "agent/journal/journal_open.h"
#include "platform/log/log.h"
#include "shared/agent/app_lifecycle.h"
#include "shared/agent/deployment_history.h"

namespace tavrin {
namespace {

using Fault = RuntimeDatabaseApplicationDeletionFencerV2Error;
using corvel::RuntimeDeploymentSummary;

// A deployment without an application id belongs to no application, so only its provider instance
// can bring it into a deletion.
bool belongsTo(const RuntimeDeploymentSummary& deployment, const std::string& application) {
  return deployment.runtimeApplicationId && *deployment.runtimeApplicationId == application;
}

// Exact match on two states; any other, such as "running" or an unfamiliar one, counts as possibly
// active.
bool isInactive(const std::string& state) { return state == "exited" || state == "dead"; }

// Wider than isInactive by "retired": such a deployment passes the checks before and after the
// deletion, yet is not picked up as a leftover to delete.
bool isSettled(const std::string& state) { return state == "retired" || isInactive(state); }

// The application's deployments and those of its fenced provider instances, newest first.
std::vector<RuntimeDeploymentSummary> deletionList(DockerRuntimeController& controller,
                                                   const std::string& application,
                                                   const std::set<std::string>& fenced) {
  return controller.applicationDeletionDeployments(application, fenced).items;
}

// Before acting: a container of the application that the journal does not name must be one
// that no longer runs.
void requireKnownIdentity(const std::vector<RuntimeDeploymentSummary>& list,
                          const std::string& application, const std::set<std::string>& fenced) {
  // With fenced {A} and the application's deployments A running, B exited and C running, A and B
  // pass and C throws. Fenced ones may be in any state here, since they are about to be deleted.
  for (const auto& deployment : list) {
    if (belongsTo(deployment, application) && !fenced.contains(deployment.providerInstance) &&
        !isSettled(deployment.state)) {
      throw Fault::executionIdentityDrift();
    }
  }
}

// After the delete step: nothing fenced is left, and nothing else of the application runs.
void requireRemoved(const std::vector<RuntimeDeploymentSummary>& list,
                    const std::string& application, const std::set<std::string>& fenced) {
  for (const auto& deployment : list) {
    // Stricter than the check below: a fenced deployment still listed is an error even if it has
    // exited, whatever application id it carries.
    if (fenced.contains(deployment.providerInstance)) throw Fault::executionStillActive();
    if (belongsTo(deployment, application) && !isSettled(deployment.state)) {
      throw Fault::executionStillActive();
    }
  }
}


// Images of the application that no deployment names any more (a prepared artifact that never
// became a release): the agent's own, by their ownership labels. Best effort: an image that
// stays takes no data with it, and the deletion stands.
void removeApplicationImages(const DockerCommandRunner& docker,
                             const std::string& runtimeApplicationId) {
  using namespace std::chrono_literals;
  // One try spans the listing and all removals, so the first CorvelError ends the cleanup and is
  // only logged. Exceptions of other types still reach the caller.
  try {
    // Docker requires both label filters to match, which keeps other applications' images and
    // images not labelled by the agent out of the list. The quiet, untruncated output is one full
    // image id per line.
    const std::string listed = dockerOutputText(
        docker
            .runDockerChecked({"image", "ls", "--quiet", "--no-trunc", "--filter",
                               "label=" + std::string(DockerOwnershipLabels::kOwner) + "=" +
                                   std::string(DockerOwnershipLabels::kOwnerValue),
                               "--filter",
                               "label=" + std::string(DockerOwnershipLabels::kAppId) + "=" +
                                   runtimeApplicationId},
                              30s)
            .standardOutput);
    // An image with several tags is listed once per tag; the set makes sure each id is removed
    // once.
    std::set<std::string> images;
    std::size_t start = 0;
    // Splits on newlines and skips empty lines; a last line without a newline ends at the text's
    // size. For "a\n\nb" the start moves 0, 2, 3, 5 and the set receives a and b.
    while (start < listed.size()) {
      std::size_t end = listed.find('\n', start);
      if (end == std::string::npos) end = listed.size();
      if (end > start) images.insert(listed.substr(start, end - start));
      start = end + 1;
    }
    for (const auto& image : images) {
      docker.removeDockerObject({"image", "rm", "--force", "--", image},
                                DockerMissingMarkers::kImage);
    }
  } catch (const corvel::CorvelError& error) {
    corvel::log::logger("com.fennbrook.corvel.runtime-agent", "databases")
        ->warn("images of deleted application {} stay: {} {}", runtimeApplicationId,
               error.message(), error.failureReason().value_or(""));
  }
}
}  // namespace

JournalRuntimeDatabaseApplicationDeletionFencerV2::
    JournalRuntimeDatabaseApplicationDeletionFencerV2(RuntimeStateJournal& journal,
                                                      JournalRuntimePlanGatewayAdapter& gateway,
                                                      DockerRuntimeController& controller,
                                                      std::exception_ptr connectorsUnavailable)
    : journal_(journal),
      gateway_(gateway),
      controller_(controller),
      connectorsUnavailable_(std::move(connectorsUnavailable)) {}

bool JournalRuntimeDatabaseApplicationDeletionFencerV2::
    deploymentIsInactiveHistoricalCleanupCandidate(const RuntimeDeploymentSummary& deployment,
                                                   const std::string& runtimeApplicationId,
                                                   const std::set<std::string>& expectedProviders) {
  // Fenced instances are excluded because the deletion takes them in any state; this test only
  // admits extra ones, which must have stopped.
  return belongsTo(deployment, runtimeApplicationId) &&
         !expectedProviders.contains(deployment.providerInstance) && isInactive(deployment.state);
}

corvel::RuntimeApplicationDeletionResultV2
JournalRuntimeDatabaseApplicationDeletionFencerV2::deleteApplicationV2(
    const corvel::RuntimeApplicationDeletionRequestV2& request) {
  // Must come before the journal call, so that a malformed request leaves no intent behind.
  request.validate();
  const RuntimeDirectApplicationDeletionPreparationV2 preparation =
      journal_.beginDirectApplicationDeletionV2(request);
  const RuntimeDatabaseApplicationDeletionFenceEvidenceV2* evidence = preparation.evidence();
  if (evidence == nullptr) {
    return {.runtimeApplicationId = request.runtimeApplicationId,
            .disposition = corvel::RuntimeApplicationDeletionDispositionV2::requiresDatabaseDetach,
            .deletedProviderInstanceIds = {}};
  }
  // From here on the intent is recorded: an error leaves it pending for a later attempt.
  deleteApplicationExecutionV2(evidence->runtimeApplicationId, evidence->providerInstanceIds,
                               evidence->activeDatabasePlanContext);
  // Runs after the containers are gone and before the intent is completed: if it throws, the
  // intent stays pending and a repeated request reconciles again.
  gateway_.reconcile(gateway_.desiredBindings(), /*restartFromJournalOnFailure=*/false);
  journal_.finishDirectApplicationDeletionV2(evidence->runtimeApplicationId);
  // The ids are the journal's evidence, not a tally of removals: an instance whose container had
  // already vanished is included, while a deleted leftover is not.
  return {.runtimeApplicationId = evidence->runtimeApplicationId,
          .disposition = corvel::RuntimeApplicationDeletionDispositionV2::deleted,
          .deletedProviderInstanceIds = evidence->providerInstanceIds};
}

void JournalRuntimeDatabaseApplicationDeletionFencerV2::deleteApplicationExecutionV2(
    const std::string& runtimeApplicationId, const std::vector<std::string>& providerInstanceIds,
    const std::optional<RuntimeDatabasePlanActivationContextV2>& activeDatabasePlanContext) {
  const RuntimeDatabaseApplicationDeletionRecoveryCandidateV2 candidate{
      runtimeApplicationId, providerInstanceIds, activeDatabasePlanContext};
  // The request path gets the same candidate validation that recovery applies to its whole set.
  candidate.validate();
  // An active plan with attachments has connectors to retire: that is the detach road's work.
  if (activeDatabasePlanContext && !activeDatabasePlanContext->plan.databaseAttachments.empty()) {
    throw Fault::executionIdentityDrift();
  }

  // Built once and used for the listing, both checks and the selection, so all of them judge by
  // the same evidence.
  const std::set<std::string> fenced(providerInstanceIds.begin(), providerInstanceIds.end());
  const std::vector<RuntimeDeploymentSummary> list =
      deletionList(controller_, runtimeApplicationId, fenced);
  // Has to finish before the loop: one unknown active deployment must stop the deletion while
  // every container is still in place.
  requireKnownIdentity(list, runtimeApplicationId, fenced);

  // No stop step: deleting a deployment removes its container.
  for (const auto& deployment : list) {
    // What is skipped is neither fenced nor an exited or dead leftover of this application, for
    // example a "retired" one.
    if (!fenced.contains(deployment.providerInstance) &&
        !deploymentIsInactiveHistoricalCleanupCandidate(deployment, runtimeApplicationId, fenced)) {
      continue;
    }
    const corvel::RuntimeAppOperationResult deleted =
        controller_.deleteDeployment({.providerInstance = deployment.providerInstance});
    // The answer must name the instance that was asked for and report it deleted; anything else
    // stops before further deployments are touched.
    if (deleted.deployment.providerInstance != deployment.providerInstance ||
        deleted.deployment.state != "deleted") {
      throw Fault::executionIdentityDrift();
    }
  }
  // Lists afresh instead of trusting the individual answers, which also catches a deployment that
  // appeared during the loop.
  requireRemoved(deletionList(controller_, runtimeApplicationId, fenced), runtimeApplicationId,
                 fenced);
  // Comes last, once the containers are proven gone, and its Docker errors no longer affect the
  // outcome.
  removeApplicationImages(controller_.docker(), runtimeApplicationId);
}

void JournalRuntimeDatabaseApplicationDeletionFencerV2::prepareApplicationForDatabaseDetachV2(
    const corvel::RuntimeDatabaseResourceSpecV2&, const corvel::RuntimeDatabaseAttachmentV2&,
    const std::string&) {
  throwConnectorsUnavailable();
}

void JournalRuntimeDatabaseApplicationDeletionFencerV2::finalizeApplicationDeletionIfReadyV2(
    const corvel::RuntimeDatabaseResourceSpecV2&, const corvel::RuntimeDatabaseAttachmentV2&,
    const std::string&) {
  throwConnectorsUnavailable();
}

std::uint16_t
JournalRuntimeDatabaseApplicationDeletionFencerV2::recoverApplicationDeletionFencesV2() {
  const auto direct = journal_.directApplicationDeletionRecoveryCandidatesV2();
  const auto fenced = journal_.applicationDeletionRecoveryCandidatesV2();

  // The whole set is checked before anything is touched.
  const auto byApplication = [](const auto& a, const auto& b) {
    return a.runtimeApplicationId < b.runtimeApplicationId;
  };
  // Sorting alone lets equal neighbours through; the set below catches those.
  if (!std::is_sorted(direct.begin(), direct.end(), byApplication) ||
      !std::is_sorted(fenced.begin(), fenced.end(), byApplication)) {
    throw Fault::executionIdentityDrift();
  }
  std::set<std::string> applications;
  // One set covers both lists, so an application may appear only once overall: direct [a, b] with
  // fenced [b] fails on the second b.
  for (const auto* candidates : {&direct, &fenced}) {
    for (const auto& candidate : *candidates) {
      if (!applications.insert(candidate.runtimeApplicationId).second) {
        throw Fault::executionIdentityDrift();
      }
      try {
        candidate.validate();
      } catch (...) {
        // Whatever validation throws becomes the same fault, so callers see one error for an
        // inconsistent candidate set.
        throw Fault::executionIdentityDrift();
      }
    }
  }
  // Guards the cast at the end: 65535 candidates fit, while 65536 would wrap to 0 and read as
  // nothing to recover.
  if (applications.size() > std::numeric_limits<std::uint16_t>::max()) {
    throw Fault::executionIdentityDrift();
  }
  if (applications.empty()) return 0;

  for (const auto& candidate : direct) {
    deleteApplicationExecutionV2(candidate.runtimeApplicationId, candidate.providerInstanceIds,
                                 candidate.activeDatabasePlanContext);
    // Completed one by one, so a failure on a later candidate does not reopen the earlier ones.
    journal_.finishDirectApplicationDeletionV2(candidate.runtimeApplicationId);
  }
  // A fence behind a detach operation is re-established with its connectors retired.
  if (!fenced.empty()) throwConnectorsUnavailable();
  // Reached only without fenced candidates, so the count equals the number of direct deletions
  // just finished.
  return static_cast<std::uint16_t>(applications.size());
}

void JournalRuntimeDatabaseApplicationDeletionFencerV2::throwConnectorsUnavailable() const {
  // Rethrowing a null exception_ptr is undefined behaviour, hence the test; the logic_error below
  // keeps the noreturn promise when no cause was supplied.
  if (connectorsUnavailable_) std::rethrow_exception(connectorsUnavailable_);
  throw std::logic_error("the database connectors are missing without an error");
}

}  // namespace tavrin
