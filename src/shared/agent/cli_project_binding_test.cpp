/*
 * Checks the value domains, errors, JSON forms and proposed identifiers of CLI project bindings.
 * The request tests start from a valid key or record, spoil one field per case and pass the check
 * to a helper that turns its result into text, so acceptance and refusal are compared the same
 * way. The remaining tests pin what other programs or stored data rely on: the camelCase keys, the
 * failure reasons and the digest behind proposed identifiers.
 */
#include "shared/agent/cli_project_binding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "shared/agent/agent_errors.h"
#include "shared/foundation/iso8601.h"

namespace corvel {
namespace {

// Four runs of all sixteen lowercase hex digits, so each permitted character occurs and the length
// is 64. It starts with "0", which the proposal test relies on when it replaces that digit to get
// a different key.
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The count is in units, not bytes: 40 copies of a three-byte character give 120 bytes. A count of
// zero gives an empty string.
std::string repeated(std::string_view unit, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += unit;
  return out;
}

// Every field lies inside its domain, so when a test changes one field, a refusal can only come
// from that field.
RuntimeCLIProjectBindRequest validBind() {
  return {.projectKey = kKey,
          .localRecordId = "local-1",
          .controlPlaneAppId = "app-1",
          .runtimeApplicationId = "runtime-1",
          .displayName = "Shop"};
}

// "valid", or the failure reason of the refusal after checking its code.
std::string outcome(const std::function<void()>& check) {
  // Only DomainError is turned into text. Any other exception escapes to GoogleTest and fails the
  // test, so it cannot pass for a refusal.
  try {
    check();
  } catch (const DomainError& error) {
    // A non-fatal check is needed here, because GoogleTest's ASSERT macros work only in functions
    // returning void. The reason is still returned after a wrong code.
    EXPECT_EQ(error.code(), rawValue(RuntimeAgentErrorCode::internalFailure));
    // The placeholder equals no expected text, so an error without a failure reason fails the
    // caller's comparison.
    return error.failureReason().value_or("no failure reason");
  }
  return "valid";
}

constexpr const char* kInvalidRequest = "The CLI project binding request is invalid.";

// The same key cases go through propose/resolve, remove and bind, so the three overloads cannot
// drift apart. The uppercase and "g" cases keep the length at 64 and therefore fail on their
// characters alone, while the 63 and 65 digit cases fail on length alone.
TEST(CLIProjectBindingRequests, EveryOperationRefusesAKeyOutsideItsForm) {
  const struct {
    std::string key;
    bool valid;
    const char* why;
  } cases[] = {
      {kKey, true, "64 lowercase hex digits"},
      {"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", false, "uppercase"},
      {kKey.substr(1), false, "63 digits"},
      {kKey + "0", false, "65 digits"},
      {"g" + kKey.substr(1), false, "contains g"},
      {"", false, "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const char* expected = c.valid ? "valid" : kInvalidRequest;
    EXPECT_EQ(outcome([&] {
                requireValidOnReceipt(RuntimeCLIProjectBindingRequest{c.key, "Shop"});
              }),
              expected);
    EXPECT_EQ(outcome([&] { requireValidOnReceipt(RuntimeCLIProjectBindingRemoveRequest{c.key}); }),
              expected);
    // A fresh valid record with only the key replaced, so the other bind fields cannot cause the
    // refusal.
    auto bind = validBind();
    bind.projectKey = c.key;
    EXPECT_EQ(outcome([&] { requireValidOnReceipt(bind); }), expected);
  }
}

// Pairs of cases sit on either side of each limit. The euro sign cases tell bytes from characters:
// 40 of them are 120 bytes and pass, while 41 are 123 bytes and fail although 41 characters would
// be far below 120.
TEST(CLIProjectBindingRequests, NamesAndIdentifiersAreCountedInBytes) {
  using Change = std::function<void(RuntimeCLIProjectBindRequest&)>;
  const struct {
    const char* why;
    Change change;
    bool valid;
  } cases[] = {
      {"display name of 120 bytes", [](auto& r) { r.displayName = std::string(120, 'n'); }, true},
      {"display name of 121 bytes", [](auto& r) { r.displayName = std::string(121, 'n'); }, false},
      {"40 three-byte characters", [](auto& r) { r.displayName = repeated("\xE2\x82\xAC", 40); },
       true},
      {"41 three-byte characters", [](auto& r) { r.displayName = repeated("\xE2\x82\xAC", 41); },
       false},
      {"empty display name", [](auto& r) { r.displayName = ""; }, false},
      {"any characters", [](auto& r) { r.localRecordId = "local/../1 \t x"; }, true},
      {"local record id of 128 bytes", [](auto& r) { r.localRecordId = std::string(128, 'l'); },
       true},
      {"local record id of 129 bytes", [](auto& r) { r.localRecordId = std::string(129, 'l'); },
       false},
      {"empty control-plane id", [](auto& r) { r.controlPlaneAppId = ""; }, false},
      {"control-plane id of 129 bytes",
       [](auto& r) { r.controlPlaneAppId = std::string(129, 'c'); }, false},
      {"runtime id of 128 bytes", [](auto& r) { r.runtimeApplicationId = std::string(128, 'r'); },
       true},
      {"empty runtime id", [](auto& r) { r.runtimeApplicationId = ""; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Built anew for each case, so a change made by one case never reaches the next.
    auto bind = validBind();
    c.change(bind);
    EXPECT_EQ(outcome([&] { requireValidOnReceipt(bind); }), c.valid ? "valid" : kInvalidRequest);
  }

  // Propose and resolve check the display name the same way.
  EXPECT_EQ(outcome([] {
              requireValidOnReceipt(RuntimeCLIProjectBindingRequest{kKey, std::string(121, 'n')});
            }),
            kInvalidRequest);
  EXPECT_EQ(outcome([] {
              requireValidOnReceipt(RuntimeCLIProjectBindingRequest{kKey, ""});
            }),
            kInvalidRequest);
}

TEST(CLIProjectBindingErrors, CarryTheCauseAsFailureReason) {
  const auto request = RuntimeCLIProjectBindingErrors::invalidRequest();
  EXPECT_TRUE(RuntimeAgentErrors::isRuntimeAgentError(request));
  EXPECT_EQ(request.code(), rawValue(RuntimeAgentErrorCode::internalFailure));
  EXPECT_EQ(request.failureReason(), kInvalidRequest);
  EXPECT_EQ(RuntimeCLIProjectBindingErrors::invalidRegistry().failureReason(),
            "The active CLI project binding registry is invalid.");
}

// The expected key list is alphabetical and compared as a whole, so an extra, missing or renamed
// key fails the test.
TEST(RuntimeCLIProjectBinding, UsesCamelCaseKeysOnly) {
  const RuntimeCLIProjectBinding binding{
      .projectKey = kKey,
      .localRecordId = "local-1",
      .controlPlaneAppId = "app-1",
      .runtimeApplicationId = "runtime-1",
      .displayName = "Shop",
      .createdAt = *CorvelISO8601::parse("2025-01-02T03:04:05Z"),
      .updatedAt = *CorvelISO8601::parse("2025-01-02T03:04:05Z")};
  const Json encoded = encodeJson(binding);
  std::vector<std::string> keys;
  for (const auto& [key, value] : encoded.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"controlPlaneAppId", "createdAt", "displayName",
                                            "localRecordId", "projectKey", "runtimeApplicationId",
                                            "updatedAt"}));
  EXPECT_EQ(encoded["createdAt"], "2025-01-02T03:04:05Z");
  EXPECT_EQ(decodeJson<RuntimeCLIProjectBinding>(encoded), binding);

  // The same values under snake_case names must be refused outright, not read as a record with
  // empty fields.
  const Json snakeCase = Json::parse(R"({"project_key":")" + kKey + R"(",
      "local_record_id":"local-1","control_plane_app_id":"app-1",
      "runtime_application_id":"runtime-1","display_name":"Shop",
      "created_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-02T03:04:05Z"})");
  EXPECT_THROW(decodeJson<RuntimeCLIProjectBinding>(snakeCase), JsonDecodeError);
}

TEST(CLIProjectBindingRequests, RoundTripInCamelCase) {
  const auto bind = validBind();
  EXPECT_EQ(encodeJson(bind), Json::parse(R"({"projectKey":")" + kKey + R"(",
      "localRecordId":"local-1","controlPlaneAppId":"app-1","runtimeApplicationId":"runtime-1",
      "displayName":"Shop"})"));
  EXPECT_EQ(decodeJson<RuntimeCLIProjectBindRequest>(encodeJson(bind)), bind);

  const RuntimeCLIProjectBindingRequest request{kKey, "Shop"};
  // Compared as text, which also fixes the key order and the absence of spaces, unlike the
  // comparison of parsed values above.
  EXPECT_EQ(corvelEncode(request), R"({"displayName":"Shop","projectKey":")" + kKey + R"("})");
  EXPECT_EQ(corvelDecode<RuntimeCLIProjectBindingRequest>(corvelEncode(request)), request);
  // The display name is mandatory in the JSON even for a call that ends up not using it.
  EXPECT_THROW(corvelDecode<RuntimeCLIProjectBindingRequest>(R"({"projectKey":"k"})"),
               JsonDecodeError);

  const RuntimeCLIProjectBindingRemoveRequest remove{kKey};
  EXPECT_EQ(corvelEncode(remove), R"({"projectKey":")" + kKey + R"("})");
  EXPECT_THROW(corvelDecode<RuntimeCLIProjectBindingRemoveRequest>(R"({"project_key":"k"})"),
               JsonDecodeError);
}

// Varies one input of the proposal at a time to show which ones enter the digest: profile and key
// do, display name and time do not.
TEST(ProposedCLIProjectBinding, IsFixedPerProfileAndKey) {
  const auto now = *CorvelISO8601::parse("2025-05-06T07:08:09Z");
  const RuntimeCLIProjectBindingRequest request{kKey, "Shop"};
  const auto proposed = proposedCLIProjectBinding("profile-1", request, now);

  // Stored bindings depend on this digest: it must never change.
  const std::string digest = "0b957f69f05a525c21f8efc9611b39588b02f50a58c24cb389abfa01174a0cdd";
  EXPECT_EQ(proposed, (RuntimeCLIProjectBinding{.projectKey = kKey,
                                                .localRecordId = "local-cli-" + digest,
                                                .controlPlaneAppId = "app-cli-" + digest,
                                                .runtimeApplicationId = "runtime-cli-" + digest,
                                                .displayName = "Shop",
                                                .createdAt = now,
                                                .updatedAt = now}));

  // Another name and a time one hour later leave the identifier alone; only the dates follow the
  // clock passed in.
  const auto later =
      proposedCLIProjectBinding("profile-1", {kKey, "Other"}, now + std::chrono::hours(1));
  EXPECT_EQ(later.runtimeApplicationId, proposed.runtimeApplicationId);
  EXPECT_EQ(later.createdAt, now + std::chrono::hours(1));

  EXPECT_NE(proposedCLIProjectBinding("profile-2", request, now).runtimeApplicationId,
            proposed.runtimeApplicationId);
  auto otherKey = request;
  // Changes the first digit from "0" to "f", which is still a valid key, so one differing digit
  // has to be enough for another identifier.
  otherKey.projectKey[0] = 'f';
  EXPECT_NE(proposedCLIProjectBinding("profile-1", otherKey, now).runtimeApplicationId,
            proposed.runtimeApplicationId);
}

}  // namespace
}  // namespace corvel
