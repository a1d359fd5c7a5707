/*
 * Waits for a started container by probing a limited number of times with a pause between probes.
 * One wait sends an HTTP GET over a non-blocking loopback socket and reads no further than the
 * status line; the other asks docker inspect for the health state. A failed probe only uses up an
 * attempt, while running out of attempts or a stop request throws. A stop is noticed in the pause,
 * so a probe already running finishes first.
 */
#include "agent/docker/docker_health_wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/ipc/unique_fd.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using corvel::RuntimeAgentErrorCode;
using corvel::RuntimeAgentErrors::nsError;
using Clock = std::chrono::steady_clock;

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  // The remaining time is computed again on each round, so signals that interrupt poll cannot
  // stretch the wait beyond the deadline.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A negative timeout would make poll wait without limit, so an expired deadline must return
    // here. The cast drops fractions, so less than one millisecond left also counts as expired.
    if (left.count() <= 0) return false;
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // A hang-up or socket error counts as ready, because the caller's next socket call then
    // reports the error or the end of the stream.
    return (entry.revents & events) != 0 || (entry.revents & (POLLHUP | POLLERR)) != 0;
  }
}

// The status code of an HTTP/1.x status line at the start of `head`, once it is complete.
std::optional<int> statusCode(std::string_view head) {
  constexpr std::string_view kVersionPrefix = "HTTP/1.";
  // In "HTTP/1.1 204 No Content" the space is at index 8 and the digits are at 9 to 11, so twelve
  // characters are the least that can hold a code. The minor version at index 7 is not examined.
  if (head.size() < 12 || !head.starts_with(kVersionPrefix) || head[8] != ' ') return std::nullopt;
  int code = 0;
  for (std::size_t index = 9; index < 12; ++index) {
    if (head[index] < '0' || head[index] > '9') return std::nullopt;
    code = code * 10 + (head[index] - '0');
  }
  // A fourth digit makes the line invalid, so "2000" is not read as 200.
  if (head.size() > 12 && head[12] != ' ' && head[12] != '\r') return std::nullopt;
  return code;
}

// Sleeps `pause`; a stop request ends the sleep with the cancellation error.
void pauseUnlessStopped(std::chrono::milliseconds pause, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // Nothing notifies this condition variable and its predicate is always false, so wait_for
  // returns false after a time-out and after a stop alike. The stop_requested() call is what tells
  // them apart.
  if (wake.wait_for(lock, stop, pause, [] { return false; }) || stop.stop_requested()) {
    throw nsError(RuntimeAgentErrorCode::invalidState, "Tavrin stopped waiting for the container.");
  }
}

}  // namespace

std::optional<int> probeLoopbackHttpStatus(std::int64_t port, std::chrono::milliseconds timeout,
                                           std::string_view path) {
  // The path goes into the request line: nothing in it may end the line or the target.
  if (!path.starts_with('/')) return std::nullopt;
  for (unsigned char character : path) {
    if (character <= 0x20 || character >= 0x7f) return std::nullopt;
  }
  // One deadline covers connecting, sending and receiving together, so a slow peer cannot claim
  // the full timeout for each step.
  auto deadline = Clock::now() + timeout;
  corvel::ipc::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The cast keeps only the low 16 bits, so the port must already be in range; waitForLocalHealth
  // checks that before it probes.
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS || !waitFor(socket.get(), POLLOUT, deadline)) return std::nullopt;
    // A socket becomes writable when the connection attempt ends, whether it succeeded or not.
    // SO_ERROR holds the outcome, for example a refused connection.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      return std::nullopt;
    }
  }
  std::string request = "GET " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    if (!waitFor(socket.get(), POLLOUT, deadline)) return std::nullopt;
    // send may take only part of the request, so the loop continues from the offset. MSG_NOSIGNAL
    // turns a closed peer into an error return, where SIGPIPE would by default end the process.
    auto written = ::send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (written < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (written <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(written);
  }
  std::string head;
  char buffer[512];
  // The status line is all that is needed, so reading stops at the first newline. The size limit
  // ends the loop for a peer that sends data without one.
  while (head.find('\n') == std::string::npos && head.size() < 4096) {
    if (!waitFor(socket.get(), POLLIN, deadline)) return std::nullopt;
    auto received = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (received < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (received <= 0) break;
    head.append(buffer, static_cast<std::size_t>(received));
  }
  if (head.find('\n') == std::string::npos) return std::nullopt;
  return statusCode(head);
}

void waitForLocalHealth(std::int64_t port, const LocalHealthChecker& checker, std::stop_token stop,
                        const DockerHealthWaitPacing& pacing) {
  // The checker runs before the port check and replaces the whole loop, so pacing and stop have no
  // effect on it and it is not retried.
  if (checker) {
    checker(port);
    return;
  }
  if (port < 1 || port > 65535) {
    throw nsError(RuntimeAgentErrorCode::invalidState, "Invalid local app URL.");
  }
  for (int attempt = 0;; ++attempt) {
    auto status = probeLoopbackHttpStatus(port, pacing.probeTimeout);
    if (status && *status >= 200 && *status <= 399) return;
    // The test comes before the pause, so no time is spent sleeping after the last probe. With the
    // default pacing the longest wait is about 45 * 2 s + 44 * 1 s = 134 s.
    if (attempt + 1 >= pacing.maximumProbes) {
      throw nsError(RuntimeAgentErrorCode::runtimeLaunchUnavailable,
                    "The container started but did not answer on its configured port.",
                    std::nullopt, "Check the app logs and confirm it listens on 0.0.0.0.");
    }
    pauseUnlessStopped(pacing.pause, stop);
  }
}

void waitForHealthyContainer(const DockerCommandRunner& docker, const std::string& name,
                             std::stop_token stop, const DockerHealthWaitPacing& pacing) {
  for (int attempt = 0;; ++attempt) {
    try {
      // The name after "--", so that it can never be read as an option.
      auto request = docker.dockerRequest(
          {"inspect", "--format",
           "{{if .State.Health}}{{.State.Health.Status}}{{else}}{{.State.Status}}{{end}}", "--",
           name},
          pacing.probeTimeout, DockerCommandRunner::kDefaultCaptureBytes);
      auto result = docker.run(request);
      // Only the exact word "healthy" ends the wait. A container without a health check prints its
      // state instead, such as "running", and so uses up every attempt; "unhealthy" is retried as
      // well.
      if (result.status == 0 && dockerOutputText(result.standardOutput) == "healthy") return;
    } catch (const corvel::CorvelError&) {
      // A failed inspection (the client's own failure included) counts as not yet healthy.
    }
    if (attempt + 1 >= pacing.maximumProbes) {
      throw nsError(RuntimeAgentErrorCode::runtimeLaunchUnavailable,
                    "Tavrin could not install the required HTTP/HTTPS egress policy.", std::nullopt,
                    "Retry the deployment after confirming Docker Desktop is healthy.");
    }
    pauseUnlessStopped(pacing.pause, stop);
  }
}

}  // namespace tavrin
