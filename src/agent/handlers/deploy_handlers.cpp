// The three deployments from a project folder: the classic one without a runtime plan, a
// first-generation plan through the plan executor, and a second-generation plan: through the
// database plan executor when it has database attachments, else as its base plan through the
// plan executor. The folder arrives as a read-only directory descriptor and the
// secrets as two pipes carrying memory-only envelopes; no secret travels in a message. Every
// descriptor is closed once the call has answered, on every path.
#include <optional>

#include "agent/deploy/egress/egress_policy.h"
#include "agent/docker/docker_foundation.h"
#include "agent/executor/runtime_plan_executor.h"
#include "agent/executor/runtime_plan_v2_without_databases.h"
#include "agent/handlers/handler_frame.h"
#include "agent/handlers/handlers.h"
#include "agent/hosting/hosting_coordinator.h"
#include "shared/agent/plan_deployment.h"
#include "shared/agent/project_deployment.h"
#include "shared/agent/secret_envelope.h"

namespace tavrin::handlers {
namespace {

namespace ipc = corvel::ipc;

// The prologue the three share: gate, the coordinator's start-up recovery, then the envelope.
template <class Payload>
corvel::RuntimeAgentRequest<Payload> deploymentPrologue(const RuntimeAgentHandlerOwners& owners,
                                                        const ipc::IncomingCall& call) {
  gate(owners);
  awaitStartupRecovery(owners);
  return decode<Payload>(call);
}

// After a failed classic deployment Server Mode stays on only while the controller reports its
// hosting active; a state that cannot be read counts as inactive.
void settleServerModeAfterFailedDeployment(const RuntimeAgentHandlerOwners& owners) {
  std::optional<RuntimeServerModeState> state;
  try {
    state = owners.controller.get().serverModeState();
  } catch (...) {
    state.reset();
  }
  if (state && state->active) return;
  try {
    static_cast<void>(owners.hostingCoordinator.get().setEnabled(false));
  } catch (...) {
    // Ignored: the deployment's own error is the answer.
  }
}

struct PlanSecrets {
  corvel::SecretBytes build;
  corvel::SecretBytes runtime;
};

// Both pipes, build first: the runtime pipe is not read once the build pipe failed.
PlanSecrets readPlanSecrets(ipc::UniqueFd buildPipe, ipc::UniqueFd runtimePipe,
                            const corvel::RuntimeSecretTransferMetadataV1& build,
                            const corvel::RuntimeSecretTransferMetadataV1& runtime) {
  PlanSecrets secrets;
  secrets.build = readSecret(std::move(buildPipe), build.payloadBytes, kBuildSecretTransfer);
  secrets.runtime =
      readSecret(std::move(runtimePipe), runtime.payloadBytes, kRuntimeSecretTransfer);
  return secrets;
}

}  // namespace

ipc::Handler deployProjectDirectory(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    const ipc::UniqueFd directory = takeDescriptor(call, 0);
    ipc::UniqueFd buildPipe = takeDescriptor(call, 1);
    ipc::UniqueFd runtimePipe = takeDescriptor(call, 2);
    answer(call, [&] {
      const auto request = deploymentPrologue<corvel::RuntimeDeployProjectRequest>(o, call);
      const corvel::RuntimeDeployProjectRequest& payload = request.payload;
      const corvel::SecretBytes build = readSecret(
          std::move(buildPipe), payload.buildSecretPayloadBytes, kBuildSecretTransfer);
      static_cast<void>(
          corvel::BuildSecretEnvelopeV1::validate(build.bytes(), payload.buildSecretMetadata()));
      const corvel::SecretBytes runtime = readSecret(
          std::move(runtimePipe), payload.runtimeSecretPayloadBytes, kRuntimeSecretTransfer);
      static_cast<void>(corvel::RuntimeSecretEnvelopeV1::validate(
          runtime.bytes(), payload.runtimeSecretMetadata()));
      DockerRuntimeController& controller = o.controller.get();
      // The secrets were read while the agent may have begun to stop.
      gate(o);
      RuntimeAgentHostingCoordinator& coordinator = o.hostingCoordinator.get();
      static_cast<void>(coordinator.setEnabled(true));
      try {
        return respond(request, controller.deployProjectDirectory(
                                    payload, TavrinEgressConfiguration::legacyPublic(),
                                    directory.get(), build.bytes(), runtime.bytes()));
      } catch (...) {
        settleServerModeAfterFailedDeployment(o);
        throw;
      }
    });
  });
}

ipc::Handler deployRuntimePlanV1(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    const ipc::UniqueFd directory = takeDescriptor(call, 0);
    ipc::UniqueFd buildPipe = takeDescriptor(call, 1);
    ipc::UniqueFd runtimePipe = takeDescriptor(call, 2);
    answer(call, [&] {
      const auto request = deploymentPrologue<corvel::RuntimeDeployPlanV1Request>(o, call);
      request.payload.validate();
      // The executor checks the envelopes against the request's transfer metadata.
      const PlanSecrets secrets =
          readPlanSecrets(std::move(buildPipe), std::move(runtimePipe),
                          request.payload.buildSecrets, request.payload.runtimeSecrets);
      ensureFreshSession(o, kDeploymentSessionMinimumValidity);
      return respond(request,
                     o.executor.get().deploy(request.payload, directory.get(),
                                             secrets.build.bytes(), secrets.runtime.bytes()));
    });
  });
}

ipc::Handler deployRuntimePlanV2(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    const ipc::UniqueFd directory = takeDescriptor(call, 0);
    ipc::UniqueFd buildPipe = takeDescriptor(call, 1);
    ipc::UniqueFd runtimePipe = takeDescriptor(call, 2);
    // Set once the request has passed its validation: only then may an activation exist for
    // its key, and only then does an error carry the activation's evidence.
    std::optional<std::string> validatedKey;
    bool withoutDatabases = false;
    Bytes reply;
    try {
      const auto request = deploymentPrologue<corvel::RuntimeDeployPlanV2Request>(o, call);
      request.payload.validate();
      validatedKey = request.payload.idempotencyKey;
      // A plan without attachments is its base plan: the plan executor deploys it, and no
      // database activation is ever recorded for it.
      withoutDatabases = RuntimePlanV2WithoutDatabasesDeployer::deploys(request.payload);
      const PlanSecrets secrets =
          readPlanSecrets(std::move(buildPipe), std::move(runtimePipe),
                          request.payload.buildSecrets, request.payload.runtimeSecrets);
      ensureFreshSession(o, kDeploymentSessionMinimumValidity);
      if (withoutDatabases) {
        reply = respond(request, o.planV2WithoutDatabases.get().deploy(
                                     request.payload, directory.get(), secrets.build.bytes(),
                                     secrets.runtime.bytes()));
      } else {
        reply = respond(request, o.databasePlanExecutor.get().deploy(
                                     request.payload, directory.get(), secrets.build.bytes(),
                                     secrets.runtime.bytes()));
      }
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      std::optional<RuntimeDeploymentActivationFacts> activation;
      if (validatedKey && !withoutDatabases && o.journal.available() &&
          o.databasePlanExecutor.available()) {
        try {
          activation = o.databasePlanExecutor.get().activationFor(*validatedKey);
        } catch (...) {
          activation.reset();  // a failed lookup counts as no activation
        }
      }
      call.replyError(normalizedDeploymentError(failure, activation));
      return;
    }
    call.reply(reply);
  });
}

}  // namespace tavrin::handlers
