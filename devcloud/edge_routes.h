// What the edge routes by: a visitor's host name leads to a route binding that the publication
// routes keep (active, with a runtime instance, a capsule, a generation and an unexpired
// expiry), or to a static route a test put in with a hook. The answer says whether the route
// is servable and, when it is, the route and policy that go into the signed envelope.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "devcloud/clock.h"
#include "devcloud/edge_protocol.h"
#include "devcloud/store.h"

namespace corvel::devcloud {

enum class RouteState {
  routable,      // an active, unexpired route of a device that may host
  unknown,       // no such host name, or paused, unpublished, expired
  deviceParked,  // the device was taken offline (or revoked)
};

struct ResolvedRoute {
  RouteState state = RouteState::unknown;
  EdgeRoute route;  // unsigned
  EdgePolicy policy;
};

class EdgeRouteTable {
 public:
  explicit EdgeRouteTable(Store& store) : store_(store) {}

  /// The route of `hostname` (lower case, no port) at `now`. Static routes come first.
  ResolvedRoute resolve(std::string_view hostname, Seconds now);

  /// Test hooks: a route given whole, served while its device has a tunnel.
  Json addStatic(const Json& body, Seconds now);
  void clearStatic() { static_.clear(); }
  Json listStatic() const;

 private:
  bool deviceMayHost(std::string_view deviceId);

  Store& store_;
  struct StaticRoute {
    EdgeRoute route;
    EdgePolicy policy;
  };
  std::map<std::string, StaticRoute, std::less<>> static_;  // by host name
};

/// The host name a visitor asked for: the Host header lower-cased, without port or final dot.
/// Absent when the header is not a host name.
std::optional<std::string> visitorHostname(std::string_view hostHeader);

}  // namespace corvel::devcloud
