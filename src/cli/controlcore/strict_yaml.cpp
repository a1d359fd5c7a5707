/*
 * Turns the manifest text into a tree of scalar, mapping and sequence nodes and reads numbers out
 * of the scalars. The parser's constructor does the work on single lines: it cuts the source,
 * refuses tabs and odd indentation, removes comments and drops blank lines, leaving `lines_`.
 * `parse` then descends recursively over those lines, with `parseBlock` choosing between
 * `parseMapping` and `parseSequence`, and both handing inline text to `scalar`. They share
 * `index_`, which only moves forward, so a block consumes its own lines and leaves the rest to its
 * caller. Bad input ends in a thrown TavrinManifestError.
 */
#include "cli/controlcore/strict_yaml.h"

#include <locale.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "shared/foundation/json.h"

namespace tavrin {
namespace {

// Since this never returns, callers may use a pointer or optional straight after the check that
// calls it.
[[noreturn]] void fail(std::optional<std::int64_t> line, std::string message) {
  throw TavrinManifestError(line, std::move(message));
}

// The code point at the front or back of well-formed UTF-8 and its byte length; 0 for neither.
std::pair<char32_t, std::size_t> firstCodePoint(std::string_view text) {
  if (text.empty()) return {0, 0};
  const auto lead = static_cast<unsigned char>(text[0]);
  // A continuation byte (0x80 to 0xBF) cannot lead a character, so it gives length 0, which
  // callers read as "nothing here".
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || length > text.size()) return {0, 0};
  // The mask keeps the payload bits of the lead byte. For C3 A9 the length is 2, the mask 0x1F and
  // the start value 3; the loop then yields 3 * 64 + 0x29 = 0xE9.
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return {0, 0};
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length};
}

// Steps back over continuation bytes to a possible lead byte and decodes from there.
std::pair<char32_t, std::size_t> lastCodePoint(std::string_view text) {
  std::size_t start = text.size();
  while (start > 0) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  auto [value, length] = firstCodePoint(text.substr(start));
  // The decoded character must reach exactly to the end of the text; stray continuation bytes
  // after a complete character make the lengths differ.
  if (length != text.size() - start) return {0, 0};
  return {value, length};
}

// Tab is a control character in Unicode, not a space separator, so it needs its own test. Carriage
// return and line feed match neither and are never trimmed.
bool isSpaceSeparatorOrTab(char32_t c) {
  return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

// Trims Unicode space separators (Zs) and tabs at both ends.
std::string_view trimSpaces(std::string_view text) {
  while (true) {
    auto [c, length] = firstCodePoint(text);
    // The length, not the value, signals the end: U+0000 is a real character of length 1, while
    // empty or malformed text has length 0.
    if (length == 0 || !isSpaceSeparatorOrTab(c)) break;
    text.remove_prefix(length);
  }
  while (true) {
    auto [c, length] = lastCodePoint(text);
    if (length == 0 || !isSpaceSeparatorOrTab(c)) break;
    text.remove_suffix(length);
  }
  return text;
}

// Trims spaces and tabs, the separators of keys and values.
std::string_view trimSpaceAndTab(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The space matters: "-x" and "---" are not list items.
bool isDashLine(std::string_view content) { return content == "-" || content.starts_with("- "); }

// Walks `text` keeping the open quote and the escape flag, calling `visit(index, outsideQuotes)`
// for every character; `visit` returns false to stop. Returns whether a quote is left open.
template <class Visit>
bool scanQuotes(std::string_view text, Visit visit) {
  // A backslash escapes only inside double quotes. Quote marks that open or close, escaping
  // backslashes and the characters they escape are not passed to `visit`. A doubled '' inside
  // single quotes closes and reopens the quote, so 'it''s' ends balanced.
  char open = 0;
  bool escaped = false;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char c = text[index];
    if (escaped) {
      escaped = false;
      continue;
    }
    if (open == '"' && c == '\\') {
      escaped = true;
      continue;
    }
    if (c == '"' || c == '\'') {
      if (open == 0) {
        open = c;
        continue;
      }
      if (open == c) {
        open = 0;
        continue;
      }
    }
    if (!visit(index, open == 0)) return open != 0;
  }
  return open != 0;
}

constexpr std::string_view kTooDeep = "The manifest nests too deeply.";

}  // namespace

