/*
 * Converts the evidence of a database-aware plan activation between typed records and JSON, checks
 * it against the plan it was gathered for, and builds the errors that report a stopped or refused
 * activation. The small records nest into one activation record, which is encoded to a
 * size-bounded byte blob and decoded from it again. Decoding checks shape only: agreement with the
 * plan, context or candidate is the job of the separate validate methods, which the decoders here
 * do not call. Mismatches those methods find in prepared attachments and writer handoffs become
 * executor or security errors, while unreadable blobs and drifted recovery state become journal
 * errors. Nothing here keeps state between calls.
 */
#include "agent/records/database_plan_activation_records.h"

#include <algorithm>
#include <set>

#include "agent/records/datastore_switch_records.h"
#include "agent/records/journal_error.h"
#include "agent/records/record_checks.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/url.h"

namespace tavrin {

using corvel::Json;
using corvel::optionalField;
using corvel::putField;
using corvel::putOptional;
using corvel::requireField;

// --- context ---

namespace {

// The identity both plan versions' execution contexts carry under the same keys.
template <class Context>
void putExecutionIdentity(Json& out, const Context& value) {
  // This assignment discards whatever the output held, so callers must run this helper before
  // adding their own keys, as both context encoders do.
  out = Json::object();
  putField(out, "operationId", value.operationId);
  putField(out, "idempotencyKey", value.idempotencyKey);
  putField(out, "plan", value.plan);
  putField(out, "planHash", value.planHash);
  putField(out, "generation", value.generation);
  putField(out, "runtimeInstanceId", value.runtimeInstanceId);
}

// The plan's type is taken from the context itself, so one body decodes either plan version. The
// key names must stay in step with putExecutionIdentity, or stored contexts stop reading back.
template <class Context>
void readExecutionIdentity(const Json& in, Context& value) {
  value.operationId = requireField<std::string>(in, "operationId");
  value.idempotencyKey = requireField<std::string>(in, "idempotencyKey");
  value.plan = requireField<decltype(Context::plan)>(in, "plan");
  value.planHash = requireField<std::string>(in, "planHash");
  value.generation = requireField<std::uint64_t>(in, "generation");
  value.runtimeInstanceId = requireField<std::string>(in, "runtimeInstanceId");
}

}  // namespace

// The shared identity goes first because that helper resets the object; the release id would be
// lost if it were written before.
void to_json(Json& out, const RuntimeDatabasePlanActivationContextV2& value) {
  putExecutionIdentity(out, value);
  putOptional(out, "previousReleaseId", value.previousReleaseId);
}

void from_json(const Json& in, RuntimeDatabasePlanActivationContextV2& value) {
  // A value that is not a JSON object is refused here, before any key is looked up.
  corvel::requireObject(in);
  readExecutionIdentity(in, value);
  value.previousReleaseId = optionalField<std::string>(in, "previousReleaseId");
}

// --- adapter records ---

void to_json(Json& out, const RuntimePlanAdapterResource& value) {
  out = Json::object();
  putField(out, "resourceId", value.resourceId);
  putField(out, "kind", value.kind);
  putField(out, "providerId", value.providerId);
}

void from_json(const Json& in, RuntimePlanAdapterResource& value) {
  value.resourceId = requireField<std::string>(in, "resourceId");
  value.kind = requireField<RuntimeOwnedResourceKind>(in, "kind");
  value.providerId = requireField<std::string>(in, "providerId");
}

void to_json(Json& out, const RuntimePlanBuildArtifact& value) {
  out = Json::object();
  putField(out, "reference", value.reference);
  putField(out, "ociDigest", value.ociDigest);
  putField(out, "resources", value.resources);
}

void from_json(const Json& in, RuntimePlanBuildArtifact& value) {
  value.reference = requireField<std::string>(in, "reference");
  value.ociDigest = requireField<std::string>(in, "ociDigest");
  value.resources = requireField<std::vector<RuntimePlanAdapterResource>>(in, "resources");
}

// Unlike the V2 context, this one carries the active release id as well as the previous one. Both
// are optional, so a context without either still encodes.
void to_json(Json& out, const RuntimePlanExecutionContext& value) {
  putExecutionIdentity(out, value);
  putOptional(out, "activeReleaseId", value.activeReleaseId);
  putOptional(out, "previousReleaseId", value.previousReleaseId);
}

void from_json(const Json& in, RuntimePlanExecutionContext& value) {
  readExecutionIdentity(in, value);
  value.activeReleaseId = optionalField<std::string>(in, "activeReleaseId");
  value.previousReleaseId = optionalField<std::string>(in, "previousReleaseId");
}

// --- connector records ---

void to_json(Json& out, const RuntimeDatabaseBindingManifestEntryV2& value) {
  out = Json::object();
  putField(out, "name", value.name);
  putField(out, "attachmentId", value.attachmentId);
  putField(out, "output", value.output);
  // The source is held as raw JSON and copied through unchanged, so its case name and payload are
  // not interpreted at this level.
  out["source"] = value.source;
}

void from_json(const Json& in, RuntimeDatabaseBindingManifestEntryV2& value) {
  value.name = requireField<std::string>(in, "name");
  value.attachmentId = requireField<std::string>(in, "attachmentId");
  value.output = requireField<corvel::RuntimeDatabaseBindingOutputV2>(in, "output");
  // A missing key and an explicit null are treated alike and get the "is required" message.
  // Testing for null first keeps that case apart from the shape error below, which a null would
  // otherwise trigger.
  auto source = in.find("source");
  if (source == in.end() || source->is_null()) {
    throw corvel::JsonDecodeError("source", "is required");
  }
  // The value source has exactly one key, its case name.
  if (!source->is_object() || source->size() != 1) {
    throw corvel::JsonDecodeError("source", "expected an object with one case");
  }
  // Only the one-case shape has been checked by now. Whether the case name is a known one is left
  // to whoever interprets the source.
  value.source = *source;
}

void to_json(Json& out, const RuntimeDatabaseBindingManifestV2& value) {
  out = Json::object();
  putField(out, "entries", value.entries);
}

void from_json(const Json& in, RuntimeDatabaseBindingManifestV2& value) {
  value.entries = requireField<std::vector<RuntimeDatabaseBindingManifestEntryV2>>(in, "entries");
}

void to_json(Json& out, const RuntimeDatabasePrivateDNSRecordV2& value) {
  out = Json::object();
  putField(out, "attachmentId", value.attachmentId);
  putField(out, "hostname", value.hostname);
  putField(out, "connectorIPv4", value.connectorIPv4);
}

void from_json(const Json& in, RuntimeDatabasePrivateDNSRecordV2& value) {
  value.attachmentId = requireField<std::string>(in, "attachmentId");
  value.hostname = requireField<std::string>(in, "hostname");
  value.connectorIPv4 = requireField<std::string>(in, "connectorIPv4");
}

// Parses a strict dotted quad by hand and accepts it only inside four address ranges. Nothing is
// normalised: spaces, signs, port suffixes, hex parts and shortened forms all return false, so an
// accepted string has a single reading.
bool isPrivateConnectorIPv4(std::string_view address) {
  int octets[4] = {};
  std::size_t part = 0;
  std::size_t start = 0;
  while (true) {
    // With no further dot, find returns npos and min turns that into the string's length, so the
    // last part is cut like the others.
    const std::size_t end = std::min(address.find('.', start), address.size());
    // This must come before the write to octets: in "10.0.0.1.5" the fifth part arrives with part
    // equal to 4 and would land past the end of the array.
    if (part == 4) return false;
    const std::string_view digits = address.substr(start, end - start);
    // Empty parts cover "", "10..0.1" and a trailing dot as in "10.0.0.". The three-digit cap also
    // keeps the value at 999 or less, so the sum below cannot overflow.
    if (digits.empty() || digits.size() > 3) return false;
    // Some parsers read a leading zero as octal, so "010" could mean 8 or 10. A lone "0" is still
    // allowed.
    if (digits.size() > 1 && digits.front() == '0') return false;
    int value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    octets[part++] = value;
    // The end is tested after the part is stored, so the last octet counts; moving on without this
    // test would look for another part after it.
    if (end == address.size()) break;
    start = end + 1;
  }
  // Too few parts end the loop normally, so "10.0.1" is caught here with part equal to 3.
  if (part != 4) return false;
  const int first = octets[0];
  const int second = octets[1];
  return first == 10 || (first == 172 && second >= 16 && second <= 31) ||
         (first == 192 && second == 168) || (first == 198 && (second == 18 || second == 19));
}

// --- errors ---

namespace {

using corvel::RuntimeAgentErrorCode;
namespace agentErrors = corvel::RuntimeAgentErrors;

// Shared by the three pending errors, whose remedy is to resume the existing operation. The
// failed-activation error advises a new deployment instead and must not use this text.
constexpr std::string_view kRetrySameDeployment =
    "Retry the same deployment to resume its existing operation.";

// Joins with a bare comma, so {"a", "b"} gives "a,b" and an empty list gives an empty string. The
// caller prints "none" in that last case rather than leaving a gap in the message.
std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& value : values) {
    if (!out.empty()) out += ',';
    out += value;
  }
  return out;
}

