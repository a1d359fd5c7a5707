// The CLI authorisation record on the file keychain, and the manager's token exchange and
// credential rotation against a real devcloud with an enrolled device.
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <thread>

#include "agent/cli_access/cli_authorization_manager.h"
#include "agent/device/device_test_support.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/iso8601.h"

namespace tavrin::test {
namespace {

namespace keychain = corvel::keychain;
using corvel::SecretString;

// The full path, as the request log and the fault rules need it; calls through devcloud_->call
// leave out the leading "/api/v1/".
constexpr std::string_view kExchangePath = "/api/v1/personal-cloud/devices/cli-authorization/exchange";

// Meets every rule of isValid, so a test that changes one field knows which rule it breaks. The
// schema is not named here and keeps its default, kSchema.
RuntimeCLIAuthorizationRecord validRecord() {
  return {.authorizationId = "cli-1",
          .backendBaseURL = "https://127.0.0.1:8440/api/v1/",
          .orgId = "org-1",
          .userId = "usr-1",
          .deviceId = "dev-1",
          .credential = SecretString(std::string(32, 'c')),
          .locked = false,
          .lastUsedAt = std::nullopt};
}

// Checks the code and hands back the message, so one call covers both. A wrong code is reported
// without ending the test.
std::string messageOf(std::int64_t code, const std::function<void()>& work) {
  std::string message;
  EXPECT_EQ(agentErrorCode(work, &message), code);
  return message;
}

// Store tests need only store_, which SetUp builds. Backend tests call enrollAndEnable first,
// which fills the other members; until then manager_ is null.
class CLIAuthorizationTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    store_ = std::make_shared<KeychainRuntimeCLIAuthorizationStore>(
        keychain_, std::string(KeychainRuntimeCLIAuthorizationStore::kService),
        "cli-authorization.profile-1");
  }

  // Leaves the item class and the synchronizable flag at their defaults; the helpers rely on this
  // reaching the same item as the store's own query.
  keychain::ItemQuery itemQuery() const {
    return {.service = store_->service(), .account = store_->account()};
  }
  // Reads past the store, so a test sees the stored text itself and not a decoded record.
  std::string storedText() {
    keychain::KeychainItem item;
    EXPECT_EQ(keychain_->secItemCopyMatching(itemQuery(), item), keychain::errSecSuccess);
    return std::string(item.data.view());
  }
  // Plants text that the store would not write itself. The status of the delete is ignored because
  // there may be no item yet. A failed ASSERT leaves only this helper, and the calling test goes
  // on.
  void storeRaw(std::string_view text) {
    keychain_->secItemDelete(itemQuery());
    ASSERT_EQ(keychain_->secItemAdd(itemQuery(), {},
                                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size())),
              keychain::errSecSuccess);
  }

  /// A device of a new user, enrolled in this test's stores, with the CLI enabled at devcloud.
  void enrollAndEnable() {
    // The order matters: enableAtBackend sends the user's token and organisation and the device id
    // from the enrolment. Nothing is installed yet; each test calls install itself.
    user_ = makeUser();
    session_ = enroll(user_);
    sessionManager_ = makeManager();
    enableAtBackend();
    manager_ = std::make_shared<RuntimeCLIAuthorizationManager>(
        store_, sessionManager_, std::make_shared<URLSessionRuntimeCLIAuthorizationTransport>());
  }
  // Each successful call replaces authorization_, so installRequest and issuedCredential then
  // describe the new authorization. A test that wants to install again after a lock calls this
  // first.
  void enableAtBackend() {
    auto answer = devcloud_->call("POST", "personal-cloud/cli-authorization",
                                  Json{{"org_id", user_.orgId}, {"device_id", session_.deviceId}},
                                  {"Authorization: Bearer " + user_.accessToken});
    ASSERT_EQ(answer.status, 201) << answer.body;
    authorization_ = answer.json();
  }
  // The byte count and the hash stay empty, since the credential goes to install as a separate
  // argument and the installs in these tests succeed without them.
  corvel::RuntimeCLIInstallRequest installRequest() const {
    return {.authorizationId = authorization_["authorization_id"],
            .backendBaseURL = session_.backendBaseURL,
            .orgId = user_.orgId,
            .userId = user_.userId,
            .deviceId = session_.deviceId,
            .credentialBytes = 0,
            .credentialSHA256 = {}};
  }
  SecretString issuedCredential() const {
    return SecretString(authorization_["credential"].get<std::string>());
  }
  // Copied into a string because the loaded record lives only until the end of the expression.
  // Call it only while a record is stored.
  std::string storedCredential() { return std::string(store_->load()->credential.reveal()); }

  /// An exchange sent straight to devcloud with this device's session.
  corvel::devcloud::testing::HttpResponse exchangeDirectly(const std::string& credential) {
    // Read from the credential store at each call, so a session saved since the enrolment is used
    // and not the copy in session_. The manager and its record are bypassed: a rotation made here
    // does not reach store_.
    const auto current = credentialStore_->loadCredentials();
    return devcloud_->call("POST", "personal-cloud/devices/cli-authorization/exchange",
                           Json{{"authorization_id", authorization_["authorization_id"]},
                                {"credential", credential},
                                {"device_id", current->deviceId},
                                {"session_token", std::string(current->sessionToken.reveal())}});
  }
  /// Whether devcloud accepts `token` on a route the tool shares with the desktop.
  long sharedRouteStatus(const corvel::RuntimeCLIAccessToken& token) {
    // The empty list of app ids means no address has to exist, so the status tells about the token
    // alone: the tests expect 200 for a live one and 401 for one whose authorization has ended.
    return devcloud_
        ->call("POST", "personal-cloud/managed-addresses/query",
               Json{{"org_id", token.orgId}, {"app_ids", Json::array()}},
               {"Authorization: Bearer " + std::string(token.accessToken.reveal())})
        .status;
  }

  std::shared_ptr<KeychainRuntimeCLIAuthorizationStore> store_;
  DevcloudUser user_;
  // The session as it was enrolled; a test that has altered the stored session puts it back from
  // here.
  RuntimeAgentSessionCredentials session_;
  std::shared_ptr<RuntimeDeviceSessionManager> sessionManager_;
  std::shared_ptr<RuntimeCLIAuthorizationManager> manager_;
  // The backend's last answer to enabling. Its credential is the first of the chain and is no
  // longer the current one after an exchange.
  Json authorization_;
};

