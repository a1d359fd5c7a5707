// The tunnel gateway's state and its reconciliation, and Server Mode (hosting while idle): each
// body is one call of the gateway supervisor or the hosting coordinator.
#include "agent/handlers/handler_frame.h"
#include "agent/handlers/handlers.h"
#include "agent/hosting/gateway_supervisor.h"
#include "agent/hosting/hosting_coordinator.h"
#include "shared/agent/gateway_start.h"
#include "shared/agent/server_mode.h"

namespace tavrin::handlers {

namespace ipc = corvel::ipc;
using corvel::RuntimeAgentEmptyPayload;

ipc::Handler corvelLinkGatewayStatus(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o);
      const auto request = decode<RuntimeAgentEmptyPayload>(call);
      return respond(request, o.gatewaySupervisor.get().status());
    });
  });
}

ipc::Handler reconcileCorvelLinkGateway(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o);
      const auto request = decode<RuntimeAgentEmptyPayload>(call);
      o.hostingCoordinator.get().reconcileCorvelLinkGateway();
      // The reconciliation may take long: a shutdown, a parked profile or an account switch
      // begun meanwhile refuses the reply.
      gate(o);
      return respond(request, o.gatewaySupervisor.get().status());
    });
  });
}

ipc::Handler runtimeServerModeStatus(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o);
      // Decoded before the start-up recovery, unlike every other handler that waits for it.
      const auto request = decode<RuntimeAgentEmptyPayload>(call);
      // The coordinator's status waits for its start-up recovery, refuses after shutdown and
      // builds the status from the controller's Server Mode state and the assertion.
      return respond(request, o.hostingCoordinator.get().status());
    });
  });
}

ipc::Handler setRuntimeServerMode(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o);
      const auto request = decode<corvel::RuntimeServerModeRequest>(call);
      return respond(request, o.hostingCoordinator.get().setEnabled(request.payload.enabled));
    });
  });
}

}  // namespace tavrin::handlers
