// What the end-to-end tests share: programs run as child processes with their output captured,
// the Docker client of the test engine, and small file helpers. Every wait has a deadline.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "devcloud/testing/devcloud_process.h"
#include "shared/agent/device_session.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/json.h"

namespace tavrin::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline int remainingMilliseconds(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1000));
}

/// A child process with both output streams captured. The destructor kills and reaps a child
/// that was not waited for.
class Child {
 public:
  enum Stream { out = 0, err = 1 };

  /// `standardInput`, when given, is what the child reads on its standard input (small texts:
  /// it is written whole before the constructor returns); otherwise it reads /dev/null.
  Child(const fs::path& executable, const std::vector<std::string>& arguments,
        const std::vector<std::string>& environment,
        const std::optional<std::string>& standardInput = std::nullopt) {
    std::array<int, 2> outPipe{}, errPipe{}, inPipe{-1, -1};
    if (::pipe2(outPipe.data(), O_CLOEXEC) != 0 || ::pipe2(errPipe.data(), O_CLOEXEC) != 0 ||
        (standardInput && ::pipe2(inPipe.data(), O_CLOEXEC) != 0)) {
      throw std::runtime_error("pipe2 failed");
    }
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env = environment;
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int input = standardInput ? inPipe[0] : ::open("/dev/null", O_RDONLY);
      ::dup2(input, STDIN_FILENO);
      ::dup2(outPipe[1], STDOUT_FILENO);
      ::dup2(errPipe[1], STDERR_FILENO);
      std::vector<char*> rawArgs, rawEnv;
      for (std::string& argument : argv) rawArgs.push_back(argument.data());
      rawArgs.push_back(nullptr);
      for (std::string& entry : env) rawEnv.push_back(entry.data());
      rawEnv.push_back(nullptr);
      ::execve(rawArgs[0], rawArgs.data(), rawEnv.data());
      ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (standardInput) {
      ::close(inPipe[0]);
      std::string_view left = *standardInput;
      while (!left.empty()) {
        const ssize_t written = ::write(inPipe[1], left.data(), left.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(written));
      }
      ::close(inPipe[1]);
    }
    fds_ = {outPipe[0], errPipe[0]};
    pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }

  ~Child() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
    if (pidFd_ >= 0) ::close(pidFd_);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& text(Stream stream) const { return buffers_[stream]; }

  /// Reads until `stream` holds `needle`; false at the end of both streams or the deadline.
  bool waitFor(Stream stream, std::string_view needle, std::chrono::seconds limit = 60s) {
    return pumpUntil([&] { return buffers_[stream].find(needle) != std::string::npos; },
                     Clock::now() + limit);
  }

  /// Reads whatever has arrived, without waiting.
  void drain() {
    pumpUntil([] { return false; }, Clock::now());
  }

