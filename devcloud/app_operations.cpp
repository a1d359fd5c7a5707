/*
 * Handles custom domains, pausing and deleting routes, and deleting whole apps. A handler
 * authenticates the caller, resolves the app or route that caller may reach, and only then writes
 * to the shared store. A custom domain is two rows, one in route_bindings and one in
 * custom_domains, tied by the binding id: creation writes both with the route paused and the
 * domain unverified, sync updates the domain from the dns_records table, and removal deletes both.
 * The test functions at the end fill that table, so they decide what a sync finds. App deletion
 * goes through the same route removal before it drops the app's other rows.
 */
#include "devcloud/app_operations.h"

#include <algorithm>
#include <cctype>

#include "devcloud/app_access.h"
#include "devcloud/cli_access.h"
#include "devcloud/crypto.h"
#include "devcloud/identifiers.h"

namespace corvel::devcloud {
namespace {

constexpr std::string_view kBase = "/api/v1/personal-cloud/";
// In seconds: 90 * 24 * 3600 = 7776000.
constexpr Seconds kMaxCustomRouteLifetime = 90 * 24 * 3600;
// Serves both as the default for a route without allowed_methods and as the full set a client may
// choose from. The comparison is case-sensitive, so "get" is refused.
constexpr std::array<std::string_view, 7> kMethods = {"DELETE", "GET",  "HEAD", "OPTIONS",
                                                      "PATCH",  "POST", "PUT"};

// Used both for a binding that doesn't exist and for one whose app the caller can't reach, so the
// two cases look the same from outside.
ApiError routeNotFound() {
  return ApiError::notFound("route_binding_not_found", "There is no such route binding.");
}

std::string lowerCase(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Builds the policy that is stored as JSON text with the binding. Missing fields get defaults, and
// a value out of range throws before anything is written.
Json customPolicy(const BodyReader& body) {
  std::string routeClass = body.optionalString("route_class").value_or("live_only");
  if (routeClass != "live_only") throw ApiError::invalid("route_class must be live_only.");
  // The default is 10 MiB and the upper bound 100 MiB, both inclusive.
  auto maxBody = body.optionalUnsigned("max_body_bytes").value_or(10485760);
  if (maxBody < 1 || maxBody > 104857600) {
    throw ApiError::invalid("max_body_bytes must lie between 1 and 104857600.");
  }
  // Leaving the field out allows every known method, whereas sending an empty list is an error.
  std::vector<std::string> methods = {kMethods.begin(), kMethods.end()};
  if (body.has("allowed_methods")) methods = body.requireStringArray("allowed_methods");
  if (methods.empty()) throw ApiError::invalid("allowed_methods must name at least one method.");
  for (const auto& method : methods) {
    if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) {
      throw ApiError::invalid("allowed_methods names an unknown method: " + method);
    }
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first: POST, GET,
  // POST becomes GET, POST, POST and then GET, POST.
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  return Json{{"route_class", routeClass},
              {"forward_visitor_ip", body.optionalBool("forward_visitor_ip").value_or(false)},
              {"max_body_bytes", maxBody},
              {"allowed_methods", methods}};
}

}  // namespace

// Returns nothing for a binding without a custom_domains row, such as an app's default route. Some
// keys appear only in certain states, so a reader of the result must not expect all of them.
std::optional<Json> customDomainFields(Store& store, const std::string& routeBindingId) {
  auto row = store.queryOne("SELECT * FROM custom_domains WHERE route_binding_id = ?",
                            {routeBindingId});
  if (!row) return std::nullopt;
  bool verified = row->integer("verified") != 0;
  Json out = {{"production", row->integer("production") != 0},
              {"cloudflare_managed", row->integer("cloudflare_managed") != 0},
              {"domain_status", row->text("domain_status")},
              {"tls_status", row->text("tls_status")},
              {"domain_ownership_verified", verified},
              {"dns_record_type", "CNAME"},
              {"dns_record_name", row->text("hostname")},
              {"dns_record_value", row->text("dns_record_value")},
              {"cloudflare_certificate_authority", "devcloud-test-ca"}};
  if (!verified) out["readiness_status"] = "pending_dns";
  // last_sync_at is null until the first sync, and then neither date is written. While the domain
  // is unverified, the refresh date is 300 seconds after the sync: 1000 gives 1300.
  if (auto at = row->optionalInteger("last_sync_at")) {
    out["last_cloudflare_sync_at"] = isoDate(*at);
    if (!verified) out["cloudflare_validation_refresh_at"] = isoDate(*at + 300);
  }
  if (auto error = row->optionalText("last_error")) out["cloudflare_last_error"] = *error;
  return out;
}

// The handlers capture this, so the AppOperations object must live as long as the router can call
// them.
void AppOperations::registerRoutes(Router& router) {
  std::string base(kBase);
  router.add("POST", base + "apps/{app_id}/route-bindings",
             [this](RequestContext& c) { return createCustomRoute(c); });
  router.add("POST", base + "route-bindings/{route_binding_id}/cloudflare/sync",
             [this](RequestContext& c) { return syncCustomRoute(c); });
  router.add("DELETE", base + "route-bindings/{route_binding_id}",
             [this](RequestContext& c) { return deleteRoute(c); });
  router.add("POST", base + "desktop/local-corvellink-route/{ref}/pause",
             [this](RequestContext& c) { return pauseLocalRoute(c); });
  router.add("DELETE", base + "desktop/local-corvellink-route/{ref}",
             [this](RequestContext& c) { return deleteLocalRoute(c); });
  // The unauthenticated development variants would let anyone pause any route.
  auto refused = [](RequestContext&) -> ApiResponse {
    // The lambda has no return statement, so without its explicit return type it would be deduced
    // as void and not fit a handler.
    throw ApiError::unauthorized("authentication_required",
                                 "Sign in to change an app's public route.");
  };
  router.add("POST", base + "dev/local-corvellink-route/{ref}/pause", refused);
  router.add("DELETE", base + "dev/local-corvellink-route/{ref}", refused);
  router.add("DELETE", base + "apps/{app_id}", [this](RequestContext& c) { return deleteApp(c); });
}

// Finds a binding by id and then checks the caller's access through its app. Handlers call this
// before they change a route, because removeRoute itself checks nothing.
std::pair<Row, AppRecord> AppOperations::requireRoute(const UserPrincipal& principal,
                                                      const std::string& id) {
  auto route = store_.queryOne("SELECT * FROM route_bindings WHERE id = ?", {id});
  if (!route) throw routeNotFound();
  // The lambda is called on the spot so that app can be initialized from inside a try block.
  AppRecord app = [&] {
    try {
      return apps_.requireForUser(principal, route->text("app_id"));
    } catch (const ApiError& error) {
      // A 404 about the app would reveal that the binding exists, so it becomes the route's own
      // 404. Other errors pass through unchanged.
      if (error.status() == 404) throw routeNotFound();
      throw;
    }
  }();
  return {*route, app};
}

// All checks run before the first insert, so a refused request leaves no rows behind. The lookup
// of an existing binding comes before the plan limit, so repeating a request still works for a
// workspace that has used up its domains.
ApiResponse AppOperations::createCustomRoute(RequestContext& context) {
  UserPrincipal principal = accounts_.authenticateUserOrCLI(context, kDomainsManage);
  AppRecord app = apps_.requireForUser(principal, context.request().pathParameter("app_id"));
  const auto& body = context.body();
  std::string hostname = lowerCase(body.requireString("hostname"));
  while (!hostname.empty() && hostname.back() == '.') hostname.pop_back();
  // The extra search for a dot refuses single labels such as "localhost".
  if (!isCanonicalHostname(hostname) || hostname.find('.') == std::string::npos) {
    throw ApiError(422, "invalid_hostname", "Use a domain name such as www.example.com.");
  }
  const std::string& managed = apps_.baseDomain();
  // The size check keeps the subtraction from wrapping around. With the base domain devcloud.test
  // (13 characters), shop.devcloud.test (18) is compared from position 4, ".devcloud.test", and
  // matches. For mydevcloud.test the compared part is "ydevcloud.test", so it remains allowed; the
  // leading dot makes that difference.
  if (hostname == managed ||
      (hostname.size() > managed.size() &&
       hostname.compare(hostname.size() - managed.size() - 1, std::string::npos,
                        "." + managed) == 0)) {
    throw ApiError(422, "managed_hostname",
                   "Addresses under " + managed + " are managed addresses, not custom domains.");
  }
  std::string deviceId = body.requireString("device_id");
  auto device = store_.queryOne("SELECT org_id, revoked FROM devices WHERE id = ?", {deviceId});
  // An unknown device, one of another workspace and a revoked one get the same answer.
  if (!device || device->text("org_id") != app.orgId || device->integer("revoked") != 0) {
    throw ApiError::invalid("device_id names no device of this app's workspace.");
  }
  Json policy = customPolicy(body);
  std::optional<Seconds> expiresAt;
  if (auto date = body.optionalDate("expires_at")) {
    expiresAt = secondsOf(*date);
    // The current second is already too late, while exactly 90 days ahead is still accepted.
    if (*expiresAt <= context.now() || *expiresAt > context.now() + kMaxCustomRouteLifetime) {
      throw ApiError::invalid("expires_at must lie in the next 90 days.");
    }
  }

  // A hostname belongs to at most one binding here. If this app already has it as a custom route,
  // the stored binding is returned as it is, and the device, policy and expiry in the new body are
  // not applied.
  if (auto existing = store_.queryOne("SELECT * FROM route_bindings WHERE hostname = ?",
                                      {hostname})) {
    if (existing->text("app_id") != app.id || existing->text("kind") != "custom") {
      throw ApiError::conflict("hostname_taken", "Another route already serves this domain.");
    }
    return jsonResponse(publication_.routeBindingJson(*existing));
  }

  // Without a capsule the route serves what the app's default route serves (older clients).
  std::string capsuleId;
  if (auto given = body.optionalString("capsule_id")) {
    auto capsule = store_.queryOne("SELECT device_id FROM capsules WHERE app_id = ? AND id = ?",
                                   {app.id, *given});
    // The capsule must belong to this app and also sit on the device named in the request, since
    // the binding stores the two together.
    if (!capsule || capsule->text("device_id") != deviceId) {
      throw ApiError::invalid("capsule_id names no capsule of this app on that device.");
    }
    capsuleId = *given;
  } else if (auto route = store_.queryOne(
                 "SELECT capsule_id FROM route_bindings WHERE app_id = ? AND kind = 'default'",
                 {app.id})) {
    capsuleId = route->text("capsule_id");
  } else {
    throw ApiError::conflict("app_not_published", "Deploy the app before adding a domain.");
  }

  // The limit covers the workspace, not the single app, so the count joins through apps. With a
  // limit of 3, a workspace with 2 domains may add one and a workspace with 3 gets the 402.
  PlanLimits limits = billing_.limitsOf(app.orgId);
  auto used = store_.queryOne(
      "SELECT COUNT(*) AS n FROM custom_domains d JOIN apps a ON a.id = d.app_id "
      "WHERE a.org_id = ?",
      {app.orgId});
  if (used->integer("n") >= limits.customDomainLimit) {
    throw ApiError(402, "plan_limit",
                   "Your plan includes " + std::to_string(limits.customDomainLimit) +
                       " custom domains.",
                   {{"resource", "custom_domains"},
                    {"plan", limits.code},
                    {"used", used->integer("n")},
                    {"limit", limits.customDomainLimit},
                    {"action", "open_billing"}});
  }

  Seconds now = context.now();
  std::string id = randomIdentifier("rb");
  // The binding starts paused at version 1 with no expiry of its own; the requested date goes into
  // the custom_domains row instead.
  store_.execute(
      "INSERT INTO route_bindings(id, app_id, kind, hostname, device_id, capsule_id, status, "
      "route_version, route_contract_version, runtime_instance_id, activation_generation, "
      "expires_at, policy, created_at, updated_at) VALUES (?, ?, 'custom', ?, ?, ?, 'paused', 1, "
      "0, NULL, 0, NULL, ?, ?, ?)",
      {id, app.id, hostname, deviceId, capsuleId, policy.dump(), now, now});
  // dns_record_value is the app's managed hostname, the target the owner's CNAME has to point at.
  // Both flags default to true and are stored as integers.
  store_.execute(
      "INSERT INTO custom_domains(route_binding_id, app_id, hostname, dns_record_value, "
      "production, cloudflare_managed, domain_status, tls_status, verified, last_sync_at, "
      "last_error, requested_expires_at, created_at) VALUES (?, ?, ?, ?, ?, ?, "
      "'pending_validation', 'pending', 0, NULL, NULL, ?, ?)",
      {id, app.id, hostname, apps_.hostnameOf(app),
       std::int64_t{body.optionalBool("production").value_or(true)},
       std::int64_t{body.optionalBool("cloudflare_managed").value_or(true)}, sqlInteger(expiresAt),
       now});
  // The row is read back so that the answer is built from what was stored.
  auto route = store_.queryOne("SELECT * FROM route_bindings WHERE id = ?", {id});
  return jsonResponse(publication_.routeBindingJson(*route), 201);
}

// Compares the recorded DNS entry with the app's current hostname and stores the outcome on the
// domain. The status of the binding itself isn't touched.
ApiResponse AppOperations::syncCustomRoute(RequestContext& context) {
  UserPrincipal principal = accounts_.authenticateUserOrCLI(context, kDomainsManage);
  auto [route, app] = requireRoute(principal, context.request().pathParameter("route_binding_id"));
  auto domain = store_.queryOne("SELECT * FROM custom_domains WHERE route_binding_id = ?",
                                {route.text("id")});
  // A route without a domain has nothing to check and is returned unchanged.
  if (!domain) return jsonResponse(publication_.routeBindingJson(route));
  std::string hostname = domain->text("hostname");
  // The target is worked out again on each sync and stored in both branches, so the record shown
  // to the owner follows the app's current hostname.
  std::string target = apps_.hostnameOf(app);
  auto record = store_.queryOne("SELECT * FROM dns_records WHERE hostname = ?", {hostname});
  Seconds now = context.now();
  if (record && record->text("type") == "CNAME" && record->text("value") == target) {
    store_.execute(
        "UPDATE custom_domains SET domain_status = 'active', tls_status = 'active', "
        "verified = 1, dns_record_value = ?, last_sync_at = ?, last_error = NULL "
        "WHERE route_binding_id = ?",
        {target, now, route.text("id")});
  } else {
    // A record with another type or value is reported as misconfigured and quoted in the message;
    // no record at all leaves the domain pending. Neither case is an error response, because the
    // reason is kept in last_error.
    std::string error =
        record ? "The " + record->text("type") + " record of " + hostname + " points at " +
                     record->text("value") + ", not " + target + "."
               : "No CNAME record for " + hostname + " points at " + target + " yet.";
    // A domain that was verified keeps its certificate while its record is being fixed.
    store_.execute(
        "UPDATE custom_domains SET domain_status = ?, dns_record_value = ?, last_sync_at = ?, "
        "last_error = ? WHERE route_binding_id = ?",
        {std::string(record ? "misconfigured" : "pending_validation"), target, now, error,
         route.text("id")});
  }
  store_.execute("UPDATE route_bindings SET updated_at = ? WHERE id = ?", {now, route.text("id")});
  auto current = store_.queryOne("SELECT * FROM route_bindings WHERE id = ?", {route.text("id")});
  return jsonResponse(publication_.routeBindingJson(*current));
}

// Deletes the domain row before the binding it refers to. There is no access check here, so
// callers have to resolve the route or app for the caller first. An unknown id simply deletes
// nothing.
void AppOperations::removeRoute(const std::string& routeId) {
  store_.execute("DELETE FROM custom_domains WHERE route_binding_id = ?", {routeId});
  store_.execute("DELETE FROM route_bindings WHERE id = ?", {routeId});
}

ApiResponse AppOperations::deleteRoute(RequestContext& context) {
  UserPrincipal principal = accounts_.authenticateUserOrCLI(context, kDomainsManage);
  auto [route, app] = requireRoute(principal, context.request().pathParameter("route_binding_id"));
  removeRoute(route.text("id"));
  // The answer uses the copy read before the deletion, as the row no longer exists.
  return jsonResponse({{"id", route.text("id")}, {"app_id", app.id}, {"status", "deleted"}});
}

// The reference may be a binding id or an app id. The binding id is tried first, and an app id
// leads to that app's default route. No match and no access both come back as nullopt, which the
// callers turn into the route's 404.
std::optional<Row> AppOperations::localRoute(const UserPrincipal& principal,
                                             const std::string& ref) {
  auto route = store_.queryOne("SELECT * FROM route_bindings WHERE id = ?", {ref});
  if (!route) {
    route = store_.queryOne(
        "SELECT * FROM route_bindings WHERE app_id = ? AND kind = 'default'", {ref});
  }
  if (!route) return std::nullopt;
  try {
    apps_.requireForUser(principal, route->text("app_id"));
  } catch (const ApiError& error) {
    if (error.status() == 404) return std::nullopt;
    throw;
  }
  return route;
}

// Unlike the custom-domain handlers, this one uses plain authenticate instead of the variant that
// names command-line access.
ApiResponse AppOperations::pauseLocalRoute(RequestContext& context) {
  UserPrincipal principal = accounts_.authenticate(context);
  auto route = localRoute(principal, context.request().pathParameter("ref"));
  if (!route) throw routeNotFound();
  // A new version makes a link that is still under way read its target again.
  if (route->text("status") != "paused") {
    store_.execute(
        "UPDATE route_bindings SET status = 'paused', route_version = route_version + 1, "
        "updated_at = ? WHERE id = ?",
        {context.now(), route->text("id")});
  }
  auto current = store_.queryOne("SELECT * FROM route_bindings WHERE id = ?", {route->text("id")});
  return jsonResponse(publication_.routeBindingJson(*current));
}

ApiResponse AppOperations::deleteLocalRoute(RequestContext& context) {
  UserPrincipal principal = accounts_.authenticate(context);
  auto route = localRoute(principal, context.request().pathParameter("ref"));
  if (!route) throw routeNotFound();
  removeRoute(route->text("id"));
  return jsonResponse({{"id", route->text("id")}, {"status", "deleted"}});
}

ApiResponse AppOperations::deleteApp(RequestContext& context) {
  UserPrincipal principal = accounts_.authenticateUserOrCLI(context);
  std::string appId = context.request().pathParameter("app_id");
  // The query parameter wins over the body. If it is present but empty, the body isn't consulted
  // and the request fails.
  std::optional<std::string> orgId = context.request().queryParameter("org_id");
  if (!orgId) orgId = context.body().optionalString("org_id");
  if (!orgId || orgId->empty()) throw ApiError::invalid("org_id is required.");
  // Membership is checked outside produce, so a request that repeats a key has to pass it too.
  accounts_.requireMember(principal, *orgId);
  // The app lookup and all deletions sit in one function so that the same steps serve calls with
  // and without a key. It captures locals by reference, so it must finish running before deleteApp
  // returns.
  auto produce = [&] {
    AppRecord app = apps_.requireForOrg(*orgId, appId);
    // Routes go through removeRoute because a custom one also has a domain row. The app's own row
    // goes last, after everything that refers to it by app_id.
    for (const auto& route :
         store_.query("SELECT id FROM route_bindings WHERE app_id = ?", {app.id})) {
      removeRoute(route.text("id"));
    }
    store_.execute("DELETE FROM runtime_states WHERE app_id = ?", {app.id});
    store_.execute("DELETE FROM runtime_instances WHERE app_id = ?", {app.id});
    store_.execute("DELETE FROM capsules WHERE app_id = ?", {app.id});
    removeAppAccessState(store_, app.id);
    store_.execute("DELETE FROM apps WHERE id = ?", {app.id});
    return jsonResponse({{"app_id", app.id}, {"status", "deleted"}, {"operations", Json::array()}});
  };
  auto key = context.request().header("idempotency-key");
  if (!key) return produce();
  // The fingerprint is taken from the resolved values, so giving org_id in the query or in the
  // body counts as the same request.
  std::string fingerprint = requestFingerprint(Json{{"app_id", appId}, {"org_id", *orgId}}, {});
  return idempotency_.run(*orgId, "app-delete", *key, fingerprint, context.now(), produce);
}

// Writes the record that syncCustomRoute reads. Hostname and value are lower-cased because sync
// compares them exactly. Setting a hostname again replaces its type and value but keeps the first
// created_at.
Json AppOperations::setDnsRecordForTest(const BodyReader& body, Seconds now) {
  std::string hostname = lowerCase(body.requireString("hostname"));
  std::string type = body.optionalString("type").value_or("CNAME");
  std::string value = lowerCase(body.requireString("value"));
  store_.execute(
      "INSERT INTO dns_records(hostname, type, value, created_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(hostname) DO UPDATE SET type = excluded.type, value = excluded.value",
      {hostname, type, value, now});
  return {{"hostname", hostname}, {"type", type}, {"value", value}};
}

// The name is lower-cased to match the stored form. The result is false when there was no such
// record.
Json AppOperations::removeDnsRecordForTest(const std::string& hostname) {
  return {{"removed", store_.execute("DELETE FROM dns_records WHERE hostname = ?",
                                     {lowerCase(hostname)}) > 0}};
}

Json AppOperations::dnsRecordsForTest() {
  // Starting from an explicit array makes an empty table come out as [] instead of null.
  Json out = Json::array();
  for (const auto& row : store_.query("SELECT * FROM dns_records ORDER BY hostname")) {
    out.push_back({{"hostname", row.text("hostname")},
                   {"type", row.text("type")},
                   {"value", row.text("value")}});
  }
  return out;
}

}  // namespace corvel::devcloud
