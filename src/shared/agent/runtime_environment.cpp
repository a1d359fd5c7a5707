/*
 * Converts the environment list and mutation records to and from JSON and checks them. Decoding
 * and checking are separate steps: from_json needs each field to be present but applies none of
 * validate()'s rules, so a decoded record still has to be validated. Each validate() throws at the
 * first rule that fails, which makes the order of its checks visible to callers.
 * requireMatchingEnvironmentValue then ties a mutation request to the bytes of its value.
 */
#include "shared/agent/runtime_environment.h"

#include <algorithm>

#include "shared/agent/agent_errors.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

constexpr std::size_t kMaximumIdentifierBytes = 128;
constexpr std::string_view kIdentifierCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.:-/";
// The version under which a mutation's name is checked as a runtime secret name.
constexpr std::string_view kNameValidationVersion = "environment-validation-v1";

// Stricter than the plan's identifier rule: the first character must be a letter or digit.
bool isIdentifier(std::string_view value) {
  // The empty test also protects front(), which is undefined on an empty view. The limit is
  // inclusive: 128 bytes pass, 129 fail.
  if (value.empty() || value.size() > kMaximumIdentifierBytes) return false;
  const char first = value.front();
  const bool letterOrDigit = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') ||
                             (first >= '0' && first <= '9');
  // The character set alone would let punctuation lead: "_app" holds only allowed characters and
  // is refused by the first-character test, while "9app" passes both.
  return letterOrDigit && value.find_first_not_of(kIdentifierCharacters) == std::string_view::npos;
}

void require(bool condition, const char* field) {
  if (!condition) throw RuntimePlanValidationError(field);
}

// True for an empty list, as std::all_of is, so a list without references passes.
bool allRuntimeScope(const std::vector<RuntimeSecretReferenceV1>& references) {
  return std::all_of(references.begin(), references.end(), [](const auto& reference) {
    return reference.scope == RuntimeSecretScopeV1::runtime;
  });
}

// Byte order, which is also the order of the ASCII names that can pass validation.
bool namesSorted(const std::vector<RuntimeSecretReferenceV1>& references) {
  // Equal names do not count as unsorted, since neither is less than the other; duplicates are
  // left to namesUnique.
  return std::is_sorted(references.begin(), references.end(),
                        [](const auto& a, const auto& b) { return a.name < b.name; });
}

// Meant for a list already sorted by name, where equal names are neighbours.
bool namesUnique(const std::vector<RuntimeSecretReferenceV1>& references) {
  return std::adjacent_find(references.begin(), references.end(), [](const auto& a, const auto& b) {
           // Versions are not compared, so A at v1 next to A at v2 is still a duplicate.
           return a.name == b.name;
         }) == references.end();
}

void validateEach(const std::vector<RuntimeSecretReferenceV1>& references) {
  for (const auto& reference : references) reference.validate();
}

}  // namespace

void RuntimeEnvironmentListRequestV1::validate() const {
  require(isIdentifier(runtimeApplicationId) && isIdentifier(providerInstanceId),
          "runtime_environment");
}

void to_json(Json& out, const RuntimeEnvironmentListRequestV1& value) {
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putField(out, "provider_instance_id", value.providerInstanceId);
}

void from_json(const Json& in, RuntimeEnvironmentListRequestV1& value) {
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  value.providerInstanceId = requireField<std::string>(in, "provider_instance_id");
}

// Checks on the list as a whole come before those on single references, so a list that is unsorted
// and also holds a bad reference reports the list.
void RuntimeEnvironmentListV1::validate() const {
  require(isIdentifier(runtimeApplicationId) && isIdentifier(providerInstanceId),
          "runtime_environment");
  constexpr const char* listField = "runtime_environment.references";
  require(references.size() <= maximumReferences, listField);
  require(allRuntimeScope(references), listField);
  require(namesSorted(references), listField);
  // Relies on the sort check above: in A, B, A the equal names are not neighbours, and only the
  // sort check catches them.
  require(namesUnique(references), listField);
  validateEach(references);
}

void to_json(Json& out, const RuntimeEnvironmentListV1& value) {
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putField(out, "provider_instance_id", value.providerInstanceId);
  putField(out, "references", value.references);
}

void from_json(const Json& in, RuntimeEnvironmentListV1& value) {
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  value.providerInstanceId = requireField<std::string>(in, "provider_instance_id");
  value.references = requireField<std::vector<RuntimeSecretReferenceV1>>(in, "references");
}

void RuntimeEnvironmentMutationRequestV1::validate() const {
  constexpr const char* field = "runtime_environment";
  require(isIdentifier(idempotencyKey), "runtime_environment.idempotency_key");
  require(isIdentifier(runtimeApplicationId) && isIdentifier(providerInstanceId), field);
  replacementIdentity.validate();
  // A temporary reference lends its own name rule to the mutation's name. Scope and version are
  // fixed here, and the version must itself be valid, or every mutation would be refused.
  RuntimeSecretReferenceV1{.name = name,
                           .scope = RuntimeSecretScopeV1::runtime,
                           .version = std::string(kNameValidationVersion)}
      .validate();
  require(replacementIdentity.runtimeApplicationId == runtimeApplicationId, field);
  require(expectedRuntimeReferences.size() <= maximumExpectedReferences, field);
  require(allRuntimeScope(expectedRuntimeReferences), field);
  require(namesSorted(expectedRuntimeReferences) && namesUnique(expectedRuntimeReferences), field);
  // A set needs 1 to 65536 bytes, so a variable cannot be set to an empty value; an unset must
  // announce none.
  if (action == RuntimeEnvironmentMutationActionV1::set) {
    require(valueBytes >= 1 && valueBytes <= maximumValueBytes, field);
  } else {
    require(valueBytes == 0, field);
  }
  // Runs last, so a wrong value size is reported before a bad version in an expected reference.
  validateEach(expectedRuntimeReferences);
}

void to_json(Json& out, const RuntimeEnvironmentMutationRequestV1& value) {
  putField(out, "idempotency_key", value.idempotencyKey);
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putField(out, "provider_instance_id", value.providerInstanceId);
  putField(out, "replacement_identity", value.replacementIdentity);
  putField(out, "expected_runtime_references", value.expectedRuntimeReferences);
  putField(out, "action", value.action);
  putField(out, "name", value.name);
  putField(out, "value_bytes", value.valueBytes);
}

void from_json(const Json& in, RuntimeEnvironmentMutationRequestV1& value) {
  value.idempotencyKey = requireField<std::string>(in, "idempotency_key");
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  value.providerInstanceId = requireField<std::string>(in, "provider_instance_id");
  value.replacementIdentity = requireField<RuntimePlanIdentityV1>(in, "replacement_identity");
  value.expectedRuntimeReferences =
      requireField<std::vector<RuntimeSecretReferenceV1>>(in, "expected_runtime_references");
  value.action = requireField<RuntimeEnvironmentMutationActionV1>(in, "action");
  value.name = requireField<std::string>(in, "name");
  value.valueBytes = requireField<std::uint32_t>(in, "value_bytes");
}

void requireMatchingEnvironmentValue(const RuntimeEnvironmentMutationRequestV1& request,
                                     std::span<const std::uint8_t> value) {
  // Validating first means the size below is compared with a number already within the action's
  // limits. For unset that number is 0, so only an empty value matches.
  request.validate();
  if (value.size() != request.valueBytes) {
    throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                                      "Tavrin refused a mismatched environment value.");
  }
}

}  // namespace corvel
