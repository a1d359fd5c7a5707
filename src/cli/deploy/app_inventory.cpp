/*
 * Reduces deployment records to one per application and resolves what the user typed to a single
 * record. Listing and deletion share one grouping step, which keys a record by its first available
 * identity and lets the preference rule settle duplicates, and then sort by name. Selection works
 * on the ungrouped records: it gathers the exact matches and applies the same preference rule only
 * once they prove to be one application. No state is kept between calls, and results are copies,
 * so the caller's records stay as they were.
 */
#include "cli/deploy/app_inventory.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "cli/clikit/cli_error.h"

namespace tavrin {
namespace {

using corvel::RuntimeDeploymentSummary;

const std::string& sortName(const RuntimeDeploymentSummary& record) {
  return record.displayName ? *record.displayName : record.appId;
}

// Unlike applicationKey, this passes over the local record id, so a record with neither a backend
// nor a runtime id is ordered by its app id.
const std::string& sortIdentity(const RuntimeDeploymentSummary& record) {
  if (record.controlPlaneAppId) return *record.controlPlaneAppId;
  if (record.runtimeApplicationId) return *record.runtimeApplicationId;
  return record.appId;
}

// The user's locale, ignoring case (secondary strength keeps accents apart).
class NameCollation {
 public:
  NameCollation() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::getDefault();
    // The C and POSIX locales collate by code point, upper case first: no locale rules.
    if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
    collator_.reset(icu::Collator::createInstance(locale, status));
    // Without a usable collator the pointer stays null, and less() falls back to plain case
    // folding instead of failing the command.
    if (U_FAILURE(status)) collator_.reset();
    if (collator_) {
      status = U_ZERO_ERROR;
      collator_->setStrength(icu::Collator::SECONDARY);
    }
  }

  bool less(const std::string& a, const std::string& b) const {
    const icu::UnicodeString left = icu::UnicodeString::fromUTF8(a);
    const icu::UnicodeString right = icu::UnicodeString::fromUTF8(b);
    if (collator_) {
      UErrorCode status = U_ZERO_ERROR;
      const UCollationResult result = collator_->compare(left, right, status);
      if (U_SUCCESS(status)) return result == UCOL_LESS;
    }
    return left.caseCompare(right, U_FOLD_CASE_DEFAULT) < 0;
  }

 private:
  std::unique_ptr<icu::Collator> collator_;
};

// Case folding without locale rules: whether two names are the same ignoring case.
bool equalIgnoringCase(const std::string& a, const std::string& b) {
  return icu::UnicodeString::fromUTF8(a).caseCompare(icu::UnicodeString::fromUTF8(b),
                                                     U_FOLD_CASE_DEFAULT) == 0;
}

std::vector<RuntimeDeploymentSummary> grouped(const std::vector<RuntimeDeploymentSummary>& items,
                                              bool skipRetired) {
  std::vector<RuntimeDeploymentSummary> chosen;
  std::map<std::string, std::size_t> indexByKey;
  for (const auto& record : items) {
    // Skipped before the lookup, so a retired record can neither take a slot nor displace a live
    // record with the same key.
    if (skipRetired && record.state == "retired") continue;
    const std::string& key = TavrinCLIAppInventoryContract::applicationKey(record);
    const auto found = indexByKey.find(key);
    if (found == indexByKey.end()) {
      indexByKey.emplace(key, chosen.size());
      chosen.push_back(record);
    } else if (TavrinCLIAppInventoryContract::prefers(record, chosen[found->second])) {
      // Replacing in place keeps the position of the key's first record, so the stored indexes
      // stay valid.
      chosen[found->second] = record;
    }
  }
  return chosen;
}

}  // namespace

