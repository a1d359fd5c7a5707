// The client of the agent's process tests, copied by them into a signed bundle as the desktop
// application or the command-line tool (and run unsigned from the build tree as a stranger).
// Modes:
//
//   call desktop|cli <selector> [count]   count calls at once on one connection; one line per
//                                         call: "reply <i> ok <request id>" or
//                                         "reply <i> error <code> <message>"
//   raw desktop|cli <selector> <request>  one call whose request bytes are <request> as given;
//                                         one line as above
//   show desktop|cli <selector>           one call; "reply 0 ok <payload>" with the reply's
//                                         payload as compact JSON, or the error line as above
//   flood desktop|cli <selector> <threads>  calls on every thread until the connection ends;
//                                         says "flowing" at the first answer, and at the end
//                                         "sent=<n> answered=<n> transport=<n> timedout=<n>
//                                         mismatched=<n>"
//   handover desktop|cli <selector> <program>  connects on a descriptor that survives exec and
//                                         forks; this process then execs <program> idle, while
//                                         the child waits for the hello and makes one call on
//                                         the connection: says "child answered" or "child
//                                         refused", then ends them both
//   idle                                  holds what it inherited for up to 30 s
//
// The exit status is the outcome: 0 every call answered (flood: ended), 3 refused before the
// hello, 4 interrupted after it, 5 any other failure, 6 the mode could not be set up.
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ipc/client.h"
#include "platform/ipc/ipc_error.h"
#include "platform/ipc/socket_directory.h"
#include "platform/ipc/wire_frame.h"
#include "shared/agent/operation_table.h"
#include "shared/foundation/error.h"
#include "shared/foundation/json.h"

