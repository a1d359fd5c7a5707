/*
 * Checks signed request envelopes and WebSocket opens the way a device's gateway would, and runs a
 * small TLS WebSocket client that plays the gateway's end of a tunnel. The check functions rebuild
 * the exact bytes that were signed, verify them against a keyset, and return the name of the first
 * failed check or an empty string. TestGateway runs one session coroutine on its own thread: it
 * connects, sends a hello, then reads messages while a second coroutine writes from a queue. Test
 * threads post work to that io thread and wait on a condition variable for state guarded by a
 * mutex.
 */
#include "devcloud/edge_test_support.h"

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>

#include "devcloud/asio_support.h"
#include "devcloud/crypto.h"
#include "devcloud/edge_async.h"
#include "devcloud/testing/devcloud_process.h"
#include "shared/foundation/canonical_json.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/iso8601.h"

namespace corvel::devcloud {
namespace {

namespace websocket = boost::beast::websocket;

// ---- the gateway's checks ------------------------------------------------------------------

bool keyIdCharacters(std::string_view text) {
  return !text.empty() && text.size() <= 128 &&
         std::all_of(text.begin(), text.end(), [](char c) {
           // The cast matters because std::isalnum is undefined for a negative char, which a byte
           // above 127 can be.
           return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
         });
}

// Built by parseSignature once both halves have passed their checks; keyId then picks the public
// key out of the keyset.
struct ParsedSignature {
  std::string keyId;
  Ed25519Signature bytes;
};

/// "ed25519:" key id ":" base64 of 64 bytes, nothing else.
std::optional<ParsedSignature> parseSignature(const Json& text) {
  if (!text.is_string()) return std::nullopt;
  std::string value = text.get<std::string>();
  // rfind with position 0 tests the prefix alone and does not search the rest of the string.
  if (value.size() < 8 || value.rfind("ed25519:", 0) != 0) return std::nullopt;
  std::string rest = value.substr(8);
  auto colon = rest.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string keyId = rest.substr(0, colon), encoded = rest.substr(colon + 1);
  // The split is at the first colon, so "ed25519:k1:QUJD" gives key id "k1" and "QUJD". A second
  // colon would land in the encoded half, where it is refused.
  if (!keyIdCharacters(keyId) || encoded.empty() || encoded.find(':') != std::string::npos) {
    return std::nullopt;
  }
  auto decoded = base64Decode(encoded);
  // The length check has to come before the copy, because the target array has a fixed size.
  if (!decoded || decoded->size() != 64) return std::nullopt;
  ParsedSignature out{keyId, {}};
  std::copy(decoded->begin(), decoded->end(), out.bytes.begin());
  return out;
}

// The first entry with a matching key_id decides the result: if its key does not decode to 32
// bytes the search ends there, and a later duplicate is not tried. The named list must be present
// in the keyset, since it is read through a const reference that cannot insert it.
std::optional<Ed25519PublicKey> keyFrom(const Json& keyset, const char* list,
                                        const std::string& keyId) {
  for (const auto& key : keyset[list]) {
    if (key["key_id"] == keyId) {
      auto bytes = base64Decode(key["public_key_base64"].get<std::string>());
      if (!bytes || bytes->size() != 32) return std::nullopt;
      Ed25519PublicKey out;
      std::copy(bytes->begin(), bytes->end(), out.begin());
      return out;
    }
  }
  return std::nullopt;
}

// An unknown key id and a signature that does not match both give false, so callers cannot tell
// them apart.
bool verifiedBy(const Json& keyset, const char* list, const ParsedSignature& signature,
                const std::string& bytes) {
  auto key = keyFrom(keyset, list, signature.keyId);
  return key && ed25519Verify(*key, asBytes(bytes), signature.bytes);
}

// Null, numbers and other values that are not strings count as blank, as do empty and whitespace
// strings.
bool blank(const Json& value) {
  if (!value.is_string()) return true;
  std::string text = value.get<std::string>();
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Makes a missing key and an explicit null look the same, and avoids indexing a const object with
// a key it lacks.
Json orNull(const Json& object, const char* key) {
  return object.contains(key) ? object[key] : Json(nullptr);
}

/// The 26 keys, in the order the gateway writes them.
std::string requestPayload(const Json& envelope) {
  const Json& route = envelope["route"];
  const Json& policy = envelope["policy"];
  std::string body;
  // A body that does not decode is hashed as an empty one. gatewayCheckFailure decodes it again
  // later and reports InvalidBody if the signature and the other checks pass.
  if (!base64DecodeTo(envelope["body_base64"].get<std::string>(), body)) body.clear();
  // The order is part of the signed bytes, so the fields sit in a vector; an object sorted by key
  // would put activation_generation first. Optional fields take a fixed default or null when
  // absent, so leaving one out gives the same bytes as sending that default.
  std::vector<std::pair<std::string, Json>> fields = {
      {"protocol", envelope["protocol"]},
      {"request_id", envelope["request_id"]},
      {"route_binding_id", route["route_binding_id"]},
      {"hostname", route["hostname"]},
      {"tenant_id", route["tenant_id"]},
      {"device_id", route["device_id"]},
      {"app_id", route["app_id"]},
      {"capsule_id", route["capsule_id"]},
      {"capsule_version", route["capsule_version"]},
      {"runtime_instance_id", route.value("runtime_instance_id", "")},
      {"activation_generation", route.value("activation_generation", 0)},
      {"route_version", route.value("route_version", 0)},
      {"policy_hash", policy["policy_hash"]},
      {"route_expires_at", orNull(route, "expires_at")},
      {"route_signature", route["signature"]},
      {"route_signature_algorithm", orNull(route, "signature_algorithm")},
      {"route_signature_key_id", orNull(route, "signature_key_id")},
      {"route_class", policy["route_class"]},
      {"forward_visitor_ip", policy.value("forward_visitor_ip", false)},
      {"max_body_bytes", policy["max_body_bytes"]},
      {"allowed_methods", policy.value("allowed_methods", Json::array())},
      {"policy_expires_at", orNull(policy, "expires_at")},
      {"method", envelope["method"]},
      {"path_and_query", envelope["path_and_query"]},
      {"body_sha256", hexLower(sha256(body))},
      {"timestamp_unix", envelope["timestamp_unix"]}};
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    // The string starts with just the brace, so a size above 1 means a field has already been
    // written and a comma is due.
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + canonicalJson(value);
  }
  return out + "}";
}

// Builds the bytes covered by the route signature, or nothing when a required field is blank or
// zero. gatewayCheckFailure turns that empty result into InvalidRouteSignature.
std::optional<std::string> routeBytes(const Json& route) {
  for (const char* key : {"hostname", "tenant_id", "device_id", "app_id", "capsule_id",
                          "capsule_version", "runtime_instance_id", "policy_hash"}) {
    if (blank(route.value(key, Json(nullptr)))) return std::nullopt;
  }
  // An absent number defaults to 0 here, so it is refused just like an explicit 0.
  if (route.value("activation_generation", 0) == 0 || route.value("route_version", 0) == 0) {
    return std::nullopt;
  }
  Json expires = orNull(route, "expires_at");
  // A blank expiry is signed as null. policyHash differs: it refuses a blank expiry outright.
  if (!expires.is_null() && blank(expires)) expires = nullptr;
  // tenant_id is signed under the name org_id; the other route fields keep their own names.
  return canonicalJson(Json{{"activation_generation", route["activation_generation"]},
                            {"app_id", route["app_id"]},
                            {"capsule_id", route["capsule_id"]},
                            {"capsule_version", route["capsule_version"]},
                            {"device_id", route["device_id"]},
                            {"expires_at", expires},
                            {"hostname", route["hostname"]},
                            {"org_id", route["tenant_id"]},
                            {"policy_hash", route["policy_hash"]},
                            {"route_version", route["route_version"]},
                            {"runtime_instance_id", route["runtime_instance_id"]},
                            {"schema", "tavrin.route-binding.v2"}});
}

// Hashes a normalised form of the policy, so the order, case, duplicates and outer spaces of the
// methods do not change the digest. For example ["post", " GET", "Post"] is hashed as ["GET",
// "POST"].
std::optional<std::string> policyHash(const Json& policy) {
  std::string routeClass = policy["route_class"].get<std::string>();
  // For an all-blank string the search returns npos and this erase empties it. The next line then
  // gets npos + 1, which wraps to 0, and erases nothing more.
  routeClass.erase(0, routeClass.find_first_not_of(" \t\r\n"));
  routeClass.erase(routeClass.find_last_not_of(" \t\r\n") + 1);
  if (routeClass.empty() || policy["allowed_methods"].empty()) return std::nullopt;
  std::vector<std::string> methods;
  for (const auto& entry : policy["allowed_methods"]) {
    std::string method = entry.get<std::string>();
    method.erase(0, method.find_first_not_of(" \t\r\n"));
    method.erase(method.find_last_not_of(" \t\r\n") + 1);
    if (method.empty()) return std::nullopt;
    for (char& c : method) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // Only the letters A to Z survive upper-casing, so a method with a digit, hyphen or inner
      // space voids the whole policy.
      if (c < 'A' || c > 'Z') return std::nullopt;
    }
    if (std::find(methods.begin(), methods.end(), method) == methods.end()) {
      methods.push_back(method);
    }
  }
  std::sort(methods.begin(), methods.end());
  Json expires = orNull(policy, "expires_at");
  if (!expires.is_null() && blank(expires)) return std::nullopt;
  return sha256Digest(canonicalJson(Json{{"allowed_methods", methods},
                                         {"expires_at", expires},
                                         {"forward_visitor_ip", policy["forward_visitor_ip"]},
                                         {"max_body_bytes", policy["max_body_bytes"]},
                                         {"route_class", routeClass},
                                         {"schema", "tavrin.corvellink-policy.v1"}}));
}

// Text that does not parse counts as expired. The expiry second itself is already too late: an
// expiry of 1000 has passed when now is 1000 and has not when now is 999.
bool expired(const Json& text, std::int64_t now) {
  auto when = CorvelISO8601::parse(text.get<std::string>());
  return !when ||
         now >= std::chrono::duration_cast<std::chrono::seconds>(when->time_since_epoch()).count();
}

}  // namespace

