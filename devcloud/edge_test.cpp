// The edge against a small test gateway over real WSS, and real visitors over HTTP: hellos,
// heartbeats, the signed envelopes checked by the gateway's own rules, routing from the
// publication state, the edge's answers, streamed answers and WebSockets.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/beast/websocket.hpp>
#include <thread>

#include "devcloud/asio_support.h"
#include "devcloud/devcloud_test_support.h"
#include "devcloud/edge_protocol.h"
#include "devcloud/edge_test_support.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/iso8601.h"

namespace corvel::devcloud {
namespace {

namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

// Three digests that differ in their repeated digit, so that a plan, a source and an artifact can
// be told apart in what is sent and stored.
const std::string kPlan = "sha256:" + std::string(64, '1');
const std::string kSource = "sha256:" + std::string(64, '2');
const std::string kArtifact = "sha256:" + std::string(64, '3');

// ---- byte layouts ------------------------------------------------------------------------

EdgeRequest sampleRequest() {
  // The route and the policy carry different hashes, sha256:aa and sha256:bb, so the byte tests
  // can tell which of the two a document used. The path holds quotes and UTF-8 bytes to show what
  // is escaped and what is not.
  EdgeRequest request;
  request.requestId = "req_1";
  // Designated initialisers must follow the order in which the struct declares its fields, so
  // moving a field in EdgeRoute or EdgePolicy means moving it here too.
  request.route = {.routeBindingId = "rb-1",
                   .hostname = "shop.devcloud.test",
                   .tenantId = "org-1",
                   .deviceId = "dev-1",
                   .appId = "app-1",
                   .capsuleId = "cap-1",
                   .capsuleVersion = "rel-1",
                   .runtimeInstanceId = "rti-1",
                   .activationGeneration = 3,
                   .routeVersion = 7,
                   .policyHash = "sha256:aa",
                   .expiresAt = "2030-01-31T12:00:00Z",
                   .signature = "ed25519:route-1:c2ln",
                   .signatureAlgorithm = "ed25519",
                   .signatureKeyId = "route-1"};
  request.policy = {.routeClass = "live_only",
                    .forwardVisitorIp = false,
                    .maxBodyBytes = 10485760,
                    .allowedMethods = {"GET", "POST"},
                    .expiresAt = std::nullopt,
                    .policyHash = "sha256:bb"};
  request.method = "POST";
  request.pathAndQuery = "/caf\xc3\xa9/a?b=\"1\"";
  request.headers = {{"cookie", "never signed"}};
  request.body = "hi";
  request.timestampUnix = 1700000000;
  return request;
}

// The texts are compared whole because a signature covers bytes: another key order or one added
// space would leave the JSON equal and still break verification. The request payload has its own
// field order, while the route binding and the WebSocket open have their keys sorted.
TEST(EdgeProtocol, SignedBytesAreTheGatewaysDocumentsByteForByte) {
  EdgeRequest request = sampleRequest();
  // The body enters as the SHA-256 of "hi" in hex, not as text. A policy without an expiry is
  // written as null and not left out.
  EXPECT_EQ(requestSigningPayload(request),
            "{\"protocol\":\"corvellink/1\",\"request_id\":\"req_1\",\"route_binding_id\":\"rb-1\","
            "\"hostname\":\"shop.devcloud.test\",\"tenant_id\":\"org-1\",\"device_id\":\"dev-1\","
            "\"app_id\":\"app-1\",\"capsule_id\":\"cap-1\",\"capsule_version\":\"rel-1\","
            "\"runtime_instance_id\":\"rti-1\",\"activation_generation\":3,\"route_version\":7,"
            "\"policy_hash\":\"sha256:bb\",\"route_expires_at\":\"2030-01-31T12:00:00Z\","
            "\"route_signature\":\"ed25519:route-1:c2ln\",\"route_signature_algorithm\":"
            "\"ed25519\",\"route_signature_key_id\":\"route-1\",\"route_class\":\"live_only\","
            "\"forward_visitor_ip\":false,\"max_body_bytes\":10485760,\"allowed_methods\":[\"GET\","
            "\"POST\"],\"policy_expires_at\":null,\"method\":\"POST\",\"path_and_query\":"
            "\"/caf\xc3\xa9/a?b=\\\"1\\\"\",\"body_sha256\":"
            "\"8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4\","
            "\"timestamp_unix\":1700000000}")
      << "the policy's hash (not the route's), raw \"/\" and UTF-8, headers left out";

  // The tenant is called org_id here and tenant_id in the request payload. The signature, its
  // algorithm and its key id are absent, so signRoute can fill those fields without changing the
  // bytes it signs.
  EXPECT_EQ(routeBindingSigningBytes(request.route).value_or(""),
            "{\"activation_generation\":3,\"app_id\":\"app-1\",\"capsule_id\":\"cap-1\","
            "\"capsule_version\":\"rel-1\",\"device_id\":\"dev-1\",\"expires_at\":"
            "\"2030-01-31T12:00:00Z\",\"hostname\":\"shop.devcloud.test\",\"org_id\":\"org-1\","
            "\"policy_hash\":\"sha256:aa\",\"route_version\":7,\"runtime_instance_id\":\"rti-1\","
            "\"schema\":\"tavrin.route-binding.v2\"}");
  // An expiry made of blanks counts as none and is signed as null.
  EdgeRoute blankExpiry = request.route;
  blankExpiry.expiresAt = "  ";
  EXPECT_NE(routeBindingSigningBytes(blankExpiry)->find("\"expires_at\":null"), std::string::npos);
  // A route of version 0 has no signing bytes at all, which signRoute turns into an empty
  // signature. resolve refuses a stored binding of that version for its part.
  EdgeRoute unversioned = request.route;
  unversioned.routeVersion = 0;
  EXPECT_FALSE(routeBindingSigningBytes(unversioned)) << "the gateway cannot verify it either";

  // The open covers its request through the request's signature, so the other request fields can
  // stay unset here. The sequence of 0 and both limits of 1048576 are the struct's defaults.
  EdgeWebSocketOpen open;
  open.streamId = "ws_0123456789abcdef";
  open.request.signature = "ed25519:edge-1:c2ln";
  open.requestedSubprotocols = {"chat", "v2.chat"};
  open.idleTimeoutSeconds = 120;
  EXPECT_EQ(webSocketOpenSigningBytes(open),
            "{\"idle_timeout_seconds\":120,\"max_frame_bytes\":1048576,\"max_message_bytes\":"
            "1048576,\"request_signature\":\"ed25519:edge-1:c2ln\",\"requested_subprotocols\":"
            "[\"chat\",\"v2.chat\"],\"schema\":\"corvellink.websocket/1\",\"sequence\":0,"
            "\"stream_id\":\"ws_0123456789abcdef\"}");
}

// A message may come as an object with its keys in either order, with an extra key, or as an array
// of type and payload. The three forms must decode to one and the same response.
TEST(EdgeProtocol, GatewayMessagesAreReadInAnyFormTheGatewayMayWrite) {
  // The body "aGk=" is base64 for "hi", which is what the decoded response must hold.
  const std::string payload =
      R"({"request_id":"r1","status":201,"headers":[{"name":"a","value":"b"}],"body_base64":"aGk="})";
  for (const std::string& text :
       {R"({"type":"response","payload":)" + payload + "}",
        R"({"payload":)" + payload + R"(,"extra":1,"type":"response"})",
        R"(["response",)" + payload + "]"}) {
    GatewayMessage message = parseGatewayMessage(text);
    ASSERT_EQ(message.type, "response") << text;
    GatewayResponse response = parseResponse(message.payload);
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, "hi");
    EXPECT_EQ(response.headers, (std::vector<EdgeHeader>{{"a", "b"}}));
  }
  // These fail on the envelope, before any response field is looked at: text that is not JSON, a
  // payload missing from the object or from the array, and a payload that is an array where an
  // object is needed.
  for (const std::string& text :
       {std::string("not json"), std::string(R"({"type":"response"})"),
        std::string(R"(["response"])"), std::string(R"({"type":"response","payload":[]})")}) {
    EXPECT_THROW(parseGatewayMessage(text), JsonDecodeError) << text;
  }
  // Json::parse accepts these four texts, so the error has to come from parseResponse. Each has
  // one field wrong or missing: "aGk" lacks the "=" that would make it "hi", and the two bad
  // statuses do not fit an unsigned 16-bit whole number.
  for (const std::string& bad :
       {std::string(R"({"request_id":"r1","status":200,"body_base64":"aGk"})"),     // no padding
        std::string(R"({"request_id":"r1","status":-1,"body_base64":""})"),         // not u16
        std::string(R"({"request_id":"r1","status":200.5,"body_base64":""})"),      // fraction
        std::string(R"({"status":200,"body_base64":""})")}) {                      // no id
    EXPECT_THROW(parseResponse(Json::parse(bad)), JsonDecodeError) << bad;
  }
  EXPECT_EQ(parseResponse(Json::parse(R"({"request_id":"r","status":204,"body_base64":""})"))
                .headers.size(),
            0u)
      << "headers default to none";
}

// ---- against a running devcloud --------------------------------------------------------

class EdgeTest : public DevcloudTest {
 protected:
  // A skip in the base SetUp merely returns from that function, so this one has to ask for it
  // before it makes a user and enrols a device.
  void SetUp() override {
    DevcloudTest::SetUp();
    if (IsSkipped()) return;
    user_ = makeUser();
    device_ = enrollDevice(user_);
  }

