/*
 * Decides whether a redeploy may keep the secret references of the published plan. The request is
 * checked against the binding first, then the journal's record against the intent, and only then
 * are secrets decoded and compared, so an outdated plan never causes a read of the secret store. A
 * binding mismatch throws, while a mismatch with the plan or the values is an ordinary answer.
 */
#include "agent/cli_access/cli_secret_reuser.h"

namespace tavrin {
namespace {

using Disposition = corvel::RuntimeCLIProjectSecretReuseDispositionV1;

corvel::RuntimeCLIProjectSecretReuseResultV1 notFound() {
  return {.disposition = Disposition::notFound, .references = {}};
}

// A V2 plan is read through the V1 plan inside it. The reference points into the record, which
// must outlive it.
const corvel::RuntimePlanV1& planOf(const RuntimeCLIProjectPublishedSecretRecord& record) {
  if (const auto* v1 = std::get_if<corvel::RuntimePlanV1>(&record.plan)) return *v1;
  return std::get<corvel::RuntimePlanV2>(record.plan).basePlan;
}

// The destructor does the wiping, so it also happens on an exception: if the store fails, the
// supplied values already decoded are still wiped.
struct Wiped {
  RuntimeResolvedApplicationSecrets supplied;
  RuntimeResolvedApplicationSecrets stored;
  ~Wiped() {
    RuntimeResolvedApplicationSecrets::zeroize(supplied.build);
    RuntimeResolvedApplicationSecrets::zeroize(supplied.runtime);
    RuntimeResolvedApplicationSecrets::zeroize(stored.build);
    RuntimeResolvedApplicationSecrets::zeroize(stored.runtime);
  }
};

}  // namespace

corvel::RuntimeCLIProjectSecretReuseResultV1 RuntimeCLIProjectSecretReuser::reuse(
    const corvel::RuntimeCLIProjectSecretReuseRequestV1& request,
    const corvel::RuntimeCLIProjectBinding& binding,
    std::span<const std::uint8_t> buildSecretEnvelope,
    std::span<const std::uint8_t> runtimeSecretEnvelope) {
  request.validate();
  const corvel::RuntimeCLIProjectSecretReuseIntentV1& intent = request.intent;
  // The reuse intent carries no display name, so the binding's plays no part.
  if (binding.projectKey != intent.projectKey || binding.localRecordId != intent.localRecordId ||
      binding.controlPlaneAppId != intent.controlPlaneAppId ||
      binding.runtimeApplicationId != intent.runtimeApplicationId) {
    throw RuntimeCLIProjectDeploymentResumeError(
        RuntimeCLIProjectDeploymentResumeError::Case::invalidBinding);
  }

  const std::optional<RuntimeCLIProjectPublishedSecretRecord> record =
      journal_.cliPublishedProjectSecretRecord(binding.runtimeApplicationId);
  if (!record) return notFound();
  const corvel::RuntimePlanV1& plan = planOf(*record);
  // Empty when the plan's secrets give no environment intent; it is tested before it is read
  // below.
  const auto environment = RuntimeCLIProjectSecretRules::environmentIntent(plan.secrets);
  if (plan.identity.localRecordId != intent.localRecordId || !plan.identity.controlPlaneAppId ||
      *plan.identity.controlPlaneAppId != intent.controlPlaneAppId ||
      plan.identity.runtimeApplicationId != intent.runtimeApplicationId || !environment ||
      *environment != intent.environment) {
    return notFound();
  }

  Wiped secrets;
  secrets.supplied = RuntimeCLIProjectSecretRules::decodeSuppliedSecrets(
      buildSecretEnvelope, request.buildSecrets, runtimeSecretEnvelope, request.runtimeSecrets);
  secrets.stored = secretStore_.resolve(plan.identity.runtimeApplicationId, plan.secrets);
  // Build and runtime values are compared separately, and a difference in either is enough to
  // refuse reuse.
  if (!RuntimeCLIProjectSecretRules::equalSecrets(secrets.supplied.build, secrets.stored.build) ||
      !RuntimeCLIProjectSecretRules::equalSecrets(secrets.supplied.runtime, secrets.stored.runtime)) {
    return notFound();
  }
  corvel::RuntimeCLIProjectSecretReuseResultV1 result{.disposition = Disposition::reused,
                                                      .references = plan.secrets};
  // The references come from the journal, so they are checked against this request before they are
  // returned.
  result.validate(request);
  return result;
}

}  // namespace tavrin
