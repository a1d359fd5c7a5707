/*
 * Checks how the backend client builds its address and requests, and how it turns answers and
 * failures into results or typed errors. The first tests work on fixed text and need no server.
 * The fixture's tests start a devcloud process, create a user there and point a client at it.
 * Their usual path is to post a rule that fixes the next answer, make one client call, then read
 * the newest log entry to see what was sent. The order counts: the rule must be in place before
 * the call, and another request in between would hide the one under test.
 */
#include "cli/controlcore/backend_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "cli/testing/cli_test_support.h"
#include "devcloud/testing/devcloud_process.h"
#include "platform/http/https_client.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/iso8601.h"

namespace tavrin {
namespace {

using corvel::devcloud::testing::DevcloudProcess;
using Kind = BackendCLIClientError::Kind;

// Builds the smallest token the client constructor needs. The organisation is a placeholder that
// the fixture replaces with a real one, while the address tests care about the base URL alone and
// keep the default access token.
corvel::RuntimeCLIAccessToken tokenFor(std::string baseURL, std::string accessToken = "dca_x") {
  corvel::RuntimeCLIAccessToken token;
  token.accessToken = corvel::SecretString(accessToken);
  token.backendBaseURL = std::move(baseURL);
  token.orgId = "org-1";
  return token;
}

// The span owns nothing and points into the text, so the string has to outlive it. Passing a
// temporary works in the calls below because it lives until the end of the full expression;
// storing the span of a temporary would leave it dangling.
std::span<const std::uint8_t> bytes(const std::string& text) { return corvel::asBytes(text); }

// Trailing slashes go first, then /api/v1 is added unless the path already ends in it. So "/x//"
// becomes "/x/api/v1", while "/api/v1///" becomes "/api/v1" and not "/api/v1/api/v1". A plain http
// scheme, user information, an empty host, a query or a fragment makes the client refuse the URL.
TEST(BackendCLIClient, TakesItsBaseFromTheTokenOrRefusesIt) {
  const struct {
    // Also serves as the trace label, so a failed row can be told from its neighbours.
    const char* url;
    // Empty means that the constructor must throw for this URL.
    std::optional<std::string> base;
  } cases[] = {
      {"https://api.example.test", "https://api.example.test/api/v1"},
      {"https://api.example.test/", "https://api.example.test/api/v1"},
      {"https://api.example.test/api/v1", "https://api.example.test/api/v1"},
      {"https://api.example.test/api/v1///", "https://api.example.test/api/v1"},
      {"https://api.example.test/x//", "https://api.example.test/x/api/v1"},
      {"https://api.example.test:8440", "https://api.example.test:8440/api/v1"},
      {"http://api.example.test", std::nullopt},
      {"https://user@api.example.test", std::nullopt},
      {"https://user:pw@api.example.test", std::nullopt},
      {"https:///nohost", std::nullopt},
      {"https://api.example.test/?q=1", std::nullopt},
      {"https://api.example.test/#f", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Both outcomes are checked against the same field. If a bad URL is accepted, the base is
    // compared with an empty optional and fails; if a good URL is refused, the catch block finds a
    // base that should not be there.
    try {
      const BackendCLIClient client(tokenFor(c.url));
      EXPECT_EQ(client.baseURL(), c.base);
    } catch (const BackendCLIClientError& error) {
      EXPECT_FALSE(c.base);
      EXPECT_EQ(error.kind(), Kind::invalidEndpoint);
      // The message is one fixed text for each refused URL. It does not repeat the input, so the
      // row with "user:pw" cannot put its password into an error line.
      EXPECT_STREQ(error.what(), "Tavrin refused an invalid backend endpoint.");
    }
  }
}

// Two readers look at the same body. The structured one needs both a code and a message, and gives
// nothing if either is missing. The text one takes what it can: "code: message", or one of them
// alone, or a plain string detail. An empty detail object gives an empty text, whereas a null, a
// number, an array or a body that is not JSON gives "Request rejected".
TEST(BackendCLIClient, ReadsRejectionDetails) {
  // Longer than the 500 characters the text reader keeps, so that row shows the cut.
  const std::string longText(800, 'x');
  const struct {
    std::string body;
    // Optional members that do not fit their type are dropped without losing the rest. In the
    // second row "used" is a string and "limit" is 3.5, so both stay empty, yet code, message and
    // action are still returned.
    std::optional<BackendCLIRejectionDetail> structured;
    std::string safe;
  } cases[] = {
      {R"({"detail":{"code":"plan_limit","message":"Too many.","plan":"free","used":3,"limit":3}})",
       BackendCLIRejectionDetail{
           .code = "plan_limit", .message = "Too many.", .plan = "free", .used = 3, .limit = 3},
       "plan_limit: Too many."},
      {R"({"detail":{"code":"c","message":"m","used":"3","limit":3.5,"action":"open_billing"}})",
       BackendCLIRejectionDetail{.code = "c", .message = "m", .action = "open_billing"}, "c: m"},
      {R"({"detail":{"code":"only_code"}})", std::nullopt, "only_code"},
      {R"({"detail":{"message":"only message"}})", std::nullopt, "only message"},
      {R"({"detail":{}})", std::nullopt, ""},
      {R"({"code":"c","message":"m"})", std::nullopt, "Request rejected"},
      {R"({"detail":"plain words"})", std::nullopt, "plain words"},
      {R"({"detail":")" + longText + R"("})", std::nullopt, std::string(500, 'x')},
      {R"({"detail":null})", std::nullopt, "Request rejected"},
      {R"({"detail":[1]})", std::nullopt, "Request rejected"},
      {R"({"detail":5})", std::nullopt, "Request rejected"},
      {"<html>oops</html>", std::nullopt, "Request rejected"},
      {"", std::nullopt, "Request rejected"},
      {"[]", std::nullopt, "Request rejected"},
  };
  // Each body goes through both readers, so a row also pins where they differ:
  // {"code":"only_code"} has no structured form but still yields a text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(BackendCLIClient::structuredDetail(bytes(c.body)), c.structured);
    EXPECT_EQ(BackendCLIClient::safeDetail(bytes(c.body)), c.safe);
  }
  // Characters, not bytes: 500 two-byte characters survive whole.
  std::string accents;
  // This makes 600 characters in 1200 bytes. A cut at 500 characters leaves 1000 bytes, while a
  // cut at 500 bytes would leave 250 characters, and an odd byte limit could split one in half and
  // give invalid UTF-8.
  for (int i = 0; i < 600; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(BackendCLIClient::safeDetail(bytes(R"({"detail":")" + accents + R"("})")),
            accents.substr(0, 1000));
}

// The limit is inclusive: 65536 bytes are read and 65537 are not. Both bodies are valid JSON with
// the same detail, so size is the one thing that can change the result.
TEST(BackendCLIClient, ExaminesErrorBodiesUpTo64KiB) {
  const std::string head = R"({"detail":{"code":"c","message":"m"},"pad":")";
  // The 2 makes room for the closing quote and brace. The head has 44 bytes, so 65490 filler
  // characters bring the sum to 65536.
  const std::string exact = head + std::string(65536 - head.size() - 2, 'x') + "\"}";
  // Guards the arithmetic above. If the head were edited and the size slipped, the boundary checks
  // would no longer test the boundary, so the test stops here.
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_TRUE(BackendCLIClient::structuredDetail(bytes(exact)));
  const std::string over = head + std::string(65537 - head.size() - 2, 'x') + "\"}";
  EXPECT_FALSE(BackendCLIClient::structuredDetail(bytes(over)));
  // An oversized body is given up as a whole; the text reader does not fall back to the code and
  // message that stand near its start.
  EXPECT_EQ(BackendCLIClient::safeDetail(bytes(over)), "Request rejected");
}

// The caller supplies the host name, the device, the capsule and a time; the remaining fields are
// constants of the client. The expiry is thirty days after the given time, so 1 January becomes 31
// January.
TEST(BackendCLIClient, BuildsTheCustomRouteBody) {
  const Json body = BackendCLIClient::customRouteRequestBody(
      "www.example.com", "dev-1", "cap-1", *corvel::CorvelISO8601::parse("2025-01-01T00:00:00Z"));
  // Comparing the whole object makes an added field fail as surely as a missing or changed one.
  EXPECT_EQ(body,
            Json::parse(R"({"hostname":"www.example.com","device_id":"dev-1","capsule_id":"cap-1",
    "route_class":"live_only","policy_hash":"desktop-policy-v1","max_body_bytes":10485760,
    "allowed_methods":["GET","HEAD","POST","PUT","PATCH","DELETE","OPTIONS"],
    "forward_visitor_ip":false,"production":true,"cloudflare_managed":true,
    "expires_at":"2025-01-31T00:00:00Z"})"));
}

// A P-256 public key in the form device registration takes.
class BackendAgainstDevcloud : public ::testing::Test {
 protected:
  // Runs before each test, so each one has its own process, user and client, and neither rules nor
  // logged requests carry over from another test.
  void SetUp() override {
    // The skip returns from here with the pointers still null. That is harmless, because the test
    // body does not run after a skip in SetUp.
    if (!DevcloudProcess::available()) GTEST_SKIP() << "this build cannot run devcloud";
    devcloud_ = std::make_unique<DevcloudProcess>();
    // The hook creates the user, and its answer holds both the organisation id and the access
    // token that the later calls need.
    const Json user = devcloud_->hook("POST", "users");
    orgId_ = user["org"]["id"];
    accessToken_ = user["tokens"]["access_token"];
    auto token = tokenFor(devcloud_->backendUrl(), accessToken_);
    // Replaces the "org-1" set by tokenFor, so that the token names the organisation the user
    // really belongs to.
    token.orgId = orgId_;
    client_ = std::make_unique<BackendCLIClient>(token);
  }

