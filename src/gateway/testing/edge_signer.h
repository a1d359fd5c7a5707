// Test fixture: the edge's side of signing. Ed25519 keys, and envelopes, route bindings and
// WebSocket opens signed the way the edge signs them. Never part of the gateway program.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/protocol/messages.h"
#include "gateway/protocol/signatures.h"

namespace corvellink::testing {

class Ed25519Signer {
 public:
  explicit Ed25519Signer(const std::array<std::uint8_t, 32>& seed);
  static Ed25519Signer generate();

  const Ed25519PublicKey& publicKey() const { return publicKey_; }
  std::string publicKeyBase64() const;
  /// The 64-byte signature in standard base64.
  std::string signBase64(std::string_view message) const;

 private:
  std::array<std::uint8_t, 32> seed_;
  Ed25519PublicKey publicKey_{};
};

/// What one application's route looks like to the edge.
struct TestRoute {
  std::string appId = "app-one";
  std::string capsuleId = "cap-one";
  std::uint64_t generation = 1;
  std::string hostname = "one.apps.example.test";
  std::string deviceId = "device-1";
  std::int64_t expiresInSeconds = 3600;
  std::vector<std::string> allowedMethods = {"GET",   "HEAD",   "POST",   "PUT",
                                             "PATCH", "DELETE", "OPTIONS"};
  std::uint64_t maxBodyBytes = 10485760;
};

/// Signs like the edge: one request key and one route key.
class TestEdgeSigner {
 public:
  TestEdgeSigner();

  std::string requestKeyId = "edge-request-1";
  std::string routeKeyId = "route-1";
  Ed25519Signer requestKey;
  Ed25519Signer routeKey;

  /// "--edge-request-public-key" and "--route-binding-public-key" values.
  std::string requestKeyOption() const;
  std::string routeKeyOption() const;

  CorvelLinkRouteBinding route(const TestRoute& route, std::int64_t now) const;
  CorvelLinkPolicy policy(const TestRoute& route, std::int64_t now) const;
  /// A fully signed envelope; `requestId` empty picks a fresh one.
  CorvelLinkRequestEnvelope request(const TestRoute& route, std::string method,
                                    std::string pathAndQuery, std::string body = {},
                                    std::vector<CorvelLinkHeader> headers = {},
                                    std::string requestId = {}) const;
  /// Signs (again) after a test changed fields.
  void signRoute(CorvelLinkRouteBinding& route) const;
  void signRequest(CorvelLinkRequestEnvelope& envelope) const;
  CorvelLinkWebSocketOpen webSocketOpen(const TestRoute& route, std::string pathAndQuery,
                                        std::vector<CorvelLinkHeader> headers = {},
                                        std::vector<std::string> subprotocols = {},
                                        std::string streamId = {}) const;
  void signOpen(CorvelLinkWebSocketOpen& open) const;
};

std::string freshIdentifier(std::string_view prefix);
std::string rfc3339(std::int64_t unixSeconds);

}  // namespace corvellink::testing
