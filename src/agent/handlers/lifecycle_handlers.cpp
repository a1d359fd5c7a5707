// What acts on an application's deployment as a whole: list, start, stop, delete, resources,
// logs, metrics, and the deletion of an application with its database fences. Explicit starts
// and stops also keep the Server Mode power assertion in step through the hosting coordinator.
#include "agent/docker/docker_foundation.h"
#include "agent/executor/runtime_plan_executor.h"
#include "agent/handlers/handler_frame.h"
#include "agent/handlers/handlers.h"
#include "agent/hosting/hosting_coordinator.h"
#include "agent/journal/journal_open.h"
#include "agent/records/record_checks.h"
#include "shared/agent/app_lifecycle.h"
#include "shared/agent/application_deletion.h"
#include "shared/agent/deployment_summary.h"
#include "shared/agent/logs_metrics.h"

namespace tavrin::handlers {
namespace {

namespace ipc = corvel::ipc;

// Gate, the coordinator's start-up recovery, the envelope, then the controller.
template <class Request, class Operation>
ipc::Handler recoveredControllerRequest(Owners owners, Operation operation) {
  return handler(std::move(owners), [operation](const RuntimeAgentHandlerOwners& o,
                                                ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o);
      awaitStartupRecovery(o);
      const auto request = decode<Request>(call);
      return respond(request, operation(o.controller.get(), request.payload));
    });
  });
}

void completeLifecycleChangeQuietly(RuntimeAgentHostingCoordinator& coordinator) {
  try {
    static_cast<void>(coordinator.completeExplicitApplicationLifecycleChange());
  } catch (...) {
    // Its outcome is not the call's.
  }
}

// One item of the controller's list with what the journal knows of its application: the active
// publication of its release and the attachments of its active database plan. Lookups that fail
// leave the item as it was.
void enrich(corvel::RuntimeDeploymentSummary& item, RuntimeStateJournal& journal) {
  const std::string key = item.runtimeApplicationId.value_or(item.appId);
  if (!isBoundedIdentifier(key)) return;
  try {
    const auto publication = journal.activePublication(key);
    if (publication && item.releaseId && *item.releaseId == publication->releaseId) {
      item.routeBindingId = publication->routeBindingId;
      item.publicURL = publication->publicURL;
    }
  } catch (...) {
    // Left as the controller listed it.
  }
  try {
    const std::string releaseKey = item.releaseId.value_or(item.versionId);
    if (const auto evidence = journal.activeDatabasePlanEvidenceV2(key, releaseKey)) {
      item.activeDatabaseAttachments = evidence->plan.databaseAttachments;
    }
  } catch (...) {
    // Left as the controller listed it.
  }
}

}  // namespace

ipc::Handler stopRuntimeDeployment(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o);
      const auto request = decode<corvel::RuntimeStopDeploymentRequest>(call);
      corvel::RuntimeStopDeploymentResult result =
          o.controller.get().stopDeployment(request.payload);
      // A stop stands whatever the assertion's update does; without a coordinator it is skipped.
      if (o.hostingCoordinator.available()) {
        completeLifecycleChangeQuietly(o.hostingCoordinator.get());
      }
      return respond(request, std::move(result));
    });
  });
}

ipc::Handler listRuntimeDeployments(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o);
      const auto request = decode<corvel::RuntimeAgentEmptyPayload>(call);
      // Not under the controller's actor lock: the summaries ask Docker for every record, and
      // the foundation checks must not queue behind them.
      DockerRuntimeController& controller = o.controller.get();
      corvel::RuntimeDeploymentList list =
          controller.deploymentSummaries(controller.loadAllRecords());
      if (!o.journal.available()) return respond(request, std::move(list));
      RuntimeStateJournal& journal = o.journal.get();
      // Only the history read can fail the call.
      list.history = journal.deploymentHistory();
      for (corvel::RuntimeDeploymentSummary& item : list.items) enrich(item, journal);
      return respond(request, std::move(list));
    });
  });
}

ipc::Handler startRuntimeDeployment(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o);
      const auto request = decode<corvel::RuntimeAppOperationRequest>(call);
      RuntimeAgentHostingCoordinator& coordinator = o.hostingCoordinator.get();
      // The computer stays awake while the application starts; no assertion, no start.
      coordinator.prepareForExplicitApplicationStart();
      DockerRuntimeController& controller = o.controller.get();
      corvel::RuntimeAppOperationResult result;
      try {
        result = controller.startDeployment(request.payload);
      } catch (...) {
        completeLifecycleChangeQuietly(coordinator);
        throw;
      }
      try {
        static_cast<void>(coordinator.completeExplicitApplicationLifecycleChange());
      } catch (...) {
        completeLifecycleChangeQuietly(coordinator);
        throw;
      }
      return respond(request, std::move(result));
    });
  });
}

ipc::Handler deleteRuntimeDeployment(Owners owners) {
  return recoveredControllerRequest<corvel::RuntimeAppOperationRequest>(
      std::move(owners), [](DockerRuntimeController& controller, const auto& payload) {
        return controller.deleteDeployment(payload);
      });
}

ipc::Handler deleteRuntimeApplicationV2(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o);
      awaitStartupRecovery(o);
      const auto request = decode<corvel::RuntimeApplicationDeletionRequestV2>(call);
      // The application's unfinished deployments are driven and its runtime converged first.
      o.executor.get().reconcileApplicationBeforeMutation(request.payload.runtimeApplicationId);
      return respond(request,
                     o.databaseApplicationDeletionFencer.get().deleteApplicationV2(request.payload));
    });
  });
}

ipc::Handler updateRuntimeDeploymentResources(Owners owners) {
  return recoveredControllerRequest<corvel::RuntimeUpdateResourcesRequest>(
      std::move(owners), [](DockerRuntimeController& controller, const auto& payload) {
        return controller.updateResources(payload);
      });
}

ipc::Handler runtimeDeploymentLogs(Owners owners) {
  return recoveredControllerRequest<corvel::RuntimeLogsRequest>(
      std::move(owners), [](DockerRuntimeController& controller, const auto& payload) {
        return controller.logs(payload);
      });
}

ipc::Handler runtimeDeploymentMetrics(Owners owners) {
  return recoveredControllerRequest<corvel::RuntimeAppOperationRequest>(
      std::move(owners), [](DockerRuntimeController& controller, const auto& payload) {
        return controller.metrics(payload);
      });
}

}  // namespace tavrin::handlers
