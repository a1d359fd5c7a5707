// Taking apart the memory-only secret envelopes a deployment receives, after their own
// validation accepted them against the request's metadata.
#include <string_view>

#include "agent/executor/runtime_plan_executor.h"
#include "shared/agent/secret_envelope.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/secret_bytes.h"

namespace tavrin {
namespace {

[[noreturn]] void refuse() {
  throw RuntimeApplicationSecretStoreError(
      RuntimeApplicationSecretStoreError::Case::invalidRequest);
}

}  // namespace

// Steps over the prefix and the two number lines, then turns each "name:base64" line into an
// entry. The numbers are not compared with the records here, so the envelope must have been
// validated before.
RuntimePlanSecretValues RuntimePlanExecutor::decodeEnvelope(std::span<const std::uint8_t> envelope,
                                                            std::string_view prefix) {
  std::string_view text(reinterpret_cast<const char*>(envelope.data()), envelope.size());
  if (!corvel::isValidUtf8(text) || !text.starts_with(prefix)) refuse();
  text.remove_prefix(prefix.size());
  for (int line = 0; line < 2; ++line) {  // the body length line, then the count line
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) refuse();
    text.remove_prefix(end + 1);
  }
  RuntimePlanSecretValues values;
  // The kind matters only for choosing how already decoded values are wiped when a later line is
  // refused.
  const bool build = prefix.find("BUILD") != std::string_view::npos;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Without a newline, end is npos and substr takes the whole rest, so the last record may be
    // unterminated.
    const std::string_view piece = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (piece.empty()) continue;
    const std::size_t colon = piece.find(':');
    corvel::SecretBytes value;
    if (colon == std::string_view::npos ||
        !corvel::base64DecodeTo(piece.substr(colon + 1), value)) {
      // A failed decode can leave part of a secret behind, so this value and the earlier ones are
      // wiped before the exception leaves.
      value.wipe();
      zeroize(values, build);
      refuse();
    }
    values.insert_or_assign(std::string(piece.substr(0, colon)), std::move(value));
  }
  return values;
}

void RuntimePlanExecutor::validateEnvelope(
    corvel::RuntimeSecretTransferKind pipe, std::span<const std::uint8_t> envelope,
    const corvel::RuntimeSecretTransferMetadataV1& transfer) {
  if (pipe == corvel::RuntimeSecretTransferKind::build) {
    corvel::BuildSecretEnvelopeV1::validate(envelope, {.count = transfer.count,
                                                       .payloadBytes = transfer.payloadBytes,
                                                       .namesSHA256 = transfer.namesSHA256});
    return;
  }
  // The payload digest is computed from this same envelope. The values that come from the request
  // are the count, the payload size and the names digest.
  corvel::RuntimeSecretEnvelopeV1::validate(
      envelope, {.count = transfer.count,
                 .payloadBytes = transfer.payloadBytes,
                 .payloadSHA256 = corvel::RuntimeSecretEnvelopeV1::payloadDigest(envelope),
                 .namesSHA256 = transfer.namesSHA256});
}

// Values are wiped before clear() destroys the entries and makes them unreachable.
void RuntimePlanExecutor::zeroize(RuntimePlanSecretValues& values, bool build) {
  for (auto& [name, value] : values) {
    if (build) {
      corvel::BuildSecretEnvelopeV1::zeroize(value);
    } else {
      corvel::RuntimeSecretEnvelopeV1::zeroize(value);
    }
  }
  values.clear();
}

}  // namespace tavrin
