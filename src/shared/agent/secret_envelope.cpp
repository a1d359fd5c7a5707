/*
 * Packs named secrets into one text envelope and checks such an envelope against the metadata
 * expected for it. The text is a header line, a body length in 8 hex digits, a count in 4 hex
 * digits, then one "name:base64" line per secret. Runtime and build envelopes run through the same
 * code, with an EnvelopeKind supplying what differs. Encoding checks all names, values and sizes
 * before it writes; validation reads the same layout strictly and returns the names, never the
 * values. Every refusal within a kind carries the same error.
 */
#include "shared/agent/secret_envelope.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "shared/agent/agent_errors.h"
#include "shared/foundation/domain_tags.h"
#include "shared/foundation/encoding.h"

namespace corvel {
namespace {

// What sets the two kinds apart; everything else is one format.
struct EnvelopeKind {
  std::string_view header;  // with its line feed
  // Inclusive: a runtime value may be empty, while a build value needs at least 8 bytes.
  std::size_t minimumValueBytes;
  // Compared with the upper-cased name, so an entry written in lower case would never match.
  std::span<const std::string_view> reservedNames;
  std::string_view namesTag;
  std::string_view message;
};

constexpr std::string_view kRuntimeReservedNames[] = {
    "PATH",       "HOME",        "HOSTNAME",  "USER",     "SHELL",
    "TERM",       "IFS",         "ENV",       "BASH_ENV", "PORT",
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "NODE_USE_ENV_PROXY",
};
// Shorter than the runtime list: PORT and the proxy names are refused for a runtime secret but
// allowed for a build secret.
constexpr std::string_view kBuildReservedNames[] = {
    "PATH", "HOME", "HOSTNAME", "USER", "SHELL", "TERM", "IFS", "ENV", "BASH_ENV",
};

constexpr EnvelopeKind kRuntimeKind{
    "TAVRIN-SECRETS-V1\n", 0, kRuntimeReservedNames, DomainTags::kRuntimeSecretNames,
    "Tavrin rejected an invalid memory-only runtime secret envelope."};
constexpr EnvelopeKind kBuildKind{"TAVRIN-BUILD-SECRETS-V1\n", 8, kBuildReservedNames,
                                  DomainTags::kBuildSecretNames,
                                  "Tavrin rejected an invalid memory-only build secret envelope."};

constexpr const EnvelopeKind& kindOf(SecretEnvelopeKind kind) {
  return kind == SecretEnvelopeKind::runtime ? kRuntimeKind : kBuildKind;
}

// The runtime envelope's limits are applied to both kinds.
constexpr std::size_t kMaximumPayloadBytes = RuntimeSecretEnvelopeV1::maximumPayloadBytes;
constexpr std::size_t kMaximumSecretCount = RuntimeSecretEnvelopeV1::maximumSecretCount;
constexpr std::size_t kMaximumValueBytes = RuntimeSecretEnvelopeV1::maximumValueBytes;
constexpr std::size_t kMaximumNameBytes = 128;
constexpr std::size_t kLengthDigits = 8;
constexpr std::size_t kCountDigits = 4;

// The message names the kind but not the rule that failed. Being noreturn, it lets callers use a
// value straight after the check that guards it.
[[noreturn]] void refuse(const EnvelopeKind& kind) {
  throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                                    std::string(kind.message));
}

// Lower-case hexadecimal with at least `digits` digits, as "%0*x" writes it.
std::string hexNumber(std::uint64_t value, std::size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The loop body runs once even for 0, which gives "0" and, with 4 digits, "0000".
  do {
    out.insert(out.begin(), kHex[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  // Pads but never cuts: 0x12345 with 4 digits stays five characters long. The size sum in
  // encodeEnvelope counts fixed widths, so it is right only while the numbers fit them.
  if (out.size() < digits) out.insert(0, digits - out.size(), '0');
  return out;
}

// Exactly `digits` lower-case hexadecimal digits; signs, spaces and upper case are refused.
std::optional<std::uint64_t> parseHexField(std::string_view field, std::size_t digits) {
  // The fixed width gives each number one spelling: with 4 digits, 10 is "000a", and "a", "000A"
  // and "0000a" are refused.
  if (field.size() != digits) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : field) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Only ASCII letters, digits and underscores get past the first checks, and no digit may lead.
// That keeps the colon and line feed, which the envelope uses as separators, out of names.
bool isValidName(const EnvelopeKind& kind, std::string_view name) {
  if (name.empty() || name.size() > kMaximumNameBytes) return false;
  auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!isLetter(name.front()) && name.front() != '_') return false;
  for (char c : name) {
    if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  std::string upper(name);
  // Upper-casing a copy makes the prefix and reserved-name tests ignore case, so "Path" is refused
  // like "PATH"; the envelope keeps the name as given.
  std::transform(upper.begin(), upper.end(), upper.begin(), asciiUpper);
  // Names that would steer the agent itself or the dynamic loader.
  for (std::string_view prefix : {"TAVRIN_", "LD_", "DYLD_"}) {
    if (upper.starts_with(prefix)) return false;
  }
  return std::find(kind.reservedNames.begin(), kind.reservedNames.end(), upper) ==
         kind.reservedNames.end();
}

bool isValidValue(const EnvelopeKind& kind, std::span<const std::uint8_t> value) {
  if (value.size() < kind.minimumValueBytes || value.size() > kMaximumValueBytes) return false;
  // A zero byte is refused anywhere in the value, even though base64 could carry it.
  return std::find(value.begin(), value.end(), std::uint8_t{0}) == value.end();
}

// Padded base64 turns each started group of 3 bytes into 4 characters: 0 bytes give 0, 1 gives 4,
// and 4 give (4 + 2) / 3 * 4 = 8.
std::size_t base64Length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// Hashes the tag, the count and the names, each followed by a line feed; for A and B the part
// after the tag is "0002", "A", "B". The names are taken in the order given, without sorting or
// checking, so another order gives another digest.
std::string namesDigestOf(const EnvelopeKind& kind, std::span<const std::string> names) {
  Sha256 digest;
  digest.update(kind.namesTag).update("\n");
  digest.update(hexNumber(names.size(), kCountDigits)).update("\n");
  for (const auto& name : names) digest.update(name).update("\n");
  return sha256DigestString(digest.finish());
}

// The envelope and the fields that both kinds' metadata share.
struct Encoding {
  SecretBytes envelope;
  std::uint16_t count = 0;
  std::string namesSHA256;
};

// Lines follow the iteration order of `secrets`, and validateEnvelope accepts names in strictly
// ascending order only.
Encoding encodeEnvelope(const EnvelopeKind& kind, const SecretEnvelopeSecrets& secrets) {
  if (secrets.size() > kMaximumSecretCount) refuse(kind);
  std::vector<std::string> names;
  names.reserve(secrets.size());
  for (const auto& [name, value] : secrets) {
    if (!isValidName(kind, name)) refuse(kind);
    names.push_back(name);
  }
  // Sized before anything is copied, so that a refused envelope never holds the values.
  std::size_t bodyBytes = kCountDigits + 1;
  for (const auto& [name, value] : secrets) {
    if (!isValidValue(kind, value.bytes())) refuse(kind);
    // The two single bytes are the colon and the line feed. The value's size has just been
    // checked, so each added term is bounded.
    bodyBytes += name.size() + 1 + base64Length(value.size()) + 1;
  }
  std::size_t totalBytes = kind.header.size() + kLengthDigits + 1 + bodyBytes;
  if (totalBytes > kMaximumPayloadBytes) refuse(kind);

  Encoding out;
  out.envelope.reserve(totalBytes);
  out.envelope.append(kind.header);
  out.envelope.append(hexNumber(bodyBytes, kLengthDigits));
  out.envelope.append("\n");
  out.envelope.append(hexNumber(secrets.size(), kCountDigits));
  out.envelope.append("\n");
  for (const auto& [name, value] : secrets) {
    out.envelope.append(name);
    out.envelope.append(":");
    base64EncodeTo(value.bytes(), out.envelope);
    out.envelope.append("\n");
  }
  out.count = static_cast<std::uint16_t>(secrets.size());
  out.namesSHA256 = namesDigestOf(kind, names);
  return out;
}

// The fields that both kinds' metadata share; `payloadSHA256` is null for the build kind.
struct Expected {
  std::uint16_t count;
  std::uint64_t payloadBytes;
  const std::string* payloadSHA256;
  const std::string& namesSHA256;
};

// Checks run from the outside in: size and digest of the raw bytes, then header, length and count,
// then each line. The names digest comes last because it needs the full list of names.
std::vector<std::string> validateEnvelope(const EnvelopeKind& kind,
                                          std::span<const std::uint8_t> envelope,
                                          const Expected& expected) {
  if (envelope.empty() || envelope.size() > kMaximumPayloadBytes) refuse(kind);
  if (envelope.size() != expected.payloadBytes) refuse(kind);
  if (expected.payloadSHA256 && sha256Digest(envelope) != *expected.payloadSHA256) refuse(kind);
  if (expected.count > kMaximumSecretCount) refuse(kind);

  std::string_view text(reinterpret_cast<const char*>(envelope.data()), envelope.size());
  if (!isValidUtf8(text) || !text.starts_with(kind.header)) refuse(kind);
  text.remove_prefix(kind.header.size());

  auto lengthEnd = text.find('\n');
  if (lengthEnd == std::string_view::npos) refuse(kind);
  auto length = parseHexField(text.substr(0, lengthEnd), kLengthDigits);
  text.remove_prefix(lengthEnd + 1);
  // The length must equal what follows its line feed exactly, so both a cut-off envelope and one
  // with extra bytes are refused.
  if (!length || *length != text.size()) refuse(kind);

  auto countEnd = text.find('\n');
  if (countEnd == std::string_view::npos) refuse(kind);
  auto count = parseHexField(text.substr(0, countEnd), kCountDigits);
  if (!count || *count != expected.count) refuse(kind);
  text.remove_prefix(countEnd + 1);
  // With a final line feed ensured, the loop below finds an end for every line; otherwise lineEnd
  // could be npos. An empty text is right for a count of 0.
  if (!text.empty() && text.back() != '\n') refuse(kind);
  // Each line has one line feed, so this compares the number of lines with the count before any
  // value is decoded.
  if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) != *count) {
    refuse(kind);
  }

  std::vector<std::string> names;
  names.reserve(*count);
  SecretBytes value;  // each decoded value in turn; wiped before reuse and on return
  while (!text.empty()) {
    auto lineEnd = text.find('\n');
    std::string_view line = text.substr(0, lineEnd);
    text.remove_prefix(lineEnd + 1);
    // The first colon ends the name, since a valid name cannot contain one.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) refuse(kind);
    std::string_view name = line.substr(0, colon);
    if (!isValidName(kind, name)) refuse(kind);
    // Strictly ascending byte order rules out duplicates as well as disorder, with only the
    // previous name to compare.
    if (!names.empty() && !(names.back() < name)) refuse(kind);
    // base64DecodeTo takes only the canonical form, so re-encoding gives the text back.
    value.wipe();
    if (!base64DecodeTo(line.substr(colon + 1), value)) refuse(kind);
    if (!isValidValue(kind, value.bytes())) refuse(kind);
    names.emplace_back(name);
  }
  if (namesDigestOf(kind, names) != expected.namesSHA256) refuse(kind);
  return names;
}

SecretBytes emptyEnvelope(const EnvelopeKind& kind) { return encodeEnvelope(kind, {}).envelope; }

}  // namespace

void to_json(Json& out, const RuntimeSecretEnvelopeMetadata& value) {
  putField(out, "count", value.count);
  putField(out, "payloadBytes", value.payloadBytes);
  putField(out, "payloadSHA256", value.payloadSHA256);
  putField(out, "namesSHA256", value.namesSHA256);
}

void from_json(const Json& in, RuntimeSecretEnvelopeMetadata& value) {
  value.count = requireField<std::uint16_t>(in, "count");
  value.payloadBytes = requireField<std::uint64_t>(in, "payloadBytes");
  value.payloadSHA256 = requireField<std::string>(in, "payloadSHA256");
  value.namesSHA256 = requireField<std::string>(in, "namesSHA256");
}

void to_json(Json& out, const BuildSecretEnvelopeMetadata& value) {
  putField(out, "count", value.count);
  putField(out, "payloadBytes", value.payloadBytes);
  putField(out, "namesSHA256", value.namesSHA256);
}

void from_json(const Json& in, BuildSecretEnvelopeMetadata& value) {
  value.count = requireField<std::uint16_t>(in, "count");
  value.payloadBytes = requireField<std::uint64_t>(in, "payloadBytes");
  value.namesSHA256 = requireField<std::string>(in, "namesSHA256");
}

// Built on the first call and then shared, one for each kind; C++ makes the initialisation of a
// local static run once even when threads race.
template <SecretEnvelopeKind Kind>
const SecretBytes& SecretEnvelopeV1<Kind>::empty() {
  static const SecretBytes envelope = emptyEnvelope(kindOf(Kind));
  return envelope;
}

// Available for the runtime kind only, because build metadata has no payload digest.
template <SecretEnvelopeKind Kind>
std::string SecretEnvelopeV1<Kind>::payloadDigest(std::span<const std::uint8_t> envelope) requires(
    Kind == SecretEnvelopeKind::runtime) {
  return sha256Digest(envelope);
}

template <SecretEnvelopeKind Kind>
typename SecretEnvelopeV1<Kind>::Encoded SecretEnvelopeV1<Kind>::encode(
    const SecretEnvelopeSecrets& secrets) {
  auto encoded = encodeEnvelope(kindOf(Kind), secrets);
  // Filled while `encoded` still owns the envelope: its size and digest must be read before the
  // return statement moves it out.
  Metadata metadata;
  if constexpr (Kind == SecretEnvelopeKind::runtime) {
    metadata = {encoded.count, encoded.envelope.size(), payloadDigest(encoded.envelope.bytes()),
                std::move(encoded.namesSHA256)};
  } else {
    metadata = {encoded.count, encoded.envelope.size(), std::move(encoded.namesSHA256)};
  }
  return {std::move(encoded.envelope), std::move(metadata)};
}

template <SecretEnvelopeKind Kind>
std::vector<std::string> SecretEnvelopeV1<Kind>::validate(std::span<const std::uint8_t> envelope,
                                                          const Metadata& expected) {
  // Stays null for the build kind, which makes validateEnvelope skip the payload digest. Otherwise
  // it points into `expected`, which outlives the call.
  const std::string* payloadSHA256 = nullptr;
  if constexpr (Kind == SecretEnvelopeKind::runtime) payloadSHA256 = &expected.payloadSHA256;
  return validateEnvelope(
      kindOf(Kind), envelope,
      {expected.count, expected.payloadBytes, payloadSHA256, expected.namesSHA256});
}

template <SecretEnvelopeKind Kind>
std::string SecretEnvelopeV1<Kind>::namesDigest(std::span<const std::string> names) {
  return namesDigestOf(kindOf(Kind), names);
}

template <SecretEnvelopeKind Kind>
void SecretEnvelopeV1<Kind>::zeroize(SecretBytes& buffer) {
  // The qualifier is needed: inside the class a plain zeroize would find the member functions and
  // hide the namespace's own.
  corvel::zeroize(buffer);
}

template <SecretEnvelopeKind Kind>
void SecretEnvelopeV1<Kind>::zeroize(std::vector<std::uint8_t>& buffer) {
  corvel::zeroize(buffer);
}

// The member templates are defined in this source file, so both kinds are instantiated here for
// other files to link against. A further kind would need its own line.
template class SecretEnvelopeV1<SecretEnvelopeKind::runtime>;
template class SecretEnvelopeV1<SecretEnvelopeKind::build>;

}  // namespace corvel
