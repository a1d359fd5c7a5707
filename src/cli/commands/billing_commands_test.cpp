/*
 * Checks, without a backend or an agent, the JSON dictionaries of the billing summary and the
 * free-tier selection, the guard against suspended apps, and the opening of a billing page in a
 * browser. The dictionary tests build plain structs and compare key counts as well as values, so
 * an added or dropped key fails them. The browser test starts real processes, with small system
 * programs taking the opener's place.
 */
#include "cli/commands/billing_commands.h"

#include <gtest/gtest.h>

#include "cli/clikit/cli_error.h"

namespace tavrin::TavrinCLI {
namespace {

TEST(BillingDictionaries, WriteAbsentValuesAsNullZeroOrEmpty) {
  CLIBillingSummary summary{};
  summary.plan = "free";
  summary.status = "active";
  // In field order: no included limit, 3 used, no remaining count, not over the limit, no
  // suspended count. The first and third come out as null, but the absent suspended count comes
  // out as 0.
  summary.apps = {std::nullopt, 3, std::nullopt, false, std::nullopt};
  summary.customDomains = {1, 1, 0, false, 2};
  summary.bandwidth.periodStart = corvel::Timestamp(std::chrono::seconds(1700000000));
  summary.bandwidth.periodEnd = summary.bandwidth.periodStart;
  Json out = billingSummaryDictionary(summary);
  EXPECT_EQ(out.size(), 17u);
  EXPECT_TRUE(out["current_period_end"].is_null());
  EXPECT_EQ(out["apps"], (Json{{"included", nullptr}, {"used", 3}, {"remaining", nullptr},
                               {"over_limit", false}, {"suspended", 0}}));
  EXPECT_EQ(out["custom_domains"]["suspended"], 2);
  EXPECT_EQ(out["bandwidth"].size(), 8u);
  EXPECT_TRUE(out["bandwidth"]["last_metered_at"].is_null());
  EXPECT_TRUE(out["free_tier_selection_mode"].is_null());
  EXPECT_EQ(out["free_tier_selected_app_ids"], Json::array());

  CLIFreeTierSelection selection{};
  // Set only so that the check below can show it missing from the output.
  selection.orgId = "org-secret";
  selection.mode = "manual";
  selection.apps = {{"app-1", "Shop", true, false, {"db-1"}}};
  Json dictionary = freeTierSelectionDictionary(selection);
  EXPECT_EQ(dictionary.size(), 9u);
  EXPECT_FALSE(dictionary.contains("org_id")) << "the workspace is not reported";
  EXPECT_TRUE(dictionary["effective_at"].is_null());
  EXPECT_EQ(dictionary["apps"][0]["required_database_ids"], (Json{"db-1"}));
}

TEST(BillingSuspensionGuard, OnlyTheFirstEntryOfTheAppDecides) {
  corvel::RuntimeDeploymentSummary record{};
  record.appId = "local-1";
  CLIFreeTierSelection selection{};
  // The two app-1 entries carry opposite flags, so the refusal further down can come only from the
  // first; a guard that let the later entry win would let app-1 pass.
  selection.apps = {{"app-1", "Shop", false, true, {}}, {"app-1", "Shop", true, false, {}},
                    {"app-2", "Blog", true, false, {}}};
  EXPECT_NO_THROW(assertAppNotBillingSuspended(record, selection)) << "no backend app";
  record.controlPlaneAppId = "app-3";
  EXPECT_NO_THROW(assertAppNotBillingSuspended(record, selection)) << "not listed";
  record.controlPlaneAppId = "app-2";
  EXPECT_NO_THROW(assertAppNotBillingSuspended(record, selection));
  record.controlPlaneAppId = "app-1";
  try {
    assertAppNotBillingSuspended(record, selection);
    ADD_FAILURE() << "a suspended app passed";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.code, "billing_suspended");
    EXPECT_EQ(error.exitCode, 5);
    EXPECT_EQ(error.suggestion, "Run: tavrin billing selection");
    EXPECT_EQ(error.data, (Json{{"app_id", "app-1"}}));
  }
}

TEST(OpenInDefaultBrowser, RefusesBadAddressesBeforeStartingAndReportsTheOpenersFailure) {
  const struct {
    std::string address;
    std::filesystem::path opener;
    std::string message;  // empty: opened
  } cases[] = {
      {"https://billing.example.com/portal/1", "/bin/true", ""},
      {"http://billing.example.com/portal/1", "/bin/true", "Tavrin refused an invalid browser URL."},
      {"https://user:pw@billing.example.com/", "/bin/true", "Tavrin refused an invalid browser URL."},
      {"https:///nohost", "/bin/true", "Tavrin refused an invalid browser URL."},
      {"https://billing.example.com/portal/1", "/bin/false", "could not open"},
  };
  // The refused rows name an opener that would succeed, so only a check made before the start can
  // produce their message. Refusal and opener failure share the caller's code and exit code 5.
  for (const auto& c : cases) {
    try {
      openInDefaultBrowser(c.address, "billing_portal_open_failed", "could not open", c.opener);
      EXPECT_TRUE(c.message.empty()) << c.address << " opened";
    } catch (const CLIError& error) {
      EXPECT_EQ(error.what(), c.message) << c.address;
      EXPECT_EQ(error.code, "billing_portal_open_failed");
      EXPECT_EQ(error.exitCode, 5);
    }
  }
  // A missing program is a different case from an opener that exits with failure: no CLIError
  // wraps it.
  EXPECT_THROW(openInDefaultBrowser("https://example.com/", "c", "m", "/nonexistent/opener"),
               std::system_error)
      << "a launch failure passes unchanged";
}

}  // namespace
}  // namespace tavrin::TavrinCLI
