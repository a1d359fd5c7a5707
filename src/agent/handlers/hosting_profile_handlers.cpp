// The account switch as the desktop application drives it: the hosting profile's status, park
// (the current profile's applications, databases, studio sessions and tunnel go offline and the
// backend is told this computer stops hosting for it), activation of the profile that becomes
// active, and its resume. The registry stores the switch and its phase durably, so a park that
// failed at any phase continues from there when it is called again.
#include <algorithm>
#include <set>

#include "agent/device/device_session_manager.h"
#include "agent/device/hosting_profile_registry.h"
#include "agent/docker/docker_foundation.h"
#include "agent/handlers/handler_frame.h"
#include "agent/handlers/handlers.h"
#include "agent/hosting/gateway_supervisor.h"
#include "agent/hosting/hosting_coordinator.h"
#include "agent/journal/journal_open.h"
#include "shared/agent/agent_errors.h"
#include "shared/agent/hosting_profile.h"
#include "shared/foundation/encoding.h"

namespace tavrin::handlers {
namespace {

namespace ipc = corvel::ipc;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;
using corvel::RuntimeAgentErrorCode;
using Identity = corvel::RuntimeHostingProfileIdentityRequest;
using Status = corvel::RuntimeHostingProfileStatus;
using Phase = corvel::RuntimeHostingProfileTransitionPhase;

// Being noreturn lets callers end a branch with it and return nothing afterwards, as the loop in
// resumePendingHostingProfileSwitch does. The reason slot can carry data, such as the joined
// blocker list of a refused park.
[[noreturn]] void invalidState(std::string message, std::optional<std::string> reason = {},
                               std::optional<std::string> recovery = {}) {
  throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidState, std::move(message),
                                    std::move(reason), std::move(recovery));
}

// A restarting application can be up again a moment later, so it does not count as offline. Both
// the proof at the end of a park and the check in resume use this wider test, while
// currentHostingResourceCounts counts "running" alone.
bool runsOrRestarts(const corvel::RuntimeDeploymentSummary& summary) {
  return summary.state == "running" || summary.state == "restarting";
}

std::vector<corvel::RuntimeDeploymentSummary> deploymentSummaries(
    const RuntimeAgentHandlerOwners& owners) {
  DockerRuntimeController& controller = owners.controller.get();
  return controller.deploymentSummaries(controller.loadAllRecords()).items;
}

// The managed databases that are wanted running and still exist.
std::vector<corvel::RuntimeDatabaseStatusV2> runningManagedDatabases(
    const RuntimeAgentHandlerOwners& owners) {
  std::vector<corvel::RuntimeDatabaseStatusV2> kept;
  for (auto& status : owners.journal.get().allDatabaseStatusesForHostingProfile()) {
    // The choice goes by the wanted state: a managed database that has crashed but should be
    // running is still kept, so a park stops it too. Databases of another mode are left alone.
    if (status.database.mode == corvel::RuntimeDatabaseModeV2::managed &&
        status.desiredState == corvel::RuntimeDatabaseDesiredStateV2::running &&
        status.observedState != corvel::RuntimeDatabaseObservedStateV2::deleted) {
      kept.push_back(std::move(status));
    }
  }
  return kept;
}

}  // namespace

// The pair is applications first, then databases. Both are the same integer type, so swapping them
// would compile unnoticed. Two running applications, one restarting and one managed database
// wanted running give {2, 1}.
std::pair<std::int64_t, std::int64_t> currentHostingResourceCounts(
    const RuntimeAgentHandlerOwners& owners) {
  const auto summaries = deploymentSummaries(owners);
  const auto apps = std::count_if(summaries.begin(), summaries.end(), [](const auto& summary) {
    return summary.state == "running";
  });
  return {static_cast<std::int64_t>(apps),
          static_cast<std::int64_t>(runningManagedDatabases(owners).size())};
}

