// Whole-path benchmark of the tunnel: requests per second and latency of a visitor's request
// straight to a loopback app, through nginx as a reverse proxy, and through a local edge, the
// tunnel and the gateway, in one run on this machine. Prints one table; run by hand:
//
//   build/bench/corvellink_gateway_bench [seconds per run, default 2] [connections, default 16]
//
// The edge here is a small bench-local one (visitor HTTP in, signed envelopes over the tunnel)
// standing in for devcloud's; the gateway is the real transport, run in this process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "devcloud/testing/devcloud_process.h"
#include "gateway/async_tools.h"
#include "gateway/request_validation.h"
#include "gateway/testing/edge_signer.h"
#include "gateway/testing/test_app.h"
#include "gateway/websocket_transport.h"

using namespace corvellink;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The visitor side of an edge: HTTP in, a signed `request` over the tunnel, the `response` out.
class BenchEdge {
 public:
  // Both acceptors bind to port 0 on loopback, so the kernel picks free ports and tunnelPort() and
  // visitorPort() report them. The accept loops are spawned before the thread starts because
  // io_.run() returns at once when it has no work. The signer is held by reference and must
  // outlive the edge.
  explicit BenchEdge(const testing::TestEdgeSigner& signer) : signer_(signer) {
    tunnel_.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    visitors_.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(io_, acceptTunnel(), asio::detached);
    asio::co_spawn(io_, acceptVisitors(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return even with coroutines still suspended. The join must come before the
  // members are destroyed, since that thread uses them.
  ~BenchEdge() {
    io_.stop();
    thread_.join();
  }
  int tunnelPort() const { return tunnel_->local_endpoint().port(); }
  int visitorPort() const { return visitors_->local_endpoint().port(); }
  bool ready() const { return ready_; }

 private:
  // Shared by a visitor coroutine, which waits, and the tunnel reader, which fills in the
  // response. Both run on the single io_ thread, so no lock is needed.
  struct Pending {
    explicit Pending(asio::any_io_executor executor) : done(executor) {}
    std::optional<CorvelLinkResponseEnvelope> response;
    AsyncEvent done;
  };

  // Each newly accepted tunnel replaces ws_ and outgoing_, so later visitor requests go to the
  // newest one. The old writer and reader keep their own stream alive through the shared pointers
  // they were given.
  awaitable<void> acceptTunnel() {
    for (;;) {
      auto socket = co_await tunnel_->async_accept(use_awaitable);
      // Without this, Nagle's algorithm could hold back small frames and its delay would show up
      // in the measured latency.
      socket.set_option(tcp::no_delay(true));
      auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(socket));
      // A message above 64 MiB makes the read fail, which ends reader().
      ws->read_message_max(64 * 1024 * 1024);
      co_await ws->async_accept(use_awaitable);
      ws_ = ws;
      outgoing_ = std::make_shared<AsyncQueue<std::string>>(io_.get_executor(), 100000);
      asio::co_spawn(io_, writer(ws, outgoing_), asio::detached);
      asio::co_spawn(io_, reader(ws), asio::detached);
    }
  }

  // The one place that writes to the tunnel after the handshake. A Beast websocket stream allows
  // only one outstanding write, so concurrent visitors queue their text here instead of writing
  // themselves.
  awaitable<void> writer(std::shared_ptr<websocket::stream<beast::tcp_stream>> ws,
                         std::shared_ptr<AsyncQueue<std::string>> queue) {
    while (auto text = co_await queue->pop()) {
      ws->text(true);
      co_await ws->async_write(asio::buffer(*text), use_awaitable);
    }
  }

  // Matches responses to visitors by request id, so they may come back in any order. A read error,
  // including a closed tunnel, ends the loop.
  awaitable<void> reader(std::shared_ptr<websocket::stream<beast::tcp_stream>> ws) {
    for (;;) {
      beast::flat_buffer buffer;
      ErrorCode error;
      co_await ws->async_read(buffer, asio::redirect_error(use_awaitable, error));
      if (error) co_return;
      auto message = decodeClientMessage(beast::buffers_to_string(buffer.data()));
      if (std::holds_alternative<CorvelLinkProtocolHello>(message.payload)) {
        // main() polls this flag from another thread before it sends any visitor request, which is
        // why it is atomic. Until a tunnel is accepted outgoing_ is null, so visitors must not
        // come earlier.
        ready_ = true;
        continue;
      }
      if (auto* response = std::get_if<CorvelLinkResponseEnvelope>(&message.payload)) {
        auto it = pending_.find(response->requestId);
        // A response whose id is no longer, or never was, pending is dropped.
        if (it == pending_.end()) continue;
        // The response is stored before the notification, because the woken visitor checks it to
        // decide whether to stop waiting.
        it->second->response = std::move(*response);
        it->second->done.notifyAll();
      }
    }
  }

  awaitable<void> acceptVisitors() {
    for (;;) {
      auto socket = co_await visitors_->async_accept(use_awaitable);
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, visitor(std::move(socket)), asio::detached);
    }
  }

  // Serves one keep-alive connection, one request at a time: read, wrap and sign, send through the
  // tunnel, wait for the matching response, write it back. Any read or write error, such as the
  // visitor closing, ends the coroutine and with it the socket.
  awaitable<void> visitor(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Lives outside the loop because a read may take in bytes beyond the current request, and
    // those belong to the next one.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      ErrorCode error;
      co_await http::async_read(stream, buffer, request,
                                asio::redirect_error(use_awaitable, error));
      if (error) co_return;
      // Route bindings are signed when a route is activated, not per request: one is reused.
      std::int64_t now = currentUnixTimestamp();
      // Route and policy are signed together and renewed once they are more than 60 seconds old:
      // signed at second 1000, they still serve at 1060 and are replaced at 1061.
      if (!route_ || now - routeSignedAt_ > 60) {
        route_ = signer_.route(testing::TestRoute{}, now);
        policy_ = signer_.policy(testing::TestRoute{}, now);
        routeSignedAt_ = now;
      }
      CorvelLinkRequestEnvelope envelope;
      envelope.protocol = std::string(kProtocol);
      // The sequence number keeps ids unique within this edge even for requests in the same
      // second, for example req_7_1700000000 and req_8_1700000000. Two equal ids would overwrite
      // each other in pending_.
      envelope.requestId = "req_" + std::to_string(++sequence_) + "_" + std::to_string(now);
      envelope.route = *route_;
      envelope.policy = *policy_;
      envelope.method = std::string(toStd(request.method_string()));
      envelope.pathAndQuery = std::string(toStd(request.target()));
      envelope.bodyBase64 = encodeBody(request.body());
      envelope.timestampUnix = now;
      // Signing comes last, after all the assignments above, so that the signer sees the finished
      // envelope.
      signer_.signRequest(envelope);
      auto pending = std::make_shared<Pending>(io_.get_executor());
      // Registered before the message is queued, so that reader() finds an entry when the response
      // arrives.
      pending_[envelope.requestId] = pending;
      CorvelLinkEdgeMessage message{CorvelLinkEdgeMessage::Type::request, envelope};
      outgoing_->tryPush(encodeEdgeMessage(message));
      while (!pending->response) co_await pending->done.wait();
      pending_.erase(envelope.requestId);
      // 11 is Beast's notation for HTTP/1.1.
      http::response<http::string_body> response(
          static_cast<http::status>(pending->response->status), 11);
      for (const auto& header : pending->response->headers) {
        // The length is computed again by prepare_payload() below, and connection describes a
        // single hop, so neither is copied. insert() rather than set() keeps repeated headers.
        if (header.name == "content-length" || header.name == "connection") continue;
        response.insert(header.name, header.value);
      }
      // A body that cannot be decoded is sent as an empty one.
      auto body = decodeBody(pending->response->bodyBase64).value_or(Bytes{});
      response.body().assign(body.begin(), body.end());
      // Sets Content-Length from the body, which drive() needs to find where the response ends.
      response.prepare_payload();
      co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, error));
      if (error) co_return;
    }
  }

  const testing::TestEdgeSigner& signer_;
  asio::io_context io_;
  std::optional<tcp::acceptor> tunnel_;
  std::optional<tcp::acceptor> visitors_;
  std::shared_ptr<websocket::stream<beast::tcp_stream>> ws_;
  std::shared_ptr<AsyncQueue<std::string>> outgoing_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  std::optional<CorvelLinkRouteBinding> route_;
  std::optional<CorvelLinkPolicy> policy_;
  std::int64_t routeSignedAt_ = 0;
  std::uint64_t sequence_ = 0;
  std::atomic<bool> ready_ = false;
  std::thread thread_;
};

