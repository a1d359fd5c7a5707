/*
 * Answers the billing routes of a workspace and keeps its plan, invoices and app selection in the
 * store. Except for the plan catalogue, a handler first calls requireOrg, which signs the caller
 * in and checks membership, and then loads the workspace with account(). A handler that changes
 * the account writes the whole row back with save() before it builds its answer. That order
 * matters, because summaryJson and selectionJson take the limits from the stored plan through
 * limitsOf, not from the Account they are given. The summary, the selection answer and
 * appSuspended all rest on selectedApps, so they agree on which apps stay active.
 */
#include "devcloud/billing.h"

#include <algorithm>

#include "devcloud/cli_access.h"
#include "devcloud/crypto.h"
#include "devcloud/identifiers.h"

namespace corvel::devcloud {
namespace {

// The LL makes the product 64-bit from the first factor on; 1024 * kGiB, the pro bandwidth, is
// 1099511627776 and would not fit in 32 bits.
constexpr std::int64_t kGiB = 1024LL * 1024 * 1024;

// Starts from an explicit array so that an empty list is written as [] and not as null, both in
// answers and in the selected_app_ids column.
Json stringArray(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const auto& value : values) out.push_back(value);
  return out;
}

// Reads back what stringArray(...).dump() stored. Text that is not JSON, or an element that is not
// a string, throws.
std::vector<std::string> stringsOf(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& value : Json::parse(text)) out.push_back(value.get<std::string>());
  return out;
}

/// The first second of the month of `now` and of the month after (UTC).
std::pair<Seconds, Seconds> monthOf(Seconds now) {
  // Works on a broken-down UTC time: 15 December 12:30 becomes 1 December 00:00 for the start. The
  // end is exclusive, being the first second of the next month.
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  Seconds start = static_cast<Seconds>(timegm(&tm));
  // In December this makes the month 12, which is out of range; timegm normalizes it to January of
  // the next year, so no special case is needed.
  tm.tm_mon += 1;
  return {start, static_cast<Seconds>(timegm(&tm))};
}

// One resource's usage block. With used 3 and included 2, over_limit is true and remaining is 0,
// since the difference of -1 is clamped. Without an included amount the block has no included or
// remaining field and over_limit is false.
Json usage(std::int64_t used, std::optional<std::int64_t> included, std::int64_t suspended) {
  Json out = {{"used", used}, {"over_limit", included && used > *included}};
  if (included) {
    out["included"] = *included;
    out["remaining"] = std::max<std::int64_t>(0, *included - used);
  }
  out["suspended"] = suspended;
  return out;
}

}  // namespace

// Built once and shared by reference. "free" must stay first, because limitsOf falls back to the
// front entry.
const std::vector<PlanLimits>& billingPlans() {
  static const std::vector<PlanLimits> plans = {
      {"free", 2, 1, 1, 10 * kGiB},
      {"pro", 25, 10, 10, 1024 * kGiB},
  };
  return plans;
}

// The handlers capture this, so the Billing object must stay at its address for as long as the
// router can call them. Cancel and resume share one handler and differ only in the flag they pass.
void Billing::registerRoutes(Router& router) {
  std::string base = "/api/v1/billing/";
  router.add("GET", base + "summary", [this](RequestContext& c) { return summary(c); });
  router.add("POST", base + "refresh", [this](RequestContext& c) { return refresh(c); });
  router.add("GET", base + "invoices", [this](RequestContext& c) { return invoices(c); });
  router.add("GET", base + "plans", [this](RequestContext& c) { return plans(c); });
  router.add("POST", base + "portal-session", [this](RequestContext& c) { return portalSession(c); });
  router.add("POST", base + "cancel", [this](RequestContext& c) { return setCancel(c, true); });
  router.add("POST", base + "resume", [this](RequestContext& c) { return setCancel(c, false); });
  router.add("GET", base + "free-tier-selection",
             [this](RequestContext& c) { return freeTierSelection(c); });
  router.add("PUT", base + "free-tier-selection",
             [this](RequestContext& c) { return updateFreeTierSelection(c); });
}

// Reads the plan from the store on each call, so a plan changed only in an Account in memory is
// not seen until save() has run. A workspace without a row counts as free, and an unknown plan
// code gets the free limits.
PlanLimits Billing::limitsOf(std::string_view orgId) {
  auto row = store_.queryOne("SELECT plan FROM billing_accounts WHERE org_id = ?",
                             {std::string(orgId)});
  std::string plan = row ? row->text("plan") : "free";
  for (const auto& limits : billingPlans()) {
    if (limits.code == plan) return limits;
  }
  return billingPlans().front();
}