  // Fetched with the device's session, so signatures are checked against the keys that a gateway
  // of this device is given. A test that rotates keys has to call it again.
  Json keyset() { return post("personal-cloud/devices/signing-keyset", device_.session()).json(); }

  // Takes the time from devcloud's clock hook and not from this process, because the timestamps
  // and expiries under test are set by devcloud. The ISO text is reduced to whole Unix seconds,
  // the unit of timestamp_unix.
  std::int64_t serverNow() {
    auto now = CorvelISO8601::parse(devcloud().hook("GET", "clock")["now"].get<std::string>());
    return std::chrono::duration_cast<std::chrono::seconds>(now->time_since_epoch()).count();
  }

  // Starts from a hello that should be accepted and lets the test change it before the gateway is
  // made. It returns without waiting for the tunnel to open, because the tests of refused hellos
  // expect an error message instead.
  std::unique_ptr<TestGateway> connect(
      const EnrolledDevice& device,
      const std::function<void(TestGateway::Options&)>& adjust = {}) {
    TestGateway::Options options{devcloud().edgeTunnelUrl(), device.deviceId,
                                 device.sessionToken};
    if (adjust) adjust(options);
    return std::make_unique<TestGateway>(options);
  }

  Json tunnels() { return devcloud().hook("GET", "edge/tunnels")["tunnels"]; }

