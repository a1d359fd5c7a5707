// What happens to an app after it is published: custom domains (a route of kind "custom" per
// host name, checked against devcloud's simulated DNS on every sync), deleting a route, the
// desktop's local route pause and delete, and deleting the app with everything it holds.
#pragma once

#include <optional>
#include <string>

#include "devcloud/accounts.h"
#include "devcloud/apps.h"
#include "devcloud/billing.h"
#include "devcloud/idempotency.h"
#include "devcloud/publication.h"
#include "devcloud/request_context.h"
#include "devcloud/router.h"
#include "devcloud/store.h"

namespace corvel::devcloud {

class AppOperations {
 public:
  AppOperations(Store& store, Accounts& accounts, Apps& apps, Publication& publication,
                Billing& billing)
      : store_(store),
        accounts_(accounts),
        apps_(apps),
        publication_(publication),
        billing_(billing),
        idempotency_(store) {}

  void registerRoutes(Router& router);

  // Test hooks: the simulated DNS that custom domains are checked against.
  Json setDnsRecordForTest(const BodyReader& body, Seconds now);
  Json removeDnsRecordForTest(const std::string& hostname);
  Json dnsRecordsForTest();

 private:
  ApiResponse createCustomRoute(RequestContext& context);
  ApiResponse syncCustomRoute(RequestContext& context);
  ApiResponse deleteRoute(RequestContext& context);
  ApiResponse pauseLocalRoute(RequestContext& context);
  ApiResponse deleteLocalRoute(RequestContext& context);
  ApiResponse deleteApp(RequestContext& context);

  /// The route and its app when the caller may change it; throws ApiError 404.
  std::pair<Row, AppRecord> requireRoute(const UserPrincipal& principal, const std::string& id);
  /// A route binding id, or an app id standing for its default route.
  std::optional<Row> localRoute(const UserPrincipal& principal, const std::string& ref);
  void removeRoute(const std::string& routeId);

  Store& store_;
  Accounts& accounts_;
  Apps& apps_;
  Publication& publication_;
  Billing& billing_;
  IdempotencyStore idempotency_;
};

/// The custom-domain part of a route binding of kind "custom" (domain, TLS and DNS state),
/// merged into every route binding answer.
std::optional<Json> customDomainFields(Store& store, const std::string& routeBindingId);

}  // namespace corvel::devcloud