// The base class is initialised before the members, so it reads `message` before `text_` takes it
// by move.
TavrinManifestError::TavrinManifestError(std::optional<std::int64_t> line, std::string message)
    : CorvelError(line ? "tavrin.yaml line " + std::to_string(*line) + ": " + message
                       : "tavrin.yaml: " + message),
      line_(line),
      text_(std::move(message)) {}

// Nodes

StrictYAMLNode StrictYAMLNode::scalar(std::string text, std::int64_t line) {
  StrictYAMLNode node;
  node.kind_ = Kind::scalar;
  node.text_ = std::move(text);
  node.line_ = line;
  return node;
}

StrictYAMLNode StrictYAMLNode::mapping(std::vector<StrictYAMLEntry> entries, std::int64_t line) {
  StrictYAMLNode node;
  node.kind_ = Kind::mapping;
  // Sorting makes equality independent of the order in which the keys were written, and it fixes
  // the order in which `requireOnly` looks at them.
  std::sort(entries.begin(), entries.end(),
            [](const StrictYAMLEntry& a, const StrictYAMLEntry& b) { return a.key < b.key; });
  node.entries_ = std::move(entries);
  node.line_ = line;
  return node;
}

StrictYAMLNode StrictYAMLNode::sequence(std::vector<StrictYAMLNode> items, std::int64_t line) {
  StrictYAMLNode node;
  node.kind_ = Kind::sequence;
  node.items_ = std::move(items);
  node.line_ = line;
  return node;
}

// Scalars and sequences have no entries, so the search gives null for them too.
const StrictYAMLNode* StrictYAMLNode::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.key == key) return &entry.node;
  }
  return nullptr;
}

TavrinManifestError StrictYAMLNode::typeError(std::string_view path,
                                              std::string_view expected) const {
  return TavrinManifestError(line_, std::string(path) + " must be " + std::string(expected) + ".");
}

std::int64_t StrictYAMLNode::integer(std::string_view path) const {
  // Other kinds have an empty text; without this check they would be reported as a bad integer
  // rather than as not being a value.
  if (kind_ != Kind::scalar) throw typeError(path, "a value");
  auto value = parseDecimalInteger(text_);
  if (!value) throw typeError(path, "an integer");
  return *value;
}

double StrictYAMLNode::number(std::string_view path) const {
  if (kind_ != Kind::scalar) throw typeError(path, "a value");
  auto value = parseCLocaleDouble(text_);
  if (!value) throw typeError(path, "a number");
  return *value;
}

// The returned reference points into this node and lives no longer than it does.
const StrictYAMLNode& StrictYAMLNode::required(std::string_view key) const {
  const StrictYAMLNode* node = find(key);
  if (node == nullptr) fail(std::nullopt, "Missing required field: " + std::string(key) + ".");
  return *node;
}

void StrictYAMLNode::requireOnly(std::initializer_list<std::string_view> allowed) const {
  // Entries are in key order, so with several unknown fields the alphabetically first is named,
  // not the first in the source.
  for (const auto& entry : entries_) {
    if (std::find(allowed.begin(), allowed.end(), entry.key) == allowed.end()) {
      fail(std::nullopt, "Unknown field: " + entry.key + ".");
    }
  }
}

// The line takes part in equality: the same text on another line is a different node.
bool StrictYAMLNode::operator==(const StrictYAMLNode& other) const {
  return kind_ == other.kind_ && line_ == other.line_ && text_ == other.text_ &&
         entries_ == other.entries_ && items_ == other.items_;
}

// Parser

