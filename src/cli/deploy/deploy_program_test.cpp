// The built tool's deploy command as a subprocess: what it refuses before anything reaches the
// agent or the backend, its exit codes and envelopes, and the inspect event it writes first.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "cli/testing/cli_test_support.h"

namespace tavrin {
namespace {

using corvel::Json;
using testing::ProgramRun;

// Every test gets its own private home and a small Node project in a folder named hello, and runs
// the real executable as a child process with the environment that home_ supplies. No manifest
// exists until a test writes one.
class DeployProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = projects_.path() / "hello";
    std::filesystem::create_directories(folder_);
    std::ofstream(folder_ / "server.js") << "require('http').createServer().listen(3000)\n";
  }

  // Puts the subcommand in front of the given words. The list is taken by value, so the caller's
  // words stay as they were.
  ProgramRun deploy(std::vector<std::string> words, const std::string& input = {}) {
    words.insert(words.begin(), "deploy");
    return testing::runProgram(TAVRIN_PROGRAM, words, home_.environment(), input);
  }

  // Opening the file truncates it, so each call replaces the previous manifest. The temporary
  // stream closes at the end of the statement, which puts the text on disk before the tool is
  // started.
  void manifest(const std::string& text) { std::ofstream(folder_ / "tavrin.yaml") << text; }

  testing::PrivateHome home_;
  testing::TemporaryDirectory projects_;
  std::filesystem::path folder_;
};

// The code is written with underscores here; the test converts it to the dotted form before
// comparing. An empty word list means the bare deploy command.
struct Refusal {
  std::vector<std::string> words;
  std::string code;
  std::string message;
  int exitCode;
};

TEST_F(DeployProgram, RefusesBadInputBeforeAnyCall) {
  // A placeholder; the loop below swaps each word equal to it for the real project path.
  const std::string f = "FOLDER";
  // Numeric cases sit just outside their limits: port 1023, 127 MiB, 0.09 CPU, names of 1 and 121
  // bytes. The case with both a short name and a bad address expects the address error, which
  // fixes the order of those two checks. The value postgresql gets the unavailable refusal with
  // exit code 5, not the engine error, so it counts as a known engine.
  const std::vector<Refusal> cases = {
      {{}, "invalid_command", "Unknown or incomplete Tavrin command.", 2},
      {{f, f}, "invalid_command", "Unknown or incomplete Tavrin command.", 2},
      {{f, "--env", "A", "--env", "A"}, "invalid_input",
       "Every --env name must be unique and use letters, numbers, or underscores.", 2},
      {{f, "--env", "1A"}, "invalid_input",
       "Every --env name must be unique and use letters, numbers, or underscores.", 2},
      {{f, "--env", "PATH"}, "invalid_input", "--env PATH is a name that Tavrin reserves.", 2},
      {{f, "--env", "tavrin_x"}, "invalid_input", "--env tavrin_x is a name that Tavrin reserves.",
       2},
      {{f, "--name", "x"}, "invalid_input", "App name must contain 2 to 120 UTF-8 bytes.", 2},
      {{f, "--name", std::string(121, 'n')}, "invalid_input",
       "App name must contain 2 to 120 UTF-8 bytes.", 2},
      {{f, "--name", "x", "--address", "-a"}, "invalid_input",
       "--address requires 2\u201340 letters, numbers or single hyphens, such as maplefield.", 2},
      {{f, "--port", "1023"}, "invalid_input", "app.port must be between 1024 and 65535.", 2},
      {{f, "--port", "x"}, "invalid_input", "--port must be an integer.", 2},
      {{f, "--ram", "127"}, "invalid_input",
       "app.resources.memory must be between 128 and 65536 MiB.", 2},
      {{f, "--cpu", "0.09"}, "invalid_input", "app.resources.cpu must be between 0.1 and 16.", 2},
      {{f, "--privacy", "people"}, "invalid_input",
       "--privacy must be private, public, or password.", 2},
      {{f, "--privacy", "public"}, "public_confirmation_required",
       "Public access allows anyone with the URL to open this app.", 2},
      {{f, "--privacy", "password"}, "secure_password_output_required",
       "Password access may generate a new password that is shown only once.", 2},
      {{f, "--privacy", "password", "--password-fd", "2"}, "invalid_input",
       "--password-fd must be an open file descriptor numbered 3 or higher.", 2},
      {{f, "--privacy", "password", "--password-fd", "x"}, "invalid_input",
       "--password-fd must be an open file descriptor numbered 3 or higher.", 2},
      {{f, "--password-fd", "3"}, "invalid_input",
       "--password-fd requires app.privacy.mode: password in tavrin.yaml.", 2},
      {{f, "--database", "mysql"}, "invalid_input",
       "Managed databases must use postgres or sqlite.", 2},
      {{f, "--database", "sqlite"}, "database_unavailable",
       "This build of Tavrin has no managed databases yet; deploy without --database and "
       "without a database section in tavrin.yaml.",
       5},
      {{f, "--database", "postgresql"}, "database_unavailable",
       "This build of Tavrin has no managed databases yet; deploy without --database and "
       "without a database section in tavrin.yaml.",
       5},
      {{f, "--unknown"}, "invalid_input", "Unknown option: --unknown", 2},
  };
  // Iterates over copies, because the placeholder is replaced in place and the table is const.
  for (auto refusal : cases) {
    for (auto& word : refusal.words) {
      if (word == "FOLDER") word = folder_.string();
    }
    const ProgramRun run = deploy(refusal.words);
    // Labels failures with the last word, for example 1023; the empty list has no last word and
    // needs its own label.
    SCOPED_TRACE(refusal.words.empty() ? std::string("no words") : refusal.words.back());
    EXPECT_EQ(run.exitCode, refusal.exitCode) << run.standardOutput << run.standardError;
    const Json envelope = run.envelope();
    EXPECT_EQ(envelope["status"], "failed");
    EXPECT_EQ(envelope["command"], "deploy");
    // The deploy envelope reports the dotted semantic code of the error.
    std::string dotted = refusal.code;
    // For example, public_confirmation_required becomes public.confirmation.required.
    std::replace(dotted.begin(), dotted.end(), '_', '.');
    EXPECT_EQ(envelope["error"]["code"], dotted);
    EXPECT_EQ(envelope["error"]["message"], refusal.message);
  }
}

