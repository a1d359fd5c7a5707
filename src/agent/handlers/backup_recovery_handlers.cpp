// The organisation's backup recovery key, driven by the desktop application: status, ensure,
// reveal the recovery code once, confirm it, import a code on a new computer, register the
// key's fingerprint. The code and the confirmation answers cross only through descriptors.
#include "agent/handlers/handler_frame.h"
#include "agent/handlers/handlers.h"
#include "shared/agent/agent_errors.h"
#include "shared/database/database_resources.h"
#include "shared/foundation/json.h"

namespace tavrin::handlers {
namespace {

namespace ipc = corvel::ipc;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;
using corvel::RuntimeAgentErrorCode;
using Undecoded = RuntimeAgentUndecodedPayload;

template <class Operation>
ipc::Handler recoveryRequest(Owners owners, Operation operation) {
  return handler(std::move(owners), [operation](const RuntimeAgentHandlerOwners& o,
                                                ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o);
      const auto request = decode<Undecoded>(call);
      RuntimeBackupRecoveryServing& service = o.backupRecoveryService.get();
      return respond(request, Undecoded{operation(service, request.payload.value)});
    });
  });
}

// A field of a request whose record this build does not have: missing or mistyped, it is the
// same error as an envelope whose payload does not decode.
template <class T>
T requestField(const corvel::Json& request, std::string_view key) {
  try {
    return corvel::requireField<T>(request, key);
  } catch (const corvel::JsonDecodeError& error) {
    throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                                      "Tavrin received an invalid runtime-agent request.",
                                      std::string(error.what()));
  }
}

// The count and digest that a transfer announces, checked as a pipe result.
corvel::RuntimeDatabaseSecretPipeResultV2 announcedTransfer(const corvel::Json& request) {
  auto transfer =
      requestField<corvel::RuntimeDatabaseSecretPipeResultV2>(request, "secret_transfer");
  transfer.validate();
  return transfer;
}

// A secret that arrives through a pipe and must match the digest its request announced.
template <class Operation>
ipc::Handler transferredSecret(Owners owners, const SecretTransferKind* kind,
                               const char* mismatch, Operation operation) {
  return handler(std::move(owners), [kind, mismatch, operation](const RuntimeAgentHandlerOwners& o,
                                                                ipc::IncomingCall& call) {
    // A failure before the read closes the pipe with this scope, before the reply.
    ipc::UniqueFd pipe = takeDescriptor(call, 0);
    answer(call, [&] {
      gate(o);
      const auto request = decode<Undecoded>(call);
      const corvel::RuntimeDatabaseSecretPipeResultV2 transfer =
          announcedTransfer(request.payload.value);
      const corvel::SecretBytes secret = readSecret(std::move(pipe), transfer.payloadBytes, *kind);
      if (sha256Digest(secret.bytes()) != transfer.payloadSHA256) {
        throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest, mismatch);
      }
      RuntimeBackupRecoveryServing& service = o.backupRecoveryService.get();
      return respond(request, Undecoded{operation(service, request.payload.value, secret)});
    });
  });
}

}  // namespace

ipc::Handler runtimeBackupRecoveryStatusV2(Owners owners) {
  return recoveryRequest(std::move(owners), [](RuntimeBackupRecoveryServing& service,
                                               const corvel::Json& scope) {
    return service.status(scope);
  });
}

ipc::Handler ensureRuntimeBackupRecoveryKeyV2(Owners owners) {
  return recoveryRequest(std::move(owners), [](RuntimeBackupRecoveryServing& service,
                                               const corvel::Json& scope) {
    return service.ensure(scope);
  });
}

ipc::Handler registerRuntimeBackupRecoveryKeyV2(Owners owners) {
  return recoveryRequest(std::move(owners), [](RuntimeBackupRecoveryServing& service,
                                               const corvel::Json& scope) {
    return service.registerFingerprint(scope);
  });
}

ipc::Handler revealRuntimeBackupRecoveryCodeV2(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    // Closed after the reply on every path, a refusal included.
    const ipc::UniqueFd output = takeDescriptor(call, 0);
    answer(call, [&] {
      gate(o);
      const auto request = decode<Undecoded>(call);
      RuntimeBackupRecoveryServing& service = o.backupRecoveryService.get();
      return respond(request,
                     Undecoded{service.revealCode(request.payload.value,
                                                  [&output](std::span<const std::uint8_t> code) {
                                                    writeAll(output, code);
                                                  })});
    });
  });
}

ipc::Handler confirmRuntimeBackupRecoveryCodeV2(Owners owners) {
  return transferredSecret(std::move(owners), &kBackupRecoveryConfirmationTransfer,
                           "Tavrin rejected mismatched recovery confirmation bytes.",
                           [](RuntimeBackupRecoveryServing& service, const corvel::Json& request,
                              const corvel::SecretBytes& answers) {
                             return service.confirmCode(request, answers);
                           });
}

ipc::Handler importRuntimeBackupRecoveryCodeV2(Owners owners) {
  return transferredSecret(std::move(owners), &kBackupRecoveryCodeTransfer,
                           "Tavrin rejected mismatched recovery-code bytes.",
                           [](RuntimeBackupRecoveryServing& service, const corvel::Json& request,
                              const corvel::SecretBytes& code) {
                             return service.importCode(
                                 requestField<Undecoded>(request, "request").value, code);
                           });
}

}  // namespace tavrin::handlers
