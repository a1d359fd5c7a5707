// The device key, the session credential store, enrolment, session rotation and hosting on and
// off, against a real devcloud that verifies the device's signatures itself.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <thread>

#include "agent/device/device_test_support.h"
#include "shared/foundation/encoding.h"

namespace tavrin::test {
namespace {

namespace keychain = corvel::keychain;
using std::chrono::seconds;

// Drives the key store, the credential stores, the session manager and the enrolment transport
// through failures and edge values, and judges each by the error code or kind it throws and by
// what it leaves behind. Manager tests look at three places: the returned status or code, the
// record in the credential store, and the requests the backend logged. A fault rule has to be
// posted before the call it should disturb, and the log is cleared before a count that earlier
// traffic would spoil. Tests that need the backend process skip without it; the key, store and
// transport tests run on their own.
RuntimeAgentSessionCredentials validCredentials() {
  return {.backendBaseURL = "https://127.0.0.1:8440/api/v1",
          .orgId = "org-1",
          .ownerUserId = "usr-1",
          .deviceId = "dev-1",
          .sessionToken = corvel::SecretString(std::string(32, 't')),
          .sessionExpiresAt = corvel::CorvelISO8601::parse("2030-01-01T00:00:00Z")};
}

// Checks a base64 signature over SHA-256 of the message against a DER public key, using OpenSSL
// rather than the key store's own code. A key or signature that does not decode gives false, not
// an exception.
bool verifiesWithSpki(const std::vector<std::uint8_t>& spki, std::string_view message,
                      const std::string& signatureBase64) {
  // d2i_PUBKEY moves the pointer it is given past the bytes it has parsed, so it gets a separate
  // cursor.
  const unsigned char* cursor = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size()));
  auto signature = corvel::base64Decode(signatureBase64);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // The order of the chain matters: key and signature are tested before they are used. OpenSSL
  // reports a mismatch as 0 and some errors as negative values, so only a comparison with 1 is a
  // pass. The result is kept in a variable so that both objects are freed on every outcome; both
  // free functions accept null.
  const bool ok = key && signature &&
                  EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(context, signature->data(), signature->size(),
                                   reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return ok;
}

TEST_F(DeviceTest, TheDeviceKeyIsMadeOnceAndSignsWhatTheBackendChecks) {
  const auto first = keyStore_->publicKeyX963();
  // An uncompressed point is the marker byte 0x04 and two coordinates of 32 bytes: 1 + 32 + 32 =
  // 65.
  EXPECT_EQ(first.size(), 65u);
  EXPECT_EQ(first[0], 0x04);
  EXPECT_EQ(keyStore_->publicKeyX963(), first) << "the key is made once";

  const auto spki = KeychainRuntimeDeviceKeyStore::subjectPublicKeyInfo(first);
  // A header of 26 bytes in front of the 65 byte point gives 91. Base64 turns 91 bytes into 31
  // groups of 4, so 124 characters, which the PEM text below breaks into a line of 64 and a line
  // of 60.
  ASSERT_EQ(spki.size(), 91u);
  const std::string pem = KeychainRuntimeDeviceKeyStore::pemEncode(spki);
  const std::string body = corvel::base64Encode(spki);
  EXPECT_EQ(pem, "-----BEGIN PUBLIC KEY-----\n" + body.substr(0, 64) + "\n" + body.substr(64) +
                     "\n-----END PUBLIC KEY-----");
  EXPECT_EQ(body.size(), 124u);

  // The longest message that is signed has 16384 bytes; the empty one and one byte more are
  // refused with 1107.
  const std::string longest(16384, 'm');
  EXPECT_TRUE(verifiesWithSpki(spki, longest, keyStore_->signMessage(longest)));
  for (const std::string& refused : {std::string(), std::string(16385, 'm')}) {
    EXPECT_EQ(agentErrorCode([&] { keyStore_->signMessage(refused); }), 1107);
  }

  // Two profiles never share a key: the namespace is part of the tag.
  KeychainRuntimeDeviceKeyStore other(keychain_, "profile-x");
  // The namespace is the last part of the tag, so both keys can lie in the same keychain without
  // one store finding the other's key.
  EXPECT_EQ(std::string(other.keyTag().begin(), other.keyTag().end()),
            "com.fennbrook.corvel.runtime-agent.device-key.v1.profile-x");
  EXPECT_NE(other.publicKeyX963(), first);

  // A failing keychain call surfaces as the same 1107 as a message of refused length, so the code
  // alone does not tell the two apart.
  keychain_->failNextCallForTest(keychain::KeychainCall::secKeyCreateSignature, -25308);
  EXPECT_EQ(agentErrorCode([&] { keyStore_->signMessage("m"); }), 1107);
}

// An item holds 1 to 65536 bytes. Writing outside that range throws invalidData and leaves the
// store as it was.
TEST_F(DeviceTest, TheItemStoreBoundsItsDataAndAddsOrReplaces) {
  EXPECT_FALSE(itemStore_->read().has_value());
  using Kind = RuntimeCredentialKeychainError::Kind;
  for (std::size_t size : {std::size_t{0}, std::size_t{65537}}) {
    try {
      itemStore_->write(std::vector<std::uint8_t>(size, 1));
      // Reached only when the write did not throw; without it a missing exception would pass
      // unnoticed.
      ADD_FAILURE() << size;
    } catch (const RuntimeCredentialKeychainError& error) {
      EXPECT_EQ(error.kind(), Kind::invalidData);
    }
  }
  EXPECT_FALSE(itemStore_->read().has_value());
  itemStore_->write(std::vector<std::uint8_t>(65536, 2));
  EXPECT_EQ(itemStore_->read()->size(), 65536u);
  // A write replaces the whole item: after 65536 bytes and then 3, a read gives 3, with no tail of
  // the longer one.
  itemStore_->write(std::vector<std::uint8_t>(3, 3));
  EXPECT_EQ(itemStore_->read()->size(), 3u);

  // An item larger than the store allows (written by someone else) is not read.
  const keychain::ItemQuery other{.service = "com.fennbrook.corvel.runtime-agent.session",
                                  .account = "too-large"};
  // Added through the keychain directly, because the store's own write would refuse 65537 bytes.
  const std::vector<std::uint8_t> large(65537, 4);
  ASSERT_EQ(keychain_->secItemAdd(other, {}, large), keychain::errSecSuccess);
  KeychainRuntimeSecureCredentialItemStore tooLarge(keychain_, other.service, other.account);
  try {
    tooLarge.read();
    ADD_FAILURE();
  } catch (const RuntimeCredentialKeychainError& error) {
    EXPECT_EQ(error.kind(), Kind::readFailed);
    // Status 0 carries no keychain error: the size is what made the read fail.
    EXPECT_EQ(error.status(), 0);
  }
}

TEST_F(DeviceTest, TheCredentialStoreValidatesMigratesAndDeletes) {
  EXPECT_FALSE(credentialStore_->loadCredentials().has_value());
  // Deleting when nothing is stored is not an error, so callers need not look first.
  EXPECT_NO_THROW(credentialStore_->deleteCredentials());

  // An item of the older bare form loads and is rewritten as the current record.
  Json bare = corvel::encodeJson(validCredentials());
  bare["sessionExpiresAt"] = "2030-01-01T00:00:00.750Z";
  const std::string bareText = bare.dump();
  itemStore_->write(corvel::asBytes(bareText));
  // The first load does the rewriting, and the load after it reads the rewritten record. That is
  // why the comparison, made on the second load, sees an expiry in whole seconds.
  ASSERT_TRUE(credentialStore_->loadCredentials());
  EXPECT_EQ(*credentialStore_->loadCredentials(), validCredentials())
      << "stored again without the fraction of the expiry";
  Json stored = corvel::parseJson(itemStore_->read()->view());
  EXPECT_EQ(stored["schema"], "tavrin.runtime-agent-credentials.v1");
  EXPECT_EQ(stored["credentials"]["sessionExpiresAt"], "2030-01-01T00:00:00Z");

  // A record with an unknown schema is refused with 1108, although the credentials inside it are
  // the ones that just loaded in bare form.
  itemStore_->write(corvel::asBytes(
      Json{{"schema", "tavrin.runtime-agent-credentials.v2"}, {"credentials", bare}}.dump()));
  EXPECT_EQ(agentErrorCode([&] { credentialStore_->loadCredentials(); }), 1108);

  // Each row spoils one aspect of an otherwise valid set, so the 1108 can be put down to that
  // aspect. The two route fields belong together: either one alone is refused.
  const struct {
    const char* why;
    std::function<void(RuntimeAgentSessionCredentials&)> change;
  } refused[] = {
      {"token of 15 bytes", [](auto& c) { c.sessionToken = corvel::SecretString(std::string(15, 't')); }},
      {"token of 513 bytes", [](auto& c) { c.sessionToken = corvel::SecretString(std::string(513, 't')); }},
      {"no expiry", [](auto& c) { c.sessionExpiresAt.reset(); }},
      {"http", [](auto& c) { c.backendBaseURL = "http://127.0.0.1/api/v1"; }},
      {"user information", [](auto& c) { c.backendBaseURL = "https://u@127.0.0.1/"; }},
      {"org of 129 bytes", [](auto& c) { c.orgId = std::string(129, 'o'); }},
      {"route token alone",
       [](auto& c) { c.corvelLinkSessionToken = corvel::SecretString(std::string(16, 'r')); }},
      {"route device alone", [](auto& c) { c.corvelLinkDeviceId = "dev-2"; }},
      {"route token with a line feed",
       [](auto& c) {
         // The device is set as well, so that the pair is complete and the line feed is the only
         // thing left to refuse.
         c.corvelLinkDeviceId = "dev-2";
         c.corvelLinkSessionToken = corvel::SecretString(std::string(16, 'r') + "\n");
       }},
  };
  // Saving works over the v2 record that could not be loaded, and it gives the loop a good record
  // that the refused saves must leave untouched.
  credentialStore_->saveCredentials(validCredentials());
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    RuntimeAgentSessionCredentials credentials = validCredentials();
    c.change(credentials);
    EXPECT_EQ(agentErrorCode([&] { credentialStore_->saveCredentials(credentials); }), 1108);
  }
  EXPECT_EQ(*credentialStore_->loadCredentials(), validCredentials()) << "nothing was written";
  RuntimeAgentSessionCredentials edge = validCredentials();
  // 512 bytes is the upper edge for the session token, one below the refused 513. The organisation
  // may be absent.
  edge.sessionToken = corvel::SecretString(std::string(512, 't'));
  edge.orgId.reset();
  EXPECT_NO_THROW(credentialStore_->saveCredentials(edge));

