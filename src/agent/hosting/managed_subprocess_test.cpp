/*
 * Drives the launcher against a real probe executable and checks what it refuses, what the child
 * inherits and how its end is reported. Small builders make a request that is valid by itself, and
 * each test changes the part it is about. The child answers on its control socket, either with a
 * JSON report or with a "ready" line that tells the test its role has begun. Exit codes are
 * polled, since a background thread reaps the child. Two tests also compare the count of open
 * descriptors before and after, to show that a refused or failed launch leaves none behind.
 */
#include "agent/hosting/managed_subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/hosting/hosting_test_support.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using namespace hosting_test;
using corvel::DomainError;

// Checks nothing itself, so the refusal cases can build forbidden numbers and empty payloads with
// it.
InheritedSubprocessDescriptor secretAt(int fd, std::string_view payload) {
  return {.childFileDescriptor = fd, .payload = corvel::SecretBytes(payload), .label = "secret"};
}

// The first argument is the role the child acts out; the launcher puts the executable's path
// before it as argv[0].
SubprocessRequest probe(std::vector<std::string> arguments) {
  SubprocessRequest request;
  request.executable = kProbeChild;
  request.arguments = std::move(arguments);
  request.timeout = 86400s;
  request.maximumCapturedBytes = 1;
  return request;
}

// The number must equal kReportDescriptor in the probe child, which writes to 9 without being
// told.
const RetainedSubprocessSocketDescriptor kControl{.childFileDescriptor = 9,
                                                  .label = "corvellink-control"};

// Without a second argument the child gets the control socket, which the roles that report or say
// "ready" need in order to be heard.
std::shared_ptr<ManagedSubprocess> launch(
    const SubprocessRequest& request,
    std::optional<RetainedSubprocessSocketDescriptor> socket = kControl) {
  auto process = ManagedSubprocessLauncher().launch(request, socket);
  return std::dynamic_pointer_cast<ManagedSubprocess>(process);
}