// Returns the name of the first check that fails, or an empty string when all pass. The order
// decides which name a request with several faults gets, so moving a check changes results. The
// envelope must already hold the route, policy and other fields indexed here.
std::string gatewayCheckFailure(const Json& envelope, const Json& keyset,
                                const std::string& deviceId, std::int64_t now,
                                std::int64_t skew) {
  if (envelope["protocol"] != "corvellink/1") return "UnsupportedProtocol";
  auto signature = parseSignature(envelope["signature"]);
  if (!signature ||
      !verifiedBy(keyset, "corvellink_edge_request_keys", *signature, requestPayload(envelope))) {
    return "InvalidSignature";
  }
  // The limit is inclusive and works both ways: with a skew of 30 and now at 1000, stamps from 970
  // to 1030 pass.
  if (std::llabs(now - envelope["timestamp_unix"].get<std::int64_t>()) > skew) {
    return "ExpiredTimestamp";
  }
  const Json& route = envelope["route"];
  const Json& policy = envelope["policy"];
  auto routeSignature = parseSignature(route["signature"]);
  auto bytes = routeBytes(route);
  // The separate algorithm and key id fields must agree with what the signature string itself
  // says, as well as the signature having to verify.
  if (!routeSignature || route.value("signature_algorithm", Json(nullptr)) != "ed25519" ||
      route.value("signature_key_id", Json(nullptr)) != routeSignature->keyId || !bytes ||
      !verifiedBy(keyset, "corvellink_route_keys", *routeSignature, *bytes)) {
    return "InvalidRouteSignature";
  }
  // The signing helpers accept a null expiry, but a live request must have both. This also has to
  // run before expired(), which reads its argument as a string.
  if (orNull(route, "expires_at").is_null() || orNull(policy, "expires_at").is_null()) {
    return "MissingExpiry";
  }
  if (expired(route["expires_at"], now)) return "ExpiredRoute";
  if (expired(policy["expires_at"], now)) return "ExpiredPolicy";
  if (route["device_id"] != deviceId) return "DeviceMismatch";
  // The route's policy_hash is covered by the route signature, so matching it to both the policy's
  // stated hash and the recomputed one ties this policy to the signed route.
  auto computed = policyHash(policy);
  if (route["policy_hash"] != policy["policy_hash"] || !computed ||
      *computed != route["policy_hash"]) {
    return "PolicyMismatch";
  }
  const Json& methods = policy["allowed_methods"];
  std::string method = envelope["method"];
  // policyHash upper-cases its own copy of the list, so the entries here still have their original
  // case and are compared without regard to it.
  if (!methods.empty() && std::none_of(methods.begin(), methods.end(), [&](const Json& entry) {
        std::string allowed = entry.get<std::string>();
        return allowed.size() == method.size() &&
               std::equal(allowed.begin(), allowed.end(), method.begin(), [](char a, char b) {
                 return std::tolower(static_cast<unsigned char>(a)) ==
                        std::tolower(static_cast<unsigned char>(b));
               });
      })) {
    return "MethodNotAllowed";
  }
  std::string body;
  if (!base64DecodeTo(envelope["body_base64"].get<std::string>(), body)) return "InvalidBody";
  // The limit applies to the decoded bytes, not the longer base64 text, and a body of exactly
  // max_body_bytes passes.
  if (body.size() > policy["max_body_bytes"].get<std::uint64_t>()) return "BodyTooLarge";
  return "";
}

