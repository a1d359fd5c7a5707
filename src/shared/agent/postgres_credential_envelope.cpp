/*
 * Builds and parses the text that carries a user name and a password: a fixed header line, then
 * one base64 line for each. Encoding checks both components, writes the text and derives its
 * length and SHA-256 digest as metadata. Decoding checks the metadata against the bytes before it
 * reads any text, and at the end encodes its result again to compare. Stored bytes take the same
 * path, with metadata computed from the bytes themselves.
 */
#include "shared/agent/postgres_credential_envelope.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"

namespace corvel {
namespace {

constexpr std::string_view kHeader = "TAVRIN-EXTERNAL-POSTGRES-CREDENTIAL-V2\n";
constexpr std::string_view kUsernamePrefix = "username:";
constexpr std::string_view kPasswordPrefix = "password:";

// Never returns, so the code after a check can rely on its condition having been met.
[[noreturn]] void refuse() {
  throw RuntimeAgentErrors::nsError(
      RuntimeAgentErrorCode::invalidRequest,
      "Tavrin rejected an invalid memory-only external PostgreSQL credential envelope.");
}

bool containsZero(std::span<const std::uint8_t> bytes) {
  return std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) != bytes.end();
}

std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

RuntimeDatabaseCredentialTransferMetadataV2 metadataOf(std::span<const std::uint8_t> envelope) {
  return {RuntimeDatabaseCredentialTransferKindV2::externalPostgres, envelope.size(),
          sha256Digest(envelope)};
}

}  // namespace

// The calls are qualified because inside this body the member name hides the namespace function of
// the same name.
void RuntimeExternalPostgresCredentialV2::zeroize() {
  corvel::zeroize(username);
  corvel::zeroize(password);
}

// Encoding and decoding share these rules, so neither accepts a component that the other refuses.
void RuntimeExternalPostgresCredentialEnvelopeV2::validateComponentBounds(
    std::span<const std::uint8_t> username, std::span<const std::uint8_t> password) {
  if (username.empty() || username.size() > maximumUsernameBytes) refuse();
  if (password.empty() || password.size() > maximumPasswordBytes) refuse();
  if (containsZero(username) || containsZero(password)) refuse();
  if (!isValidUtf8(asText(username))) refuse();
}

RuntimeExternalPostgresCredentialEnvelopeV2::Encoded
RuntimeExternalPostgresCredentialEnvelopeV2::encode(std::span<const std::uint8_t> username,
                                                    std::span<const std::uint8_t> password) {
  validateComponentBounds(username, password);
  SecretBytes envelope;
  // The exact final length, as base64 takes four characters for each started group of three bytes:
  // postgres and pw! give 39 + 9 + 12 + 1 + 9 + 4 + 1 = 75.
  envelope.reserve(kHeader.size() + kUsernamePrefix.size() + (username.size() + 2) / 3 * 4 + 1 +
                   kPasswordPrefix.size() + (password.size() + 2) / 3 * 4 + 1);
  envelope.append(kHeader);
  envelope.append(kUsernamePrefix);
  base64EncodeTo(username, envelope);
  envelope.append("\n");
  envelope.append(kPasswordPrefix);
  base64EncodeTo(password, envelope);
  envelope.append("\n");
  // Components at their limits make 45119 bytes, so this can refuse only if those limits are
  // raised.
  if (envelope.size() > maximumPayloadBytes) refuse();
  auto metadata = metadataOf(envelope.bytes());
  return {std::move(envelope), std::move(metadata)};
}

RuntimeExternalPostgresCredentialV2 RuntimeExternalPostgresCredentialEnvelopeV2::decode(
    std::span<const std::uint8_t> envelope,
    const RuntimeDatabaseCredentialTransferMetadataV2& expected) {
  expected.validate();
  // Metadata of kind none can be well formed, so it passes validate and has to be refused here.
  if (expected.kind != RuntimeDatabaseCredentialTransferKindV2::externalPostgres) refuse();
  if (envelope.size() != expected.payloadBytes || envelope.size() > maximumPayloadBytes) refuse();
  if (sha256Digest(envelope) != expected.payloadSHA256) refuse();

  std::string_view text = asText(envelope);
  if (!isValidUtf8(text) || !text.starts_with(kHeader)) refuse();
  text.remove_prefix(kHeader.size());
  auto first = text.find('\n');
  if (first == std::string_view::npos) refuse();
  // Positions count from the end of the header: for postgres and pw! the line feeds are at 21 and
  // 35 of 36 bytes, so 35 + 1 equals the size.
  auto second = text.find('\n', first + 1);
  // Exactly two lines, each ended by its line feed, and nothing after them.
  if (second == std::string_view::npos || second + 1 != text.size()) refuse();
  std::string_view usernameLine = text.substr(0, first);
  std::string_view passwordLine = text.substr(first + 1, second - first - 1);
  if (!usernameLine.starts_with(kUsernamePrefix) || !passwordLine.starts_with(kPasswordPrefix)) {
    refuse();
  }

  RuntimeExternalPostgresCredentialV2 credential;
  if (!base64DecodeTo(usernameLine.substr(kUsernamePrefix.size()), credential.username) ||
      !base64DecodeTo(passwordLine.substr(kPasswordPrefix.size()), credential.password)) {
    refuse();
  }
  validateComponentBounds(credential.username.bytes(), credential.password.bytes());
  // Only the one canonical text of a credential is accepted.
  auto reencoded = encode(credential.username.bytes(), credential.password.bytes());
  // Should the decoder let ZXN= pass as the bytes es, encoding them again gives ZXM= and the texts
  // differ.
  if (reencoded.envelope.view() != asText(envelope) || reencoded.metadata != expected) refuse();
  return credential;
}

RuntimeExternalPostgresCredentialV2 RuntimeExternalPostgresCredentialEnvelopeV2::decodeStored(
    std::span<const std::uint8_t> envelope) {
  // Bytes no envelope can have imply no valid metadata: refused as the credential, not the plan.
  if (envelope.empty() || envelope.size() > maximumPayloadBytes) refuse();
  return decode(envelope, metadataOf(envelope));
}

}  // namespace corvel
