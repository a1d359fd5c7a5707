/*
 * Pins down how readiness records are translated, decoded and re-encoded. Table-driven cases call
 * the normalising functions directly, then whole documents go through decoding to show that the
 * same translation is applied there and that encoding adds none. Failure cases check the path
 * carried by the decoding error, so a nested fault must be traceable to its gate and key. The last
 * test covers the strict enum status, which takes no synonyms.
 */
#include "shared/foundation/readiness.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

struct Mapping {
  const char* input;
  const char* expected;
};

// "docker" is the telling case: it is a display name in lower case, not a key, so it stays
// "docker" instead of becoming "Docker". " mac" shows that blanks are not trimmed, and "update"
// that a near match does not count.
TEST(ReadinessGate, NormalizesCategoryInAnyCaseAndKeepsOthersAsTheyCame) {
  const Mapping cases[] = {
      {"mac", "Mac"},         {"MAC", "Mac"},         {"vm", "Docker"},     {"VM", "Docker"},
      {"Vm", "Docker"},       {"app", "App"},         {"EDGE", "Edge"},     {"Domain", "Domain"},
      {"bAcKuP", "Backup"},   {"updates", "Updates"}, {"Docker", "Docker"}, {"docker", "docker"},
      {"Network", "Network"}, {" mac", " mac"},       {"update", "update"}, {"", ""},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message, since all the cases share one assertion line.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ReadinessGate::normalizeCategory(c.input), c.expected);
  }
}