  /// Waits until the edge lists a tunnel for `deviceId` (other than `notConnection`).
  std::optional<Json> waitListed(const std::string& deviceId, std::uint64_t notConnection = 0) {
    // Asks again every 20 ms for up to 10 seconds. The steady clock keeps the limit right even if
    // the system time is changed meanwhile.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& tunnel : tunnels()) {
        // Giving the id of a tunnel already seen makes the wait pass over it and end when another
        // one has taken its place.
        if (tunnel["device_id"] == deviceId && tunnel["connection_id"] != notConnection) {
          return tunnel;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Waits on both ends, because a socket that is open at the gateway need not be in the edge's
  // list yet, and a visit in between could find the device offline. The checks are EXPECT since a
  // gtest ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<TestGateway> connected(const EnrolledDevice& device) {
    auto gateway = connect(device);
    EXPECT_TRUE(gateway->waitOpen());
    EXPECT_TRUE(waitListed(device.deviceId));
    return gateway;
  }

  testing::HttpResponse visit(const std::string& host, std::string_view method = "GET",
                              const std::string& path = "/",
                              const std::optional<std::string>& body = std::nullopt,
                              std::vector<std::string> headers = {}) {
    // The Host header chooses the app while the URL leads to the edge itself, so the test names
    // never have to be resolved.
    headers.push_back("Host: " + host);
    // The path must begin with a slash, which is cut off before joining: "/orders?id=7" adds
    // "orders?id=7" to the base URL, and "/" adds nothing.
    return devcloud().client().request(method, devcloud().edgeHttpUrl() + path.substr(1), body,
                                       headers);
  }

  /// An app published through the publication routes; its host name.
  std::string publish() {
    // The calls go from app to capsule, runtime instance, inspection, runtime state, route binding
    // and activation. Later calls name what earlier ones made, so the order cannot be changed. In
    // the end the binding has what resolve asks of it: an instance, a capsule version, a
    // generation of at least 1 and an expiry still ahead.
    const std::string app = "app-2b1f6b0e-0000-4000-8000-00000000e0e0";
    auto registered = post("personal-cloud/apps",
                           {{"app_id", app},
                            {"org_id", user_.orgId},
                            {"placement_device_id", device_.deviceId},
                            {"name", "Edge Shop"},
                            {"sharing_contract_version", 2},
                            {"access_mode", "private"}},
                           {user_.authorization()});
    EXPECT_EQ(registered.status, 201) << registered.body;
    // The version_id sent here is kept in the capsule's stored request, where resolve reads it.
    // That is how rel-1 turns up as capsule_version in the envelope.
    EXPECT_EQ(post("personal-cloud/devices/apps/" + app + "/capsules",
                   device_.session({{"capsule_id", "cap-1"},
                                    {"version_id", "rel-1"},
                                    {"artifact_digest", kArtifact},
                                    {"internal_port", 3000},
                                    {"resources", {{"memory_mb", 512}, {"cpu_millicores", 500}}},
                                    {"plan_hash", kPlan},
                                    {"source_digest", kSource},
                                    {"runtime_kind", "docker"},
                                    {"datastore_kind", "none"}}))
                  .status,
              201);
    EXPECT_EQ(post("personal-cloud/devices/runtime-instances",
                   device_.session({{"runtime_instance_id", "rti-1"},
                                    {"app_id", app},
                                    {"capsule_id", "cap-1"},
                                    {"plan_hash", kPlan},
                                    {"idempotency_key", "runtime-instance-1"}}))
                  .status,
              201);
    EXPECT_EQ(put("personal-cloud/devices/runtime-instances/rti-1/inspection",
                  device_.session({{"artifact_digest", kArtifact},
                                   {"status", "passed"},
                                   {"violation_codes", Json::array()}}))
                  .status,
              200);
    // The first activation of the app: generation 1, with no previous instance. The route
    // activation below repeats this generation and this instance.
    EXPECT_EQ(put("personal-cloud/devices/apps/" + app + "/runtime-state",
                  device_.session({{"activation_generation", 1},
                                   {"active_runtime_instance_id", "rti-1"},
                                   {"previous_runtime_instance_id", nullptr},
                                   {"status", "active"},
                                   {"idempotency_key", "op-1"}}))
                  .status,
              200);
    auto route = post("personal-cloud/apps/" + app + "/route-bindings/default",
                      {{"device_id", device_.deviceId}, {"capsule_id", "cap-1"}},
                      {user_.authorization()});
    EXPECT_EQ(route.status, 201) << route.body;
    routeId_ = route.json()["id"];
    // A new binding has version 1, which the call must state. Activation raises it to 2, the
    // number that the envelope shows and that a later deactivation has to expect.
    auto activated = post(
        "personal-cloud/devices/apps/" + app + "/route-bindings/activate",
        device_.session({{"activation_generation", 1},
                         {"idempotency_key", "link-1"},
                         {"runtime_instance_id", "rti-1"},
                         {"routes", {{{"route_binding_id", routeId_}, {"expected_route_version", 1}}}}}));
    EXPECT_EQ(activated.status, 200) << activated.body;
    appId_ = app;
    return route.json()["hostname"];
  }

  /// A static route of `device_`, with `overrides` merged into the hook's body.
  std::string staticRoute(const std::string& hostname, const Json& overrides = Json::object()) {
    // A route that needs none of the publication steps. The patch replaces single fields and keeps
    // the rest, so passing another device_id moves the route to that device and changes nothing
    // else.
    Json body = {{"hostname", hostname},
                 {"device_id", device_.deviceId},
                 {"app_id", "app-static"},
                 {"capsule_id", "cap-static"},
                 {"runtime_instance_id", "rti-static"},
                 {"activation_generation", 1}};
    body.merge_patch(overrides);
    devcloud().hook("POST", "edge/routes", body);
    return hostname;
  }

  SignedInUser user_;
  EnrolledDevice device_;
  std::string appId_;
  std::string routeId_;
};

TEST_F(EdgeTest, TunnelIsAdmittedByTheDeviceSessionAndTheNewestHelloWins) {
  // A lambda and not a stored value, because the state is asked for again after each change of the
  // tunnel.
  auto context = [&] {
    return get("personal-cloud/device-context?org_id=" + user_.orgId +
                   "&device_id=" + device_.deviceId,
               {user_.authorization()})
        .json()["state"];
  };
  EXPECT_EQ(context(), "offline");
  auto first = connect(device_, [](TestGateway::Options& options) {
    options.bindings = {{{"app_id", "app-1"}, {"capsule_id", "cap-1"}, {"generation", 2}}};
  });
  ASSERT_TRUE(first->waitOpen());
  // The listing is kept for its connection_id, which is needed below to tell the second tunnel
  // from this one.
  auto listed = waitListed(device_.deviceId);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["bindings"][0]["generation"], 2) << "the hello's bindings, as sent";
  EXPECT_EQ((*listed)["transports"], Json({"websocket"}));
  EXPECT_EQ(context(), "ready") << "a device with a live tunnel is ready";

  auto second = connect(device_);
  ASSERT_TRUE(second->waitOpen());
  // Without the first connection's id the wait could end at once on the old entry, before the
  // second hello had been dealt with.
  ASSERT_TRUE(waitListed(device_.deviceId, (*listed)["connection_id"]));
  EXPECT_TRUE(first->waitClosed()) << "the older tunnel of the device is closed";
  // 1000 is WebSocket's normal closure: being replaced is not reported to the older gateway as an
  // error.
  EXPECT_EQ(first->closeCode(), 1000u);
  EXPECT_EQ(tunnels().size(), 1u);

  // Parking the device ends its tunnel; a new hello is then refused.
  auto parked = post("personal-cloud/devices/hosting/deactivate", device_.session());
  ASSERT_EQ(parked.status, 200) << parked.body;
  // Two tunnels were opened, but the one that was replaced is not counted.
  EXPECT_EQ(parked.json()["tunnel_session_count"], 1);
  EXPECT_TRUE(second->waitClosed());
  EXPECT_EQ(context(), "offline");
  // Uses connect and not connected, which would record a failure when the tunnel is not listed.
  // The error's request_id is null because it answers a hello and not a request.
  auto third = connect(device_);
  auto error = third->waitForType("error");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["payload"]["message"], "this device's hosting is parked");
  EXPECT_EQ((*error)["payload"]["request_id"], nullptr);
  EXPECT_TRUE(third->waitClosed());
}