std::string gatewayOpenCheckFailure(const Json& open, const Json& keyset,
                                    const std::string& deviceId, std::int64_t now) {
  std::string streamId = open["stream_id"];
  // A negative number turns into a huge unsigned value here, so the upper bounds below reject it.
  std::uint64_t frame = open["max_frame_bytes"], message = open["max_message_bytes"],
                idle = open["idle_timeout_seconds"];
  // The limits also depend on each other: a message must be at least as large as a frame, so 4096
  // for frames with 1024 for messages is refused.
  if (open["protocol"] != "corvellink.websocket/1" || streamId.size() < 16 ||
      streamId.find('.') != std::string::npos || open["sequence"] != 0 || frame < 1 ||
      frame > 1048576 || message < frame || message > 1048576 || idle < 1 || idle > 300) {
    return "InvalidWebSocketOpen";
  }
  auto signature = parseSignature(open["signature"]);
  // The request is covered through its signature alone. That binds this open to one request, whose
  // own fields are verified by the gatewayCheckFailure call at the end.
  std::string bytes = canonicalJson(Json{{"idle_timeout_seconds", open["idle_timeout_seconds"]},
                                         {"max_frame_bytes", open["max_frame_bytes"]},
                                         {"max_message_bytes", open["max_message_bytes"]},
                                         {"request_signature", open["request"]["signature"]},
                                         {"requested_subprotocols", open["requested_subprotocols"]},
                                         {"schema", "corvellink.websocket/1"},
                                         {"sequence", open["sequence"]},
                                         {"stream_id", open["stream_id"]}});
  if (!signature || !verifiedBy(keyset, "corvellink_edge_request_keys", *signature, bytes)) {
    return "InvalidWebSocketOpen";
  }
  const Json& request = open["request"];
  if (request["method"] != "GET" || request["body_base64"] != "") return "InvalidWebSocketOpen";
  // Faults inside the request come back under their own names, such as ExpiredRoute, and not as
  // InvalidWebSocketOpen. The default skew applies.
  return gatewayCheckFailure(request, keyset, deviceId, now);
}

