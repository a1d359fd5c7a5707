/*
 * Checks the environment entries, managed database and whole deployment intent through their
 * validation order, their limits and their JSON forms. Helper functions build valid values; the
 * table tests damage a copy or list variants and compare what `failingField` returns, which is
 * "valid" or the field of the error. A case with two faults shows which rule runs first, so the
 * expected fields fix the order of checks as well as the rules. The JSON tests separate shape
 * errors (`JsonDecodeError`) from rule errors (`RuntimePlanValidationError`). They also show that
 * environment entries are validated in both directions, while the database and the intent around
 * them are not.
 */
#include "shared/agent/cli_intents.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "shared/foundation/encoding.h"
#include "shared/plan/plan_test_support.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using Entry = RuntimeCLIEnvironmentIntentV1;
using EntryKind = RuntimeCLIEnvironmentIntentKindV1;
using Scope = RuntimeSecretScopeV1;
using Output = RuntimeDatabaseBindingOutputV2;
using Intent = RuntimeCLIProjectDeploymentIntentV1;

using test::failingField;

// Exactly 24 digits, the length a literal version needs. The table cases cut one digit off or
// append one to land on 23 and 25.
const std::string kHex24 = "0123456789abcdef01234567";

// Builds a valid literal entry when the name itself is valid. The name doubles as the entry's
// value, so entries with different names also get different versions.
Entry literal(std::string name, Scope scope = Scope::runtime) {
  // The version is computed before the name is moved. Inside the braces below it would be hashed
  // after the move, because designated initializers are evaluated in order.
  auto version = Entry::literalVersionOf(asBytes(name));
  return {.name = std::move(name),
          .scope = scope,
          .kind = EntryKind::literal,
          .literalVersion = std::move(version)};
}

// Leaves `literalVersion` at its default of nullopt, which an external entry needs to be valid.
Entry external(std::string name, Scope scope = Scope::runtime) {
  return {.name = std::move(name), .scope = scope, .kind = EntryKind::external};
}

// `count` entries of one scope, named in ascending order.
std::vector<Entry> entries(int count, Scope scope, const char* stem = "VAR") {
  // The two-digit padding keeps byte order equal to counting order: "VAR_09" sorts before
  // "VAR_10", whereas an unpadded "VAR_9" would sort after it. This holds for up to 100 entries,
  // and the tests ask for at most 65.
  std::vector<Entry> out;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s_%02d", stem, i);
    out.push_back(literal(name, scope));
  }
  return out;
}

// SQLite must be paired with `filePath` to be valid. The variable name matches no entry of
// `validIntent`, so a conflict arises only where a case adds one.
RuntimeCLIManagedDatabaseIntentV1 sqliteDatabase() {
  return {.name = "main db",
          .kind = RuntimeDatabaseKindV2::sqlite,
          .environment = {.name = "DATABASE_PATH", .output = Output::filePath}};
}

// The starting point for the intent tests, with the optional sections filled in. The environment
// is already in key order: "build:NPM_TOKEN", "runtime:API_KEY", "runtime:LOG_LEVEL". Cases below
// rely on these positions, with a literal at index 0 and an external entry at index 1, so
// reordering or adding entries here means adjusting them.
Intent validIntent() {
  return {
      .projectKey = std::string(64, 'a'),
      .sourceSHA256 = "sha256:" + std::string(64, '0'),
      .workspaceId = "ws-1",
      .placementDeviceId = "device-1",
      .localRecordId = "local-1",
      .controlPlaneAppId = "cp-app-1",
      .runtimeApplicationId = "rt-app-1",
      .displayName = "My Shop",
      .service = {.internalPort = 8080,
                  .resources = {.memoryBytes = 512ULL << 20,
                                .cpuMilliCores = 500,
                                .ephemeralDiskBytes = 2ULL << 30},
                  .health = {.path = "/healthz",
                             .initialDelaySeconds = 5,
                             .intervalSeconds = 10,
                             .timeoutSeconds = 3,
                             .failureThreshold = 3,
                             .successStatusLowerBound = 200,
                             .successStatusUpperBound = 399}},
      .data = {},
      .egress = {},
      .releaseTask =
          RuntimeReleaseTaskV1{.arguments = {"npm", "run", "migrate"}, .timeoutSeconds = 60},
      .environment = {literal("NPM_TOKEN", Scope::build), external("API_KEY"),
                      literal("LOG_LEVEL")},
      .database = sqliteDatabase(),
      .policyRevision = "policy-7",
  };
}

