// Test fixture of the device tests and of the control-plane tests built on them: a private data
// home (the keychain's files land there), the agent's keychain, stores and session manager over
// it, and one devcloud per test binary with helpers that make users and enrolment intents.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/device/device_keys.h"
#include "agent/device/device_session_manager.h"
#include "agent/device/session_credentials.h"
#include "devcloud/testing/devcloud_process.h"
#include "platform/keychain/keychain.h"
#include "shared/foundation/iso8601.h"

namespace tavrin::test {

using corvel::Json;
using corvel::devcloud::testing::DevcloudProcess;

// Gives each test its own temporary keychain with the stores on top, while the backend process is
// shared by the tests of a suite and wiped of faults, log and clock offset before each one.
// Managers made here share those stores, so one can enrol and another carry on from what was
// saved. The helpers that make users, tokens, faults and log queries use the backend without
// checking for it, so a test calls REQUIRE_DEVCLOUD before them.
struct DevcloudUser {
  std::string userId;
  std::string orgId;
  std::string accessToken;
};

class DeviceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Where the backend is not available the pointer stays null, and tests that need it skip
    // instead of failing.
    if (DevcloudProcess::available() && !devcloud_) devcloud_ = new DevcloudProcess();
  }
  static void TearDownTestSuite() {
    delete devcloud_;
    // Back to null, so that a later suite on this fixture starts a process of its own instead of
    // using a deleted one.
    devcloud_ = nullptr;
  }

  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "device-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the string must be writable, and it is
    // read as the path only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    // The directory is worked out here, so XDG_DATA_HOME has to be set by now.
    keychain_ = std::make_shared<corvel::keychain::FileKeychain>(
        corvel::keychain::userKeychainDirectory(corvel::keychain::kRuntimeAgentKeychainNamespace));
    itemStore_ = std::make_shared<KeychainRuntimeSecureCredentialItemStore>(
        keychain_, "com.fennbrook.corvel.runtime-agent.session", "device-session");
    credentialStore_ = std::make_shared<RuntimeAgentSessionCredentialStore>(itemStore_);
    keyStore_ = std::make_shared<KeychainRuntimeDeviceKeyStore>(keychain_, std::nullopt);
    if (devcloud_) {
      // The process outlives a single test. Clearing here rather than in TearDown gives a clean
      // start whatever the test before left behind.
      devcloud_->hook("DELETE", "faults");
      devcloud_->hook("DELETE", "requests");
      devcloud_->hook("POST", "clock", {{"offset_seconds", 0}});
    }
  }

  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed clean-up does not fail the test.
    std::filesystem::remove_all(root_, ignored);
  }

  bool requireDevcloud() {
    if (devcloud_) return true;
    return false;
  }

  /// A manager over this test's stores; the waits between registrations are recorded, not slept.
  std::shared_ptr<RuntimeDeviceSessionManager> makeManager(
      RuntimeDeviceSessionManager::Clock now = nullptr) {
    // The wait function holds this fixture's address, so a manager must not outlive the test. It
    // appends without a lock, so enrolments should not run in parallel.
    return std::make_shared<RuntimeDeviceSessionManager>(
        credentialStore_, keyStore_, nullptr, std::move(now),
        [this](double seconds) { waits_.push_back(seconds); });
  }

  static DevcloudUser makeUser(const std::string& orgId = {}) {
    Json body = Json::object();
    // Without an organisation the key is left out, and the user's organisation is taken from the
    // answer.
    if (!orgId.empty()) body["org_id"] = orgId;
    Json made = devcloud_->hook("POST", "users", body);
    return {made["user"]["id"], made["org"]["id"], made["tokens"]["access_token"]};
  }

  static std::string enrollmentToken(const DevcloudUser& user) {
    auto answer = devcloud_->call("POST", "personal-cloud/devices/enroll-intent",
                                  Json{{"org_id", user.orgId}, {"device_name", "Studio Mac"}},
                                  {"Authorization: Bearer " + user.accessToken});
    // Stops at the cause instead of letting a bad token fail later as an enrolment error. Within
    // agentErrorCode it shows as -1.
    if (answer.status != 201) throw std::runtime_error("enroll-intent answered " + answer.body);
    return answer.json()["token"];
  }

  corvel::RuntimeDeviceEnrollmentRequest enrollmentRequest(const DevcloudUser& user) {
    corvel::RuntimeDeviceEnrollmentRequest request;
    request.backendBaseURL = devcloud_->backendUrl() + "/api/v1/";
    request.enrollmentToken = corvel::SecretString(enrollmentToken(user));
    request.deviceName = "Studio Mac";
    request.expectedOwnerUserId = user.userId;
    return request;
  }

  /// Enrols this test's stores as a device of `user`.
  RuntimeAgentSessionCredentials enroll(const DevcloudUser& user) {
    // Throws 1104 if the stores already hold credentials.
    makeManager()->enroll(enrollmentRequest(user));
    return *credentialStore_->loadCredentials();
  }

  static Json loggedRequests(const std::string& query = {}) {
    return devcloud_->hook("GET", "requests" + query)["requests"];
  }
  static void fault(const Json& rule) { devcloud_->hook("POST", "faults", rule); }

  std::filesystem::path root_;
  std::shared_ptr<corvel::keychain::FileKeychain> keychain_;
  std::shared_ptr<KeychainRuntimeSecureCredentialItemStore> itemStore_;
  std::shared_ptr<RuntimeAgentSessionCredentialStore> credentialStore_;
  std::shared_ptr<KeychainRuntimeDeviceKeyStore> keyStore_;
  std::vector<double> waits_;
  static inline DevcloudProcess* devcloud_ = nullptr;
};

/// The agent error code of what `work` throws; 0 when it throws nothing or no agent error.
template <class Work>
std::int64_t agentErrorCode(Work&& work, std::string* message = nullptr) {
  try {
    work();
  } catch (const corvel::DomainError& error) {
    // Filled for agent errors only; otherwise the caller's string keeps its old value.
    if (message) *message = error.message();
    return error.code();
  } catch (...) {
    // An exception of another type gives -1, so it cannot be taken for work that threw nothing.
    return -1;
  }
  return 0;
}

}  // namespace tavrin::test

// A macro because GTEST_SKIP returns from the function it stands in, which must be the test body
// itself.
#define REQUIRE_DEVCLOUD() \
  if (!requireDevcloud()) GTEST_SKIP() << "this build has no devcloud test authority"