TEST_F(DeployProgram, AMissingFolderOrABadManifestIsNamed) {
  // The path runs through a folder "none" that does not exist and back out again. The message is
  // expected to name hello/nope, so the path must be normalised before it is reported.
  const ProgramRun missing = deploy({(folder_ / "none" / "..").string() + "/nope"});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(missing.envelope()["error"]["message"],
            "Project folder not found: " + (folder_ / "nope").string());

  // The version is accepted elsewhere in these tests; the unknown key under app is what makes this
  // manifest invalid.
  manifest("version: 2\napp:\n  bogus: 1\n");
  const ProgramRun invalid = deploy({folder_.string()});
  EXPECT_EQ(invalid.exitCode, 2);
  const Json envelope = invalid.envelope();
  EXPECT_EQ(envelope["error"]["code"], "manifest.invalid");
  // The failure carries the inspect phase, so the manifest is read after that phase has begun.
  EXPECT_EQ(envelope["phase"], "inspect");

  // One second over the limit, as 1h is 3600s. The rest of the release section is filled in so
  // that the timeout is the part complained about.
  manifest("version: 2\nrelease:\n  strategy: command\n  command: [\"node\", \"m.js\"]\n"
           "  timeout: 3601s\n");
  EXPECT_EQ(deploy({folder_.string()}).envelope()["error"]["message"],
            "release.timeout must be between 1s and 1h.");
}

TEST_F(DeployProgram, StreamJsonStartsTheInspectPhaseFirst) {
  // Asking for a database gives a predictable refusal once inspection has started, so the output
  // holds the phase event first and the failure second.
  const ProgramRun run = deploy({folder_.string(), "--stream-json", "--database", "sqlite"});
  EXPECT_EQ(run.exitCode, 5);
  std::istringstream lines(run.standardOutput);
  std::string first;
  std::string second;
  std::getline(lines, first);
  std::getline(lines, second);
  const Json started = Json::parse(first);
  EXPECT_EQ(started["event"], "phase_started");
  EXPECT_EQ(started["phase"], "inspect");
  EXPECT_EQ(started["message"], "Inspecting project and validating this Mac");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(started["operation_id"].get<std::string>().rfind("deploy-", 0), 0u);
  // The prefix takes 7 characters, which leaves 40 for the part after it.
  EXPECT_EQ(started["operation_id"].get<std::string>().size(), 47u);
  EXPECT_EQ(Json::parse(second)["error"]["code"], "database.unavailable");
  // Refused before the phase starts: no event.
  const ProgramRun early = deploy({"--stream-json"});
  EXPECT_EQ(early.standardOutput.find("phase_started"), std::string::npos);
}

TEST_F(DeployProgram, AManifestDatabaseSectionIsValidatedThenRefused) {
  // Ends with a complete top-level section and a newline, so a database section can be appended as
  // a further top-level key.
  const std::string base =
      "version: 2\napp:\n  health:\n    path: /healthz\nrelease:\n  strategy: none\n";
  // The error must mention the version key instead of the missing database support, which shows
  // that the section is validated before the general refusal.
  manifest(base + "database:\n  name: main\n  engine: postgres\n  version: \"16\"\n");
  const Json old = deploy({folder_.string()}).envelope();
  EXPECT_NE(old["error"]["message"].get<std::string>().find("version"), std::string::npos);
  // A well-formed section gets as far as the refusal and ends with the same code and exit code as
  // the --database option.
  manifest(base + "database:\n  name: main\n  engine: postgres\n  variable: DB_URL\n");
  const ProgramRun refused = deploy({folder_.string()});
  EXPECT_EQ(refused.exitCode, 5);
  EXPECT_EQ(refused.envelope()["error"]["code"], "database.unavailable");
}

}  // namespace
}  // namespace tavrin