// Walks through an empty keychain, a save that adds the item, a save that updates it, and an item
// written by hand.
TEST_F(CLIAuthorizationTest, TheStoreKeepsOneItemOfSortedWholeSecondJson) {
  EXPECT_FALSE(store_->load().has_value());
  store_->remove();  // nothing to remove is no failure

  RuntimeCLIAuthorizationRecord record = validRecord();
  store_->save(record);
  EXPECT_EQ(store_->load(), record) << "a record without last_used_at reads back without it";
  EXPECT_EQ(storedText().find("last_used_at"), std::string::npos);

  record.lastUsedAt = *corvel::CorvelISO8601::parse("2026-05-01T10:20:30Z");
  record.locked = true;
  store_->save(record);  // updates the same item
  int items = 0;
  for (const auto& entry : std::filesystem::directory_iterator(keychain_->directory())) {
    // The negated test adds 1 for a visible file and 0 for a dot file, so a second save that
    // created another item would make the count 2.
    items += !entry.path().filename().string().starts_with(".");  // not the store's lock file
  }
  EXPECT_EQ(items, 1);
  const Json stored = Json::parse(storedText());
  EXPECT_EQ(stored["last_used_at"], "2026-05-01T10:20:30Z");
  // The exact list makes the test fail when to_json gains, loses or renames a key.
  std::vector<std::string> keys;
  for (const auto& [key, value] : stored.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"authorization_id", "backend_base_url", "credential",
                                            "device_id", "last_used_at", "locked", "org_id",
                                            "schema", "user_id"}));
  EXPECT_EQ(store_->load(), record);

  // Saving writes whole seconds, but loading accepts fractions too: the quarter second of this
  // item must survive the read.
  Json fractional = stored;
  fractional["last_used_at"] = "2026-05-01T10:20:30.250Z";
  storeRaw(fractional.dump());
  EXPECT_EQ(store_->load()->lastUsedAt,
            *corvel::CorvelISO8601::parse("2026-05-01T10:20:30.250Z"));
}