Json tunnelMessage(std::string type, Json payload) {
  return {{"type", std::move(type)}, {"payload", std::move(payload)}};
}

// ---- the test gateway ----------------------------------------------------------------------

struct TestGateway::State {
  // The outbox takes its executor from io, so io has to be declared before it.
  explicit State(Options options) : options(std::move(options)), outbox(io.get_executor(), 4096) {
    // The server's certificate must chain to the test CA, or the TLS handshake in session() fails.
    tls.load_verify_file(testing::DevcloudProcess::caCertificate().string());
    tls.set_verify_mode(asio::ssl::verify_peer);
  }

  // For a text item the string is the message; for a ping it is the payload that the pong should
  // echo.
  struct Item {
    enum class Kind { text, ping, close } kind;
    std::string text;
  };
  using Socket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  // Members are destroyed in reverse order, so io and tls stay first to outlive the queue and the
  // socket that use them.
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  Options options;
  AsyncQueue<Item> outbox;  // io thread only
  // Null until session() has resolved the host, so code that can run earlier must test it. Used on
  // the io thread.
  std::unique_ptr<Socket> ws;

  // Guards the fields below, which the io thread writes and test threads read. Each change that a
  // wait method looks for must be followed by a notify on changed.
  std::mutex mutex;
  std::condition_variable changed;
  // Stays true after the session ends, so being connected now means open and not closed.
  bool open = false;
  bool closed = false;
  std::vector<Json> received;
  std::vector<std::string> pongs;
  std::size_t pingsSent = 0;
  std::optional<unsigned> closeCode;
  Handler handler;