// Only the free plan suspends apps; on another plan the selection is kept but has no effect. The 0
// passed as the time is fine because account() does not use it.
bool Billing::appSuspended(std::string_view orgId, std::string_view appId) {
  Account current = account(orgId, 0);
  if (current.plan != "free") return false;
  auto selected = selectedApps(current, limitsOf(orgId));
  return std::find(selected.begin(), selected.end(), appId) == selected.end();
}

// Checks in a fixed order: the caller's token, then the presence of org_id, then membership. A
// request with neither token nor org_id therefore fails on the token.
std::string Billing::requireOrg(RequestContext& context, bool fromBody,
                                std::optional<std::string_view> cliScope) {
  // Routes the tool shares with the desktop take its access token with the route's scope.
  UserPrincipal principal = cliScope ? accounts_.authenticateUserOrCLI(context, cliScope)
                                     : accounts_.authenticate(context);
  std::optional<std::string> orgId = context.request().queryParameter("org_id");
  // The body is consulted only when the query has no org_id at all. An empty org_id in the query
  // is not replaced by the body's; it is refused below.
  if (!orgId && fromBody) orgId = context.body().optionalString("org_id");
  if (!orgId || orgId->empty()) throw ApiError::invalid("org_id is required.");
  accounts_.requireMember(principal, *orgId);
  return *orgId;
}

// Loads the billing row, or makes up the default account for a workspace that has none. Reading
// does not create the row; the first save() does.
Billing::Account Billing::account(std::string_view orgId, Seconds now) {
  auto row = store_.queryOne("SELECT * FROM billing_accounts WHERE org_id = ?",
                             {std::string(orgId)});
  if (!row) {
    // The version starts at 1 even though nothing is stored, so a client that reads the selection
    // and sends back expected_version 1 can make the first change.
    Account fresh{std::string(orgId), "free", "active", "active", false, "automatic", 1, {},
                  std::nullopt, Json::array()};
    (void)now;
    return fresh;
  }
  return Account{row->text("org_id"),
                 row->text("plan"),
                 row->text("status"),
                 row->text("entitlement"),
                 row->integer("cancel_at_period_end") != 0,
                 row->text("selection_mode"),
                 row->integer("selection_version"),
                 stringsOf(row->text("selected_app_ids")),
                 row->optionalInteger("selection_effective_at"),
                 Json::parse(row->text("invoices"))};
}

// Inserts the row or overwrites every column but the key, so callers must start from account() and
// change only what they mean to; a partly filled Account would erase the rest. The values are
// bound by position and must follow the column list.
void Billing::save(const Account& account, Seconds now) {
  store_.execute(
      "INSERT INTO billing_accounts(org_id, plan, status, entitlement, cancel_at_period_end, "
      "selection_mode, selection_version, selected_app_ids, selection_effective_at, invoices, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(org_id) DO UPDATE SET "
      "plan = excluded.plan, status = excluded.status, entitlement = excluded.entitlement, "
      "cancel_at_period_end = excluded.cancel_at_period_end, "
      "selection_mode = excluded.selection_mode, selection_version = excluded.selection_version, "
      "selected_app_ids = excluded.selected_app_ids, "
      "selection_effective_at = excluded.selection_effective_at, invoices = excluded.invoices, "
      "updated_at = excluded.updated_at",
      {account.orgId, account.plan, account.status, account.entitlement,
       std::int64_t{account.cancelAtPeriodEnd}, account.selectionMode, account.selectionVersion,
       stringArray(account.selectedAppIds).dump(), sqlInteger(account.selectionEffectiveAt),
       account.invoices.dump(), now});
}

// The id breaks ties between equal created_at values. Without it the automatic selection could
// pick different apps from one call to the next.
std::vector<std::pair<std::string, std::string>> Billing::appsOf(std::string_view orgId) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& row : store_.query(
           "SELECT id, name FROM apps WHERE org_id = ? ORDER BY created_at, id",
           {std::string(orgId)})) {
    out.emplace_back(row.text("id"), row.text("name"));
  }
  return out;
}

// Works out the selection from the apps that exist now and writes nothing. Automatic mode with a
// limit of 2 and apps a, b, c gives a and b; if a is deleted, the next call gives b and c.
std::vector<std::string> Billing::selectedApps(const Account& account, const PlanLimits& limits) {
  std::vector<std::string> out;
  auto apps = appsOf(account.orgId);
  if (account.selectionMode == "automatic") {
    for (const auto& app : apps) {
      if (static_cast<std::int64_t>(out.size()) >= limits.appLimit) break;
      out.push_back(app.first);
    }
    return out;
  }
  // A deleted app leaves the selection by itself.
  for (const auto& id : account.selectedAppIds) {
    // Filters only the result: the stored list keeps the id of a deleted app until a new selection
    // replaces it. The list is not cut to the limit here, since its size is checked when it is
    // set.
    if (std::any_of(apps.begin(), apps.end(), [&](const auto& app) { return app.first == id; }))
      out.push_back(id);
  }
  return out;
}

