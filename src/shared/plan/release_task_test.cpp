/*
 * Tests the limits, the JSON form and the success rule of tasks. Tables of cases put values on
 * both sides of each limit, and a case passes when the expected field name is reported, or "valid"
 * when nothing is. The JSON tests encode a value, compare it with a literal document, decode it
 * back, and then damage the document to see decoding fail. Validation and decoding are tested
 * apart, because decoding accepts values that validation refuses.
 */
#include "shared/plan/release_task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/plan/plan_test_support.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using Arguments = std::vector<std::string>;

using test::failingField;

// A request that passes every check, so that a case which changes one field can fail only because
// of that field. Its key and application id also use the marks "-", "_", "." and ":" after the
// first character.
RuntimeTaskRunRequestV1 validRequest() {
  return {.idempotencyKey = "run-2024-01-01_a",
          .runtimeApplicationId = "app.main:1",
          .providerInstanceId = "c0ffee",
          .arguments = {"bin/migrate", "--all"},
          .timeoutSeconds = 60};
}

TEST(RuntimeTaskValidationV1, ChecksArgumentVectorAndTimeLimit) {
  const struct {
    const char* why;
    Arguments arguments;
    // The same width as the real parameter, so 3601 reaches the range check unchanged.
    std::uint16_t timeout;
    bool valid;
  } cases[] = {
      {"one argument", {"true"}, 30, true},
      {"no argument", {}, 30, false},
      {"64 arguments", Arguments(64, "a"), 30, true},
      {"65 arguments", Arguments(65, "a"), 30, false},
      {"timeout 0", {"true"}, 0, false},
      {"timeout 1", {"true"}, 1, true},
      {"timeout 3600", {"true"}, 3600, true},
      {"timeout 3601", {"true"}, 3601, false},
      {"argument of 4096 bytes", {std::string(4096, 'a')}, 30, true},
      {"argument of 4097 bytes", {std::string(4097, 'a')}, 30, false},
      {"eight arguments of 4096 bytes", Arguments(8, std::string(4096, 'a')), 30, true},
      {"a ninth byte over the total",
       [] {
         // 8 * 4096 = 32768 bytes is exactly the total allowed, and "b" makes it 32769. Nine
         // arguments of legal size break no other rule, so only the total can refuse them.
         Arguments a(8, std::string(4096, 'a'));
         a.push_back("b");
         return a;
       }(),
       30, false},
      {"empty argument", {"echo", ""}, 30, false},
      {"line feed", {"echo", "a\nb"}, 30, false},
      {"tab", {"echo", "a\tb"}, 30, false},
      {"byte-order mark",
       {"\xEF\xBB\xBF"
        "echo"},
       30,
       false},
      {"not UTF-8", {"echo", "\xC3"}, 30, false},
      {"spaces and non-ASCII letters", {"echo", "gr\xC3\xBC\xC3\x9F dich"}, 30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      RuntimeTaskValidationV1::validate(c.arguments, c.timeout, "some.field");
      // Reached only when validate() returned without throwing, so an invalid case that slips
      // through fails here.
      EXPECT_TRUE(c.valid);
    } catch (const RuntimePlanValidationError& error) {
      EXPECT_FALSE(c.valid);
      // The name is one that no task uses, which shows that the shared check reports what its
      // caller passed.
      EXPECT_EQ(error.field(), "some.field");
    }
  }
}

TEST(RuntimeReleaseTaskV1, ReportsReleaseTaskAndRoundTrips) {
  RuntimeReleaseTaskV1 task{.arguments = {"bin/migrate"}, .timeoutSeconds = 3600};
  EXPECT_EQ(failingField(task), "valid");
  // One second over the limit, and kept for the JSON steps below: 3601 encodes and decodes
  // unchanged, because only validate() knows the limit.
  task.timeoutSeconds = 3601;
  EXPECT_EQ(failingField(task), "release_task");

  Json encoded = encodeJson(task);
  EXPECT_EQ(encoded, Json::parse(R"({"arguments":["bin/migrate"],"timeout_seconds":3601})"));
  EXPECT_EQ(decodeJson<RuntimeReleaseTaskV1>(encoded), task);
  // In order: a missing time limit, missing arguments, a string in place of the array, and two
  // numbers just outside 16 unsigned bits, whose range is 0 to 65535.
  const char* broken[] = {
      R"({"arguments":["a"]})",
      R"({"timeout_seconds":1})",
      R"({"arguments":"a","timeout_seconds":1})",
      R"({"arguments":["a"],"timeout_seconds":65536})",
      R"({"arguments":["a"],"timeout_seconds":-1})",
  };
  for (const char* document : broken) {
    SCOPED_TRACE(document);
    EXPECT_THROW(corvelDecode<RuntimeReleaseTaskV1>(document), JsonDecodeError);
  }
}

