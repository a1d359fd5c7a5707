/*
 * Implements the checks and the JSON mapping of the studio's session and operation records.
 * Decoding and checking are separate steps: from_json fills a record from its keys without calling
 * validate(), so a receiver has to call validate() on a decoded request itself. The validate()
 * methods run their checks in a fixed order and throw at the first failure, using the error that
 * invalid() builds. Each to_json and from_json pair must keep the same keys and the same split
 * between required and optional fields, or a record no longer survives a round trip.
 */
#include "shared/studio/studio_contracts.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "shared/agent/agent_errors.h"
#include "shared/foundation/unicode.h"

namespace corvel {

namespace StudioContractValidationV1 {

// Builds the error and returns it, leaving the throw to the caller. Only the field name goes into
// the reason, not the refused value: "session_id" gives "Invalid field: session_id.". The tests
// recover the name by cutting off the fixed prefix and the final dot, so changing this wording
// breaks them.
DomainError invalid(std::string_view field) {
  return RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                                     "Tavrin refused an invalid Ruvuruzo Vuzuzu request.",
                                     "Invalid field: " + std::string(field) + ".");
}

namespace {

bool isIdentifierCodePoint(char32_t codePoint) {
  // These four are punctuation in Unicode, so the category test below would refuse them; they have
  // to be let through by name.
  if (codePoint == U'-' || codePoint == U'_' || codePoint == U'.' || codePoint == U':') {
    return true;
  }
  // The macro gives a mask with one bit set for the code point's general category, and the test
  // asks whether that bit lies in the letter, mark or number groups. The number group is wider
  // than decimal digits: U+00BD, the fraction one half, passes. Spaces, symbols and emoji belong
  // to other groups and are refused.
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(codePoint));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// The hexadecimal digit value of ASCII and full-width digits and letters a-f, A-F.
bool isHexDigit(char32_t codePoint) {
  // Both bounds are inclusive. The last three ranges are the full-width digits, capitals A-F and
  // small letters a-f, so U+FF26 is accepted and U+FF27, a full-width G, is not.
  auto within = [&](char32_t low, char32_t high) { return codePoint >= low && codePoint <= high; };
  return within(U'0', U'9') || within(U'a', U'f') || within(U'A', U'F') || within(0xFF10, 0xFF19) ||
         within(0xFF21, 0xFF26) || within(0xFF41, 0xFF46);
}

}  // namespace

void identifier(std::string_view value, std::string_view field) {
  // The length is counted in bytes before any decoding: 126 letters plus a two-byte "é" make 128
  // and pass, 127 plus the same letter make 129 and fail. The empty check is needed because all_of
  // is true for an empty range.
  if (value.empty() || value.size() > 128) throw invalid(field);
  auto codePoints = decodeUtf8(value);
  // The order matters: text that does not decode is refused before the result is dereferenced.
  if (!codePoints || !std::all_of(codePoints->begin(), codePoints->end(), isIdentifierCodePoint)) {
    throw invalid(field);
  }
}

// Wider than identifier(): spaces, quotes and other punctuation are allowed, and the limit is 256
// bytes.
void databaseName(std::string_view value, std::string_view field) {
  if (value.empty() || value.size() > 256) throw invalid(field);
  // The search covers the whole view, so a NUL in the middle is found as well as one at the end.
  if (value.find('\0') != std::string_view::npos) throw invalid(field);
  if (holdsControlOrFormat(value)) throw invalid(field);
}

// Answers with a bool and leaves the error, and the field it names, to the caller.
bool isSHA256(std::string_view value) {
  // Counting code points is enough: every accepted character is a single code point, and a
  // combining mark that would merge characters is no hexadecimal digit.
  constexpr std::u32string_view prefix = U"sha256:";
  auto codePoints = decodeUtf8(value);
  // Requires 7 + 64 = 71 code points. A byte count would not do: with 64 full-width digits the
  // same text takes 7 + 192 = 199 bytes. Because the length is exact, 64 code points are sure to
  // remain once the prefix is removed.
  if (!codePoints || codePoints->size() != prefix.size() + 64) return false;
  // The view points into codePoints, which must stay alive and unchanged until the return.
  std::u32string_view text(*codePoints);
  // The prefix is compared exactly, so "SHA256:" is refused although the digits may be of either
  // case.
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return std::all_of(text.begin(), text.end(), isHexDigit);
}

}  // namespace StudioContractValidationV1