StrictYAMLParser::StrictYAMLParser(std::string_view source) {
  // A line feed directly after a carriage return does not end a line: the two are one character.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t index = 0; index < source.size(); ++index) {
    if (source[index] == '\n' && !(index > 0 && source[index - 1] == '\r')) {
      pieces.push_back(source.substr(start, index - start));
      start = index + 1;
    }
  }
  // The text after the last line feed is a piece as well. When the source ends in a line feed it
  // is empty and gets dropped below.
  pieces.push_back(source.substr(start));

  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const std::string_view line = pieces[k];
    // Numbers are assigned before any line is skipped, so messages match the user's file even
    // after blank and comment lines.
    const auto number = static_cast<std::int64_t>(k + 1);
    // This looks at the raw line, so a tab is refused inside comments and quotes as well.
    if (line.find('\t') != std::string_view::npos)
      fail(number, "Tabs are not allowed; use spaces.");
    std::size_t spaces = 0;
    while (spaces < line.size() && line[spaces] == ' ') ++spaces;
    // The check comes before comment removal, so a comment or blank line with three leading spaces
    // is refused too.
    if (spaces % 2 != 0) fail(number, "Indentation must use multiples of two spaces.");
    const std::string stripped = stripComment(line.substr(spaces));
    // `content` is a view into `stripped`, so `stripped` must stay alive until the line is copied
    // into `lines_`. Trimming follows comment removal because "name: web # x" leaves a trailing
    // space.
    const std::string_view content = trimSpaces(stripped);
    // Document markers are skipped wherever they stand; they do not split the source into several
    // documents. Dropping empty content here also makes `front()` below valid.
    if (content.empty() || content == "---" || content == "...") continue;
    // Only the first character of the line is tested, so "bang: !plain" passes; `scalar` looks for
    // "&" and "*" in values.
    if (content.front() == '&' || content.front() == '*' || content.front() == '!') {
      fail(number, "YAML aliases, anchors, and tags are not supported.");
    }
    lines_.push_back({static_cast<std::int64_t>(spaces), std::string(content), number});
  }
}

StrictYAMLNode StrictYAMLParser::parse() {
  if (lines_.empty()) fail(std::nullopt, "The manifest is empty.");
  if (lines_.front().indentation != 0) {
    fail(lines_.front().number, "The document must start at column one.");
  }
  StrictYAMLNode root = parseBlock(0, 0);
  // Every block stops at a line that does not fit its indentation. A line no block claims is
  // therefore left for this check: in "a: 1" followed by an indented "b: 2", the second line ends
  // up here.
  if (const Line* left = current()) fail(left->number, "Invalid indentation.");
  return root;
}

// Looks at the current line without consuming it; the chosen method reads it again.
StrictYAMLNode StrictYAMLParser::parseBlock(std::int64_t indentation, int depth) {
  const Line* line = current();
  if (line == nullptr || line->indentation != indentation) {
    fail(line ? std::optional<std::int64_t>(line->number) : std::nullopt, "Missing nested value.");
  }
  // Bounds the recursion, and so the stack, for hostile or broken input: depth 64 is accepted, 65
  // is refused.
  if (depth > kMaximumDepth) fail(line->number, std::string(kTooDeep));
  if (isDashLine(line->content)) return parseSequence(indentation, depth);
  return parseMapping(indentation, {}, std::nullopt, depth);
}

// `seed` and `startLine` serve list items written as "- key: value": the first entry is already
// parsed and the node begins on the dash line. Without `startLine` there must be a current line.
StrictYAMLNode StrictYAMLParser::parseMapping(std::int64_t indentation,
                                              std::vector<StrictYAMLEntry> seed,
                                              std::optional<std::int64_t> startLine, int depth) {
  std::vector<StrictYAMLEntry> entries = std::move(seed);
  const std::int64_t nodeLine = startLine ? *startLine : current()->number;
  while (const Line* line = current()) {
    if (line->indentation != indentation || isDashLine(line->content)) break;
    const std::int64_t number = line->number;
    auto [key, value] = keyValue(line->content, number);
    // The seed is in `entries` too, so a key repeated from the dash line is also caught.
    for (const auto& entry : entries) {
      if (entry.key == key) fail(number, "Duplicate field: " + key + ".");
    }
    // The key's line must be consumed before `current` can show the line that may hold its value.
    ++index_;
    if (!value.empty()) {
      entries.push_back({key, scalar(value, number, depth)});
      continue;
    }
    const Line* next = current();
    // A nested value sits exactly one step deeper. A list at the key's own indentation is refused,
    // as is a jump of two steps.
    if (next == nullptr || next->indentation != indentation + 2) {
      fail(number, key + " needs an indented value.");
    }
    entries.push_back({key, parseBlock(indentation + 2, depth + 1)});
  }
  return StrictYAMLNode::mapping(std::move(entries), nodeLine);
}