  // Registers a device for the fixture's user. Tests that create an app call this first, because
  // the app is placed on a device.
  std::string enrollDevice() {
    return testing::registerDevcloudDevice(*devcloud_, accessToken_, orgId_)["device_id"];
  }

  /// The next request answers `status` with `body` (JSON text or raw text).
  void inject(std::string_view path, int status, const std::optional<std::string>& raw,
              const std::optional<Json>& json = std::nullopt) {
    Json rule{{"path", std::string(path)}, {"status", status}};
    // Tests for presence, not for content: an empty string is still sent as the body, which the
    // 204 and 403 cases rely on.
    if (raw) rule["raw_body"] = *raw;
    if (json) rule["json_body"] = *json;
    // The rule acts on a later request, so this must come before the client call it is meant for.
    devcloud_->hook("POST", "faults", rule);
  }

  // Returns the newest log entry, so it has to follow the call under test directly. At least one
  // request must have been logged, since back() on an empty array is undefined.
  Json lastRequest() {
    const Json log = devcloud_->hook("GET", "requests");
    return log["requests"].back();
  }

  // Runs the call and hands back the error it threw, so that a test can look at kind, status and
  // text. Other exception types pass through and fail the test.
  BackendCLIClientError rejection(const std::function<void()>& call) {
    try {
      call();
    } catch (const BackendCLIClientError& error) {
      return error;
    }
    // A call that succeeds has no error to return. Throwing here fails the test at once instead of
    // letting it check an invented value.
    throw std::runtime_error("no backend error");
  }

