/*
 * Tests the manifest in two layers: decode on text held in strings, then loadIfPresent on real
 * entries in a temporary folder. The first layer pins every listed message with its line, the
 * defaults and one complete manifest. The second covers what only the file system can show:
 * absence, links, special files, the size bound and the encoding. Small helpers wrap a fragment in
 * the least text that is otherwise valid, so that one mistake decides the result.
 */
#include "cli/controlcore/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "cli/testing/cli_test_support.h"
#include "shared/foundation/system_error.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Meets the two conditions a database puts on the rest of the file, a release section and a health
// path other than /. What a case then gets is decided by its database section alone.
constexpr const char* kDatabaseBase =
    "version: 2\n"
    "app:\n"
    "  health:\n"
    "    path: /healthz\n"
    "release:\n"
    "  strategy: none\n";

// `database` holds the body of the section and must bring its own indentation of two spaces.
std::string withDatabase(std::string_view database) {
  return std::string(kDatabaseBase) + "database:\n" + std::string(database);
}

std::string appWith(std::string_view body) { return "version: 2\napp:\n" + std::string(body); }

// Compares messages and lines exactly, so a change of wording or of the order of checks in decode
// shows up here.
TEST(TavrinManifest, RefusesEveryBrokenRuleWithItsExactMessage) {
  // Builds 65 arguments of one byte each, so the count is one over the limit while the total size
  // stays far below its own.
  const std::string commandOf65 = [] {
    std::string out = "[";
    for (int i = 0; i < 65; ++i) out += i ? ", a" : "a";
    return appWith("  start:\n    command: " + out + "]\n");
  }();
  // Two arguments of 16384 and 16385 bytes make 32769, one byte over the total allowed, with a
  // count that is fine.
  const std::string commandOf32769Bytes =
      appWith("  start:\n    command: [" + std::string(16384, 'a') + ", " +
              std::string(16385, 'b') + "]\n");
  // The names p0 to p25 and t0 to t24 are all distinct, so the check for duplicates passes and the
  // limit on the sum, 26 + 25 = 51, is what refuses the text.
  const std::string fiftyOne = [] {
    std::string out = appWith("  privacy:\n    mode: people\n    people: [");
    for (int i = 0; i < 26; ++i) out += (i ? ", p" : "p") + std::to_string(i);
    out += "]\n    teams: [";
    for (int i = 0; i < 25; ++i) out += (i ? ", t" : "t") + std::to_string(i);
    return out + "]\n";
  }();
  // `line` is set for values of the wrong kind, which know their node, and empty for broken rules
  // and for missing or unknown fields. Some rows fix an order: the one with B-B and A expects the
  // complaint about A although B-B is written first and is invalid, because entries are visited in
  // byte order. The zero delay expects the duration message, not the one about bounds, since
  // parsing refuses it first.
  const struct {
    std::string text;
    std::optional<std::int64_t> line;
    std::string message;
  } cases[] = {
      {"version: 1\n", std::nullopt,
       "Only tavrin.yaml version 2 is supported; replace the pre-release version 1 manifest."},
      {"version: 2.0\n", 1, "version must be an integer."},
      {"app: web\n", std::nullopt, "Missing required field: version."},
      {"- a\n", 1, "document must be a mapping."},
      {"version: 2\napp: web\n", 2, "app must be a mapping."},
      {appWith("  helth: x\n"), std::nullopt, "Unknown field: helth."},
      {"version: 2\nextra: 1\n", std::nullopt, "Unknown field: extra."},
      {appWith("  port: 1023\n"), std::nullopt, "app.port must be between 1024 and 65535."},
      {appWith("  port: 65536\n"), std::nullopt, "app.port must be between 1024 and 65535."},
      {appWith("  port: http\n"), 3, "app.port must be an integer."},
      {appWith("  name:\n    a: b\n"), 4, "app.name must be a value."},
      {commandOf65, std::nullopt,
       "app.start.command must contain 1 to 64 bounded exact arguments without control "
       "characters."},
      {appWith("  start:\n    command: [a, '']\n"), std::nullopt,
       "app.start.command must contain 1 to 64 bounded exact arguments without control "
       "characters."},
      {appWith("  start:\n    command: [\"a\\u0007\"]\n"), std::nullopt,
       "app.start.command must contain 1 to 64 bounded exact arguments without control "
       "characters."},
      {commandOf32769Bytes, std::nullopt,
       "app.start.command must contain 1 to 64 bounded exact arguments without control "
       "characters."},
      {appWith("  start:\n    command: []\n"), std::nullopt,
       "app.start.command must contain 1 to 64 bounded exact arguments without control "
       "characters."},
      {appWith("  start:\n    command: npm\n"), 4, "app.start.command must be a list."},
      {appWith("  health:\n    interval: 2s\n"), std::nullopt, "Missing required field: path."},
      {appWith("  health:\n    path: /x?y\n"), std::nullopt,
       "app.health.path must be an absolute HTTP path without a query or fragment."},
      {appWith("  health:\n    path: x\n"), std::nullopt,
       "app.health.path must be an absolute HTTP path without a query or fragment."},
      {appWith("  health:\n    path: /\n    interval: 6m\n"), std::nullopt,
       "app.health timing or failure_threshold is outside the supported bounds."},
      {appWith("  health:\n    path: /\n    interval: 2s\n    timeout: 3s\n"), std::nullopt,
       "app.health timing or failure_threshold is outside the supported bounds."},
      {appWith("  health:\n    path: /\n    failure_threshold: 101\n"), std::nullopt,
       "app.health timing or failure_threshold is outside the supported bounds."},
      {appWith("  health:\n    path: /\n    initial_delay: 0s\n"), std::nullopt,
       "Duration must use s, m, or h, for example 10m."},
      {appWith("  health:\n    path: /\n    interval: 05s\n"), std::nullopt,
       "Duration must use s, m, or h, for example 10m."},
      {appWith("  health:\n    path: /\n    interval: 99999999999999999999h\n"), std::nullopt,
       "Duration must use s, m, or h, for example 10m."},
      {appWith("  health:\n    path: /\n    success_status: 99-399\n"), std::nullopt,
       "app.health.success_status must be an HTTP range such as 200-399."},
      {appWith("  health:\n    path: /\n    success_status: 200-600\n"), std::nullopt,
       "app.health.success_status must be an HTTP range such as 200-399."},
      {appWith("  health:\n    path: /\n    success_status: 400-200\n"), std::nullopt,
       "app.health.success_status must be an HTTP range such as 200-399."},
      {appWith("  health:\n    path: /\n    success_status: 200\n"), std::nullopt,
       "app.health.success_status must be an HTTP range such as 200-399."},
      {appWith("  health:\n    path: /\n    success_status: 200-300-400\n"), std::nullopt,
       "app.health.success_status must be an HTTP range such as 200-399."},
      {appWith("  resources:\n    memory: 512mb\n"), std::nullopt,
       "Memory must use MiB or GiB, for example 512MiB."},
      {appWith("  resources:\n    memory: 1.5GiB\n"), std::nullopt,
       "Memory must use MiB or GiB, for example 512MiB."},
      {appWith("  resources:\n    cpu: lots\n"), 4, "app.resources.cpu must be a number."},
      {appWith("  privacy:\n    mode: people\n"), std::nullopt,
       "People privacy requires at least one person or team."},
      {appWith("  privacy:\n    mode: public\n    people: [a@x.test]\n"), std::nullopt,
       "Privacy people and teams require mode: people."},
      {appWith("  privacy:\n    people: [a@x.test]\n"), std::nullopt,
       "Privacy people and teams require mode: people."},
      {appWith("  privacy:\n    mode: people\n    people: [a, a]\n"), std::nullopt,
       "Privacy people and teams must not contain duplicates."},
      {appWith("  privacy:\n    mode: everyone\n"), std::nullopt,
       "app.privacy.mode must be private, people, password, workspace, or public."},
      {fiftyOne, std::nullopt, "Privacy may select at most 50 people and teams."},
      {withDatabase("  name: db\n  engine: postgres\n  version: 16\n"), std::nullopt,
       "Managed PostgreSQL currently supports version 17."},
      {withDatabase("  name: db\n  engine: sqlite\n  version: 3\n"), std::nullopt,
       "Managed SQLite does not accept a version."},
      {withDatabase("  name: db\n  engine: mysql\n"), std::nullopt,
       "database.engine must be postgres or sqlite."},
      {withDatabase("  name: db\n  engine: postgres\n  access: admin\n"), std::nullopt,
       "Managed databases currently support owner access."},
      {withDatabase("  engine: postgres\n"), std::nullopt, "Missing required field: name."},
      {"version: 2\napp:\n  health:\n    path: /h\ndatabase:\n  name: d\n  engine: sqlite\n",
       std::nullopt, "A database requires release.strategy: none or command."},
      {"version: 2\nrelease:\n  strategy: none\ndatabase:\n  name: d\n  engine: sqlite\n",
       std::nullopt, "A database requires a dedicated app.health.path other than /."},
      {"version: 2\napp:\n  health:\n    path: /\nrelease:\n  strategy: none\ndatabase:\n  name: "
       "d\n  engine: sqlite\n",
       std::nullopt, "A database requires a dedicated app.health.path other than /."},
      {"version: 2\nvariables:\n  1FOO:\n    value: x\n", std::nullopt,
       "variables contains an invalid environment name."},
      {"version: 2\nvariables:\n  FOO:\n    scope: runtime\n", std::nullopt,
       "Missing required field: value."},
      {"version: 2\nvariables:\n  FOO:\n    value: x\n    scope: all\n", std::nullopt,
       "variables.FOO.scope must be build, runtime, or both."},
      {"version: 2\nvariables:\n  FOO: x\n", 3, "variables.FOO must be a mapping."},
      {"version: 2\nsecrets:\n  TOKEN:\n    from: file\n", std::nullopt,
       "secrets.TOKEN.from must be env or stdin."},
      {"version: 2\nvariables:\n  B-B:\n    value: x\n  A:\n    value: y\n    scope: all\n",
       std::nullopt, "variables.A.scope must be build, runtime, or both."},
      {"version: 2\nrelease:\n  strategy: none\n  timeout: 5m\n", std::nullopt,
       "release.strategy none does not accept command or timeout."},
      {"version: 2\nrelease:\n  strategy: command\n", std::nullopt,
       "release.strategy command requires release.command."},
      {"version: 2\nrelease:\n  strategy: later\n", std::nullopt,
       "release.strategy must be none or command."},
  };
  for (const auto& c : cases) {
    // Prints the text of the case with a failure, as all the cases share the same assertions.
    SCOPED_TRACE(c.text);
    try {
      TavrinManifest::decode(c.text);
      // Reached only when decode did not throw; without it, a case that is wrongly accepted would
      // pass unnoticed.
      ADD_FAILURE() << "decoded";
    } catch (const TavrinManifestError& error) {
      EXPECT_EQ(error.text(), c.message);
      // Compares optionals, so a line that appears where none is expected fails as well.
      EXPECT_EQ(error.line(), c.line);
    }
  }
}

