// The secret envelopes callers write into pipes, checked against metadata that the bytes
// themselves satisfy as far as metadata can, and stored credential envelopes.
#include <algorithm>

#include "fuzz/fuzz_support.h"
#include "shared/agent/postgres_credential_envelope.h"
#include "shared/agent/secret_envelope.h"
#include "shared/foundation/encoding.h"
#include "shared/plan/validation.h"

using namespace corvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto envelope = tavrin::fuzz::bytes(data, size);
  // The envelope's line count less its two header lines: the count it would announce.
  const auto lines = std::count(data, data + size, std::uint8_t{'\n'});
  const auto count = static_cast<std::uint16_t>(std::clamp<long>(lines - 2, 0, 65535));
  tavrin::fuzz::refusedAs<DomainError>([&] {
    RuntimeSecretEnvelopeV1::validate(envelope, {count, size, sha256Digest(envelope), ""});
  });
  tavrin::fuzz::refusedAs<DomainError>([&] {
    BuildSecretEnvelopeV1::validate(envelope, {count, size, ""});
  });
  tavrin::fuzz::refusedAs<DomainError>([&] {
    auto credential = RuntimeExternalPostgresCredentialEnvelopeV2::decodeStored(envelope);
    credential.zeroize();
  });
  return 0;
}
