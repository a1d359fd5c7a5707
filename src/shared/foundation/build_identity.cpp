/*
 * Turns the constants compiled into the build into checked values. Apart from the build flavour,
 * each accessor without arguments passes its constant to an overload that takes the text and does
 * the checking, so the rules can be exercised with other input. A value that breaks a rule comes
 * back as nullopt rather than as an error, and callers have to handle that case.
 */
#include "shared/foundation/build_identity.h"

#include <algorithm>

#include "buildconfig/tavrin_build_config.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/unicode.h"

namespace corvel {

namespace TavrinBuildIdentity {

BuildFlavour buildFlavour() {
  // The match is exact, so a value such as "Local" gives release.
  return std::string_view(tavrin_build_flavour()) == "local" ? BuildFlavour::local
                                                             : BuildFlavour::release;
}

bool isValidTeamIdentifier(std::string_view value) {
  return value.size() == 10 && std::all_of(value.begin(), value.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

std::optional<std::string> expectedTeamIdentifier() {
  return expectedTeamIdentifier(tavrin_expected_team_identifier());
}

std::optional<std::string> expectedTeamIdentifier(std::string_view compiledValue) {
  if (!isValidTeamIdentifier(compiledValue)) return std::nullopt;
  return std::string(compiledValue);
}

std::optional<std::array<std::uint8_t, 32>> agentRootPublicKey() {
  return agentRootPublicKey(tavrin_agent_root_public_key_base64());
}

std::optional<std::array<std::uint8_t, 32>> agentRootPublicKey(std::string_view compiledValue) {
  // 32 bytes encode to 44 characters: ten groups of three bytes give 40, and the last two bytes
  // give three more and one '='.
  if (compiledValue.size() != 44) return std::nullopt;
  auto decoded = base64Decode(compiledValue);
  // The text length alone does not fix the size: 44 characters without padding decode to 33 bytes.
  // The copy below needs exactly 32 to fill the array without overrunning it.
  if (!decoded || decoded->size() != 32) return std::nullopt;
  // The decoder is strict already; comparing the re-encoding keeps this independent of it.
  if (base64Encode(*decoded) != compiledValue) return std::nullopt;
  std::array<std::uint8_t, 32> key;
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

}  // namespace TavrinBuildIdentity

namespace TavrinBuildEndpoints {

std::optional<Url> edgeWebSocketURL() { return edgeWebSocketURL(tavrin_edge_websocket_url()); }

std::optional<Url> edgeWebSocketURL(std::string_view compiledValue) {
  std::string text = trimWhiteSpace(compiledValue);
  auto url = parseUrl(text);
  if (!url) return std::nullopt;
  if (url->writtenScheme != "wss" || url->host.empty()) return std::nullopt;
  if (url->user || url->password || url->query || url->fragment) return std::nullopt;
  return url;
}

std::optional<std::string> localTestCertificateAuthorityPEM() {
  return localTestCertificateAuthorityPEM(TavrinBuildIdentity::buildFlavour(),
                                          tavrin_local_test_ca_certificate_pem());
}

std::optional<std::string> localTestCertificateAuthorityPEM(
    TavrinBuildIdentity::BuildFlavour flavour, std::string_view compiledValue) {
  // Tested first, so a release build gets nothing even when the constant holds a certificate.
  if (flavour != TavrinBuildIdentity::BuildFlavour::local) return std::nullopt;
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  auto begin = compiledValue.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  // The search starts after the begin marker, so an end marker placed before it does not count.
  // Only the markers are looked for; the body between them is not decoded here.
  if (compiledValue.find(kEnd, begin + kBegin.size()) == std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(compiledValue);
}

}  // namespace TavrinBuildEndpoints

}  // namespace corvel
