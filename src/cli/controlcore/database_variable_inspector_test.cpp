/*
 * Writes small projects into a temporary folder, runs the inspector on them and compares the
 * complete result, so an unwanted record fails a test as surely as a missing one. The cases cover
 * the kinds of access that are recognised, which place is kept for a name, what is passed over,
 * the limits on size and number, and line counting. Two tests at the end need no files.
 */
#include "cli/controlcore/database_variable_inspector.h"

#include <gtest/gtest.h>

#include <fstream>

#include "cli/testing/cli_test_support.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
namespace Inspector = CLIProjectDatabaseVariableInspector;

// The framework builds a new fixture for each test, so each starts with a folder of its own.
class InspectorTest : public ::testing::Test {
 protected:
  void write(const fs::path& relative, const std::string& text) {
    const fs::path path = root() / relative;
    fs::create_directories(path.parent_path());
    // Binary mode keeps "\r\n" as written. The stream is a temporary and closes at the end of the
    // statement, so the file is complete before the inspector reads it.
    std::ofstream(path, std::ios::binary) << text;
  }
  fs::path root() const { return directory_.path(); }
  std::vector<CLIProjectDatabaseVariable> inspect() const { return Inspector::inspect(root()); }

  testing::TemporaryDirectory directory_{"tvdb"};
};

TEST_F(InspectorTest, FindsConnectionVariablesOncePerNameSortedWithTheFirstPlace) {
  write(".env.example", "PORT=3000\nREDIS_URL=redis://x\nDATABASE_URL=postgres://x\n");
  write(".env", "DATABASE_URL=x\n");
  write(".env.local", "DB_URL=x\n");
  // The example names are compared with case, so this counts as an ordinary .env file and is not
  // read.
  write(".env.EXAMPLE", "POSTGRES_URL=x\n");
  write("web/b.ts", "// a\nconst a = process.env.DATABASE_URL;\n");
  write("api/a.py", std::string(39, '\n') + "url = os.getenv('DATABASE_URL')\n");
  write("api/z.py", "x = os.environ.get(\"DB_CONNECTION_URL\")\ny = os.getenv('REDIS_URL')\n");
  write("src/main.rs", "let a = std::env::var(\"POSTGRES_PRIVATE_DSN\");\n");
  write("cmd/main.go", "os.Getenv(\"MY_DB_URL\")\n");
  write("app.rb", "ENV['PG_URL']\nENV.fetch(\"POSTGRES_URL\")\n");
  // Covers three things: the upper-case extension is accepted, the lower-case name is kept apart
  // from DATABASE_URL, and the NEXT_PUBLIC_ name is left out.
  write("front/App.JS", "process.env['database_url']; process.env.NEXT_PUBLIC_DATABASE_URL\n");
  write("lib/c.php", "getenv('DB_URL');\n");
  write("x.ts", "a\nb\nc\nprocess.env.DB_URL\nprocess.env.DB_URL\n");
  // Sorted by bytes, which puts the lower-case name last.
  const std::vector<CLIProjectDatabaseVariable> expected = {
      {"DATABASE_URL", ".env.example", 3}, {"DB_CONNECTION_URL", "api/z.py", 1},
      {"DB_URL", "lib/c.php", 1},          {"POSTGRES_PRIVATE_DSN", "src/main.rs", 1},
      {"POSTGRES_URL", "app.rb", 2},       {"database_url", "front/App.JS", 1},
  };
  EXPECT_EQ(inspect(), expected);
}

TEST_F(InspectorTest, ThePlaceKeptIsTheSmallestFileThenTheSmallestLine) {
  write("web/b.ts", "x\nprocess.env.DATABASE_URL\n");
  write("api/a.py", std::string(39, '\n') + "os.getenv('DATABASE_URL')\n");
  write("api/b.py", "\n\n\n\n\n\nos.getenv('POSTGRES_URL')\nx\n\nos.getenv('POSTGRES_URL')\n");
  const std::vector<CLIProjectDatabaseVariable> expected = {
      {"DATABASE_URL", "api/a.py", 40},
      {"POSTGRES_URL", "api/b.py", 7},
  };
  EXPECT_EQ(inspect(), expected);
}

