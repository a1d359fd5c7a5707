/*
 * Turns the identifying fields of an operation request into one digest string. A request's hash
 * material is first encoded by its to_json overload, and hash() then writes that JSON canonically
 * and digests it behind a tag. The key names and the choice of fields are part of the hashed
 * bytes, so renaming, adding or dropping one changes the hash of the same request.
 */
#include "shared/plan/request_hashing.h"

#include "shared/foundation/canonical_json.h"
#include "shared/foundation/encoding.h"

namespace corvel {

namespace RuntimeOperationRequestHashV1 {

// Any allowed character may come first, so "." and ":/." pass here, though the identifier rule of
// task run requests refuses both.
bool isIdentifier(std::string_view value) {
  if (value.empty() || value.size() > maximumIdentifierBytes) return false;
  // Checking bytes checks the scalars: every byte of a multi-byte sequence is outside the set.
  return value.find_first_not_of(identifierCharacters) == std::string_view::npos;
}

std::string hash(const Json& material, std::string_view domainTag) {
  // Encode first so that a material without a canonical form fails before anything is hashed.
  std::string payload = canonicalJson(material);
  Sha256 digest;
  digest.update(domainTag);
  // The length is given because a view built from the bare literal would end at the zero byte and
  // be empty.
  digest.update(std::string_view("\0", 1));
  digest.update(payload);
  return sha256DigestString(digest.finish());
}

}  // namespace RuntimeOperationRequestHashV1

void to_json(Json& out, const DeploymentHashMaterial& value) {
  putField(out, "idempotency_key", value.idempotencyKey);
  putField(out, "plan_hash", value.planHash);
}

void to_json(Json& out, const RollbackHashMaterial& value) {
  putField(out, "idempotency_key", value.idempotencyKey);
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  // An absent release leaves the key out altogether, so a rollback without a target hashes
  // differently from one that names it.
  putOptional(out, "target_release_id", value.targetReleaseId);
}

void to_json(Json& out, const PublicationHashMaterial& value) {
  putField(out, "idempotency_key", value.idempotencyKey);
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putField(out, "release_id", value.releaseId);
  putField(out, "route_binding_id", value.routeBindingId);
  putField(out, "public_url", value.publicURL);
}

void to_json(Json& out, const UnlinkHashMaterial& value) {
  putField(out, "idempotency_key", value.idempotencyKey);
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putField(out, "route_binding_id", value.routeBindingId);
}

void to_json(Json& out, const BackupHashMaterial& value) {
  putField(out, "idempotency_key", value.idempotencyKey);
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putField(out, "datastore_id", value.datastoreId);
  putOptional(out, "backup_id", value.backupId);
}

}  // namespace corvel
