/*
 * Checks that credentials and access tokens stay out of printed text, that a credential is
 * accepted only with the length and digest its request announced, and that the JSON forms keep
 * their keys. installFor and sampleToken build complete records, which the tests then spoil or
 * search for one property at a time. Encoded forms are compared with parsed JSON, where key order
 * does not count, or with exact text where the set of written keys is the point.
 */
#include "shared/agent/cli_authorization.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <utility>

#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/iso8601.h"
#include "shared/foundation/secret_string.h"

namespace corvel {
namespace {

// Shared by sampleToken and the search for hidden text, so the test looks for the very token it
// stored.
constexpr std::string_view kAccessToken = "cli-access-token-7f3a9b";

TEST(SecretString, ShowsItsTextOnlyThroughRevealAndJson) {
  const SecretString secret("s3cret-value");
  EXPECT_EQ(secret.reveal(), "s3cret-value");
  EXPECT_EQ(secret.size(), 12u);
  EXPECT_EQ(testing::PrintToString(secret), "<redacted>");
  std::ostringstream streamed;
  streamed << secret;
  EXPECT_EQ(streamed.str(), "<redacted>");

  // The wire form carries the real text, unlike the stream and printer forms above; a number is
  // refused when decoding.
  EXPECT_EQ(encodeJson(secret), Json("s3cret-value"));
  EXPECT_EQ(decodeJson<SecretString>(Json("s3cret-value")), secret);
  EXPECT_THROW(decodeJson<SecretString>(Json(5)), JsonDecodeError);
}

TEST(SecretString, CopiesAndMovesKeepTheText) {
  SecretString original("token-abc");
  SecretString copy = original;
  EXPECT_EQ(copy, original);
  SecretString moved = std::move(copy);
  EXPECT_EQ(moved.reveal(), "token-abc");
  copy = moved;  // assigning into a moved-from value
  EXPECT_EQ(copy.reveal(), "token-abc");
  EXPECT_NE(SecretString("token-abd"), original);
  EXPECT_TRUE(SecretString().empty());
}

// Length and digest are computed from the given text, so the request agrees with it by
// construction. A refusal then comes from the rules on the text itself.
RuntimeCLIInstallRequest installFor(std::string_view credential) {
  return {.authorizationId = "cliauth_1",
          .backendBaseURL = "https://api.example.com",
          .orgId = "org_7",
          .userId = "user_42",
          .deviceId = "dev_9",
          .credentialBytes = credential.size(),
          .credentialSHA256 = sha256Digest(credential)};
}

TEST(RuntimeCLIInstallRequest, DescriptionShowsTheIdentityOnly) {
  const auto request = installFor("credential-0123456789");
  EXPECT_EQ(request.description(),
            "RuntimeCLIInstallRequest(authorizationId: cliauth_1, orgId: org_7, userId: user_42, "
            "deviceId: dev_9, credential: <redacted>)");
  const std::string printed = testing::PrintToString(request);
  EXPECT_EQ(printed, request.description());
  EXPECT_EQ(printed.find("api.example.com"), std::string::npos);
  // None of the printed identifiers contains "21", so a match would mean that the length had
  // leaked.
  EXPECT_EQ(printed.find("21"), std::string::npos);  // the credential's length
  EXPECT_EQ(printed.find("sha256:"), std::string::npos);
}

TEST(RuntimeCLIInstallRequest, CredentialMustMatchAndStayInItsDomain) {
  const std::string good = "credential-0123456789";
  // The first ten rows announce the very credential they send, so its length and content decide;
  // the last two send one that does not fit the request. The NUL row counts 19 bytes: 11, the NUL
  // and 7. Its literal is split because the digits after "\0" would be read as part of an octal
  // escape, just as "\xFF" would take in the digits after it.
  const struct {
    const char* why;
    std::string credential;
    RuntimeCLIInstallRequest request;
    bool valid;
  } cases[] = {
      {"matching", good, installFor(good), true},
      {"15 bytes", std::string(15, 'c'), installFor(std::string(15, 'c')), false},
      {"16 bytes", std::string(16, 'c'), installFor(std::string(16, 'c')), true},
      {"512 bytes", std::string(512, 'c'), installFor(std::string(512, 'c')), true},
      {"513 bytes", std::string(513, 'c'), installFor(std::string(513, 'c')), false},
      {"multi-byte UTF-8",
       "cr\xC3\xA9"
       "dential-\xE2\x82\xAC"
       "0123",
       installFor("cr\xC3\xA9"
                  "dential-\xE2\x82\xAC"
                  "0123"),
       true},
      {"not UTF-8",
       "credential-\xFF"
       "0123456",
       installFor("credential-\xFF"
                  "0123456"),
       false},
      {"line feed", "credential-\n0123456", installFor("credential-\n0123456"), false},
      {"carriage return", "credential-\r0123456", installFor("credential-\r0123456"), false},
      {"NUL",
       std::string("credential-\0"
                   "0123456",
                   19),
       installFor(std::string("credential-\0"
                              "0123456",
                              19)),
       false},
      {"other bytes than announced", good + "x", installFor(good), false},
      {"another credential's digest", good, installFor("credential-9876543210"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.valid) {
      EXPECT_NO_THROW(requireMatchingCredential(c.request, asBytes(c.credential)));
      continue;
    }
    try {
      requireMatchingCredential(c.request, asBytes(c.credential));
      ADD_FAILURE() << "accepted";
    } catch (const DomainError& error) {
      EXPECT_EQ(error.code(), rawValue(RuntimeAgentErrorCode::invalidRequest));
      EXPECT_EQ(error.message(), "Tavrin refused an invalid CLI authorization credential.");
      // With no failure reason either, the error gives no hint which of the checks refused.
      EXPECT_FALSE(error.failureReason().has_value());
    }
  }

  auto uppercase = installFor(good);
  for (char& c : uppercase.credentialSHA256) c = static_cast<char>(std::toupper(c));
  // toupper also turned the prefix into "SHA256:". Restoring its 7 characters leaves the hex
  // digits as the difference under test.
  uppercase.credentialSHA256.replace(0, 7, "sha256:");
  EXPECT_THROW(requireMatchingCredential(uppercase, asBytes(good)), DomainError);
}

TEST(RuntimeCLIInstallRequest, UsesSnakeCaseKeysAndAUrl) {
  const auto request = installFor("credential-0123456789");
  const Json encoded = encodeJson(request);
  // 21 is the length of "credential-0123456789": 11 characters up to the hyphen and 10 digits.
  EXPECT_EQ(encoded, Json::parse(R"({"authorization_id":"cliauth_1",
      "backend_base_url":"https://api.example.com","org_id":"org_7","user_id":"user_42",
      "device_id":"dev_9","credential_bytes":21,
      "credential_sha256":")" + request.credentialSHA256 +
                                 R"("})"));
  EXPECT_EQ(decodeJson<RuntimeCLIInstallRequest>(encoded), request);

  // A copy with one field spoiled, so the failure can come from that field alone; the same holds
  // for the negative length below.
  Json notUrl = encoded;
  notUrl["backend_base_url"] = "not a url";
  EXPECT_THROW(decodeJson<RuntimeCLIInstallRequest>(notUrl), JsonDecodeError);
  Json negative = encoded;
  negative["credential_bytes"] = -1;
  EXPECT_THROW(decodeJson<RuntimeCLIInstallRequest>(negative), JsonDecodeError);
}

TEST(RuntimeCLIAuthorizationStatus, NotEnabledIsTwoKeysAndLocked) {
  // The exact text shows that the five absent fields leave no key, not even a null.
  EXPECT_EQ(corvelEncode(RuntimeCLIAuthorizationStatus::notEnabled()),
            R"({"enabled":false,"locked":true})");
}

TEST(RuntimeCLIAuthorizationStatus, DecodesNullAsAbsentAndDropsUnknownKeys) {
  const RuntimeCLIAuthorizationStatus enabled{
      .enabled = true,
      .locked = false,
      .authorizationId = "cliauth_1",
      .orgId = "org_7",
      .userId = "user_42",
      .deviceId = "dev_9",
      .lastUsedAt = CorvelISO8601::parse("2025-02-03T04:05:06Z")};
  const Json encoded = encodeJson(enabled);
  EXPECT_EQ(encoded["last_used_at"], "2025-02-03T04:05:06Z");
  EXPECT_EQ(decodeJson<RuntimeCLIAuthorizationStatus>(encoded), enabled);

  // Enabled without any identity decodes all the same: decoding does not tie the two together.
  // Encoding the result again shows that the null and the unknown key are gone.
  auto decoded = corvelDecode<RuntimeCLIAuthorizationStatus>(
      R"({"enabled":true,"locked":true,"authorization_id":null,"extra":1})");
  EXPECT_FALSE(decoded.authorizationId.has_value());
  EXPECT_EQ(corvelEncode(decoded), R"({"enabled":true,"locked":true})");
  // `locked` has a default in the struct, yet its key may not be left out.
  EXPECT_THROW(corvelDecode<RuntimeCLIAuthorizationStatus>(R"({"enabled":false})"),
               JsonDecodeError);
}

// The scopes are not in alphabetical order, so a sort anywhere on the way would break the
// comparisons.
RuntimeCLIAccessToken sampleToken() {
  return {.accessToken = SecretString(kAccessToken),
          .expiresAt = *CorvelISO8601::parse("2025-03-04T05:06:07Z"),
          .backendBaseURL = "https://api.example.com/base",
          .authorizationId = "cliauth_1",
          .orgId = "org_7",
          .userId = "user_42",
          .deviceId = "dev_9",
          .scopes = {"deploy:write", "apps:read"}};
}

TEST(RuntimeCLIAccessToken, DescriptionShowsExpiryAuthorisationAndDeviceOnly) {
  const auto token = sampleToken();
  EXPECT_EQ(token.description(),
            "RuntimeCLIAccessToken(accessToken: <redacted>, expiresAt: 2025-03-04 05:06:07 +0000, "
            "authorizationId: cliauth_1, deviceId: dev_9)");
  const std::string printed = testing::PrintToString(token);
  EXPECT_EQ(printed, token.description());
  // The workspace and the user are searched for too: the install request prints them, the token
  // does not.
  for (std::string_view hidden :
       {kAccessToken, std::string_view("api.example.com"), std::string_view("org_7"),
        std::string_view("user_42"), std::string_view("deploy:write")}) {
    SCOPED_TRACE(hidden);
    EXPECT_EQ(printed.find(hidden), std::string::npos);
  }
}

TEST(RuntimeCLIAccessToken, RoundTripsKeepingScopeOrderAndEmptyLists) {
  auto token = sampleToken();
  const Json encoded = encodeJson(token);
  EXPECT_EQ(encoded, Json::parse(R"({"access_token":"cli-access-token-7f3a9b",
      "expires_at":"2025-03-04T05:06:07Z","backend_base_url":"https://api.example.com/base",
      "authorization_id":"cliauth_1","org_id":"org_7","user_id":"user_42","device_id":"dev_9",
      "scopes":["deploy:write","apps:read"]})"));
  EXPECT_EQ(decodeJson<RuntimeCLIAccessToken>(encoded), token);

  token.scopes.clear();
  Json empty = encodeJson(token);
  // An empty list is still written as [], which decoding needs since the key is required.
  EXPECT_EQ(empty["scopes"], Json::array());
  empty["unknown"] = "dropped";
  auto decoded = decodeJson<RuntimeCLIAccessToken>(empty);
  EXPECT_TRUE(decoded.scopes.empty());
  EXPECT_FALSE(encodeJson(decoded).contains("unknown"));

  for (const char* key : {"access_token", "expires_at", "backend_base_url", "scopes"}) {
    SCOPED_TRACE(key);
    // A fresh copy each time, so exactly one key is missing when decoding is tried.
    Json missing = encoded;
    missing.erase(key);
    EXPECT_THROW(decodeJson<RuntimeCLIAccessToken>(missing), JsonDecodeError);
  }
}

}  // namespace
}  // namespace corvel