std::string_view boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// The factories below return braced pairs that are converted through this constructor. The case is
// kept next to the domain error because several cases share one error code and could not be told
// apart by the code alone.
RuntimeDatabasePlanExecutorV2Error::RuntimeDatabasePlanExecutorV2Error(Case errorCase,
                                                                       corvel::DomainError error)
    : corvel::DomainError(std::move(error)), case_(errorCase) {}

// Both match flags are always spelled out, even when true, so a rejection caused only by a digest
// or activation mode mismatch can be recognised when the violation list reads "none".
RuntimeDatabasePlanExecutorV2Error RuntimeDatabasePlanExecutorV2Error::artifactInspectionRejected(
    std::string status, std::vector<std::string> violationCodes, bool digestMatches,
    bool activationModeMatches) {
  // The list was taken by value, so sorting leaves the caller's copy alone. It makes the message
  // the same whatever order the inspector reported the codes in.
  std::sort(violationCodes.begin(), violationCodes.end());
  std::string reason = "Artifact inspection status '" + status + "'; violation codes: " +
                       (violationCodes.empty() ? std::string("none") : joined(violationCodes)) +
                       "; digest_match: " + std::string(boolText(digestMatches)) +
                       "; activation_mode_match: " + std::string(boolText(activationModeMatches)) +
                       ".";
  return {Case::artifactInspectionRejected,
          agentErrors::nsError(RuntimeAgentErrorCode::imageRejected,
                               "The database-aware runtime artifact failed security inspection.",
                               std::move(reason),
                               "Correct the reported image policy violation before retrying.")};
}

