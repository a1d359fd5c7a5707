/*
 * Pins down how platforms and digest records decode, encode and validate. Most tests are tables: a
 * case takes a valid value, changes it and compares the outcome, with `SCOPED_TRACE` naming the
 * case that failed. The helpers build digests that are well formed by construction, so a case
 * breaks just what its edit touches. Decoding and validation are tested apart, because decoding
 * accepts digest strings that `validate()` refuses.
 */
#include "shared/plan/platform_digests.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shared/plan/plan_test_support.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using test::failingField;

// A well-formed digest whose hex digits are `hex` repeated; "0a" < "0b" < ... as strings.
std::string digestOf(std::string_view hex) {
  // The prefix is 7 bytes and a SHA-256 in hex is 64, hence 71 in total. `hex` must not be empty,
  // or the loop below would not end.
  std::string digest = "sha256:";
  while (digest.size() < 71) digest += hex;
  // Cuts the overshoot of a pattern that does not divide 64: three digits repeated 22 times reach
  // 73 bytes, of which 71 stay.
  digest.resize(71);
  return digest;
}

// `count` well-formed, distinct digests in ascending order.
std::vector<std::string> sortedDigests(std::size_t count) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<std::string> digests;
  for (std::size_t i = 0; i < count; ++i) {
    // Two fixed-width hex digits of `i` lead the pattern, so string order follows number order: 9
    // gives "090", 10 gives "0a0" and 16 gives "100". This holds for counts up to 256; beyond that
    // `i / 16` would run past the sixteen digits.
    digests.push_back(digestOf(std::string{kHex[i / 16], kHex[i % 16], '0'}));
  }
  return digests;
}

// Passes validation with the optional catalog present. The architecture is arm64 rather than the
// default amd64, so a round trip that lost it would not compare equal.
RuntimePlatformDigestsV1 validDigests() {
  return {.platform = {RuntimePlatformOSV1::linux, RuntimePlatformArchitectureV1::arm64},
          .buildCatalogSHA256 = digestOf("c"),
          .containerfileSHA256 = digestOf("f"),
          .baseImageSHA256 = {digestOf("1"), digestOf("2")}};
}

TEST(RuntimePlatformV1, DecodesOnlyLinuxOnTheSupportedArchitectures) {
  // An absent `architecture` marks input that must fail to decode. Names match exactly: "Linux"
  // and "ARM64" fail on case, and the aliases "aarch64" and "x86_64" are not translated.
  const struct {
    const char* json;
    std::optional<RuntimePlatformArchitectureV1> architecture;
  } cases[] = {
      {R"({"operating_system":"linux","architecture":"amd64"})",
       RuntimePlatformArchitectureV1::amd64},
      {R"({"operating_system":"linux","architecture":"arm64"})",
       RuntimePlatformArchitectureV1::arm64},
      {R"({"operating_system":"darwin","architecture":"arm64"})", std::nullopt},
      {R"({"operating_system":"Linux","architecture":"arm64"})", std::nullopt},
      {R"({"operating_system":"linux","architecture":"aarch64"})", std::nullopt},
      {R"({"operating_system":"linux","architecture":"x86_64"})", std::nullopt},
      {R"({"operating_system":"linux","architecture":"ARM64"})", std::nullopt},
      {R"({"operating_system":"linux","architecture":"riscv64"})", std::nullopt},
      {R"({"operating_system":"linux"})", std::nullopt},
      {R"({"operating_system":"linux","architecture":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    if (c.architecture) {
      auto platform = corvelDecode<RuntimePlatformV1>(c.json);
      EXPECT_EQ(platform.architecture, *c.architecture);
      // Compared as parsed JSON rather than as text, so formatting plays no part.
      EXPECT_EQ(encodeJson(platform), Json::parse(c.json));
    } else {
      EXPECT_THROW(corvelDecode<RuntimePlatformV1>(c.json), JsonDecodeError);
    }
  }
}