// The registry is first asked for an answer that needs no counts. Only when it has none are the
// deployments and databases counted, which means loading every record. Both questions use one
// credential snapshot, so they cannot judge different sessions.
Status hostingProfileStatus(const RuntimeAgentHandlerOwners& owners, const Identity& request) {
  const auto credentials = owners.sessionManager.get().credentialSnapshot();
  RuntimeHostingProfileRegistry& registry = owners.hostingProfileRegistry.get();
  std::optional<Status> status = registry.statusForKnownActiveProfile(request, credentials);
  if (!status) {
    const auto [apps, databases] = currentHostingResourceCounts(owners);
    status = registry.status(request, credentials, apps, databases);
  }
  // Another profile than the one whose storage this process opened needs a new process.
  if (status->profileId != owners.loadedHostingProfileId) status->reloadAgentRequired = true;
  return *status;
}

// Nothing is caught here: a step that throws ends the park and leaves the later steps undone.
// During a switch the stored phase then stays at securingLocalData, so the next call runs this
// function again from its top. Each step must therefore bear being repeated on something already
// offline.
void parkCurrentHostingProfile(const RuntimeAgentHandlerOwners& owners,
                               const std::string& transitionId) {
  // The callback is optional. The loop is cancelled ahead of the database stops below, and only a
  // successful resume starts it again.
  if (owners.cancelDatabaseMaintenanceLoop) owners.cancelDatabaseMaintenanceLoop();
  owners.databaseStudioService.get().parkForHostingProfileSwitch();
  owners.databaseExecutor.get().closeAllTemporaryConnectionsForHostingProfile();
  static_cast<void>(owners.hostingCoordinator.get().parkForAccountSwitch());
  const auto databases = runningManagedDatabases(owners);
  for (std::size_t index = 0; index < databases.size(); ++index) {
    // The first argument is built from the transition and the position in the list: for transition
    // "t1" the second database gets "profile-switch-t1-1". The failed-resume path passes a fresh
    // random id instead of a transition's.
    owners.databaseRuntime.get().stopManagedDatabaseV2(
        "profile-switch-" + transitionId + "-" + std::to_string(index), databases[index].database);
  }
  // Proof that the previous account is offline.
  const auto summaries = deploymentSummaries(owners);
  const bool anyRunning = std::any_of(summaries.begin(), summaries.end(), runsOrRestarts);
  // Either finding is enough to fail: a gateway still running with no application up counts as
  // online. The throw keeps resumePendingHostingProfileSwitch from reaching completeSwitch.
  if (anyRunning || owners.gatewaySupervisor.get().status().running) {
    throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::reconciliationFailed,
                                      "Tavrin could not verify that the previous account is "
                                      "offline.");
  }
}

// Each turn reads the stored transition again instead of trusting a local phase. A fresh switch
// takes two turns: takingAppsOffline deactivates hosting and stores securingLocalData, then the
// second turn parks and completes. With no transition stored it just reports the active profile.
Status resumePendingHostingProfileSwitch(const RuntimeAgentHandlerOwners& owners) {
  RuntimeHostingProfileRegistry& registry = owners.hostingProfileRegistry.get();
  for (;;) {
    const auto transition = registry.currentTransition();
    if (!transition) return registry.activeStatus();
    switch (transition->phase) {
      case Phase::takingAppsOffline:
        // The phase moves on only after this call returns. If it throws, or the process ends in
        // between, the next attempt starts with the deactivation again, so the order of these two
        // lines must stay.
        static_cast<void>(owners.sessionManager.get().deactivateHostingForAccountSwitch());
        static_cast<void>(registry.updateTransition(Phase::securingLocalData));
        continue;
      case Phase::securingLocalData:
        parkCurrentHostingProfile(owners, transition->transitionId);
        return registry.completeSwitch();
      case Phase::connectingAccount:
        return registry.activeStatus();  // the rest belongs to activation
      case Phase::failedSafe:
        invalidState("Tavrin left the account switch safely offline.", std::nullopt,
                     "Retry switching accounts.");
      // A stored transition in either of these phases contradicts itself, so it falls out of the
      // switch to the refusal below. With no default label, compilers that warn about unhandled
      // enumerators can point out a newly added phase here.
      case Phase::idle:
      case Phase::ready:
        break;
    }
    invalidState("Tavrin rejected an invalid account-switch checkpoint.");
  }
}

