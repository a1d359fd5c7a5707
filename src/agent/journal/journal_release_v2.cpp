// A release's version-2 plan companion: the canonical JSON of its whole RuntimePlanV2 and that
// plan's hash, kept beside the version-1 plan in `releases`. Both reads only select, so a failure
// leaves the journal as it was.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/journal/journal_checks.h"
#include "agent/journal/journal_open.h"
#include "agent/journal/journal_rows.h"
#include "shared/database/plan_v2.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/json.h"

namespace tavrin {
namespace {

// Column order matters here: selectCompanion reads the hash as column 0 and the blob as column 1.
constexpr std::string_view kSelectCompanionSQL =
    "SELECT runtime_plan_v2_hash, canonical_runtime_plan_v2\n"
    "FROM releases WHERE release_id = ?";

struct StoredCompanion {
  std::optional<std::string> hash;
  std::vector<std::uint8_t> blob;  // empty when NULL: an empty blob counts as none
};

// A release without a row throws recordNotFound, while a row whose companion columns are unset
// comes back as an empty pair. Callers rely on that difference to tell an unknown release from one
// without a version-2 plan.
StoredCompanion selectCompanion(RuntimeJournalDatabase& database, const std::string& releaseId) {
  RuntimeJournalStatement query = database.prepare(kSelectCompanionSQL);
  query.bindText(1, releaseId);
  if (!query.step()) throw RuntimeJournalError::recordNotFound(releaseId);
  return {.hash = query.optionalString(0), .blob = query.requiredData(1)};
}

}  // namespace

// Returns nullopt only when hash and blob are both absent. Otherwise the blob is decoded,
// validated and rehashed, and any disagreement is reported as a corrupt database.
std::optional<corvel::RuntimePlanV2> databaseRuntimePlanV2Internal(RuntimeJournalDatabase& database,
                                                                   const std::string& releaseId) {
  const StoredCompanion stored = selectCompanion(database, releaseId);
  if (!stored.hash && stored.blob.empty()) return std::nullopt;
  // One half without the other is corruption, not absence. The size limit is tested here so that
  // an oversized blob is never handed to the decoder.
  if (!stored.hash || stored.blob.empty() ||
      stored.blob.size() > corvel::RuntimePlanV2::maximumCanonicalBytes) {
    throw RuntimeJournalError::corruptDatabase("release V2 companion is incomplete");
  }
  corvel::RuntimePlanV2 plan;
  std::string planHash;
  try {
    plan = corvel::corvelDecode<corvel::RuntimePlanV2>(dataAsText(stored.blob));
    plan.validate();
    planHash = plan.planHash();
  } catch (const RuntimeJournalError&) {
    // Journal errors keep their own message; any other exception from decoding, validation or
    // hashing becomes the one "invalid" error below.
    throw;
  } catch (...) {
    throw RuntimeJournalError::corruptDatabase("release V2 companion is invalid");
  }
  // The hash alone is not enough: a plan for rel-2 stored in the row of rel-1 with its own correct
  // hash would match, so the release id inside the plan is compared too.
  if (planHash != *stored.hash || plan.basePlan.identity.releaseId != releaseId) {
    throw RuntimeJournalError::corruptDatabase("release V2 companion hash is invalid");
  }
  return plan;
}

// Goes through the full read, so a damaged companion throws here as well; nullopt means the
// release has no companion, which differs from an empty attachment list.
std::optional<std::vector<corvel::RuntimeDatabaseAttachmentV2>> databaseAttachmentsV2(
    RuntimeJournalDatabase& database, const std::string& releaseId) {
  auto plan = databaseRuntimePlanV2Internal(database, releaseId);
  if (!plan) return std::nullopt;
  return std::move(plan->databaseAttachments);
}

// Checks the companion against the base plan the caller holds. Unlike the read above it never
// calls validate() and takes the unvalidated hash, so a plan that breaks its own rules still
// passes if it matches. An absent companion passes too.
void validateActiveRuntimePlanV2Companion(RuntimeJournalDatabase& database,
                                          const std::string& releaseId,
                                          const corvel::RuntimePlanV1& basePlan) {
  const StoredCompanion stored = selectCompanion(database, releaseId);
  if (!stored.hash && stored.blob.empty()) return;
  auto drifted = [] {
    return RuntimeJournalError::corruptDatabase(
        "active V2 plan companion drifted from its base release");
  };
  if (!stored.hash || stored.blob.empty() ||
      stored.blob.size() > corvel::RuntimePlanV2::maximumCanonicalBytes) {
    throw drifted();
  }
  corvel::RuntimePlanV2 plan;
  try {
    plan = corvel::corvelDecode<corvel::RuntimePlanV2>(dataAsText(stored.blob));
  } catch (...) {
    throw drifted();
  }
  // Comparing the release id as well catches a caller's base plan and a stored plan that agree
  // with each other but both belong to another release.
  if (plan.basePlan != basePlan || plan.basePlan.identity.releaseId != releaseId) throw drifted();
  if (plan.unvalidatedPlanHash() != *stored.hash) throw drifted();
}

std::optional<corvel::RuntimePlanV2> RuntimeStateJournal::databaseRuntimePlanV2(
    const std::string& releaseId) {
  // An empty, overlong or malformed id is refused before any work is put on the queue.
  if (!isBoundedIdentifier(releaseId)) throw RuntimeJournalError::boundExceeded("release_id");
  return onQueue([&](RuntimeJournalDatabase& database) {
    return databaseRuntimePlanV2Internal(database, releaseId);
  });
}

}  // namespace tavrin
