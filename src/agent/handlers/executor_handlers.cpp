// The journaled operations of runtime plans outside the deploy calls: preview, begin, status,
// list, cancel, rollback, publication link and unlink, security report, datastore status, backup
// and restore. Each is a thin body in one of two wrappers: the executor's (which waits for the
// hosting coordinator's start-up recovery first) or the journal's.
#include "agent/executor/runtime_plan_executor.h"
#include "agent/handlers/handler_frame.h"
#include "agent/handlers/handlers.h"
#include "agent/journal/journal_open.h"
#include "shared/plan/operation_requests.h"
#include "shared/plan/operations.h"

namespace tavrin::handlers {
namespace {

namespace ipc = corvel::ipc;

// Gate, coordinator and its start-up recovery before the envelope, then the executor.
template <class Request, class Operation>
ipc::Handler executorRequest(Owners owners, Operation operation) {
  // The operation is copied into the handler, which outlives this function and may serve many
  // calls. The inner lambda can capture by reference because the work is done before answer
  // returns.
  return handler(std::move(owners), [operation](const RuntimeAgentHandlerOwners& o,
                                                ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o);
      awaitStartupRecovery(o);
      // Decoded after the recovery, so even a malformed request waits for it, and a recovery error
      // is reported ahead of a decoding error.
      const auto request = decode<Request>(call);
      // The executor is taken from its owner inside answer, so if it could not be built, that
      // error becomes this call's reply and other handlers are unaffected.
      return respond(request, operation(o.executor.get(), request.payload));
    });
  });
}

// Gate, envelope, journal; no start-up recovery.
template <class Request, class Operation>
ipc::Handler journalRequest(Owners owners, Operation operation) {
  // Does not touch the coordinator or the executor, so these calls are answered even if either
  // could not be built. In return, a reply may show the journal as it stands before the start-up
  // recovery has finished.
  return handler(std::move(owners), [operation](const RuntimeAgentHandlerOwners& o,
                                                ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o);
      // A malformed envelope is reported ahead of a journal that could not be opened, because the
      // journal is taken only on the next line.
      const auto request = decode<Request>(call);
      return respond(request, operation(o.journal.get(), request.payload));
    });
  });
}

}  // namespace

// Needs the journal alone, so a plan can be previewed while the executor is unavailable. The
// payload's type in the lambda follows from the request type named as template argument.
ipc::Handler previewRuntimePlan(Owners owners) {
  return journalRequest<corvel::RuntimePlanPreviewRequestV1>(
      std::move(owners),
      [](RuntimeStateJournal& journal, const auto& payload) { return journal.preview(payload); });
}

ipc::Handler beginRuntimeDeployment(Owners owners) {
  return executorRequest<corvel::RuntimeBeginDeploymentRequestV1>(
      std::move(owners), [](RuntimePlanExecutor& executor, const auto& payload) {
        return executor.beginDeployment(payload);
      });
}

// Goes through the executor's wrapper, so a client that asks right after a restart is answered
// once recovery has finished, not with a state in between.
ipc::Handler runtimeOperationStatus(Owners owners) {
  return executorRequest<corvel::RuntimeOperationStatusRequestV1>(
      std::move(owners), [](RuntimePlanExecutor& executor, const auto& payload) {
        // Throws inside answer, so an invalid request turns into an error reply and the executor
        // is not called.
        payload.validate();
        return executor.operationStatus(payload);
      });
}

// Waits like the status call does: during start-up a listing holds its listener worker until the
// recovery ends.
ipc::Handler listRuntimeOperations(Owners owners) {
  return executorRequest<corvel::RuntimeOperationListRequestV1>(
      std::move(owners), [](RuntimePlanExecutor& executor, const auto& payload) {
        payload.validate();
        return executor.listOperations(payload);
      });
}

// The wrapper takes no lock, so a cancel may enter the executor while another worker's call is
// still running in it.
ipc::Handler cancelRuntimeOperation(Owners owners) {
  return executorRequest<corvel::RuntimeCancelOperationRequestV1>(
      std::move(owners),
      [](RuntimePlanExecutor& executor, const auto& payload) { return executor.cancel(payload); });
}

