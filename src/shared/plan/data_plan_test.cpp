/*
 * Tests the data plan in two stages, first what JSON decoding accepts and then what validate()
 * accepts. Two builders supply a valid plan for each kind with a datastore, and the validation
 * table breaks them one field at a time. A failing field of "valid" in that table means that
 * validate() did not throw.
 */
#include "shared/plan/data_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "shared/plan/plan_test_support.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using Kind = RuntimeDataKindV1;

using test::failingField;

// The size is 1 GiB, well inside the range of 1 MiB to 1 TiB, so cases that change another field
// cannot fail on storage. The path is written out instead of taken from the header's constant, so
// a change of that constant makes these tests fail.
RuntimeDataPlanV1 sqlitePlan() {
  return {.kind = Kind::sqlite,
          .requestedStorageBytes = 1ULL << 30,
          .sqliteDatabasePath = "/data/tavrin.sqlite"};
}

// Leaves the SQLite path unset, because a postgres plan that has one is refused.
RuntimeDataPlanV1 postgresPlan() {
  return {.kind = Kind::postgres,
          .requestedStorageBytes = 1ULL << 30,
          .postgresMajorVersion = 17,
          .postgresServiceAlias = "tavrin-db"};
}

TEST(RuntimeDataPlanV1, EncodesOnlyThePresentFieldsAndReadsBack) {
  EXPECT_EQ(encodeJson(RuntimeDataPlanV1{}), Json::parse(R"({"kind":"none"})"));
  EXPECT_EQ(encodeJson(postgresPlan()), Json::parse(R"({"kind":"postgres",
      "requested_storage_bytes":1073741824,"postgres_major_version":17,
      "postgres_service_alias":"tavrin-db"})"));
  // Covers every kind, since each fills a different set of optional fields.
  for (const auto& plan : {RuntimeDataPlanV1{}, sqlitePlan(), postgresPlan()}) {
    SCOPED_TRACE(rawValue(plan.kind));
    EXPECT_EQ(decodeJson<RuntimeDataPlanV1>(encodeJson(plan)), plan);
  }
  // An explicit null reads as absent and the unknown key "other" is ignored. The result has no
  // storage size and a path that validate() would refuse, which shows that decoding does not apply
  // the plan rules.
  auto decoded = corvelDecode<RuntimeDataPlanV1>(
      R"({"kind":"sqlite","requested_storage_bytes":null,"sqlite_database_path":"/x","other":1})");
  EXPECT_EQ(decoded.requestedStorageBytes, std::nullopt);
  EXPECT_EQ(decoded.sqliteDatabasePath, "/x");
}

TEST(RuntimeDataPlanV1, DecodingRefusesUnknownKindsAndNumbersOutsideTheirType) {
  // The kind must match exactly, including case. Numbers are neither wrapped nor rounded: 65536 is
  // one more than 16 bits can hold, -1 has no unsigned form, and 17.5 is not cut to 17. The -1 is
  // refused although kind none admits no size at all, because types are checked before any plan
  // rule.
  const char* documents[] = {
      R"({})",
      R"({"kind":null})",
      R"({"kind":"mysql"})",
      R"({"kind":"SQLite"})",
      R"({"kind":"none","requested_storage_bytes":-1})",
      R"({"kind":"postgres","postgres_major_version":65536})",
      R"({"kind":"postgres","postgres_major_version":17.5})",
      R"({"kind":"sqlite","sqlite_database_path":7})",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    EXPECT_THROW(corvelDecode<RuntimeDataPlanV1>(document), JsonDecodeError);
  }
}

