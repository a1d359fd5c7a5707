// The gateway's table of which loopback address serves which application. Filled from the
// static bindings at start-up, changed by the agent's activate and deactivate requests, read by
// the hello and leased by every forwarded request, event stream and WebSocket session. A
// replaced or deactivated binding drains: it keeps serving its leases and is reported until the
// last one ends. Nothing is persisted.
//
// Lives on the gateway's one event-loop thread; it takes no locks.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "shared/foundation/url.h"

namespace corvellink {

struct GatewayBindingKey {
  std::string appId;
  std::optional<std::string> capsuleId;
  std::optional<std::uint64_t> generation;

  static GatewayBindingKey app(std::string appId) { return {std::move(appId), {}, {}}; }
  static GatewayBindingKey capsule(std::string appId, std::string capsuleId,
                                   std::uint64_t generation) {
    return {std::move(appId), std::move(capsuleId), generation};
  }
  auto operator<=>(const GatewayBindingKey&) const = default;
};

struct BindingCapabilities {
  bool websocket = false;
  bool sse = false;
  bool operator==(const BindingCapabilities&) const = default;
};

enum class BindingLifecycle { active, draining, inactive };
const char* rawValue(BindingLifecycle lifecycle);

enum class BindingActivity { http = 0, websocket = 1, sse = 2 };

struct BindingStatus {
  std::string appId;
  std::optional<std::string> releaseId;
  std::uint64_t generation = 0;
  BindingLifecycle lifecycle = BindingLifecycle::inactive;
  std::optional<std::string> loopbackUrl;
  BindingCapabilities capabilities;
  std::uint64_t activeHttpRequests = 0;
  std::uint64_t activeWebsocketSessions = 0;
  std::uint64_t activeSseStreams = 0;
  bool operator==(const BindingStatus&) const = default;
};

struct BindingMutation {
  bool replayed = false;
  BindingStatus status;
  bool operator==(const BindingMutation&) const = default;
};

struct BindingActivation {
  std::string appId;
  std::string releaseId;
  std::uint64_t expectedGeneration = 0;
  std::uint64_t generation = 0;
  std::string loopbackUrl;
  BindingCapabilities capabilities;
  std::string idempotencyKey;
  bool operator==(const BindingActivation&) const = default;
};

struct BindingDeactivation {
  std::string appId;
  std::uint64_t expectedGeneration = 0;
  std::uint64_t generation = 0;
  std::string idempotencyKey;
  bool operator==(const BindingDeactivation&) const = default;
};

class BindingRegistryError : public std::runtime_error {
 public:
  enum class Kind {
    InvalidBinding,
    InvalidLoopbackUrl,
    InvalidIdempotencyKey,
    InvalidGeneration,
    GenerationConflict,
    IdempotencyConflict,
    AlreadyInactive,
    Unavailable,
  };
  explicit BindingRegistryError(Kind kind, std::uint64_t expected = 0, std::uint64_t current = 0);
  Kind kind() const { return kind_; }
  /// The control channel's code ("invalid_binding", ...).
  const char* code() const;

 private:
  Kind kind_;
};

struct ActiveBinding {
  GatewayBindingKey key;
  corvel::Url loopbackUrl;
  std::optional<std::string> releaseId;
  std::uint64_t generation = 0;
  std::uint64_t activeHttpRequests = 0;
  std::uint64_t activeWebsocketSessions = 0;
  std::uint64_t activeSseStreams = 0;
  BindingCapabilities capabilities;

  BindingStatus status(BindingLifecycle lifecycle) const;
};

/// Holds one binding for one activity; counted while it lives.
class BindingLease {
 public:
  BindingLease(std::shared_ptr<ActiveBinding> binding, BindingActivity activity);
  ~BindingLease();
  BindingLease(BindingLease&& other) noexcept;
  BindingLease& operator=(BindingLease&&) = delete;
  BindingLease(const BindingLease&) = delete;

  const ActiveBinding& binding() const { return *binding_; }

 private:
  std::uint64_t& counter();
  std::shared_ptr<ActiveBinding> binding_;
  BindingActivity activity_;
};

/// 1-128 ASCII letters, digits, "-", "." or "_".
bool isGatewayIdentifier(std::string_view text);

class BindingRegistry {
 public:
  /// Throws BindingRegistryError (InvalidBinding, InvalidLoopbackUrl).
  static std::shared_ptr<BindingRegistry> fromStaticBindings(
      const std::map<GatewayBindingKey, corvel::Url>& staticBindings);

  /// Throw BindingRegistryError.
  BindingMutation activate(const BindingActivation& activation);
  BindingMutation deactivate(const BindingDeactivation& deactivation);

  std::vector<BindingStatus> statuses(const std::optional<std::string>& appId);
  std::optional<BindingLease> snapshot(const GatewayBindingKey& key, BindingActivity activity);
  std::vector<GatewayBindingKey> bindingKeys() const;

 private:
  struct Slot {
    std::uint64_t generation = 0;
    std::shared_ptr<ActiveBinding> current;
  };
  struct Recorded {
    std::optional<BindingActivation> activation;
    std::optional<BindingDeactivation> deactivation;
    BindingStatus status;
  };
  using OperationKey = std::pair<std::string, std::string>;

  std::optional<BindingMutation> idempotentResult(const OperationKey& key,
                                                  const BindingActivation* activation,
                                                  const BindingDeactivation* deactivation) const;
  void recordOperation(OperationKey key, Recorded record);

  std::vector<std::weak_ptr<ActiveBinding>> draining_;
  std::deque<OperationKey> operationOrder_;
  std::map<GatewayBindingKey, Slot> bindings_;
  std::map<OperationKey, Recorded> operations_;
};

}  // namespace corvellink