// If one of these items were read as missing, the manager would report a damaged record as a CLI
// that is not enabled. Each must therefore throw and not return an empty optional.
TEST_F(CLIAuthorizationTest, AnUnusableItemIsUnreadableNeverMissing) {
  Json valid = corvel::encodeJson(validRecord());
  // Differs from the valid schema only in the capital T, as the comparison is exact.
  Json wrongCase = valid;
  wrongCase["schema"] = "Tavrin.runtime-cli-authorization.v1";
  Json wrongVersion = valid;
  wrongVersion["schema"] = "tavrin.runtime-cli-authorization.v2";
  // Nothing is assumed for a missing "locked": a default of false would turn a damaged record into
  // an unlocked one.
  Json missingKey = valid;
  missingKey.erase("locked");
  Json padded = valid;
  // The padding alone is as long as the limit, so the whole text exceeds it. The size has to cause
  // the error, because from_json reads only the keys it knows and would pass over an extra one.
  padded["padding"] = std::string(65536, 'p');  // valid JSON, but too large
  for (const std::string& text : {wrongCase.dump(), wrongVersion.dump(), missingKey.dump(),
                                  padded.dump(), std::string("not json")}) {
    storeRaw(text);
    const std::string message = messageOf(1108, [&] { store_->load(); });
    EXPECT_EQ(message, "Tavrin could not read the protected CLI authorization.");
  }
  // The item itself is good here, so the error can come only from the keychain status.
  storeRaw(valid.dump());
  keychain_->failNextCallForTest(keychain::KeychainCall::secItemCopyMatching, keychain::errSecIO);
  EXPECT_EQ(messageOf(1108, [&] { store_->load(); }),
            "Tavrin could not read the protected CLI authorization.");
}

// After each failure the record is loaded again, to show that the item from the first save is
// still there.
TEST_F(CLIAuthorizationTest, KeychainFailuresLeaveThePreviousItem) {
  store_->save(validRecord());
  RuntimeCLIAuthorizationRecord changed = validRecord();
  changed.locked = true;
  // This status is not "item not found", so save must throw at once and not go on to add an item.
  keychain_->failNextCallForTest(keychain::KeychainCall::secItemUpdate, keychain::errSecIO);
  EXPECT_EQ(messageOf(1108, [&] { store_->save(changed); }),
            "Tavrin could not protect the CLI authorization.");
  EXPECT_EQ(store_->load(), validRecord());

  keychain_->failNextCallForTest(keychain::KeychainCall::secItemDelete, keychain::errSecIO);
  EXPECT_EQ(messageOf(1108, [&] { store_->remove(); }),
            "Tavrin could not remove the CLI authorization.");
  EXPECT_TRUE(store_->load().has_value());

  RuntimeCLIAuthorizationRecord huge = validRecord();
  // The identifier alone passes the limit of 65536 bytes, so save stops before it calls the
  // keychain. It is the size that is refused: save does not consult isValid.
  huge.authorizationId = std::string(70000, 'a');
  EXPECT_EQ(messageOf(1108, [&] { store_->save(huge); }),
            "Tavrin refused an invalid CLI authorization record.");
  EXPECT_EQ(store_->load(), validRecord());
}

TEST(CLIAuthorizationRecord, ValidityRules) {
  EXPECT_TRUE(validRecord().isValid());
  // Each entry breaks one rule of a fresh valid record. The lengths lie just outside the limits:
  // 129 for an identifier, 15 and 513 for a credential. The last credential has 21 bytes, a
  // permitted length, so only its line feed can make it fail.
  const std::vector<std::function<void(RuntimeCLIAuthorizationRecord&)>> breaks = {
      [](auto& r) { r.schema = "tavrin.runtime-cli-authorization.v2"; },
      [](auto& r) { r.authorizationId = "_cli"; },
      [](auto& r) { r.orgId = ".org"; },
      [](auto& r) { r.userId = std::string(129, 'u'); },
      [](auto& r) { r.deviceId = ""; },
      [](auto& r) { r.backendBaseURL = "http://127.0.0.1:8440/"; },
      [](auto& r) { r.backendBaseURL = "HTTPS://127.0.0.1:8440/"; },
      [](auto& r) { r.backendBaseURL = "https://user:pw@127.0.0.1:8440/"; },
      [](auto& r) { r.backendBaseURL = "https://127.0.0.1:8440/?q=1"; },
      [](auto& r) { r.backendBaseURL = "https://127.0.0.1:8440/#f"; },
      [](auto& r) { r.credential = SecretString(std::string(15, 'c')); },
      [](auto& r) { r.credential = SecretString(std::string(513, 'c')); },
      [](auto& r) { r.credential = SecretString(std::string(20, 'c') + "\n"); },
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    RuntimeCLIAuthorizationRecord record = validRecord();
    breaks[i](record);
    EXPECT_FALSE(record.isValid()) << "case " << i;
  }
  // The upper limits themselves, 128 and 512, are still allowed.
  RuntimeCLIAuthorizationRecord longest = validRecord();
  longest.userId = std::string(128, 'u');
  longest.credential = SecretString(std::string(512, 'c'));
  EXPECT_TRUE(longest.isValid());
}

