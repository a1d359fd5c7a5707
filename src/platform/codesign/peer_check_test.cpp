// The peer check end to end: a signed agent stand-in serves both services over real sockets,
// each behind the code-signature policy of its own clients, and real client processes, signed
// or not, by this team or another, of this user or another, try to get in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/bundle_signer.h"
#include "platform/codesign/codesign_test_support.h"
#include "platform/codesign/signing_key.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;
using codesign::SigningKey;
using codesign::testing::ChildProcess;
using codesign::testing::SpawnOptions;
using codesign::testing::TempDir;

constexpr std::string_view kAgentPath =
    "Contents/Library/LaunchServices/com.fennbrook.corvel.runtime-agent";
constexpr std::string_view kCliPath = "Contents/Helpers/tavrin";
constexpr std::string_view kDesktopPath = "Contents/MacOS/corvel-desktop";
constexpr std::string_view kUnlistedPath = "Contents/Helpers/unlisted";

fs::path peerCheckProgram() { return CORVEL_CODESIGN_PEER_CHECK_CHILD; }

// The program's exit status, in words (see peer_check_child.cpp).
std::string outcomeOf(std::optional<int> exit) {
  if (!exit) return "still running at the deadline";
  switch (*exit) {
    case 0:
      return "let in";
    case 3:
      return "refused";
    case 4:
      return "interrupted";
    case 5:
      return "failed";
    case 6:
      return "not set up";
  }
  return "exit " + std::to_string(*exit);
}

// Copies of the program: an agent signed by the test key, its clients signed by the same key
// (and one copy left out of the manifest), and a command-line client signed by another key.
struct PeerCheckWorld {
  TempDir dir;
  SigningKey key = SigningKey::generate();
  SigningKey otherKey = SigningKey::generate();
  fs::path agent = dir.path() / "Agent.app";
  fs::path corvel = dir.path() / "Corvel.app";
  fs::path other = dir.path() / "Other.app";

  PeerCheckWorld() {
    codesign::installExecutable(peerCheckProgram(), agent, std::string(kAgentPath));
    codesign::signBundle(agent, key,
                         {{std::string(kAgentPath), "com.fennbrook.corvel.runtime-agent"}});
    std::vector<codesign::BundleExecutable> clients = {
        {std::string(kCliPath), "com.fennbrook.corvel.cli"},
        {std::string(kDesktopPath), "com.fennbrook.corvel"}};
    for (const auto& client : clients) {
      codesign::installExecutable(peerCheckProgram(), corvel, client.path);
    }
    codesign::signBundle(corvel, key, clients);
    codesign::installExecutable(peerCheckProgram(), corvel, std::string(kUnlistedPath));
    codesign::installExecutable(peerCheckProgram(), other, std::string(kCliPath));
    codesign::signBundle(other, otherKey, {{std::string(kCliPath), "com.fennbrook.corvel.cli"}});
  }

  std::string team() const { return codesign::teamIdentifierForSigningKey(key.publicKey()); }
};

class PeerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!world_) world_ = std::make_unique<PeerCheckWorld>();
    // A short private runtime directory that every child inherits: socket paths stay far below
    // the 108 bytes of an address.
    char pattern[] = "/tmp/cvpc-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
    runtimeDir_ = pattern;
    if (const char* previous = std::getenv("XDG_RUNTIME_DIR")) previousRuntimeDir_ = previous;
    ::setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
  }
  void TearDown() override {
    if (previousRuntimeDir_) {
      ::setenv("XDG_RUNTIME_DIR", previousRuntimeDir_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ignored;
    fs::remove_all(runtimeDir_, ignored);
  }
  static void TearDownTestSuite() { world_.reset(); }

  // Starts `executable` serving both services, trusting the test key, for the test key's team.
  static std::unique_ptr<ChildProcess> startAgent(const fs::path& executable) {
    auto agent = std::make_unique<ChildProcess>(
        SpawnOptions{executable,
                     {"serve", "team=" + world_->team(),
                      "key=" + codesign::testing::base64Key(world_->key.publicKey())},
                     {},
                     std::nullopt});
    EXPECT_TRUE(agent->waitForLine("ready"));
    return agent;
  }

  // Ends the agent; the line it leaves says how many calls each service's handler ran.
  static void expectServed(ChildProcess& agent, std::string_view tally) {
    agent.closeInput();
    EXPECT_TRUE(agent.waitForLine(tally)) << "expected " << tally;
    EXPECT_EQ(agent.waitForExit(), 0);
  }

  struct Attempt {
    std::string_view why;
    fs::path client;
    std::vector<std::string> arguments;  // "call cli", "connect desktop uid=65534", ...
    std::string_view outcome;
    std::string_view line;  // what a client that was let in says
  };

  static void expectOutcomes(std::span<const Attempt> attempts) {
    for (const auto& attempt : attempts) {
      SCOPED_TRACE(attempt.why);
      ChildProcess client({attempt.client, attempt.arguments, {}, std::nullopt});
      if (!attempt.line.empty()) {
        EXPECT_TRUE(client.waitForLine(attempt.line));
      }
      EXPECT_EQ(outcomeOf(client.waitForExit()), attempt.outcome);
    }
  }

  static inline std::unique_ptr<PeerCheckWorld> world_;
  fs::path runtimeDir_;
  std::optional<std::string> previousRuntimeDir_;
};

TEST_F(PeerCheckTest, SignedAgentLetsEachServiceServeOnlyItsOwnClients) {
  const PeerCheckWorld& w = *world_;
  auto agent = startAgent(w.agent / kAgentPath);
  const fs::path cli = w.corvel / kCliPath, desktop = w.corvel / kDesktopPath;
  const Attempt attempts[] = {
      {"command-line tool on its service", cli, {"call", "cli"}, "let in", "replied cli"},
      {"command-line tool on the desktop service", cli, {"call", "desktop"}, "refused", ""},
      {"desktop application on its service",
       desktop,
       {"call", "desktop"},
       "let in",
       "replied desktop"},
      {"desktop application on the command-line service", desktop, {"call", "cli"}, "refused", ""},
      {"copy left out of the signed manifest",
       w.corvel / kUnlistedPath,
       {"call", "cli"},
       "refused",
       ""},
      {"the build tree's unsigned program", peerCheckProgram(), {"call", "cli"}, "refused", ""},
      {"command-line tool signed by another team",
       w.other / kCliPath,
       {"call", "cli"},
       "refused",
       ""},
  };
  expectOutcomes(attempts);
  // Refused peers never reached a handler: only the two clients let in were served.
  expectServed(*agent, "served desktop=1 cli=1");
}

TEST_F(PeerCheckTest, ClientOfAnotherUserIsRefusedEvenWhenItReachesTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  auto agent = startAgent(world_->agent / kAgentPath);
  const fs::path cli = world_->corvel / kCliPath;
  const Attempt attempts[] = {
      {"same program as this user", cli, {"connect", "cli"}, "let in", "hello"},
      {"same program as uid 65534", cli, {"connect", "cli", "uid=65534"}, "refused", ""},
  };
  expectOutcomes(attempts);
  expectServed(*agent, "served desktop=0 cli=0");
}

TEST_F(PeerCheckTest, UnsignedAgentRefusesEveryPeer) {
  auto agent = startAgent(peerCheckProgram());
  const fs::path cli = world_->corvel / kCliPath, desktop = world_->corvel / kDesktopPath;
  // A bare connection tells a refusal (connected, then closed unanswered) from an agent that is
  // not there at all (the connect fails).
  const Attempt attempts[] = {
      {"command-line tool on its service", cli, {"call", "cli"}, "refused", ""},
      {"desktop application on its service", desktop, {"call", "desktop"}, "refused", ""},
      {"bare connection of the command-line tool", cli, {"connect", "cli"}, "refused", ""},
      {"bare connection of the desktop application",
       desktop,
       {"connect", "desktop"},
       "refused",
       ""},
  };
  expectOutcomes(attempts);
  expectServed(*agent, "served desktop=0 cli=0");
}

}  // namespace
}  // namespace corvel
