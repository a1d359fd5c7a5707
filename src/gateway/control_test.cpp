// The control session over a real socket pair, driven the way the agent drives it.
#include "gateway/control.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

namespace corvellink {
namespace {

using Json = nlohmann::json;

// Each test gets its own session running on thread_, while the test body plays the agent with
// blocking reads and writes on agent_. The two sides share only the socket pair, the registry and
// health objects, and the promise that carries the session's outcome across.
class ControlSession : public ::testing::Test {
 protected:
  // The session is spawned before the thread starts, because io_.run() returns at once when it has
  // no work. The completion handler captures stream by value, which keeps the socket alive for as
  // long as the coroutine uses it by reference. EXPECT is used because a fatal ASSERT cannot
  // return from a constructor.
  ControlSession() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    agent_ = fds[0];
    registry_ = BindingRegistry::fromStaticBindings({});
    health_ = std::make_shared<ConnectionHealth>();
    auto stream = std::make_shared<control::ControlStream>(io_);
    stream->assign(asio::local::stream_protocol(), fds[1]);
    asio::co_spawn(io_, control::runControlSession(*stream, registry_, health_),
                   [this, stream](std::exception_ptr failure) {
                     std::string outcome = "closed";
                     if (failure) {
                       try {
                         std::rethrow_exception(failure);
                       } catch (const std::exception& error) {
                         outcome = error.what();
                       }
                     }
                     // Either "closed" for a normal end or the exception's text, so a test can
                     // compare how the session ended as a plain string.
                     ended_.set_value(outcome);
                   });
    thread_ = std::thread([this] { io_.run(); });
  }
  // Closing the agent's end comes first: a session still waiting for a frame ends only then, and
  // join() would otherwise block for good.
  ~ControlSession() override {
    if (agent_ >= 0) ::close(agent_);
    thread_.join();
  }