// Unlike categories, "Passing" and "BLOCKED" come back untouched, because this lookup does not
// lower its input. "pass" shows that a normalised word survives a second pass.
TEST(ReadinessGate, NormalizesStatusCaseSensitively) {
  const Mapping cases[] = {
      {"passing", "pass"},    {"warning", "warn"},      {"unknown", "warn"},
      {"blocked", "fail"},    {"pass", "pass"},         {"Passing", "Passing"},
      {"BLOCKED", "BLOCKED"}, {"passing ", "passing "}, {"skipped", "skipped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ReadinessGate::normalizeStatus(c.input), c.expected);
  }
}

// "blocked" stays as it is here, although a gate's status turns the same word into "fail": reports
// and gates use separate tables.
TEST(ProductionReadinessReport, NormalizesStatusCaseSensitively) {
  const Mapping cases[] = {
      {"ready_for_production", "ready"},
      {"ready_for_preview_only", "preview_only"},
      {"Ready_For_Production", "Ready_For_Production"},
      {"degraded", "degraded"},
      {"blocked", "blocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ProductionReadinessReport::normalizeStatus(c.input), c.expected);
  }
}

TEST(ReadinessGate, DecodingNormalizesWhileTheConstructorStoresAsGiven) {
  auto gate = corvelDecode<ReadinessGate>(
      R"({"id":"docker","category":"VM","title":"Docker","status":"unknown","detail":"d"})");
  EXPECT_EQ(gate.category, "Docker");
  EXPECT_EQ(gate.status, "warn");
  EXPECT_EQ(gate.action, std::nullopt);
  // An action without a value leaves its key out of the document altogether, rather than writing
  // null.
  EXPECT_FALSE(encodeJson(gate).contains("action"));

  // Aggregate initialisation bypasses from_json, so "vm" and "passing" stay raw until the record
  // has been encoded and decoded again.
  ReadinessGate built{"mac", "vm", "Runtime", "passing", "detail", "Open Docker Desktop"};
  EXPECT_EQ(built.category, "vm");
  EXPECT_EQ(built.status, "passing");
  Json encoded = encodeJson(built);
  EXPECT_EQ(encoded["category"], "vm");  // encoding writes what is stored
  auto again = decodeJson<ReadinessGate>(encoded);
  EXPECT_EQ(again.category, "Docker");
  EXPECT_EQ(again.status, "pass");
  EXPECT_EQ(again.action, "Open Docker Desktop");

  // An explicit null reads the same as a missing key. The one-letter category and status also pass
  // through, having no table row.
  auto nullAction = corvelDecode<ReadinessGate>(
      R"({"id":"g","category":"c","title":"t","status":"s","detail":"d","action":null})");
  EXPECT_EQ(nullAction.action, std::nullopt);
}

// Follows one report through both levels of translation: its own status and the words inside each
// gate.
TEST(ProductionReadinessReport, DecodesToOneVocabularyAndReencodesIt) {
  auto report = corvelDecode<ProductionReadinessReport>(R"({
    "status": "ready_for_production", "app_id": "app_1", "route_binding_id": null,
    "gates": [
      {"id": "mac", "category": "mac", "title": "Mac", "status": "passing", "detail": "awake"},
      {"id": "backup", "category": "Backups", "title": "Backups", "status": "blocked",
       "detail": "none", "action": "Configure backup"}
    ]
  })");
  EXPECT_EQ(report.status, "ready");
  EXPECT_EQ(report.appId, "app_1");
  EXPECT_EQ(report.routeBindingId, std::nullopt);
  ASSERT_EQ(report.gates.size(), 2u);
  EXPECT_EQ(report.gates[0].category, "Mac");
  EXPECT_EQ(report.gates[0].status, "pass");
  EXPECT_EQ(report.gates[1].category, "Backups");  // outside the table: kept
  EXPECT_EQ(report.gates[1].status, "fail");

  Json encoded = encodeJson(report);
  EXPECT_EQ(encoded["status"], "ready");
  EXPECT_FALSE(encoded.contains("route_binding_id"));
  // The round trip is exact because the normalised words map to themselves; a table row that
  // translated one of its own outputs would break this.
  EXPECT_EQ(decodeJson<ProductionReadinessReport>(encoded), report);

  auto empty = corvelDecode<ProductionReadinessReport>(R"({"status":"blocked","gates":[]})");
  EXPECT_TRUE(empty.gates.empty());
  EXPECT_EQ(encodeJson(empty), Json::parse(R"({"status":"blocked","gates":[]})"));
}

// Each case has a single defect, and the expected path names it: the gate without a detail yields
// "gates[0].detail", index included. A null list counts as missing, while an optional key of the
// wrong type is still an error.
TEST(ProductionReadinessReport, FailsWithoutGatesOrWithABrokenGate) {
  const struct {
    const char* text;
    const char* path;
  } cases[] = {
      {R"({"status":"ready"})", "gates"},
      {R"({"status":"ready","gates":null})", "gates"},
      {R"({"gates":[]})", "status"},
      {R"({"status":"ready","gates":[{"id":"g","category":"c","title":"t","status":"s"}]})",
       "gates[0].detail"},
      {R"({"status":"ready","gates":[],"app_id":5})", "app_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      corvelDecode<ProductionReadinessReport>(c.text);
      // Reached only if decoding did not throw. It records the failure without ending the test, so
      // the remaining cases still run.
      ADD_FAILURE() << "decoded";
    } catch (const JsonDecodeError& error) {
      EXPECT_EQ(error.path(), c.path);
    }
  }
}

TEST(ReadinessCheck, StatusIsOneOfThreeExactRawValues) {
  EXPECT_EQ(enumFromRaw<ReadinessStatus>("warn"), ReadinessStatus::warn);
  // "passing" and "warning" are translated for a gate but rejected here, because a check's status
  // is an enum matched on its exact raw names.
  for (const char* raw : {"passing", "Pass", "FAIL", "warning", ""}) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(enumFromRaw<ReadinessStatus>(raw), std::nullopt);
    Json document = {{"id", "docker"}, {"title", "Docker"}, {"status", raw}, {"detail", "d"}};
    EXPECT_THROW(decodeJson<ReadinessCheck>(document), JsonDecodeError);
  }

  ReadinessCheck check{"docker", "Docker", ReadinessStatus::fail, "not running"};
  Json encoded = encodeJson(check);
  EXPECT_EQ(
      encoded,
      Json::parse(R"({"id":"docker","title":"Docker","status":"fail","detail":"not running"})"));
  EXPECT_EQ(decodeJson<ReadinessCheck>(encoded), check);
}

}  // namespace
}  // namespace corvel
