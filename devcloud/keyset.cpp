/*
 * Creates and rotates the signing keys and stores each resulting keyset as a signed row of
 * keyset_versions. Changes go first to signing_keys; publish then builds the payload from the rows
 * still active or retiring, signs it with the root key and stores it with its envelope. Readers
 * get the stored envelope, not one built afresh. initialise has to run first, since rotation and
 * the readers count on a version row being there.
 */
#include "devcloud/keyset.h"

#include "devcloud/devices.h"
#include "devcloud/signed_documents.h"
#include "shared/foundation/encoding.h"

namespace corvel::devcloud {
namespace {

std::string keyIdPrefix(std::string_view purpose) {
  if (purpose == "corvellink_route") return "route";
  if (purpose == "corvellink_edge_request") return "edge-request";
  return std::string(purpose);
}

bool isPurpose(std::string_view purpose) {
  for (auto known : Keyset::kPurposes) {
    if (known == purpose) return true;
  }
  return false;
}

// One counter runs over all purposes and includes removed keys, whose rows are marked and not
// deleted, so a larger position means a later key. An empty table gives 1.
std::int64_t nextPosition(Store& store) {
  return store.queryOne("SELECT COALESCE(MAX(position), 0) + 1 AS next FROM signing_keys")
      ->integer("next");
}

}  // namespace

std::string Keyset::listKey(std::string_view purpose) const {
  if (purpose == "corvellink_route") return "corvellink_route_keys";
  if (purpose == "corvellink_edge_request") return "corvellink_edge_request_keys";
  return std::string(purpose) + "_keys";
}

std::string Keyset::rootKeyId() const {
  // The first 16 hex digits (8 bytes) of the hash: the id follows from the key alone, so the same
  // root has the same id after a restart.
  return "root-" + hexLower(sha256(root_.publicKey())).substr(0, 16);
}

void Keyset::addKey(std::string_view purpose, std::string_view status) {
  auto pair = Ed25519KeyPair::generate();
  store_.execute(
      "INSERT INTO signing_keys(key_id, purpose, status, public_key, private_key, position) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {randomIdentifier(keyIdPrefix(purpose)), std::string(purpose), std::string(status),
       pair.publicKeyBase64(), base64Encode(pair.seed()), nextPosition(store_)});
}

Json Keyset::payloadFor(std::uint64_t version) {
  Json payload = {{"keyset_version", version},
                  {"root_key_id", rootKeyId()},
                  {"root_public_key_base64", root_.publicKeyBase64()}};
  for (auto purpose : kPurposes) {
    Json list = Json::array();
    // The order matters beyond looks: arrays keep their order in the signed bytes, and initialise
    // compares those bytes with the stored ones.
    for (const auto& row : store_.query(
             "SELECT key_id, public_key, status FROM signing_keys WHERE purpose = ? AND status IN "
             "('active', 'retiring') ORDER BY position",
             {std::string(purpose)})) {
      list.push_back({{"key_id", row.text("key_id")},
                      {"public_key_base64", row.text("public_key")},
                      {"algorithm", "ed25519"},
                      {"purpose", std::string(purpose)},
                      {"status", row.text("status")}});
    }
    payload[listKey(purpose)] = std::move(list);
  }
  return payload;
}

void Keyset::publish(std::uint64_t version, Seconds now) {
  Json payload = payloadFor(version);
  // The signature covers the payload without root_signature, so a verifier has to leave that
  // member out before it rebuilds these bytes.
  std::string bytes = canonicalBytes(payload);
  Json envelope = payload;
  envelope["root_signature"] = base64Encode(root_.sign(bytes));
  store_.execute(
      "INSERT INTO keyset_versions(version, payload, envelope, created_at) VALUES (?, ?, ?, ?)",
      {static_cast<std::int64_t>(version), bytes, envelope.dump(), now});
}

void Keyset::initialise(Seconds now) {
  auto latest =
      store_.queryOne("SELECT version, payload FROM keyset_versions ORDER BY version DESC LIMIT 1");
  if (!latest) {
    for (auto purpose : kPurposes) addKey(purpose, "active");
    publish(1, now);
    return;
  }
  // The comparison payload is built with the stored number, so that a mismatch comes from the
  // content and not from the version itself.
  auto version = static_cast<std::uint64_t>(latest->integer("version"));
  // Started with another root key: the payload names the root, so it is a new version.
  if (canonicalBytes(payloadFor(version)) != latest->text("payload")) publish(version + 1, now);
}

