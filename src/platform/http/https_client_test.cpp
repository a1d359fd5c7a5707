/*
 * Runs the client against a devcloud server process shared by the whole suite, and checks what the
 * server logged as well as what the client returned. Tests inject faults through hooks to force
 * redirects, oversized bodies and delays. SetUp resets the faults and the request log, so the
 * counts in a test concern that test alone. The RequestPath test at the end uses no server and
 * runs even where the others are skipped.
 */
#include "platform/http/https_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "devcloud/testing/devcloud_process.h"
#include "platform/http/request_path.h"
#include "shared/foundation/json.h"

namespace corvel::http {
namespace {

using devcloud::testing::DevcloudProcess;

// Takes the file in whole, line breaks included, which PEM text depends on.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class HttpsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Where no devcloud is available the pointer stays null, and SetUp skips each test before it
    // can use it.
    if (DevcloudProcess::available()) devcloud_ = new DevcloudProcess();
  }
  static void TearDownTestSuite() {
    delete devcloud_;
    devcloud_ = nullptr;
  }
  void SetUp() override {
    if (!devcloud_) GTEST_SKIP() << "this build has no devcloud test authority";
    devcloud_->hook("DELETE", "faults");
    devcloud_->hook("DELETE", "requests");
  }

  // Limits are left at their defaults: 30 s idle, 60 s in total and a cap of 65536 bytes. Tests
  // change the returned request where they need something else.
  static HttpsRequest post(std::string_view path, std::string_view body) {
    HttpsRequest request;
    request.method = "POST";
    request.url = devcloud_->api(path);
    request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
    request.body = SecretBytes(body);
    return request;
  }

  static Json loggedRequests() { return devcloud_->hook("GET", "requests")["requests"]; }

  static void fault(Json rule) { devcloud_->hook("POST", "faults", rule); }

  static inline DevcloudProcess* devcloud_ = nullptr;
};

TEST_F(HttpsClientTest, SendsOnlyTheCallersHeadersAndTheBodyAsGiven) {
  HttpsClient client;  // the build's trust: system roots and the test authority
  // The escaped slash is deliberate: decoding and re-encoding the JSON could turn it into a plain
  // one, and the exact comparison with the logged body would then fail.
  const std::string body = R"({"device_id":"dev-1","session_token":"a\/b"})";
  HttpsResponse response = client.send(post("personal-cloud/devices/hosting/deactivate", body));
  // An error status comes back as an ordinary response and does not throw.
  EXPECT_EQ(response.status, 401);
  EXPECT_FALSE(response.body.empty());
  EXPECT_EQ(response.header("content-type"), "application/json");

  Json logged = loggedRequests();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["method"], "POST");
  EXPECT_EQ(logged[0]["body"], body);
  std::vector<std::string> names;
  for (const auto& [name, value] : logged[0]["headers"].items()) names.push_back(name);
  // The whole list is compared, so an additional header from curl, such as Expect, would fail the
  // test.
  EXPECT_EQ(names, (std::vector<std::string>{"accept", "content-length", "content-type", "host"}));
}

TEST_F(HttpsClientTest, PutSendsItsBodyUnderItsOwnMethod) {
  HttpsClient client;
  HttpsRequest request = post("personal-cloud/devices/apps/app-1/runtime-state", "{}");
  // The body is still sent through curl's POST options; this checks that the method word alone is
  // replaced.
  request.method = "PUT";
  EXPECT_EQ(client.send(request).status, 401);
  Json logged = loggedRequests();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["method"], "PUT");
  EXPECT_EQ(logged[0]["body"], "{}");
}