TEST(ManagedSubprocessLauncher, RefusesUnsafeRequestsBeforeCreatingAnything) {
  // One byte over the 65536 allowed for a single payload.
  const std::string big(65537, 'x');
  struct Case {
    std::string why;
    std::function<void(SubprocessRequest&, std::optional<RetainedSubprocessSocketDescriptor>&)>
        make;
  };
  const std::vector<Case> cases = {
      {"nine descriptors",
       [](auto& r, auto&) {
         // Numbers 10 to 18 are distinct and in range, so only their count, nine against a limit
         // of eight, can cause the refusal.
         for (int fd = 10; fd < 19; ++fd) r.inheritedDescriptors.push_back(secretAt(fd, "p"));
       }},
      {"one number twice",
       [](auto& r, auto&) {
         r.inheritedDescriptors.push_back(secretAt(7, "a"));
         r.inheritedDescriptors.push_back(secretAt(7, "b"));
       }},
      {"number 2", [](auto& r, auto&) { r.inheritedDescriptors.push_back(secretAt(2, "a")); }},
      {"number 64", [](auto& r, auto&) { r.inheritedDescriptors.push_back(secretAt(64, "a")); }},
      {"empty payload", [](auto& r, auto&) { r.inheritedDescriptors.push_back(secretAt(7, "")); }},
      {"payload of 65537 bytes",
       [&](auto& r, auto&) { r.inheritedDescriptors.push_back(secretAt(7, big)); }},
      {"payloads of 262145 bytes",
       [](auto& r, auto&) {
         // Four payloads of 65536 bytes make 262144, exactly the total allowed, and each is within
         // its own limit. The single byte added at 20 brings the sum to 262145.
         for (int fd = 10; fd < 14; ++fd) {
           r.inheritedDescriptors.push_back(secretAt(fd, std::string(65536, 'a' + (fd - 10))));
         }
         r.inheritedDescriptors.push_back(secretAt(20, "z"));
       }},
      {"socket on a secret's number",
       [](auto& r, auto& s) {
         // On its own this secret is acceptable; it is refused because the socket claims 9 as
         // well.
         r.inheritedDescriptors.push_back(secretAt(9, "a"));
         s = kControl;
       }},
      {"empty label", [](auto&, auto& s) { s = {.childFileDescriptor = 9, .label = ""}; }},
      {"label of 65",
       [](auto&, auto& s) { s = {.childFileDescriptor = 9, .label = std::string(65, 'a')}; }},
      {"label with a space",
       [](auto&, auto& s) { s = {.childFileDescriptor = 9, .label = "a b"}; }},
      {"label with a slash",
       [](auto&, auto& s) { s = {.childFileDescriptor = 9, .label = "a/b"}; }},
      {"socket number 2", [](auto&, auto& s) { s = {.childFileDescriptor = 2, .label = "c"}; }},
      {"secret inside an option",
       [](auto& r, auto&) {
         // The search is for a substring, so a secret is found behind an option's name too.
         r.inheritedDescriptors.push_back(secretAt(7, "token-0123456789abcdef"));
         r.arguments.push_back("--session-token=token-0123456789abcdef");
       }},
      {"secret in an environment value",
       [](auto& r, auto&) {
         r.inheritedDescriptors.push_back(secretAt(7, "token-0123456789abcdef"));
         r.environment["TOKEN"] = "x-token-0123456789abcdef";
       }},
      {"secret with a line feed, bare in an argument",
       [](auto& r, auto&) {
         // The payload with its line feed does not occur in the argument; only the trimmed form
         // matches.
         r.inheritedDescriptors.push_back(secretAt(7, "token-0123456789abcdef\n"));
         r.arguments.push_back("token-0123456789abcdef");
       }},
      {"standard input", [](auto& r, auto&) { r.standardInput = corvel::SecretBytes("x"); }},
      {"relative executable", [](auto& r, auto&) { r.executable = "bin/probe"; }},
  };
  const int before = openDescriptorCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case starts from a fresh request that would pass, with no socket, so the refusal comes
    // from what the case changes.
    SubprocessRequest request = probe({"report"});
    std::optional<RetainedSubprocessSocketDescriptor> socket;
    c.make(request, socket);
    const auto error =
        errorOf<DomainError>([&] { (void)ManagedSubprocessLauncher().launch(request, socket); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 1002);
    EXPECT_EQ(error->message(), "Tavrin refused an unsafe managed process request.");
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST(ManagedSubprocessLauncher, AcceptsTheLimitsThemselves) {
  // The same two bytes are the last payload below, so this passes only because text that is not
  // UTF-8 skips the search.
  SubprocessRequest request = probe({"report", std::string("\xff\xfe", 2)});
  for (int fd = 10; fd < 18; ++fd) {
    request.inheritedDescriptors.push_back(secretAt(fd, std::string(32768, 'a' + (fd - 10))));
  }
  // A payload that is not UTF-8 is not compared with the arguments.
  request.inheritedDescriptors.back().payload = corvel::SecretBytes(std::string("\xff\xfe", 2));
  EXPECT_NO_THROW(ManagedSubprocessLauncher::validate(request, kControl));
}

TEST(ManagedSubprocessLauncher, ChildInheritsExactlyWhatIsNamed) {
  TempDirectory directory;
  // Descriptors the test holds without close-on-exec must still not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  int leakedPipe[2];
  ASSERT_EQ(::pipe(leakedPipe), 0);
  // The child starts with no signal blocked and SIGTERM at its default, whatever the agent does.
  sigset_t term;
  // A spawned child would inherit this thread's blocked mask, so the block has to last until
  // launch() has returned.
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, nullptr), 0);

  // The prefix has 14 characters, so the token is 65536 bytes, the largest payload accepted and
  // far more than the child's 4096-byte read buffer.
  const std::string token = "session-token-" + std::string(65536 - 14, 't');
  SubprocessRequest request = probe({"report", "--flag", "value"});
  request.inheritedDescriptors.push_back(secretAt(7, token));
  request.inheritedDescriptors.push_back(secretAt(8, "legacy-signing-secret"));
  request.environment = {
      {"PATH", "/usr/bin:/bin"}, {"HOME", directory.path().string()}, {"B", "2"}};
  request.currentDirectory = directory.path();
  auto process = launch(request);
  ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  ::close(leaked);
  ::close(leakedPipe[0]);
  ::close(leakedPipe[1]);

  // The child sends its report after reading both pipes to the end, so its arrival also shows that
  // the writers closed them.
  const auto report = nlohmann::json::parse(readFromChannel(*process->retainedControlChannel()));
  EXPECT_EQ(report["argv"], nlohmann::json({kProbeChild, "report", "--flag", "value"}));
  // Expected in order of key, not in the order the entries were given above.
  EXPECT_EQ(report["env"],
            nlohmann::json({"B=2", "HOME=" + directory.path().string(), "PATH=/usr/bin:/bin"}));
  EXPECT_EQ(report["cwd"], directory.path().string());
  // The whole object is compared, so a leaked descriptor would fail the test as an extra key.
  EXPECT_EQ(report["fds"], nlohmann::json({{"0", "/dev/null"},
                                           {"1", "/dev/null"},
                                           {"2", "/dev/null"},
                                           {"7", "pipe"},
                                           {"8", "pipe"},
                                           {"9", "socket"}}));
  EXPECT_EQ(report["payloads"]["7"], token);  // all of it, then end of file
  EXPECT_EQ(report["payloads"]["8"], "legacy-signing-secret");
  EXPECT_TRUE(report["sigterm_default"]);
  EXPECT_FALSE(report["sigterm_blocked"]);
  EXPECT_TRUE(eventually([&] { return process->exitCode() == 0; }));
}