TEST_F(EdgeTest, HellosThatCannotServeTheirDeviceAreRefusedWithAnErrorMessage) {
  // A second device of the same user, so its token is genuine and the mismatch with the device id
  // is what remains to refuse.
  EnrolledDevice other = enrollDevice(user_);
  struct Case {
    const char* name;
    std::function<void(TestGateway::Options&)> adjust;
    const char* message;
  };
  // Each case changes one option of a hello that would otherwise be accepted. In the last, the
  // token stays valid and the list of capabilities lacks request_ed25519_v1. The two token cases
  // expect the same text, so the message does not tell them apart.
  const Case cases[] = {
      {"wrong token", [](auto& o) { o.sessionToken = "dcd_" + std::string(43, 'x'); },
       "the device session is not valid"},
      {"another device's token", [&](auto& o) { o.sessionToken = other.sessionToken; },
       "the device session is not valid"},
      {"no edge signatures",
       [](auto& o) { o.capabilities = {"http", "streamed_http_v1", "sse_v1"}; },
       "the gateway does not verify signed requests (request_ed25519_v1)"},
  };
  for (const auto& c : cases) {
    auto gateway = connect(device_, c.adjust);
    auto error = gateway->waitForType("error");
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ((*error)["payload"]["message"], c.message) << c.name;
    EXPECT_TRUE(gateway->waitClosed()) << c.name;
  }
  // Comes after the loop because it ends the session whose token the last case above relies on.
  // The hello that follows is unchanged, so the expiry alone accounts for the error. The empty
  // list then shows that none of the refused hellos left a tunnel behind.
  devcloud().hook("POST", "devices/" + device_.deviceId + "/expire-sessions");
  auto expired = connect(device_);
  ASSERT_TRUE(expired->waitForType("error"));
  EXPECT_TRUE(tunnels().empty());
}

TEST_F(EdgeTest, PingsAreEchoedUntilATestMakesTheEdgeDropThem) {
  auto gateway = connected(device_);
  // The length of 16 is given because the payload holds zero bytes: built from the literal alone,
  // the string would end at the first one and be empty. The second payload differs in its last
  // byte, so its pong cannot be mistaken for this one.
  const std::string first("\0\0\0\0\0\0\0\1\0\0\0\0\0\0\0\1", 16);
  gateway->ping(first);
  EXPECT_TRUE(gateway->waitPong(first)) << "the heartbeat payload comes back as sent";

  devcloud().hook("POST", "edge/tunnels/" + device_.deviceId + "/drop-pongs");
  const std::string second("\0\0\0\0\0\0\0\1\0\0\0\0\0\0\0\2", 16);
  gateway->ping(second);
  // Confirms that the second ping was sent before the visit starts; without that, a missing pong
  // would prove nothing.
  ASSERT_TRUE(gateway->waitPingsSent(2));
  // The ping is in the edge's socket before the visitor asks: an edge that read it would have
  // written the pong before the request, on the same connection.
  staticRoute("held.devcloud.test");
  // The visit blocks until it is answered, so it runs beside the test. Until the join the checks
  // are EXPECT, since an ASSERT would return early and destroy a thread that is still joinable,
  // which ends the whole process.
  std::thread visitor([&] { (void)visit("held.devcloud.test"); });
  EXPECT_TRUE(gateway->waitForType("request"));
  EXPECT_EQ(gateway->pongs().size(), 1u);
  devcloud().hook("POST", "edge/tunnels/" + device_.deviceId + "/drop-pongs", {{"drop", false}});
  EXPECT_TRUE(gateway->waitPong(second)) << "answered once the edge reads again";
  visitor.join();

  devcloud().hook("POST", "edge/tunnels/" + device_.deviceId + "/close");
  EXPECT_TRUE(gateway->waitClosed());
}

