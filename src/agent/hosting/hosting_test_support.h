// Helpers shared by the hosting tests: the probe child, temporary directories, reading from a
// control channel and waiting for a condition with a deadline.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent/hosting/managed_subprocess.h"
#include "shared/foundation/error.h"

namespace tavrin::hosting_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kProbeChild = TAVRIN_MANAGED_PROBE_CHILD;
inline constexpr const char* kGatewayProgram = CORVELLINK_GATEWAY_PATH;
inline constexpr auto kDeadline = 20s;

/// A fresh directory in the temp directory, removed with everything in it when this dies.
class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hosting-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Polls `condition` until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& condition, Clock::duration within = kDeadline) {
  const auto deadline = Clock::now() + within;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

/// What the channel's peer sends until it closes its end (or `stopAt` arrives).
inline std::string readFromChannel(ManagedSubprocessControlChannel& channel,
                                   std::optional<std::string> stopAt = std::nullopt) {
  std::lock_guard lock(channel.mutex());
  const int fd = channel.descriptorLocked();
  std::string received;
  const auto deadline = Clock::now() + kDeadline;
  while (Clock::now() < deadline) {
    if (stopAt && received.find(*stopAt) != std::string::npos) return received;
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    char buffer[65536];
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count <= 0) return received;
    received.append(buffer, static_cast<std::size_t>(count));
  }
  ADD_FAILURE() << "the child did not finish speaking in time";
  return received;
}

/// The number of descriptors this process has open.
inline int openDescriptorCount() {
  int count = 0;
  DIR* directory = ::opendir("/proc/self/fd");
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(directory);
  return count - 1;  // the directory's own
}

/// The error that `call` throws as type E; a test failure when it throws none or another.
template <class E, class Call>
std::optional<E> errorOf(Call&& call) {
  try {
    call();
  } catch (const E& error) {
    return error;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "unexpected error: " << other.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "expected an error";
  return std::nullopt;
}

/// The gateway program, started as the agent starts it in its legacy mode, with an edge that
/// never answers: the control channel works without a tunnel. `environment` is all it gets.
inline std::shared_ptr<RuntimeManagedProcess> launchLegacyGateway(
    std::map<std::string, std::string> environment = {}) {
  SubprocessRequest request;
  request.executable = kGatewayProgram;
  request.arguments = {"--transport",
                       "websocket",
                       "--edge-url",
                       "wss://127.0.0.1:9/tunnel",
                       "--device-id",
                       "device-1",
                       "--session-token-fd",
                       "7",
                       "--control-fd",
                       "9",
                       "--signing-secret-fd",
                       "8",
                       "--allow-legacy-app-bindings"};
  request.environment = std::move(environment);
  request.inheritedDescriptors.push_back(
      {.childFileDescriptor = 7,
       .payload = corvel::SecretBytes("session-token-0123456789"),
       .label = "s"});
  request.inheritedDescriptors.push_back(
      {.childFileDescriptor = 8, .payload = corvel::SecretBytes("legacy-secret"), .label = "l"});
  return ManagedSubprocessLauncher().launch(
      request, RetainedSubprocessSocketDescriptor{.childFileDescriptor = 9, .label = "control"});
}

}  // namespace tavrin::hosting_test