TEST(RuntimeCLIEnvironmentIntentV1, LiteralVersionIsTheFirst24HexDigitsOfTheValueDigest) {
  // SHA-256("hello") = 2cf24dba5fb0a30e26e83b2ac5b9e29e...; of nothing = e3b0c44298fc1c14...
  EXPECT_EQ(Entry::literalVersionOf(asBytes("hello")), "literal-v1-2cf24dba5fb0a30e26e83b2a");
  // An empty value is still a value: it gets the digest of zero bytes, not a missing version.
  EXPECT_EQ(Entry::literalVersionOf({}), "literal-v1-e3b0c44298fc1c149afbf4c8");
  // The escapes on this side name characters and those on the expected side spell out their UTF-8
  // bytes, so the two agree only if the digest covers the UTF-8 form.
  const auto utf8 = Entry::literalVersionOf(asBytes("gr\u00FC\u00DF"));
  EXPECT_EQ(utf8, "literal-v1-" + hexLower(sha256(asBytes("gr\xC3\xBC\xC3\x9F"))).substr(0, 24));
  // 11 bytes of prefix "literal-v1-" plus 24 digits.
  EXPECT_EQ(utf8.size(), 35u);
  EXPECT_EQ(failingField(literal("TOKEN")), "valid");
}

TEST(RuntimeCLIEnvironmentIntentV1, ChecksTheVersionFormBeforeTheName) {
  // Sets the version independently of the kind, which the two helpers above cannot do, so that
  // contradictory entries can be built.
  const auto withVersion = [](std::string name, Scope scope, EntryKind kind,
                              std::optional<std::string> version) {
    return Entry{.name = std::move(name), .scope = scope, .kind = kind, .literalVersion = version};
  };
  // The rejected versions each break one thing: length, letter case, prefix or presence. The case
  // with both a bad name and a bad version expects the version's field, which proves that check
  // comes first. PORT appears in both scopes because it is refused at runtime but allowed at
  // build, while LD_PRELOAD is refused even at build.
  const struct {
    const char* why;
    Entry entry;
    const char* field;
  } cases[] = {
      {"literal, 24 digits",
       withVersion("TOKEN", Scope::build, EntryKind::literal, "literal-v1-" + kHex24), "valid"},
      {"external without version", external("TOKEN"), "valid"},
      {"23 digits",
       withVersion("TOKEN", Scope::runtime, EntryKind::literal, "literal-v1-" + kHex24.substr(1)),
       "cli_resume.environment.literal_version"},
      {"25 digits",
       withVersion("TOKEN", Scope::runtime, EntryKind::literal, "literal-v1-" + kHex24 + "0"),
       "cli_resume.environment.literal_version"},
      {"upper-case digit",
       withVersion("TOKEN", Scope::runtime, EntryKind::literal,
                   "literal-v1-0123456789ABCDEF01234567"),
       "cli_resume.environment.literal_version"},
      {"other prefix",
       withVersion("TOKEN", Scope::runtime, EntryKind::literal, "literal-v2-" + kHex24),
       "cli_resume.environment.literal_version"},
      {"literal without version",
       withVersion("TOKEN", Scope::runtime, EntryKind::literal, std::nullopt),
       "cli_resume.environment.literal_version"},
      {"external with a well-formed version",
       withVersion("TOKEN", Scope::runtime, EntryKind::external, "literal-v1-" + kHex24),
       "cli_resume.environment.external"},
      {"external with an empty version",
       withVersion("TOKEN", Scope::runtime, EntryKind::external, ""),
       "cli_resume.environment.external"},
      {"bad name and bad version", withVersion("1TOKEN", Scope::runtime, EntryKind::literal, "x"),
       "cli_resume.environment.literal_version"},
      {"bad name, good version", literal("1TOKEN"), "secrets.name"},
      {"name reserved in every scope", external("LD_PRELOAD", Scope::build), "secrets.name"},
      {"external named PORT at runtime", external("PORT"), "secrets.name"},
      {"external named PORT at build", external("PORT", Scope::build), "valid"},
  };
  for (const auto& c : cases) {
    // Adds the case's label to a failure message, since all cases share the same assertion. EXPECT
    // rather than ASSERT lets the remaining cases run after a mismatch.
    SCOPED_TRACE(c.why);
    EXPECT_EQ(failingField(c.entry), c.field);
  }
}

