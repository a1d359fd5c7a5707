// What one request carries through its handler: the request, the instant it is served at
// (one reading of devcloud's clock per request), and its body read once as a JSON object.
#pragma once

#include <optional>

#include "devcloud/api_types.h"
#include "devcloud/clock.h"
#include "devcloud/request_reader.h"

namespace corvel::devcloud {

class RequestContext {
 public:
  RequestContext(const ApiRequest& request, Seconds now) : request_(request), now_(now) {}
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  const ApiRequest& request() const { return request_; }
  Seconds now() const { return now_; }
  /// The body as a JSON object; throws ApiError 400 or 422.
  const BodyReader& body() {
    if (!reader_) {
      json_ = parseRequestJson(request_.body);
      reader_.emplace(*json_);
    }
    return *reader_;
  }

 private:
  const ApiRequest& request_;
  Seconds now_;
  std::optional<Json> json_;
  std::optional<BodyReader> reader_;
};

inline ApiResponse jsonResponse(Json body, int status = 200) {
  return ApiResponse{status, std::move(body), std::nullopt};
}

/// An error answer that keeps what the handler wrote: a thrown ApiError rolls the request's
/// transaction back, a returned one commits it (a challenge or code spent by a wrong answer).
inline ApiResponse committedError(const ApiError& error) {
  return ApiResponse{error.status(), error.body(), std::nullopt};
}

}  // namespace corvel::devcloud
