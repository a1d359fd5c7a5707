/*
 * Carries out the steps handler bodies share: the gate, recovery and session checks forward to
 * their owners and let errors propagate, while the other helpers move descriptors, secrets and
 * output. Descriptor ownership travels by value, from the call through takeDescriptor into
 * readSecret. No state is kept here, and deadlines use the steady clock, so a wall-clock change
 * does not shift them.
 */
#include "agent/handlers/handler_frame.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "agent/device/device_session_manager.h"
#include "agent/hosting/hosting_coordinator.h"
#include "platform/ipc/descriptors.h"
#include "shared/agent/agent_errors.h"
#include "shared/agent/secret_envelope.h"
#include "shared/foundation/system_error.h"

namespace tavrin {

std::exception_ptr notProvidedToHandlers(std::string_view what) {
  return std::make_exception_ptr(corvel::RuntimeAgentErrors::nsError(
      corvel::RuntimeAgentErrorCode::deploymentUnavailable,
      "The Tavrin runtime agent cannot provide " + std::string(what) + " in this build."));
}

namespace handlers {

using Clock = std::chrono::steady_clock;

void gate(const RuntimeAgentHandlerOwners& owners, bool allowParkedProfile, Readiness readiness) {
  owners.gate->ensureAcceptingRequests(allowParkedProfile, readiness);
}

void awaitStartupRecovery(const RuntimeAgentHandlerOwners& owners) {
  owners.hostingCoordinator.get().ensureStartupRecovery();
}

void ensureFreshSession(const RuntimeAgentHandlerOwners& owners, double minimumValidity) {
  owners.sessionManager.get().ensureFreshSession(minimumValidity);
}

void answer(corvel::ipc::IncomingCall& call, const std::function<Bytes()>& work) {
  performer_detail::answer(call, work);
}

corvel::ipc::UniqueFd takeDescriptor(corvel::ipc::IncomingCall& call, std::size_t index) {
  auto& descriptors = call.descriptors();
  if (index >= descriptors.size()) return corvel::ipc::UniqueFd();
  // The emptied slot stays in the list, so the other indexes remain valid and closeDescriptors
  // finds nothing to close there.
  return std::move(descriptors[index]);
}

void closeDescriptors(corvel::ipc::IncomingCall& call) {
  for (corvel::ipc::UniqueFd& descriptor : call.descriptors()) descriptor.reset();
}

corvel::SecretBytes readSecret(corvel::ipc::UniqueFd pipe, std::uint64_t expectedBytes,
                               const SecretTransferKind& kind) {
  return readSecretEnvelope(std::move(pipe), expectedBytes, kind, {},
                            Clock::now() + kPayloadReadTimeout);
}

void writeAll(const corvel::ipc::UniqueFd& output, std::span<const std::uint8_t> bytes) {
  // Otherwise a reader that closed its pipe would end the agent by SIGPIPE; now the write fails
  // with EPIPE and throws below.
  corvel::ipc::ignoreSigpipe();
  const Clock::time_point deadline = Clock::now() + kPayloadReadTimeout;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(output.get(), bytes.data() + written, bytes.size() - written);
    if (count > 0) {
      // A write may take only a part: after 60 of 100 bytes, the next starts at offset 60 with 40
      // left.
      written += static_cast<std::size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor of the caller's: wait until it takes more, up to the deadline.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Rounding up turns 0.3 ms into 1, so a short remainder still waits instead of spinning.
      if (left <= 0) throw corvel::SystemError("write", "output", ETIMEDOUT);
      pollfd ready{.fd = output.get(), .events = POLLOUT, .revents = 0};
      // The result is not needed: whether ready, interrupted or timed out, the loop tries again
      // and rechecks the deadline.
      static_cast<void>(::poll(&ready, 1, static_cast<int>(std::min<long long>(left, INT_MAX))));
      continue;
    }
    throw corvel::SystemError::fromErrno("write", "output");
  }
}

std::string sha256Digest(std::span<const std::uint8_t> bytes) {
  return corvel::RuntimeSecretEnvelopeV1::payloadDigest(bytes);
}

}  // namespace handlers
}  // namespace tavrin