// A base URL may be written with or without the API path and with several trailing slashes. Each
// spelling must give the same endpoint, with "/api/v1" neither missing nor doubled.
TEST(CLIAuthorizationTransport, TheEndpointHasExactlyOneApiSegment) {
  const std::string tail = "/api/v1/personal-cloud/devices/cli-authorization/exchange";
  for (std::string base : {"https://h.example", "https://h.example/", "https://h.example///",
                                  "https://h.example/api/v1", "https://h.example/api/v1/"}) {
    EXPECT_EQ(URLSessionRuntimeCLIAuthorizationTransport::endpointURL(base),
              "https://h.example" + tail)
        << base;
  }
  // One reason each: plain http, a user, a query, a fragment, an empty host, and text that is no
  // URL. The result is an empty optional; only exchange turns it into an error.
  for (std::string refused :
       {"http://h.example/", "https://u@h.example/", "https://h.example/?a", "https://h.example/#a",
        "https:///path", "not a url"}) {
    EXPECT_FALSE(URLSessionRuntimeCLIAuthorizationTransport::endpointURL(refused)) << refused;
  }
  // An empty request is enough, since the base URL is what gets refused, and no server takes part.
  URLSessionRuntimeCLIAuthorizationTransport transport;
  EXPECT_EQ(messageOf(1002, [&] { transport.exchange("http://h.example/", {}); }),
            "Tavrin refused an invalid CLI backend endpoint.");
}

// Needs no devcloud, because none of these calls gets as far as an exchange.
TEST_F(CLIAuthorizationTest, WithoutARecordEverythingAnswersNotEnabled) {
  auto manager = std::make_shared<RuntimeCLIAuthorizationManager>(
      store_, makeManager(), std::make_shared<URLSessionRuntimeCLIAuthorizationTransport>());
  const auto notEnabled = corvel::RuntimeCLIAuthorizationStatus::notEnabled();
  EXPECT_EQ(manager->status(), notEnabled);
  EXPECT_FALSE(notEnabled.enabled);
  EXPECT_TRUE(notEnabled.locked);
  EXPECT_EQ(manager->lock(), notEnabled);
  EXPECT_FALSE(store_->load().has_value()) << "lock writes nothing";
  EXPECT_EQ(manager->disable(), notEnabled);
  // Repeated because disabling with nothing stored must succeed and give the same status.
  EXPECT_EQ(manager->disable(), notEnabled);
  EXPECT_EQ(messageOf(1109, [&] { manager->accessToken(); }),
            "The Tavrin CLI is not enabled for this Mac.");

  // A stored record that breaks a rule fails every read until install or disable.
  RuntimeCLIAuthorizationRecord invalid = validRecord();
  // Five bytes, below the minimum of 16. The store saves and loads such a record, so the error
  // must come from the manager's own validation.
  invalid.credential = SecretString("short");
  store_->save(invalid);
  for (const auto& call : std::vector<std::function<void()>>{[&] { manager->status(); },
                                                             [&] { manager->lock(); },
                                                             [&] { manager->accessToken(); }}) {
    EXPECT_EQ(messageOf(1108, call), "Tavrin rejected an invalid CLI authorization record.");
  }
  // Must work on a record that the other three calls reject, or only a new installation could
  // replace it.
  EXPECT_EQ(manager->disable(), notEnabled);
  EXPECT_FALSE(store_->load().has_value());
}

