// Shared pieces of the code-signing tests: a temporary directory, files, and child processes
// that are waited for with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/code_signature.h"
#include "platform/codesign/signing_key.h"

namespace corvel::codesign {
/// Shows a status by name in test failures.
inline void PrintTo(CodeSignatureStatus status, std::ostream* out) {
  *out << describeCodeSignatureStatus(status);
}
}  // namespace corvel::codesign

namespace corvel::codesign::testing {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds kDeadline{20};

/// A fresh directory under the system's temporary directory, removed with all it holds.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);
std::string readFile(const std::filesystem::path& path);
/// Appends one byte: the program still runs, but its hash changes.
void appendByte(const std::filesystem::path& path);
std::string base64Key(const Ed25519PublicKey& key);
/// Writes `key` as a PEM file of mode 0600 and returns its path.
std::filesystem::path writeKeyFile(const SigningKey& key, const std::filesystem::path& path);

/// The small program the tests sign and run (it prints "ready", then waits for EOF on stdin).
std::filesystem::path testPeerProgram();
/// The library that hides itself from its process's environment (test_preload.cpp).
std::filesystem::path testPreloadLibrary();
/// The C library this process maps: root's, so preloading it is injection and nothing else.
std::filesystem::path systemCLibrary();
/// This test executable.
std::filesystem::path testExecutable();

struct SpawnOptions {
  std::filesystem::path executable;
  std::vector<std::string> arguments;    // after argv[0]
  std::vector<std::string> environment;  // "NAME=value", added to this process's environment
  std::optional<uid_t> userId;           // switch to this user and group id (root only)
};

/// A child with pipes on its standard input and output. The destructor kills and reaps it if
/// the test has not.
class ChildProcess {
 public:
  explicit ChildProcess(const SpawnOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  /// Reads standard output until it has produced `line` and a newline; false at EOF or the
  /// deadline.
  bool waitForLine(std::string_view line);
  /// Writes `text` to the child's standard input.
  bool send(std::string_view text);
  void closeInput();
  /// Waits until the child has exited but leaves it unreaped (a zombie); false at the deadline.
  bool waitUntilExited();
  /// Reaps the child: its exit status, or 128 + signal; absent at the deadline.
  std::optional<int> waitForExit();

 private:
  pid_t pid_ = -1;
  int pidFd_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
  bool reaped_ = false;
};

/// Runs the child roles of this test executable (CORVEL_TEST_CHILD=<role>).
int runChildRole(std::string_view role, int argc, char** argv);

}  // namespace corvel::codesign::testing
