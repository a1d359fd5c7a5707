// Database secrets that cross the agent's boundary through descriptors only: an external
// credential staged through a pipe, one value of a binding or a temporary connection's URL
// revealed into an output the caller reads. Replies carry only the byte count and digest. Also
// the reconciliation of database operations on demand, and the refusal of a direct database
// operation.
#include <chrono>

#include "agent/handlers/handler_frame.h"
#include "agent/handlers/handlers.h"
#include "agent/journal/journal_open.h"
#include "shared/agent/agent_errors.h"
#include "shared/agent/postgres_credential_envelope.h"
#include "shared/database/database_operations_v2.h"
#include "shared/database/database_resources.h"
#include "shared/plan/validation.h"

namespace tavrin::handlers {
namespace {

namespace ipc = corvel::ipc;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;
using corvel::RuntimeAgentErrorCode;

corvel::RuntimeDatabaseSecretPipeResultV2 pipeResultOf(const corvel::SecretBytes& value) {
  return {value.size(), sha256Digest(value.bytes())};
}

}  // namespace

ipc::Handler stageRuntimeDatabaseCredentialV2(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    ipc::UniqueFd pipe = takeDescriptor(call, 0);
    answer(call, [&] {
      gate(o);
      const auto request = decode<corvel::RuntimeDatabaseCredentialStageRequestV2>(call);
      const auto& stage = request.payload;
      stage.validate();
      const corvel::SecretBytes envelope = readSecret(
          std::move(pipe), stage.transfer.payloadBytes, kExternalDatabaseCredentialTransfer);
      corvel::RuntimeExternalPostgresCredentialV2 credential =
          corvel::RuntimeExternalPostgresCredentialEnvelopeV2::decode(envelope.bytes(),
                                                                      stage.transfer);
      credential.zeroize();  // only the check was needed; the envelope bytes are what is stored
      o.databaseCredentialStore.get().persistExternalCredential(
          envelope.bytes(), stage.databaseId, stage.attachmentId, stage.credentialGeneration);
      return respond(request, corvel::RuntimeDatabaseCredentialStageResultV2{
                                  stage.attachmentId, stage.credentialGeneration, true});
    });
  });
}

ipc::Handler revealRuntimeDatabaseBindingV2(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    // Closed after the reply, on every path.
    const ipc::UniqueFd output = takeDescriptor(call, 0);
    answer(call, [&] {
      gate(o);
      const auto request = decode<corvel::RuntimeDatabaseBindingRevealRequestV2>(call);
      const auto& reveal = request.payload;
      reveal.validate();
      const RuntimeDatabaseBindingSnapshotV2 binding =
          o.journal.get().readyDatabaseBinding(reveal.databaseId, reveal.attachmentId);
      if (reveal.credentialGeneration != binding.attachment.credentialGeneration) {
        throw RuntimeAgentErrors::nsError(
            RuntimeAgentErrorCode::invalidState,
            "The requested database credential generation is no longer active.");
      }
      const corvel::SecretBytes value =
          o.databaseCredentialStore.get().resolveBinding(binding, reveal.output);
      // The size is checked before anything is written: a value that cannot be reported is
      // never handed to the caller.
      const corvel::RuntimeDatabaseSecretPipeResultV2 result = pipeResultOf(value);
      result.validate();
      writeAll(output, value.bytes());
      return respond(request, result);
    });
  });
}

ipc::Handler revealRuntimeDatabaseTemporaryConnectionV2(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    const ipc::UniqueFd output = takeDescriptor(call, 0);
    answer(call, [&] {
      gate(o);
      const auto request = decode<corvel::RuntimeDatabaseTemporaryConnectionRevealRequestV2>(call);
      const auto& reveal = request.payload;
      reveal.validate();
      // The journal validates the request again before it reads.
      const RuntimeDatabaseTemporaryConnectionSnapshotV2 connection =
          o.journal.get().readyTemporaryDatabaseConnection(reveal);
      const corvel::SecretBytes url =
          o.databaseCredentialStore.get().resolveTemporaryConnectionURL(connection);
      const corvel::RuntimeDatabaseTemporaryConnectionRevealResultV2 result{
          connection.localConnectionId,
          std::string(corvel::RuntimeDatabaseTemporaryConnectionRevealResultV2::loopbackHost),
          connection.port, connection.expiresAt, pipeResultOf(url)};
      result.validate(std::chrono::system_clock::now());
      writeAll(output, url.bytes());
      return respond(request, result);
    });
  });
}

ipc::Handler reconcileRuntimeDatabaseOperationsV2(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o);
      const auto request = decode<corvel::RuntimeDatabaseReconcileRequestV2>(call);
      // 1 to 25, checked before the device session is touched.
      request.payload.validate();
      ensureFreshSession(o, kShortSessionMinimumValidity);
      return respond(request, o.databaseExecutor.get().reconcile(request.payload.limit));
    });
  });
}

ipc::Handler performRuntimeDatabaseOperationV2(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    // Never read; closed after the reply in every case.
    const ipc::UniqueFd credential = takeDescriptor(call, 0);
    answer(call, [&]() -> Bytes {
      gate(o);
      const auto request = decode<corvel::RuntimeDatabaseMutationRequestV2>(call);
      request.payload.validate();
      throw RuntimeAgentErrors::nsError(
          RuntimeAgentErrorCode::deploymentUnavailable,
          "First-class database operations are not available yet.",
          "No Docker, Keychain, network, or database side effect was applied.");
    });
  });
}

}  // namespace tavrin::handlers
