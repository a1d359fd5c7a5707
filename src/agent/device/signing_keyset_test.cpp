// The signing keyset: verification rules on documents signed with the build's development root
// key, and the loader against devcloud, with rotation, rollback and a conflicting payload.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

#include "agent/device/device_test_support.h"
#include "agent/device/signing_keyset_loader.h"
#include "shared/foundation/build_identity.h"
#include "shared/foundation/encoding.h"

namespace tavrin::test {
namespace {

using Kind = RuntimeSigningKeysetError::Kind;

// Signs with the development root key that devcloud and this build share.
std::string signWithRootKey(std::string_view bytes) {
  // A key file that can't be opened gives an empty signature instead of a crash, so the test then
  // fails at the verification it was about to make.
  FILE* file = std::fopen(DevcloudProcess::rootKey().c_str(), "r");
  if (!file) return {};
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  // An Ed25519 signature is 64 bytes. EVP_DigestSign takes the buffer size in length and writes
  // back the size it used.
  std::vector<std::uint8_t> signature(64);
  std::size_t length = signature.size();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so OpenSSL wants a null digest here and the whole message in the
  // one EVP_DigestSign call below.
  EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(context, signature.data(), &length,
                 reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return corvel::base64Encode(signature);
}

// The base SetUp runs first, so the trust store is built over the keychain_ that the base leaves
// in place. Tests read and write the trust state through this same store, which is how they see
// what a load left behind.
class SigningKeysetTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    trustStore_ = std::make_shared<KeychainRuntimeSigningKeysetTrustStore>(keychain_);
  }
  // Each call makes a fresh loader over the shared trust store, so the store is what links one
  // loader's state to the next. Passing std::nullopt gives a loader without a pinned root key.
  std::shared_ptr<URLSessionRuntimeSigningKeysetLoader> loader(
      URLSessionRuntimeSigningKeysetLoader::PinnedKey pinned =
          corvel::TavrinBuildIdentity::agentRootPublicKey()) {
    return std::make_shared<URLSessionRuntimeSigningKeysetLoader>(nullptr, pinned, trustStore_);
  }
  // Asks the backend directly and decodes the answer, without the loader and without touching
  // trustStore_. The tests can then alter a genuinely signed document before they verify it.
  RuntimeSigningKeysetEnvelope servedEnvelope(const RuntimeAgentSessionCredentials& credentials) {
    auto answer = devcloud_->call(
        "POST", "personal-cloud/devices/signing-keyset",
        Json{{"device_id", credentials.deviceId},
             {"session_token", std::string(credentials.sessionToken.reveal())}});
    return corvel::decodeJson<RuntimeSigningKeysetEnvelope>(answer.json());
  }
  std::shared_ptr<KeychainRuntimeSigningKeysetTrustStore> trustStore_;
};

// Turns the outcome of verify into one comparable value. Only RuntimeSigningKeysetError is caught;
// another exception type leaves this helper and fails the test. The default for previous stands
// for a device that has no trust state yet.
Kind verifyKind(const RuntimeSigningKeysetVerifier& verifier, const RuntimeSigningKeysetEnvelope& e,
                const std::optional<RuntimeSigningKeysetTrustState>& previous = std::nullopt) {
  try {
    verifier.verify(e, previous);
  } catch (const RuntimeSigningKeysetError& error) {
    return error.kind();
  }
  return Kind::transport;  // stands for "verified"
}

TEST_F(SigningKeysetTest, VerificationRefusesEveryMalformedDocument) {
  REQUIRE_DEVCLOUD();
  const auto pinned = corvel::TavrinBuildIdentity::agentRootPublicKey();
  // The assertion stops the test here because the pinned key is dereferenced below.
  ASSERT_TRUE(pinned) << "the local build pins devcloud's root key";
  const RuntimeAgentSessionCredentials credentials = enroll(makeUser());
  const RuntimeSigningKeysetEnvelope served = servedEnvelope(credentials);
  const RuntimeSigningKeysetVerifier verifier(*pinned);
  // The unaltered document has to pass first; otherwise the refusals below would prove nothing.
  // Its version and payload digest are also the basis for the rollback checks at the end.
  const RuntimeVerifiedGatewayKeyset verified = verifier.verify(served, std::nullopt);
  EXPECT_EQ(verified.releasePublicKeys.size(), 1u);

  // Signs the canonical payload as it stands after a change. With a good signature on the altered
  // document, a refusal has to come from the rule under test and not from the signature check.
  auto resigned = [](RuntimeSigningKeysetEnvelope envelope) {
    envelope.rootSignature =
        signWithRootKey(RuntimeSigningKeysetVerifier::canonicalPayload(envelope.payload));
    return envelope;
  };
  // Makes a well-formed record around 32 random bytes, the size of an Ed25519 public key. Random
  // keys keep an added record from tripping the rule against one key in two places by accident.
  auto record = [&](std::string id, std::string purpose, std::string status) {
    std::vector<std::uint8_t> key(32);
    corvel::randomBytes(key);
    return RuntimeSigningKeyRecord{std::move(id), corvel::base64Encode(key), "ed25519",
                                   std::move(purpose), std::move(status)};
  };
  // Each row changes one thing. Rows with resign false are about the signature itself: one
  // replaces it with 63 bytes and expects invalidEnvelope, the other alters the payload under the
  // old signature and expects invalidRootSignature.
  const struct {
    const char* why;
    std::function<void(RuntimeSigningKeysetEnvelope&)> change;
    bool resign;
    Kind expected;
  } cases[] = {
      {"version 0", [](auto& e) { e.payload.keysetVersion = 0; }, true, Kind::invalidEnvelope},
      {"root key id of 129", [](auto& e) { e.payload.rootKeyId = std::string(129, 'r'); }, true, Kind::invalidEnvelope},
      {"root key without padding", [](auto& e) { e.payload.rootPublicKeyBase64.pop_back(); }, true, Kind::invalidEnvelope},
      {"a signature of 63 bytes", [](auto& e) { e.rootSignature = corvel::base64Encode(std::vector<std::uint8_t>(63)); }, false, Kind::invalidEnvelope},
      {"a list re-ordered after signing", [&](auto& e) { e.payload.corvelLinkEdgeRequestKeys.push_back(record("edge-2", "corvellink_edge_request", "active")); }, false, Kind::invalidRootSignature},
      {"two active command keys", [&](auto& e) { e.payload.commandKeys.push_back(record("command-2", "command", "active")); }, true, Kind::invalidKeyRecord},
      {"an empty command list", [](auto& e) { e.payload.commandKeys.clear(); }, true, Kind::invalidKeyRecord},
      {"Ed25519 capitalised", [](auto& e) { e.payload.releaseKeys[0].algorithm = "Ed25519"; }, true, Kind::invalidKeyRecord},
      {"a release key in the route list", [](auto& e) { e.payload.corvelLinkRouteKeys[0].purpose = "release"; }, true, Kind::invalidKeyRecord},
      {"a retiring edge-request key", [&](auto& e) { e.payload.corvelLinkEdgeRequestKeys.push_back(record("edge-2", "corvellink_edge_request", "retiring")); }, true, Kind::invalidKeyRecord},
      {"a key id shared by two lists", [](auto& e) { e.payload.corvelLinkRouteKeys[0].keyId = e.payload.releaseKeys[0].keyId; }, true, Kind::invalidKeyRecord},
      {"the root key id reused", [](auto& e) { e.payload.releaseKeys[0].keyId = e.payload.rootKeyId; }, true, Kind::invalidKeyRecord},
      {"the same key in two lists", [](auto& e) { e.payload.corvelLinkRouteKeys[0].publicKeyBase64 = e.payload.releaseKeys[0].publicKeyBase64; }, true, Kind::invalidKeyRecord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new copy per row keeps the changes from piling up, so each row differs from the served
    // document in its own way only.
    RuntimeSigningKeysetEnvelope envelope = served;
    c.change(envelope);
    // Signing has to follow the change, because the signature covers the payload.
    if (c.resign) envelope = resigned(envelope);
    EXPECT_EQ(verifyKind(verifier, envelope), c.expected);
  }

  // An empty edge-request list and one retiring release key are fine.
  RuntimeSigningKeysetEnvelope lean = served;
  lean.payload.corvelLinkEdgeRequestKeys.clear();
  lean.payload.releaseKeys.push_back(record("release-old", "release", "retiring"));
  const auto leanKeys = verifier.verify(resigned(lean), std::nullopt);
  EXPECT_TRUE(leanKeys.edgeRequestPublicKeys.empty());
  ASSERT_EQ(leanKeys.releasePublicKeys.size(), 2u);
  // The verified keys have to come out in strictly ascending key id order, whatever order the
  // signed list had.
  EXPECT_LT(leanKeys.releasePublicKeys[0].keyId, leanKeys.releasePublicKeys[1].keyId);

  // Anti-rollback against a previous state of version V.
  const std::uint64_t version = verified.keysetVersion;
  RuntimeSigningKeysetTrustState previous{.keysetVersion = version,
                                          .payloadSHA256 = verified.payloadSHA256};
  EXPECT_EQ(verifyKind(verifier, served, previous), Kind::transport);
  previous.payloadSHA256 = std::string(64, 'a');
  EXPECT_EQ(verifyKind(verifier, served, previous), Kind::conflictingVersion);
  // The digest still differs here too, yet the expected kind is rollback: the conflict rule
  // applies to equal versions.
  previous.keysetVersion = version + 1;
  EXPECT_EQ(verifyKind(verifier, served, previous), Kind::rollback);
  // Only the letter case changes, and the version is still V + 1. Getting invalidTrustState
  // instead of rollback shows that the previous state's own form is checked before versions are
  // compared.
  previous.payloadSHA256 = std::string(64, 'A');
  EXPECT_EQ(verifyKind(verifier, served, previous), Kind::invalidTrustState);
}

TEST_F(SigningKeysetTest, TheLoaderStoresTheTrustStateAndNeverMovesItBack) {
  REQUIRE_DEVCLOUD();
  const RuntimeAgentSessionCredentials credentials = enroll(makeUser());
  auto keysets = loader();
  const RuntimeVerifiedGatewayKeyset first = keysets->load(credentials);
  auto stored = trustStore_->load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->keysetVersion, first.keysetVersion);
  EXPECT_EQ(stored->payloadSHA256, first.payloadSHA256);
  // Loading the same version with the same digest again is accepted and gives an equal keyset, so
  // an unchanged backend never looks like a rollback.
  EXPECT_EQ(keysets->load(credentials), first);
  const Json sent = loggedRequests("?path=/api/v1/personal-cloud/devices/signing-keyset");
  // Two loads make two requests: the stored trust state doesn't stand in for asking the backend.
  ASSERT_EQ(sent.size(), 2u);
  // The body is compared as text, so the field order and the lack of spaces are part of what is
  // checked.
  EXPECT_EQ(sent[0]["body"], R"({"device_id":")" + credentials.deviceId + R"(","session_token":")" +
                                 std::string(credentials.sessionToken.reveal()) + R"("})");

  // A rotation publishes a newer version, which is accepted and stored.
  devcloud_->hook("POST", "keyset/rotate", {{"purpose", "release"}});
  const RuntimeVerifiedGatewayKeyset rotated = keysets->load(credentials);
  EXPECT_EQ(rotated.keysetVersion, first.keysetVersion + 1);
  // The rotation adds to the release list, so documents signed with the earlier key can still find
  // it: one key before, two after.
  EXPECT_EQ(rotated.releasePublicKeys.size(), 2u) << "the old key is retiring";
  EXPECT_EQ(trustStore_->load()->keysetVersion, rotated.keysetVersion);

  // Trusting a newer version than the backend serves: a rollback, and the state stays.
  const RuntimeSigningKeysetTrustState newer{.keysetVersion = rotated.keysetVersion + 5,
                                             .payloadSHA256 = std::string(64, 'b')};
  // If the first load gave version 1, the rotation gives 2 and this state trusts 7. The backend
  // still serves 2, so the load must refuse it.
  trustStore_->save(newer);
  EXPECT_EQ(agentErrorCode([&] { keysets->load(credentials); }), 1306);
  EXPECT_EQ(trustStore_->load(), newer);
  // The same version with another payload.
  const RuntimeSigningKeysetTrustState other{.keysetVersion = rotated.keysetVersion,
                                             .payloadSHA256 = std::string(64, 'c')};
  // This save lowers the stored version from rotated + 5 to rotated and is expected to stick. The
  // guard against moving back therefore lies in the load path and not in the store's save.
  trustStore_->save(other);
  EXPECT_EQ(agentErrorCode([&] { keysets->load(credentials); }), 1306);
  EXPECT_EQ(trustStore_->load(), other);
}

