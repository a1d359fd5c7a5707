// Billing summary, free-tier selection, portal sessions and their completion, through real HTTPS.
#include <gtest/gtest.h>

#include "devcloud/devcloud_test_support.h"

namespace corvel::devcloud {
namespace {

// Each test gets its own user and enrolled device. The helpers call the API as that user and name
// the user's workspace, so tests only state what differs.
class BillingTest : public DevcloudTest {
 protected:
  void SetUp() override {
    DevcloudTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the setup
    // would go on without a server to talk to.
    if (IsSkipped()) return;
    user_ = makeUser();
    device_ = enrollDevice(user_);
  }
  // ASSERT_EQ needs a void function and leaves only this helper on failure, so the calling test
  // goes on.
  void registerApp(const std::string& id, const std::string& name) {
    auto app = post("personal-cloud/apps",
                    {{"app_id", id},
                     {"org_id", user_.orgId},
                     {"placement_device_id", device_.deviceId},
                     {"name", name}},
                    {user_.authorization()});
    ASSERT_EQ(app.status, 201) << app.body;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value.
  Json read(const std::string& path) {
    auto answer = get(path + "?org_id=" + user_.orgId, {user_.authorization()});
    EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
    return answer.json();
  }
  // Returns the raw answer, so that a test can check refusals as well as accepted changes.
  testing::HttpResponse select(const Json& appIds, bool automatic, std::int64_t version) {
    return put("billing/free-tier-selection",
               {{"org_id", user_.orgId},
                {"app_ids", appIds},
                {"database_ids", Json::array()},
                {"automatic", automatic},
                {"expected_version", version}},
               {user_.authorization()});
  }

  SignedInUser user_;
  EnrolledDevice device_;
};

// The tool's token passes on routes that hand requireOrg a scope. Cancel hands it none, so the
// same token counts as no sign-in there and gets 401, not 403.
TEST_F(BillingTest, TheToolsTokenReadsAndManagesWhatItSharesWithTheDesktopOnly) {
  registerApp("app-a", "Alpha");
  const std::string cli = cliToken(user_, device_);
  const std::string org = "?org_id=" + user_.orgId;
  EXPECT_EQ(get("billing/summary" + org, {cli}).status, 200);
  EXPECT_EQ(get("billing/invoices" + org, {cli}).status, 200);
  const auto selection = get("billing/free-tier-selection" + org, {cli});
  ASSERT_EQ(selection.status, 200) << selection.body;
  const auto updated = put("billing/free-tier-selection",
                           {{"org_id", user_.orgId},
                            {"app_ids", Json{"app-a"}},
                            {"database_ids", Json::array()},
                            {"automatic", false},
                            {"expected_version", selection.json()["version"]}},
                           {cli});
  EXPECT_EQ(updated.status, 200) << updated.body;
  // Cancelling the plan is the desktop's alone.
  EXPECT_EQ(post("billing/cancel", {{"org_id", user_.orgId}}, {cli}).status, 401);
}

TEST_F(BillingTest, TheFreePlanSuspendsTheAppsOutsideItsSelection) {
  // The ids also sort in registration order, so the expected order a, b, c holds even if the
  // creation times are equal.
  registerApp("app-a", "Alpha");
  registerApp("app-b", "Beta");
  registerApp("app-c", "Gamma");

  Json summary = read("billing/summary");
  EXPECT_EQ(summary["plan"], "free");
  // Three apps against the free limit of 2: remaining stops at 0 instead of -1, and the one app
  // over the limit is suspended.
  EXPECT_EQ(summary["apps"],
            (Json{{"included", 2}, {"used", 3}, {"remaining", 0}, {"over_limit", true},
                  {"suspended", 1}}));
  EXPECT_EQ(summary["effective_entitlement_state"], "free_restricted");
  EXPECT_EQ(summary["free_tier_selection_mode"], "automatic");
  EXPECT_EQ(summary["free_tier_selected_app_ids"], (Json{"app-a", "app-b"}))
      << "automatic selection keeps the oldest apps";
  for (const char* key : {"period_start", "period_end", "limit_bytes", "used_bytes",
                          "remaining_bytes", "percent_used", "enforcement_state", "daily_series",
                          "per_app_usage"}) {
    EXPECT_TRUE(summary["bandwidth"].contains(key)) << key;
  }

  Json selection = read("billing/free-tier-selection");
  EXPECT_EQ(selection["version"], 1);
  EXPECT_EQ(selection["app_limit"], 2);
  ASSERT_EQ(selection["apps"].size(), 3u);
  EXPECT_EQ(selection["apps"][2],
            (Json{{"id", "app-c"}, {"name", "Gamma"}, {"selected", false},
                  {"billing_suspended", true}, {"required_database_ids", Json::array()}}));

  // The refused attempts here save nothing, so version 1 is still current for the accepted change
  // further down.
  EXPECT_EQ(select({"app-a", "app-b", "app-c"}, false, 1).status, 422) << "over the limit";
  EXPECT_EQ(select({"app-x"}, false, 1).status, 422) << "not an app of the workspace";
  // The version is compared before the ids are looked at, so a wrong version alone is enough for
  // the 409.
  auto stale = select({"app-c"}, false, 7);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(errorCode(stale), "stale_selection");

  // Three entries pass the limit of 2 because the repeated app-c is dropped first; the answer
  // lists the ids sorted. The app at index 1 is app-b, now left out and so suspended.
  auto changed = select({"app-c", "app-a", "app-c"}, false, 1);
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json()["mode"], "manual");
  EXPECT_EQ(changed.json()["version"], 2);
  EXPECT_EQ(changed.json()["selected_app_ids"], (Json{"app-a", "app-c"}));
  EXPECT_EQ(changed.json()["apps"][1]["billing_suspended"], true);
  EXPECT_TRUE(changed.json().contains("effective_at"));

