/*
 * Holds two loopback fixtures, each with an io_context on its own thread: a WebSocket edge and a
 * TCP relay that can go silent. In the edge, the newest connection replaces the previous one, and
 * its session decodes messages into a list. Test calls change connection state by running on the
 * loop, while hellos and received messages come back under a mutex and a condition variable. The
 * relay copies bytes both ways and uses a generation number to tell which connections still carry
 * data.
 */
#include "gateway/testing/test_edge.h"

#include <deque>
#include <future>

#include "gateway/async_tools.h"

namespace corvellink::testing {
namespace {

using Socket = websocket::stream<beast::tcp_stream>;

}  // namespace

struct TestEdge::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::optional<tcp::acceptor> acceptor;
  int port = 0;

  std::mutex mutex;
  std::condition_variable changed;
  int hellos = 0;
  std::optional<CorvelLinkProtocolHello> lastHello;
  std::deque<CorvelLinkClientMessage> received;  // of the newest connection

  // Event-loop state.
  std::shared_ptr<Socket> current;
  // Feeds the writer of the newest connection.
  std::shared_ptr<AsyncQueue<std::string>> outgoing;
  std::shared_ptr<AsyncEvent> readingChanged;
  std::shared_ptr<Socket> paused;  // a connection that is not read

  // Blocks until f has run on the loop thread, so its effect is in place on return. It needs a
  // running loop and must not be called from the loop itself.
  template <class F>
  void runOnLoop(F f) {
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  // One coroutine does all data writes of a connection, because a Beast stream allows only one
  // async_write at a time. It ends when pop yields nothing or a write fails.
  awaitable<void> writer(std::shared_ptr<Socket> ws,
                         std::shared_ptr<AsyncQueue<std::string>> queue) {
    while (auto text = co_await queue->pop()) {
      ErrorCode error;
      ws->text(true);
      co_await ws->async_write(asio::buffer(*text), asio::redirect_error(use_awaitable, error));
      if (error) co_return;
    }
  }

  awaitable<void> session(tcp::socket socket) {
    auto ws = std::make_shared<Socket>(beast::tcp_stream(std::move(socket)));
    // Allows messages up to 64 MiB, above Beast's default limit of 16 MiB.
    ws->read_message_max(64 * 1024 * 1024);
    ErrorCode error;
    co_await ws->async_accept(asio::redirect_error(use_awaitable, error));
    if (error) co_return;
    auto queue = std::make_shared<AsyncQueue<std::string>>(io.get_executor(), 100000);
    // The newest connection wins: closing the old socket makes its pending read fail, which ends
    // that session.
    if (current) {
      beast::get_lowest_layer(*current).close();
      if (outgoing) outgoing->close();
    }
    current = ws;
    outgoing = queue;
    {
      // Messages of the previous connection are dropped, but the hello count goes on across
      // connections.
      std::lock_guard lock(mutex);
      received.clear();
    }
    asio::co_spawn(io, writer(ws, queue), asio::detached);
    bool first = true;
    // The pause is checked between reads, so a read already waiting when reading is switched off
    // can still deliver one message.
    for (;;) {
      while (paused == ws) co_await readingChanged->wait();
      beast::flat_buffer buffer;
      co_await ws->async_read(buffer, asio::redirect_error(use_awaitable, error));
      if (error) break;
      CorvelLinkClientMessage message;
      try {
        message = decodeClientMessage(beast::buffers_to_string(buffer.data()));
      } catch (const std::exception&) {
        break;
      }
      std::lock_guard lock(mutex);
      // A connection that was replaced or dropped must not add late messages to the newer one's
      // list.
      if (current != ws) break;
      // Only the first message can count as the hello and stay out of the list. A hello sent
      // later, or a first message of another type, is queued like the rest.
      if (first) {
        first = false;
        if (auto* hello = std::get_if<CorvelLinkProtocolHello>(&message.payload)) {
          ++hellos;
          lastHello = *hello;
          changed.notify_all();
          continue;
        }
      }
      received.push_back(std::move(message));
      changed.notify_all();
    }
    // Closes this session's own queue, not outgoing, which may already belong to a newer
    // connection.
    queue->close();
  }

  awaitable<void> acceptLoop() {
    for (;;) {
      ErrorCode error;
      auto socket = co_await acceptor->async_accept(asio::redirect_error(use_awaitable, error));
      if (error) co_return;
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }

  // Port 0 takes any free port, and the one chosen is stored. The address reuse option allows
  // binding the same port again after stop(), while old connections may still linger in the
  // system.
  void listen(int onPort) {
    acceptor.emplace(io);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                           static_cast<unsigned short>(onPort));
    acceptor->open(endpoint.protocol());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen();
    port = acceptor->local_endpoint().port();
    asio::co_spawn(io, acceptLoop(), asio::detached);
  }
};

TestEdge::TestEdge() : impl_(std::make_unique<Impl>()) {
  // After stop() no accept is pending; without this guard run() could return, and start() would
  // wait forever for its posted work.
  impl_->work.emplace(impl_->io.get_executor());
  impl_->readingChanged = std::make_shared<AsyncEvent>(impl_->io.get_executor());
  // Called directly, since the loop thread does not exist yet.
  impl_->listen(0);
  port_ = impl_->port;
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TestEdge::~TestEdge() {
  // Needs the loop, so it comes before the loop is stopped; repeating an earlier stop() does no
  // harm.
  stop();
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
}

std::string TestEdge::url() const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/internal/corvellink/tunnel";
}

int TestEdge::helloCount() {
  std::lock_guard lock(impl_->mutex);
  return impl_->hellos;
}

// The count is a running total: after one hello, waiting for 2 means waiting for a reconnect. A
// count already reached returns at once, with the latest hello rather than the one of that number.
std::optional<CorvelLinkProtocolHello> TestEdge::waitForHello(int count, Deadline deadline) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_until(lock, deadline, [&] { return impl_->hellos >= count; })) {
    return std::nullopt;
  }
  return impl_->lastHello;
}

