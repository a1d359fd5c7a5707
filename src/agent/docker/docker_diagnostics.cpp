/*
 * Turns raw output bytes into text for display, with known secrets replaced by a marker. Both
 * redacting functions first decode to valid UTF-8, which the pattern matching relies on, and then
 * replace literal values from the longest to the shortest. Diagnostic output is cut to its last
 * bytes and also run through two patterns, and its secrets come from the caller; task output is
 * kept whole, and its secrets are drawn from an environment document. The digest helper at the end
 * stands apart from this.
 */
#include "agent/docker/docker_diagnostics.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "shared/foundation/encoding.h"
#include "shared/foundation/url.h"

namespace tavrin {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Bounds the work of one pattern on hostile output. Text a pattern could not be run over is
// withheld whole rather than shown unfiltered.
constexpr std::uint32_t kMatchLimit = 1'000'000;

// Owns both handles and frees them once, so it must not be copied; compile hands it out in a
// unique_ptr. PCRE2 accepts a null handle when freeing, which covers a failed compile.
struct CompiledPattern {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~CompiledPattern() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

std::unique_ptr<CompiledPattern> compile(std::string_view pattern) {
  auto compiled = std::make_unique<CompiledPattern>();
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  // UCP gives \s and \b their Unicode meaning, as the patterns were written for.
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_UTF | PCRE2_UCP, &errorCode, &errorOffset, nullptr);
  if (compiled->code == nullptr) throw std::logic_error("invalid redaction pattern");
  compiled->context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(compiled->context, kMatchLimit);
  return compiled;
}

// The first try has room for the text plus 256 bytes. If that is too little, the overflow option
// makes PCRE2 put the size needed in length, and the second try uses a buffer of that size. Other
// errors, such as reaching the match limit, give the marker in place of the whole text. The UTF
// check is off, so text must already be valid UTF-8.
std::string substituteAll(const CompiledPattern& pattern, const std::string& text,
                          std::string_view replacement) {
  std::string output(text.size() + 256, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = output.size();
    const int result = pcre2_substitute(
        pattern.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK, nullptr,
        pattern.context, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
        reinterpret_cast<PCRE2_UCHAR*>(output.data()), &length);
    if (result >= 0) {
      output.resize(length);
      return output;
    }
    if (result != PCRE2_ERROR_NOMEMORY) return std::string(kRedactedText);
    output.assign(length, '\0');
  }
  return std::string(kRedactedText);
}

const CompiledPattern& postgresPasswordPattern() {
  static const auto pattern = compile(R"((?i)(postgres(?:ql)?://[^\s:@/]+:)[^\s@/]+@)");
  return *pattern;
}

const CompiledPattern& bearerTokenPattern() {
  static const auto pattern = compile(R"((?i)\b(bearer\s+)[A-Za-z0-9._~+/-]+=*)");
  return *pattern;
}

// Builds a new string, so an inserted marker is not searched again for the same needle. An empty
// needle would match without advancing position, hence the early return.
void replaceLiteral(std::string& text, std::string_view needle) {
  if (needle.empty()) return;
  std::string output;
  std::size_t position = 0;
  for (std::size_t found; (found = text.find(needle, position)) != std::string::npos;
       position = found + needle.size()) {
    output.append(text, position, found - position);
    output.append(kRedactedText);
  }
  // A match moves position past a needle that is not empty, so zero means none was found and text
  // can stay as it is.
  if (position == 0) return;
  output.append(text, position);
  text = std::move(output);
}

std::size_t codePointCount(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Absent when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string output;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      output.push_back(text[i]);
      continue;
    }
    // A text ending in %4 lacks the second digit and is refused, while %41 just fits and gives A.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    output.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  if (!corvel::isValidUtf8(output)) return std::nullopt;
  return output;
}

// The characters a URL password may hold unescaped.
std::string percentEncodedPassword(std::string_view text) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=";
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string output;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x80 && std::isalnum(byte)) || kAllowed.find(c) != std::string_view::npos) {
      output.push_back(c);
    } else {
      output.push_back('%');
      output.push_back(kDigits[byte >> 4]);
      output.push_back(kDigits[byte & 0x0F]);
    }
  }
  return output;
}

}  // namespace

