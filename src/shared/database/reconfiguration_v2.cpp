/*
 * Checks the two database reconfiguration requests and maps them to and from JSON. Decoding only
 * fills the fields, so a decoded request must go through validate() before its content is relied
 * on. The outer request checks its own key and then hands over to the authoring request, which
 * goes from identity through attachments and environment names to secret references and throws at
 * the first failure. The set of bound environment names gathered midway is read again by the last
 * check, so the stages depend on their order.
 */
#include "shared/database/reconfiguration_v2.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "shared/plan/validation.h"

namespace corvel {
namespace {

// Equal neighbours pass, because is_sorted rejects only a key that is less than the one before it.
// Callers therefore detect duplicates separately, with sets.
template <class Range, class Key>
bool isAscending(const Range& values, Key key) {
  return std::is_sorted(values.begin(), values.end(),
                        [&](const auto& a, const auto& b) { return key(a) < key(b); });
}

// Joining the fields into one string makes the separator take part in the comparison:
// "runtime:API:v1" sorts before "runtime:API_KEY:v1" because ':' is below '_' in ASCII, while a
// digit in that place would sort below the colon. Comparing field by field would give another
// order.
std::string secretOrderingText(const RuntimeSecretReferenceV1& reference) {
  return std::string(rawValue(reference.scope)) + ":" + reference.name + ":" + reference.version;
}

}  // namespace

void RuntimeDatabaseReconfigurationPlanAuthoringRequestV2::validate() const {
  RuntimePlanV1Validator::identifier(activeRuntimeApplicationId,
                                     "database_reconfiguration.runtime_application_id");
  replacementIdentity.validate();
  // The count limit shares this error with the application mismatch.
  if (replacementIdentity.runtimeApplicationId != activeRuntimeApplicationId ||
      databaseAttachments.size() > maximumAttachments) {
    throw RuntimePlanValidationError("database_reconfiguration.identity");
  }

  // Order and uniqueness come before each attachment's own rules.
  std::set<std::string_view> databaseIds;
  // Both sets hold views into the request's own strings, which outlive them; a view of a temporary
  // would dangle.
  std::set<std::string_view> attachmentIds;
  bool attachmentsFit = isAscending(
      databaseAttachments, [](const auto& attachment) { return attachment.orderingKey(); });
  for (const auto& attachment : databaseAttachments) {
    // insert().second is false for an id already seen. After the first failure the inserts are
    // skipped, and the throw below follows.
    attachmentsFit = attachmentsFit && databaseIds.insert(attachment.databaseId).second &&
                     attachmentIds.insert(attachment.attachmentId).second &&
                     attachment.runtimeApplicationId == activeRuntimeApplicationId;
  }
  if (!attachmentsFit) throw RuntimePlanValidationError("database_reconfiguration.attachments");
  for (const auto& attachment : databaseAttachments) attachment.validate();

  std::set<std::string_view> environmentNames;
  std::size_t environmentCount = 0;
  bool environmentFits = true;
  for (const auto& attachment : databaseAttachments) {
    for (const auto& binding : attachment.environment) {
      ++environmentCount;
      // Names must be unique across all attachments, not just within one. A repeat leaves the set
      // incomplete, so the throw below has to come before the secrets check reads it.
      environmentFits = environmentFits && environmentNames.insert(binding.name).second;
    }
  }
  // Both limits are inclusive: 64 pass and 65 fail.
  environmentFits = environmentFits && environmentCount <= maximumEnvironmentNames &&
                    runtimeSecretReferences.size() <= maximumSecretReferences &&
                    std::ranges::all_of(runtimeSecretReferences, [](const auto& reference) {
                      return reference.scope == RuntimeSecretScopeV1::runtime;
                    });
  if (!environmentFits) throw RuntimePlanValidationError("database_reconfiguration.environment");
  for (const auto& reference : runtimeSecretReferences) reference.validate();

  std::set<std::string_view> secretNames;
  bool secretsFit = isAscending(runtimeSecretReferences, secretOrderingText);
  for (const auto& reference : runtimeSecretReferences) {
    // Uniqueness is by name alone, whatever the version.
    secretsFit = secretsFit && secretNames.insert(reference.name).second &&
                 !environmentNames.contains(reference.name);
  }
  if (!secretsFit) throw RuntimePlanValidationError("database_reconfiguration.runtime_secrets");
}

void RuntimeAgentOwnedDatabaseReconfigurationRequestV2::validate() const {
  RuntimePlanV1Validator::identifier(idempotencyKey,
                                     "agent_owned_database_reconfiguration.idempotency_key");
  authoringRequest.validate();
}

void to_json(Json& out, const RuntimeDatabaseReconfigurationPlanAuthoringRequestV2& value) {
  out = Json::object();
  putField(out, "active_runtime_application_id", value.activeRuntimeApplicationId);
  putField(out, "replacement_identity", value.replacementIdentity);
  putField(out, "database_attachments", value.databaseAttachments);
  putField(out, "runtime_secret_references", value.runtimeSecretReferences);
}

void from_json(const Json& in, RuntimeDatabaseReconfigurationPlanAuthoringRequestV2& value) {
  value.activeRuntimeApplicationId = requireField<std::string>(in, "active_runtime_application_id");
  value.replacementIdentity = requireField<RuntimePlanIdentityV1>(in, "replacement_identity");
  // Required even when empty, so a request that keeps no attachments has to say so.
  value.databaseAttachments =
      requireField<std::vector<RuntimeDatabaseAttachmentV2>>(in, "database_attachments");
  value.runtimeSecretReferences =
      fieldOr<std::vector<RuntimeSecretReferenceV1>>(in, "runtime_secret_references", {});
}

void to_json(Json& out, const RuntimeAgentOwnedDatabaseReconfigurationRequestV2& value) {
  out = Json::object();
  putField(out, "idempotency_key", value.idempotencyKey);
  putField(out, "authoring_request", value.authoringRequest);
}

void from_json(const Json& in, RuntimeAgentOwnedDatabaseReconfigurationRequestV2& value) {
  value.idempotencyKey = requireField<std::string>(in, "idempotency_key");
  value.authoringRequest =
      requireField<RuntimeDatabaseReconfigurationPlanAuthoringRequestV2>(in, "authoring_request");
}

}  // namespace corvel