TEST(RuntimePlatformV1, NamesItselfAsTheEngineDoesAndKnowsThisMachine) {
  EXPECT_EQ((RuntimePlatformV1{RuntimePlatformOSV1::linux, RuntimePlatformArchitectureV1::arm64})
                .engineName(),
            "linux/arm64");
  // The two values differ in architecture alone, which shows that equality takes it into account.
  EXPECT_NE((RuntimePlatformV1{RuntimePlatformOSV1::linux, RuntimePlatformArchitectureV1::arm64}),
            (RuntimePlatformV1{RuntimePlatformOSV1::linux, RuntimePlatformArchitectureV1::amd64}));
#if defined(__x86_64__)
  // The dereference relies on `thisMachine()` having a value, which holds in these two branches;
  // on other architectures nothing is compiled here.
  EXPECT_EQ(RuntimePlatformV1::thisMachine()->engineName(), "linux/amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(RuntimePlatformV1::thisMachine()->engineName(), "linux/arm64");
#endif
}

TEST(RuntimePlatformDigestsV1, ValidationReportsTheFirstFailingRule) {
  const char* const containerfile = "build.platform_digests.containerfile_sha256";
  const char* const baseImages = "build.platform_digests.base_image_sha256";
  const char* const catalog = "build.platform_digests.build_catalog_sha256";
  // Prefix and length are right, 7 + 64 bytes, so letter case is what makes this digest malformed.
  const std::string upperHex = "sha256:" + std::string(64, 'A');
  const struct {
    const char* why;
    // Edits a fresh copy of `validDigests()`, so cases do not affect one another.
    std::function<void(RuntimePlatformDigestsV1&)> change;
    std::string field;
  } cases[] = {
      {"valid", [](auto&) {}, "valid"},
      {"containerfile upper-case hex", [&](auto& d) { d.containerfileSHA256 = upperHex; },
       containerfile},
      {"containerfile 63 hex digits",
       [](auto& d) { d.containerfileSHA256 = "sha256:" + std::string(63, 'a'); }, containerfile},
      {"containerfile 65 hex digits",
       [](auto& d) { d.containerfileSHA256 = "sha256:" + std::string(65, 'a'); }, containerfile},
      {"containerfile prefix upper-case",
       [](auto& d) { d.containerfileSHA256 = "SHA256:" + std::string(64, 'a'); }, containerfile},
      {"containerfile empty", [](auto& d) { d.containerfileSHA256.clear(); }, containerfile},
      {"no base images", [](auto& d) { d.baseImageSHA256.clear(); }, "valid"},
      {"16 base images", [](auto& d) { d.baseImageSHA256 = sortedDigests(16); }, "valid"},
      {"17 base images", [](auto& d) { d.baseImageSHA256 = sortedDigests(17); }, baseImages},
      {"descending",
       [](auto& d) {
         // Both entries are well formed, so the order is the sole fault in this list.
         d.baseImageSHA256 = {digestOf("2"), digestOf("1")};
       },
       baseImages},
      {"duplicate",
       [](auto& d) {
         // Equal neighbours still count as sorted, so this list gets past the order check and is
         // caught by the duplicate check.
         d.baseImageSHA256 = {digestOf("1"), digestOf("1")};
       },
       baseImages},
      {"malformed entry, sorted",
       [&](auto& d) {
         d.baseImageSHA256 = {upperHex, digestOf("1")};
       },
       baseImages},
      {"entry without prefix", [](auto& d) { d.baseImageSHA256 = {std::string(71, 'a')}; },
       baseImages},
      {"containerfile before base images",
       [](auto& d) {
         // Two rules are broken at once; the container file is reported because it is checked
         // first.
         d.containerfileSHA256 = "sha256:";
         d.baseImageSHA256 = sortedDigests(17);
       },
       containerfile},
      {"catalog malformed", [](auto& d) { d.buildCatalogSHA256 = "sha256:abc"; }, catalog},
      {"catalog empty", [](auto& d) { d.buildCatalogSHA256 = ""; }, catalog},
      {"base images before catalog",
       [](auto& d) {
         // Here the catalog is broken as well, but the base images are checked before it.
         d.buildCatalogSHA256 = "sha256:abc";
         d.baseImageSHA256 = {digestOf("2"), digestOf("1")};
       },
       baseImages},
      {"catalog absent", [](auto& d) { d.buildCatalogSHA256.reset(); }, "valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto digests = validDigests();
    c.change(digests);
    // Kept to show that validation leaves the value as it was: a descending list is reported, not
    // sorted.
    const auto before = digests;
    EXPECT_EQ(failingField(digests), c.field);
    EXPECT_EQ(digests, before);
  }
}

TEST(RuntimePlatformDigestsV1, EncodesWithoutAnAbsentCatalogAndAlwaysWritesTheList) {
  RuntimePlatformDigestsV1 digests{
      .platform = {RuntimePlatformOSV1::linux, RuntimePlatformArchitectureV1::amd64},
      .containerfileSHA256 = digestOf("f"),
      .baseImageSHA256 = {}};
  const Json encoded = encodeJson(digests);
  // The whole object is compared, so a `build_catalog_sha256` key, even one holding null, would
  // fail the test.
  EXPECT_EQ(encoded, Json::parse(R"({
    "platform": {"operating_system": "linux", "architecture": "amd64"},
    "containerfile_sha256": ")" + digestOf("f") +
                                 R"(", "base_image_sha256": []})"));
  EXPECT_EQ(decodeJson<RuntimePlatformDigestsV1>(encoded), digests);

  const auto full = validDigests();
  // Covers the other half of the round trip, with the catalog present and the list filled.
  EXPECT_EQ(decodeJson<RuntimePlatformDigestsV1>(encodeJson(full)), full);
}

TEST(RuntimePlatformDigestsV1, DecodingChecksShapeOnly) {
  Json document = encodeJson(validDigests());
  // A null is read as an absent catalog, and the unknown key added below is ignored.
  document["build_catalog_sha256"] = nullptr;
  document["unknown"] = 1;
  document["base_image_sha256"] = {"b", "a", "a"};  // out of order, duplicate, malformed
  auto decoded = decodeJson<RuntimePlatformDigestsV1>(document);
  EXPECT_EQ(decoded.buildCatalogSHA256, std::nullopt);
  EXPECT_EQ(decoded.baseImageSHA256, (std::vector<std::string>{"b", "a", "a"}));

  // These edits break the shape, by a missing key or a wrong type, which decoding does refuse. A
  // null passes for the optional catalog but not for the required list.
  const struct {
    const char* why;
    std::function<void(Json&)> change;
  } failures[] = {
      {"list missing", [](Json& j) { j.erase("base_image_sha256"); }},
      {"list null", [](Json& j) { j["base_image_sha256"] = nullptr; }},
      {"list entry not a string", [](Json& j) { j["base_image_sha256"] = {1}; }},
      {"containerfile missing", [](Json& j) { j.erase("containerfile_sha256"); }},
      {"catalog not a string", [](Json& j) { j["build_catalog_sha256"] = 7; }},
      {"platform missing", [](Json& j) { j.erase("platform"); }},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.why);
    Json broken = encodeJson(validDigests());
    c.change(broken);
    EXPECT_THROW(decodeJson<RuntimePlatformDigestsV1>(broken), JsonDecodeError);
  }
}

}  // namespace
}  // namespace corvel
