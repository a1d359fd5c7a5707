// The signing keyset as the agent receives it, checked by the agent's own rules written out
// here: the pinned root key, the signed bytes, the list rules, uniqueness, and versions that only
// move forward with served payloads that never change.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <set>

#include "devcloud/crypto.h"
#include "devcloud/devcloud_test_support.h"
#include "shared/foundation/build_identity.h"
#include "shared/foundation/canonical_json.h"
#include "shared/foundation/encoding.h"

namespace corvel::devcloud {
namespace {

// Decoding alone is not enough: encoding the bytes again and comparing refuses any other spelling
// of the same bytes that the decoder might let through.
std::optional<Bytes> canonicalBase64(const Json& value, std::size_t length) {
  if (!value.is_string()) return std::nullopt;
  auto bytes = base64Decode(value.get<std::string>());
  if (!bytes || bytes->size() != length || base64Encode(*bytes) != value.get<std::string>()) {
    return std::nullopt;
  }
  return bytes;
}

// Looser than isIdentifier, since the first character may also be "-", "_" or ".". The cast is
// needed because std::isalnum is undefined for negative values.
bool safeKeyId(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
      return false;
  }
  return true;
}

/// Empty when the envelope passes the agent's verification; otherwise the rule it breaks.
std::string verify(const Json& envelope, const Bytes& pinnedRoot) {
  static const char* const kPayloadKeys[] = {
      "keyset_version", "root_key_id",           "root_public_key_base64",      "command_keys",
      "release_keys",   "corvellink_route_keys", "corvellink_edge_request_keys"};
  Json payload = Json::object();
  // Copying just these seven members leaves root_signature out, which gives back what was signed.
  // Other extra members are passed over here, so the fetch test checks the envelope's size
  // separately.
  for (const char* key : kPayloadKeys) {
    if (!envelope.contains(key)) return std::string("missing ") + key;
    payload[key] = envelope[key];
  }
  if (!envelope["keyset_version"].is_number_unsigned() || envelope["keyset_version"] == 0) {
    return "version";
  }
  if (!safeKeyId(envelope["root_key_id"])) return "root key id";
  auto root = canonicalBase64(envelope["root_public_key_base64"], 32);
  // The comparison with the pinned key is what gives the signature its meaning: without it, an
  // envelope signed by whatever key it carries would pass.
  if (!root || *root != pinnedRoot) return "root key is not the pinned one";
  auto signature = canonicalBase64(envelope["root_signature"], 64);
  if (!signature) return "signature form";
  // Rebuilt from parsed JSON and not taken from the wire, so the signature holds only if
  // canonicalJson yields the very bytes the server signed.
  std::string bytes = canonicalJson(payload);
  if (bytes.empty() || bytes.size() > 65536) return "payload size";
  Ed25519PublicKey key;
  std::copy(root->begin(), root->end(), key.begin());
  Ed25519Signature sig;
  std::copy(signature->begin(), signature->end(), sig.begin());
  if (!ed25519Verify(key, asBytes(bytes), sig)) return "root signature";

  // The first three lists need exactly one active key and may have one retiring. The edge-request
  // list may be empty or hold up to two active keys, but no retiring one.
  const struct {
    const char* list;
    const char* purpose;
    bool required;
    int maxActive, maxRetiring;
  } lists[] = {{"command_keys", "command", true, 1, 1},
               {"release_keys", "release", true, 1, 1},
               {"corvellink_route_keys", "corvellink_route", true, 1, 1},
               {"corvellink_edge_request_keys", "corvellink_edge_request", false, 2, 0}};
  // Both sets start with the root and span all four lists, so a signing key may repeat neither the
  // root nor a key of another purpose.
  std::set<std::string> ids = {envelope["root_key_id"]};
  std::set<Bytes> keys = {*root};
  for (const auto& rule : lists) {
    const Json& records = envelope[rule.list];
    int active = 0, retiring = 0;
    for (const auto& record : records) {
      // Each comparison adds 0 or 1. A record with some other status adds to neither count and is
      // refused in the second loop.
      active += record["status"] == "active";
      retiring += record["status"] == "retiring";
    }
    // A release list after one rotation has two records, one active and one retiring, and passes.
    // The last condition also refuses an optional list that has records but no active one.
    if (static_cast<int>(records.size()) > rule.maxActive + rule.maxRetiring ||
        active > rule.maxActive || retiring > rule.maxRetiring || (rule.required && active != 1) ||
        (!records.empty() && active == 0)) {
      return std::string("list counts of ") + rule.list;
    }
    for (const auto& record : records) {
      // Exactly five members, so a record that carried anything more, such as a private half,
      // would fail.
      if (record.size() != 5 || !safeKeyId(record["key_id"]) || record["algorithm"] != "ed25519" ||
          record["purpose"] != rule.purpose ||
          (record["status"] != "active" && record["status"] != "retiring")) {
        return std::string("a record of ") + rule.list;
      }
      auto bytes = canonicalBase64(record["public_key_base64"], 32);
      if (!bytes) return std::string("a key of ") + rule.list;
      if (!ids.insert(record["key_id"]).second) return "key id reused";
      if (!keys.insert(*bytes).second) return "key material reused";
    }
  }
  return {};
}

// Uses EXPECT because ASSERT macros cannot be used in a function that returns a value. If the
// constant is absent, the empty result matches no 32-byte root, so verify fails as well.
Bytes buildRootKey() {
  auto pinned = TavrinBuildIdentity::agentRootPublicKey();
  EXPECT_TRUE(pinned) << "the build constant holds the development root key";
  return pinned ? Bytes(pinned->begin(), pinned->end()) : Bytes();
}

class Keyset : public DevcloudTest {
 protected:
  Json fetch(const EnrolledDevice& device) {
    auto answer = post("personal-cloud/devices/signing-keyset", device.session());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json();
  }
  Json rotate(const std::string& purpose, bool dropRetiring = false) {
    return devcloud().hook("POST", "keyset/rotate",
                           {{"purpose", purpose}, {"drop_retiring", dropRetiring}})["envelope"];
  }
};

TEST_F(Keyset, DeviceFetchesAnEnvelopeSignedByThePinnedRootKey) {
  EnrolledDevice device = enrollDevice(makeUser());
  Json envelope = fetch(device);
  EXPECT_EQ(verify(envelope, buildRootKey()), "");
  // The seven signed members and root_signature.
  EXPECT_EQ(envelope.size(), 8u);
  EXPECT_EQ(envelope["keyset_version"], 1);
  EXPECT_EQ(envelope["corvellink_edge_request_keys"].size(), 1u)
      << "the gateway needs one to start";
  // The device id is real and only the token is wrong, so the 401 comes from the session check.
  EXPECT_EQ(post("personal-cloud/devices/signing-keyset",
                 {{"device_id", device.deviceId}, {"session_token", "dcd_wrong-token-00000"}})
                .status,
            401);
}

TEST_F(Keyset, RotationPublishesNewVersionsAndKeepsTheListRules) {
  EnrolledDevice device = enrollDevice(makeUser());
  Json v1 = fetch(device);
  Bytes root = buildRootKey();

  Json v2 = rotate("release");
  EXPECT_EQ(v2["keyset_version"], 2);
  ASSERT_EQ(v2["release_keys"].size(), 2u);
  // Lists are ordered by position, so the older key stands first and the new active one second.
  EXPECT_EQ(v2["release_keys"][0]["key_id"], v1["release_keys"][0]["key_id"]);
  EXPECT_EQ(v2["release_keys"][0]["status"], "retiring");
  EXPECT_EQ(v2["release_keys"][1]["status"], "active");
  EXPECT_EQ(verify(v2, root), "");
  // The device route has to give the same envelope that the rotation returned.
  EXPECT_EQ(fetch(device), v2);

  // With R1 retiring and R2 active in v2, this leaves R2 retiring and R3 active; the drop that
  // follows leaves R3 alone.
  Json v3 = rotate("release");
  EXPECT_EQ(v3["release_keys"].size(), 2u) << "the older retiring key is dropped";
  EXPECT_EQ(v3["release_keys"][0]["key_id"], v2["release_keys"][1]["key_id"]);
  Json v4 = rotate("release", /*dropRetiring=*/true);
  EXPECT_EQ(v4["release_keys"].size(), 1u);

  Json v5 = rotate("corvellink_edge_request");
  EXPECT_EQ(v5["corvellink_edge_request_keys"].size(), 2u) << "a second active key";
  Json v6 = rotate("corvellink_edge_request");
  ASSERT_EQ(v6["corvellink_edge_request_keys"].size(), 2u);
  // E1 and E2 were both active in v5; v6 drops E1 and adds E3, so E2 moves from second place to
  // first.
  EXPECT_EQ(v6["corvellink_edge_request_keys"][0]["key_id"],
            v5["corvellink_edge_request_keys"][1]["key_id"]);
  // The last two rotations run while this list is built, left to right as braces guarantee, and
  // make versions 7 and 8. That is why the fetch below expects 8.
  for (const Json& envelope : {v3, v4, v5, v6, rotate("command"), rotate("corvellink_route")}) {
    EXPECT_EQ(verify(envelope, root), "") << envelope.dump();
  }
  EXPECT_EQ(fetch(device)["keyset_version"], 8);
  EXPECT_THROW(rotate("unknown"), std::runtime_error);
}

TEST_F(Keyset, AnotherRootKeyMakesANewVersionAndServedVersionsNeverChange) {
  // A root key of its own, as an operator would pass with --root-key.
  auto keyPath = devcloud().stateDirectory() / "other-root.pem";
  {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    FILE* file = std::fopen(keyPath.c_str(), "w");
    ASSERT_TRUE(key && file);
    // Written with no cipher or passphrase, so the key can be loaded without one.
    PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
    EVP_PKEY_free(key);
  }
  testing::DevcloudOptions options;
  // A subdirectory of its own, apart from the state of the fixture's devcloud.
  options.stateDirectory = devcloud().stateDirectory() / "state";
  Json first;
  {
    // The block destroys this process object before the second one starts on the same state
    // directory.
    testing::DevcloudProcess original(options);
    first = original.hook("GET", "keyset")["envelope"];
  }
  options.extraArguments = {"--root-key", keyPath.string()};
  testing::DevcloudProcess rerooted(options);
  Json second = rerooted.hook("GET", "keyset")["envelope"];
  // The stored payload of version 1 names the old root, so the one rebuilt at start differs from
  // it and is published as version 2.
  EXPECT_EQ(second["keyset_version"], 2);
  EXPECT_NE(second["root_public_key_base64"], first["root_public_key_base64"]);
  // The signing keys are read from the state and do not derive from the root, so a new root signs
  // the same lists.
  EXPECT_EQ(second["release_keys"], first["release_keys"]) << "the same signing keys";
  auto other = Ed25519KeyPair::fromPemFile(keyPath);
  EXPECT_EQ(verify(second, Bytes(other.publicKey().begin(), other.publicKey().end())), "");
  // The signature was just shown to be valid under the new root, so what fails here is the match
  // with the pinned key.
  EXPECT_NE(verify(second, buildRootKey()), "") << "an agent pinned to the build key refuses it";
}

}  // namespace
}  // namespace corvel::devcloud