// One keep-alive visitor connection doing GET / in a loop; blocking sockets, one thread each.
struct RunResult {
  double requestsPerSecond = 0;
  double p50Microseconds = 0;
  double p99Microseconds = 0;
  std::size_t failures = 0;
};

// Opens one blocking connection per thread and sends requests back to back until a shared
// deadline, so at most `connections` requests are in flight. A request already started at the
// deadline is still finished and counted.
RunResult drive(int port, int connections, std::chrono::seconds duration,
                const std::string& host = "one.apps.example.test") {
  // One slot per thread, sized before any thread starts. Each thread appends only to its own slot,
  // so no lock is needed, and the slots are merged after the joins.
  std::vector<std::vector<double>> latencies(connections);
  std::atomic<std::size_t> failures = 0;
  auto deadline = Clock::now() + duration;
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      // Returns a connected socket, or -1 with nothing left open.
      auto open = [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
          ::close(fd);
          return -1;
        }
        return fd;
      };
      int fd = open();
      // A first connect that fails counts as one failure, and this thread adds no samples.
      if (fd < 0) {
        ++failures;
        return;
      }
      const std::string request = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
      std::string buffer;
      char chunk[8192];
      while (Clock::now() < deadline) {
        auto started = Clock::now();
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
          break;
        // Read one response: headers, then Content-Length bytes.
        std::size_t headerEnd;
        // The buffer may already hold part of a response, so it is searched before each read, and
        // reading goes on until the blank line that ends the headers.
        while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
          auto n = ::read(fd, chunk, sizeof chunk);
          // End of stream before the headers are complete leads to a new connection. The
          // interrupted request adds neither a sample nor a failure, and the next turn takes a new
          // start time.
          if (n <= 0) goto reopen;
          buffer.append(chunk, n);
        }
        {
          // These variables sit in a block of their own because C++ forbids the goto above to jump
          // forward past their initialisation into their scope.
          auto lengthAt = buffer.find("Content-Length: ");
          if (lengthAt == std::string::npos) lengthAt = buffer.find("content-length: ");
          // A match beyond headerEnd lies in the body and is ignored, so the length counts as 0.
          // The 16 skips "Content-Length: ". With headerEnd at 120 and a length of 19, the
          // response is complete at 120 + 4 + 19 = 143 bytes.
          std::size_t length = lengthAt == std::string::npos || lengthAt > headerEnd
                                   ? 0
                                   : std::stoul(buffer.substr(lengthAt + 16));
          while (buffer.size() < headerEnd + 4 + length) {
            auto n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) goto done;
            buffer.append(chunk, n);
          }
          // The status code starts at offset 9, right after "HTTP/1.1 ". Another status is counted
          // as a failure, but its latency is still recorded below.
          if (buffer.compare(9, 3, "200") != 0) ++failures;
          // Removes exactly one response and leaves any later bytes for the next turn.
          buffer.erase(0, headerEnd + 4 + length);
        }
        latencies[c].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        // Skips the reconnect code below, which is reached only through goto.
        continue;
      reopen:
        // A server that ends kept-alive connections after so many requests (nginx: 1000).
        ::close(fd);
        buffer.clear();
        fd = open();
        if (fd < 0) return;
      }
    done:
      ::close(fd);
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  RunResult result;
  result.failures = failures;
  // Without samples the result keeps its zeros; the percentile lookups below need at least one
  // element.
  if (all.empty()) return result;
  std::sort(all.begin(), all.end());
  result.requestsPerSecond = all.size() / static_cast<double>(duration.count());
  // Percentiles are picked by index from the sorted samples, without interpolation: with 200
  // samples, p50 is index 100 and p99 is index 198.
  result.p50Microseconds = all[all.size() / 2];
  result.p99Microseconds = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return result;
}

