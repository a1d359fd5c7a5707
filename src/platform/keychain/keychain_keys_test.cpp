/*
 * Exercises device keys from creation to deletion against a real FileKeychain in the fixture's
 * directory. Public points and signatures that come out of the keychain are checked by helpers
 * that call OpenSSL directly, so an error in the signing code cannot hide behind the same error in
 * the check. Other tests follow a key from a child process to its parent, look at what the generic
 * item calls and the file mode reveal of it, and force failures through injected statuses. Each
 * test makes its own keychain object, and what two objects share, they share through the files.
 */
#include "platform/keychain/keychain_keys.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/keychain/keychain_test_support.h"
#include "shared/foundation/encoding.h"

namespace corvel::keychain {
namespace {

using test::inChild;
using DeviceKeyTest = test::KeychainTest;

// The tag is the bytes of the text without a terminating zero, because the range comes from a
// string_view.
std::vector<std::uint8_t> deviceKeyTag() {
  const std::string_view text = "com.fennbrook.corvel.runtime-agent.device-key.v1";
  return {text.begin(), text.end()};
}

// Verifies `signature` over `message` with OpenSSL, from the point alone, as a peer would.
bool verifies(const P256PublicKeyX963& point, std::string_view message,
              const std::vector<std::uint8_t>& signature) {
  // This fixed header followed by the 65-byte point forms the encoding that d2i_PUBKEY parses, so
  // the check needs nothing from the keychain but the public point.
  static constexpr std::uint8_t kP256SpkiPrefix[] = {
      0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
      0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
  std::vector<std::uint8_t> spki(std::begin(kP256SpkiPrefix), std::end(kP256SpkiPrefix));
  spki.insert(spki.end(), point.begin(), point.end());
  const unsigned char* cursor = spki.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size())), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// True when `signature` is exactly one strict DER SEQUENCE of r and s.
bool isStrictDer(const std::vector<std::uint8_t>& signature) {
  // Parsing alone could let trailing bytes or a loose encoding pass. The cursor must therefore
  // stop exactly at the end, and encoding the parsed r and s again must give the same bytes.
  const unsigned char* cursor = signature.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> parsed(
      d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(signature.size())), ECDSA_SIG_free);
  if (!parsed || cursor != signature.data() + signature.size()) return false;
  // Starting from null makes i2d_ECDSA_SIG allocate the buffer, which is why OPENSSL_free follows.
  // If encoding fails, the length is not positive, differs from the signature's size, and the
  // comparison never reads the null pointer.
  unsigned char* encoded = nullptr;
  const int length = i2d_ECDSA_SIG(parsed.get(), &encoded);
  const bool same = length == static_cast<int>(signature.size()) &&
                    std::equal(signature.begin(), signature.end(), encoded);
  OPENSSL_free(encoded);
  return same;
}

TEST_F(DeviceKeyTest, ASignatureVerifiesWithOpenSslAgainstThePublicKey) {
  FileKeychain keychain(directory());
  std::optional<SecKey> key;
  ASSERT_EQ(secKeyCreateRandomKey(keychain, {.applicationTag = deviceKeyTag()}, key),
            errSecSuccess);
  P256PublicKeyX963 point{};
  ASSERT_EQ(secKeyCopyPublicKey(*key, point), errSecSuccess);
  EXPECT_EQ(point[0], 0x04);

  const std::string message = "challenge-nonce.message to sign";
  std::vector<std::uint8_t> signature;
  ASSERT_EQ(secKeyCreateSignature(*key, SecKeyAlgorithm::ecdsaSignatureMessageX962SHA256,
                                  asBytes(message), signature),
            errSecSuccess);
  EXPECT_TRUE(isStrictDer(signature));
  EXPECT_TRUE(verifies(point, message, signature));
  // One added character must break the signature; without this, a helper that accepted everything
  // would pass the test.
  EXPECT_FALSE(verifies(point, message + ".", signature));
}

TEST_F(DeviceKeyTest, AKeyIsKeptForOtherProcessesAndMadeOnlyOnce) {
  // The child's copy of this variable is not the parent's, so the point travels through a pipe.
  // Its 65 bytes fit in the pipe's buffer, so the child can finish writing before the parent
  // starts to read.
  P256PublicKeyX963 madeByChild{};
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  EXPECT_EQ(inChild([&] {
              FileKeychain other(directory());
              std::optional<SecKey> key;
              // The different exit codes tell which step failed in the child: 1 for making the
              // key, 2 for reading its point, 3 for the write.
              if (secKeyCreateRandomKey(other, {.applicationTag = deviceKeyTag()}, key) !=
                  errSecSuccess) {
                return 1;
              }
              P256PublicKeyX963 point{};
              if (secKeyCopyPublicKey(*key, point) != errSecSuccess) return 2;
              return ::write(pipeFds[1], point.data(), point.size()) == 65 ? 0 : 3;
            }),
            0);
  ASSERT_EQ(::read(pipeFds[0], madeByChild.data(), madeByChild.size()), 65);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);

