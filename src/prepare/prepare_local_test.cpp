// The local preparation, signed at the desktop's path, against the real agent from the build's
// bundle and a devcloud of its own, in a private home: it leaves the computer enrolled with the
// command-line tool linked and authorised, so the bundle's tool answers for the account; a
// second run changes nothing; the same program unsigned is refused by the agent's peer check.
//
// Needs the signed bundles of this build and TAVRIN_TEST_DOCKER_HOST (the agent's runtime check
// needs an engine); skipped otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "cli/testing/cli_test_support.h"
#include "devcloud/testing/devcloud_process.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using corvel::Json;
using corvel::devcloud::testing::DevcloudProcess;

// The device the preparation's last line names ("... device <id> of workspace ...").
std::string deviceIn(const std::string& output) {
  const std::size_t start = output.rfind("device ");
  if (start == std::string::npos) return {};
  const std::size_t end = output.find(' ', start + 7);
  return output.substr(start + 7, end - start - 7);
}

class PrepareLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* engine = std::getenv("TAVRIN_TEST_DOCKER_HOST");
    if (!fs::exists(TAVRIN_PREPARE_PROGRAM) || !fs::exists(TAVRIN_BUNDLED_AGENT)) {
      GTEST_SKIP() << "the build signs no bundles";
    }
    if (engine == nullptr || !std::string_view(engine).starts_with("unix://")) {
      GTEST_SKIP() << "TAVRIN_TEST_DOCKER_HOST names no Docker engine";
    }
    // The agent reaches its user's engine through a socket in its runtime directory.
    fs::create_symlink(std::string(engine).substr(7), home_.runtimeDirectory() / "docker.sock");
    if (const char* catalog = std::getenv("TAVRIN_TEST_MANAGED_BUILD_CATALOG")) {
      fs::create_directories(home_.root() / "config" / "tavrin");
      fs::copy_file(catalog, home_.root() / "config" / "tavrin" / "managed-build-catalog.json");
    }
    devcloud_ = std::make_unique<DevcloudProcess>();
    startAgent();
  }

  void startAgent() {
    agent_.reset();
    agent_ = std::make_unique<testing::BackgroundProgram>(
        TAVRIN_BUNDLED_AGENT, std::vector<std::string>{}, home_.environment());
    ASSERT_TRUE(agent_->waitForStandardError("runtime-agent/lifecycle] serving"))
        << agent_->standardError();
  }

  testing::ProgramRun prepare(const fs::path& program = TAVRIN_PREPARE_PROGRAM) {
    return testing::runProgram(
        program,
        {"--backend", devcloud_->backendUrl(), "--tool", TAVRIN_BUNDLED_TOOL, "--device-name",
         "Test computer"},
        home_.environment(), {}, std::chrono::seconds(180));
  }

  // Runs the preparation to its end, restarting the agent when it asks for that, as
  // scripts/main-job does.
  testing::ProgramRun prepareFully() {
    testing::ProgramRun run = prepare();
    for (int restarts = 0; run.exitCode == 3 && restarts < 2; ++restarts) {
      startAgent();
      run = prepare();
    }
    return run;
  }

  testing::PrivateHome home_;
  std::unique_ptr<DevcloudProcess> devcloud_;
  std::unique_ptr<testing::BackgroundProgram> agent_;
};

TEST_F(PrepareLocalTest, LeavesTheToolLinkedAndAuthorizedAndChangesNothingTheSecondTime) {
  const testing::ProgramRun first = prepareFully();
  ASSERT_EQ(first.exitCode, 0) << first.standardOutput << first.standardError
                               << agent_->standardError();
  EXPECT_NE(first.standardOutput.find("enrolled this computer"), std::string::npos);
  EXPECT_NE(first.standardOutput.find("enabled the command-line tool"), std::string::npos);

  // The tool of the agent's bundle is linked into the private home and works for the account.
  const fs::path link = home_.root() / "home" / ".local" / "bin" / "tavrin";
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), fs::canonical(TAVRIN_BUNDLED_TOOL));
  const testing::ProgramRun whoami =
      testing::runProgram(link, {"whoami", "--output", "json"}, home_.environment());
  ASSERT_EQ(whoami.exitCode, 0) << whoami.standardOutput << whoami.standardError;
  EXPECT_EQ(whoami.envelope()["status"], "succeeded") << whoami.standardOutput;
  EXPECT_EQ(whoami.envelope()["data"].value("device_id", ""), deviceIn(first.standardOutput));

  // Everything is in place: nothing is made again, and the account is the same one.
  const testing::ProgramRun second = prepare();
  ASSERT_EQ(second.exitCode, 0) << second.standardOutput << second.standardError;
  for (const char* redone : {"enrolled", "enabled", "linked", "activated"}) {
    EXPECT_EQ(second.standardOutput.find(redone), std::string::npos)
        << redone << ":\n" << second.standardOutput;
  }
  const testing::ProgramRun again =
      testing::runProgram(link, {"whoami", "--output", "json"}, home_.environment());
  ASSERT_EQ(again.exitCode, 0) << again.standardOutput << again.standardError;
  for (const char* key : {"user_id", "workspace_id", "device_id", "authorization_id"}) {
    EXPECT_EQ(again.envelope()["data"][key], whoami.envelope()["data"][key]) << key;
  }
}

TEST_F(PrepareLocalTest, TheAgentRefusesTheUnsignedProgram) {
  const testing::ProgramRun refused = prepare(TAVRIN_UNSIGNED_PREPARE_PROGRAM);
  EXPECT_EQ(refused.exitCode, 1) << refused.standardOutput;
  EXPECT_NE(refused.standardError.find("asking the agent for its runtime"), std::string::npos)
      << refused.standardError;
  EXPECT_FALSE(fs::exists(home_.root() / "home" / ".local" / "bin" / "tavrin"));
}

}  // namespace
}  // namespace tavrin