TEST(RuntimeCLIEnvironmentIntentV1, EncodesOnlyValidEntriesAndValidatesWhatItDecodes) {
  EXPECT_EQ(encodeJson(external("API_KEY")),
            Json::parse(R"({"name":"API_KEY","scope":"runtime","kind":"external"})"));
  const auto token = literal("NPM_TOKEN", Scope::build);
  const Json encoded = encodeJson(token);
  // Comparing the whole object also catches an extra key, which looking up single fields would
  // miss.
  EXPECT_EQ(encoded, Json({{"name", "NPM_TOKEN"},
                           {"scope", "build"},
                           {"kind", "literal"},
                           {"literal_version", *token.literalVersion}}));
  EXPECT_EQ(decodeJson<Entry>(encoded), token);

  // An external entry with a well-formed version is still invalid, and encoding must refuse it
  // instead of dropping the version silently.
  auto broken = external("API_KEY");
  broken.literalVersion = "literal-v1-" + kHex24;
  EXPECT_THROW(encodeJson(broken), RuntimePlanValidationError);

  // An explicit null counts as no version, so the decoded entry equals one built without it and
  // passes validation.
  EXPECT_EQ(corvelDecode<Entry>(
                R"({"name":"API_KEY","scope":"runtime","kind":"external","literal_version":null})"),
            external("API_KEY"));
  // Caught by hand because the field matters here, not just the exception type; `ADD_FAILURE`
  // covers the case where nothing is thrown.
  try {
    corvelDecode<Entry>(R"({"name":"TOKEN","scope":"runtime","kind":"literal"})");
    ADD_FAILURE() << "decoded a literal entry without version";
  } catch (const RuntimePlanValidationError& error) {
    EXPECT_EQ(error.field(), "cli_resume.environment.literal_version");
  }
  // An unknown kind and a missing kind are faults of shape, so they surface as `JsonDecodeError`
  // before the entry's own rules can apply.
  EXPECT_THROW(corvelDecode<Entry>(R"({"name":"TOKEN","scope":"runtime","kind":"secret"})"),
               JsonDecodeError);
  EXPECT_THROW(corvelDecode<Entry>(R"({"name":"TOKEN","scope":"runtime"})"), JsonDecodeError);
}

