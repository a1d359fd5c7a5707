/*
 * Converts operation requests and results to and from JSON, computes the hash that ties a mutating
 * request to its idempotency key, and checks requests. Decoding and checking are separate steps:
 * from_json settles that the keys are there with the right types, and validate() then judges the
 * values, so a decoded request still has to be validated before it is acted on. A sender fills in
 * the members, calls the matching static makeRequestHash and stores the answer in requestHash;
 * validate() calls the same function and compares. Preview is bound by its plan hash alone, and
 * the two queries carry no hash. The functions share no state.
 */
#include "shared/plan/operation_requests.h"

#include "shared/foundation/domain_tags.h"
#include "shared/foundation/url.h"
#include "shared/plan/request_hashing.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using RuntimeOperationRequestHashV1::isIdentifier;

// Each request reports every failed check under one field naming the request, so the caller
// learns that the request is invalid, not which member made it so.
void require(bool condition, const char* field) {
  // The first failed check leaves validate() by exception, so later checks do not run. The
  // validators rely on this: they put the identifier checks before the hash, and makeRequestHash
  // is then reached only with members that have already passed.
  if (!condition) throw RuntimePlanValidationError(field);
}

// Absent and empty are different: nullopt passes, while a present empty string goes to
// isIdentifier and is refused. A caller with nothing to name must therefore leave the member unset
// rather than send "".
bool isAbsentOrIdentifier(const std::optional<std::string>& value) {
  return !value || isIdentifier(*value);
}

// Stricter than requireURLText, which only asks that the text parses. The length is tested first,
// so oversized text is never parsed, and the limit is inclusive: 2048 bytes pass and 2049 fail.
// The size counts bytes of the text as written, including scheme and host.
bool isPublicURL(const std::string& text) {
  if (text.size() > RuntimePublicationLinkRequestV1::maximumPublicURLBytes) return false;
  auto url = parseUrl(text);
  // Text that does not parse is an ordinary "no" here, so validate() reports it under its own
  // field name like any other failed check.
  if (!url) return false;
  // The scheme as written: "HTTPS" is not "https" to the agent that recomputes the hash.
  if (url->writtenScheme != "https" && url->writtenScheme != "http") return false;
  return !url->host.empty() && !url->user && !url->password && !url->query && !url->fragment;
}

// A URL travels as its text, which only has to parse; it is kept as written so that the hash
// over it comes out the same on both sides.
std::string requireURLText(const Json& in, std::string_view key) {
  // The parsed form is used only for the test and then dropped; returning text rebuilt from it
  // could change bytes the request hash covers. Failure is a JsonDecodeError naming the key, so a
  // malformed URL is refused while decoding, before validate() is reached. A URL that parses but
  // breaks the rules of isPublicURL gets through here and fails there.
  auto text = requireField<std::string>(in, key);
  if (!parseUrl(text)) throw JsonDecodeError(std::string(key), "expected an absolute URL");
  return text;
}

}  // namespace

namespace RuntimeOperationBlockers {
// Builds owned strings from the constants on each call, so the returned blocker can be stored or
// moved without regard to where the constants live.
RuntimeDeploymentCapabilityBlocker dockerSideEffectsNotIntegrated() {
  return {.code = std::string(dockerSideEffectsNotIntegratedCode),
          .message = std::string(dockerSideEffectsNotIntegratedMessage)};
}
}  // namespace RuntimeOperationBlockers

// Preview.

void RuntimePlanPreviewRequestV1::validate() const {
  // planHash() validates the plan first and throws its error unchanged.
  require(planHash == plan.planHash(), "preview.plan_hash");
}

void to_json(Json& out, const RuntimePlanPreviewRequestV1& value) {
  putField(out, "plan", value.plan);
  putField(out, "plan_hash", value.planHash);
}

// Decoding does not compare the hash with the plan; a mismatched pair reads back without error
// until validate() is called.
void from_json(const Json& in, RuntimePlanPreviewRequestV1& value) {
  value.plan = requireField<RuntimePlanV1>(in, "plan");
  value.planHash = requireField<std::string>(in, "plan_hash");
}

