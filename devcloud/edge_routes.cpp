/*
 * Turns a visitor's Host header into the route and policy that answer it, or into a state saying
 * why there is none. visitorHostname normalises the name, and resolve looks it up first among the
 * static routes held in memory and then among the active bindings in the store. An answer starts
 * as unknown and changes to routable or deviceParked once a usable route is found. addStatic fills
 * the in-memory map through the same normaliser, so its keys match what resolve is asked for. The
 * route leaves here unsigned.
 */
#include "devcloud/edge_routes.h"

#include "devcloud/crypto.h"
#include "devcloud/identifiers.h"
#include "devcloud/publication.h"
#include "devcloud/request_reader.h"

namespace corvel::devcloud {
namespace {

// Two weeks in seconds, 1209600, used when a static route names no expiry.
constexpr Seconds kStaticRouteLifetime = 14 * 24 * 3600;

}  // namespace

std::optional<std::string> visitorHostname(std::string_view hostHeader) {
  std::string_view host = hostHeader;
  // A bracketed literal is cut out before the port is looked for, since its own colons would be
  // taken for the port's. In "[::1]:8080" the closing bracket is at 4, which gives "::1".
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);  // an address literal never names an app
    return std::string(host);
  }
  // The port goes before the final dot, because the dot stands in front of it: "Shop.Test.:8080"
  // becomes "Shop.Test.", then "Shop.Test", and below "shop.test".
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string out;
  // Lower-cases ASCII letters by hand, so the result does not depend on the locale; other bytes
  // are left for the check below to judge.
  for (char c : host) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (!isCanonicalHostname(out)) return std::nullopt;
  return out;
}

// Reads the device row at each lookup, so parking or revoking a device takes effect on the next
// visit. An id without a row passes, so a static route can name a device the store does not know.
bool EdgeRouteTable::deviceMayHost(std::string_view deviceId) {
  auto device = store_.queryOne("SELECT hosting_state, revoked FROM devices WHERE id = ?",
                                {std::string(deviceId)});
  return !device ||
         (device->text("hosting_state") != "parked" && device->integer("revoked") == 0);
}

ResolvedRoute EdgeRouteTable::resolve(std::string_view hostname, Seconds now) {
  ResolvedRoute out;
  // The map compares with std::less<>, so the view is looked up without building a string. A
  // static entry is judged by its device alone and hides a stored binding of the same name.
  if (auto found = static_.find(hostname); found != static_.end()) {
    out.route = found->second.route;
    out.policy = found->second.policy;
    out.state = deviceMayHost(out.route.deviceId) ? RouteState::routable : RouteState::deviceParked;
    return out;
  }
  // An inner join drops a binding whose app or device is gone. The left join keeps one without a
  // capsule, whose null version is refused below. The comparison in ORDER BY yields 1 for the
  // default binding, which puts it first.
  auto row = store_.queryOne(
      "SELECT r.id, r.hostname, r.device_id, r.capsule_id, r.route_version, "
      "r.runtime_instance_id, r.activation_generation, r.expires_at, r.policy, a.org_id, "
      "r.app_id, json_extract(c.request, '$.version_id') AS capsule_version, "
      "d.hosting_state, d.revoked AS device_revoked "
      "FROM route_bindings r JOIN apps a ON a.id = r.app_id "
      "JOIN devices d ON d.id = r.device_id "
      "LEFT JOIN capsules c ON c.app_id = r.app_id AND c.id = r.capsule_id "
      "WHERE r.hostname = ? AND r.status = 'active' ORDER BY r.kind = 'default' DESC LIMIT 1",
      {std::string(hostname)});
  // An expiry equal to now has already passed: 1000 at now 1000 is unknown, at 999 it still
  // serves.
  if (!row || row->isNull("runtime_instance_id") || row->isNull("capsule_version") ||
      row->isNull("expires_at") || row->integer("activation_generation") < 1 ||
      row->integer("expires_at") <= now || row->integer("route_version") == 0) {
    return out;
  }
  std::string expires = isoDate(row->integer("expires_at"));
  Json stored = Json::parse(row->text("policy"));
  EdgePolicy& policy = out.policy;
  policy.routeClass = stored.at("route_class").get<std::string>();
  policy.forwardVisitorIp = stored.at("forward_visitor_ip").get<bool>();
  policy.maxBodyBytes = stored.at("max_body_bytes").get<std::uint64_t>();
  policy.allowedMethods = stored.at("allowed_methods").get<std::vector<std::string>>();
  policy.expiresAt = expires;
  // Computed after the other policy fields are set, and copied into the route below so that the
  // two agree.
  policy.policyHash = policyHashOf(policy);

  EdgeRoute& route = out.route;
  route.routeBindingId = row->text("id");
  route.hostname = row->text("hostname");
  route.tenantId = row->text("org_id");
  route.deviceId = row->text("device_id");
  route.appId = row->text("app_id");
  route.capsuleId = row->text("capsule_id");
  route.capsuleVersion = row->text("capsule_version");
  route.runtimeInstanceId = row->text("runtime_instance_id");
  route.activationGeneration = static_cast<std::uint64_t>(row->integer("activation_generation"));
  route.routeVersion = static_cast<std::uint64_t>(row->integer("route_version"));
  route.policyHash = policy.policyHash;
  route.expiresAt = expires;
  bool mayHost =
      row->text("hosting_state") != "parked" && row->integer("device_revoked") == 0;
  // Reached after the checks above, so an expired route of a parked device is unknown, not
  // deviceParked.
  out.state = mayHost ? RouteState::routable : RouteState::deviceParked;
  return out;
}

