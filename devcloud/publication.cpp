/*
 * Handles the HTTP calls by which a device publishes an app: it registers a signed capsule,
 * registers a runtime instance of that capsule, reports the instance's inspection, makes it the
 * app's active runtime state, and then activates route bindings for it. Each step checks the rows
 * that earlier steps left in store_, so a device has to make the calls in that order. A route
 * binding must exist too, and a user's call creates the default one. Retries are recognised by the
 * stored request or by an idempotency key with a fingerprint, and route changes are guarded by the
 * route version the caller last read.
 */
#include "devcloud/publication.h"

#include "devcloud/app_operations.h"

#include <array>

#include "devcloud/crypto.h"
#include "devcloud/identifiers.h"
#include "devcloud/signed_documents.h"
#include "shared/foundation/encoding.h"

namespace corvel::devcloud {
namespace {

constexpr std::string_view kBase = "/api/v1/personal-cloud/";
// A v1 plan names at most a datastore kind; a v2 plan is "database-aware" and carries a runtime
// application id and binding contracts instead. The string is kept in the stored capsule request,
// where the later handlers read it back to choose their rules.
constexpr std::string_view kPlanV1 = "tavrin.runtime-plan.v1";
constexpr std::string_view kPlanV2 = "tavrin.runtime-plan.v2";
// These two limits apply to the canonical bytes that get signed, not to the JSON answer;
// kMaxDeviceAnswer caps the answer separately when a capsule is registered.
constexpr std::size_t kMaxCapsulePayloadV1 = 65536;
constexpr std::size_t kMaxCapsulePayloadV2 = 196608;
constexpr std::size_t kMaxDeviceAnswer = 65536;
constexpr std::size_t kMaxRoutesPerRequest = 16;

// Route versions and generations are u64 on the wire; SQLite keeps them bit for bit.
std::int64_t sqlU64(std::uint64_t value) { return static_cast<std::int64_t>(value); }
// Undoes sqlU64. A value above 9223372036854775807 is negative inside SQLite, for instance
// 18446744073709551615 is stored as -1, so such columns must be converted here and compared in
// C++; an SQL comparison or ORDER BY would put the largest values first.
std::uint64_t u64Of(std::int64_t value) { return static_cast<std::uint64_t>(value); }

// Like the helpers below, it puts the field's full path into the error, so that a caller can tell
// which nested field was refused.
std::string requireIdentifier(const BodyReader& body, std::string_view key) {
  std::string value = body.requireString(key);
  if (!isIdentifier(value))
    throw ApiError::invalid(body.pathOf(key) + " is not a valid identifier.");
  return value;
}

// Checks the form only. Whether a digest belongs to the capsule is checked by the handlers, which
// compare it as a string with the stored request; the fixed lower-case form is what makes that
// plain comparison enough.
std::string requireDigest(const BodyReader& body, std::string_view key) {
  std::string value = body.requireString(key);
  if (!isSha256DigestString(value)) {
    throw ApiError::invalid(body.pathOf(key) +
                            " must be \"sha256:\" and 64 lower-case hex digits.");
  }
  return value;
}

// Reads an idempotency key. The bounds keep it non-empty and short, as it becomes part of the row
// under which an answer is stored.
std::string requireKey(const BodyReader& body, std::string_view key) {
  std::string value = body.requireString(key);
  if (!isPrintableAscii(value, 255)) {
    throw ApiError::invalid(body.pathOf(key) + " must be 1 to 255 printable characters.");
  }
  return value;
}

// Returns the value only on an exact, case-sensitive match. Otherwise the error lists the choices
// in the order given, for example "owner, read_write, read_only", so that order is visible to
// callers.
std::string requireOneOf(const BodyReader& body, std::string_view key,
                         std::initializer_list<std::string_view> allowed) {
  std::string value = body.requireString(key);
  for (auto candidate : allowed) {
    if (candidate == value) return value;
  }
  std::string list;
  for (auto candidate : allowed) list += (list.empty() ? "" : ", ") + std::string(candidate);
  throw ApiError::invalid(body.pathOf(key) + " must be one of " + list + ".");
}

/// Binding contracts as sent, each reduced to the keys of the contract, in the order sent.
Json readBindingContracts(const BodyReader& body) {
  // The contracts are rebuilt key by key, so that unknown keys in the body vanish and cannot make
  // two otherwise equal requests differ. Both the stored capsule request and the later comparison
  // in registerRuntimeInstance use this reduced form, so a key added here also becomes part of
  // what must match.
  const Json& array = body.requireArray("database_bindings");
  if (array.size() > 64) throw ApiError::invalid("database_bindings holds too many contracts.");
  Json out = Json::array();
  for (std::size_t i = 0; i < array.size(); ++i) {
    BodyReader contract = body.element("database_bindings", i);
    Json environment = Json::array();
    const Json& entries = contract.requireArray("environment");
    // The limit holds for each contract by itself: 64 contracts with 64 entries each pass here,
    // and the size checks in registerCapsule then bound the total.
    if (entries.size() > 64)
      throw ApiError::invalid(contract.pathOf("environment") + " is too long.");
    for (std::size_t j = 0; j < entries.size(); ++j) {
      BodyReader entry = contract.element("environment", j);
      std::string name = entry.requireString("environment_key");
      if (!isPrintableAscii(name, 128)) {
        throw ApiError::invalid(entry.pathOf("environment_key") + " must be a variable name.");
      }
      environment.push_back({{"environment_key", name},
                             {"output_component", requireOneOf(entry, "output_component",
                                                               {"connection_url", "host", "port",
                                                                "database", "username", "password",
                                                                "tls_mode", "file_path", "uri"})},
                             {"runtime_scope", requireOneOf(entry, "runtime_scope", {"runtime"})}});
    }
    auto revision = contract.requireUnsigned("attachment_revision");
    auto generation = contract.requireUnsigned("credential_generation");
    // Both counters start at 1, so a zero is refused. The error path names attachment_revision
    // even when credential_generation is the zero one, which is why the message mentions both.
    if (revision == 0 || generation == 0) {
      throw ApiError::invalid(contract.pathOf("attachment_revision") +
                              " and credential_generation must be at least 1.");
    }
    out.push_back(
        {{"access_level",
          requireOneOf(contract, "access_level", {"owner", "read_write", "read_only"})},
         {"attachment_id", requireIdentifier(contract, "attachment_id")},
         {"attachment_revision", revision},
         {"credential_generation", generation},
         {"database_id", requireIdentifier(contract, "database_id")},
         {"device_id", requireIdentifier(contract, "device_id")},
         {"environment", std::move(environment)},
         {"runtime_application_id", requireIdentifier(contract, "runtime_application_id")}});
  }
  return out;
}

ApiError capsuleNotFound() {
  return ApiError::notFound("capsule_not_found", "This app has no such capsule.");
}

ApiError runtimeInstanceNotFound() {
  return ApiError::notFound("runtime_instance_not_found", "There is no such runtime instance.");
}

// Also the answer for a binding that exists but belongs to another app, because the lookups filter
// by app_id as well as by id.
ApiError routeNotFound() {
  return ApiError::notFound("route_binding_not_found", "This app has no such route binding.");
}

// One entry of the "routes" array in an activation or deactivation request, after its form has
// been checked but before the store has been asked about it.
struct RouteTarget {
  std::string id;
  // The route_version the caller last read, usually from activationTargets; routeToChange refuses
  // the change when the stored one differs.
  std::uint64_t expectedVersion;
  // Empty when the caller sent no date, and for deactivation. activateRoutes then picks the expiry
  // itself.
  std::optional<Seconds> expiresAt;
};

/// The app's route binding that `target` names, when this device serves it and it is still at
/// the version the caller read.
Row routeToChange(Store& store, const std::string& appId, const RouteTarget& target,
                  const std::string& deviceId) {
  // The checks go from existence to device to version, so a device that does not serve the route
  // learns that first, before it is told about a version it could not use anyway.
  auto route =
      store.queryOne("SELECT * FROM route_bindings WHERE id = ? AND app_id = ?", {target.id, appId});
  if (!route) throw routeNotFound();
  if (route->text("device_id") != deviceId) {
    throw ApiError::conflict("route_device_mismatch", "This route is served by another device.");
  }
  const std::uint64_t version = u64Of(route->integer("route_version"));
  // Optimistic locking: if the caller read version 4 and another change has made it 5, the call
  // fails with 409 and reports 5. The test is for equality, so a version above the stored one is
  // refused too.
  if (target.expectedVersion != version) {
    throw ApiError(409, "route_version_conflict",
                   "The route binding changed meanwhile; read its activation target again.",
                   {{"route_version", version}});
  }
  return std::move(*route);
}

// Reads 1 to 16 targets and keeps their order, which is also the order of the summaries in the
// answer.
std::vector<RouteTarget> readRouteTargets(const BodyReader& body, bool allowExpiry) {
  const Json& array = body.requireArray("routes");
  if (array.empty() || array.size() > kMaxRoutesPerRequest) {
    throw ApiError::invalid("routes must name 1 to 16 route bindings.");
  }
  std::vector<RouteTarget> out;
  for (std::size_t i = 0; i < array.size(); ++i) {
    BodyReader route = body.element("routes", i);
    RouteTarget target{route.requireString("route_binding_id"),
                       route.requireUnsigned("expected_route_version"), std::nullopt};
    // With allowExpiry false an expires_at in the body is ignored rather than refused.
    if (allowExpiry) {
      if (auto date = route.optionalDate("expires_at")) target.expiresAt = secondsOf(*date);
    }
    // A route named twice could not work: the first change would raise its version, say from 3 to
    // 4, and the second entry would then fail with its expected 3. The nested loop stays cheap,
    // with at most 120 comparisons for 16 routes.
    for (const auto& earlier : out) {
      if (earlier.id == target.id) throw ApiError::invalid("routes names a route binding twice.");
    }
    out.push_back(std::move(target));
  }
  return out;
}

}  // namespace

// The policy that upsertDefaultRoute writes into a new row as JSON text. An edit here therefore
// reaches routes created afterwards, while existing rows keep the text they were given. The body
// limit of 10485760 bytes is 10 MiB. mutationSummary hashes the stored policy, so an edit also
// changes the policy_hash of new routes.
Json Publication::defaultPolicy() {
  return Json{{"route_class", "live_only"},
              {"forward_visitor_ip", false},
              {"max_body_bytes", 10485760},
              {"allowed_methods", {"DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"}}};
}

// The paths under "devices/" are answered for a device session, the two under "apps/" for a
// signed-in user or the command line client; each handler authenticates by itself as its first
// step. The lambdas capture this, so the Publication must outlive the router's use of them.
void Publication::registerRoutes(Router& router) {
  std::string base(kBase);
  router.add("POST", base + "devices/apps/{app_id}/capsules",
             [this](RequestContext& c) { return registerCapsule(c); });
  router.add("POST", base + "devices/runtime-instances",
             [this](RequestContext& c) { return registerRuntimeInstance(c); });
  router.add("PUT", base + "devices/runtime-instances/{runtime_instance_id}/inspection",
             [this](RequestContext& c) { return reportInspection(c); });
  router.add("PUT", base + "devices/apps/{app_id}/runtime-state",
             [this](RequestContext& c) { return switchRuntimeState(c); });
  router.add("POST", base + "devices/apps/{app_id}/route-bindings/activation-targets",
             [this](RequestContext& c) { return activationTargets(c); });
  router.add("POST", base + "devices/apps/{app_id}/route-bindings/activate",
             [this](RequestContext& c) { return activateRoutes(c); });
  router.add("POST", base + "devices/apps/{app_id}/route-bindings/deactivate",
             [this](RequestContext& c) { return deactivateRoutes(c); });
  router.add("POST", base + "apps/{app_id}/route-bindings/default",
             [this](RequestContext& c) { return upsertDefaultRoute(c); });
  router.add("GET", base + "apps/{app_id}/route-bindings",
             [this](RequestContext& c) { return listRoutes(c); });
}

// ---- capsules ----------------------------------------------------------------------------

void Publication::signCapsule(Json& answer, const std::string& deviceId) {
  // Works on the answer in place and is used both for a new capsule and for signing a stored one
  // again. The key id is written before the payload is derived from the answer, so a new key's id
  // is already there when the payload is built; keep that order.
  SigningKey key = keyset_.activeReleaseKey();
  answer["signature_key_id"] = key.keyId;
  std::string payload = canonicalBytes(capsuleSignedPayload(answer, deviceId));
  // Depends on contract_version being set already, so the caller must fill in the whole answer
  // before it asks for a signature. An answer without that field would get the smaller v1 limit.
  std::size_t limit = answer["contract_version"] == 2 ? kMaxCapsulePayloadV2 : kMaxCapsulePayloadV1;
  // Thrown after signature_key_id was changed but before a signature was made. The callers store
  // the answer only after this function returns, so a refused capsule leaves no half-signed row.
  if (payload.size() > limit) throw ApiError::invalid("The capsule is too large to sign.");
  answer["signature"] = base64Encode(key.key.sign(payload));
}

ApiResponse Publication::registerCapsule(RequestContext& context) {
  // The session decides the organisation and the device; neither is taken from the body.
  // requireForOrg then ties the app in the path to that organisation before a single body field is
  // read.
  DeviceSession session = devices_.authenticate(context);
  AppRecord app = apps_.requireForOrg(session.orgId, context.request().pathParameter("app_id"));
  const auto& body = context.body();

  std::string capsuleId = requireIdentifier(body, "capsule_id");
  std::string versionId = requireIdentifier(body, "version_id");
  std::string artifactDigest = requireDigest(body, "artifact_digest");
  auto port = body.requireUnsigned("internal_port", 65535);
  if (port == 0) throw ApiError::invalid("internal_port must be a port from 1 to 65535.");
  BodyReader resources = body.requireObject("resources");
  // The second argument is the upper limit: 2 to the power of 40 for memory and the largest 32-bit
  // number for the CPU share. Zero is caught separately below.
  auto memory = resources.requireUnsigned("memory_mb", std::uint64_t{1} << 40);
  auto cpu = resources.requireUnsigned("cpu_millicores", 0xFFFFFFFFu);
  if (memory == 0 || cpu == 0) {
    throw ApiError::invalid("resources.memory_mb and resources.cpu_millicores must be at least 1.");
  }
  std::string planHash = requireDigest(body, "plan_hash");
  std::string sourceDigest = requireDigest(body, "source_digest");
  std::string runtimeKind = requireOneOf(body, "runtime_kind", {"managed_js", "docker"});
  std::string datastoreKind = requireOneOf(body, "datastore_kind", {"none", "sqlite", "postgres"});
  // Any one of the three fields marks the request as v2, so that a half-filled v2 request is not
  // quietly accepted as v1. The only schema then allowed is the v2 string; a v1 client must leave
  // plan_schema_version out instead of sending the v1 string.
  bool v2 = body.has("plan_schema_version") || body.has("runtime_application_id") ||
            body.has("database_bindings");
  std::string planSchema(kPlanV1);
  if (v2) {
    planSchema = requireOneOf(body, "plan_schema_version", {kPlanV2});
    // A v2 plan describes its databases in the binding contracts, so a datastore kind beside them
    // would be a second, conflicting statement.
    if (datastoreKind != "none") {
      throw ApiError::invalid("datastore_kind must be \"none\" for a database-aware plan.");
    }
  }

  // The normalised request, stored as text and compared with that of a retry. It holds the checked
  // values only, so a body that differs merely in key order or in unknown keys counts as the same
  // request. registerRuntimeInstance and reportInspection later read plan_hash, artifact_digest
  // and the bindings from this text, so its keys must stay as they are.
  Json request = {{"capsule_id", capsuleId},
                  {"version_id", versionId},
                  {"artifact_digest", artifactDigest},
                  {"internal_port", port},
                  {"memory_mb", memory},
                  {"cpu_millicores", cpu},
                  {"plan_hash", planHash},
                  {"source_digest", sourceDigest},
                  {"runtime_kind", runtimeKind},
                  {"datastore_kind", datastoreKind},
                  {"plan_schema_version", planSchema}};
  Json contracts = Json::array();
  if (v2) {
    request["runtime_application_id"] = requireIdentifier(body, "runtime_application_id");
    contracts = readBindingContracts(body);
    request["database_bindings"] = contracts;
  }

  auto existing =
      store_.queryOne("SELECT device_id, request, answer FROM capsules WHERE app_id = ? AND id = ?",
                      {app.id, capsuleId});
  // Registering a capsule again is harmless: the same device with the same values gets the stored
  // answer with status 200 and the first created_at, where a new capsule gets 201. Another device
  // or a changed value is a conflict, so a capsule id keeps its meaning within an app.
  if (existing) {
    if (existing->text("device_id") != session.deviceId ||
        existing->text("request") != request.dump()) {
      throw ApiError::conflict("capsule_conflict",
                               "This capsule id is already registered with other values.");
    }
    Json answer = Json::parse(existing->text("answer"));
    // A key dropped from the keyset can no longer vouch for the capsule: sign it again.
    if (!keyset_.listsReleaseKey(answer["signature_key_id"].get<std::string>())) {
      signCapsule(answer, session.deviceId);
      store_.execute("UPDATE capsules SET answer = ? WHERE app_id = ? AND id = ?",
                     {answer.dump(), app.id, capsuleId});
    }
    return jsonResponse(answer);
  }

  // The answer is the document that gets signed and stored. The CPU share appears twice, as
  // millicores and in cores, so 1500 becomes 1.5. Writer fencing is true only for a v1 capsule
  // with sqlite. The network and activation entries are fixed, not taken from the request.
  Json answer = {
      {"id", capsuleId},
      {"org_id", session.orgId},
      {"app_id", app.id},
      {"device_id", session.deviceId},
      {"version_id", versionId},
      {"artifact_digest", artifactDigest},
      {"internal_port", port},
      {"resources", {{"memory_mb", memory}, {"cpu_cores", static_cast<double>(cpu) / 1000.0}}},
      {"cpu_millicores", cpu},
      {"network", {{"lan_access", false}, {"inbound", "edge_only"}, {"egress", "shielded"}}},
      {"continuity",
       {{"activation_model", "generation_cas"},
        {"sqlite_writer_fencing", !v2 && datastoreKind == "sqlite"}}},
      {"status", "active"},
      {"contract_version", v2 ? 2 : 1},
      {"plan_schema_version", planSchema},
      {"plan_hash", planHash},
      {"source_digest", sourceDigest},
      {"runtime_kind", runtimeKind},
      {"datastore_kind", datastoreKind},
      {"created_at", isoDate(context.now())}};
  // The hash is taken over the same reduced contracts that are stored in the request, so
  // registerRuntimeInstance arrives at the same value for an instance with equal bindings.
  if (v2) {
    answer["runtime_application_id"] = request["runtime_application_id"];
    answer["database_bindings"] = contracts;
    answer["database_bindings_hash"] = databaseBindingsHash(contracts);
  }
  signCapsule(answer, session.deviceId);
  // Measured after signing, because the signature and its key id count towards the size too. The
  // insert follows this check, so an answer that is too large is never stored.
  if (answer.dump().size() > kMaxDeviceAnswer) {
    throw ApiError::invalid("The capsule answer would exceed 65,536 bytes.");
  }
  store_.execute(
      "INSERT INTO capsules(app_id, id, device_id, request, answer, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {app.id, capsuleId, session.deviceId, request.dump(), answer.dump(), context.now()});
  return jsonResponse(answer, 201);
}

// ---- runtime instances -------------------------------------------------------------------

ApiResponse Publication::registerRuntimeInstance(RequestContext& context) {
  DeviceSession session = devices_.authenticate(context);
  const auto& body = context.body();
  std::string instanceId = requireIdentifier(body, "runtime_instance_id");
  std::string appId = requireIdentifier(body, "app_id");
  std::string capsuleId = requireIdentifier(body, "capsule_id");
  std::string planHash = requireDigest(body, "plan_hash");
  std::string key = requireKey(body, "idempotency_key");
  // The app id comes from the body here, not from the path, and so needs the same check against
  // the session's organisation.
  AppRecord app = apps_.requireForOrg(session.orgId, appId);

  auto capsule = store_.queryOne(
      "SELECT device_id, request FROM capsules WHERE app_id = ? AND id = ?", {app.id, capsuleId});
  if (!capsule) throw capsuleNotFound();
  // An instance runs only on the device that registered its capsule. Since the capsule was looked
  // up within the app, its id alone does not say which device that is.
  if (capsule->text("device_id") != session.deviceId) {
    throw ApiError::forbidden("This capsule was registered by another device.");
  }
  Json capsuleRequest = Json::parse(capsule->text("request"));
  if (capsuleRequest["plan_hash"] != planHash) {
    throw ApiError::invalid("plan_hash is not the plan hash of the capsule.");
  }
  // The stored capsule decides between v1 and v2, not the fields of this body. The two branches
  // below then refuse fields that belong to the other kind.
  bool v2 = capsuleRequest["plan_schema_version"] == kPlanV2;
  // Two documents are kept per instance. "request" stays as first sent and serves to recognise a
  // retry; "record" is the answer, whose inspection fields reportInspection changes later. Keeping
  // them apart lets a retry match even after the inspection.
  Json request = {{"runtime_instance_id", instanceId},
                  {"app_id", app.id},
                  {"capsule_id", capsuleId},
                  {"plan_hash", planHash},
                  {"idempotency_key", key},
                  {"device_id", session.deviceId}};
  Json record = {{"id", instanceId},
                 {"app_id", app.id},
                 {"device_id", session.deviceId},
                 {"capsule_id", capsuleId},
                 {"plan_hash", planHash},
                 {"idempotency_key", key},
                 {"inspection_status", "pending"},
                 {"violation_codes", Json::array()},
                 {"created_at", isoDate(context.now())},
                 {"updated_at", isoDate(context.now())}};
  if (v2) {
    if (body.has("datastore_id")) {
      throw ApiError::invalid("datastore_id is not part of a database-aware runtime instance.");
    }
    std::string runtimeApplicationId = requireIdentifier(body, "runtime_application_id");
    Json contracts = readBindingContracts(body);
    // Compared as JSON, so the order of the contracts and of their environment entries counts as
    // well: the same two contracts in swapped order are refused.
    if (runtimeApplicationId != capsuleRequest["runtime_application_id"] ||
        contracts != capsuleRequest["database_bindings"]) {
      throw ApiError::invalid(
          "runtime_application_id and database_bindings must equal those of the capsule.");
    }
    request["runtime_application_id"] = runtimeApplicationId;
    request["database_bindings"] = contracts;
    record["runtime_application_id"] = runtimeApplicationId;
    record["database_bindings"] = contracts;
    record["database_bindings_hash"] = databaseBindingsHash(contracts);
  } else {
    // Refused rather than ignored, so that a device which takes its capsule for a database-aware
    // one finds out at registration.
    if (body.has("runtime_application_id") || body.has("database_bindings")) {
      throw ApiError::invalid(
          "This capsule is not database-aware; register the instance without "
          "runtime_application_id and database_bindings.");
    }
    if (auto datastore = body.optionalString("datastore_id")) {
      if (!isIdentifier(*datastore))
        throw ApiError::invalid("datastore_id is not a valid identifier.");
      request["datastore_id"] = *datastore;
      record["datastore_id"] = *datastore;
    }
  }

  // The lookup is by id alone, across apps. The request text includes app_id and device_id, so an
  // id already used in another app or on another device ends as a conflict. A true retry gets the
  // current record, which may already say "passed", not the "pending" of the first answer.
  if (auto existing = store_.queryOne("SELECT request, record FROM runtime_instances WHERE id = ?",
                                      {instanceId})) {
    if (existing->text("request") != request.dump()) {
      throw ApiError::conflict("runtime_instance_conflict",
                               "This runtime instance is already registered with other values.");
    }
    return jsonResponse(Json::parse(existing->text("record")));
  }
  // The instance id is known to be new at this point, so a hit means that the same app already
  // used this key for a different instance. The key is searched inside the stored request text.
  if (store_.queryOne("SELECT id FROM runtime_instances WHERE app_id = ? AND "
                      "json_extract(request, '$.idempotency_key') = ?",
                      {app.id, key})) {
    throw IdempotencyStore::conflict();
  }
  store_.execute(
      "INSERT INTO runtime_instances(id, app_id, device_id, capsule_id, request, record, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {instanceId, app.id, session.deviceId, capsuleId, request.dump(), record.dump(),
       context.now(), context.now()});
  return jsonResponse(record, 201);
}

ApiResponse Publication::reportInspection(RequestContext& context) {
  DeviceSession session = devices_.authenticate(context);
  const std::string& instanceId = context.request().pathParameter("runtime_instance_id");
  auto row = store_.queryOne(
      "SELECT i.app_id, i.device_id, i.capsule_id, i.record, a.org_id FROM runtime_instances i "
      "JOIN apps a ON a.id = i.app_id WHERE i.id = ?",
      {instanceId});
  // An instance of another organisation gets the same 404 as an unknown id, so the answer does not
  // reveal that it exists. A device of the same organisation is told with 403 that the instance
  // runs elsewhere.
  if (!row || row->text("org_id") != session.orgId) throw runtimeInstanceNotFound();
  if (row->text("device_id") != session.deviceId) {
    throw ApiError::forbidden("This runtime instance runs on another device.");
  }
  const auto& body = context.body();
  std::string digest = requireDigest(body, "artifact_digest");
  std::string status = requireOneOf(body, "status", {"passed", "failed"});
  auto codes = body.requireStringArray("violation_codes");
  if (codes.size() > 32) throw ApiError::invalid("violation_codes may hold at most 32 codes.");
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (!isPrintableAscii(codes[i], 128)) {
      throw ApiError::invalid("violation_codes holds an invalid code.");
    }
    // Strictly ascending also means distinct: ["a", "b"] passes, while ["b", "a"] and ["a", "a"]
    // are refused. The order is by byte value, so upper-case letters come before lower-case ones.
    // A fixed order gives one set of codes a single form.
    if (i > 0 && !(codes[i - 1] < codes[i])) {
      throw ApiError::invalid("violation_codes must be distinct and in ascending order.");
    }
  }
  // Status and codes must agree, so a record is never "passed" with codes or "failed" without
  // them. An instance still waiting for its report has no codes either, but its status is
  // "pending".
  if (status == "passed" && !codes.empty()) {
    throw ApiError::invalid("A passed inspection has no violation codes.");
  }
  if (status == "failed" && codes.empty()) {
    throw ApiError::invalid("A failed inspection names at least one violation code.");
  }
  auto capsule = store_.queryOne("SELECT request FROM capsules WHERE app_id = ? AND id = ?",
                                 {row->text("app_id"), row->text("capsule_id")});
  Json capsuleRequest = Json::parse(capsule->text("request"));
  // Ties the report to the capsule: the device has to name the artifact it inspected, and a report
  // on a different one does not count.
  if (capsuleRequest["artifact_digest"] != digest) {
    throw ApiError::invalid("artifact_digest is not the artifact of the instance's capsule.");
  }
  if (capsuleRequest["plan_schema_version"] == kPlanV2 && status != "passed") {
    throw ApiError::invalid("A database-aware runtime instance reports a passed inspection only.");
  }
  // Only the record is rewritten. The request column stays untouched, so registering the instance
  // again still matches. A later report simply replaces the status, digest and codes of an earlier
  // one.
  Json record = Json::parse(row->text("record"));
  record["inspection_status"] = status;
  record["inspected_artifact_digest"] = digest;
  record["violation_codes"] = codes;
  record["updated_at"] = isoDate(context.now());
  store_.execute("UPDATE runtime_instances SET record = ?, updated_at = ? WHERE id = ?",
                 {record.dump(), context.now(), instanceId});
  return jsonResponse(record);
}

