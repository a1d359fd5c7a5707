// Devices through real HTTPS: enrolment intents and registration, challenge-signed session
// refresh verified with the device's P-256 key, hosting on and off, the device context, the
// update plan and the version report.
#include <gtest/gtest.h>

#include "devcloud/clock.h"
#include "devcloud/devcloud_test_support.h"
#include "shared/foundation/iso8601.h"

namespace corvel::devcloud {
namespace {

// Each test starts with a new user in owner_ and reaches the server through post, get and the
// hooks. The helpers cover the two steps of enrolment, intent to get a token and registerWith to
// redeem it, and the reading of times. Several tests move the server's clock, so expiry is checked
// against serverNow and not against the time of this machine.
class Devices : public DevcloudTest {
 protected:
  void SetUp() override {
    DevcloudTest::SetUp();
    // A skip raised in the base SetUp ends only that function, so without this return makeUser
    // would still run in a test already marked as skipped.
    if (IsSkipped()) return;
    owner_ = makeUser();
  }
  // Asks for a token as the given user, for that user's own workspace. The status is checked with
  // EXPECT because the ASSERT macros need a function that returns void; after a failure the caller
  // goes on with whatever the answer held.
  Json intent(const SignedInUser& user) {
    auto answer =
        post("personal-cloud/devices/enroll-intent",
             {{"org_id", user.orgId}, {"device_name", "Studio Mac"}}, {user.authorization()});
    EXPECT_EQ(answer.status, 201) << answer.body;
    return answer.json();
  }
  // Sends a body that is valid by default. The overrides are applied last as a JSON merge patch: a
  // key already in the body, such as public_key, is replaced, one that is not, such as region, is
  // added, and a null would remove the field.
  testing::HttpResponse registerWith(const std::string& token, const DeviceKey& key,
                                     const Json& overrides = Json::object()) {
    Json body = {{"token", token},
                 {"device_name", "Studio Mac"},
                 {"protocol_version", "corvellink/1"},
                 {"public_key", key.publicKeyPem()}};
    body.merge_patch(overrides);
    return post("personal-cloud/devices/register", body);
  }
  // The cast drops fractions of a second here and in secondsOfText, so both sides of a comparison
  // are whole seconds.
  Seconds serverNow() {
    auto now = CorvelISO8601::parse(devcloud().hook("GET", "clock")["now"].get<std::string>());
    return std::chrono::duration_cast<std::chrono::seconds>(now->time_since_epoch()).count();
  }
  static Seconds secondsOfText(const Json& text) {
    auto date = CorvelISO8601::parse(text.get<std::string>());
    return std::chrono::duration_cast<std::chrono::seconds>(date->time_since_epoch()).count();
  }
  SignedInUser owner_;
};

// Follows one enrolment token: the first key to use it is bound to it, the same key may come again
// and gets the same device, and a second key is refused. Status 201 marks the new device and 200
// the repeat.
TEST_F(Devices, RegistrationWithAnIntentTokenIsIdempotentForTheSameKey) {
  Json made = intent(owner_);
  EXPECT_EQ(made["org_id"], owner_.orgId);
  std::string token = made["token"];
  EXPECT_GE(token.size(), 16u);
  EXPECT_GT(secondsOfText(made["expires_at"]), serverNow());

  DeviceKey key;
  auto first = registerWith(token, key);
  ASSERT_EQ(first.status, 201) << first.body;
  Json device = first.json();
  EXPECT_EQ(device["org_id"], owner_.orgId);
  EXPECT_EQ(device["owner_user_id"], owner_.userId);
  std::string session = device["session_token"];
  EXPECT_GE(session.size(), 16u);
  EXPECT_LE(session.size(), 512u);
  // The agent asks for 5700 s before builds. A new session lasts 24 hours, 86400 s, so the check
  // holds with 80700 s to spare.
  EXPECT_GT(secondsOfText(device["session_expires_at"]), serverNow() + 5700);

  // The agent retries after an ambiguous failure: the same device, a fresh session.
  auto retry = registerWith(token, key);
  ASSERT_EQ(retry.status, 200);
  EXPECT_EQ(retry.json()["device_id"], device["device_id"]);
  EXPECT_NE(retry.json()["session_token"], session);
  EXPECT_EQ(post("personal-cloud/devices/signing-keyset",
                 {{"device_id", device["device_id"]}, {"session_token", session}})
                .status,
            200)
      << "the earlier session stays valid";

  DeviceKey other;
  // The clock has not been moved yet and the token is well within its 3600 s, so this refusal is
  // about the key and not about age.
  EXPECT_EQ(errorCode(registerWith(token, other)), "enrollment_token_used");
  EXPECT_EQ(registerWith("det_unknown-token-000000", key).status, 401);
  std::string late = intent(owner_)["token"];
  // The late token was never redeemed, so only its age can refuse it: 3601 s against a lifetime of
  // 3600 s. The clock moves last because the checks above need a token that is still live.
  devcloud().hook("POST", "clock", {{"advance_seconds", 3601}});
  EXPECT_EQ(errorCode(registerWith(late, key)), "enrollment_token_expired");
}

// All malformed bodies carry the same token, and the registration after them has to succeed with
// it, so a refused body must leave the token unused.
TEST_F(Devices, RegistrationAndIntentsRefuseMalformedInputAndStrangers) {
  std::string token = intent(owner_)["token"];
  DeviceKey key;
  // Each row changes one field of an otherwise valid body, so a 422 can be put down to that field.
  // The last row adds region, which the default body leaves out.
  const struct {
    Json overrides;
    const char* why;
  } refused[] = {{{{"protocol_version", "corvellink/2"}}, "another protocol"},
                 {{{"public_key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----"}},
                  "not a P-256 key"},
                 {{{"device_name", "two\nlines"}}, "a line break in the name"},
                 {{{"device_name", std::string(129, 'n')}}, "a name of 129 bytes"},
                 {{{"region", std::string(65, 'r')}}, "a region of 65 bytes"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(registerWith(token, key, c.overrides).status, 422);
  }
  // The agent's encoder escapes "/" (the PEM's base64 holds some) and sorts its keys.
  std::string escaped = Json{
      {"device_name", "Studio Mac"},
      {"protocol_version", "corvellink/1"},
      {"public_key", key.publicKeyPem()},
      {"region", "eu"},
      {"token", token}}.dump();
  // Inserting the backslash moves the slash to at + 1, so the search goes on from at + 2; from at
  // + 1 it would find the same slash again and never end. The protocol version holds a slash, so
  // the loop runs at least once whatever the key looks like.
  for (std::size_t at = escaped.find('/'); at != std::string::npos;
       at = escaped.find('/', at + 2)) {
    escaped.replace(at, 1, "\\/");
  }
  // Sent as ready text through the client, because building the body from a Json value again would
  // lose the escapes.
  auto registered = devcloud().client().request(
      "POST", devcloud().api("personal-cloud/devices/register"), escaped);
  EXPECT_EQ(registered.status, 201) << "the token was not spent: " << registered.body;

  // This user is signed in but outside the owner's workspace, which gives 403. The request after
  // it carries no authorization at all and gives 401.
  SignedInUser stranger = makeUser();
  auto foreign =
      post("personal-cloud/devices/enroll-intent",
           {{"org_id", owner_.orgId}, {"device_name", "Mac"}}, {stranger.authorization()});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(post("personal-cloud/devices/enroll-intent", {{"org_id", owner_.orgId}}).status, 401);
}

// Renewal takes two requests: one fetches a challenge, the other sends back its nonce, a dot and
// the base64 signature over its message. The test then tries what must fail: a second use, wrong
// answers, a late answer and another device.
TEST_F(Devices, ChallengeSignedByTheDeviceKeyRenewsTheSession) {
  EnrolledDevice device = enrollDevice(owner_);
  // Asks for the first device even late in the test. It is called seven times, once for c, four
  // times in the loop and twice after it, which stays below the limit of 16 open challenges per
  // device; each new row in the table adds one.
  auto challenge = [&] {
    auto answer =
        post("personal-cloud/devices/session-challenges", {{"device_id", device.deviceId}});
    EXPECT_EQ(answer.status, 201) << answer.body;
    return answer.json();
  };
  auto complete = [&](const Json& c, const std::string& signature) {
    return post("personal-cloud/devices/session-challenges/" +
                    c["challenge_id"].get<std::string>() + "/complete",
                {{"device_id", device.deviceId}, {"signature", signature}});
  };
  Json c = challenge();
  std::string id = c["challenge_id"], nonce = c["nonce"], message = c["message"];
  EXPECT_EQ(c["device_id"], device.deviceId);
  EXPECT_GE(id.size(), 8u);
  EXPECT_EQ(id.find('.'), std::string::npos);
  EXPECT_GE(nonce.size(), 16u);
  // The dot separates nonce and signature in the answer, so a nonce with a dot of its own would
  // leave unclear where the signature begins.
  EXPECT_EQ(nonce.find('.'), std::string::npos);
  EXPECT_NE(message.find(device.deviceId), std::string::npos) << "the message says what it is for";

  auto renewed = complete(c, nonce + "." + device.key->signBase64(message));
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(renewed.json()["device_id"], device.deviceId);
  EXPECT_EQ(renewed.json()["org_id"], owner_.orgId);
  EXPECT_EQ(renewed.json()["owner_user_id"], owner_.userId);
  EXPECT_NE(renewed.json()["session_token"], device.sessionToken);
  EXPECT_EQ(errorCode(complete(c, nonce + "." + device.key->signBase64(message))),
            "challenge_used");

  // Each row builds its answer from the challenge it is given. The first has a wrong nonce with a
  // right signature, the others a right nonce with a wrong signature, so a server that checked
  // just one of the two would fail here.
  const struct {
    std::function<std::string(const Json&)> signature;
    const char* why;
  } wrong[] = {
      {[&](const Json& x) {
         return "other-nonce-value-0000." + device.key->signBase64(x["message"].get<std::string>());
       },
       "another nonce"},
      {[&](const Json& x) {
         return x["nonce"].get<std::string>() + "." + device.key->signBase64("something else");
       },
       "a signature over another message"},
      {[&](const Json& x) {
         // The signature is well formed and covers the right message, so it can be refused only by
         // checking it against the public key stored for this device.
         DeviceKey stranger;
         return x["nonce"].get<std::string>() + "." +
                stranger.signBase64(x["message"].get<std::string>());
       },
       "another key"},
      {[&](const Json& x) { return x["nonce"].get<std::string>() + ".not-base64!"; }, "not base64"},
  };
  for (const auto& w : wrong) {
    SCOPED_TRACE(w.why);
    // Each row needs its own challenge, since the refused answer uses it up. The second try is
    // right in every part, so its refusal comes from the spent challenge and not from what was
    // sent.
    Json fresh = challenge();
    auto refused = complete(fresh, w.signature(fresh));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(
        errorCode(complete(fresh, fresh["nonce"].get<std::string>() + "." +
                                      device.key->signBase64(fresh["message"].get<std::string>()))),
        "challenge_used")
        << "a wrong answer spends the challenge";
  }

  Json late = challenge();
  // A challenge lasts 120 s, so 121 s puts this one just past its end.
  devcloud().hook("POST", "clock", {{"advance_seconds", 121}});
  EXPECT_EQ(
      errorCode(complete(late, late["nonce"].get<std::string>() + "." +
                                   device.key->signBase64(late["message"].get<std::string>()))),
      "challenge_expired");
  EnrolledDevice other = enrollDevice(owner_);
  // Made for the first device after the clock moved, so it is still fresh. The second device has
  // the same owner and signs correctly with its own key, yet gets 404: a challenge can be
  // completed only by the device it was made for.
  Json foreign = challenge();
  EXPECT_EQ(post("personal-cloud/devices/session-challenges/" +
                     foreign["challenge_id"].get<std::string>() + "/complete",
                 {{"device_id", other.deviceId},
                  {"signature", foreign["nonce"].get<std::string>() + "." +
                                    other.key->signBase64(foreign["message"].get<std::string>())}})
                .status,
            404);
  EXPECT_EQ(
      post("personal-cloud/devices/session-challenges", {{"device_id", "dev-unknown"}}).status,
      404);
}

// Deactivating tells two kinds of refusal apart: 403 for a known session that has expired, 401 for
// one that was revoked or never issued. The 401 costs the agent its enrolment, so an expired
// session must not get it on this route.
TEST_F(Devices, HostingGoesOnlineAndParksAndOnlyAnUnknownSessionLosesTheEnrolment) {
  EnrolledDevice device = enrollDevice(owner_);
  auto on = post("personal-cloud/devices/hosting/activate",
                 device.session({{"active_app_ids", {"app-a", "app-b"}}}));
  ASSERT_EQ(on.status, 200) << on.body;
  // app_count is the number of ids sent, here two, and route_count is 0 because the test sets up
  // no routes. Comparing the whole object also catches added fields.
  EXPECT_EQ(on.json(), (Json{{"device_id", device.deviceId},
                             {"status", "online"},
                             {"app_count", 2},
                             {"route_count", 0}}));
  // A repeated id refuses the whole request; it is not merged into a count of one. An empty list,
  // tried next, is valid and counts 0.
  EXPECT_EQ(post("personal-cloud/devices/hosting/activate",
                 device.session({{"active_app_ids", {"app-a", "app-a"}}}))
                .status,
            422);
  EXPECT_EQ(post("personal-cloud/devices/hosting/activate",
                 device.session({{"active_app_ids", Json::array()}}))
                .json()["app_count"],
            0);

  auto off = post("personal-cloud/devices/hosting/deactivate", device.session());
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.json()["status"], "parked");
  EXPECT_EQ(off.json()["tunnel_status"], "offline");
  // Just the type is fixed here, so any integer passes.
  for (const char* key : {"app_count", "route_count", "tunnel_session_count"}) {
    EXPECT_TRUE(off.json()[key].is_number_integer()) << key;
  }

  // An expired but known session is refused without telling the agent to forget the device.
  devcloud().hook("POST", "devices/" + device.deviceId + "/expire-sessions");
  auto expired = post("personal-cloud/devices/hosting/deactivate", device.session());
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(post("personal-cloud/devices/hosting/activate",
                 device.session({{"active_app_ids", Json::array()}}))
                .status,
            401)
      << "other device routes refuse an expired session with 401";

  // A second device is needed because the first one's session has expired by now and would be
  // refused for that reason.
  EnrolledDevice revoked = enrollDevice(owner_);
  devcloud().hook("POST", "devices/" + revoked.deviceId + "/revoke-sessions");
  EXPECT_EQ(post("personal-cloud/devices/hosting/deactivate", revoked.session()).status, 401);
  EXPECT_EQ(post("personal-cloud/devices/hosting/deactivate",
                 {{"device_id", revoked.deviceId}, {"session_token", "dcd_never-issued-000000"}})
                .status,
            401);
  EXPECT_FALSE(post("personal-cloud/devices/hosting/deactivate", {{"device_id", revoked.deviceId}})
                   .body.empty())
      << "every refusal carries a JSON body";
}

// The state depends on who asks and for which workspace: the owner sees the device's own state, a
// colleague that it belongs to another account, and a user of another workspace that it is
// connected elsewhere.
TEST_F(Devices, DeviceContextTellsWhoseDeviceThisIs) {
  EnrolledDevice device = enrollDevice(owner_);
  SignedInUser colleague = makeUser(owner_.orgId, "developer");
  SignedInUser stranger = makeUser();
  auto context = [&](const SignedInUser& user, const std::string& orgId) {
    return get("personal-cloud/device-context?org_id=" + orgId + "&device_id=" + device.deviceId,
               {user.authorization()});
  };
  auto mine = context(owner_, owner_.orgId);
  ASSERT_EQ(mine.status, 200) << mine.body;
  // The device is enrolled, but the test opens no tunnel for it, hence offline.
  EXPECT_EQ(mine.json(), (Json{{"device_id", device.deviceId},
                               {"requested_org_id", owner_.orgId},
                               {"owns_device", true},
                               {"state", "offline"}}));
  EXPECT_EQ(context(colleague, owner_.orgId).json()["state"], "connected_to_another_account");
  // The stranger names their own workspace, which they may ask about, and so gets an answer;
  // naming the owner's workspace gives the 403 below.
  auto elsewhere = context(stranger, stranger.orgId).json();
  EXPECT_EQ(elsewhere["owns_device"], false);
  EXPECT_EQ(elsewhere["state"], "connected_to_another_workspace");
  EXPECT_EQ(context(stranger, owner_.orgId).status, 403);
  EXPECT_EQ(get("personal-cloud/device-context?org_id=" + owner_.orgId + "&device_id=dev-none",
                {owner_.authorization()})
                .status,
            404);
  // Revoking comes last because it changes what the owner sees. The device can still be found
  // afterwards: the state is suspended, not the 404 of an unknown id.
  devcloud().hook("POST", "devices/" + device.deviceId + "/revoke");
  EXPECT_EQ(context(owner_, owner_.orgId).json()["state"], "suspended");
}

// The first version report for a device and build stands, and later ones for the same build get it
// back unchanged.
TEST_F(Devices, UpdatePlanAndVersionReportOncePerBuild) {
  EnrolledDevice device = enrollDevice(owner_);
  auto plan = post("personal-cloud/devices/update-plan",
                   {{"device_id", device.deviceId},
                    {"session_token", ""},
                    {"channel", "stable"},
                    {"current_versions", Json::object()}},
                   {owner_.authorization()});
  ASSERT_EQ(plan.status, 200) << plan.body;
  EXPECT_EQ(plan.json(),
            (Json{{"status", "ready"}, {"channel", "stable"}, {"missing", Json::array()}}));

  auto report = [&](const std::string& version, const Json& build) {
    return post(
        "personal-cloud/devices/" + device.deviceId + "/desktop-version",
        {{"org_id", owner_.orgId}, {"version", version}, {"build", build}, {"channel", "beta"}},
        {owner_.authorization()});
  };
  auto first = report("1.4.0", 140);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["device_id"], device.deviceId);
  EXPECT_EQ(first.json()["version"], "1.4.0");
  EXPECT_EQ(first.json()["build"], 140);
  // Without this minute a rewritten report could carry the same reported_at and go unnoticed. It
  // also makes sure that the report for build 150 has a different time.
  devcloud().hook("POST", "clock", {{"advance_seconds", 60}});
  EXPECT_EQ(report("1.4.0-again", 140).json(), first.json()) << "one report per device and build";
  EXPECT_NE(report("1.5.0", 150).json()["reported_at"], first.json()["reported_at"]);
  EXPECT_EQ(report("1.4.0", "140").status, 422) << "build is a JSON number";

  SignedInUser stranger = makeUser();
  // A stranger gets 404 here, not the 403 that the enrolment intent gives, so the answer does not
  // reveal that the device exists.
  EXPECT_EQ(post("personal-cloud/devices/update-plan", {{"device_id", device.deviceId}},
                 {stranger.authorization()})
                .status,
            404);
}

}  // namespace
}  // namespace corvel::devcloud
