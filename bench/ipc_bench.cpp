// The agent under attack: the built agent from the signed bundle serves while unsigned
// connections flood its desktop service, a signed process holds stalled half frames on 64
// connections and four signed processes send 1 MiB calls without ever reading a reply. A signed
// client then connects and calls, again and again. Reported: the signed client's times (a fresh
// connection with its first call; calls on a warm connection) and the agent's peak resident
// memory and thread count during the attack, beside the same client on a quiet agent.
//
// Beside it, paired in one run: an empty call on a warm connection to the same agent (the
// deployment capabilities by default, its body padded to 256 bytes) against a ping-pong of the
// same number of bytes over a Unix socket between two processes, in rounds that alternate which
// goes first; the median ratio is printed at the end. Pinned to one CPU, the agent, the client
// and the echo process share it:
//   taskset -c 3 build/bench/tavrin_ipc_bench --benchmark_filter=RoundTrip
// Options: --rounds=N (40), --calls=N per side and round (500), --body-bytes=N (256),
// --selector=S (runtimeDeploymentCapabilities:withReply:; runtimeStatus:withReply: answers an
// error and is timed the same way).
//
// The clients are copies of this program signed into a bundle with the build's signing key;
// their roles are chosen by the first argument (probe, stall, hog, roundtrip).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/codesign/bundle_signer.h"
#include "platform/codesign/signing_key.h"
#include "platform/ipc/client.h"
#include "platform/ipc/descriptors.h"
#include "platform/ipc/socket_directory.h"
#include "platform/ipc/unique_fd.h"
#include "platform/ipc/wire_frame.h"
#include "shared/agent/operation_table.h"
#include "shared/foundation/error.h"
#include "paired_rounds.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ipc = corvel::ipc;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kCapabilities = "runtimeDeploymentCapabilities:withReply:";
constexpr std::string_view kClientPath = "Contents/MacOS/corvel-desktop";
const std::string kDesktopService(corvel::RuntimeAgentMachService::name);

std::vector<std::uint8_t> envelope() {
  const std::string text = R"({"payload":{},"protocol_version":12,"request_id":"bench"})";
  return {text.begin(), text.end()};
}

