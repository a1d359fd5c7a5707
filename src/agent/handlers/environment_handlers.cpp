// What the command-line tool does to a running application: a one-off task in its runtime, its
// runtime environment listed and changed, and its database attachments reconfigured by the
// agent alone. A change is never written into running containers: it becomes a
// configuration-only replacement plan of the active release, deployed with the active artifact
// reused from an empty source folder, so the application restarts as a new release.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "agent/docker/docker_foundation.h"
#include "agent/executor/active_artifact_redeployer.h"
#include "agent/handlers/handler_frame.h"
#include "agent/handlers/handlers.h"
#include "agent/journal/journal_open.h"
#include "shared/agent/agent_errors.h"
#include "shared/agent/plan_deployment.h"
#include "shared/agent/runtime_environment.h"
#include "shared/agent/secret_envelope.h"
#include "shared/database/reconfiguration_v2.h"
#include "shared/foundation/encoding.h"
#include "shared/plan/release_task.h"

namespace tavrin::handlers {
namespace {

namespace ipc = corvel::ipc;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;
using corvel::RuntimeAgentErrorCode;
using corvel::RuntimeSecretReferenceV1;
using corvel::RuntimeSecretScopeV1;

// Declared [[noreturn]], so a check that fails through this function needs no return or else
// branch after it.
[[noreturn]] void invalidState(std::string message) {
  throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidState, std::move(message));
}

// The one active release of the application on the provider instance.
RuntimeActiveReleaseExecutionRecord exactActiveRelease(const RuntimeAgentHandlerOwners& owners,
                                                       const std::string& runtimeApplicationId,
                                                       const std::string& providerInstanceId) {
  const auto kept = exactActiveReleases(owners.journal.get().activeReleaseExecutionRecords(),
                                        runtimeApplicationId, providerInstanceId);
  // No match and several matches are refused alike, so callers never act on a guessed release; the
  // front() below relies on exactly one element being there.
  if (kept.size() != 1) invalidState("Tavrin could not verify the app's exact active runtime.");
  return kept.front();
}

// The empty folder a configuration-only deployment reads nothing from.
ipc::UniqueFd openEmptySourceDescriptor() {
  // Reading /dev/null gives end of file at once, which makes it a valid descriptor with no
  // content. O_CLOEXEC keeps it out of programs the agent executes, and O_NOFOLLOW fails the open
  // if the path's last component is a symbolic link.
  ipc::UniqueFd descriptor(::open("/dev/null", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!descriptor) {
    throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::processLaunchFailed,
                                      "Tavrin could not open its empty source descriptor.");
  }
  return descriptor;
}

// A configuration-only deployment request: the active artifact reused, the build metadata of an
// empty envelope, the runtime metadata of the values it carries. The envelopes exist only for
// their metadata and wipe themselves here.
corvel::RuntimeDeployPlanV2Request reuseActiveArtifactRequest(
    std::string idempotencyKey, const corvel::RuntimePlanAuthoringResultV2& authored,
    const RuntimePlanSecretValues& runtimeValues) {
  const auto build = corvel::BuildSecretEnvelopeV1::encode({});
  // The metadata describes this very map, so the caller has to pass the same map, unchanged, to
  // the deploy call; a value altered in between would no longer match the request.
  const auto runtime = corvel::RuntimeSecretEnvelopeV1::encode(runtimeValues);
  corvel::RuntimeDeployPlanV2Request request;
  request.idempotencyKey = std::move(idempotencyKey);
  request.activationMode = corvel::RuntimeDeployPlanV2ActivationMode::reuseActiveArtifact;
  request.plan = authored.plan;
  request.planHash = authored.planHash;
  request.buildSecrets = corvel::secretTransferOf(build.metadata);
  request.runtimeSecrets = corvel::secretTransferOf(runtime.metadata);
  request.preparedArtifactId = std::nullopt;
  // Runs once every field is set, so an inconsistent request throws before any deployment starts.
  request.validate();
  return request;
}

// Wipes every value of both maps when the scope ends, on every path.
struct ResolvedWipe {
  // A reference, not a copy: the guard clears the caller's own maps. Declare it after them, so
  // that it is destroyed first and still finds them alive.
  RuntimeResolvedApplicationSecrets& secrets;
  ~ResolvedWipe() {
    RuntimeResolvedApplicationSecrets::zeroize(secrets.build);
    RuntimeResolvedApplicationSecrets::zeroize(secrets.runtime);
  }
};

// A plan without database attachments goes to the configuration-only deployer over the plan
// executor; one with attachments needs the database-aware executor.
corvel::RuntimeDeployPlanV2Result deployReusingActiveArtifact(
    const RuntimeAgentHandlerOwners& o, const corvel::RuntimeDeployPlanV2Request& deployment,
    const RuntimePlanSecretValues& runtimeValues) {
  // Stays open through the deploy call in either branch and is closed on return or throw; the
  // callee gets only the number, not the ownership.
  const ipc::UniqueFd source = openEmptySourceDescriptor();
  if (RuntimeActiveArtifactRedeployer::accepts(deployment)) {
    return o.activeArtifactRedeployer.get().deploy(deployment, source.get(), runtimeValues);
  }
  // This executor takes build values as well; the empty map agrees with the empty build envelope
  // described in the request.
  return o.databasePlanExecutor.get().deploy(deployment, source.get(), RuntimePlanSecretValues{},
                                             runtimeValues);
}

}  // namespace

