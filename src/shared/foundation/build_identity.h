// The build constants as the programs use them: the team identifier every peer must be signed
// by, the root key that anchors trust in the downloaded signing keyset, and the edge tunnel URL.
// A malformed constant reads as absent; each consumer decides what that means.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/foundation/url.h"

namespace corvel {

namespace TavrinBuildIdentity {

/// local: development keys and the settings of the local default (devcloud on loopback, its
/// test certificate authority, the base-image catalog file); release: only compiled-in values.
enum class BuildFlavour { local, release };
/// The flavour this build was configured with; anything but "local" reads as release.
BuildFlavour buildFlavour();

/// The bundle property-list key naming the expected team; the identifier in use always comes
/// from the build constant.
inline constexpr std::string_view expectedTeamIdentifierInfoKey = "TavrinExpectedTeamIdentifier";

/// Exactly 10 characters, each an uppercase ASCII letter or a digit.
bool isValidTeamIdentifier(std::string_view value);

/// The team identifier of this build; absent when the constant is malformed.
std::optional<std::string> expectedTeamIdentifier();
/// `compiledValue` unchanged when it is a valid team identifier (nothing is trimmed).
std::optional<std::string> expectedTeamIdentifier(std::string_view compiledValue);

/// The agent root public key of this build; absent when the constant is malformed.
std::optional<std::array<std::uint8_t, 32>> agentRootPublicKey();
/// The 32 bytes of canonical standard base64 text of exactly 44 characters.
std::optional<std::array<std::uint8_t, 32>> agentRootPublicKey(std::string_view compiledValue);

}  // namespace TavrinBuildIdentity

namespace TavrinBuildEndpoints {

/// The edge tunnel URL of this build; absent when the constant is malformed.
std::optional<Url> edgeWebSocketURL();
/// After trimming white space: scheme written exactly "wss", a host, and no user, password,
/// query or fragment. Path and port are not checked.
std::optional<Url> edgeWebSocketURL(std::string_view compiledValue);

/// The PEM certificate of the local flavour's test certificate authority, which HTTPS and WSS
/// clients of a local build trust in addition to the system's roots. Absent in a release build
/// (only the system's roots are trusted there) and when the constant holds no certificate.
std::optional<std::string> localTestCertificateAuthorityPEM();
/// `compiledValue` unchanged when `flavour` is local and the text holds a PEM certificate block.
std::optional<std::string> localTestCertificateAuthorityPEM(
    TavrinBuildIdentity::BuildFlavour flavour, std::string_view compiledValue);

}  // namespace TavrinBuildEndpoints

}  // namespace corvel
