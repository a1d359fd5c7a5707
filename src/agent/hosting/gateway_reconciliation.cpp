// Making the gateway's binding registry equal to the bindings the agent wants: bindings the agent
// does not own are never touched, deactivations run before activations, every mutation names the
// generation it expects and the one it makes under a key derived from its content, and the
// final state is verified.
#include <algorithm>
#include <limits>
#include <set>

#include "agent/hosting/gateway_supervisor.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/url.h"

namespace tavrin {
namespace {

using Blocker = AgentOwnedGatewayReconciliationBlocker;
using Lifecycle = CorvelLinkGatewayBindingLifecycle;
using ControlCase = CorvelLinkGatewayControlError::Case;

// Marks a release as the agent's own. It begins the releases made up for legacy bindings and also
// the idempotency keys. If it changed, active bindings made under the old prefix would count as
// foreign unless their application is in the managed set.
constexpr std::string_view kReleasePrefix = "tvr_";
// Checked before adding one, since an unsigned generation would otherwise wrap around to 0 and
// appear older than all before it.
constexpr std::uint64_t kLastGeneration = std::numeric_limits<std::uint64_t>::max();

[[noreturn]] void block(Blocker::Case errorCase) { throw Blocker(errorCase); }

// A status without a release does not count as the agent's.
bool isAgentRelease(const std::optional<std::string>& releaseId) {
  return releaseId && releaseId->starts_with(kReleasePrefix);
}

// Only the order of the numbers matters. It decides between statuses of the same application at
// the same generation.
int rank(Lifecycle lifecycle) {
  switch (lifecycle) {
    case Lifecycle::active:
      return 2;
    case Lifecycle::inactive:
      return 1;
    case Lifecycle::draining:
      return 0;
  }
  // Reached only by a value outside the enumerators.
  return 0;
}

// The cast is on a pointer, so an exception of another type gives null and the answer false
// instead of a second exception.
bool isControlCase(const std::exception& error, ControlCase errorCase) {
  const auto* control = dynamic_cast<const CorvelLinkGatewayControlError*>(&error);
  return control != nullptr && control->errorCase() == errorCase;
}

}  // namespace

AgentOwnedGatewayReconciliationBlocker::AgentOwnedGatewayReconciliationBlocker(Case errorCase)
    : corvel::CorvelError(std::string(text(errorCase))), case_(errorCase) {}

// The texts are fixed and name no application or address, which lets safeFailureReason hand them
// out as they are.
std::string_view AgentOwnedGatewayReconciliationBlocker::text(Case errorCase) {
  switch (errorCase) {
    case Case::bindingOwnershipConflict:
      return "The gateway contains a binding that this supervisor does not own.";
    case Case::generationExhausted:
      return "A gateway binding generation cannot advance.";
    case Case::staleActivationGeneration:
      return "The requested gateway binding generation is stale.";
    case Case::conflictingActivationGeneration:
      return "The requested gateway binding generation conflicts with active state.";
    case Case::bindingMutationOutcomeUnknown:
      return "The gateway binding mutation outcome could not be confirmed.";
    case Case::verificationFailed:
      return "The gateway did not confirm the requested binding state.";
  }
  return "The gateway did not confirm the requested binding state.";
}

// --- Rules
// ----------------------------------------------------------------------------------------

std::string AgentOwnedGatewaySupervisor::canonicalLoopbackURL(const std::string& url) {
  if (!corvel::parseUrl(url)) return url;
  // The path is empty when nothing but a query or fragment follows the authority.
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto pathStart = url.find_first_of("/?#", scheme + 3);
  if (pathStart != std::string::npos && url[pathStart] == '/') return url;
  std::string canonical = url;
  canonical.insert(pathStart == std::string::npos ? canonical.size() : pathStart, "/");
  return corvel::parseUrl(canonical) ? canonical : url;
}

// The routing release is what the gateway is told and what matches compares. The source release
// goes only into the idempotency key. Either one falls back to the legacy release when the binding
// does not name it.
DesiredBinding AgentOwnedGatewaySupervisor::desiredBinding(
    const corvel::RuntimeGatewayBinding& binding) {
  const std::string loopbackURL = canonicalLoopbackURL(binding.loopbackURL);
  // The digest covers the canonical address, so the same binding written with or without the final
  // slash keeps its release and is not activated again. The NUL keeps the application and the
  // address apart.
  const std::string legacyRelease =
      std::string(kReleasePrefix) + digest(binding.appId + std::string(1, '\0') + loopbackURL);
  // The default applies only when the whole set is missing; a given set is taken as it is.
  const auto capabilities = binding.capabilities.value_or(
      corvel::RuntimeGatewayBindingCapabilities{.websocket = true, .sse = true});
  return {.appId = binding.appId,
          .sourceReleaseId = binding.releaseId.value_or(legacyRelease),
          .routingReleaseId = binding.capsuleId.value_or(legacyRelease),
          .activationGeneration = binding.activationGeneration,
          .loopbackURL = loopbackURL,
          .capabilities = {.websocket = capabilities.websocket, .sse = capabilities.sse}};
}

// The key depends on nothing but these five values. Repeating a mutation with the same generations
// therefore sends the same key, while a new generation gives a new one.
std::string AgentOwnedGatewaySupervisor::idempotencyKey(std::string_view operation,
                                                        std::string_view appId,
                                                        std::string_view releaseId,
                                                        std::uint64_t expectedGeneration,
                                                        std::uint64_t generation) {
  const std::string expected = std::to_string(expectedGeneration);
  const std::string next = std::to_string(generation);
  const std::string_view parts[] = {operation, appId, releaseId, expected, next};
  std::string fields;
  for (std::size_t index = 0; index < std::size(parts); ++index) {
    // Without a separator, application "a" with release "bc" and application "ab" with release "c"
    // would produce the same digest.
    if (index > 0) fields.push_back('\0');
    fields.append(parts[index]);
  }
  return std::string(kReleasePrefix) + std::string(operation) + "_" + digest(fields);
}

std::optional<CorvelLinkGatewayBindingStatus> AgentOwnedGatewaySupervisor::latestStatus(
    std::string_view appId, const std::vector<CorvelLinkGatewayBindingStatus>& statuses) {
  const CorvelLinkGatewayBindingStatus* latest = nullptr;
  for (const auto& status : statuses) {
    if (status.appId != appId) continue;
    // Generation counts before lifecycle: with draining at 4, inactive at 4 and active at 3, the
    // inactive one at 4 is chosen.
    if (latest == nullptr || status.generation > latest->generation ||
        (status.generation == latest->generation &&
         rank(status.lifecycle) > rank(latest->lifecycle))) {
      latest = &status;  // the earlier entry wins a tie
    }
  }
  if (latest == nullptr) return std::nullopt;
  // Returned as a copy, so callers may replace or edit the list while they still hold the result.
  return *latest;
}

// Without a required generation any generation matches. The gateway's address is made canonical
// here but the desired one is compared as given, so it must already be canonical, as
// desiredBinding leaves it.
bool AgentOwnedGatewaySupervisor::matches(const CorvelLinkGatewayBindingStatus& status,
                                          const DesiredBinding& desired) {
  return status.loopbackURL && corvel::parseUrl(*status.loopbackURL) &&
         status.lifecycle == Lifecycle::active && status.releaseId == desired.routingReleaseId &&
         (!desired.activationGeneration || *desired.activationGeneration == status.generation) &&
         canonicalLoopbackURL(*status.loopbackURL) == desired.loopbackURL &&
         status.capabilities == desired.capabilities;
}

// Drops all entries of the application, older draining ones included, so exactly one remains. The
// status must not be an element of the list itself, because it is read during and after the
// erasing.
void AgentOwnedGatewaySupervisor::replaceStatus(
    const CorvelLinkGatewayBindingStatus& status,
    std::vector<CorvelLinkGatewayBindingStatus>& statuses) {
  std::erase_if(statuses, [&](const auto& entry) { return entry.appId == status.appId; });
  statuses.push_back(status);
}

// Only the two known error types speak for themselves. The message of another exception is not
// passed on, since it could hold details not meant for a status display.
std::string AgentOwnedGatewaySupervisor::safeFailureReason(const std::exception& error) {
  if (const auto* blocker = dynamic_cast<const Blocker*>(&error)) {
    return std::string(Blocker::text(blocker->errorCase()));
  }
  if (const auto* control = dynamic_cast<const CorvelLinkGatewayControlError*>(&error)) {
    return std::string(CorvelLinkGatewayControlError::description(control->errorCase()));
  }
  return "The gateway process or its protected control channel failed.";
}

// --- Reconciliation
// ---------------------------------------------------------------------------------

bool AgentOwnedGatewaySupervisor::isManaged(const std::string& appId) const {
  // This mutex guards only the managed set and is held just for the access, not during a call to
  // the gateway.
  std::lock_guard lock(mutex_);
  return managedAppIds_.contains(appId);
}

void AgentOwnedGatewaySupervisor::setManaged(const std::string& appId, bool managed) {
  std::lock_guard lock(mutex_);
  if (managed) {
    managedAppIds_.insert(appId);
  } else {
    managedAppIds_.erase(appId);
  }
}

std::vector<CorvelLinkGatewayBindingStatus> AgentOwnedGatewaySupervisor::reconcile(
    const std::vector<DesiredBinding>& desired, CorvelLinkGatewayControlling& control) {
  // Held for the whole run, gateway calls included, so two reconciliations cannot interleave their
  // mutations. The managed set has its own mutex, which is taken inside this one.
  std::lock_guard change(changeMutex_);
  return reconcileLocked(desired, control);
}

// The caller must hold changeMutex_. One list of statuses is carried through all steps, kept
// current by the helpers and returned at the end. A failure ends the run at once, and mutations
// already made stay in place.
std::vector<CorvelLinkGatewayBindingStatus> AgentOwnedGatewaySupervisor::reconcileLocked(
    const std::vector<DesiredBinding>& desired, CorvelLinkGatewayControlling& control) {
  std::vector<CorvelLinkGatewayBindingStatus> statuses = control.status(std::nullopt);
  std::set<std::string> wanted;
  for (const auto& binding : desired) wanted.insert(binding.appId);

  // Nothing is changed while the gateway holds an active binding the agent cannot call its own.
  for (const auto& status : statuses) {
    // A wanted application whose active release is foreign passes here; activateIfNeeded decides
    // about that one.
    if (status.lifecycle == Lifecycle::active && !wanted.contains(status.appId) &&
        !isManaged(status.appId) && !isAgentRelease(status.releaseId)) {
      block(Blocker::Case::bindingOwnershipConflict);
    }
  }

  // The names are collected first because deactivateIfNeeded changes or replaces the list of
  // statuses, which must not happen while looping over it. The set also removes duplicates.
  std::set<std::string> retiring;  // ascending
  for (const auto& status : statuses) {
    if (status.lifecycle == Lifecycle::active && !wanted.contains(status.appId) &&
        (isManaged(status.appId) || isAgentRelease(status.releaseId))) {
      retiring.insert(status.appId);
    }
  }
  for (const auto& appId : retiring) {
    deactivateIfNeeded(appId, statuses, control);
    // Done only after the deactivation succeeded. If it throws, the application stays managed, so
    // the next run may still retire it.
    setManaged(appId, false);
  }

  // Those already in place first, so that a failure later leaves them served.
  std::vector<DesiredBinding> ordered = desired;
  // If b is in place and a is not, the order is b, a; if neither is, it is a, b. The statuses do
  // not change during the sort, so the comparison stays consistent.
  std::stable_sort(ordered.begin(), ordered.end(), [&](const auto& a, const auto& b) {
    const auto matching = [&](const DesiredBinding& binding) {
      const auto latest = latestStatus(binding.appId, statuses);
      return latest && matches(*latest, binding);
    };
    const bool aMatches = matching(a);
    const bool bMatches = matching(b);
    if (aMatches != bMatches) return aMatches;
    return a.appId < b.appId;
  });
  for (const auto& binding : ordered) {
    activateIfNeeded(binding, statuses, control);
    // Recorded one by one, so a failure at a later binding does not lose the ownership of those
    // already activated.
    setManaged(binding.appId, true);
  }

  // An activation may have replaced the list with a fresh reading, which can show a foreign
  // binding that became active after the first check.
  for (const auto& status : statuses) {
    if (status.lifecycle == Lifecycle::active && !wanted.contains(status.appId)) {
      block(Blocker::Case::bindingOwnershipConflict);
    }
  }
  // Compares with the list built from confirmed replies and re-reads, without asking the gateway
  // again. It goes through all bindings given: if one application is listed twice with different
  // addresses, the later activation wins and the other entry fails here.
  for (const auto& binding : desired) {
    const auto latest = latestStatus(binding.appId, statuses);
    if (!latest || !matches(*latest, binding)) block(Blocker::Case::verificationFailed);
  }
  {
    // Replaces the whole set, which also drops managed applications that were no longer active and
    // so were not retired above.
    std::lock_guard lock(mutex_);
    managedAppIds_ = wanted;
  }
  return statuses;
}

void AgentOwnedGatewaySupervisor::activateIfNeeded(
    const DesiredBinding& desired, std::vector<CorvelLinkGatewayBindingStatus>& statuses,
    CorvelLinkGatewayControlling& control) {
  // Allows three attempts in all. Each round starts over from the statuses, because a conflict
  // means the generations computed before are out of date.
  for (int retries = 0;; ++retries) {
    const auto current = latestStatus(desired.appId, statuses);
    if (current && matches(*current, desired)) return;

    // A routing release taken from a capsule need not carry the agent's prefix, so the agent's own
    // binding can look foreign here. The managed set is what then permits its replacement.
    const bool foreignActive =
        current && current->lifecycle == Lifecycle::active && !isAgentRelease(current->releaseId);
    std::uint64_t expected = 0;
    std::uint64_t generation = 0;
    // A required generation is sent unchanged and may skip numbers. With the current one at 5, 4
    // is stale, 5 conflicts, and 7 is sent as 5>7.
    if (desired.activationGeneration) {
      generation = *desired.activationGeneration;
      if (!current) {
        if (generation == 0) block(Blocker::Case::conflictingActivationGeneration);
      } else {
        if (generation < current->generation) block(Blocker::Case::staleActivationGeneration);
        // An equal generation gets this far only when the binding does not match, so the same
        // number would stand for two different contents.
        if (generation == current->generation) {
          block(Blocker::Case::conflictingActivationGeneration);
        }
        expected = current->generation;
      }
      if (foreignActive && !isManaged(desired.appId))
        block(Blocker::Case::bindingOwnershipConflict);
    } else if (!current) {
      // An expected generation of 0 states that the application has no binding yet.
      generation = 1;
    } else {
      if (foreignActive && !isManaged(desired.appId))
        block(Blocker::Case::bindingOwnershipConflict);
      if (current->generation == kLastGeneration) block(Blocker::Case::generationExhausted);
      expected = current->generation;
      generation = expected + 1;
    }

    // The key joins both releases, as in "release.capsule", so a new source release behind the
    // same routing release still gets its own key.
    const CorvelLinkGatewayBindingActivation activation{
        .appId = desired.appId,
        .releaseId = desired.routingReleaseId,
        .expectedGeneration = expected,
        .generation = generation,
        .loopbackURL = desired.loopbackURL,
        .capabilities = desired.capabilities,
        .idempotencyKey = idempotencyKey("activate", desired.appId,
                                         desired.sourceReleaseId + "." + desired.routingReleaseId,
                                         expected, generation)};
    try {
      const CorvelLinkGatewayBindingMutation mutation = control.activate(activation);
      // Thrown inside the try, so the handler below catches it and reads the registry again. A
      // reply that does not fit is thus not yet a failed activation.
      if (!matches(mutation.status, desired) || mutation.status.generation != generation) {
        throw Blocker(Blocker::Case::verificationFailed);
      }
      replaceStatus(mutation.status, statuses);
      return;
    } catch (const std::exception& error) {
      // The registry moved on between reading and writing. The next round repeats the ownership
      // and generation checks on the new reading, and the third conflict goes to the caller.
      if (isControlCase(error, ControlCase::generationConflict)) {
        if (retries >= 2) throw;
        statuses = control.status(std::nullopt);  // its failure ends the activation
        continue;
      }
      // Read into a separate list, so the working list changes only once the outcome is known.
      std::vector<CorvelLinkGatewayBindingStatus> reread;
      try {
        reread = control.status(std::nullopt);
      } catch (const std::exception&) {
        block(Blocker::Case::bindingMutationOutcomeUnknown);
      }
      const auto after = latestStatus(desired.appId, reread);
      if (after && matches(*after, desired)) {
        statuses = std::move(reread);  // it took effect after all
        return;
      }
      // Both lookups being empty also counts as unchanged. Any other state is neither the old nor
      // the wanted one, and is reported as unknown.
      if (after == current) throw;  // nothing changed: the mutation's own error
      block(Blocker::Case::bindingMutationOutcomeUnknown);
    }
  }
}

// Works like activateIfNeeded, but a third conflict is not thrown at once: it goes on to the
// re-read, which may show that the binding was retired after all.
void AgentOwnedGatewaySupervisor::deactivateIfNeeded(
    const std::string& appId, std::vector<CorvelLinkGatewayBindingStatus>& statuses,
    CorvelLinkGatewayControlling& control) {
  for (int attempt = 1;; ++attempt) {
    const auto current = latestStatus(appId, statuses);
    // Having no binding, or a latest one that is draining or inactive, is enough, so calling this
    // again does no harm.
    if (!current || current->lifecycle != Lifecycle::active) return;
    if (current->generation == kLastGeneration) block(Blocker::Case::generationExhausted);
    const std::uint64_t expected = current->generation;
    const std::uint64_t generation = expected + 1;
    const CorvelLinkGatewayBindingDeactivation deactivation{
        .appId = appId,
        .expectedGeneration = expected,
        .generation = generation,
        .idempotencyKey = idempotencyKey(
            "deactivate", appId, current->releaseId.value_or("inactive"), expected, generation)};
    try {
      const CorvelLinkGatewayBindingMutation mutation = control.deactivate(deactivation);
      // Draining is not enough: the binding must no longer serve.
      if (mutation.status.appId != appId || mutation.status.generation != generation ||
          mutation.status.lifecycle != Lifecycle::inactive) {
        // Caught by the handler below. For a mutation 3>4 answered with "draining", the re-read
        // decides whether generation 4 is inactive by now.
        throw Blocker(Blocker::Case::verificationFailed);
      }
      replaceStatus(mutation.status, statuses);
      return;
    } catch (const std::exception& error) {
      if (isControlCase(error, ControlCase::generationConflict) && attempt < 3) {
        statuses = control.status(std::nullopt);  // its failure ends the deactivation
        continue;
      }
      // Whoever retired the binding may have used another generation, so any inactive latest
      // status is accepted here. If the registry does not confirm it, the gateway's error is
      // passed on.
      if (isControlCase(error, ControlCase::alreadyInactive)) {
        statuses = control.status(std::nullopt);
        const auto after = latestStatus(appId, statuses);
        if (after && after->lifecycle == Lifecycle::inactive) return;
        throw;
      }
      std::vector<CorvelLinkGatewayBindingStatus> reread;
      try {
        reread = control.status(std::nullopt);
      } catch (const std::exception&) {
        block(Blocker::Case::bindingMutationOutcomeUnknown);
      }
      const auto after = latestStatus(appId, reread);
      // Only the generation sent here proves that this mutation took effect. After 3>4, inactive
      // at 4 is success, an unchanged active 3 rethrows the error, and anything else is unknown.
      if (after && after->generation == generation && after->lifecycle == Lifecycle::inactive) {
        statuses = std::move(reread);
        return;
      }
      if (after == current) throw;
      block(Blocker::Case::bindingMutationOutcomeUnknown);
    }
  }
}

}  // namespace tavrin
