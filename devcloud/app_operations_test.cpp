// Custom domains against the simulated DNS, route deletion, the desktop's local route pause and
// delete, and app deletion, through real HTTPS.
#include <gtest/gtest.h>

#include "devcloud/devcloud_test_support.h"

namespace corvel::devcloud {
namespace {

// One value in digest form, the prefix plus 64 times the character 1, stands in for the plan hash,
// the source digest and the artifact digest. No test compares them, so sharing it is harmless.
const std::string kPlan = "sha256:" + std::string(64, '1');

// Each test starts with one signed-in user and one device enrolled for that user. addDomain, del
// and sync sign with this user's authorization, so a call as somebody else has to go through
// devcloud().call with its own headers.
class AppOperationsTest : public DevcloudTest {
 protected:
  // A skip in the base SetUp only leaves that function, so IsSkipped has to be asked here before
  // makeUser and enrollDevice send anything. The user comes first because the device is enrolled
  // for it.
  void SetUp() override {
    DevcloudTest::SetUp();
    if (IsSkipped()) return;
    user_ = makeUser();
    device_ = enrollDevice(user_);
  }

  /// An app with one capsule and its default route; returns the route's id.
  std::string publishApp(const std::string& appId, const std::string& slug) {
    // The order is fixed: the app names the enrolled device, the capsule is posted under the app,
    // and the default route names the capsule.
    auto app = post("personal-cloud/apps",
                    {{"app_id", appId},
                     {"org_id", user_.orgId},
                     {"placement_device_id", device_.deviceId},
                     {"name", slug},
                     {"public_slug", slug}},
                    {user_.authorization()});
    // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
    // function that returns a string.
    EXPECT_EQ(app.status, 201) << app.body;
    // The capsule is reported with the device's session, while the app and the route are created
    // with the user's authorization.
    auto capsule = post("personal-cloud/devices/apps/" + appId + "/capsules",
                        device_.session({{"capsule_id", "cap-1"},
                                         {"version_id", "rel-1"},
                                         {"artifact_digest", kPlan},
                                         {"internal_port", 3000},
                                         {"resources", {{"memory_mb", 256}, {"cpu_millicores", 500}}},
                                         {"plan_hash", kPlan},
                                         {"source_digest", kPlan},
                                         {"runtime_kind", "docker"},
                                         {"datastore_kind", "none"}}));
    EXPECT_EQ(capsule.status, 201) << capsule.body;
    auto route = post("personal-cloud/apps/" + appId + "/route-bindings/default",
                      {{"device_id", device_.deviceId}, {"capsule_id", "cap-1"}},
                      {user_.authorization()});
    EXPECT_EQ(route.status, 201) << route.body;
    // An answer without an id gives an empty string, so a failed publish shows up through the
    // status checks above.
    return route.json().value("id", "");
  }
  // Returns the raw response and expects nothing itself, because callers use it for refusals as
  // well as for successes.
  testing::HttpResponse addDomain(const std::string& appId, const std::string& hostname) {
    return post("personal-cloud/apps/" + appId + "/route-bindings",
                {{"hostname", hostname},
                 {"device_id", device_.deviceId},
                 {"capsule_id", "cap-1"},
                 {"route_class", "live_only"},
                 {"policy_hash", "desktop-policy-v1"},
                 {"max_body_bytes", 10485760},
                 {"allowed_methods", {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}},
                 {"forward_visitor_ip", false},
                 {"production", true},
                 {"cloudflare_managed", true}},
                {user_.authorization()});
  }
  // The headers are taken by value so that the user's authorization can be appended to whatever
  // the caller passes, such as an idempotency key.
  testing::HttpResponse del(const std::string& path, const Json& body = Json::object(),
                            std::vector<std::string> headers = {}) {
    headers.push_back(user_.authorization());
    return devcloud().call("DELETE", path, body, headers);
  }
  testing::HttpResponse sync(const std::string& routeId) {
    return post("personal-cloud/route-bindings/" + routeId + "/cloudflare/sync", Json::object(),
                {user_.authorization()});
  }

