// Who may open an app: its access policy (mode, access epoch, generated password), the people
// it is shared with, the workspace teams granted to it, the activity log of those changes, and
// the owner's launch link. The desktop and the command-line tool share every route here.
//
// Mutations carry a body "idempotency_key": the same key with the same request answers the
// stored answer again, another request under the key is a 409.
#pragma once

#include <string>

#include "devcloud/accounts.h"
#include "devcloud/apps.h"
#include "devcloud/idempotency.h"
#include "devcloud/request_context.h"
#include "devcloud/router.h"
#include "devcloud/store.h"

namespace corvel::devcloud {

inline constexpr Seconds kShareInvitationLifetime = 7 * 24 * 3600;
inline constexpr Seconds kOwnerLaunchLifetime = 300;

class AppAccess {
 public:
  AppAccess(Store& store, Accounts& accounts, Apps& apps)
      : store_(store), accounts_(accounts), apps_(apps), idempotency_(store) {}

  void registerRoutes(Router& router);

  // Test hook: a team of the workspace with the given memberships.
  Json createTeamForTest(const std::string& orgId, const BodyReader& body, Seconds now);

 private:
  ApiResponse teams(RequestContext& context);
  ApiResponse policy(RequestContext& context);
  ApiResponse changeMode(RequestContext& context);
  ApiResponse generatePassword(RequestContext& context);
  ApiResponse shares(RequestContext& context);
  ApiResponse createShares(RequestContext& context);
  ApiResponse resendShare(RequestContext& context);
  ApiResponse copyShareLink(RequestContext& context);
  ApiResponse revokeShare(RequestContext& context);
  ApiResponse teamGrants(RequestContext& context);
  ApiResponse grantTeams(RequestContext& context);
  ApiResponse removeTeamGrant(RequestContext& context);
  ApiResponse activity(RequestContext& context);
  ApiResponse ownerLaunch(RequestContext& context);

  struct Caller {
    UserPrincipal principal;
    AppRecord app;
    std::string actorLabel;
  };
  Caller requireCaller(RequestContext& context);
  /// Runs `produce` under the body's idempotency key (when it has one), scoped to the app.
  template <class F>
  ApiResponse idempotent(RequestContext& context, const Caller& caller, std::string_view route,
                         F&& produce);

  Json policyJson(const AppRecord& app);
  Json shareJson(const Row& share);
  Json teamJson(const Row& team);
  Json grantJson(const Row& grant);
  Row requireShare(const AppRecord& app, const std::string& shareId);
  void record(const Caller& caller, std::string_view action, Seconds now);
  /// Moves the app to `mode` with the next access epoch.
  void setMode(const AppRecord& app, std::string_view mode, Seconds now);

  Store& store_;
  Accounts& accounts_;
  Apps& apps_;
  IdempotencyStore idempotency_;
};

/// Forgets the app's access policy, shares, grants, activity and launches (the app is being
/// deleted; a new app may later take its id).
void removeAppAccessState(Store& store, const std::string& appId);

}  // namespace corvel::devcloud
