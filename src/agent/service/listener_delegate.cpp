#include "agent/service/listener_delegate.h"

#include <unistd.h>

#include <cassert>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/service/performer_operations.h"
#include "agent/service/request_performers.h"
#include "shared/agent/agent_errors.h"
#include "shared/agent/wire_codec.h"
#include "shared/foundation/build_identity.h"
#include "shared/foundation/json.h"

namespace tavrin {
namespace {

namespace ipc = corvel::ipc;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;
using corvel::RuntimeAgentErrorCode;
using Bytes = std::vector<std::uint8_t>;
using Operation = std::function<void(ipc::IncomingCall&)>;
using Readiness = RuntimeAgentLaunchReadinessRequirement;

constexpr std::string_view kDesktopBundleIdentifier = "com.fennbrook.corvel";
constexpr std::string_view kCLIBundleIdentifier = "com.fennbrook.corvel.cli";

// A request blocks its worker while it waits for launch recovery, without a time limit. Room for
// many of them, so that a call that needs only the profile barrier is not queued behind them.
constexpr std::size_t kListenerWorkers = 64;
// Each command-line invocation holds one connection for its life, the desktop application one or
// two; beyond this many a connection is refused as it arrives.
constexpr std::size_t kListenerConnections = 128;

struct HeldOperation {
  std::string_view selector;
  RuntimeAgentSubsystem needs;
};

// Every operation of both services that no performer serves and whose subsystem does not exist
// yet, with the subsystem it needs: each answers with that subsystem's construction error. A row
// moves to a real handler once its subsystem exists.
constexpr HeldOperation kHeldOperations[] = {
    {"runtimeStatus:withReply:", RuntimeAgentSubsystem::controller},
    {"validateRuntimeFoundation:withReply:", RuntimeAgentSubsystem::controller},
    {"prepareRuntime:withReply:", RuntimeAgentSubsystem::controller},
    {"enrollRuntimeDevice:withReply:", RuntimeAgentSubsystem::sessionManager},
    {"refreshRuntimeDeviceSession:withReply:", RuntimeAgentSubsystem::sessionManager},
    {"runtimeDeviceSessionStatus:withReply:", RuntimeAgentSubsystem::sessionManager},
    {"runtimeCLIAuthorizationStatus:withReply:", RuntimeAgentSubsystem::cliAuthorizationManager},
    {"runtimeCLIExecutableStatus:withReply:", RuntimeAgentSubsystem::cliExecutableInstaller},
    {"installRuntimeCLIExecutable:withReply:", RuntimeAgentSubsystem::cliExecutableInstaller},
    {"installRuntimeCLIAuthorization:credential:withReply:",
     RuntimeAgentSubsystem::cliAuthorizationManager},
    {"lockRuntimeCLIAuthorization:withReply:", RuntimeAgentSubsystem::cliAuthorizationManager},
    {"disableRuntimeCLIAuthorization:withReply:", RuntimeAgentSubsystem::cliAuthorizationManager},
    {"runtimeHostingProfileStatus:withReply:", RuntimeAgentSubsystem::hostingProfileRegistry},
    {"parkRuntimeHostingProfile:withReply:", RuntimeAgentSubsystem::hostingProfileRegistry},
    {"activateRuntimeHostingProfile:withReply:", RuntimeAgentSubsystem::hostingProfileRegistry},
    {"runtimeHostingProfileTransitionStatus:withReply:",
     RuntimeAgentSubsystem::hostingProfileRegistry},
    {"resumeRuntimeHostingProfile:withReply:", RuntimeAgentSubsystem::hostingProfileRegistry},
    {"corvelLinkGatewayStatus:withReply:", RuntimeAgentSubsystem::gatewaySupervisor},
    {"reconcileCorvelLinkGateway:withReply:", RuntimeAgentSubsystem::gatewayAdapter},
    {"runtimeServerModeStatus:withReply:", RuntimeAgentSubsystem::controller},
    {"setRuntimeServerMode:withReply:", RuntimeAgentSubsystem::hostingCoordinator},
    {"authorRuntimePlanV1:directory:withReply:", RuntimeAgentSubsystem::executor},
    {"authorRuntimePlanV2:directory:withReply:", RuntimeAgentSubsystem::databasePlanExecutor},
    {"prepareRuntimeArtifactV2:directory:buildSecrets:withReply:",
     RuntimeAgentSubsystem::preparedArtifactService},
    {"authorDatabaseReconfigurationPlanV2:withReply:", RuntimeAgentSubsystem::databasePlanExecutor},
    {"deployProjectDirectory:directory:buildSecrets:runtimeSecrets:withReply:",
     RuntimeAgentSubsystem::controller},
    {"deployRuntimePlanV1:directory:buildSecrets:runtimeSecrets:withReply:",
     RuntimeAgentSubsystem::executor},
    {"deployRuntimePlanV2:directory:buildSecrets:runtimeSecrets:withReply:",
     RuntimeAgentSubsystem::databasePlanExecutor},
    {"stageRuntimeDatabaseCredentialV2:credential:withReply:",
     RuntimeAgentSubsystem::databaseCredentialStore},
    {"revealRuntimeDatabaseBindingV2:output:withReply:", RuntimeAgentSubsystem::databaseExecutor},
    {"revealRuntimeDatabaseTemporaryConnectionV2:output:withReply:",
     RuntimeAgentSubsystem::databaseExecutor},
    {"revealRuntimeBackupRecoveryCodeV2:output:withReply:",
     RuntimeAgentSubsystem::backupRecoveryService},
    {"confirmRuntimeBackupRecoveryCodeV2:confirmation:withReply:",
     RuntimeAgentSubsystem::backupRecoveryService},
    {"importRuntimeBackupRecoveryCodeV2:recoveryCode:withReply:",
     RuntimeAgentSubsystem::backupRecoveryService},
    {"reconcileRuntimeDatabaseOperationsV2:withReply:", RuntimeAgentSubsystem::databaseExecutor},
    {"performRuntimeDatabaseOperationV2:credential:withReply:",
     RuntimeAgentSubsystem::databaseExecutor},
    {"openRuntimeDatabaseStudioSessionV1:credential:withReply:",
     RuntimeAgentSubsystem::databaseStudioService},
    {"executeRuntimeDatabaseStudioSQLV1:input:output:withReply:",
     RuntimeAgentSubsystem::databaseStudioService},
    {"importRuntimeDatabaseStudioDataV1:input:output:withReply:",
     RuntimeAgentSubsystem::databaseStudioService},
    {"exportRuntimeDatabaseStudioDataV1:input:output:withReply:",
     RuntimeAgentSubsystem::databaseStudioService},
    {"stopRuntimeDeployment:withReply:", RuntimeAgentSubsystem::controller},
    {"listRuntimeDeployments:withReply:", RuntimeAgentSubsystem::controller},
    {"startRuntimeDeployment:withReply:", RuntimeAgentSubsystem::controller},
    {"deleteRuntimeDeployment:withReply:", RuntimeAgentSubsystem::controller},
    {"deleteRuntimeApplicationV2:withReply:",
     RuntimeAgentSubsystem::databaseApplicationDeletionFencer},
    {"updateRuntimeDeploymentResources:withReply:", RuntimeAgentSubsystem::controller},
    {"runtimeDeploymentLogs:withReply:", RuntimeAgentSubsystem::controller},
    {"runtimeDeploymentMetrics:withReply:", RuntimeAgentSubsystem::controller},
    // Only on the command-line service.
    {"proposeRuntimeCLIProjectBinding:withReply:",
     RuntimeAgentSubsystem::cliProjectBindingRegistry},
    {"resolveRuntimeCLIProjectBinding:withReply:",
     RuntimeAgentSubsystem::cliProjectBindingRegistry},
    {"bindRuntimeCLIProject:withReply:", RuntimeAgentSubsystem::cliProjectBindingRegistry},
    {"removeRuntimeCLIProjectBinding:withReply:", RuntimeAgentSubsystem::cliProjectBindingRegistry},
    {"activateAgentOwnedDatabaseReconfigurationV2:withReply:",
     RuntimeAgentSubsystem::databasePlanExecutor},
    {"runRuntimeTaskV1:withReply:", RuntimeAgentSubsystem::executor},
    {"runtimeEnvironmentV1:withReply:", RuntimeAgentSubsystem::journal},
    {"mutateRuntimeEnvironmentV1:value:withReply:", RuntimeAgentSubsystem::applicationSecretStore},
    {"resumeRuntimeCLIProjectDeploymentV1:directory:withReply:", RuntimeAgentSubsystem::executor},
    {"resumeRuntimeCLIProjectDeploymentV2:directory:buildSecrets:runtimeSecrets:withReply:",
     RuntimeAgentSubsystem::databasePlanExecutor},
    {"reuseRuntimeCLIProjectSecretReferencesV1:buildSecrets:runtimeSecrets:withReply:",
     RuntimeAgentSubsystem::journal},
};

constexpr std::string_view kCapabilitiesSelector = "runtimeDeploymentCapabilities:withReply:";
constexpr std::string_view kAccessTokenSelector = "runtimeCLIAccessToken:withReply:";
constexpr std::string_view kAuthorizationStatusSelector =
    "runtimeCLIAuthorizationStatus:withReply:";

struct Admission {
  bool allowParkedProfile = false;
  Readiness readiness = Readiness::runtime;
};

// The few operations that still work while the hosting profile is offline or switching, and
// those that need only the profile barrier; every other one waits for the runtime barrier.
Admission admissionFor(std::string_view selector) {
  static const std::set<std::string_view, std::less<>> profileOnly = {
      "runtimeStatus:withReply:", "runtimeHostingProfileStatus:withReply:",
      "runtimeHostingProfileTransitionStatus:withReply:",
      "activateRuntimeHostingProfile:withReply:"};
  static const std::set<std::string_view, std::less<>> parkedAtRuntime = {
      "parkRuntimeHostingProfile:withReply:",     "resumeRuntimeHostingProfile:withReply:",
      "runtimeCLIAuthorizationStatus:withReply:", "runtimeCLIExecutableStatus:withReply:",
      "installRuntimeCLIExecutable:withReply:",   "lockRuntimeCLIAuthorization:withReply:",
      "disableRuntimeCLIAuthorization:withReply:"};
  if (profileOnly.contains(selector)) return {true, Readiness::profile};
  if (parkedAtRuntime.contains(selector)) return {true, Readiness::runtime};
  return {};
}

// Runs one request on the listener's worker and answers it exactly once: the reply bytes, or
// whatever failed, normalised into the agent's domain.
using performer_detail::answer;
using performer_detail::encodeResponse;

void rethrowIfFailed(const std::exception_ptr& error) {
  if (error) std::rethrow_exception(error);
}

Operation heldOperation(const RuntimeAgentService& service, const HeldOperation& row) {
  return [&service, row, admission = admissionFor(row.selector)](ipc::IncomingCall& call) {
    answer(call, [&]() -> Bytes {
      service.ensureAcceptingRequests(admission.allowParkedProfile, admission.readiness);
      static_cast<void>(decodeRequest<RuntimeAgentUndecodedPayload>(call.body()));
      rethrowIfFailed(service.constructionError(row.needs));
      // Reached only when a subsystem exists before its handler does.
      throw RuntimeAgentErrors::nsError(
          RuntimeAgentErrorCode::runtimeNotImplemented,
          "The Tavrin runtime agent does not implement this operation yet.");
    });
  };
}

// Answers for real: it needs no subsystem, and reports each missing one as a blocker. The
// service's subsystems are fixed once it is built, and so is what they report: it is described
// and encoded once, not on every call.
Operation deploymentCapabilities(const RuntimeAgentService& service) {
  auto capabilities = std::make_shared<const corvel::RuntimeAgentWireCodec::EncodedPayload>(
      corvel::RuntimeAgentWireCodec::EncodedPayload::of(
          corvel::describeRuntimeDeploymentCapabilities(service.deploymentServiceHealth())));
  return [&service, capabilities = std::move(capabilities)](ipc::IncomingCall& call) {
    answer(call, [&] {
      service.ensureAcceptingRequests(false, Readiness::runtime);
      const auto request = decodeRequest<corvel::RuntimeAgentEmptyPayload>(call.body());
      return corvel::RuntimeAgentWireCodec::encodeResponse(request.protocolVersion,
                                                           request.requestId, *capabilities);
    });
  };
}

// Shared by both services; the command-line entry checks the tool link first.
Operation cliAccessToken(const RuntimeAgentService& service) {
  return [&service](ipc::IncomingCall& call) {
    answer(call, [&] {
      service.ensureAcceptingRequests(false, Readiness::runtime);
      const auto request = decodeRequest<corvel::RuntimeAgentEmptyPayload>(call.body());
      return encodeResponse(request, service.cliAuthorizationManager().value()->accessToken());
    });
  };
}

// When an operation may run on the listener's loop thread: its work is a few reads of the
// service's fixed state and an encoding, so it may as long as the request gate waits for
// nothing.
ipc::AnswersAtOnce answersAtOnce(const RuntimeAgentService& service, std::string_view selector) {
  const auto gateDecidesAtOnce = [&service](Readiness readiness) -> ipc::AnswersAtOnce {
    return [&service, readiness] { return service.requestGate().decidesAtOnce(readiness); };
  };
  if (selector == kCapabilitiesSelector) return gateDecidesAtOnce(Readiness::runtime);
  for (const HeldOperation& row : kHeldOperations) {
    if (row.selector == selector) return gateDecidesAtOnce(admissionFor(row.selector).readiness);
  }
  return {};
}

Operation serviceOperation(const RuntimeAgentService& service, std::string_view selector) {
  if (selector == kCapabilitiesSelector) return deploymentCapabilities(service);
  if (selector == kAccessTokenSelector) return cliAccessToken(service);
  if (Operation performed = performerOperation(service, selector)) return performed;
  for (const HeldOperation& row : kHeldOperations) {
    if (row.selector == selector) return heldOperation(service, row);
  }
  assert(false && "every operation of both services has a handler");
  return {};
}

enum class CLICheck { none, installation, authorization, authorizationClosingDescriptors };

CLICheck cliCheckFor(std::string_view selector) {
  if (selector == kAuthorizationStatusSelector) return CLICheck::none;  // a locked tool may ask
  if (selector == kAccessTokenSelector) return CLICheck::installation;  // it issues the token
  if (selector.starts_with("resumeRuntimeCLIProjectDeploymentV") ||
      selector.starts_with("reuseRuntimeCLIProjectSecretReferencesV1:")) {
    return CLICheck::authorizationClosingDescriptors;
  }
  return CLICheck::authorization;
}

// A refusal of the gate as the tool receives it: an agent error unchanged, anything else as
// `code` with `message`, the error's description as failure reason, and `recovery`.
corvel::DomainError cliRefusal(std::exception_ptr failure, RuntimeAgentErrorCode code,
                               std::string message, std::optional<std::string> recovery) {
  std::string description = "An unknown error occurred.";
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const corvel::DomainError& error) {
    if (RuntimeAgentErrors::isRuntimeAgentError(error)) return error;
    description = error.what();
  } catch (const std::exception& error) {
    description = error.what();
  } catch (...) {
    // Falls through with the generic description.
  }
  return RuntimeAgentErrors::nsError(code, std::move(message), std::move(description),
                                     std::move(recovery));
}

constexpr std::string_view kInstallCLIRecovery =
    "Open Tavrin \u2192 Settings \u2192 Developer Tools and choose Install CLI once.";

Operation behindCLICheck(Operation operation, CLICheck check,
                         std::shared_ptr<const RuntimeCLIInvocationChecks> checks) {
  if (check == CLICheck::none) return operation;
  return [operation = std::move(operation), check, checks](ipc::IncomingCall& call) {
    std::optional<corvel::DomainError> refusal;
    try {
      if (check == CLICheck::installation) {
        checks->installation();
      } else {
        checks->authorization();
      }
    } catch (...) {
      refusal = check == CLICheck::installation
                    ? cliRefusal(std::current_exception(),
                                 RuntimeAgentErrorCode::cliExecutableUpgradeRequired,
                                 "Tavrin refused a stale CLI executable.",
                                 std::string(kInstallCLIRecovery))
                    : cliRefusal(std::current_exception(),
                                 RuntimeAgentErrorCode::cliAuthorizationUnavailable,
                                 "Tavrin CLI authorization failed.", std::nullopt);
    }
    if (!refusal) {
      operation(call);
      return;
    }
    if (check == CLICheck::authorizationClosingDescriptors) {
      // The project folder and the secret pipes close before the reply, in their order, so
      // that the tool's writers see the refusal at once.
      for (ipc::UniqueFd& descriptor : call.descriptors()) descriptor.reset();
    }
    call.replyError(*refusal);
  };
}

}  // namespace

