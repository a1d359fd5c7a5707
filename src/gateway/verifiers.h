// The keys that verify what the edge signs, and the process-wide replay guard.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "gateway/protocol/signatures.h"
#include "shared/foundation/secret_bytes.h"

namespace corvellink {

class RequestVerifier {
 public:
  void setLegacySecret(corvel::SecretBytes secret) { legacySecret_ = std::move(secret); }
  void insertKey(std::string keyId, const Ed25519PublicKey& key) { keys_[std::move(keyId)] = key; }
  bool hasLegacySecret() const { return legacySecret_.has_value(); }
  const std::map<std::string, Ed25519PublicKey>& keys() const { return keys_; }
  const Ed25519PublicKey* key(const std::string& keyId) const;

  /// The HMAC form only when allowed and a legacy secret is set; else the named Ed25519 key.
  bool verify(const CorvelLinkRequestEnvelope& envelope, bool allowHmac) const;

 private:
  std::optional<corvel::SecretBytes> legacySecret_;
  std::map<std::string, Ed25519PublicKey> keys_;
};

class RouteBindingVerifier {
 public:
  void insertKey(std::string keyId, const Ed25519PublicKey& key) { keys_[std::move(keyId)] = key; }
  const std::map<std::string, Ed25519PublicKey>& keys() const { return keys_; }
  const Ed25519PublicKey* key(const std::string& keyId) const;

  /// The route's signature by the key its signature names. Every request of a route carries
  /// the same route binding, so verified bindings are remembered (by their exact signed bytes
  /// and signature) and a repeat costs a lookup instead of an Ed25519 verification.
  bool verify(const CorvelLinkRouteBinding& route) const;

 private:
  static constexpr std::size_t kRememberedRoutes = 1024;
  std::map<std::string, Ed25519PublicKey> keys_;
  mutable std::unordered_map<std::string, bool> verified_;
};

/// Refuses a request id seen within the clock-skew window. Entries leave in timestamp order
/// through a queue kept sorted by timestamp, so pruning costs only what it removes.
class ReplayGuard {
 public:
  static constexpr std::size_t kCapacity = 100000;

  bool accept(const std::string& requestId, std::int64_t timestampUnix, std::int64_t nowUnix,
              std::uint64_t maxSkewSeconds);
  std::size_t size() const { return byId_.size(); }

 private:
  std::unordered_map<std::string, std::int64_t> byId_;
  // (timestamp, id), ascending by timestamp.
  std::multimap<std::int64_t, std::string> byTimestamp_;
};

}  // namespace corvellink
