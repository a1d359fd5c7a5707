/*
 * Exercises the gateway control client first against a launched gateway process, then against a
 * peer thread that plays back prepared answers over a socket pair. Failed calls throw typed
 * errors, which caseOf turns into values that the expectations compare. ScriptedPeer takes one
 * prepared string per request, so the strings must stand in the order of the client's calls. The
 * small string helpers build a valid binding and alter details of it, which keeps each refusal
 * tied to a known difference. Peers are declared before their clients, so a client is destroyed
 * before its peer's thread is joined.
 */
#include "agent/hosting/gateway_control_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/hosting/hosting_test_support.h"

namespace tavrin {
namespace {

using namespace hosting_test;
using Case = CorvelLinkGatewayControlError::Case;
using Lifecycle = CorvelLinkGatewayBindingLifecycle;

// Returns nullopt when the call ends normally, so a call that succeeds where a refusal is expected
// fails the comparison. An exception of another type is not caught here and leaves the test as a
// failure.
std::optional<Case> caseOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const CorvelLinkGatewayControlError& error) {
    return error.errorCase();
  }
  return std::nullopt;
}

// --- Against the real gateway ----------------------------------------------------------------

CorvelLinkGatewayBindingActivation activation(std::uint64_t expected, std::uint64_t generation,
                                              std::string key) {
  return {.appId = "app-a",
          .releaseId = "tvr_release-1",
          .expectedGeneration = expected,
          .generation = generation,
          .loopbackURL = "http://127.0.0.1:8080",
          .capabilities = {.websocket = true, .sse = false},
          .idempotencyKey = std::move(key)};
}

TEST(GatewayControlClient, SpeaksWithTheGatewayControlServer) {
  auto gateway = launchLegacyGateway({{"PATH", "/usr/bin:/bin"}});
  CorvelLinkGatewayControlClient client(gateway->retainedControlChannel());

  EXPECT_TRUE(client.status(std::nullopt).empty());
  EXPECT_FALSE(client.connectionStatus());  // no edge

  const auto activated = client.activate(activation(0, 1, "key-1"));
  EXPECT_FALSE(activated.replayed);
  EXPECT_EQ(activated.status, (CorvelLinkGatewayBindingStatus{
                                  .appId = "app-a",
                                  .releaseId = "tvr_release-1",
                                  .generation = 1,
                                  .lifecycle = Lifecycle::active,
                                  .loopbackURL = "http://127.0.0.1:8080/",  // as parsed back
                                  .capabilities = {.websocket = true, .sse = false}}));
  // Repeating the same key with the same content is a replay and not a conflict, although expected
  // generation 0 no longer matches the current 1. The status read below still shows the first
  // activation.
  EXPECT_TRUE(client.activate(activation(0, 1, "key-1")).replayed);
  EXPECT_EQ(client.status(std::string("app-a")), std::vector{activated.status});
  EXPECT_TRUE(client.status(std::string("unknown-app")).empty());

  // The gateway's refusals arrive as their cases.
  EXPECT_EQ(caseOf([&] { client.activate(activation(5, 9, "key-2")); }), Case::generationConflict);
  // Going from generation 1 to 2 would fit the current state, so what gets this refused is key-1
  // coming back with different content.
  EXPECT_EQ(caseOf([&] { client.activate(activation(1, 2, "key-1")); }), Case::idempotencyConflict);

  const auto deactivated = client.deactivate(
      {.appId = "app-a", .expectedGeneration = 1, .generation = 2, .idempotencyKey = "key-3"});
  EXPECT_EQ(deactivated.status.lifecycle, Lifecycle::inactive);
  EXPECT_EQ(deactivated.status.releaseId, std::nullopt);
  EXPECT_EQ(deactivated.status.loopbackURL, std::nullopt);
  // The numbers fit here too: 2 is current and 3 follows it. The refusal therefore comes from the
  // binding being inactive already.
  EXPECT_EQ(caseOf([&] {
              client.deactivate({.appId = "app-a",
                                 .expectedGeneration = 2,
                                 .generation = 3,
                                 .idempotencyKey = "key-4"});
            }),
            Case::alreadyInactive);

  // Closing the agent's end stops the gateway; the client then reports the channel closed.
  gateway->terminate();
  EXPECT_EQ(caseOf([&] { client.status(std::nullopt); }), Case::closed);
}

// --- Against a scripted peer -----------------------------------------------------------------

