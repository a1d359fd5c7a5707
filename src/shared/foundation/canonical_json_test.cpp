#include "shared/foundation/canonical_json.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

TEST(CanonicalJson, WritesPinnedBytes) {
  const struct {
    const char* input;
    const char* canonical;
  } cases[] = {
      {R"({"b":1,"a":{"d":[true,false,null],"c":"x"}})",
       R"({"a":{"c":"x","d":[true,false,null]},"b":1})"},
      {R"({ "path" : "a/b/c" })", R"({"path":"a/b/c"})"},
      {R"(["caf\u00e9","\u65e5\u672c"])", "[\"caf\xC3\xA9\",\"\xE6\x97\xA5\xE6\x9C\xAC\"]"},
      {R"(["q\"b\\s\u0001\u001f\n\t\r\b\f"])", R"(["q\"b\\s\u0001\u001f\n\t\r\b\f"])"},
      {R"(["\u007f","\u2028"])", "[\"\x7F\",\"\xE2\x80\xA8\"]"},
      {R"([1.0,-2.0,0.5,1e3,-0.0,18446744073709551615,-9223372036854775808])",
       R"([1,-2,0.5,1000,0,18446744073709551615,-9223372036854775808])"},
      {R"({"Z":1,"a":2,"_":3,"":4})", R"({"":4,"Z":1,"_":3,"a":2})"},
      {R"({})", R"({})"},
      {R"([])", R"([])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(canonicalJson(Json::parse(c.input)), c.canonical);
  }
}

TEST(CanonicalJson, SortsKeysByTheirUtf8Bytes) {
  Json value = {{"\xC3\xA9", 1}, {"z", 2}, {"Z", 3}};
  EXPECT_EQ(canonicalJson(value), "{\"Z\":3,\"z\":2,\"\xC3\xA9\":1}");
}

TEST(CanonicalJson, RefusesValuesWithoutCanonicalForm) {
  EXPECT_THROW(canonicalJson(Json(std::numeric_limits<double>::infinity())), CanonicalJsonError);
  EXPECT_THROW(canonicalJson(Json(std::nan(""))), CanonicalJsonError);
  EXPECT_THROW(canonicalJson(Json(std::string("\xFF"))), CanonicalJsonError);
  EXPECT_THROW(canonicalJson(Json::binary({1, 2})), CanonicalJsonError);
}

Json nestedArrays(std::size_t depth) {
  Json value = 0;
  for (std::size_t level = 0; level < depth; ++level) value = Json::array({std::move(value)});
  return value;
}

TEST(CanonicalJson, NestingBeyondTheParseLimitIsRefusedNotRecursedInto) {
  EXPECT_EQ(canonicalJson(nestedArrays(kMaxJsonDepth)),
            std::string(kMaxJsonDepth, '[') + "0" + std::string(kMaxJsonDepth, ']'));
  EXPECT_THROW(canonicalJson(nestedArrays(kMaxJsonDepth + 1)), CanonicalJsonError);
  Json object = {{"a", nestedArrays(kMaxJsonDepth)}};
  EXPECT_THROW(canonicalJson(object), CanonicalJsonError);
  // Deep enough to overflow the stack of a recursive writer.
  EXPECT_THROW(canonicalJson(nestedArrays(200'000)), CanonicalJsonError);
}

}  // namespace
}  // namespace corvel