TEST(TavrinManifest, AppliesEveryDefault) {
  // The version is quoted here, which shows that the text counts and not the YAML style. The
  // comparison with a default record covers all the fields at once, including ones added later.
  const TavrinManifest minimal = TavrinManifest::decode("version: \"2\"\n");
  EXPECT_EQ(minimal, TavrinManifest{});

  const TavrinManifest health = TavrinManifest::decode(appWith("  health:\n    path: /healthz\n"));
  ASSERT_TRUE(health.app.health);
  // Writes the numbers out instead of relying on the defaults of the struct, so changing a default
  // there fails this test.
  EXPECT_EQ(*health.app.health, (TavrinManifest::App::Health{.path = "/healthz",
                                                             .initialDelaySeconds = 5,
                                                             .intervalSeconds = 2,
                                                             .timeoutSeconds = 2,
                                                             .failureThreshold = 30,
                                                             .successStatusLowerBound = 200,
                                                             .successStatusUpperBound = 399}));

  const TavrinManifest postgres =
      TavrinManifest::decode(withDatabase("  name: db\n  engine: postgres\n"));
  // The version stays empty when it is not given, even though 17 is the only one accepted.
  EXPECT_EQ(postgres.database, (TavrinManifest::Database{.name = "db",
                                                         .engine = "postgres",
                                                         .version = std::nullopt,
                                                         .variable = "DATABASE_URL",
                                                         .access = "owner"}));
  const TavrinManifest sqlite =
      TavrinManifest::decode(withDatabase("  name: db\n  engine: sqlite\n  variable: DB_FILE\n"));
  // A name that is given wins over the default of the engine, which the next check shows for the
  // same engine.
  EXPECT_EQ(sqlite.database->variable, "DB_FILE");
  EXPECT_EQ(
      TavrinManifest::decode(withDatabase("  name: db\n  engine: sqlite\n")).database->variable,
      "DATABASE_PATH");
}

