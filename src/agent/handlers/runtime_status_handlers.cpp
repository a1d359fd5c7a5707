// The client's first questions about this computer: is the container runtime usable, do the
// agent's runtime folders exist, does it hold a device session. The session handlers keep the
// active hosting profile in step with the session's identities every time they touch it.
#include <chrono>

#include "agent/device/device_session_manager.h"
#include "agent/device/hosting_profile_registry.h"
#include "agent/docker/docker_foundation.h"
#include "agent/handlers/handler_frame.h"
#include "agent/handlers/handlers.h"
#include "shared/agent/agent_errors.h"
#include "shared/agent/device_session.h"
#include "shared/agent/embedded_runtime_status.h"

namespace tavrin::handlers {
namespace {

namespace ipc = corvel::ipc;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;
using corvel::RuntimeAgentEmptyPayload;
using corvel::RuntimeAgentErrorCode;

// The session's identities brought into the active hosting profile's record. The enrolment or
// refresh before it has already taken effect when this fails; the client then sees this error.
void reconcileHostingProfileDeviceSession(const RuntimeAgentHandlerOwners& owners) {
  const auto credentials = owners.sessionManager.get().credentialSnapshot();
  if (!credentials) {
    throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::deviceSessionMissing,
                                      "Tavrin could not verify this Mac's device session.");
  }
  static_cast<void>(owners.hostingProfileRegistry.get().reconcileActiveProfile(*credentials));
}

}  // namespace

ipc::Handler runtimeStatus(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o, true, Readiness::profile);
      const auto request = decode<RuntimeAgentEmptyPayload>(call);
      RuntimeHostingProfileRegistry& registry = o.hostingProfileRegistry.get();
      // Two reads, not one: the document under the registry's lock, then the resume flag.
      const bool switching = registry.currentTransition().has_value();
      const bool parked = registry.activeProfileRequiresResume();
      if (switching || parked) {
        return respond(request,
                       corvel::EmbeddedRuntimeStatus::stopped(std::chrono::system_clock::now()));
      }
      DockerRuntimeController& controller = o.controller.get();
      // A failed check is an answer, not an error.
      return respond(request, controller.perform([](DockerRuntimeController& actor) {
        try {
          return DockerRuntimeController::readyStatus(actor.validatedDockerDesktopFoundation());
        } catch (const std::exception& error) {
          return DockerRuntimeController::failedStatus(error);
        }
      }));
    });
  });
}

ipc::Handler validateRuntimeFoundation(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o);
      awaitStartupRecovery(o);
      const auto request = decode<RuntimeAgentEmptyPayload>(call);
      return respond(request, o.controller.get().validateFoundation());
    });
  });
}

ipc::Handler prepareRuntime(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o);
      awaitStartupRecovery(o);
      // Both fields are checked for their type only; neither changes what is prepared.
      const auto request = decode<corvel::RuntimePrepareRequest>(call);
      return respond(request, o.controller.get().perform([](DockerRuntimeController& actor) {
        actor.paths().prepare();
        return DockerRuntimeController::readyStatus(actor.validatedDockerDesktopFoundation());
      }));
    });
  });
}

ipc::Handler enrollRuntimeDevice(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o);
      const auto request = decode<corvel::RuntimeDeviceEnrollmentRequest>(call);
      corvel::RuntimeDeviceSessionStatus status = o.sessionManager.get().enroll(request.payload);
      reconcileHostingProfileDeviceSession(o);
      return respond(request, std::move(status));
    });
  });
}

ipc::Handler refreshRuntimeDeviceSession(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o);
      const auto request = decode<RuntimeAgentEmptyPayload>(call);
      corvel::RuntimeDeviceSessionStatus status = o.sessionManager.get().refresh();
      reconcileHostingProfileDeviceSession(o);
      return respond(request, std::move(status));
    });
  });
}

ipc::Handler runtimeDeviceSessionStatus(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o);
      const auto request = decode<RuntimeAgentEmptyPayload>(call);
      corvel::RuntimeDeviceSessionStatus status = o.sessionManager.get().status();
      // A Mac that never enrolled does not touch the registry.
      if (status.enrolled) reconcileHostingProfileDeviceSession(o);
      return respond(request, std::move(status));
    });
  });
}

}  // namespace tavrin::handlers
