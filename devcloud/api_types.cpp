/*
 * Gives handlers lookups over a received request and the error type they refuse with. Query
 * parameters are decoded anew at each lookup, from the raw query string, through percentDecode().
 * An ApiError carries its status, code and message until body() turns it into the JSON answer; the
 * named constructors fix the status for each kind of refusal.
 */
#include "devcloud/api_types.h"

#include <algorithm>
#include <cctype>

namespace corvel::devcloud {
namespace {

// The size test comes first because std::equal reads as many characters from `b` as `a` has. The
// casts matter: std::tolower is undefined for negative char values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A header sent more than once is joined in order: "a" and "b" give "a, b".
std::optional<std::string> ApiRequest::header(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto& [key, value] : headers) {
    if (!equalsIgnoringCase(key, name)) continue;
    if (out) {
      *out += ", ";
      *out += value;
    } else {
      out = value;
    }
  }
  return out;
}

// The first match wins, and the query is split before decoding, so an encoded "%26" stays inside
// its value. For "a=1&b=x+y", `b` gives "x y". A name without '=' gives an empty string, an absent
// one nullopt.
std::optional<std::string> ApiRequest::queryParameter(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), /*plusIsSpace=*/true);
    // A name that cannot be decoded is skipped as no match; a malformed value of the wanted name
    // is a 400.
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return std::string();
    auto value = percentDecode(pair.substr(eq + 1), /*plusIsSpace=*/true);
    if (!value) {
      throw ApiError(400, "malformed_request", "The query parameter " + *key + " is malformed.");
    }
    return value;
  }
  return std::nullopt;
}

const std::string& ApiRequest::pathParameter(std::string_view name) const {
  auto it = pathParameters.find(name);
  // The router fills every parameter its template names before a handler runs.
  if (it == pathParameters.end()) throw std::logic_error("no path parameter " + std::string(name));
  return it->second;
}

ApiError::ApiError(int status, std::string code, std::string message, Json extra)
    : status_(status),
      code_(std::move(code)),
      message_(std::move(message)),
      extra_(std::move(extra)) {}

Json ApiError::body() const {
  Json detail = extra_.is_object() ? extra_ : Json::object();
  // Written after the extra fields, so an extra "code" or "message" cannot replace these.
  detail["code"] = code_;
  detail["message"] = message_;
  return Json{{"detail", std::move(detail)}};
}

ApiError ApiError::badRequest(std::string message) {
  return ApiError(400, "invalid_json", std::move(message));
}
ApiError ApiError::invalid(std::string message) {
  return ApiError(422, "invalid_request", std::move(message));
}
ApiError ApiError::unauthorized(std::string code, std::string message) {
  return ApiError(401, std::move(code), std::move(message));
}
ApiError ApiError::forbidden(std::string message) {
  return ApiError(403, "forbidden", std::move(message));
}
ApiError ApiError::notFound(std::string code, std::string message) {
  return ApiError(404, std::move(code), std::move(message));
}
ApiError ApiError::conflict(std::string code, std::string message) {
  return ApiError(409, std::move(code), std::move(message));
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must exist: "%4" fails as 0 + 2 >= 2, while "%41" passes and gives 4 * 16 + 1
      // = 65, 'A'.
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace corvel::devcloud