TEST_F(HttpsClientTest, ARedirectIsAnAnswerAndIsNeverFollowed) {
  const std::string target = devcloud_->api("personal-cloud/devices/signing-keyset");
  // The codes differ in what a following client would do: 307 and 308 repeat the POST with its
  // body, while 303 turns it into a GET. The client has to treat them all alike.
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    // Emptied for each status, since the check below expects exactly one logged request per round.
    devcloud_->hook("DELETE", "requests");
    fault({{"path", "/api/v1/personal-cloud/devices/register"},
           {"status", status},
           {"location", target}});
    HttpsResponse response =
        HttpsClient().send(post("personal-cloud/devices/register", R"({"token":"t"})"));
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.header("location"), target);
    // A followed redirect would show up as a second entry, because the target is on the same
    // logging server.
    EXPECT_EQ(loggedRequests().size(), 1u) << "the token went nowhere else";
  }
}

TEST_F(HttpsClientTest, ReadsTheBodyUpToItsCapAndNoFurther) {
  const std::string path = "/api/v1/personal-cloud/devices/register";
  const struct {
    std::size_t size;
    int status;
    bool exceeded;
  } cases[] = {{65536, 200, false}, {65537, 200, true}, {65537, 503, true}, {1 << 20, 200, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    fault({{"path", path}, {"status", c.status}, {"body", "oversized"}, {"oversized_bytes", c.size}});
    HttpsResponse response = HttpsClient().send(post("personal-cloud/devices/register", "{}"));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.bodyExceededLimit, c.exceeded);
    // An oversized body is cut to exactly the cap, so 65537 and 1048576 both leave 65536 bytes.
    EXPECT_EQ(response.body.size(), std::min<std::size_t>(c.size, 65536));
  }
}