RuntimeDatabasePlanExecutorV2Error RuntimeDatabasePlanExecutorV2Error::activationFailed(
    std::string stage) {
  // The view points into the by-value parameter, which lives until the function returns, and the
  // text is copied into the message before then.
  std::string_view shown = stage;
  // The stage may arrive with or without the failed-checkpoint prefix. Stripping it means both
  // forms name the plain checkpoint, since the sentence already says the activation stopped there.
  if (shown.starts_with(kDatabasePlanFailedCheckpointPrefix)) {
    shown.remove_prefix(kDatabasePlanFailedCheckpointPrefix.size());
  }
  return {Case::activationFailed,
          agentErrors::nsError(
              RuntimeAgentErrorCode::deploymentUnavailable,
              "The database-aware release attempt did not complete.",
              "The preserved activation stopped after checkpoint '" + std::string(shown) + "'.",
              "Correct the source or configuration and deploy again, or use Tavrin\u2019s "
              "Redeploy action for a fresh attempt.")};
}

// Here the release is already active and only the acknowledgement is outstanding, so the advice is
// to retry the same deployment. The operation id is quoted so that the pending work can be found.
RuntimeDatabasePlanExecutorV2Error
RuntimeDatabasePlanExecutorV2Error::activationAcknowledgementPending(std::string operationId) {
  return {Case::activationAcknowledgementPending,
          agentErrors::nsError(
              RuntimeAgentErrorCode::reconciliationFailed,
              "The release is active locally, but its database activation "
              "acknowledgement is pending.",
              "Activation operation '" + operationId + "' must be acknowledged idempotently.",
              std::string(kRetrySameDeployment))};
}

// Shares its error code with the acknowledgement and revocation cases. What sets it apart is that
// the previous SQLite writer has to be restored before the release can be tried again.
RuntimeDatabasePlanExecutorV2Error RuntimeDatabasePlanExecutorV2Error::compensationPending(
    std::string operationId) {
  return {Case::compensationPending,
          agentErrors::nsError(RuntimeAgentErrorCode::reconciliationFailed,
                               "Tavrin must finish restoring the previous SQLite writer before "
                               "retrying the release.",
                               "Activation operation '" + operationId +
                                   "' has a durable SQLite compensation checkpoint.",
                               std::string(kRetrySameDeployment))};
}

// The new release is already serving in this case; what remains is withdrawing replaced
// credentials, so the message must not suggest that the release itself failed.
RuntimeDatabasePlanExecutorV2Error RuntimeDatabasePlanExecutorV2Error::revocationPending(
    std::string operationId) {
  return {Case::revocationPending,
          agentErrors::nsError(RuntimeAgentErrorCode::reconciliationFailed,
                               "The release is active, but replacement database credentials "
                               "still need revocation.",
                               "Activation operation '" + operationId +
                                   "' must finish credential revocation idempotently.",
                               std::string(kRetrySameDeployment))};
}

// The validate methods for replaced bindings, prepared attachments and writer handoffs throw this
// for a mismatch. It gives no detail, so a debugger or log has to show which rule was broken.
RuntimeDatabasePlanExecutorV2Error RuntimeDatabasePlanExecutorV2Error::invalidRequest() {
  return {Case::invalidRequest,
          agentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                               "Tavrin rejected an invalid database-aware deployment request.")};
}

RuntimeDatabasePlanExecutorV2Error
RuntimeDatabasePlanExecutorV2Error::sourceDescriptorUnexpected() {
  return {Case::sourceDescriptorUnexpected,
          agentErrors::nsError(RuntimeAgentErrorCode::buildContextRejected,
                               "Tavrin refused source bytes for a configuration-only activation.")};
}

