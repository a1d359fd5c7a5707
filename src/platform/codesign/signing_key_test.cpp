#include "platform/codesign/signing_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <numeric>

#include "platform/codesign/code_signature.h"
#include "platform/codesign/codesign_test_support.h"
#include "shared/foundation/encoding.h"

namespace corvel::codesign {
namespace {

using testing::TempDir;

TEST(TeamIdentifier, DerivesTenCharactersFromTheKeyDigest) {
  Ed25519PublicKey zeros{};
  Ed25519PublicKey counting{};
  std::iota(counting.begin(), counting.end(), std::uint8_t{0});
  EXPECT_EQ(teamIdentifierForSigningKey(zeros), "46O360JLA9");
  EXPECT_EQ(teamIdentifierForSigningKey(counting), "1NZF4QP4BS");

  std::string generated = teamIdentifierForSigningKey(SigningKey::generate().publicKey());
  EXPECT_EQ(generated.size(), 10u);
  EXPECT_NE(generated, teamIdentifierForSigningKey(SigningKey::generate().publicKey()));
}

TEST(TeamIdentifier, MatchesTheBuildsDevelopmentKeys) {
  const std::filesystem::path keys = CORVEL_CODESIGN_DEV_KEYS_DIR;
  if (keys.empty()) GTEST_SKIP() << "this build was given its keys";
  std::string raw = testing::readFile(keys / "signing-public.raw");
  ASSERT_EQ(raw.size(), 32u);
  Ed25519PublicKey publicKey;
  std::copy(raw.begin(), raw.end(), publicKey.begin());

  EXPECT_EQ(teamIdentifierForSigningKey(publicKey), testing::readFile(keys / "team-identifier"));
  EXPECT_EQ(SigningKey::fromPemFile(keys / "signing-key.pem").publicKey(), publicKey);
  EXPECT_EQ(buildTrustedSigningKey(), publicKey) << "the compiled key is the development key";
}

TEST(SigningKey, SignatureVerifiesOnlyForItsKeyAndMessage) {
  SigningKey key = SigningKey::generate();
  const std::string message = "manifest bytes";
  Ed25519Signature signature = key.sign(asBytes(message));

  EXPECT_TRUE(verifySignature(key.publicKey(), asBytes(message), signature));
  EXPECT_FALSE(verifySignature(SigningKey::generate().publicKey(), asBytes(message), signature));
  EXPECT_FALSE(verifySignature(key.publicKey(), asBytes("manifest bytez"), signature));
  signature[10] ^= 0x01;
  EXPECT_FALSE(verifySignature(key.publicKey(), asBytes(message), signature));
}

TEST(SigningKey, ReadsBackTheKeyItWrote) {
  TempDir dir;
  SigningKey key = SigningKey::generate();
  auto path = testing::writeKeyFile(key, dir.path() / "key.pem");
  EXPECT_EQ(SigningKey::fromPemFile(path).publicKey(), key.publicKey());
}

TEST(SigningKey, RefusesFilesThatAreNotEd25519PrivateKeys) {
  TempDir dir;
  EVP_PKEY* ecKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_NE(ecKey, nullptr);
  BIO* bio = BIO_new_file((dir.path() / "ec.pem").c_str(), "wb");
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio, ecKey, nullptr, nullptr, 0, nullptr, nullptr), 1);
  BIO_free(bio);
  EVP_PKEY_free(ecKey);
  testing::writeFile(dir.path() / "garbage.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n");

  for (const char* name : {"ec.pem", "garbage.pem", "missing.pem"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(SigningKey::fromPemFile(dir.path() / name), CodeSigningError);
  }
}

}  // namespace
}  // namespace corvel::codesign
