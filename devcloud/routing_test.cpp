/*
 * Matches methods and paths against routes registered on a local Router, then probes the
 * identifier and slug functions with values on both sides of their limits. No server is started,
 * since the tests call the functions directly. The slug checks also feed the output of
 * slugFromName back into normalizedSlug, which must accept it.
 */
#include <gtest/gtest.h>

#include "devcloud/identifiers.h"
#include "devcloud/router.h"

namespace corvel::devcloud {
namespace {

TEST(Router, LiteralSegmentsWinOverParametersWhateverTheOrderOfRegistration) {
  Router router;
  int chosen = 0;
  router.add("POST", "/api/v1/personal-cloud/devices/{device_id}/desktop-version",
             [&](RequestContext&) {
               chosen = 1;
               return ApiResponse{};
             });
  router.add("POST", "/api/v1/personal-cloud/devices/{device_id}", [&](RequestContext&) {
    chosen = 2;
    return ApiResponse{};
  });
  router.add("POST", "/api/v1/personal-cloud/devices/register", [&](RequestContext&) {
    chosen = 3;
    return ApiResponse{};
  });

  auto literal = router.match("POST", "/api/v1/personal-cloud/devices/register");
  ASSERT_NE(literal.handler, nullptr);
  EXPECT_EQ(literal.routeTemplate, "/api/v1/personal-cloud/devices/register");

  // The %2D in the path decodes to "-", so the captured value is dev-1, while the reported
  // template keeps its {device_id} placeholder.
  auto pattern = router.match("POST", "/api/v1/personal-cloud/devices/dev%2D1/desktop-version");
  EXPECT_EQ(pattern.routeTemplate, "/api/v1/personal-cloud/devices/{device_id}/desktop-version");
  EXPECT_EQ(pattern.parameters.at("device_id"), "dev-1") << "segments are percent-decoded";

  // The path is registered under POST only, so no handler comes back, yet pathKnown stays true.
  auto otherMethod = router.match("GET", "/api/v1/personal-cloud/devices/register");
  EXPECT_EQ(otherMethod.handler, nullptr);
  EXPECT_TRUE(otherMethod.pathKnown) << "a 405, not a 404";
  EXPECT_FALSE(router.match("POST", "/api/v1/personal-cloud/devices//desktop-version").pathKnown)
      << "an empty segment fills no parameter";
  // "zz" is not a pair of hex digits, so match throws instead of reporting an unknown path.
  EXPECT_THROW(router.match("POST", "/api/v1/personal-cloud/devices/%zz"), ApiError);
}

TEST(Identifiers, GrammarOfWhatDevcloudAcceptsAndIssues) {
  EXPECT_TRUE(isIdentifier("app-0d3b7a2e.v1_x"));
  EXPECT_TRUE(isIdentifier(std::string(128, 'a')));
  for (const char* bad : {"", "-leading", ".leading", "has/slash", "has space", "a:b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(isIdentifier(bad));
  }
  EXPECT_FALSE(isIdentifier(std::string(129, 'a')));
  EXPECT_TRUE(isChallengeIdentifier("chl_abc-DEF"));
  EXPECT_FALSE(isChallengeIdentifier("chl.abcdef"));
  EXPECT_FALSE(isChallengeIdentifier("short"));
}

TEST(Slugs, NormalisedAsUsersTypeThem) {
  EXPECT_EQ(normalizedSlug(" My-App\n"), "my-app");
  EXPECT_EQ(normalizedSlug("ab"), "ab");
  EXPECT_EQ(normalizedSlug(std::string(40, 'a')), std::string(40, 'a'));
  // Lengths 1 and 41 lie just outside the accepted 2 to 40, and the bytes C3 A9 are a UTF-8 "é".
  const std::string refused[] = {
      "a",      std::string(41, 'a'), "-app", "app-", "my--app", "xn--abc", "my_app",
      "my.app", "caf\xC3\xA9",        "   "};
  for (const auto& bad : refused) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(normalizedSlug(bad), std::nullopt);
  }
  EXPECT_EQ(slugFromName("My Shop!"), "my-shop");
  EXPECT_EQ(slugFromName("?"), "app");
  // The 80-character name must come back shortened, because normalizedSlug already refuses 41
  // characters.
  EXPECT_TRUE(normalizedSlug(slugFromName(std::string(80, 'x'))));
}

}  // namespace
}  // namespace corvel::devcloud