TEST(RuntimeDataPlanV1, AdmitsExactlyOneShapePerKind) {
  // Each case starts from a valid base and changes at most one field, so a refusal can only come
  // from that field. A new case should keep to this, because the reported section does not tell
  // which field was wrong.
  const struct {
    const char* why;
    RuntimeDataPlanV1 base;
    std::function<void(RuntimeDataPlanV1&)> change;
    const char* field;
  } cases[] = {
      {"none alone", {}, [](auto&) {}, "valid"},
      {"none with storage", {}, [](auto& p) { p.requestedStorageBytes = 1ULL << 30; }, "data"},
      {"none with a path",
       {},
       [](auto& p) { p.sqliteDatabasePath = "/data/tavrin.sqlite"; },
       "data"},
      {"none with a version", {}, [](auto& p) { p.postgresMajorVersion = 17; }, "data"},
      {"none with an alias", {}, [](auto& p) { p.postgresServiceAlias = "tavrin-db"; }, "data"},

      {"sqlite", sqlitePlan(), [](auto&) {}, "valid"},
      {"sqlite without storage", sqlitePlan(), [](auto& p) { p.requestedStorageBytes.reset(); },
       "data.sqlite"},
      {"sqlite 1 MiB - 1", sqlitePlan(), [](auto& p) { p.requestedStorageBytes = 1048575; },
       "data.sqlite"},
      {"sqlite 1 MiB", sqlitePlan(), [](auto& p) { p.requestedStorageBytes = 1048576; }, "valid"},
      {"sqlite 1 TiB", sqlitePlan(), [](auto& p) { p.requestedStorageBytes = 1099511627776; },
       "valid"},
      {"sqlite 1 TiB + 1", sqlitePlan(), [](auto& p) { p.requestedStorageBytes = 1099511627777; },
       "data.sqlite"},
      {"sqlite without a path", sqlitePlan(), [](auto& p) { p.sqliteDatabasePath.reset(); },
       "data.sqlite"},
      {"sqlite path in other case", sqlitePlan(),
       [](auto& p) { p.sqliteDatabasePath = "/data/Tavrin.sqlite"; }, "data.sqlite"},
      {"sqlite path with a trailing slash", sqlitePlan(),
       [](auto& p) { p.sqliteDatabasePath = "/data/tavrin.sqlite/"; }, "data.sqlite"},
      {"sqlite with a version", sqlitePlan(), [](auto& p) { p.postgresMajorVersion = 17; },
       "data.sqlite"},
      {"sqlite with an alias", sqlitePlan(), [](auto& p) { p.postgresServiceAlias = "tavrin-db"; },
       "data.sqlite"},

      {"postgres", postgresPlan(), [](auto&) {}, "valid"},
      {"postgres without storage", postgresPlan(), [](auto& p) { p.requestedStorageBytes.reset(); },
       "data.postgres"},
      {"postgres 1 TiB + 1", postgresPlan(),
       [](auto& p) { p.requestedStorageBytes = 1099511627777; }, "data.postgres"},
      {"postgres 16", postgresPlan(), [](auto& p) { p.postgresMajorVersion = 16; },
       "data.postgres"},
      {"postgres 18", postgresPlan(), [](auto& p) { p.postgresMajorVersion = 18; },
       "data.postgres"},
      {"postgres without a version", postgresPlan(),
       [](auto& p) { p.postgresMajorVersion.reset(); }, "data.postgres"},
      {"postgres without an alias", postgresPlan(), [](auto& p) { p.postgresServiceAlias.reset(); },
       "data.postgres"},
      {"postgres with another alias", postgresPlan(),
       [](auto& p) { p.postgresServiceAlias = "db"; }, "data.postgres"},
      {"postgres with a path", postgresPlan(),
       [](auto& p) { p.sqliteDatabasePath = "/data/tavrin.sqlite"; }, "data.postgres"},
  };
  for (const auto& c : cases) {
    // Adds the case's description to a failure message, as all cases share one assertion.
    SCOPED_TRACE(c.why);
    // The change works on a copy because the table entries are const.
    auto plan = c.base;
    c.change(plan);
    EXPECT_EQ(failingField(plan), c.field);
  }
}

}  // namespace
}  // namespace corvel
