// A devcloud for tests: starts the built corvel-devcloud as a child with its own state
// directory (and test hooks), waits for its ready line, and talks to it over real HTTPS with
// libcurl trusting the build's test certificate authority. Redirects are never followed.
// Tests of other folders use it to run against devcloud.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/foundation/json.h"

namespace corvel::devcloud::testing {

struct HttpResponse {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  /// The body parsed as JSON; throws when it is not JSON.
  Json json() const;
  std::optional<std::string> header(std::string_view name) const;
};

class HttpsClient {
 public:
  explicit HttpsClient(std::filesystem::path caCertificate);

  /// One request; a transport failure (refused TLS, timeout) throws std::runtime_error.
  HttpResponse request(std::string_view method, const std::string& url,
                       const std::optional<std::string>& body = std::nullopt,
                       const std::vector<std::string>& headers = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  std::filesystem::path caCertificate_;
};

struct DevcloudOptions {
  /// Empty: a fresh temporary directory, removed when the process object goes.
  std::filesystem::path stateDirectory;
  bool testHooks = true;
  std::vector<std::string> extraArguments;
};

/// Owns the child: the destructor stops it (SIGTERM, then SIGKILL after a deadline) and waits.
class DevcloudProcess {
 public:
  explicit DevcloudProcess(DevcloudOptions options = {});
  ~DevcloudProcess();
  DevcloudProcess(const DevcloudProcess&) = delete;
  DevcloudProcess& operator=(const DevcloudProcess&) = delete;

  static std::filesystem::path executable();
  /// The build's test authority and development root key (empty paths when the build has none).
  static std::filesystem::path caCertificate();
  static std::filesystem::path rootKey();
  /// True when this build can run devcloud without further options.
  static bool available();

  /// https://127.0.0.1:PORT
  const std::string& backendUrl() const { return backendUrl_; }
  /// wss://localhost:PORT/internal/corvellink/tunnel: where gateways connect.
  const std::string& edgeTunnelUrl() const { return edgeTunnelUrl_; }
  /// http://127.0.0.1:PORT/: where visitors ask for apps by their Host header.
  const std::string& edgeHttpUrl() const { return edgeHttpUrl_; }
  /// 127.0.0.1:PORT (UDP): the tunnel over QUIC, a gateway's --quic-addr.
  const std::string& edgeQuicAddress() const { return edgeQuicAddress_; }
  const std::filesystem::path& stateDirectory() const { return stateDirectory_; }
  /// The backend URL joined with "/api/v1/" and `path`.
  std::string api(std::string_view path) const;
  const HttpsClient& client() const { return client_; }

  HttpResponse call(std::string_view method, std::string_view apiPath,
                    const std::optional<Json>& body = std::nullopt,
                    const std::vector<std::string>& headers = {}) const;
  /// A test hook under /__devcloud/; throws unless it answers 2xx.
  Json hook(std::string_view method, std::string_view path,
            const Json& body = Json::object()) const;

  /// SIGTERM and wait; the child's exit status (or 128 + signal).
  int stop();
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path stateDirectory_;
  bool ownsStateDirectory_ = false;
  pid_t pid_ = -1;
  std::string backendUrl_;
  std::string edgeTunnelUrl_;
  std::string edgeHttpUrl_;
  std::string edgeQuicAddress_;
  HttpsClient client_;
};

}  // namespace corvel::devcloud::testing
