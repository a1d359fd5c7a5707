/*
 * Decides whether a request may start and turns what a request throws into an agent error. The
 * gate refuses during termination, waits for the required launch readiness, looks at termination
 * again and then refuses by the hosting profile's facts. A caller that must not block first asks
 * decidesAtOnceWith and hands the facts it gets to the second ensureAcceptingRequests, which does
 * not read them again. normalizedError keeps agent errors as they are, translates registry and
 * plan validation errors, and reports the rest as an internal failure.
 */
#include "agent/service/request_admission.h"

#include <string>
#include <utility>

#include "agent/device/hosting_profile_registry.h"
#include "shared/agent/agent_errors.h"
#include "shared/agent/identifier_rules.h"
#include "shared/plan/validation.h"

namespace tavrin {
namespace {

using corvel::RuntimeAgentErrorCode;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;

// A registry that cannot be read must not lock every request out, so its errors count as "no".
template <class Read>
bool factOrFalse(Read read) {
  // What is not a std::exception is not caught here and leaves the gate.
  try {
    return read();
  } catch (const std::exception&) {
    return false;
  }
}

corvel::DomainError internalFailure(std::string description) {
  return RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::internalFailure,
                                     "The Tavrin runtime agent could not complete the request.",
                                     std::move(description));
}

}  // namespace

corvel::DomainError runtimeAgentShuttingDownError() {
  return RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidState,
                                     "The Tavrin runtime agent is shutting down.");
}

void RuntimeAgentRequestGate::ensureAcceptingRequests(
    bool allowParkedProfile, RuntimeAgentLaunchReadinessRequirement readiness,
    std::stop_token stop) const {
  // Checked before the wait as well, so that a request arriving during shutdown is refused without
  // stopping at a barrier.
  if (termination_.terminationRequested()) throw runtimeAgentShuttingDownError();
  if (!readiness_.wait(readiness, std::move(stop))) throw runtimeAgentShuttingDownError();
  // Termination opens the barriers to release the waiters; they must not start work then.
  if (termination_.terminationRequested()) throw runtimeAgentShuttingDownError();

  ProfileFacts facts;
  if (profileFacts_ != nullptr) {
    // After decidesAtOnce() on the loop thread the facts are still at hand, unless the file
    // changed in the moment between; then the reads below run there once.
    if (const auto known = profileFacts_->factsAtHand()) {
      facts = *known;
    } else {
      // Two separate reads of the document: a switch may begin or end between them.
      facts.resumePending =
          factOrFalse([this] { return profileFacts_->activeProfileRequiresResume(); });
      facts.switchInProgress =
          factOrFalse([this] { return profileFacts_->accountSwitchInProgress(); });
    }
  }
  refuseByProfileFacts(allowParkedProfile, facts);
}

// Judges by the facts decidesAtOnceWith returned instead of asking the registry again, so a file
// that changes in between cannot make this call read it.
void RuntimeAgentRequestGate::ensureAcceptingRequests(
    bool allowParkedProfile, RuntimeAgentLaunchReadinessRequirement readiness,
    const ProfileFacts& decided) const {
  if (termination_.terminationRequested()) throw runtimeAgentShuttingDownError();
  // Open, or termination opened it: this does not wait.
  if (!readiness_.wait(readiness, {})) throw runtimeAgentShuttingDownError();
  if (termination_.terminationRequested()) throw runtimeAgentShuttingDownError();
  refuseByProfileFacts(allowParkedProfile, decided);
}

void RuntimeAgentRequestGate::refuseByProfileFacts(bool allowParkedProfile,
                                                   const ProfileFacts& facts) const {
  // This skips the account-switch check too, not just the offline one.
  if (allowParkedProfile) return;
  // Both facts can be set at once; the offline message then wins, as this test comes first.
  if (facts.resumePending) {
    throw RuntimeAgentErrors::nsError(
        RuntimeAgentErrorCode::invalidState,
        "This hosting profile is offline. Choose Bring online in Tavrin before using its local "
        "resources.");
  }
  if (facts.switchInProgress) {
    throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidState,
                                      "Tavrin is switching accounts. Wait until it finishes.");
  }
}

