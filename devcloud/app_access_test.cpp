// App access through real HTTPS: the policy and its epoch, generated passwords and their replay,
// shares, team grants, the activity log and the owner's launch link, each with a user token and
// with the command-line tool's token.
#include <gtest/gtest.h>

#include "devcloud/devcloud_test_support.h"

namespace corvel::devcloud {
namespace {

// kBase is built from kApp, so kApp has to stay above it: variables at namespace scope in one
// source file are initialized in the order they are defined.
const std::string kApp = "app-cli-shop";
const std::string kBase = "personal-cloud/apps/" + kApp + "/";

// Every test starts with one user, one device of theirs, an app with the slug "shop" placed on
// that device, and a command-line token for the same pair. The tests switch between
// user_.authorization() and cli_ so that both kinds of credential go through the same routes.
// GoogleTest builds a new fixture object for each test, so these fields never carry over.
class AppAccessTest : public DevcloudTest {
 protected:
  // The order is fixed by what each step needs: the device belongs to the user, the app
  // registration names the workspace and the device, and the token is made from both.
  void SetUp() override {
    DevcloudTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the requests
    // below would still run.
    if (IsSkipped()) return;
    user_ = makeUser();
    device_ = enrollDevice(user_);
    auto app = post("personal-cloud/apps",
                    {{"app_id", kApp},
                     {"org_id", user_.orgId},
                     {"placement_device_id", device_.deviceId},
                     {"name", "shop"},
                     {"public_slug", "shop"}},
                    {user_.authorization()});
    // A fatal failure here leaves SetUp before cli_ is filled, and GoogleTest then doesn't run the
    // test body.
    ASSERT_EQ(app.status, 201) << app.body;
    cli_ = cliToken(user_, device_);
  }

  // Passing std::nullopt means that no body is given at all. The password route depends on that
  // difference, because a call without a body asks for a fresh password.
  testing::HttpResponse send(const std::string& method, const std::string& path,
                             std::optional<Json> body, const std::string& authorization) {
    return devcloud().call(method, path, body, {authorization});
  }
  // This overload lets a test pass a Json value or a braced list directly. The value is wrapped in
  // the optional explicitly, while std::nullopt still selects the overload above.
  testing::HttpResponse send(const std::string& method, const std::string& path, const Json& body,
                             const std::string& authorization) {
    return devcloud().call(method, path, std::optional<Json>(body), {authorization});
  }

  SignedInUser user_;
  EnrolledDevice device_;
  std::string cli_;
};

// The epoch is the thread through this test: 1 at the start, 2 after the change to workspace, 3
// after the generated password, 4 after the fresh one and 5 after going back to private. Replays
// and refused calls in between must not move it, or the later numbers no longer fit.
TEST_F(AppAccessTest, ModeChangesAndPasswordsMoveTheEpochAndReplayUnderTheirKeys) {
  auto initial = send("GET", kBase + "access", std::nullopt, cli_);
  ASSERT_EQ(initial.status, 200) << initial.body;
  // The whole policy is compared, so both credentials have to see the same document.
  EXPECT_EQ(initial.json(),
            send("GET", kBase + "access", std::nullopt, user_.authorization()).json());
  EXPECT_EQ(initial.json()["access_mode"], "private");
  EXPECT_EQ(initial.json()["access_epoch"], 1);
  EXPECT_EQ(initial.json()["password_configured"], false);
  EXPECT_EQ(initial.json()["org_id"], user_.orgId);

  Json patch = {{"access_mode", "workspace"}, {"idempotency_key", "K1"}, {"clear_grants", false}};
  auto changed = send("PATCH", kBase + "access", patch, user_.authorization());
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json()["access_epoch"], 2);
  EXPECT_EQ(changed.json()["access_mode"], "workspace");
  // The same key with the same body returns the first answer. A second execution would show up as
  // epoch 3 instead of 2.
  EXPECT_EQ(send("PATCH", kBase + "access", patch, user_.authorization()).json(), changed.json());
  // K1 now arrives with a different body, which must be refused, neither replayed nor applied.
  patch["access_mode"] = "restricted";
  EXPECT_EQ(errorCode(send("PATCH", kBase + "access", patch, user_.authorization())),
            "idempotency_conflict");
  // With no password configured, PATCH can't switch to password mode. The refusal also leaves the
  // epoch at 2, which the rotation below names as its expected epoch.
  patch = {{"access_mode", "password"}, {"idempotency_key", "K2"}};
  EXPECT_EQ(send("PATCH", kBase + "access", patch, cli_).status, 422);

