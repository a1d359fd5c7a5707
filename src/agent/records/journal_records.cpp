/*
 * Implements the rules and encodings behind the journal's in-memory records. An owned resource is
 * checked against its own ownership labels, which are also turned into canonical JSON and a digest
 * of that JSON. Checkpoint evidence is compared with the release fields that correspond to it. The
 * studio state rules and the temporary connection limits depend on their arguments alone, with the
 * current time passed in by the caller.
 */
#include "agent/records/journal_records.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <type_traits>

#include "agent/records/journal_error.h"
#include "agent/records/record_checks.h"
#include "shared/foundation/canonical_json.h"
#include "shared/foundation/encoding.h"

namespace tavrin {

void to_json(corvel::Json& out, RuntimeOwnedResourceKind value) {
  out = std::string(corvel::rawValue(value));
}

void from_json(const corvel::Json& in, RuntimeOwnedResourceKind& value) {
  if (!in.is_string())
    throw corvel::Json::type_error::create(302, "resource kind is not text", &in);
  auto kind = corvel::enumFromRaw<RuntimeOwnedResourceKind>(in.get<std::string>());
  if (!kind) throw corvel::Json::other_error::create(501, "unknown resource kind", &in);
  value = *kind;
}

void RuntimeOwnedResourceRecord::validate() const {
  auto fail = [] { return RuntimeJournalError::boundExceeded("resource_ownership"); };
  for (const std::string* field : {&resourceId, &providerId, &workspaceId, &runtimeApplicationId,
                                   &releaseId, &runtimeInstanceId}) {
    if (!isBoundedIdentifier(*field)) throw fail();
  }
  // Zero is the field's default, so a record whose generation was never set stops here.
  if (generation == 0) throw fail();
  // Six labels are required below, which leaves room for at most ten others.
  if (ownershipLabels.empty() || ownershipLabels.size() > 16) throw fail();
  for (const auto& [key, value] : ownershipLabels) {
    // Values may hold any text a label can carry; only keys are identifiers.
    if (!isBoundedIdentifier(key) || value.empty() || value.size() > 256) throw fail();
  }
  // The expected values come from the record's own fields, so a label that disagrees with its
  // field fails. Generation is compared as text: 7 needs "7", and "07" is refused.
  const std::pair<std::string_view, std::string> required[] = {
      {"io.tavrin.owner", "runtime-agent"},
      {"io.tavrin.workspace-id", workspaceId},
      {"io.tavrin.app-id", runtimeApplicationId},
      {"io.tavrin.release-id", releaseId},
      {"io.tavrin.runtime-instance-id", runtimeInstanceId},
      {"io.tavrin.generation", std::to_string(generation)},
  };
  for (const auto& [key, expected] : required) {
    auto found = ownershipLabels.find(std::string(key));
    if (found == ownershipLabels.end() || found->second != expected) throw fail();
  }
}

std::string encodeOwnershipLabels(const std::map<std::string, std::string>& labels) {
  corvel::Json object = corvel::Json::object();
  for (const auto& [key, value] : labels) object[key] = value;
  return corvel::canonicalJson(object);
}

std::string ownershipLabelsDigest(const std::map<std::string, std::string>& labels) {
  return corvel::sha256Digest(encodeOwnershipLabels(labels));
}

bool releaseHoldsEvidence(const RuntimeReleaseExecutionRecord& release,
                          const RuntimeDeploymentCheckpointEvidence& evidence) {
  return std::visit(
      [&release](const auto& piece) -> bool {
        using Piece = std::decay_t<decltype(piece)>;
        if constexpr (std::is_same_v<Piece, RuntimeCheckpointSourceValidated>) {
          // An empty optional is unequal to any value, so a release without a recorded digest or
          // size does not match.
          return release.observedSourceSHA256 == piece.sha256 &&
                 release.sourceArchiveBytes == piece.archiveBytes;
        } else if constexpr (std::is_same_v<Piece, RuntimeCheckpointArtifactBuilt>) {
          return release.artifactReference == piece.reference &&
                 release.ociDigest == piece.ociDigest;
        } else if constexpr (std::is_same_v<Piece, RuntimeCheckpointInspectionCompleted>) {
          return release.inspection == piece.summary;
        } else if constexpr (std::is_same_v<Piece, RuntimeCheckpointDatastoreReady>) {
          // The evidence has no state field, so the release itself must say "ready"; a matching
          // provider id with another state is not enough.
          return release.datastoreProviderId == piece.providerId &&
                 release.datastoreState == "ready";
        } else if constexpr (std::is_same_v<Piece, RuntimeCheckpointCandidateStarted>) {
          return release.runtimeInstanceId == piece.runtimeInstanceId &&
                 release.providerInstanceId == piece.providerInstanceId &&
                 release.localURL == piece.localURL;
        } else if constexpr (std::is_same_v<Piece, RuntimeCheckpointGatewayActivated>) {
          return release.gatewayActivated && release.routeBindingId == piece.routeBindingId;
        } else if constexpr (std::is_same_v<Piece, RuntimeCheckpointCandidateHealthy>) {
          return release.candidateHealthy;
        } else {
          // Only RuntimeCheckpointControlPlaneRecorded is left for this branch; a new variant case
          // without a branch of its own would compile and land here.
          return release.controlPlaneRecorded;
        }
      },
      evidence);
}

namespace {

bool isTerminalStudioState(std::string_view state) {
  return state == "succeeded" || state == "failed" || state == "cancelled";
}

}  // namespace

bool studioOperationTransitionAllowed(std::string_view from, std::string_view to) {
  constexpr std::string_view kStates[] = {"pending",   "running", "cancelling",
                                          "succeeded", "failed",  "cancelled"};
  auto known = [&](std::string_view state) {
    return std::find(std::begin(kStates), std::end(kStates), state) != std::end(kStates);
  };
  // Tested before equality, so an unknown state is refused even when both texts are the same.
  if (!known(from) || !known(to)) return false;
  if (from == to) return true;
  if (from == "pending") return to == "running" || to == "failed" || to == "cancelled";
  // Equal states have returned already, so this admits cancelling and the three terminal states.
  if (from == "running") return to != "pending";
  // Cancelling may end as succeeded or failed as well as cancelled, but it cannot return to
  // running.
  if (from == "cancelling") return isTerminalStudioState(to);
  return false;
}

std::string_view studioOperationStateAfterCancellation(std::string_view state) {
  if (state == "pending") return "cancelled";
  if (state == "running" || state == "cancelling") return "cancelling";
  // This view is the caller's own text, while the branches above return literals, so the result
  // must not outlive that text.
  return state;
}

bool temporaryConnectionIsAvailable(std::int64_t port,
                                    std::optional<std::chrono::system_clock::time_point> expiresAt,
                                    std::chrono::system_clock::time_point now) {
  // The empty test comes before the dereference, and an expiry equal to now counts as expired.
  return port >= 0 && port < 65536 && expiresAt.has_value() && *expiresAt > now;
}

bool temporaryConnectionReadinessExpiryIsValid(std::chrono::system_clock::time_point expiresAt,
                                               std::chrono::system_clock::time_point now) {
  // The upper limit is inclusive: now + 1800 s passes and now + 1801 s does not.
  return expiresAt > now && expiresAt <= now + std::chrono::seconds(1800);
}

}  // namespace tavrin
