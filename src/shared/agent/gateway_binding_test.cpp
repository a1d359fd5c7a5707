#include "shared/agent/gateway_binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shared/foundation/encoding.h"

namespace corvel {
namespace {

using Shape = RuntimeGatewayBindingShape;

RuntimeGatewayBinding legacyBinding() {
  return {.appId = "app-1", .loopbackURL = "http://127.0.0.1:41001"};
}

RuntimeGatewayBinding releaseBinding() {
  return {.appId = "app-1",
          .loopbackURL = "http://127.0.0.1:41001/",
          .releaseId = "rel_2024.06-01",
          .capsuleId = "cap-7",
          .activationGeneration = 3,
          .capabilities = RuntimeGatewayBindingCapabilities{.websocket = true, .sse = false}};
}

std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

std::string decodeFailure(std::string_view text) {
  try {
    corvelDecode<RuntimeGatewayBinding>(text);
  } catch (const JsonDecodeError& error) {
    return error.path();
  }
  return "decoded";
}

TEST(RuntimeGatewayBinding, EncodesOnlyTheKeysOfItsShape) {
  Json legacy = encodeJson(legacyBinding());
  EXPECT_EQ(keysOf(legacy), (std::vector<std::string>{"app_id", "loopback_url"}));
  EXPECT_EQ(decodeJson<RuntimeGatewayBinding>(legacy), legacyBinding());

  Json release = encodeJson(releaseBinding());
  EXPECT_EQ(release, Json::parse(R"({"app_id":"app-1","loopback_url":"http://127.0.0.1:41001/",
      "release_id":"rel_2024.06-01","capsule_id":"cap-7","activation_generation":3,
      "capabilities":{"websocket":true,"sse":false}})"));
  EXPECT_EQ(decodeJson<RuntimeGatewayBinding>(release), releaseBinding());
}

TEST(RuntimeGatewayBinding, NullReleaseFieldsReadAsALegacyBinding) {
  auto decoded = corvelDecode<RuntimeGatewayBinding>(
      R"({"app_id":"app-1","loopback_url":"http://127.0.0.1:41001","release_id":null,
          "capsule_id":null,"activation_generation":null,"capabilities":null,"extra":1})");
  EXPECT_EQ(decoded, legacyBinding());
}

TEST(RuntimeGatewayBinding, DecodingFailsOnAMissingOrMistypedRequiredValue) {
  const struct {
    const char* text;
    const char* path;
  } cases[] = {
      {R"({"app_id":"a"})", "loopback_url"},
      {R"({"loopback_url":"http://127.0.0.1:1"})", "app_id"},
      {R"({"app_id":"a","loopback_url":"not a url"})", "loopback_url"},
      {R"({"app_id":"a","loopback_url":"http://127.0.0.1:1","capabilities":{"websocket":true}})",
       "capabilities.sse"},
      {R"({"app_id":"a","loopback_url":"http://127.0.0.1:1","activation_generation":-1})",
       "activation_generation"},
      {R"({"app_id":"a","loopback_url":"http://127.0.0.1:1","release_id":7})", "release_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeFailure(c.text), c.path);
  }
}

TEST(RuntimeGatewayBindingIdentity, LeavesAnAbsentReleaseOut) {
  RuntimeGatewayBindingIdentity legacy{
      .appId = "app-1", .releaseId = std::nullopt, .generation = 1};
  EXPECT_EQ(corvelEncode(legacy), R"({"app_id":"app-1","generation":1})");
  RuntimeGatewayBindingIdentity release{
      .appId = "app-1", .releaseId = "rel-1", .generation = UINT64_MAX};
  EXPECT_EQ(corvelDecode<RuntimeGatewayBindingIdentity>(corvelEncode(release)), release);
  EXPECT_THROW(corvelDecode<RuntimeGatewayBindingIdentity>(R"({"app_id":"a"})"), JsonDecodeError);
}

TEST(GatewayIdentifier, AllowsOnlyItsOwnCharacterSet) {
  const struct {
    std::string value;
    bool valid;
  } cases[] = {
      {"aZ09._-", true},
      {"-leading.hyphen", true},  // unlike the safe identifier, any allowed byte may come first
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"my app", false},
      {"app/1", false},
      {"app:1", false},
      {"caf\xC3\xA9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(isGatewayIdentifier(c.value), c.valid);
  }
}

TEST(PrivateLoopbackURL, AcceptsOnlyAnExplicitPortOnTheWrittenLoopbackAddress) {
  const struct {
    const char* url;
    bool valid;
  } cases[] = {
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1:8080/", true},
      {"http://127.0.0.1:65535", true},
      {"http://localhost:8080", false},
      {"http://127.1:8080", false},
      {"http://0x7f.0.0.1:8080", false},
      {"http://127.0.0.1.:8080", false},
      {"http://[::1]:8080", false},
      {"https://127.0.0.1:8080", false},
      {"HTTP://127.0.0.1:8080", false},
      {"http://127.0.0.1", false},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1:/", false},
      {"http://127.0.0.1:65536", false},
      {"http://127.0.0.1:8080/app", false},
      {"http://127.0.0.1:8080//", false},
      {"http://127.0.0.1:8080?x=1", false},
      {"http://127.0.0.1:8080?", false},
      {"http://127.0.0.1:8080#top", false},
      {"http://user@127.0.0.1:8080", false},
      {"http://user:secret@127.0.0.1:8080", false},
      {"http://127.0.0.1:8080@evil.example/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isPrivateLoopbackURL(c.url), c.valid);
  }
}

TEST(RuntimeGatewayBinding, ShapeFollowsTheBindingIdentityRule) {
  using Change = std::function<void(RuntimeGatewayBinding&)>;
  const struct {
    const char* why;
    RuntimeGatewayBinding base;
    Change change;
    std::optional<Shape> shape;
  } cases[] = {
      {"legacy app binding", legacyBinding(), [](auto&) {}, Shape::legacyApp},
      {"release binding", releaseBinding(), [](auto&) {}, Shape::release},
      {"generation 1", releaseBinding(), [](auto& b) { b.activationGeneration = 1; },
       Shape::release},
      {"generation 0", releaseBinding(), [](auto& b) { b.activationGeneration = 0; }, std::nullopt},
      {"release and capsule without capabilities", releaseBinding(),
       [](auto& b) { b.capabilities = std::nullopt; }, std::nullopt},
      {"release without capsule", releaseBinding(), [](auto& b) { b.capsuleId = std::nullopt; },
       std::nullopt},
      {"release without generation", releaseBinding(),
       [](auto& b) { b.activationGeneration = std::nullopt; }, std::nullopt},
      {"capsule and generation without release", releaseBinding(),
       [](auto& b) { b.releaseId = std::nullopt; }, std::nullopt},
      {"capabilities without release", legacyBinding(),
       [](auto& b) { b.capabilities = RuntimeGatewayBindingCapabilities{}; }, std::nullopt},
      {"only a generation", legacyBinding(), [](auto& b) { b.activationGeneration = 2; },
       std::nullopt},
      {"release identifier of 129 bytes", releaseBinding(),
       [](auto& b) { b.releaseId = std::string(129, 'r'); }, std::nullopt},
      {"empty capsule identifier", releaseBinding(), [](auto& b) { b.capsuleId = ""; },
       std::nullopt},
      {"capsule identifier with a slash", releaseBinding(), [](auto& b) { b.capsuleId = "cap/7"; },
       std::nullopt},
      {"application identifier of 128 bytes", releaseBinding(),
       [](auto& b) { b.appId = std::string(128, 'a'); }, Shape::release},
      {"application identifier with a space", legacyBinding(), [](auto& b) { b.appId = "my app"; },
       std::nullopt},
      {"loopback URL naming localhost", legacyBinding(),
       [](auto& b) { b.loopbackURL = "http://localhost:41001"; }, std::nullopt},
      {"loopback URL with a path", releaseBinding(),
       [](auto& b) { b.loopbackURL = "http://127.0.0.1:41001/api"; }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RuntimeGatewayBinding binding = c.base;
    c.change(binding);
    EXPECT_EQ(gatewayBindingShape(binding), c.shape);
    EXPECT_EQ(isWellFormedGatewayBinding(binding), c.shape.has_value());
  }
}

std::string base64Of(std::size_t count, std::uint8_t fill) {
  return base64Encode(Bytes(count, fill));
}

TEST(RuntimeGatewayEd25519PublicKey, TakesOnlyTheCanonicalBase64OfThirtyTwoBytes) {
  const std::string canonical = base64Of(32, 0);
  ASSERT_EQ(canonical.size(), 44u);
  const std::string withPlus = base64Of(32, 0xFB);  // "+" and "/" in the standard alphabet
  ASSERT_NE(withPlus.find_first_of("+/"), std::string::npos);
  std::string urlSafe = withPlus;
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;

  const struct {
    const char* why;
    std::string keyId;
    std::string publicKeyBase64;
    bool valid;
  } cases[] = {
      {"canonical", "edge-2024.1", canonical, true},
      {"standard alphabet", "k", withPlus, true},
      {"key identifier of 128 bytes", std::string(128, 'k'), canonical, true},
      {"key identifier of 129 bytes", std::string(129, 'k'), canonical, false},
      {"empty key identifier", "", canonical, false},
      {"key identifier with a colon", "edge:1", canonical, false},
      {"trailing = missing", "k", canonical.substr(0, 43), false},
      {"trailing line break", "k", canonical + "\n", false},
      {"line break inside", "k", canonical.substr(0, 20) + "\n" + canonical.substr(20), false},
      {"31 bytes", "k", base64Of(31, 7), false},
      {"33 bytes", "k", base64Of(33, 7), false},
      {"URL-safe alphabet", "k", urlSafe, false},
      {"unused bits set", "k", canonical.substr(0, 42) + "B=", false},
      {"empty", "k", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RuntimeGatewayEd25519PublicKey key{.keyId = c.keyId, .publicKeyBase64 = c.publicKeyBase64};
    EXPECT_EQ(isWellFormedGatewayKey(key), c.valid);
  }
}

TEST(RuntimeGatewayEd25519PublicKey, RoundTripsItsTwoKeys) {
  RuntimeGatewayEd25519PublicKey key{.keyId = "edge-1", .publicKeyBase64 = base64Of(32, 1)};
  Json encoded = encodeJson(key);
  EXPECT_EQ(keysOf(encoded), (std::vector<std::string>{"key_id", "public_key_base64"}));
  EXPECT_EQ(decodeJson<RuntimeGatewayEd25519PublicKey>(encoded), key);
  EXPECT_THROW(corvelDecode<RuntimeGatewayEd25519PublicKey>(R"({"key_id":"edge-1"})"),
               JsonDecodeError);
}

}  // namespace
}  // namespace corvel