TEST_F(EdgeTest, AVisitorReachesThePublishedAppThroughASignedEnvelope) {
  std::string hostname = publish();
  auto gateway = connected(device_);
  Json keys = keyset();
  std::mutex mutex;
  std::vector<Json> envelopes;
  // The answer sets two cookies and adds connection and transfer-encoding, which apply to a single
  // connection and must not be passed on. Messages of other types get no reply.
  gateway->setHandler([&](const Json& message) -> std::vector<Json> {
    if (message["type"] != "request") return {};
    std::lock_guard lock(mutex);
    envelopes.push_back(message["payload"]);
    return {tunnelMessage(
        "response",
        {{"request_id", message["payload"]["request_id"]},
         {"status", 201},
         {"headers",
          {{{"name", "content-type"}, {"value", "text/plain"}},
           {{"name", "set-cookie"}, {"value", "a=1"}},
           {{"name", "set-cookie"}, {"value", "b=2"}},
           {{"name", "connection"}, {"value", "close"}},
           {{"name", "transfer-encoding"}, {"value", "chunked"}}}},
         {"body_base64", base64Encode(asBytes("echo:" + message["payload"]["method"].get<std::string>()))}})};
  });

  // Connection names X-Hop, which makes that header one for this hop too, so the edge has to drop
  // it along with Connection itself.
  auto answer = visit(hostname, "POST", "/orders?id=7", std::string("{\"n\":1}"),
                      {"Content-Type: application/json", "Cookie: s=1", "X-Forwarded-For: 6.6.6.6",
                       "Connection: keep-alive, X-Hop", "X-Hop: 1"});
  ASSERT_EQ(answer.status, 201) << answer.body;
  EXPECT_EQ(answer.body, "echo:POST");
  EXPECT_TRUE(answer.header("x-brimstead-edge"));
  EXPECT_EQ(answer.header("content-type"), "text/plain");
  // The cookies are counted over the raw list, each match adding 1. Joining them into one header
  // would spoil them, since a cookie's expiry date may itself contain a comma.
  int cookies = 0;
  for (const auto& [name, value] : answer.headers) cookies += name == "set-cookie";
  EXPECT_EQ(cookies, 2) << "repeated headers stay apart";
  EXPECT_EQ(answer.header("transfer-encoding"), std::nullopt);

  ASSERT_EQ(envelopes.size(), 1u);
  const Json& envelope = envelopes[0];
  // An empty string means that no check failed; otherwise the result names the failure, as the
  // fault tests show.
  EXPECT_EQ(gatewayCheckFailure(envelope, keys, device_.deviceId, serverNow()), "");
  EXPECT_EQ(envelope["method"], "POST");
  EXPECT_EQ(envelope["path_and_query"], "/orders?id=7");
  EXPECT_EQ(envelope["body_base64"], base64Encode(asBytes("{\"n\":1}")));
  EXPECT_EQ(envelope["route"]["route_binding_id"], routeId_);
  EXPECT_EQ(envelope["route"]["hostname"], hostname);
  EXPECT_EQ(envelope["route"]["tenant_id"], user_.orgId);
  EXPECT_EQ(envelope["route"]["app_id"], appId_);
  EXPECT_EQ(envelope["route"]["capsule_id"], "cap-1");
  EXPECT_EQ(envelope["route"]["capsule_version"], "rel-1");
  EXPECT_EQ(envelope["route"]["runtime_instance_id"], "rti-1");
  EXPECT_EQ(envelope["route"]["activation_generation"], 1);
  EXPECT_EQ(envelope["route"]["route_version"], 2);
  // Compared as an ordered array, so the default policy has to list its methods in this order.
  EXPECT_EQ(envelope["policy"]["allowed_methods"],
            Json({"DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"}));
  std::vector<std::string> names;
  for (const auto& header : envelope["headers"]) names.push_back(header["name"]);
  // The host name travels in the route and the length follows from the decoded body, so neither is
  // repeated as a header. The cookie belongs to the app and has to stay.
  for (const char* dropped : {"host", "connection", "x-hop", "content-length"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), dropped), 0) << dropped;
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "cookie"), 1);

  // Another request: a new id, and the route's signature is the same bytes as before.
  ASSERT_EQ(visit(hostname, "HEAD").status, 201);
  ASSERT_EQ(envelopes.size(), 2u);
  EXPECT_NE(envelopes[1]["request_id"], envelopes[0]["request_id"]);
  EXPECT_EQ(envelopes[1]["route"]["signature"], envelopes[0]["route"]["signature"]);
  EXPECT_EQ(gatewayCheckFailure(envelopes[1], keys, device_.deviceId, serverNow()), "");

  // Deactivated: the host name no longer leads anywhere.
  auto paused = post("personal-cloud/devices/apps/" + appId_ + "/route-bindings/deactivate",
                     device_.session({{"idempotency_key", "unlink-1"},
                                      {"routes", {{{"route_binding_id", routeId_},
                                                   {"expected_route_version", 2}}}}}));
  ASSERT_EQ(paused.status, 200) << paused.body;
  auto after = visit(hostname);
  EXPECT_EQ(after.status, 503);
  EXPECT_NE(after.body.find("edge resolver unavailable"), std::string::npos);
}

TEST_F(EdgeTest, TheEdgesOwnAnswersCarryTheTextsTheProbeTellsApart) {
  // Narrows the default policy to 4 body bytes and two methods. The list replaces the default one,
  // so DELETE is no longer allowed.
  staticRoute("small.devcloud.test", {{"policy", {{"max_body_bytes", 4}, {"allowed_methods", {"GET", "POST"}}}}});
  // Enrolled but without a tunnel: the host name resolves to a device that may host, and the
  // missing tunnel is what stops the visit.
  EnrolledDevice offline = enrollDevice(user_);
  staticRoute("offline.devcloud.test", {{"device_id", offline.deviceId}});
  auto gateway = connected(device_);
  // The gateway's body says "request failed" and the visitor is expected to read "rejected
  // request", so the edge puts its own text in place of the gateway's.
  gateway->setHandler([](const Json& message) -> std::vector<Json> {
    if (message["type"] != "request") return {};
    return {tunnelMessage("response", {{"request_id", message["payload"]["request_id"]},
                                       {"status", 502},
                                       {"headers", Json::array()},
                                       {"body_base64",
                                        base64Encode(asBytes("corvellink gateway request failed"))}})};
  });
  struct Case {
    const char* name;
    std::string host;
    std::string method;
    std::optional<std::string> body;
    long status;
    const char* text;
  };
  // Five visits for five different ends. The body case sends 5 bytes against the limit of 4, and
  // the method case asks for DELETE where GET and POST are allowed.
  const Case cases[] = {
      {"unknown host", "nothing.devcloud.test", "GET", std::nullopt, 503, "edge resolver unavailable"},
      {"no tunnel", "offline.devcloud.test", "GET", std::nullopt, 503, "corvellink device offline"},
      {"gateway refused", "small.devcloud.test", "GET", std::nullopt, 502,
       "corvellink gateway rejected request"},
      {"method", "small.devcloud.test", "DELETE", std::nullopt, 405, "method not allowed"},
      {"body", "small.devcloud.test", "POST", std::string("12345"), 413, "too large"},
  };
  for (const auto& c : cases) {
    auto answer = visit(c.host, c.method, "/", c.body);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_NE(answer.body.find(c.text), std::string::npos) << c.name << ": " << answer.body;
    EXPECT_TRUE(answer.header("x-brimstead-edge")) << c.name;
  }
  // The unknown host has no route, the offline device has no tunnel, and the last two cases are
  // refused by the edge from the policy. That leaves the plain GET.
  EXPECT_EQ(gateway->received().size(), 1u) << "only the allowed request was tunnelled";
}