// ---- runtime state -----------------------------------------------------------------------

ApiResponse Publication::switchRuntimeState(RequestContext& context) {
  // Makes a runtime instance the app's active one. It changes runtime_states only; the routes keep
  // serving what they name until activateRoutes is called with the same instance and generation.
  DeviceSession session = devices_.authenticate(context);
  AppRecord app = apps_.requireForOrg(session.orgId, context.request().pathParameter("app_id"));
  const auto& body = context.body();
  auto generation = body.requireUnsigned("activation_generation");
  if (generation == 0) throw ApiError::invalid("activation_generation must be at least 1.");
  std::string active = requireIdentifier(body, "active_runtime_instance_id");
  std::optional<std::string> previous = body.optionalString("previous_runtime_instance_id");
  // Called for its check alone: "active" is the only status accepted, and the answer repeats it as
  // a constant.
  requireOneOf(body, "status", {"active"});
  std::string key = requireKey(body, "idempotency_key");

  auto instance =
      store_.queryOne("SELECT device_id, record FROM runtime_instances WHERE id = ? AND app_id = ?",
                      {active, app.id});
  if (!instance || instance->text("device_id") != session.deviceId) {
    throw ApiError::invalid(
        "active_runtime_instance_id names no runtime instance of this app on this device.");
  }
  // Only "pending" is refused here. activateRoutes is stricter and asks for a passed inspection
  // before a route may point at the instance.
  if (Json::parse(instance->text("record"))["inspection_status"] == "pending") {
    throw ApiError::conflict("inspection_pending",
                             "Report the inspection of the runtime instance before activating it.");
  }
  // The previous instance only has to belong to the app. It may have run on another device, as
  // when an app moves, so the device is not compared.
  if (previous && !store_.queryOne("SELECT id FROM runtime_instances WHERE id = ? AND app_id = ?",
                                   {*previous, app.id})) {
    throw ApiError::invalid("previous_runtime_instance_id names no runtime instance of this app.");
  }

  // session_token is left out of the fingerprint, so that a device which retries after getting a
  // new session still sends what counts as the same request.
  std::string fingerprint = requestFingerprint(body.raw(), {"session_token"});
  return idempotency_.run(app.id, "runtime-state", key, fingerprint, context.now(), [&] {
    // The generation check belongs inside the callback. A retry of a successful switch carries the
    // generation that is by now the current one, and checked outside it would be refused as stale.
    auto current = store_.queryOne(
        "SELECT activation_generation FROM runtime_states WHERE app_id = ?", {app.id});
    // The generation must rise with each switch: with 7 stored, 8 is accepted, while 7 and 6 get a
    // 409 that reports 7. The first switch of an app has no row and may start at any value from 1.
    // The comparison is made on the converted unsigned values, not in SQL.
    if (current && u64Of(current->integer("activation_generation")) >= generation) {
      throw ApiError(409, "stale_generation",
                     "activation_generation must be above the app's current generation.",
                     {{"activation_generation", u64Of(current->integer("activation_generation"))}});
    }
    // There is one row per app, which the upsert overwrites as a whole. The device is part of it,
    // so a switch made from another device moves the app's state there, and a missing previous
    // instance clears the earlier one.
    store_.execute(
        "INSERT INTO runtime_states(app_id, device_id, active_runtime_instance_id, "
        "previous_runtime_instance_id, activation_generation, idempotency_key, request, "
        "updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(app_id) DO UPDATE SET "
        "device_id = excluded.device_id, active_runtime_instance_id = "
        "excluded.active_runtime_instance_id, "
        "previous_runtime_instance_id = excluded.previous_runtime_instance_id, "
        "activation_generation = excluded.activation_generation, "
        "idempotency_key = excluded.idempotency_key, request = excluded.request, "
        "updated_at = excluded.updated_at",
        {app.id, session.deviceId, active, sqlText(previous), sqlU64(generation), key, fingerprint,
         context.now()});
    Json answer = {{"app_id", app.id},
                   {"device_id", session.deviceId},
                   {"active_runtime_instance_id", active},
                   {"activation_generation", generation},
                   {"idempotency_key", key},
                   {"status", "active"},
                   {"updated_at", isoDate(context.now())}};
    if (previous) answer["previous_runtime_instance_id"] = *previous;
    return jsonResponse(answer);
  });
}