namespace {

// The gate runs before the payload is decoded, so a refused caller learns nothing about its
// request's validity. Whatever gate, decoding or body throws is raised inside answer. Every
// handler in this file passes true for allowParkedProfile, since a parked profile must still be
// able to ask for its status or return.
template <class Body>
ipc::Handler profileHandler(Owners owners, bool allowParkedProfile, Readiness readiness,
                            Body body) {
  return handler(std::move(owners), [allowParkedProfile, readiness, body](
                                        const RuntimeAgentHandlerOwners& o,
                                        ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o, allowParkedProfile, readiness);
      const auto request = decode<Identity>(call);
      return respond(request, body(o, request.payload));
    });
  });
}

// Sorting makes the text independent of the order the journal lists them in: {"b", "a"} and {"a",
// "b"} both become "a,b".
std::string sortedBlockers(std::vector<std::string> blockers) {
  std::sort(blockers.begin(), blockers.end());
  std::string joined;
  for (const std::string& blocker : blockers) {
    if (!joined.empty()) joined.push_back(',');
    joined += blocker;
  }
  return joined;
}

// The credentials must name the request's owner and workspace.
bool sameProfile(const std::optional<RuntimeAgentSessionCredentials>& credentials,
                 const Identity& request) {
  // An absent owner or workspace id counts as a mismatch, never as a wildcard.
  return credentials && credentials->ownerUserId && *credentials->ownerUserId == request.ownerUserId &&
         credentials->orgId && *credentials->orgId == request.workspaceId;
}

corvel::RuntimeHostingProfileResumeResult resume(const RuntimeAgentHandlerOwners& o,
                                                 const Identity& request) {
  const Status before = hostingProfileStatus(o, request);
  if (before.disposition != corvel::RuntimeHostingProfileDisposition::readyToResume) {
    invalidState("This hosting profile has nothing waiting to return online.");
  }
  RuntimeDeviceSessionManager& sessions = o.sessionManager.get();
  // This stands outside the try block: nothing has been started yet, so a failure here needs no
  // park.
  sessions.ensureFreshSession(kShortSessionMinimumValidity);
  std::vector<std::string> expected;
  std::vector<std::string> runtimeIds;
  try {
    static_cast<void>(o.hostingCoordinator.get().resumeAfterAccountSwitch());
    RuntimeStateJournal& journal = o.journal.get();
    for (const auto& record : journal.activeReleaseExecutionRecords()) {
      expected.push_back(record.runtimeApplicationId);
    }
    const std::set<std::string, std::less<>> expectedSet(expected.begin(), expected.end());
    std::vector<corvel::RuntimeDeploymentSummary> remaining;
    for (auto& summary : deploymentSummaries(o)) {
      if (!runsOrRestarts(summary)) continue;
      // An empty expected set turns the filter off. With expected {a, b} and a and c running, only
      // a remains; with nothing expected, both would.
      if (!expectedSet.empty() &&
          !(summary.runtimeApplicationId && expectedSet.contains(*summary.runtimeApplicationId))) {
        continue;
      }
      remaining.push_back(std::move(summary));
    }
    std::vector<std::string> appIds;
    for (const auto& summary : remaining) {
      if (summary.runtimeApplicationId) runtimeIds.push_back(*summary.runtimeApplicationId);
      if (summary.controlPlaneAppId) appIds.push_back(*summary.controlPlaneAppId);
    }
    // The vector is taken by value, so sorting it to bring duplicates together leaves the caller's
    // ids in their order.
    const auto unique = [](std::vector<std::string> values) {
      std::sort(values.begin(), values.end());
      return std::adjacent_find(values.begin(), values.end()) == values.end();
    };
    // Ids are collected only where present, so three remaining applications with two control-plane
    // ids reveal one that cannot be named. An expected application that is not running does not
    // fail this check; it only shows up in the failures computed later.
    if (runtimeIds.size() != remaining.size() || appIds.size() != remaining.size() ||
        !unique(runtimeIds) || !unique(appIds)) {
      invalidState("Tavrin could not verify every app before restoring access.");
    }
    // Access is restored only for applications that passed the check above, and the journal's
    // publications follow only after this call succeeds.
    static_cast<void>(sessions.activateHosting(appIds));
    static_cast<void>(journal.applyHostingProfileResumePublicationSubset(
        std::set<std::string>(runtimeIds.begin(), runtimeIds.end())));
  } catch (...) {
    // Left offline rather than half online; the park's own outcome does not change the answer.
    try {
      parkCurrentHostingProfile(o, "resume-failed-" + corvel::randomUUID(corvel::LetterCase::lower));
    } catch (...) {
    }
    // The inner handler has finished by now, so this rethrows the error that broke the resume, not
    // one from the park.
    throw;
  }
  const auto failures =
      RuntimeHostingProfileResumeOutcomePolicy::failedRuntimeApplicationIds(expected, runtimeIds);
  // The registry records the resume before maintenance restarts. Applications that did not come
  // back are reported in the result and do not stop it from completing.
  Status status = o.hostingProfileRegistry.get().markResumeComplete();
  if (o.startDatabaseMaintenanceLoop) o.startDatabaseMaintenanceLoop();
  return {std::move(status), static_cast<std::int64_t>(runtimeIds.size()), before.databaseCount,
          failures};
}

}  // namespace