TEST_F(HttpsClientTest, RefusesWhatItWillNotSendBeforeAnythingLeaves) {
  const std::string https = devcloud_->api("personal-cloud/devices/register");
  const std::string http = "http" + https.substr(5);
  const std::string withUser = "https://user@" + https.substr(8);
  const std::string upperScheme = "HTTPS" + https.substr(5);
  const struct {
    std::string url;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* why;
  } cases[] = {
      {http, "POST", {}, "plain http"},
      {upperScheme, "POST", {}, "scheme not written exactly https"},
      {withUser, "POST", {}, "user in the URL"},
      {"not a url", "POST", {}, "no URL"},
      {https, "TRACE", {}, "a method of no use to us"},
      {https, "POST", {{"X-Token", "a\r\nInjected: yes"}}, "a header with a line break"},
      {https, "POST", {{"Bad Name", "x"}}, "a header name with a space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    HttpsRequest request;
    request.url = c.url;
    request.method = c.method;
    request.headers = c.headers;
    EXPECT_THROW(HttpsClient().send(request), HttpRequestRefused);
  }
  // Shows that the refusals came before any traffic: the throw alone would not prove that nothing
  // had been sent.
  EXPECT_TRUE(loggedRequests().empty());
}

TEST_F(HttpsClientTest, TrustsTheTestAuthorityOnlyWhereItIsGiven) {
  // A release build trusts only the system's roots, and devcloud's authority is not one.
  HttpsTrust releaseTrust;
  try {
    // A default HttpsTrust has no extra PEM and keeps the system's roots, so send takes neither of
    // its two trust branches.
    HttpsClient(releaseTrust).send(post("personal-cloud/devices/register", "{}"));
    FAIL() << "devcloud's certificate was trusted without its authority";
  } catch (const HttpTransportError& error) {
    EXPECT_EQ(error.failure(), HttpTransportFailure::serverCertificateUntrusted);
    EXPECT_EQ(error.urlErrorCode(), -1202);
  }

  HttpsTrust onlyTheAuthority;
  onlyTheAuthority.additionalCertificatesPEM = readFile(DevcloudProcess::caCertificate());
  // Takes the branch of send that replaces the default roots with the given PEM.
  onlyTheAuthority.excludeSystemRootsForTest = true;
  // Getting any HTTP status, here 422, proves that the certificate was accepted, since a failed
  // check would throw.
  EXPECT_EQ(HttpsClient(onlyTheAuthority).send(post("auth/login", "{}")).status, 422);

  HttpsTrust besideTheSystemRoots;
  // With the flag left false, the same PEM goes through addTrustedCertificates, which adds it to
  // the default roots.
  besideTheSystemRoots.additionalCertificatesPEM = onlyTheAuthority.additionalCertificatesPEM;
  EXPECT_EQ(HttpsClient(besideTheSystemRoots).send(post("auth/login", "{}")).status, 422);
}

TEST_F(HttpsClientTest, TransportFailuresCarryThePlatformCodesThatRetriesTellApart) {
  // A loopback port that nobody listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the system to choose a free one; getsockname then reads it back, and
  // closing the socket leaves the port without a listener.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  HttpsRequest refused;
  // A numeric address needs no name lookup, so the failure comes from connecting, which gives
  // -1004.
  refused.url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/api/v1/x";
  try {
    HttpsClient().send(refused);
    FAIL();
  } catch (const HttpTransportError& error) {
    EXPECT_EQ(error.urlErrorCode(), -1004);
  }

  // No answer within the idle time-out.
  fault({{"path", "/api/v1/auth/login"}, {"delay_ms", 5000}});
  HttpsRequest slow = post("auth/login", "{}");
  // Well under the 5 s delay, while the total limit stays at 60 s, so it is the idle limit that
  // produces -1001.
  slow.idleTimeout = std::chrono::seconds(1);
  try {
    HttpsClient().send(slow);
    FAIL();
  } catch (const HttpTransportError& error) {
    EXPECT_EQ(error.urlErrorCode(), -1001);
  }
}

// The 20 s delay is shorter than the default idle and total limits, so neither can end the request
// first; the stop has to.
TEST_F(HttpsClientTest, AStopRequestEndsARequestInFlight) {
  fault({{"path", "/api/v1/auth/login"}, {"delay_ms", 20000}});
  std::stop_source stop;
  std::thread canceller([&] {
    // Waits until the request has reached devcloud, then stops it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline ends the polling if the request never shows up, so that the join below cannot
    // hang on this loop.
    while (std::chrono::steady_clock::now() < deadline && loggedRequests().empty()) {
      std::this_thread::yield();
    }
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  try {
    HttpsClient().send(post("auth/login", "{}"), stop.get_token());
    ADD_FAILURE() << "the request was not stopped";
  } catch (const HttpTransportError& error) {
    EXPECT_EQ(error.failure(), HttpTransportFailure::cancelled);
  }
  // Destroying a thread that is still joinable terminates the program, so the join comes after the
  // try block, where both outcomes reach it.
  canceller.join();
  // Below the 20 s delay, so a request that merely waited for its answer would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST(RequestPath, AnIdentifierBecomesExactlyOneSegment) {
  RequestPath path("personal-cloud/devices/apps");
  // The colon is escaped as %3A, while the dash and the dot inside the identifier stay as they
  // are.
  path.identifier("app-1.v2:x").literal("capsules");
  EXPECT_EQ(path.text(), "personal-cloud/devices/apps/app-1.v2%3Ax/capsules");
  EXPECT_EQ(appendRequestPath("https://h/api/v1", path),
            "https://h/api/v1/personal-cloud/devices/apps/app-1.v2%3Ax/capsules");

  const struct {
    std::string value;
    const char* why;
  } refused[] = {
      {"", "empty"},
      {"..", "a dot segment"},
      {".", "a dot segment"},
      {"a/b", "a slash"},
      {"a?b", "a query"},
      {"a#b", "a fragment"},
      {"a%2Fb", "an escape that would decode to a slash"},
      {"-app", "a leading dash"},
      {"a b", "a space"},
      {std::string(129, 'a'), "129 bytes"},
      {"caf\xC3\xA9", "non-ASCII"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    // A new path for each value, so one refusal cannot affect the next.
    RequestPath candidate("personal-cloud/devices/apps");
    EXPECT_THROW(candidate.identifier(c.value), UnsafePathSegment);
  }
  // Together with the 129-byte case above, this fixes the longest accepted identifier at 128
  // bytes.
  EXPECT_NO_THROW(RequestPath().identifier(std::string(128, 'a')));
}

}  // namespace
}  // namespace corvel::http
