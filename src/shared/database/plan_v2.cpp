/*
 * Validates, encodes and hashes a version-2 plan. validate() works from cheap structural checks to
 * the encoded size and stops at the first failure, so the order of its steps decides which field a
 * caller sees. The canonical bytes and the hash both come from encodeCanonical(); planHash() and
 * canonicalJSONData() validate before using it, while unvalidatedPlanHash() does not.
 */
#include "shared/database/plan_v2.h"

#include <algorithm>
#include <set>

#include "shared/foundation/canonical_json.h"
#include "shared/foundation/encoding.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

void require(bool condition, const char* field) {
  if (!condition) throw RuntimePlanValidationError(field);
}

}  // namespace

void RuntimePlanV2::validate() const {
  require(schema == schemaIdentifier && basePlan.data.kind == RuntimeDataKindV1::none &&
              databaseAttachments.size() <= maximumDatabaseAttachments,
          "database_plan");
  basePlan.validate();

  // Order first: a list is refused for its order before any identifier in it is looked at.
  std::vector<std::string> keys;
  keys.reserve(databaseAttachments.size());
  for (const auto& attachment : databaseAttachments) keys.push_back(attachment.orderingKey());
  // Equal neighbours pass this test, and so does "db-a:att-a" before "db-a:att-b"; repeated
  // identifiers are left to the two sets below.
  require(std::is_sorted(keys.begin(), keys.end()), "database_attachments");
  std::set<std::string_view> databaseIds;
  for (const auto& attachment : databaseAttachments) {
    require(databaseIds.insert(attachment.databaseId).second, "database_attachments");
  }
  std::set<std::string_view> attachmentIds;
  for (const auto& attachment : databaseAttachments) {
    // Sorting cannot reveal this repeat: "db-a:att-a" and "db-b:att-a" are in order but share an
    // attachment identifier.
    require(attachmentIds.insert(attachment.attachmentId).second, "database_attachments");
  }

  // Without this guard a release task in a plan with no attachments would fail, since any_of is
  // false for an empty list.
  if (!databaseAttachments.empty()) {
    for (const auto& attachment : databaseAttachments) attachment.validate();
    if (basePlan.releaseTask) {
      require(std::any_of(databaseAttachments.begin(), databaseAttachments.end(),
                          [](const auto& attachment) {
                            return attachment.access == RuntimeDatabaseAccessV2::owner;
                          }),
              "release_task.database_access");
    }
    // A separate pass, so an attachment's own error, even in the last one, is reported before a
    // wrong application in the first.
    for (const auto& attachment : databaseAttachments) {
      require(attachment.runtimeApplicationId == basePlan.identity.runtimeApplicationId,
              "database_attachments.runtime_application_id");
    }
  }

  // A binding may not shadow a runtime secret: both would end up in the one environment. Build
  // secrets never reach the running container.
  std::set<std::string_view> names;
  for (const auto& secret : basePlan.secrets) {
    if (secret.scope == RuntimeSecretScopeV1::runtime) names.insert(secret.name);
  }
  std::size_t bindings = 0;
  for (const auto& attachment : databaseAttachments) {
    for (const auto& binding : attachment.environment) {
      // The count is raised before the comparison, so the 64th binding passes and the 65th fails.
      // The set already holds the runtime secrets, so one insert catches a clash with a secret or
      // with another binding.
      require(++bindings <= maximumEnvironmentBindings && names.insert(binding.name).second,
              "database_environment_bindings");
    }
  }

  // Has to call encodeCanonical(): canonicalJSONData() validates first and would recurse without
  // end.
  require(encodeCanonical().size() <= maximumCanonicalBytes, "encoded_size");
}

// Nothing is cached: each operation validates (which encodes once for the size check) and then
// encodes again.

std::string RuntimePlanV2::encodeCanonical() const { return canonicalJson(encodeJson(*this)); }

std::vector<std::uint8_t> RuntimePlanV2::canonicalJSONData() const {
  validate();
  const std::string canonical = encodeCanonical();
  return {canonical.begin(), canonical.end()};
}

std::string RuntimePlanV2::planHash() const {
  validate();
  return unvalidatedPlanHash();
}

std::string RuntimePlanV2::unvalidatedPlanHash() const {
  Sha256 hasher;
  // The tag and its zero byte go in ahead of the JSON, so the digest differs from a plain SHA-256
  // of the same text.
  hasher.update(hashDomain);
  hasher.update(encodeCanonical());
  return sha256DigestString(hasher.finish());
}

void to_json(Json& out, const RuntimePlanV2& value) {
  out = Json::object();
  putField(out, "schema", value.schema);
  putField(out, "base_plan", value.basePlan);
  putField(out, "database_attachments", value.databaseAttachments);
}

void from_json(const Json& in, RuntimePlanV2& value) {
  value.schema = requireField<std::string>(in, "schema");
  value.basePlan = requireField<RuntimePlanV1>(in, "base_plan");
  value.databaseAttachments =
      requireField<std::vector<RuntimeDatabaseAttachmentV2>>(in, "database_attachments");
}

}  // namespace corvel