// One run through the whole life of an authorization. Each stage starts from the record that the
// previous one left, so the stages cannot be reordered freely.
TEST_F(CLIAuthorizationTest, InstallTokenLockAndDisableAgainstDevcloud) {
  REQUIRE_DEVCLOUD();
  enrollAndEnable();
  const auto installed = manager_->install(installRequest(), issuedCredential());
  EXPECT_TRUE(installed.enabled);
  EXPECT_FALSE(installed.locked);
  EXPECT_EQ(installed.authorizationId, authorization_["authorization_id"]);
  EXPECT_FALSE(installed.lastUsedAt.has_value());
  EXPECT_EQ(manager_->status(), installed);

  // Cut to whole seconds like the stored time: an exchange at 10:20:30.9 is kept as 10:20:30,
  // which would seem earlier than an uncut start of 10:20:30.4.
  const auto before = std::chrono::time_point_cast<std::chrono::seconds>(
      std::chrono::system_clock::now());
  const corvel::RuntimeCLIAccessToken token = manager_->accessToken();
  EXPECT_EQ(token.backendBaseURL, session_.backendBaseURL);
  EXPECT_EQ(token.orgId, user_.orgId);
  EXPECT_EQ(token.userId, user_.userId);
  EXPECT_EQ(token.deviceId, session_.deviceId);
  EXPECT_EQ(token.scopes, (std::vector<std::string>{
                              "personal_cloud:domains:read", "personal_cloud:domains:manage",
                              "personal_cloud:billing:read", "personal_cloud:billing:manage"}));
  EXPECT_GT(token.expiresAt, std::chrono::system_clock::now());
  EXPECT_EQ(sharedRouteStatus(token), 200);
  EXPECT_NE(storedCredential(), issuedCredential().reveal()) << "every exchange rotates";
  const auto status = manager_->status();
  ASSERT_TRUE(status.lastUsedAt.has_value());
  EXPECT_GE(*status.lastUsedAt, before);
  // The cast drops any fraction, so the two sides are equal only when the stored time has none.
  EXPECT_EQ(*status.lastUsedAt, std::chrono::time_point_cast<std::chrono::seconds>(*status.lastUsedAt));

  // The exchange sends exactly the four keys, without Authorization or Idempotency-Key.
  const Json logged = loggedRequests("?path=" + std::string(kExchangePath))[0];
  EXPECT_EQ(Json::parse(logged["body"].get<std::string>()).size(), 4u);
  EXPECT_FALSE(logged["headers"].contains("authorization"));

  const auto locked = manager_->lock();
  EXPECT_TRUE(locked.enabled);
  EXPECT_TRUE(locked.locked);
  // 1110 and not 1109: a locked CLI is still enabled, and the code lets a caller tell the two
  // states apart.
  EXPECT_EQ(messageOf(1110, [&] { manager_->accessToken(); }),
            "The Tavrin CLI is locked because the app is signed out.");
  EXPECT_TRUE(manager_->lock().locked) << "locking again stays locked";

  // Only a new installation leaves the locked state.
  enableAtBackend();
  EXPECT_FALSE(manager_->install(installRequest(), issuedCredential()).locked);
  EXPECT_EQ(sharedRouteStatus(manager_->accessToken()), 200);
  EXPECT_EQ(sharedRouteStatus(token), 401) << "re-enabling ended the old authorisation";

  EXPECT_FALSE(manager_->disable().enabled);
  EXPECT_EQ(messageOf(1109, [&] { manager_->accessToken(); }),
            "The Tavrin CLI is not enabled for this Mac.");
}

// Each change alters one of the four values that install compares with the device session. The
// store is still empty after the loop, which shows that a refusal comes before anything is saved.
TEST_F(CLIAuthorizationTest, InstallRequiresTheSessionsProfile) {
  REQUIRE_DEVCLOUD();
  enrollAndEnable();
  const std::vector<std::function<void(corvel::RuntimeCLIInstallRequest&)>> others = {
      [](auto& r) { r.backendBaseURL += "api/v1"; },  // the same backend, written otherwise
      [](auto& r) { r.orgId = "org-other"; },
      [](auto& r) { r.userId = "usr-other"; },
      [](auto& r) { r.deviceId = "dev-other"; },
  };
  for (const auto& change : others) {
    corvel::RuntimeCLIInstallRequest request = installRequest();
    change(request);
    EXPECT_EQ(messageOf(1004, [&] { manager_->install(request, issuedCredential()); }),
              "Tavrin refused a CLI authorization for another hosting profile.");
  }
  EXPECT_FALSE(store_->load().has_value());

  // A session without its owner never matches.
  RuntimeAgentSessionCredentials ownerless = *credentialStore_->loadCredentials();
  ownerless.ownerUserId.reset();
  credentialStore_->saveCredentials(ownerless);
  EXPECT_EQ(agentErrorCode([&] { manager_->install(installRequest(), issuedCredential()); }), 1004);

  // Without a device session the session manager's own error passes up.
  credentialStore_->saveCredentials(session_);
  // Installed while the session is back in place and deleted only afterwards. The record therefore
  // exists, and the 1103 comes from the missing session; a missing record would give 1109.
  manager_->install(installRequest(), issuedCredential());
  credentialStore_->deleteCredentials();
  EXPECT_EQ(agentErrorCode([&] { manager_->accessToken(); }), 1103);
  EXPECT_EQ(store_->load()->credential, issuedCredential());
}