void to_json(Json& out, const RuntimePlanPreviewResultV1& value) {
  putField(out, "plan_hash", value.planHash);
  putField(out, "accepted", value.accepted);
  putField(out, "next_generation", value.nextGeneration);
  // An absent release leaves its key out of the object instead of writing null. The blockers below
  // are written with putField and so appear even when the list is empty.
  putOptional(out, "active_release_id", value.activeReleaseId);
  putOptional(out, "previous_release_id", value.previousReleaseId);
  putField(out, "docker_side_effects_available", value.dockerSideEffectsAvailable);
  putField(out, "blockers", value.blockers);
}

void from_json(const Json& in, RuntimePlanPreviewResultV1& value) {
  // Mirrors the encoder: a member written with putField is required here and one written with
  // putOptional may be missing. Changing one side alone breaks the round trip.
  value.planHash = requireField<std::string>(in, "plan_hash");
  value.accepted = requireField<bool>(in, "accepted");
  value.nextGeneration = requireField<std::uint64_t>(in, "next_generation");
  value.activeReleaseId = optionalField<std::string>(in, "active_release_id");
  value.previousReleaseId = optionalField<std::string>(in, "previous_release_id");
  value.dockerSideEffectsAvailable = requireField<bool>(in, "docker_side_effects_available");
  // An empty list is accepted but a missing key is an error, so a reader can tell "no blockers"
  // from an incomplete answer.
  value.blockers = requireField<std::vector<RuntimeDeploymentCapabilityBlocker>>(in, "blockers");
}

// Begin deployment.

std::string RuntimeBeginDeploymentRequestV1::makeRequestHash(const std::string& idempotencyKey,
                                                             const std::string& planHash) {
  // The domain tag is hashed along with the material, so equal material under another operation's
  // tag gives another hash. Changing the tag or a material member changes the hashes of all begin
  // requests, and both sides have to agree on them.
  return RuntimeOperationRequestHashV1::hash(
      encodeJson(DeploymentHashMaterial{.idempotencyKey = idempotencyKey, .planHash = planHash}),
      DomainTags::kBeginDeploymentRequest);
}

void RuntimeBeginDeploymentRequestV1::validate() const {
  constexpr const char* field = "begin_deployment";
  // Computed before the request's own checks so that an invalid plan is reported under the plan's
  // own field, even when the key is wrong as well.
  const std::string computedPlanHash = plan.planHash();  // validates the plan first
  require(isIdentifier(idempotencyKey), field);
  // This comparison is what ties the plan itself to the request. The request hash covers only
  // planHash, so without this line a different plan could be sent beside an untouched planHash and
  // requestHash and still pass.
  require(planHash == computedPlanHash, field);
  // By now the key is an identifier and planHash equals a freshly computed hash, so the text
  // handed to the encoder is plain. Earlier hashing would let a key that is not UTF-8 surface as
  // CanonicalJsonError instead of "begin_deployment".
  require(requestHash == makeRequestHash(idempotencyKey, planHash), field);
}

void to_json(Json& out, const RuntimeBeginDeploymentRequestV1& value) {
  putField(out, "idempotency_key", value.idempotencyKey);
  putField(out, "request_hash", value.requestHash);
  putField(out, "plan", value.plan);
  putField(out, "plan_hash", value.planHash);
}

void from_json(const Json& in, RuntimeBeginDeploymentRequestV1& value) {
  value.idempotencyKey = requireField<std::string>(in, "idempotency_key");
  value.requestHash = requireField<std::string>(in, "request_hash");
  value.plan = requireField<RuntimePlanV1>(in, "plan");
  value.planHash = requireField<std::string>(in, "plan_hash");
}

// Rollback.

std::string RuntimeRollbackApplicationRequestV1::makeRequestHash(
    const std::string& idempotencyKey, const std::string& runtimeApplicationId,
    const std::optional<std::string>& targetReleaseId) {
  // The target is passed on as an optional, not flattened to an empty string, so "previous
  // release" and a named release hash differently. Dropping or adding a target after hashing is
  // thus noticed.
  return RuntimeOperationRequestHashV1::hash(
      encodeJson(RollbackHashMaterial{.idempotencyKey = idempotencyKey,
                                      .runtimeApplicationId = runtimeApplicationId,
                                      .targetReleaseId = targetReleaseId}),
      DomainTags::kRollbackRequest);
}

