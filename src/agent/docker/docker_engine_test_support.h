// Helpers for tests that run against a real Docker engine: the engine named by
// TAVRIN_TEST_DOCKER_HOST (the test is skipped when it is unset), a private client
// configuration, unique object names, a tiny local image and removal of everything a test made;
// also the small error and port helpers the Docker tests share.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/docker/docker_command.h"
#include "agent/docker/docker_foundation.h"
#include "agent/host/subprocess_runner.h"
#include "agent/host/subprocess_test_support.h"
#include "platform/ipc/unique_fd.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"

namespace tavrin::docker_test {

inline constexpr const char* kEngineVariable = "TAVRIN_TEST_DOCKER_HOST";

/// The engine endpoint for tests; absent when the variable is unset or empty.
inline std::optional<std::string> testEngineHost() {
  const char* host = std::getenv(kEngineVariable);
  if (host == nullptr || host[0] == '\0') return std::nullopt;
  return std::string(host);
}

/// Skips the current test when no engine is configured. Use at the top of a test or SetUp.
#define TAVRIN_REQUIRE_TEST_DOCKER_ENGINE()                                          \
  do {                                                                               \
    if (!::tavrin::docker_test::testEngineHost()) {                                  \
      GTEST_SKIP() << "TAVRIN_TEST_DOCKER_HOST is unset: no Docker engine to test."; \
    }                                                                                \
  } while (false)

/// "<prefix>-<12 random hex digits>": unique among the tests sharing one engine.
inline std::string uniqueName(std::string_view prefix) {
  std::uint8_t random[6];
  corvel::randomBytes(random);
  return std::string(prefix) + "-" + corvel::hexLower(random);
}

inline std::string outputText(const std::vector<std::uint8_t>& bytes) {
  return subprocess_test::text(bytes);
}

using subprocess_test::agentErrorOf;

/// "<code> <message>" of the agent error that `call` throws, or "none".
template <class Call>
std::string errorOf(Call&& call) {
  try {
    call();
  } catch (const corvel::DomainError& error) {
    return std::to_string(error.code()) + " " + error.message();
  }
  return "none";
}

/// A loopback port that was free a moment ago, for Docker to publish on.
inline int freeLoopbackPort() { return static_cast<int>(allocateLoopbackPort()); }

/// One HTTP/1.0 GET of http://127.0.0.1:<port><path>: the whole answer, headers included; ""
/// when nothing answers.
inline std::string loopbackGet(std::int64_t port, const std::string& path) {
  const corvel::ipc::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return "";
  }
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    return "";
  }
  std::string answer;
  char buffer[4096];
  for (ssize_t count; (count = ::read(fd.get(), buffer, sizeof buffer)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  return answer;
}

/// A fresh directory, removed with everything in it when this dies.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(std::string_view prefix = "tavrin-docker-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// The production runner, writing every failed Docker command (how it ended and the tail of its
/// standard error) to the test's standard error: the agent's errors carry only a generic message,
/// and a failure that happens only under a loaded engine must say what the engine answered.
class ReportingSubprocessRunner final : public SubprocessRunning {
 public:
  [[nodiscard]] SubprocessResult run(const SubprocessRequest& request,
                                     std::stop_token stop = {}) const override {
    return reported(request, [&] { return runner_.run(request, stop); });
  }
  [[nodiscard]] SubprocessResult runStreamingStandardInput(
      const SubprocessRequest& request, const SubprocessStandardInputWriter& writer,
      std::stop_token stop = {}) const override {
    return reported(request,
                    [&] { return runner_.runStreamingStandardInput(request, writer, stop); });
  }
  [[nodiscard]] SubprocessResult runStreamingOutput(const SubprocessRequest& request,
                                                    const SubprocessOutputConsumer& consumer,
                                                    std::stop_token stop = {}) const override {
    return reported(request,
                    [&] { return runner_.runStreamingOutput(request, consumer, stop); });
  }
  void cancel(std::string_view cancellationIdentifier) const override {
    runner_.cancel(cancellationIdentifier);
  }

 private:
  static constexpr std::size_t kReportedErrorBytes = 2048;

  template <typename Run>
  static SubprocessResult reported(const SubprocessRequest& request, Run&& run) {
    try {
      SubprocessResult result = run();
      if (result.status != 0) {
        const std::size_t size = result.standardError.size();
        const std::size_t start = size > kReportedErrorBytes ? size - kReportedErrorBytes : 0;
        report(request, "exited " + std::to_string(result.status) + ": " +
                            std::string(result.standardError.begin() + static_cast<long>(start),
                                        result.standardError.end()));
      }
      return result;
    } catch (const corvel::CorvelError& error) {
      report(request, error.message() + " " + error.failureReason().value_or(""));
      throw;
    }
  }

  static void report(const SubprocessRequest& request, const std::string& outcome) {
    std::string line = "[engine] " + request.executable.filename().string();
    for (const auto& argument : request.arguments) line += " " + argument.substr(0, 80);
    std::fprintf(stderr, "%s -> %s\n", line.c_str(), outcome.c_str());
  }

  SafeSubprocessRunner runner_;
};

/// Everything one engine test needs: a runtime root and a private DOCKER_CONFIG in a temporary
/// directory, the production subprocess runner and a command runner pointed at the test engine.
/// Objects registered with track* are removed when this dies (containers, networks, volumes,
/// then images), ignoring the ones that are already gone.
class DockerTestEngine {
 public:
  DockerTestEngine()
      : root_("tavrin-dk"),
        docker_(
            [this] {
              std::filesystem::create_directories(root_.path() / "runtime");
              std::filesystem::create_directories(root_.path() / "docker-config");
              DockerEngineSettings settings;
              settings.dockerHost = testEngineHost().value_or("unix:///var/run/docker.sock");
              settings.configDirectory = root_.path() / "docker-config";
              return settings;
            }(),
            runner_, root_.path() / "runtime") {}

  ~DockerTestEngine() {
    for (const auto& name : containers_) removeQuietly({"rm", "--force", "--volumes", name});
    for (const auto& name : networks_) removeQuietly({"network", "rm", name});
    for (const auto& name : volumes_) removeQuietly({"volume", "rm", "--force", name});
    for (const auto& name : images_) removeQuietly({"image", "rm", "--force", name});
  }
  DockerTestEngine(const DockerTestEngine&) = delete;
  DockerTestEngine& operator=(const DockerTestEngine&) = delete;

  const DockerCommandRunner& docker() const { return docker_; }
  const SubprocessRunning& runner() const { return runner_; }
  const std::filesystem::path& directory() const { return root_.path(); }
  const std::filesystem::path& runtimeRoot() const { return docker_.runtimeRoot(); }

  void trackContainer(std::string name) { containers_.push_back(std::move(name)); }
  void trackNetwork(std::string name) { networks_.push_back(std::move(name)); }
  void trackVolume(std::string name) { volumes_.push_back(std::move(name)); }
  void trackImage(std::string name) { images_.push_back(std::move(name)); }

  /// Runs a Docker command that must succeed; its trimmed standard output.
  std::string run(std::vector<std::string> arguments,
                  std::chrono::duration<double> timeout = std::chrono::seconds(60)) const {
    return dockerOutputText(docker_.runDockerChecked(std::move(arguments), timeout).standardOutput);
  }

  /// Builds `tag` FROM scratch holding busybox-static as /bin/busybox and its applets in /bin,
  /// with `labels` and the extra Dockerfile lines; tracked for removal.
  std::string buildBusyboxImage(const std::string& tag,
                                const std::map<std::string, std::string>& labels = {},
                                std::string_view extraDockerfileLines = "") {
    const std::filesystem::path context = root_.path() / ("context-" + uniqueName("image"));
    std::filesystem::create_directories(context);
    std::filesystem::copy_file("/bin/busybox", context / "busybox");
    std::string dockerfile =
        "FROM scratch\n"
        "COPY busybox /bin/busybox\n"
        "RUN [\"/bin/busybox\", \"--install\", \"-s\", \"/bin\"]\n";
    dockerfile += extraDockerfileLines;
    writeFile(context / "Dockerfile", dockerfile);
    std::vector<std::string> arguments = {"build", "--quiet", "--tag", tag};
    for (const auto& [key, value] : labels) {
      arguments.push_back("--label");
      arguments.push_back(key + "=" + value);
    }
    arguments.push_back(context.string());
    trackImage(tag);
    run(std::move(arguments), std::chrono::seconds(300));
    return tag;
  }

  /// A created (not started) container of `image` running `command`; tracked for removal.
  std::string createContainer(const std::string& name, const std::string& image,
                              const std::map<std::string, std::string>& labels = {},
                              std::vector<std::string> command = {"sleep", "600"}) {
    std::vector<std::string> arguments = {"create", "--name", name};
    for (const auto& [key, value] : labels) {
      arguments.push_back("--label");
      arguments.push_back(key + "=" + value);
    }
    arguments.push_back(image);
    arguments.insert(arguments.end(), command.begin(), command.end());
    trackContainer(name);
    run(std::move(arguments));
    return name;
  }

  /// A bridge network with `labels` and the extra creation arguments; tracked for removal.
  std::string createNetwork(const std::string& name,
                            const std::map<std::string, std::string>& labels = {},
                            std::vector<std::string> extraArguments = {}) {
    std::vector<std::string> arguments = {"network", "create", "--driver", "bridge"};
    for (const auto& [key, value] : labels) {
      arguments.push_back("--label");
      arguments.push_back(key + "=" + value);
    }
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    arguments.push_back(name);
    trackNetwork(name);
    run(std::move(arguments));
    return name;
  }

  /// A local volume with `labels`; tracked for removal.
  std::string createVolume(const std::string& name,
                           const std::map<std::string, std::string>& labels = {}) {
    std::vector<std::string> arguments = {"volume", "create"};
    for (const auto& [key, value] : labels) {
      arguments.push_back("--label");
      arguments.push_back(key + "=" + value);
    }
    arguments.push_back(name);
    trackVolume(name);
    run(std::move(arguments));
    return name;
  }

  /// Whether Docker still knows the object (`kind` is "container", "image", "network" or
  /// "volume").
  bool exists(std::string_view kind, const std::string& name) const {
    const SubprocessResult result = docker_.run(
        docker_.dockerRequest({std::string(kind), "inspect", name}, std::chrono::seconds(30),
                              DockerCommandRunner::kDefaultCaptureBytes));
    return result.status == 0;
  }

  static void writeFile(const std::filesystem::path& path, std::string_view content) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot write " + path.string());
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
  }

 private:
  void removeQuietly(std::vector<std::string> arguments) const noexcept {
    try {
      (void)docker_.run(docker_.dockerRequest(std::move(arguments), std::chrono::seconds(60),
                                              DockerCommandRunner::kDefaultCaptureBytes));
    } catch (...) {
      // Best effort: a test's own failure is the one to report.
    }
  }

  TemporaryDirectory root_;
  ReportingSubprocessRunner runner_;
  DockerCommandRunner docker_;
  std::vector<std::string> containers_;
  std::vector<std::string> networks_;
  std::vector<std::string> volumes_;
  std::vector<std::string> images_;
};

/// A real engine for each test of a fixture; the test is skipped without one.
class DockerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_TEST_DOCKER_ENGINE();
    engine_.emplace();
  }
  DockerTestEngine& engine() { return *engine_; }
  const DockerCommandRunner& docker() const { return engine_->docker(); }
  // Started containers join a bridge network of the test's own, not the engine's default one.
  const std::string& network() {
    if (network_.empty()) network_ = engine().createNetwork(uniqueName("d3-net"));
    return network_;
  }
  std::string busyboxImage() {
    return engine().buildBusyboxImage("tavrin.local/" + uniqueName("d3-busybox"));
  }

  std::optional<DockerTestEngine> engine_;
  std::string network_;
};

}  // namespace tavrin::docker_test