TEST_F(EdgeTest, FaultsMakeEnvelopesTheGatewayMustRefuse) {
  staticRoute("faults.devcloud.test");
  auto gateway = connected(device_);
  Json keys = keyset();
  struct Case {
    const char* kind;
    const char* failure;
  };
  // The fault is set before the visit it is to spoil, and the expected text is what the gateway's
  // own rules report for that envelope.
  for (const Case& c : {Case{"bad_request_signature", "InvalidSignature"},
                        Case{"bad_route_signature", "InvalidRouteSignature"},
                        Case{"stale_timestamp", "ExpiredTimestamp"}}) {
    devcloud().hook("POST", "edge/faults", {{"kind", c.kind}});
    // The visit succeeds although the envelope is bad, because this gateway answers without
    // verifying. The check is run afterwards on the message it received.
    ASSERT_EQ(visit("faults.devcloud.test").status, 200);
    Json last = gateway->received().back()["payload"];
    EXPECT_EQ(gatewayCheckFailure(last, keys, device_.deviceId, serverNow()), c.failure) << c.kind;
  }
  // An ordinary visit supplies the id that the replayed request must carry again. The replay
  // passes the other checks, so the earlier faults no longer affect it, and recognising the
  // repeated id is left to the gateway.
  ASSERT_EQ(visit("faults.devcloud.test").status, 200);
  std::string before = gateway->received().back()["payload"]["request_id"];
  devcloud().hook("POST", "edge/faults", {{"kind", "replay_request_id"}});
  ASSERT_EQ(visit("faults.devcloud.test").status, 200);
  Json replayed = gateway->received().back()["payload"];
  EXPECT_EQ(replayed["request_id"], before);
  EXPECT_EQ(gatewayCheckFailure(replayed, keys, device_.deviceId, serverNow()), "")
      << "a replay that passes every other check";

  // The edge signs with the oldest key the keyset lists, until it is dropped.
  Json rotated = devcloud().hook("POST", "keyset/rotate", {{"purpose", "corvellink_edge_request"}})["envelope"];
  // Rotation adds a key behind the existing one, so two are listed and the signer has to stay with
  // the first. A gateway that has not yet fetched the new keyset can therefore still verify.
  ASSERT_EQ(rotated["corvellink_edge_request_keys"].size(), 2u);
  ASSERT_EQ(visit("faults.devcloud.test").status, 200);
  std::string signature = gateway->received().back()["payload"]["signature"];
  // Cuts the key id out of the signature text. "ed25519:" is 8 characters long, so in
  // "ed25519:edge-1:c2ln" the last colon is at 14 and the 6 characters from 8 on are "edge-1".
  EXPECT_EQ(signature.substr(8, signature.rfind(':') - 8),
            rotated["corvellink_edge_request_keys"][0]["key_id"]);
  devcloud().hook("POST", "keyset/rotate",
                  {{"purpose", "corvellink_edge_request"}, {"drop_retiring", true}});
  ASSERT_EQ(visit("faults.devcloud.test").status, 200);
  signature = gateway->received().back()["payload"]["signature"];
  // The list from before the drop is still used here, so the key that must sign now is at index 1.
  // It also shows that the signer took up the changed keyset instead of keeping the key it had
  // loaded.
  EXPECT_EQ(signature.substr(8, signature.rfind(':') - 8),
            rotated["corvellink_edge_request_keys"][1]["key_id"]);
  // The keyset is fetched again because the copy in keys dates from before the rotation and cannot
  // contain the new key.
  EXPECT_EQ(gatewayCheckFailure(gateway->received().back()["payload"], keyset(), device_.deviceId,
                                serverNow()),
            "");
}

/// A raw HTTP exchange, for what libcurl hides: chunks as they come and a visitor that leaves.
class RawVisitor {
 public:
  explicit RawVisitor(const std::string& edgeHttpUrl) {
    // Takes what follows the last colon and cuts it at the slash: from ":8080/" it keeps "8080".
    // Without a slash the whole rest is the port.
    auto port = edgeHttpUrl.substr(edgeHttpUrl.rfind(':') + 1);
    port = port.substr(0, port.find('/'));
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                  static_cast<unsigned short>(std::stoi(port))));
  }
  void write(const std::string& text) { asio::write(socket_, asio::buffer(text)); }
  /// Reads until `needle` has arrived (or the connection ends); all read so far.
  std::string readUntil(const std::string& needle) {
    // The search covers what earlier calls read as well, so text that came along with a previous
    // read is found without waiting, and a needle split between two reads is still found. A caller
    // that waits for something new must pick text that has not come before.
    while (received_.find(needle) == std::string::npos) {
      char buffer[4096];
      boost::system::error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
      // A closed connection ends the loop and returns what has arrived, so callers have to look
      // for the needle in the result themselves.
      if (ec) break;
      received_.append(buffer, n);
    }
    return received_;
  }
  void close() { socket_.close(); }

 private:
  // Must be declared before the socket, which is built on it: members are constructed in this
  // order and destroyed in reverse.
  asio::io_context io_;
  tcp::socket socket_{io_};
  std::string received_;
};