TEST(RuntimeCLIManagedDatabaseIntentV1, ChecksNameThenVariableThenOutput) {
  const auto database = [](std::string name, RuntimeDatabaseKindV2 kind, std::string variable,
                           Output output) {
    return RuntimeCLIManagedDatabaseIntentV1{
        .name = std::move(name),
        .kind = kind,
        .environment = {.name = std::move(variable), .output = output}};
  };
  const auto sqlite = RuntimeDatabaseKindV2::sqlite;
  const auto postgres = RuntimeDatabaseKindV2::postgres;
  // 60 letters of two UTF-8 bytes each make 120 bytes, exactly the maximum. Putting "a" in front
  // gives 121 bytes but only 61 characters, so the pair of cases shows that the limit counts
  // bytes.
  std::string twoByteLetters;
  for (int i = 0; i < 60; ++i) twoByteLetters += "\u00E9";
  // The reserved variables are written in mixed case, such as "tavrin_db" and "Ld_x", to show that
  // the prefixes are matched without regard to case. The output cases use the well-formed variable
  // "DB", so only the pairing of kind and output can fail. The last case has a bad name and a bad
  // pairing, and the name must win.
  const struct {
    const char* why;
    RuntimeCLIManagedDatabaseIntentV1 database;
    const char* field;
  } cases[] = {
      {"sqlite file path", database("db", sqlite, "DB_PATH", Output::filePath), "valid"},
      {"postgres URL", database("db", postgres, "DATABASE_URL", Output::connectionURL), "valid"},
      {"120 bytes", database(twoByteLetters, sqlite, "DB_PATH", Output::filePath), "valid"},
      {"inner space", database("main db", sqlite, "DB_PATH", Output::filePath), "valid"},
      {"121 bytes", database("a" + twoByteLetters, sqlite, "DB_PATH", Output::filePath),
       "cli_resume.database.name"},
      {"empty", database("", sqlite, "DB_PATH", Output::filePath), "cli_resume.database.name"},
      {"leading space", database(" db", sqlite, "DB_PATH", Output::filePath),
       "cli_resume.database.name"},
      {"trailing no-break space", database("db\u00A0", sqlite, "DB_PATH", Output::filePath),
       "cli_resume.database.name"},
      {"embedded newline", database("d\nb", sqlite, "DB_PATH", Output::filePath),
       "cli_resume.database.name"},
      {"zero-width space", database("d\u200Bb", sqlite, "DB_PATH", Output::filePath),
       "cli_resume.database.name"},
      {"malformed variable", database("db", sqlite, "1DB", Output::filePath),
       "database_attachments.environment.name"},
      {"TAVRIN_ variable", database("db", sqlite, "tavrin_db", Output::filePath),
       "database_attachments.environment.name"},
      {"LD_ variable", database("db", postgres, "Ld_x", Output::connectionURL),
       "database_attachments.environment.name"},
      {"DYLD_ variable", database("db", postgres, "dyld_X", Output::connectionURL),
       "database_attachments.environment.name"},
      {"TMPDIR variable", database("db", sqlite, "TMPDIR", Output::filePath),
       "database_attachments.environment.name"},
      {"sqlite with URL", database("db", sqlite, "DB", Output::connectionURL),
       "cli_resume.database.environment"},
      {"postgres with file path", database("db", postgres, "DB", Output::filePath),
       "cli_resume.database.environment"},
      {"sqlite with uri", database("db", sqlite, "DB", Output::uri),
       "cli_resume.database.environment"},
      {"postgres with host", database("db", postgres, "DB", Output::host),
       "cli_resume.database.environment"},
      {"bad name before bad output", database("", postgres, "DB", Output::filePath),
       "cli_resume.database.name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(failingField(c.database), c.field);
  }
}

TEST(RuntimeCLIManagedDatabaseIntentV1, DecodesWithoutValidating) {
  // The variable is malformed and `host` is not an output that PostgreSQL may bind here, yet
  // decoding accepts both; the rules apply only once `validate` runs. The unknown key "x" is
  // ignored and is gone after encoding again.
  const auto decoded = corvelDecode<RuntimeCLIManagedDatabaseIntentV1>(
      R"({"name":"db","kind":"postgres","environment":{"name":"1 bad","output":"host"},"x":1})");
  EXPECT_EQ(decoded.environment.name, "1 bad");
  EXPECT_EQ(encodeJson(decoded), Json::parse(R"({"name":"db","kind":"postgres",
                            "environment":{"name":"1 bad","output":"host"}})"));
  // An unknown kind and a missing environment still fail, because there is no value to decode them
  // into.
  EXPECT_THROW(corvelDecode<RuntimeCLIManagedDatabaseIntentV1>(
                   R"({"name":"db","kind":"mysql","environment":{"name":"DB","output":"uri"}})"),
               JsonDecodeError);
  EXPECT_THROW(corvelDecode<RuntimeCLIManagedDatabaseIntentV1>(R"({"name":"db","kind":"sqlite"})"),
               JsonDecodeError);
}

TEST(RuntimeCLIProjectDeploymentIntentV1, ReportsTheFirstInvalidFieldInOrder) {
  // Fatal on purpose: if the starting intent were invalid, the cases below would report its fault
  // instead of their own.
  ASSERT_EQ(failingField(validIntent()), "valid");
  // Each change is applied to a fresh valid intent. The length cases sit on both sides of a limit,
  // such as 128 and 129 bytes for an identifier or 120 and 121 for the display name. Nested
  // sections report their own fields, so a bad port gives "service.internal_port" and not a
  // "cli_resume" field.
  const struct {
    const char* why;
    std::function<void(Intent&)> change;
    const char* field;
  } cases[] = {
      {"project key in upper case", [](Intent& i) { i.projectKey = std::string(64, 'A'); },
       "cli_resume.project_key"},
      {"63-digit project key", [](Intent& i) { i.projectKey = std::string(63, 'a'); },
       "cli_resume.project_key"},
      {"65-digit project key", [](Intent& i) { i.projectKey = std::string(65, 'a'); },
       "cli_resume.project_key"},
      {"capital digest prefix",
       [](Intent& i) { i.sourceSHA256 = "SHA256:" + std::string(64, '0'); },
       "cli_resume.source_sha256"},
      {"upper-case digest", [](Intent& i) { i.sourceSHA256 = "sha256:" + std::string(64, 'F'); },
       "cli_resume.source_sha256"},
      {"128-byte workspace", [](Intent& i) { i.workspaceId = std::string(128, 'w'); }, "valid"},
      {"punctuation in workspace", [](Intent& i) { i.workspaceId = "a.b_c:d-e/f"; }, "valid"},
      {"129-byte workspace", [](Intent& i) { i.workspaceId = std::string(129, 'w'); },
       "cli_resume.workspace_id"},
      {"space in workspace", [](Intent& i) { i.workspaceId = "ws 1"; }, "cli_resume.workspace_id"},
      {"non-ASCII workspace", [](Intent& i) { i.workspaceId = "w\u00E9"; },
       "cli_resume.workspace_id"},
      {"workspace before policy revision",
       [](Intent& i) {
         // Both identifiers are invalid. The policy revision is checked last among the
         // identifiers, so the workspace is reported.
         i.workspaceId = "";
         i.policyRevision = "";
       },
       "cli_resume.workspace_id"},
      {"placement device", [](Intent& i) { i.placementDeviceId = ""; },
       "cli_resume.placement_device_id"},
      {"local record", [](Intent& i) { i.localRecordId = "a b"; }, "cli_resume.local_record_id"},
      {"control-plane app", [](Intent& i) { i.controlPlaneAppId = "a#b"; },
       "cli_resume.control_plane_app_id"},
      {"runtime application", [](Intent& i) { i.runtimeApplicationId = ""; },
       "cli_resume.runtime_application_id"},
      {"policy revision", [](Intent& i) { i.policyRevision = "p*"; }, "cli_resume.policy_revision"},
      {"policy revision before display name",
       [](Intent& i) {
         // With both invalid, the policy revision is reported, which places the display name after
         // all the identifiers.
         i.policyRevision = "";
         i.displayName = "";
       },
       "cli_resume.policy_revision"},
      {"one-character display name", [](Intent& i) { i.displayName = "A"; },
       "cli_resume.display_name"},
      {"two-character display name", [](Intent& i) { i.displayName = "AB"; }, "valid"},
      {"120-byte display name", [](Intent& i) { i.displayName = std::string(120, 'n'); }, "valid"},
      {"121-byte display name", [](Intent& i) { i.displayName = std::string(121, 'n'); },
       "cli_resume.display_name"},
      {"trailing space", [](Intent& i) { i.displayName = "Shop "; }, "cli_resume.display_name"},
      {"trailing newline", [](Intent& i) { i.displayName = "Shop\n"; }, "cli_resume.display_name"},
      {"embedded tab", [](Intent& i) { i.displayName = "My\tShop"; }, "cli_resume.display_name"},
      {"service", [](Intent& i) { i.service.internalPort = 0; }, "service.internal_port"},
      {"data section of kind none with a path",
       [](Intent& i) { i.data.sqliteDatabasePath = "/data/tavrin.sqlite"; }, "data"},
      {"valid SQLite data section",
       [](Intent& i) {
         // This section passes its own validation, so the expected "cli_resume.data" can come only
         // from the intent's rule that the data kind must be none. The preceding case differs:
         // kind none with a path already fails the section's own check and reports "data".
         i.data = {.kind = RuntimeDataKindV1::sqlite,
                   .requestedStorageBytes = 1ULL << 30,
                   .sqliteDatabasePath = std::string(RuntimeDataPlanV1::sqliteDatabasePathValue)};
         // A failure here returns from the lambda only; the loop still goes on to check the
         // intent.
         ASSERT_EQ(failingField(i.data), "valid");
       },
       "cli_resume.data"},
      {"egress", [](Intent& i) { i.egress.rules = {{.hostname = "api.example.com", .port = 443}}; },
       "egress.rules"},
      {"release task", [](Intent& i) { i.releaseTask->timeoutSeconds = 0; }, "release_task"},
      {"no release task", [](Intent& i) { i.releaseTask.reset(); }, "valid"},
      {"database", [](Intent& i) { i.database->name = ""; }, "cli_resume.database.name"},
      {"no database", [](Intent& i) { i.database.reset(); }, "valid"},
      {"environment entry",
       [](Intent& i) { i.environment[1].literalVersion = "literal-v1-" + kHex24; },
       "cli_resume.environment.external"},
      {"database variable taken by a build literal",
       [](Intent& i) {
         // Inserted at the front to keep the keys ascending: "build:DATABASE_PATH" sorts before
         // "build:NPM_TOKEN". Elsewhere the list check, which runs earlier, would report
         // "cli_resume.environment" and hide the conflict. A build entry conflicts too, so the
         // comparison is by name and not by scope.
         i.environment.insert(i.environment.begin(), literal("DATABASE_PATH", Scope::build));
       },
       "cli_resume.database.environment_conflict"},
      {"database variable taken by an external runtime entry",
       [](Intent& i) {
         // Index 2 lies between "runtime:API_KEY" and "runtime:LOG_LEVEL", which again keeps the
         // order valid so that the conflict is what gets reported.
         i.environment.insert(i.environment.begin() + 2, external("DATABASE_PATH"));
       },
       "cli_resume.database.environment_conflict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new intent for each case, so that one change cannot leak into the next.
    auto intent = validIntent();
    c.change(intent);
    EXPECT_EQ(failingField(intent), c.field);
  }
}

TEST(RuntimeCLIProjectDeploymentIntentV1, LimitsAndOrdersTheEnvironment) {
  const auto concat = [](std::vector<Entry> a, const std::vector<Entry>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Breaks two rules at once: 65 entries are one too many and the first has lost its version. The
  // entry's field is expected, because entries are validated before the list.
  auto tooLongWithBadFirst = entries(65, Scope::runtime);
  tooLongWithBadFirst.front().literalVersion.reset();
  // 8 build and 56 runtime entries reach both limits exactly, 64 in total. Order follows the key,
  // so "build:B" must precede "runtime:A" although B sorts after A. The kind is not part of the
  // key: a literal and an external A at runtime are duplicates, and strict ordering refuses them.
  // The underscore cases pin plain byte order, where "1" (0x31) and "A" (0x41) come before "_"
  // (0x5F).
  const struct {
    const char* why;
    std::vector<Entry> environment;
    const char* field;
  } cases[] = {
      {"empty", {}, "valid"},
      {"8 build and 56 runtime", concat(entries(8, Scope::build), entries(56, Scope::runtime)),
       "valid"},
      {"9 build", entries(9, Scope::build), "cli_resume.environment"},
      {"65 runtime", entries(65, Scope::runtime), "cli_resume.environment"},
      {"runtime before build",
       {literal("A"), literal("B", Scope::build)},
       "cli_resume.environment"},
      {"one name in both scopes", {literal("A", Scope::build), literal("A")}, "valid"},
      {"one name twice in one scope", {literal("A"), external("A")}, "cli_resume.environment"},
      {"capital before underscore", {literal("AAB"), literal("A_B")}, "valid"},
      {"underscore before capital", {literal("A_B"), literal("AAB")}, "cli_resume.environment"},
      {"digit before underscore", {literal("A1"), literal("A_")}, "valid"},
      {"invalid entry before the list checks", tooLongWithBadFirst,
       "cli_resume.environment.literal_version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto intent = validIntent();
    // Without a database the variable conflict rule cannot apply, so the environment rules alone
    // decide the result.
    intent.database.reset();
    intent.environment = c.environment;
    EXPECT_EQ(failingField(intent), c.field);
  }
}

TEST(RuntimeCLIProjectDeploymentIntentV1, RoundTripsAndLeavesAbsentSectionsOut) {
  const auto intent = validIntent();
  const Json encoded = encodeJson(intent);
  for (const char* key :
       {"project_key", "source_sha256", "workspace_id", "placement_device_id", "local_record_id",
        "control_plane_app_id", "runtime_application_id", "display_name", "service", "data",
        "egress", "release_task", "environment", "database", "policy_revision"}) {
    EXPECT_TRUE(encoded.contains(key)) << key;
  }
  // The loop above proves that the 15 names are present; the count proves that nothing else was
  // written.
  EXPECT_EQ(encoded.size(), 15u);
  EXPECT_EQ(decodeJson<Intent>(encoded), intent);

  // Empties both optional sections and the list, which behave differently: the sections vanish
  // from the JSON, while the environment stays as an empty array.
  auto bare = intent;
  bare.releaseTask.reset();
  bare.database.reset();
  bare.environment.clear();
  Json minimal = encodeJson(bare);
  EXPECT_FALSE(minimal.contains("release_task"));
  EXPECT_FALSE(minimal.contains("database"));
  EXPECT_EQ(minimal["environment"], Json::array());
  EXPECT_EQ(decodeJson<Intent>(minimal), bare);

  // Input may carry null for an optional section, or a key this code does not know. Both decode to
  // the same intent, and encoding it again gives the minimal form without them.
  Json nulls = minimal;
  nulls["release_task"] = nullptr;
  nulls["database"] = nullptr;
  nulls["added_later"] = "ignored";
  EXPECT_EQ(decodeJson<Intent>(nulls), bare);
  EXPECT_EQ(encodeJson(decodeJson<Intent>(nulls)), minimal);

  // The environment is required even when it is empty, so a document without it is refused rather
  // than read as having no entries.
  Json withoutEnvironment = minimal;
  withoutEnvironment.erase("environment");
  EXPECT_THROW(decodeJson<Intent>(withoutEnvironment), JsonDecodeError);
  // Null stands for absence only in optional sections; in a required field it is an error.
  Json nullName = minimal;
  nullName["display_name"] = nullptr;
  EXPECT_THROW(decodeJson<Intent>(nullName), JsonDecodeError);
}

TEST(RuntimeCLIProjectDeploymentIntentV1, DecodingValidatesEntriesButNotTheIntent) {
  Json encoded = encodeJson(validIntent());
  // Upper-case digits are not a valid project key, but decoding lets them through and only the
  // later validation reports them. Code that decodes an intent must therefore call `validate`
  // itself.
  encoded["project_key"] = std::string(64, 'F');
  const auto decoded = decodeJson<Intent>(encoded);
  EXPECT_EQ(failingField(decoded), "cli_resume.project_key");

  // Entry 0 is the literal NPM_TOKEN, which cannot do without its version. The bad project key is
  // still in place, yet the entry's field is reported, because decoding checks entries and not the
  // intent.
  encoded["environment"][0].erase("literal_version");
  try {
    decodeJson<Intent>(encoded);
    ADD_FAILURE() << "decoded an invalid entry";
  } catch (const RuntimePlanValidationError& error) {
    EXPECT_EQ(error.field(), "cli_resume.environment.literal_version");
  }

  // The same split on the way out: encoding the intent encodes its entries, and an invalid entry
  // stops it.
  auto unencodable = validIntent();
  unencodable.environment[0].literalVersion.reset();
  EXPECT_THROW(encodeJson(unencodable), RuntimePlanValidationError);
}

}  // namespace
}  // namespace corvel