// ---- routes ------------------------------------------------------------------------------

Json Publication::routeBindingJson(const Row& route) {
  // The stored status drives readiness: "active" reads as "ready" and every other status as
  // "paused". The domain and TLS fields are constants at first.
  bool active = route.text("status") == "active";
  Json out = {{"id", route.text("id")},
              {"app_id", route.text("app_id")},
              {"kind", route.text("kind")},
              {"hostname", route.text("hostname")},
              {"status", route.text("status")},
              {"production", false},
              {"cloudflare_managed", false},
              {"domain_status", "active"},
              {"tls_status", "active"},
              {"readiness_status", active ? "ready" : "paused"},
              {"domain_ownership_verified", true},
              {"device_id", route.text("device_id")},
              {"capsule_id", route.text("capsule_id")},
              {"route_version", u64Of(route.integer("route_version"))},
              {"route_contract_version", u64Of(route.integer("route_contract_version"))},
              {"activation_generation", u64Of(route.integer("activation_generation"))},
              {"created_at", isoDate(route.integer("created_at"))},
              {"updated_at", isoDate(route.integer("updated_at"))}};
  if (auto instance = route.optionalText("runtime_instance_id"))
    out["runtime_instance_id"] = *instance;
  if (auto expires = route.optionalInteger("expires_at")) out["expires_at"] = isoDate(*expires);
  // Merged last on purpose: update() overwrites keys that are already there, so the fields of a
  // custom domain take the place of the constants above.
  if (auto domain = customDomainFields(store_, route.text("id"))) out.update(*domain);
  return out;
}