void RuntimeRollbackApplicationRequestV1::validate() const {
  constexpr const char* field = "rollback";
  require(isIdentifier(idempotencyKey), field);
  require(isIdentifier(runtimeApplicationId), field);
  // Only the form of the target is checked here; whether it names the previous release cannot be
  // known from the request alone.
  require(isAbsentOrIdentifier(targetReleaseId), field);
  require(requestHash == makeRequestHash(idempotencyKey, runtimeApplicationId, targetReleaseId),
          field);
}

void to_json(Json& out, const RuntimeRollbackApplicationRequestV1& value) {
  putField(out, "idempotency_key", value.idempotencyKey);
  putField(out, "request_hash", value.requestHash);
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putOptional(out, "target_release_id", value.targetReleaseId);
}

void from_json(const Json& in, RuntimeRollbackApplicationRequestV1& value) {
  value.idempotencyKey = requireField<std::string>(in, "idempotency_key");
  value.requestHash = requireField<std::string>(in, "request_hash");
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  // A missing key and an explicit null both decode to nullopt, so both mean that no target was
  // named.
  value.targetReleaseId = optionalField<std::string>(in, "target_release_id");
}

// Publication link and unlink.

std::string RuntimePublicationLinkRequestV1::makeRequestHash(
    const std::string& idempotencyKey, const std::string& runtimeApplicationId,
    const std::string& releaseId, const std::string& routeBindingId, const std::string& publicURL) {
  return RuntimeOperationRequestHashV1::hash(
      encodeJson(PublicationHashMaterial{.idempotencyKey = idempotencyKey,
                                         .runtimeApplicationId = runtimeApplicationId,
                                         .releaseId = releaseId,
                                         .routeBindingId = routeBindingId,
                                         .publicURL = publicURL}),
      DomainTags::kPublicationLinkRequest);
}

void RuntimePublicationLinkRequestV1::validate() const {
  constexpr const char* field = "link_publication";
  require(isIdentifier(idempotencyKey), field);
  require(isIdentifier(runtimeApplicationId), field);
  require(isIdentifier(releaseId), field);
  require(isIdentifier(routeBindingId), field);
  require(isPublicURL(publicURL), field);
  // All the arguments are strings, so the compiler does not notice two that are swapped; keep them
  // in the order of the declaration, or valid requests will fail here.
  require(requestHash == makeRequestHash(idempotencyKey, runtimeApplicationId, releaseId,
                                         routeBindingId, publicURL),
          field);
}

void to_json(Json& out, const RuntimePublicationLinkRequestV1& value) {
  putField(out, "idempotency_key", value.idempotencyKey);
  putField(out, "request_hash", value.requestHash);
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putField(out, "release_id", value.releaseId);
  putField(out, "route_binding_id", value.routeBindingId);
  putField(out, "public_url", value.publicURL);
}

void from_json(const Json& in, RuntimePublicationLinkRequestV1& value) {
  value.idempotencyKey = requireField<std::string>(in, "idempotency_key");
  value.requestHash = requireField<std::string>(in, "request_hash");
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  value.releaseId = requireField<std::string>(in, "release_id");
  value.routeBindingId = requireField<std::string>(in, "route_binding_id");
  // The one member read with more than a type check. The others are taken as any string, even an
  // empty one, and left to validate().
  value.publicURL = requireURLText(in, "public_url");
}

std::string RuntimePublicationUnlinkRequestV1::makeRequestHash(
    const std::string& idempotencyKey, const std::string& runtimeApplicationId,
    const std::string& routeBindingId) {
  // Material and tag belong to unlinking alone, so a hash made for linking the same route does not
  // pass as an unlink hash.
  return RuntimeOperationRequestHashV1::hash(
      encodeJson(UnlinkHashMaterial{.idempotencyKey = idempotencyKey,
                                    .runtimeApplicationId = runtimeApplicationId,
                                    .routeBindingId = routeBindingId}),
      DomainTags::kPublicationUnlinkRequest);
}

