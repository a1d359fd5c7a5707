// The HTTPS listener and the test hooks of a real devcloud process: TLS and trust, error bodies,
// request bounds, fault injection, the request log, restarts and shutdown.
#include <gtest/gtest.h>

#include <cstdlib>

#include "devcloud/devcloud_test_support.h"
#include "shared/foundation/build_identity.h"

namespace corvel::devcloud {
namespace {

using testing::DevcloudProcess;
using testing::HttpsClient;

// Gives the tests below their own suite name and adds nothing to the DevcloudTest fixture.
class Server : public DevcloudTest {};

TEST_F(Server, ServesHttpsForLocalhostAndLoopbackUnderTheTestAuthorityOnly) {
  std::string port = devcloud().backendUrl().substr(devcloud().backendUrl().rfind(':') + 1);
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto response =
        devcloud().client().request("GET", "https://" + host + ":" + port + "/api/v1/x");
    // No route is called x, but a 404 with a JSON type can only arrive once the TLS handshake has
    // succeeded for this host name.
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.header("content-type"), "application/json");
  }
  // A client that trusts only the system's roots refuses the certificate.
  HttpsClient untrusting("/etc/ssl/certs/ca-certificates.crt");
  // A failed handshake leaves no HTTP status to inspect, so the refusal shows up as an exception
  // from the client.
  EXPECT_THROW(untrusting.request("GET", devcloud().api("x")), std::runtime_error);
  // Plain HTTP on the same port never gets an answer.
  EXPECT_THROW(devcloud().client().request("GET", "http://127.0.0.1:" + port + "/api/v1/x"),
               std::runtime_error);
}

TEST_F(Server, TheCompiledAuthorityOfALocalBuildIsTheOneThatIssuedTheCertificate) {
  auto pem = TavrinBuildEndpoints::localTestCertificateAuthorityPEM();
  ASSERT_TRUE(pem) << "a local build compiles its test authority in";
  auto path = devcloud().stateDirectory() / "compiled-ca.pem";
  {
    // HttpsClient takes its trusted authority as a file path, so the compiled PEM text is first
    // written to disk, and the file closed, before the client reads it.
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fwrite(pem->data(), 1, pem->size(), file);
    std::fclose(file);
  }
  // This client trusts nothing but the compiled authority, so any HTTP status at all proves that
  // it issued the server's certificate.
  EXPECT_EQ(HttpsClient(path).request("GET", devcloud().api("x")).status, 404);
  // The release flavour is handed the very same PEM that worked above and must still return
  // nothing, so the flavour decides and not the text.
  EXPECT_EQ(TavrinBuildEndpoints::localTestCertificateAuthorityPEM(
                TavrinBuildIdentity::BuildFlavour::release, *pem),
            std::nullopt)
      << "a release build trusts the system's roots only";
  EXPECT_EQ(TavrinBuildEndpoints::localTestCertificateAuthorityPEM(
                TavrinBuildIdentity::BuildFlavour::local, ""),
            std::nullopt);
}

