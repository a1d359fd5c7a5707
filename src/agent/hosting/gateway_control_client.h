// The agent's end of the gateway control channel: status, connection status, activate and
// deactivate, one framed request and one framed answer at a time over the gateway child's
// control socket. An answer is accepted only when it matches the protocol's response tables
// exactly; every failure is one case of CorvelLinkGatewayControlError.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/hosting/managed_subprocess.h"
#include "shared/foundation/error.h"
#include "shared/foundation/json.h"

namespace tavrin {

class CorvelLinkGatewayControlError : public corvel::CorvelError {
 public:
  enum class Case {
    timeout,
    closed,
    ioFailure,
    frameTooLarge,
    malformedFrame,
    invalidRequest,
    unexpectedResponse,
    invalidRequestID,
    invalidBinding,
    invalidLoopbackURL,
    invalidIdempotencyKey,
    invalidGeneration,
    generationConflict,
    idempotencyConflict,
    alreadyInactive,
    registryUnavailable,
    unknownRemoteError,
  };

  explicit CorvelLinkGatewayControlError(Case errorCase);
  Case errorCase() const { return case_; }
  bool operator==(const CorvelLinkGatewayControlError& other) const { return case_ == other.case_; }

  /// The error's description (its only text).
  static std::string_view description(Case errorCase);
  /// The case a remote "error" code stands for; unknownRemoteError for any code not listed.
  static Case remoteError(std::string_view code);

 private:
  Case case_;
};

/// The control channel's identifier rule: 1 to 128 bytes, each an ASCII letter, digit, ".", "_"
/// or "-".
namespace CorvelLinkGatewayIdentifierPolicy {
bool isValid(std::string_view value);
}

struct CorvelLinkGatewayBindingCapabilities {
  bool websocket = false;
  bool sse = false;

  bool operator==(const CorvelLinkGatewayBindingCapabilities&) const = default;
};

enum class CorvelLinkGatewayBindingLifecycle { active, draining, inactive };

inline constexpr std::pair<CorvelLinkGatewayBindingLifecycle, std::string_view>
    kCorvelLinkGatewayBindingLifecycleNames[] = {
        {CorvelLinkGatewayBindingLifecycle::active, "active"},
        {CorvelLinkGatewayBindingLifecycle::draining, "draining"},
        {CorvelLinkGatewayBindingLifecycle::inactive, "inactive"},
};

constexpr const auto& enumNames(corvel::EnumTag<CorvelLinkGatewayBindingLifecycle>) {
  return kCorvelLinkGatewayBindingLifecycleNames;
}

struct CorvelLinkGatewayBindingStatus {
  std::string appId{};
  std::optional<std::string> releaseId = std::nullopt;
  std::uint64_t generation = 0;
  CorvelLinkGatewayBindingLifecycle lifecycle = CorvelLinkGatewayBindingLifecycle::inactive;
  std::optional<std::string> loopbackURL = std::nullopt;
  CorvelLinkGatewayBindingCapabilities capabilities{};
  std::uint64_t activeHTTPRequestCount = 0;
  std::uint64_t activeWebSocketSessionCount = 0;
  std::uint64_t activeSSEStreamCount = 0;

  bool operator==(const CorvelLinkGatewayBindingStatus&) const = default;
};

struct CorvelLinkGatewayBindingActivation {
  std::string appId;
  std::string releaseId;
  std::uint64_t expectedGeneration = 0;
  std::uint64_t generation = 0;
  std::string loopbackURL;
  CorvelLinkGatewayBindingCapabilities capabilities;
  std::string idempotencyKey;

  bool operator==(const CorvelLinkGatewayBindingActivation&) const = default;
};

struct CorvelLinkGatewayBindingDeactivation {
  std::string appId;
  std::uint64_t expectedGeneration = 0;
  std::uint64_t generation = 0;
  std::string idempotencyKey;

  bool operator==(const CorvelLinkGatewayBindingDeactivation&) const = default;
};

struct CorvelLinkGatewayBindingMutation {
  bool replayed = false;
  CorvelLinkGatewayBindingStatus status{};

