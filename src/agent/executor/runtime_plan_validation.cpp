// The checks of every adapter output before it becomes durable evidence. Each throws
// incompleteDurableEvidence at its first failing rule and changes nothing.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "agent/executor/runtime_plan_executor.h"
#include "agent/executor/runtime_plan_executor_errors.h"
#include "agent/records/record_checks.h"

namespace tavrin {
namespace {

using corvel::RuntimeDataKindV1;
using Access = RuntimePlanDatastoreAttachmentAccess;

// Upper limit for the resources one adapter output may list: 64 pass, 65 fail.
constexpr std::size_t kMaximumResources = 64;
// The group must match the kind exactly: an SQLite attachment carrying 20001 is refused, and so is
// a Postgres one carrying 20000.
constexpr std::uint32_t kSQLiteGroup = 20000;
constexpr std::uint32_t kPostgresGroup = 20001;
constexpr std::string_view kSQLiteMountPath = "/data";
constexpr std::string_view kPostgresAlias = "tavrin-db";
constexpr std::uint16_t kPostgresPort = 5432;
constexpr std::string_view kPostgresPasswordFile = "/run/tavrin-credentials/postgres-password";

// Arguments are evaluated before the call, so a test that guards a dereference must stand in the
// same condition with && or in an earlier require.
void require(bool condition, const std::string& code) {
  if (!condition) throw RuntimePlanExecutorError::incompleteDurableEvidence(code);
}

// An absent value fails just as an unbounded one does.
bool isPresentAndBounded(const std::optional<std::string>& value) {
  return value && isBoundedIdentifier(*value);
}

/// "http", a loopback host, an explicit port, and no user, password, query or fragment.
bool isLoopbackURL(const std::string& text) {
  // The authority is read by hand: a generic parser would accept forms (a user part, an
  // IPv6 zone) that must be refused here, and the rule needs the host exactly as written.
  constexpr std::string_view scheme = "http://";
  if (!text.starts_with(scheme)) return false;
  std::string_view rest = std::string_view(text).substr(scheme.size());
  const std::size_t authorityEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authorityEnd);
  if (authorityEnd != std::string_view::npos) {
    const std::string_view tail = rest.substr(authorityEnd);
    // A path is allowed, but a query or fragment mark anywhere after the authority is not.
    if (tail.find_first_of("?#") != std::string_view::npos) return false;
  }
  // Only the authority is searched, so an "@" inside the path does no harm.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string host;
  std::string_view port;
  // An IPv6 host contains colons itself, so its port is looked for only after the closing bracket:
  // "[::1]:8080" gives "::1" and "8080", and "[::1]" fails for want of a port.
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.starts_with(":")) return false;
    port = after.substr(1);
  } else {
    // "localhost:3000" splits into "localhost" and "3000"; without a colon there is no explicit
    // port and the text is refused.
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(authority.substr(0, colon));
    port = authority.substr(colon + 1);
  }
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") return false;
  // Five digits give at most 99999, so the conversion below cannot overflow an int.
  if (port.empty() || port.size() > 5) return false;
  // Needed before std::stoi, which would accept a leading sign or space and ignore trailing text.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const int value = std::stoi(std::string(port));
  // Refuses 0 and the five-digit values above the port range, such as 70000.
  return value >= 1 && value <= 65535;
}

/// The datastore attachment shape every kind requires, for the given access.
bool attachmentHasKindShape(const RuntimePlanDatastoreAttachment& attachment,
                            const std::optional<std::string>& volumeName,
                            const std::optional<std::string>& networkName,
                            const std::optional<std::string>& credentialVolumeName) {
  // Access is not compared here; callers check it themselves, since the same shape serves
  // read-only and writable attachments.
  switch (attachment.kind) {
    case RuntimeDataKindV1::none:
      return false;
    case RuntimeDataKindV1::sqlite:
      // Comparing an absent optional with a constant yields false, so a missing mount path fails
      // as a wrong one does. The network and credential fields must be absent.
      return attachment.volumeName == volumeName && attachment.mountPath == kSQLiteMountPath &&
             attachment.supplementalGroupId == kSQLiteGroup && !attachment.networkName &&
             !attachment.networkAlias && !attachment.port && !attachment.credentialVolumeName &&
             !attachment.passwordFilePath && !attachment.pgpassFilePath;
    case RuntimeDataKindV1::postgres:
      // The reverse of SQLite: volume and mount path must be absent, while network, alias, port
      // and password file must be there. A pgpass path is refused for both kinds.
      return !attachment.volumeName && !attachment.mountPath &&
             attachment.supplementalGroupId == kPostgresGroup &&
             attachment.networkName == networkName && attachment.networkAlias == kPostgresAlias &&
             attachment.port == kPostgresPort &&
             attachment.credentialVolumeName == credentialVolumeName &&
             attachment.passwordFilePath == kPostgresPasswordFile && !attachment.pgpassFilePath;
  }
  return false;
}

}  // namespace

