/*
 * Checks the JSON form of a route binding with two sample documents: one holding only the required
 * keys plus an unknown one, and one with every optional key filled. The first proves that absent
 * and null optionals read alike and are not written back. The second is the base for the round
 * trip, for the failure cases, which each damage one key of a fresh copy, and for the equality
 * test.
 */
#include "shared/foundation/route_binding.h"

#include <gtest/gtest.h>

#include "shared/foundation/iso8601.h"

namespace corvel {
namespace {

// The generated address of an application: no custom-domain keys at all.
constexpr const char* kGeneratedRoute = R"({
  "id": "rb_1", "hostname": "shop.apps.example.net", "status": "active", "production": true,
  "cloudflare_managed": false, "domain_status": "active", "readiness_status": "ready",
  "domain_ownership_verified": true, "unlisted": {"ignored": 1}
})";

// The odd letter case of "PENDING" and "Sync_Failed" is deliberate input for the check that states
// are kept as received. The two timestamps use different offset forms, Z and +02:00.
constexpr const char* kCustomDomain = R"({
  "id": "rb_2", "hostname": "www.shop.test", "status": "PENDING", "production": false,
  "cloudflare_managed": true, "domain_status": "Sync_Failed", "tls_status": "pending_validation",
  "readiness_status": "waiting_for_dns", "domain_ownership_verified": false,
  "dns_record_type": "CNAME", "dns_record_name": "www", "dns_record_value": "edge.example.net",
  "last_cloudflare_sync_at": "2025-05-06T07:08:09Z",
  "cloudflare_validation_refresh_at": "2025-05-06T08:00:00+02:00",
  "cloudflare_certificate_authority": "lets_encrypt",
  "cloudflare_last_error": "CNAME target not found"
})";

// Must list each optional key of the record: a key missing here would escape both the absence
// check and the null check.
const char* const kOptionalKeys[] = {
    "tls_status",
    "dns_record_type",
    "dns_record_name",
    "dns_record_value",
    "last_cloudflare_sync_at",
    "cloudflare_validation_refresh_at",
    "cloudflare_certificate_authority",
    "cloudflare_last_error",
};

TEST(RouteBinding, GeneratedAddressDecodesWithEveryOptionalAbsent) {
  auto route = corvelDecode<RouteBinding>(kGeneratedRoute);
  // Designated initialisers leave the optionals at their nullopt defaults, so this comparison also
  // proves that none of them was filled in.
  EXPECT_EQ(route, (RouteBinding{.id = "rb_1",
                                 .hostname = "shop.apps.example.net",
                                 .status = "active",
                                 .production = true,
                                 .cloudflareManaged = false,
                                 .domainStatus = "active",
                                 .readinessStatus = "ready",
                                 .domainOwnershipVerified = true}));

  Json encoded = encodeJson(route);
  for (const char* key : kOptionalKeys) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(encoded.contains(key));
  }
  // Eight required fields and nothing else, which shows that the "unlisted" key was ignored on
  // reading and is not carried along.
  EXPECT_EQ(encoded.size(), 8u);
  EXPECT_EQ(decodeJson<RouteBinding>(encoded), route);
}

TEST(RouteBinding, CustomDomainKeepsStatesAsReceivedAndRoundTrips) {
  auto route = corvelDecode<RouteBinding>(kCustomDomain);
  EXPECT_EQ(route.status, "PENDING");
  EXPECT_EQ(route.domainStatus, "Sync_Failed");
  EXPECT_EQ(route.readinessStatus, "waiting_for_dns");
  EXPECT_EQ(route.tlsStatus, "pending_validation");
  EXPECT_EQ(route.dnsRecordType, "CNAME");
  EXPECT_EQ(route.lastCloudflareSyncAt, CorvelISO8601::parse("2025-05-06T07:08:09Z"));
  // 08:00 at an offset of +02:00 is 06:00 UTC, so both texts must parse to the same instant.
  EXPECT_EQ(route.cloudflareValidationRefreshAt, CorvelISO8601::parse("2025-05-06T06:00:00Z"));
  EXPECT_EQ(route.cloudflareLastError, "CNAME target not found");

  Json encoded = encodeJson(route);
  // Encoding uses the UTC form, so the text differs from the input while the decoded value stays
  // equal.
  EXPECT_EQ(encoded["cloudflare_validation_refresh_at"], "2025-05-06T06:00:00Z");
  EXPECT_EQ(decodeJson<RouteBinding>(encoded), route);
}

TEST(RouteBinding, NullOptionalsReadAsMissing) {
  Json document = Json::parse(kGeneratedRoute);
  // Assigning to a key that is not there inserts it, so the document now holds all the optional
  // keys with null values.
  for (const char* key : kOptionalKeys) document[key] = nullptr;
  EXPECT_EQ(decodeJson<RouteBinding>(document), corvelDecode<RouteBinding>(kGeneratedRoute));
}

TEST(RouteBinding, FailsWithoutARequiredKeyOrWithTheWrongType) {
  const char* const requiredKeys[] = {"id",
                                      "hostname",
                                      "status",
                                      "production",
                                      "cloudflare_managed",
                                      "domain_status",
                                      "readiness_status",
                                      "domain_ownership_verified"};
  for (const char* key : requiredKeys) {
    SCOPED_TRACE(key);
    // Parsed afresh on each pass, so the erased key is the only defect and earlier erasures do not
    // pile up.
    Json document = Json::parse(kCustomDomain);
    document.erase(key);
    EXPECT_THROW(decodeJson<RouteBinding>(document), JsonDecodeError);
  }

  // No value is coerced: the text "true" and the number 1 are not booleans. The two timestamp
  // cases fail for different reasons, a date without a time and a number where text is expected.
  // "tls_status" shows that an optional key may be absent but not of another type.
  const struct {
    const char* key;
    Json value;
  } wrongTypes[] = {
      {"production", "true"},
      {"domain_ownership_verified", 1},
      {"id", 42},
      {"tls_status", false},
      {"last_cloudflare_sync_at", "2025-05-06"},
      {"cloudflare_validation_refresh_at", 1746515289},
  };
  for (const auto& c : wrongTypes) {
    SCOPED_TRACE(c.key);
    Json document = Json::parse(kCustomDomain);
    document[c.key] = c.value;
    try {
      decodeJson<RouteBinding>(document);
      ADD_FAILURE() << "decoded";
    } catch (const JsonDecodeError& error) {
      // The path must be the damaged key itself, which rules out a failure caused by some other
      // field.
      EXPECT_EQ(error.path(), c.key);
    }
  }
}

TEST(RouteBinding, DatesTakePartInEquality) {
  auto route = corvelDecode<RouteBinding>(kCustomDomain);
  auto later = route;
  *later.lastCloudflareSyncAt += std::chrono::milliseconds(1);
  // One millisecond is enough to make two records differ, so timestamps are compared at finer than
  // whole seconds; below, a missing timestamp also differs from a present one.
  EXPECT_NE(route, later);
  later.lastCloudflareSyncAt.reset();
  EXPECT_NE(route, later);
}

}  // namespace
}  // namespace corvel