bool RuntimeAgentRequestGate::decidesAtOnce(
    RuntimeAgentLaunchReadinessRequirement readiness) const {
  return decidesAtOnceWith(readiness).has_value();
}

// An empty result means "this could block", not "refused"; a refusal shows only when
// ensureAcceptingRequests is given the facts. Without a registry the default facts are returned.
std::optional<RuntimeAgentRequestGate::ProfileFacts> RuntimeAgentRequestGate::decidesAtOnceWith(
    RuntimeAgentLaunchReadinessRequirement readiness) const {
  // Unless at hand, the registry's facts come from a file, under a lock an account switch may
  // hold.
  ProfileFacts facts;
  if (profileFacts_ != nullptr) {
    const auto known = profileFacts_->factsAtHand();
    if (!known) return std::nullopt;
    facts = *known;
  }
  // Termination counts as decided even with the barrier unfinished: ensureAcceptingRequests then
  // throws at its first check and never waits.
  if (!readiness_.barrier(readiness).isFinished() && !termination_.terminationRequested()) {
    return std::nullopt;
  }
  return facts;
}

void requireRequestIdentifier(std::string_view requestId) {
  if (corvel::isRequestIdentifier(requestId)) return;
  throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                                    "Tavrin refused an invalid runtime-agent request identifier.");
}

corvel::DomainError normalizedError(const std::exception& error) {
  // A DomainError of another domain is not passed on as it is. It goes through the checks below
  // and, matching none, ends as an internal failure with its what() as the description.
  if (const auto* domainError = dynamic_cast<const corvel::DomainError*>(&error)) {
    if (RuntimeAgentErrors::isRuntimeAgentError(*domainError)) return *domainError;
  }
  if (const auto* registryError = dynamic_cast<const RuntimeHostingProfileRegistryError*>(&error)) {
    using Kind = RuntimeHostingProfileRegistryError::Kind;
    switch (registryError->kind()) {
      case Kind::invalidIdentity:
        return RuntimeAgentErrors::nsError(
            RuntimeAgentErrorCode::invalidState,
            "Tavrin could not safely match this Mac to the selected workspace.", std::nullopt,
            "Sign in to the intended workspace and retry Prepare Mac.");
      case Kind::invalidRegistry:
        return RuntimeAgentErrors::nsError(
            RuntimeAgentErrorCode::internalFailure,
            "Tavrin could not read its protected hosting profile state.", std::nullopt,
            "Retry Prepare Mac. If it still fails, copy the support code and contact Tavrin "
            "support.");
      case Kind::transitionConflict:
        return RuntimeAgentErrors::nsError(
            RuntimeAgentErrorCode::invalidState,
            "Tavrin is already completing another account transition.", std::nullopt,
            "Wait for the current transition to finish, then retry.");
    }
  }
  // Reported as an invalid request and not an internal failure, with what() kept as the detail of
  // what was wrong.
  if (dynamic_cast<const corvel::RuntimePlanValidationError*>(&error) != nullptr) {
    return RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                                       "Tavrin rejected an invalid runtime operation request.",
                                       std::string(error.what()));
  }
  return internalFailure(error.what());
}

corvel::DomainError normalizedError(std::exception_ptr error) {
  try {
    // Rethrowing a null exception_ptr is undefined, so null skips to the unknown-error result
    // below. A std::exception goes to the overload above while it is still being handled, and the
    // result is returned by value, so nothing refers to the exception afterwards.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return normalizedError(failure);
  } catch (...) {
    // Falls through: an exception that is no std::exception has no description to pass on.
  }
  return internalFailure("An unknown error occurred.");
}

}  // namespace tavrin