// The length must be 71, seven characters of prefix and 64 digits, and is checked before the
// digits are read. Upper-case digits are refused, so one hash has one spelling and digests can be
// compared as strings.
bool RuntimePlanExecutor::isDigest(std::string_view text) {
  constexpr std::string_view prefix = "sha256:";
  if (text.size() != prefix.size() + 64 || !text.starts_with(prefix)) return false;
  return std::all_of(text.begin() + prefix.size(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The reference may have 1 to 512 characters and its form is not examined; the digest is what has
// a strict format.
void RuntimePlanExecutor::validate(const RuntimePlanBuildArtifact& artifact) {
  const std::string code = "invalid-build-output";
  require(!artifact.reference.empty() && artifact.reference.size() <= 512, code);
  require(isDigest(artifact.ociDigest), code);
  require(artifact.resources.size() <= kMaximumResources, code);
}

// Besides the bounds, the candidate must be reachable through a loopback address with an explicit
// port, as isLoopbackURL defines it.
void RuntimePlanExecutor::validate(const RuntimePlanCandidateOutput& candidate) {
  const std::string code = "invalid-runtime-output";
  require(isBoundedIdentifier(candidate.providerInstanceId), code);
  require(candidate.resources.size() <= kMaximumResources, code);
  require(isLoopbackURL(candidate.localURL), code);
}

void RuntimePlanExecutor::validate(const RuntimePlanGatewayOutput& gateway) {
  const std::string code = "invalid-gateway-output";
  require(isBoundedIdentifier(gateway.routeBindingId), code);
  require(gateway.resources.size() <= kMaximumResources, code);
}

// Checks that an inspection has finished and concerns this artifact. Any status except pending
// passes, so accepting a summary here says nothing about its verdict.
void RuntimePlanExecutor::validate(const corvel::RuntimeInspectionSummaryV1& summary,
                                   const std::string& artifactDigest) {
  const std::string code = "invalid-inspection-output";
  require(summary.status != corvel::RuntimeInspectionStatusV1::pending, code);
  // Ties the summary to the artifact at hand; one made for another digest fails.
  require(summary.inspectedArtifactDigest == artifactDigest, code);
  const auto& codes = summary.violationCodes;
  require(codes.size() <= 64, code);
  // The predicate looks for a neighbour that is not strictly greater, which catches disorder and
  // duplicates together: "a", "b" passes, while "b", "a" and "a", "a" fail. An empty list passes.
  require(std::adjacent_find(codes.begin(), codes.end(),
                             [](const std::string& a, const std::string& b) { return a >= b; }) ==
              codes.end(),
          code);
}

// Checks a datastore as first handed over, when its attachment must still be read-only. Write
// access is the subject of the writer activation overload.
void RuntimePlanExecutor::validate(const RuntimePlanDatastoreOutput& datastore,
                                   corvel::RuntimeDataKindV1 expectedKind) {
  const std::string code = "invalid-datastore-output";
  require(isBoundedIdentifier(datastore.providerId), code);
  require(datastore.resources.size() <= kMaximumResources, code);
  // Must come before the dereference on the next line.
  require(datastore.attachment.has_value(), code);
  const RuntimePlanDatastoreAttachment& attachment = *datastore.attachment;
  // The provider is named both in the output and in its attachment, and the two must agree.
  require(attachment.kind == expectedKind && attachment.providerId == datastore.providerId, code);
  require(attachment.access == Access::readOnly, code);
  switch (attachment.kind) {
    case RuntimeDataKindV1::none:
      // Reached when none was also the expected kind: an output without a datastore kind is
      // refused even then.
      require(false, code);
      break;
    case RuntimeDataKindV1::sqlite:
      // The volume name has no expected value here, so it only has to be present and bounded. It
      // is then passed as its own expectation, which leaves the shape check to judge the other
      // fields.
      require(isPresentAndBounded(attachment.volumeName), code);
      require(attachmentHasKindShape(attachment, attachment.volumeName, std::nullopt, std::nullopt),
              code);
      break;
    case RuntimeDataKindV1::postgres:
      // Presence must be tested first: the names are compared with themselves below, and two
      // absent values would be equal.
      require(isPresentAndBounded(attachment.networkName) &&
                  isPresentAndBounded(attachment.credentialVolumeName),
              code);
      require(attachmentHasKindShape(attachment, std::nullopt, attachment.networkName,
                                     attachment.credentialVolumeName),
              code);
      break;
  }
}

// Checks the step from read-only to writable access. The activation must agree with the execution
// context, the datastore output and the candidate before its own fields are judged.
void RuntimePlanExecutor::validate(const RuntimePlanDatastoreWriterActivation& activation,
                                   const RuntimePlanExecutionContext& context,
                                   const std::string& datastoreId,
                                   const RuntimePlanDatastoreOutput& datastore,
                                   const RuntimePlanCandidateOutput& candidate) {
  // Here the error carries the operation's identifier instead of a fixed phrase.
  const std::string& code = context.operationId;
  require(context.plan.planHash() == context.planHash, code);  // a hashing error passes on
  require(activation.datastoreId == datastoreId && activation.kind == context.plan.data.kind, code);
  // Binds the activation to this generation and candidate, so one issued for another run is
  // refused.
  require(activation.generation == context.generation &&
              activation.candidateRuntimeInstanceId == context.runtimeInstanceId,
          code);
  require(activation.candidateProviderInstanceId == candidate.providerInstanceId, code);
  // The starting point must be exactly the attachment the datastore output holds; the first
  // operand guards the dereference.
  require(datastore.attachment && *datastore.attachment == activation.currentAttachment &&
              datastore.providerId == activation.currentAttachment.providerId,
          code);
  // The expected target is the current attachment with nothing but its access changed. With volume
  // "v1" read-only now, "v1" read-write passes and "v2" read-write fails.
  RuntimePlanDatastoreAttachment writable = activation.currentAttachment;
  writable.access = Access::readWrite;
  require(activation.currentAttachment.access == Access::readOnly &&
              activation.targetAttachment == writable,
          code);
  // Works in both directions: the flag must be set for SQLite and clear for Postgres.
  require(activation.requiresCandidateRecreation == (activation.kind == RuntimeDataKindV1::sqlite),
          code);
  require(isBoundedIdentifier(activation.datastoreId) &&
              isBoundedIdentifier(activation.leaseToken) &&
              isBoundedIdentifier(activation.candidateRuntimeInstanceId) &&
              isBoundedIdentifier(activation.candidateProviderInstanceId),
          code);
  // Each has_value counts as 0 or 1. A sum of 0 means no previous writer and 4 a complete
  // description of one; 1 to 3 is a partial description and fails.
  const int previousFields = activation.previousRuntimeInstanceId.has_value() +
                             activation.previousProviderInstanceId.has_value() +
                             activation.previousGeneration.has_value() +
                             activation.previousLeaseToken.has_value();
  require(previousFields == 0 || previousFields == 4, code);
  // With all four present, the dereferences below are valid.
  if (previousFields == 4) {
    require(*activation.previousGeneration >= 1 &&
                isBoundedIdentifier(*activation.previousRuntimeInstanceId) &&
                isBoundedIdentifier(*activation.previousProviderInstanceId) &&
                isBoundedIdentifier(*activation.previousLeaseToken),
            code);
  }
}

// Checks the datastore on either side of a generation switch. The expected provider decides
// whether the names are compared with the target's or with those of the active generation.
void RuntimePlanExecutor::validate(const RuntimePlanDatastoreOutput& datastore,
                                   const RuntimeDatastoreGenerationSwitchTarget& target,
                                   const std::string& expectedProviderId) {
  const std::string& code = target.operationId;
  require(datastore.providerId == expectedProviderId && datastore.attachment.has_value(), code);
  const RuntimePlanDatastoreAttachment& attachment = *datastore.attachment;
  require(attachment.providerId == expectedProviderId && attachment.kind == target.kind, code);
  require(datastore.resources.size() <= kMaximumResources, code);
  // Any provider other than the target's is treated as the active side. The choice is unambiguous
  // because the overload for the switch target demands that the two identifiers differ.
  const bool targetSide = expectedProviderId == target.targetProviderId;
  // The target's volume name is wrapped so that both branches have the same optional type.
  const std::optional<std::string> volume =
      targetSide ? std::optional<std::string>(target.targetVolumeName)
                 : target.expectedActiveVolumeName;
  const std::optional<std::string>& container =
      targetSide ? target.targetContainerName : target.expectedActiveContainerName;
  const std::optional<std::string>& network =
      targetSide ? target.targetNetworkName : target.expectedActiveNetworkName;
  const std::optional<std::string>& credentialVolume =
      targetSide ? target.targetCredentialVolumeName : target.expectedActiveCredentialVolumeName;
  switch (target.kind) {
    case RuntimeDataKindV1::none:
      require(false, code);
      break;
    case RuntimeDataKindV1::sqlite:
      // The kinds differ in access: SQLite must already be writable at this point, while Postgres
      // below must be read-only.
      require(attachment.access == Access::readWrite, code);
      require(attachment.volumeName == volume && attachment.mountPath == kSQLiteMountPath &&
                  attachment.supplementalGroupId == kSQLiteGroup && !attachment.networkName &&
                  !attachment.credentialVolumeName,
              code);
      break;
    case RuntimeDataKindV1::postgres:
      // For Postgres the container name doubles as the provider identifier, so an absent name
      // fails too.
      require(container && *container == attachment.providerId, code);
      require(attachment.access == Access::readOnly, code);
      // The volume expectation stays empty because a Postgres attachment must not name a volume.
      require(attachmentHasKindShape(attachment, std::nullopt, network, credentialVolume), code);
      break;
  }
}

// Checks a switch target against the restore it belongs to: first the operation, then the backup
// and the active release, and last the generations and providers.
void RuntimePlanExecutor::validate(const RuntimeDatastoreGenerationSwitchTarget& target,
                                   const RuntimeBackupExecutionRecord& execution) {
  const Status& operation = execution.operation;
  const std::string& code = operation.operationId;
  const RuntimeReleaseExecutionRecord& active = execution.activeRelease;
  require(operation.kind == corvel::RuntimeOperationKindV1::restoreBackup, code);
  require(target.operationId == operation.operationId &&
              target.idempotencyKey == operation.idempotencyKey &&
              target.runtimeApplicationId == operation.runtimeApplicationId,
          code);
  require(
      target.datastoreId == execution.datastoreId && target.sourceBackupId == execution.backupId,
      code);
  // An operation without a release fails here, and one without a generation on the next line.
  require(operation.releaseId && *operation.releaseId == active.releaseId, code);
  require(operation.generation && *operation.generation == active.generation, code);
  require(active.role == RuntimeReleaseRole::active &&
              active.runtimeApplicationId == target.runtimeApplicationId,
          code);
  // The release now active must use the very provider the switch expects to replace.
  require(active.datastoreId == target.datastoreId &&
              active.datastoreProviderId == target.expectedActiveProviderId,
          code);
  // The plan's presence is tested before its kind is read, and a release without a datastore
  // cannot be switched.
  require(active.plan && active.plan->data.kind == target.kind &&
              target.kind != RuntimeDataKindV1::none,
          code);
  // The generation must grow, though not by exactly one: from 3, both 4 and 7 pass, while 3 fails.
  require(target.expectedActiveGeneration >= 1 &&
              target.expectedActiveGeneration < target.proposedGeneration,
          code);
  // Old and new provider must differ, otherwise the datastore overload above could not tell the
  // two sides apart.
  require(target.expectedActiveProviderId != target.targetProviderId &&
              isBoundedIdentifier(target.expectedActiveProviderId) &&
              isBoundedIdentifier(target.targetProviderId) &&
              isBoundedIdentifier(target.targetVolumeName),
          code);
}

}  // namespace tavrin
