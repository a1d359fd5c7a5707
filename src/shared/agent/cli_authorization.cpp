/*
 * Maps the command-line access records to and from JSON, writes redacted text forms for the
 * install request and the access token, and checks a credential that arrives apart from its
 * request. The install request has to be decoded first; requireMatchingCredential then compares
 * the received bytes with the length and digest it announced. Decoding looks at presence and type,
 * not at whether identifiers or lengths are in range.
 */
#include "shared/agent/cli_authorization.h"

#include <ostream>

#include "shared/agent/agent_errors.h"
#include "shared/agent/device_session.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/iso8601.h"

namespace corvel {
namespace {

constexpr std::string_view kInvalidCredentialMessage =
    "Tavrin refused an invalid CLI authorization credential.";

// The plain text form of a date in descriptions: "2025-03-04 05:06:07 +0000", always UTC.
std::string describeDate(Timestamp value) {
  std::string text = CorvelISO8601::format(value);  // 2025-03-04T05:06:07Z
  if (auto t = text.find('T'); t != std::string::npos) text[t] = ' ';
  // Swaps one character for six, so the 20 characters of the ISO form become 25.
  if (text.ends_with('Z')) text.replace(text.size() - 1, 1, " +0000");
  return text;
}

}  // namespace

bool RuntimeCLIInstallRequest::isAcceptableCredential(std::string_view credential) {
  // The length test comes first, so the two scans see at most 512 bytes. The set of refused
  // characters is given with its length, 3, because it begins with NUL: without the length it
  // would be empty and nothing would be refused.
  return credential.size() >= minimumCredentialBytes &&
         credential.size() <= maximumCredentialBytes && isValidUtf8(credential) &&
         credential.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

std::string RuntimeCLIInstallRequest::description() const {
  return "RuntimeCLIInstallRequest(authorizationId: " + authorizationId + ", orgId: " + orgId +
         ", userId: " + userId + ", deviceId: " + deviceId +
         ", credential: " + std::string(SecretString::redacted) + ")";
}

void to_json(Json& out, const RuntimeCLIInstallRequest& value) {
  putField(out, "authorization_id", value.authorizationId);
  putField(out, "backend_base_url", value.backendBaseURL);
  putField(out, "org_id", value.orgId);
  putField(out, "user_id", value.userId);
  putField(out, "device_id", value.deviceId);
  putField(out, "credential_bytes", value.credentialBytes);
  putField(out, "credential_sha256", value.credentialSHA256);
}

void from_json(const Json& in, RuntimeCLIInstallRequest& value) {
  value.authorizationId = requireField<std::string>(in, "authorization_id");
  value.backendBaseURL = requireURLField(in, "backend_base_url");
  value.orgId = requireField<std::string>(in, "org_id");
  value.userId = requireField<std::string>(in, "user_id");
  value.deviceId = requireField<std::string>(in, "device_id");
  // Unsigned, so -1 in the JSON fails to decode instead of turning into a huge count.
  value.credentialBytes = requireField<std::uint64_t>(in, "credential_bytes");
  value.credentialSHA256 = requireField<std::string>(in, "credential_sha256");
}

// GoogleTest finds this by argument-dependent lookup and prints the redacted form when an
// assertion fails.
void PrintTo(const RuntimeCLIInstallRequest& value, std::ostream* out) {
  *out << value.description();
}

void requireMatchingCredential(const RuntimeCLIInstallRequest& request,
                               std::span<const std::uint8_t> credential) {
  // Borrows the caller's bytes instead of copying them, so no second copy is left here to wipe.
  // The && chain below stops at the first mismatch: with the wrong length no digest is computed.
  const std::string_view text(reinterpret_cast<const char*>(credential.data()), credential.size());
  // Exact string comparison: a digest in uppercase hex is a different digest.
  const bool valid = credential.size() == request.credentialBytes &&
                     sha256Digest(credential) == request.credentialSHA256 &&
                     RuntimeCLIInstallRequest::isAcceptableCredential(text);
  // All three failures give the same error, so the sender cannot tell a wrong digest from a
  // refused character.
  if (!valid) {
    throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                                      std::string(kInvalidCredentialMessage));
  }
}

void to_json(Json& out, const RuntimeCLIAuthorizationStatus& value) {
  putField(out, "enabled", value.enabled);
  putField(out, "locked", value.locked);
  // Absent values leave no key, so a status that is not enabled is just
  // {"enabled":false,"locked":true}.
  putOptional(out, "authorization_id", value.authorizationId);
  putOptional(out, "org_id", value.orgId);
  putOptional(out, "user_id", value.userId);
  putOptional(out, "device_id", value.deviceId);
  putOptional(out, "last_used_at", value.lastUsedAt);
}

// The two flags must be present; for the rest, null and a missing key both decode as absent.
// Whether the identity fields agree with `enabled` is not checked here.
void from_json(const Json& in, RuntimeCLIAuthorizationStatus& value) {
  value.enabled = requireField<bool>(in, "enabled");
  value.locked = requireField<bool>(in, "locked");
  value.authorizationId = optionalField<std::string>(in, "authorization_id");
  value.orgId = optionalField<std::string>(in, "org_id");
  value.userId = optionalField<std::string>(in, "user_id");
  value.deviceId = optionalField<std::string>(in, "device_id");
  value.lastUsedAt = optionalField<Timestamp>(in, "last_used_at");
}

std::string RuntimeCLIAccessToken::description() const {
  return "RuntimeCLIAccessToken(accessToken: " + std::string(SecretString::redacted) +
         ", expiresAt: " + describeDate(expiresAt) + ", authorizationId: " + authorizationId +
         ", deviceId: " + deviceId + ")";
}

// Writes the real token, unlike description(): the encoded JSON is itself a secret and must not be
// logged.
void to_json(Json& out, const RuntimeCLIAccessToken& value) {
  putField(out, "access_token", value.accessToken);
  putField(out, "expires_at", value.expiresAt);
  putField(out, "backend_base_url", value.backendBaseURL);
  putField(out, "authorization_id", value.authorizationId);
  putField(out, "org_id", value.orgId);
  putField(out, "user_id", value.userId);
  putField(out, "device_id", value.deviceId);
  putField(out, "scopes", value.scopes);
}

void from_json(const Json& in, RuntimeCLIAccessToken& value) {
  value.accessToken = requireField<SecretString>(in, "access_token");
  value.expiresAt = requireField<Timestamp>(in, "expires_at");
  value.backendBaseURL = requireURLField(in, "backend_base_url");
  value.authorizationId = requireField<std::string>(in, "authorization_id");
  value.orgId = requireField<std::string>(in, "org_id");
  value.userId = requireField<std::string>(in, "user_id");
  value.deviceId = requireField<std::string>(in, "device_id");
  // An empty list is accepted, a missing key is not.
  value.scopes = requireField<std::vector<std::string>>(in, "scopes");
}

void PrintTo(const RuntimeCLIAccessToken& value, std::ostream* out) { *out << value.description(); }

}  // namespace corvel
