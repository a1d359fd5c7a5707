/*
 * Pins the JSON form of the resource allowance and the update plan: key spelling, number handling
 * and the inputs that must fail. Round trips compare whole structs, and the failure cases for the
 * allowance also check which key the error names.
 */
#include "shared/foundation/app_resources.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

TEST(AppResources, DefaultWebAppUsesTheThreeCamelCaseKeys) {
  Json encoded = encodeJson(AppResources::defaultWebApp());
  // The field holds the double 1.0 and the text an integer 1, so this equality relies on comparing
  // numbers by value.
  EXPECT_EQ(encoded, Json::parse(R"({"memoryMB":512,"cpuCores":1,"diskGB":2})"));
  EXPECT_EQ(decodeJson<AppResources>(encoded), AppResources::defaultWebApp());
}

TEST(AppResources, KeepsFractionsOfACoreAndAnyRange) {
  // Negative sizes and both int64 limits must survive, since the codec checks no ranges. The
  // fractions 0.5 and 0.125 are exact in binary, so the round trip can be compared with ==.
  const AppResources cases[] = {
      {.memoryMB = 256, .cpuCores = 0.5, .diskGB = 1},
      {.memoryMB = -1, .cpuCores = 0.125, .diskGB = INT64_MAX},
      {.memoryMB = INT64_MIN, .cpuCores = 64, .diskGB = 0},
  };
  for (const auto& resources : cases) {
    SCOPED_TRACE(encodeJson(resources).dump());
    EXPECT_EQ(corvelDecode<AppResources>(corvelEncode(resources)), resources);
  }
  EXPECT_DOUBLE_EQ(corvelDecode<AppResources>(R"({"memoryMB":1,"cpuCores":2,"diskGB":3})").cpuCores,
                   2.0);
}

TEST(AppResources, FailsOnFractionalSizesWrongTypesAndSnakeCaseKeys) {
  // The path is the first key that fails in decoding order, so the snake_case row, which lacks all
  // three keys, reports memoryMB. 9223372036854775808 is INT64_MAX plus one and must fail rather
  // than wrap.
  const struct {
    const char* text;
    const char* path;
  } cases[] = {
      {R"({"memoryMB":512.5,"cpuCores":1,"diskGB":2})", "memoryMB"},
      {R"({"memoryMB":512,"cpuCores":1,"diskGB":2.25})", "diskGB"},
      {R"({"memoryMB":512,"cpuCores":"1","diskGB":2})", "cpuCores"},
      {R"({"memoryMB":512,"cpuCores":null,"diskGB":2})", "cpuCores"},
      {R"({"memoryMB":9223372036854775808,"cpuCores":1,"diskGB":2})", "memoryMB"},
      {R"({"memory_mb":512,"cpu_cores":1,"disk_gb":2})", "memoryMB"},
      {R"({"memoryMb":512,"cpuCores":1,"diskGB":2})", "memoryMB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      corvelDecode<AppResources>(c.text);
      // Reached only when decoding did not throw; the failure is recorded and the loop goes on.
      ADD_FAILURE() << "decoded";
    } catch (const JsonDecodeError& error) {
      EXPECT_EQ(error.path(), c.path);
    }
  }
}

TEST(UpdatePlan, RequiresEveryKeyAndKeepsTheMissingList) {
  UpdatePlan plan{
      .status = "blocked", .channel = "stable", .missing = {"mac_app", "runtime_agent", "gateway"}};
  EXPECT_EQ(encodeJson(plan), Json::parse(R"({"status":"blocked","channel":"stable",
                                   "missing":["mac_app","runtime_agent","gateway"]})"));
  EXPECT_EQ(corvelDecode<UpdatePlan>(corvelEncode(plan)), plan);

  auto ready = corvelDecode<UpdatePlan>(R"({"status":"ready","channel":"stable","missing":[]})");
  EXPECT_TRUE(ready.missing.empty());
  // An empty list must be written as an array, because decoding requires the key and rejects null.
  EXPECT_EQ(encodeJson(ready)["missing"], Json::array());

  for (const char* text : {R"({"status":"ready","channel":"stable"})",
                           R"({"status":"ready","channel":"stable","missing":null})",
                           R"({"status":"ready","channel":"stable","missing":[1]})",
                           R"({"channel":"stable","missing":[]})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(corvelDecode<UpdatePlan>(text), JsonDecodeError);
  }
}

}  // namespace
}  // namespace corvel
