/*
 * Pins down start-up parsing and validation by comparing the exact text of the error that bad
 * input produces, so rewording a message breaks these tests. Bindings, public keys, secrets and
 * the command line are tested through their own functions. The last test then passes parsed
 * bindings and freshly built verifiers to GatewayConfig::create, where combinations that parsed
 * well can still be refused. Secrets are fed through real pipes, because the reader works on
 * descriptors.
 */
#include "gateway/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "gateway/gateway_error.h"
#include "gateway/testing/edge_signer.h"

namespace corvellink {
namespace {

// Turns a throw into its message so that one EXPECT_EQ covers both success and failure. Exceptions
// other than these two types escape and fail the test.
std::string startupFailure(auto&& call) {
  try {
    call();
  } catch (const StartupError& error) {
    return error.what();
  } catch (const GatewayError& error) {
    return error.what();
  }
  return "no error";
}

TEST(ParseBindings, ReadsBothFormsAndReportsEachFault) {
  // Spaces around the whole value and around the equals sign are dropped, and the generation may
  // carry a plus sign, so "#+7" is stored as 7. Without "@" and "#" the value becomes an app-only
  // key.
  auto parsed =
      parseBindings({" app@cap#+7 = http://127.0.0.1:3000 ", "app=http://127.0.0.1:3001"});
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_TRUE(parsed.contains(GatewayBindingKey::capsule("app", "cap", 7)));
  EXPECT_TRUE(parsed.contains(GatewayBindingKey::app("app")));

  // Generation 0 has its own message, while -1, an empty number and 18446744073709551616 (2^64,
  // one past the largest 64-bit value) share the one for unparsable numbers. A port of 80, a host
  // name or a path yields "invalid target", whereas text that is no URL at all is reported
  // separately.
  const struct {
    const char* value;
    const char* message;
  } cases[] = {
      {"app", "binding must use app_id@capsule_id#generation=http://127.0.0.1:port format"},
      {"app@cap=http://127.0.0.1:3000", "capsule binding must include #generation"},
      {"app#1=http://127.0.0.1:3000", "capsule binding must include app_id@capsule_id#generation"},
      {"=http://127.0.0.1:3000", "binding app_id is invalid"},
      {"a b=http://127.0.0.1:3000", "binding app_id is invalid"},
      {"app@c/d#1=http://127.0.0.1:3000", "binding capsule_id is invalid"},
      {"app@cap#0=http://127.0.0.1:3000", "capsule binding generation must be greater than zero"},
      {"app@cap#-1=http://127.0.0.1:3000", "capsule binding generation must be a positive integer"},
      {"app@cap#=http://127.0.0.1:3000", "capsule binding generation must be a positive integer"},
      {"app@cap#18446744073709551616=http://127.0.0.1:3000",
       "capsule binding generation must be a positive integer"},
      {"app=http://localhost:3000", "invalid target"},
      {"app=http://127.0.0.1:80", "invalid target"},
      {"app=http://127.0.0.1:3000/x", "invalid target"},
      {"app=not a url", "binding URL is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(startupFailure([&] { parseBindings({c.value}); }), c.message);
  }
  // The targets differ, yet the pair is refused: uniqueness is judged on the key alone, and
  // neither value silently wins.
  EXPECT_EQ(startupFailure([&] {
              parseBindings({"app=http://127.0.0.1:3000", "app=http://127.0.0.1:3001"});
            }),
            "duplicate CorvelLink binding");
  // The letters are legal in an id, so the length of 129 is what makes this one invalid.
  EXPECT_EQ(
      startupFailure([&] { parseBindings({std::string(129, 'a') + "=http://127.0.0.1:3000"}); }),
      "binding app_id is invalid");
}

TEST(ParsePublicKeys, NeedsThirtyTwoCanonicalBytesAndUniqueIds) {
  std::string key32 = testing::Ed25519Signer::generate().publicKeyBase64();
  // One key may be listed under two ids, since only the ids have to be unique.
  EXPECT_EQ(parsePublicKeys({"k1=" + key32, " k2 = " + key32}).size(), 2u);
  EXPECT_EQ(startupFailure([&] { parsePublicKeys({"no-equals-sign"}); }),
            "edge request public key must use key_id=base64 format");
  // Repeating an id is refused even when the key bytes are identical.
  EXPECT_EQ(startupFailure([&] {
              parsePublicKeys({"k1=" + key32, "k1=" + key32});
            }),
            "duplicate public key id k1");
  // "AAAA" is well-formed base64 but decodes to three bytes, so it reaches the length check; "AAA"
  // below lacks its padding and stops at decoding.
  EXPECT_EQ(startupFailure([&] { parsePublicKeys({"k1=AAAA"}); }),
            "edge request public key must contain exactly 32 bytes");
  EXPECT_EQ(startupFailure([&] { parsePublicKeys({"k1=AAA"}); }),
            "edge request public key is not valid base64");
  EXPECT_EQ(startupFailure([&] { parsePublicKeys({"k/1=" + key32}); }),
            "binding key_id is invalid");
}

// Returns the read end, which the caller must close. The write end is closed first, so the reader
// meets end of file after the content instead of blocking.
int pipeWith(const std::string& content) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::size_t written = 0;
  // A write may take fewer bytes than offered, so the loop resumes at the unwritten part.
  while (written < content.size()) {
    auto n = ::write(fds[1], content.data() + written, content.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  return fds[0];
}

TEST(ResolveOptionalSecret, ReadsDescriptorsWithinTheLimit) {
  std::optional<corvel::SecretString> none;
  // A pipe holds 64 KiB, so the writer finishes before the reader starts.
  int exact = pipeWith(std::string(16384, 's'));
  // 16384 bytes is the largest accepted secret; the next case adds a single byte and is refused.
  EXPECT_EQ(resolveOptionalSecret(none, exact, "session token")->size(), 16384u);
  ::close(exact);
  int over = pipeWith(std::string(16385, 's'));
  EXPECT_EQ(startupFailure([&] { resolveOptionalSecret(none, over, "session token"); }),
            "session token exceeds the maximum allowed size");
  ::close(over);
  // Whitespace is trimmed before the emptiness check, so a descriptor holding only blanks counts
  // as empty.
  int blank = pipeWith("  \n");
  EXPECT_EQ(startupFailure([&] { resolveOptionalSecret(none, blank, "signing secret"); }),
            "signing secret must not be empty");
  ::close(blank);
  int padded = pipeWith(" token\n");
  EXPECT_EQ(resolveOptionalSecret(none, padded, "session token")->reveal(), "token");
  ::close(padded);
  // Descriptors 0 to 2 are the standard streams, so 2 is the highest number that has to be
  // refused.
  EXPECT_EQ(startupFailure([&] { resolveOptionalSecret(none, 2, "session token"); }),
            "session token descriptor must be an inherited descriptor greater than 2");
  // Nothing is opened on descriptor 5 here: the expected message is about the conflict, not about
  // a failed read.
  EXPECT_EQ(
      startupFailure([&] { resolveOptionalSecret(corvel::SecretString("x"), 5, "session token"); }),
      "session token must not be supplied both inline and by descriptor");
  // Supplying neither source is not an error at this level; the result is just empty.
  EXPECT_FALSE(resolveOptionalSecret(none, std::nullopt, "session token"));
}

TEST(CommandLine, DefaultsRepeatsAndHelp) {
  const char* minimal[] = {
      "corvellink-gateway", "--edge-url", "ws://127.0.0.1:1/t", "--device-id", " dev ",
      "--session-token-fd", "7"};
  auto parsed = parseCommandLine(7, minimal, true);
  ASSERT_TRUE(parsed.cli);
  EXPECT_EQ(parsed.cli->transport, TransportChoice::automatic);
  EXPECT_EQ(parsed.cli->maxClockSkewSeconds, 30u);
  EXPECT_EQ(parsed.cli->quicServerName, "localhost");
  // The parser keeps the device id untouched, surrounding spaces included.
  EXPECT_EQ(parsed.cli->deviceId, " dev ");

  // An option that takes one value may not be repeated; the second does not override the first,
  // and the exit code is 2.
  const char* twice[] = {"corvellink-gateway", "--edge-url", "a", "--edge-url", "b",
                         "--device-id",        "d"};
  auto refused = parseCommandLine(7, twice, true);
  EXPECT_FALSE(refused.cli);
  EXPECT_EQ(refused.exitCode, 2);
  const char* badTransport[] = {"corvellink-gateway", "--edge-url",    "a", "--device-id", "d",
                                "--transport",        "carrier-pigeon"};
  EXPECT_EQ(parseCommandLine(7, badTransport, true).exitCode, 2);
  // The skew is unsigned, so -1 has to be rejected rather than wrap to a huge tolerance.
  const char* negativeSkew[] = {"corvellink-gateway",       "--edge-url", "a", "--device-id", "d",
                                "--max-clock-skew-seconds", "-1"};
  EXPECT_EQ(parseCommandLine(7, negativeSkew, true).exitCode, 2);
  // Help succeeds with exit code 0 although the edge URL and device id are absent.
  const char* help[] = {"corvellink-gateway", "--help"};
  auto helped = parseCommandLine(2, help, true);
  EXPECT_EQ(helped.exitCode, 0);
  EXPECT_NE(helped.output.find("Tavrin outbound CorvelLink tunnel client"), std::string::npos);
}

TEST(CommandLine, InlineSecretsOnlyInLocalBuilds) {
  const char* inlineToken[] = {"corvellink-gateway", "--edge-url", "a", "--device-id", "d",
                               "--session-token",    "secret"};
  // Parsing still yields options when inline secrets are disallowed. The refusal comes from
  // refuseInlineSecrets, so a caller must run it after parsing.
  auto parsed = parseCommandLine(7, inlineToken, false);
  ASSERT_TRUE(parsed.cli);
  EXPECT_NO_THROW(refuseInlineSecrets(*parsed.cli, true));
  EXPECT_EQ(startupFailure([&] { refuseInlineSecrets(*parsed.cli, false); }),
            "inline secrets are refused by this build; pass them on --session-token-fd and "
            "--signing-secret-fd");
  const char* onDescriptor[] = {"corvellink-gateway", "--edge-url", "a", "--device-id", "d",
                                "--session-token-fd", "7"};
  EXPECT_NO_THROW(refuseInlineSecrets(*parseCommandLine(7, onDescriptor, false).cli, false));
}

TEST(GatewayConfig, RefusesConfigurationsThatCannotServe) {
  testing::TestEdgeSigner signer;
  // Builds a new pair on each call, because create takes the verifiers by move.
  auto verifiers = [&](bool requestKey, bool routeKey) {
    RequestVerifier request;
    RouteBindingVerifier route;
    if (requestKey) request.insertKey(signer.requestKeyId, signer.requestKey.publicKey());
    if (routeKey) route.insertKey(signer.routeKeyId, signer.routeKey.publicKey());
    return std::pair{std::move(request), std::move(route)};
  };
  auto capsule = parseBindings({"app@cap#1=http://127.0.0.1:3000"});
  auto appOnly = parseBindings({"app=http://127.0.0.1:3000"});
  auto create = [&](std::string device, const auto& bindings, bool legacy, bool requestKey,
                    bool routeKey) {
    auto [request, route] = verifiers(requestKey, routeKey);
    return startupFailure([&] {
      GatewayConfig::create(device, std::chrono::seconds(30), bindings, legacy, std::move(request),
                            std::move(route));
    });
  };
  EXPECT_EQ(create("dev", capsule, false, true, true), "no error");
  EXPECT_EQ(create("   ", capsule, false, true, true), "invalid gateway configuration");
  // A capsule binding needs both keys: leaving out either the route key or, on the next line, the
  // request key is refused.
  EXPECT_EQ(create("dev", capsule, false, true, false), "invalid gateway configuration");
  EXPECT_EQ(create("dev", capsule, false, false, true), "invalid gateway configuration");
  // App-only bindings require the legacy flag. With it set, the next case passes even without a
  // route key.
  EXPECT_EQ(create("dev", appOnly, false, true, true), "invalid gateway configuration");
  EXPECT_EQ(create("dev", appOnly, true, true, false), "no error");
  EXPECT_EQ(create("dev", std::map<GatewayBindingKey, corvel::Url>{}, false, false, false),
            "invalid gateway configuration");
}

}  // namespace
}  // namespace corvellink