TEST_F(EdgeTest, EventStreamsArriveAsChunksInTheGatewaysOrder) {
  staticRoute("events.devcloud.test");
  auto gateway = connected(device_);
  // The handler sends the start and nothing more; the test sends the chunks itself, so it decides
  // when each one leaves. The start has sequence 0, the chunks 1 and 2, and the end 3.
  gateway->setHandler([](const Json& message) -> std::vector<Json> {
    if (message["type"] != "stream_request") return {};
    std::string id = message["payload"]["request_id"];
    return {tunnelMessage("response_start", {{"protocol", "corvellink.http-stream/1"},
                                             {"request_id", id},
                                             {"sequence", 0},
                                             {"status", 200},
                                             {"headers", {{{"name", "content-type"},
                                                           {"value", "text/event-stream"}}}},
                                             {"is_sse", true}})};
  });
  RawVisitor visitor(devcloud().edgeHttpUrl());
  // The event stream type comes second in the list and in capitals, so the edge has to search the
  // whole Accept header without regard to case. It is what makes this request go out as a
  // stream_request.
  visitor.write(
      "GET /events HTTP/1.1\r\nHost: events.devcloud.test\r\nAccept: text/html, "
      "TEXT/EVENT-STREAM\r\n\r\n");
  // No chunk has been sent at this point, so the head must go out on the start message alone.
  std::string head = visitor.readUntil("\r\n\r\n");
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_NE(head.find("x-brimstead-edge"), std::string::npos) << head;
  auto request = gateway->waitForType("stream_request");
  ASSERT_TRUE(request);
  std::string id = (*request)["payload"]["request_id"];
  auto chunk = [&](std::uint64_t sequence, const std::string& text) {
    gateway->send(tunnelMessage("response_chunk", {{"protocol", "corvellink.http-stream/1"},
                                                   {"request_id", id},
                                                   {"sequence", sequence},
                                                   {"body_base64", base64Encode(asBytes(text))}}));
  };
  chunk(1, "data: one\n\n");
  EXPECT_NE(visitor.readUntil("data: one").find("data: one"), std::string::npos)
      << "each chunk goes out as it comes";
  chunk(2, "data: two\n\n");
  gateway->send(tunnelMessage("response_end", {{"protocol", "corvellink.http-stream/1"},
                                               {"request_id", id},
                                               {"sequence", 3}}));
  // The needle begins with the line break that closes the previous chunk, so a "0" inside the data
  // is not taken for the empty chunk that ends the body.
  std::string all = visitor.readUntil("\r\n0\r\n\r\n");
  EXPECT_NE(all.find("data: two"), std::string::npos);
  EXPECT_NE(all.find("\r\n0\r\n\r\n"), std::string::npos) << "the last chunk ends the body";

  // A visitor that leaves mid-stream: the edge gives the stream up at the gateway.
  RawVisitor leaving(devcloud().edgeHttpUrl());
  leaving.write(
      "GET /events HTTP/1.1\r\nHost: events.devcloud.test\r\nAccept: text/event-stream\r\n\r\n");
  leaving.readUntil("\r\n\r\n");
  // The request of the first visitor is among the gateway's messages too, so its id is ruled out.
  auto second = gateway->waitFor([&](const Json& m) {
    return m["type"] == "stream_request" && m["payload"]["request_id"] != id;
  });
  ASSERT_TRUE(second);
  std::string secondId = (*second)["payload"]["request_id"];
  leaving.close();
  // The first writes to a closed connection can still succeed, because the system takes the bytes
  // before the other side's reset arrives. So chunks are sent one by one with a wait of up to 200
  // ms after each, and the test gives up after the 50th, about ten seconds in.
  for (std::uint64_t sequence = 1;; ++sequence) {  // writes find the visitor gone
    gateway->send(tunnelMessage("response_chunk", {{"protocol", "corvellink.http-stream/1"},
                                                   {"request_id", secondId},
                                                   {"sequence", sequence},
                                                   {"body_base64", base64Encode(asBytes("x"))}}));
    if (gateway->waitFor([&](const Json& m) { return m["type"] == "request_abort"; }, 200ms)) break;
    ASSERT_LT(sequence, 50u) << "no request_abort after the visitor left";
  }
  // The loop was left because this message had arrived, so the result holds a value and needs no
  // check of its own.
  auto abort = gateway->waitForType("request_abort");
  EXPECT_EQ((*abort)["payload"]["request_id"], secondId);
  EXPECT_EQ((*abort)["payload"]["protocol"], "corvellink.http-stream/1");
}

TEST_F(EdgeTest, StreamsRefusedBeforeTheirStartGetTheGatewaysStatus) {
  staticRoute("busy.devcloud.test");
  // With this setting a plain GET is streamed although it has no Accept header asking for events.
  devcloud().hook("POST", "edge/settings", {{"stream_all", true}});
  auto gateway = connected(device_);
  gateway->setHandler([](const Json& message) -> std::vector<Json> {
    if (message["type"] != "stream_request") return {};
    // The abort comes without a response_start, so nothing has been written to the visitor and the
    // edge can still choose the status. Here gateway_busy becomes 503.
    return {tunnelMessage("response_abort", {{"protocol", "corvellink.http-stream/1"},
                                             {"request_id", message["payload"]["request_id"]},
                                             {"sequence", 1},
                                             {"code", "gateway_busy"}})};
  });
  auto busy = visit("busy.devcloud.test");
  EXPECT_EQ(busy.status, 503);
  EXPECT_NE(busy.body.find("busy"), std::string::npos);
  ASSERT_EQ(gateway->received().size(), 1u);
  EXPECT_EQ(gateway->received()[0]["type"], "stream_request") << "every request streams now";
}

