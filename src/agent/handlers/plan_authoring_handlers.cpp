// Before a deployment: what this computer can run, a draft turned into a plan by reading the
// project folder, an artifact built ahead of its deployment, and the configuration-only plan of
// a database change.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/deploy/runtime_plan_author.h"
#include "agent/docker/docker_foundation.h"
#include "agent/executor/prepared_artifact_service.h"
#include "agent/executor/runtime_plan_executor.h"
#include "agent/handlers/handler_frame.h"
#include "agent/handlers/handlers.h"
#include "agent/journal/journal_open.h"
#include "shared/agent/deployment_capabilities.h"
#include "shared/agent/prepare_artifact.h"
#include "shared/agent/secret_envelope.h"
#include "shared/agent/wire_codec.h"
#include "shared/database/plan_draft_v2.h"
#include "shared/database/reconfiguration_v2.h"
#include "shared/plan/plan_authoring.h"

namespace tavrin::handlers {
namespace {

namespace ipc = corvel::ipc;

constexpr std::string_view kBuildEnvelopeHeader = "TAVRIN-BUILD-SECRETS-V1\n";

template <class Request>
ipc::Handler authorPlan(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    // Closed after the reply on every path, a refusal by the gate included.
    const ipc::UniqueFd directory = takeDescriptor(call, 0);
    answer(call, [&] {
      gate(o);
      const auto request = decode<Request>(call);
      request.payload.draft.validate();
      // One author per call: it reads only the folder, and nothing of it outlives the call.
      const RuntimePlanAuthor author = RuntimePlanAuthor::production();
      return respond(request, author.author(request.payload, directory.get()));
    });
  });
}

// The capabilities encoded for the health they were described from: the health changes
// rarely (a Docker check's outcome), the calls come often.
class EncodedCapabilities {
 public:
  std::shared_ptr<const corvel::RuntimeAgentWireCodec::EncodedPayload> of(
      const corvel::RuntimeDeploymentServiceHealth& health) {
    {
      std::lock_guard lock(mutex_);
      if (payload_ && health_ == health) return payload_;
    }
    auto payload = std::make_shared<const corvel::RuntimeAgentWireCodec::EncodedPayload>(
        corvel::RuntimeAgentWireCodec::EncodedPayload::of(
            corvel::describeRuntimeDeploymentCapabilities(health)));
    std::lock_guard lock(mutex_);
    health_ = health;
    payload_ = payload;
    return payload;
  }

 private:
  std::mutex mutex_;
  // Guarded by mutex_.
  corvel::RuntimeDeploymentServiceHealth health_;
  std::shared_ptr<const corvel::RuntimeAgentWireCodec::EncodedPayload> payload_;
};

// What the at-once check found for the call it let through, for that call's handler: the gate's
// profile facts and the health (none: no controller). Touched only by the listener's loop
// thread, which runs the check and then, at once, the handler; the handler takes it.
struct CapabilitiesAtOnce {
  std::optional<RuntimeAgentRequestGate::ProfileFacts> facts;
  std::optional<corvel::RuntimeDeploymentServiceHealth> health;
};

}  // namespace

RuntimeAgentBoundOperation runtimeDeploymentCapabilities(Owners owners) {
  auto decided = std::make_shared<std::optional<CapabilitiesAtOnce>>();
  auto encoded = std::make_shared<EncodedCapabilities>();
  ipc::AnswersAtOnce atOnce = [owners, decided] {
    decided->reset();
    auto facts = owners->gate->decidesAtOnceWith(Readiness::runtime);
    if (!facts) return false;
    // A missing controller is answered before the health is needed.
    if (!owners->controller.available()) {
      decided->emplace(CapabilitiesAtOnce{facts, std::nullopt});
      return true;
    }
    if (!owners->deploymentServiceHealthAtHand) return false;
    auto health = owners->deploymentServiceHealthAtHand(/*lastKnown=*/false);
    if (!health) return false;
    decided->emplace(CapabilitiesAtOnce{facts, std::move(health)});
    return true;
  };
  ipc::Handler handle = handler(std::move(owners), [decided, encoded](
                                                      const RuntimeAgentHandlerOwners& o,
                                                      ipc::IncomingCall& call) {
    // On the loop thread the call goes by what the check found as it arrived a moment ago.
    std::optional<CapabilitiesAtOnce> arrival;
    if (call.answeringAtOnce()) arrival = std::exchange(*decided, std::nullopt);
    answer(call, [&] {
      if (arrival && arrival->facts) {
        o.gate->ensureAcceptingRequests(false, Readiness::runtime, *arrival->facts);
      } else {
        gate(o);
      }
      const auto request = decode<corvel::RuntimeAgentEmptyPayload>(call);
      // The one subsystem whose absence is an error here; every other one is a blocker.
      static_cast<void>(o.controller.get());
      std::optional<corvel::RuntimeDeploymentServiceHealth> health;
      if (arrival) health = std::move(arrival->health);
      // Without a decision on the loop thread (never expected): the last check, without waiting.
      if (!health && call.answeringAtOnce() && o.deploymentServiceHealthAtHand) {
        health = o.deploymentServiceHealthAtHand(/*lastKnown=*/true);
      }
      if (!health) health = o.deploymentServiceHealth();
      return corvel::RuntimeAgentWireCodec::encodeResponse(
          request.protocolVersion, request.requestId, *encoded->of(*health));
    });
  });
  return {std::move(handle), std::move(atOnce)};
}

ipc::Handler authorRuntimePlanV1(Owners owners) {
  return authorPlan<corvel::RuntimePlanAuthoringRequestV1>(std::move(owners));
}

ipc::Handler authorRuntimePlanV2(Owners owners) {
  return authorPlan<corvel::RuntimePlanAuthoringRequestV2>(std::move(owners));
}

ipc::Handler prepareRuntimeArtifactV2(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    const ipc::UniqueFd directory = takeDescriptor(call, 0);
    ipc::UniqueFd buildPipe = takeDescriptor(call, 1);
    answer(call, [&] {
      gate(o);
      awaitStartupRecovery(o);
      const auto request = decode<corvel::RuntimePrepareArtifactV2Request>(call);
      request.payload.validate();
      const corvel::RuntimeSecretTransferMetadataV1& transfer = request.payload.buildSecrets;
      const corvel::SecretBytes envelope =
          readSecret(std::move(buildPipe), transfer.payloadBytes, kBuildSecretTransfer);
      static_cast<void>(corvel::BuildSecretEnvelopeV1::validate(
          envelope.bytes(), {transfer.count, transfer.payloadBytes, transfer.namesSHA256}));
      RuntimePlanSecretValues values =
          RuntimePlanExecutor::decodeEnvelope(envelope.bytes(), kBuildEnvelopeHeader);
      struct Wipe {
        RuntimePlanSecretValues& values;
        ~Wipe() { RuntimePlanExecutor::zeroize(values, true); }
      } wipe{values};
      ensureFreshSession(o, kDeploymentSessionMinimumValidity);
      return respond(request, o.preparedArtifactService.get().prepare(request.payload,
                                                                      directory.get(), values));
    });
  });
}

ipc::Handler authorDatabaseReconfigurationPlanV2(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o);
      const auto request =
          decode<corvel::RuntimeDatabaseReconfigurationPlanAuthoringRequestV2>(call);
      request.payload.validate();
      return respond(request,
                     o.journal.get().authorDatabaseReconfigurationPlanV2(request.payload));
    });
  });
}

}  // namespace tavrin::handlers
