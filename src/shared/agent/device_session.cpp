/*
 * Translates the preparation, enrolment and session records to and from JSON, and checks an
 * enrolment request once it has arrived. Decoding looks at the shape only: required keys, value
 * types and a URL that parses. The limits on length, characters and scheme are applied by
 * requireValidOnReceipt, so a decoded request is not yet an acceptable one and that call has to
 * come before its use.
 */
#include "shared/agent/device_session.h"

#include <ostream>

#include "shared/agent/agent_errors.h"
#include "shared/agent/identifier_rules.h"
#include "shared/foundation/url.h"

namespace corvel {
namespace {

constexpr std::string_view kInvalidEnrollmentMessage =
    "Tavrin refused invalid runtime enrollment material.";

// Both ends are included and the count is in bytes, not characters: 64 two-byte characters fill a
// maximum of 128.
bool hasLengthBetween(std::string_view value, std::size_t minimum, std::size_t maximum) {
  return value.size() >= minimum && value.size() <= maximum;
}

}  // namespace

bool isBackendBaseURL(std::string_view text) {
  // Text that does not parse yields false here, not an exception. The port is not looked at, so a
  // URL with ":8443" can pass.
  auto url = parseUrl(text);
  return url && url->scheme == "https" && !url->host.empty() && !url->user && !url->password &&
         !url->query && !url->fragment;
}

std::string requireURLField(const Json& object, std::string_view key) {
  // A missing key or a value that is not a string throws here already, so the URL message below
  // means that a string was there but did not parse.
  auto text = requireField<std::string>(object, key);
  if (!parseUrl(text)) throw JsonDecodeError(std::string(key), "expected a URL");
  return text;
}

void to_json(Json& out, const RuntimePrepareRequest& value) {
  putField(out, "release_channel", value.releaseChannel);
  putField(out, "allow_download", value.allowDownload);
}

void from_json(const Json& in, RuntimePrepareRequest& value) {
  value.releaseChannel = requireField<std::string>(in, "release_channel");
  // Required although the field has a default of false: a request that leaves it out is refused,
  // not read as a refusal to download.
  value.allowDownload = requireField<bool>(in, "allow_download");
}

std::string RuntimeDeviceEnrollmentRequest::description() const {
  std::string out = "RuntimeDeviceEnrollmentRequest(backendBaseURL: ";
  out += backendBaseURL;
  out += ", enrollmentToken: ";
  // Appends the fixed placeholder without calling reveal(), so the token never enters this string.
  out += SecretString::redacted;
  out += ", deviceName: ";
  out += deviceName;
  out += ", region: ";
  out += region.value_or("nil");
  out += ")";
  return out;
}

void to_json(Json& out, const RuntimeDeviceEnrollmentRequest& value) {
  putField(out, "backend_base_url", value.backendBaseURL);
  // Unlike description(), this puts the real token into the document, so the encoded text is as
  // secret as the token itself.
  putField(out, "enrollment_token", value.enrollmentToken);
  putField(out, "device_name", value.deviceName);
  putOptional(out, "region", value.region);
  putOptional(out, "expected_owner_user_id", value.expectedOwnerUserId);
}

void from_json(const Json& in, RuntimeDeviceEnrollmentRequest& value) {
  // Asks only for a URL that parses; https and the ban on credentials, query and fragment are left
  // to the receipt check.
  value.backendBaseURL = requireURLField(in, "backend_base_url");
  value.enrollmentToken = requireField<SecretString>(in, "enrollment_token");
  value.deviceName = requireField<std::string>(in, "device_name");
  value.region = optionalField<std::string>(in, "region");
  value.expectedOwnerUserId = optionalField<std::string>(in, "expected_owner_user_id");
}

// GoogleTest finds this overload by argument type and uses it in failure messages, which keeps the
// token out of test output.
void PrintTo(const RuntimeDeviceEnrollmentRequest& value, std::ostream* out) {
  *out << value.description();
}

void requireValidOnReceipt(const RuntimeDeviceEnrollmentRequest& request) {
  using Request = RuntimeDeviceEnrollmentRequest;
  // An absent owner or region passes, and the test for absence must stand before each dereference.
  // The region is limited in length only, whereas a device name with a line feed or carriage
  // return is refused at any length.
  const bool valid =
      isBackendBaseURL(request.backendBaseURL) &&
      hasLengthBetween(request.enrollmentToken.reveal(), Request::minimumEnrollmentTokenBytes,
                       Request::maximumEnrollmentTokenBytes) &&
      hasLengthBetween(request.deviceName, 1, Request::maximumDeviceNameBytes) &&
      (!request.expectedOwnerUserId ||
       RuntimeIdentifierPolicy::isSafeIdentifier(*request.expectedOwnerUserId)) &&
      request.deviceName.find_first_of("\n\r") == std::string::npos &&
      (!request.region || hasLengthBetween(*request.region, 1, Request::maximumRegionBytes));
  // One message for every breach: the reply must not tell a caller which part was wrong.
  if (!valid) {
    throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                                      std::string(kInvalidEnrollmentMessage));
  }
}

void to_json(Json& out, const RuntimeDeviceSessionStatus& value) {
  putField(out, "enrolled", value.enrolled);
  putOptional(out, "device_id", value.deviceId);
  putOptional(out, "org_id", value.orgId);
  putOptional(out, "owner_user_id", value.ownerUserId);
  putOptional(out, "session_expires_at", value.sessionExpiresAt);
}

void from_json(const Json& in, RuntimeDeviceSessionStatus& value) {
  value.enrolled = requireField<bool>(in, "enrolled");
  value.deviceId = optionalField<std::string>(in, "device_id");
  value.orgId = optionalField<std::string>(in, "org_id");
  value.ownerUserId = optionalField<std::string>(in, "owner_user_id");
  // Only a missing or null expiry reads as absent; text that is not a timestamp throws.
  value.sessionExpiresAt = optionalField<Timestamp>(in, "session_expires_at");
}

}  // namespace corvel