// The short form of a route that activation and deactivation answer with. Its policy is filled for
// an active route only; a paused one gets an empty object and no hash.
Json Publication::mutationSummary(const Row& route) {
  Json summary = {{"id", route.text("id")},
                  {"app_id", route.text("app_id")},
                  {"hostname", route.text("hostname")},
                  {"capsule_id", route.text("capsule_id")},
                  {"status", route.text("status")},
                  {"route_version", u64Of(route.integer("route_version"))},
                  {"route_contract_version", u64Of(route.integer("route_contract_version"))},
                  {"activation_generation", u64Of(route.integer("activation_generation"))}};
  Json policy = Json::object();
  if (route.text("status") == "active") {
    policy = Json::parse(route.text("policy"));
    // The expiry goes into the policy before the hash is computed, and policy_hash is added after
    // it. The hash is therefore taken over the policy with its expiry, and the order of these
    // steps must stay.
    if (auto expires = route.optionalInteger("expires_at"))
      policy["expires_at"] = isoDate(*expires);
    policy["policy_hash"] = routePolicyHash(policy);
  }
  summary["policy"] = std::move(policy);
  if (auto instance = route.optionalText("runtime_instance_id")) {
    summary["runtime_instance_id"] = *instance;
  }
  return summary;
}

ApiResponse Publication::activationTargets(RequestContext& context) {
  DeviceSession session = devices_.authenticate(context);
  AppRecord app = apps_.requireForOrg(session.orgId, context.request().pathParameter("app_id"));
  // Gives a device the versions it must send back as expected_route_version. It only reads, and it
  // does not compare the route's device; routeToChange does that when a change is asked for. The
  // answer follows the order of the ids, and one unknown id fails the whole call.
  auto ids = context.body().requireStringArray("route_binding_ids");
  if (ids.empty() || ids.size() > kMaxRoutesPerRequest) {
    throw ApiError::invalid("route_binding_ids must name 1 to 16 route bindings.");
  }
  Json routes = Json::array();
  for (const auto& id : ids) {
    auto route =
        store_.queryOne("SELECT * FROM route_bindings WHERE id = ? AND app_id = ?", {id, app.id});
    if (!route) throw routeNotFound();
    Json target = {{"route_binding_id", route->text("id")},
                   {"hostname", route->text("hostname")},
                   {"status", route->text("status")},
                   {"route_version", u64Of(route->integer("route_version"))}};
    if (auto expires = route->optionalInteger("expires_at"))
      target["expires_at"] = isoDate(*expires);
    routes.push_back(std::move(target));
  }
  return jsonResponse({{"app_id", app.id}, {"device_id", session.deviceId}, {"routes", routes}});
}