TEST(RuntimeTaskRunRequestV1, ValidatesIdentifiersThenTheSharedCheck) {
  const struct {
    const char* why;
    // A plain function pointer is enough because the lambdas capture nothing; their `auto&`
    // parameter takes its type from this signature.
    void (*change)(RuntimeTaskRunRequestV1&);
    const char* field;
  } cases[] = {
      {"valid", [](auto&) {}, "valid"},
      {"key of 128 bytes", [](auto& r) { r.idempotencyKey = std::string(128, 'k'); }, "valid"},
      {"key of 129 bytes", [](auto& r) { r.idempotencyKey = std::string(129, 'k'); },
       "runtime_task"},
      {"key starting with -", [](auto& r) { r.idempotencyKey = "-run"; }, "runtime_task"},
      {"key starting with _", [](auto& r) { r.idempotencyKey = "_run"; }, "runtime_task"},
      {"key with a slash", [](auto& r) { r.idempotencyKey = "run/1"; }, "runtime_task"},
      {"key with a space", [](auto& r) { r.idempotencyKey = "run 1"; }, "runtime_task"},
      {"empty application id", [](auto& r) { r.runtimeApplicationId = ""; }, "runtime_task"},
      {"empty provider instance", [](auto& r) { r.providerInstanceId = ""; }, "runtime_task"},
      {"provider instance starting with .", [](auto& r) { r.providerInstanceId = ".x"; },
       "runtime_task"},
      {"empty arguments", [](auto& r) { r.arguments.clear(); }, "runtime_task"},
      {"timeout 0", [](auto& r) { r.timeoutSeconds = 0; }, "runtime_task"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case changes a fresh request, so no change carries over to the next one.
    auto request = validRequest();
    c.change(request);
    EXPECT_EQ(failingField(request), c.field);
  }
}

TEST(RuntimeTaskRunRequestV1, EncodesEveryKeyAndRequiresThemAll) {
  const auto request = validRequest();
  Json encoded = encodeJson(request);
  EXPECT_EQ(encoded, Json::parse(R"({"idempotency_key":"run-2024-01-01_a",
      "runtime_application_id":"app.main:1","provider_instance_id":"c0ffee",
      "arguments":["bin/migrate","--all"],"timeout_seconds":60})"));
  EXPECT_EQ(decodeJson<RuntimeTaskRunRequestV1>(encoded), request);
  for (const auto& [key, unused] : encoded.items()) {
    SCOPED_TRACE(key);
    // The key is erased from a copy, since the loop is still walking `encoded`. Taking the keys
    // from the encoded object means that a newly encoded field is covered without editing this
    // loop.
    Json missing = encoded;
    missing.erase(key);
    EXPECT_THROW(decodeJson<RuntimeTaskRunRequestV1>(missing), JsonDecodeError);
  }
}

TEST(RuntimeTaskRunResultV1, RoundTripsAndSucceedsOnlyOnExitZeroInTime) {
  // The negative exit code and the line feed in the output must both survive the round trip.
  // Unlike task arguments, output text has no character rule.
  RuntimeTaskRunResultV1 result{.taskId = "task-1",
                                .runtimeApplicationId = "app",
                                .exitCode = -9,
                                .standardOutput = "out\n",
                                .standardError = "err",
                                .outputWasTruncated = true,
                                .timedOut = false,
                                .durationMilliseconds = 1500};
  Json encoded = encodeJson(result);
  EXPECT_EQ(encoded, Json::parse(R"({"task_id":"task-1","runtime_application_id":"app",
      "exit_code":-9,"stdout":"out\n","stderr":"err","output_was_truncated":true,
      "timed_out":false,"duration_milliseconds":1500})"));
  EXPECT_EQ(decodeJson<RuntimeTaskRunResultV1>(encoded), result);
  for (const auto& [key, unused] : encoded.items()) {
    SCOPED_TRACE(key);
    Json missing = encoded;
    missing.erase(key);
    EXPECT_THROW(decodeJson<RuntimeTaskRunResultV1>(missing), JsonDecodeError);
  }
  Json wide = encoded;
  // 2147483648 is one more than the largest 32-bit signed value, so it must be refused and not
  // wrapped to a negative code.
  wide["exit_code"] = 2147483648LL;
  EXPECT_THROW(decodeJson<RuntimeTaskRunResultV1>(wide), JsonDecodeError);
  Json numericFlag = encoded;
  // A flag has to be a JSON boolean; the number 0 is not read as false.
  numericFlag["timed_out"] = 0;
  EXPECT_THROW(decodeJson<RuntimeTaskRunResultV1>(numericFlag), JsonDecodeError);

  // The code is still -9 here, so the run fails though it was in time. Then 0 in time succeeds,
  // and 0 with the time limit passed fails again.
  EXPECT_FALSE(result.succeeded());
  result.exitCode = 0;
  EXPECT_TRUE(result.succeeded());
  result.timedOut = true;
  EXPECT_FALSE(result.succeeded());
}

}  // namespace
}  // namespace corvel
