/*
 * Checks a secret reference and converts it to and from JSON. validate() applies the plan
 * validator's name and version rules, then compares the upper-cased name with the reserved
 * prefixes and lists of the header. from_json only fills the fields, so a reserved name is noticed
 * only when validate() runs.
 */
#include "shared/plan/secret_reference.h"

#include <algorithm>
#include <span>

#include "shared/plan/validation.h"

namespace corvel {
namespace {

// The environment-name rule runs first and admits ASCII only, so ASCII upper case is the full
// mapping here.
std::string upperCased(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool isReservedSecretName(std::string_view name, RuntimeSecretScopeV1 scope) {
  const std::string upper = upperCased(name);
  for (std::string_view prefix : kReservedSecretNamePrefixes) {
    // The underscore belongs to the prefix: "Ld_PRELOAD" folds to "LD_PRELOAD" and matches, while
    // plain "LD" does not.
    if (upper.starts_with(prefix)) return true;
  }
  // Whole names only. "PORT" is refused for runtime but allowed for build, because the second list
  // is consulted for runtime scope alone.
  return contains(kReservedSecretNames, upper) ||
         (scope == RuntimeSecretScopeV1::runtime && contains(kRuntimeControlledSecretNames, upper));
}

bool isDatastoreReservedSecretName(std::string_view name) {
  return contains(kDatastoreReservedSecretNames, upperCased(name));
}

void RuntimeSecretReferenceV1::validate() const {
  const std::string nameField = "secrets.name";
  RuntimePlanV1Validator::environmentName(name, nameField);
  RuntimePlanV1Validator::identifier(version, "secrets.version");
  // Comes last, so "path" with an empty version is reported as "secrets.version".
  if (isReservedSecretName(name, scope)) throw RuntimePlanValidationError(nameField);
}

void to_json(Json& out, const RuntimeSecretReferenceV1& value) {
  putField(out, "name", value.name);
  putField(out, "scope", value.scope);
  putField(out, "version", value.version);
}

void from_json(const Json& in, RuntimeSecretReferenceV1& value) {
  value.name = requireField<std::string>(in, "name");
  value.scope = requireField<RuntimeSecretScopeV1>(in, "scope");
  value.version = requireField<std::string>(in, "version");
}

}  // namespace corvel
