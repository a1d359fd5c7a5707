/*
 * Maps a selector to a handler for the calls that the request performers serve. performerOperation
 * finds the selector's row and runs the factory stored there, which returns a lambda holding the
 * service by reference. When a call arrives, the lambda passes it to its group's performer with
 * the service's gate, the subsystem it works on and the operation to run. The template arguments
 * in the table fix the request type given to the performer and the type the operation returns. At
 * present that operation is the same throwing lambda for each row.
 */
#include "agent/service/performer_operations.h"

#include <optional>
#include <utility>
#include <vector>

#include "agent/service/request_performers.h"
#include "shared/agent/agent_errors.h"
#include "shared/plan/operation_requests.h"
#include "shared/plan/operations.h"

namespace tavrin {
namespace {

namespace ipc = corvel::ipc;
using Undecoded = RuntimeAgentUndecodedPayload;

// The operation a handler runs on its subsystem. None exists in this build, so every performer
// answers its subsystem's construction error first; this is reached only when a subsystem
// exists before its handler does.
template <class Response>
auto unimplemented() {
  // One generic lambda fits all five performers: it takes the subsystem by non-const reference and
  // accepts whatever arguments follow. The return type has to be written out, because a body that
  // only throws would be deduced as void and Response would be lost.
  return [](auto&, const auto&...) -> Response {
    throw corvel::RuntimeAgentErrors::nsError(
        corvel::RuntimeAgentErrorCode::runtimeNotImplemented,
        "The Tavrin runtime agent does not implement this operation yet.");
  };
}

template <class Request, class Response>
ipc::Handler journal(const RuntimeAgentService& service) {
  // The gate and the journal result are asked of the service when a call comes in, not when the
  // handler is made, so a handler can be created before the journal's state is settled.
  return [&service](ipc::IncomingCall& call) {
    performJournalRequest<Request>(call, service.requestGate(), service.journalResult(),
                                   unimplemented<Response>());
  };
}

template <class Request, class Response>
ipc::Handler executor(const RuntimeAgentService& service) {
  // Unlike the other factories, this one also passes the startup recovery, and as a callable:
  // building the handler recovers nothing, and it is left to the performer to run it.
  return [&service](ipc::IncomingCall& call) {
    performExecutorRequest<Request>(
        call, service.requestGate(), [&service] { service.ensureHostingStartupRecovery(); },
        service.executorResult(), unimplemented<Response>());
  };
}

template <class Request, class Response>
ipc::Handler studio(const RuntimeAgentService& service) {
  return [&service](ipc::IncomingCall& call) {
    performStudioRequest<Request>(call, service.requestGate(),
                                  service.databaseStudioServiceResult(), unimplemented<Response>());
  };
}

// The response of every streamed call is the operation's descriptor.
template <class Request>
ipc::Handler studioStream(const RuntimeAgentService& service) {
  return [&service](ipc::IncomingCall& call) {
    // The call must carry at least one descriptor, since front() needs a non-empty list. The first
    // is moved out before the performer gets the call, so the output has a single owner, and the
    // entry left in the list is a moved-from one.
    ipc::UniqueFd output = std::move(call.descriptors().front());
    performStudioStreamRequest<Request>(call, std::move(output), service.requestGate(),
                                        service.databaseStudioServiceResult(),
                                        unimplemented<Undecoded>());
  };
}

template <class Request, class Response>
ipc::Handler backupRecovery(const RuntimeAgentService& service) {
  return [&service](ipc::IncomingCall& call) {
    performBackupRecoveryRequest<Request>(
        call, service.requestGate(), service.backupRecoveryService(), unimplemented<Response>());
  };
}

// `make` points to an instance of one of the factory templates above, such as journal<Undecoded,
// Undecoded>. Their template arguments differ but their signature is the same, which lets one
// constexpr table hold them all. `selector` views a string literal and so stays valid for the
// program's life.
struct PerformerRow {
  std::string_view selector;
  ipc::Handler (*make)(const RuntimeAgentService&);
};

using corvel::RuntimeAgentEmptyPayload;
using corvel::RuntimeBeginDeploymentRequestV1;
using corvel::RuntimeCancelOperationRequestV1;
using corvel::RuntimeCreateBackupRequestV1;
using corvel::RuntimeDatastoreStatusRequestV1;
using corvel::RuntimeDatastoreStatusV1;
using corvel::RuntimeOperationListRequestV1;
using corvel::RuntimeOperationListV1;
using corvel::RuntimeOperationStatusRequestV1;
using corvel::RuntimeOperationStatusV1;
using corvel::RuntimePlanPreviewRequestV1;
using corvel::RuntimePlanPreviewResultV1;
using corvel::RuntimePublicationLinkRequestV1;
using corvel::RuntimePublicationUnlinkRequestV1;
using corvel::RuntimeRestoreBackupRequestV1;
using corvel::RuntimeRollbackApplicationRequestV1;
using corvel::RuntimeSecurityReportRequestV1;
using corvel::RuntimeSecurityReportV1;

// Payloads whose records this build does not have yet travel undecoded (see
// RuntimeAgentUndecodedPayload); their handlers replace them.
constexpr PerformerRow kPerformerRows[] = {
    {"beginRuntimeDeployment:withReply:",
     executor<RuntimeBeginDeploymentRequestV1, RuntimeOperationStatusV1>},
    {"runtimeOperationStatus:withReply:",
     executor<RuntimeOperationStatusRequestV1, RuntimeOperationStatusV1>},
    {"listRuntimeOperations:withReply:",
     executor<RuntimeOperationListRequestV1, RuntimeOperationListV1>},
    {"cancelRuntimeOperation:withReply:",
     executor<RuntimeCancelOperationRequestV1, RuntimeOperationStatusV1>},
    {"rollbackRuntimeApplication:withReply:",
     executor<RuntimeRollbackApplicationRequestV1, RuntimeOperationStatusV1>},
    {"linkRuntimePublication:withReply:",
     executor<RuntimePublicationLinkRequestV1, RuntimeOperationStatusV1>},
    {"unlinkRuntimePublication:withReply:",
     executor<RuntimePublicationUnlinkRequestV1, RuntimeOperationStatusV1>},
    {"createRuntimeBackup:withReply:",
     executor<RuntimeCreateBackupRequestV1, RuntimeOperationStatusV1>},
    {"restoreRuntimeBackup:withReply:",
     executor<RuntimeRestoreBackupRequestV1, RuntimeOperationStatusV1>},

    {"previewRuntimePlan:withReply:",
     journal<RuntimePlanPreviewRequestV1, RuntimePlanPreviewResultV1>},
    {"runtimeSecurityReport:withReply:",
     journal<RuntimeSecurityReportRequestV1, RuntimeSecurityReportV1>},
    {"runtimeDatastoreStatus:withReply:",
     journal<RuntimeDatastoreStatusRequestV1, RuntimeDatastoreStatusV1>},
    {"listRuntimeDatabasesV2:withReply:", journal<Undecoded, Undecoded>},
    {"runtimeDatabaseStatusV2:withReply:", journal<Undecoded, Undecoded>},
    {"reserveRuntimeApplicationV2:withReply:", journal<Undecoded, Undecoded>},
    {"runtimeDatabaseOperationStatusV2:withReply:", journal<Undecoded, Undecoded>},
    // No schedule answers a null payload.
    {"runtimeDatabaseBackupScheduleV2:withReply:", journal<Undecoded, std::optional<Undecoded>>},

    {"renewRuntimeDatabaseStudioSessionV1:withReply:", studio<Undecoded, Undecoded>},
    {"closeRuntimeDatabaseStudioSessionV1:withReply:", studio<Undecoded, Undecoded>},
    {"unlockRuntimeDatabaseStudioSessionV1:withReply:", studio<Undecoded, Undecoded>},
    {"previewRuntimeDatabaseStudioSchemaChangeV1:withReply:", studio<Undecoded, Undecoded>},
    {"cancelRuntimeDatabaseStudioOperationV1:withReply:", studio<Undecoded, Undecoded>},
    {"recoverRuntimeDatabaseStudioOperationsV1:withReply:",
     studio<RuntimeAgentEmptyPayload, std::vector<Undecoded>>},

    {"runtimeDatabaseStudioSchemaV1:output:withReply:", studioStream<Undecoded>},
    {"fetchRuntimeDatabaseStudioTableV1:output:withReply:", studioStream<Undecoded>},
    {"applyRuntimeDatabaseStudioMutationsV1:output:withReply:", studioStream<Undecoded>},
    {"applyRuntimeDatabaseStudioSchemaChangeV1:output:withReply:", studioStream<Undecoded>},

    {"runtimeBackupRecoveryStatusV2:withReply:", backupRecovery<Undecoded, Undecoded>},
    {"ensureRuntimeBackupRecoveryKeyV2:withReply:", backupRecovery<Undecoded, Undecoded>},
    {"registerRuntimeBackupRecoveryKeyV2:withReply:", backupRecovery<Undecoded, Undecoded>},
};

}  // namespace

// The whole selector must match, colons included: "runtimeOperationStatus:withReply:" yields an
// executor handler, "runtimeOperationStatus" an empty one. The scan stops at the first match, so a
// second row with the same selector would never be reached. An unknown selector is not an error
// here, so the caller must test the result before calling it.
ipc::Handler performerOperation(const RuntimeAgentService& service, std::string_view selector) {
  for (const PerformerRow& row : kPerformerRows) {
    // Each lookup builds a new handler that refers to `service`.
    if (row.selector == selector) return row.make(service);
  }
  return {};
}

}  // namespace tavrin