TEST(TavrinManifest, ReadsAFullManifest) {
  // Sets values that differ from the defaults where it can and mixes the styles: block and flow
  // lists, plain and quoted scalars. Several values sit on a boundary, such as the interval of 5m
  // and the status range 200-200.
  const TavrinManifest manifest = TavrinManifest::decode(
      "version: 2\n"
      "app:\n"
      "  name: notes\n"
      "  port: 3000\n"
      "  start:\n"
      "    command:\n"
      "      - node\n"
      "      - \"server.js\"\n"
      "  health:\n"
      "    path: /healthz\n"
      "    initial_delay: 1m\n"
      "    interval: 5m\n"
      "    timeout: 10s\n"
      "    failure_threshold: 3\n"
      "    success_status: 200-200\n"
      "  resources:\n"
      "    memory: 2GiB\n"
      "    cpu: 0.5\n"
      "  privacy:\n"
      "    mode: people\n"
      "    people: [a@x.test]\n"
      "    teams: [a@x.test]\n"
      "database:\n"
      "  name: notes\n"
      "  engine: postgres\n"
      "  version: \"17\"\n"
      "variables:\n"
      "  _FOO:\n"
      "    value: ''\n"
      "    scope: both\n"
      "  ÉTAT:\n"
      "    value: x\n"
      "secrets:\n"
      "  TOKEN:\n"
      "    from: stdin\n"
      "    scope: build\n"
      "release:\n"
      "  strategy: command\n"
      "  command: [npm, run, migrate]\n");
  EXPECT_EQ(manifest.app.name, "notes");
  EXPECT_EQ(manifest.app.port, 3000);
  EXPECT_EQ(manifest.app.start.command, (std::vector<std::string>{"node", "server.js"}));
  // `1m` becomes 60 seconds, which shows that the unit is applied and not just dropped.
  EXPECT_EQ(manifest.app.health->initialDelaySeconds, 60);
  // 5 * 60 = 300 is the largest interval allowed, so the bound is inclusive.
  EXPECT_EQ(manifest.app.health->intervalSeconds, 300);
  EXPECT_EQ(manifest.app.health->successStatusUpperBound, 200);
  // `2GiB` is stored in MiB: 2 * 1024.
  EXPECT_EQ(manifest.app.resources.memoryMiB, 2048);
  EXPECT_EQ(manifest.app.resources.cpu, 0.5);
  // The same entry stands in people and in teams, which is no duplicate because each list is
  // checked alone.
  EXPECT_EQ(manifest.app.privacyTeams, std::vector<std::string>{"a@x.test"});
  EXPECT_EQ(manifest.database->version, "17");
  EXPECT_EQ(manifest.variables.at("_FOO").scope, TavrinManifest::ValueScope::both);
  // A variable may be empty, in contrast to an argument of a command.
  EXPECT_EQ(manifest.variables.at("_FOO").value, "");
  // The first character is a letter outside ASCII, so the rule for names is shown to go by Unicode
  // properties.
  EXPECT_TRUE(manifest.variables.contains("ÉTAT"));
  EXPECT_EQ(manifest.secrets.at("TOKEN").source, "stdin");
  EXPECT_EQ(manifest.release->strategy, TavrinManifest::Release::Strategy::command);
  // The strategy `command` does not fill in a timeout; absence reaches whoever reads the record.
  EXPECT_FALSE(manifest.release->timeoutSeconds);
  // Zero is accepted for memory, while a duration of zero is refused.
  EXPECT_EQ(
      TavrinManifest::decode(appWith("  resources:\n    memory: 0MiB\n")).app.resources.memoryMiB,
      0);
}

