/*
 * Tests the idle sleep assertion without logind by letting this test binary play the inhibitor
 * program. The fixture puts the wanted behaviour and the path of a pid log into the environment,
 * and the children the assertion starts have to inherit both. In such a child, main sees the
 * inhibitor's arguments and runs the fake instead of the tests. The tests then count the logged
 * pids to learn how often a lock was taken, and probe them to learn which children still live.
 */
#include "platform/power/idle_sleep_assertion.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/foundation/error.h"

namespace corvel::power {
namespace {

// The test binary stands in for systemd-inhibit when CORVEL_FAKE_INHIBIT names a behaviour:
// "hold" checks its arguments, notes its pid in CORVEL_FAKE_INHIBIT_LOG and runs the command as
// systemd-inhibit does once logind grants the lock; "refuse" fails as logind's refusal does;
// "hang" waits for ever, as for a lock that is never granted.
int fakeInhibitor(std::string_view behaviour, int argc, char** argv) {
  if (behaviour == "refuse") {
    // The failure test expects this text at the end of the error's reason, without the newline and
    // with a full stop added.
    std::fputs("Failed to inhibit: Access denied\n", stderr);
    return 1;
  }
  if (behaviour == "hang") {
    // pause returns after a handled signal, so the loop is needed to keep the child waiting.
    for (;;) ::pause();
  }
  const std::string why = "--why=" + std::string(kIdleSleepAssertionName);
  const std::vector<std::string> expected = {"--what=idle", "--who=Tavrin", why, "--mode=block"};
  // Six is the least that works: the program name, the four options and the command to run at
  // argv[5].
  if (argc < 6) return 3;
  for (std::size_t index = 0; index < expected.size(); ++index) {
    if (argv[index + 1] != expected[index]) {
      std::fprintf(stderr, "unexpected argument %s\n", argv[index + 1]);
      return 3;
    }
  }
  if (const char* log = std::getenv("CORVEL_FAKE_INHIBIT_LOG")) {
    // The temporary stream closes at the end of the statement, so the line is written before exec
    // discards this program's buffers. Exec keeps the pid, so the logged number is also that of
    // the command.
    std::ofstream(log, std::ios::app) << ::getpid() << "\n";
  }
  ::execvp(argv[5], argv + 5);
  // Reached only when execvp fails, since a successful exec does not return.
  return 4;
}

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

class IdleSleepAssertionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "power-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so root_ has to be taken from pattern after this
    // call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::setenv("CORVEL_FAKE_INHIBIT_LOG", (root_ / "children").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("CORVEL_FAKE_INHIBIT");
    ::unsetenv("CORVEL_FAKE_INHIBIT_LOG");
    std::filesystem::remove_all(root_);
  }

  // Pids in the order the children started. Without a log file the first read fails and the list
  // is empty.
  std::vector<pid_t> children() const {
    std::vector<pid_t> pids;
    std::ifstream log(root_ / "children");
    for (pid_t pid = 0; log >> pid;) pids.push_back(pid);
    return pids;
  }

  // Also sets the behaviour for the whole process, so the latest call decides what later children
  // do. The 300 ms limit appears in the message expected for "hang".
  static IdleSleepAssertionOptions fake(std::string_view behaviour) {
    ::setenv("CORVEL_FAKE_INHIBIT", std::string(behaviour).c_str(), 1);
    return {.inhibitExecutable = selfPath(),
            .logindAvailable = true,
            .lockTimeout = std::chrono::milliseconds(300)};
  }

  std::filesystem::path root_;
};

