// What the control-plane tests share: a gateway supervisor that records what it is given, the
// keys of a logged request body, and an account with this computer enrolled and one
// application registered at devcloud.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent/control_plane/journal_gateway_adapter.h"
#include "agent/device/device_test_support.h"
#include "shared/foundation/encoding.h"

namespace tavrin::test {

class RecordingSupervisor final : public AgentOwnedGatewaySupervising {
 public:
  corvel::RuntimeGatewayStatus startGateway(
      const corvel::RuntimeStartGatewayRequest& request) override {
    std::lock_guard lock(mutex_);
    requests.push_back(request);
    return {.running = true,
            .remoteConnected = true,
            .bindingCount = static_cast<std::int64_t>(request.bindings.size()),
            .activeBindingIdentities = {}};
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    ++stops;
  }
  std::mutex mutex_;
  std::vector<corvel::RuntimeStartGatewayRequest> requests;
  int stops = 0;
};

inline std::vector<std::string> keysOf(const Json& loggedBody) {
  const Json body = corvel::parseJson(loggedBody.get<std::string>());
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  return keys;
}

/// A device test with a user of devcloud, this computer enrolled as their device, and one
/// application registered for it.
class DevcloudAccountTest : public DeviceTest {
 protected:
  void prepareAccount() {
    user_ = makeUser();
    credentials_ = enroll(user_);
    auto app = devcloud_->call("POST", "personal-cloud/apps",
                               Json{{"app_id", appId_},
                                    {"org_id", user_.orgId},
                                    {"placement_device_id", credentials_.deviceId},
                                    {"name", "My Shop"},
                                    {"sharing_contract_version", 2}},
                               {"Authorization: Bearer " + user_.accessToken});
    ASSERT_EQ(app.status, 201) << app.body;
    hostname_ = app.json()["managed_hostname"];
    devcloud_->hook("DELETE", "requests");
  }

  const std::string appId_ = "app-" + corvel::randomUUID(corvel::LetterCase::lower);
  DevcloudUser user_;
  RuntimeAgentSessionCredentials credentials_;
  std::string hostname_;
};

}  // namespace tavrin::test