  // The CLI's rotation: generated once at the expected epoch, then only replayed.
  Json rotate = {
      {"idempotency_key", "cli-password-2"}, {"expected_access_epoch", 2}, {"replay_only", false}};
  // This one call creates the password, switches the mode to password and moves the epoch from 2
  // to 3.
  auto generated = send("POST", kBase + "access/password", rotate, cli_);
  ASSERT_EQ(generated.status, 200) << generated.body;
  std::string password = generated.json()["generated_password"];
  EXPECT_GE(password.size(), 16u);
  EXPECT_EQ(generated.json()["access_policy"]["access_mode"], "password");
  EXPECT_EQ(generated.json()["access_policy"]["access_epoch"], 3);
  EXPECT_EQ(generated.json()["access_policy"]["password_configured"], true);
  EXPECT_TRUE(generated.json()["access_policy"].contains("password_updated_at"));
  // Only replay_only changes, and the answer is still the stored one, so that flag doesn't count
  // as a different request under the key. The expected epoch stays 2 although the policy is now at
  // 3: a replay is matched to the original request, not to the current epoch.
  rotate["replay_only"] = true;
  auto replayed = send("POST", kBase + "access/password", rotate, cli_);
  EXPECT_EQ(replayed.json(), generated.json());

  // Three refusals at epoch 3: a new key with replay_only has nothing to replay, a new key that
  // expects epoch 2 is out of date, and the known key with epoch 5 differs from the request it was
  // first used for. None of them may move the epoch, since the next password expects to land on 4.
  struct Case {
    Json body;
    int status;
    std::string code;
  } cases[] = {
      {{{"idempotency_key", "cli-password-3"}, {"expected_access_epoch", 3}, {"replay_only", true}},
       409,
       "password_replay_unavailable"},
      {{{"idempotency_key", "cli-password-x"},
        {"expected_access_epoch", 2},
        {"replay_only", false}},
       409,
       "access_epoch_conflict"},
      {{{"idempotency_key", "cli-password-2"}, {"expected_access_epoch", 5}, {"replay_only", true}},
       409,
       "idempotency_conflict"},
  };
  for (const auto& c : cases) {
    auto answer = send("POST", kBase + "access/password", c.body, cli_);
    EXPECT_EQ(answer.status, c.status) << c.body.dump() << " " << answer.body;
    EXPECT_EQ(errorCode(answer), c.code) << c.body.dump();
  }

  // The desktop sends no body: always a fresh password, and the old one is no longer replayable.
  auto fresh = send("POST", kBase + "access/password", std::nullopt, user_.authorization());
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_NE(fresh.json()["generated_password"], password);
  EXPECT_EQ(fresh.json()["access_policy"]["access_epoch"], 4);
  // This is the very request that was replayed successfully above. It fails now because a newer
  // password has replaced the one it produced.
  EXPECT_EQ(errorCode(send("POST", kBase + "access/password", rotate, cli_)),
            "password_replay_unavailable");

  // Leaving password mode drops the password.
  auto closed =
      send("PATCH", kBase + "access",
           {{"access_mode", "private"}, {"idempotency_key", "K3"}, {"clear_grants", true}}, cli_);
  EXPECT_EQ(closed.json()["access_epoch"], 5);
  EXPECT_EQ(closed.json()["password_configured"], false);
  EXPECT_FALSE(closed.json().contains("password_updated_at"));

