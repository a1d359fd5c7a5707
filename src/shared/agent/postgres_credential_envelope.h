// The credential of an external PostgreSQL database in memory and at rest: the envelope the
// desktop application hands to the agent through a descriptor (the JSON request carries only its
// transfer metadata), kept unchanged as the stored form of the credential.
//
// Pure functions; any thread. Every failure except a malformed metadata is one invalidRequest
// error of the agent domain that names neither the check nor the credential.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "shared/database/credential_transfer.h"
#include "shared/foundation/secret_bytes.h"

namespace corvel {

/// A decoded credential; never JSON. Holders call `zeroize()` when done with it.
struct RuntimeExternalPostgresCredentialV2 {
  SecretBytes username;  // UTF-8
  SecretBytes password;  // any bytes but zero

  /// Wipes the user name, then the password; both are left empty.
  void zeroize();

  bool operator==(const RuntimeExternalPostgresCredentialV2&) const = default;
};

class RuntimeExternalPostgresCredentialEnvelopeV2 {
 public:
  struct Encoded {
    SecretBytes envelope;
    RuntimeDatabaseCredentialTransferMetadataV2 metadata;
  };

  RuntimeExternalPostgresCredentialEnvelopeV2() = delete;

  static constexpr std::size_t maximumPayloadBytes = 65536;
  static constexpr std::size_t maximumUsernameBytes = 1024;
  static constexpr std::size_t maximumPasswordBytes = 32768;

  static Encoded encode(std::span<const std::uint8_t> username,
                        std::span<const std::uint8_t> password);
  /// Throws RuntimePlanValidationError when `expected` itself is malformed, and the credential
  /// error for kind none or for bytes that are not exactly what `encode` makes of a credential.
  static RuntimeExternalPostgresCredentialV2 decode(
      std::span<const std::uint8_t> envelope,
      const RuntimeDatabaseCredentialTransferMetadataV2& expected);
  /// Decodes stored bytes against the metadata that they imply.
  static RuntimeExternalPostgresCredentialV2 decodeStored(std::span<const std::uint8_t> envelope);

 private:
  static void validateComponentBounds(std::span<const std::uint8_t> username,
                                      std::span<const std::uint8_t> password);
};

}  // namespace corvel