RuntimeDatabaseSecurityV2Error::RuntimeDatabaseSecurityV2Error(Case errorCase,
                                                               corvel::DomainError error)
    : corvel::DomainError(std::move(error)), case_(errorCase) {}

// Raised by the private DNS checks when a record's hostname differs from the attachment's or its
// connector address is outside the accepted ranges.
RuntimeDatabaseSecurityV2Error RuntimeDatabaseSecurityV2Error::invalidAddress() {
  return {Case::invalidAddress,
          agentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                               "Tavrin rejected a restricted database network destination.")};
}

RuntimeDatabaseSecurityV2Error RuntimeDatabaseSecurityV2Error::invalidIdentity() {
  return {Case::invalidIdentity,
          agentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                               "Tavrin rejected an invalid database runtime identity.")};
}

// --- step evidence ---

void to_json(Json& out, const RuntimeDatabasePlanArtifactV2& value) {
  out = Json::object();
  putField(out, "artifact", value.artifact);
  putField(out, "inspection", value.inspection);
  putField(out, "reusedActiveArtifact", value.reusedActiveArtifact);
  putOptional(out, "ownershipContext", value.ownershipContext);
}

// The ownership context is optional here, while the artifact, its inspection summary and the reuse
// flag are required: an artifact without its inspection result does not decode.
void from_json(const Json& in, RuntimeDatabasePlanArtifactV2& value) {
  value.artifact = requireField<RuntimePlanBuildArtifact>(in, "artifact");
  value.inspection = requireField<corvel::RuntimeInspectionSummaryV1>(in, "inspection");
  value.reusedActiveArtifact = requireField<bool>(in, "reusedActiveArtifact");
  value.ownershipContext = optionalField<RuntimePlanExecutionContext>(in, "ownershipContext");
}

// Gives the sort key for replaced bindings: database "db1" with attachment "a1" becomes "db1:a1".
// The prepared-attachments check requires these keys in strictly rising order, so changing the
// format changes which stored lists are valid.
std::string RuntimeDatabaseReplacedBindingV2::key() const {
  return databaseId + ":" + attachmentId;
}

namespace {

// Returns a pointer into the plan's own list, or null when the id is absent. It is valid only
// while that plan lives and its attachment list is unchanged.
const corvel::RuntimeDatabaseAttachmentV2* planAttachment(const corvel::RuntimePlanV2& plan,
                                                          const std::string& attachmentId) {
  for (const auto& attachment : plan.databaseAttachments) {
    if (attachment.attachmentId == attachmentId) return &attachment;
  }
  return nullptr;
}

}  // namespace

// Checks one replaced binding against the new plan: a detached one must be gone from it, and any
// other must still be there in a newer form.
void RuntimeDatabaseReplacedBindingV2::validate(const corvel::RuntimePlanV2& plan) const {
  auto invalid = [] { return RuntimeDatabasePlanExecutorV2Error::invalidRequest(); };
  if (!isBoundedIdentifier(databaseId) || !isBoundedIdentifier(attachmentId)) throw invalid();
  // Zero is not accepted as an earlier revision or generation, so a record whose counters were
  // never filled in is refused.
  if (previousAttachmentRevision == 0 || previousCredentialGeneration == 0) throw invalid();
  const corvel::RuntimeDatabaseAttachmentV2* attachment = planAttachment(plan, attachmentId);
  if (disposition == RuntimeDatabaseReplacedBindingDispositionV2::detached) {
    // Detached means the new plan no longer holds the attachment. There is then nothing to compare
    // kind, mode or counters with, hence the early return.
    if (attachment != nullptr) throw invalid();
    return;
  }
  // The attachment must keep its database, kind and mode, and neither counter may go backwards. A
  // gain in one does not make up for a loss in the other: from revision 3, generation 2, a plan
  // with 4 and 1 is refused.
  if (attachment == nullptr || attachment->databaseId != databaseId || attachment->kind != kind ||
      attachment->mode != mode || attachment->revision < previousAttachmentRevision ||
      attachment->credentialGeneration < previousCredentialGeneration) {
    throw invalid();
  }
  // With neither counter lower, at least one must have risen, otherwise nothing was replaced. From
  // revision 3, generation 2, both (4, 2) and (3, 3) pass, but (3, 2) is refused.
  if (attachment->revision == previousAttachmentRevision &&
      attachment->credentialGeneration == previousCredentialGeneration) {
    throw invalid();
  }
}

void to_json(Json& out, const RuntimeDatabaseReplacedBindingV2& value) {
  out = Json::object();
  putField(out, "databaseId", value.databaseId);
  putField(out, "attachmentId", value.attachmentId);
  putField(out, "previousAttachmentRevision", value.previousAttachmentRevision);
  putField(out, "previousCredentialGeneration", value.previousCredentialGeneration);
  putField(out, "kind", value.kind);
  putField(out, "mode", value.mode);
  putField(out, "disposition", value.disposition);
}