namespace tavrin {
namespace {

namespace ipc = corvel::ipc;

constexpr int kAnswered = 0;
constexpr int kRefused = 3;
constexpr int kInterrupted = 4;
constexpr int kFailed = 5;
constexpr int kSetupFailed = 6;
constexpr std::chrono::seconds kCallTimeout{20};

std::mutex outputMutex;

void say(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::cout << line << std::endl;
}

std::optional<std::string_view> serviceNamed(std::string_view which) {
  if (which == "desktop") return corvel::RuntimeAgentMachService::name;
  if (which == "cli") return corvel::RuntimeAgentCLIMachService::name;
  return std::nullopt;
}

std::optional<int> count(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

std::vector<std::uint8_t> envelope(const std::string& requestId) {
  const std::string text = corvel::Json{
      {"protocol_version", 12},
      {"request_id", requestId},
      {"payload",
       corvel::Json::object()}}.dump();
  return {text.begin(), text.end()};
}

// The request id that a reply echoes, empty when it has none.
std::string echoedRequestId(const std::vector<std::uint8_t>& reply) {
  const auto document = corvel::Json::parse(reply.begin(), reply.end(), nullptr, false);
  if (!document.is_object() || !document.contains("request_id") ||
      !document["request_id"].is_string()) {
    return {};
  }
  return document["request_id"].get<std::string>();
}

enum class Outcome { data, serviceError, refused, interrupted, failed };

Outcome classify(const corvel::DomainError& error) {
  if (isIpcError(error, ipc::IpcErrorCode::connectionInvalid)) return Outcome::refused;
  if (isIpcError(error, ipc::IpcErrorCode::connectionInterrupted)) return Outcome::interrupted;
  if (error.domain() == ipc::kIpcErrorDomain) return Outcome::failed;
  return Outcome::serviceError;
}

// The reply's payload as compact JSON, "-" when it has none.
std::string payloadOf(const std::vector<std::uint8_t>& reply) {
  const auto document = corvel::Json::parse(reply.begin(), reply.end(), nullptr, false);
  if (!document.is_object() || !document.contains("payload")) return "-";
  return document["payload"].dump();
}

// `request`: the bytes of every call as given; otherwise a valid envelope per call.
// `showPayload`: the answered line carries the reply's payload instead of its request id.
int call(std::string_view service, std::string_view selector, int calls,
         std::optional<std::string_view> request = std::nullopt, bool showPayload = false) {
  ipc::Client client{std::string(service)};
  std::vector<std::optional<ipc::PendingCall>> pending(static_cast<std::size_t>(calls));
  std::vector<std::optional<corvel::DomainError>> failures(pending.size());
  for (std::size_t index = 0; index < pending.size(); ++index) {
    const std::vector<std::uint8_t> body =
        request ? std::vector<std::uint8_t>(request->begin(), request->end())
                : envelope("call-" + std::to_string(index));
    try {
      pending[index].emplace(client.send(selector, body));
    } catch (const corvel::DomainError& error) {
      failures[index] = error;
    }
  }
  int status = kAnswered;
  const auto deadline = std::chrono::steady_clock::now() + kCallTimeout;
  for (std::size_t index = 0; index < pending.size(); ++index) {
    const std::string prefix = "reply " + std::to_string(index) + " ";
    try {
      if (pending[index]) {
        const auto reply = pending[index]->wait(deadline);
        say(prefix + "ok " + (showPayload ? payloadOf(reply) : echoedRequestId(reply)));
        continue;
      }
    } catch (const corvel::DomainError& error) {
      failures[index] = error;
    }
    const corvel::DomainError& error = *failures[index];
    switch (classify(error)) {
      case Outcome::serviceError:
        say(prefix + "error " + std::to_string(error.code()) + " " + error.message());
        break;
      case Outcome::refused:
        status = std::max(status, kRefused);
        break;
      case Outcome::interrupted:
        status = std::max(status, kInterrupted);
        break;
      default:
        std::cerr << error.message() << "\n";
        status = kFailed;
    }
  }
  return status;
}

int flood(std::string_view service, std::string_view selector, int threads) {
  ipc::Client client{std::string(service)};
  std::atomic<std::uint64_t> sent{0}, answered{0}, transport{0}, timedOut{0}, mismatched{0};
  std::atomic<bool> flowing{false};
  {
    std::vector<std::jthread> workers;
    for (int worker = 0; worker < threads; ++worker) {
      workers.emplace_back([&, worker] {
        for (std::uint64_t index = 0;; ++index) {
          const std::string requestId =
              "flood-" + std::to_string(worker) + "-" + std::to_string(index);
          ++sent;
          try {
            auto pending = client.send(selector, envelope(requestId));
            const auto reply = pending.wait(std::chrono::steady_clock::now() + kCallTimeout);
            if (echoedRequestId(reply) != requestId) ++mismatched;
          } catch (const corvel::DomainError& error) {
            if (isIpcError(error, ipc::IpcErrorCode::timedOut)) {
              ++timedOut;  // no answer at all: the agent lost the call
              return;
            }
            if (classify(error) != Outcome::serviceError) {
              ++transport;
              return;  // the connection ended: the agent has gone
            }
          }
          ++answered;
          if (!flowing.exchange(true)) say("flowing");
        }
      });
    }
  }
  say("sent=" + std::to_string(sent) + " answered=" + std::to_string(answered) +
      " transport=" + std::to_string(transport) + " timedout=" + std::to_string(timedOut) +
      " mismatched=" + std::to_string(mismatched));
  return kAnswered;
}

// What an unsigned program would do to borrow a signed client's identity: the connection is made
// here, the check finds the signed program in this process, and the forked child calls.
int handover(std::string_view service, std::string_view selector, const char* program) {
  const std::string path = ipc::socketPathFor(service).string();
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);  // survives the exec
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (socket < 0 || ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return kSetupFailed;
  }
  // A pidfd names this process exactly: once it is gone, the child's kill must not reach
  // whoever adopted the child (a subreaper such as the test runner).
  const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (self < 0) return kSetupFailed;
  const pid_t child = ::fork();
  if (child < 0) return kSetupFailed;
  if (child > 0) {
    ::close(self);
    char* arguments[] = {const_cast<char*>(program), const_cast<char*>("idle"), nullptr};
    ::execv(program, arguments);
    return kSetupFailed;
  }
  const timeval patience{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  bool answered = false;
  try {
    const auto hello = ipc::receiveFrame(socket);
    if (hello && hello->header.type == ipc::FrameType::hello &&
        ipc::sendFrame(socket, ipc::FrameType::call, 1, selector, envelope("handover")).error ==
            0) {
      const auto reply = ipc::receiveFrame(socket);
      answered = reply && reply->header.callId == 1;
    }
  } catch (const std::exception&) {
    // Closed or broken: not answered.
  }
  say(answered ? "child answered" : "child refused");
  ::syscall(SYS_pidfd_send_signal, self, SIGKILL, nullptr, 0);
  ::close(self);
  return answered ? kAnswered : kRefused;
}

int run(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  if (arguments.size() == 1 && arguments[0] == "idle") {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return kAnswered;
  }
  if (arguments.size() < 3 || arguments.size() > 4) return kSetupFailed;
  const auto service = serviceNamed(arguments[1]);
  if (!service) return kSetupFailed;
  const std::string_view selector = arguments[2];
  if (arguments[0] == "raw") {
    return arguments.size() == 4 ? call(*service, selector, 1, arguments[3]) : kSetupFailed;
  }
  if (arguments[0] == "handover" && arguments.size() == 4) {
    return handover(*service, selector, argv[4]);
  }
  const std::optional<int> number = arguments.size() == 4 ? count(arguments[3]) : 1;
  if (!number) return kSetupFailed;
  if (arguments[0] == "call") return call(*service, selector, *number);
  if (arguments[0] == "show" && arguments.size() == 3) {
    return call(*service, selector, 1, std::nullopt, /*showPayload=*/true);
  }
  if (arguments[0] == "flood" && arguments.size() == 4) return flood(*service, selector, *number);
  return kSetupFailed;
}

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) {
  try {
    return tavrin::run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << argv[0] << ": " << error.what() << "\n";
    return tavrin::kSetupFailed;
  }
}
