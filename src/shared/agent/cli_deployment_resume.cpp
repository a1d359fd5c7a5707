/*
 * Checks and converts the messages that resume a command-line deployment or reuse a project's
 * secrets. Both requests with secrets go through validateTransfer, which works out from the
 * environment and the missing entries what the two envelopes must hold and compares that with the
 * announced metadata. Both results are validated against the request they answer and begin by
 * validating that request, so their comparisons work on checked values. Decoding does not call
 * validate(); that is a separate step after it. Checks run in order and the first failure throws,
 * which decides the field in the error.
 */
#include "shared/agent/cli_deployment_resume.h"

#include <algorithm>
#include <functional>
#include <tuple>

#include "shared/agent/secret_envelope.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using Disposition = RuntimeCLIProjectDeploymentResumeDispositionV1;
using ReuseDisposition = RuntimeCLIProjectSecretReuseDispositionV1;
using Kind = RuntimeCLIEnvironmentIntentKindV1;

void require(bool condition, const std::string& field) {
  if (!condition) throw RuntimePlanValidationError(field);
}

std::string entryKeyOf(RuntimeSecretScopeV1 scope, std::string_view name) {
  std::string key(rawValue(scope));
  key.push_back(':');
  key.append(name);
  return key;
}

bool contains(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Sorted and free of repeats.
bool strictlyAscending(const std::vector<std::string>& keys) {
  // Looks for a neighbour pair with left >= right: {"a","a"} and {"b","a"} each have one and fail,
  // while {"a","b"}, a single key and an empty list have none and pass.
  return std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) == keys.end();
}

// Works on metadata alone, without the envelope: count and size are compared as numbers, and the
// digest tells apart two name lists of equal length. `names` has to be the list that `namesDigest`
// was made from.
bool describes(const RuntimeSecretTransferMetadataV1& metadata,
               const std::vector<std::string>& names, const std::string& namesDigest) {
  // An envelope is never empty, even without secrets: it always has its header.
  return metadata.count == names.size() && metadata.payloadBytes >= 1 &&
         metadata.payloadBytes <= RuntimeSecretTransferErrors::maximumPayloadBytes &&
         metadata.namesSHA256 == namesDigest;
}

// The control-plane identifier must be reported, not merely left out.
bool identifiesIntentApplication(const RuntimeDeploymentIdentitiesV1& identities,
                                 const RuntimeCLIProjectDeploymentIntentV1& intent) {
  // has_value() comes before the dereference, so a result without the control-plane identifier
  // fails instead of reading an empty optional.
  return identities.runtimeApplicationId == intent.runtimeApplicationId &&
         identities.controlPlaneAppId.has_value() &&
         *identities.controlPlaneAppId == intent.controlPlaneAppId &&
         identities.localRecordId == intent.localRecordId;
}

bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// 8-4-4-4-12 lowercase hexadecimal digits with hyphens.
bool isLowercaseUUID(std::string_view value) {
  // 36 is 32 digits and 4 hyphens. Groups of 8, 4, 4, 4 and 12 put the hyphens at 8, 13, 18 and
  // 23.
  if (value.size() != 36) return false;
  for (std::size_t index = 0; index < value.size(); ++index) {
    const bool hyphenPlace = index == 8 || index == 13 || index == 18 || index == 23;
    if (hyphenPlace ? value[index] != '-' : !isLowerHexDigit(value[index])) return false;
  }
  return true;
}

}  // namespace

void RuntimeCLIProjectDeploymentResumeRequestV1::validate() const { intent.validate(); }

void to_json(Json& out, const RuntimeCLIProjectDeploymentResumeRequestV1& value) {
  putField(out, "intent", value.intent);
}

void from_json(const Json& in, RuntimeCLIProjectDeploymentResumeRequestV1& value) {
  value.intent = requireField<RuntimeCLIProjectDeploymentIntentV1>(in, "intent");
}

void RuntimeCLIProjectDeploymentResumeWithSecretsRequestV1::validate() const {
  intent.validate();
  validateTransfer(intent.environment, missingExternal, buildSecrets, runtimeSecrets, "cli_resume");
}