ipc::UniqueFd connectTo(const std::string& path) {
  ipc::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (!socket ||
      ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  return socket;
}

bool stdinClosed() {
  pollfd input{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
  if (::poll(&input, 1, 0) <= 0) return false;
  char byte;
  return ::read(STDIN_FILENO, &byte, 1) <= 0;
}

// Roles of the signed copies.

// <count> fresh connections with one call each, then <count> calls on one connection: one line
// "fresh <microseconds>" or "warm <microseconds>" per call, "failed" for a call that failed.
int probe(int count) {
  for (int index = 0; index < count; ++index) {
    const auto started = Clock::now();
    try {
      ipc::Client client(kDesktopService);
      client.call(kCapabilities, envelope(), {}, Clock::now() + std::chrono::seconds(20));
      std::cout
          << "fresh "
          << std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count()
          << std::endl;
    } catch (const std::exception&) {
      std::cout << "failed" << std::endl;
    }
  }
  ipc::Client client(kDesktopService);
  for (int index = 0; index < count; ++index) {
    const auto started = Clock::now();
    try {
      client.call(kCapabilities, envelope(), {}, Clock::now() + std::chrono::seconds(20));
      std::cout
          << "warm "
          << std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count()
          << std::endl;
    } catch (const std::exception&) {
      std::cout << "failed" << std::endl;
    }
  }
  return 0;
}

// Keeps <count> connections each holding the first 10 bytes of a frame, opening a new one for
// each the agent closes, until standard input closes.
int stall(int count) {
  const std::string path = ipc::socketPathFor(kDesktopService).string();
  const auto header = ipc::encodeFrameHeader({.type = ipc::FrameType::call, .callId = 1});
  std::vector<ipc::UniqueFd> connections(static_cast<std::size_t>(count));
  while (!stdinClosed()) {
    for (auto& connection : connections) {
      if (connection) continue;
      connection = connectTo(path);
      if (connection) {
        static_cast<void>(::send(connection.get(), header.data(), 10, MSG_NOSIGNAL));
      }
    }
    std::vector<pollfd> watched;
    for (const auto& connection : connections) {
      watched.push_back({.fd = connection.get(), .events = POLLIN, .revents = 0});
    }
    ::poll(watched.data(), watched.size(), 200);
    for (std::size_t index = 0; index < watched.size(); ++index) {
      if (watched[index].revents == 0) continue;
      char buffer[256];
      if (::recv(watched[index].fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
        connections[index].reset();  // closed at the frame deadline: stall again
      }
    }
  }
  return 0;
}

// Sends 1 MiB calls on one connection and never reads, until standard input closes or it is
// killed (a send that the agent no longer reads blocks).
int hog() {
  const std::string path = ipc::socketPathFor(kDesktopService).string();
  ipc::UniqueFd connection = connectTo(path);
  if (!connection) return 1;
  std::vector<std::uint8_t> body(1 << 20, ' ');
  const auto request = envelope();
  std::copy(request.begin(), request.end(), body.begin());
  for (std::uint64_t call = 1; !stdinClosed(); ++call) {
    const auto sent =
        ipc::sendFrame(connection.get(), ipc::FrameType::call, call, kCapabilities, body);
    if (sent.error != 0) {
      connection = connectTo(path);  // closed: come back
      if (!connection) return 1;
    }
  }
  return 0;
}

bool sendAll(int fd, const std::uint8_t* data, std::size_t size) {
  for (std::size_t sent = 0; sent < size;) {
    const ssize_t count = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    sent += static_cast<std::size_t>(count);
  }
  return true;
}

bool receiveAll(int fd, std::uint8_t* data, std::size_t size) {
  for (std::size_t received = 0; received < size;) {
    const ssize_t count = ::recv(fd, data + received, size - received, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    received += static_cast<std::size_t>(count);
  }
  return true;
}

// Paired rounds of <calls> calls of <selector> with a <bodyBytes> body on one warm connection to
// the agent, and <calls> ping-pongs of <bodyBytes> over a socket pair with a forked echo process,
// the first of them alternating: a line "reply <bytes>" (0 for an error reply), then one line
// "round <agent seconds> <raw seconds>" per round.
int roundTrip(const std::string& selector, std::size_t bodyBytes, int rounds, int calls) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 1;
  // Forked before the client makes its thread.
  const pid_t echo = ::fork();
  if (echo < 0) return 1;
  if (echo == 0) {
    ::close(ends[0]);
    std::vector<std::uint8_t> buffer(bodyBytes);
    while (receiveAll(ends[1], buffer.data(), buffer.size()) &&
           sendAll(ends[1], buffer.data(), buffer.size())) {
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  ipc::UniqueFd raw(ends[0]);

  auto body = envelope();
  if (body.size() < bodyBytes) body.resize(bodyBytes, ' ');  // JSON allows trailing blanks
  ipc::Client client(kDesktopService);
  std::size_t replyBytes = 0;
  const auto agentCall = [&] {
    try {
      replyBytes =
          client.call(selector, body, {}, Clock::now() + std::chrono::seconds(20)).size();
    } catch (const corvel::DomainError& error) {
      if (error.domain() == "com.fennbrook.corvel.ipc") throw;  // the transport failed
      replyBytes = 0;
    }
  };
  std::vector<std::uint8_t> echoed(body.size());
  const auto pingPong = [&] {
    if (!sendAll(raw.get(), body.data(), body.size()) ||
        !receiveAll(raw.get(), echoed.data(), echoed.size())) {
      throw std::runtime_error("the echo process ended");
    }
  };
  const auto timed = [&](const auto& exchange) {
    const auto started = Clock::now();
    for (int call = 0; call < calls; ++call) exchange();
    return std::chrono::duration<double>(Clock::now() - started).count();
  };
  try {
    for (int warm = 0; warm < 200; ++warm) {
      agentCall();
      pingPong();
    }
    std::cout << "reply " << replyBytes << std::endl;
    for (int round = 0; round < rounds; ++round) {
      double agent = 0;
      double reference = 0;
      if (round % 2 == 0) {
        agent = timed(agentCall);
        reference = timed(pingPong);
      } else {
        reference = timed(pingPong);
        agent = timed(agentCall);
      }
      std::cout << "round " << agent << ' ' << reference << std::endl;
    }
  } catch (const std::exception& error) {
    std::cerr << "round trip: " << error.what() << std::endl;
    return 1;
  }
  raw.reset();
  ::waitpid(echo, nullptr, 0);
  return 0;
}

// The driver.

struct Spawned {
  pid_t pid = -1;
  ipc::UniqueFd input;   // its standard input: closing it ends the stall and hog roles
  ipc::UniqueFd output;  // its standard output
  ipc::UniqueFd errors;  // its standard error

  ~Spawned() {
    if (pid <= 0) return;
    input.reset();
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  /// Everything on `fd` up to its end.
  static std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) != 0;) {
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) break;
      text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
  }
};

std::unique_ptr<Spawned> spawn(const fs::path& program, const std::vector<std::string>& arguments) {
  int input[2], output[2], errors[2];
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 ||
      ::pipe2(errors, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
  std::vector<std::string> argumentStrings{program.string()};
  argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : argumentStrings) argv.push_back(argument.data());
  argv.push_back(nullptr);
  auto spawned = std::make_unique<Spawned>();
  const int failed =
      ::posix_spawn(&spawned->pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  ::close(errors[1]);
  spawned->input.reset(input[1]);
  spawned->output.reset(output[0]);
  spawned->errors.reset(errors[0]);
  if (failed != 0) {
    spawned->pid = -1;
    throw std::runtime_error("posix_spawn " + program.string());
  }
  return spawned;
}

struct AgentSample {
  long rssKiB = 0;
  long threads = 0;
};

AgentSample sample(pid_t pid) {
  AgentSample out;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) out.rssKiB = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) out.threads = std::stol(line.substr(8));
  }
  return out;
}

// A private runtime and data directory, a signed copy of this program, and the agent serving.
class World {
 public:
  World() {
    char pattern[] = "/tmp/tvib-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    fs::create_directory(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    fs::create_directory(root_ / "data");
    // Inherited by the agent and by every client.
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    corvel::codesign::installExecutable(fs::read_symlink("/proc/self/exe"), root_ / "Clients.app",
                                        std::string(kClientPath));
    corvel::codesign::signBundle(
        root_ / "Clients.app", corvel::codesign::SigningKey::fromPemFile(TAVRIN_BUNDLE_SIGNING_KEY),
        {{std::string(kClientPath), "com.fennbrook.corvel"}});
    agent_ = spawn(TAVRIN_BUNDLED_AGENT, {});
    // Serving once its log says so; the log is then left to drain into the pipe's buffer.
    std::string log;
    char buffer[4096];
    while (log.find("lifecycle] serving") == std::string::npos) {
      const ssize_t count = ::read(agent_->errors.get(), buffer, sizeof buffer);
      if (count <= 0) throw std::runtime_error("the agent did not start: " + log);
      log.append(buffer, static_cast<std::size_t>(count));
    }
    drainer_ = std::thread([fd = agent_->errors.get()] { Spawned::drain(fd); });
  }

  ~World() {
    ::kill(agent_->pid, SIGTERM);
    ::waitpid(agent_->pid, nullptr, 0);
    agent_->pid = -1;
    drainer_.join();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  pid_t agentPid() const { return agent_->pid; }
  std::unique_ptr<Spawned> client(std::vector<std::string> arguments) const {
    return spawn(root_ / "Clients.app" / kClientPath, arguments);
  }

 private:
  fs::path root_;
  std::unique_ptr<Spawned> agent_;
  std::thread drainer_;
};

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

void BM_SignedClient(benchmark::State& state) {
  const bool attacked = state.range(0) != 0;
  constexpr int kCalls = 100;
  World world;
  const std::string path = ipc::socketPathFor(kDesktopService).string();

  std::atomic<bool> attacking{attacked};
  std::atomic<std::uint64_t> unsignedConnections{0};
  std::vector<std::thread> flood;
  std::vector<std::unique_ptr<Spawned>> attackers;
  if (attacked) {
    for (int thread = 0; thread < 8; ++thread) {
      flood.emplace_back([&] {
        while (attacking.load()) {
          ipc::UniqueFd connection = connectTo(path);
          if (!connection) continue;
          ++unsignedConnections;
          char byte;
          static_cast<void>(::read(connection.get(), &byte, 1));  // until it is refused
        }
      });
    }
    attackers.push_back(world.client({"stall", "64"}));
    for (int hog = 0; hog < 4; ++hog) attackers.push_back(world.client({"hog"}));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // let the attack settle in
  }

  AgentSample peak = sample(world.agentPid());
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      const AgentSample now = sample(world.agentPid());
      peak.rssKiB = std::max(peak.rssKiB, now.rssKiB);
      peak.threads = std::max(peak.threads, now.threads);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  std::vector<double> fresh, warm;
  int failed = 0;
  for (auto _ : state) {
    auto probe = world.client({"probe", std::to_string(kCalls)});
    std::istringstream lines(Spawned::drain(probe->output.get()));
    for (std::string kind; lines >> kind;) {
      if (kind == "failed") {
        ++failed;
        continue;
      }
      double microseconds = 0;
      lines >> microseconds;
      (kind == "fresh" ? fresh : warm).push_back(microseconds / 1000.0);
    }
    state.SetIterationTime((std::accumulate(fresh.begin(), fresh.end(), 0.0) +
                            std::accumulate(warm.begin(), warm.end(), 0.0)) /
                           1000.0);
  }
  sampling.store(false);
  sampler.join();
  attacking.store(false);
  attackers.clear();
  for (auto& thread : flood) thread.join();

  state.counters["fresh_p50_ms"] = percentile(fresh, 0.5);
  state.counters["fresh_p99_ms"] = percentile(fresh, 0.99);
  state.counters["fresh_max_ms"] = percentile(fresh, 1.0);
  state.counters["warm_p50_ms"] = percentile(warm, 0.5);
  state.counters["warm_max_ms"] = percentile(warm, 1.0);
  state.counters["failed_calls"] = failed;
  state.counters["agent_peak_rss_MiB"] = static_cast<double>(peak.rssKiB) / 1024.0;
  state.counters["agent_peak_threads"] = static_cast<double>(peak.threads);
  state.counters["unsigned_connections"] = static_cast<double>(unsignedConnections.load());
}

struct RoundTripOptions {
  std::string selector;
  std::uint64_t bodyBytes = 256;
  std::uint64_t rounds = 40;
  std::uint64_t calls = 500;
};
RoundTripOptions roundTripOptions;

// The agent's empty call on a warm connection against the raw ping-pong, each round timed by
// the client process (the agent's side includes the client's own machinery: it is the path
// every caller takes).
void BM_EmptyCallRoundTripAgainstRawPingPong(benchmark::State& state) {
  const RoundTripOptions& options = roundTripOptions;
  World world;
  auto client = world.client({"roundtrip", options.selector, std::to_string(options.bodyBytes),
                              std::to_string(options.rounds), std::to_string(options.calls)});
  FILE* lines = ::fdopen(::dup(client->output.get()), "r");
  if (lines == nullptr) throw std::runtime_error("fdopen");
  const auto nextLine = [&]() -> std::string {
    char buffer[256];
    if (std::fgets(buffer, sizeof buffer, lines) == nullptr) return {};
    return buffer;
  };
  std::size_t replyBytes = 0;
  if (std::sscanf(nextLine().c_str(), "reply %zu", &replyBytes) != 1) {
    std::fclose(lines);
    state.SkipWithError("the round-trip client failed (see its standard error)");
    return;
  }
  tavrin::bench::PairedRounds rounds;
  const double calls = static_cast<double>(options.calls);
  for (auto _ : state) {
    double agent = 0;
    double reference = 0;
    if (std::sscanf(nextLine().c_str(), "round %lf %lf", &agent, &reference) != 2) {
      state.SkipWithError("the round-trip client ended early");
      break;
    }
    rounds.record(state, agent / calls, reference / calls);
  }
  std::fclose(lines);
  if (rounds.rounds() == 0) return;
  // The target on one CPU allows for the context switches that two processes avoid there.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int cpus = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  rounds.report(state, "empty agent call against raw ping-pong, one round trip", 1e-6, "us",
                cpus == 1 ? 2.0 : 1.5);
  state.counters["reply_bytes"] = static_cast<double>(replyBytes);
  state.counters["cpus"] = cpus;
}

BENCHMARK(BM_SignedClient)
    ->ArgName("attacked")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The signed copies play a role and never run the benchmark.
  if (argc >= 2) {
    const std::string_view role = argv[1];
    if (role == "probe" && argc == 3) return probe(std::atoi(argv[2]));
    if (role == "stall" && argc == 3) return stall(std::atoi(argv[2]));
    if (role == "hog" && argc == 2) return hog();
    if (role == "roundtrip" && argc == 6) {
      return roundTrip(argv[2], std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]),
                       std::atoi(argv[5]));
    }
  }
  ipc::ignoreSigpipe();
  if (std::string_view(TAVRIN_BUNDLE_SIGNING_KEY).empty() || !fs::exists(TAVRIN_BUNDLED_AGENT)) {
    std::cerr << "This build assembles no signed bundle: nothing to measure.\n";
    return 1;
  }
  roundTripOptions = {
      .selector = tavrin::bench::takeTextOption(argc, argv, "selector", kCapabilities),
      .bodyBytes = tavrin::bench::takeNumberOption(argc, argv, "body-bytes", 256),
      .rounds = tavrin::bench::takeNumberOption(argc, argv, "rounds", 40),
      .calls = tavrin::bench::takeNumberOption(argc, argv, "calls", 500),
  };
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RegisterBenchmark("BM_EmptyCallRoundTripAgainstRawPingPong",
                               BM_EmptyCallRoundTripAgainstRawPingPong)
      ->Iterations(static_cast<benchmark::IterationCount>(roundTripOptions.rounds))
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tavrin::bench::PairedRounds::printSummary();
  return 0;
}