namespace TavrinCLIAppInventoryContract {

const std::string& applicationKey(const RuntimeDeploymentSummary& record) {
  // Different kinds of id are not linked: a record with only runtime id "rt-1" and one with
  // backend id "app_1" plus the same runtime id get different keys and stay two entries.
  if (record.controlPlaneAppId) return *record.controlPlaneAppId;
  if (record.runtimeApplicationId) return *record.runtimeApplicationId;
  if (record.localRecordId) return *record.localRecordId;
  return record.appId;
}

bool prefers(const RuntimeDeploymentSummary& later, const RuntimeDeploymentSummary& earlier) {
  const bool laterPublished = later.publicURL.has_value();
  const bool earlierPublished = earlier.publicURL.has_value();
  // Publication outranks time: an unpublished record updated today loses to a published one
  // updated last week. With equal times the earlier record stays.
  if (laterPublished != earlierPublished) return laterPublished;
  return later.updatedAt > earlier.updatedAt;
}

std::vector<RuntimeDeploymentSummary> canonicalApplications(
    const std::vector<RuntimeDeploymentSummary>& items) {
  std::vector<RuntimeDeploymentSummary> chosen = grouped(items, true);
  const NameCollation collation;
  std::stable_sort(chosen.begin(), chosen.end(),
                   [&](const RuntimeDeploymentSummary& a, const RuntimeDeploymentSummary& b) {
                     // Names that differ only in case, such as "Notes" and "notes", bypass the
                     // collation and are ordered by identity.
                     if (!equalIgnoringCase(sortName(a), sortName(b))) {
                       return collation.less(sortName(a), sortName(b));
                     }
                     return sortIdentity(a) < sortIdentity(b);
                   });
  return chosen;
}

std::vector<RuntimeDeploymentSummary> deletionCandidates(
    const std::vector<RuntimeDeploymentSummary>& items) {
  // Retired records compete under the same rule here, so a retired record can stand for its app
  // when it is the preferred one.
  std::vector<RuntimeDeploymentSummary> chosen = grouped(items, false);
  const NameCollation collation;
  std::stable_sort(chosen.begin(), chosen.end(),
                   [&](const RuntimeDeploymentSummary& a, const RuntimeDeploymentSummary& b) {
                     // There is no tie-break: the stable sort leaves equal names in the order in
                     // which their keys first appeared.
                     return collation.less(sortName(a), sortName(b));
                   });
  return chosen;
}

}  // namespace TavrinCLIAppInventoryContract

namespace TavrinCLIAppSelectorContract {

TavrinCLIAppSelection select(std::string_view reference,
                             const std::vector<RuntimeDeploymentSummary>& items) {
  const auto same = [&](const std::optional<std::string>& value) {
    return value.has_value() && *value == reference;
  };
  std::vector<const RuntimeDeploymentSummary*> matches;
  for (const auto& record : items) {
    if (record.appId == reference || same(record.controlPlaneAppId) ||
        same(record.runtimeApplicationId) || record.providerInstance == reference ||
        same(record.displayName)) {
      matches.push_back(&record);
    }
  }
  if (matches.empty()) return {};
  // A lone match is taken even when some of its ids are absent; the completeness rule below
  // concerns several matches only.
  if (matches.size() == 1) return {TavrinCLIAppSelection::Kind::selected, *matches.front()};
  std::set<std::string> local;
  std::set<std::string> backend;
  std::set<std::string> runtime;
  bool complete = true;
  for (const auto* match : matches) {
    complete = complete && match->localRecordId && match->controlPlaneAppId &&
               match->runtimeApplicationId;
    if (match->localRecordId) local.insert(*match->localRecordId);
    if (match->controlPlaneAppId) backend.insert(*match->controlPlaneAppId);
    if (match->runtimeApplicationId) runtime.insert(*match->runtimeApplicationId);
  }
  // Two matches with local "l1", backend "app_1" and runtime "rt-1" leave one entry in each set
  // and count as one app; a second runtime id "rt-2" makes them ambiguous. Absent ids never enter
  // the sets, so completeness has to be tested separately.
  if (!complete || local.size() != 1 || backend.size() != 1 || runtime.size() != 1) {
    return {TavrinCLIAppSelection::Kind::ambiguous, {}};
  }
  const RuntimeDeploymentSummary* preferred = matches.front();
  for (const auto* match : matches) {
    if (TavrinCLIAppInventoryContract::prefers(*match, *preferred)) preferred = match;
  }
  return {TavrinCLIAppSelection::Kind::selected, *preferred};
}

}  // namespace TavrinCLIAppSelectorContract

namespace TavrinCLI {

RuntimeDeploymentSummary exactApp(std::string_view selector,
                                  const std::vector<RuntimeDeploymentSummary>& items) {
  TavrinCLIAppSelection selection = TavrinCLIAppSelectorContract::select(selector, items);
  switch (selection.kind) {
    case TavrinCLIAppSelection::Kind::selected:
      // A member of a local is not moved implicitly on return, so the explicit move spares a copy
      // of the record.
      return std::move(selection.summary);
    case TavrinCLIAppSelection::Kind::none:
      throw CLIError("app_not_found", "No app matches '" + std::string(selector) + "'.",
                     "Run: tavrin list", kExitNotFound);
    case TavrinCLIAppSelection::Kind::ambiguous:
      break;
  }
  throw CLIError("app_selector_ambiguous",
                 "More than one app exactly matches '" + std::string(selector) +
                     "'. Use a stable ID.",
                 "Run: tavrin list", kExitNotFound);
}

}  // namespace TavrinCLI
}  // namespace tavrin