void from_json(const Json& in, RuntimeDatabaseReplacedBindingV2& value) {
  value.databaseId = requireField<std::string>(in, "databaseId");
  value.attachmentId = requireField<std::string>(in, "attachmentId");
  value.previousAttachmentRevision = requireField<std::uint64_t>(in, "previousAttachmentRevision");
  value.previousCredentialGeneration =
      requireField<std::uint64_t>(in, "previousCredentialGeneration");
  value.kind = requireField<corvel::RuntimeDatabaseKindV2>(in, "kind");
  value.mode = requireField<corvel::RuntimeDatabaseModeV2>(in, "mode");
  value.disposition = requireField<RuntimeDatabaseReplacedBindingDispositionV2>(in, "disposition");
}

// The plan is the reference throughout: ids, environment names and DNS records must match what it
// implies exactly, with nothing missing and nothing extra. The set comparisons come first, so the
// later per-record checks work on lists already known to line up.
void RuntimeDatabasePlanPreparedAttachmentsV2::validate(const corvel::RuntimePlanV2& plan) const {
  auto invalid = [] { return RuntimeDatabasePlanExecutorV2Error::invalidRequest(); };

  // These lists collect what the plan implies: one id per attachment, one name per environment
  // binding, and the ids of Postgres attachments, which are the ones that need private DNS.
  std::vector<std::string> planIds;
  std::vector<std::string> planNames;
  std::vector<std::string> postgresIds;
  for (const auto& attachment : plan.databaseAttachments) {
    planIds.push_back(attachment.attachmentId);
    for (const auto& binding : attachment.environment) planNames.push_back(binding.name);
    if (attachment.kind == corvel::RuntimeDatabaseKindV2::postgres) {
      postgresIds.push_back(attachment.attachmentId);
    }
  }
  std::sort(planIds.begin(), planIds.end());
  // Only the plan's ids were sorted, so the stored list must already be in ascending order. For
  // plan ids b, a the record has to hold a, b; the same ids as b, a are refused.
  if (attachmentIds != planIds) throw invalid();
  // The list is sorted once the comparison above has passed, so equal ids sit side by side. This
  // also refuses a plan that repeats an attachment id, which the comparison would let through.
  if (std::adjacent_find(attachmentIds.begin(), attachmentIds.end()) != attachmentIds.end()) {
    throw invalid();
  }

  // Duplicates are kept on both sides: a name bound twice must appear twice.
  std::vector<std::string> manifestNames;
  for (const auto& entry : bindingManifest.entries) {
    // The stored record must read back: a value source is one case object.
    if (!entry.source.is_object() || entry.source.size() != 1) throw invalid();
    manifestNames.push_back(entry.name);
  }
  // Both sides are sorted because manifest order carries no meaning here. Entries B, A match plan
  // names A, B, while A, A does not match a single A.
  std::sort(manifestNames.begin(), manifestNames.end());
  std::sort(planNames.begin(), planNames.end());
  if (manifestNames != planNames) throw invalid();

  std::vector<std::string> dnsIds;
  for (const auto& record : privateDNS) dnsIds.push_back(record.attachmentId);
  std::sort(dnsIds.begin(), dnsIds.end());
  std::sort(postgresIds.begin(), postgresIds.end());
  // Each Postgres attachment needs exactly one DNS record and no other attachment may have one.
  // Record order is free, since a sorted copy of the ids is compared.
  if (dnsIds != postgresIds) throw invalid();

  // Strictly less-than enforces the order and rules out duplicates in a single pass. Starting at 1
  // lets empty and one-element lists through without a special case.
  for (std::size_t index = 1; index < replacedBindings.size(); ++index) {
    if (!(replacedBindings[index - 1].key() < replacedBindings[index].key())) throw invalid();
  }
  for (const auto& binding : replacedBindings) binding.validate(plan);

  // By now each record's id is known to belong to a Postgres attachment, so this loop is left with
  // the hostname and the connector address.
  for (const auto& record : privateDNS) {
    const corvel::RuntimeDatabaseAttachmentV2* attachment =
        planAttachment(plan, record.attachmentId);
    if (attachment == nullptr) throw invalid();
    attachment->validate();
    // External attachments are reached by their external hostname, every other mode by the private
    // one. The reference avoids copying and stays valid because it points into the plan.
    const std::optional<std::string>& expectedHost =
        attachment->mode == corvel::RuntimeDatabaseModeV2::external ? attachment->externalHostname
                                                                    : attachment->privateHostname;
    // An unset hostname counts as a mismatch. The comparison is byte for byte, so a difference in
    // letter case or a trailing dot is enough to refuse the record.
    if (!expectedHost || *expectedHost != record.hostname) {
      throw RuntimeDatabaseSecurityV2Error::invalidAddress();
    }
    // The address is tested only after the hostname matches, and both failures raise the same
    // security error, so the caller cannot tell them apart by case.
    if (!isPrivateConnectorIPv4(record.connectorIPv4)) {
      throw RuntimeDatabaseSecurityV2Error::invalidAddress();
    }
  }
}