// There is no release or URL to check: the application and the route binding are enough to name
// what is unlinked.
void RuntimePublicationUnlinkRequestV1::validate() const {
  constexpr const char* field = "unlink_publication";
  require(isIdentifier(idempotencyKey), field);
  require(isIdentifier(runtimeApplicationId), field);
  require(isIdentifier(routeBindingId), field);
  require(requestHash == makeRequestHash(idempotencyKey, runtimeApplicationId, routeBindingId),
          field);
}

void to_json(Json& out, const RuntimePublicationUnlinkRequestV1& value) {
  putField(out, "idempotency_key", value.idempotencyKey);
  putField(out, "request_hash", value.requestHash);
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putField(out, "route_binding_id", value.routeBindingId);
}

void from_json(const Json& in, RuntimePublicationUnlinkRequestV1& value) {
  value.idempotencyKey = requireField<std::string>(in, "idempotency_key");
  value.requestHash = requireField<std::string>(in, "request_hash");
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  value.routeBindingId = requireField<std::string>(in, "route_binding_id");
}

// Security report and datastore status.

void RuntimeSecurityReportRequestV1::validate() const {
  constexpr const char* field = "security_report";
  require(isIdentifier(runtimeApplicationId), field);
  require(isAbsentOrIdentifier(releaseId), field);
}

void to_json(Json& out, const RuntimeSecurityReportRequestV1& value) {
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putOptional(out, "release_id", value.releaseId);
}

void from_json(const Json& in, RuntimeSecurityReportRequestV1& value) {
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  value.releaseId = optionalField<std::string>(in, "release_id");
}

void to_json(Json& out, const RuntimeSecurityReportV1& value) {
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putOptional(out, "release_id", value.releaseId);
  putField(out, "inspection_available", value.inspectionAvailable);
  // The digest and the blocker are independent optionals. Nothing here ties them to
  // inspection_available, so whoever fills the report has to keep the three consistent.
  putOptional(out, "inspected_artifact_digest", value.inspectedArtifactDigest);
  putField(out, "violation_codes", value.violationCodes);
  putOptional(out, "blocker", value.blocker);
}

void from_json(const Json& in, RuntimeSecurityReportV1& value) {
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  value.releaseId = optionalField<std::string>(in, "release_id");
  value.inspectionAvailable = requireField<bool>(in, "inspection_available");
  value.inspectedArtifactDigest = optionalField<std::string>(in, "inspected_artifact_digest");
  // The codes are taken in the order received. They are neither sorted nor checked here, so the
  // ascending order is the producer's duty.
  value.violationCodes = requireField<std::vector<std::string>>(in, "violation_codes");
  value.blocker = optionalField<RuntimeDeploymentCapabilityBlocker>(in, "blocker");
}

void RuntimeDatastoreStatusRequestV1::validate() const {
  constexpr const char* field = "datastore_status";
  require(isIdentifier(runtimeApplicationId), field);
  require(isAbsentOrIdentifier(datastoreId), field);
}

void to_json(Json& out, const RuntimeDatastoreStatusRequestV1& value) {
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putOptional(out, "datastore_id", value.datastoreId);
}

void from_json(const Json& in, RuntimeDatastoreStatusRequestV1& value) {
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  value.datastoreId = optionalField<std::string>(in, "datastore_id");
}

// With no datastore the object shrinks to four keys: application, kind, state and provider_ready.
// The other members are optional and are left out.
void to_json(Json& out, const RuntimeDatastoreStatusV1& value) {
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putOptional(out, "datastore_id", value.datastoreId);
  putField(out, "kind", value.kind);
  putField(out, "state", value.state);
  putOptional(out, "requested_storage_bytes", value.requestedStorageBytes);
  putField(out, "provider_ready", value.providerReady);
  putOptional(out, "latest_backup_id", value.latestBackupId);
  putOptional(out, "blocker", value.blocker);
}