void StudioSessionRequestV1::validate() const {
  // Goes first so that a bad identifier is reported even when the session rules below are broken
  // too.
  StudioContractValidationV1::identifier(databaseId, "database_id");
  // Zero is also the member's default, so a request whose generation was left unset is refused.
  if (expectedGeneration == 0) throw StudioContractValidationV1::invalid("studio_session");
  // SQLite is accepted only as a managed database; an external one is refused here even if it
  // brings a credential generation.
  if (kind == RuntimeDatabaseKindV2::sqlite && mode != RuntimeDatabaseModeV2::managed) {
    throw StudioContractValidationV1::invalid("studio_session");
  }
  // Tests presence, not value. A managed request may carry a credential generation too; nothing
  // here refuses it.
  if (mode == RuntimeDatabaseModeV2::external && !credentialGeneration) {
    throw StudioContractValidationV1::invalid("studio_session");
  }
}

void StudioSessionActionRequestV1::validate() const {
  StudioContractValidationV1::identifier(sessionId, "session_id");
}

void StudioWriteUnlockRequestV1::validate() const {
  StudioContractValidationV1::identifier(sessionId, "session_id");
  // The lifetime is a double constant, cast so that whole seconds are compared. Only an exact
  // match passes: 899 and 901 are both refused, so the value is not a maximum.
  if (requestedSeconds != static_cast<std::int64_t>(RuntimeDatabaseStudioV1::writeUnlockLifetime)) {
    throw StudioContractValidationV1::invalid("requested_seconds");
  }
}

void StudioCancelRequestV1::validate() const {
  // With both identifiers bad, the session is the one reported.
  StudioContractValidationV1::identifier(sessionId, "session_id");
  StudioContractValidationV1::identifier(operationId, "operation_id");
}

void to_json(Json& out, const StudioSessionRequestV1& value) {
  // Starts from a fresh object, which drops whatever the caller's value held before.
  out = Json::object();
  putField(out, "database_id", value.databaseId);
  putField(out, "expected_generation", value.expectedGeneration);
  putField(out, "kind", value.kind);
  putField(out, "mode", value.mode);
  // An absent generation leaves the key out instead of writing null.
  putOptional(out, "credential_generation", value.credentialGeneration);
}

// Reads just the keys named here, so additional ones in the input are ignored. Fields are assigned
// one after another; when a later one fails to decode, the earlier ones have already been written
// to value.
void from_json(const Json& in, StudioSessionRequestV1& value) {
  value.databaseId = requireField<std::string>(in, "database_id");
  value.expectedGeneration = requireField<std::uint64_t>(in, "expected_generation");
  value.kind = requireField<RuntimeDatabaseKindV2>(in, "kind");
  value.mode = requireField<RuntimeDatabaseModeV2>(in, "mode");
  value.credentialGeneration = optionalField<std::uint64_t>(in, "credential_generation");
}

// The generation is written as "database_generation" here, while the request calls its own
// "expected_generation". Two keys may be missing from the result: "credential_generation" and
// "write_unlocked_until".
void to_json(Json& out, const StudioSessionDescriptorV1& value) {
  out = Json::object();
  putField(out, "session_id", value.sessionId);
  putField(out, "database_id", value.databaseId);
  putField(out, "database_generation", value.databaseGeneration);
  putOptional(out, "credential_generation", value.credentialGeneration);
  putField(out, "kind", value.kind);
  putField(out, "mode", value.mode);
  putField(out, "connection_state", value.connectionState);
  putField(out, "access", value.access);
  putField(out, "opened_at", value.openedAt);
  putField(out, "last_activity_at", value.lastActivityAt);
  putField(out, "idle_expires_at", value.idleExpiresAt);
  putField(out, "hard_expires_at", value.hardExpiresAt);
  putOptional(out, "write_unlocked_until", value.writeUnlockedUntil);
  putField(out, "supports_schema_changes", value.supportsSchemaChanges);
  putField(out, "supports_import", value.supportsImport);
}