void to_json(Json& out, const RuntimeDatabasePlanPreparedAttachmentsV2& value) {
  out = Json::object();
  putField(out, "attachmentIds", value.attachmentIds);
  putField(out, "bindingManifest", value.bindingManifest);
  putField(out, "privateDNS", value.privateDNS);
  putField(out, "resources", value.resources);
  putField(out, "replacedBindings", value.replacedBindings);
}

// Each nested list is required, so a plan with nothing to replace must still store an empty array
// rather than leave the key out.
void from_json(const Json& in, RuntimeDatabasePlanPreparedAttachmentsV2& value) {
  value.attachmentIds = requireField<std::vector<std::string>>(in, "attachmentIds");
  value.bindingManifest = requireField<RuntimeDatabaseBindingManifestV2>(in, "bindingManifest");
  value.privateDNS = requireField<std::vector<RuntimeDatabasePrivateDNSRecordV2>>(in, "privateDNS");
  value.resources = requireField<std::vector<RuntimePlanAdapterResource>>(in, "resources");
  value.replacedBindings =
      requireField<std::vector<RuntimeDatabaseReplacedBindingV2>>(in, "replacedBindings");
}

void to_json(Json& out, const RuntimeDatabasePlanCandidateV2& value) {
  out = Json::object();
  putField(out, "runtimeInstanceId", value.runtimeInstanceId);
  putField(out, "providerInstanceId", value.providerInstanceId);
  putField(out, "localURL", value.localURL);
  putField(out, "resources", value.resources);
}

void from_json(const Json& in, RuntimeDatabasePlanCandidateV2& value) {
  value.runtimeInstanceId = requireField<std::string>(in, "runtimeInstanceId");
  value.providerInstanceId = requireField<std::string>(in, "providerInstanceId");
  value.localURL = requireField<std::string>(in, "localURL");
  // The URL is parsed only to refuse bad text while decoding. The parsed form is dropped and the
  // original string kept, so encoding it again gives the same text.
  if (!corvel::parseUrl(value.localURL)) {
    throw corvel::JsonDecodeError("localURL", "expected an absolute URL");
  }
  value.resources = requireField<std::vector<RuntimePlanAdapterResource>>(in, "resources");
}

void to_json(Json& out, const RuntimeDatabasePlanRouteV2& value) {
  out = Json::object();
  putField(out, "routeBindingId", value.routeBindingId);
  putField(out, "resources", value.resources);
}

void from_json(const Json& in, RuntimeDatabasePlanRouteV2& value) {
  value.routeBindingId = requireField<std::string>(in, "routeBindingId");
  value.resources = requireField<std::vector<RuntimePlanAdapterResource>>(in, "resources");
}

// Ties a SQLite writer handoff to three things at once: the attachment in the plan, the
// activation's generation and runtime instance, and the candidate that is to take over writing.
void RuntimeDatabaseSQLiteWriterHandoffV2::validate(
    const RuntimeDatabasePlanActivationContextV2& context,
    const RuntimeDatabasePlanCandidateV2& candidate) const {
  auto invalid = [] { return RuntimeDatabasePlanExecutorV2Error::invalidRequest(); };
  const corvel::RuntimeDatabaseAttachmentV2* attachment =
      planAttachment(context.plan, attachmentId);
  if (attachment == nullptr) throw invalid();
  // A handoff makes sense only for a managed SQLite attachment; other kinds and modes are refused
  // even when all their ids match.
  if (attachment->kind != corvel::RuntimeDatabaseKindV2::sqlite ||
      attachment->mode != corvel::RuntimeDatabaseModeV2::managed) {
    throw invalid();
  }
  if (attachment->databaseId != databaseId) throw invalid();
  // Exact equality is required, unlike the replaced-binding check, which accepts higher numbers:
  // the handoff describes the attachment in this very plan, not an earlier one.
  if (attachment->revision != attachmentRevision ||
      attachment->credentialGeneration != credentialGeneration) {
    throw invalid();
  }
  // A plan attachment without a SQLite path is refused as well, so the path is never compared
  // against an unset value.
  if (!attachment->sqlitePath || *attachment->sqlitePath != sqlitePath) throw invalid();
  if (databaseGeneration == 0) throw invalid();
  // The database generation only has to be non-zero, whereas the runtime generation must equal the
  // one this activation runs under, so a handoff from another generation cannot be applied.
  if (runtimeGeneration != context.generation) throw invalid();
  if (!isBoundedIdentifier(volumeName) || !isBoundedIdentifier(leaseToken)) throw invalid();
  if (candidate.runtimeInstanceId != candidateRuntimeInstanceId ||
      candidate.providerInstanceId != candidateProviderInstanceId) {
    throw invalid();
  }
  // The handoff was matched with the candidate just above; this links the candidate to the
  // context, so all three name the same runtime instance.
  if (candidate.runtimeInstanceId != context.runtimeInstanceId) throw invalid();
  // Each detail of the previous writer is checked on its own when set. Whether the four belong
  // together is decided at the end.
  if (previousRuntimeInstanceId && !isBoundedIdentifier(*previousRuntimeInstanceId)) {
    throw invalid();
  }
  if (previousProviderInstanceId && !isBoundedIdentifier(*previousProviderInstanceId)) {
    throw invalid();
  }
  if (previousGeneration && *previousGeneration == 0) throw invalid();
  if (previousLeaseToken && !isBoundedIdentifier(*previousLeaseToken)) throw invalid();
  // The previous writer is either fully described or absent, as with a first deployment. A sum of
  // 4 or 0 passes; an instance id without its lease token gives some number from 1 to 3 and is
  // refused.
  const int present = int(previousRuntimeInstanceId.has_value()) +
                      int(previousProviderInstanceId.has_value()) +
                      int(previousGeneration.has_value()) + int(previousLeaseToken.has_value());
  if (present != 0 && present != 4) throw invalid();
}