TEST_F(InspectorTest, PassesOverWhatItMustNotRead) {
  write("node_modules/pkg/index.js", "process.env.DATABASE_URL\n");
  write("deep/.git/hooks/x.js", "process.env.DATABASE_URL\n");
  write("vendor/a.rb", "ENV['DATABASE_URL']\n");
  // \xC3 opens a two-byte character and \x28 cannot continue it, so the file is dropped although
  // the name stands before the bad bytes.
  write("bad.js", "process.env.DATABASE_URL \xC3\x28\n");
  write("notes.txt", "process.env.DATABASE_URL\n");
  write("Build/ok.js", "process.env.POSTGRES_URL\n");
  // DB_URL exists only outside the root, reachable through a linked file and a linked folder. It
  // would show up in the result if either were followed.
  testing::TemporaryDirectory outside{"tvout"};
  std::ofstream(outside.path() / "linked.js") << "process.env.DB_URL\n";
  fs::create_symlink(outside.path() / "linked.js", root() / "link.js");
  fs::create_directory_symlink(outside.path(), root() / "linkdir");
  const std::vector<CLIProjectDatabaseVariable> expected = {{"POSTGRES_URL", "Build/ok.js", 1}};
  EXPECT_EQ(inspect(), expected);
}

TEST_F(InspectorTest, KeepsItsSizeLimits) {
  std::string exact = "process.env.DATABASE_URL\n";
  // Padded to exactly 1 MiB, which is still read; the other file is one byte longer and is not.
  exact.resize(1024 * 1024, ' ');
  write("exact.js", exact);
  std::string over = "process.env.POSTGRES_URL\n";
  over.resize(1024 * 1024 + 1, ' ');
  write("over.js", over);
  const auto found = inspect();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "DATABASE_URL");
}

TEST_F(InspectorTest, ReadsAtMostTwoThousandFiles) {
  for (int i = 0; i < 2500; ++i) {
    write("f" + std::to_string(i) + ".js", "process.env.DB_" + std::to_string(i) + "_URL\n");
  }
  // Every file holds a different name, so the number of records equals the number of files read.
  // Which 2000 they are depends on directory order, so only the count is checked.
  EXPECT_EQ(inspect().size(), 2000u);
}

TEST_F(InspectorTest, CountsLinesFromTheStartOfTheMatchAlsoWithCarriageReturns) {
  write("a.js", "1\r\n2\r\n3\r\n4\r\nconst u = process.env.DATABASE_URL\r\n");
  write(".env.sample", "# x\n\n   DB_DSN = y\n");
  const std::vector<CLIProjectDatabaseVariable> expected = {{"DATABASE_URL", "a.js", 5},
                                                            {"DB_DSN", ".env.sample", 2}};
  EXPECT_EQ(inspect(), expected);
}

TEST(CLIProjectDatabaseVariableInspector, DecidesWhichNamesAreConnectionAddresses) {
  const struct {
    const char* name;
    bool counts;
  } cases[] = {
      {"DATABASE_URL", true},
      {"database_url", true},
      {"DB_URL", true},
      {"DBURL", true},
      {"POSTGRES_DSN", true},
      {"MY_DATABASE_URL_RO", true},
      {"POSTGRES_PRIVATE_URL", true},
      {"DB_READ_DSN", true},
      {"NEXT_PUBLIC_DB_URL", false},
      {"VITE_DATABASE_URL", false},
      {"PUBLIC_DATABASE_URL", false},
      {"REDIS_URL", false},
      {"PG_URL", false},
      {"MY_DB_URL", false},
      {"DATABASE_HOST", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Inspector::isConnectionURLName(c.name), c.counts);
  }
}

TEST(CLIProjectDatabaseVariableInspector, GivesNothingForAFolderThatIsNotThere) {
  // The root cannot be resolved, and that gives an empty result instead of an exception.
  EXPECT_TRUE(Inspector::inspect("/nonexistent/folder").empty());
}

}  // namespace
}  // namespace tavrin
