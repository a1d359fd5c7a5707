#include "shared/foundation/canonical_json.h"

#include <charconv>
#include <cmath>

#include "shared/foundation/encoding.h"

namespace corvel {
namespace {

void writeString(std::string& out, const std::string& text) {
  if (!isValidUtf8(text)) throw CanonicalJsonError("Tavrin could not hash text that is not UTF-8.");
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plainFrom = 0;  // the run of bytes that need no escape, appended at once
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char c = text[index];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, plainFrom, index - plainFrom);
    plainFrom = index + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
  }
  out.append(text, plainFrom, text.size() - plainFrom);
  out += '"';
}

// The recursion is bounded by the same depth as every document read from outside.
[[noreturn]] void throwTooDeep() {
  throw CanonicalJsonError("Tavrin could not hash a value that is nested too deeply.");
}

void writeDouble(std::string& out, double number) {
  if (!std::isfinite(number)) {
    throw CanonicalJsonError("Tavrin could not hash a number that is not finite.");
  }
  // Integral values within the exactly representable range read as integers.
  if (std::trunc(number) == number && std::fabs(number) < 9007199254740992.0) {
    out += std::to_string(static_cast<std::int64_t>(number));
    return;
  }
  char buffer[32];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
  if (error != std::errc()) throw CanonicalJsonError("Tavrin could not hash a number.");
  out.append(buffer, end);
}

void write(std::string& out, const Json& value, std::size_t depth) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      writeDouble(out, value.get<double>());
      break;
    case Json::value_t::string:
      writeString(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      if (depth >= kMaxJsonDepth) throwTooDeep();
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write(out, element, depth + 1);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (depth >= kMaxJsonDepth) throwTooDeep();
      // nlohmann's object is a std::map: iteration is already in byte order of the keys.
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out += ',';
        first = false;
        writeString(out, key);
        out += ':';
        write(out, element, depth + 1);
      }
      out += '}';
      break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      throw CanonicalJsonError("Tavrin could not hash a value that has no JSON form.");
  }
}

}  // namespace

std::string canonicalJson(const Json& value) {
  std::string out;
  write(out, value, 0);
  return out;
}

}  // namespace corvel