// Builds the summary from the account given and from counts read now. An account that was just
// changed must be saved first, or the new plan would be shown with the old plan's limits.
Json Billing::summaryJson(const Account& account, Seconds now) {
  PlanLimits limits = limitsOf(account.orgId);
  bool free = account.plan == "free";
  auto apps = appsOf(account.orgId);
  auto selected = selectedApps(account, limits);
  std::int64_t appCount = static_cast<std::int64_t>(apps.size());
  // Cannot go negative, because the selection holds only existing apps and no duplicates. Three
  // apps with two selected on the free plan give 1.
  std::int64_t suspended = free ? appCount - static_cast<std::int64_t>(selected.size()) : 0;
  // COUNT(*) without grouping gives one row even when there are no domains, so the result is used
  // below without a check for a missing row.
  auto domains = store_.queryOne(
      "SELECT COUNT(*) AS n FROM custom_domains d JOIN apps a ON a.id = d.app_id "
      "WHERE a.org_id = ?",
      {account.orgId});
  auto [periodStart, periodEnd] = monthOf(now);
  Json perApp = Json::array();
  for (const auto& app : apps) {
    perApp.push_back({{"app_id", app.first},
                      {"app_name", app.second},
                      {"used_bytes", 0},
                      {"workspace_percent", 0.0}});
  }
  // Databases and bandwidth are reported as unused with the plan's full allowance. If the free
  // plan suspends at least one app, free_restricted takes the place of the stored entitlement;
  // otherwise the stored value is shown.
  Json out = {
      {"plan", account.plan},
      {"status", account.status},
      {"apps", usage(appCount, limits.appLimit, suspended)},
      {"databases", usage(0, limits.databaseLimit, 0)},
      {"custom_domains", usage(domains->integer("n"), limits.customDomainLimit, 0)},
      {"bandwidth",
       {{"period_start", isoDate(periodStart)},
        {"period_end", isoDate(periodEnd)},
        {"limit_bytes", limits.bandwidthLimitBytes},
        {"used_bytes", 0},
        {"remaining_bytes", limits.bandwidthLimitBytes},
        {"percent_used", 0.0},
        {"enforcement_state", "ok"},
        {"daily_series", Json::array()},
        {"per_app_usage", perApp}}},
      {"cli_enabled", true},
      {"collaboration_status", free ? "upgrade_required" : "available"},
      {"stripe_cancel_at_period_end", account.cancelAtPeriodEnd},
      {"payment_action_required", account.entitlement == "pending_payment" ||
                                      account.entitlement == "payment_grace"},
      {"effective_entitlement_state", free && suspended > 0 ? "free_restricted"
                                                             : account.entitlement},
      {"managed_domain_extra_quantity", 0}};
  // The paid period is the calendar month that contains now, so it ends on the same date as the
  // bandwidth period.
  if (!free) out["stripe_current_period_end"] = isoDate(periodEnd);
  if (free) {
    out["free_tier_selection_mode"] = account.selectionMode;
    out["free_tier_selected_app_ids"] = stringArray(selected);
    out["free_tier_selected_database_ids"] = Json::array();
  }
  return out;
}

// Like summaryJson, this needs a changed account to be saved first, because the limits come from
// the stored plan.
Json Billing::selectionJson(const Account& account) {
  PlanLimits limits = limitsOf(account.orgId);
  auto selected = selectedApps(account, limits);
  bool free = account.plan == "free";
  Json apps = Json::array();
  for (const auto& [id, name] : appsOf(account.orgId)) {
    // Selected and suspended are separate facts: on the pro plan an app outside the selection has
    // selected false and billing_suspended false as well.
    bool isSelected = std::find(selected.begin(), selected.end(), id) != selected.end();
    apps.push_back({{"id", id},
                    {"name", name},
                    {"selected", isSelected},
                    {"billing_suspended", free && !isSelected},
                    {"required_database_ids", Json::array()}});
  }
  Json out = {{"org_id", account.orgId},
              {"mode", account.selectionMode},
              {"version", account.selectionVersion},
              {"app_limit", limits.appLimit},
              {"database_limit", limits.databaseLimit},
              {"selected_app_ids", stringArray(selected)},
              {"selected_database_ids", Json::array()},
              {"apps", apps},
              {"databases", Json::array()}};
  // Left out until a selection has been stored for the first time.
  if (account.selectionEffectiveAt) out["effective_at"] = isoDate(*account.selectionEffectiveAt);
  return out;
}