  FileKeychain keychain(directory());
  std::optional<SecKey> found;
  ASSERT_EQ(secKeyCopyMatching(keychain, deviceKeyTag(), found), errSecSuccess);
  P256PublicKeyX963 point{};
  ASSERT_EQ(secKeyCopyPublicKey(*found, point), errSecSuccess);
  // Equal points show that this process found the child's key and not a fresh one.
  EXPECT_EQ(point, madeByChild);

  std::optional<SecKey> again;
  EXPECT_EQ(secKeyCreateRandomKey(keychain, {.applicationTag = deviceKeyTag()}, again),
            errSecDuplicateItem);
  // A refused creation hands out no reference, not even to the key that already holds the tag.
  EXPECT_FALSE(again.has_value());

  // The second tag is the first with ".p" appended, so a lookup that matched by prefix would
  // confuse the two.
  std::vector<std::uint8_t> otherTag = deviceKeyTag();
  otherTag.push_back('.');
  otherTag.push_back('p');
  std::optional<SecKey> other;
  ASSERT_EQ(secKeyCreateRandomKey(keychain, {.applicationTag = otherTag}, other), errSecSuccess);
  P256PublicKeyX963 otherPoint{};
  ASSERT_EQ(secKeyCopyPublicKey(*other, otherPoint), errSecSuccess);
  EXPECT_NE(otherPoint, point);
}

TEST_F(DeviceKeyTest, ThePrivateKeyNeverLeavesTheLayer) {
  FileKeychain keychain(directory());
  std::optional<SecKey> key;
  ASSERT_EQ(secKeyCreateRandomKey(keychain, {.applicationTag = deviceKeyTag()}, key),
            errSecSuccess);
  const ItemQuery keyItem{.itemClass = ItemClass::key, .applicationTag = deviceKeyTag()};

  KeychainItem item;
  ASSERT_EQ(keychain.secItemCopyMatching(keyItem, item), errSecSuccess);
  // The lookup succeeds, yet the material is withheld: the generic call confirms that the key
  // exists and returns no bytes of it.
  EXPECT_TRUE(item.data.empty());
  const std::string replacement = "not a key";
  EXPECT_EQ(keychain.secItemUpdate(keyItem, {.data = asBytes(replacement)}), errSecParam);

  struct stat status {};
  ASSERT_EQ(::stat(keychain.itemPathForTest(keyItem).c_str(), &status), 0);
  // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type
  // that st_mode also carries.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(DeviceKeyTest, MissingKeysAndRefusedCallsReportTheirStatus) {
  FileKeychain keychain(directory());
  std::optional<SecKey> key;
  EXPECT_EQ(secKeyCopyMatching(keychain, deviceKeyTag(), key), errSecItemNotFound);
  // The store is still empty here, so the refusal comes from the size 384 and not from a taken
  // tag.
  EXPECT_EQ(secKeyCreateRandomKey(keychain,
                                  {.applicationTag = deviceKeyTag(), .keySizeInBits = 384}, key),
            errSecParam);

  // The injected status is used up by the next creation, which returns before it generates or
  // stores anything; that is why the later creation with the same tag succeeds.
  keychain.failNextCallForTest(KeychainCall::secKeyCreateRandomKey, errSecInteractionNotAllowed);
  EXPECT_EQ(secKeyCreateRandomKey(keychain, {.applicationTag = deviceKeyTag()}, key),
            errSecInteractionNotAllowed);
  EXPECT_EQ(secKeyCopyMatching(keychain, deviceKeyTag(), key),
            errSecItemNotFound);  // nothing was made

  ASSERT_EQ(secKeyCreateRandomKey(keychain, {.applicationTag = deviceKeyTag()}, key),
            errSecSuccess);
  std::vector<std::uint8_t> signature;
  keychain.failNextCallForTest(KeychainCall::secKeyCreateSignature, errSecAuthFailed);
  EXPECT_EQ(secKeyCreateSignature(*key, SecKeyAlgorithm::ecdsaSignatureMessageX962SHA256,
                                  asBytes("m"), signature),
            errSecAuthFailed);

  // Deleting the item leaves the SecKey object intact, but it holds just a tag. The next use looks
  // the item up again and reports that it is gone.
  ASSERT_EQ(keychain.secItemDelete({.itemClass = ItemClass::key, .applicationTag = deviceKeyTag()}),
            errSecSuccess);
  P256PublicKeyX963 point{};
  EXPECT_EQ(secKeyCopyPublicKey(*key, point), errSecItemNotFound);
  EXPECT_EQ(secKeyCreateSignature(*key, SecKeyAlgorithm::ecdsaSignatureMessageX962SHA256,
                                  asBytes("m"), signature),
            errSecItemNotFound);
}

}  // namespace
}  // namespace corvel::keychain
