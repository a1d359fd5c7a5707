/*
 * Keeps one slot per binding key, holding the latest accepted generation and the binding that
 * serves it, if there is one. A change request is validated, looked up among the recorded answers,
 * compared with the slot's generation, and only then swapped in and recorded, so a request refused
 * with BindingRegistryError changes neither the slots nor the record. A swapped-out binding is
 * remembered only through a weak pointer, so the leases handed out by snapshot decide how long it
 * lives. The same leases maintain the activity counts that statuses reports.
 */
#include "gateway/binding_registry.h"

#include <algorithm>

#include "gateway/gateway_error.h"

namespace corvellink {
namespace {

// Bounds the replay memory over all applications together, not per application; recordOperation
// drops the oldest entry to make room.
constexpr std::size_t kMaximumRecordedOperations = 4096;

// Builds the what() text. Only GenerationConflict uses expected and current; for the other kinds
// they stay at their default of 0.
std::string registryMessage(BindingRegistryError::Kind kind, std::uint64_t expected,
                            std::uint64_t current) {
  using K = BindingRegistryError::Kind;
  switch (kind) {
    case K::InvalidBinding:
      return "invalid binding";
    case K::InvalidLoopbackUrl:
      return "invalid loopback binding URL";
    case K::InvalidIdempotencyKey:
      return "invalid idempotency key";
    case K::InvalidGeneration:
      return "binding generation must increment by one";
    case K::GenerationConflict:
      return "binding generation conflict: expected " + std::to_string(expected) +
             ", current generation is " + std::to_string(current);
    case K::IdempotencyConflict:
      return "idempotency key was reused with a different operation";
    case K::AlreadyInactive:
      return "binding is already inactive";
    case K::Unavailable:
      return "binding registry is unavailable";
  }
  return "";
}

// Accepts 1 to 128 bytes, not characters. Control bytes and DEL are refused, while spaces and
// bytes from 0x80 up pass, so UTF-8 text is a valid key.
bool isIdempotencyKey(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    // Where plain char is signed, a UTF-8 byte such as 0xC3 would be negative and fail the 0x20
    // test; the cast prevents that.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// Serves as the last sort key in statuses, where alphabetical order puts active before draining
// before inactive.
const char* displayName(BindingLifecycle lifecycle) {
  switch (lifecycle) {
    case BindingLifecycle::active:
      return "Active";
    case BindingLifecycle::draining:
      return "Draining";
    case BindingLifecycle::inactive:
      return "Inactive";
  }
  return "";
}

// Describes a slot without a binding: no release, no URL and zero counts, but the generation is
// kept because the next activation must name it as expected.
BindingStatus inactiveStatus(const std::string& appId, std::uint64_t generation) {
  BindingStatus status;
  status.appId = appId;
  status.generation = generation;
  status.lifecycle = BindingLifecycle::inactive;
  return status;
}

using K = BindingRegistryError::Kind;

}  // namespace

const char* rawValue(BindingLifecycle lifecycle) {
  switch (lifecycle) {
    case BindingLifecycle::active:
      return "active";
    case BindingLifecycle::draining:
      return "draining";
    case BindingLifecycle::inactive:
      return "inactive";
  }
  return "";
}

BindingRegistryError::BindingRegistryError(Kind kind, std::uint64_t expected, std::uint64_t current)
    : std::runtime_error(registryMessage(kind, expected, current)), kind_(kind) {}

const char* BindingRegistryError::code() const {
  switch (kind_) {
    case K::InvalidBinding:
      return "invalid_binding";
    case K::InvalidLoopbackUrl:
      return "invalid_loopback_url";
    case K::InvalidIdempotencyKey:
      return "invalid_idempotency_key";
    case K::InvalidGeneration:
      return "invalid_generation";
    case K::GenerationConflict:
      return "generation_conflict";
    case K::IdempotencyConflict:
      return "idempotency_conflict";
    case K::AlreadyInactive:
      return "already_inactive";
    case K::Unavailable:
      return "registry_unavailable";
  }
  return "";
}

// Works on bytes with explicit ranges, so the result does not depend on the locale. The characters
// "@", "#" and "=" are excluded, which lets the command-line binding format use them as
// separators.
bool isGatewayIdentifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The lifecycle comes from the caller because the binding does not know its own: the same object
// is active while a slot holds it and draining once only leases do. The counts are copied, so the
// result does not follow later changes.
BindingStatus ActiveBinding::status(BindingLifecycle lifecycle) const {
  BindingStatus out;
  out.appId = key.appId;
  out.releaseId = releaseId;
  out.generation = generation;
  out.lifecycle = lifecycle;
  out.loopbackUrl = loopbackUrl.text;
  out.capabilities = capabilities;
  out.activeHttpRequests = activeHttpRequests;
  out.activeWebsocketSessions = activeWebsocketSessions;
  out.activeSseStreams = activeSseStreams;
  return out;
}

BindingLease::BindingLease(std::shared_ptr<ActiveBinding> binding, BindingActivity activity)
    : binding_(std::move(binding)), activity_(activity) {
  // counter() dereferences the binding, so a lease must be constructed with a non-null pointer.
  ++counter();
}

BindingLease::~BindingLease() {
  // A moved-from lease has a null binding, so one activity is counted down once however often its
  // lease was moved.
  if (binding_) --counter();
}

// Takes over the count already made by the first constructor and therefore does not increment
// again.
BindingLease::BindingLease(BindingLease&& other) noexcept
    : binding_(std::move(other.binding_)), activity_(other.activity_) {}

std::uint64_t& BindingLease::counter() {
  switch (activity_) {
    case BindingActivity::websocket:
      return binding_->activeWebsocketSessions;
    case BindingActivity::sse:
      return binding_->activeSseStreams;
    case BindingActivity::http:
      break;
  }
  return binding_->activeHttpRequests;
}

// Builds the start-up table, throwing on the first bad entry so that no partly filled registry is
// returned.
std::shared_ptr<BindingRegistry> BindingRegistry::fromStaticBindings(
    const std::map<GatewayBindingKey, corvel::Url>& staticBindings) {
  auto registry = std::make_shared<BindingRegistry>();
  for (const auto& [key, url] : staticBindings) {
    // Capsule id and generation must be present together or absent together, and a given
    // generation starts at 1. That leaves 0 to mean an app-only static binding, which a first
    // activation expecting generation 0 can replace.
    if (!isGatewayIdentifier(key.appId) ||
        (key.capsuleId && !isGatewayIdentifier(*key.capsuleId)) ||
        key.capsuleId.has_value() != key.generation.has_value() ||
        (key.generation && *key.generation == 0)) {
      throw BindingRegistryError(K::InvalidBinding);
    }
    if (!isValidLoopbackBindingUrl(url)) throw BindingRegistryError(K::InvalidLoopbackUrl);
    auto binding = std::make_shared<ActiveBinding>();
    binding->key = key;
    binding->loopbackUrl = url;
    binding->releaseId = key.capsuleId;
    binding->generation = key.generation.value_or(0);
    bool capsule = key.capsuleId.has_value();
    // Capsule bindings get both WebSocket and event-stream support; app-only ones get neither.
    binding->capabilities = {capsule, capsule};
    registry->bindings_[key] = Slot{binding->generation, binding};
  }
  return registry;
}

// Returns the recorded answer when the same request comes again, nothing when the key is new, and
// throws when the key belongs to a different request. Callers pass exactly one of the two
// pointers; the other is null.
std::optional<BindingMutation> BindingRegistry::idempotentResult(
    const OperationKey& key, const BindingActivation* activation,
    const BindingDeactivation* deactivation) const {
  auto it = operations_.find(key);
  if (it == operations_.end()) return std::nullopt;
  const Recorded& recorded = it->second;
  bool same = false;
  if (activation && recorded.activation) {
    const auto& a = *recorded.activation;
    same = a.releaseId == activation->releaseId &&
           a.expectedGeneration == activation->expectedGeneration &&
           a.generation == activation->generation && a.loopbackUrl == activation->loopbackUrl &&
           a.capabilities == activation->capabilities;
  } else if (deactivation && recorded.deactivation) {
    const auto& d = *recorded.deactivation;
    same = d.expectedGeneration == deactivation->expectedGeneration &&
           d.generation == deactivation->generation;
  }
  if (!same) throw BindingRegistryError(K::IdempotencyConflict);
  // This is the status as it was when the operation ran, even if the binding has since been
  // replaced or has gained leases.
  return BindingMutation{true, recorded.status};
}

// Keeps operationOrder_ and operations_ holding the same keys, oldest first. Replays are not
// recorded again, so they do not make an entry younger.
void BindingRegistry::recordOperation(OperationKey key, Recorded record) {
  // A second push of a known key would leave the deque with a duplicate, and evicting that would
  // erase a record still in use.
  if (operations_.contains(key)) return;
  while (operationOrder_.size() >= kMaximumRecordedOperations) {
    operations_.erase(operationOrder_.front());
    operationOrder_.pop_front();
  }
  operationOrder_.push_back(key);
  operations_.emplace(std::move(key), std::move(record));
}

BindingMutation BindingRegistry::activate(const BindingActivation& activation) {
  if (!isGatewayIdentifier(activation.appId) || !isGatewayIdentifier(activation.releaseId)) {
    throw BindingRegistryError(K::InvalidBinding);
  }
  if (!isIdempotencyKey(activation.idempotencyKey)) {
    throw BindingRegistryError(K::InvalidIdempotencyKey);
  }
  // An activation may skip numbers, for example from 0 to 5; it only has to move forward.
  if (activation.generation <= activation.expectedGeneration) {
    throw BindingRegistryError(K::InvalidGeneration);
  }
  auto url = corvel::parseUrl(activation.loopbackUrl);
  if (!url || !isValidLoopbackBindingUrl(*url)) throw BindingRegistryError(K::InvalidLoopbackUrl);

  auto key = GatewayBindingKey::app(activation.appId);
  OperationKey operationKey{activation.appId, activation.idempotencyKey};
  // Must come before the generation check. A retry of "0 to 1" finds the slot already at 1 and
  // would otherwise be reported as a conflict instead of being answered again.
  if (auto replay = idempotentResult(operationKey, &activation, nullptr)) return *replay;
  auto slot = bindings_.find(key);
  // An application without a slot counts as generation 0, so its first activation expects 0.
  std::uint64_t current = slot == bindings_.end() ? 0 : slot->second.generation;
  if (current != activation.expectedGeneration) {
    throw BindingRegistryError(K::GenerationConflict, activation.expectedGeneration, current);
  }
  auto binding = std::make_shared<ActiveBinding>();
  binding->key = key;
  binding->loopbackUrl = *url;
  binding->releaseId = activation.releaseId;
  binding->generation = activation.generation;
  binding->capabilities = activation.capabilities;
  // Has to happen before the slot is overwritten, since that drops the registry's owning pointer.
  // Without a lease the weak pointer then expires at once and the old binding is not reported as
  // draining.
  if (slot != bindings_.end() && slot->second.current) draining_.push_back(slot->second.current);
  bindings_[key] = Slot{activation.generation, binding};
  BindingStatus status = binding->status(BindingLifecycle::active);
  recordOperation(operationKey, Recorded{activation, std::nullopt, status});
  return BindingMutation{false, std::move(status)};
}

BindingMutation BindingRegistry::deactivate(const BindingDeactivation& deactivation) {
  if (!isGatewayIdentifier(deactivation.appId)) throw BindingRegistryError(K::InvalidBinding);
  if (!isIdempotencyKey(deactivation.idempotencyKey)) {
    throw BindingRegistryError(K::InvalidIdempotencyKey);
  }
  // Unlike an activation, a deactivation must advance by exactly one. The maximum is refused first
  // because adding one to it would wrap to 0 and let generation 0 match.
  if (deactivation.expectedGeneration == UINT64_MAX ||
      deactivation.generation != deactivation.expectedGeneration + 1) {
    throw BindingRegistryError(K::InvalidGeneration);
  }
  auto key = GatewayBindingKey::app(deactivation.appId);
  OperationKey operationKey{deactivation.appId, deactivation.idempotencyKey};
  if (auto replay = idempotentResult(operationKey, nullptr, &deactivation)) return *replay;
  auto slot = bindings_.find(key);
  if (slot == bindings_.end()) {
    throw BindingRegistryError(K::GenerationConflict, deactivation.expectedGeneration, 0);
  }
  if (slot->second.generation != deactivation.expectedGeneration) {
    throw BindingRegistryError(K::GenerationConflict, deactivation.expectedGeneration,
                               slot->second.generation);
  }
  // Checked after the generation, so only a caller that knows the current generation learns that
  // the binding is inactive; a stale one gets a conflict.
  if (!slot->second.current) throw BindingRegistryError(K::AlreadyInactive);
  draining_.push_back(slot->second.current);
  // The slot stays with an empty binding instead of being erased, so generations keep rising:
  // after deactivation at 6, the next activation must expect 6.
  slot->second = Slot{deactivation.generation, nullptr};
  BindingStatus status = inactiveStatus(deactivation.appId, deactivation.generation);
  recordOperation(operationKey, Recorded{std::nullopt, deactivation, status});
  return BindingMutation{false, std::move(status)};
}

std::vector<BindingStatus> BindingRegistry::statuses(const std::optional<std::string>& appId) {
  std::vector<BindingStatus> out;
  for (const auto& [key, slot] : bindings_) {
    if (appId && key.appId != *appId) continue;
    out.push_back(slot.current ? slot.current->status(BindingLifecycle::active)
                               : inactiveStatus(key.appId, slot.generation));
  }
  // Draining entries whose last lease has ended are pruned here, which is why this query is not
  // const.
  std::erase_if(draining_, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : draining_) {
    auto binding = weak.lock();
    if (!binding || (appId && binding->key.appId != *appId)) continue;
    out.push_back(binding->status(BindingLifecycle::draining));
  }
  // Orders by app, then generation, then lifecycle name. A draining generation 1 therefore
  // precedes its active replacement at generation 2, and full ties keep the order in which they
  // were collected.
  std::stable_sort(out.begin(), out.end(), [](const BindingStatus& a, const BindingStatus& b) {
    if (a.appId != b.appId) return a.appId < b.appId;
    if (a.generation != b.generation) return a.generation < b.generation;
    return std::string_view(displayName(a.lifecycle)) < displayName(b.lifecycle);
  });
  return out;
}

// Finds the binding to serve a request and counts the activity from this moment until the lease
// ends. It does not compare the activity with the binding's capabilities.
std::optional<BindingLease> BindingRegistry::snapshot(const GatewayBindingKey& key,
                                                      BindingActivity activity) {
  auto slot = bindings_.find(key);
  if (slot != bindings_.end() && slot->second.current) {
    return BindingLease(slot->second.current, activity);
  }
  // Activated bindings are stored under the app-only key, so a capsule key without its own slot is
  // matched against the app's current binding. Both release and generation must agree: a capsule
  // key for generation 6 finds nothing once 7 is active, even while 6 still drains.
  if (key.capsuleId) {
    auto appSlot = bindings_.find(GatewayBindingKey::app(key.appId));
    if (appSlot != bindings_.end() && appSlot->second.current) {
      const auto& binding = appSlot->second.current;
      if (binding->releaseId == key.capsuleId && binding->generation == key.generation) {
        return BindingLease(binding, activity);
      }
    }
  }
  return std::nullopt;
}

std::vector<GatewayBindingKey> BindingRegistry::bindingKeys() const {
  std::vector<GatewayBindingKey> out;
  for (const auto& [key, slot] : bindings_) {
    // Slots kept only to remember a generation are left out.
    if (slot.current) out.push_back(key);
  }
  return out;
}

}  // namespace corvellink