// Shared with the secret reuse request; the prefix sets the error fields, as in
// "cli_resume.transfer" or "cli_secret_reuse.transfer". The environment itself is not checked
// here, so callers validate it beforehand.
void RuntimeCLIProjectDeploymentResumeWithSecretsRequestV1::validateTransfer(
    const std::vector<RuntimeCLIEnvironmentIntentV1>& environment,
    const std::vector<RuntimeCLIEnvironmentIntentV1>& missingExternal,
    const RuntimeSecretTransferMetadataV1& buildSecrets,
    const RuntimeSecretTransferMetadataV1& runtimeSecrets, std::string_view fieldPrefix) {
  const std::string missingField = std::string(fieldPrefix) + ".missing_external";
  const std::string transferField = std::string(fieldPrefix) + ".transfer";

  // The entries' own errors keep their fixed fields, whatever the prefix.
  for (const auto& entry : missingExternal) entry.validate();
  // A loop of its own, after the entries' own checks: a malformed entry anywhere in the list is
  // reported before an entry of the wrong kind. A literal entry is not allowed in this list.
  for (const auto& entry : missingExternal) require(entry.kind == Kind::external, missingField);

  std::vector<std::string> missingKeys;
  missingKeys.reserve(missingExternal.size());
  for (const auto& entry : missingExternal) missingKeys.push_back(entry.entryKey());
  // The list is not sorted here: the sender has to send it in ascending key order, and a repeated
  // key fails.
  require(strictlyAscending(missingKeys), missingField);
  std::vector<std::string> environmentKeys;
  environmentKeys.reserve(environment.size());
  for (const auto& entry : environment) environmentKeys.push_back(entry.entryKey());
  // A key that is not in the environment fails here, since the split below would otherwise ignore
  // it unnoticed.
  for (const auto& key : missingKeys) require(contains(environmentKeys, key), missingField);

  // The envelopes carry every entry that is not missing, literal and external alike.
  std::vector<std::string> buildNames;
  std::vector<std::string> runtimeNames;
  // Goes by index because environmentKeys runs parallel to environment. With build A, runtime B
  // and runtime C, of which C is missing, buildNames becomes {A} and runtimeNames {B}, and each
  // envelope must then announce a count of 1.
  for (std::size_t index = 0; index < environment.size(); ++index) {
    if (contains(missingKeys, environmentKeys[index])) continue;
    const auto& entry = environment[index];
    (entry.scope == RuntimeSecretScopeV1::build ? buildNames : runtimeNames).push_back(entry.name);
  }
  // The digest is taken over the sorted names, so the order of the environment list does not
  // affect it.
  std::sort(buildNames.begin(), buildNames.end());
  std::sort(runtimeNames.begin(), runtimeNames.end());
  require(describes(buildSecrets, buildNames, BuildSecretEnvelopeV1::namesDigest(buildNames)),
          transferField);
  require(
      describes(runtimeSecrets, runtimeNames, RuntimeSecretEnvelopeV1::namesDigest(runtimeNames)),
      transferField);
}

void to_json(Json& out, const RuntimeCLIProjectDeploymentResumeWithSecretsRequestV1& value) {
  putField(out, "intent", value.intent);
  putField(out, "missing_external", value.missingExternal);
  putField(out, "build_secrets", value.buildSecrets);
  putField(out, "runtime_secrets", value.runtimeSecrets);
}

void from_json(const Json& in, RuntimeCLIProjectDeploymentResumeWithSecretsRequestV1& value) {
  value.intent = requireField<RuntimeCLIProjectDeploymentIntentV1>(in, "intent");
  value.missingExternal =
      requireField<std::vector<RuntimeCLIEnvironmentIntentV1>>(in, "missing_external");
  value.buildSecrets = requireField<RuntimeSecretTransferMetadataV1>(in, "build_secrets");
  value.runtimeSecrets = requireField<RuntimeSecretTransferMetadataV1>(in, "runtime_secrets");
}