Json EdgeRouteTable::addStatic(const Json& json, Seconds now) {
  BodyReader body(json);
  StaticRoute entry;
  EdgeRoute& route = entry.route;
  auto hostname = visitorHostname(body.requireString("hostname"));
  if (!hostname) throw ApiError::invalid("hostname must be a host name.");
  route.hostname = *hostname;
  route.routeBindingId = body.optionalString("route_binding_id").value_or(randomIdentifier("rb"));
  route.tenantId = body.optionalString("org_id").value_or("org-static");
  route.deviceId = body.requireString("device_id");
  route.appId = body.requireString("app_id");
  route.capsuleId = body.requireString("capsule_id");
  route.capsuleVersion = body.optionalString("capsule_version").value_or("static");
  route.runtimeInstanceId = body.requireString("runtime_instance_id");
  route.activationGeneration = body.requireUnsigned("activation_generation");
  route.routeVersion = body.optionalUnsigned("route_version").value_or(1);
  route.expiresAt = body.has("expires_at") ? body.requireString("expires_at")
                                           : isoDate(now + kStaticRouteLifetime);

  // The patch is laid over the default policy, so a test sends just the fields it changes. Arrays
  // are replaced whole, not joined.
  Json policyJson = Publication::defaultPolicy();
  policyJson["expires_at"] = *route.expiresAt;
  if (body.has("policy")) policyJson.merge_patch(body.requireObject("policy").raw());
  BodyReader policyBody(policyJson, "policy");
  EdgePolicy& policy = entry.policy;
  policy.routeClass = policyBody.requireString("route_class");
  policy.forwardVisitorIp = policyBody.requireBool("forward_visitor_ip");
  policy.maxBodyBytes = policyBody.requireUnsigned("max_body_bytes");
  policy.allowedMethods = policyBody.requireStringArray("allowed_methods");
  policy.expiresAt = policyBody.optionalString("expires_at");
  policy.policyHash = policyHashOf(policy);
  // A test may give the route another hash than its policy's, to see the gateway refuse it.
  route.policyHash = body.optionalString("route_policy_hash").value_or(policy.policyHash);

  // Built before the move below, which may leave the entry's strings empty. Adding a host name
  // again replaces its earlier route.
  Json answer = {{"route_binding_id", route.routeBindingId},
                 {"hostname", route.hostname},
                 {"policy_hash", policy.policyHash}};
  static_[route.hostname] = std::move(entry);
  return answer;
}

Json EdgeRouteTable::listStatic() const {
  Json out = Json::array();
  for (const auto& [hostname, entry] : static_) {
    // The hash shown is the policy's, which may differ from the route's when the test gave one.
    out.push_back({{"hostname", hostname},
                   {"route_binding_id", entry.route.routeBindingId},
                   {"device_id", entry.route.deviceId},
                   {"app_id", entry.route.appId},
                   {"capsule_id", entry.route.capsuleId},
                   {"activation_generation", entry.route.activationGeneration},
                   {"policy_hash", entry.policy.policyHash}});
  }
  return out;
}

}  // namespace corvel::devcloud
