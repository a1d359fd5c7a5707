/*
 * Checks that the announced size and digest of a credential envelope agree with its kind, and maps
 * that description to JSON. It sees the description alone, so comparing the envelope's real bytes
 * with it is left to other code.
 */
#include "shared/database/credential_transfer.h"

#include "shared/foundation/encoding.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

// The largest credential envelope a request may announce.
constexpr std::uint64_t kMaximumPayloadBytes = 65536;

}  // namespace

void RuntimeDatabaseCredentialTransferMetadataV2::validate() const {
  bool valid = false;
  switch (kind) {
    case RuntimeDatabaseCredentialTransferKindV2::none:
      // A digest that is present but empty still counts as present and is refused.
      valid = payloadBytes == 0 && !payloadSHA256;
      break;
    case RuntimeDatabaseCredentialTransferKindV2::externalPostgres:
      // The digest is tested for presence before it is dereferenced.
      valid = payloadBytes >= 1 && payloadBytes <= kMaximumPayloadBytes && payloadSHA256 &&
              isSha256DigestString(*payloadSHA256);
      break;
  }
  if (!valid) throw RuntimePlanValidationError("database_credential_transfer");
}

void to_json(Json& out, const RuntimeDatabaseCredentialTransferMetadataV2& value) {
  putField(out, "kind", value.kind);
  putField(out, "payload_bytes", value.payloadBytes);
  putOptional(out, "payload_sha256", value.payloadSHA256);
}

void from_json(const Json& in, RuntimeDatabaseCredentialTransferMetadataV2& value) {
  value.kind = requireField<RuntimeDatabaseCredentialTransferKindV2>(in, "kind");
  value.payloadBytes = requireField<std::uint64_t>(in, "payload_bytes");
  // An absent key and a null both give an empty optional.
  value.payloadSHA256 = optionalField<std::string>(in, "payload_sha256");
}

}  // namespace corvel
