/*
 * Tests three separate things: the list sorts, the check that a rollback's summary matches its
 * operation, and the lookup of billing selectors. The sort tests give items out of order and
 * compare the whole result or telling fields. The rollback test starts from a matching pair and
 * breaks one condition at a time, so a failure points to a single rule. The selector test uses
 * candidates whose names and identifiers overlap on purpose, to separate a unique match from an
 * ambiguous one.
 */
#include "cli/clikit/list_ordering.h"

#include <gtest/gtest.h>

#include "cli/clikit/billing_selectors.h"
#include "cli/clikit/cli_error.h"
#include "cli/clikit/rollback_check.h"
#include "shared/foundation/iso8601.h"

namespace tavrin::TavrinCLI {
namespace {

using corvel::RuntimeSecretScopeV1;

// The inputs mix upper and lower case, shared names and fully equal keys, so a change in key
// order, text comparison or stability shows up here.
TEST(ListOrdering, SortsEachListByItsKeysAndKeepsTiesInOrder) {
  std::vector<corvel::RuntimeSecretReferenceV1> references = {
      {"A", RuntimeSecretScopeV1::runtime, "1"},  {"Z", RuntimeSecretScopeV1::build, "1"},
      {"B", RuntimeSecretScopeV1::build, "1"},    {"alpha", RuntimeSecretScopeV1::build, "1"},
      {"Zeta", RuntimeSecretScopeV1::build, "2"},
  };
  sortSecretReferences(references);
  std::vector<std::string> names;
  for (const auto& reference : references) names.push_back(reference.name);
  // The four build names come before the runtime name "A", although "A" sorts first as text. Among
  // them "Z" precedes "Zeta" as its prefix, and "alpha" comes last because lowercase letters have
  // higher byte values than uppercase ones.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "Z", "Zeta", "alpha", "A"}));

  using Output = corvel::RuntimeDatabaseBindingOutputV2;
  std::vector<corvel::RuntimeDatabaseEnvironmentBindingV2> bindings = {
      {"DATABASE_URL", Output::uri},
      {"DATABASE_URL", Output::connectionURL},
      {"DB_HOST", Output::host}};
  sortEnvironmentBindings(bindings);
  // Both bindings share a name and arrive with uri first, so the swap shows that the output's raw
  // value decides between them.
  EXPECT_EQ(bindings[0].output, Output::connectionURL);
  EXPECT_EQ(bindings[1].output, Output::uri);
  EXPECT_EQ(bindings[2].name, "DB_HOST");

  std::vector<corvel::RuntimeDatabaseAttachmentV2> attachments(3);
  attachments[0].databaseId = "db-2";
  attachments[1].databaseId = "db-1";
  attachments[1].attachmentId = "b";
  // The application identifier is not a sort key. It marks which of two attachments with equal
  // keys came first, so the checks below can tell whether the tie kept its order.
  attachments[1].runtimeApplicationId = "first";
  attachments[2].databaseId = "db-1";
  attachments[2].attachmentId = "b";
  attachments[2].runtimeApplicationId = "second";
  sortAttachments(attachments);
  EXPECT_EQ(attachments[0].runtimeApplicationId, "first");
  EXPECT_EQ(attachments[1].runtimeApplicationId, "second");
  EXPECT_EQ(attachments[2].databaseId, "db-2");

  std::vector<CLIDatabaseSummary> databases(2);
  databases[0].id = "app10";
  databases[1].id = "app2";
  sortDatabases(databases);
  // The texts first differ at the fourth character, where "1" is less than "2". The pair was
  // already in this order, so a numeric comparison would swap it and fail.
  EXPECT_EQ(databases[0].id, "app10");
}

TEST(ListOrdering, PutsTimestampedLogLinesFirstThenBySequence) {
  // Makes a line with the given sequence, and with no timestamp when no time is passed.
  const auto line = [](std::int64_t sequence, std::optional<std::string> at) {
    corvel::RuntimeLogLine out;
    out.sequence = sequence;
    if (at) out.timestamp = corvel::CorvelISO8601::parse("2025-01-01T" + *at + "Z");
    return out;
  };
  std::vector<corvel::RuntimeLogLine> lines = {line(5, std::nullopt), line(3, "10:00:02"),
                                               line(4, "10:00:01"), line(2, std::nullopt),
                                               line(1, "10:00:01")};
  sortLogLines(lines);
  std::vector<std::int64_t> order;
  for (const auto& sorted : lines) order.push_back(sorted.sequence);
  EXPECT_EQ(order, (std::vector<std::int64_t>{1, 4, 3, 2, 5}));
}

// The operation half of the matching pair. Its application and release identifiers must stay equal
// to those in activeSummary, or the positive check fails.
corvel::RuntimeOperationStatusV1 rollbackOperation() {
  corvel::RuntimeOperationStatusV1 operation{};
  operation.kind = corvel::RuntimeOperationKindV1::rollback;
  operation.state = corvel::RuntimeOperationStateV1::succeeded;
  operation.checkpoint = "rollback_activated";
  operation.runtimeApplicationId = "app-1";
  operation.releaseId = "release-7";
  operation.generation = 3;
  return operation;
}

// The summary half, with the running state, local URL and both instance identifiers filled in,
// since the cases below show that removing one of these or changing the state breaks the match.
corvel::RuntimeDeploymentSummary activeSummary() {
  corvel::RuntimeDeploymentSummary summary;
  summary.state = "running";
  summary.localURL = "http://127.0.0.1:4000/";
  summary.runtimeApplicationId = "app-1";
  summary.releaseId = "release-7";
  summary.runtimeInstanceId = "ri-1";
  summary.providerInstanceId = "pi-1";
  return summary;
}

TEST(RollbackSummaryCheck, MatchesOnlyTheExactRunningResult) {
  using CLIPublicationRestoreContract::isExactActiveRollbackSummary;
  // Shows that the unchanged pair matches. Without this, the refusals below could come from a
  // faulty starting pair instead of from the change under test.
  EXPECT_TRUE(isExactActiveRollbackSummary(activeSummary(), rollbackOperation()));
  const struct {
    const char* why;
    std::function<void(corvel::RuntimeDeploymentSummary&, corvel::RuntimeOperationStatusV1&)>
        change;
  } misses[] = {
      {"another checkpoint", [](auto&, auto& o) { o.checkpoint = "rollback_started"; }},
      {"generation 0", [](auto&, auto& o) { o.generation = 0; }},
      {"no generation", [](auto&, auto& o) { o.generation.reset(); }},
      {"no release", [](auto&, auto& o) { o.releaseId.reset(); }},
      {"a deployment", [](auto&, auto& o) { o.kind = corvel::RuntimeOperationKindV1::deployment; }},
      {"still running", [](auto&, auto& o) { o.state = corvel::RuntimeOperationStateV1::running; }},
      {"stopped", [](auto& s, auto&) { s.state = "stopped"; }},
      {"no local URL", [](auto& s, auto&) { s.localURL.reset(); }},
      {"no runtime instance", [](auto& s, auto&) { s.runtimeInstanceId.reset(); }},
      {"no provider instance", [](auto& s, auto&) { s.providerInstanceId.reset(); }},
      {"release in another case", [](auto& s, auto&) { s.releaseId = "Release-7"; }},
      {"another application", [](auto& s, auto&) { s.runtimeApplicationId = "app-2"; }},
  };
  for (const auto& miss : misses) {
    SCOPED_TRACE(miss.why);
    // Fresh copies are made for each case so that one change does not carry over into the next.
    auto summary = activeSummary();
    auto operation = rollbackOperation();
    miss.change(summary, operation);
    EXPECT_FALSE(isExactActiveRollbackSummary(summary, operation));
  }
}

// A selector may be an identifier or an exact name, and it has to point to one candidate. Two
// candidates are called "Shop", so that name is ambiguous while "app-2" and "app-3" still resolve.
TEST(BillingSelectors, ResolveByIdentifierOrExactName) {
  CLIFreeTierSelection selection;
  const auto app = [](std::string id, std::string name) {
    CLIFreeTierAppCandidate candidate;
    candidate.id = std::move(id);
    candidate.name = std::move(name);
    return candidate;
  };
  // "Blog" is the identifier of the fourth candidate and the name of the fifth, which tests that
  // an identifier match does not win over a name match.
  selection.apps = {app("app-1", "Notes"), app("app-2", "Shop"), app("app-3", "Shop"),
                    app("Blog", "blog-old"), app("app-5", "Blog")};
  EXPECT_EQ(resolveAppSelectors(selection, {"Notes", "app-2", "app-3"}),
            (std::vector<std::string>{"app-1", "app-2", "app-3"}));
  // Returns the error for a list of selectors, and throws if the list resolves so that an
  // unexpected success fails the test.
  const auto errorOf = [&](std::vector<std::string> selectors) {
    try {
      resolveAppSelectors(selection, selectors);
    } catch (const CLIError& error) {
      return error;
    }
    throw std::runtime_error("resolved");
  };
  const CLIError ambiguous = errorOf({"Shop"});
  EXPECT_EQ(ambiguous.code, "app_selector_ambiguous");
  EXPECT_EQ(ambiguous.message(), "More than one app exactly matches 'Shop'. Use its stable ID.");
  EXPECT_EQ(ambiguous.exitCode, 4);
  EXPECT_EQ(ambiguous.suggestion, "Run: tavrin billing selection");
  EXPECT_EQ(errorOf({"Blog"}).code, "app_selector_ambiguous");  // one's id, another's name
  // Differs from the candidate "Notes" only in case, so names are matched without folding case.
  const CLIError missing = errorOf({"notes"});
  EXPECT_EQ(missing.code, "app_not_found");
  EXPECT_EQ(missing.message(), "No app matches 'notes'.");
  // With no candidates at all, the database lookup reports the selector as not found under its own
  // code and wording.
  CLIFreeTierSelection none;
  try {
    resolveDatabaseSelectors(none, {"db"});
    FAIL();
  } catch (const CLIError& error) {
    EXPECT_EQ(error.code, "database_not_found");
    EXPECT_EQ(error.message(), "No database matches 'db'.");
  }
}

}  // namespace
}  // namespace tavrin::TavrinCLI
