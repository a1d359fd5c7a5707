/*
 * Decides whether journal values are acceptable and derives a few small ones, keeping no state
 * between calls, so the functions can be called in any order. Predicates answer with a bool, while
 * the validators and the functions that build a value throw RuntimeJournalError instead of
 * returning something partial. validateCheckpointEvidence ties several together: it picks a branch
 * by the type held in the evidence variant and hands inspection summaries to validateInspection
 * and candidate URLs to isPrivateLocalURL.
 */
#include "agent/journal/journal_checks.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <variant>

#include "agent/journal/journal_database.h"
#include "shared/foundation/canonical_json.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/iso8601.h"
#include "shared/foundation/json.h"
#include "shared/foundation/unicode.h"
#include "shared/foundation/url.h"

namespace tavrin {
namespace {

// An absent digest passes, but a present one must be well formed. Every broken rule ends in the
// same payload, so the error does not tell which one it was.
void validateInspection(const corvel::RuntimeInspectionSummaryV1& summary) {
  bool valid =
      summary.status != corvel::RuntimeInspectionStatusV1::pending &&
      (!summary.inspectedArtifactDigest || isSHA256Digest(*summary.inspectedArtifactDigest)) &&
      summary.violationCodes.size() <= 64;
  // Strict `<` between neighbours demands sorted order and uniqueness at once: {"a", "b"} passes,
  // {"b", "a"} and {"a", "a"} fail. Testing `valid` in the loop condition skips the scan when the
  // count is already over 64.
  for (std::size_t index = 0; valid && index < summary.violationCodes.size(); ++index) {
    const std::string& code = summary.violationCodes[index];
    valid = isBoundedText(code, 128) && (index == 0 || summary.violationCodes[index - 1] < code);
  }
  if (!valid) throw RuntimeJournalError::boundExceeded("inspection_evidence");
}

}  // namespace

bool isCheckpointName(std::string_view checkpoint) {
  constexpr std::size_t kCheckpointMaximumBytes = 128;
  return isBoundedIdentifier(checkpoint) && checkpoint.size() <= kCheckpointMaximumBytes;
}

bool isPrivateLocalURL(std::string_view url) {
  // The length test comes first, so an oversized text is refused without being parsed.
  if (url.size() > 2048) return false;
  auto parsed = corvel::parseUrl(url);
  if (!parsed || parsed->writtenScheme != "http") return false;
  std::string host = corvel::lowercased(parsed->host);
  // Brackets are removed so that "[::1]" matches the bare "::1" below. The size test also keeps
  // front() and back() off an empty host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") return false;
  return parsed->port.has_value() && !parsed->user && !parsed->password && !parsed->query &&
         !parsed->fragment;
}

void validateCheckpointEvidence(const RuntimeDeploymentCheckpointEvidence& evidence) {
  // The branch is chosen at compile time for each alternative. One without a branch compiles and
  // is accepted unchecked, so a new evidence type with rules needs its own branch here.
  std::visit(
      [](const auto& piece) {
        using Piece = std::decay_t<decltype(piece)>;
        if constexpr (std::is_same_v<Piece, RuntimeCheckpointSourceValidated>) {
          if (!isSHA256Digest(piece.sha256) || piece.archiveBytes == 0) {
            throw RuntimeJournalError::boundExceeded("source_evidence");
          }
        } else if constexpr (std::is_same_v<Piece, RuntimeCheckpointArtifactBuilt>) {
          if (!isBoundedText(piece.reference, 512) || !isSHA256Digest(piece.ociDigest)) {
            throw RuntimeJournalError::boundExceeded("artifact_evidence");
          }
        } else if constexpr (std::is_same_v<Piece, RuntimeCheckpointInspectionCompleted>) {
          validateInspection(piece.summary);
        } else if constexpr (std::is_same_v<Piece, RuntimeCheckpointDatastoreReady>) {
          if (!isBoundedIdentifier(piece.providerId)) {
            throw RuntimeJournalError::boundExceeded("datastore_provider_id");
          }
        } else if constexpr (std::is_same_v<Piece, RuntimeCheckpointCandidateStarted>) {
          // The three fields share one payload, so a bad URL and an empty instance id look the
          // same to the caller.
          if (!isBoundedIdentifier(piece.runtimeInstanceId) ||
              !isBoundedIdentifier(piece.providerInstanceId) ||
              !isPrivateLocalURL(piece.localURL)) {
            throw RuntimeJournalError::boundExceeded("candidate_evidence");
          }
        } else if constexpr (std::is_same_v<Piece, RuntimeCheckpointGatewayActivated>) {
          if (!isBoundedIdentifier(piece.routeBindingId)) {
            throw RuntimeJournalError::boundExceeded("route_binding_id");
          }
        }
        // candidateHealthy and controlPlaneRecorded carry nothing to check.
      },
      evidence);
}

std::uint64_t databaseR2PartCount(std::uint64_t encryptedSize, std::uint64_t partSize) {
  // Zero must be refused before the division below, where a zero part size would be undefined
  // behaviour.
  if (encryptedSize == 0 || partSize == 0) {
    throw RuntimeJournalError::boundExceeded("database_r2_upload");
  }
  // Rounds up from quotient and remainder: 101 / 100 gives 1 + 1 = 2, and 100 / 100 gives 1.
  // Adding partSize - 1 before dividing could wrap for sizes near the top of the 64-bit range.
  std::uint64_t count = encryptedSize / partSize + (encryptedSize % partSize != 0 ? 1 : 0);
  if (count > 10000) throw RuntimeJournalError::boundExceeded("database_r2_upload");
  return count;
}

std::string smallJSON(const std::map<std::string, std::string>& fields) {
  corvel::Json object = corvel::Json::object();
  for (const auto& [key, value] : fields) object[key] = value;
  std::string text;
  try {
    text = corvel::canonicalJson(object);
  } catch (const corvel::CanonicalJsonError&) {
    // Text that is not UTF-8 cannot be written; it fails the same rule as an oversized detail.
    throw RuntimeJournalError::boundExceeded("event_detail");
  }
  // The limit applies to the encoded text, so braces, quotes and escapes count along with the
  // values.
  if (text.size() > 16384 || !corvel::decodeUtf8(text)) {
    throw RuntimeJournalError::boundExceeded("event_detail");
  }
  return text;
}

void validateQueuedStateReportPayload(std::span<const std::uint8_t> payload,
                                      std::string_view digest) {
  // The size tests run first, so an empty or oversized payload is never hashed. hexLower yields
  // lower case, which makes an upper-case digest a mismatch.
  if (payload.empty() || payload.size() > 16384 || digest.size() != 64 ||
      corvel::hexLower(corvel::sha256(payload)) != digest) {
    throw RuntimeJournalError::corruptDatabase("state report payload integrity failed");
  }
}

bool attachmentReportStateIsCompatible(std::string_view desiredState,
                                       std::string_view observedReportState) {
  if (desiredState == "attached") {
    return observedReportState == "pending" || observedReportState == "attached" ||
           observedReportState == "degraded" || observedReportState == "failed";
  }
  // A detachment does not accept "pending" or "degraded", unlike an attachment; "failed" fits
  // both.
  if (desiredState == "detached") {
    return observedReportState == "detached" || observedReportState == "failed";
  }
  return false;
}

RuntimeDatabaseReportHealthV2 reportHealth(std::string_view observedState, bool managed) {
  // `managed` matters only for "ready"; an external database can still be reported degraded or
  // failed.
  if (observedState == "ready") {
    return managed ? RuntimeDatabaseReportHealthV2::healthy
                   : RuntimeDatabaseReportHealthV2::unknown;
  }
  if (observedState == "degraded") return RuntimeDatabaseReportHealthV2::degraded;
  if (observedState == "failed") return RuntimeDatabaseReportHealthV2::failed;
  return RuntimeDatabaseReportHealthV2::unknown;
}

bool preparedArtifactDateProjectionMatches(std::chrono::system_clock::time_point date,
                                           std::chrono::system_clock::time_point evidenceDate) {
  // Only `date` goes through the text form, so evidence that carries a fraction of a second does
  // not match even an identical `date`.
  auto decoded = corvel::CorvelISO8601::parse(corvel::CorvelISO8601::format(date));
  return decoded.has_value() && *decoded == evidenceDate;
}

std::vector<corvel::RuntimeSecretReferenceV1> databaseReconfigurationSecretReferencesV2(
    const std::vector<corvel::RuntimeSecretReferenceV1>& active,
    const std::vector<corvel::RuntimeSecretReferenceV1>& requested) {
  // The whole request is checked before anything is merged, so one build reference refuses all of
  // it.
  for (const auto& reference : requested) {
    if (reference.scope != corvel::RuntimeSecretScopeV1::runtime) {
      throw RuntimeJournalError::invalidTransition(
          "configuration-only authoring cannot replace build secrets");
    }
  }
  std::vector<corvel::RuntimeSecretReferenceV1> merged;
  // Active runtime references are dropped even when the request does not name them; an empty
  // request therefore leaves only the build ones.
  for (const auto& reference : active) {
    if (reference.scope == corvel::RuntimeSecretScopeV1::build) merged.push_back(reference);
  }
  merged.insert(merged.end(), requested.begin(), requested.end());
  // The limit covers the merged list: 60 kept and 5 requested make 65 and are refused, though each
  // list alone would fit.
  if (merged.size() > 64) {
    throw RuntimeJournalError::boundExceeded("database_reconfiguration_secrets");
  }
  return merged;
}

}  // namespace tavrin