  // Four entries are expected without a limit: two mode changes and two generated passwords.
  // Replays and refused calls therefore add nothing to the log.
  auto activity = send("GET", kBase + "access-activity?limit=2", std::nullopt, cli_);
  ASSERT_EQ(activity.status, 200) << activity.body;
  ASSERT_EQ(activity.json().size(), 2u);
  EXPECT_EQ(activity.json()[0]["action"], "access_mode_changed");
  EXPECT_EQ(activity.json()[0]["actor_label"], user_.email);
  EXPECT_EQ(activity.json()[0]["succeeded"], true);
  EXPECT_EQ(
      send("GET", kBase + "access-activity", std::nullopt, user_.authorization()).json().size(),
      4u);
  // A limit of zero is an error, not a request for an empty or unlimited list.
  EXPECT_EQ(send("GET", kBase + "access-activity?limit=0", std::nullopt, cli_).status, 422);
}

// Follows one guest share from invitation through resend, link and withdrawal, with two workspace
// members beside it to show how recipients are told apart.
TEST_F(AppAccessTest, SharesAreInvitedOnceResentAndWithdrawn) {
  // The colleague is invited by email and the other member by membership id, so both ways of
  // naming a member are covered.
  SignedInUser colleague = makeUser(user_.orgId, "developer");
  Json joined = devcloud().hook("POST", "users", {{"org_id", user_.orgId}});
  std::string memberId = joined["org"]["membership_id"];
  std::string memberEmail = joined["user"]["email"];

  Json invite = {{"emails", {"Guest@Example.com", "guest@example.com ", colleague.email}},
                 {"member_ids", {memberId}},
                 {"idempotency_key", "S1"}};
  auto created = send("POST", kBase + "shares", invite, cli_);
  ASSERT_EQ(created.status, 201) << created.body;
  Json shares = created.json()["shares"];
  ASSERT_EQ(shares.size(), 3u);
  EXPECT_EQ(shares[0]["email"], "guest@example.com");
  EXPECT_EQ(shares[0]["principal_kind"], "guest");
  EXPECT_FALSE(shares[0].contains("user_id"));
  EXPECT_EQ(shares[1]["principal_kind"], "workspace_member");
  EXPECT_EQ(shares[1]["user_id"], colleague.userId);
  EXPECT_EQ(shares[2]["email"], memberEmail);
  for (const auto& share : shares) {
    EXPECT_EQ(share["state"], "pending");
    EXPECT_EQ(share["delivery_status"], "sent");
    EXPECT_EQ(share["delivery_attempts"], 1);
    EXPECT_TRUE(share.contains("invitation_expires_at"));
  }
  EXPECT_EQ(send("POST", kBase + "shares", invite, cli_).json(), created.json());
  // Inviting someone again under a new key keeps their share.
  auto again =
      send("POST", kBase + "shares", {{"emails", {"guest@example.com"}}, {"idempotency_key", "S2"}},
           user_.authorization());
  // The same share id comes back, so the new key didn't create a second share for this address.
  EXPECT_EQ(again.json()["shares"][0]["id"], shares[0]["id"]);
  // The body still carries S1, so changing the recipients makes it a conflicting reuse of that
  // key.
  invite["emails"] = {"other@example.com"};
  EXPECT_EQ(errorCode(send("POST", kBase + "shares", invite, cli_)), "idempotency_conflict");
  // No recipients at all, a malformed address and an unknown member id are each rejected.
  for (const Json& bad :
       {Json{{"emails", Json::array()}, {"member_ids", Json::array()}},
        Json{{"emails", {"not-an-address"}}}, Json{{"member_ids", {"mem-unknown"}}}}) {
    EXPECT_EQ(send("POST", kBase + "shares", bad, cli_).status, 422) << bad.dump();
  }

  std::string id = shares[0]["id"];
  auto resent = send("POST", kBase + "shares/" + id + "/resend", Json{{"idempotency_key", "R1"}},
                     user_.authorization());
  ASSERT_EQ(resent.status, 200) << resent.body;
  // One attempt came from the first invitation and one from this resend. Inviting the guest again
  // under S2 didn't count as a delivery.
  EXPECT_EQ(resent.json()["delivery_attempts"], 2);
  auto link =
      send("POST", kBase + "shares/" + id + "/copy-link", std::nullopt, user_.authorization());
  ASSERT_EQ(link.status, 200) << link.body;
  // rfind with position 0 can match only at the start of the string, which makes it a prefix test.
  EXPECT_EQ(link.json()["invitation_url"].get<std::string>().rfind("https://", 0), 0u);
  EXPECT_TRUE(link.json().contains("expires_at"));

  auto revoked = send("DELETE", kBase + "shares/" + id, Json{{"idempotency_key", "D1"}}, cli_);
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(revoked.json()["state"], "revoked");
  EXPECT_TRUE(revoked.json().contains("revoked_at"));
  // D2 is a new key, so this is no replay: withdrawing a share that is already revoked succeeds
  // and returns the same record, including revoked_at.
  EXPECT_EQ(send("DELETE", kBase + "shares/" + id, Json{{"idempotency_key", "D2"}}, cli_).json(),
            revoked.json());
  EXPECT_EQ(errorCode(send("POST", kBase + "shares/" + id + "/resend",
                           Json{{"idempotency_key", "R2"}}, cli_)),
            "share_revoked");
  EXPECT_EQ(send("POST", kBase + "shares/" + id + "/copy-link", std::nullopt, cli_).status, 409);
  EXPECT_EQ(errorCode(send("DELETE", kBase + "shares/shr-unknown", Json::object(), cli_)),
            "share_not_found");
  // The withdrawn share stays in the list with its state, so the count is still three.
  auto listed = send("GET", kBase + "shares", std::nullopt, cli_).json();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["state"], "revoked");