ApiResponse Publication::activateRoutes(RequestContext& context) {
  DeviceSession session = devices_.authenticate(context);
  AppRecord app = apps_.requireForOrg(session.orgId, context.request().pathParameter("app_id"));
  const auto& body = context.body();
  auto generation = body.requireUnsigned("activation_generation");
  std::string key = requireKey(body, "idempotency_key");
  std::string instanceId = requireIdentifier(body, "runtime_instance_id");
  auto targets = readRouteTargets(body, /*allowExpiry=*/true);
  Seconds now = context.now();

  // The exact request again (its answer was lost): the same answer.
  std::string fingerprint = requestFingerprint(body.raw(), {"session_token"});
  // Has to come before the checks below. A first call that expected version 4 left the route at 5,
  // so the same request again would end in a version conflict instead of its answer. A key sent
  // with a different body is not refused here; it goes through all the checks as a new request.
  if (auto stored = idempotency_.find(app.id, "route-activate", key);
      stored && stored->fingerprint == fingerprint) {
    return stored->response;
  }

  auto instance = store_.queryOne(
      "SELECT device_id, capsule_id, record FROM runtime_instances WHERE id = ? AND app_id = ?",
      {instanceId, app.id});
  if (!instance || instance->text("device_id") != session.deviceId) {
    throw ApiError::invalid(
        "runtime_instance_id names no runtime instance of this app on this device.");
  }
  Json record = Json::parse(instance->text("record"));
  // Asks for "passed" by name, so both "pending" and "failed" are turned away. The codes are
  // tested as well, although reportInspection does not store a passed record with codes.
  if (record["inspection_status"] != "passed" || !record["violation_codes"].empty()) {
    throw ApiError::conflict("inspection_not_passed",
                             "Only a runtime instance whose inspection passed can be published.");
  }
  auto state = store_.queryOne(
      "SELECT active_runtime_instance_id, activation_generation FROM runtime_states WHERE app_id = "
      "?",
      {app.id});
  // switchRuntimeState must have run first with this very instance and generation. Equality is
  // needed, so a late call for an older generation cannot point the routes back at an instance
  // that has been replaced.
  if (!state || state->text("active_runtime_instance_id") != instanceId ||
      u64Of(state->integer("activation_generation")) != generation) {
    throw ApiError::conflict(
        "activation_mismatch",
        "The runtime instance and generation are not the app's active runtime state.");
  }
  // Taken from the instance, not from the route, because the capsule that upsertDefaultRoute last
  // linked may be a different one.
  std::string capsuleId = instance->text("capsule_id");

  Json summaries = Json::array();
  for (const auto& target : targets) {
    const Row route = routeToChange(store_, app.id, target, session.deviceId);
    std::uint64_t version = u64Of(route.integer("route_version"));
    Seconds expiresAt = 0;
    // The expiry is chosen in three steps. A date sent by the caller is used if it lies in the
    // allowed window: exactly 5 minutes ahead is refused, one second more is accepted, and exactly
    // 31 days ahead still passes. Without a date, a current expiry more than the minimum ahead is
    // kept. Otherwise, as for a paused route or one about to expire, the default lifetime starts
    // now.
    if (target.expiresAt) {
      if (*target.expiresAt <= now + kMinRouteActivationLifetime ||
          *target.expiresAt > now + kMaxRouteActivationLifetime) {
        throw ApiError::invalid(
            "routes[].expires_at must lie between 5 minutes and 31 days ahead.");
      }
      expiresAt = *target.expiresAt;
    } else if (auto current = route.optionalInteger("expires_at");
               current && *current > now + kMinRouteActivationLifetime) {
      expiresAt = *current;
    } else {
      expiresAt = now + kDefaultRouteActivationLifetime;
    }
    // Activating again with the same instance, generation, capsule and expiry writes nothing and
    // leaves the version alone, so versions that others have read stay valid. A route without a
    // stored expiry does not count as unchanged, since an empty optional never equals a value.
    bool unchanged = route.text("status") == "active" &&
                     route.optionalText("runtime_instance_id") == instanceId &&
                     u64Of(route.integer("activation_generation")) == generation &&
                     route.text("capsule_id") == capsuleId &&
                     route.optionalInteger("expires_at") == expiresAt;
    if (!unchanged) {
      // Adding 1 to the largest 64-bit version would wrap to 0, and an old version number could
      // then match again. The check sits inside the branch, so an unchanged route at that version
      // can still be answered.
      if (version == std::numeric_limits<std::uint64_t>::max()) {
        throw ApiError::conflict("route_version_exhausted",
                                 "This route binding cannot change again.");
      }
      store_.execute(
          "UPDATE route_bindings SET status = 'active', runtime_instance_id = ?, "
          "activation_generation = ?, capsule_id = ?, route_contract_version = 1, expires_at = ?, "
          "route_version = ?, updated_at = ? WHERE id = ?",
          {instanceId, sqlU64(generation), capsuleId, expiresAt, sqlU64(version + 1), now,
           target.id});
    }
    // Read again after the update, because the row held in "route" still has the old version and
    // status. The caller needs the new version for its next change.
    summaries.push_back(mutationSummary(
        *store_.queryOne("SELECT * FROM route_bindings WHERE id = ?", {target.id})));
  }
  ApiResponse response = jsonResponse({{"app_id", app.id},
                                       {"device_id", session.deviceId},
                                       {"runtime_instance_id", instanceId},
                                       {"activation_generation", generation},
                                       {"routes", summaries}});
  // Stored only after all routes went through. A refused request throws earlier and leaves no
  // answer behind, so the same key can be used again once its cause is gone. Replacing the row
  // also covers a key that was used before with a different body.
  store_.execute(
      "INSERT OR REPLACE INTO idempotency(scope, route, key, fingerprint, status, body, "
      "created_at) "
      "VALUES (?, 'route-activate', ?, ?, ?, ?, ?)",
      {app.id, key, fingerprint, static_cast<std::int64_t>(response.status), response.body.dump(),
       now});
  return response;
}

