#include "shared/foundation/build_identity.h"

#include <gtest/gtest.h>

#include <string>

namespace corvel {
namespace {

TEST(TavrinBuildIdentity, TeamIdentifierIsTenUppercaseLettersOrDigitsUnchanged) {
  const struct {
    std::string_view value;
    bool valid;
    std::string_view why;
  } cases[] = {
      {"ABCDE12345", true, "letters and digits"},
      {"0123456789", true, "digits only"},
      {"ABCDe12345", false, "one lowercase letter"},
      {"ABCDE1234", false, "9 characters"},
      {"ABCDE123456", false, "11 characters"},
      {"ABCDE12345 ", false, "trailing space is not trimmed"},
      {" ABCDE1234", false, "leading space in place of a character"},
      {"ABCD-12345", false, "punctuation"},
      {"ABCD\xC3\x89"
       "1234",
       false, "10 bytes holding a non-ASCII letter"},
      {"", false, "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(TavrinBuildIdentity::isValidTeamIdentifier(c.value), c.valid);
    auto identifier = TavrinBuildIdentity::expectedTeamIdentifier(c.value);
    if (c.valid) {
      EXPECT_EQ(identifier, std::string(c.value));
    } else {
      EXPECT_EQ(identifier, std::nullopt);
    }
  }
}

TEST(TavrinBuildIdentity, RootKeyIsCanonicalBase64OfExactly32Bytes) {
  std::array<std::uint8_t, 32> expected;
  for (std::size_t index = 0; index < expected.size(); ++index) {
    expected[index] = static_cast<std::uint8_t>(index);
  }
  EXPECT_EQ(TavrinBuildIdentity::agentRootPublicKey("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="),
            expected);

  const struct {
    std::string_view value, why;
  } refused[] = {
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", "44 characters decoding to 31 bytes"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", "44 characters decoding to 33 bytes"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=",
       "non-zero unused bits in the last character"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "unpadded, 43 characters"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n", "trailing line break"},
      {" AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "space in place of a character"},
      {"-__7__v_-__7__v_-__7__v_-__7__v_-__7__v_-_8=", "URL-safe alphabet"},
      {"============================================", "padding only"},
      {"", "empty"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(TavrinBuildIdentity::agentRootPublicKey(c.value), std::nullopt);
  }
}

TEST(TavrinBuildEndpoints, EdgeUrlAcceptsTrimmedWssWithHostAndNothingElse) {
  const struct {
    std::string_view value, host, path;
  } accepted[] = {
      {"wss://localhost:8443/internal/corvellink/tunnel", "localhost",
       "/internal/corvellink/tunnel"},
      {" \twss://edge.example.net/internal/corvellink/tunnel\r\n", "edge.example.net",
       "/internal/corvellink/tunnel"},
      {"wss://edge.example.net:1/elsewhere", "edge.example.net", "/elsewhere"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.value);
    auto url = TavrinBuildEndpoints::edgeWebSocketURL(c.value);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->path, c.path);
  }

  const struct {
    std::string_view value, why;
  } refused[] = {
      {"ws://edge.example.net/internal/corvellink/tunnel", "scheme ws"},
      {"WSS://edge.example.net/internal/corvellink/tunnel", "scheme compared as written"},
      {"https://edge.example.net/internal/corvellink/tunnel", "scheme https"},
      {"wss://edge.example.net/internal/corvellink/tunnel?token=secret", "query"},
      {"wss://edge.example.net/internal/corvellink/tunnel?", "empty query"},
      {"wss://agent@edge.example.net/internal/corvellink/tunnel", "user"},
      {"wss://agent:secret@edge.example.net/internal/corvellink/tunnel", "user and password"},
      {"wss://edge.example.net/internal/corvellink/tunnel#part", "fragment"},
      {"wss://edge.example.net/internal/corvellink/tunnel#", "empty fragment"},
      {"wss:///internal/corvellink/tunnel", "no host"},
      {"wss:/edge.example.net/internal/corvellink/tunnel", "one slash: no host"},
      {"edge.example.net/internal/corvellink/tunnel", "no scheme"},
      {"", "empty"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(TavrinBuildEndpoints::edgeWebSocketURL(c.value), std::nullopt);
  }
}

// Proves the configure step compiled in usable constants (development keys or given values).
TEST(TavrinBuildConstants, CompiledValuesAreValid) {
  EXPECT_TRUE(TavrinBuildIdentity::expectedTeamIdentifier().has_value());
  EXPECT_TRUE(TavrinBuildIdentity::agentRootPublicKey().has_value());
  EXPECT_TRUE(TavrinBuildEndpoints::edgeWebSocketURL().has_value());
}

}  // namespace
}  // namespace corvel

TEST(TavrinBuildIdentity, TestBuildsAreLocalFlavour) {
  // scripts/test configures the default flavour; the local default depends on it.
  EXPECT_EQ(corvel::TavrinBuildIdentity::buildFlavour(),
            corvel::TavrinBuildIdentity::BuildFlavour::local);
}