TEST_F(Server, RefusalsAreJsonErrorBodiesWithCodeAndMessage) {
  // Status 400 marks input that cannot be read, and 422 marks JSON that parses but has the wrong
  // shape, such as a number for email or an array at the top. The 40 nested arrays are well-formed
  // JSON, yet they get invalid_json like the broken text, so nesting depth is bounded. DELETE on
  // auth/login gives 405 because the path exists under another method.
  const struct {
    std::string method;
    std::string path;
    std::optional<std::string> body;
    long status;
    std::string code;
  } cases[] = {
      {"GET", "no/such/route", std::nullopt, 404, "not_found"},
      {"DELETE", "auth/login", std::nullopt, 405, "method_not_allowed"},
      {"POST", "auth/login", "{not json", 400, "invalid_json"},
      {"POST", "auth/login", std::string(40, '[') + std::string(40, ']'), 400, "invalid_json"},
      {"POST", "auth/login", R"({"email":7,"password":"x"})", 422, "invalid_request"},
      {"POST", "auth/login", "[]", 422, "invalid_request"},
      {"GET", "personal-cloud/apps/%zz/address", std::nullopt, 400, "malformed_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto response = devcloud().client().request(c.method, devcloud().api(c.path), c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(errorCode(response), c.code);
    EXPECT_TRUE(response.json()["detail"]["message"].is_string());
  }
  // The loop checks only that a message is present; this repeats one case to pin its wording,
  // which names the offending field.
  auto typed = devcloud().client().request("POST", devcloud().api("auth/login"),
                                           R"({"email":7,"password":"x"})");
  EXPECT_EQ(typed.json()["detail"]["message"], "email must be a string.");
}

TEST_F(Server, BoundsBodiesAndHeaders) {
  // (2u << 20) + 1 is 2097153 bytes, one more than 2 MiB. Spaces alone are not valid JSON either,
  // so the 413 shows that the size is judged before the content.
  auto large = devcloud().client().request("POST", devcloud().api("auth/login"),
                                           std::string((2u << 20) + 1, ' '));
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(errorCode(large), "request_too_large");
  // The filler value alone is 20000 bytes, and the request has no body, so the 431 comes from the
  // headers.
  auto headers = devcloud().client().request("GET", devcloud().api("me/orgs"), std::nullopt,
                                             {"X-Filler: " + std::string(20000, 'a')});
  EXPECT_EQ(headers.status, 431);
  // A client that asks leave to send its body is given it (this client waits for it).
  auto expecting = devcloud().client().request("POST", devcloud().api("auth/login"),
                                               R"({"email":"a@b.c","password":"wrong horse"})",
                                               {"Expect: 100-continue"});
  // A 401 means that the body arrived and was parsed before the credentials were refused; a
  // missing body would not get that far.
  EXPECT_EQ(expecting.status, 401);
  // The connection limit is not reached by ordinary use: the server still answers.
  EXPECT_EQ(get("me/orgs").status, 401);
}

TEST_F(Server, FaultsReplaceDelayOrAlterAnswersForAsManyRequestsAsAsked) {
  // A signed-in user makes the undisturbed answer a 200, so each deviation below comes from a
  // fault rule.
  SignedInUser user = makeUser();
  const std::string path = "/api/v1/me/orgs";
  // Each call sends one new request and so can use up one application of a rule.
  auto orgs = [&] { return get("me/orgs", {user.authorization()}); };

  // The rule names no method and still catches the GET. Both uses are spent by the next two lines,
  // the second inside errorCode(orgs()).
  devcloud().hook("POST", "faults", {{"path", path}, {"status", 503}, {"times", 2}});
  EXPECT_EQ(orgs().status, 503);
  EXPECT_EQ(errorCode(orgs()), "injected_fault");
  EXPECT_EQ(orgs().status, 200) << "the rule is spent after two requests";

  // Without "times" a rule applies once, which is why each rule below can be posted without
  // clearing the one before.
  devcloud().hook("POST", "faults", {{"path", path}, {"status", 500}, {"body", "empty"}});
  auto empty = orgs();
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.body, "");

  // With no status given the answer stays 200. The default size is 65537 bytes, one more than 64
  // KiB, and the padded body still parses as JSON.
  devcloud().hook("POST", "faults", {{"path", path}, {"body", "oversized"}});
  auto oversized = orgs();
  EXPECT_EQ(oversized.status, 200);
  EXPECT_EQ(oversized.body.size(), 65537u);
  EXPECT_NO_THROW(oversized.json());

  // 1048577 is one byte more than 1 MiB and overrides the default size.
  devcloud().hook("POST", "faults",
                  {{"path", path}, {"body", "oversized"}, {"oversized_bytes", 1048577}});
  EXPECT_EQ(orgs().body.size(), 1048577u);

  devcloud().hook("POST", "faults", {{"path", path}, {"raw_body", "not json"}, {"status", 200}});
  EXPECT_EQ(orgs().body, "not json");

  devcloud().hook("POST", "faults", {{"path", path}, {"delay_ms", 50}});
  EXPECT_EQ(orgs().status, 200) << "a delay alone keeps the real answer";

  devcloud().hook("POST", "faults",
                  {{"path", path}, {"status", 307}, {"location", "https://127.0.0.1:1/elsewhere"}});
  // The client hands back the 307 itself and does not follow it, so the location header can be
  // compared.
  auto redirect = orgs();
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.header("location"), "https://127.0.0.1:1/elsewhere");

  // A rule by route template and method: a wrong echo after the handler ran.
  devcloud().hook("POST", "faults",
                  {{"method", "PUT"},
                   {"path", "/api/v1/personal-cloud/apps/{app_id}/address"},
                   {"merge", {{"slug_echo", "x"}}}});
  // "merge" patches the real answer: the nested user id is overwritten and tokens is dropped,
  // while the status from the handler is kept.
  devcloud().hook("POST", "faults",
                  {{"path", "/api/v1/auth/login"},
                   {"merge", {{"user", {{"id", "someone-else"}}}, {"tokens", nullptr}}}});
  // The credentials must be right, because the patch needs a successful login answer to work on.
  auto login = post("auth/login", {{"email", user.email}, {"password", user.password}});
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.json()["user"]["id"], "someone-else");
  EXPECT_FALSE(login.json().contains("tokens")) << "null in the patch removes a key";

  auto listed = devcloud().hook("GET", "faults");
  // The rules used above are spent and gone from the list. No PUT was sent to the address route,
  // so that rule is still waiting.
  ASSERT_EQ(listed["faults"].size(), 1u) << "only the PUT rule is left";
  EXPECT_EQ(listed["faults"][0]["method"], "PUT");
  // A DELETE without a filter drops the rules that are still pending.
  devcloud().hook("DELETE", "faults");
  EXPECT_TRUE(devcloud().hook("GET", "faults")["faults"].empty());
}

