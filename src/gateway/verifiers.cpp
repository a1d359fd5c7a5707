/*
 * Checks the signatures on requests and route bindings, and refuses request ids seen before. A
 * signature names its own key, and an unknown key id fails the check. Route results are
 * remembered, while the replay guard keeps each id in two containers that must change together.
 */
#include "gateway/verifiers.h"

#include <limits>

namespace corvellink {

const Ed25519PublicKey* RequestVerifier::key(const std::string& keyId) const {
  auto it = keys_.find(keyId);
  return it == keys_.end() ? nullptr : &it->second;
}

bool RequestVerifier::verify(const CorvelLinkRequestEnvelope& envelope, bool allowHmac) const {
  const auto& signature = envelope.signature;
  if (signature.size() >= 12 && std::string_view(signature).starts_with("hmac-sha256:")) {
    // A signature with this prefix is settled here and never tried as Ed25519.
    if (!allowHmac || !legacySecret_) return false;
    return verifyCorvelLinkRequest(legacySecret_->bytes(), envelope) ||
           verifyCorvelLinkRequestLegacyV1(legacySecret_->bytes(), envelope);
  }
  auto keyId = corvelLinkSignatureKeyId(signature);
  if (!keyId) return false;
  const auto* publicKey = key(*keyId);
  if (!publicKey) return false;
  return verifyCorvelLinkRequestEd25519(*publicKey, envelope);
}

const Ed25519PublicKey* RouteBindingVerifier::key(const std::string& keyId) const {
  auto it = keys_.find(keyId);
  return it == keys_.end() ? nullptr : &it->second;
}

bool RouteBindingVerifier::verify(const CorvelLinkRouteBinding& route) const {
  auto keyId = corvelLinkSignatureKeyId(route.signature);
  const Ed25519PublicKey* publicKey = keyId ? key(*keyId) : nullptr;
  if (!publicKey) return false;
  auto bytes = routeBindingSigningBytes(route);
  if (!bytes) return false;
  // The key holds all that the result depends on, so a change in any part forces a new
  // verification. Failures are remembered too.
  std::string remembered = *keyId + '\n' + route.signature + '\n' +
                           route.signatureAlgorithm.value_or("") + '\n' +
                           route.signatureKeyId.value_or("") + '\n' + *bytes;
  if (auto it = verified_.find(remembered); it != verified_.end()) return it->second;
  bool valid = verifyCorvelLinkRouteBindingEd25519(*publicKey, route);
  // Emptying the whole map bounds its size; dropped routes are just verified again.
  if (verified_.size() >= kRememberedRoutes) verified_.clear();
  verified_.emplace(std::move(remembered), valid);
  return valid;
}

bool ReplayGuard::accept(const std::string& requestId, std::int64_t timestampUnix,
                         std::int64_t nowUnix, std::uint64_t maxSkewSeconds) {
  if (!byId_.empty()) {
    constexpr auto kMinimum = std::numeric_limits<std::int64_t>::min();
    std::int64_t cutoff = kMinimum;
    // Distance from the smallest value, computed without signed overflow.
    auto room = static_cast<std::uint64_t>(nowUnix) - static_cast<std::uint64_t>(kMinimum);
    // With now 1000 and skew 300 the cutoff is 700: an entry at 699 goes, one at 700 stays. A skew
    // beyond the range leaves the minimum, and nothing is pruned.
    if (maxSkewSeconds <= room) {
      cutoff = static_cast<std::int64_t>(static_cast<std::uint64_t>(nowUnix) - maxSkewSeconds);
    }
    while (!byTimestamp_.empty() && byTimestamp_.begin()->first < cutoff) {
      // Must come first, as the id is read from the entry erased next.
      byId_.erase(byTimestamp_.begin()->second);
      byTimestamp_.erase(byTimestamp_.begin());
    }
  }
  if (byId_.contains(requestId)) return false;
  // When full, new ids are refused rather than old ones forgotten, which would let them be
  // replayed.
  if (byId_.size() >= kCapacity) return false;
  byId_.emplace(requestId, timestampUnix);
  byTimestamp_.emplace(timestampUnix, requestId);
  return true;
}

}  // namespace corvellink