// Each case spoils one answer, expects 1109 and an unchanged stored credential, and then makes an
// ordinary exchange that must succeed.
TEST_F(CLIAuthorizationTest, RefusedAnswersLeaveTheCredentialAndTheNextExchangeRecovers) {
  REQUIRE_DEVCLOUD();
  enrollAndEnable();
  manager_->install(installRequest(), issuedCredential());
  struct Case {
    Json rule;
    std::string message;
  };
  // The two messages tell where an answer was stopped: the first is for one that was decoded but
  // breaks a rule of the manager, the second for one that the transport did not accept at all.
  const std::string invalid = "Tavrin rejected an invalid CLI authorization response.";
  const std::string unauthorized = "Tavrin could not authorize the CLI.";
  // A credential of 513 bytes is one over the record's limit; storing it would make the record
  // invalid and block every later token request. The 307 must end as a failure and not be followed
  // to its location.
  const std::vector<Case> cases = {
      {{{"merge", {{"expires_at", "2001-01-01T00:00:00Z"}}}}, invalid},
      {{{"merge", {{"access_token", std::string(15, 'a')}}}}, invalid},
      {{{"merge", {{"access_token", std::string(4097, 'a')}}}}, invalid},
      {{{"merge", {{"credential", std::string(513, 'c')}}}}, invalid},
      {{{"merge", {{"device_id", "dev-other"}}}}, invalid},
      {{{"merge", {{"org_id", "org-other"}}}}, invalid},
      {{{"merge", {{"user_id", "usr-other"}}}}, invalid},
      {{{"merge", {{"authorization_id", "cli-other"}}}}, invalid},
      {{{"merge", {{"scopes", nullptr}}}}, unauthorized},  // undecodable
      {{{"status", 401}}, unauthorized},
      {{{"status", 503}, {"run_handler", true}}, unauthorized},  // a lost answer
      {{{"status", 307}, {"location", "https://127.0.0.1:1/"}}, unauthorized},
      {{{"body", "oversized"}}, unauthorized},
      {{{"body", "empty"}, {"status", 200}}, unauthorized},
  };
  for (const Case& c : cases) {
    // Read anew for each case, since the successful exchange that ends the previous round has
    // already rotated it.
    const std::string before = storedCredential();
    Json rule = c.rule;
    rule["path"] = kExchangePath;
    // The rule has to spoil one exchange only, as the last check of the loop needs an unaltered
    // answer.
    fault(rule);
    EXPECT_EQ(messageOf(1109, [&] { manager_->accessToken(); }), c.message) << rule.dump();
    EXPECT_EQ(storedCredential(), before) << rule.dump();
    // The backend may have rotated already; the grace of the previous credential lets the next
    // exchange through all the same.
    EXPECT_EQ(sharedRouteStatus(manager_->accessToken()), 200) << rule.dump();
  }
}

