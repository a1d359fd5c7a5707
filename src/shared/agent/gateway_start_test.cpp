/*
 * Tests the JSON form of the gateway start request and status, and the check a start request must
 * pass. The helpers build one acceptable request; each row of the large table takes a fresh copy,
 * applies its own change and states the expected outcome, so a refusal can be traced to that
 * change. checkOutcome turns the thrown error into a word the table can compare and verifies the
 * error's fixed form on the way. The decoding tests start from literal JSON, so they pin the key
 * names as well as the defaults.
 */
#include "shared/agent/gateway_start.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"

namespace corvel {
namespace {

using Key = RuntimeGatewayEd25519PublicKey;

// Builds a key of 32 bytes, the length of an Ed25519 public key, all equal to fill. Different
// fills give different key bytes, and equal fills give the same bytes under whatever identifiers
// the caller picks.
Key edgeKey(std::string keyId, std::uint8_t fill = 1) {
  return {.keyId = std::move(keyId), .publicKeyBase64 = base64Encode(Bytes(32, fill))};
}

// The shorter binding shape: an application and a loopback address, with the release fields left
// at their defaults. The port lets two bindings for one application differ in something else.
RuntimeGatewayBinding legacyBinding(std::string appId, int port = 41001) {
  return {.appId = std::move(appId), .loopbackURL = "http://127.0.0.1:" + std::to_string(port)};
}

// The fuller binding shape, with release, capsule, generation and capabilities filled together.
// The mixed-shape row takes away only the capabilities and expects a refusal, so keep these fields
// complete as a group.
RuntimeGatewayBinding releaseBinding(std::string appId) {
  return {.appId = std::move(appId),
          .loopbackURL = "http://127.0.0.1:41002/",
          .releaseId = "rel-1",
          .capsuleId = "cap-1",
          .activationGeneration = 1,
          .capabilities = RuntimeGatewayBindingCapabilities{.websocket = true, .sse = true}};
}

// The base of every table row, so it must itself be acceptable; the row that changes nothing
// proves that. It holds both binding shapes and two edge-request keys, the most a list may have,
// so adding one key is enough to pass the limit.
RuntimeStartGatewayRequest validRequest() {
  return {.edgeWebSocketURL = "wss://edge.example.com/tunnel",
          .deviceId = "dev_01:mac",
          .bindings = {legacyBinding("app-a"), releaseBinding("app-b")},
          .edgeRequestPublicKeys = {edgeKey("edge-1"), edgeKey("edge-2", 2)},
          .routeBindingPublicKeys = {edgeKey("route-1")},
          .gatewayCredentialBytes = 0,
          .gatewayCredentialSHA256 = ""};
}

std::vector<RuntimeGatewayBinding> distinctBindings(int count) {
  std::vector<RuntimeGatewayBinding> out;
  // Numbering from app-0 keeps the identifiers distinct, so the rows for 1024 and 1025 bindings
  // differ in the count alone. The bindings all share port 41001, which the accepted row shows is
  // no ground for refusal.
  for (int i = 0; i < count; ++i) out.push_back(legacyBinding("app-" + std::to_string(i)));
  return out;
}

TEST(RuntimeStartGatewayRequest, MissingOptionalKeysReadAsTheirDefaults) {
  // The optional keys are absent in the first text and null in the second; both must give the same
  // values.
  for (const char* text : {
           R"({"edge_websocket_url":"wss://edge.example.com/t","device_id":"dev-1","bindings":[]})",
           R"({"edge_websocket_url":"wss://edge.example.com/t","device_id":"dev-1","bindings":[],
               "edge_request_public_keys":null,"route_binding_public_keys":null,
               "gateway_credential_bytes":null,"gateway_credential_sha256":null})",
       }) {
    SCOPED_TRACE(text);
    auto request = corvelDecode<RuntimeStartGatewayRequest>(text);
    EXPECT_TRUE(request.edgeRequestPublicKeys.empty());
    EXPECT_TRUE(request.routeBindingPublicKeys.empty());
    EXPECT_EQ(request.gatewayCredentialBytes, 0u);
    EXPECT_EQ(request.gatewayCredentialSHA256, "");
    // Defaults are written out, so three keys in the first text become seven here. The empty
    // binding list decodes as well, although the supervisor's check refuses a request without
    // bindings.
    EXPECT_EQ(encodeJson(request), Json::parse(R"({
        "edge_websocket_url":"wss://edge.example.com/t","device_id":"dev-1","bindings":[],
        "edge_request_public_keys":[],"route_binding_public_keys":[],
        "gateway_credential_bytes":0,"gateway_credential_sha256":""})"));
  }
}

