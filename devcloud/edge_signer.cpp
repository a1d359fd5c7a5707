/*
 * Signs routes, requests and WebSocket opens, reloading its keys whenever the keyset's version
 * changes. The order of calls matters: a request's signed text contains its route's signature, and
 * an open's contains its request's.
 */
#include "devcloud/edge_signer.h"

namespace corvel::devcloud {
namespace {

constexpr std::size_t kMaxCachedRouteSignatures = 4096;

}  // namespace

void EdgeSigner::refresh() {
  std::uint64_t version = keyset_.currentVersion();
  if (version == keysetVersion_ && routeKey_ && requestKey_) return;
  routeKey_ = keyset_.edgeSigningKey("corvellink_route");
  requestKey_ = keyset_.edgeSigningKey("corvellink_edge_request");
  keysetVersion_ = version;
  // The signed bytes do not name the key, so a signature kept from the old key would otherwise be
  // found and sent under the new key's id.
  routeSignatures_.clear();
}

void EdgeSigner::signRoute(EdgeRoute& route) {
  refresh();
  route.signatureAlgorithm = "ed25519";
  route.signatureKeyId = routeKey_->keyId;
  auto bytes = routeBindingSigningBytes(route);
  if (!bytes) {
    route.signature.clear();
    return;
  }
  if (auto cached = routeSignatures_.find(*bytes); cached != routeSignatures_.end()) {
    route.signature = cached->second;
    return;
  }
  route.signature = ed25519SignatureText(routeKey_->keyId, routeKey_->key.sign(*bytes));
  // A full cache is emptied whole; later routes are simply signed again.
  if (routeSignatures_.size() >= kMaxCachedRouteSignatures) routeSignatures_.clear();
  routeSignatures_.emplace(std::move(*bytes), route.signature);
}

void EdgeSigner::signRequest(EdgeRequest& request) {
  refresh();
  request.signature = ed25519SignatureText(
      requestKey_->keyId, requestKey_->key.sign(requestSigningPayload(request)));
}

void EdgeSigner::signOpen(EdgeWebSocketOpen& open) {
  refresh();
  open.signature = ed25519SignatureText(requestKey_->keyId,
                                        requestKey_->key.sign(webSocketOpenSigningBytes(open)));
}

}  // namespace corvel::devcloud