void from_json(const Json& in, RuntimeDatastoreStatusV1& value) {
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  value.datastoreId = optionalField<std::string>(in, "datastore_id");
  // The kind is decoded as an enumeration, so an unknown name is a decoding error, whereas state
  // below is a free string and accepts any text.
  value.kind = requireField<RuntimeDataKindV1>(in, "kind");
  value.state = requireField<std::string>(in, "state");
  value.requestedStorageBytes = optionalField<std::uint64_t>(in, "requested_storage_bytes");
  value.providerReady = requireField<bool>(in, "provider_ready");
  value.latestBackupId = optionalField<std::string>(in, "latest_backup_id");
  value.blocker = optionalField<RuntimeDeploymentCapabilityBlocker>(in, "blocker");
}

// Backups.

std::string RuntimeCreateBackupRequestV1::makeRequestHash(const std::string& idempotencyKey,
                                                          const std::string& runtimeApplicationId,
                                                          const std::string& datastoreId) {
  // Shares its material type with restoring and leaves backupId at its default, since no backup
  // exists yet. The tag keeps the two purposes apart even if the material were equal.
  return RuntimeOperationRequestHashV1::hash(
      encodeJson(BackupHashMaterial{.idempotencyKey = idempotencyKey,
                                    .runtimeApplicationId = runtimeApplicationId,
                                    .datastoreId = datastoreId}),
      DomainTags::kCreateBackupRequest);
}

void RuntimeCreateBackupRequestV1::validate() const {
  constexpr const char* field = "create_backup";
  require(isIdentifier(idempotencyKey), field);
  require(isIdentifier(runtimeApplicationId), field);
  require(isIdentifier(datastoreId), field);
  // A restore hash made from the same key, application and datastore fails here, so a client
  // cannot reuse one for the other.
  require(requestHash == makeRequestHash(idempotencyKey, runtimeApplicationId, datastoreId), field);
}

void to_json(Json& out, const RuntimeCreateBackupRequestV1& value) {
  putField(out, "idempotency_key", value.idempotencyKey);
  putField(out, "request_hash", value.requestHash);
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putField(out, "datastore_id", value.datastoreId);
}

// Members are assigned one at a time, so a decoding error leaves value partly filled; it should be
// discarded after a throw.
void from_json(const Json& in, RuntimeCreateBackupRequestV1& value) {
  value.idempotencyKey = requireField<std::string>(in, "idempotency_key");
  value.requestHash = requireField<std::string>(in, "request_hash");
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  value.datastoreId = requireField<std::string>(in, "datastore_id");
}

std::string RuntimeRestoreBackupRequestV1::makeRequestHash(const std::string& idempotencyKey,
                                                           const std::string& runtimeApplicationId,
                                                           const std::string& datastoreId,
                                                           const std::string& backupId) {
  // The backup is part of the hash. Reusing the key with another backup gives another hash, so the
  // two restores cannot be mistaken for one attempt.
  return RuntimeOperationRequestHashV1::hash(
      encodeJson(BackupHashMaterial{.idempotencyKey = idempotencyKey,
                                    .runtimeApplicationId = runtimeApplicationId,
                                    .datastoreId = datastoreId,
                                    .backupId = backupId}),
      DomainTags::kRestoreBackupRequest);
}

void RuntimeRestoreBackupRequestV1::validate() const {
  constexpr const char* field = "restore_backup";
  require(isIdentifier(idempotencyKey), field);
  require(isIdentifier(runtimeApplicationId), field);
  require(isIdentifier(datastoreId), field);
  // Required here, unlike the optional identifiers of the queries: an empty backup identifier
  // fails instead of standing for the latest backup.
  require(isIdentifier(backupId), field);
  require(
      requestHash == makeRequestHash(idempotencyKey, runtimeApplicationId, datastoreId, backupId),
      field);
}

void to_json(Json& out, const RuntimeRestoreBackupRequestV1& value) {
  putField(out, "idempotency_key", value.idempotencyKey);
  putField(out, "request_hash", value.requestHash);
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putField(out, "datastore_id", value.datastoreId);
  putField(out, "backup_id", value.backupId);
}

void from_json(const Json& in, RuntimeRestoreBackupRequestV1& value) {
  value.idempotencyKey = requireField<std::string>(in, "idempotency_key");
  value.requestHash = requireField<std::string>(in, "request_hash");
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  value.datastoreId = requireField<std::string>(in, "datastore_id");
  value.backupId = requireField<std::string>(in, "backup_id");
}

}  // namespace corvel