void to_json(Json& out, const RuntimeDatabaseSQLiteWriterHandoffV2& value) {
  out = Json::object();
  putField(out, "databaseId", value.databaseId);
  putField(out, "attachmentId", value.attachmentId);
  putField(out, "attachmentRevision", value.attachmentRevision);
  putField(out, "credentialGeneration", value.credentialGeneration);
  putField(out, "databaseGeneration", value.databaseGeneration);
  putField(out, "runtimeGeneration", value.runtimeGeneration);
  putField(out, "volumeName", value.volumeName);
  putField(out, "sqlitePath", value.sqlitePath);
  putField(out, "leaseToken", value.leaseToken);
  // The rest of the record is written by a helper paired with readWriterHandover in the decoder.
  // It has to follow the reset at the top, which would wipe its keys, and the two helpers must
  // change together.
  putWriterHandover(out, value);
}

void from_json(const Json& in, RuntimeDatabaseSQLiteWriterHandoffV2& value) {
  value.databaseId = requireField<std::string>(in, "databaseId");
  value.attachmentId = requireField<std::string>(in, "attachmentId");
  value.attachmentRevision = requireField<std::uint64_t>(in, "attachmentRevision");
  value.credentialGeneration = requireField<std::uint64_t>(in, "credentialGeneration");
  value.databaseGeneration = requireField<std::uint64_t>(in, "databaseGeneration");
  value.runtimeGeneration = requireField<std::uint64_t>(in, "runtimeGeneration");
  value.volumeName = requireField<std::string>(in, "volumeName");
  value.sqlitePath = requireField<std::string>(in, "sqlitePath");
  value.leaseToken = requireField<std::string>(in, "leaseToken");
  readWriterHandover(in, value);
}

// --- the activation record ---

void to_json(Json& out, const RuntimeDatabasePlanActivationRecordV2& value) {
  out = Json::object();
  putField(out, "operationId", value.operationId);
  putField(out, "state", value.state);
  putField(out, "checkpoint", value.checkpoint);
  putField(out, "context", value.context);
  // Evidence from the individual steps is optional, so the record can be stored before a step has
  // produced any.
  putOptional(out, "artifact", value.artifact);
  putOptional(out, "prepared", value.prepared);
  putOptional(out, "candidate", value.candidate);
  putOptional(out, "sqliteWriterHandoffs", value.sqliteWriterHandoffs);
  // The SQLite progress flags are optional booleans with three states: unset, false and true. Code
  // that reads them must not confuse an unset flag with a recorded false.
  putOptional(out, "sqlitePreviousWritersQuiesced", value.sqlitePreviousWritersQuiesced);
  putOptional(out, "sqliteWriterLeasesCommitted", value.sqliteWriterLeasesCommitted);
  putOptional(out, "sqliteCandidateWritersActivated", value.sqliteCandidateWritersActivated);
  putOptional(out, "sqliteCompensationRequired", value.sqliteCompensationRequired);
  putOptional(out, "route", value.route);
  putField(out, "observedPersisted", value.observedPersisted);
  putField(out, "replacedBindingsRevoked", value.replacedBindingsRevoked);
}

