// Command-line access: the CLI authorisation the desktop enables for one device of its user
// (D87) and revokes (D88), the agent's exchange of the authorisation's credential for a
// short-lived CLI access token (A14), and the bearer check of those tokens on every route the
// command-line tool shares with the desktop.
//
// Every exchange rotates the credential. The one just replaced keeps a grace: presented again
// (two exchanges that started from the same stored credential, or an exchange whose answer was
// lost), it is answered with the current credential instead of a rotation. To answer it without
// keeping the current credential readable, the current one is stored sealed under the previous
// one; only hashes of credentials and tokens are kept otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devcloud/accounts.h"
#include "devcloud/devices.h"
#include "devcloud/request_context.h"
#include "devcloud/router.h"
#include "devcloud/store.h"

namespace corvel::devcloud {

inline constexpr Seconds kCLIAccessTokenLifetime = 600;

inline constexpr std::string_view kDomainsRead = "personal_cloud:domains:read";
inline constexpr std::string_view kDomainsManage = "personal_cloud:domains:manage";
inline constexpr std::string_view kBillingRead = "personal_cloud:billing:read";
inline constexpr std::string_view kBillingManage = "personal_cloud:billing:manage";

/// What a new authorisation grants: every scope the tool reads.
std::vector<std::string> defaultCLIScopes();

/// The principal of a live CLI access token (its authorisation enabled, its device not revoked,
/// not expired), or none.
std::optional<UserPrincipal> cliPrincipalForToken(Store& store, std::string_view token,
                                                  Seconds now);

class CLIAccess {
 public:
  CLIAccess(Store& store, Accounts& accounts, Devices& devices)
      : store_(store), accounts_(accounts), devices_(devices) {}

  void registerRoutes(Router& router);

  /// Test hook: replaces the scopes of an authorisation (its tokens carry the new ones).
  Json setScopesForTest(std::string_view authorizationId, const std::vector<std::string>& scopes);

 private:
  ApiResponse enable(RequestContext& context);
  ApiResponse revoke(RequestContext& context);
  ApiResponse exchange(RequestContext& context);

  /// Ends every live authorisation of (user, device) and its tokens; how many ended.
  int revokeFor(const std::string& userId, const std::string& deviceId, Seconds now);

  Store& store_;
  Accounts& accounts_;
  Devices& devices_;
};

}  // namespace corvel::devcloud
