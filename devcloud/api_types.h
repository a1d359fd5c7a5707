// What a route handler sees and answers: the request as it arrived, and either a JSON response
// or an ApiError, which the server writes as the error body every client understands:
// {"detail":{"code":"<snake_case>","message":"<sentence>", ...}}.
#pragma once

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/foundation/json.h"

namespace corvel::devcloud {

struct ApiRequest {
  std::string method;
  std::string target;                                        // as received: path and query
  std::string path;                                          // without the query, not decoded
  std::string query;                                         // without "?", not decoded
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string peer;  // "address:port"

  // Filled by the router.
  std::string routeTemplate;
  std::map<std::string, std::string, std::less<>> pathParameters;  // percent-decoded

  /// The value of a header (names compared without case); several are joined with ", ".
  std::optional<std::string> header(std::string_view name) const;
  /// The first value of a query parameter, percent-decoded ("+" reads as a space).
  std::optional<std::string> queryParameter(std::string_view name) const;
  const std::string& pathParameter(std::string_view name) const;
};

struct ApiResponse {
  int status = 200;
  Json body = Json::object();
  /// Bytes sent instead of `body` (fault injection only: empty or oversized answers).
  std::optional<std::string> rawBody = std::nullopt;
  /// A Location header (fault injection only: a redirect that clients must not follow).
  std::optional<std::string> location = std::nullopt;
};

/// A refusal that reaches the client as a status and an error body. `extra` holds further
/// members of "detail" (resource, plan, used, limit, action).
class ApiError : public std::exception {
 public:
  ApiError(int status, std::string code, std::string message, Json extra = Json::object());

  const char* what() const noexcept override { return message_.c_str(); }
  int status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  /// {"detail":{"code":…,"message":…, extra…}}
  Json body() const;

  static ApiError badRequest(std::string message);                      // 400 invalid_json
  static ApiError invalid(std::string message);                         // 422 invalid_request
  static ApiError unauthorized(std::string code, std::string message);  // 401
  static ApiError forbidden(std::string message);                       // 403 forbidden
  static ApiError notFound(std::string code, std::string message);      // 404
  static ApiError conflict(std::string code, std::string message);      // 409

 private:
  int status_;
  std::string code_;
  std::string message_;
  Json extra_;
};

/// Decodes %XX escapes; "+" stays unless `plusIsSpace`. Absent for a malformed escape.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

}  // namespace corvel::devcloud