// Unlike the environment changes, this handler demands no minimum session validity; the request
// goes to the executor as soon as it is decoded.
ipc::Handler rollbackRuntimeApplication(Owners owners) {
  return executorRequest<corvel::RuntimeRollbackApplicationRequestV1>(
      std::move(owners), [](RuntimePlanExecutor& executor, const auto& payload) {
        return executor.rollback(payload);
      });
}

ipc::Handler linkRuntimePublication(Owners owners) {
  return executorRequest<corvel::RuntimePublicationLinkRequestV1>(
      std::move(owners), [](RuntimePlanExecutor& executor, const auto& payload) {
        return executor.linkPublication(payload);
      });
}

// Uses the same wrapper as linkRuntimePublication, so neither call reaches the executor before the
// start-up recovery is over.
ipc::Handler unlinkRuntimePublication(Owners owners) {
  return executorRequest<corvel::RuntimePublicationUnlinkRequestV1>(
      std::move(owners), [](RuntimePlanExecutor& executor, const auto& payload) {
        return executor.unlinkPublication(payload);
      });
}

// Beyond the gate this depends on the journal alone, so a failed executor or coordinator does not
// prevent the report.
ipc::Handler runtimeSecurityReport(Owners owners) {
  return journalRequest<corvel::RuntimeSecurityReportRequestV1>(
      std::move(owners), [](RuntimeStateJournal& journal, const auto& payload) {
        return journal.securityReport(payload);
      });
}

ipc::Handler runtimeDatastoreStatus(Owners owners) {
  return journalRequest<corvel::RuntimeDatastoreStatusRequestV1>(
      std::move(owners), [](RuntimeStateJournal& journal, const auto& payload) {
        return journal.datastoreStatus(payload);
      });
}

// The listener worker stays occupied until createBackup returns, and the client gets no reply
// before that.
ipc::Handler createRuntimeBackup(Owners owners) {
  return executorRequest<corvel::RuntimeCreateBackupRequestV1>(
      std::move(owners), [](RuntimePlanExecutor& executor, const auto& payload) {
        return executor.createBackup(payload);
      });
}

ipc::Handler restoreRuntimeBackup(Owners owners) {
  return executorRequest<corvel::RuntimeRestoreBackupRequestV1>(
      std::move(owners), [](RuntimePlanExecutor& executor, const auto& payload) {
        return executor.restoreBackup(payload);
      });
}

// --- Database reads and reservations of the journal ---------------------------------------------

ipc::Handler listRuntimeDatabasesV2(Owners owners) {
  return journalRequest<corvel::RuntimeDatabaseListRequestV2>(
      std::move(owners), [](RuntimeStateJournal& journal, const auto& payload) {
        payload.validate();
        return journal.databaseList(payload);
      });
}

ipc::Handler runtimeDatabaseStatusV2(Owners owners) {
  return journalRequest<corvel::RuntimeDatabaseStatusRequestV2>(
      std::move(owners), [](RuntimeStateJournal& journal, const auto& payload) {
        payload.validate();
        return journal.databaseStatus(payload);
      });
}

// Needs no recovery wait, so an application can be reserved before the hosting side is ready.
ipc::Handler reserveRuntimeApplicationV2(Owners owners) {
  return journalRequest<corvel::RuntimeApplicationReservationV2>(
      std::move(owners), [](RuntimeStateJournal& journal, const auto& payload) {
        payload.validate();
        return journal.reserveRuntimeApplication(payload);
      });
}

// Answers from the journal's database operations; the operations kept by the executor are asked
// for through runtimeOperationStatus.
ipc::Handler runtimeDatabaseOperationStatusV2(Owners owners) {
  return journalRequest<corvel::RuntimeDatabaseOperationStatusRequestV2>(
      std::move(owners), [](RuntimeStateJournal& journal, const auto& payload) {
        payload.validate();
        return journal.databaseOperationStatus(payload);
      });
}

ipc::Handler runtimeDatabaseBackupScheduleV2(Owners owners) {
  // A database without a schedule answers a null payload.
  return journalRequest<corvel::RuntimeDatabaseBackupScheduleRequestV2>(
      std::move(owners), [](RuntimeStateJournal& journal, const auto& payload) {
        payload.validate();
        return journal.databaseBackupSchedule(payload);
      });
}

}  // namespace tavrin::handlers