// Derives the version from the request's key and the variable's name, not from the value, so a
// listed version tells nothing about the secret. The same key and name give the same version
// again, while a new key gives a new version even for an unchanged value. The result has 79
// characters: the 15 of the prefix and 64 hexadecimal digits.
std::string environmentValueVersion(std::string_view idempotencyKey, std::string_view name) {
  std::string material(idempotencyKey);
  // The zero byte marks where the key ends. Without it, key "ab" with name "c" and key "a" with
  // name "bc" would both hash "abc" and share a version.
  material.push_back('\0');
  material.append(name);
  const corvel::Sha256Hash digest = corvel::sha256(std::string_view(material));
  return "environment-v1-" + corvel::hexLower(digest);
}

ipc::Handler runRuntimeTaskV1(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o);
      awaitStartupRecovery(o);
      const auto request = decode<corvel::RuntimeTaskRunRequestV1>(call);
      // Has to come before the session check, which computes with timeoutSeconds.
      request.payload.validate();
      // The session must outlast the task, so the task's own timeout is added to the 300-second
      // minimum: a 600-second task asks for 900 seconds of validity.
      ensureFreshSession(o, static_cast<double>(request.payload.timeoutSeconds) +
                                kShortSessionMinimumValidity);
      return respond(request, o.controller.get().runTask(request.payload, false));
    });
  });
}

// Lists the references recorded in the journal. The secret store is not consulted, so no value is
// resolved for the reply.
ipc::Handler runtimeEnvironmentV1(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o);
      awaitStartupRecovery(o);
      const auto request = decode<corvel::RuntimeEnvironmentListRequestV1>(call);
      request.payload.validate();
      const RuntimeActiveReleaseExecutionRecord record = exactActiveRelease(
          o, request.payload.runtimeApplicationId, request.payload.providerInstanceId);
      std::vector<RuntimeSecretReferenceV1> references =
          o.journal.get().activeRuntimeSecretReferences(record.runtimeApplicationId);
      // Uses the same ordering as mutateRuntimeEnvironmentV1, so a client can send this list back
      // untouched as its expected references.
      sortByName(references);
      corvel::RuntimeEnvironmentListV1 list{record.runtimeApplicationId,
                                            request.payload.providerInstanceId,
                                            std::move(references)};
      list.validate();
      return respond(request, std::move(list));
    });
  });
}

