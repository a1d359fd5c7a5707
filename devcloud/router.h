// The route table of the backend: a method and a path template per handler. Templates are
// "/"-separated segments, each literal or a parameter "{name}". A request path is split into
// segments that are percent-decoded one by one; where several templates match, literal
// segments win over parameters, left to right ("devices/enroll-intent" before
// "devices/{device_id}").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devcloud/api_types.h"

namespace corvel::devcloud {

class RequestContext;
using RouteHandler = std::function<ApiResponse(RequestContext&)>;

struct RouteMatch {
  const RouteHandler* handler = nullptr;  // null when no template with this method matched
  std::string routeTemplate;
  std::map<std::string, std::string, std::less<>> parameters;
  bool pathKnown = false;  // some template matched the path, perhaps with another method
};

class Router {
 public:
  /// `pathTemplate` starts with "/", e.g. "/api/v1/personal-cloud/apps/{app_id}/address".
  void add(std::string method, std::string pathTemplate, RouteHandler handler);

  /// Throws ApiError 400 for a path whose escapes are malformed.
  RouteMatch match(std::string_view method, std::string_view path) const;

  /// Every template that names `method` (tests list routes with it).
  std::vector<std::string> templates() const;

 private:
  struct Segment {
    std::string text;
    bool parameter = false;
  };
  struct Route {
    std::string method;
    std::string pathTemplate;
    std::vector<Segment> segments;
    RouteHandler handler;
  };
  std::vector<Route> routes_;
};

/// Splits a path template or request path at "/" (ignoring the leading one).
std::vector<std::string_view> splitPath(std::string_view path);

}  // namespace corvel::devcloud
