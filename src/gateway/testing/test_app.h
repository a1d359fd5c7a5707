// Test fixture: an application on a loopback port. It answers HTTP requests through a handler
// (with delays before the head and between body pieces, for slow and streamed answers), records
// what it received, and on upgrade requests runs a WebSocket echo. Runs on a thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvellink::testing {

struct AppRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::vector<std::string> values(std::string_view name) const;
};

struct AppResponse {
  AppResponse(unsigned status = 200, std::vector<std::pair<std::string, std::string>> headers = {},
              std::string body = {}, std::chrono::milliseconds delayBeforeHead = {})
      : status(status),
        headers(std::move(headers)),
        body(std::move(body)),
        delayBeforeHead(delayBeforeHead) {}
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delayBeforeHead{0};
  /// Sent with chunked transfer encoding when not empty: each piece after its delay.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces;
};

class TestApp {
 public:
  using Handler = std::function<AppResponse(const AppRequest&)>;
  explicit TestApp(Handler handler);
  ~TestApp();

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<AppRequest> requests();

  /// WebSocket echo: "close:<code>" closes with that code and reason "bye"; "stall" stops
  /// reading for good. The first offered subprotocol is selected unless `selectSubprotocol` is
  /// false.
  bool selectSubprotocol = true;
  /// Upgrade requests as received.
  std::vector<AppRequest> upgrades();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace corvellink::testing
