// Text rules for lines read from project files (requirement files): line breaks are every
// Unicode line terminator, and a CR LF pair is one break.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

/// The non-empty lines of UTF-8 `text`, split at LF, VT, FF, CR, NEL, LS and PS.
std::vector<std::string_view> splitLines(std::string_view text);

/// `text` without spaces and tabs at either end.
std::string_view trimSpacesAndTabs(std::string_view text);

/// `bytes` as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string repairedUtf8(std::string_view bytes);

}  // namespace tavrin
