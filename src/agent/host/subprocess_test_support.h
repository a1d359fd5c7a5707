// Helpers shared by the tests that run the test child tool.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/host/subprocess_runner.h"
#include "shared/agent/agent_errors.h"

namespace tavrin::subprocess_test {

inline constexpr const char* kChild = TAVRIN_SUBPROCESS_TEST_CHILD;

inline SubprocessRequest childRequest(std::vector<std::string> arguments) {
  using namespace std::chrono_literals;
  SubprocessRequest request;
  request.executable = kChild;
  request.arguments = std::move(arguments);
  request.timeout = 30s;
  request.maximumCapturedBytes = 1 << 20;
  return request;
}

inline InheritedSubprocessDescriptor payloadAt(int fd, std::string_view payload) {
  return {.childFileDescriptor = fd, .payload = corvel::SecretBytes(payload), .label = "secret"};
}

inline std::string text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// The agent error that `call` throws; a test failure when it throws none.
template <class Call>
corvel::DomainError agentErrorOf(Call&& call) {
  try {
    call();
  } catch (const corvel::DomainError& error) {
    return error;
  }
  ADD_FAILURE() << "expected an agent error";
  return corvel::DomainError("none", 0, {});
}

// A fresh directory in the temp directory, removed with everything in it when this dies.
class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "runner-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDirectory() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tavrin::subprocess_test
