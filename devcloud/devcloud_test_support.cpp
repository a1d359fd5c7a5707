/*
 * Plays the client side of devcloud for its tests: signs users in, enrols devices with real P-256
 * keys and gets command-line tokens, by calling the routes of a running devcloud process. A test
 * usually starts with makeUser, hands the user to enrollDevice, and may give both to cliToken.
 * SetUp must have made the process first, since the helpers go through devcloud_.
 */
#include "devcloud/devcloud_test_support.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "shared/foundation/encoding.h"

namespace corvel::devcloud {

DeviceKey::DeviceKey() : key_(EVP_EC_gen("P-256")) {
  if (!key_) throw std::runtime_error("cannot make a P-256 key");
}

DeviceKey::~DeviceKey() { EVP_PKEY_free(key_); }

std::string DeviceKey::publicKeyPem() const {
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself, so it is released with
  // OPENSSL_free. The expected 91 bytes are the 26-byte P-256 prefix plus the 65-byte point; their
  // base64 is 124 characters, split below as 64 and 60.
  int size = i2d_PUBKEY(key_, &der);
  if (size != 91) throw std::runtime_error("unexpected SPKI size");
  std::string base64 = base64Encode(std::span<const std::uint8_t>(der, 91));
  OPENSSL_free(der);
  return "-----BEGIN PUBLIC KEY-----\n" + base64.substr(0, 64) + "\n" + base64.substr(64) +
         "\n-----END PUBLIC KEY-----";
}

std::string DeviceKey::signBase64(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t size = 0;
  std::vector<std::uint8_t> signature(128);
  // EVP_DigestSign reads size as the room in the buffer and overwrites it with the length used. A
  // DER P-256 signature varies in length and takes at most 72 bytes, so the vector is cut to size
  // before encoding.
  size = signature.size();
  bool ok =
      EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
      EVP_DigestSign(ctx, signature.data(), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("cannot sign");
  signature.resize(size);
  return base64Encode(signature);
}

Json EnrolledDevice::session(Json extra) const {
  extra["device_id"] = deviceId;
  extra["session_token"] = sessionToken;
  return extra;
}

void DevcloudTest::SetUp() {
  // GTEST_SKIP returns from SetUp, so devcloud_ stays null in a skipped test.
  if (!testing::DevcloudProcess::available()) {
    GTEST_SKIP() << "this build has no test certificate authority or development root key";
  }
  devcloud_ = std::make_unique<testing::DevcloudProcess>();
}

SignedInUser DevcloudTest::makeUser(const std::string& orgId, const std::string& role) {
  Json body = Json::object();
  if (!orgId.empty()) body["org_id"] = orgId;
  if (!role.empty()) body["role"] = role;
  Json made = devcloud_->hook("POST", "users", body);
  return SignedInUser{
      made["user"]["id"], made["user"]["email"],          made["password"],
      made["org"]["id"],  made["tokens"]["access_token"], made["tokens"]["refresh_token"]};
}

std::string DevcloudTest::cliToken(const SignedInUser& user, const EnrolledDevice& device) {
  auto enabled =
      post("personal-cloud/cli-authorization",
           {{"org_id", user.orgId}, {"device_id", device.deviceId}}, {user.authorization()});
  EXPECT_EQ(enabled.status, 201) << enabled.body;
  auto exchanged = post("personal-cloud/devices/cli-authorization/exchange",
                        device.session({{"authorization_id", enabled.json()["authorization_id"]},
                                        {"credential", enabled.json()["credential"]}}));
  EXPECT_EQ(exchanged.status, 200) << exchanged.body;
  return "Authorization: Bearer " + exchanged.json().value("access_token", "");
}

// Throws on an unexpected status, because later steps need the token and ids of the earlier
// answers. The key is shared so that copies of EnrolledDevice can sign with it; DeviceKey itself
// cannot be copied.
EnrolledDevice DevcloudTest::enrollDevice(const SignedInUser& user) {
  auto intent = post("personal-cloud/devices/enroll-intent",
                     {{"org_id", user.orgId}, {"device_name", "Test Mac"}}, {user.authorization()});
  if (intent.status != 201) throw std::runtime_error("enroll-intent answered " + intent.body);
  auto key = std::make_shared<DeviceKey>();
  auto registered = post("personal-cloud/devices/register", {{"token", intent.json()["token"]},
                                                             {"device_name", "Test Mac"},
                                                             {"protocol_version", "corvellink/1"},
                                                             {"public_key", key->publicKeyPem()}});
  if (registered.status != 201) throw std::runtime_error("register answered " + registered.body);
  Json answer = registered.json();
  return EnrolledDevice{answer["device_id"], answer["org_id"], answer["session_token"], key};
}

// A body that is not JSON, lacks either key or holds a code that is not a string ends in the
// catch.
std::string errorCode(const testing::HttpResponse& response) {
  try {
    return response.json().at("detail").at("code").get<std::string>();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace corvel::devcloud