void RuntimeCLIProjectDeploymentResumeResultV1::validate(
    const RuntimeCLIProjectDeploymentResumeRequestV1& request) const {
  request.validate();
  const auto& intent = request.intent;
  switch (disposition) {
    case Disposition::notFound:
    case Disposition::intentChanged:
    case Disposition::retryFresh:
      // These answers resume nothing, so a deployment or an attachment along with them is a
      // contradiction.
      require(!deploymentV1 && !deploymentV2 && databaseAttachments.empty(), "cli_resume.result");
      return;
    case Disposition::resumedV1:
    case Disposition::finalizePublishedV1: {
      const std::string field = "cli_resume.result_v1";
      // The two V1 dispositions share these rules: a V1 deployment, nothing of V2, and an intent
      // that asks for no database. The test of deploymentV1 also guards the dereference below.
      require(deploymentV1 && !deploymentV2 && databaseAttachments.empty() && !intent.database,
              field);
      const auto& identities = deploymentV1->identities;
      require(identifiesIntentApplication(identities, intent), field);
      identities.validate();
      return;
    }
    case Disposition::resumedV2:
    case Disposition::finalizePublishedV2: {
      const std::string field = "cli_resume.result_v2";
      // The lines below lean on this one: deploymentV2 and intent.database are dereferenced, and
      // front() needs an attachment to return.
      require(!deploymentV1 && deploymentV2 && intent.database && databaseAttachments.size() == 1,
              field);
      const auto& base = deploymentV2->base;
      const auto& identities = deploymentV2->identities;
      require(identifiesIntentApplication(base.identities, intent), field);
      // The base identities arrive twice, once in the base result and once inside the V2
      // identities, and the two copies must agree.
      require(identities.base == base.identities, field);
      std::vector<std::string> attachmentIds;
      for (const auto& attachment : databaseAttachments) {
        attachmentIds.push_back(attachment.attachmentId);
      }
      std::sort(attachmentIds.begin(), attachmentIds.end());
      // databaseAttachmentIds is compared with a sorted list, so it would have to be in ascending
      // order itself. With the single attachment required above, both lists hold one identifier.
      require(identities.databaseAttachmentIds == attachmentIds, field);
      const auto& attachment = databaseAttachments.front();
      // Ties the attachment to what was asked for: same application, device and database kind, and
      // a one-item list with the intent's own binding. Mode and access do not come from the
      // intent; managed and owner are the values accepted.
      require(
          attachment.runtimeApplicationId == intent.runtimeApplicationId &&
              attachment.placementDeviceId == intent.placementDeviceId &&
              attachment.kind == intent.database->kind &&
              attachment.mode == RuntimeDatabaseModeV2::managed &&
              attachment.access == RuntimeDatabaseAccessV2::owner &&
              attachment.environment ==
                  std::vector<RuntimeDatabaseEnvironmentBindingV2>{intent.database->environment},
          field);
      identities.validate();
      attachment.validate();
      return;
    }
  }
}

void to_json(Json& out, const RuntimeCLIProjectDeploymentResumeResultV1& value) {
  putField(out, "disposition", value.disposition);
  putOptional(out, "deployment_v1", value.deploymentV1);
  putOptional(out, "deployment_v2", value.deploymentV2);
  putField(out, "database_attachments", value.databaseAttachments);
}

void from_json(const Json& in, RuntimeCLIProjectDeploymentResumeResultV1& value) {
  value.disposition = requireField<Disposition>(in, "disposition");
  value.deploymentV1 = optionalField<RuntimeDeployPlanV1Result>(in, "deployment_v1");
  value.deploymentV2 = optionalField<RuntimeDeployPlanV2Result>(in, "deployment_v2");
  value.databaseAttachments =
      requireField<std::vector<RuntimeDatabaseAttachmentV2>>(in, "database_attachments");
}

void RuntimeCLIProjectSecretReuseIntentV1::validate() const {
  require(RuntimeCLIIntentRules::isProjectKey(projectKey), "cli_secret_reuse.project_key");
  RuntimePlanV1Validator::identifier(localRecordId, "cli_secret_reuse.local_record_id");
  RuntimePlanV1Validator::identifier(controlPlaneAppId, "cli_secret_reuse.control_plane_app_id");
  RuntimePlanV1Validator::identifier(runtimeApplicationId,
                                     "cli_secret_reuse.runtime_application_id");
  RuntimeCLIIntentRules::validateEnvironment(environment, "cli_secret_reuse.environment");
}

void to_json(Json& out, const RuntimeCLIProjectSecretReuseIntentV1& value) {
  putField(out, "project_key", value.projectKey);
  putField(out, "local_record_id", value.localRecordId);
  putField(out, "control_plane_app_id", value.controlPlaneAppId);
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putField(out, "environment", value.environment);
}

void from_json(const Json& in, RuntimeCLIProjectSecretReuseIntentV1& value) {
  value.projectKey = requireField<std::string>(in, "project_key");
  value.localRecordId = requireField<std::string>(in, "local_record_id");
  value.controlPlaneAppId = requireField<std::string>(in, "control_plane_app_id");
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  value.environment = requireField<std::vector<RuntimeCLIEnvironmentIntentV1>>(in, "environment");
}