TEST(RuntimeStartGatewayRequest, RoundTripsAndRequiresItsFirstThreeKeys) {
  auto request = validRequest();
  // Values other than the defaults are needed here: if the encoder dropped a credential field, the
  // decoder would fill in 0 or the empty string, and the request from validRequest would still
  // compare equal.
  request.gatewayCredentialBytes = 96;
  request.gatewayCredentialSHA256 = sha256Digest(std::string_view("credential"));
  EXPECT_EQ(corvelDecode<RuntimeStartGatewayRequest>(corvelEncode(request)), request);

  // Each text has one defect, and path is where the decoder must report it, with an index for list
  // elements, as in "bindings[0].loopback_url". The -1 row makes sure that a negative length is
  // refused instead of wrapping to a huge unsigned number.
  const struct {
    const char* text;
    const char* path;
  } cases[] = {
      {R"({"device_id":"d","bindings":[]})", "edge_websocket_url"},
      {R"({"edge_websocket_url":"no url","device_id":"d","bindings":[]})", "edge_websocket_url"},
      {R"({"edge_websocket_url":"wss://e/","bindings":[]})", "device_id"},
      {R"({"edge_websocket_url":"wss://e/","device_id":"d"})", "bindings"},
      {R"({"edge_websocket_url":"wss://e/","device_id":"d","bindings":[{"app_id":"a"}]})",
       "bindings[0].loopback_url"},
      {R"({"edge_websocket_url":"wss://e/","device_id":"d","bindings":[],
           "route_binding_public_keys":[{"key_id":"k"}]})",
       "route_binding_public_keys[0].public_key_base64"},
      {R"({"edge_websocket_url":"wss://e/","device_id":"d","bindings":[],
           "gateway_credential_bytes":-1})",
       "gateway_credential_bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      corvelDecode<RuntimeStartGatewayRequest>(c.text);
      // Reached only when decoding did not throw; without it, a text that wrongly decodes would
      // pass unnoticed.
      ADD_FAILURE() << "decoded";
    } catch (const JsonDecodeError& error) {
      EXPECT_EQ(error.path(), c.path);
    }
  }
}

// "accepted", or "refused" after checking that the refusal has the one fixed form.
std::string checkOutcome(const RuntimeStartGatewayRequest& request) {
  // Only DomainError is caught, so an exception of another type escapes and fails the calling
  // test. The expectations in the handler do not stop the function, so the caller still gets its
  // word to compare.
  try {
    requireSafeGatewayStartRequest(request);
  } catch (const DomainError& error) {
    EXPECT_TRUE(RuntimeAgentErrors::isRuntimeAgentError(error));
    EXPECT_EQ(error.code(), rawValue(RuntimeAgentErrorCode::policyViolation));
    EXPECT_EQ(error.message(), "Tavrin refused an unsafe CorvelLink gateway request.");
    EXPECT_EQ(error.failureReason(), std::nullopt);
    EXPECT_EQ(error.recoverySuggestion(), std::nullopt);
    return "refused";
  }
  return "accepted";
}

