// The steps every agent request shares before and after its own work: the request gate, the
// envelope decoder and the error normaliser that turns any failure into an agent-domain error.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>

#include "agent/service/launch_readiness.h"
#include "shared/agent/wire_codec.h"
#include "shared/foundation/error.h"

namespace tavrin {

/// The agent's termination flag as the gate reads it. The service implements it over its
/// termination lock; each call is one short locked read.
class RuntimeAgentTerminationState {
 public:
  virtual ~RuntimeAgentTerminationState() = default;
  virtual bool terminationRequested() const = 0;
};

/// The two hosting-profile facts the gate reads from the registry document on every request.
/// Either may throw; the gate counts a throw as "no".
class RuntimeHostingProfileAdmissionFacts {
 public:
  virtual ~RuntimeHostingProfileAdmissionFacts() = default;
  /// The active profile was taken offline for an account switch and not yet brought back.
  virtual bool activeProfileRequiresResume() = 0;
  /// The registry document records an account switch that is still running.
  virtual bool accountSwitchInProgress() = 0;

  struct Known {
    bool resumePending = false;
    bool switchInProgress = false;
  };
  /// Both facts when they are known without reading a file or waiting for a lock (one stat at
  /// most); nullopt when they need the reads above. Never blocks, never throws.
  virtual std::optional<Known> factsAtHand() { return std::nullopt; }
};

/// invalidState (1004) "The Tavrin runtime agent is shutting down.", message only.
corvel::DomainError runtimeAgentShuttingDownError();

/// Decides whether a request may start. Holds references only; the service owns what they point
/// at and outlives the gate. Safe to call from any number of request threads at once.
class RuntimeAgentRequestGate {
 public:
  /// `profileFacts` is null when the hosting-profile registry failed to build: the gate then
  /// admits as if no profile fact were present and the operation meets that failure itself.
  RuntimeAgentRequestGate(const RuntimeAgentTerminationState& termination,
                          RuntimeAgentLaunchReadiness& readiness,
                          RuntimeHostingProfileAdmissionFacts* profileFacts)
      : termination_(termination), readiness_(readiness), profileFacts_(profileFacts) {}

  /// Returns when the request is admitted. Blocks, without a time limit, until the barrier that
  /// `readiness` names opens; termination opens both. Throws invalidState (1004): shutting down
  /// (before or after the wait, or when `stop` ends the wait), the profile is offline, or an
  /// account switch is running (the last two only when `allowParkedProfile` is false; offline
  /// wins over switching).
  void ensureAcceptingRequests(bool allowParkedProfile,
                               RuntimeAgentLaunchReadinessRequirement readiness,
                               std::stop_token stop = {}) const;

  /// True when ensureAcceptingRequests() with `readiness` would return or throw without waiting
  /// for anything: the barrier is open or termination was requested, and the profile facts are
  /// absent or at hand. Never blocks. The barrier part, once true, stays true (a barrier never
  /// closes again and termination is not taken back); the facts stop being at hand when the
  /// registry file changes, and the gate then reads them (from a worker, after this said false).
  bool decidesAtOnce(RuntimeAgentLaunchReadinessRequirement readiness) const;

  using ProfileFacts = RuntimeHostingProfileAdmissionFacts::Known;
  /// decidesAtOnce(), giving when true the profile facts it went by (all false without a
  /// registry), for the ensureAcceptingRequests() of the same call.
  std::optional<ProfileFacts> decidesAtOnceWith(
      RuntimeAgentLaunchReadinessRequirement readiness) const;
  /// ensureAcceptingRequests() for a call that decidesAtOnceWith() let through a moment ago, on
  /// the same thread: it goes by `decided` instead of looking at the registry again (the call is
  /// admitted as it would have been as it arrived). Same checks, same order, same errors.
  void ensureAcceptingRequests(bool allowParkedProfile,
                               RuntimeAgentLaunchReadinessRequirement readiness,
                               const ProfileFacts& decided) const;

 private:
  void refuseByProfileFacts(bool allowParkedProfile, const ProfileFacts& facts) const;

  const RuntimeAgentTerminationState& termination_;
  RuntimeAgentLaunchReadiness& readiness_;
  RuntimeHostingProfileAdmissionFacts* profileFacts_;
};

/// Throws invalidRequest (1002) "Tavrin refused an invalid runtime-agent request identifier."
/// unless `requestId` is 1-128 ASCII letters, digits, "-" or "_".
void requireRequestIdentifier(std::string_view requestId);

/// Decodes a request envelope and checks, in this order, its size and JSON (1002), its protocol
/// version (1001) and its request identifier (1002); the first failure is thrown. The payload is
/// not validated here: the operation does that.
template <class Payload>
corvel::RuntimeAgentRequest<Payload> decodeRequest(std::span<const std::uint8_t> bytes) {
  auto request = corvel::RuntimeAgentWireCodec::decode<corvel::RuntimeAgentRequest<Payload>>(bytes);
  corvel::RuntimeAgentWireCodec::validateProtocolVersion(request.protocolVersion);
  requireRequestIdentifier(request.requestId);
  return request;
}

/// Any failure as the agent-domain error that the client receives. An agent-domain error passes
/// unchanged; a plan validation error becomes invalidRequest (1002) with its description as
/// failure reason; anything else becomes internalFailure (1999) with its description as failure
/// reason. Never throws.
corvel::DomainError normalizedError(const std::exception& error);
/// The same for a caught exception of any type, for `catch (...)` at a request's boundary.
corvel::DomainError normalizedError(std::exception_ptr error);

}  // namespace tavrin
