// The grammars of what devcloud accepts and issues: identifiers, challenge identifiers, digests,
// managed-address slugs and host names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvel::devcloud {

/// [A-Za-z0-9][A-Za-z0-9._-]{0,127}: what every client can carry in a path segment.
bool isIdentifier(std::string_view text);
/// [A-Za-z0-9_-]{8,128}.
bool isChallengeIdentifier(std::string_view text);
/// Printable ASCII (0x20-0x7E) of 1 to `maximum` bytes: what may stand in a signed document.
bool isPrintableAscii(std::string_view text, std::size_t maximum);
/// 1 to `maximum` bytes of UTF-8 with no control character (names shown to users).
bool isDisplayText(std::string_view text, std::size_t maximum);

/// A slug as users type it: trimmed, lower-cased, then 2 to 40 of a-z, 0-9 and "-", no
/// leading, trailing or doubled "-". Absent otherwise.
std::optional<std::string> normalizedSlug(std::string_view text);
/// A slug made from a display name (for apps registered without one); at least two characters.
std::string slugFromName(std::string_view name);

/// Lower-case host name of dot-separated labels of 1-63 of a-z, 0-9 and "-", no label starting
/// or ending with "-", 1-255 bytes.
bool isCanonicalHostname(std::string_view text);

}  // namespace corvel::devcloud
