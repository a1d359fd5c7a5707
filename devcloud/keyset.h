// The signing keyset: devcloud's Ed25519 keys by purpose (command, release, route binding, edge
// request), published as a document signed by the root key that the agent's build pins.
//
// Versions only move forward and a served version's payload never changes: every change of
// keys, statuses or root makes version N+1, stored with its exact bytes. The private halves are
// kept in the state file so that signatures stay valid across restarts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "devcloud/clock.h"
#include "devcloud/crypto.h"
#include "devcloud/request_context.h"
#include "devcloud/router.h"
#include "devcloud/store.h"

namespace corvel::devcloud {

class Devices;

struct SigningKey {
  std::string keyId;
  Ed25519KeyPair key;
};

class Keyset {
 public:
  /// The purposes in document order, with their list keys.
  static constexpr std::string_view kPurposes[] = {"command", "release", "corvellink_route",
                                                   "corvellink_edge_request"};

  Keyset(Store& store, Ed25519KeyPair root) : store_(store), root_(std::move(root)) {}

  /// Makes version 1 on first start, and a new version when the root key changed since the
  /// last one. Call once, inside a transaction, before serving.
  void initialise(Seconds now);

  void registerRoutes(Router& router, Devices& devices);

  std::string rootKeyId() const;
  /// The envelope of the newest version.
  Json currentEnvelope();
  std::uint64_t currentVersion();
  /// The active release key, which signs capsules.
  SigningKey activeReleaseKey();
  /// The key the edge signs with for `purpose` (corvellink_route or corvellink_edge_request):
  /// the oldest one still listed, so that gateways started before a rotation keep verifying
  /// until the old key is dropped.
  SigningKey edgeSigningKey(std::string_view purpose);
  /// Whether the newest version lists `keyId` among the release keys.
  bool listsReleaseKey(std::string_view keyId);

  /// Test hook: replaces the active key of `purpose` (the old one becomes retiring; an older
  /// retiring one is dropped; for edge-request keys a new active key is added beside the current
  /// one, the oldest dropped when two are active already), or with `dropRetiring` only drops the
  /// retiring key (the older of two active edge-request keys). Returns the new envelope.
  Json rotate(std::string_view purpose, bool dropRetiring, Seconds now);

 private:
  std::string listKey(std::string_view purpose) const;
  void addKey(std::string_view purpose, std::string_view status);
  /// The payload from the keys now listed, for version `version`.
  Json payloadFor(std::uint64_t version);
  void publish(std::uint64_t version, Seconds now);

  Store& store_;
  Ed25519KeyPair root_;
};

}  // namespace corvel::devcloud