TEST_F(EdgeTest, WebSocketsAreOpenedSignedAndBridgedBothWays) {
  staticRoute("socket.devcloud.test");
  auto gateway = connected(device_);
  Json keys = keyset();
  // The gateway's side: acknowledge with the second subprotocol, echo frames with its own
  // numbering, and close when asked to.
  auto outgoing = std::make_shared<std::uint64_t>(1);
  gateway->setHandler([outgoing](const Json& message) -> std::vector<Json> {
    const Json& p = message["payload"];
    if (message["type"] == "websocket_open") {
      const Json& offered = p["requested_subprotocols"];
      // Choosing the last offer and not the first shows that the edge passes on the gateway's
      // choice instead of making its own. With no offers the answer is null, as an empty array has
      // no last element.
      return {tunnelMessage("websocket_open_ack",
                            {{"protocol", "corvellink.websocket/1"},
                             {"stream_id", p["stream_id"]},
                             {"sequence", 0},
                             {"selected_subprotocol", offered.empty() ? Json(nullptr) : offered.back()}})};
    }
    // Close frames get no reply, and neither do other message types; what is left is data to be
    // echoed.
    if (message["type"] != "websocket_frame" || p["opcode"] == "close") return {};
    std::string text;
    (void)base64DecodeTo(p["payload_base64"].get<std::string>(), text);
    // The codes from 4000 to 4999 are left to applications, so 4001 can be told from any code that
    // the protocol itself would produce.
    if (text == "bye") {
      return {tunnelMessage("websocket_frame", {{"protocol", "corvellink.websocket/1"},
                                                {"stream_id", p["stream_id"]},
                                                {"sequence", (*outgoing)++},
                                                {"opcode", "close"},
                                                {"payload_base64", ""},
                                                {"close_code", 4001},
                                                {"close_reason", "app says bye"}})};
    }
    // The opcode is returned as it came, so a text frame comes back as text and a binary one as
    // binary.
    return {tunnelMessage("websocket_frame", {{"protocol", "corvellink.websocket/1"},
                                              {"stream_id", p["stream_id"]},
                                              {"sequence", (*outgoing)++},
                                              {"opcode", p["opcode"]},
                                              {"payload_base64", base64Encode(asBytes("echo:" + text))},
                                              {"close_code", nullptr},
                                              {"close_reason", nullptr}})};
  });

  auto openSocket = [&](websocket::stream<tcp::socket>& ws, const std::string& protocols,
                        websocket::response_type& response) {
    auto url = devcloud().edgeHttpUrl();
    auto port = url.substr(url.rfind(':') + 1);
    port = port.substr(0, port.find('/'));
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                          static_cast<unsigned short>(std::stoi(port))));
    // The handshake call takes a host and a target and nothing else, so further headers are added
    // by a decorator. It holds its own copy of the protocols because the stream keeps it beyond
    // this statement.
    ws.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& r) {
      r.set(http::field::sec_websocket_protocol, protocols);
      r.set("X-Forwarded-For", "6.6.6.6");
    }));
    ws.handshake(response, "socket.devcloud.test", "/live?room=1");
  };
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  websocket::response_type response;
  openSocket(ws, "chat, v2.chat", response);
  EXPECT_EQ(response[http::field::sec_websocket_protocol], "v2.chat");
  EXPECT_NE(response.find("x-brimstead-edge"), response.end());

  auto open = gateway->waitForType("websocket_open");
  ASSERT_TRUE(open);
  const Json& p = (*open)["payload"];
  // The check is run on the whole open message, which carries its signed request inside. The
  // single header with a comma in it must have become an array of two names.
  EXPECT_EQ(gatewayOpenCheckFailure(p, keys, device_.deviceId, serverNow()), "");
  EXPECT_EQ(p["requested_subprotocols"], Json({"chat", "v2.chat"}));
  EXPECT_EQ(p["request"]["path_and_query"], "/live?room=1");
  // These headers concern the handshake between the visitor and the edge, which the edge completes
  // itself.
  for (const auto& header : p["request"]["headers"]) {
    EXPECT_FALSE(std::string(header["name"]).starts_with("sec-websocket-")) << header;
  }

  ws.text(true);
  ws.write(asio::buffer(std::string("hi")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo:hi");
  EXPECT_TRUE(ws.got_text());
  // A read appends to the buffer, so without this the next comparison would still begin with
  // "echo:hi".
  buffer.consume(buffer.size());
  ws.binary(true);
  ws.write(asio::buffer(std::string("\x01\x02", 2)));
  ws.read(buffer);
  // Seven bytes: the five of "echo:" and the two that were sent.
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), std::string("echo:\x01\x02", 7));
  EXPECT_TRUE(ws.got_binary());
  buffer.consume(buffer.size());

  ws.text(true);
  ws.write(asio::buffer(std::string("bye")));
  boost::system::error_code ec;
  // A close from the other side ends the read with an error, which is what this test expects. The
  // overload without an error code would throw instead.
  ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, 4001) << "the app's close reaches the visitor";
  EXPECT_EQ(std::string(ws.reason().reason.data(), ws.reason().reason.size()), "app says bye");

  // The three frames are "hi", the two bytes and "bye", numbered from 1 since the open itself has
  // 0. A close frame sent back in answer to the gateway's own would show up as a fourth number.
  std::vector<std::uint64_t> sequences;
  for (const auto& message : gateway->received()) {
    if (message["type"] == "websocket_frame") sequences.push_back(message["payload"]["sequence"]);
  }
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 2, 3})) << "the edge numbers its frames";

  // The visitor closes: the gateway gets a close frame with the visitor's code.
  websocket::stream<tcp::socket> second(io);
  openSocket(second, "chat", response);
  second.close(websocket::close_reason(static_cast<websocket::close_code>(4002), "visitor leaves"));
  // The close that ended the first socket was sent by the gateway and is not among the messages it
  // received, so this finds the visitor's.
  auto closeFrame = gateway->waitFor([](const Json& m) {
    return m["type"] == "websocket_frame" && m["payload"]["opcode"] == "close";
  });
  ASSERT_TRUE(closeFrame);
  EXPECT_EQ((*closeFrame)["payload"]["close_code"], 4002);
  EXPECT_EQ((*closeFrame)["payload"]["close_reason"], "visitor leaves");
  EXPECT_EQ((*closeFrame)["payload"]["sequence"], 1);
}

TEST_F(EdgeTest, WebSocketOpensTheGatewayRefusesFailTheUpgrade) {
  staticRoute("nosocket.devcloud.test");
  auto gateway = connected(device_);
  // An abort takes the place of the acknowledgement. The edge must therefore wait for the gateway
  // before it accepts the upgrade, since after a 101 it could no longer send a status.
  gateway->setHandler([](const Json& message) -> std::vector<Json> {
    if (message["type"] != "websocket_open") return {};
    return {tunnelMessage("websocket_abort", {{"protocol", "corvellink.websocket/1"},
                                              {"stream_id", message["payload"]["stream_id"]},
                                              {"sequence", 1},
                                              {"code", "handshake_failed"}})};
  });
  // The upgrade headers are written by hand on an ordinary HTTP request, so that the refusal can
  // be read as a normal answer with status and body.
  auto answer = visit("nosocket.devcloud.test", "GET", "/",
                      std::nullopt,
                      {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="});
  EXPECT_EQ(answer.status, 502);
  EXPECT_NE(answer.body.find("corvellink gateway rejected request"), std::string::npos);
}

TEST_F(EdgeTest, SigtermEndsDevcloudWithTunnelsAndVisitorsStillOpen) {
  staticRoute("open.devcloud.test");
  auto gateway = connected(device_);
  // Answers the WebSocket open and nothing else, so the plain request further down stays pending
  // for as long as the test needs it.
  gateway->setHandler([](const Json& message) -> std::vector<Json> {
    if (message["type"] != "websocket_open") return {};
    return {tunnelMessage("websocket_open_ack", {{"protocol", "corvellink.websocket/1"},
                                                 {"stream_id", message["payload"]["stream_id"]},
                                                 {"sequence", 0},
                                                 {"selected_subprotocol", nullptr}})};
  });
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  auto url = devcloud().edgeHttpUrl();
  auto port = url.substr(url.rfind(':') + 1);
  port = port.substr(0, port.find('/'));
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                        static_cast<unsigned short>(std::stoi(port))));
  ws.handshake("open.devcloud.test", "/");
  RawVisitor waiting(devcloud().edgeHttpUrl());  // a request the gateway never answers
  waiting.write("GET / HTTP/1.1\r\nHost: open.devcloud.test\r\n\r\n");
  // Waits until the request has come through the tunnel. Otherwise the stop could happen before
  // the edge had read it, and no waiting visitor would be there to hold it up.
  ASSERT_TRUE(gateway->waitFor([](const Json& m) { return m["type"] == "request"; }));
  // At this moment the tunnel, the bridged WebSocket and the unanswered request are all still
  // open, and stop() must nevertheless return 0.
  EXPECT_EQ(devcloud().stop(), 0);
  EXPECT_TRUE(gateway->waitClosed());
}

}  // namespace
}  // namespace corvel::devcloud
