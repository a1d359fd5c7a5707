/*
 * Gives the signing tests their scaffolding: files and keys on disk, child processes, and the role
 * this executable plays when started as a signed host. Files are written under a temporary
 * directory that goes away with its owner. A child is spawned with pipes and a pidfd, spoken to
 * line by line, then told to end by closing its input and reaped for its exit status. Waits for
 * output and for exit share one pattern, a poll bounded by a steady-clock deadline, so a hung
 * child fails a test instead of blocking it.
 */
#include "platform/codesign/codesign_test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/codesign/xpc_code_signature_authorizer.h"
#include "shared/foundation/encoding.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace corvel::codesign::testing {

namespace {

// Clamped at zero because poll takes a negative timeout as "wait forever"; a deadline 5 ms in the
// past yields 0, which makes poll check once and return.
int remainingMilliseconds(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Reads errno, so it must be called straight after the failing system call, before anything else
// can overwrite it.
[[noreturn]] void failSetup(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "corvel-codesign-XXXXXX").string();
  // mkdtemp replaces the trailing X characters inside the string itself, so the pattern holds the
  // real directory name only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) failSetup("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, since an exception leaving a
  // destructor would end the process.
  std::filesystem::remove_all(path_, ignored);
}

// Creates missing parent directories and replaces existing content. The stream lives in an inner
// block so that it is flushed and closed before the mode is set.
void writeFile(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  // chmod is not subject to the umask, so the file ends up with exactly `mode`, which matters for
  // executables and for 0600 key files.
  if (::chmod(path.c_str(), mode) != 0) failSetup("chmod " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void appendByte(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.put('\0');
  if (!out) throw std::runtime_error("cannot append to " + path.string());
}

std::string base64Key(const Ed25519PublicKey& key) { return base64Encode(key); }

std::filesystem::path writeKeyFile(const SigningKey& key, const std::filesystem::path& path) {
  SecretBytes pem = key.privateKeyPem();
  writeFile(path, pem.view(), 0600);
  return path;
}

std::filesystem::path testPeerProgram() { return CORVEL_CODESIGN_TEST_PEER; }

std::filesystem::path testPreloadLibrary() { return CORVEL_CODESIGN_TEST_PRELOAD; }

std::filesystem::path systemCLibrary() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // In a maps line the address, permissions, offset, device and inode come before the path, so
    // the first slash starts it: "... 08:01 1234 /usr/lib/libc.so.6" gives "/usr/lib/libc.so.6".
    // With no match the result is an empty path.
    const std::size_t slash = line.find('/');
    if (slash != std::string::npos && line.find("/libc.so") != std::string::npos) {
      return line.substr(slash);
    }
  }
  return {};
}

std::filesystem::path testExecutable() { return std::filesystem::read_symlink("/proc/self/exe"); }

ChildProcess::ChildProcess(const SpawnOptions& options) {
  // Everything the child needs is made before fork: after it, only exec-safe calls.
  std::vector<std::string> argumentStrings{options.executable.string()};
  argumentStrings.insert(argumentStrings.end(), options.arguments.begin(), options.arguments.end());
  // The pointers refer into argumentStrings, so they are taken only once that vector is complete;
  // growing it later could move the strings and leave them dangling. The environment below follows
  // the same order.
  std::vector<char*> argv;
  for (auto& argument : argumentStrings) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environmentStrings;
  for (char** entry = environ; *entry != nullptr; ++entry) environmentStrings.emplace_back(*entry);
  environmentStrings.insert(environmentStrings.end(), options.environment.begin(),
                            options.environment.end());
  std::vector<char*> envp;
  for (auto& entry : environmentStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int input[2], output[2];
  // Close-on-exec keeps these descriptors out of the executed program. Without it the child would
  // hold a write end of its own input and never see EOF there. dup2 clears the flag on the copies
  // at 0 and 1.
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) failSetup("pipe");
  pid_ = ::fork();
  if (pid_ < 0) failSetup("fork");
  if (pid_ == 0) {
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    // Groups are changed before the user, because giving up root first would take away the right
    // to change them. A failed switch exits with 126, a failed exec with 127.
    if (options.userId) {
      uid_t uid = *options.userId;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
          ::setresuid(uid, uid, uid) != 0) {
        ::_exit(126);
      }
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  input_ = input[1];
  output_ = output[0];
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // A throwing constructor gets no destructor call, so the child is killed and reaped here. errno
  // is saved because kill and waitpid may change it before failSetup reads it.
  if (pidFd_ < 0) {
    int error = errno;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    errno = error;
    failSetup("pidfd_open");
  }
}

ChildProcess::~ChildProcess() {
  // Once reaped, the pid may belong to another process, so the signal is sent only while the child
  // is still ours.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {pidFd_, input_, output_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool ChildProcess::waitForLine(std::string_view line) {
  const auto deadline = Clock::now() + kDeadline;
  std::string wanted = std::string(line) + "\n";
  for (;;) {
    // Searches what is already buffered before polling, as one read can bring several lines. Text
    // up to and including the match is dropped and the rest kept: after "ready\nserved", waiting
    // for "ready" leaves "served" for the next call.
    if (std::size_t at = buffered_.find(wanted); at != std::string::npos) {
      buffered_.erase(0, at + wanted.size());
      return true;
    }
    pollfd entry{output_, POLLIN, 0};
    int ready = ::poll(&entry, 1, remainingMilliseconds(deadline));
    // A signal only restarts the poll; the remaining time is computed afresh, so the deadline does
    // not move.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    std::array<char, 256> chunk;
    ssize_t count = ::read(output_, chunk.data(), chunk.size());
    if (count <= 0) return false;
    buffered_.append(chunk.data(), static_cast<std::size_t>(count));
  }
}

bool ChildProcess::send(std::string_view text) {
  return input_ >= 0 &&
         ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Gives the child EOF on its standard input. The -1 makes a second call harmless, makes later
// sends return false and keeps the destructor from closing a reused descriptor.
void ChildProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

bool ChildProcess::waitUntilExited() {
  const auto deadline = Clock::now() + kDeadline;
  for (;;) {
    pollfd entry{pidFd_, POLLIN, 0};  // a pidfd turns readable when its process exits
    int ready = ::poll(&entry, 1, remainingMilliseconds(deadline));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

std::optional<int> ChildProcess::waitForExit() {
  if (!waitUntilExited()) return std::nullopt;
  int status = 0;
  // The child has already exited here, so this waitpid does not block and needs no deadline of its
  // own.
  if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  reaped_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: a child killed by SIGKILL, signal 9, gives 137.
  return 128 + WTERMSIG(status);
}

// The signed host of the authoriser tests: a copy of this executable, placed in a signed
// bundle, answers one authorisation and exits 0 (true) or 1 (false). Arguments: "pid=<n>",
// "team=<t>" (absent: no team), "key=<base64>" (absent: the build's key), "id=<x>" each.
int runChildRole(std::string_view role, int argc, char** argv) {
  // Status 2 marks a bad role or argument, so that a test can tell it from the answers 0 and 1.
  if (role != "authorize") return 2;
  pid_t pid = 0;
  std::optional<std::string> team;
  std::optional<Ed25519PublicKey> key;
  std::set<std::string> identifiers;
  for (int index = 1; index < argc; ++index) {
    std::string_view argument = argv[index];
    if (argument.starts_with("pid=")) {
      argument.remove_prefix(4);
      std::from_chars(argument.data(), argument.data() + argument.size(), pid);
    } else if (argument.starts_with("team=")) {
      team = std::string(argument.substr(5));
    } else if (argument.starts_with("key=")) {
      auto bytes = base64Decode(argument.substr(4));
      // The key is a fixed array, so the length is checked before copying; 32 bytes are 44
      // characters of padded base64.
      if (!bytes || bytes->size() != 32) return 2;
      key.emplace();
      std::copy(bytes->begin(), bytes->end(), key->begin());
    } else if (argument.starts_with("id=")) {
      // Repeated "id=" arguments add up in the set, whereas a repeated "team=" or "key=" replaces
      // the earlier one.
      identifiers.insert(std::string(argument.substr(3)));
    } else {
      return 2;
    }
  }
  bool allowed =
      key ? XPCCodeSignatureAuthorizer::withTrustedSigningKeyForTest(identifiers, team, *key)
                .authorize(pid)
          : XPCCodeSignatureAuthorizer(identifiers, team).authorize(pid);
  return allowed ? 0 : 1;
}

}  // namespace corvel::codesign::testing
