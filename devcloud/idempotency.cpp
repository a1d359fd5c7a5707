/*
 * Keeps the answers of completed mutations in the idempotency table and reduces a request body to
 * a hash by which a retry is recognised. find and save address a row by scope, route and key
 * together; the fingerprint is only stored beside the answer, so comparing it is left to run.
 */
#include "devcloud/idempotency.h"

#include "shared/foundation/canonical_json.h"
#include "shared/foundation/encoding.h"

namespace corvel::devcloud {

std::string requestFingerprint(const Json& body,
                               std::initializer_list<std::string_view> ignoredKeys) {
  Json copy = body;
  // Only top-level members can be ignored: one of the same name inside a nested object still
  // counts, and a body that is an array or scalar is hashed whole.
  if (copy.is_object()) {
    for (auto key : ignoredKeys) copy.erase(std::string(key));
  }
  return hexLower(sha256(canonicalJson(copy)));
}

std::optional<IdempotencyStore::Stored> IdempotencyStore::find(std::string_view scope,
                                                               std::string_view route,
                                                               std::string_view key) {
  auto row = store_.queryOne(
      "SELECT fingerprint, status, body FROM idempotency WHERE scope = ? AND route = ? AND key = ?",
      {std::string(scope), std::string(route), std::string(key)});
  if (!row) return std::nullopt;
  // Only status and body were saved, so a replayed response has its third member empty whatever
  // the first answer held there.
  return Stored{row->text("fingerprint"),
                ApiResponse{static_cast<int>(row->integer("status")),
                            Json::parse(row->text("body")), std::nullopt}};
}

void IdempotencyStore::save(std::string_view scope, std::string_view route, std::string_view key,
                            std::string_view fingerprint, const ApiResponse& response,
                            Seconds now) {
  store_.execute(
      "INSERT INTO idempotency(scope, route, key, fingerprint, status, body, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {std::string(scope), std::string(route), std::string(key), std::string(fingerprint),
       static_cast<std::int64_t>(response.status), response.body.dump(), now});
}

ApiError IdempotencyStore::conflict() {
  return ApiError::conflict("idempotency_conflict",
                            "This idempotency key was already used for a different request.");
}

}  // namespace corvel::devcloud