  void post(Item item) {
    // Hops to the io thread because the outbox may not be touched from elsewhere. Items posted
    // before the connection is up wait there, since the writer starts only after the hello.
    asio::post(io, [this, item = std::move(item)]() mutable { (void)outbox.push(std::move(item)); });
  }

  void markClosed() {
    std::lock_guard lock(mutex);
    closed = true;
    // The reason stays none when the peer sent no close code, for example on a dropped connection,
    // and closeCode is then left empty.
    if (ws && ws->reason().code != websocket::close_code::none) closeCode = ws->reason().code;
    changed.notify_all();
  }

  // Sends everything after the hello from one coroutine, because Beast allows only one write in
  // progress on a stream. It ends when the queue yields no item, after a close, or on the first
  // error.
  asio::awaitable<void> writer() {
    boost::system::error_code ec;
    for (;;) {
      auto popped = co_await outbox.pop();
      if (!popped.item) co_return;
      if (popped.item->kind == Item::Kind::close) {
        co_await ws->async_close(websocket::close_code::normal,
                                 asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      if (popped.item->kind == Item::Kind::ping) {
        // WebSocket control frames carry at most 125 bytes of payload, so a ping must not be
        // longer.
        websocket::ping_data data(popped.item->text.data(), popped.item->text.size());
        co_await ws->async_ping(data, asio::redirect_error(asio::use_awaitable, ec));
        // Locked after the co_await, so the mutex is not held while the coroutine is suspended.
        std::lock_guard lock(mutex);
        ++pingsSent;
        changed.notify_all();
      } else {
        ws->text(true);
        co_await ws->async_write(asio::buffer(popped.item->text),
                                 asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) co_return;
    }
  }

  asio::awaitable<void> session() {
    // The destructor runs on each way out of the coroutine, early returns and exceptions included,
    // so waiting tests wake up even when connecting fails.
    struct Closed {
      State* state;
      ~Closed() { state->markClosed(); }
    } closedGuard{this};
    std::string url = options.url;  // wss://HOST:PORT/PATH
    auto hostStart = url.find("://") + 3;
    auto pathStart = url.find('/', hostStart);
    std::string authority = url.substr(hostStart, pathStart - hostStart);
    std::string host = authority.substr(0, authority.rfind(':'));
    std::string port = authority.substr(authority.rfind(':') + 1);
    std::string path = url.substr(pathStart);

    boost::system::error_code ec;
    tcp::resolver resolver(io);
    auto endpoints =
        co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ws = std::make_unique<Socket>(io, tls);
    auto& lowest = beast::get_lowest_layer(*ws);
    // One ten-second limit covers both the TCP connect and the TLS handshake.
    lowest.expires_after(std::chrono::seconds(10));
    co_await lowest.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    SSL_set_tlsext_host_name(ws->next_layer().native_handle(), host.c_str());
    // Chain verification alone would accept a certificate issued for another host; this callback
    // also compares the name. It must be set before the handshake.
    ws->next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
    co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client,
                                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The WebSocket layer brings its own timeouts, set next, and the two timers must not both be
    // active.
    lowest.expires_never();
    ws->set_option(
        websocket::stream_base::timeout::suggested(beast::role_type::client));
    // Beast calls this while a read is in progress, so pongs are recorded only as long as the read
    // loop below is running.
    ws->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lock(mutex);
      pongs.emplace_back(payload.data(), payload.size());
      changed.notify_all();
    });
    co_await ws->async_handshake(authority, path, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    Json hello = tunnelMessage("hello", {{"protocol", "corvellink/1"},
                                         {"device_id", options.deviceId},
                                         {"session_token", options.sessionToken},
                                         {"min_version", "1.0"},
                                         {"max_version", "1.1"},
                                         {"transports", {"websocket"}},
                                         {"bindings", options.bindings},
                                         {"capabilities", options.capabilities}});
    // asio::buffer does not own its bytes, so the text needs a named variable that lives until the
    // write completes.
    std::string helloText = hello.dump();
    ws->text(true);
    co_await ws->async_write(asio::buffer(helloText), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    {
      std::lock_guard lock(mutex);
      // Set only after the hello has been written, so waitOpen returning true means that the
      // handshakes and the hello went through.
      open = true;
      changed.notify_all();
    }
    asio::co_spawn(io, writer(), asio::detached);
    beast::flat_buffer buffer;
    for (;;) {
      co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      Json message = Json::parse(beast::buffers_to_string(buffer.data()));
      // Reads append to the buffer; without this the next parse would see the old message followed
      // by the new one.
      buffer.consume(buffer.size());
      Handler current;
      {
        std::lock_guard lock(mutex);
        received.push_back(message);
        // The handler is copied and then called without the lock, so it may use TestGateway
        // methods that take the mutex. The message is already in received by the time it runs.
        current = handler;
        changed.notify_all();
      }
      if (current) {
        for (auto& reply : current(message)) (void)outbox.push({Item::Kind::text, reply.dump()});
      }
    }
    // Lets the writer finish; otherwise it would stay suspended waiting for an item.
    outbox.close();
  }
};

TestGateway::TestGateway(Options options) : state_(std::make_shared<State>(std::move(options))) {
  // Default behaviour until setHandler replaces it: answer each request with a 200 and ignore
  // other messages. No lock is needed because the io thread has not started.
  state_->handler = [](const Json& message) -> std::vector<Json> {
    if (message["type"] != "request") return {};
    return {tunnelMessage("response", {{"request_id", message["payload"]["request_id"]},
                                       {"status", 200},
                                       {"headers", {{{"name", "content-type"},
                                                     {"value", "text/plain"}}}},
                                       {"body_base64", base64Encode(asBytes("hello from the app"))}})};
  };
  // The session must be spawned before the thread starts, because run() returns at once when it
  // has no work.
  asio::co_spawn(state_->io, state_->session(), asio::detached);
  thread_ = std::thread([state = state_] { state->io.run(); });
}

TestGateway::~TestGateway() {
  // Closing the socket makes the pending read or write fail, which ends the session, leaves run()
  // without work and lets join() return. It is posted because the socket and outbox belong to the
  // io thread. No close frame is sent.
  asio::post(state_->io, [state = state_] {
    state->outbox.close();
    if (state->ws) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*state->ws).socket().close(ignored);
    }
  });
  thread_.join();
}

void TestGateway::setHandler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  // Takes effect from the next message, since the session copies the handler afresh for each one.
  state_->handler = std::move(handler);
}