// Each test gets a new fixture object and with it a folder of its own, in which it puts an entry
// named tavrin.yaml.
class ManifestFileTest : public ::testing::Test {
 protected:
  void write(const std::string& content) {
    // Binary mode keeps the bytes as given, which the tests of size and encoding rely on. The
    // temporary stream is closed at the end of the statement, so the content is on file before the
    // next load.
    std::ofstream(folder_.path() / "tavrin.yaml", std::ios::binary) << content;
  }
  // Makes a valid manifest of exactly `size` bytes by padding a comment. The text before the
  // padding takes 12 bytes and the last newline one, so `size` must be at least 13.
  void writeOfSize(std::size_t size) {
    std::string content = "version: 2\n#";
    // One byte is left for the newline added below.
    content.resize(size - 1, 'x');
    write(content + "\n");
  }
  // Gives the full text of the error, including the file name in front. Only manifest errors are
  // caught; a SystemError passes through and fails the test.
  std::string refusal() {
    try {
      TavrinManifest::loadIfPresent(folder_.path());
    } catch (const TavrinManifestError& error) {
      return error.what();
    }
    // Also the result when no manifest is present, so it means only that nothing was refused.
    return "loaded";
  }

  testing::TemporaryDirectory folder_;
};

TEST_F(ManifestFileTest, IsAbsentWithoutAFileAndWithALinkToNothing) {
  EXPECT_FALSE(TavrinManifest::loadIfPresent(folder_.path()));
  // The link exists but its target does not. This has to count as absent, although the entry
  // itself can be found in the folder.
  fs::create_symlink(folder_.path() / "missing.yaml", folder_.path() / "tavrin.yaml");
  EXPECT_FALSE(TavrinManifest::loadIfPresent(folder_.path()));
}