void TestEdge::sendText(std::string text) {
  impl_->runOnLoop([&] {
    // Before the first connection there is no queue, and the text is dropped.
    if (impl_->outgoing) impl_->outgoing->tryPush(std::move(text));
  });
}

void TestEdge::send(const CorvelLinkEdgeMessage& message) { sendText(encodeEdgeMessage(message)); }

// Removes and returns the first match and leaves the others in order, so messages can be taken in
// a different order from their arrival. The search is the wait condition itself and starts over on
// each wake. The matcher runs with the mutex held, so it must not call methods that lock it.
std::optional<CorvelLinkClientMessage> TestEdge::take(
    const std::function<bool(const CorvelLinkClientMessage&)>& match, Deadline deadline) {
  std::unique_lock lock(impl_->mutex);
  std::optional<CorvelLinkClientMessage> found;
  impl_->changed.wait_until(lock, deadline, [&] {
    for (auto it = impl_->received.begin(); it != impl_->received.end(); ++it) {
      if (match(*it)) {
        found = std::move(*it);
        impl_->received.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<CorvelLinkResponseEnvelope> TestEdge::takeResponse(const std::string& requestId,
                                                                 Deadline deadline) {
  auto message = take(
      [&](const CorvelLinkClientMessage& m) {
        auto* response = std::get_if<CorvelLinkResponseEnvelope>(&m.payload);
        return response && response->requestId == requestId;
      },
      deadline);
  if (!message) return std::nullopt;
  return std::get<CorvelLinkResponseEnvelope>(message->payload);
}

// Collects one id's messages up to its final one. With r1, r2 and r1's end queued, asking for r1
// returns the first and third and leaves r2.
std::vector<CorvelLinkClientMessage> TestEdge::takeStream(const std::string& id,
                                                          Deadline deadline) {
  std::vector<CorvelLinkClientMessage> out;
  // Finds the id by testing at compile time which field a payload type has. A response envelope's
  // requestId is passed over, so the envelope stays queued for takeResponse.
  auto idOf = [](const CorvelLinkClientMessage& m) -> std::string {
    return std::visit(
        [](const auto& p) -> std::string {
          using T = std::decay_t<decltype(p)>;
          if constexpr (requires { p.requestId; }) {
            if constexpr (!std::is_same_v<T, CorvelLinkResponseEnvelope>) return p.requestId;
          }
          if constexpr (requires { p.streamId; }) return p.streamId;
          return "";
        },
        m.payload);
  };
  auto isFinal = [](const CorvelLinkClientMessage& m) {
    auto type = m.type();
    if (type == "response_end" || type == "response_abort" || type == "websocket_abort")
      return true;
    // For a WebSocket, a close frame is the last message.
    if (auto* frame = std::get_if<CorvelLinkWebSocketFrame>(&m.payload)) {
      return frame->opcode == CorvelLinkWebSocketOpcode::close;
    }
    return false;
  };
  // The deadline covers the whole stream. If it passes, the list lacks its final message, which is
  // how a caller can tell it is incomplete.
  while (auto message =
             take([&](const CorvelLinkClientMessage& m) { return idOf(m) == id; }, deadline)) {
    bool last = isFinal(*message);
    out.push_back(std::move(*message));
    if (last) break;
  }
  return out;
}

void TestEdge::setReading(bool reading) {
  impl_->runOnLoop([&] {
    // Pauses the connection that is current now; a later one is read normally.
    impl_->paused = reading ? nullptr : impl_->current;
    impl_->readingChanged->notifyAll();
  });
}

void TestEdge::dropConnection() {
  impl_->runOnLoop([&] {
    // Closes the TCP socket without a WebSocket close handshake. The listener stays open, so the
    // client can connect again.
    if (impl_->current) beast::get_lowest_layer(*impl_->current).close();
    impl_->current.reset();
  });
}

void TestEdge::stop() {
  impl_->runOnLoop([&] {
    if (impl_->acceptor) {
      ErrorCode ignored;
      impl_->acceptor->close(ignored);
      impl_->acceptor.reset();
    }
    if (impl_->current) beast::get_lowest_layer(*impl_->current).close();
    impl_->current.reset();
  });
}

void TestEdge::start() {
  // Uses the port from construction, so url() stays valid across stop and start.
  impl_->runOnLoop([&] { impl_->listen(port_); });
}

}  // namespace corvellink::testing

namespace corvellink::testing {

struct TcpRelay::Impl {
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  int target = 0;
  std::uint64_t generation = 0;  // connections of older generations carry nothing

  // Copies one direction; two pumps share each socket pair and keep it alive until both end.
  awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                       std::uint64_t born) {
    std::array<char, 65536> buffer;
    for (;;) {
      ErrorCode error;
      auto n = co_await from->async_read_some(asio::buffer(buffer),
                                              asio::redirect_error(use_awaitable, error));
      if (error) break;
      // Still reads and discards, so the sender sees an open connection that takes its bytes. A
      // pump born in generation 0 falls silent once the number is 1, while connections made after
      // that are born with 1 and work.
      if (born != generation) continue;  // swallowed by the lost network
      co_await asio::async_write(*to, asio::buffer(buffer.data(), n),
                                 asio::redirect_error(use_awaitable, error));
      if (error) break;
    }
    ErrorCode ignored;
    // Passes the end of data on as a half-close, so the other direction can still finish. A
    // silenced pump does not, as that would show its peer that the connection ended.
    if (born == generation) to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  awaitable<void> acceptLoop() {
    for (;;) {
      ErrorCode error;
      auto client = std::make_shared<tcp::socket>(
          co_await acceptor->async_accept(asio::redirect_error(use_awaitable, error)));
      if (error) co_return;
      auto server = std::make_shared<tcp::socket>(io);
      co_await server->async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(target)),
          asio::redirect_error(use_awaitable, error));
      // If the target cannot be reached, the client's socket is released and closed, and accepting
      // goes on.
      if (error) continue;
      // No suspension lies between the two spawns, so both directions get the same generation.
      asio::co_spawn(io, pump(client, server, generation), asio::detached);
      asio::co_spawn(io, pump(server, client, generation), asio::detached);
    }
  }
};

TcpRelay::TcpRelay(int targetPort) : impl_(std::make_unique<Impl>()) {
  impl_->target = targetPort;
  impl_->acceptor.emplace(impl_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = impl_->acceptor->local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TcpRelay::~TcpRelay() {
  impl_->io.stop();
  impl_->thread.join();
}

// Waits until the loop has raised the number, so on return every existing connection is stale. A
// write already under way may still arrive.
void TcpRelay::blackhole() {
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    ++impl_->generation;
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace corvellink::testing
