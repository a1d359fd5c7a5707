// Memory-only secret envelopes: the line-based text that carries named secrets from one program
// to another through a descriptor, while the JSON request carries only its metadata. Two kinds
// share one format: runtime secrets (for the running application) and build secrets (for the
// image build). Envelopes are never written to disk, logged or embedded in JSON.
//
// All operations are pure and may run on any thread. Every failure is the kind's one
// invalidRequest error of the agent domain, which never says which check failed or names a
// secret; a failed call leaves the caller's buffers alone (wiping them stays the caller's job).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "shared/foundation/json.h"
#include "shared/foundation/secret_bytes.h"

namespace corvel {

struct RuntimeSecretEnvelopeMetadata {
  std::uint16_t count = 0;
  std::uint64_t payloadBytes = 0;
  std::string payloadSHA256;
  std::string namesSHA256;

  bool operator==(const RuntimeSecretEnvelopeMetadata&) const = default;
};

void to_json(Json& out, const RuntimeSecretEnvelopeMetadata& value);
void from_json(const Json& in, RuntimeSecretEnvelopeMetadata& value);

/// The build kind's metadata carries no payload digest.
struct BuildSecretEnvelopeMetadata {
  std::uint16_t count = 0;
  std::uint64_t payloadBytes = 0;
  std::string namesSHA256;

  bool operator==(const BuildSecretEnvelopeMetadata&) const = default;
};

void to_json(Json& out, const BuildSecretEnvelopeMetadata& value);
void from_json(const Json& in, BuildSecretEnvelopeMetadata& value);

/// The output of encoding: the envelope, to be wiped once written or consumed, and the metadata
/// that goes into the request.
template <class Metadata>
struct EncodedSecretEnvelope {
  SecretBytes envelope;
  Metadata metadata;
};

/// Secret name to value; a map, so the names come out in ascending byte order.
using SecretEnvelopeSecrets = std::map<std::string, SecretBytes>;

/// The two kinds of envelope; they differ in header, reserved names, value rule, names-digest tag
/// and error message, and only the runtime kind's metadata carries a payload digest.
enum class SecretEnvelopeKind { runtime, build };

/// The operations of one kind of envelope, instantiated for both kinds in secret_envelope.cpp;
/// use them through RuntimeSecretEnvelopeV1 and BuildSecretEnvelopeV1.
template <SecretEnvelopeKind Kind>
class SecretEnvelopeV1 {
 public:
  using Metadata = std::conditional_t<Kind == SecretEnvelopeKind::runtime,
                                      RuntimeSecretEnvelopeMetadata, BuildSecretEnvelopeMetadata>;
  using Encoded = EncodedSecretEnvelope<Metadata>;

  SecretEnvelopeV1() = delete;

  static constexpr std::size_t maximumPayloadBytes = 524288;
  static constexpr std::size_t maximumSecretCount = 64;
  static constexpr std::size_t maximumValueBytes = 65536;

  /// The envelope without secrets, built once.
  static const SecretBytes& empty();
  /// Throws the kind's error for a refused name or value or an envelope past the limits.
  static Encoded encode(const SecretEnvelopeSecrets& secrets);
  /// Checks `envelope` against the request's metadata; returns the names in envelope order.
  static std::vector<std::string> validate(std::span<const std::uint8_t> envelope,
                                           const Metadata& expected);
  static std::string namesDigest(std::span<const std::string> names);
  /// The runtime kind only: the build kind's metadata carries no payload digest.
  static std::string payloadDigest(std::span<const std::uint8_t> envelope) requires(
      Kind == SecretEnvelopeKind::runtime);
  static void zeroize(SecretBytes& buffer);
  static void zeroize(std::vector<std::uint8_t>& buffer);
};

using RuntimeSecretEnvelopeV1 = SecretEnvelopeV1<SecretEnvelopeKind::runtime>;
using BuildSecretEnvelopeV1 = SecretEnvelopeV1<SecretEnvelopeKind::build>;

}  // namespace corvel
