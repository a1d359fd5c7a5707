/*
 * Stores routes as lists of literal and parameter segments and finds the handler for a method and
 * path. Templates and request paths are split by the same function, so their segments line up by
 * position, and a match scans the whole table for the best fit. The handler pointer it returns
 * refers into that table, so adding a route afterwards can invalidate it.
 */
#include "devcloud/router.h"

#include <algorithm>
#include <stdexcept>

namespace corvel::devcloud {

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // "/a/b" gives "a" and "b", while "/a/" gives "a" and an empty segment, so a trailing slash
  // makes a different path.
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

void Router::add(std::string method, std::string pathTemplate, RouteHandler handler) {
  Route route{std::move(method), pathTemplate, {}, std::move(handler)};
  for (auto part : splitPath(pathTemplate)) {
    if (part.size() > 2 && part.front() == '{' && part.back() == '}') {
      route.segments.push_back({std::string(part.substr(1, part.size() - 2)), true});
    } else {
      route.segments.push_back({std::string(part), false});
    }
  }
  routes_.push_back(std::move(route));
}

RouteMatch Router::match(std::string_view method, std::string_view path) const {
  std::vector<std::string> segments;
  // Decoding after the split keeps an escaped slash (%2F) inside its segment.
  for (auto part : splitPath(path)) {
    auto decoded = percentDecode(part, /*plusIsSpace=*/false);
    if (!decoded)
      throw ApiError(400, "malformed_request", "The request path has a malformed escape.");
    segments.push_back(std::move(*decoded));
  }

  RouteMatch best;
  std::vector<bool> bestShape;  // literal flags of the best match so far
  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    std::vector<bool> shape;
    bool matches = true;
    for (std::size_t i = 0; i < segments.size() && matches; ++i) {
      const auto& segment = route.segments[i];
      if (segment.parameter) {
        matches = !segments[i].empty();
        shape.push_back(false);
      } else {
        matches = segment.text == segments[i];
        shape.push_back(true);
      }
    }
    if (!matches) continue;
    // Set before the method check, so a path known only under other methods is still reported as
    // known.
    best.pathKnown = true;
    if (route.method != method) continue;
    // True sorts above false, so {true, true} replaces {true, false}; with equal shapes the route
    // added first stays.
    if (best.handler && !std::lexicographical_compare(bestShape.begin(), bestShape.end(),
                                                      shape.begin(), shape.end())) {
      continue;
    }
    best.handler = &route.handler;
    best.routeTemplate = route.pathTemplate;
    best.parameters.clear();
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (route.segments[i].parameter) best.parameters[route.segments[i].text] = segments[i];
    }
    bestShape = std::move(shape);
  }
  return best;
}

std::vector<std::string> Router::templates() const {
  std::vector<std::string> out;
  for (const auto& route : routes_) out.push_back(route.method + " " + route.pathTemplate);
  return out;
}

}  // namespace corvel::devcloud
