// Accounts through real HTTPS: sign-up, log-in, refresh rotation and replay, passwordless
// exchange, the org list and log-out.
#include <gtest/gtest.h>

#include "devcloud/devcloud_test_support.h"

namespace corvel::devcloud {
namespace {

// The helpers return the whole HTTP response without asserting on it, so the tests can use them
// for refused calls too.
class Accounts : public DevcloudTest {
 protected:
  // The default address has outer spaces and capitals on purpose, to exercise normalisation.
  // Overrides are applied as a JSON merge patch: a given field replaces the default, and a null
  // would remove it.
  testing::HttpResponse signup(const Json& overrides = Json::object()) {
    Json body = {{"email", "  Owner@Example.COM "},
                 {"password", "correct horse"},
                 {"organization_name", "Acme"},
                 {"role", "owner"}};
    body.merge_patch(overrides);
    return post("auth/signup", body);
  }
  // Without a key the header is not sent at all, which takes the path through the handler that
  // stores no replay.
  testing::HttpResponse refresh(const std::string& token, const std::optional<std::string>& key) {
    std::vector<std::string> headers;
    if (key) headers.push_back("Idempotency-Key: " + *key);
    return post("auth/refresh", {{"refresh_token", token}}, headers);
  }
  testing::HttpResponse orgs(const std::string& accessToken) {
    return get("me/orgs", {"Authorization: Bearer " + accessToken});
  }
};

TEST_F(Accounts, SignUpMakesAnOwnedWorkspaceAndLogInChecksThePassword) {
  auto created = signup();
  ASSERT_EQ(created.status, 201) << created.body;
  Json answer = created.json();
  EXPECT_EQ(answer["user"]["email"], "owner@example.com") << "trimmed and lower-cased";
  EXPECT_EQ(answer["tokens"]["token_type"], "bearer");
  auto list = orgs(answer["tokens"]["access_token"]);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json().size(), 1u);
  EXPECT_EQ(list.json()[0]["name"], "Acme");
  EXPECT_EQ(list.json()[0]["role"], "owner");