// Exchanges with devcloud directly, to pin down the grace that recovery after a lost answer rests
// on. The first credential yields the second, and yields it again when repeated; using the second
// yields a third, after which the first is refused and the second still accepted.
TEST_F(CLIAuthorizationTest, ThePreviousCredentialIsAnsweredWithTheCurrentOne) {
  REQUIRE_DEVCLOUD();
  enrollAndEnable();
  const std::string first = std::string(issuedCredential().reveal());
  auto rotated = exchangeDirectly(first);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const std::string second = rotated.json()["credential"];
  EXPECT_NE(second, first);

  auto replayed = exchangeDirectly(first);
  ASSERT_EQ(replayed.status, 200);
  EXPECT_EQ(replayed.json()["credential"], second) << "no second rotation";
  // A repeated exchange still issues a fresh access token; only the credential is the same.
  EXPECT_NE(replayed.json()["access_token"], rotated.json()["access_token"]);

  auto third = exchangeDirectly(second);
  ASSERT_EQ(third.status, 200);
  EXPECT_NE(third.json()["credential"], second);
  EXPECT_EQ(exchangeDirectly(first).status, 401) << "two rotations back is no longer accepted";
  EXPECT_EQ(exchangeDirectly(second).status, 200) << "the previous one still is";

  // Revoked at the backend: the exchange fails and outstanding tokens end.
  const std::string token = third.json()["access_token"];
  auto revoked = devcloud_->call(
      "DELETE",
      "personal-cloud/cli-authorization?org_id=" + user_.orgId + "&device_id=" + session_.deviceId,
      std::nullopt, {"Authorization: Bearer " + user_.accessToken});
  ASSERT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.json()["revoked"], 1);
  // This credential is still the current one, since repeating the second one above rotated
  // nothing. The 401 therefore comes from the revocation and not from age.
  EXPECT_EQ(exchangeDirectly(third.json()["credential"]).status, 401);
  EXPECT_EQ(devcloud_
                ->call("POST", "personal-cloud/managed-addresses/query",
                       Json{{"org_id", user_.orgId}, {"app_ids", Json::array()}},
                       {"Authorization: Bearer " + token})
                .status,
            401);
}

// If token requests were not serialised, a slow thread could store an older credential over a
// newer one. Once the stored credential is two rotations behind, the backend answers 401 and the
// CLI has to be enabled again.
TEST_F(CLIAuthorizationTest, ConcurrentTokenRequestsKeepTheRotationIntact) {
  REQUIRE_DEVCLOUD();
  enrollAndEnable();
  manager_->install(installRequest(), issuedCredential());

  constexpr int kThreads = 8;
  constexpr int kCallsEach = 3;
  std::atomic<int> succeeded = 0;
  // One slot for each thread, so they can write without a lock; a later failure of the same thread
  // replaces the earlier one.
  std::vector<std::string> failures(kThreads);
  {
    // Releases all threads together so that their requests compete. Declared before the threads,
    // it outlives them: they are joined at the end of this block, which also makes the counts
    // final before they are checked.
    std::barrier start(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kCallsEach; ++i) {
          try {
            // A refused token throws nothing here; it shows only as a count that is too low.
            if (sharedRouteStatus(manager_->accessToken()) == 200) ++succeeded;
          } catch (const std::exception& error) {
            // Caught inside the thread, because an exception that left the thread function would
            // end the whole test program.
            failures[t] = error.what();
          }
        }
      });
    }
  }
  // 8 threads with 3 calls each make 24. The log must hold 24 exchanges as well, so no call shared
  // another's token and none was repeated.
  EXPECT_EQ(succeeded, kThreads * kCallsEach);
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(loggedRequests("?path=" + std::string(kExchangePath)).size(),
            static_cast<std::size_t>(kThreads * kCallsEach));

  // Two agents' managers over the same item that start from the same stored credential: the
  // backend's grace answers the second with the credential the first one got.
  auto other = std::make_shared<RuntimeCLIAuthorizationManager>(
      store_, sessionManager_, std::make_shared<URLSessionRuntimeCLIAuthorizationTransport>());
  // The second manager has locks of its own, so nothing here orders its exchange against that of
  // manager_. Several rounds give the two more chances to overlap, and both threads are joined
  // before the next round begins.
  for (int round = 0; round < 5; ++round) {
    std::barrier start(2);
    std::atomic<int> ok = 0;
    {
      std::jthread a([&] {
        start.arrive_and_wait();
        ok += sharedRouteStatus(manager_->accessToken()) == 200;
      });
      std::jthread b([&] {
        start.arrive_and_wait();
        ok += sharedRouteStatus(other->accessToken()) == 200;
      });
    }
    EXPECT_EQ(ok, 2) << "round " << round;
  }
  // Whichever manager saved last, the stored credential must still be one that the backend
  // accepts.
  EXPECT_EQ(sharedRouteStatus(manager_->accessToken()), 200);
}

}  // namespace
}  // namespace tavrin::test