ApiResponse Billing::summary(RequestContext& context) {
  std::string orgId = requireOrg(context, false, kBillingRead);
  return jsonResponse(summaryJson(account(orgId, context.now()), context.now()));
}

// Gives the same answer as summary, since the summary is worked out anew on each call. It differs
// in taking org_id from the body too and in passing no scope for the tool's token.
ApiResponse Billing::refresh(RequestContext& context) {
  std::string orgId = requireOrg(context, true);
  return jsonResponse(summaryJson(account(orgId, context.now()), context.now()));
}

ApiResponse Billing::invoices(RequestContext& context) {
  std::string orgId = requireOrg(context, false, kBillingRead);
  return jsonResponse({{"items", account(orgId, context.now()).invoices}});
}

// The catalogue is the same for each workspace, so a signed-in user is enough and no org_id is
// asked for.
ApiResponse Billing::plans(RequestContext& context) {
  accounts_.authenticate(context);
  Json items = Json::array();
  for (const auto& plan : billingPlans()) {
    // The name and price know only two cases: a plan added to billingPlans() would be shown as Pro
    // at 1200 cents until this is extended.
    bool free = plan.code == "free";
    items.push_back({{"code", plan.code},
                     {"display_name", free ? "Free" : "Pro"},
                     {"monthly_price_cents", free ? 0 : 1200},
                     {"currency", "usd"},
                     {"app_limit", plan.appLimit},
                     {"database_limit", plan.databaseLimit},
                     {"custom_domain_limit", plan.customDomainLimit},
                     {"bandwidth_limit_bytes", plan.bandwidthLimitBytes},
                     {"cli_enabled", true},
                     {"collaboration_enabled", !free},
                     {"availability", "available"},
                     {"managed_domain_overage_unit_price_cents", 200}});
  }
  return jsonResponse({{"items", items}});
}

// Returns the page for a client request id and creates it on first use. The lookup compares only
// the workspace and the request id, so a repeat gets the stored page even if the kind or plan
// differs.
Json Billing::createSession(RequestContext& context, const std::string& orgId,
                            const std::string& kind, const std::string& clientRequestId,
                            std::optional<std::string> plan) {
  // A repeated click under the same request id gets the same page.
  if (auto row = store_.queryOne(
          "SELECT url FROM billing_sessions WHERE org_id = ? AND client_request_id = ?",
          {orgId, clientRequestId})) {
    return {{"checkout_url", row->text("url")}};
  }
  // Building the URL from the Host header keeps the port the client used, so the page opens on the
  // same server. The session id must stay the last path segment, as the checkout hook is reached
  // through it.
  std::string host = context.request().header("host").value_or("localhost");
  std::string id = randomIdentifier("bs");
  std::string url = "https://" + host + "/__devcloud/checkout/" + id;
  store_.execute(
      "INSERT INTO billing_sessions(id, org_id, kind, client_request_id, url, plan, completed, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, 0, ?)",
      {id, orgId, kind, clientRequestId, url, sqlText(plan), context.now()});
  return {{"checkout_url", url}};
}

ApiResponse Billing::portalSession(RequestContext& context) {
  std::string orgId = requireOrg(context, true, kBillingManage);
  const auto& body = context.body();
  std::string requestId = body.requireString("client_request_id");
  if (!isPrintableAscii(requestId, 128)) {
    throw ApiError::invalid("client_request_id must be 1 to 128 printable characters.");
  }
  // Only its presence is checked; the value is not stored or used.
  body.requireString("return_url");
  // On the free plan the portal is where the user upgrades.
  Account current = account(orgId, context.now());
  // Stays empty on a paid plan, and completing such a session then leaves the plan as it is.
  std::optional<std::string> plan;
  if (current.plan == "free") plan = "pro";
  return jsonResponse(createSession(context, orgId, "portal", requestId, plan));
}

// Changes only the flag: the plan and its limits stay as they are, and the summary reports the
// flag. Repeating the call gives the same state.
ApiResponse Billing::setCancel(RequestContext& context, bool cancel) {
  std::string orgId = requireOrg(context, true);
  Account current = account(orgId, context.now());
  if (current.plan == "free") {
    throw ApiError::conflict("no_subscription", "The free plan has no subscription to change.");
  }
  current.cancelAtPeriodEnd = cancel;
  save(current, context.now());
  return jsonResponse(summaryJson(current, context.now()));
}

