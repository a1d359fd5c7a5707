// The command-line tool's resume of an earlier deployment of a project folder, in its two forms
// (without secrets, and with both envelopes), and the reuse of the secret versions the agent
// published for a project. A project key without a binding is answered "not found", not an
// error. Every descriptor is closed once the call has answered.
#include "agent/docker/docker_foundation.h"
#include "agent/executor/runtime_plan_executor.h"
#include "agent/handlers/handler_frame.h"
#include "agent/handlers/handlers.h"
#include "agent/journal/journal_open.h"
#include "shared/agent/agent_errors.h"
#include "shared/agent/cli_deployment_resume.h"

namespace tavrin::handlers {
namespace {

namespace ipc = corvel::ipc;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;
using corvel::RuntimeAgentErrorCode;
using ResumeResult = corvel::RuntimeCLIProjectDeploymentResumeResultV1;
using ReuseResult = corvel::RuntimeCLIProjectSecretReuseResultV1;

// The order matters: a call the gate refuses neither waits for recovery nor has its payload
// decoded. The payload is only decoded here; each handler validates it as its next step.
template <class Payload>
corvel::RuntimeAgentRequest<Payload> resumePrologue(const RuntimeAgentHandlerOwners& owners,
                                                    const ipc::IncomingCall& call) {
  gate(owners);
  awaitStartupRecovery(owners);
  return decode<Payload>(call);
}

// A regular reply with both deployment slots empty and no attachments, so the disposition alone
// carries the answer.
ResumeResult resumeNotFound() {
  return {.disposition = corvel::RuntimeCLIProjectDeploymentResumeDispositionV1::notFound,
          .deploymentV1 = std::nullopt,
          .deploymentV2 = std::nullopt,
          .databaseAttachments = {}};
}

// One resumer per call, from all five parts; the first one missing ends the call with its error
// before anything starts.
std::shared_ptr<RuntimeCLIProjectDeploymentResuming> cliDeploymentResumer(
    const RuntimeAgentHandlerOwners& owners) {
  RuntimeCLIProjectDeploymentResumerParts parts;
  // The controller is the Docker controller by its type, so the check of its kind always holds.
  parts.controller = owners.controller.shared();
  parts.journal = owners.journal.shared();
  parts.secretStore = owners.applicationSecretStore.shared();
  parts.v1Executor = owners.executor.shared();
  parts.v2Executor = owners.databasePlanExecutor.shared();
  // Tested after the parts were collected, so a missing part is reported ahead of a missing
  // factory.
  if (!owners.makeDeploymentResumer) {
    // notProvidedToHandlers returns an exception pointer instead of throwing, so it has to be
    // rethrown to end the call; otherwise the empty factory would be called below.
    std::rethrow_exception(notProvidedToHandlers("command-line deployment resume"));
  }
  return owners.makeDeploymentResumer(parts);
}

// Holds both secrets while a call runs. The resumer gets pointers into it and the reuser
// references, so it must outlive their work.
struct TwoEnvelopes {
  corvel::SecretBytes build;
  corvel::SecretBytes runtime;
};

// The reads are separate statements, which fixes their order: if the build read throws, the
// runtime pipe is never read. Each read is given the payload size announced in its own transfer
// metadata.
TwoEnvelopes readEnvelopes(ipc::UniqueFd buildPipe, ipc::UniqueFd runtimePipe,
                           const corvel::RuntimeSecretTransferMetadataV1& build,
                           const corvel::RuntimeSecretTransferMetadataV1& runtime) {
  TwoEnvelopes envelopes;
  envelopes.build = readSecret(std::move(buildPipe), build.payloadBytes, kBuildSecretTransfer);
  envelopes.runtime =
      readSecret(std::move(runtimePipe), runtime.payloadBytes, kRuntimeSecretTransfer);
  return envelopes;
}

}  // namespace

ipc::Handler resumeRuntimeCLIProjectDeploymentV1(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    // Taken outside the answer so that the descriptor stays open for the whole resume, which
    // receives just the raw number from get().
    const ipc::UniqueFd directory = takeDescriptor(call, 0);
    answer(call, [&] {
      const auto request =
          resumePrologue<corvel::RuntimeCLIProjectDeploymentResumeRequestV1>(o, call);
      request.payload.intent.validate();
      // This form brings no pipes, so it cannot carry values for external entries, and a single
      // one is enough to refuse. With three entries of which the last is external, the loop passes
      // two and throws on the third, before the session or the binding is looked at.
      for (const corvel::RuntimeCLIEnvironmentIntentV1& entry : request.payload.intent.environment) {
        if (entry.kind == corvel::RuntimeCLIEnvironmentIntentKindV1::external) {
          throw RuntimeAgentErrors::nsError(
              RuntimeAgentErrorCode::incompatibleProtocol,
              "External-secret deployment resume requires the value-aware protocol-11 selector.");
        }
      }
      // Comes before the binding lookup, so even a project that turns out to have no binding needs
      // a fresh session.
      ensureFreshSession(o, kDeploymentSessionMinimumValidity);
      const auto binding =
          o.cliProjectBindingRegistry.get().existing(request.payload.intent.projectKey);
      if (!binding) return respond(request, resumeNotFound());
      // Three nulls mark the form without secrets. The temporary resumer lives to the end of this
      // statement, and so through the whole resume.
      return respond(request,
                     cliDeploymentResumer(o)->resume(request.payload, *binding, directory.get(),
                                                     nullptr, nullptr, nullptr));
    });
  });
}

