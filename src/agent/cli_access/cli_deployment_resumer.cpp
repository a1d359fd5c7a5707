/*
 * Decides whether a deployment recorded in the journal can be carried on for the caller's intent
 * and, if so, hands the recorded request back to an executor. resume() works in a fixed order:
 * request and binding, journal record, matches(), source folder, secrets, then the action held by
 * the record. An intent that disagrees with the record yields an ordinary answer, while a wrong
 * binding, unusable evidence or a refused folder is thrown through fail(). Decoded secrets and
 * envelopes of one call live in a SecretMaterial on the stack. The adapter classes only forward to
 * the journal, the validator and the executor.
 */
#include "agent/cli_access/cli_deployment_resumer.h"

#include <algorithm>

#include "agent/executor/runtime_plan_executor.h"
#include "agent/executor/secure_source_validation.h"
#include "agent/journal/journal_open.h"
#include "shared/agent/agent_errors.h"
#include "shared/agent/secret_envelope.h"
#include "shared/plan/operation_requests.h"

namespace tavrin {
namespace {

using corvel::RuntimeAgentErrorCode;
using Action = RuntimeCLIProjectDeploymentResumeAction;
using Disposition = corvel::RuntimeCLIProjectDeploymentResumeDispositionV1;
using ErrorCase = RuntimeCLIProjectDeploymentResumeError::Case;
using corvel::RuntimeCLIEnvironmentIntentKindV1;
using corvel::RuntimeCLIEnvironmentIntentV1;
using corvel::RuntimeCLIProjectDeploymentIntentV1;
using corvel::RuntimeCLIProjectDeploymentResumeResultV1;

// The header lines of the two envelope kinds, with their line feed.
constexpr std::string_view kBuildEnvelopeHeader = "TAVRIN-BUILD-SECRETS-V1\n";
constexpr std::string_view kRuntimeEnvelopeHeader = "TAVRIN-SECRETS-V1\n";
// The prefix of a secret reference's version is what tells a literal entry from an external one;
// environmentIntent() accepts no third form.
constexpr std::string_view kLiteralPrefix = "literal-v1-";
constexpr std::string_view kExternalPrefix = "external-v1-";

struct CaseText {
  RuntimeAgentErrorCode code;
  const char* message;
};

// The switch has no default, so a compiler that checks enum switches can point out a case added
// without a text. The return after it covers a value outside the enumerators.
CaseText textOf(ErrorCase errorCase) {
  switch (errorCase) {
    case ErrorCase::invalidBinding:
      return {RuntimeAgentErrorCode::invalidRequest,
              "Tavrin refused a deployment resume for a different project binding."};
    case ErrorCase::invalidJournalEvidence:
      return {RuntimeAgentErrorCode::invalidState,
              "Tavrin could not verify the preserved deployment intent."};
    case ErrorCase::sourceValidationFailed:
      return {RuntimeAgentErrorCode::buildContextRejected,
              "Tavrin could not validate the preserved project source."};
  }
  return {RuntimeAgentErrorCode::internalFailure, "Tavrin could not resume the deployment."};
}

// A free function because the error's constructor needs the finished base object in its
// initializer list, before any member of the class exists.
corvel::DomainError baseError(ErrorCase errorCase) {
  const CaseText text = textOf(errorCase);
  return corvel::RuntimeAgentErrors::nsError(text.code, text.message);
}

// Being noreturn, it lets callers dereference an optional or use a result right after a failed
// check without another branch.
[[noreturn]] void fail(ErrorCase errorCase) { throw RuntimeCLIProjectDeploymentResumeError(errorCase); }

// Checks the form only: 32 digits or letters a to f, with dashes at indexes 8, 13, 18 and 23.
// Upper-case letters are refused, so one identifier cannot pass in two spellings.
bool isLowerCaseUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Starts every result with no deployment and no attachments. The notFound and intentChanged
// answers go out like this; the other paths fill in the fields that belong to their disposition.
RuntimeCLIProjectDeploymentResumeResultV1 answer(Disposition disposition) {
  return {.disposition = disposition,
          .deploymentV1 = std::nullopt,
          .deploymentV2 = std::nullopt,
          .databaseAttachments = {}};
}

const corvel::RuntimePlanV1& planOf(const RuntimeCLIProjectDeploymentResumeRecord& record) {
  return record.plan();
}

// Every secret value and encoded envelope of one call, wiped when the call ends however it ends.
struct SecretMaterial {
  RuntimeResolvedApplicationSecrets supplied;
  RuntimeResolvedApplicationSecrets stored;
  corvel::SecretBytes buildEnvelope;
  corvel::SecretBytes runtimeEnvelope;