  // Declared before the client, and members are destroyed in reverse order, so the client goes
  // away before the process it talks to.
  std::unique_ptr<DevcloudProcess> devcloud_;
  std::string orgId_;
  std::string accessToken_;
  std::unique_ptr<BackendCLIClient> client_;
};

// Follows one app through its life with the real devcloud answers and no injected rules. The steps
// build on each other: the address read after creation supplies the revision that the later change
// has to name.
TEST_F(BackendAgainstDevcloud, CreatesAnAppAndReadsAndChangesItsAddress) {
  const std::string device = enrollDevice();
  // The eight random characters keep names distinct. Later substr(4) drops "app-" to reuse them,
  // so "app-1a2b3c4d" gives the slug "notes-1a2b3c4d".
  const std::string appId = "app-" + corvel::randomUUID(corvel::LetterCase::lower).substr(0, 8);
  const CLIControlPlaneApp app =
      client_->createApp(appId, orgId_, device, "Notes", "private", "notes-" + appId.substr(4));
  EXPECT_EQ(app.id, appId);
  EXPECT_EQ(app.orgId, orgId_);
  EXPECT_EQ(app.name, "Notes");

  const Json sent = Json::parse(lastRequest()["body"].get<std::string>());
  // The count shows that nothing beyond the expected fields is sent; with a slug there are seven.
  EXPECT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent["sharing_contract_version"], 2);
  EXPECT_EQ(sent["placement_device_id"], device);

  const auto address = client_->managedAddress(appId);
  EXPECT_EQ(address.appId, appId);
  // The client trims and lower-cases the slug before asking, so "  My-Other-1a2b3c4d " travels as
  // "my-other-1a2b3c4d". The preflight call in the endpoint table differs and sends its slug as
  // given.
  const auto availability =
      client_->managedAddressAvailability(appId, "  My-Other-" + appId.substr(4) + " ");
  EXPECT_TRUE(availability.available);
  EXPECT_EQ(lastRequest()["query"], "slug=my-other-" + appId.substr(4));
  // The change names the revision that was read earlier, and success raises it by one. The request
  // must carry the old number, not the new one, because it tells the backend which state the
  // caller saw.
  const auto changed =
      client_->changeManagedAddress(appId, "other-" + appId.substr(4), address.revision);
  EXPECT_EQ(changed.revision, address.revision + 1);
  EXPECT_EQ(Json::parse(lastRequest()["body"].get<std::string>())["expected_revision"],
            address.revision);

  const auto addresses = client_->managedAddresses(orgId_, {appId});
  ASSERT_EQ(addresses.size(), 1u);
  // An empty list of ids gives an empty result. The client still sends the request, which the size
  // and timeout tests below depend on.
  EXPECT_TRUE(client_->managedAddresses(orgId_, {}).empty());
  EXPECT_TRUE(client_->listRoutes(appId).empty());