// nginx as a reverse proxy to the app, one worker, upstream keep-alive; absent when not
// installed.
struct Nginx {
  // Stays -1 until a fork, so the destructor signals nothing when nginx was never started. kill()
  // with 0 or a negative pid would reach a whole process group or more.
  pid_t pid = -1;
  int port = 0;
  std::filesystem::path directory;
  // Waits for nginx to exit before removing the directory, because its log, pid file and temporary
  // files are in there.
  ~Nginx() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    if (!directory.empty()) std::filesystem::remove_all(directory, ignored);
  }
};

// Binding to port 0 lets the kernel choose, and getsockname() reads back the choice. The socket is
// closed again so that nginx can bind the same port.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Returns true only once nginx accepts a connection. Directory and pid go into the caller's object
// as soon as they exist, so its destructor also cleans up after a false return.
bool startNginx(Nginx& nginx, int appPort) {
  if (!std::filesystem::exists("/usr/sbin/nginx")) return false;
  char pattern[] = "/tmp/corvellink-bench-nginx-XXXXXX";
  if (!::mkdtemp(pattern)) return false;
  nginx.directory = pattern;
  nginx.port = freePort();
  std::ofstream conf(nginx.directory / "nginx.conf");
  // Reusing upstream connections takes three settings together: the keepalive pool, HTTP/1.1
  // towards the app, and an emptied Connection header. Otherwise each request could open a new
  // connection to the app, and the row would measure that too.
  conf << "worker_processes 1;\npid " << (nginx.directory / "nginx.pid").string() << ";\n"
       << "error_log " << (nginx.directory / "error.log").string() << ";\n"
       << "events { worker_connections 1024; }\n"
       << "http {\n  access_log off;\n  client_body_temp_path " << nginx.directory.string() << ";\n"
       << "  proxy_temp_path " << nginx.directory.string() << ";\n"
       << "  upstream app { server 127.0.0.1:" << appPort << "; keepalive 64; }\n"
       << "  server {\n    listen 127.0.0.1:" << nginx.port << ";\n"
       << "    location / { proxy_pass http://app; proxy_http_version 1.1;\n"
       << "      proxy_set_header Connection \"\"; proxy_set_header Host $host; }\n  }\n}\n";
  // Flushes the file before the fork, so that nginx reads it whole and the child inherits no
  // unwritten text.
  conf.close();
  // "daemon off;" keeps nginx in the forked process, so this pid is the one to signal and wait
  // for. If exec fails, the child leaves through _exit(), which runs none of the parent's
  // destructors or exit handlers.
  nginx.pid = ::fork();
  if (nginx.pid == 0) {
    std::string path = (nginx.directory / "nginx.conf").string();
    std::string prefix = nginx.directory.string() + "/";
    ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", path.c_str(), "-g",
            "daemon off;", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Ready when it accepts.
  auto deadline = Clock::now() + 5s;
  // Tries to connect every 20 ms for up to 5 seconds, with a new socket for each attempt.
  while (Clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(nginx.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The added column is this path's median minus the direct median at the same concurrency: 180 us
// against 120 us prints 60.0. The direct row is passed as its own baseline and prints 0.0.
void print(const char* name, const RunResult& result, const RunResult& direct) {
  std::printf("%-28s %10.0f %10.1f %10.1f %12.1f %8zu\n", name, result.requestsPerSecond,
              result.p50Microseconds, result.p99Microseconds,
              result.p50Microseconds - direct.p50Microseconds, result.failures);
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds duration(argc > 1 ? std::atoi(argv[1]) : 2);
  int connections = argc > 2 ? std::atoi(argv[2]) : 16;

  testing::TestApp app([](const testing::AppRequest&) {
    return testing::AppResponse{200, {{"Content-Type", "text/plain"}}, "hello from the app\n"};
  });
  // Declared before the edge, which keeps a reference to it. The gateway's verifiers below receive
  // the matching public keys under the same key ids.
  testing::TestEdgeSigner signer;
  BenchEdge edge(signer);

  RequestVerifier requestVerifier;
  requestVerifier.insertKey(signer.requestKeyId, signer.requestKey.publicKey());
  RouteBindingVerifier routeVerifier;
  routeVerifier.insertKey(signer.routeKeyId, signer.routeKey.publicKey());
  auto config =
      GatewayConfig::create("device-1", 30s, parseBindings({"app-one@cap-one#1=" + app.url()}),
                            false, std::move(requestVerifier), std::move(routeVerifier));
  asio::io_context gatewayIo(1);
  asio::co_spawn(gatewayIo,
                 runWebSocketGateway("ws://127.0.0.1:" + std::to_string(edge.tunnelPort()) + "/t",
                                     corvel::SecretString("bench-token"), config),
                 asio::detached);
  // Keeps gatewayIo.run() from returning when no coroutine is left, so the second gateway can
  // still be spawned later. It also means that only stop() ends the thread.
  auto work = asio::make_work_guard(gatewayIo);
  std::thread gatewayThread([&] { gatewayIo.run(); });
  auto readyBy = Clock::now() + 10s;
  while (!edge.ready() && Clock::now() < readyBy) std::this_thread::sleep_for(10ms);
  if (!edge.ready()) {
    std::fprintf(stderr, "the gateway did not connect\n");
    return 1;
  }
  Nginx nginx;
  bool haveNginx = startNginx(nginx, app.port());

  // devcloud's edge (its own process) with a second gateway of this process connected to it.
  std::unique_ptr<corvel::devcloud::testing::DevcloudProcess> devcloud;
  std::shared_ptr<const GatewayConfig> devcloudConfig;
  // Stays 0 when devcloud is not available, and the code below uses that to leave out its rows.
  int devcloudVisitorPort = 0;
  const std::string devcloudHost = "bench.apps.devcloud.test";
  if (corvel::devcloud::testing::DevcloudProcess::available()) {
    devcloud = std::make_unique<corvel::devcloud::testing::DevcloudProcess>();
    // The steps depend on each other: the device's id and token are needed to fetch the signing
    // keys and, later, to connect, and the route names that device. The app, capsule and
    // generation 1 posted here are repeated in the binding text below.
    auto device = devcloud->hook("POST", "devices");
    std::string deviceId = device["device_id"];
    std::string token = device["session_token"];
    auto keyset = devcloud
                      ->call("POST", "personal-cloud/devices/signing-keyset",
                             corvel::Json{{"device_id", deviceId}, {"session_token", token}})
                      .json();
    devcloud->hook("POST", "edge/routes",
                   {{"hostname", devcloudHost},
                    {"device_id", deviceId},
                    {"app_id", "app-bench"},
                    {"capsule_id", "cap-bench"},
                    {"runtime_instance_id", "rti-bench"},
                    {"activation_generation", 1}});
    RequestVerifier request;
    RouteBindingVerifier route;
    auto decode = [](const corvel::Json& key) {
      auto bytes = decodeBody(key["public_key_base64"].get<std::string>()).value();
      Ed25519PublicKey out{};
      std::copy(bytes.begin(), bytes.end(), out.begin());
      return out;
    };
    for (const auto& key : keyset["corvellink_edge_request_keys"])
      request.insertKey(key["key_id"], decode(key));
    for (const auto& key : keyset["corvellink_route_keys"])
      route.insertKey(key["key_id"], decode(key));
    devcloudConfig =
        GatewayConfig::create(deviceId, 30s, parseBindings({"app-bench@cap-bench#1=" + app.url()}),
                              false, std::move(request), std::move(route));
    // gatewayIo is already running on its own thread. co_spawn may be called from here because it
    // hands the coroutine to the executor instead of running it on this thread.
    asio::co_spawn(
        gatewayIo,
        runWebSocketGateway(devcloud->edgeTunnelUrl(), corvel::SecretString(token), devcloudConfig),
        asio::detached);
    devcloudVisitorPort = corvel::parseUrl(devcloud->edgeHttpUrl())->port.value_or(0);
    auto connectedBy = Clock::now() + 10s;
    while (!devcloudConfig->health->connected(Clock::now()) && Clock::now() < connectedBy) {
      std::this_thread::sleep_for(10ms);
    }
  }

  std::printf("%lld s per run; each path once with 1 connection (latency), once with %d\n",
              static_cast<long long>(duration.count()), connections);
  std::printf("%-28s %10s %10s %10s %12s %8s\n", "path", "req/s", "p50 us", "p99 us",
              "p50 added us", "failed");
  // The paths run one after another, so they do not compete with each other for the machine. The
  // direct path is measured again for each concurrency, so every row is compared with a baseline
  // under equal load.
  for (int concurrency : {1, connections}) {
    auto direct = drive(app.port(), concurrency, duration);
    std::string label = " (" + std::to_string(concurrency) + ")";
    print(("direct" + label).c_str(), direct, direct);
    if (haveNginx)
      print(("nginx" + label).c_str(), drive(nginx.port, concurrency, duration), direct);
    print(("bench edge+gateway" + label).c_str(), drive(edge.visitorPort(), concurrency, duration),
          direct);
    if (devcloudVisitorPort) {
      print(("devcloud edge+gateway" + label).c_str(),
            drive(devcloudVisitorPort, concurrency, duration, devcloudHost), direct);
    }
  }
  if (!haveNginx) std::printf("nginx not installed: its rows are missing\n");
  if (!devcloudVisitorPort)
    std::printf("devcloud cannot run in this build: its rows are missing\n");
  // The work guard is still held, so join() would never return without this stop().
  gatewayIo.stop();
  gatewayThread.join();
  return 0;
}
