// Applications of a workspace and their managed addresses: registration (an upsert by the
// client-chosen app id), the address record with its revision, slug availability, the slug
// change by compare-and-set on the revision, and the batch query of addresses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "devcloud/accounts.h"
#include "devcloud/request_context.h"
#include "devcloud/router.h"
#include "devcloud/store.h"

namespace corvel::devcloud {

struct AppRecord {
  std::string id;
  std::string orgId;
  std::string name;
  std::string slug;
  std::string placementDeviceId;
  std::string accessMode;
  std::int64_t sharingContractVersion = 2;
  std::int64_t addressRevision = 1;
  Seconds createdAt = 0;
  Seconds updatedAt = 0;
};

class Apps {
 public:
  Apps(Store& store, Accounts& accounts, std::string baseDomain)
      : store_(store), accounts_(accounts), baseDomain_(std::move(baseDomain)) {}

  void registerRoutes(Router& router);

  std::optional<AppRecord> find(std::string_view appId);
  /// The app when the user is an active member of its workspace; throws ApiError 404.
  AppRecord requireForUser(const UserPrincipal& principal, std::string_view appId);
  /// The app when it belongs to `orgId`; throws ApiError 404.
  AppRecord requireForOrg(std::string_view orgId, std::string_view appId);

  const std::string& baseDomain() const { return baseDomain_; }
  std::string hostnameOf(const AppRecord& app) const { return app.slug + "." + baseDomain_; }
  /// ManagedAppAddress of the app, with its default route when it has one.
  Json addressOf(const AppRecord& app);

 private:
  ApiResponse registerApp(RequestContext& context);
  ApiResponse address(RequestContext& context);
  ApiResponse availability(RequestContext& context);
  ApiResponse changeAddress(RequestContext& context);
  ApiResponse queryAddresses(RequestContext& context);
  ApiResponse preflightAvailability(RequestContext& context);

  Json appJson(const AppRecord& app) const;
  /// Whether another app holds the slug, or it is reserved.
  bool slugTaken(std::string_view slug, std::string_view exceptAppId);
  Json suggestions(const std::string& slug, std::string_view appId);

  Store& store_;
  Accounts& accounts_;
  std::string baseDomain_;
};

}  // namespace corvel::devcloud
