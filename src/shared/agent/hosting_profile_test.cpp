/*
 * Tests the JSON form of the hosting-profile values and the check of a received identity. Expected
 * keys and enumeration names are written out as literals, which ties the tests to the text that
 * travels and not to the tables in the header. Tables of cases cover the identifier rule and the
 * decoding rules, with a trace naming the failing row. parkedAnswer supplies the status that both
 * the status tests and the resume-result tests encode.
 */
#include "shared/agent/hosting_profile.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/agent/agent_errors.h"

namespace corvel {
namespace {

using Disposition = RuntimeHostingProfileDisposition;
using Phase = RuntimeHostingProfileTransitionPhase;

// Each field differs from its default in the struct, so a field lost in encoding or decoding shows
// up when the values are compared.
RuntimeHostingProfileStatus parkedAnswer() {
  return {.disposition = Disposition::readyToResume,
          .profileId = "profile-8c1f4a52-0d3e-4b8e-9a55-0f2b7c9d1e60",
          .usesLegacyWorkspaceStore = true,
          .appCount = 3,
          .databaseCount = 1,
          .transitionPhase = Phase::connectingAccount,
          .reloadAgentRequired = true};
}

TEST(RuntimeHostingProfileIdentityRequest, ReceiptCheckWantsSafeIdentifiers) {
  // The rows mark the edges of the identifier rule: 128 bytes pass and 129 fail; "-" and "." are
  // accepted inside an identifier but not at its start. Rows change one identifier at a time, so a
  // refusal points to that one. The initialisers are positional: user, workspace, device.
  const struct {
    const char* why;
    RuntimeHostingProfileIdentityRequest identity;
    bool valid;
  } cases[] = {
      {"short words", {"user_1", "work-space", std::nullopt}, true},
      {"with a verified device", {"u1", "ws1", "dev:1.a"}, true},
      {"user of 128 bytes", {std::string(128, 'u'), "ws", std::nullopt}, true},
      {"empty user", {"", "ws", std::nullopt}, false},
      {"user of 129 bytes", {std::string(129, 'u'), "ws", std::nullopt}, false},
      {"user beginning with -", {"-user", "ws", std::nullopt}, false},
      {"slash in the workspace", {"user", "ws/1", std::nullopt}, false},
      {"workspace beginning with .", {"user", ".ws", std::nullopt}, false},
      {"empty verified device", {"user", "ws", ""}, false},
      {"space in the verified device", {"user", "ws", "dev 1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.valid) {
      EXPECT_NO_THROW(requireValidOnReceipt(c.identity));
      // Valid rows must leave here, because the block below counts a call that does not throw as a
      // failure.
      continue;
    }
    try {
      requireValidOnReceipt(c.identity);
      ADD_FAILURE() << "accepted";
    } catch (const DomainError& error) {
      EXPECT_EQ(error.code(), rawValue(RuntimeAgentErrorCode::invalidState));
      EXPECT_EQ(error.message(),
                "Tavrin could not safely match this Mac to the selected workspace.");
      EXPECT_FALSE(error.failureReason().has_value());
      EXPECT_EQ(error.recoverySuggestion(),
                "Sign in to the intended workspace and retry Prepare Mac.");
    }
  }
}

TEST(RuntimeHostingProfileIdentityRequest, RoundTripsWithTheDeviceOnlyWhenPresent) {
  const RuntimeHostingProfileIdentityRequest identity{.ownerUserId = "u1", .workspaceId = "ws1"};
  // Comparing the exact text proves that the absent device adds no key; a round trip alone would
  // not show it, as null could decode to the same value.
  EXPECT_EQ(corvelEncode(identity), R"({"owner_user_id":"u1","workspace_id":"ws1"})");
  auto verified = corvelDecode<RuntimeHostingProfileIdentityRequest>(
      R"({"owner_user_id":"u1","workspace_id":"ws1","verified_device_id":"d1"})");
  EXPECT_EQ(verified.verifiedDeviceId, "d1");
  EXPECT_THROW(corvelDecode<RuntimeHostingProfileIdentityRequest>(R"({"owner_user_id":"u1"})"),
               JsonDecodeError);
}

TEST(RuntimeHostingProfileEnumerations, TravelAsTheirRawStrings) {
  // The names are repeated here instead of being read from the header's table, so an edit to that
  // table fails the test. Both directions are checked, since a name that only encodes could not be
  // read back.
  const struct {
    Disposition value;
    const char* raw;
  } dispositions[] = {{Disposition::sameProfile, "same_profile"},
                      {Disposition::switchRequired, "switch_required"},
                      {Disposition::readyToResume, "ready_to_resume"},
                      {Disposition::unprepared, "unprepared"}};
  for (const auto& c : dispositions) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(encodeJson(c.value), c.raw);
    EXPECT_EQ(decodeJson<Disposition>(Json(c.raw)), c.value);
  }
  const struct {
    Phase value;
    const char* raw;
  } phases[] = {{Phase::idle, "idle"},
                {Phase::takingAppsOffline, "taking_apps_offline"},
                {Phase::securingLocalData, "securing_local_data"},
                {Phase::connectingAccount, "connecting_account"},
                {Phase::ready, "ready"},
                {Phase::failedSafe, "failed_safe"}};
  for (const auto& c : phases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(encodeJson(c.value), c.raw);
    EXPECT_EQ(decodeJson<Phase>(Json(c.raw)), c.value);
  }
}

TEST(RuntimeHostingProfileStatus, EncodesEveryRequiredKeyAndRoundTrips) {
  // The literal comparison and the round trip cover different mistakes: a key misspelled alike in
  // both converters would survive the round trip, and only the literal text would reveal it.
  const Json encoded = encodeJson(parkedAnswer());
  EXPECT_EQ(encoded, Json::parse(R"({"disposition":"ready_to_resume",
      "profile_id":"profile-8c1f4a52-0d3e-4b8e-9a55-0f2b7c9d1e60",
      "uses_legacy_workspace_store":true,"app_count":3,"database_count":1,
      "transition_phase":"connecting_account","reload_agent_required":true})"));
  EXPECT_EQ(decodeJson<RuntimeHostingProfileStatus>(encoded), parkedAnswer());
}

TEST(RuntimeHostingProfileStatus, DecodingFollowsTheKeyRules) {
  // The middle part shared by most rows. It ends in a comma, so a row must add at least one more
  // key after it. The last row writes its whole text because it needs app_count as a string.
  const std::string rest =
      R"("uses_legacy_workspace_store":false,"app_count":2,"database_count":0,)";
  const struct {
    std::string text;
    bool decodes;
    const char* why;
  } cases[] = {
      {R"({"disposition":"switch_required",)" + rest +
           R"("transition_phase":"idle","reload_agent_required":false})",
       true, "profile id absent"},
      {R"({"disposition":"switch_required",)" + rest + R"("transition_phase":"idle"})", false,
       "reload flag missing"},
      {R"({"disposition":"same_profile",)" + rest +
           R"("transition_phase":"ready","reload_agent_required":false})",
       true, "ready, never sent by the agent"},
      {R"({"disposition":"same_profile",)" + rest +
           R"("transition_phase":"failed_safe","reload_agent_required":false})",
       true, "failed_safe, never sent by the agent"},
      {R"({"disposition":"same_profile",)" + rest +
           R"("transition_phase":"finished","reload_agent_required":false})",
       false, "unknown phase"},
      {R"({"disposition":"other_profile",)" + rest +
           R"("transition_phase":"idle","reload_agent_required":false})",
       false, "unknown disposition"},
      {R"({"disposition":"same_profile",)" + rest +
           R"("transition_phase":"idle","reload_agent_required":false,"profile_id":null})",
       true, "null profile id"},
      {R"({"disposition":"same_profile","uses_legacy_workspace_store":false,"app_count":"2",)"
       R"("database_count":0,"transition_phase":"idle","reload_agent_required":false})",
       false, "count as text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.decodes) {
      auto status = corvelDecode<RuntimeHostingProfileStatus>(c.text);
      // Holds for every decoding row because none of them gives a profile id other than null. A
      // new row with a real id would need an expected value of its own.
      EXPECT_FALSE(status.profileId.has_value());
    } else {
      EXPECT_THROW(corvelDecode<RuntimeHostingProfileStatus>(c.text), JsonDecodeError);
    }
  }
}

TEST(RuntimeHostingProfileResumeResult, WritesAnEmptyFailureListAsAnArray) {
  RuntimeHostingProfileResumeResult result{
      .status = parkedAnswer(), .resumedAppCount = 3, .resumedDatabaseCount = 1, .failures = {}};
  const Json encoded = encodeJson(result);
  // ASSERT stops the test here if the key is missing, because the next lines index a const Json,
  // which cannot add a missing key.
  ASSERT_TRUE(encoded.contains("failures"));
  EXPECT_EQ(encoded["failures"], Json::array());
  EXPECT_EQ(encoded["status"], encodeJson(parkedAnswer()));
  EXPECT_EQ(decodeJson<RuntimeHostingProfileResumeResult>(encoded), result);

  result.failures = {"app-a", "app-b"};
  EXPECT_EQ(decodeJson<RuntimeHostingProfileResumeResult>(encodeJson(result)), result);

  // A copy, since encoded is const. Only this one key is removed from a text that decoded above,
  // so the exception must come from its absence.
  Json withoutFailures = encoded;
  withoutFailures.erase("failures");
  EXPECT_THROW(decodeJson<RuntimeHostingProfileResumeResult>(withoutFailures), JsonDecodeError);
}

}  // namespace
}  // namespace corvel