TEST(ManagedSubprocess, ReportsHowTheChildEnded) {
  auto exited = launch(probe({"exit", "3"}));
  EXPECT_TRUE(eventually([&] { return exited->exitCode().has_value(); }));
  // The raw wait status holds the code in its second byte: 0x0300 shifted right by 8 gives 3.
  EXPECT_EQ(exited->exitCode(), 3);
  EXPECT_FALSE(exited->isRunning());

  auto paused = launch(probe({"pause"}));
  // Waiting for the line makes sure the child is up and in its role before its state is checked.
  EXPECT_EQ(readFromChannel(*paused->retainedControlChannel(), "ready\n"), "ready\n");
  EXPECT_TRUE(paused->isRunning());
  EXPECT_EQ(paused->exitCode(), std::nullopt);
  ASSERT_EQ(::kill(paused->processIdentifier(), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return paused->exitCode().has_value(); }));
  // 128 plus 9, the number of SIGKILL.
  EXPECT_EQ(paused->exitCode(), 137);
}

TEST(ManagedSubprocess, TerminateEscalatesToKillForAChildThatIgnoresTerm) {
  auto process = launch(probe({"ignore-term"}));
  auto channel = process->retainedControlChannel();
  // Without this wait, SIGTERM could arrive before the child ignores it, and the code would be 143
  // (128 + 15).
  EXPECT_EQ(readFromChannel(*channel, "ready\n"), "ready\n");
  // Blocks for the full grace of two seconds, as SIGTERM has no effect, then sends SIGKILL and
  // returns without waiting for the reaper. That is why the exit code is polled below.
  process->terminate();
  {
    std::lock_guard lock(channel->mutex());
    EXPECT_EQ(channel->descriptorLocked(), -1);  // closed first
  }
  EXPECT_TRUE(eventually([&] { return process->exitCode().has_value(); }));
  EXPECT_EQ(process->exitCode(), 137);
}

TEST(ManagedSubprocess, TerminateOfAnEndedChildOnlyClosesTheChannel) {
  auto process = launch(probe({"exit", "5"}));
  // Once the child is reaped, terminate() returns before it sends a signal, so the recorded 5
  // stays.
  ASSERT_TRUE(eventually([&] { return process->exitCode().has_value(); }));
  process->terminate();
  EXPECT_EQ(process->exitCode(), 5);
  // The process handle keeps the channel alive, and the lock, declared later, is released before
  // the handle is destroyed.
  std::lock_guard lock(process->retainedControlChannel()->mutex());
  EXPECT_EQ(process->retainedControlChannel()->descriptorLocked(), -1);
}

TEST(ManagedSubprocessLauncher, AFailedSpawnLeavesNothingOpen) {
  const int before = openDescriptorCount();
  SubprocessRequest request = probe({});
  request.executable = "/nonexistent/probe";
  // Gives the launch a pipe besides the socket pair, so descriptors are already open when the
  // spawn fails and must be closed as the exception unwinds.
  request.inheritedDescriptors.push_back(secretAt(7, "secret-payload"));
  const auto error = errorOf<DomainError>([&] { (void)launch(request); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 1501);
  EXPECT_EQ(error->message(), "Tavrin could not launch an agent-owned runtime process.");
  // Error 2 is ENOENT: the executable's path does not exist.
  EXPECT_EQ(error->failureReason(), "Could not start the managed runtime process (error 2).");
  EXPECT_EQ(openDescriptorCount(), before);
}

}  // namespace
}  // namespace tavrin
