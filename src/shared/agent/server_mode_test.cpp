/*
 * Checks which keys the two Server Mode records demand, which they tolerate and what they write.
 * Input and expected output are literal JSON, so a renamed key fails here even if reader and
 * writer change together.
 */
#include "shared/agent/server_mode.h"

#include <gtest/gtest.h>

#include "shared/plan/plan_test_support.h"

namespace corvel {
namespace {

using test::at;

TEST(RuntimeServerModeRequest, RequiresEnabled) {
  EXPECT_EQ(corvelDecode<RuntimeServerModeRequest>(R"({"enabled":true})"),
            RuntimeServerModeRequest{.enabled = true});
  EXPECT_EQ(corvelEncode(RuntimeServerModeRequest{.enabled = false}), R"({"enabled":false})");
  EXPECT_THROW(corvelDecode<RuntimeServerModeRequest>("{}"), JsonDecodeError);
  // A number is not taken for a boolean, although 1 would convert in C++.
  EXPECT_THROW(corvelDecode<RuntimeServerModeRequest>(R"({"enabled":1})"), JsonDecodeError);
}

TEST(RuntimeServerModeStatus, StopReasonIsOptionalAndDatesAreWrittenInWholeSeconds) {
  const auto status = corvelDecode<RuntimeServerModeStatus>(
      R"({"desired_enabled":true,"active":false,"idle_sleep_assertion_held":false,)"
      R"("reconciliation_required":true,"last_transition_at":"2025-03-04T05:06:07.250Z",)"
      R"("last_stop_reason":null,"unknown":1})");
  // Reading keeps the quarter second, while the null reason and the unknown key leave nothing
  // behind.
  EXPECT_EQ(status, (RuntimeServerModeStatus{.desiredEnabled = true,
                                             .active = false,
                                             .idleSleepAssertionHeld = false,
                                             .reconciliationRequired = true,
                                             .lastTransitionAt = at("2025-03-04T05:06:07.250Z")}));
  EXPECT_EQ(corvelEncode(status),
            R"({"active":false,"desired_enabled":true,"idle_sleep_assertion_held":false,)"
            R"("last_transition_at":"2025-03-04T05:06:07Z","reconciliation_required":true})");

  auto stopped = status;
  // Whole seconds are needed here: 07.250Z would be written as 07Z, and the round trip would not
  // compare equal.
  stopped.lastTransitionAt = at("2025-03-04T05:06:07Z");
  stopped.lastStopReason = "power_assertion_failed";
  EXPECT_EQ(corvelDecode<RuntimeServerModeStatus>(corvelEncode(stopped)), stopped);
}

TEST(RuntimeServerModeStatus, RequiresEveryKeyButTheStopReason) {
  const Json complete = Json::parse(
      R"({"desired_enabled":true,"active":true,"idle_sleep_assertion_held":true,)"
      R"("reconciliation_required":false,"last_transition_at":"2025-03-04T05:06:07Z"})");
  for (const auto& [key, value] : complete.items()) {
    SCOPED_TRACE(key);
    // Each pass starts from a fresh copy, so exactly one key is absent and the throw can be put
    // down to it.
    Json missing = complete;
    missing.erase(key);
    EXPECT_THROW(decodeJson<RuntimeServerModeStatus>(missing), JsonDecodeError);
  }
  Json badDate = complete;
  badDate["last_transition_at"] = "yesterday";
  EXPECT_THROW(decodeJson<RuntimeServerModeStatus>(badDate), JsonDecodeError);
}

}  // namespace
}  // namespace corvel