ApiResponse Publication::deactivateRoutes(RequestContext& context) {
  DeviceSession session = devices_.authenticate(context);
  AppRecord app = apps_.requireForOrg(session.orgId, context.request().pathParameter("app_id"));
  const auto& body = context.body();
  // Takes neither an instance nor a generation: a device may pause its routes whatever the app's
  // runtime state is, as long as it serves them and knows their current version.
  std::string key = requireKey(body, "idempotency_key");
  auto targets = readRouteTargets(body, /*allowExpiry=*/false);
  Seconds now = context.now();

  std::string fingerprint = requestFingerprint(body.raw(), {"session_token"});
  // As in activateRoutes, a repeated request is answered before the versions are compared, since
  // its expected version is out of date after the first success. The route name in the lookup
  // keeps the keys of the two calls apart, so one key may serve for both.
  if (auto stored = idempotency_.find(app.id, "route-deactivate", key);
      stored && stored->fingerprint == fingerprint) {
    return stored->response;
  }
  Json summaries = Json::array();
  for (const auto& target : targets) {
    const Row route = routeToChange(store_, app.id, target, session.deviceId);
    std::uint64_t version = u64Of(route.integer("route_version"));
    // Tests for exactly the state the update below writes. A route that is paused but still
    // carries an instance or an expiry counts as changed and gets cleaned up, while one fresh from
    // upsertDefaultRoute already matches and keeps its version.
    bool unchanged = route.text("status") == "paused" && route.isNull("runtime_instance_id") &&
                     route.integer("activation_generation") == 0 &&
                     route.integer("route_contract_version") == 0 && route.isNull("expires_at");
    if (!unchanged) {
      if (version == std::numeric_limits<std::uint64_t>::max()) {
        throw ApiError::conflict("route_version_exhausted",
                                 "This route binding cannot change again.");
      }
      // Hostname, device, capsule and policy are kept, so the route can be activated again later.
      // Everything that tied it to a running instance is cleared together, including the expiry,
      // so the next activation cannot inherit the old date.
      store_.execute(
          "UPDATE route_bindings SET status = 'paused', runtime_instance_id = NULL, "
          "activation_generation = 0, route_contract_version = 0, expires_at = NULL, "
          "route_version = ?, updated_at = ? WHERE id = ?",
          {sqlU64(version + 1), now, target.id});
    }
    // Also read back when nothing was written, so the answer lists every route asked for. As the
    // routes are paused now, their policy comes out as an empty object.
    summaries.push_back(mutationSummary(
        *store_.queryOne("SELECT * FROM route_bindings WHERE id = ?", {target.id})));
  }
  ApiResponse response =
      jsonResponse({{"app_id", app.id}, {"device_id", session.deviceId}, {"routes", summaries}});
  store_.execute(
      "INSERT OR REPLACE INTO idempotency(scope, route, key, fingerprint, status, body, "
      "created_at) "
      "VALUES (?, 'route-deactivate', ?, ?, ?, ?, ?)",
      {app.id, key, fingerprint, static_cast<std::int64_t>(response.status), response.body.dump(),
       now});
  return response;
}

