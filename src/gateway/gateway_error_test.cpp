/*
 * Pins the loopback rules with two sets of inputs: whole binding URLs go through the boolean
 * check, and paths are joined to a fixed binding, where either the resulting text or a
 * GatewayError is expected. Looped cases carry their input as a trace, so a failing one names
 * itself.
 */
#include "gateway/gateway_error.h"

#include <gtest/gtest.h>

namespace corvellink {
namespace {

TEST(LoopbackBindingUrl, AcceptsOnlyLoopbackAddressesWithPorts) {
  const struct {
    const char* url;
    bool valid;
  } cases[] = {
      {"http://127.0.0.1:3000", true},       {"http://127.8.9.10:3000/", true},
      {"https://[::1]:8443", true},          {"http://127.0.0.1:80", false},
      {"http://localhost:3000", false},      {"http://127.0.0.1:3000/app", false},
      {"http://[::2]:3000", false},          {"http://127.0.0.1:3000/?q=1", false},
      {"http://user@127.0.0.1:3000", false}, {"http://127.0.0.1", false},
      {"ftp://127.0.0.1:21", false},         {"http://10.0.0.1:3000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = corvel::parseUrl(c.url);
    // Refused URLs must parse as well: a null result ends the test here, before the dereference
    // below.
    ASSERT_TRUE(url);
    EXPECT_EQ(isValidLoopbackBindingUrl(*url), c.valid);
  }
}

TEST(TargetUrl, SplitsAtTheFirstQuestionMarkAndRefusesUnsafePaths) {
  auto binding = *corvel::parseUrl("http://127.0.0.1:3000");
  EXPECT_EQ(targetUrl(binding, "/").text(), "http://127.0.0.1:3000/");
  EXPECT_EQ(targetUrl(binding, "/a?b=1?c").target, "/a?b=1?c");
  EXPECT_EQ(targetUrl(binding, "/a?").target, "/a?");
  // The two UTF-8 bytes C3 A9 become two escapes, and a space becomes %20 in path and query alike.
  EXPECT_EQ(targetUrl(binding, "/a b/\xc3\xa9?q=a b").target, "/a%20b/%C3%A9?q=a%20b");
  EXPECT_EQ(targetUrl(*corvel::parseUrl("http://[::1]:3000"), "/x").text(), "http://[::1]:3000/x");
  const char* refused[] = {"", "a", "//evil", "/x?u=http://e", "/a#b", "/a\\b", "/a\rb"};
  for (const char* path : refused) {
    SCOPED_TRACE(path);
    EXPECT_THROW(targetUrl(binding, path), GatewayError);
  }
}

}  // namespace
}  // namespace corvellink