  SignedInUser user_;
  EnrolledDevice device_;
};

// Walks one domain through three DNS states: no record leaves it pending_validation, a record with
// another target makes it misconfigured, and a record naming the app's managed host name makes it
// active.
TEST_F(AppOperationsTest, ACustomDomainGoesActiveOnlyWhenItsDnsRecordPointsAtTheApp) {
  publishApp("app-cli-shop", "shop");
  // The mixed-case name has to come back in lower case, and the lower-case request further down
  // has to find the same route instead of creating a second one.
  auto created = addDomain("app-cli-shop", "WWW.Example.com");
  ASSERT_EQ(created.status, 201) << created.body;
  Json route = created.json();
  std::string id = route["id"];
  EXPECT_EQ(route["hostname"], "www.example.com");
  EXPECT_EQ(route["kind"], "custom");
  EXPECT_EQ(route["domain_status"], "pending_validation");
  EXPECT_EQ(route["domain_ownership_verified"], false);
  EXPECT_EQ(route["production"], true);
  // The target is the app's slug joined to the base domain: "shop" and "devcloud.test" give
  // "shop.devcloud.test".
  EXPECT_EQ(route["dns_record_value"], "shop.devcloud.test");

  auto again = addDomain("app-cli-shop", "www.example.com");
  ASSERT_EQ(again.status, 200) << "adding the same domain again finds the first route";
  EXPECT_EQ(again.json()["id"], id);

  Json pending = sync(id).json();
  EXPECT_EQ(pending["domain_status"], "pending_validation");
  // With the default value a missing error reads as empty and fails this check, so the pending
  // answer has to carry a reason.
  EXPECT_NE(pending.value("cloudflare_last_error", ""), "");
  EXPECT_TRUE(pending.contains("last_cloudflare_sync_at"));

  // The state changes only through the sync call that follows. The later PUT for the same host
  // name has to replace this value, or the last sync could not turn active.
  devcloud().hook("PUT", "dns/records",
                  {{"hostname", "www.example.com"}, {"value", "elsewhere.example.net"}});
  EXPECT_EQ(sync(id).json()["domain_status"], "misconfigured");

  devcloud().hook("PUT", "dns/records",
                  {{"hostname", "www.example.com"}, {"value", "shop.devcloud.test"}});
  Json active = sync(id).json();
  EXPECT_EQ(active["domain_status"], "active");
  EXPECT_EQ(active["tls_status"], "active");
  EXPECT_EQ(active["domain_ownership_verified"], true);
  // The error kept from the earlier syncs has to be gone as a key, not merely blank.
  EXPECT_FALSE(active.contains("cloudflare_last_error"));

  Json listed = get("personal-cloud/apps/app-cli-shop/route-bindings", {user_.authorization()})
                    .json();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["kind"], "default");
  EXPECT_EQ(listed[1]["domain_status"], "active") << "the list shows the domain's state too";
}

// Adds the one domain the free plan allows before the table runs. The 409, 422 and 404 rows
// therefore also show that those refusals win over the plan limit, which would apply to them too.
TEST_F(AppOperationsTest, CustomDomainsAreRefusedWhereTheyCannotBeServed) {
  publishApp("app-cli-shop", "shop");
  publishApp("app-cli-blog", "blog");
  ASSERT_EQ(addDomain("app-cli-shop", "www.example.com").status, 201);
  const struct {
    std::string app;
    std::string hostname;
    long status;
    std::string code;
  } cases[] = {
      {"app-cli-blog", "www.example.com", 409, "hostname_taken"},
      {"app-cli-blog", "blog.devcloud.test", 422, "managed_hostname"},
      {"app-cli-blog", "localhost", 422, "invalid_hostname"},
      {"app-cli-blog", "bad_name.example.com", 422, "invalid_hostname"},
      // The free plan includes one custom domain.
      {"app-cli-blog", "blog.example.com", 402, "plan_limit"},
      {"app-cli-none", "x.example.com", 404, "app_not_found"},
  };
  // The rows share one state, and a refused domain must leave nothing behind. The status and the
  // error code are both checked because several rows share the status 422.
  for (const auto& c : cases) {
    auto answer = addDomain(c.app, c.hostname);
    EXPECT_EQ(answer.status, c.status) << c.hostname << ": " << answer.body;
    EXPECT_EQ(errorCode(answer), c.code) << c.hostname;
  }
  // The same refused call is repeated to read its detail object, which tells the client what to
  // offer and how many domains the plan allows.
  auto limit = addDomain("app-cli-blog", "blog.example.com").json()["detail"];
  EXPECT_EQ(limit["action"], "open_billing");
  EXPECT_EQ(limit["limit"], 1);

  // Only the plan changes here, so the same request going from 402 to 201 shows that the limit
  // follows the billing state.
  devcloud().hook("POST", "billing/" + user_.orgId, {{"plan", "pro"}});
  EXPECT_EQ(addDomain("app-cli-blog", "blog.example.com").status, 201);
}

TEST_F(AppOperationsTest, DeletedRoutesAnswer404AndOnlyTheirWorkspaceMayTouchThem) {
  publishApp("app-cli-shop", "shop");
  std::string id = addDomain("app-cli-shop", "www.example.com").json()["id"];

  // The second user holds a valid sign-in but no membership here. The answer is 404, the same as
  // for a route that does not exist.
  SignedInUser stranger = makeUser();
  auto foreign = devcloud().call("DELETE", "personal-cloud/route-bindings/" + id, Json::object(),
                                 {stranger.authorization()});
  EXPECT_EQ(foreign.status, 404);

  // Deleting is not repeatable on this endpoint: the first call answers 200, the second 404, and a
  // sync of the removed id answers 404 as well.
  EXPECT_EQ(del("personal-cloud/route-bindings/" + id).status, 200);
  EXPECT_EQ(del("personal-cloud/route-bindings/" + id).status, 404);
  EXPECT_EQ(sync(id).status, 404);
  EXPECT_EQ(addDomain("app-cli-shop", "www.example.com").status, 201)
      << "a deleted domain frees its host name and its plan slot";
}

TEST_F(AppOperationsTest, TheDesktopPausesAndDeletesTheLocalRouteByRouteOrAppId) {
  std::string routeId = publishApp("app-cli-shop", "shop");
  auto paused = post("personal-cloud/desktop/local-corvellink-route/" + routeId + "/pause",
                     Json::object(), {user_.authorization()});
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(paused.json()["status"], "paused");

  // An app id stands for the app's default route, so the answer has to carry the same route id.
  // The route is already paused at this point, and pausing it again still answers 200.
  auto byApp = post("personal-cloud/desktop/local-corvellink-route/app-cli-shop/pause",
                    Json::object(), {user_.authorization()});
  EXPECT_EQ(byApp.status, 200);
  EXPECT_EQ(byApp.json()["id"], routeId);

  // This call goes to the "dev" path without any authorization. An unknown path would answer 404,
  // so the 401 also shows that this path is registered.
  auto unsigned_ = devcloud().call(
      "POST", "personal-cloud/dev/local-corvellink-route/" + routeId + "/pause", Json::object());
  EXPECT_EQ(unsigned_.status, 401) << "without a token nobody pauses a route";

  // Deleting by app id and then by route id addresses the same route, hence the 404 on the second
  // call. The app itself stays: its route list answers with an empty array.
  EXPECT_EQ(del("personal-cloud/desktop/local-corvellink-route/app-cli-shop").status, 200);
  EXPECT_EQ(del("personal-cloud/desktop/local-corvellink-route/" + routeId).status, 404);
  EXPECT_TRUE(
      get("personal-cloud/apps/app-cli-shop/route-bindings", {user_.authorization()}).json().empty());
}

TEST_F(AppOperationsTest, DeletingAnAppRemovesItsRoutesAndReplaysUnderItsKey) {
  publishApp("app-cli-shop", "shop");
  ASSERT_EQ(addDomain("app-cli-shop", "www.example.com").status, 201);
  std::string path = "personal-cloud/apps/app-cli-shop";
  const std::string key = "Idempotency-Key: cli-app-delete-1";

  // This refused request already carries the key. The next call uses the same key with a complete
  // body and has to run, so a refusal must not use the key up.
  EXPECT_EQ(del(path, Json::object(), {key}).status, 422) << "org_id is required";
  auto deleted = del(path, {{"org_id", user_.orgId}}, {key});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.json(),
            (Json{{"app_id", "app-cli-shop"}, {"status", "deleted"}, {"operations", Json::array()}}));

  // Repeating the key returns the first answer although the app is gone. A new key runs the delete
  // afresh and finds no app.
  auto replay = del(path, {{"org_id", user_.orgId}}, {key});
  EXPECT_EQ(replay.status, 200) << "a delete whose answer was lost is answered again";
  EXPECT_EQ(del(path, {{"org_id", user_.orgId}}, {"Idempotency-Key: cli-app-delete-2"}).status,
            404);
  EXPECT_EQ(get(path + "/route-bindings", {user_.authorization()}).status, 404);
  EXPECT_EQ(get(path + "/address", {user_.authorization()}).status, 404);

  // The slug and the domain are free again.
  publishApp("app-cli-shop2", "shop");
  // Success needs both the host name and the free plan's single domain slot to have been released
  // by the app deletion.
  EXPECT_EQ(addDomain("app-cli-shop2", "www.example.com").status, 201);
}

}  // namespace
}  // namespace corvel::devcloud