  // Deleting the app forgets its shares: an app registered later under the id starts empty.
  auto deleted = send("DELETE", "personal-cloud/apps/" + kApp + "?org_id=" + user_.orgId,
                      Json::object(), user_.authorization());
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  ASSERT_EQ(post("personal-cloud/apps",
                 {{"app_id", kApp},
                  {"org_id", user_.orgId},
                  {"placement_device_id", device_.deviceId},
                  {"name", "shop"}},
                 {user_.authorization()})
                .status,
            201);
  // The token from SetUp still works here because it was made for the user and device, not for the
  // app.
  EXPECT_EQ(send("GET", kBase + "shares", std::nullopt, cli_).json(), Json::array());
  EXPECT_EQ(send("GET", kBase + "access", std::nullopt, cli_).json()["access_epoch"], 1);
}

// Teams are created through the test hook, then listed, granted and removed through the routes.
TEST_F(AppAccessTest, TeamsOfTheWorkspaceAreGrantedAndRemoved) {
  Json member = devcloud().hook("POST", "users", {{"org_id", user_.orgId}, {"role", "admin"}});
  Json team = devcloud().hook("POST", "orgs/" + user_.orgId + "/teams",
                              {{"name", "Design"},
                               {"description", "People who draw"},
                               {"membership_ids", {member["org"]["membership_id"]}}});
  std::string teamId = team["id"];
  SignedInUser stranger = makeUser();
  // This team really exists but in another workspace. It must be missing from the list below and
  // be refused in a grant just like an unknown id.
  Json foreign = devcloud().hook("POST", "orgs/" + stranger.orgId + "/teams", {{"name", "Other"}});

  auto teams = send("GET", "orgs/" + user_.orgId + "/teams", std::nullopt, cli_);
  ASSERT_EQ(teams.status, 200) << teams.body;
  ASSERT_EQ(teams.json().size(), 1u);
  EXPECT_EQ(teams.json()[0]["member_count"], 1);
  EXPECT_EQ(teams.json()[0]["members"][0]["email"], member["user"]["email"]);
  EXPECT_EQ(teams.json()[0]["members"][0]["role"], "admin");
  EXPECT_EQ(teams.json()[0]["org_id"], user_.orgId);

  // The same team is named twice and must produce a single grant.
  Json grant = {{"team_ids", {teamId, teamId}}, {"idempotency_key", "G1"}};
  auto granted = send("POST", kBase + "team-grants", grant, cli_);
  ASSERT_EQ(granted.status, 201) << granted.body;
  ASSERT_TRUE(granted.json().is_array());
  ASSERT_EQ(granted.json().size(), 1u);
  EXPECT_EQ(granted.json()[0]["team_name"], "Design");
  EXPECT_EQ(granted.json()[0]["member_count"], 1);
  EXPECT_EQ(send("POST", kBase + "team-grants", grant, cli_).json(), granted.json());
  EXPECT_EQ(send("GET", kBase + "team-grants", std::nullopt, user_.authorization()).json(),
            granted.json());
  for (const Json& bad : {Json{{"team_ids", {foreign["id"]}}}, Json{{"team_ids", {"team-none"}}},
                          Json{{"team_ids", Json::array()}}}) {
    EXPECT_EQ(send("POST", kBase + "team-grants", bad, cli_).status, 422) << bad.dump();
  }

  auto removed = send("DELETE", kBase + "team-grants/" + teamId, Json{{"idempotency_key", "T1"}},
                      user_.authorization());
  EXPECT_EQ(removed.status, 200) << removed.body;
  // The grant is already gone, yet T1 answers 200 again because its key replays the first result.
  // Under T2 the call is carried out anew and finds no grant.
  EXPECT_EQ(send("DELETE", kBase + "team-grants/" + teamId, Json{{"idempotency_key", "T1"}},
                 user_.authorization())
                .status,
            200);
  EXPECT_EQ(errorCode(send("DELETE", kBase + "team-grants/" + teamId,
                           Json{{"idempotency_key", "T2"}}, cli_)),
            "team_grant_not_found");
  EXPECT_EQ(send("GET", kBase + "team-grants", std::nullopt, cli_).json(), Json::array());
}