ipc::PeerPolicy codeSignaturePolicy(corvel::XPCCodeSignatureAuthorizer authorizer) {
  // The uid the kernel recorded is compared first: unlike the pid, it cannot go stale.
  return [authorizer = std::move(authorizer)](const ipc::PeerIdentity& peer) {
    if (peer.uid != ::geteuid()) {
      return ipc::PeerVerdict(false, "it runs as uid " + std::to_string(peer.uid));
    }
    corvel::PeerAuthorization answer = authorizer.check(peer.pid);
    return ipc::PeerVerdict(answer.allowed, std::move(answer.refusal));
  };
}

RuntimeCLIInvocationChecks RuntimeCLIInvocationChecks::of(const RuntimeAgentService& service) {
  return {.installation = [&service] { service.requireCurrentCLIInstallation(); },
          .authorization = [&service] { service.authorizeCLIInvocation(); },
          // Both checks start with the installer, and a held one throws its error at once.
          .refusesAtOnce = [&service] { return !service.cliExecutableInstaller().succeeded(); }};
}

// Behind the CLI gate an operation answers at once when the gate refuses at once; the
// authorisation status, which passes no check, when it does itself.
ipc::AnswersAtOnce answersAtOnceBehindCLICheck(
    ipc::AnswersAtOnce operation, CLICheck check,
    const std::shared_ptr<const RuntimeCLIInvocationChecks>& checks) {
  if (check == CLICheck::none) return operation;
  if (!checks->refusesAtOnce) return {};
  return [checks] { return checks->refusesAtOnce(); };
}