ApiResponse Billing::freeTierSelection(RequestContext& context) {
  std::string orgId = requireOrg(context, false, kBillingRead);
  return jsonResponse(selectionJson(account(orgId, context.now())));
}

// Replaces the selection under a version check. The backend runs a handler in one transaction, so
// no other change comes between reading the version and saving.
ApiResponse Billing::updateFreeTierSelection(RequestContext& context) {
  std::string orgId = requireOrg(context, true, kBillingManage);
  const auto& body = context.body();
  auto appIds = body.requireStringArray("app_ids");
  auto databaseIds = body.requireStringArray("database_ids");
  bool automatic = body.requireBool("automatic");
  std::int64_t expected = body.requireSigned("expected_version");
  Account current = account(orgId, context.now());
  // If two clients both read version 1 and the first one saves, the version is 2; the second still
  // sends 1 and gets 409 with version 2 instead of overwriting the first choice.
  if (expected != current.selectionVersion) {
    throw ApiError(409, "stale_selection",
                   "The selection changed meanwhile; read it again and retry.",
                   {{"version", current.selectionVersion}});
  }
  PlanLimits limits = limitsOf(orgId);
  if (automatic) {
    if (!appIds.empty() || !databaseIds.empty()) {
      throw ApiError::invalid("An automatic selection names no resources.");
    }
    current.selectionMode = "automatic";
    current.selectedAppIds.clear();
  } else {
    // unique removes only neighbouring duplicates, so the sort has to come first. Both precede the
    // limit check: c, a, c becomes a, c and counts as 2. The stored order is thus by id, not as
    // sent.
    std::sort(appIds.begin(), appIds.end());
    appIds.erase(std::unique(appIds.begin(), appIds.end()), appIds.end());
    auto apps = appsOf(orgId);
    for (const auto& id : appIds) {
      if (std::none_of(apps.begin(), apps.end(), [&](const auto& app) { return app.first == id; }))
        throw ApiError::invalid("app_ids names an app outside this workspace: " + id);
    }
    // No databases are kept here, so any id in the list is unknown.
    if (!databaseIds.empty()) throw ApiError::invalid("database_ids names an unknown database.");
    if (static_cast<std::int64_t>(appIds.size()) > limits.appLimit) {
      throw ApiError(422, "selection_over_limit",
                     "The free plan runs at most " + std::to_string(limits.appLimit) + " apps.",
                     {{"resource", "apps"},
                      {"plan", current.plan},
                      {"used", static_cast<std::int64_t>(appIds.size())},
                      {"limit", limits.appLimit}});
    }
    current.selectionMode = "manual";
    current.selectedAppIds = appIds;
  }
  // Goes up on each accepted change, even when the selection is the same as before, so an
  // expected_version works only once.
  current.selectionVersion += 1;
  current.selectionEffectiveAt = context.now();
  save(current, context.now());
  return jsonResponse(selectionJson(current));
}

// Fields missing from the body keep their value. Only the plan is checked against known codes;
// status and entitlement are taken as given, and invoices replace the whole list.
Json Billing::setStateForTest(std::string_view orgId, const BodyReader& body, Seconds now) {
  Account current = account(orgId, now);
  if (auto plan = body.optionalString("plan")) {
    if (*plan != "free" && *plan != "pro") throw ApiError::invalid("plan must be free or pro.");
    current.plan = *plan;
  }
  if (auto status = body.optionalString("status")) current.status = *status;
  if (auto state = body.optionalString("effective_entitlement_state")) current.entitlement = *state;
  if (body.has("invoices")) current.invoices = body.requireArray("invoices");
  // Must come before summaryJson, which reads the limits of the stored plan.
  save(current, now);
  return summaryJson(current, now);
}

Json Billing::completeSessionForTest(std::string_view sessionId, Seconds now) {
  auto row = store_.queryOne("SELECT * FROM billing_sessions WHERE id = ?",
                             {std::string(sessionId)});
  if (!row) throw ApiError::notFound("session_not_found", "There is no such billing session.");
  Account current = account(row->text("org_id"), now);
  // A session opened on the free plan carries "pro", so completing it upgrades the workspace and
  // resets status and entitlement to active. A session without a plan is only marked completed.
  if (auto plan = row->optionalText("plan")) {
    current.plan = *plan;
    current.status = "active";
    current.entitlement = "active";
  }
  store_.execute("UPDATE billing_sessions SET completed = 1 WHERE id = ?", {std::string(sessionId)});
  save(current, now);
  return summaryJson(current, now);
}

}  // namespace corvel::devcloud