TEST_F(ManifestFileTest, ReadsOnlyARegularFileBelowTheSizeBound) {
  // The file name comes twice: once as the prefix of the error and once in the message itself.
  constexpr const char* kRefused =
      "tavrin.yaml: tavrin.yaml must be a regular file smaller than 256 KiB.";
  // The two sizes lie on either side of the bound: 262143 is the largest that loads, and 262144 is
  // already refused.
  writeOfSize(262143);
  EXPECT_TRUE(TavrinManifest::loadIfPresent(folder_.path()));
  writeOfSize(262144);
  EXPECT_EQ(refusal(), kRefused);

  fs::remove(folder_.path() / "tavrin.yaml");
  std::ofstream(folder_.path() / "real.yaml") << "version: 2\n";
  // The target is a regular and valid manifest, so the link alone is the reason for the refusal.
  fs::create_symlink(folder_.path() / "real.yaml", folder_.path() / "tavrin.yaml");
  EXPECT_EQ(refusal(), kRefused);

  // The old entry has to go first, since a directory cannot be created under a name that is taken.
  // remove deletes the link and leaves its target.
  fs::remove(folder_.path() / "tavrin.yaml");
  fs::create_directory(folder_.path() / "tavrin.yaml");
  EXPECT_EQ(refusal(), kRefused);

  fs::remove(folder_.path() / "tavrin.yaml");
  // Asserted and not just expected: without the FIFO there would be no entry, and the check below
  // would fail for a misleading reason.
  ASSERT_EQ(::mkfifo((folder_.path() / "tavrin.yaml").c_str(), 0600), 0);
  EXPECT_EQ(refusal(), kRefused);  // without blocking on the FIFO
}

TEST_F(ManifestFileTest, RefusesTextThatIsNotUtf8AndReportsSyntaxWithTheFileName) {
  // The byte C3 opens a sequence of two bytes, but 28 is a plain parenthesis and cannot continue
  // it.
  write("version: 2\napp:\n  name: \xC3\x28\n");
  EXPECT_EQ(refusal(), "tavrin.yaml: tavrin.yaml must be valid UTF-8.");
  write("version: 2\napp:\n\tname: x\n");
  // A syntax error carries its line after the file name, here 3 for the line with the tab; the
  // encoding error above has none.
  EXPECT_EQ(refusal(), "tavrin.yaml line 3: Tabs are not allowed; use spaces.");
}

TEST_F(ManifestFileTest, PassesOnAFolderItCannotRead) {
  // A missing folder is an error, unlike a missing file in a folder that exists, so a mistyped
  // path is not taken for a project without a manifest.
  EXPECT_THROW(TavrinManifest::loadIfPresent(folder_.path() / "missing"), corvel::SystemError);
}

}  // namespace
}  // namespace tavrin
