// The program of the peer-check tests, copied into signed bundles so that the same code runs as
// the agent, as its signed clients and as strangers. Modes:
//
//   serve team=<T> [key=<base64>]   serves both agent services, each behind the code-signature
//                                   policy of its own clients; says "ready", and on the end of
//                                   standard input stops and says "served desktop=<n> cli=<n>"
//   call desktop|cli                one call through the IPC client; says "replied <text>"
//   connect desktop|cli [uid=<n>]   a bare connection, made as user n when given; says "hello"
//                                   when the service let it in
//
// The exit status is the outcome: 0 let in, 3 refused before the hello, 4 interrupted after it,
// 5 any other failure, 6 the mode could not be set up.
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/xpc_code_signature_authorizer.h"
#include "platform/ipc/client.h"
#include "platform/ipc/ipc_error.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/socket_directory.h"
#include "platform/ipc/wire_frame.h"
#include "shared/agent/operation_table.h"
#include "shared/foundation/encoding.h"

namespace corvel {
namespace {

constexpr int kLetIn = 0;
constexpr int kRefused = 3;
constexpr int kInterrupted = 4;
constexpr int kFailed = 5;
constexpr int kSetupFailed = 6;

constexpr std::string_view kDesktopSelector = "runtimeStatus:withReply:";
constexpr std::string_view kCliSelector = "runtimeCLIAuthorizationStatus:withReply:";

// The adapter the agent needs too: the listener's peer check asks the authoriser about the pid
// the kernel recorded. The uid recorded with it is compared first, as it cannot go stale the way
// a pid can.
ipc::PeerPolicy codeSignaturePolicy(XPCCodeSignatureAuthorizer authorizer) {
  return [authorizer = std::move(authorizer)](const ipc::PeerIdentity& peer) {
    if (peer.uid != ::geteuid()) return ipc::PeerVerdict(false, "another user");
    PeerAuthorization answer = authorizer.check(peer.pid);
    return ipc::PeerVerdict(answer.allowed, std::move(answer.refusal));
  };
}

void say(const std::string& line) { std::cout << line << std::endl; }

std::optional<std::string_view> valueOf(std::string_view argument, std::string_view name) {
  if (!argument.starts_with(name) || argument.substr(name.size(), 1) != "=") return std::nullopt;
  return argument.substr(name.size() + 1);
}

const AgentServiceInterface* serviceNamed(std::string_view which) {
  if (which == "desktop") return &kRuntimeAgentService;
  if (which == "cli") return &kRuntimeAgentCLIService;
  return nullptr;
}

int serve(const std::vector<std::string_view>& arguments) {
  std::optional<std::string> team;
  std::optional<codesign::Ed25519PublicKey> key;
  for (std::string_view argument : arguments) {
    if (auto value = valueOf(argument, "team")) {
      team = std::string(*value);
    } else if (auto encoded = valueOf(argument, "key")) {
      auto bytes = base64Decode(*encoded);
      if (!bytes || bytes->size() != 32) return kSetupFailed;
      key.emplace();
      std::copy(bytes->begin(), bytes->end(), key->begin());
    } else {
      return kSetupFailed;
    }
  }
  auto authorizer = [&](std::string identifier) {
    std::set<std::string> allowed{std::move(identifier)};
    return key ? XPCCodeSignatureAuthorizer::withTrustedSigningKeyForTest(allowed, team, *key)
               : XPCCodeSignatureAuthorizer(allowed, team);
  };

  std::atomic<int> desktopCalls{0}, cliCalls{0};
  ipc::Listener desktop(kRuntimeAgentService,
                        codeSignaturePolicy(authorizer("com.fennbrook.corvel")));
  desktop.handle(kDesktopSelector, [&](ipc::IncomingCall& call) {
    ++desktopCalls;
    const std::string_view answer = "desktop";
    call.reply({reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});
  });
  ipc::Listener cli(kRuntimeAgentCLIService,
                    codeSignaturePolicy(authorizer("com.fennbrook.corvel.cli")));
  cli.handle(kCliSelector, [&](ipc::IncomingCall& call) {
    ++cliCalls;
    const std::string_view answer = "cli";
    call.reply({reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});
  });
  desktop.start();
  cli.start();
  say("ready");

  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  desktop.stop();
  cli.stop();
  say("served desktop=" + std::to_string(desktopCalls.load()) +
      " cli=" + std::to_string(cliCalls.load()));
  return 0;
}

int call(std::string_view which) {
  const AgentServiceInterface* service = serviceNamed(which);
  if (service == nullptr) return kSetupFailed;
  ipc::Client client{std::string(service->serviceName)};
  const std::string_view selector =
      service == &kRuntimeAgentService ? kDesktopSelector : kCliSelector;
  try {
    auto reply =
        client.call(selector, {}, {}, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    say("replied " + std::string(reply.begin(), reply.end()));
    return kLetIn;
  } catch (const DomainError& error) {
    if (isIpcError(error, ipc::IpcErrorCode::connectionInvalid)) return kRefused;
    if (isIpcError(error, ipc::IpcErrorCode::connectionInterrupted)) return kInterrupted;
    return kFailed;
  }
}

// Becomes user `uid` but keeps the power to pass file permissions, so that the root-owned
// socket directory stays reachable: the peer check, not the directory, must refuse this peer.
bool becomeUserKeepingFileAccess(uid_t uid) {
  if (::prctl(PR_SET_KEEPCAPS, 1) != 0) return false;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
      ::setresuid(uid, uid, uid) != 0) {
    return false;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
  return ::syscall(SYS_capset, &header, data) == 0 && ::geteuid() == uid;
}

int connectBare(std::string_view which, const std::vector<std::string_view>& arguments) {
  const AgentServiceInterface* service = serviceNamed(which);
  if (service == nullptr) return kSetupFailed;
  const std::string path = ipc::socketPathFor(service->serviceName).string();
  if (arguments.size() > 1) return kSetupFailed;
  if (!arguments.empty()) {
    auto value = valueOf(arguments.front(), "uid");
    uid_t uid = 0;
    if (!value ||
        std::from_chars(value->data(), value->data() + value->size(), uid).ec != std::errc{} ||
        !becomeUserKeepingFileAccess(uid)) {
      return kSetupFailed;
    }
  }

  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (socket < 0 || ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return kSetupFailed;
  }
  const timeval patience{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::array<std::uint8_t, ipc::kFrameHeaderBytes> header{};
  std::size_t received = 0;
  while (received < header.size()) {
    const ssize_t count = ::read(socket, header.data() + received, header.size() - received);
    if (count == 0 && received == 0) return kRefused;  // closed without a word
    if (count <= 0) return kFailed;
    received += static_cast<std::size_t>(count);
  }
  try {
    if (ipc::decodeFrameHeader(header).type != ipc::FrameType::hello) return kFailed;
  } catch (const ipc::ProtocolViolation&) {
    return kFailed;
  }
  say("hello");
  return kLetIn;
}

int run(int argc, char** argv) {
  if (argc < 2) return kSetupFailed;
  const std::string_view mode = argv[1];
  std::vector<std::string_view> rest(argv + 2, argv + argc);
  if (mode == "serve") return serve(rest);
  if (rest.empty()) return kSetupFailed;
  const std::string_view which = rest.front();
  rest.erase(rest.begin());
  if (mode == "call" && rest.empty()) return call(which);
  if (mode == "connect") return connectBare(which, rest);
  return kSetupFailed;
}

}  // namespace
}  // namespace corvel

int main(int argc, char** argv) {
  try {
    return corvel::run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << argv[0] << ": " << error.what() << "\n";
    return corvel::kSetupFailed;
  }
}