ipc::Handler runtimeHostingProfileStatus(Owners owners) {
  return profileHandler(std::move(owners), true, Readiness::profile, hostingProfileStatus);
}

ipc::Handler runtimeHostingProfileTransitionStatus(Owners owners) {
  return profileHandler(std::move(owners), true, Readiness::profile, hostingProfileStatus);
}

ipc::Handler parkRuntimeHostingProfile(Owners owners) {
  return profileHandler(
      std::move(owners), true, Readiness::runtime,
      [](const RuntimeAgentHandlerOwners& o, const Identity& request) {
        RuntimeHostingProfileRegistry& registry = o.hostingProfileRegistry.get();
        // Blockers are consulted only for a new switch. Once a transition is stored, a repeated
        // call goes on with it, provided it names the same target.
        if (!registry.currentTransition()) {
          std::vector<std::string> blockers = o.journal.get().hostingProfileSwitchBlockers();
          if (!blockers.empty()) {
            invalidState("Finish the active Tavrin operation before switching accounts.",
                         sortedBlockers(std::move(blockers)));
          }
          // Counted before the switch begins, because the park takes these same resources offline
          // and later counts would miss them.
          const auto [apps, databases] = currentHostingResourceCounts(o);
          static_cast<void>(registry.beginSwitch(request, apps, databases));
        } else if (!registry.transitionTargets(request)) {
          invalidState("Tavrin is already completing a switch to another account.");
        }
        return resumePendingHostingProfileSwitch(o);
      });
}

ipc::Handler activateRuntimeHostingProfile(Owners owners) {
  return profileHandler(
      std::move(owners), true, Readiness::profile,
      [](const RuntimeAgentHandlerOwners& o, const Identity& request) {
        const Status status = hostingProfileStatus(o, request);
        if (status.disposition == corvel::RuntimeHostingProfileDisposition::switchRequired) {
          invalidState("Tavrin refused to activate the wrong hosting profile.");
        }
        if (status.reloadAgentRequired) {
          invalidState("Tavrin must reload its runtime agent before activating this profile.");
        }
        RuntimeDeviceSessionManager& sessions = o.sessionManager.get();
        auto credentials = sessions.credentialSnapshot();
        // Having no device session is not an error: the profile is marked ready without
        // credentials.
        if (!credentials) {
          return o.hostingProfileRegistry.get().markActiveReady(request.ownerUserId,
                                                                request.workspaceId, std::nullopt);
        }
        if (!sameProfile(credentials, request)) {
          invalidState("Tavrin refused a cross-profile device session.");
        }
        sessions.ensureFreshSession(kShortSessionMinimumValidity);
        // The refresh may have replaced the session, and the local copy would not show it. The
        // snapshot is taken again and checked again, so the registry is reconciled with
        // credentials that match the request.
        credentials = sessions.credentialSnapshot();
        if (!sameProfile(credentials, request)) {
          invalidState("Tavrin refused a cross-profile device session.");
        }
        return o.hostingProfileRegistry.get().reconcileActiveProfile(*credentials);
      });
}

ipc::Handler resumeRuntimeHostingProfile(Owners owners) {
  return profileHandler(std::move(owners), true, Readiness::runtime, resume);
}

}  // namespace tavrin::handlers