TEST(RuntimeStartGatewayRequest, SupervisorCheckRefusesAnyUnsafePart) {
  using Change = std::function<void(RuntimeStartGatewayRequest&)>;
  // std::function gives lambdas of different types one column. Limits are tried from both sides:
  // 1024 bindings pass and 1025 do not, and two keys pass as part of the base request while three
  // do not.
  const struct {
    const char* why;
    Change change;
    const char* outcome;
  } cases[] = {
      {"as the adapter builds it", [](auto&) {}, "accepted"},
      {"edge URL with a port, path and query",
       [](auto& r) { r.edgeWebSocketURL = "wss://edge.example.com:8443/v1/tunnel?region=eu"; },
       "accepted"},
      {"edge URL over ws", [](auto& r) { r.edgeWebSocketURL = "ws://edge.example.com/t"; },
       "refused"},
      {"edge URL over https", [](auto& r) { r.edgeWebSocketURL = "https://edge.example.com/t"; },
       "refused"},
      {"edge URL scheme in capitals",
       [](auto& r) { r.edgeWebSocketURL = "WSS://edge.example.com/t"; }, "refused"},
      {"edge URL without a host", [](auto& r) { r.edgeWebSocketURL = "wss:///tunnel"; }, "refused"},
      {"edge URL with a user name",
       [](auto& r) { r.edgeWebSocketURL = "wss://gateway@edge.example.com/t"; }, "refused"},
      {"edge URL with a password",
       [](auto& r) { r.edgeWebSocketURL = "wss://:secret@edge.example.com/t"; }, "refused"},
      {"edge URL that does not parse", [](auto& r) { r.edgeWebSocketURL = "edge.example.com"; },
       "refused"},
      {"empty device identifier", [](auto& r) { r.deviceId = ""; }, "refused"},
      {"device identifier starting with a dot", [](auto& r) { r.deviceId = ".dev"; }, "refused"},
      {"device identifier with a slash", [](auto& r) { r.deviceId = "dev/1"; }, "refused"},
      {"device identifier of 129 bytes", [](auto& r) { r.deviceId = std::string(129, 'd'); },
       "refused"},
      {"no bindings", [](auto& r) { r.bindings.clear(); }, "refused"},
      {"1024 bindings", [](auto& r) { r.bindings = distinctBindings(1024); }, "accepted"},
      {"1025 bindings", [](auto& r) { r.bindings = distinctBindings(1025); }, "refused"},
      {"two bindings for one application, all else different",
       [](auto& r) {
         // Port and shape differ and each binding is well-formed alone, which leaves the repeated
         // app-a as the reason for refusal.
         r.bindings = {legacyBinding("app-a", 41001), releaseBinding("app-a")};
       },
       "refused"},
      {"a malformed binding last in the list",
       [](auto& r) {
         // The two bindings before it are well-formed and the identifier is new, so this refusal
         // shows that the check reads to the end of the list.
         r.bindings.push_back({.appId = "app-c", .loopbackURL = "http://127.0.0.1:41003/?x=1"});
       },
       "refused"},
      {"a binding of mixed shape", [](auto& r) { r.bindings[1].capabilities = std::nullopt; },
       "refused"},
      {"a binding forwarding off the loopback address",
       [](auto& r) { r.bindings[0].loopbackURL = "http://10.0.0.5:41001"; }, "refused"},
      {"no keys in either list",
       [](auto& r) {
         r.edgeRequestPublicKeys.clear();
         r.routeBindingPublicKeys.clear();
       },
       "accepted"},
      {"three edge-request keys",
       [](auto& r) { r.edgeRequestPublicKeys.push_back(edgeKey("edge-3", 3)); }, "refused"},
      {"two edge-request keys under one identifier",
       [](auto& r) {
         r.edgeRequestPublicKeys = {edgeKey("edge-1", 1), edgeKey("edge-1", 2)};
       },
       "refused"},
      {"two identifiers for the same key bytes",
       [](auto& r) {
         // The reverse of the row above: fill 9 gives the same bytes under two identifiers, and
         // only identifiers have to be unique.
         r.edgeRequestPublicKeys = {edgeKey("edge-1", 9), edgeKey("edge-2", 9)};
       },
       "accepted"},
      {"malformed route-binding key",
       [](auto& r) { r.routeBindingPublicKeys[0].publicKeyBase64 += "\n"; }, "refused"},
      {"three route-binding keys",
       [](auto& r) {
         // The base request already has three keys across its two lists and is accepted, so the
         // limit of two must count for each list by itself.
         r.routeBindingPublicKeys = {edgeKey("r-1"), edgeKey("r-2"), edgeKey("r-3")};
       },
       "refused"},
      {"credential fields are not checked",
       [](auto& r) {
         r.gatewayCredentialBytes = UINT64_MAX;
         r.gatewayCredentialSHA256 = "not a digest";
       },
       "accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Built anew for each row, so one row's change cannot affect the next.
    auto request = validRequest();
    c.change(request);
    EXPECT_EQ(checkOutcome(request), c.outcome);
  }
}

TEST(RuntimeGatewayStatus, MissingOptionalKeysReadAsNotConnectedWithoutIdentities) {
  for (const char* text : {
           R"({"running":true,"binding_count":0})",
           R"({"running":true,"binding_count":0,"remote_connected":null,
               "active_binding_identities":null})",
       }) {
    SCOPED_TRACE(text);
    auto status = corvelDecode<RuntimeGatewayStatus>(text);
    EXPECT_EQ(status, (RuntimeGatewayStatus{.running = true,
                                            .remoteConnected = false,
                                            .bindingCount = 0,
                                            .activeBindingIdentities = {}}));
    EXPECT_EQ(encodeJson(status), Json::parse(R"({"running":true,"remote_connected":false,
        "binding_count":0,"active_binding_identities":[]})"));
  }
}

TEST(RuntimeGatewayStatus, RoundTripsAndRequiresRunningAndCount) {
  // One identity has no release and the other has one, so both forms must survive the trip.
  RuntimeGatewayStatus status{
      .running = true,
      .remoteConnected = true,
      .bindingCount = 2,
      .activeBindingIdentities = {{.appId = "app-a", .releaseId = std::nullopt, .generation = 4},
                                  {.appId = "app-b", .releaseId = "rel-9", .generation = 1}}};
  EXPECT_EQ(corvelDecode<RuntimeGatewayStatus>(corvelEncode(status)), status);

  // The first two texts each lack a required key. The number 1 is not taken for a boolean, and
  // "yes" shows that an optional key, once present and not null, must still have the right type.
  for (const char* text :
       {R"({"binding_count":0})", R"({"running":true})", R"({"running":1,"binding_count":0})",
        R"({"running":true,"binding_count":0,"remote_connected":"yes"})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(corvelDecode<RuntimeGatewayStatus>(text), JsonDecodeError);
  }
}

}  // namespace
}  // namespace corvel
