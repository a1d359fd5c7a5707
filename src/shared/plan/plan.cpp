/*
 * Checks a complete runtime plan and converts it to and from JSON. Validation runs from the plan's
 * own strings through the nested parts, each with its own validate(), to the secret list and
 * finally the size of the encoded whole; the first failure throws and ends the check. The JSON
 * functions only carry fields across, so a decoded plan still needs validate().
 */
#include "shared/plan/plan.h"

#include <algorithm>
#include <set>

#include "shared/plan/validation.h"

namespace corvel {

// The plan repeats limits that its parts also declare. These assertions stop the build when one
// copy is changed without the other.
static_assert(RuntimePlanV1::maximumEgressRules == RuntimeEgressPlanV1::maximumRules);
static_assert(RuntimePlanV1::maximumBaseImageDigests ==
              RuntimePlatformDigestsV1::maximumBaseImageDigests);
// hashDomain reaches one byte past its tag. This proves that the byte is the terminating zero; a
// different byte would change every plan hash.
static_assert(RuntimePlanV1::hashDomain.back() == '\0');

void validatePlanSecrets(const std::vector<RuntimeSecretReferenceV1>& secrets,
                         RuntimeDataKindV1 dataKind, const std::string& listField,
                         const std::string& datastoreField) {
  // The list as a whole: counts, ascending "scope:name:version" order, and one entry per scope
  // and name. Nothing is sorted on the caller's behalf.
  const RuntimePlanValidationError failure(listField);
  if (secrets.size() > RuntimePlanV1::maximumSecretReferences) throw failure;
  const auto buildSecrets = std::count_if(secrets.begin(), secrets.end(), [](const auto& secret) {
    return secret.scope == RuntimeSecretScopeV1::build;
  });
  if (static_cast<std::size_t>(buildSecrets) > RuntimePlanV1::maximumBuildSecretReferences) {
    throw failure;
  }

  // Order is that of the joined strings, colons included, not of the names alone. Within one scope
  // "A1" comes before "A", because '1' sorts below ':'. Whoever prepares the list must sort by the
  // same joined key.
  std::vector<std::string> keys;
  keys.reserve(secrets.size());
  for (const auto& secret : secrets) {
    keys.push_back(std::string(rawValue(secret.scope)) + ":" + secret.name + ":" + secret.version);
  }
  if (!std::is_sorted(keys.begin(), keys.end())) throw failure;

  // The sort check lets equal neighbours and several versions of one name through. Leaving the
  // version out of this key refuses both, so a name has one version per scope; the same name in
  // two scopes is allowed.
  std::set<std::string> scopedNames;
  for (const auto& secret : secrets) {
    if (!scopedNames.insert(std::string(rawValue(secret.scope)) + ":" + secret.name).second) {
      throw failure;
    }
  }

  for (const auto& secret : secrets) secret.validate();
  if (dataKind == RuntimeDataKindV1::sqlite || dataKind == RuntimeDataKindV1::postgres) {
    // The agent hands the datastore to the application under these names.
    for (const auto& secret : secrets) {
      // Only runtime secrets can clash with the datastore names; a build secret may carry one.
      if (secret.scope == RuntimeSecretScopeV1::runtime &&
          isDatastoreReservedSecretName(secret.name)) {
        throw RuntimePlanValidationError(datastoreField);
      }
    }
  }
}

void RuntimePlanV1::validate() const {
  if (schema != schemaIdentifier) throw RuntimePlanValidationError("schema");
  RuntimePlanV1Validator::identifier(workspaceId, "workspace_id");
  RuntimePlanV1Validator::displayName(displayName, "display_name");
  RuntimePlanV1Validator::digest(sourceSHA256, "source_sha256");
  RuntimePlanV1Validator::identifier(policyRevision, "policy_revision");
  identity.validate();
  build.validate();
  service.validate();
  data.validate();
  egress.validate();
  if (releaseTask) releaseTask->validate();

  validatePlanSecrets(secrets, data.kind, "secrets", "secrets.datastore");

  // Uses the unchecked encoder, since canonicalJSONData() validates first and would call back into
  // this method without end. Exactly 131072 bytes still pass.
  if (encodeCanonical().size() > maximumCanonicalBytes) {
    throw RuntimePlanValidationError("encoded_size");
  }
}

void to_json(Json& out, const RuntimePlanV1& value) {
  out = Json::object();
  putField(out, "schema", value.schema);
  putField(out, "workspace_id", value.workspaceId);
  putField(out, "display_name", value.displayName);
  putField(out, "source_sha256", value.sourceSHA256);
  putField(out, "identity", value.identity);
  putField(out, "build", value.build);
  putField(out, "service", value.service);
  putField(out, "data", value.data);
  putField(out, "egress", value.egress);
  putOptional(out, "release_task", value.releaseTask);
  putField(out, "secrets", value.secrets);
  putField(out, "policy_revision", value.policyRevision);
}

// Fields are assigned one by one, so when a later key throws, `value` keeps those already read and
// should not be used.
void from_json(const Json& in, RuntimePlanV1& value) {
  value.schema = requireField<std::string>(in, "schema");
  value.workspaceId = requireField<std::string>(in, "workspace_id");
  value.displayName = requireField<std::string>(in, "display_name");
  value.sourceSHA256 = requireField<std::string>(in, "source_sha256");
  value.identity = requireField<RuntimePlanIdentityV1>(in, "identity");
  value.build = requireField<RuntimeBuildPlanV1>(in, "build");
  value.service = requireField<RuntimeApplicationServiceV1>(in, "service");
  value.data = requireField<RuntimeDataPlanV1>(in, "data");
  value.egress = requireField<RuntimeEgressPlanV1>(in, "egress");
  value.releaseTask = optionalField<RuntimeReleaseTaskV1>(in, "release_task");
  value.secrets = requireField<std::vector<RuntimeSecretReferenceV1>>(in, "secrets");
  value.policyRevision = requireField<std::string>(in, "policy_revision");
}

}  // namespace corvel