std::string decodeUtf8Replacing(std::span<const std::uint8_t> bytes) {
  std::string output;
  output.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      output.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint8_t secondLow = 0x80, secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // The second byte is narrowed after four leads: E0 and F0 would otherwise admit overlong
      // forms, ED surrogates, and F4 values above U+10FFFF.
      if (lead == 0xE0) secondLow = 0xA0;
      if (lead == 0xED) secondHigh = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) secondLow = 0x90;
      if (lead == 0xF4) secondHigh = 0x8F;
    }
    if (length == 0) {
      output.append(kReplacementCharacter);
      ++i;
      continue;
    }
    // Consume the longest valid prefix; a broken sequence becomes one replacement character.
    std::size_t consumed = 1;
    while (consumed < length && i + consumed < bytes.size()) {
      const std::uint8_t next = bytes[i + consumed];
      const std::uint8_t low = consumed == 1 ? secondLow : 0x80;
      const std::uint8_t high = consumed == 1 ? secondHigh : 0xBF;
      if (next < low || next > high) break;
      ++consumed;
    }
    // For the bytes E2 82 41, consumed stops at 2: one replacement character is written, and 41 is
    // read next as A.
    if (consumed == length) {
      output.append(reinterpret_cast<const char*>(bytes.data() + i), length);
    } else {
      output.append(kReplacementCharacter);
    }
    i += consumed;
  }
  return output;
}

std::string safeDiagnosticOutput(std::span<const std::uint8_t> output, std::size_t limit,
                                 const std::vector<std::vector<std::uint8_t>>& secretValues) {
  // Keeps the end of the output: with a limit of 4, ten bytes give the last four. The limit counts
  // input bytes, so the returned text can be longer once markers and replacement characters are
  // in.
  const auto tail = output.size() > limit ? output.subspan(output.size() - limit) : output;
  std::string text = decodeUtf8Replacing(tail);
  text = substituteAll(postgresPasswordPattern(), text, "$1[REDACTED]@");
  text = substituteAll(bearerTokenPattern(), text, "$1[REDACTED]");

  // Views over the caller's bytes: no copy of a secret is left behind in freed memory.
  std::vector<std::string_view> secrets;
  for (const auto& value : secretValues) {
    const std::string_view secret(reinterpret_cast<const char*>(value.data()), value.size());
    if (!secret.empty() && corvel::isValidUtf8(secret)) secrets.push_back(secret);
  }
  // Longer values go first: with abc and abcdef both secret, replacing abc first would leave def
  // readable.
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) replaceLiteral(text, secret);
  return text;
}

// Each environment line with text after its first equals sign yields a value to hide. If the value
// parses as a URL, its password is hidden too, as given, percent-encoded and decoded, since the
// output may show another form: p@ss can appear as p%40ss.
std::string redactedRuntimeTaskOutput(std::span<const std::uint8_t> output,
                                      std::span<const std::uint8_t> environment) {
  std::string text = decodeUtf8Replacing(output);
  const std::string document = decodeUtf8Replacing(environment);

  std::set<std::string> values;
  std::size_t start = 0;
  // A last line without a newline still counts; start then becomes the size plus one, which ends
  // the loop.
  while (start <= document.size()) {
    std::size_t end = document.find('\n', start);
    if (end == std::string::npos) end = document.size();
    const std::string_view line(document.data() + start, end - start);
    start = end + 1;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals + 1 == line.size()) continue;
    const std::string value(line.substr(equals + 1));
    values.insert(value);
    const auto url = corvel::parseUrl(value);
    if (!url || !url->password || url->password->empty()) continue;
    const std::string& password = *url->password;
    values.insert(password);
    if (auto encoded = percentEncodedPassword(password); !encoded.empty()) values.insert(encoded);
    // A password that cannot be decoded falls back to itself, which the set already holds.
    values.insert(percentDecoded(password).value_or(password));
  }

  std::vector<std::string> ordered(values.begin(), values.end());
  std::stable_sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) {
    return codePointCount(a) > codePointCount(b);
  });
  for (const auto& value : ordered) replaceLiteral(text, value);
  return text;
}

// Gives 64 lower-case hex digits, for empty data too.
std::string sha256(std::span<const std::uint8_t> data) {
  const auto hash = corvel::sha256(data);
  return corvel::hexLower(hash);
}

}  // namespace tavrin
