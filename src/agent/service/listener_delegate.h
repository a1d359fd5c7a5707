// The agent's two listeners and what they hand each call to: the peer check by code signature,
// a handler for every operation of each service, and, on the command-line service, the CLI
// invocation gate in front of the operations that need it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "agent/service/agent_service.h"
#include "platform/codesign/xpc_code_signature_authorizer.h"
#include "platform/ipc/listener.h"
#include "shared/agent/operation_table.h"

namespace tavrin {

/// Admits a peer that runs as this user and whose executable `authorizer` accepts.
corvel::ipc::PeerPolicy codeSignaturePolicy(corvel::XPCCodeSignatureAuthorizer authorizer);

/// The two checks of the CLI invocation gate as the command-line service runs them.
struct RuntimeCLIInvocationChecks {
  std::function<void()> installation;   // the tool link only (the access-token entry)
  std::function<void()> authorization;  // the whole gate: the link, then an access token
  /// True when both checks refuse at once, reading nothing (the installer was not built). Empty
  /// or false: they may read files and wait for the backend.
  std::function<bool()> refusesAtOnce = nullptr;

  /// Both over `service`'s installer and CLI authorisation; `service` must outlive the result.
  static RuntimeCLIInvocationChecks of(const RuntimeAgentService& service);
};

/// A binder's handler of one operation, and when it may run on the listener's loop thread
/// (empty: never, it runs on a worker).
struct RuntimeAgentBoundOperation {
  corvel::ipc::Handler handler;
  corvel::ipc::AnswersAtOnce answersAtOnce = {};
};

/// What serves each operation of either service over `service`: the handler of `selector`, or
/// an empty one to leave it to the service's own (the deployment capabilities and the held
/// subsystem errors). Called on the main thread, before the listeners start.
using RuntimeAgentOperationBinder = std::function<RuntimeAgentBoundOperation(
    RuntimeAgentService& service, std::string_view selector)>;

/// Registers a handler for every operation of the desktop service. Each runs on a listener
/// worker: the request gate, the envelope, then its work (or the held failure of the subsystem
/// it needs), and answers exactly once. Those that need no subsystem at work (the deployment
/// capabilities, the held failures) run on the listener's loop thread instead while the gate
/// can decide without waiting. `service` must outlive the listener.
void registerDesktopOperations(corvel::ipc::Listener& listener, RuntimeAgentService& service,
                               const RuntimeAgentOperationBinder& binder = {});

/// The same for the command-line service; every operation but the authorisation status passes
/// `checks` first, and a refused call gets the gate's error without its envelope being read.
void registerCLIOperations(corvel::ipc::Listener& listener, RuntimeAgentService& service,
                           RuntimeCLIInvocationChecks checks,
                           const RuntimeAgentOperationBinder& binder = {});

/// One listener of the agent behind a peer policy that suspend() can close. Owned by the process
/// entry, which starts and stops it; stop() joins every thread the listener made.
class RuntimeAgentListener {
 public:
  RuntimeAgentListener(const corvel::AgentServiceInterface& service,
                       corvel::ipc::PeerPolicy policy);
  RuntimeAgentListener(const RuntimeAgentListener&) = delete;
  RuntimeAgentListener& operator=(const RuntimeAgentListener&) = delete;

  corvel::ipc::Listener& listener() { return listener_; }

  /// From now on every new peer is turned away before its hello, as a refused peer is;
  /// connections already accepted go on, and their requests meet the request gate. Any thread.
  void suspend() { suspended_.store(true); }

 private:
  std::atomic<bool> suspended_{false};
  corvel::ipc::Listener listener_;  // after suspended_, which its policy reads
};

/// Owns the service object, built by the constructor, and the peer authorisers of both
/// listeners. Made once by the process entry on the main thread and kept until it returns; the
/// listeners it makes borrow the service and must be stopped before it dies.
class RuntimeAgentXPCDelegate {
 public:
  /// Builds the whole agent object graph, then the two authorisers, whose expected team comes
  /// from the build (a malformed one makes them refuse every peer).
  explicit RuntimeAgentXPCDelegate(RuntimeAgentOperationBinder binder = {});

  RuntimeAgentService& service() { return *service_; }

  /// The desktop application's listener: its code-signature check, every operation registered.
  std::unique_ptr<RuntimeAgentListener> makeDesktopListener();
  /// The command-line tool's listener, with the CLI invocation gate over the service.
  std::unique_ptr<RuntimeAgentListener> makeCLIListener();

 private:
  std::unique_ptr<RuntimeAgentService> service_;
  RuntimeAgentOperationBinder binder_;
  corvel::XPCCodeSignatureAuthorizer guiAuthorizer_;
  corvel::XPCCodeSignatureAuthorizer cliAuthorizer_;
};

}  // namespace tavrin