  // Another spelling of the address must reach the same account, since log-in normalises it as
  // sign-up did.
  auto login = post("auth/login", {{"email", "OWNER@example.com"}, {"password", "correct horse"}});
  ASSERT_EQ(login.status, 200);
  EXPECT_EQ(login.json()["user"]["id"], answer["user"]["id"]);
  auto wrong = post("auth/login", {{"email", "owner@example.com"}, {"password", "wrong horse"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(errorCode(wrong), "invalid_credentials");
  // The default body again: its address now belongs to the account made above.
  EXPECT_EQ(errorCode(signup()), "email_taken");

  // Each row breaks one rule and leaves the other fields valid. The first three use new addresses,
  // so a 422 cannot be confused with the conflict for a taken one.
  const struct {
    Json overrides;
    const char* why;
  } refused[] = {{{{"email", "a@b.c"}, {"password", "short"}}, "password under 8 characters"},
                 {{{"email", "b@b.c"}, {"organization_name", " A "}}, "org name of one character"},
                 {{{"email", "c@b.c"}, {"role", "admin"}}, "a role other than owner"},
                 {{{"email", "not an address"}}, "no e-mail address"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(signup(c.overrides).status, 422);
  }
}

// Follows one session through two rotations. The order matters: the replay and conflict checks
// need the first pair's refresh token still current, and the refresh without a key then ends that
// replay.
TEST_F(Accounts, RefreshRotatesTheTokensAndReplaysTheSamePairUnderItsKey) {
  SignedInUser user = makeUser();
  auto first = refresh(user.refreshToken, "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  ASSERT_EQ(first.status, 200) << first.body;
  Json pair = first.json();
  EXPECT_NE(pair["refresh_token"], user.refreshToken);

  // The answer was lost: the same key and the old token answer the same pair again.
  auto replay = refresh(user.refreshToken, "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  ASSERT_EQ(replay.status, 200);
  EXPECT_EQ(replay.json(), pair);
  // The old token under a new key is a rotated token: the session ends.
  auto rotated = refresh(user.refreshToken, "a-new-key");
  EXPECT_EQ(rotated.status, 401);
  EXPECT_EQ(errorCode(rotated), "invalid_refresh_token");
  // The key belongs to the old token.
  EXPECT_EQ(errorCode(refresh(pair["refresh_token"], "7c9e6679-7425-40de-944b-e07fc1f90ae7")),
            "idempotency_conflict");

  // A superseded access token works until its own expiry; the new pair works too.
  EXPECT_EQ(orgs(user.accessToken).status, 200);
  EXPECT_EQ(orgs(pair["access_token"]).status, 200);
  // Rotating the first pair's refresh token deletes the replay stored under the key. The old token
  // then finds no stored answer and fails as a rotated one.
  auto next = refresh(pair["refresh_token"], std::nullopt);
  ASSERT_EQ(next.status, 200) << "a refresh without a key rotates as well";
  EXPECT_EQ(refresh(user.refreshToken, "7c9e6679-7425-40de-944b-e07fc1f90ae7").status, 401)
      << "a replay is kept only until the token it handed out is rotated";

  // One second past the 3600 of an access token, and far short of the 30 days of a refresh token,
  // so only the first has expired.
  devcloud().hook("POST", "clock", {{"advance_seconds", 3601}});
  EXPECT_EQ(orgs(next.json()["access_token"]).status, 401) << "access tokens live an hour";
  EXPECT_EQ(refresh(next.json()["refresh_token"], std::nullopt).status, 200);
}

TEST_F(Accounts, LogOutEndsOnlyItsOwnSession) {
  SignedInUser user = makeUser();
  // A second log-in opens a second family, which must outlive the log-out of the first.
  auto second = post("auth/login", {{"email", user.email}, {"password", user.password}}).json();
  auto out = devcloud().call("POST", "auth/logout", std::nullopt, {user.authorization()});
  EXPECT_EQ(out.status, 200);
  EXPECT_TRUE(out.json().is_object());
  EXPECT_EQ(orgs(user.accessToken).status, 401);
  EXPECT_EQ(refresh(user.refreshToken, std::nullopt).status, 401);
  EXPECT_EQ(orgs(second["tokens"]["access_token"]).status, 200);

  // The hook acts on the user and not on one token, so it also ends the session that the log-out
  // left alive.
  devcloud().hook("POST", "users/" + user.userId + "/revoke-sessions");
  EXPECT_EQ(orgs(second["tokens"]["access_token"]).status, 401);
  // No header and a header of another scheme are told apart by their codes: the client has either
  // not signed in or sent something that is not a bearer token.
  EXPECT_EQ(errorCode(get("me/orgs")), "authentication_required");
  EXPECT_EQ(errorCode(get("me/orgs", {"Authorization: Basic abc"})), "invalid_token");
}

TEST_F(Accounts, PasswordlessCodeIsExchangedOnceAndOnlyWithItsVerifier) {
  SignedInUser user = makeUser();
  // Issues a fresh code through the test hook, tied to "verifier-1"; `extra` can add fields such
  // as the return URL.
  auto code = [&](const Json& extra) {
    Json body = {{"email", user.email}, {"pkce_verifier", "verifier-1"}};
    body.merge_patch(extra);
    return devcloud().hook("POST", "passwordless-codes", body)["code"].get<std::string>();
  };
  auto exchange = [&](const std::string& value, const std::string& verifier) {
    return post("auth/passwordless/exchange",
                {{"code", value}, {"source", "macos"}, {"pkce_verifier", verifier}});
  };
  std::string spent = code(Json::object());
  // The order is the point: the wrong verifier goes first, so the right one fails only because the
  // code is already spent.
  EXPECT_EQ(exchange(spent, "verifier-2").status, 401);
  EXPECT_EQ(exchange(spent, "verifier-1").status, 401) << "a wrong verifier spends the code";

  std::string good = code({{"return_url", "tavrin://apps"}});
  auto answer = exchange(good, "verifier-1");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["user_id"], user.userId);
  EXPECT_EQ(answer.json()["email"], user.email);
  EXPECT_EQ(answer.json()["return_url"], "tavrin://apps");
  EXPECT_EQ(orgs(answer.json()["tokens"]["access_token"]).status, 200);
  // A successful exchange spends the code too, even for the right verifier.
  EXPECT_EQ(exchange(good, "verifier-1").status, 401);
  // A code issued without a return URL must give an answer without that field.
  EXPECT_FALSE(exchange(code(Json::object()), "verifier-1").json().contains("return_url"));
}

}  // namespace
}  // namespace corvel::devcloud
