/*
 * Tests posting and observing against a real directory, inotify and a second process. The fixture
 * points XDG_RUNTIME_DIR at a fresh temporary directory, so the tests stay apart from the user's
 * own notifications. Observers report into a Counter, on which the test thread waits with a
 * deadline. For posts from another process the binary starts itself again with CORVEL_NOTIFY_POST
 * set, and main() then posts that name instead of running tests.
 */
#include "platform/notify/change_notification.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "shared/foundation/error.h"

extern char** environ;

namespace corvel::notify {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOtherName = "com.fennbrook.corvel.test.other";

// Counts handler calls and lets the test wait for a count with a deadline.
class Counter {
 public:
  // The returned function keeps a pointer to this Counter and runs on the observer's thread, so
  // the Counter must outlive the observer.
  std::function<void()> handler() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++calls_;
      changed_.notify_all();
    };
  }
  bool waitFor(int calls, std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    // The count is tested before waiting, so a call that came earlier is not missed, and more
    // calls than asked for also satisfy the wait.
    return changed_.wait_for(lock, timeout, [&] { return calls_ >= calls; });
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;  // Guarded by mutex_.
};

// Permission bits of the path itself, since lstat does not follow a symbolic link; 0 when it
// cannot be examined.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// Posts `name` from a new process (this binary in its poster role) and waits for it to end.
void postFromAnotherProcess(std::string_view name) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string role = "CORVEL_NOTIFY_POST=" + std::string(name);
  std::vector<std::string> environment = {role};
  // The child needs the inherited entries too: XDG_RUNTIME_DIR among them leads it to the same
  // directory as the observer.
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  std::vector<char*> envp;
  // The pointers refer into the strings of `environment`, so that vector must be complete before
  // this loop and stay unchanged until the spawn.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = self;
  char* argv[] = {program.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit status 0 shows only that the poster ran to its end; whether the post arrived is for the
  // caller's waitFor() to tell.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

class ChangeNotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "notify-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, which is why it gets a mutable string.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path root_;
};

TEST_F(ChangeNotificationTest, APostInAnotherProcessWakesAnObserverWithinASecond) {
  Counter counter;
  ChangeNotificationObserver observer(std::string(kCLIProjectBindingsChanged), counter.handler());
  postFromAnotherProcess(kCLIProjectBindingsChanged);
  EXPECT_TRUE(counter.waitFor(1, 1s));
  // The file exists by now, so this covers a post that reopens it, where the first one had to
  // create it. Having waited for the first call keeps the two from coalescing.
  postFromAnotherProcess(kCLIProjectBindingsChanged);
  EXPECT_TRUE(counter.waitFor(2, 1s));
}

TEST_F(ChangeNotificationTest, AnObserverHearsOnlyItsNameAndNothingOnceStopped) {
  // Declared before the observers and so destroyed after them, when no thread can call into the
  // counters any more.
  Counter mine;
  Counter other;
  ChangeNotificationObserver mineObserver(std::string(kCLIProjectBindingsChanged), mine.handler());
  ChangeNotificationObserver otherObserver(std::string(kOtherName), other.handler());

  postChangeNotification(kCLIProjectBindingsChanged);
  ASSERT_TRUE(mine.waitFor(1, 5s));
  postChangeNotification(kOtherName);  // queued after the first post on every watch
  ASSERT_TRUE(other.waitFor(1, 5s));
  EXPECT_EQ(other.calls(), 1);

  otherObserver.stop();
  // The repeated call checks that stopping twice is harmless.
  otherObserver.stop();
  postChangeNotification(kOtherName);
  postChangeNotification(kCLIProjectBindingsChanged);
  // Posted after the other name, this one arriving shows that posting still works, so the
  // unchanged count below comes from the stop.
  ASSERT_TRUE(mine.waitFor(2, 5s));
  EXPECT_EQ(other.calls(), 1);
}

TEST_F(ChangeNotificationTest, TheDirectoryAndFilesArePrivate) {
  // With the umask cleared, the modes below must come from the code. Under a umask of 077 a file
  // requested with 0666 would also end up as 0600 and hide the difference.
  const mode_t previous = ::umask(0);
  postChangeNotification(kCLIProjectBindingsChanged);
  ::umask(previous);
  EXPECT_EQ(notificationDirectory(), root_ / "tavrin" / "notifications");
  EXPECT_EQ(modeOf(notificationDirectory()), 0700u);
  EXPECT_EQ(modeOf(notificationDirectory() / std::string(kCLIProjectBindingsChanged)), 0600u);

  // One extra bit turns 0700 into 0701, enough for the directory to count as not private.
  std::filesystem::permissions(notificationDirectory(), std::filesystem::perms::owner_all |
                                                            std::filesystem::perms::others_exec);
  Counter counter;
  EXPECT_THROW(ChangeNotificationObserver(std::string(kOtherName), counter.handler()), CorvelError);
  EXPECT_NO_THROW(postChangeNotification(kOtherName));  // logged and dropped
  EXPECT_FALSE(std::filesystem::exists(notificationDirectory() / std::string(kOtherName)));
}

}  // namespace
}  // namespace corvel::notify

int main(int argc, char** argv) {
  // Looked up before GoogleTest starts, so a poster child never runs the tests and cannot spawn
  // further children.
  if (const char* name = std::getenv("CORVEL_NOTIFY_POST")) {
    corvel::notify::postChangeNotification(name);
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