  // The manual change raised the version to 2, and this one raises it to 3. The last call sends 3,
  // so its 422 comes from naming an app and not from a stale version.
  auto automatic = select(Json::array(), true, 2);
  ASSERT_EQ(automatic.status, 200);
  EXPECT_EQ(automatic.json()["selected_app_ids"], (Json{"app-a", "app-b"}));
  EXPECT_EQ(select({"app-a"}, true, 3).status, 422) << "automatic names no apps";
}

// Starts on the free plan with one app too many, so that the upgrade can be seen in the suspended
// count falling from 1 to 0.
TEST_F(BillingTest, APortalSessionIsAnHttpsPageOfDevcloudThatUpgradesWhenCompleted) {
  registerApp("app-a", "Alpha");
  registerApp("app-b", "Beta");
  registerApp("app-c", "Gamma");
  Json request = {{"org_id", user_.orgId},
                  {"return_url", devcloud().api("billing/return/portal")},
                  {"client_request_id", "cli-billing-1"}};
  auto session = post("billing/portal-session", request, {user_.authorization()});
  ASSERT_EQ(session.status, 200) << session.body;
  std::string url = session.json()["checkout_url"];
  EXPECT_TRUE(url.starts_with("https://127.0.0.1:")) << url;
  // Sends the identical request again; a new session would have a new random id and so a different
  // URL.
  EXPECT_EQ(post("billing/portal-session", request, {user_.authorization()}).json()["checkout_url"],
            url)
      << "the same request id gets the same page";

  // The session id is what follows the last slash of the page's URL. Calling the hook with it
  // stands in for the user finishing the page in a browser.
  std::string sessionId = url.substr(url.rfind('/') + 1);
  devcloud().hook("POST", "checkout/" + sessionId);
  Json summary = read("billing/summary");
  EXPECT_EQ(summary["plan"], "pro");
  EXPECT_EQ(summary["effective_entitlement_state"], "active");
  EXPECT_EQ(summary["apps"]["suspended"], 0);
  EXPECT_FALSE(summary.contains("free_tier_selection_mode"));
  // Index 2 is app-c, the app the free plan would have suspended.
  EXPECT_EQ(read("billing/free-tier-selection")["apps"][2]["billing_suspended"], false);
}

TEST_F(BillingTest, InvoicesPlansAndTheMemberCheck) {
  EXPECT_EQ(read("billing/invoices"), (Json{{"items", Json::array()}}));
  Json invoice = {{"invoice_id", "in_1"}, {"status", "paid"}, {"total_cents", 1200}};
  // The hook replaces the stored invoice list, which was empty until now, and the route returns it
  // unchanged.
  devcloud().hook("POST", "billing/" + user_.orgId, {{"invoices", {invoice}}});
  EXPECT_EQ(read("billing/invoices")["items"], (Json{invoice}));

  Json plans = get("billing/plans", {user_.authorization()}).json()["items"];
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0]["code"], "free");
  EXPECT_EQ(plans[1]["code"], "pro");

  // The three refusals follow the order of the checks: no token gives 401, a missing org_id gives
  // 422, and a signed-in user who is not a member gets 403.
  SignedInUser stranger = makeUser();
  EXPECT_EQ(get("billing/summary?org_id=" + user_.orgId, {stranger.authorization()}).status, 403);
  EXPECT_EQ(get("billing/summary", {user_.authorization()}).status, 422);
  EXPECT_EQ(get("billing/summary?org_id=" + user_.orgId).status, 401);
}

}  // namespace
}  // namespace corvel::devcloud