ApiResponse Publication::upsertDefaultRoute(RequestContext& context) {
  // Called by a user, not by a device, so the device and the capsule come from the body and both
  // have to be checked against the app. An unknown device, a revoked one and one of another
  // organisation get the same error.
  UserPrincipal principal = accounts_.authenticateUserOrCLI(context);
  AppRecord app = apps_.requireForUser(principal, context.request().pathParameter("app_id"));
  const auto& body = context.body();
  std::string deviceId = requireIdentifier(body, "device_id");
  std::string capsuleId = requireIdentifier(body, "capsule_id");
  auto device = store_.queryOne("SELECT org_id, revoked FROM devices WHERE id = ?", {deviceId});
  if (!device || device->text("org_id") != app.orgId || device->integer("revoked") != 0) {
    throw ApiError::invalid("device_id names no device of this app's workspace.");
  }
  auto capsule = store_.queryOne("SELECT device_id FROM capsules WHERE app_id = ? AND id = ?",
                                 {app.id, capsuleId});
  // The capsule must have been registered by the very device that is to serve the route, as
  // registerRuntimeInstance later accepts an instance of it from that device only.
  if (!capsule || capsule->text("device_id") != deviceId) {
    throw ApiError::invalid("capsule_id names no capsule of this app on that device.");
  }
  Seconds now = context.now();
  auto route = store_.queryOne("SELECT * FROM route_bindings WHERE app_id = ? AND kind = 'default'",
                               {app.id});
  // Four outcomes follow: a new route with 201, a move to another device, a new capsule for a
  // route without an instance, or no change at all. The last three answer 200, and the version
  // rises only when a row was written.
  int status = 200;
  if (!route) {
    // A new route starts paused at version 1 with no instance, so it serves nothing until the
    // device activates it with expected_route_version 1. The hostname is fixed at this point, as
    // the updates below do not touch it.
    std::string id = randomIdentifier("rb");
    store_.execute(
        "INSERT INTO route_bindings(id, app_id, kind, hostname, device_id, capsule_id, status, "
        "route_version, route_contract_version, runtime_instance_id, activation_generation, "
        "expires_at, policy, created_at, updated_at) VALUES (?, ?, 'default', ?, ?, ?, 'paused', "
        "1, "
        "0, NULL, 0, NULL, ?, ?, ?)",
        {id, app.id, apps_.hostnameOf(app), deviceId, capsuleId, defaultPolicy().dump(), now, now});
    status = 201;
  } else if (route->text("device_id") != deviceId) {
    // Moved to another device: what the old device served is no longer this route.
    store_.execute(
        "UPDATE route_bindings SET device_id = ?, capsule_id = ?, status = 'paused', "
        "runtime_instance_id = NULL, activation_generation = 0, route_contract_version = 0, "
        "expires_at = NULL, route_version = route_version + 1, updated_at = ? WHERE id = ?",
        {deviceId, capsuleId, now, route->text("id")});
  } else if (route->text("capsule_id") != capsuleId && route->isNull("runtime_instance_id")) {
    // An active route serves the capsule of its runtime instance until it is linked again.
    store_.execute(
        "UPDATE route_bindings SET capsule_id = ?, route_version = route_version + 1, "
        "updated_at = ? WHERE id = ?",
        {capsuleId, now, route->text("id")});
  }
  // Read again so that the answer shows the row as it now stands, for a new route as well, where
  // "route" is still empty.
  auto current = store_.queryOne(
      "SELECT * FROM route_bindings WHERE app_id = ? AND kind = 'default'", {app.id});
  return jsonResponse(routeBindingJson(*current), status);
}

ApiResponse Publication::listRoutes(RequestContext& context) {
  UserPrincipal principal = accounts_.authenticateUserOrCLI(context);
  AppRecord app = apps_.requireForUser(principal, context.request().pathParameter("app_id"));
  Json out = Json::array();
  // In SQLite the comparison kind = 'default' yields 1 or 0, so sorting it in descending order
  // puts the default route first. The others follow by age, and the id settles the order of routes
  // created in the same second, which keeps the list stable between calls.
  for (const auto& route :
       store_.query("SELECT * FROM route_bindings WHERE app_id = ? ORDER BY kind = 'default' DESC, "
                    "created_at, id",
                    {app.id})) {
    out.push_back(routeBindingJson(route));
  }
  return jsonResponse(out);
}

}  // namespace corvel::devcloud