  const auto withoutSlug =
      client_->createApp(appId + "b", orgId_, device, "Two", "private", std::nullopt);
  // Without a slug the body has six fields instead of seven: the key is left out and not sent as
  // null.
  EXPECT_EQ(Json::parse(lastRequest()["body"].get<std::string>()).size(), 6u);
  EXPECT_EQ(withoutSlug.id, appId + "b");
}

// An id is data and must stay within its own path segment. Left raw, the "?" in "a b?c/d" would
// start a query and the "/" would add a segment, so the request would reach another endpoint.
TEST_F(BackendAgainstDevcloud, SendsTheBearerAndJsonHeadersOnEveryRequestAndEncodesEachSegment) {
  // The rule names the encoded path. If the client encoded the id differently, this rule would not
  // match it.
  inject("/api/v1/personal-cloud/apps/a%20b%3Fc%2Fd/route-bindings", 200, "[]");
  EXPECT_TRUE(client_->listRoutes("a b?c/d").empty());
  const Json request = lastRequest();
  EXPECT_EQ(request["method"], "GET");
  // An empty query confirms that the "?" stayed in the path.
  EXPECT_EQ(request["query"], "");
  EXPECT_EQ(request["headers"]["authorization"], "Bearer " + accessToken_);
  EXPECT_EQ(request["headers"]["accept"], "application/json");
  EXPECT_EQ(request["headers"]["content-type"], "application/json");
  EXPECT_EQ(request["body"], "");

  // Percent-encoding leaves dots as they are, so ".." would still climb one level, and an empty id
  // would leave a segment out. Both are refused as an invalid endpoint.
  const auto refusal = rejection([&] { client_->managedAddress(".."); });
  EXPECT_EQ(refusal.kind(), Kind::invalidEndpoint);
  EXPECT_EQ(rejection([&] { client_->managedAddress(""); }).kind(), Kind::invalidEndpoint);
  // A slug that is refused is reported with the same kind as a bad path segment.
  EXPECT_EQ(rejection([&] { client_->managedAddressAvailability("a", "x"); }).kind(),
            Kind::invalidEndpoint);
  // The action becomes part of the request, so unknown words are refused. Spelling counts: "Start"
  // fails here, while the endpoint table passes "stop" and "delete".
  EXPECT_EQ(rejection([&] { client_->mutateDatabaseLifecycle("d", "o", "Start", "k"); }).kind(),
            Kind::invalidEndpoint);
}

// The body decides the kind, not the status. A detail with code and message gives a structured
// rejection; the 409 row has a code alone and is therefore a plain one. A 302 is reported as a
// failure as well.
TEST_F(BackendAgainstDevcloud, TurnsEveryRefusalIntoItsRejection) {
  const std::string path = "/api/v1/personal-cloud/apps/app-x/address";
  const struct {
    int status;
    std::string body;
    Kind kind;
    // A fixed prefix with the status, followed by the same text safeDetail returns. In the 412 row
    // that text is empty, so the description ends after the colon and the space.
    std::string description;
  } cases[] = {
      {400, R"({"detail":"bad slug"})", Kind::rejected,
       "Tavrin backend request failed (HTTP 400): bad slug"},
      {401, R"({"detail":{"code":"unauthorized","message":"Sign in."}})", Kind::structuredRejected,
       "Tavrin backend request failed (HTTP 401): unauthorized: Sign in."},
      {402, R"({"detail":{"code":"plan_limit","message":"Upgrade.","limit":3}})",
       Kind::structuredRejected, "Tavrin backend request failed (HTTP 402): plan_limit: Upgrade."},
      {403, "", Kind::rejected, "Tavrin backend request failed (HTTP 403): Request rejected"},
      {404, "not json", Kind::rejected,
       "Tavrin backend request failed (HTTP 404): Request rejected"},
      {409, R"({"detail":{"code":"stale_revision"}})", Kind::rejected,
       "Tavrin backend request failed (HTTP 409): stale_revision"},
      {412, R"({"detail":{}})", Kind::rejected, "Tavrin backend request failed (HTTP 412): "},
      {422, R"({"detail":"x"})", Kind::rejected, "Tavrin backend request failed (HTTP 422): x"},
      {429, R"({"detail":{"code":"slow_down","message":"Later."}})", Kind::structuredRejected,
       "Tavrin backend request failed (HTTP 429): slow_down: Later."},
      {500, "<html>down</html>", Kind::rejected,
       "Tavrin backend request failed (HTTP 500): Request rejected"},
      {503, R"({"other":1})", Kind::rejected,
       "Tavrin backend request failed (HTTP 503): Request rejected"},
      {302, "", Kind::rejected, "Tavrin backend request failed (HTTP 302): Request rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Posted again in each round, because one rule answers one request.
    inject(path, c.status, c.body);
    const auto error = rejection([&] { client_->managedAddress("app-x"); });
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.status(), c.status);
    EXPECT_EQ(error.what(), c.description);
  }
  // Posts the rule directly, since inject has no way to ask for a generated body. At 65537 bytes
  // it is one byte over the limit for error bodies.
  devcloud_->hook(
      "POST", "faults",
      Json{{"path", path}, {"status", 402}, {"body", "oversized"}, {"oversized_bytes", 65537}});
  EXPECT_EQ(rejection([&] { client_->managedAddress("app-x"); }).detailText(), "Request rejected");
}

// A success status is not enough; the body must also decode and stay within its limit. Calls that
// return nothing are the exception, as they do not look at the body.
TEST_F(BackendAgainstDevcloud, DecodesSuccessfulAnswersStrictlyAndBoundsThem) {
  const std::string path = "/api/v1/personal-cloud/apps/app-x/address";
  // Four ways to be unusable: no body, no JSON, an object that lacks required fields, and an array
  // where an object belongs.
  for (const std::string& body :
       std::vector<std::string>{"", "not json", R"({"app_id":"app-x"})", "[]"}) {
    SCOPED_TRACE(body);
    inject(path, 200, body);
    EXPECT_EQ(rejection([&] { client_->managedAddress("app-x"); }).kind(), Kind::invalidResponse);
  }
  // Asks for 1048577 bytes, one more than 1 MiB. The bound for successful answers is thus much
  // wider than the 64 KiB for errors.
  devcloud_->hook("POST", "faults",
                  Json{{"path", "/api/v1/personal-cloud/managed-addresses/query"},
                       {"status", 200},
                       {"body", "oversized"},
                       {"oversized_bytes", 1024 * 1024 + 1}});
  EXPECT_EQ(rejection([&] { client_->managedAddresses(orgId_, {}); }).kind(),
            Kind::invalidResponse);

  // An answer the client does not read succeeds whatever it holds; a revoked share it does read.
  inject("/api/v1/personal-cloud/route-bindings/rb-1", 204, "");
  EXPECT_NO_THROW(client_->deleteRoute("rb-1"));
  inject("/api/v1/personal-cloud/route-bindings/rb-1", 200, "not json");
  EXPECT_NO_THROW(client_->deleteRoute("rb-1"));
  inject("/api/v1/personal-cloud/apps/a/team-grants/t", 204, "");
  EXPECT_NO_THROW(client_->revokeTeam("a", "t", "k"));
  inject("/api/v1/personal-cloud/apps/a/shares/s", 204, "");
  // The same empty 204 that revokeTeam accepts fails here, because this call has to return the
  // revoked share.
  EXPECT_EQ(rejection([&] { client_->revokeShare("a", "s", "k"); }).kind(), Kind::invalidResponse);
  inject("/api/v1/personal-cloud/route-bindings/rb-1", 404, "");
  // Ignoring the body does not mean ignoring the status: a 404 still raises an error.
  EXPECT_EQ(rejection([&] { client_->deleteRoute("rb-1"); }).status(), 404);
}

// When no HTTP answer arrives, the transport's own exception reaches the caller instead of a
// backend error. Callers that want both must therefore catch both types.
TEST_F(BackendAgainstDevcloud, PassesTransportFailuresOnUnchanged) {
  // Finds a port with no listener by letting the system assign one, reading its number and closing
  // the socket again.
  const int closed = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the structure leaves the port at 0, which asks the system to choose a free one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Both input and output: getsockname reads the room available from it and writes back the size
    // used.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);  // nobody listens there now
    // The port is stored in network byte order. Without the conversion, 50000 (bytes C3 50) would
    // read as 20675 on a little-endian machine.
    return ntohs(address.sin_port);
  }();
  // The address must be https, as the client would refuse plain http before it tried to connect.
  const BackendCLIClient nowhere(tokenFor("https://127.0.0.1:" + std::to_string(closed)));
  try {
    nowhere.managedAddress("a");
    // Reached if the call returns normally. Without it, a client that swallowed the failure would
    // pass the test.
    FAIL();
  } catch (const corvel::http::HttpTransportError& error) {
    // In this error domain -1004 means that the host could not be connected to, which sets it
    // apart from the timeout below.
    EXPECT_EQ(error.urlErrorCode(), -1004);
    EXPECT_EQ(error.domain(), "NSURLErrorDomain");
  }
  // The batch address query gives up after 5 seconds; the others wait up to 60.
  devcloud_->hook(
      "POST", "faults",
      Json{{"path", "/api/v1/personal-cloud/managed-addresses/query"}, {"delay_ms", 6000}});
  try {
    // The answer is held back for six seconds, one more than this call waits, so the test takes
    // about five seconds.
    client_->managedAddresses(orgId_, {});
    FAIL();
  } catch (const corvel::http::HttpTransportError& error) {
    EXPECT_EQ(error.urlErrorCode(), -1001);
  }
}

