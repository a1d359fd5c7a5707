/*
 * Builds the text of a request path and joins it to a base URL. Fixed text and identifiers are
 * both appended to text_, which gains a "/" only when something is already there;
 * appendRequestPath then supplies the one slash between base and path.
 */
#include "platform/http/request_path.h"

#include "shared/agent/identifier_rules.h"

namespace corvel::http {

UnsafePathSegment::UnsafePathSegment()
    : CorvelError("An identifier cannot be sent as one segment of a request path.") {}

std::string percentEncodePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    // A plain char may be signed: a byte from 0x80 up would then shift to a negative index into
    // kHex.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // ":" is 0x3A: the shift gives 3 and the mask A, so "a:b" becomes "a%3Ab".
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

RequestPath& RequestPath::literal(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return *this;
  if (!text_.empty()) text_.push_back('/');
  text_.append(text);
  return *this;
}

RequestPath& RequestPath::identifier(std::string_view value) {
  // Checked before text_ changes, so a refused identifier leaves the path as it was.
  if (!RuntimeIdentifierPolicy::isSafeIdentifier(value)) throw UnsafePathSegment();
  if (!text_.empty()) text_.push_back('/');
  text_.append(percentEncodePathSegment(value));
  return *this;
}

std::string appendRequestPath(std::string_view base, const RequestPath& path) {
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Base "x/api//" with path "a/b" gives "x/api/a/b"; an empty path leaves "x/api/".
  url.push_back('/');
  url.append(path.text());
  return url;
}

}  // namespace corvel::http
