// Users, workspaces (orgs) and their sessions: sign-up, log-in, token refresh with rotation and
// replay under the desktop's Idempotency-Key, passwordless code exchange, the org list and
// log-out; and the bearer check of every user route.
//
// Tokens are opaque random secrets stored only as hashes. Refresh tokens rotate on every
// refresh; a superseded access token stays valid until its own expiry (requests in flight use
// it). The one exception to hashing is the refresh replay answer: the pair issued under a key is
// kept until that refresh token is itself rotated, so that a refresh whose answer was lost can be
// answered again with the same pair.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devcloud/clock.h"
#include "devcloud/request_context.h"
#include "devcloud/router.h"
#include "devcloud/store.h"

namespace corvel::devcloud {

inline constexpr Seconds kAccessTokenLifetime = 3600;
inline constexpr Seconds kRefreshTokenLifetime = 30 * 24 * 3600;
inline constexpr Seconds kPasswordlessCodeLifetime = 600;

/// What restricts a principal that signed in with a CLI access token: the token acts for its
/// authorisation's user only in that workspace, and only within its scopes.
struct CLIPrincipal {
  std::string authorizationId;
  std::string orgId;
  std::string deviceId;
  std::vector<std::string> scopes;

  bool hasScope(std::string_view scope) const;
};

/// Who a user route acts for.
struct UserPrincipal {
  std::string userId;
  /// Present when the bearer was a CLI access token.
  std::optional<CLIPrincipal> cli = std::nullopt;
};

struct Membership {
  std::string id;
  std::string orgId;
  std::string userId;
  std::string role;    // owner, admin, developer
  std::string status;  // active, inactive
};

class Accounts {
 public:
  explicit Accounts(Store& store) : store_(store) {}

  void registerRoutes(Router& router);

  /// The user of the request's "Authorization: Bearer" token; throws ApiError 401.
  UserPrincipal authenticate(const RequestContext& context);
  /// The same for a route the command-line tool shares with the desktop: the bearer may also be
  /// a live CLI access token, whose principal then carries its restriction; a token without
  /// `requiredScope` is a 403 (defined in cli_access.cpp).
  UserPrincipal authenticateUserOrCLI(const RequestContext& context,
                                      std::optional<std::string_view> requiredScope = std::nullopt);
  std::optional<Membership> membership(std::string_view userId, std::string_view orgId);
  /// The user's active membership of `orgId`; throws ApiError 403 otherwise, also for a CLI
  /// principal of another workspace.
  Membership requireMember(const UserPrincipal& principal, std::string_view orgId);

  // Test hooks.
  Json createUserForTest(const BodyReader& body, Seconds now);
  Json issuePasswordlessCodeForTest(const BodyReader& body, Seconds now);
  /// Revokes every access and refresh token of the user; returns how many families ended.
  int revokeUserSessions(std::string_view userId);

 private:
  ApiResponse signup(RequestContext& context);
  ApiResponse login(RequestContext& context);
  ApiResponse refresh(RequestContext& context);
  ApiResponse exchangePasswordlessCode(RequestContext& context);
  ApiResponse listOrganizations(RequestContext& context);
  ApiResponse logout(RequestContext& context);

  struct UserRow {
    std::string id;
    std::string email;
  };
  UserRow createUser(const std::string& email, std::string_view password, Seconds now);
  Json createOrg(const std::string& name, const std::string& userId, const std::string& role,
                 Seconds now);
  Json issueTokenPair(const std::string& userId, const std::string& familyId, Seconds now);
  Json startSession(const std::string& userId, Seconds now);

  Store& store_;
};

/// The token of an "Authorization: Bearer" header; throws ApiError 401 without one.
std::string bearerToken(const RequestContext& context);

/// Trimmed and lower-cased when it has the form local@domain; absent otherwise.
std::optional<std::string> normalizedEmail(std::string_view text);

}  // namespace corvel::devcloud
