// Test fixture of the keychain tests: a private data home in a fresh temporary directory, and a
// helper that runs a step in a forked child (another process of the same user).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/keychain/keychain.h"

namespace corvel::keychain::test {

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "keychain-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    std::error_code ignored;
    std::filesystem::permissions(directory(), std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(root_, ignored);
  }

  std::filesystem::path directory() const {
    return userKeychainDirectory(kRuntimeAgentKeychainNamespace);
  }

  std::filesystem::path root_;
};

/// Runs `body` in a forked child and returns its exit code (-1 when it did not exit).
inline int inChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) std::_Exit(body());
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace corvel::keychain::test