// The binder's handler where it has one; otherwise the service's own, which may answer at once.
struct BoundOperation {
  Operation operation;
  ipc::AnswersAtOnce answersAtOnce;
};

BoundOperation bindOperation(RuntimeAgentService& service, std::string_view selector,
                             const RuntimeAgentOperationBinder& binder) {
  if (binder) {
    if (RuntimeAgentBoundOperation bound = binder(service, selector); bound.handler) {
      return {std::move(bound.handler), std::move(bound.answersAtOnce)};
    }
  }
  return {serviceOperation(service, selector), answersAtOnce(service, selector)};
}

void registerDesktopOperations(ipc::Listener& listener, RuntimeAgentService& service,
                               const RuntimeAgentOperationBinder& binder) {
  for (const corvel::AgentOperation& operation : corvel::RuntimeAgentXPCProtocol::operations) {
    BoundOperation bound = bindOperation(service, operation.selector, binder);
    listener.handle(operation.selector, std::move(bound.operation), std::move(bound.answersAtOnce));
  }
}

void registerCLIOperations(ipc::Listener& listener, RuntimeAgentService& service,
                           RuntimeCLIInvocationChecks checks,
                           const RuntimeAgentOperationBinder& binder) {
  const auto shared = std::make_shared<const RuntimeCLIInvocationChecks>(std::move(checks));
  for (const corvel::AgentOperation& operation : corvel::RuntimeAgentCLIXPCProtocol::operations) {
    const CLICheck check = cliCheckFor(operation.selector);
    BoundOperation bound = bindOperation(service, operation.selector, binder);
    listener.handle(operation.selector, behindCLICheck(std::move(bound.operation), check, shared),
                    answersAtOnceBehindCLICheck(std::move(bound.answersAtOnce), check, shared));
  }
}