  // The body runs before the members are destroyed, so the buffers still exist when they are
  // wiped. It also runs while an exception unwinds resume(), which is why secrets belong in this
  // struct as soon as they are available. A member that the call never reached is simply still
  // empty here.
  ~SecretMaterial() {
    RuntimeResolvedApplicationSecrets::zeroize(supplied.build);
    RuntimeResolvedApplicationSecrets::zeroize(supplied.runtime);
    RuntimeResolvedApplicationSecrets::zeroize(stored.build);
    RuntimeResolvedApplicationSecrets::zeroize(stored.runtime);
    corvel::zeroize(buildEnvelope);
    corvel::zeroize(runtimeEnvelope);
  }
};

}  // namespace

RuntimeCLIProjectDeploymentResumeError::RuntimeCLIProjectDeploymentResumeError(Case errorCase)
    : corvel::DomainError(baseError(errorCase)), case_(errorCase) {}

// ---- roles over the agent's components ---------------------------------------------------

std::optional<RuntimeCLIProjectDeploymentResumeRecord>
JournalRuntimeCLIProjectRecords::cliProjectDeploymentResumeRecord(
    const std::string& runtimeApplicationId) {
  return journal_.cliProjectDeploymentResumeRecord(runtimeApplicationId);
}

RuntimeCLIProjectDeploymentResumeRecord JournalRuntimeCLIProjectRecords::rearmFailedCLIProjectDeployment(
    const RuntimeCLIProjectDeploymentResumeRecord& record) {
  return journal_.rearmFailedCLIProjectDeployment(record);
}

std::optional<RuntimeCLIProjectPublishedSecretRecord>
JournalRuntimeCLIProjectRecords::cliPublishedProjectSecretRecord(
    const std::string& runtimeApplicationId) {
  return journal_.cliPublishedProjectSecretRecord(runtimeApplicationId);
}

RuntimePlanSourceEvidence SecureRuntimeCLIProjectSourceValidator::validateSource(
    const corvel::RuntimePlanV1& plan, int directoryFileDescriptor) {
  return SecureRuntimePlanBuildAdapter::validateSource(plan, directoryFileDescriptor);
}

// The spans are handed on without a copy, so the caller's envelope buffers must stay alive and
// unwiped until this returns.
corvel::RuntimeDeployPlanV1Result RuntimePlanExecutorCLIProjectResumer::deploy(
    const corvel::RuntimeDeployPlanV1Request& request, int directoryFileDescriptor,
    std::span<const std::uint8_t> buildSecretEnvelope,
    std::span<const std::uint8_t> runtimeSecretEnvelope) {
  return executor_.deploy(request, directoryFileDescriptor, buildSecretEnvelope,
                          runtimeSecretEnvelope);
}

// ---- shared rules ------------------------------------------------------------------------

namespace RuntimeCLIProjectSecretRules {

// One unrecognised version discards the entries gathered so far, because a partial list could
// wrongly equal an intent. A plan without secrets gives an empty list, which is a valid projection
// and not the same as nullopt.
std::optional<std::vector<RuntimeCLIEnvironmentIntentV1>> environmentIntent(
    const std::vector<corvel::RuntimeSecretReferenceV1>& secrets) {
  std::vector<RuntimeCLIEnvironmentIntentV1> entries;
  for (const auto& reference : secrets) {
    if (reference.version.starts_with(kLiteralPrefix)) {
      // The whole version string is kept, so a literal whose version changed no longer equals the
      // intent's entry. What follows the prefix is not checked.
      entries.push_back({.name = reference.name,
                         .scope = reference.scope,
                         .kind = RuntimeCLIEnvironmentIntentKindV1::literal,
                         .literalVersion = reference.version});
    } else if (reference.version.starts_with(kExternalPrefix) &&
               isLowerCaseUUID(std::string_view(reference.version).substr(kExternalPrefix.size()))) {
      // The identifier is checked and then dropped. An accepted version has 48 characters, 12 of
      // prefix and 36 of UUID, and two external entries with the same name and scope compare equal
      // whatever their identifiers are.
      entries.push_back({.name = reference.name,
                         .scope = reference.scope,
                         .kind = RuntimeCLIEnvironmentIntentKindV1::external,
                         .literalVersion = std::nullopt});
    } else {
      return std::nullopt;
    }
  }
  // matches() compares this list with the intent's element by element, so the order matters: first
  // the scope's raw text, then the name. The intent must arrive in the same order, since it is not
  // sorted there.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const std::string_view scopeA = corvel::rawValue(a.scope);
    const std::string_view scopeB = corvel::rawValue(b.scope);
    return scopeA != scopeB ? scopeA < scopeB : a.name < b.name;
  });
  return entries;
}

