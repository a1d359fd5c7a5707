// The frame every handler body runs in: the request gate, the hosting coordinator's start-up
// recovery, the envelope, the owner taken from what construction built, the secret intake, one
// reply (the encoded result or the normalised error) and the clean-up after it. Each handler
// runs on the listener worker that received its call and blocks it until it has answered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/handlers/handler_owners.h"
#include "agent/service/payload_readers.h"
#include "agent/service/request_admission.h"
#include "agent/service/request_performers.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/unique_fd.h"
#include "shared/foundation/secret_bytes.h"

namespace tavrin::handlers {

using Bytes = std::vector<std::uint8_t>;
using Readiness = RuntimeAgentLaunchReadinessRequirement;
using Owners = std::shared_ptr<const RuntimeAgentHandlerOwners>;
using HandlerMaker = corvel::ipc::Handler (*)(Owners);

/// The device session validity that deploy-like calls require (seconds).
inline constexpr double kDeploymentSessionMinimumValidity = 5700.0;
/// The validity that profile activation, resume and database reconciliation require.
inline constexpr double kShortSessionMinimumValidity = 300.0;

/// Step 1: the request gate with the handler's variant.
void gate(const RuntimeAgentHandlerOwners& owners, bool allowParkedProfile = false,
          Readiness readiness = Readiness::runtime);

/// Step 2: the hosting coordinator must have been built (its error otherwise), then its start-up
/// recovery is awaited.
void awaitStartupRecovery(const RuntimeAgentHandlerOwners& owners);

/// Step 6 of the deploy-like calls: a device session valid for `minimumValidity` more seconds.
void ensureFreshSession(const RuntimeAgentHandlerOwners& owners, double minimumValidity);

/// Step 3: the envelope with its payload.
template <class Payload>
corvel::RuntimeAgentRequest<Payload> decode(const corvel::ipc::IncomingCall& call) {
  return decodeRequest<Payload>(std::span<const std::uint8_t>(call.body()));
}

/// Step 8: the response envelope that echoes the request's protocol version and identifier.
template <class Payload, class Result>
Bytes respond(const corvel::RuntimeAgentRequest<Payload>& request, Result result) {
  return performer_detail::encodeResponse(request, std::move(result));
}

/// Steps 8 and 9: answers `call` exactly once, with what `work` returns or what it throws,
/// normalised into the agent's domain.
void answer(corvel::ipc::IncomingCall& call, const std::function<Bytes()>& work);

/// Takes the descriptor at `index` out of the call (an empty one when the caller sent fewer).
corvel::ipc::UniqueFd takeDescriptor(corvel::ipc::IncomingCall& call, std::size_t index);

/// Closes every descriptor still held by the call, ignoring close errors.
void closeDescriptors(corvel::ipc::IncomingCall& call);

/// A secret pipe read whole (Part of the frame's intake): exactly `expectedBytes`, at most the
/// kind's maximum, closed on every path. Blocks for at most the payload read timeout.
corvel::SecretBytes readSecret(corvel::ipc::UniqueFd pipe, std::uint64_t expectedBytes,
                               const SecretTransferKind& kind);

/// A descriptor's number as owners take it (-1 for none).
inline int descriptorNumber(const corvel::ipc::UniqueFd& descriptor) {
  return descriptor.get();
}

/// Writes all of `bytes` to `output` (a pipe or a file the caller reads); a failure is a
/// SystemError. Blocks for at most the payload read timeout.
void writeAll(const corvel::ipc::UniqueFd& output, std::span<const std::uint8_t> bytes);

/// "sha256:" and the 64 lower-case hexadecimal digits of the SHA-256 of `bytes`.
std::string sha256Digest(std::span<const std::uint8_t> bytes);

/// A handler whose body runs inside the frame on `owners`.
template <class Body>
corvel::ipc::Handler handler(Owners owners, Body body) {
  return [owners = std::move(owners), body = std::move(body)](corvel::ipc::IncomingCall& call) {
    body(*owners, call);
  };
}

}  // namespace tavrin::handlers