// Checks that the link opens the app's own address and that callers can't direct it elsewhere.
TEST_F(AppAccessTest, TheOwnersLaunchLinkStaysOnTheApp) {
  Json ask = {{"return_path", "/"}, {"idempotency_key", "L1"}};
  auto launch = send("POST", kBase + "owner-launch", ask, cli_);
  ASSERT_EQ(launch.status, 200) << launch.body;
  std::string url = launch.json()["launch_url"];
  // The host comes from the public slug given in SetUp. The slash at the end of the prefix
  // matters, since without it a longer host name beginning the same way would also match.
  EXPECT_EQ(url.rfind("https://shop.devcloud.test/", 0), 0u) << url;
  EXPECT_TRUE(launch.json().contains("expires_at"));
  EXPECT_EQ(send("POST", kBase + "owner-launch", ask, cli_).json(), launch.json());
  // Without a key nothing is replayed, so each call gets its own link.
  EXPECT_NE(send("POST", kBase + "owner-launch", Json{{"return_path", "/"}}, user_.authorization())
                .json()["launch_url"],
            url);
  // A path starting with two slashes is read by browsers as another host, so it is refused along
  // with the absolute address and the request that names a hostname.
  for (const Json& bad :
       {Json{{"return_path", "//evil.example"}}, Json{{"return_path", "https://evil.example/"}},
        Json{{"return_path", "/"}, {"hostname", "evil.example"}}}) {
    EXPECT_EQ(send("POST", kBase + "owner-launch", bad, cli_).status, 422) << bad.dump();
  }
}

// Sends each route three times: with the stranger's command-line token, with the stranger's user
// token and with no credentials.
TEST_F(AppAccessTest, CallersOutsideTheWorkspaceAreRefused) {
  SignedInUser stranger = makeUser();
  EnrolledDevice strangerDevice = enrollDevice(stranger);
  std::string strangerCli = cliToken(stranger, strangerDevice);
  struct Case {
    std::string method;
    std::string path;
    std::optional<Json> body;
  } routes[] = {
      {"GET", kBase + "access", std::nullopt},
      {"PATCH", kBase + "access", Json{{"access_mode", "workspace"}}},
      {"POST", kBase + "access/password", std::nullopt},
      {"GET", kBase + "shares", std::nullopt},
      {"POST", kBase + "shares", Json{{"emails", {"a@example.com"}}}},
      {"GET", kBase + "team-grants", std::nullopt},
      {"GET", kBase + "access-activity", std::nullopt},
      {"POST", kBase + "owner-launch", Json{{"return_path", "/"}}},
      {"GET", "orgs/" + user_.orgId + "/teams", std::nullopt},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.method + " " + route.path);
    EXPECT_EQ(send(route.method, route.path, route.body, strangerCli).status, 403);
    // For a user token the app routes answer 404, as if the app didn't exist, while the team route
    // names a workspace and answers 403. The command-line token gets 403 on all of them.
    bool teams = route.path.rfind("orgs/", 0) == 0;
    EXPECT_EQ(send(route.method, route.path, route.body, stranger.authorization()).status,
              teams ? 403 : 404);
    // An unrelated header takes the place of the authorization, so the request carries no
    // credentials.
    EXPECT_EQ(send(route.method, route.path, route.body, "X-None: 1").status, 401);
  }
  // Nothing was changed by the refused calls.
  EXPECT_EQ(send("GET", kBase + "access", std::nullopt, cli_).json()["access_epoch"], 1);
}

}  // namespace
}  // namespace corvel::devcloud