StrictYAMLNode StrictYAMLParser::parseSequence(std::int64_t indentation, int depth) {
  std::vector<StrictYAMLNode> items;
  const std::int64_t nodeLine = current()->number;
  while (const Line* line = current()) {
    if (line->indentation != indentation || !line->content.starts_with("-")) break;
    std::string itemText;
    if (line->content == "-") {
      itemText.clear();
    } else if (line->content.starts_with("- ")) {
      // Exactly two characters are removed, so an item written with two spaces after the dash
      // keeps one of them. Content is already trimmed, so only a bare "-" gives an empty item
      // text.
      itemText = line->content.substr(2);
    } else {
      break;
    }
    const std::int64_t dashLine = line->number;
    ++index_;

    if (itemText.empty()) {
      const Line* next = current();
      if (next == nullptr || next->indentation != indentation + 2) {
        fail(dashLine, "List item needs an indented value.");
      }
      items.push_back(parseBlock(indentation + 2, depth + 1));
      continue;
    }
    // Any colon outside quotes makes the item a mapping, even without a space: "- start:dev"
    // becomes start with value dev. Quoting the whole item keeps it a scalar.
    if (!splitKeyValue(itemText)) {
      items.push_back(scalar(itemText, dashLine, depth));
      continue;
    }
    auto [key, value] = keyValue(itemText, dashLine);
    std::vector<StrictYAMLEntry> first;
    if (!value.empty()) {
      first.push_back({key, scalar(value, dashLine, depth)});
    } else {
      const Line* next = current();
      // The key stands two columns right of its dash, so its nested value needs two more. With the
      // dash at 2, the key is at 4 and the value at 6.
      if (next == nullptr || next->indentation != indentation + 4) {
        fail(dashLine, key + " needs an indented value.");
      }
      first.push_back({key, parseBlock(indentation + 4, depth + 1)});
    }
    // Read again because a nested block may have moved `index_`. A line aligned with the first key
    // continues this item's mapping.
    const Line* next = current();
    if (next != nullptr && next->indentation == indentation + 2) {
      items.push_back(parseMapping(indentation + 2, std::move(first), dashLine, depth + 1));
    } else {
      items.push_back(StrictYAMLNode::mapping(std::move(first), dashLine));
    }
  }
  return StrictYAMLNode::sequence(std::move(items), nodeLine);
}

StrictYAMLNode StrictYAMLParser::scalar(std::string_view text, std::int64_t line, int depth) const {
  // Inline lists recurse through this method, so their brackets add to the depth of the
  // surrounding blocks.
  if (depth > kMaximumDepth) fail(line, std::string(kTooDeep));
  if (text.starts_with("[")) {
    if (!text.ends_with("]") || text.size() < 2) fail(line, "Inline list is missing ].");
    const std::string_view inner = trimSpaces(text.substr(1, text.size() - 2));
    std::vector<StrictYAMLNode> items;
    if (!inner.empty()) {
      for (const std::string& item : splitInline(inner, line)) {
        items.push_back(scalar(item, line, depth + 1));
      }
    }
    return StrictYAMLNode::sequence(std::move(items), line);
  }
  if (text.starts_with("\"") || text.starts_with("'")) {
    // The size test catches a lone quote mark, whose first and last characters are the same one.
    if (text.size() < 2 || text.back() != text.front()) fail(line, "Unterminated quoted value.");
    if (text.front() == '"') {
      corvel::Json decoded;
      try {
        // The JSON parser decodes the escapes and demands a single value, so "x" "y" is refused
        // although it begins and ends with a quote mark.
        decoded = corvel::Json::parse(text);
      } catch (const corvel::Json::exception&) {
        fail(line, "Invalid double-quoted value.");
      }
      if (!decoded.is_string()) fail(line, "Invalid double-quoted value.");
      return StrictYAMLNode::scalar(decoded.get<std::string>(), line);
    }
    std::string inner(text.substr(1, text.size() - 2));
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      out += inner[i];
      // The first mark of a doubled pair is already copied and the second is skipped: it''s
      // becomes it's.
      if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
    }
    return StrictYAMLNode::scalar(std::move(out), line);
  }
  // "|", ">" and "{}" are refused only as the entire value, while "&" and "*" are refused anywhere
  // in it. Quoted values have returned by now and may hold them all.
  if (text == "|" || text == ">" || text == "{}" || text.find('&') != std::string_view::npos ||
      text.find('*') != std::string_view::npos) {
    fail(line, "Unsupported YAML syntax.");
  }
  return StrictYAMLNode::scalar(std::string(text), line);
}