// Walks the supplied names only, so a name that is stored but not supplied does not make the
// result false. Differences are collected in flags and judged at the end, so the loop does not
// stop at the first mismatch.
bool equalSecrets(const RuntimeApplicationSecretValues& supplied,
                  const RuntimeApplicationSecretValues& stored) {
  bool allFound = true;
  std::uint8_t difference = 0;
  for (const auto& [name, value] : supplied) {  // ascending by name
    auto other = stored.find(name);
    if (other == stored.end()) {
      allFound = false;
      continue;
    }
    const std::span<const std::uint8_t> a = value.bytes();
    const std::span<const std::uint8_t> b = other->second.bytes();
    // The XOR is zero only for equal lengths, and the loop folds each of its bytes into the 8-bit
    // accumulator. Casting it once would lose high bits: lengths 256 and 0 give 0x100, whose low
    // byte is 0, and only the shift by 8 brings out the 1.
    std::size_t lengthDifference = a.size() ^ b.size();
    for (std::size_t shift = 0; shift < sizeof lengthDifference; ++shift) {
      difference |= static_cast<std::uint8_t>(lengthDifference >> (8 * shift));
    }
    // Bounds the byte comparison so neither span is read past its end. A longer value with an
    // equal beginning is still told apart by the length bits above. For "abc" and "abd" the last
    // bytes give 0x63 ^ 0x64 = 0x07, which stays set in the accumulator.
    const std::size_t shorter = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < shorter; ++i) difference |= a[i] ^ b[i];
  }
  return allFound && difference == 0;
}

RuntimeResolvedApplicationSecrets decodeSuppliedSecrets(
    std::span<const std::uint8_t> buildSecretEnvelope, const corvel::RuntimeSecretTransferMetadataV1& build,
    std::span<const std::uint8_t> runtimeSecretEnvelope,
    const corvel::RuntimeSecretTransferMetadataV1& runtime) {
  RuntimeResolvedApplicationSecrets out;
  // Each envelope is validated against its metadata before it is decoded, and the two differ in
  // kind and header line, so they cannot be swapped.
  RuntimePlanExecutor::validateEnvelope(corvel::RuntimeSecretTransferKind::build,
                                        buildSecretEnvelope, build);
  out.build = RuntimePlanExecutor::decodeEnvelope(buildSecretEnvelope, kBuildEnvelopeHeader);
  try {
    RuntimePlanExecutor::validateEnvelope(corvel::RuntimeSecretTransferKind::runtime,
                                          runtimeSecretEnvelope, runtime);
    out.runtime = RuntimePlanExecutor::decodeEnvelope(runtimeSecretEnvelope, kRuntimeEnvelopeHeader);
  } catch (...) {
    // The build values are already decoded when the runtime envelope fails, and they have not
    // reached the caller's SecretMaterial yet, so nothing else would wipe them.
    RuntimeResolvedApplicationSecrets::zeroize(out.build);
    throw;
  }
  return out;
}

}  // namespace RuntimeCLIProjectSecretRules

// ---- matching ----------------------------------------------------------------------------