  /// Reads both streams to their end and reaps the child: its exit status, or 128 + signal;
  /// absent at the deadline.
  std::optional<int> waitForExit(std::chrono::seconds limit = 60s) {
    const auto deadline = Clock::now() + limit;
    pumpUntil([] { return false; }, deadline);
    for (;;) {
      pollfd exited{pidFd_, POLLIN, 0};
      if (::poll(&exited, 1, remainingMilliseconds(deadline)) == 1) break;
      if (Clock::now() >= deadline) return std::nullopt;
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  /// Sends `signal` without waiting.
  void signal(int signal) { ::kill(pid_, signal); }

  /// SIGKILL, then reaps it.
  void kill() {
    ::kill(pid_, SIGKILL);
    static_cast<void>(waitForExit());
  }

 private:
  bool pumpUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    while (!done()) {
      std::vector<pollfd> watched;
      for (int fd : fds_) {
        if (fd >= 0) watched.push_back({fd, POLLIN, 0});
      }
      if (watched.empty()) return false;
      const int ready = ::poll(watched.data(), watched.size(), remainingMilliseconds(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        if (Clock::now() >= deadline) return false;
        continue;
      }
      for (const pollfd& entry : watched) {
        if (entry.revents == 0) continue;
        const int stream = entry.fd == fds_[out] ? out : err;
        char chunk[4096];
        const ssize_t count = ::read(entry.fd, chunk, sizeof chunk);
        if (count > 0) {
          buffers_[stream].append(chunk, static_cast<std::size_t>(count));
        } else {
          ::close(fds_[stream]);
          fds_[stream] = -1;
        }
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int pidFd_ = -1;
  std::array<int, 2> fds_{-1, -1};
  std::array<std::string, 2> buffers_;
  bool reaped_ = false;
};

inline void writeFile(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// The unix socket of the test engine (TAVRIN_TEST_DOCKER_HOST), if one is named.
inline std::optional<std::string> testEngineSocket() {
  const char* host = std::getenv("TAVRIN_TEST_DOCKER_HOST");
  if (host == nullptr || !std::string_view(host).starts_with("unix://")) return std::nullopt;
  return std::string(host + 7);
}

/// A suite's private home, made from the mkdtemp `pattern`: the user directories the agent and
/// the tool read, the runtime directory for the owner alone with the test engine's socket in it
/// (the agent reaches its user's engine there), and the managed-build catalog as
/// scripts/base-images writes it. `environment` is what programs run in it get.
inline void makePrivateRoot(std::string pattern, const char* catalog, fs::path& root,
                            std::vector<std::string>& environment) {
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
  root = pattern;
  for (const char* directory : {"run", "data", "config/tavrin", "cache", "home", "requests"}) {
    fs::create_directories(root / directory);
  }
  fs::permissions(root / "run", fs::perms::owner_all);
  fs::create_symlink(*testEngineSocket(), root / "run" / "docker.sock");
  fs::copy_file(catalog, root / "config" / "tavrin" / "managed-build-catalog.json");
  environment = {"XDG_RUNTIME_DIR=" + (root / "run").string(),
                 "XDG_DATA_HOME=" + (root / "data").string(),
                 "XDG_CONFIG_HOME=" + (root / "config").string(),
                 "XDG_CACHE_HOME=" + (root / "cache").string(),
                 "HOME=" + (root / "home").string(), "PATH=/usr/bin:/bin"};
}

/// One command of the Docker client against the test engine: its standard output, trimmed of
/// the last line feed; empty when it failed.
inline std::string docker(const std::vector<std::string>& arguments) {
  const auto socket = testEngineSocket();
  if (!socket) return {};
  std::vector<std::string> full{"--host", "unix://" + *socket};
  full.insert(full.end(), arguments.begin(), arguments.end());
  Child child("/usr/bin/docker", full, {"PATH=/usr/bin:/bin", "HOME=/tmp"});
  const auto status = child.waitForExit(120s);
  if (status != 0) return {};
  std::string out = child.text(Child::out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

/// Polls `condition` every 200 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

// --- what the suites share around their programs -------------------------------------------

inline std::string unique(std::string_view prefix) {
  return std::string(prefix) + "-" + corvel::randomUUID(corvel::LetterCase::lower).substr(0, 12);
}

#ifdef TAVRIN_E2E_EDGE_URL
// The port of the build's edge URL ("wss://localhost:PORT/…").
inline std::string compiledEdgePort() {
  const std::string_view url = TAVRIN_E2E_EDGE_URL;
  const std::size_t host = url.find("://") + 3;
  const std::size_t path = url.find('/', host);
  const std::string_view authority = url.substr(host, path - host);
  const std::size_t colon = authority.rfind(':');
  return colon == std::string_view::npos ? "443" : std::string(authority.substr(colon + 1));
}
#endif

// Every run of this suite on the computer needs the one edge port: runs from other build trees
// wait for it here instead of failing to bind it. Held until this process ends.
inline void holdEdgePort(const std::string& port) {
  const std::string path = "/tmp/tavrin-e2e-edge-" + port + ".lock";
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(descriptor, 0) << path << ": " << std::strerror(errno);
  int locked;
  do {
    locked = ::flock(descriptor, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  ASSERT_EQ(locked, 0) << path << ": " << std::strerror(errno);
}

// The reference the catalog pins for Node 22.
inline std::optional<std::string> node22Image(const fs::path& catalog) {
  try {
    const corvel::Json parsed = corvel::parseJson(readFile(catalog));
    for (const corvel::Json& image : parsed.at("images")) {
      if (image.at("node_major") == 22) return image.at("reference").get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// An owner account of devcloud and its workspace, and the request that enrols this computer
// into the workspace with an intent of it.
struct DevcloudOwner {
  std::string userId;
  std::string orgId;
  std::string bearer;  // the Authorization header of the owner's access token
  corvel::RuntimeDeviceEnrollmentRequest enrolment;
};

inline void signUpOwner(corvel::devcloud::testing::DevcloudProcess& devcloud,
                        DevcloudOwner& owner) {
  const auto account = devcloud.call("POST", "auth/signup",
                                     corvel::Json{{"email", unique("owner") + "@example.com"},
                                                  {"password", "correct horse battery staple"},
                                                  {"organization_name", "Hello Works"},
                                                  {"role", "owner"}});
  ASSERT_LT(account.status, 300) << account.body;
  owner.userId = account.json()["user"]["id"];
  owner.bearer =
      "Authorization: Bearer " + account.json()["tokens"]["access_token"].get<std::string>();
  const auto orgs = devcloud.call("GET", "me/orgs", std::nullopt, {owner.bearer});
  ASSERT_EQ(orgs.status, 200) << orgs.body;
  owner.orgId = orgs.json().at(0).at("id");
  const auto intent = devcloud.call(
      "POST", "personal-cloud/devices/enroll-intent",
      corvel::Json{{"org_id", owner.orgId}, {"device_name", "Hello Mac"}}, {owner.bearer});
  ASSERT_EQ(intent.status, 201) << intent.body;

  owner.enrolment.backendBaseURL = devcloud.backendUrl() + "/api/v1/";
  owner.enrolment.enrollmentToken = corvel::SecretString(intent.json()["token"].get<std::string>());
  owner.enrolment.deviceName = "Hello Mac";
  owner.enrolment.expectedOwnerUserId = owner.userId;
}

// One call's answer as the e2e client prints it.
struct Answer {
  corvel::Json payload;
  std::optional<corvel::Json> error;

  bool ok() const { return !error.has_value(); }
  std::int64_t code() const { return error ? error->value("code", std::int64_t{0}) : 0; }
  std::string info(std::string_view key) const {
    if (!error) return {};
    const corvel::Json& info = error->at("user_info");
    const auto found = info.find(std::string(key));
    if (found == info.end()) return {};
    return found->is_string() ? found->get<std::string>() : found->dump();
  }
  std::string describe() const { return error ? error->dump() : payload.dump(); }
};

}  // namespace tavrin::e2e