  credentialStore_->deleteCredentials();
  EXPECT_FALSE(credentialStore_->loadCredentials().has_value());
}

TEST_F(DeviceTest, EnrolmentRetriesTwiceAfterAmbiguousAnswersWithItsWaits) {
  REQUIRE_DEVCLOUD();
  const DevcloudUser user = makeUser();
  // The rule covers two requests: attempts one and two get 503, with waits of 0.25 and 0.75
  // seconds after them, and attempt three gets through.
  fault({{"path", "/api/v1/personal-cloud/devices/register"}, {"status", 503}, {"times", 2}});
  auto manager = makeManager();
  const corvel::RuntimeDeviceSessionStatus status = manager->enroll(enrollmentRequest(user));
  EXPECT_TRUE(status.enrolled);
  EXPECT_EQ(status.orgId, user.orgId);
  EXPECT_EQ(status.ownerUserId, user.userId);
  EXPECT_EQ(waits_, (std::vector<double>{0.25, 0.75}));
  const Json registrations = loggedRequests("?path=/api/v1/personal-cloud/devices/register");
  // Answers made by a fault are logged too, hence three entries. The assertion stops the test
  // before index 2 is read from a shorter list.
  ASSERT_EQ(registrations.size(), 3u);
  EXPECT_EQ(registrations[2]["status"], 201);
  // Sorted keys, no region key when there is none, only the two JSON headers.
  const std::string body = registrations[2]["body"];
  EXPECT_TRUE(body.starts_with(R"({"device_name":"Studio Mac","protocol_version":"corvellink/1","public_key":"-----BEGIN PUBLIC KEY-----)"))
      << body;
  // Sorted, a region key would come after public_key, where the prefix check above cannot see it,
  // so the whole body is searched.
  EXPECT_EQ(body.find("region"), std::string::npos);
  EXPECT_FALSE(registrations[2]["headers"].contains("authorization"));
  EXPECT_EQ(credentialStore_->loadCredentials()->deviceId, *status.deviceId);

  // Enrolled once, a second enrolment sends nothing.
  devcloud_->hook("DELETE", "requests");
  // Building the request asks the backend for a new enrolment token, which is traffic too; the
  // count below therefore looks at the registration path alone.
  EXPECT_EQ(agentErrorCode([&] { manager->enroll(enrollmentRequest(user)); }), 1104);
  EXPECT_EQ(loggedRequests("?path=/api/v1/personal-cloud/devices/register").size(), 0u);
}

// Sorts failures by whether sending again makes sense. A 503 or an answer that cannot be read
// leaves open what the backend did, so all three attempts are used; a 400, or a readable answer
// with the wrong owner, no owner or a past expiry, ends it after one. The caller sees 1105 and the
// same message each time.
TEST_F(DeviceTest, EnrolmentFailuresStoreNothing) {
  REQUIRE_DEVCLOUD();
  const DevcloudUser user = makeUser();
  const std::string path = "/api/v1/personal-cloud/devices/register";
  const struct {
    const char* why;
    Json rule;
    // Registrations expected in the log. There is a wait between attempts but none after the last,
    // so 3 attempts make 2 waits and 1 makes none.
    std::size_t attempts;
  } cases[] = {
      {"503 three times", {{"path", path}, {"status", 503}, {"times", 3}}, 3},
      {"400 is final", {{"path", path}, {"status", 400}}, 1},
      {"an empty body is retried", {{"path", path}, {"status", 200}, {"body", "empty"}, {"times", 3}}, 3},
      {"an oversized answer", {{"path", path}, {"body", "oversized"}, {"times", 3}}, 3},
      {"another owner", {{"path", path}, {"merge", {{"owner_user_id", "usr-someone-else"}}}}, 1},
      {"no owner", {{"path", path}, {"merge", {{"owner_user_id", nullptr}}}}, 1},
      {"an expired session", {{"path", path}, {"merge", {{"session_expires_at", "2001-01-01T00:00:00Z"}}}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    devcloud_->hook("DELETE", "requests");
    waits_.clear();
    fault(c.rule);
    std::string message;
    EXPECT_EQ(agentErrorCode([&] { makeManager()->enroll(enrollmentRequest(user)); }, &message),
              1105);
    EXPECT_EQ(message, "Tavrin could not enroll the embedded runtime device.");
    EXPECT_EQ(loggedRequests("?path=" + path).size(), c.attempts);
    EXPECT_EQ(waits_.size(), c.attempts - 1);
    // The next case depends on this too: with credentials left in the store, its enrolment would
    // stop at 1104 before any registration.
    EXPECT_FALSE(credentialStore_->loadCredentials().has_value());
    // Takes the rule away so that it cannot act on the next case.
    devcloud_->hook("DELETE", "faults");
  }
}

TEST_F(DeviceTest, RefusedEnrolmentMaterialMakesNoKeyAndSendsNothing) {
  REQUIRE_DEVCLOUD();
  const DevcloudUser user = makeUser();
  // Made before the log is cleared, because fetching its enrolment token is a request and the log
  // must be empty at the end.
  const corvel::RuntimeDeviceEnrollmentRequest good = enrollmentRequest(user);
  devcloud_->hook("DELETE", "requests");
  const std::string host = devcloud_->backendUrl().substr(8);
  const struct {
    const char* why;
    std::function<void(corvel::RuntimeDeviceEnrollmentRequest&)> change;
  } cases[] = {
      {"http", [&](auto& r) { r.backendBaseURL = "http://" + host; }},
      {"HTTPS written in capitals", [&](auto& r) { r.backendBaseURL = "HTTPS://" + host; }},
      {"a query", [&](auto& r) { r.backendBaseURL = "https://" + host + "/?x=1"; }},
      {"a fragment", [&](auto& r) { r.backendBaseURL = "https://" + host + "/#x"; }},
      {"a token of 15 bytes", [](auto& r) { r.enrollmentToken = corvel::SecretString(std::string(15, 'x')); }},
      {"a token of 4097 bytes", [](auto& r) { r.enrollmentToken = corvel::SecretString(std::string(4097, 'x')); }},
      {"a line feed in the name", [](auto& r) { r.deviceName = "Studio\nMac"; }},
      {"a region of 65 bytes", [](auto& r) { r.region = std::string(65, 'r'); }},
      {"an owner starting with -", [](auto& r) { r.expectedOwnerUserId = "-usr"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh copy per case keeps one case's broken field out of the next.
    corvel::RuntimeDeviceEnrollmentRequest request = good;
    c.change(request);
    EXPECT_EQ(agentErrorCode([&] { makeManager()->enroll(request); }), 1002);
  }
  // The keychain is asked directly, since asking the key store for its public key would create the
  // missing key.
  std::optional<keychain::SecKey> key;
  EXPECT_EQ(keychain::secKeyCopyMatching(*keychain_, keyStore_->keyTag(), key),
            keychain::errSecItemNotFound);
  EXPECT_TRUE(loggedRequests().empty());
}

TEST_F(DeviceTest, RotationIsSignedByTheDeviceKeyAndKeepsTheIdentity) {
  REQUIRE_DEVCLOUD();
  const DevcloudUser user = makeUser();
  // This enrols through a different manager. The one made next learns of the session from the
  // shared credential store, as a manager itself remembers no more than a rotation in flight.
  const RuntimeAgentSessionCredentials enrolled = enroll(user);
  auto manager = makeManager();
  const corvel::RuntimeDeviceSessionStatus rotated = manager->refresh();
  const RuntimeAgentSessionCredentials after = *credentialStore_->loadCredentials();
  EXPECT_EQ(after.deviceId, enrolled.deviceId);
  EXPECT_EQ(after.backendBaseURL, enrolled.backendBaseURL);
  EXPECT_NE(after.sessionToken, enrolled.sessionToken) << "devcloud accepted the signature";
  EXPECT_EQ(rotated.sessionExpiresAt, after.sessionExpiresAt);
  const Json completion = loggedRequests("?path=/api/v1/personal-cloud/devices/session-challenges/{challenge_id}/complete");
  ASSERT_EQ(completion.size(), 1u);
  // The log keeps the body as text, so it has to be parsed before its fields can be counted.
  const Json body = corvel::parseJson(completion[0]["body"].get<std::string>());
  EXPECT_EQ(body.size(), 2u) << "device id and nonce.signature, no session token";
  EXPECT_NE(body["signature"].get<std::string>().find('.'), std::string::npos);

  // A challenge for another device, or one already expired, keeps the old credentials.
  const std::string challenges = "/api/v1/personal-cloud/devices/session-challenges";
  for (const Json& merge : {Json{{"device_id", "dev-other"}},
                            Json{{"expires_at", "2001-01-01T00:00:00Z"}}}) {
    fault({{"path", challenges}, {"merge", merge}});
    EXPECT_EQ(agentErrorCode([&] { manager->refresh(); }), 1106);
    // The whole record is compared, so a rotation that fails halfway may change neither the token
    // nor the expiry.
    EXPECT_EQ(*credentialStore_->loadCredentials(), after);
  }
}

TEST_F(DeviceTest, FreshnessRotatesOnlyWhenTooLittleValidityRemains) {
  REQUIRE_DEVCLOUD();
  // Before enrolment there is nothing to rotate, so the answer is 1103 whatever validity is asked
  // for.
  EXPECT_EQ(agentErrorCode([&] { makeManager()->ensureFreshSession(300); }), 1103);
  const DevcloudUser user = makeUser();
  const RuntimeAgentSessionCredentials enrolled = enroll(user);
  const corvel::Timestamp expiry = *enrolled.sessionExpiresAt;
  const std::string challenges = "?path=/api/v1/personal-cloud/devices/session-challenges";

  // 301 seconds remain and 300 are asked for: 301 is more than 300, so no challenge is requested.
  makeManager([&] { return expiry - seconds(301); })->ensureFreshSession(300);
  EXPECT_EQ(loggedRequests(challenges).size(), 0u);
  // 300 seconds left: rotated (the answers are then judged by the real clock).
  int reads = 0;
  // Exactly 300 seconds remain, which is not more than 300, so the session counts as stale. Only
  // the first reading, the one that decides this, is the made-up time.
  makeManager([&] {
    return reads++ == 0 ? expiry - seconds(300) : std::chrono::system_clock::now();
  })->ensureFreshSession(300);
  EXPECT_EQ(loggedRequests(challenges).size(), 1u);

  // Concurrent callers that find the session stale share one rotation.
  devcloud_->hook("DELETE", "requests");
  // The delay holds the first rotation open so that the other threads arrive while it is in
  // flight. A thread that came after its end would start a second one and spoil the count.
  fault({{"path", "/api/v1/personal-cloud/devices/session-challenges"}, {"delay_ms", 400}});
  // This clock finds the session stale and the rotated one expired too: the shared rotation
  // fails, for every caller, after one challenge.
  auto shared = makeManager([&] { return expiry + std::chrono::hours(1); });
  std::vector<std::thread> callers;
  // Six threads count here at once, so the counter is atomic.
  std::atomic<int> failures = 0;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      // An exception that leaves a thread's function ends the whole process, so each caller
      // catches its own and counts it.
      try {
        shared->ensureFreshSession(300);
      } catch (...) {
        ++failures;
      }
    });
  }
  // Both counts are final only after every thread has ended; the threads also use locals of this
  // test by reference.
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(loggedRequests(challenges).size(), 1u);
  EXPECT_EQ(failures.load(), 6) << "the shared rotation's answer has expired for this clock";
}

TEST_F(DeviceTest, DeactivationParksHostingOrForgetsAnUnknownSession) {
  REQUIRE_DEVCLOUD();
  EXPECT_TRUE(makeManager()->deactivateHostingForAccountSwitch().noDeviceSession());
  // The whole log is empty, not just the hosting path. This has to be checked before makeUser,
  // which talks to the backend itself.
  EXPECT_TRUE(loggedRequests().empty());

  const DevcloudUser user = makeUser();
  enroll(user);
  auto manager = makeManager();
  const RuntimeAccountSwitchDeactivationResult parked = manager->deactivateHostingForAccountSwitch();
  ASSERT_FALSE(parked.noDeviceSession());
  EXPECT_EQ(parked.deactivated->status, "parked");
  EXPECT_TRUE(credentialStore_->loadCredentials().has_value()) << "the credentials stay";

  const std::string deactivate = "/api/v1/personal-cloud/devices/hosting/deactivate";
  // A server error and a successful answer with the wrong content are treated alike: both status
  // and tunnel_status must show the hosting offline. With 1106 the credentials stay, so the caller
  // can try again.
  for (const Json& rule : {Json{{"path", deactivate}, {"status", 500}},
                           Json{{"path", deactivate}, {"merge", {{"status", "online"}}}},
                           Json{{"path", deactivate}, {"merge", {{"tunnel_status", "online"}}}}}) {
    fault(rule);
    std::string message;
    EXPECT_EQ(agentErrorCode([&] { manager->deactivateHostingForAccountSwitch(); }, &message), 1106);
    EXPECT_EQ(message, "Tavrin could not take this Mac's hosting profile offline.");
    EXPECT_TRUE(credentialStore_->loadCredentials().has_value());
  }
  for (int status : {401, 404, 410}) {
    SCOPED_TRACE(status);
    // The pass before has cleared the store, so the second and third status need a new enrolment.
    // The first still uses the one from above, and enrolling over it would throw 1104.
    if (!credentialStore_->loadCredentials()) enroll(user);
    fault({{"path", deactivate}, {"status", status}});
    EXPECT_TRUE(manager->deactivateHostingForAccountSwitch().noDeviceSession());
    EXPECT_FALSE(credentialStore_->loadCredentials().has_value()) << "the enrolment is cleared";
  }
}

TEST_F(DeviceTest, ActivationChecksTheResumeSetBeforeSending) {
  REQUIRE_DEVCLOUD();
  EXPECT_EQ(agentErrorCode([&] { makeManager()->activateHosting({}); }), 1103);
  const DevcloudUser user = makeUser();
  enroll(user);
  auto manager = makeManager();
  std::vector<std::string> many;
  // app-0 to app-500 makes 501 identifiers, one more than is allowed.
  for (int i = 0; i < 501; ++i) many.push_back("app-" + std::to_string(i));
  // One rule is broken per set: the count, uniqueness, the length (129 bytes) and the first
  // character.
  const std::vector<std::vector<std::string>> refused = {
      many, {"app-1", "app-1"}, {std::string(129, 'a')}, {"-app"}};
  devcloud_->hook("DELETE", "requests");
  for (const auto& ids : refused) {
    EXPECT_EQ(agentErrorCode([&] { manager->activateHosting(ids); }), 1002);
  }
  EXPECT_TRUE(loggedRequests().empty());

  // Without app-500 exactly 500 remain, the largest set that is accepted.
  many.pop_back();
  const RuntimeDeviceHostingActivation online = manager->activateHosting(many);
  EXPECT_EQ(online.status, "online");
  // An empty set is valid and still sent, which is why two requests are expected below.
  EXPECT_EQ(manager->activateHosting({}).status, "online");
  const Json sent = loggedRequests("?path=/api/v1/personal-cloud/devices/hosting/activate");
  ASSERT_EQ(sent.size(), 2u);
  const Json first = corvel::parseJson(sent[0]["body"].get<std::string>());
  EXPECT_EQ(first["active_app_ids"].size(), 500u);
  EXPECT_EQ(first["active_app_ids"][1], "app-1") << "sorted in byte order";
  // Sorting puts app-10 before app-2. In the order they were passed in, app-2 would stand at this
  // index.
  EXPECT_EQ(first["active_app_ids"][2], "app-10");
  EXPECT_TRUE(corvel::parseJson(sent[1]["body"].get<std::string>())["active_app_ids"].empty());

  // The status is compared with its case: "Online" is not "online".
  fault({{"path", "/api/v1/personal-cloud/devices/hosting/activate"}, {"merge", {{"status", "Online"}}}});
  std::string message;
  EXPECT_EQ(agentErrorCode([&] { manager->activateHosting({}); }, &message), 1106);
  EXPECT_EQ(message, "Tavrin restored local apps but could not restore their routes.");
}

// Needs neither the fixture nor a server: the bad addresses and challenge identifiers are refused
// as invalidRequest.
TEST(EnrollmentTransport, RefusesWhatItCannotSendAndJudgesAnswersInOrder) {
  URLSessionRuntimeDeviceEnrollmentTransport transport;
  using Kind = RuntimeEnrollmentTransportError::Kind;
  auto kindOf = [](auto&& work) {
    try {
      work();
    } catch (const RuntimeEnrollmentTransportError& error) {
      return error.kind();
    }
    // Returned when nothing was thrown. It differs from the invalidRequest the checks expect, so a
    // call that goes through fails them.
    return Kind::httpStatus;
  };
  for (const char* base : {"http://127.0.0.1", "https://u:p@127.0.0.1", "https://127.0.0.1/?q",
                           "https://127.0.0.1/#f"}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(kindOf([&] { transport.createChallenge(base, "dev-1"); }), Kind::invalidRequest);
  }
  // The first two break the length limits at 7 and 129 characters. The others are 12 bytes long
  // and fail for one character each: a dot, a slash, a letter outside ASCII. The identifier
  // becomes a segment of the request path, where a slash would change the route.
  for (const std::string& id : {std::string(7, 'c'), std::string(129, 'c'), std::string("chl.abcdefgh"),
                               std::string("chl/abcdefgh"), std::string("chl_\xC3\xA9xxxxxx")}) {
    EXPECT_EQ(kindOf([&] { transport.completeChallenge("https://127.0.0.1", id, "d", "n", "s"); }),
              Kind::invalidRequest);
  }
  // Trailing slashes go first, then /api/v1 is added unless the path already ends with it. A path
  // of just /api does not count as that ending, so it becomes /api/api/v1.
  EXPECT_EQ(normalizedAPIBaseURL("https://h"), "https://h/api/v1");
  EXPECT_EQ(normalizedAPIBaseURL("https://h/api/v1//"), "https://h/api/v1");
  EXPECT_EQ(normalizedAPIBaseURL("https://h:8440/edge"), "https://h:8440/edge/api/v1");
  EXPECT_EQ(normalizedAPIBaseURL("https://h/api"), "https://h/api/api/v1");
}

}  // namespace
}  // namespace tavrin::test
