// The command-line tool's access: its stored authorisation (install, status, lock, disable, the
// short-lived token), the user's link to the tool, and the bindings between project folders and
// deployed applications. Each body is one call of the command-line access owners.
#include "agent/handlers/handler_frame.h"
#include "agent/handlers/handlers.h"
#include "shared/agent/cli_authorization.h"
#include "shared/agent/cli_executable.h"
#include "shared/agent/cli_project_binding.h"

namespace tavrin::handlers {
namespace {

namespace ipc = corvel::ipc;
using corvel::RuntimeAgentEmptyPayload;

// Lock and disable: both leave a locked tool, and both still answer while the profile is offline.
template <class Operation>
ipc::Handler authorizationMutation(Owners owners, Operation operation) {
  return handler(std::move(owners), [operation](const RuntimeAgentHandlerOwners& o,
                                                ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o, true, Readiness::runtime);
      const auto request = decode<RuntimeAgentEmptyPayload>(call);
      return respond(request, operation(o.cliAuthorizationManager.get()));
    });
  });
}

// A binding call: only with an access token that can be issued now, checked before the request
// is even decoded, so a locked tool learns nothing of the bindings.
template <class Payload, class Operation>
ipc::Handler bindingOperation(Owners owners, Operation operation) {
  return handler(std::move(owners), [operation](const RuntimeAgentHandlerOwners& o,
                                                ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o);
      static_cast<void>(o.cliAuthorizationManager.get().accessToken());
      const auto request = decode<Payload>(call);
      return respond(request, operation(o.cliProjectBindingRegistry.get(), request.payload));
    });
  });
}

}  // namespace

ipc::Handler runtimeCLIAuthorizationStatus(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o, true, Readiness::runtime);
      const auto request = decode<RuntimeAgentEmptyPayload>(call);
      return respond(request, o.cliAuthorizationManager.get().status());
    });
  });
}

ipc::Handler runtimeCLIExecutableStatus(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o, true, Readiness::runtime);
      const auto request = decode<corvel::RuntimeCLIExecutableRequest>(call);
      return respond(request,
                     o.cliExecutableInstaller.get().status(request.payload.executablePath));
    });
  });
}

ipc::Handler installRuntimeCLIExecutable(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o, true, Readiness::runtime);
      const auto request = decode<corvel::RuntimeCLIExecutableRequest>(call);
      return respond(request,
                     o.cliExecutableInstaller.get().install(request.payload.executablePath));
    });
  });
}

ipc::Handler installRuntimeCLIAuthorization(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    // The pipe closes when the read ends, or with this scope before the reply when the call
    // fails earlier; the credential wipes itself on every path.
    ipc::UniqueFd pipe = takeDescriptor(call, 0);
    answer(call, [&] {
      gate(o);
      const auto request = decode<corvel::RuntimeCLIInstallRequest>(call);
      const corvel::SecretBytes credential = readSecret(
          std::move(pipe), request.payload.credentialBytes, kCLIAuthorizationTransfer);
      corvel::requireMatchingCredential(request.payload, credential.bytes());
      return respond(request, o.cliAuthorizationManager.get().install(request.payload, credential));
    });
  });
}

ipc::Handler lockRuntimeCLIAuthorization(Owners owners) {
  return authorizationMutation(std::move(owners),
                               [](RuntimeCLIAuthorizationManaging& manager) { return manager.lock(); });
}

ipc::Handler disableRuntimeCLIAuthorization(Owners owners) {
  return authorizationMutation(std::move(owners), [](RuntimeCLIAuthorizationManaging& manager) {
    return manager.disable();
  });
}

ipc::Handler runtimeCLIAccessToken(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o);
      const auto request = decode<RuntimeAgentEmptyPayload>(call);
      return respond(request, o.cliAuthorizationManager.get().accessToken());
    });
  });
}

ipc::Handler proposeRuntimeCLIProjectBinding(Owners owners) {
  return bindingOperation<corvel::RuntimeCLIProjectBindingRequest>(
      std::move(owners), [](RuntimeCLIProjectBindingRegistering& registry, const auto& payload) {
        return registry.proposed(payload);
      });
}

ipc::Handler resolveRuntimeCLIProjectBinding(Owners owners) {
  return bindingOperation<corvel::RuntimeCLIProjectBindingRequest>(
      std::move(owners), [](RuntimeCLIProjectBindingRegistering& registry, const auto& payload) {
        return registry.resolve(payload);
      });
}

ipc::Handler bindRuntimeCLIProject(Owners owners) {
  return bindingOperation<corvel::RuntimeCLIProjectBindRequest>(
      std::move(owners), [](RuntimeCLIProjectBindingRegistering& registry, const auto& payload) {
        return registry.bind(payload);
      });
}

ipc::Handler removeRuntimeCLIProjectBinding(Owners owners) {
  // Nothing removed answers a null payload.
  return bindingOperation<corvel::RuntimeCLIProjectBindingRemoveRequest>(
      std::move(owners), [](RuntimeCLIProjectBindingRegistering& registry, const auto& payload) {
        return registry.remove(payload);
      });
}

}  // namespace tavrin::handlers