bool RuntimeCLIProjectDeploymentResumer::matches(const RuntimeCLIProjectDeploymentResumeRecord& record,
                                                 const RuntimeCLIProjectDeploymentIntentV1& intent,
                                                 bool compareReleaseTask) {
  // These fields are compared for both payload kinds. The control plane id is optional in the
  // plan, so its presence is tested before it is dereferenced, and a plan without one matches no
  // intent.
  const corvel::RuntimePlanV1& plan = planOf(record);
  if (plan.sourceSHA256 != intent.sourceSHA256 || plan.workspaceId != intent.workspaceId ||
      plan.identity.localRecordId != intent.localRecordId || !plan.identity.controlPlaneAppId ||
      *plan.identity.controlPlaneAppId != intent.controlPlaneAppId ||
      plan.identity.runtimeApplicationId != intent.runtimeApplicationId ||
      plan.displayName != intent.displayName || !(plan.service == intent.service) ||
      !(plan.data == intent.data) || !(plan.egress == intent.egress) ||
      plan.policyRevision != intent.policyRevision) {
    return false;
  }
  // Skipped only for isLegacyActiveTaskProjection(), which has to ask whether everything apart
  // from the release task agrees.
  if (compareReleaseTask && plan.releaseTask != intent.releaseTask) return false;
  const auto environment = RuntimeCLIProjectSecretRules::environmentIntent(plan.secrets);
  if (!environment || *environment != intent.environment) return false;

  // A V1 record stands for a project without a database, so both the intent and the plan must say
  // so. An intent that names a database cannot match it, even if all the fields above agree.
  if (const auto* v1 = std::get_if<RuntimeCLIProjectDeploymentV1ResumeRecord>(&record.payload)) {
    return !intent.database && v1->plan.data.kind == corvel::RuntimeDataKindV1::none;
  }
  const auto& v2 = std::get<RuntimeCLIProjectDeploymentV2ResumeRecord>(record.payload);
  // The intent can describe one database, so a plan with no attachment or with two never matches.
  // This check also makes the front() below valid.
  if (!intent.database || v2.plan.databaseAttachments.size() != 1) return false;
  const corvel::RuntimeDatabaseAttachmentV2& attachment = v2.plan.databaseAttachments.front();
  // The attachment carries only an id, while the intent carries a name, so the record's name table
  // links the two. An id missing from that table counts as no match.
  const auto displayName = v2.databaseDisplayNames.find(attachment.databaseId);
  return displayName != v2.databaseDisplayNames.end() &&
         displayName->second == intent.database->name && attachment.kind == intent.database->kind &&
         attachment.mode == corvel::RuntimeDatabaseModeV2::managed &&
         attachment.access == corvel::RuntimeDatabaseAccessV2::owner &&
         attachment.placementDeviceId == intent.placementDeviceId &&
         attachment.environment ==
             std::vector<corvel::RuntimeDatabaseEnvironmentBindingV2>{intent.database->environment};
}

bool RuntimeCLIProjectDeploymentResumer::isLegacyActiveTaskProjection(
    const RuntimeCLIProjectDeploymentResumeRecord& record,
    const RuntimeCLIProjectDeploymentIntentV1& intent) {
  return record.action() == Action::resumeActiveUnpublished && !planOf(record).releaseTask &&
         intent.releaseTask && matches(record, intent, false);
}

// ---- resume ------------------------------------------------------------------------------

