// The backend API as a whole, below the network: the state store, the clock, the services and
// their route table, and (with test hooks) fault injection and the request log. The HTTPS layer
// hands it each request; it runs on the server's one thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "devcloud/accounts.h"
#include "devcloud/app_access.h"
#include "devcloud/app_operations.h"
#include "devcloud/apps.h"
#include "devcloud/cli_access.h"
#include "devcloud/billing.h"
#include "devcloud/clock.h"
#include "devcloud/crypto.h"
#include "devcloud/devices.h"
#include "devcloud/faults.h"
#include "devcloud/keyset.h"
#include "devcloud/publication.h"
#include "devcloud/request_log.h"
#include "devcloud/router.h"
#include "devcloud/store.h"

namespace corvel::devcloud {

inline constexpr std::string_view kTestHookPrefix = "/__devcloud/";

struct BackendOptions {
  std::filesystem::path databasePath;
  std::string baseDomain = "devcloud.test";
  bool testHooks = false;
};

class Backend {
 public:
  Backend(const BackendOptions& options, Ed25519KeyPair rootKey);

  /// What happens to one request before its handler runs: its route, and the fault rule it
  /// takes (test hooks only; never for the hooks themselves).
  struct Plan {
    RouteMatch match;
    std::optional<FaultRule> fault;
  };
  Plan plan(ApiRequest& request);

  /// Runs the request's handler in one transaction and returns its answer or error body.
  /// Never throws: an unexpected failure is a 500.
  ApiResponse execute(ApiRequest& request, const RouteMatch& match);

  /// Applies the fault rule and records the request in the log (with test hooks).
  void finish(const ApiRequest& request, ApiResponse& response,
              const std::optional<FaultRule>& fault);

  Clock& clock() { return clock_; }
  Devices& devices() { return devices_; }
  Keyset& keyset() { return keyset_; }
  Store& store() { return store_; }
  Accounts& accounts() { return accounts_; }
  bool testHooks() const { return testHooks_; }
  /// Adds a route under /__devcloud/ (callers add hooks only when testHooks() is true).
  void addTestHook(std::string method, std::string path, RouteHandler handler);

 private:
  void registerTestHooks();

  Store store_;
  Clock clock_;
  Accounts accounts_;
  Devices devices_;
  Keyset keyset_;
  Apps apps_;
  Publication publication_;
  CLIAccess cliAccess_;
  Billing billing_;
  AppOperations appOperations_;
  AppAccess appAccess_;
  Router router_;
  FaultInjector faults_;
  RequestLog log_;
  bool testHooks_;
};

}  // namespace corvel::devcloud