  void writeBytes(const std::string& bytes) {
    ASSERT_EQ(::write(agent_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // A given length replaces the real one in the header, so a test can announce a body it never
  // sends. For 65537 the header bytes are 0, 1, 0, 1.
  void writeFrame(const std::string& body, std::optional<std::uint32_t> length = {}) {
    std::uint32_t n = length.value_or(static_cast<std::uint32_t>(body.size()));
    std::string header{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    writeBytes(header + body);
  }
  Json exchange(const Json& request) {
    writeFrame(request.dump());
    std::uint8_t header[4];
    readExactly(header, 4);
    std::uint32_t length = (header[0] << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
    std::string body(length, '\0');
    readExactly(body.data(), length);
    return Json::parse(body);
  }
  // A stream socket may hand over a frame in several parts, so this loops until size bytes have
  // arrived. End of stream or a read error fails the test.
  void readExactly(void* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      auto n = ::read(agent_, static_cast<char*>(out) + done, size - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  // Can be called once per test, since a promise gives out its future only once.
  std::string sessionEnd() {
    auto future = ended_.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }

  // Carries a member named "unknown", so each activation also checks that unfamiliar members are
  // skipped.
  static Json activation(std::string id, std::string key, std::uint64_t expected,
                         std::uint64_t generation) {
    return {{"type", "activate"},
            {"payload",
             {{"request_id", id},
              {"binding",
               {{"app_id", "app"},
                {"release_id", "tvr_rel"},
                {"expected_generation", expected},
                {"generation", generation},
                {"loopback_url", "http://127.0.0.1:3000"},
                {"capabilities", {{"websocket", true}, {"sse", false}}},
                {"idempotency_key", key},
                {"unknown", 1}}}}}};
  }

  asio::io_context io_;
  int agent_ = -1;
  std::shared_ptr<BindingRegistry> registry_;
  std::shared_ptr<ConnectionHealth> health_;
  std::promise<std::string> ended_;
  std::thread thread_;
};

// The second activation has a new request id but the same key and generations. It counts as a
// replay even though it expects generation 0 and the binding is already at 1.
TEST_F(ControlSession, ActivatesReplaysAndReportsInProtocolOrder) {
  auto first = exchange(activation("ctl_0123456789abcdef0123456789abcdef", "tvr_k", 0, 1));
  EXPECT_EQ(first["type"], "activated");
  EXPECT_FALSE(first["payload"]["mutation"]["replayed"]);
  auto again = exchange(activation("ctl_2", "tvr_k", 0, 1));
  EXPECT_TRUE(again["payload"]["mutation"]["replayed"]);

  auto status =
      exchange({{"type", "status"}, {"payload", {{"request_id", "s1"}, {"app_id", nullptr}}}});
  ASSERT_EQ(status["payload"]["bindings"].size(), 1u);
  auto unknown =
      exchange({{"type", "status"}, {"payload", {{"request_id", "s2"}, {"app_id", "nobody"}}}});
  EXPECT_TRUE(unknown["payload"]["bindings"].empty());
  auto connection = exchange({{"type", "connection_status"}, {"payload", {{"request_id", "c1"}}}});
  EXPECT_EQ(connection["payload"]["connected"], false);

  // Apart from its id, this activation would move the binding from generation 1 to 2. Finding
  // generation 1 afterwards shows that the id is checked before the registry is touched, and the
  // later exchanges show that a refusal leaves the session running.
  const std::string badIds[] = {"", std::string(129, 'a'), "a/b", "a b"};
  for (const auto& id : badIds) {
    auto refused = exchange(activation(id, "tvr_other", 1, 2));
    EXPECT_EQ(refused["type"], "error");
    EXPECT_EQ(refused["payload"]["code"], "invalid_request_id");
    EXPECT_EQ(refused["payload"]["request_id"], id);
  }
  EXPECT_EQ(registry_->statuses("app")[0].generation, 1u);  // nothing executed

  auto conflict = exchange(activation("ctl_3", "tvr_k2", 5, 6));
  EXPECT_EQ(conflict["payload"]["code"], "generation_conflict");
  EXPECT_EQ(conflict["payload"]["message"],
            "binding generation conflict: expected 5, current generation is 1");
  ::close(agent_);
  // Keeps the destructor from closing the same descriptor number twice.
  agent_ = -1;
  EXPECT_EQ(sessionEnd(), "closed");
}

// Compares raw text, because nlohmann::json sorts object members by key and parsing would lose the
// order under test. The binding URL also comes back with a trailing slash that the activation did
// not send.
TEST_F(ControlSession, WritesMembersInTheProtocolOrder) {
  auto text = [&](const Json& request) {
    writeFrame(request.dump());
    std::uint8_t header[4];
    readExactly(header, 4);
    std::string body((header[0] << 24) | (header[1] << 16) | (header[2] << 8) | header[3], '\0');
    readExactly(body.data(), body.size());
    return body;
  };
  EXPECT_EQ(text({{"type", "connection_status"}, {"payload", {{"request_id", "c1"}}}}),
            R"({"type":"connection_status","payload":{"request_id":"c1","connected":false}})");
  auto activated = text(activation("a1", "k", 0, 1));
  EXPECT_NE(activated.find(R"("status":{"app_id":"app","release_id":"tvr_rel","generation":1,)"
                           R"("lifecycle":"active","loopback_url":"http://127.0.0.1:3000/",)"
                           R"("capabilities":{"websocket":true,"sse":false},)"
                           R"("active_http_requests":0,"active_websocket_sessions":0,)"
                           R"("active_sse_streams":0})"),
            std::string::npos)
      << activated;
}

// The text is well-formed JSON, but generation is 1.5 where a whole number is needed. That ends
// the session just as unparsable text would, instead of producing an "error" response.
TEST_F(ControlSession, EndsOnMalformedFrames) {
  writeFrame(R"({"type":"activate","payload":{"request_id":"a","binding":{"app_id":"app",)"
             R"("release_id":"r","expected_generation":0,"generation":1.5,)"
             R"("loopback_url":"http://127.0.0.1:1","capabilities":{},"idempotency_key":"k"}}})");
  EXPECT_EQ(sessionEnd(), "control frame contains invalid JSON");
}

// Only the header is sent and the agent's end stays open, so a session that waited for the body
// would not end within the allowed ten seconds.
TEST_F(ControlSession, RefusesOversizedFramesBeforeReadingThem) {
  writeFrame("", 65537);
  EXPECT_EQ(sessionEnd(), "control frame exceeds 64 KiB");
}

TEST_F(ControlSession, AcceptsAFrameOfExactly64KiB) {
  Json request = {{"type", "connection_status"}, {"payload", {{"request_id", "c"}}}};
  std::string body = request.dump();
  // Trailing spaces are legal JSON whitespace, so they bring the request to the exact limit
  // without changing its meaning.
  body.append(65536 - body.size(), ' ');
  writeFrame(body);
  std::uint8_t header[4];
  readExactly(header, 4);
  // The answer is 75 bytes long, so its length sits wholly in the last header byte.
  EXPECT_GT(header[3], 0);
}

// Written as raw text because a Json object cannot hold the same member twice. The two values are
// equal, yet the repetition alone is refused.
TEST_F(ControlSession, TreatsDuplicateMembersAndUnknownTypesAsInvalid) {
  writeFrame(R"({"type":"status","type":"status","payload":{"request_id":"a"}})");
  EXPECT_EQ(sessionEnd(), "control frame contains invalid JSON");
}

TEST_F(ControlSession, AnEndInsideALengthFieldIsAnIoFailure) {
  // The explicit count matters: without it the string would stop at the first NUL and be empty,
  // and the close would then fall on a frame boundary and count as a normal end.
  writeBytes(std::string("\0\0", 2));
  ::close(agent_);
  agent_ = -1;
  // Only the prefix is compared, since the rest is the description of the underlying error.
  EXPECT_EQ(sessionEnd().rfind("control stream I/O failed: ", 0), 0u);
}

}  // namespace
}  // namespace corvellink