// Sets or unsets one variable by replacing the release. The journal's reference list and the
// resolved value map are changed side by side: the new plan is authored from the list, the
// request's secret metadata from the map, so a change to one without the other would make them
// disagree.
ipc::Handler mutateRuntimeEnvironmentV1(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    // Closed after the reply; the value itself lives only in this call's memory.
    const ipc::UniqueFd valuePipe = takeDescriptor(call, 0);
    answer(call, [&] {
      gate(o);
      awaitStartupRecovery(o);
      const auto request = decode<corvel::RuntimeEnvironmentMutationRequestV1>(call);
      const corvel::RuntimeEnvironmentMutationRequestV1& mutation = request.payload;
      mutation.validate();
      ensureFreshSession(o, kDeploymentSessionMinimumValidity);
      const RuntimeActiveReleaseExecutionRecord record =
          exactActiveRelease(o, mutation.runtimeApplicationId, mutation.providerInstanceId);
      // The plan's secret list is what the store resolves further down, so a release recorded
      // without a plan cannot be changed here.
      if (!record.release.plan) invalidState("Redeploy this app before changing its environment.");
      RuntimeStateJournal& journal = o.journal.get();
      std::vector<RuntimeSecretReferenceV1> active =
          journal.activeRuntimeSecretReferences(record.runtimeApplicationId);
      // The comparison below depends on order, hence the sort: the same references in another
      // order would count as a change.
      sortByName(active);
      // Optimistic concurrency: a client that listed before another change must list again.
      if (active != mutation.expectedRuntimeReferences) {
        invalidState("The app environment changed. Refresh it and retry.");
      }
      // Read only after the list check, so a request refused as outdated never brings the value
      // into memory. The deadline starts here, not when the call arrived.
      const corvel::SecretBytes value =
          readEnvironmentValue(valuePipe, mutation.valueBytes, mutation.action, {},
                               std::chrono::steady_clock::now() + kPayloadReadTimeout);
      RuntimeResolvedApplicationSecrets resolved = o.applicationSecretStore.get().resolve(
          record.runtimeApplicationId, record.release.plan->secrets);
      // Set up directly after resolving, so the values are also wiped when authoring or deploying
      // throws. It covers values added later, because it refers to the maps themselves.
      const ResolvedWipe wipe{resolved};
      // Dropping the name first serves both actions: an unset needs nothing more, and a set
      // appends one fresh reference without leaving a second entry. With A and B active, unsetting
      // B leaves A, and setting B gives A and the new B.
      std::vector<RuntimeSecretReferenceV1> remaining = referencesOtherThan(active, mutation.name);
      if (mutation.action == corvel::RuntimeEnvironmentMutationActionV1::unset) {
        // Judged by the journal's references, not by the resolved map. A name that is listed but
        // absent from the map still counts as set, and then only its reference goes.
        const bool isSet = std::any_of(active.begin(), active.end(), [&](const auto& reference) {
          return reference.name == mutation.name;
        });
        if (!isSet) invalidState("The requested environment name is not set.");
        if (auto found = resolved.runtime.find(mutation.name); found != resolved.runtime.end()) {
          // Wiped before the erase, because ResolvedWipe can no longer reach an entry that has
          // left the map.
          found->second.wipe();
          resolved.runtime.erase(found);
        }
      } else {
        remaining.push_back({mutation.name, RuntimeSecretScopeV1::runtime,
                             environmentValueVersion(mutation.idempotencyKey, mutation.name)});
        // The value is const and cannot be moved from, so the map gets its own clone, which
        // ResolvedWipe clears. An earlier value under this name is replaced.
        resolved.runtime.insert_or_assign(mutation.name, value.clone());
      }
      // A set appended its reference at the end, so the order has to be restored before the plan
      // is authored.
      sortByName(remaining);
      // The release's database attachments stay as they are.
      const auto databasePlan = journal.databaseRuntimePlanV2(record.releaseId);
      corvel::RuntimeDatabaseReconfigurationPlanAuthoringRequestV2 authoring;
      authoring.activeRuntimeApplicationId = record.runtimeApplicationId;
      authoring.replacementIdentity = mutation.replacementIdentity;
      if (databasePlan) authoring.databaseAttachments = databasePlan->databaseAttachments;
      authoring.runtimeSecretReferences = std::move(remaining);
      const corvel::RuntimePlanAuthoringResultV2 authored =
          journal.authorDatabaseReconfigurationPlanV2(authoring);
      const corvel::RuntimeDeployPlanV2Request deployment =
          reuseActiveArtifactRequest(mutation.idempotencyKey, authored, resolved.runtime);
      return respond(request, deployReusingActiveArtifact(o, deployment, resolved.runtime));
    });
  });
}

// Applies new database attachments and keeps the environment as it is. The caller provides the
// authoring request, the journal the secret references and the plan, and the secret store the
// values; no descriptor is taken from the call.
ipc::Handler activateAgentOwnedDatabaseReconfigurationV2(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o);
      awaitStartupRecovery(o);
      const auto request = decode<corvel::RuntimeAgentOwnedDatabaseReconfigurationRequestV2>(call);
      const auto& payload = request.payload;
      payload.validate();
      ensureFreshSession(o, kDeploymentSessionMinimumValidity);
      // The agent alone supplies the plan, the artifact and the secrets.
      if (!payload.authoringRequest.runtimeSecretReferences.empty()) {
        // The list would be overwritten below in any case; refusing it tells the caller so instead
        // of silently dropping what was sent.
        throw RuntimeAgentErrors::nsError(
            RuntimeAgentErrorCode::invalidRequest,
            "Agent-owned configuration activation does not accept caller-supplied secret "
            "references.");
      }
      RuntimeStateJournal& journal = o.journal.get();
      // A working copy, as the payload is const. Only the secret references are replaced; the
      // other fields reach the journal as the caller sent them.
      corvel::RuntimeDatabaseReconfigurationPlanAuthoringRequestV2 authoring =
          payload.authoringRequest;
      authoring.runtimeSecretReferences =
          journal.activeRuntimeSecretReferences(authoring.activeRuntimeApplicationId);
      const corvel::RuntimePlanAuthoringResultV2 authored =
          journal.authorDatabaseReconfigurationPlanV2(authoring);
      std::vector<RuntimeSecretReferenceV1> runtimeReferences;
      // Only runtime references are resolved, since the request carries an empty build envelope. A
      // plan with one build and two runtime references leads to two lookups' worth of values, not
      // three.
      for (const RuntimeSecretReferenceV1& reference : authored.plan.basePlan.secrets) {
        if (reference.scope == RuntimeSecretScopeV1::runtime) runtimeReferences.push_back(reference);
      }
      RuntimeResolvedApplicationSecrets resolved = o.applicationSecretStore.get().resolve(
          authored.plan.basePlan.identity.runtimeApplicationId, runtimeReferences);
      const ResolvedWipe wipe{resolved};
      const corvel::RuntimeDeployPlanV2Request deployment =
          reuseActiveArtifactRequest(payload.idempotencyKey, authored, resolved.runtime);
      return respond(request, deployReusingActiveArtifact(o, deployment, resolved.runtime));
    });
  });
}

}  // namespace tavrin::handlers