// Signal 0 only asks whether the pid exists. A dead child that nobody has waited for still exists,
// so false here also shows that it was reaped.
bool running(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST_F(IdleSleepAssertionTest, WithoutLogindItIsHeldAsStateOnlyAndIdempotent) {
  // The path does not exist, so trying to start a child would make acquire fail, as the failure
  // test's last case shows.
  IdleSleepAssertion assertion(
      {.inhibitExecutable = "/nonexistent/systemd-inhibit", .logindAvailable = false});
  EXPECT_FALSE(assertion.isHeld());
  for (int round = 0; round < 2; ++round) {
    assertion.acquire();
    assertion.acquire();
    EXPECT_TRUE(assertion.isHeld());
    assertion.release();
    assertion.release();
    EXPECT_FALSE(assertion.isHeld());
  }
}

TEST_F(IdleSleepAssertionTest, OneChildHoldsTheLockUntilReleased) {
  IdleSleepAssertion assertion(fake("hold"));
  assertion.acquire();
  assertion.acquire();  // no second lock
  ASSERT_EQ(children().size(), 1u);
  const pid_t holder = children()[0];
  EXPECT_TRUE(assertion.isHeld());
  EXPECT_TRUE(running(holder));

  assertion.release();
  EXPECT_FALSE(assertion.isHeld());
  EXPECT_FALSE(running(holder));  // reaped
  assertion.release();

  assertion.acquire();
  ASSERT_EQ(children().size(), 2u);
  const pid_t second = children()[1];
  ::kill(second, SIGKILL);  // the lock is lost behind the assertion's back
  siginfo_t info{};
  // WNOWAIT waits for the death but leaves the child to be reaped, so the assertion can still find
  // and collect it itself.
  while (::waitid(P_PID, second, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  assertion.acquire();  // notices, and takes it again
  ASSERT_EQ(children().size(), 3u);
  const pid_t third = children()[2];
  EXPECT_TRUE(running(third));

  {
    // The outer assertion still holds the third child, so this separate one starts a fourth.
    IdleSleepAssertion destroyedWhileHeld(fake("hold"));
    destroyedWhileHeld.acquire();
  }
  ASSERT_EQ(children().size(), 4u);
  EXPECT_FALSE(running(children()[3]));
}

TEST_F(IdleSleepAssertionTest, AFailureIsError1901WithThePlatformsReason) {
  const struct {
    std::string_view behaviour;
    std::string executable;
    std::string reason;
  } cases[] = {
      {"refuse", selfPath(),
       selfPath() + " exited with status 1: Failed to inhibit: Access denied."},
      {"hang", selfPath(), selfPath() + " did not take the idle inhibitor lock within 300 ms."},
      {"hold", "/nonexistent/systemd-inhibit",
       "/nonexistent/systemd-inhibit could not be started: No such file or directory."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    IdleSleepAssertionOptions options = fake(c.behaviour);
    // For the last case the path does not exist, so "hold" never runs and starting the program is
    // what fails.
    options.inhibitExecutable = c.executable;
    IdleSleepAssertion assertion(options);
    try {
      assertion.acquire();
      // Records the failure without throwing, so the isHeld check below still runs.
      ADD_FAILURE() << "acquired";
    } catch (const DomainError& error) {
      EXPECT_EQ(error.domain(), "com.fennbrook.corvel.runtime-agent");
      EXPECT_EQ(error.code(), 1901);
      EXPECT_EQ(error.integerValue("runtime_error_code"), 1901);
      EXPECT_EQ(error.message(), "Tavrin could not keep this Mac awake for Server Mode.");
      EXPECT_EQ(error.failureReason(), c.reason);
      EXPECT_EQ(error.recoverySuggestion(),
                "Disable Server Mode or review macOS power-management policy.");
    }
    EXPECT_FALSE(assertion.isHeld());
  }
}

}  // namespace
}  // namespace corvel::power

int main(int argc, char** argv) {
  // The argument check matters too: with the variable set in the caller's shell, an ordinary run
  // still reaches the tests.
  if (const char* behaviour = std::getenv("CORVEL_FAKE_INHIBIT");
      behaviour != nullptr && argc > 1 && std::string_view(argv[1]).starts_with("--what=")) {
    return corvel::power::fakeInhibitor(behaviour, argc, argv);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