TEST_F(Server, AFaultThatReplacesTheAnswerLeavesStateUnchangedUnlessTheHandlerRuns) {
  // Signing up twice with one email tells whether the first call took effect: 201 if it did not,
  // email_taken if it did.
  auto signup = [&](const std::string& email) {
    return post("auth/signup", {{"email", email},
                                {"password", "correct horse"},
                                {"organization_name", "Acme"},
                                {"role", "owner"}});
  };
  // A rule that sets a status answers in place of the handler unless run_handler is given, so no
  // account is made here.
  devcloud().hook("POST", "faults", {{"path", "/api/v1/auth/signup"}, {"status", 503}});
  EXPECT_EQ(signup("a@example.com").status, 503);
  EXPECT_EQ(signup("a@example.com").status, 201) << "the failed call created nothing";

  // A lost answer: the handler runs, the client sees a 502 with an empty body.
  devcloud().hook(
      "POST", "faults",
      {{"path", "/api/v1/auth/signup"}, {"status", 502}, {"body", "empty"}, {"run_handler", true}});
  EXPECT_EQ(signup("b@example.com").status, 502);
  // The 502 used up the rule, so this second call reaches the handler undisturbed and finds the
  // account that the first one created.
  EXPECT_EQ(errorCode(signup("b@example.com")), "email_taken");
}

TEST_F(Server, RequestLogHoldsMethodPathHeadersAndRawBodyOfApiRequests) {
  // Empties the log first, so that the count of two below covers only the requests this test
  // makes.
  devcloud().hook("DELETE", "requests");
  // The body escapes a slash and puts password before email; parsing it and writing it out again
  // could change both, so only a raw copy compares equal.
  std::string body = R"({"password":"x","email":"a\/b@example.com"})";
  devcloud().client().request("POST", devcloud().api("auth/login"), body,
                              {"Idempotency-Key: key-1", "X-Trace: one"});
  get("me/orgs");
  devcloud().hook("GET", "clock");  // test hooks are not logged

  auto all = devcloud().hook("GET", "requests")["requests"];
  ASSERT_EQ(all.size(), 2u);
  // Entries come oldest first, so the login precedes the me/orgs request.
  const Json& login = all[0];
  EXPECT_EQ(login["method"], "POST");
  EXPECT_EQ(login["path"], "/api/v1/auth/login");
  EXPECT_EQ(login["route"], "/api/v1/auth/login");
  EXPECT_EQ(login["body"], body) << "the raw bytes, escapes and key order as sent";
  // The header was sent as Idempotency-Key; the log keeps names in lower case.
  EXPECT_EQ(login["headers"]["idempotency-key"], "key-1");
  EXPECT_EQ(login["headers"]["content-type"], "application/json");
  EXPECT_FALSE(login["headers"].contains("authorization"));
  EXPECT_EQ(login["status"], 401);

  // "after" is exclusive: passing the login's own sequence number leaves out the login and returns
  // only what followed it.
  auto after = devcloud().hook("GET", "requests?after=" + login["sequence"].dump())["requests"];
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["path"], "/api/v1/me/orgs");
  EXPECT_EQ(devcloud().hook("GET", "requests?path=/api/v1/me/orgs&method=GET")["requests"].size(),
            1u);
  EXPECT_EQ(devcloud().hook("GET", "requests?method=PUT")["requests"].size(), 0u);
}

TEST_F(Server, StateSurvivesARestartAndSigtermStopsCleanly) {
  testing::DevcloudOptions options;
  // A directory of its own is needed because the fixture's process holds the lock on the parent.
  options.stateDirectory = devcloud().stateDirectory() / "kept";
  Json keyset;
  {
    DevcloudProcess first(options);
    first.hook("POST", "users", {{"email", "kept@example.com"}, {"password", "pw-12345678"}});
    keyset = first.hook("GET", "keyset")["envelope"];
    // The first process must have ended before the second starts, since both use the same
    // directory and its lock admits one holder.
    EXPECT_EQ(first.stop(), 0) << "SIGTERM ends devcloud with status 0";
  }
  DevcloudProcess second(options);
  // The user was created through a hook of the first process, so this login succeeds only if the
  // account was read back from disk.
  auto login = second.call("POST", "auth/login",
                           Json{{"email", "kept@example.com"}, {"password", "pw-12345678"}});
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(second.hook("GET", "keyset")["envelope"], keyset)
      << "the same keyset version and bytes after a restart";

  // One state directory, one devcloud.
  EXPECT_THROW(DevcloudProcess{options}, std::runtime_error);
}

TEST_F(Server, TestHooksExistOnlyWithTheirFlagAndListeningIsLoopbackOnly) {
  testing::DevcloudOptions options;
  options.testHooks = false;
  DevcloudProcess plain(options);
  // The hook path lies outside /api/v1, so the URL is built from backendUrl() instead of api().
  auto response = plain.client().request("POST", plain.backendUrl() + "/__devcloud/users", "{}");
  EXPECT_EQ(response.status, 404);

  // The "other" subdirectory keeps the lock of the running devcloud from being the cause of the
  // failure. The command runs in the foreground, so system() returns once the refusal has ended
  // the process.
  std::string command = DevcloudProcess::executable().string() + " serve --state-dir " +
                        devcloud().stateDirectory().string() +
                        "/other --listen 0.0.0.0:0 >/dev/null 2>&1";
  EXPECT_NE(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace corvel::devcloud