void from_json(const Json& in, StudioSessionDescriptorV1& value) {
  value.sessionId = requireField<std::string>(in, "session_id");
  value.databaseId = requireField<std::string>(in, "database_id");
  value.databaseGeneration = requireField<std::uint64_t>(in, "database_generation");
  value.credentialGeneration = optionalField<std::uint64_t>(in, "credential_generation");
  value.kind = requireField<RuntimeDatabaseKindV2>(in, "kind");
  value.mode = requireField<RuntimeDatabaseModeV2>(in, "mode");
  value.connectionState = requireField<StudioConnectionStateV1>(in, "connection_state");
  value.access = requireField<StudioSessionAccessV1>(in, "access");
  value.openedAt = requireField<Timestamp>(in, "opened_at");
  value.lastActivityAt = requireField<Timestamp>(in, "last_activity_at");
  value.idleExpiresAt = requireField<Timestamp>(in, "idle_expires_at");
  value.hardExpiresAt = requireField<Timestamp>(in, "hard_expires_at");
  value.writeUnlockedUntil = optionalField<Timestamp>(in, "write_unlocked_until");
  // The two flags are required although the struct defaults them to false: input without them is
  // an error, not a "no".
  value.supportsSchemaChanges = requireField<bool>(in, "supports_schema_changes");
  value.supportsImport = requireField<bool>(in, "supports_import");
}

void to_json(Json& out, const StudioSessionActionRequestV1& value) {
  out = Json::object();
  putField(out, "session_id", value.sessionId);
}

void from_json(const Json& in, StudioSessionActionRequestV1& value) {
  value.sessionId = requireField<std::string>(in, "session_id");
}

void to_json(Json& out, const StudioWriteUnlockRequestV1& value) {
  out = Json::object();
  putField(out, "session_id", value.sessionId);
  putField(out, "requested_seconds", value.requestedSeconds);
}

void from_json(const Json& in, StudioWriteUnlockRequestV1& value) {
  value.sessionId = requireField<std::string>(in, "session_id");
  // Decoded as a whole number, so 900.5 fails here. Whether the number is the permitted one is
  // left to validate().
  value.requestedSeconds = requireField<std::int64_t>(in, "requested_seconds");
}

// The identifiers and the state are written every time; times, error code and message appear only
// once set, so a fresh operation encodes to three keys.
void to_json(Json& out, const StudioOperationDescriptorV1& value) {
  out = Json::object();
  putField(out, "operation_id", value.operationId);
  putField(out, "session_id", value.sessionId);
  putField(out, "state", value.state);
  putOptional(out, "started_at", value.startedAt);
  putOptional(out, "finished_at", value.finishedAt);
  putOptional(out, "error_code", value.errorCode);
  putOptional(out, "safe_message", value.safeMessage);
}

// Does not compare the fields with each other: a finished state without "finished_at", or an error
// code beside a success, decodes as given.
void from_json(const Json& in, StudioOperationDescriptorV1& value) {
  value.operationId = requireField<std::string>(in, "operation_id");
  value.sessionId = requireField<std::string>(in, "session_id");
  value.state = requireField<StudioOperationStateV1>(in, "state");
  value.startedAt = optionalField<Timestamp>(in, "started_at");
  value.finishedAt = optionalField<Timestamp>(in, "finished_at");
  value.errorCode = optionalField<StudioErrorCodeV1>(in, "error_code");
  value.safeMessage = optionalField<std::string>(in, "safe_message");
}

void to_json(Json& out, const StudioCancelRequestV1& value) {
  out = Json::object();
  putField(out, "session_id", value.sessionId);
  putField(out, "operation_id", value.operationId);
}

void from_json(const Json& in, StudioCancelRequestV1& value) {
  value.sessionId = requireField<std::string>(in, "session_id");
  value.operationId = requireField<std::string>(in, "operation_id");
}

}  // namespace corvel