std::string frame(std::string_view body) {
  // A frame is a four-byte length, highest byte first, followed by the body. For 258 bytes the
  // header is 0, 0, 1, 2, since each cast to char keeps only the low eight bits of the shifted
  // length.
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                  static_cast<char>(length >> 8), static_cast<char>(length)};
  return out.append(body);
}

// The other end of a socket pair. For each request it reads, it writes the next scripted answer,
// with "$ID" replaced by the request's identifier; it records what it read. An empty answer is
// silence, "<close>" closes the socket.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<std::string> answers) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The channel gets one end of the pair and the peer keeps the other. This class closes only
    // its own end, peer_.
    channel_ = std::make_shared<ManagedSubprocessControlChannel>(pair[0]);
    peer_ = pair[1];
    // The thread starts last, once the descriptor it reads is set. It captures this, so the object
    // has to stay in place until the destructor has joined it, and it owns its copy of the
    // answers.
    thread_ = std::thread([this, answers = std::move(answers)] {
      for (const auto& answer : answers) {
        const auto request = readFrame();
        if (!request) return;
        requests_.push_back(*request);
        if (answer == "<close>") {
          ::shutdown(peer_, SHUT_RDWR);
          // Shutting down ends the conversation in both directions but leaves the descriptor open,
          // so the destructor remains the one place that closes it.
          return;
        }
        // The identifier is taken from the request itself because the client chooses a new one
        // that the script cannot know in advance.
        const std::string id = nlohmann::json::parse(*request)["payload"]["request_id"];
        std::string reply = answer;
        for (auto at = reply.find("$ID"); at != std::string::npos; at = reply.find("$ID")) {
          reply.replace(at, 3, id);
        }
        // An answer is a body to frame, or "RAW:" and the exact bytes to send.
        if (reply.starts_with("RAW:")) {
          // Dropping the marker leaves bytes that bypass frame, so a case can send a bare header.
          // An empty answer could not stand for a zero-length frame, because it already means
          // silence.
          reply.erase(0, 4);
        } else if (!reply.empty()) {
          reply = frame(reply);
        }
        // MSG_NOSIGNAL turns a write to a closed socket into an ignored error; without it SIGPIPE
        // could end the whole test program.
        if (!reply.empty()) (void)::send(peer_, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      (void)readFrame();  // hold on until the client is done
    });
  }
  // The order matters: shutdown wakes a read that is still blocked, join then waits for the thread
  // to leave, and only after that is the descriptor closed, so the thread never reads from a
  // number that has been reused.
  ~ScriptedPeer() {
    ::shutdown(peer_, SHUT_RDWR);
    thread_.join();
    ::close(peer_);
  }
  std::shared_ptr<ManagedSubprocessControlChannel> channel() const { return channel_; }
  const std::vector<std::string>& requests() const { return requests_; }  // after the client

 private:
  // A stream socket may deliver fewer bytes than asked, so the loop collects them until the count
  // is reached. End of stream or a read error gives nullopt, even after part of the data; a count
  // of zero gives an empty string without reading.
  std::optional<std::string> readExactly(std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t done = 0;
    while (done < count) {
      const ssize_t n = ::read(peer_, bytes.data() + done, count - done);
      if (n <= 0) return std::nullopt;
      done += static_cast<std::size_t>(n);
    }
    return bytes;
  }
  std::optional<std::string> readFrame() {
    const auto header = readExactly(4);
    if (!header) return std::nullopt;
    std::uint32_t length = 0;
    // Rebuilds the length from the highest byte down: 0, 0, 1, 0x90 gives 256 + 144 = 400. The
    // cast to unsigned char matters because a signed 0x90 would extend to 0xFFFFFF90 and overwrite
    // the upper bytes.
    for (const char c : *header) length = (length << 8) | static_cast<unsigned char>(c);
    return readExactly(length);
  }

  std::shared_ptr<ManagedSubprocessControlChannel> channel_;
  int peer_ = -1;
  // Written by the peer's thread without a lock, so a test may read it only when the client has no
  // request under way.
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Builds an active binding with the nine expected keys. The extra fields go in just before the
// closing brace and must bring their own leading comma.
std::string status(std::string_view fields) {
  return R"({"app_id":"a","release_id":"r","generation":1,"lifecycle":"active",)"
         R"("loopback_url":"http://127.0.0.1:1/","capabilities":{"websocket":true,"sse":true},)"
         R"("active_http_requests":0,"active_websocket_sessions":0,"active_sse_streams":0)" +
         std::string(fields) + "}";
}

// Leaves "$ID" in place, since the peer fills it in when the request arrives.
std::string statusAnswer(const std::string& binding) {
  return R"({"type":"status","payload":{"request_id":"$ID","bindings":[)" + binding + "]}}";
}

// Changes the first match only. If the pattern is absent, find returns npos and
// std::string::replace throws out_of_range, so a pattern that no longer fits the text stops the
// test and does not silently send a valid answer.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(GatewayControlClient, RefusesAnswersOutsideTheResponseTables) {
  const std::string good = status("");
  // The raw frames pass an explicit size of 8, the marker plus four header bytes, because a plain
  // literal would end at its first zero byte. The oversized header reads 0x00010001 = 65537, one
  // more than the 65536 allowed, and no body needs to follow it.
  const struct {
    std::string why;
    std::string answer;
    Case expected;
  } cases[] = {
      {"a tenth key", statusAnswer(status(R"(,"extra":1)")), Case::malformedFrame},
      {"generation 1.5", statusAnswer(replace(good, R"("generation":1)", R"("generation":1.5)")),
       Case::malformedFrame},
      {"generation -1", statusAnswer(replace(good, R"("generation":1)", R"("generation":-1)")),
       Case::malformedFrame},
      {"websocket 1", statusAnswer(replace(good, R"("websocket":true)", R"("websocket":1)")),
       Case::malformedFrame},
      {"active with a path", statusAnswer(replace(good, "127.0.0.1:1/", "127.0.0.1:1/x")),
       Case::malformedFrame},
      {"inactive with a release",
       statusAnswer(replace(replace(good, R"("active")", R"("inactive")"),
                            R"("loopback_url":"http://127.0.0.1:1/")", R"("loopback_url":null)")),
       Case::malformedFrame},
      {"unknown lifecycle", statusAnswer(replace(good, R"("active")", R"("gone")")),
       Case::malformedFrame},
      {"missing release key", statusAnswer(replace(good, R"("release_id":"r",)", "")),
       Case::malformedFrame},
      {"an extra member in the payload",
       R"({"type":"status","payload":{"request_id":"$ID","bindings":[],"x":1}})",
       Case::malformedFrame},
      {"a zero-length frame", std::string("RAW:\0\0\0\0", 8), Case::malformedFrame},
      {"not JSON", "{", Case::malformedFrame},
      {"a length over 64 KiB", std::string("RAW:\x00\x01\x00\x01", 8), Case::frameTooLarge},
      {"another request's identifier",
       R"({"type":"status","payload":{"request_id":"ctl_other","bindings":[]}})",
       Case::unexpectedResponse},
      {"an error for another request",
       R"({"type":"error","payload":{"request_id":"x","code":"generation_conflict","message":""}})",
       Case::unexpectedResponse},
      {"an error for this one",
       R"({"type":"error","payload":{"request_id":"$ID","code":"generation_conflict","message":""}})",
       Case::generationConflict},
      {"an unknown error code",
       R"({"type":"error","payload":{"request_id":"$ID","code":"surprise","message":""}})",
       Case::unknownRemoteError},
      {"another response kind",
       R"({"type":"connection_status","payload":{"request_id":"$ID","connected":true}})",
       Case::unexpectedResponse},
      {"an unknown kind", R"({"type":"hello","payload":{}})", Case::unexpectedResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Every case gets its own socket pair and client, so a channel left unusable by one bad answer
    // cannot affect the next.
    ScriptedPeer peer({c.answer});
    CorvelLinkGatewayControlClient client(peer.channel(), 5);
    EXPECT_EQ(caseOf([&] { client.status(std::nullopt); }), c.expected);
  }
}

TEST(GatewayControlClient, AcceptsWhatTheTablesAllow) {
  // An inactive binding with null release and target; a body of exactly 64 KiB (padded with
  // white space, which JSON allows).
  const std::string inactive =
      replace(replace(replace(status(""), R"("active")", R"("inactive")"), R"("release_id":"r")",
                      R"("release_id":null)"),
              R"("loopback_url":"http://127.0.0.1:1/")", R"("loopback_url":null)");
  std::string body =
      R"({"type":"status","payload":{"request_id":"$ID","bindings":[)" + inactive + "]}}";
  // The padding must allow for the replacement made by the peer. A 400-byte body would get 65536 -
  // 400 - 33 = 65103 spaces, making 65503 bytes here and 65536 once the identifier is in place.
  const std::size_t idGrowth = 36 - 3;  // "$ID" becomes the 36-character identifier
  body.append(65536 - body.size() - idGrowth, ' ');
  // The second answer serves the deactivate call below; it names app "a" at generation 1, as that
  // request does.
  ScriptedPeer peer({body, R"({"type":"deactivated","payload":{"request_id":"$ID","mutation":)"
                           R"({"replayed":false,"status":)" +
                               inactive + "}}}"});
  CorvelLinkGatewayControlClient client(peer.channel(), 5);
  const auto statuses = client.status(std::nullopt);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].lifecycle, Lifecycle::inactive);
  EXPECT_EQ(client
                .deactivate(
                    {.appId = "a", .expectedGeneration = 0, .generation = 1, .idempotencyKey = "k"})
                .status.lifecycle,
            Lifecycle::inactive);
}

TEST(GatewayControlClient, RefusesBadRequestsWithoutSendingThem) {
  ScriptedPeer peer({});
  // The short limit keeps the test quick, because the last status call is meant to run into it.
  CorvelLinkGatewayControlClient client(peer.channel(), 0.2);
  // The base for the activation cases: each copies it and spoils one field, so the refusal can
  // only come from that field. Its jump from 5 to 9 is allowed, whereas a deactivation must go up
  // by exactly one.
  const auto good = activation(5, 9, "key");
  const struct {
    std::string why;
    std::function<void()> call;
  } cases[] = {
      {"empty app id", [&] { client.status(std::string()); }},
      {"129-byte app id", [&] { client.status(std::string(129, 'a')); }},
      {"app id with a space", [&] { client.status(std::string("a b")); }},
      {"activation 5 to 5",
       [&] {
         auto a = good;
         a.generation = 5;
         client.activate(a);
       }},
      {"host by name",
       [&] {
         auto a = good;
         a.loopbackURL = "http://localhost:8080";
         client.activate(a);
       }},
      {"no port",
       [&] {
         auto a = good;
         a.loopbackURL = "http://127.0.0.1/";
         client.activate(a);
       }},
      {"https",
       [&] {
         auto a = good;
         a.loopbackURL = "https://127.0.0.1:8080";
         client.activate(a);
       }},
      {"a path",
       [&] {
         auto a = good;
         a.loopbackURL = "http://127.0.0.1:8080/x";
         client.activate(a);
       }},
      {"a query",
       [&] {
         auto a = good;
         a.loopbackURL = "http://127.0.0.1:8080/?q";
         client.activate(a);
       }},
      {"an idempotency key with a space",
       [&] {
         auto a = good;
         a.idempotencyKey = "k k";
         client.activate(a);
       }},
      {"deactivation 5 to 7",
       [&] {
         client.deactivate(
             {.appId = "a", .expectedGeneration = 5, .generation = 7, .idempotencyKey = "k"});
       }},
      {"deactivation from the last generation",
       [&] {
         // In unsigned arithmetic last + 1 wraps to 0, so a bare check for "expected plus one"
         // would accept this pair. The case requires the wrap to be refused.
         constexpr auto last = std::numeric_limits<std::uint64_t>::max();
         client.deactivate(
             {.appId = "a", .expectedGeneration = last, .generation = 0, .idempotencyKey = "k"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(caseOf(c.call), Case::invalidRequest);
  }
  EXPECT_TRUE(peer.requests().empty());
  // A 128-byte identifier and a jump of several generations pass: they are sent (and, with
  // nobody answering, time out).
  EXPECT_EQ(caseOf([&] { client.status(std::string(128, 'a')); }), Case::timeout);
  EXPECT_TRUE(CorvelLinkGatewayControlClient::validActivation(good));
}

TEST(GatewayControlClient, ReportsTheChannelsEnd) {
  {
    ScriptedPeer silent({});  // reads the request, never answers
    CorvelLinkGatewayControlClient client(silent.channel(), 0.3);
    EXPECT_EQ(caseOf([&] { client.connectionStatus(); }), Case::timeout);
  }
  {
    ScriptedPeer gone({"<close>"});  // reads the request, then goes away
    CorvelLinkGatewayControlClient client(gone.channel(), 5);
    EXPECT_EQ(caseOf([&] { client.connectionStatus(); }), Case::closed);
  }
  ScriptedPeer peer({});
  auto channel = peer.channel();
  // Here the agent's own end is closed before the client exists, and the call must report closed
  // and not wait for the limit.
  channel->close();
  CorvelLinkGatewayControlClient client(channel, 5);
  EXPECT_EQ(caseOf([&] { client.connectionStatus(); }), Case::closed);
}

}  // namespace
}  // namespace tavrin
