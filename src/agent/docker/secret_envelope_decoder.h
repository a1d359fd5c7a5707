// Reading the memory-only secret envelopes a deployment receives on its secret pipes into maps of
// secret name to value. The envelope was checked against the request's metadata before it gets
// here (secret_envelope.h); this only takes it apart, and refuses anything it cannot.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "shared/agent/secret_envelope.h"

namespace tavrin {

/// Pure, no shared state; any thread.
class SecretEnvelopeDecoder {
 public:
  SecretEnvelopeDecoder() = delete;

  /// The two envelope headers, each with the line feed that ends the header line.
  static constexpr std::string_view kRuntimeHeader = "TAVRIN-SECRETS-V1\n";
  static constexpr std::string_view kBuildHeader = "TAVRIN-BUILD-SECRETS-V1\n";

  /// The secrets of `envelope`, which must begin with `header`. A repeated name keeps its later
  /// value. Anything malformed throws invalidRequest (1002) "Invalid secret envelope." and leaves
  /// no decoded value behind.
  static corvel::SecretEnvelopeSecrets decode(std::span<const std::uint8_t> envelope,
                                              std::string_view header);

  /// Overwrites every value with zeros, then empties the map.
  static void zeroize(corvel::SecretEnvelopeSecrets& secrets);
};

}  // namespace tavrin
