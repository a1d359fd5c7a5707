// The records of runtime preparation, device enrolment and the device session: what the desktop
// application asks the agent to prepare and enrol, and what the agent reports of its stored
// session. The session token never appears in any of them; the enrolment token lives in a
// SecretString, so a request can be printed or logged without it.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "shared/foundation/json.h"
#include "shared/foundation/secret_string.h"

namespace corvel {

/// True for an absolute "https" URL with a non-empty host and no user, password, query or
/// fragment (an empty query or fragment counts as present). A path is allowed.
bool isBackendBaseURL(std::string_view url);

/// Reads a URL-valued key: the string must parse as an absolute URL, and is kept as written.
/// Throws JsonDecodeError naming the key otherwise.
std::string requireURLField(const Json& object, std::string_view key);

/// The agent prepares its runtime whatever these hold; they are passed on for the record only.
struct RuntimePrepareRequest {
  std::string releaseChannel;
  bool allowDownload = false;

  bool operator==(const RuntimePrepareRequest&) const = default;
};

void to_json(Json& out, const RuntimePrepareRequest& value);
void from_json(const Json& in, RuntimePrepareRequest& value);

struct RuntimeDeviceEnrollmentRequest {
  static constexpr std::size_t minimumEnrollmentTokenBytes = 16;
  static constexpr std::size_t maximumEnrollmentTokenBytes = 4096;
  static constexpr std::size_t maximumDeviceNameBytes = 128;
  static constexpr std::size_t maximumRegionBytes = 64;

  std::string backendBaseURL;
  SecretString enrollmentToken;  // goes to the backend's registration body only
  std::string deviceName;
  std::optional<std::string> region = std::nullopt;  // passed on unchanged
  /// The registration is accepted only when the backend names exactly this owner.
  std::optional<std::string> expectedOwnerUserId = std::nullopt;

  /// The only text form: the token is "<redacted>" and the expected owner is left out.
  std::string description() const;

  bool operator==(const RuntimeDeviceEnrollmentRequest&) const = default;
};

void to_json(Json& out, const RuntimeDeviceEnrollmentRequest& value);
void from_json(const Json& in, RuntimeDeviceEnrollmentRequest& value);
void PrintTo(const RuntimeDeviceEnrollmentRequest& value, std::ostream* out);

/// The agent's check of an enrolment request before anything reaches the backend. Throws one
/// invalidRequest error of the agent domain for every breach, naming neither field nor value.
void requireValidOnReceipt(const RuntimeDeviceEnrollmentRequest& request);

/// A view of the agent's stored session credentials without any secret. A default value is the
/// answer of an agent that is not enrolled.
struct RuntimeDeviceSessionStatus {
  bool enrolled = false;
  std::optional<std::string> deviceId = std::nullopt;  // present exactly when enrolled
  std::optional<std::string> orgId = std::nullopt;
  std::optional<std::string> ownerUserId = std::nullopt;  // absent when the backend named none
  std::optional<Timestamp> sessionExpiresAt = std::nullopt;

  bool operator==(const RuntimeDeviceSessionStatus&) const = default;
};

void to_json(Json& out, const RuntimeDeviceSessionStatus& value);
void from_json(const Json& in, RuntimeDeviceSessionStatus& value);

}  // namespace corvel
