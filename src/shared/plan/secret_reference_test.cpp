/*
 * Pins the JSON form of a secret reference and the rules its validation applies. The encoding
 * tests go through the JSON helpers in both directions, and the table tests feed one document or
 * one reference at a time. Validation results are compared as text: the field path carried by the
 * error, or "valid" when nothing is thrown.
 */
#include "shared/plan/secret_reference.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/plan/plan_test_support.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using Scope = RuntimeSecretScopeV1;

using test::failingField;

TEST(RuntimeSecretReferenceV1, EncodesItsThreeKeysAndReadsBack) {
  RuntimeSecretReferenceV1 reference{.name = "API_TOKEN", .scope = Scope::build, .version = "v1"};
  Json encoded = encodeJson(reference);
  EXPECT_EQ(encoded, Json::parse(R"({"name":"API_TOKEN","scope":"build","version":"v1"})"));
  EXPECT_EQ(decodeJson<RuntimeSecretReferenceV1>(encoded), reference);
  // An unknown key such as "extra" is ignored on decoding, so a document with additional keys
  // still reads.
  EXPECT_EQ(corvelDecode<RuntimeSecretReferenceV1>(
                R"({"name":"A","scope":"runtime","version":"1","extra":[]})")
                .scope,
            Scope::runtime);
}

TEST(RuntimeSecretReferenceV1, DecodingFailsOnAMissingKeyOrAnUnknownScope) {
  // The first document shows that scope names match by exact case: "Runtime" is refused although
  // "runtime" is known. A null scope fails just like a missing one, since the field has no
  // fallback on decoding.
  const char* documents[] = {
      R"({"name":"A","scope":"Runtime","version":"1"})",
      R"({"name":"A","scope":"secret","version":"1"})",
      R"({"name":"A","version":"1"})",
      R"({"name":"A","scope":"build"})",
      R"({"scope":"build","version":"1"})",
      R"({"name":"A","scope":null,"version":"1"})",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    EXPECT_THROW(corvelDecode<RuntimeSecretReferenceV1>(document), JsonDecodeError);
  }
}

TEST(RuntimeSecretReferenceV1, ValidationRefusesBadAndReservedNames) {
  // Cases with two faults fix the order of the checks. Lower and mixed case spellings prove the
  // folding, and "ENVIRONMENT" and "LD" prove that a partial match is not enough. The 128 and 129
  // character versions sit on either side of the length limit.
  const struct {
    const char* name;
    Scope scope;
    std::string version;
    // Expected error path, or "valid" when validation must pass.
    const char* field;
  } cases[] = {
      {"API_TOKEN", Scope::runtime, "v1", "valid"},
      {"_private", Scope::build, "2024-01-01:a/b", "valid"},
      {"9LIVES", Scope::runtime, "v1", "secrets.name"},
      {"API-TOKEN", Scope::runtime, "v1", "secrets.name"},
      {"API_TOKEN", Scope::runtime, "", "secrets.version"},
      {"API_TOKEN", Scope::runtime, "a b", "secrets.version"},
      {"API_TOKEN", Scope::runtime, std::string(129, 'v'), "secrets.version"},
      {"API_TOKEN", Scope::runtime, std::string(128, 'v'), "valid"},
      // The name rule comes before the version, the reserved names after it.
      {"9LIVES", Scope::runtime, "", "secrets.name"},
      {"path", Scope::runtime, "", "secrets.version"},
      {"path", Scope::build, "v1", "secrets.name"},
      {"home", Scope::runtime, "v1", "secrets.name"},
      {"ifs", Scope::build, "v1", "secrets.name"},
      {"Bash_Env", Scope::runtime, "v1", "secrets.name"},
      {"ENVIRONMENT", Scope::runtime, "v1", "valid"},
      {"tavrin_KEY", Scope::build, "v1", "secrets.name"},
      {"Ld_PRELOAD", Scope::runtime, "v1", "secrets.name"},
      {"dyld_x", Scope::build, "v1", "secrets.name"},
      {"LD", Scope::runtime, "v1", "valid"},
      {"PORT", Scope::runtime, "v1", "secrets.name"},
      {"PORT", Scope::build, "v1", "valid"},
      {"http_proxy", Scope::runtime, "v1", "secrets.name"},
      {"http_proxy", Scope::build, "v1", "valid"},
      {"node_use_env_proxy", Scope::runtime, "v1", "secrets.name"},
      {"DATABASE_URL", Scope::runtime, "v1", "valid"},  // the plan decides about datastore names
  };
  for (const auto& c : cases) {
    // Names the failing row, since all rows share one expectation.
    SCOPED_TRACE(std::string(c.name) + " " + std::string(rawValue(c.scope)) + " " + c.version);
    EXPECT_EQ(failingField(
                  RuntimeSecretReferenceV1{.name = c.name, .scope = c.scope, .version = c.version}),
              c.field);
  }
}

TEST(RuntimeSecretReferenceV1, DatastoreReservedNamesIgnoreCase) {
  EXPECT_TRUE(isDatastoreReservedSecretName("database_url"));
  EXPECT_TRUE(isDatastoreReservedSecretName("PgHost"));
  // Names are compared whole: neither a longer name that starts with a reserved one nor a bare
  // "PG" counts as reserved.
  EXPECT_FALSE(isDatastoreReservedSecretName("DATABASE_URL_2"));
  EXPECT_FALSE(isDatastoreReservedSecretName("PG"));
}

}  // namespace
}  // namespace corvel
