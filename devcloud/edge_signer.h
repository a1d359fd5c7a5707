// The edge's signatures: every route binding with the route key, every request and WebSocket
// open with the edge-request key, each the oldest key of its kind that the keyset still lists.
// Route signatures are kept by their signed bytes, so a route is signed once per version.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "devcloud/edge_protocol.h"
#include "devcloud/keyset.h"

namespace corvel::devcloud {

class EdgeSigner {
 public:
  explicit EdgeSigner(Keyset& keyset) : keyset_(keyset) {}

  /// Fills the route's signature fields. A route that cannot be signed keeps an empty
  /// signature, which the gateway refuses.
  void signRoute(EdgeRoute& route);
  /// Signs the request as it stands (its route signed first).
  void signRequest(EdgeRequest& request);
  /// Signs the open over its embedded request's signature (sign the request first).
  void signOpen(EdgeWebSocketOpen& open);

 private:
  void refresh();

  Keyset& keyset_;
  std::uint64_t keysetVersion_ = 0;
  std::optional<SigningKey> routeKey_;
  std::optional<SigningKey> requestKey_;
  std::map<std::string, std::string, std::less<>> routeSignatures_;
};

}  // namespace corvel::devcloud