ipc::Handler resumeRuntimeCLIProjectDeploymentV2(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    // Position decides meaning: 0 is the folder, 1 the build envelope, 2 the runtime envelope. The
    // reuse handler takes no folder, so its build envelope is at 0.
    const ipc::UniqueFd directory = takeDescriptor(call, 0);
    ipc::UniqueFd buildPipe = takeDescriptor(call, 1);
    ipc::UniqueFd runtimePipe = takeDescriptor(call, 2);
    answer(call, [&] {
      const auto request =
          resumePrologue<corvel::RuntimeCLIProjectDeploymentResumeWithSecretsRequestV1>(o, call);
      const auto& payload = request.payload;
      // Must precede the pipe reads, which take their lengths from this payload.
      payload.validate();
      const TwoEnvelopes envelopes = readEnvelopes(std::move(buildPipe), std::move(runtimePipe),
                                                   payload.buildSecrets, payload.runtimeSecrets);
      // Checked after the pipes, since waiting for their writers can use up time the session had
      // left.
      ensureFreshSession(o, kDeploymentSessionMinimumValidity);
      // The prologue's gate may be out of date once the pipes have been read, so it is asked again
      // before the resume starts.
      gate(o);
      const auto binding = o.cliProjectBindingRegistry.get().existing(payload.intent.projectKey);
      if (!binding) return respond(request, resumeNotFound());
      // The resumer takes the plain request in both forms, so one is made from the same intent;
      // the full payload goes along as the supplied request, with its transfer metadata.
      const corvel::RuntimeCLIProjectDeploymentResumeRequestV1 resume{payload.intent};
      return respond(request, cliDeploymentResumer(o)->resume(resume, *binding, directory.get(),
                                                              &payload, &envelopes.build,
                                                              &envelopes.runtime));
    });
  });
}

// Follows the sequence of the resume with secrets, without a folder: validate, read both pipes,
// check the session and the gate again, then look up the binding.
ipc::Handler reuseRuntimeCLIProjectSecretReferencesV1(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    ipc::UniqueFd buildPipe = takeDescriptor(call, 0);
    ipc::UniqueFd runtimePipe = takeDescriptor(call, 1);
    answer(call, [&] {
      const auto request = resumePrologue<corvel::RuntimeCLIProjectSecretReuseRequestV1>(o, call);
      const auto& payload = request.payload;
      payload.validate();
      const TwoEnvelopes envelopes = readEnvelopes(std::move(buildPipe), std::move(runtimePipe),
                                                   payload.buildSecrets, payload.runtimeSecrets);
      ensureFreshSession(o, kDeploymentSessionMinimumValidity);
      gate(o);
      const auto binding = o.cliProjectBindingRegistry.get().existing(payload.intent.projectKey);
      // Both pipes have been read by now, so an unbound project still costs the caller the full
      // transfer.
      if (!binding) {
        return respond(request,
                       ReuseResult{corvel::RuntimeCLIProjectSecretReuseDispositionV1::notFound, {}});
      }
      // The journal is needed only once a binding was found.
      std::shared_ptr<RuntimeStateJournal> journal = o.journal.shared();
      std::shared_ptr<RuntimeApplicationSecretStore> secretStore =
          o.applicationSecretStore.shared();
      if (!o.makeSecretReuser) {
        std::rethrow_exception(notProvidedToHandlers("command-line secret reuse"));
      }
      // The reuser takes over both shared pointers, and this local keeps it alive until the reply
      // is built.
      const auto reuser = o.makeSecretReuser(std::move(journal), std::move(secretStore));
      return respond(request,
                     reuser->reuse(payload, *binding, envelopes.build, envelopes.runtime));
    });
  });
}

}  // namespace tavrin::handlers
