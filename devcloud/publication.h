// Activation and publication: capsules (V1 and V2) signed with the active release key, runtime
// instances and their inspection, the app's runtime state switched by activation generation,
// the default route of an app, and route activation and deactivation by compare-and-set on the
// route version. The route table kept here is what the edge serves from.
#pragma once

#include <optional>
#include <string>

#include "devcloud/accounts.h"
#include "devcloud/apps.h"
#include "devcloud/devices.h"
#include "devcloud/idempotency.h"
#include "devcloud/keyset.h"
#include "devcloud/request_context.h"
#include "devcloud/router.h"
#include "devcloud/store.h"

namespace corvel::devcloud {

/// The length of a renewal the agent does not ask for itself.
inline constexpr Seconds kDefaultRouteActivationLifetime = 14 * 24 * 3600;
/// The longest route activation devcloud grants.
inline constexpr Seconds kMaxRouteActivationLifetime = 31 * 24 * 3600;
/// An activation must outlive this, or the agent refuses it.
inline constexpr Seconds kMinRouteActivationLifetime = 300;

class Publication {
 public:
  Publication(Store& store, Accounts& accounts, Devices& devices, Apps& apps, Keyset& keyset)
      : store_(store),
        accounts_(accounts),
        devices_(devices),
        apps_(apps),
        keyset_(keyset),
        idempotency_(store) {}

  void registerRoutes(Router& router);

  /// The default policy of a managed route (without its expiry).
  static Json defaultPolicy();
  /// A route binding as the desktop and the CLI read it (custom domains with their state).
  Json routeBindingJson(const Row& route);

 private:
  ApiResponse registerCapsule(RequestContext& context);
  ApiResponse registerRuntimeInstance(RequestContext& context);
  ApiResponse reportInspection(RequestContext& context);
  ApiResponse switchRuntimeState(RequestContext& context);
  ApiResponse activationTargets(RequestContext& context);
  ApiResponse activateRoutes(RequestContext& context);
  ApiResponse deactivateRoutes(RequestContext& context);
  ApiResponse upsertDefaultRoute(RequestContext& context);
  ApiResponse listRoutes(RequestContext& context);

  /// Signs `answer` (whose signature_key_id is set here) with the active release key.
  void signCapsule(Json& answer, const std::string& deviceId);
  Json mutationSummary(const Row& route);

  Store& store_;
  Accounts& accounts_;
  Devices& devices_;
  Apps& apps_;
  Keyset& keyset_;
  IdempotencyStore idempotency_;
};

}  // namespace corvel::devcloud