  bool operator==(const CorvelLinkGatewayBindingMutation&) const = default;
};

// The protocol's snake_case forms. A status writes an absent release or target as nothing and
// reads it absent or null.
void to_json(corvel::Json& out, const CorvelLinkGatewayBindingCapabilities& value);
void from_json(const corvel::Json& in, CorvelLinkGatewayBindingCapabilities& value);
void to_json(corvel::Json& out, const CorvelLinkGatewayBindingStatus& value);
void from_json(const corvel::Json& in, CorvelLinkGatewayBindingStatus& value);
void to_json(corvel::Json& out, const CorvelLinkGatewayBindingActivation& value);
void to_json(corvel::Json& out, const CorvelLinkGatewayBindingDeactivation& value);
void from_json(const corvel::Json& in, CorvelLinkGatewayBindingMutation& value);

/// What the supervisor holds of the channel. Every operation blocks the calling thread for at
/// most the wait for the channel's lock plus the exchange's deadline, and throws
/// CorvelLinkGatewayControlError.
class CorvelLinkGatewayControlling {
 public:
  virtual ~CorvelLinkGatewayControlling() = default;
  /// The gateway's bindings (all of them, or those of one application), in its order.
  virtual std::vector<CorvelLinkGatewayBindingStatus> status(
      const std::optional<std::string>& appId) = 0;
  virtual bool connectionStatus() = 0;
  virtual CorvelLinkGatewayBindingMutation activate(
      const CorvelLinkGatewayBindingActivation& activation) = 0;
  virtual CorvelLinkGatewayBindingMutation deactivate(
      const CorvelLinkGatewayBindingDeactivation& deactivation) = 0;
};

/// Frame reading and writing on a descriptor under an absolute deadline. A frame is a 4-byte
/// big-endian length and a body of at most 64 KiB.
namespace CorvelLinkGatewayControlFraming {
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr std::size_t kMaximumBodyBytes = 65536;

/// Now plus `seconds`; invalidRequest unless 0 < seconds <= 60.
Deadline deadline(double seconds);
void write(std::string_view body, int fd, Deadline deadline);
std::string read(int fd, Deadline deadline);
void writeAll(std::string_view bytes, int fd, Deadline deadline);
std::string readExactly(std::size_t count, int fd, Deadline deadline);
/// Waits until `fd` is ready for `events`: timeout at the deadline, closed on a hang-up without
/// the event, ioFailure on an error.
void wait(int fd, short events, Deadline deadline);
}  // namespace CorvelLinkGatewayControlFraming

/// The exact response check: returns the response's type, or throws malformedFrame (or
/// unexpectedResponse for a type that is no response).
namespace StrictControlResponseSchema {
std::string validate(std::string_view body);
}

class CorvelLinkGatewayControlClient final : public CorvelLinkGatewayControlling {
 public:
  static constexpr double kDefaultTimeoutSeconds = 2;

  /// `channel` is the gateway child's; the client owns neither it nor the process.
  CorvelLinkGatewayControlClient(std::shared_ptr<ManagedSubprocessControlChannel> channel,
                                 double timeout = kDefaultTimeoutSeconds);

  std::vector<CorvelLinkGatewayBindingStatus> status(
      const std::optional<std::string>& appId) override;
  bool connectionStatus() override;
  CorvelLinkGatewayBindingMutation activate(
      const CorvelLinkGatewayBindingActivation& activation) override;
  CorvelLinkGatewayBindingMutation deactivate(
      const CorvelLinkGatewayBindingDeactivation& deactivation) override;

  /// "ctl_" and the 32 lowercase hexadecimal digits of a fresh random UUID.
  static std::string makeRequestID();
  static bool validIdempotencyKey(std::string_view key);
  static bool validActivation(const CorvelLinkGatewayBindingActivation& activation);
  static bool validDeactivation(const CorvelLinkGatewayBindingDeactivation& deactivation);
  static bool isPrivateLoopbackURL(std::string_view url);
  static bool validStatusURL(const std::optional<std::string>& url);
  /// The lifecycle consistency of every status: false at the first that fails.
  static bool validate(const std::vector<CorvelLinkGatewayBindingStatus>& statuses);

 private:
  /// One request and its answer's payload (the "payload" member), checked by the schema.
  corvel::Json exchange(std::string_view type, const std::string& requestID, corvel::Json payload,
                        std::string_view responseType);
  /// An activation or deactivation of `binding` and the mutation its answer reports.
  CorvelLinkGatewayBindingMutation mutate(std::string_view type, corvel::Json binding,
                                          std::string_view responseType);

  std::shared_ptr<ManagedSubprocessControlChannel> channel_;
  double timeout_;
};

}  // namespace tavrin