void TestGateway::send(const Json& message) { sendText(message.dump()); }

// Sends the text unchanged, so a test can send something that is not valid JSON. Returns before
// the write happens.
void TestGateway::sendText(std::string text) {
  state_->post({State::Item::Kind::text, std::move(text)});
}

void TestGateway::ping(std::string payload) {
  state_->post({State::Item::Kind::ping, std::move(payload)});
}

bool TestGateway::waitOpen(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // Also wakes on closed, so a failed connection returns false at once instead of using up the
  // timeout.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->open || state_->closed; }) &&
         state_->open && !state_->closed;
}

bool TestGateway::waitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->closed; });
}

// Each wake-up scans the whole history from the start, so a message that arrived before the call
// matches too. Nothing is consumed: the same call made twice returns the same first match. The
// predicate runs with the mutex held and must not call back into this object.
std::optional<Json> TestGateway::waitFor(const std::function<bool(const Json&)>& match,
                                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  std::optional<Json> found;
  state_->changed.wait_for(lock, timeout, [&] {
    for (const auto& message : state_->received) {
      if (match(message)) {
        found = message;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<Json> TestGateway::waitForType(const std::string& type,
                                             std::chrono::milliseconds timeout) {
  return waitFor([&](const Json& message) { return message["type"] == type; }, timeout);
}

bool TestGateway::waitPingsSent(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // The count runs over the whole session, so a test waiting for another ping must pass the new
  // total.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->pingsSent >= count; });
}

bool TestGateway::waitPong(const std::string& payload, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    // Earlier pongs count as well, so use a fresh payload for each ping whose answer matters.
    return std::find(state_->pongs.begin(), state_->pongs.end(), payload) != state_->pongs.end();
  });
}

std::vector<Json> TestGateway::received() {
  std::lock_guard lock(state_->mutex);
  // Returns a copy, because the io thread may append as soon as the lock is released.
  return state_->received;
}

std::vector<std::string> TestGateway::pongs() {
  std::lock_guard lock(state_->mutex);
  return state_->pongs;
}

std::optional<unsigned> TestGateway::closeCode() {
  std::lock_guard lock(state_->mutex);
  // Filled in only when the session ends, so call waitClosed first.
  return state_->closeCode;
}

}  // namespace corvel::devcloud