// The operation state, checkpoint, context and the two closing flags are required, so a record
// lacking any of them fails to decode instead of taking a default.
void from_json(const Json& in, RuntimeDatabasePlanActivationRecordV2& value) {
  value.operationId = requireField<std::string>(in, "operationId");
  value.state = requireField<corvel::RuntimeOperationStateV1>(in, "state");
  value.checkpoint = requireField<std::string>(in, "checkpoint");
  value.context = requireField<RuntimeDatabasePlanActivationContextV2>(in, "context");
  value.artifact = optionalField<RuntimeDatabasePlanArtifactV2>(in, "artifact");
  value.prepared = optionalField<RuntimeDatabasePlanPreparedAttachmentsV2>(in, "prepared");
  value.candidate = optionalField<RuntimeDatabasePlanCandidateV2>(in, "candidate");
  value.sqliteWriterHandoffs =
      optionalField<std::vector<RuntimeDatabaseSQLiteWriterHandoffV2>>(in, "sqliteWriterHandoffs");
  value.sqlitePreviousWritersQuiesced = optionalField<bool>(in, "sqlitePreviousWritersQuiesced");
  value.sqliteWriterLeasesCommitted = optionalField<bool>(in, "sqliteWriterLeasesCommitted");
  value.sqliteCandidateWritersActivated =
      optionalField<bool>(in, "sqliteCandidateWritersActivated");
  value.sqliteCompensationRequired = optionalField<bool>(in, "sqliteCompensationRequired");
  value.route = optionalField<RuntimeDatabasePlanRouteV2>(in, "route");
  value.observedPersisted = requireField<bool>(in, "observedPersisted");
  value.replacedBindingsRevoked = requireField<bool>(in, "replacedBindingsRevoked");
}

// The size limit is applied on writing as well as reading, so an oversized record fails here,
// before it can be stored in a form the decoder would refuse. A blob of exactly the maximum size
// passes on both sides.
std::vector<std::uint8_t> encodeDatabasePlanActivationV2(
    const RuntimeDatabasePlanActivationRecordV2& record) {
  // nlohmann objects keep their keys sorted and never escape "/".
  const std::string text = corvel::encodeJson(record).dump();
  if (text.empty() || text.size() > kDatabasePlanActivationRecordMaximumBytes) {
    throw RuntimeJournalError::boundExceeded("database_plan_activation_record");
  }
  // The two iterators select the vector's range constructor, which copies each character into one
  // byte; they are not taken as a list of two elements.
  return {text.begin(), text.end()};
}

RuntimeDatabasePlanActivationRecordV2 decodeDatabasePlanActivationV2(
    const std::vector<std::uint8_t>& blob) {
  auto inconsistent = [] {
    return RuntimeJournalError::corruptDatabase("database-plan activation record is inconsistent");
  };
  // The size is tested before parsing, so an oversized blob is refused without spending time or
  // memory on its JSON.
  if (blob.empty() || blob.size() > kDatabasePlanActivationRecordMaximumBytes) {
    throw inconsistent();
  }
  try {
    // The bytes are viewed as text without a copy. The blob outlives the call, and the decoded
    // record is returned by value.
    return corvel::corvelDecode<RuntimeDatabasePlanActivationRecordV2>(
        std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
  } catch (const std::exception&) {
    // Whatever the decoder refused (JSON, keys, types, text), the stored record is unreadable.
    throw inconsistent();
  }
}

// --- recovery candidate ---

void RuntimeDatabaseDesiredStateRecoveryCandidateV2::validate() const {
  // Every mismatch found directly in this method is reported as a corrupt database with the same
  // text, since stored evidence that disagrees with itself cannot serve as a base for recovery.
  auto drifted = [] {
    return RuntimeJournalError::corruptDatabase("active V2 attachment evidence drifted");
  };
  context.plan.validate();
  // The hash is computed afresh from the plan and compared with the stored one, so a plan or hash
  // that changed on its own is noticed before the databases are examined.
  if (context.plan.planHash() != context.planHash) throw drifted();
  // The set removes repeats and sorts. Attachments on db-b, db-a and db-b give db-a, db-b, so
  // exactly two statuses are expected, in that order.
  std::set<std::string> databaseIds;
  for (const auto& attachment : context.plan.databaseAttachments) {
    databaseIds.insert(attachment.databaseId);
  }
  // Equal sizes are also what keeps the iterator below within the set, because it advances once
  // per status. This check must stay ahead of the loop.
  if (databases.size() != databaseIds.size()) throw drifted();
  auto expectedId = databaseIds.begin();
  for (const corvel::RuntimeDatabaseStatusV2& status : databases) {
    // Comparing position by position catches a missing, foreign, repeated or misplaced status at
    // once, as the expected ids are unique and ascending.
    if (status.database.databaseId != *expectedId++) throw drifted();
    // Several attachments may share one database, so the search goes on after the first match:
    // each of them must agree with the status on kind and mode.
    for (const auto& attachment : context.plan.databaseAttachments) {
      if (attachment.databaseId == status.database.databaseId &&
          (attachment.kind != status.database.kind || attachment.mode != status.database.mode)) {
        throw drifted();
      }
    }
  }
}

}  // namespace tavrin