RuntimeCLIProjectDeploymentResumeResultV1 RuntimeCLIProjectDeploymentResumer::resume(
    const corvel::RuntimeCLIProjectDeploymentResumeRequestV1& request,
    const corvel::RuntimeCLIProjectBinding& binding, int directoryFileDescriptor,
    const std::optional<corvel::RuntimeCLIProjectDeploymentResumeWithSecretsRequestV1>&
        suppliedRequest,
    std::optional<std::span<const std::uint8_t>> buildSecretEnvelope,
    std::optional<std::span<const std::uint8_t>> runtimeSecretEnvelope) {
  // Taken from the request and used throughout; the supplied request's own intent serves only for
  // the equality check below.
  const RuntimeCLIProjectDeploymentIntentV1& intent = request.intent;
  // 1-3: the request, the supplied values' request and the binding.
  intent.validate();
  // Three things must agree: with a supplied request both envelopes are required and its intent
  // must equal the main one; without it neither envelope may be present. The later dereferences of
  // both envelopes rely on this.
  if (suppliedRequest) {
    suppliedRequest->validate();
    if (!(suppliedRequest->intent == intent) || !buildSecretEnvelope || !runtimeSecretEnvelope) {
      fail(ErrorCase::invalidJournalEvidence);
    }
  } else if (buildSecretEnvelope || runtimeSecretEnvelope) {
    fail(ErrorCase::invalidJournalEvidence);
  }
  // The project key is compared here and nowhere later, since matches() does not look at it. The
  // check comes before the journal lookup, so a foreign binding never reads another application's
  // record.
  if (binding.projectKey != intent.projectKey || binding.localRecordId != intent.localRecordId ||
      binding.controlPlaneAppId != intent.controlPlaneAppId ||
      binding.runtimeApplicationId != intent.runtimeApplicationId ||
      binding.displayName != intent.displayName) {
    fail(ErrorCase::invalidBinding);
  }

  // 4-6: what the journal preserved, and whether it is still this intent.
  std::optional<RuntimeCLIProjectDeploymentResumeRecord> record =
      journal_.cliProjectDeploymentResumeRecord(binding.runtimeApplicationId);
  if (!record) return answer(Disposition::notFound);
  // Must precede the full match. That match would fail on the release task alone, and for an
  // active unpublished record the answer would then be intentChanged instead of notFound.
  if (isLegacyActiveTaskProjection(*record, intent)) return answer(Disposition::notFound);
  // Turns a mismatch into an answer. A record waiting to be resumed gives intentChanged, an active
  // unpublished one does so only if the caller lets it count, and every other action, such as
  // retryFresh, gives notFound. It reads the record by reference, at the time of the call.
  const auto changedOrNotFound = [&](bool activeUnpublishedCounts) {
    const Action action = record->action();
    const bool changed = action == Action::resume ||
                         (activeUnpublishedCounts && action == Action::resumeActiveUnpublished);
    return answer(changed ? Disposition::intentChanged : Disposition::notFound);
  };
  if (!matches(*record, intent, true)) return changedOrNotFound(true);

  // 7-8: the folder must still be the recorded source.
  RuntimePlanSourceEvidence evidence;
  // Whatever standard exception the validator throws is replaced by one fixed refusal, so its
  // details do not reach the caller.
  try {
    evidence = sourceValidator_.validateSource(record->plan(), directoryFileDescriptor);
  } catch (const std::exception&) {
    fail(ErrorCase::sourceValidationFailed);
  }
  // matches() has already made the two recorded digests equal, so this holds the folder's digest
  // against both. Here an active unpublished record gives notFound, unlike the mismatches before
  // and after.
  if (evidence.archiveDigest != record->plan().sourceSHA256 ||
      evidence.archiveDigest != intent.sourceSHA256) {
    return changedOrNotFound(false);
  }

  // 9-11: supplied values against stored values.
  SecretMaterial secrets;
  if (suppliedRequest) {
    secrets.supplied = RuntimeCLIProjectSecretRules::decodeSuppliedSecrets(
        *buildSecretEnvelope, suppliedRequest->buildSecrets, *runtimeSecretEnvelope,
        suppliedRequest->runtimeSecrets);
  }
  // Resolved for every action, so a store failure also stops the answer for an already published
  // deployment. These stored values, not the supplied ones, are what gets encoded and deployed
  // below.
  secrets.stored = secretStore_.resolve(record->plan().identity.runtimeApplicationId,
                                        record->plan().secrets);
  if (suppliedRequest &&
      !(RuntimeCLIProjectSecretRules::equalSecrets(secrets.supplied.build, secrets.stored.build) &&
        RuntimeCLIProjectSecretRules::equalSecrets(secrets.supplied.runtime,
                                                   secrets.stored.runtime))) {
    return changedOrNotFound(true);
  }

  // 12: act on the record.
  const auto validated = [&](RuntimeCLIProjectDeploymentResumeResultV1 result) {
    result.validate(request);
    return result;
  };
  // Answers from the record alone, without touching an executor. A record that claims to be
  // published but holds no deployment contradicts itself and is refused.
  if (record->action() == Action::finalizePublished) {
    if (auto* v1 = std::get_if<RuntimeCLIProjectDeploymentV1ResumeRecord>(&record->payload)) {
      if (!v1->publishedDeployment) fail(ErrorCase::invalidJournalEvidence);
      RuntimeCLIProjectDeploymentResumeResultV1 result = answer(Disposition::finalizePublishedV1);
      result.deploymentV1 = *v1->publishedDeployment;
      return validated(std::move(result));
    }
    const auto& v2 = std::get<RuntimeCLIProjectDeploymentV2ResumeRecord>(record->payload);
    if (!v2.publishedDeployment) fail(ErrorCase::invalidJournalEvidence);
    RuntimeCLIProjectDeploymentResumeResultV1 result = answer(Disposition::finalizePublishedV2);
    result.deploymentV2 = *v2.publishedDeployment;
    result.databaseAttachments = v2.plan.databaseAttachments;
    return validated(std::move(result));
  }
  if (record->action() == Action::retryFresh) {
    // The new record replaces the old one in place, so pointers into the payload are taken only
    // after this block. It must be in the plain resume state and still agree with the intent and
    // the checked folder, since the earlier checks were made on the record before it.
    record = journal_.rearmFailedCLIProjectDeployment(*record);
    if (record->action() != Action::resume || !matches(*record, intent, true) ||
        record->plan().sourceSHA256 != evidence.archiveDigest) {
      fail(ErrorCase::invalidJournalEvidence);
    }
  }

  auto encodedBuild = corvel::BuildSecretEnvelopeV1::encode(secrets.stored.build);
  auto encodedRuntime = corvel::RuntimeSecretEnvelopeV1::encode(secrets.stored.runtime);
  // Only the envelope member is moved out, so the metadata read below is intact. The move puts the
  // encoded bytes under the wipe in SecretMaterial.
  secrets.buildEnvelope = std::move(encodedBuild.envelope);
  secrets.runtimeEnvelope = std::move(encodedRuntime.envelope);
  const corvel::RuntimeSecretTransferMetadataV1 buildTransfer =
      corvel::secretTransferOf(encodedBuild.metadata);
  const corvel::RuntimeSecretTransferMetadataV1 runtimeTransfer =
      corvel::secretTransferOf(encodedRuntime.metadata);

  if (const auto* v1 = std::get_if<RuntimeCLIProjectDeploymentV1ResumeRecord>(&record->payload)) {
    // The plan hash is computed anew from the recorded plan rather than read from the record, so a
    // plan that no longer fits the recorded request hash shows up in the comparison below.
    const corvel::RuntimeDeployPlanV1Request deploy{.idempotencyKey = v1->idempotencyKey,
                                                    .plan = v1->plan,
                                                    .planHash = v1->plan.planHash(),
                                                    .buildSecrets = buildTransfer,
                                                    .runtimeSecrets = runtimeTransfer};
    // The recorded request must be exactly this one, or it is not the operation to continue.
    if (v1->operationId.size() > 128 ||
        corvel::RuntimeBeginDeploymentRequestV1::makeRequestHash(deploy.idempotencyKey,
                                                                 deploy.planHash) != v1->requestHash) {
      fail(ErrorCase::invalidJournalEvidence);
    }
    deploy.validate();
    RuntimeCLIProjectDeploymentResumeResultV1 result = answer(Disposition::resumedV1);
    // The V1 executor takes encoded envelopes. The spans point into `secrets`, which is wiped when
    // this function returns, so they are good only for the length of the call.
    result.deploymentV1 = v1Executor_.deploy(deploy, directoryFileDescriptor,
                                             secrets.buildEnvelope.bytes(),
                                             secrets.runtimeEnvelope.bytes());
    return validated(std::move(result));
  }

  const auto& v2 = std::get<RuntimeCLIProjectDeploymentV2ResumeRecord>(record->payload);
  // The record keeps no prepared artifact, without which such an activation is not its request.
  if (v2.activationMode == corvel::RuntimeDeployPlanV2ActivationMode::reusePreparedArtifact) {
    fail(ErrorCase::invalidJournalEvidence);
  }
  const corvel::RuntimeDeployPlanV2Request deploy{.idempotencyKey = v2.idempotencyKey,
                                                  .activationMode = v2.activationMode,
                                                  .plan = v2.plan,
                                                  .planHash = v2.plan.planHash(),
                                                  .buildSecrets = buildTransfer,
                                                  .runtimeSecrets = runtimeTransfer,
                                                  .preparedArtifactId = std::nullopt};
  // As with V1, the rebuilt request has to hash to the recorded value before anything is
  // submitted; here the request computes the hash itself.
  if (deploy.requestHash() != v2.requestHash) fail(ErrorCase::invalidJournalEvidence);
  RuntimeCLIProjectDeploymentResumeResultV1 result = answer(Disposition::resumedV2);
  // The V2 executor takes the decoded maps, so on this path the encoded envelopes serve only for
  // the transfer metadata in the request.
  result.deploymentV2 = v2Executor_.deploy(deploy, directoryFileDescriptor, secrets.stored.build,
                                           secrets.stored.runtime);
  result.databaseAttachments = v2.plan.databaseAttachments;
  return validated(std::move(result));
}

}  // namespace tavrin
