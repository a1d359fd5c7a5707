/*
 * Checks the slug rules, the split of a host name, the public URL and the JSON form of the address
 * records. Most tests walk a table of cases and trace the input or a reason, so a failure names
 * its row. `addressWith` supplies a record that is valid apart from what a case changes, which
 * matters because `publicURL()` gives the same absent result for every kind of fault.
 */
#include "shared/foundation/managed_app_address.h"

#include <gtest/gtest.h>

#include <string>

namespace corvel {
namespace {

constexpr const char* kBase = "apps.example.net";

// The defaults are a usable base domain and a non-negative revision, so with a good host name the
// record yields a URL. The route fields stay absent.
ManagedAppAddress addressWith(std::optional<std::string> hostname, std::string baseDomain = kBase,
                              std::int64_t revision = 3) {
  return ManagedAppAddress{.appId = "app_1",
                           .baseDomain = std::move(baseDomain),
                           .hostname = std::move(hostname),
                           .revision = revision};
}

TEST(ManagedAppAddressSlug, AcceptsTrimmedLowerCasedLabels) {
  // "ab" and the 40-character entry sit exactly on the two length limits.
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"  My-App \n", "my-app"},
      {"\u00a0\u2003shop\u3000", "shop"},  // Unicode white space, not just ASCII
      {"ab", "ab"},
      {std::string(40, 'a'), std::string(40, 'a')},
      {"SHOP2Go", "shop2go"},
      {"a-b-c", "a-b-c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // An absent result compares unequal to any string, so no separate test for presence is needed.
    EXPECT_EQ(ManagedAppAddress::normalizedSlug(c.input), c.expected);
  }
}

TEST(ManagedAppAddressSlug, RejectsWhatCannotBeASlug) {
  // "xn--abc" has no rule of its own and falls to the ban on two hyphens in a row. "café" fails
  // because the bytes of its last letter lie outside the allowed ASCII ranges.
  const struct {
    std::string input;
    const char* why;
  } cases[] = {
      {"a", "too short"},
      {" a \n", "too short once trimmed"},
      {std::string(41, 'a'), "too long"},
      {"-app", "leading hyphen"},
      {"app-", "trailing hyphen"},
      {"my--app", "two hyphens in a row"},
      {"xn--abc", "punycode prefix"},
      {"my_app", "underscore"},
      {"my.app", "dot"},
      {"my app", "inner space"},
      {"café", "non-ASCII letter"},
      {"", "empty"},
      {" \t\n ", "blank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ManagedAppAddress::normalizedSlug(c.input), std::nullopt);
  }
}

TEST(ManagedAppAddressSlug, IsTheLabelBeforeTheBaseDomain) {
  // Empty and absent are different answers. ".apps.example.net" ends with the suffix and leaves
  // nothing before it, giving an empty string, while a host name under another domain gives no
  // value at all.
  const struct {
    std::optional<std::string> hostname;
    std::optional<std::string> expected;
    const char* why;
  } cases[] = {
      {"shop.apps.example.net", "shop", "label under the base domain"},
      {"a.b.apps.example.net", "a.b", "the whole prefix, dots and all"},
      {".apps.example.net", "", "dot and base domain only"},
      {"shop.example.org", std::nullopt, "another domain"},
      {"shopapps.example.net", std::nullopt, "suffix without the separating dot"},
      {"shop.Apps.Example.net", std::nullopt, "letter case differs from the base domain"},
      {std::nullopt, std::nullopt, "no host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(addressWith(c.hostname).slug(), c.expected);
  }
}

TEST(ManagedAppAddressPublicUrl, IsHttpsRootOfTheHostName) {
  auto url = addressWith("shop.apps.example.net").publicURL();
  // Must be the fatal form, since the lines below dereference `url`.
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "shop.apps.example.net");
  EXPECT_EQ(url->path, "/");
  EXPECT_EQ(url->text, "https://shop.apps.example.net/");
}

TEST(ManagedAppAddressPublicUrl, AcceptsLabelsLooserThanSlugs) {
  // `normalizedSlug` would refuse each of these labels, yet an address that already carries one
  // still gets its URL. The 63-character row is the upper limit itself.
  const struct {
    std::string label;
    const char* why;
  } cases[] = {
      {"my--app", "two hyphens in a row"},
      {std::string(41, 'a'), "41 characters"},
      {std::string(63, 'a'), "63 characters"},
      {"9", "one digit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(addressWith(c.label + "." + kBase).publicURL().has_value());
  }
  // Zero is the lowest revision accepted; the next test covers -1.
  EXPECT_TRUE(addressWith("shop.apps.example.net", kBase, 0).publicURL().has_value());
}

TEST(ManagedAppAddressPublicUrl, IsAbsentForAMalformedRecord) {
  // In the empty base domain row the host name is "shop." so that the suffix "." would match and
  // leave a good label; only the explicit test for emptiness catches it early. The 64-character
  // row is one past the label limit.
  const struct {
    ManagedAppAddress address;
    const char* why;
  } cases[] = {
      {addressWith("shop.apps.example.net", kBase, -1), "negative revision"},
      {addressWith("shop.", ""), "empty base domain"},
      {addressWith("shop.Apps.example.net", "Apps.example.net"), "upper-case base domain"},
      {addressWith("Shop.apps.example.net"), "upper-case host name"},
      {addressWith(std::nullopt), "no host name"},
      {addressWith("shop.example.org"), "host name under another domain"},
      {addressWith(".apps.example.net"), "empty label"},
      {addressWith("a.b.apps.example.net"), "two labels before the base domain"},
      {addressWith(std::string(64, 'a') + "." + kBase), "64-character label"},
      {addressWith("-shop.apps.example.net"), "leading hyphen"},
      {addressWith("shop-.apps.example.net"), "trailing hyphen"},
      {addressWith("my_shop.apps.example.net"), "underscore"},
      {addressWith("caf\u00e9.apps.example.net"), "non-ASCII label"},
      // A base domain from the backend that carries more than a host.
      {addressWith("shop.example.net:8443", "example.net:8443"), "port"},
      {addressWith("shop.example.net/x", "example.net/x"), "path"},
      {addressWith("shop.example.net?q=1", "example.net?q=1"), "query"},
      {addressWith("shop.example.net#top", "example.net#top"), "fragment"},
      {addressWith("shop.me@evil.example", "me@evil.example"), "user"},
      {addressWith("shop.me:pw@evil.example", "me:pw@evil.example"), "user and password"},
  };
  // In the rows whose base domain carries more than a host, the host name repeats the extra text.
  // The suffix therefore matches, the label is a plain "shop", and the case gets as far as the URL
  // parts. In the user rows, URL syntax takes everything before the "@" as user information, so
  // the host would be only what follows it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.address.publicURL(), std::nullopt);
  }
}

TEST(ManagedAppAddressJson, LeavesAbsentOptionalsOutAndReadsNullAsAbsent) {
  auto bare = addressWith(std::nullopt);
  Json encoded = encodeJson(bare);
  // Comparing the whole object proves that the three optional keys are left out and not written as
  // null.
  EXPECT_EQ(encoded, Json::parse(R"({"app_id":"app_1","base_domain":"apps.example.net",
                                     "revision":3})"));
  EXPECT_EQ(decodeJson<ManagedAppAddress>(encoded), bare);

  // Explicit nulls must give the same record as missing keys, and the unknown key "extra" must not
  // disturb it.
  auto fromNulls = corvelDecode<ManagedAppAddress>(
      R"({"app_id":"app_1","base_domain":"apps.example.net","revision":3,"hostname":null,
          "route_binding_id":null,"route_status":null,"extra":true})");
  EXPECT_EQ(fromNulls, bare);

  // The negative revision and the free-form status are deliberate inputs: encoding and decoding
  // carry both unchanged, and the sign matters only to `publicURL()`.
  ManagedAppAddress full{.appId = "app_1",
                         .baseDomain = kBase,
                         .hostname = "shop.apps.example.net",
                         .revision = -7,
                         .routeBindingId = "rb_9",
                         .routeStatus = "Pending DNS"};
  encoded = encodeJson(full);
  EXPECT_EQ(encoded["route_binding_id"], "rb_9");
  EXPECT_EQ(encoded["route_status"], "Pending DNS");
  EXPECT_EQ(decodeJson<ManagedAppAddress>(encoded), full);
}

TEST(ManagedAppAddressJson, RequiresItsRequiredKeys) {
  // Three rows reach "revision" by different routes: a missing key, a null and a fraction. The
  // last row shows that an optional key with a value of the wrong type is an error and does not
  // read as absent.
  const struct {
    const char* text;
    const char* path;
  } cases[] = {
      {R"({"app_id":"a","base_domain":"b"})", "revision"},
      {R"({"app_id":"a","base_domain":"b","revision":null})", "revision"},
      {R"({"app_id":"a","base_domain":"b","revision":1.5})", "revision"},
      {R"({"base_domain":"b","revision":1})", "app_id"},
      {R"({"app_id":"a","revision":1})", "base_domain"},
      {R"({"app_id":"a","base_domain":"b","revision":1,"hostname":7})", "hostname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      corvelDecode<ManagedAppAddress>(c.text);
      ADD_FAILURE() << "decoded";
    } catch (const JsonDecodeError& error) {
      // Compares the path and not the message, so the test does not depend on the wording of each
      // failure.
      EXPECT_EQ(error.path(), c.path);
    }
  }
}

TEST(ManagedAppAddressJson, AvailabilityAndChangeUseTheirKeys) {
  ManagedAppAddressAvailability availability{.hostname = "shop.apps.example.net",
                                             .available = false,
                                             .suggestions = {"shop-2", "my-shop"}};
  Json encoded = encodeJson(availability);
  // JSON objects compare by key, so the order of keys in the literal is irrelevant, but the order
  // of the suggestions counts.
  EXPECT_EQ(encoded, Json::parse(R"({"hostname":"shop.apps.example.net","available":false,
                                     "suggestions":["shop-2","my-shop"]})"));
  EXPECT_EQ(decodeJson<ManagedAppAddressAvailability>(encoded), availability);
  // The two keys present are valid, so the failure can come only from the missing "suggestions",
  // which is required even when there is nothing to suggest.
  EXPECT_THROW(corvelDecode<ManagedAppAddressAvailability>(R"({"hostname":"h","available":true})"),
               JsonDecodeError);

  ManagedAppAddressChange change{.slug = "my-app", .expectedRevision = 4};
  EXPECT_EQ(encodeJson(change), Json::parse(R"({"slug":"my-app","expected_revision":4})"));
  // The round trip compares whole records, so a key written under one name and read under another
  // would fail here.
  EXPECT_EQ(decodeJson<ManagedAppAddressChange>(encodeJson(change)), change);
}

}  // namespace
}  // namespace corvel