void RuntimeCLIProjectSecretReuseRequestV1::validate() const {
  intent.validate();
  RuntimeCLIProjectDeploymentResumeWithSecretsRequestV1::validateTransfer(
      intent.environment, missingExternal, buildSecrets, runtimeSecrets, "cli_secret_reuse");
}

void to_json(Json& out, const RuntimeCLIProjectSecretReuseRequestV1& value) {
  putField(out, "intent", value.intent);
  putField(out, "missing_external", value.missingExternal);
  putField(out, "build_secrets", value.buildSecrets);
  putField(out, "runtime_secrets", value.runtimeSecrets);
}

void from_json(const Json& in, RuntimeCLIProjectSecretReuseRequestV1& value) {
  value.intent = requireField<RuntimeCLIProjectSecretReuseIntentV1>(in, "intent");
  value.missingExternal =
      requireField<std::vector<RuntimeCLIEnvironmentIntentV1>>(in, "missing_external");
  value.buildSecrets = requireField<RuntimeSecretTransferMetadataV1>(in, "build_secrets");
  value.runtimeSecrets = requireField<RuntimeSecretTransferMetadataV1>(in, "runtime_secrets");
}

// Works backwards from references to intent entries, judging by the version text. A version with
// the literal prefix gives a literal entry; the external prefix followed by a lowercase UUID gives
// an external one. The list comes back sorted by scope and name, or as nullopt when one version
// fits neither form.
std::optional<std::vector<RuntimeCLIEnvironmentIntentV1>>
RuntimeCLIProjectSecretReuseResultV1::environmentIntent(
    const std::vector<RuntimeSecretReferenceV1>& references) {
  std::vector<RuntimeCLIEnvironmentIntentV1> entries;
  entries.reserve(references.size());
  for (const auto& reference : references) {
    const std::string_view version = reference.version;
    RuntimeCLIEnvironmentIntentV1 entry{.name = reference.name, .scope = reference.scope};
    if (version.starts_with(RuntimeCLIEnvironmentIntentV1::literalVersionPrefix)) {
      entry.kind = Kind::literal;
      // The whole version is kept, prefix included, whereas an external entry keeps nothing of its
      // version.
      entry.literalVersion = reference.version;
    } else if (version.starts_with(externalVersionPrefix) &&
               isLowercaseUUID(version.substr(externalVersionPrefix.size()))) {
      // The UUID is checked and then dropped: two external references that differ in it alone give
      // the same entry.
      entry.kind = Kind::external;
    } else {
      // One unknown version voids the whole answer, so a caller never gets a partial list.
      return std::nullopt;
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return std::forward_as_tuple(rawValue(a.scope), a.name) <
           std::forward_as_tuple(rawValue(b.scope), b.name);
  });
  return entries;
}

void RuntimeCLIProjectSecretReuseResultV1::validate(
    const RuntimeCLIProjectSecretReuseRequestV1& request) const {
  request.validate();
  if (disposition == ReuseDisposition::notFound) {
    require(references.empty(), "cli_secret_reuse.result");
    return;
  }
  for (const auto& reference : references) reference.validate();
  const std::string field = "cli_secret_reuse.references";
  require(references.size() == request.intent.environment.size(), field);
  std::vector<std::string> keys;
  keys.reserve(references.size());
  for (const auto& reference : references)
    keys.push_back(entryKeyOf(reference.scope, reference.name));
  // The order of the received list is checked here because environmentIntent sorts its own copy
  // and would hide a wrong one.
  require(strictlyAscending(keys), field);
  const auto entries = environmentIntent(references);
  // Tests for nullopt before dereferencing. The rebuilt list is sorted by scope and name, so the
  // request's environment must be in that order too for the two to be equal.
  require(entries && *entries == request.intent.environment, field);
}

void to_json(Json& out, const RuntimeCLIProjectSecretReuseResultV1& value) {
  putField(out, "disposition", value.disposition);
  putField(out, "references", value.references);
}

void from_json(const Json& in, RuntimeCLIProjectSecretReuseResultV1& value) {
  value.disposition = requireField<ReuseDisposition>(in, "disposition");
  value.references = requireField<std::vector<RuntimeSecretReferenceV1>>(in, "references");
}

}  // namespace corvel
