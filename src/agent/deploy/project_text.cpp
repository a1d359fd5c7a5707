/*
 * Splits project text into lines, trims them and repairs their encoding. The splitter expects
 * UTF-8 and returns views into its argument, so text of unknown encoding goes through the repair
 * first, and the repaired string must outlive the lines.
 */
#include "agent/deploy/project_text.h"

#include "shared/foundation/encoding.h"
#include "shared/foundation/unicode.h"

namespace tavrin {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the line break that starts at `i`, 0 when none does.
std::size_t lineBreakLength(std::string_view text, std::size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r') return 1;
  // In valid UTF-8 a lead byte never occurs inside another character, so testing at every byte
  // offset cannot find a false break.
  if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
    return 2;  // NEL
  }
  if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
    const auto last = static_cast<unsigned char>(text[i + 2]);
    if (last == 0xA8 || last == 0xA9) return 3;  // LS, PS
  }
  return 0;
}

// The length of the well-formed UTF-8 sequence at `i`, 0 when there is none.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = lead < 0x80                    ? 1
                       : lead >= 0xC2 && lead <= 0xDF ? 2
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                      : 0;
  // A sequence cut off by the end of the text counts as malformed.
  if (length == 0 || i + length > text.size()) return length == 1 ? 1 : 0;
  return corvel::isValidUtf8(text.substr(i, length)) ? length : 0;
}

}  // namespace

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = lineBreakLength(text, i);
    if (length == 0) {
      ++i;
      continue;
    }
    // Empty lines are dropped, which also makes CR LF one break: in "a\r\nb" the CR ends "a", the
    // LF finds an empty line, and the result is "a", "b".
    if (i > start) lines.push_back(text.substr(start, i - start));
    i += length;
    start = i;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string_view trimSpacesAndTabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string repairedUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = sequenceLength(bytes, i);
    if (length == 0) {
      text += kReplacement;
      // Advances one byte only, so a valid character right after a bad byte survives; a trailing
      // E2 82 becomes two replacements.
      ++i;
      continue;
    }
    text.append(bytes.substr(i, length));
    i += length;
  }
  return text;
}

}  // namespace tavrin