// Every endpoint sends its method, path, query, body and headers; the answers come from rules.
TEST_F(BackendAgainstDevcloud, EveryEndpointSendsWhatItMust) {
  // Holds just the fields an operation record requires. The answers below are kept this small so
  // that each call also proves the optional fields may be missing.
  const Json operation{
      {"id", "op"}, {"generation", 1}, {"status", "queued"}, {"operation_kind", "create"}};
  const Json mutation{{"operation", operation}};
  // Used for reading and for setting the privacy, and nested again in the password answer.
  const Json policy{{"app_id", "a"},
                    {"org_id", "o"},
                    {"access_mode", "private"},
                    {"access_epoch", 1},
                    {"can_manage", true},
                    {"sharing_contract_version", 2},
                    {"password_configured", false}};
  // Answers both the list of shares, wrapped in an array, and the revocation, which returns a
  // single share.
  const Json share{{"id", "s"},         {"app_id", "a"},
                   {"email", "e"},      {"principal_kind", "k"},
                   {"state", "active"}, {"delivery_status", "d"}};
  const Json usage{{"used", 0}, {"over_limit", false}};
  // Reading and updating the selection both return this shape.
  const Json selection{{"org_id", "o"},
                       {"mode", "manual"},
                       {"version", 3},
                       {"app_limit", 1},
                       {"database_limit", 1},
                       {"selected_app_ids", Json::array()},
                       {"selected_database_ids", Json::array()},
                       {"apps", Json::array()},
                       {"databases", Json::array()}};
  const Json summary{{"plan", "free"},
                     {"status", "active"},
                     {"apps", usage},
                     {"databases", usage},
                     {"custom_domains", usage},
                     {"bandwidth",
                      {{"period_start", "2025-01-01T00:00:00Z"},
                       {"period_end", "2025-02-01T00:00:00Z"},
                       {"limit_bytes", 1},
                       {"used_bytes", 0},
                       {"remaining_bytes", 1},
                       {"percent_used", 0},
                       {"enforcement_state", "ok"}}},
                     {"cli_enabled", true},
                     {"collaboration_status", "solo"},
                     {"stripe_cancel_at_period_end", false},
                     {"payment_action_required", false},
                     {"effective_entitlement_state", "free"}};
  // The portal case expects a return address built on the client's own base. The devcloud address
  // is known only at run time, so the expected value is computed.
  const std::string base = devcloud_->backendUrl() + "/api/v1";
  const struct {
    const char* why;
    // Wrapped in a function so that the loop can post the rule first and make the call afterwards.
    std::function<void()> call;
    std::string method, path, query;
    Json answer;
    std::optional<Json> body;  // absent: none sent
    // Empty means the header must be absent. Database calls and the app deletion carry their key
    // in this header; privacy, password, launch, share and team calls put it in the body as
    // idempotency_key.
    std::optional<std::string> idempotencyHeader = std::nullopt;
  } cases[] = {
      {"preflight", [&] { client_->preflightManagedAddress("o", "a", " My-App "); }, "POST",
       "/api/v1/personal-cloud/managed-addresses/availability", "",
       Json{{"hostname", "h"}, {"available", true}, {"suggestions", Json::array()}},
       Json{{"org_id", "o"}, {"app_id", "a"}, {"slug", " My-App "}}},
      {"default route", [&] { client_->createDefaultRoute("a", "d", "c"); }, "POST",
       "/api/v1/personal-cloud/apps/a/route-bindings/default", "",
       Json{{"id", "r"}, {"hostname", "h"}}, Json{{"device_id", "d"}, {"capsule_id", "c"}}},
      {"sync route", [&] { client_->syncRoute("r"); }, "POST",
       "/api/v1/personal-cloud/route-bindings/r/cloudflare/sync", "",
       Json{{"id", "r"},
            {"hostname", "h"},
            {"status", "s"},
            {"production", true},
            {"cloudflare_managed", true},
            {"domain_status", "d"},
            {"readiness_status", "r"},
            {"domain_ownership_verified", true}},
       Json::object()},
      {"billing summary", [&] { client_->billingSummary("o 1"); }, "GET", "/api/v1/billing/summary",
       "org_id=o%201", summary, std::nullopt},
      {"invoices", [&] { EXPECT_TRUE(client_->billingInvoices("o").empty()); }, "GET",
       "/api/v1/billing/invoices", "org_id=o", Json{{"items", Json::array()}}, std::nullopt},
      {"portal", [&] { client_->createBillingPortalSession("o", "cli-billing-1"); }, "POST",
       "/api/v1/billing/portal-session", "", Json{{"checkout_url", "https://pay.example/x"}},
       Json{{"org_id", "o"},
            {"return_url", base + "/billing/return/portal"},
            {"client_request_id", "cli-billing-1"}}},
      {"free tier", [&] { client_->freeTierSelection("o"); }, "GET",
       "/api/v1/billing/free-tier-selection", "org_id=o", selection, std::nullopt},
      {"free tier update",
       [&] {
         // The empty database list is sent as [], and the last argument travels as
         // expected_version, so the backend can tell which version the caller had seen.
         client_->updateFreeTierSelection("o", {"a1", "a2"}, {}, false, 3);
       },
       "PUT", "/api/v1/billing/free-tier-selection", "", selection,
       Json{{"org_id", "o"},
            {"app_ids", {"a1", "a2"}},
            {"database_ids", Json::array()},
            {"automatic", false},
            {"expected_version", 3}}},
      {"privacy", [&] { client_->privacy("a"); }, "GET", "/api/v1/personal-cloud/apps/a/access", "",
       policy, std::nullopt},
      {"set privacy", [&] { client_->setPrivacy("a", "restricted", "k1"); }, "PATCH",
       "/api/v1/personal-cloud/apps/a/access", "", policy,
       Json{{"access_mode", "restricted"}, {"idempotency_key", "k1"}, {"clear_grants", false}}},
      {"password", [&] { client_->rotatePassword("a", "k2", 4, true); }, "POST",
       "/api/v1/personal-cloud/apps/a/access/password", "",
       Json{{"app_id", "a"},
            {"generated_password", "pw"},
            {"generated_at", "2025-01-01T00:00:00Z"},
            {"access_policy", policy}},
       Json{{"idempotency_key", "k2"}, {"expected_access_epoch", 4}, {"replay_only", true}}},
      {"owner launch", [&] { client_->ownerLaunch("a", std::nullopt, "k3"); }, "POST",
       "/api/v1/personal-cloud/apps/a/owner-launch", "",
       Json{{"launch_url", "https://x/"}, {"expires_at", "2025-01-01T00:00:00Z"}},
       Json{{"return_path", "/"}, {"idempotency_key", "k3"}}},
      {"owner launch with a host", [&] { client_->ownerLaunch("a", "h.example", "k3"); }, "POST",
       "/api/v1/personal-cloud/apps/a/owner-launch", "",
       Json{{"launch_url", "https://x/"}, {"expires_at", "2025-01-01T00:00:00Z"}},
       Json{{"return_path", "/"}, {"idempotency_key", "k3"}, {"hostname", "h.example"}}},
      {"activity", [&] { client_->appAccessActivity("a", 25); }, "GET",
       "/api/v1/personal-cloud/apps/a/access-activity", "limit=25", Json::array(), std::nullopt},
      {"shares", [&] { client_->listShares("a"); }, "GET", "/api/v1/personal-cloud/apps/a/shares",
       "", Json::array({share}), std::nullopt},
      {"grant shares",
       [&] {
         // The call takes addresses only, yet the body also has an empty member_ids list.
         client_->grantShares("a", {"x@e", "y@e"}, "k4");
       },
       "POST", "/api/v1/personal-cloud/apps/a/shares", "", Json{{"shares", Json::array()}},
       Json{{"emails", {"x@e", "y@e"}}, {"member_ids", Json::array()}, {"idempotency_key", "k4"}}},
      {"revoke share", [&] { client_->revokeShare("a", "s", "k5"); }, "DELETE",
       "/api/v1/personal-cloud/apps/a/shares/s", "", share, Json{{"idempotency_key", "k5"}}},
      {"teams", [&] { client_->listTeams("o"); }, "GET", "/api/v1/orgs/o/teams", "", Json::array(),
       std::nullopt},
      {"team grants", [&] { client_->listTeamGrants("a"); }, "GET",
       "/api/v1/personal-cloud/apps/a/team-grants", "", Json::array(), std::nullopt},
      {"grant teams", [&] { client_->grantTeams("a", {"t1"}, "k6"); }, "POST",
       "/api/v1/personal-cloud/apps/a/team-grants", "", Json::array(),
       Json{{"team_ids", {"t1"}}, {"idempotency_key", "k6"}}},
      {"revoke team", [&] { client_->revokeTeam("a", "t1", "k7"); }, "DELETE",
       "/api/v1/personal-cloud/apps/a/team-grants/t1", "", Json::object(),
       Json{{"idempotency_key", "k7"}}},
      {"databases", [&] { client_->listDatabases("o"); }, "GET", "/api/v1/personal-cloud/databases",
       "org_id=o", Json::array(), std::nullopt},
      {"create database", [&] { client_->createManagedDatabase("o", "d", "n", "sqlite", "k8"); },
       "POST", "/api/v1/personal-cloud/databases", "", mutation,
       Json{{"org_id", "o"},
            {"device_id", "d"},
            {"name", "n"},
            {"mode", "managed"},
            {"engine", "sqlite"},
            {"requested_storage_bytes", 10737418240}},
       "k8"},
      {"stop database", [&] { client_->mutateDatabaseLifecycle("db", "o", "stop", "k9"); }, "POST",
       "/api/v1/personal-cloud/databases/db/stop", "", mutation, Json{{"org_id", "o"}}, "k9"},
      {"delete database", [&] { client_->mutateDatabaseLifecycle("db", "o", "delete", "k10"); },
       "DELETE", "/api/v1/personal-cloud/databases/db", "", mutation, Json{{"org_id", "o"}}, "k10"},
      {"attach",
       [&] {
         // The single variable name and component are wrapped in a one-element environment list.
         // The access level "owner" and the scope "runtime" are not arguments; the client adds
         // them.
         client_->createDatabaseAttachment("db", "o", "a", "att", "rt", "DATABASE_URL",
                                           "connection_url", "k11");
       },
       "POST", "/api/v1/personal-cloud/databases/db/attachments", "", mutation,
       Json{{"org_id", "o"},
            {"app_id", "a"},
            {"attachment_id", "att"},
            {"runtime_application_id", "rt"},
            {"access_level", "owner"},
            {"environment", Json::array({{{"environment_key", "DATABASE_URL"},
                                          {"output_component", "connection_url"},
                                          {"runtime_scope", "runtime"}}})}},
       "k11"},
      {"update attachment",
       [&] { client_->updateDatabaseAttachment("att", "o", "rt", "DB", "uri", "k12"); }, "PATCH",
       "/api/v1/personal-cloud/database-attachments/att", "", mutation,
       Json{{"org_id", "o"},
            {"runtime_application_id", "rt"},
            {"access_level", "owner"},
            {"environment", Json::array({{{"environment_key", "DB"},
                                          {"output_component", "uri"},
                                          {"runtime_scope", "runtime"}}})}},
       "k12"},
      {"detach", [&] { client_->deleteDatabaseAttachment("att", "o", "k13"); }, "DELETE",
       "/api/v1/personal-cloud/database-attachments/att", "", mutation, Json{{"org_id", "o"}},
       "k13"},
      {"operation", [&] { client_->databaseOperation("op", "o"); }, "GET",
       "/api/v1/personal-cloud/database-operations/op", "org_id=o", operation, std::nullopt},
      {"operations", [&] { client_->listDatabaseOperations("db", "o"); }, "GET",
       "/api/v1/personal-cloud/databases/db/operations", "org_id=o&limit=100", Json::array(),
       std::nullopt},
      {"abort", [&] { client_->abortDatabaseOperationActivation("op", "o", "k14"); }, "POST",
       "/api/v1/personal-cloud/database-operations/op/abort-activation", "", mutation,
       Json{{"org_id", "o"}}, "k14"},
      {"delete app", [&] { client_->deleteAppPreservingDatabases("a", "o", "k15"); }, "DELETE",
       "/api/v1/personal-cloud/apps/a", "",
       Json{{"app_id", "a"}, {"status", "deleted"}, {"operations", Json::array()}},
       Json{{"org_id", "o"}}, "k15"},
      {"backups", [&] { client_->listDatabaseBackups("db", "o"); }, "GET",
       "/api/v1/personal-cloud/databases/db/backups", "org_id=o", Json::array(), std::nullopt},
      {"restore", [&] { client_->restoreDatabaseBackup("b", "o", "d", "n", "k16"); }, "POST",
       "/api/v1/personal-cloud/database-backups/b/restore", "", mutation,
       Json{{"org_id", "o"}, {"device_id", "d"}, {"name", "n"}}, "k16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    devcloud_->hook("POST", "faults",
                    Json{{"path", c.path}, {"status", 200}, {"json_body", c.answer}});
    // Not throwing proves that the sample answer decodes as well, since a missing required field
    // would raise invalidResponse.
    EXPECT_NO_THROW(c.call());
    const Json request = lastRequest();
    EXPECT_EQ(request["method"], c.method);
    EXPECT_EQ(request["path"], c.path);
    EXPECT_EQ(request["query"], c.query);
    if (c.body) {
      // Compares parsed values, so spacing does not matter but an extra or missing field does.
      EXPECT_EQ(Json::parse(request["body"].get<std::string>()), *c.body);
    } else {
      // No body is not the same as an empty object: the route sync sends {}, while GET calls send
      // nothing.
      EXPECT_EQ(request["body"], "");
    }
    if (c.idempotencyHeader) {
      EXPECT_EQ(request["headers"]["idempotency-key"], *c.idempotencyHeader);
    } else {
      // Guards against a key being sent in both places, or on calls that take none.
      EXPECT_FALSE(request["headers"].contains("idempotency-key"));
    }
  }
}

}  // namespace
}  // namespace tavrin
