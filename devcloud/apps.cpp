/*
 * Keeps one row per app in the store and derives its managed host name from the slug and the base
 * domain. The handlers authenticate the caller, establish the workspace, check the input and then
 * read or write that row, reporting a refusal by throwing ApiError. A slug belongs to at most one
 * app, which slugTaken checks before a write. A slug change also rewrites the host name kept in
 * the default route binding, so the two tables have to change together. Backend runs each handler
 * in one transaction, which holds the checks and the writes that depend on them.
 */
#include "devcloud/apps.h"

#include <array>

#include "devcloud/cli_access.h"
#include "devcloud/crypto.h"
#include "devcloud/identifiers.h"

namespace corvel::devcloud {
namespace {

constexpr std::string_view kBase = "/api/v1/personal-cloud/";
// slugTaken reports these as taken for every app, so asking for "api" is answered like a slug
// somebody else holds. The array size has to grow with the list.
constexpr std::array<std::string_view, 6> kReservedSlugs = {"www",  "api",    "admin",
                                                            "edge", "status", "devcloud"};
// The size has to match the list: a larger one would leave blank entries that the lookup in
// registerApp would accept as a mode.
constexpr std::array<std::string_view, 4> kAccessModes = {"private", "restricted", "workspace",
                                                          "anyone_with_link"};

// The values are matched to AppRecord by position, six strings and then four integers. Swapping
// two of the same type still compiles and silently mixes up the fields.
AppRecord appFrom(const Row& row) {
  return AppRecord{row.text("id"),
                   row.text("org_id"),
                   row.text("name"),
                   row.text("slug"),
                   row.text("placement_device_id"),
                   row.text("access_mode"),
                   row.integer("sharing_contract_version"),
                   row.integer("address_revision"),
                   row.integer("created_at"),
                   row.integer("updated_at")};
}

// Used both for an app that does not exist and for one of a foreign workspace, so the two cases
// read the same to the caller.
ApiError appNotFound() { return ApiError::notFound("app_not_found", "There is no such app."); }

// Callers have to go on with the returned text, not their input, because the normalised form is
// what gets compared and stored.
std::string requireSlug(std::string_view text) {
  auto slug = normalizedSlug(text);
  if (!slug) {
    throw ApiError(422, "invalid_slug",
                   "Use 2 to 40 lower-case letters, digits or single hyphens for the address.");
  }
  return *slug;
}

}  // namespace

// The handlers capture this, so the Apps object must stay at its place for as long as the router
// can call them.
void Apps::registerRoutes(Router& router) {
  std::string base(kBase);
  router.add("POST", base + "apps", [this](RequestContext& c) { return registerApp(c); });
  router.add("GET", base + "apps/{app_id}/address",
             [this](RequestContext& c) { return address(c); });
  router.add("GET", base + "apps/{app_id}/address/availability",
             [this](RequestContext& c) { return availability(c); });
  router.add("PUT", base + "apps/{app_id}/address",
             [this](RequestContext& c) { return changeAddress(c); });
  router.add("POST", base + "managed-addresses/query",
             [this](RequestContext& c) { return queryAddresses(c); });
  router.add("POST", base + "managed-addresses/availability",
             [this](RequestContext& c) { return preflightAvailability(c); });
}

// Checks no access rights. Callers have to compare the workspace or the membership themselves, or
// use one of the two require methods below.
std::optional<AppRecord> Apps::find(std::string_view appId) {
  auto row = store_.queryOne("SELECT * FROM apps WHERE id = ?", {std::string(appId)});
  if (!row) return std::nullopt;
  return appFrom(*row);
}

AppRecord Apps::requireForUser(const UserPrincipal& principal, std::string_view appId) {
  auto app = find(appId);
  if (!app) throw appNotFound();
  // A CLI token is bound to one workspace, while its user may belong to several. Membership alone
  // would therefore let the token reach apps outside its own workspace.
  if (principal.cli && principal.cli->orgId != app->orgId) {
    throw ApiError::forbidden("This CLI access token is for another workspace.");
  }
  auto member = accounts_.membership(principal.userId, app->orgId);
  if (!member) throw appNotFound();
  // The app exists; a 404 would make the desktop delete its local copy.
  if (member->status != "active")
    throw ApiError::forbidden("Your membership of this workspace is inactive.");
  return *app;
}

AppRecord Apps::requireForOrg(std::string_view orgId, std::string_view appId) {
  auto app = find(appId);
  if (!app || app->orgId != orgId) throw appNotFound();
  return *app;
}

// The host name is computed for each answer and not stored with the app, so it follows a slug
// change at once.
Json Apps::appJson(const AppRecord& app) const {
  return Json{{"id", app.id},
              {"org_id", app.orgId},
              {"name", app.name},
              {"slug", app.slug},
              {"access_mode", app.accessMode},
              {"managed_hostname", hostnameOf(app)},
              {"placement_device_id", app.placementDeviceId},
              {"sharing_contract_version", app.sharingContractVersion},
              {"created_at", isoDate(app.createdAt)},
              {"updated_at", isoDate(app.updatedAt)}};
}

// The revision given out here is the value changeAddress expects back. The two route keys are left
// out, not set to null, when the app has no default route.
Json Apps::addressOf(const AppRecord& app) {
  Json out = {{"app_id", app.id},
              {"base_domain", baseDomain_},
              {"hostname", hostnameOf(app)},
              {"revision", app.addressRevision}};
  auto route = store_.queryOne(
      "SELECT id, status FROM route_bindings WHERE app_id = ? AND kind = 'default'", {app.id});
  if (route) {
    out["route_binding_id"] = route->text("id");
    out["route_status"] = route->text("status");
  }
  return out;
}

// Pass the asking app's id so that its own slug counts as free; a reserved slug stays taken even
// then. Only one row is looked at, which relies on no two apps sharing a slug.
bool Apps::slugTaken(std::string_view slug, std::string_view exceptAppId) {
  for (auto reserved : kReservedSlugs) {
    if (reserved == slug) return true;
  }
  auto row = store_.queryOne("SELECT id FROM apps WHERE slug = ?", {std::string(slug)});
  return row && row->text("id") != exceptAppId;
}

// Tries the suffixes -2 to -99 and stops at three hits. If "shop" and "shop-2" are taken, the
// answer is shop-3, shop-4 and shop-5. It can hold fewer than three, or none.
Json Apps::suggestions(const std::string& slug, std::string_view appId) {
  Json out = Json::array();
  for (int n = 2; n < 100 && out.size() < 3; ++n) {
    std::string suffix = "-" + std::to_string(n);
    // The slug is cut so that the result stays within 40 characters: 38 remain before "-2" and 37
    // before "-10". Hyphens left at the cut are removed, since the suffix brings its own and a
    // double hyphen is not allowed.
    std::string candidate = slug.substr(0, 40 - suffix.size());
    while (!candidate.empty() && candidate.back() == '-') candidate.pop_back();
    candidate += suffix;
    if (normalizedSlug(candidate) && !slugTaken(candidate, appId)) out.push_back(candidate);
  }
  return out;
}

ApiResponse Apps::registerApp(RequestContext& context) {
  UserPrincipal principal = accounts_.authenticateUserOrCLI(context);
  const auto& body = context.body();
  std::string appId = body.requireString("app_id");
  if (!isIdentifier(appId)) throw ApiError::invalid("app_id is not a valid identifier.");
  std::string orgId = body.requireString("org_id");
  accounts_.requireMember(principal, orgId);
  std::string deviceId = body.requireString("placement_device_id");
  // An unknown device, one of another workspace and a revoked one all get the same refusal.
  auto device = store_.queryOne("SELECT org_id, revoked FROM devices WHERE id = ?", {deviceId});
  if (!device || device->text("org_id") != orgId || device->integer("revoked") != 0) {
    throw ApiError::invalid("placement_device_id names no device of this workspace.");
  }
  std::string name = body.requireString("name");
  if (!isDisplayText(name, 128)) {
    throw ApiError::invalid("name must be 1 to 128 bytes without control characters.");
  }
  auto sharing = body.optionalUnsigned("sharing_contract_version").value_or(2);
  if (sharing != 2) throw ApiError::invalid("sharing_contract_version must be 2.");
  std::string accessMode = body.optionalString("access_mode").value_or("private");
  if (std::find(kAccessModes.begin(), kAccessModes.end(), accessMode) == kAccessModes.end()) {
    throw ApiError::invalid(
        "access_mode must be private, restricted, workspace or anyone_with_link.");
  }
  std::optional<std::string> publicSlug;
  // The slug is checked before the app is looked up, so a malformed one is refused even for an app
  // that already exists, where it would not be used.
  if (auto text = body.optionalString("public_slug")) publicSlug = requireSlug(*text);

  Seconds now = context.now();
  if (auto existing = find(appId)) {
    if (existing->orgId != orgId) {
      throw ApiError::conflict("app_id_taken", "Another workspace already uses this app id.");
    }
    // Registering again confirms the app; its address and access change only through their
    // own endpoints.
    if (existing->name != name || existing->placementDeviceId != deviceId) {
      store_.execute(
          "UPDATE apps SET name = ?, placement_device_id = ?, updated_at = ? WHERE id = ?",
          {name, deviceId, now, appId});
    }
    // The row is read again so that the answer shows the stored state. The status is 200 here and
    // 201 for a new app.
    return jsonResponse(appJson(*find(appId)));
  }
  std::string slug;
  if (publicSlug) {
    // A slug the client chose is refused when taken, whereas one derived from the name is varied
    // until it is free.
    if (slugTaken(*publicSlug, appId)) {
      throw ApiError::conflict("slug_taken", "That address is taken.");
    }
    slug = *publicSlug;
  } else {
    // Each try starts again from the base, so random endings do not pile up. A base that is a
    // reserved word gets an ending too.
    std::string base = slugFromName(name);
    slug = base;
    while (slugTaken(slug, appId)) slug = base + "-" + randomIdentifier("").substr(1, 6);
  }
  // The literals 2 and 1 are the sharing contract version and the first address revision, so the
  // first address change has to send expected_revision 1.
  store_.execute(
      "INSERT INTO apps(id, org_id, name, slug, placement_device_id, access_mode, "
      "sharing_contract_version, address_revision, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, 2, 1, ?, ?)",
      {appId, orgId, name, slug, deviceId, accessMode, now, now});
  return jsonResponse(appJson(*find(appId)), 201);
}

ApiResponse Apps::address(RequestContext& context) {
  UserPrincipal principal = accounts_.authenticateUserOrCLI(context, kDomainsRead);
  AppRecord app = requireForUser(principal, context.request().pathParameter("app_id"));
  return jsonResponse(addressOf(app));
}

ApiResponse Apps::availability(RequestContext& context) {
  UserPrincipal principal = accounts_.authenticateUserOrCLI(context, kDomainsRead);
  AppRecord app = requireForUser(principal, context.request().pathParameter("app_id"));
  auto text = context.request().queryParameter("slug");
  if (!text) throw ApiError::invalid("slug is required.");
  std::string slug = requireSlug(*text);
  // The app's own current slug counts as available, and suggestions are worked out only when the
  // slug is not.
  bool available = !slugTaken(slug, app.id);
  return jsonResponse({{"hostname", slug + "." + baseDomain_},
                       {"available", available},
                       {"suggestions", available ? Json::array() : suggestions(slug, app.id)}});
}

ApiResponse Apps::changeAddress(RequestContext& context) {
  UserPrincipal principal = accounts_.authenticateUserOrCLI(context, kDomainsManage);
  AppRecord app = requireForUser(principal, context.request().pathParameter("app_id"));
  const auto& body = context.body();
  std::string slug = requireSlug(body.requireString("slug"));
  std::int64_t expected = body.requireSigned("expected_revision");
  // With revision 3 stored, a client that still sends 2 gets 409 together with the 3. This keeps
  // two clients from overwriting each other's change unseen.
  if (expected != app.addressRevision) {
    throw ApiError(409, "stale_revision",
                   "The address changed meanwhile; refresh it and try again.",
                   {{"revision", app.addressRevision}});
  }
  // Asking for the present slug succeeds without raising the revision or touching the route. It
  // comes after the revision check, so a stale client is still told to refresh.
  if (slug == app.slug) return jsonResponse(addressOf(app));
  if (slugTaken(slug, app.id)) throw ApiError::conflict("slug_taken", "That address is taken.");
  Seconds now = context.now();
  // The statement itself does not test the revision. It relies on the comparison above being part
  // of the same transaction.
  store_.execute(
      "UPDATE apps SET slug = ?, address_revision = address_revision + 1, updated_at = ? "
      "WHERE id = ?",
      {slug, now, app.id});
  // The default route keeps its id and takes the new host name; clients link it again.
  store_.execute(
      "UPDATE route_bindings SET hostname = ?, route_version = route_version + 1, updated_at = ? "
      "WHERE app_id = ? AND kind = 'default'",
      {slug + "." + baseDomain_, now, app.id});
  // The local record still holds the old slug and revision, so the app is loaded again for the
  // answer.
  return jsonResponse(addressOf(*find(app.id)));
}

ApiResponse Apps::queryAddresses(RequestContext& context) {
  UserPrincipal principal = accounts_.authenticateUserOrCLI(context, kDomainsRead);
  const auto& body = context.body();
  std::string orgId = body.requireString("org_id");
  accounts_.requireMember(principal, orgId);
  auto appIds = body.requireStringArray("app_ids");
  // The limit counts the ids as sent, before duplicates are dropped, and so also bounds the linear
  // search in the loop.
  if (appIds.size() > 256) throw ApiError::invalid("app_ids may name at most 256 apps.");
  Json out = Json::array();
  std::vector<std::string> seen;
  for (const auto& appId : appIds) {
    if (std::find(seen.begin(), seen.end(), appId) != seen.end()) continue;
    seen.push_back(appId);
    auto app = find(appId);
    // Unknown and foreign ids are left out without an error. For a, b, a with b foreign, the
    // answer has one entry, so clients have to match by app_id and not by position.
    if (app && app->orgId == orgId) out.push_back(addressOf(*app));
  }
  return jsonResponse(out);
}

// The command line asks before the app exists: the app id may be new, and a slug the app itself
// holds counts as available.
ApiResponse Apps::preflightAvailability(RequestContext& context) {
  UserPrincipal principal = accounts_.authenticateUserOrCLI(context, kDomainsRead);
  const auto& body = context.body();
  std::string orgId = body.requireString("org_id");
  accounts_.requireMember(principal, orgId);
  std::string appId = body.requireString("app_id");
  // An unknown id passes, but an id that belongs to another workspace is refused as not found.
  if (auto app = find(appId); app && app->orgId != orgId) throw appNotFound();
  std::string slug = requireSlug(body.requireString("slug"));
  bool available = !slugTaken(slug, appId);
  return jsonResponse({{"hostname", slug + "." + baseDomain_},
                       {"available", available},
                       {"suggestions", available ? Json::array() : suggestions(slug, appId)}});
}

}  // namespace corvel::devcloud
