/*
 * Tests the enrolment request from its receipt check through its printed form to its JSON, then
 * the session status and the preparation request. The enrolment tests that need a good request
 * take it from one helper and change single fields, so a verdict can be traced to that change.
 * Receipt check and decoding are tested apart because they draw different lines: a one-byte token
 * decodes, but the receipt check refuses it.
 */
#include "shared/agent/device_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "shared/agent/agent_errors.h"
#include "shared/foundation/iso8601.h"

namespace corvel {
namespace {

// At 22 bytes it lies within the accepted 16 to 4096, and its spelling occurs nowhere else in the
// printed form, so a search for it finds only a real leak.
constexpr std::string_view kToken = "enrol-token-0123456789";

// Passes the receipt check unchanged, which the first case of the table confirms. The region is
// left out and the owner is set, so both an absent and a present optional are covered from the
// start.
RuntimeDeviceEnrollmentRequest validEnrollment() {
  return {.backendBaseURL = "https://api.example.com/v1",
          .enrollmentToken = SecretString(kToken),
          .deviceName = "Studio Mac",
          .region = std::nullopt,
          .expectedOwnerUserId = "user_42"};
}

// Repeats a sequence of several bytes, which the fill constructor of std::string cannot do. It
// gives 64 * 2 = 128 bytes for the name that just fits and 43 * 3 = 129 for the one that is a byte
// too long.
std::string repeated(std::string_view unit, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(RuntimeDeviceEnrollmentRequest, ReceiptCheckKeepsEachValueInItsDomain) {
  using Change = std::function<void(RuntimeDeviceEnrollmentRequest&)>;
  // Limits are tested on both sides: tokens of 15 and 16, then 4096 and 4097 bytes, names of 128
  // and 129, regions of 64 and 65. The token with mixed characters is 17 bytes long, so it passes
  // the length check and shows that a line feed is allowed there, though not in a device name. An
  // empty region or owner is refused while an absent one is accepted.
  const struct {
    const char* why;
    Change change;
    bool valid;
  } cases[] = {
      {"as sent by the desktop application", [](auto&) {}, true},
      {"token of 15 bytes", [](auto& r) { r.enrollmentToken = SecretString(std::string(15, 't')); },
       false},
      {"token of 16 bytes", [](auto& r) { r.enrollmentToken = SecretString(std::string(16, 't')); },
       true},
      {"token of 4096 bytes",
       [](auto& r) { r.enrollmentToken = SecretString(std::string(4096, 't')); }, true},
      {"token of 4097 bytes",
       [](auto& r) { r.enrollmentToken = SecretString(std::string(4097, 't')); }, false},
      {"token with any characters",
       [](auto& r) { r.enrollmentToken = SecretString("tok en\n\t/ \xC3\xA9 ...."); }, true},
      {"device name of 128 bytes", [](auto& r) { r.deviceName = std::string(128, 'm'); }, true},
      {"device name of 129 bytes", [](auto& r) { r.deviceName = std::string(129, 'm'); }, false},
      {"64 two-byte characters are 128 bytes",
       [](auto& r) { r.deviceName = repeated("\xC3\xA9", 64); }, true},
      {"43 three-byte characters are 129 bytes",
       [](auto& r) { r.deviceName = repeated("\xE2\x82\xAC", 43); }, false},
      {"empty device name", [](auto& r) { r.deviceName = ""; }, false},
      {"line feed in the device name", [](auto& r) { r.deviceName = "Studio\nMac"; }, false},
      {"carriage return at the end", [](auto& r) { r.deviceName = "Studio Mac\r"; }, false},
      {"region of 64 bytes", [](auto& r) { r.region = std::string(64, 'r'); }, true},
      {"region of 65 bytes", [](auto& r) { r.region = std::string(65, 'r'); }, false},
      {"empty region", [](auto& r) { r.region = ""; }, false},
      {"region with any characters", [](auto& r) { r.region = "eu west/1"; }, true},
      {"no expected owner", [](auto& r) { r.expectedOwnerUserId = std::nullopt; }, true},
      {"owner with every allowed character", [](auto& r) { r.expectedOwnerUserId = "u9_a:b.c-d"; },
       true},
      {"owner beginning with an underscore", [](auto& r) { r.expectedOwnerUserId = "_user"; },
       false},
      {"owner with a space", [](auto& r) { r.expectedOwnerUserId = "user 42"; }, false},
      {"empty owner", [](auto& r) { r.expectedOwnerUserId = ""; }, false},
      {"owner of 129 bytes", [](auto& r) { r.expectedOwnerUserId = std::string(129, 'u'); }, false},
      {"http scheme", [](auto& r) { r.backendBaseURL = "http://api.example.com"; }, false},
      {"no host", [](auto& r) { r.backendBaseURL = "https:///v1"; }, false},
      {"user name", [](auto& r) { r.backendBaseURL = "https://me@api.example.com"; }, false},
      {"user and password", [](auto& r) { r.backendBaseURL = "https://me:pw@api.example.com"; },
       false},
      {"query", [](auto& r) { r.backendBaseURL = "https://api.example.com/v1?a=1"; }, false},
      {"empty query", [](auto& r) { r.backendBaseURL = "https://api.example.com/v1?"; }, false},
      {"fragment", [](auto& r) { r.backendBaseURL = "https://api.example.com/#top"; }, false},
      {"no path", [](auto& r) { r.backendBaseURL = "https://api.example.com"; }, true},
      {"port", [](auto& r) { r.backendBaseURL = "https://api.example.com:8443/api"; }, true},
      {"not a URL", [](auto& r) { r.backendBaseURL = "api.example.com"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new request for each case keeps one change from leaking into the next.
    auto request = validEnrollment();
    c.change(request);
    if (c.valid) {
      EXPECT_NO_THROW(requireValidOnReceipt(request));
      // Accepted cases end here; the rest of the loop body is for requests that must be refused.
      continue;
    }
    try {
      requireValidOnReceipt(request);
      // Reached only when nothing was thrown. The failure is recorded without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const DomainError& error) {
      // The same bare error for every breach, so a reply never points at a field.
      EXPECT_TRUE(RuntimeAgentErrors::isRuntimeAgentError(error));
      EXPECT_EQ(error.code(), rawValue(RuntimeAgentErrorCode::invalidRequest));
      // Spelled out in full because the constant is local to the implementation file; a change of
      // wording has to be made in both places.
      EXPECT_EQ(error.message(), "Tavrin refused invalid runtime enrollment material.");
      // These two optional texts must stay empty too, since a reason or a suggestion could give
      // away which field was wrong.
      EXPECT_FALSE(error.failureReason().has_value());
      EXPECT_FALSE(error.recoverySuggestion().has_value());
    }
  }
}

TEST(RuntimeDeviceEnrollmentRequest, DescriptionRedactsTheTokenAndOmitsTheOwner) {
  auto request = validEnrollment();
  EXPECT_EQ(request.description(),
            "RuntimeDeviceEnrollmentRequest(backendBaseURL: https://api.example.com/v1, "
            "enrollmentToken: <redacted>, deviceName: Studio Mac, region: nil)");
  // Set only now, so the same request shows "nil" for an absent region first and the plain value
  // afterwards. The closing bracket right after the region also shows that no owner follows it.
  request.region = "eu-west";
  EXPECT_TRUE(request.description().ends_with(", region: eu-west)"));

  std::ostringstream printed;
  PrintTo(request, &printed);
  EXPECT_EQ(printed.str(), request.description());
  // Covers the direct call and GoogleTest's own printer, which has to pick up the PrintTo
  // overload. Without that overload it would fall back to some other form of output.
  for (const std::string& text : {request.description(), testing::PrintToString(request)}) {
    EXPECT_EQ(text.find(kToken), std::string::npos);
    EXPECT_EQ(text.find("user_42"), std::string::npos);
  }
}

TEST(RuntimeDeviceEnrollmentRequest, TravelsWithItsTokenInSnakeCaseKeys) {
  auto request = validEnrollment();
  request.region = "eu-west";
  const Json encoded = encodeJson(request);
  // Compared as parsed JSON, so key order and line breaks in the literal do not matter. The token
  // appears in clear, as the receiver needs it.
  EXPECT_EQ(encoded, Json::parse(R"({"backend_base_url":"https://api.example.com/v1",
      "enrollment_token":"enrol-token-0123456789","device_name":"Studio Mac",
      "region":"eu-west","expected_owner_user_id":"user_42"})"));
  EXPECT_EQ(decodeJson<RuntimeDeviceEnrollmentRequest>(encoded), request);

  // The token and the name are one byte each and the region is null. All of it decodes, although a
  // token under 16 bytes would fail the receipt check.
  auto minimal = corvelDecode<RuntimeDeviceEnrollmentRequest>(
      R"({"backend_base_url":"https://h","enrollment_token":"t","device_name":"d",
          "region":null})");
  EXPECT_FALSE(minimal.region.has_value());
  EXPECT_FALSE(minimal.expectedOwnerUserId.has_value());
  // An absent region is left out when encoded, so the null that came in does not go out again.
  EXPECT_FALSE(encodeJson(minimal).contains("region"));
}

TEST(RuntimeDeviceEnrollmentRequest, DecodingNeedsAUrlAndEveryRequiredKey) {
  // Each text has a single fault, so the expected message does not depend on the order in which
  // keys are read. The message is the key, a colon and the reason; a wrong value is not quoted in
  // it.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"backend_base_url":"not a url","enrollment_token":"t","device_name":"d"})",
       "backend_base_url: expected a URL"},
      {R"({"backend_base_url":"https://h","device_name":"d"})", "enrollment_token: is required"},
      {R"({"backend_base_url":"https://h","enrollment_token":7,"device_name":"d"})",
       "enrollment_token: expected a string"},
      {R"({"backend_base_url":"https://h","enrollment_token":"t"})", "device_name: is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      // The result is dropped on purpose: the call is expected to throw, and the next line runs
      // only if it did not.
      corvelDecode<RuntimeDeviceEnrollmentRequest>(c.text);
      ADD_FAILURE() << "decoded";
    } catch (const JsonDecodeError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

TEST(RuntimeDeviceSessionStatus, NotEnrolledIsTheOneKeyEnrolled) {
  // The exact text shows that the four absent fields leave no keys behind, not even nulls.
  EXPECT_EQ(corvelEncode(RuntimeDeviceSessionStatus{}), R"({"enrolled":false})");
}

TEST(RuntimeDeviceSessionStatus, RoundTripsAndReadsNullAsAbsent) {
  const RuntimeDeviceSessionStatus enrolled{
      .enrolled = true,
      .deviceId = "dev_1",
      .orgId = "org_1",
      .ownerUserId = "user_42",
      .sessionExpiresAt = CorvelISO8601::parse("2025-06-01T10:00:00Z")};
  const Json encoded = encodeJson(enrolled);
  // The expiry must come back in the same form it was parsed from, with whole seconds and a
  // trailing Z.
  EXPECT_EQ(encoded, Json::parse(R"({"enrolled":true,"device_id":"dev_1","org_id":"org_1",
      "owner_user_id":"user_42","session_expires_at":"2025-06-01T10:00:00Z"})"));
  EXPECT_EQ(decodeJson<RuntimeDeviceSessionStatus>(encoded), enrolled);

  // The record has no field for session_token, so the value is ignored on reading and cannot
  // reappear on writing, as the check below confirms.
  auto withoutExpiry = corvelDecode<RuntimeDeviceSessionStatus>(
      R"({"enrolled":true,"device_id":"dev_1","session_expires_at":null,"session_token":"x"})");
  EXPECT_FALSE(withoutExpiry.sessionExpiresAt.has_value());
  EXPECT_FALSE(encodeJson(withoutExpiry).contains("session_token"));

  EXPECT_THROW(corvelDecode<RuntimeDeviceSessionStatus>(R"({"device_id":"dev_1"})"),
               JsonDecodeError);
  // Null is accepted as no expiry above, but a word that is not a date is an error, not an
  // absence.
  EXPECT_THROW(corvelDecode<RuntimeDeviceSessionStatus>(
                   R"({"enrolled":true,"session_expires_at":"tomorrow"})"),
               JsonDecodeError);
}

TEST(RuntimePrepareRequest, CarriesBothValuesWhateverTheyHold) {
  auto request = corvelDecode<RuntimePrepareRequest>(
      R"({"release_channel":"nightly","allow_download":false})");
  // The channel name is not compared with any list; "nightly" is kept as it came.
  EXPECT_EQ(request, (RuntimePrepareRequest{.releaseChannel = "nightly", .allowDownload = false}));
  // Goes through the JSON text and back, so both keys must be spelled alike in the two directions.
  EXPECT_EQ(corvelDecode<RuntimePrepareRequest>(corvelEncode(request)), request);
  EXPECT_THROW(corvelDecode<RuntimePrepareRequest>(R"({"release_channel":"stable"})"),
               JsonDecodeError);
  // As with a missing flag, there is no fallback here: the number 1 is not converted to true.
  EXPECT_THROW(
      corvelDecode<RuntimePrepareRequest>(R"({"release_channel":"stable","allow_download":1})"),
      JsonDecodeError);
}

}  // namespace
}  // namespace corvel
