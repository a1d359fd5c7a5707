// The five performers that serve most of the agent's operations: each admits the request,
// decodes its envelope, takes the subsystem that construction built (or the error that stopped
// it), runs the handler's operation on it and answers once with a response that echoes the
// request's protocol version and identifier. Any failure is answered normalised instead.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/service/agent_service.h"
#include "agent/service/request_admission.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/unique_fd.h"
#include "shared/agent/wire_codec.h"
#include "shared/foundation/json.h"

namespace tavrin {

/// A payload whose record this build does not have yet, kept as the JSON it arrived as: only the
/// envelope around it is checked. A handler replaces it with the record once that exists.
struct RuntimeAgentUndecodedPayload {
  corvel::Json value;
  bool operator==(const RuntimeAgentUndecodedPayload&) const = default;
};

void to_json(corvel::Json& out, const RuntimeAgentUndecodedPayload& payload);
void from_json(const corvel::Json& in, RuntimeAgentUndecodedPayload& payload);

namespace performer_detail {

using Bytes = std::vector<std::uint8_t>;

/// Answers `call` exactly once: the bytes `work` returns, or what it throws, normalised.
void answer(corvel::ipc::IncomingCall& call, const std::function<Bytes()>& work);

template <class Request, class Response>
Bytes encodeResponse(const corvel::RuntimeAgentRequest<Request>& request, Response result) {
  return corvel::RuntimeAgentWireCodec::encode(corvel::RuntimeAgentResponse<Response>{
      request.protocolVersion, request.requestId, std::move(result)});
}

// The sequence all five share. `beforeDecoding` is the executor's wait for the hosting
// coordinator; it runs after admission and before the envelope is read.
template <class Request, class Subsystem, class Operation>
void perform(corvel::ipc::IncomingCall& call, const RuntimeAgentRequestGate& gate,
             const std::function<void()>& beforeDecoding, const Result<Subsystem>& subsystem,
             Operation& operation) {
  answer(call, [&]() -> Bytes {
    gate.ensureAcceptingRequests(false, RuntimeAgentLaunchReadinessRequirement::runtime);
    if (beforeDecoding) beforeDecoding();
    const auto request = decodeRequest<Request>(std::span<const std::uint8_t>(call.body()));
    Subsystem& target = *subsystem.value();  // the construction error, unchanged
    return encodeResponse(request, operation(target, request.payload));
  });
}

}  // namespace performer_detail

// Every performer runs on the listener worker that received the call, blocks it for as long as
// admission and the operation take, and returns once the call is answered. The operation is
// called as `operation(subsystem, payload)` and returns the response payload or throws.

/// The journal's operations: synchronous calls that the journal serialises itself.
template <class Request, class Journal, class Operation>
void performJournalRequest(corvel::ipc::IncomingCall& call, const RuntimeAgentRequestGate& gate,
                           const Result<Journal>& journal, Operation operation) {
  performer_detail::perform<Request>(call, gate, {}, journal, operation);
}

/// The plan executor's operations. Before the envelope is read they need the hosting
/// coordinator's start-up recovery: `ensureHostingStartupRecovery` returns once it has completed
/// and throws otherwise, the coordinator's construction error included.
template <class Request, class Executor, class Operation>
void performExecutorRequest(corvel::ipc::IncomingCall& call, const RuntimeAgentRequestGate& gate,
                            const std::function<void()>& ensureHostingStartupRecovery,
                            const Result<Executor>& executor, Operation operation) {
  performer_detail::perform<Request>(call, gate, ensureHostingStartupRecovery, executor, operation);
}

/// The database studio's operations that answer in the reply alone.
template <class Request, class Studio, class Operation>
void performStudioRequest(corvel::ipc::IncomingCall& call, const RuntimeAgentRequestGate& gate,
                          const Result<Studio>& studio, Operation operation) {
  performer_detail::perform<Request>(call, gate, {}, studio, operation);
}

/// The database studio's streamed operations: called as `operation(studio, payload, output)`,
/// the studio writes its result frames to `output` and returns the operation's descriptor. The
/// performer closes `output` after the reply on every path, so the reader sees the end of the
/// stream only once the reply is out (and at once, with nothing written, on a failure).
template <class Request, class Studio, class Operation>
void performStudioStreamRequest(corvel::ipc::IncomingCall& call, corvel::ipc::UniqueFd output,
                                const RuntimeAgentRequestGate& gate, const Result<Studio>& studio,
                                Operation operation) {
  auto streamed = [&operation, &output](Studio& target, const Request& payload) {
    return operation(target, payload, static_cast<const corvel::ipc::UniqueFd&>(output));
  };
  performer_detail::perform<Request>(call, gate, {}, studio, streamed);
  output.reset();
}

/// The backup-recovery service's operations.
template <class Request, class Recovery, class Operation>
void performBackupRecoveryRequest(corvel::ipc::IncomingCall& call,
                                  const RuntimeAgentRequestGate& gate,
                                  const Result<Recovery>& recovery, Operation operation) {
  performer_detail::perform<Request>(call, gate, {}, recovery, operation);
}

}  // namespace tavrin
