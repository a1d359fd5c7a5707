/*
 * Takes an envelope apart by splitting the text after the header at line feeds, checking the entry
 * count and decoding each name:base64 line into the map. The first line after the header is
 * required but not interpreted; the second holds the count in hexadecimal. Every refusal gives the
 * same error, so the caller does not learn which check failed.
 */
#include "agent/docker/secret_envelope_decoder.h"

#include <optional>
#include <string>
#include <vector>

#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

[[noreturn]] void refuse() {
  throw corvel::RuntimeAgentErrors::nsError(corvel::RuntimeAgentErrorCode::invalidRequest,
                                            "Invalid secret envelope.");
}

// Accepts both letter cases and no prefix or sign: "1a" gives 1 * 16 + 10 = 26. Empty text is
// refused instead of read as zero.
std::optional<std::size_t> parseHex(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char character : text) {
    int digit = -1;
    if (character >= '0' && character <= '9') digit = character - '0';
    if (character >= 'a' && character <= 'f') digit = character - 'a' + 10;
    if (character >= 'A' && character <= 'F') digit = character - 'A' + 10;
    if (digit < 0) return std::nullopt;
    // No envelope holds more lines than bytes; a count this large can never match.
    if (value > (SIZE_MAX >> 4)) return std::nullopt;
    value = value * 16 + static_cast<std::size_t>(digit);
  }
  return value;
}

}  // namespace

corvel::SecretEnvelopeSecrets SecretEnvelopeDecoder::decode(std::span<const std::uint8_t> envelope,
                                                            std::string_view header) {
  std::string_view text(reinterpret_cast<const char*>(envelope.data()), envelope.size());
  if (!corvel::isValidUtf8(text) || !text.starts_with(header)) refuse();
  text.remove_prefix(header.size());

  // Views into the caller's bytes: no copy of a value exists until it is decoded.
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // The smallest valid split has three pieces: the uninterpreted line, the count and the empty
  // piece after the final line feed.
  if (pieces.size() < 3) refuse();
  const auto count = parseHex(pieces[1]);
  // Two entries make five pieces, and 5 - 3 = 2. The empty last piece proves that the text ended
  // in a line feed.
  if (!count || pieces.size() - 3 != *count || !pieces.back().empty()) refuse();

  corvel::SecretEnvelopeSecrets secrets;
  try {
    for (std::size_t index = 2; index < 2 + *count; ++index) {
      const std::string_view line = pieces[index];
      // Splits at the first colon, so a name cannot contain one; "A:" has an empty value text.
      const std::size_t colon = line.find(':');
      if (line.empty() || colon == std::string_view::npos) refuse();
      corvel::SecretBytes value;
      if (!corvel::base64DecodeTo(line.substr(colon + 1), value)) refuse();
      secrets.insert_or_assign(std::string(line.substr(0, colon)), std::move(value));
    }
  } catch (...) {
    // Values decoded before a bad line are wiped before the error leaves.
    zeroize(secrets);
    throw;
  }
  return secrets;
}

void SecretEnvelopeDecoder::zeroize(corvel::SecretEnvelopeSecrets& secrets) {
  for (auto& [name, value] : secrets) value.wipe();
  secrets.clear();
}

}  // namespace tavrin