// Expects non-empty text without the outer brackets. Only quotes shield a comma; brackets inside
// the text do not.
std::vector<std::string> StrictYAMLParser::splitInline(std::string_view text,
                                                       std::int64_t line) const {
  std::vector<std::string> items;
  std::size_t itemStart = 0;
  const bool openAtEnd = scanQuotes(text, [&](std::size_t index, bool outside) {
    if (outside && text[index] == ',') {
      const std::string_view item = trimSpaces(text.substr(itemStart, index - itemStart));
      if (item.empty()) fail(line, "Inline list contains an empty item.");
      items.emplace_back(item);
      itemStart = index + 1;
    }
    return true;
  });
  // The last item has no comma after it, so it is taken here. Being empty means a trailing comma,
  // as in "x, y,".
  const std::string_view last = trimSpaces(text.substr(itemStart));
  if (openAtEnd || last.empty()) fail(line, "Invalid inline list.");
  items.emplace_back(last);
  return items;
}

std::string StrictYAMLParser::stripComment(std::string_view text) {
  std::optional<std::size_t> commentAt;
  scanQuotes(text, [&](std::size_t index, bool outside) {
    // Without a space before it, "#" belongs to the value: "web#1" stays whole.
    if (outside && text[index] == '#' && (index == 0 || text[index - 1] == ' ')) {
      commentAt = index;
      return false;
    }
    return true;
  });
  return std::string(commentAt ? text.substr(0, *commentAt) : text);
}

std::optional<std::pair<std::string, std::string>> StrictYAMLParser::splitKeyValue(
    std::string_view text) {
  std::optional<std::size_t> colonAt;
  scanQuotes(text, [&](std::size_t index, bool outside) {
    if (outside && text[index] == ':') {
      colonAt = index;
      return false;
    }
    return true;
  });
  if (!colonAt) return std::nullopt;
  return std::pair{std::string(text.substr(0, *colonAt)), std::string(text.substr(*colonAt + 1))};
}

std::pair<std::string, std::string> StrictYAMLParser::keyValue(std::string_view text,
                                                               std::int64_t line) {
  auto split = splitKeyValue(text);
  if (!split) fail(line, "Expected key: value.");
  // The view points into `split`; the return statement copies it before `split` is destroyed.
  const std::string_view key = trimSpaceAndTab(split->first);
  // Quotes around a key are not removed: they stay part of its name.
  if (key.empty() || key.find(' ') != std::string_view::npos) fail(line, "Invalid mapping key.");
  return {std::string(key), std::string(trimSpaceAndTab(split->second))};
}

// Text readers

std::optional<double> parseCLocaleDouble(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char first = text.front();
  // strtod skips leading white space by itself, so it has to be refused beforehand.
  if (first == ' ' || first == '\t' || first == '\n' || first == '\v' || first == '\f' ||
      first == '\r') {
    return std::nullopt;
  }
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // Created once and kept for the life of the process. It makes "." the decimal point whatever
  // locale the program has set.
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // strtod needs a terminating zero, which a string view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double value = ::strtod_l(copy.c_str(), &end, cLocale);
  // Stopping early means trailing text, as in "1 ", or no number at all.
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  // strtod accepts "inf" and "nan" and turns overflow into infinity; all three are refused.
  // Hexadecimal passes: "0x10" reads as 16.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Runs after one sign has been removed, so a second sign, as in "+-5", is refused here.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with the sign so that the most negative value fits.
  const std::string signedText = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, error] =
      std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  // Out-of-range digits end here: 9223372036854775808 is refused, while the same digits with a
  // minus sign fit.
  if (error != std::errc{} || end != signedText.data() + signedText.size()) return std::nullopt;
  return value;
}

}  // namespace tavrin
