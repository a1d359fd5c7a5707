// What devcloud's tests share: a fixture that runs a devcloud per test, and the client-side
// pieces the tests play themselves (a P-256 device key, an enrolled device, a signed-in user).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "devcloud/testing/devcloud_process.h"
#include "shared/foundation/json.h"

struct evp_pkey_st;

namespace corvel::devcloud {

/// A P-256 key as the agent holds it: PEM SPKI for registration, DER signatures in base64.
class DeviceKey {
 public:
  DeviceKey();
  ~DeviceKey();
  DeviceKey(const DeviceKey&) = delete;
  DeviceKey& operator=(const DeviceKey&) = delete;

  /// "-----BEGIN PUBLIC KEY-----\n<64>\n<60>\n-----END PUBLIC KEY-----", no final newline.
  std::string publicKeyPem() const;
  /// Standard base64 of the DER ECDSA signature over SHA-256 of `message`.
  std::string signBase64(std::string_view message) const;

 private:
  ::evp_pkey_st* key_;
};

struct SignedInUser {
  std::string userId;
  std::string email;
  std::string password;
  std::string orgId;
  std::string accessToken;
  std::string refreshToken;
  std::string authorization() const { return "Authorization: Bearer " + accessToken; }
};

struct EnrolledDevice {
  std::string deviceId;
  std::string orgId;
  std::string sessionToken;
  std::shared_ptr<DeviceKey> key;
  /// {"device_id": …, "session_token": …} merged with `extra`.
  Json session(Json extra = Json::object()) const;
};

class DevcloudTest : public ::testing::Test {
 protected:
  void SetUp() override;

  testing::DevcloudProcess& devcloud() { return *devcloud_; }
  /// A new user with a workspace of its own (or a member of `orgId` with `role`).
  SignedInUser makeUser(const std::string& orgId = {}, const std::string& role = {});
  /// Enrols a new device of `user`'s workspace through the desktop and agent routes.
  EnrolledDevice enrollDevice(const SignedInUser& user);
  /// "Authorization: Bearer <CLI access token>" of a command-line tool enabled on `device`.
  std::string cliToken(const SignedInUser& user, const EnrolledDevice& device);

  testing::HttpResponse post(std::string_view path, const Json& body,
                             const std::vector<std::string>& headers = {}) {
    return devcloud_->call("POST", path, body, headers);
  }
  testing::HttpResponse put(std::string_view path, const Json& body,
                            const std::vector<std::string>& headers = {}) {
    return devcloud_->call("PUT", path, body, headers);
  }
  testing::HttpResponse get(std::string_view path, const std::vector<std::string>& headers = {}) {
    return devcloud_->call("GET", path, std::nullopt, headers);
  }

  std::unique_ptr<testing::DevcloudProcess> devcloud_;
};

/// The "detail.code" of an error answer, or "" when the body has none.
std::string errorCode(const testing::HttpResponse& response);

}  // namespace corvel::devcloud