TEST_F(SigningKeysetTest, EveryFailureIsTheOneKeysetError) {
  REQUIRE_DEVCLOUD();
  const RuntimeAgentSessionCredentials credentials = enroll(makeUser());
  // Clears the request log after enrolment, so the emptiness check below covers just the two loads
  // that follow.
  devcloud_->hook("DELETE", "requests");
  std::string message;
  EXPECT_EQ(agentErrorCode([&] { loader(std::nullopt)->load(credentials); }, &message), 1306);
  EXPECT_EQ(message, "Tavrin rejected the CorvelLink verification keyset.");
  RuntimeAgentSessionCredentials insecure = credentials;
  // Cutting five characters removes "https" and keeps the rest from the colon on, which leaves the
  // same backend under plain http.
  insecure.backendBaseURL = "http" + credentials.backendBaseURL.substr(5);
  EXPECT_EQ(agentErrorCode([&] { loader()->load(insecure); }), 1306);
  EXPECT_TRUE(loggedRequests().empty()) << "nothing is sent";

  const std::string path = "/api/v1/personal-cloud/devices/signing-keyset";
  for (const Json& rule : {Json{{"path", path}, {"status", 200}, {"body", "empty"}},
                           Json{{"path", path}, {"status", 204}, {"body", "empty"}},
                           Json{{"path", path}, {"status", 304}},
                           Json{{"path", path}, {"status", 401}},
                           Json{{"path", path}, {"body", "oversized"}},
                           Json{{"path", path}, {"merge", {{"keyset_version", -1}}}}}) {
    SCOPED_TRACE(rule.dump());
    fault(rule);
    // Every answer in the list must surface as the same code, whether the status, the body or the
    // decoded content is at fault.
    EXPECT_EQ(agentErrorCode([&] { loader()->load(credentials); }), 1306);
  }
  // The store is still empty after the whole loop, so a trust state is saved only once a load has
  // succeeded.
  EXPECT_FALSE(trustStore_->load()) << "no failed load stored anything";

  // A stored state that breaks its rules fails every load until it is removed.
  const std::string upper = R"({"keysetVersion":1,"payloadSHA256":")" + std::string(64, 'A') +
                            R"(","schema":"tavrin.signing-keyset-trust.v1"})";
  const corvel::keychain::ItemQuery item{.service = std::string(KeychainRuntimeSigningKeysetTrustStore::kService),
                                         .account = std::string(KeychainRuntimeSigningKeysetTrustStore::kAccount)};
  // Writing to the keychain directly gets the uppercase digest past the store's own save. This is
  // an add, not an update, so it counts on the store being empty, as checked above; 0 means
  // success.
  ASSERT_EQ(keychain_->secItemAdd(item, {}, corvel::asBytes(upper)), 0);
  EXPECT_EQ(agentErrorCode([&] { loader()->load(credentials); }), 1306);
}

}  // namespace
}  // namespace tavrin::test
