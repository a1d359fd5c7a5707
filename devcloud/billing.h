// Billing of a workspace as far as the clients read it: the plan catalogue, the summary with
// usage counted from what the workspace holds, invoices, portal and checkout sessions (pages of
// devcloud itself, completed by a hook) and the free-tier resource selection, whose apps
// outside the selection are preserved but suspended while the workspace is on the free plan.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devcloud/accounts.h"
#include "devcloud/request_context.h"
#include "devcloud/router.h"
#include "devcloud/store.h"

namespace corvel::devcloud {

struct PlanLimits {
  std::string code;
  std::int64_t appLimit = 0;
  std::int64_t databaseLimit = 0;
  std::int64_t customDomainLimit = 0;
  std::int64_t bandwidthLimitBytes = 0;
};

class Billing {
 public:
  Billing(Store& store, Accounts& accounts) : store_(store), accounts_(accounts) {}

  void registerRoutes(Router& router);

  /// The limits of the workspace's current plan.
  PlanLimits limitsOf(std::string_view orgId);
  /// Whether the free-tier selection leaves the app out while the plan limits apps.
  bool appSuspended(std::string_view orgId, std::string_view appId);

  // Test hooks.
  /// Sets any of plan, status, effective_entitlement_state, invoices of the workspace.
  Json setStateForTest(std::string_view orgId, const BodyReader& body, Seconds now);
  /// Applies a checkout or portal session as if the user finished it in the browser.
  Json completeSessionForTest(std::string_view sessionId, Seconds now);

 private:
  struct Account {
    std::string orgId;
    std::string plan;
    std::string status;
    std::string entitlement;
    bool cancelAtPeriodEnd = false;
    std::string selectionMode;
    std::int64_t selectionVersion = 1;
    std::vector<std::string> selectedAppIds;
    std::optional<Seconds> selectionEffectiveAt;
    Json invoices;
  };

  ApiResponse summary(RequestContext& context);
  ApiResponse refresh(RequestContext& context);
  ApiResponse invoices(RequestContext& context);
  ApiResponse plans(RequestContext& context);
  ApiResponse portalSession(RequestContext& context);
  ApiResponse setCancel(RequestContext& context, bool cancel);
  ApiResponse freeTierSelection(RequestContext& context);
  ApiResponse updateFreeTierSelection(RequestContext& context);

  /// The org named by the query's org_id (or the body's) after the member check. With
  /// `cliScope` the command-line tool's access token carrying that scope is accepted too.
  std::string requireOrg(RequestContext& context, bool fromBody,
                         std::optional<std::string_view> cliScope = std::nullopt);
  Account account(std::string_view orgId, Seconds now);
  void save(const Account& account, Seconds now);
  /// The apps of the workspace in registration order: (id, name).
  std::vector<std::pair<std::string, std::string>> appsOf(std::string_view orgId);
  /// The selected apps: the stored list, or the oldest apps up to the limit when automatic.
  std::vector<std::string> selectedApps(const Account& account, const PlanLimits& limits);
  Json summaryJson(const Account& account, Seconds now);
  Json selectionJson(const Account& account);
  /// A session page on devcloud's own host (the one the client reached).
  Json createSession(RequestContext& context, const std::string& orgId, const std::string& kind,
                     const std::string& clientRequestId, std::optional<std::string> plan);

  Store& store_;
  Accounts& accounts_;
};

/// The plan catalogue: "free" and "pro".
const std::vector<PlanLimits>& billingPlans();

}  // namespace corvel::devcloud
