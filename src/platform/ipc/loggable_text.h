// Text that came from a peer, made safe for one log line: it can neither end the line, nor
// forge another, nor break the log's encoding.
#pragma once

#include <string>
#include <string_view>

namespace corvel::ipc {

/// `text` with every control character (C0, DEL, C1), every byte of invalid UTF-8 and the
/// backslash written as \xNN escapes (\n, \r, \t and \\ as themselves); valid UTF-8 otherwise
/// unchanged.
std::string loggableText(std::string_view text);

}  // namespace corvel::ipc
