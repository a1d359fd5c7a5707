// What the command-line tool's tests share: a private runtime and data directory per test, a
// program run as a subprocess with its arguments, standard input and environment, and a small
// agent on the real IPC listener that answers the command-line service the way a test asks
// (for the replies the real agent cannot give yet).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devcloud/testing/devcloud_process.h"
#include "platform/ipc/listener.h"
#include "shared/agent/cli_authorization.h"
#include "shared/agent/deployment_capabilities.h"
#include "shared/agent/device_session.h"
#include "shared/agent/embedded_runtime_status.h"
#include "shared/foundation/error.h"
#include "shared/foundation/json.h"

namespace tavrin::testing {

using corvel::Json;

/// A fresh directory under /tmp (short, so socket paths fit), removed with the object.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(std::string_view prefix = "tvcl");
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// A private home for the tool and the agent: XDG_RUNTIME_DIR (mode 0700), XDG_DATA_HOME,
/// XDG_CONFIG_HOME, XDG_CACHE_HOME and HOME below one temporary directory. `apply()` sets
/// them in this process (the test agent reads them), `environment()` gives them for children.
class PrivateHome {
 public:
  PrivateHome();
  ~PrivateHome();

  const std::filesystem::path& root() const { return directory_.path(); }
  std::filesystem::path runtimeDirectory() const { return root() / "run"; }
  std::vector<std::string> environment() const;
  void apply();

 private:
  TemporaryDirectory directory_;
  std::map<std::string, std::optional<std::string>> saved_;
};

struct ProgramRun {
  int exitCode = -1;  // or 128 + signal
  std::string standardOutput;
  std::string standardError;

  /// The standard output as one JSON document (the envelope).
  Json envelope() const;
};

/// Runs `program` with `arguments`, `environment` only (nothing inherited) and `standardInput`,
/// reads both streams to their end and reaps it. Throws std::runtime_error when it does not end
/// before the deadline (it is killed first).
ProgramRun runProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment,
                      const std::string& standardInput = {},
                      std::chrono::seconds deadline = std::chrono::seconds(60));

/// A program that runs beside the test (the real agent): started with `environment` only, its
/// standard error collected; the destructor stops it (SIGTERM, then SIGKILL) and reaps it.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  /// Reads standard error until it holds `needle`; false at its end or the deadline.
  bool waitForStandardError(std::string_view needle,
                            std::chrono::seconds deadline = std::chrono::seconds(30));
  const std::string& standardError() const { return standardError_; }

 private:
  pid_t pid_ = -1;
  int standardErrorFd_ = -1;
  std::string standardError_;
};

/// A stand-in for the agent's command-line service on the real listener (same-user peers). By
/// default every selector answers the 1804 error the agent gives for what it cannot provide;
/// a test replaces answers per selector at any time.
class TestAgent {
 public:
  /// What a handler sees: the selector, the decoded request envelope and the call's descriptors.
  struct Call {
    std::string selector;
    Json request;
    std::vector<corvel::ipc::UniqueFd>* descriptors = nullptr;
  };
  /// The raw reply bytes, or throw a DomainError to answer with an error.
  using Handler = std::function<std::vector<std::uint8_t>(Call&)>;

  TestAgent();
  ~TestAgent();

  /// Answers `selector` with a response envelope that echoes the request's identifier.
  void answer(std::string_view selector, Json payload);
  void fail(std::string_view selector, corvel::DomainError error);
  void handle(std::string_view selector, Handler handler);

  /// Every selector called so far, in order.
  std::vector<std::string> calls() const;

  /// Starts serving in the directory of this process's XDG_RUNTIME_DIR.
  void start();
  void stop();

  /// The bytes of a response envelope for `request` with `payload`.
  static std::vector<std::uint8_t> reply(const Json& request, const Json& payload,
                                         std::int64_t protocolVersion = 12);

 private:
  std::unique_ptr<corvel::ipc::Listener> listener_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler, std::less<>> handlers_;  // Guarded by mutex_.
  std::vector<std::string> calls_;                        // Guarded by mutex_.
};

/// The agent's records for a profile whose command-line access is ready and whose token,
/// authorisation and device session name one user, workspace and Mac; tests change fields to
/// make the gates fail.
struct ReadyProfile {
  corvel::RuntimeCLIAuthorizationStatus authorization;
  corvel::RuntimeCLIAccessToken token;
  corvel::RuntimeDeviceSessionStatus session;
  corvel::EmbeddedRuntimeStatus runtime;
  corvel::RuntimeDeploymentCapabilities capabilities;

  /// Identifiers usr-1, org-1, dev-1, cla-1; the token for `backendBaseURL` expires in 2099.
  static ReadyProfile make(std::string backendBaseURL = "https://127.0.0.1:9/",
                           std::string accessToken = "dca_testtokentesttokentesttoken");

  /// Serves all five on `agent`.
  void serve(TestAgent& agent) const;
};

/// Registers a device "Test" of the workspace `orgId` at devcloud as the agent does, with an
/// enrolment intent of the account of `accessToken` and a fresh P-256 key: the registration's
/// answer (device_id, session_token, ...).
corvel::Json registerDevcloudDevice(corvel::devcloud::testing::DevcloudProcess& devcloud,
                                    const std::string& accessToken, const std::string& orgId);

}  // namespace tavrin::testing