std::uint64_t Keyset::currentVersion() {
  return static_cast<std::uint64_t>(
      store_.queryOne("SELECT MAX(version) AS version FROM keyset_versions")->integer("version"));
}

Json Keyset::currentEnvelope() {
  auto row = store_.queryOne("SELECT envelope FROM keyset_versions ORDER BY version DESC LIMIT 1");
  return Json::parse(row->text("envelope"));
}

SigningKey Keyset::activeReleaseKey() {
  auto row = store_.queryOne(
      "SELECT key_id, private_key FROM signing_keys WHERE purpose = 'release' AND "
      "status = 'active' ORDER BY position DESC LIMIT 1");
  auto seed = base64Decode(row->text("private_key"));
  return SigningKey{row->text("key_id"), Ed25519KeyPair::fromSeed(*seed)};
}

SigningKey Keyset::edgeSigningKey(std::string_view purpose) {
  // Ascending order picks the oldest. On a fresh store the route key has position 3; after one
  // rotation it is retiring beside a new active key at 5, and 3 still signs.
  auto row = store_.queryOne(
      "SELECT key_id, private_key FROM signing_keys WHERE purpose = ? AND "
      "status IN ('active', 'retiring') ORDER BY position LIMIT 1",
      {std::string(purpose)});
  if (!row) throw StoreError("the keyset lists no " + std::string(purpose) + " key");
  auto seed = base64Decode(row->text("private_key"));
  return SigningKey{row->text("key_id"), Ed25519KeyPair::fromSeed(*seed)};
}

// Goes by the published envelope, so a retiring release key still counts and a removed one does
// not.
bool Keyset::listsReleaseKey(std::string_view keyId) {
  for (const auto& key : currentEnvelope()["release_keys"]) {
    if (key["key_id"] == keyId) return true;
  }
  return false;
}

Json Keyset::rotate(std::string_view purpose, bool dropRetiring, Seconds now) {
  // Checked before the first write, so an unknown purpose leaves keys and versions as they were.
  if (!isPurpose(purpose)) {
    throw ApiError::invalid(
        "purpose must be command, release, corvellink_route or corvellink_edge_request.");
  }
  std::string name(purpose);
  // Edge-request keys skip the retiring state. Starting from E1, one rotation lists E1 and E2, the
  // next E2 and E3, and dropRetiring then leaves E3. A sole active key is not dropped.
  if (purpose == "corvellink_edge_request") {
    auto active = store_.query(
        "SELECT key_id FROM signing_keys WHERE purpose = ? AND status = 'active' ORDER BY position",
        {name});
    if (active.size() >= 2) {
      store_.execute("UPDATE signing_keys SET status = 'removed' WHERE key_id = ?",
                     {active.front().text("key_id")});
    }
    if (!dropRetiring) addKey(purpose, "active");
  } else {
    // Removal has to come before the demotion below; the other way round, the key just demoted
    // would be removed too. With A retiring and B active, the result is B retiring and C active.
    store_.execute(
        "UPDATE signing_keys SET status = 'removed' WHERE purpose = ? AND status = 'retiring'",
        {name});
    if (!dropRetiring) {
      store_.execute(
          "UPDATE signing_keys SET status = 'retiring' WHERE purpose = ? AND status = 'active'",
          {name});
      addKey(purpose, "active");
    }
  }
  // Runs after the status changes because the payload is read from the table. It makes a new
  // version even when there was no key to drop.
  publish(currentVersion() + 1, now);
  return currentEnvelope();
}

void Keyset::registerRoutes(Router& router, Devices& devices) {
  // The handler keeps references to this keyset and to devices, so both must outlive the router.
  router.add("POST", "/api/v1/personal-cloud/devices/signing-keyset",
             [this, &devices](RequestContext& context) {
               // The result is not read: only an exception from here keeps the envelope from being
               // sent.
               devices.authenticate(context);
               return jsonResponse(currentEnvelope());
             });
}

}  // namespace corvel::devcloud