RuntimeAgentListener::RuntimeAgentListener(const corvel::AgentServiceInterface& service,
                                           ipc::PeerPolicy policy)
    : listener_(service,
                [this, policy = std::move(policy)](const ipc::PeerIdentity& peer) {
                  if (suspended_.load()) return ipc::PeerVerdict(false, "the agent is stopping");
                  return policy(peer);
                },
                {.maxWorkers = kListenerWorkers, .maxConnections = kListenerConnections}) {}

RuntimeAgentXPCDelegate::RuntimeAgentXPCDelegate(RuntimeAgentOperationBinder binder)
    : service_(std::make_unique<RuntimeAgentService>()),
      binder_(std::move(binder)),
      guiAuthorizer_(std::string(kDesktopBundleIdentifier),
                     corvel::TavrinBuildIdentity::expectedTeamIdentifier()),
      cliAuthorizer_(std::string(kCLIBundleIdentifier),
                     corvel::TavrinBuildIdentity::expectedTeamIdentifier()) {}

std::unique_ptr<RuntimeAgentListener> RuntimeAgentXPCDelegate::makeDesktopListener() {
  auto made = std::make_unique<RuntimeAgentListener>(corvel::kRuntimeAgentService,
                                                     codeSignaturePolicy(guiAuthorizer_));
  registerDesktopOperations(made->listener(), *service_, binder_);
  return made;
}

std::unique_ptr<RuntimeAgentListener> RuntimeAgentXPCDelegate::makeCLIListener() {
  auto made = std::make_unique<RuntimeAgentListener>(corvel::kRuntimeAgentCLIService,
                                                     codeSignaturePolicy(cliAuthorizer_));
  registerCLIOperations(made->listener(), *service_, RuntimeCLIInvocationChecks::of(*service_),
                        binder_);
  return made;
}

}  // namespace tavrin
