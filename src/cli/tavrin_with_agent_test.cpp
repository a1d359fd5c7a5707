// The signed tool from the build's bundle against the real agent from the same bundle: the agent
// lets the tool in and answers it; until the desktop has set the tool up, the tool says so.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/testing/cli_test_support.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using corvel::Json;

class TavrinWithAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(TAVRIN_BUNDLED_TOOL) || !fs::exists(TAVRIN_BUNDLED_AGENT)) {
      GTEST_SKIP() << "the build assembles no signed bundle";
    }
    agent_ = std::make_unique<testing::BackgroundProgram>(
        TAVRIN_BUNDLED_AGENT, std::vector<std::string>{}, home_.environment());
    ASSERT_TRUE(agent_->waitForStandardError("runtime-agent/lifecycle] serving"))
        << agent_->standardError();
  }

  testing::ProgramRun run(const fs::path& tool, std::vector<std::string> arguments) {
    return testing::runProgram(tool, arguments, home_.environment());
  }

  testing::PrivateHome home_;
  std::unique_ptr<testing::BackgroundProgram> agent_;
};

TEST_F(TavrinWithAgent, TheAgentAnswersTheSignedToolWithWhatItCanProvide) {
  // The status needs no link and no authorisation: command-line access is simply not enabled.
  const testing::ProgramRun status = run(TAVRIN_BUNDLED_TOOL, {"status"});
  EXPECT_EQ(status.exitCode, 0) << status.standardOutput << status.standardError;
  EXPECT_EQ(status.envelope()["data"]["cli_enabled"], false);
  // The tool reads that status first and asks for the desktop's setup.
  for (const char* command : {"whoami", "doctor", "capabilities"}) {
    SCOPED_TRACE(command);
    const testing::ProgramRun result = run(TAVRIN_BUNDLED_TOOL, {command});
    EXPECT_EQ(result.exitCode, 3) << result.standardOutput << result.standardError;
    const Json error = result.envelope()["error"];
    EXPECT_EQ(error["code"], "cli_setup_required") << result.standardOutput;
    EXPECT_EQ(error["message"], "The Tavrin CLI is not ready for this profile.");
  }
}

TEST_F(TavrinWithAgent, TheAgentRefusesAnUnsignedTool) {
  const testing::ProgramRun result = run(TAVRIN_PROGRAM, {"status"});
  EXPECT_EQ(result.exitCode, 6);
  EXPECT_EQ(result.envelope()["error"]["code"], "operation_failed");
  EXPECT_EQ(result.envelope()["error"]["message"],
            "Tavrin could not use a connection to com.fennbrook.corvel.runtime-agent.v2.cli.");
}

}  // namespace
}  // namespace tavrin
