/*
 * Takes a device from enrolment to hosting: a signed-in member gets a one-time token, the device
 * trades it and its public key for a session, and later renews that session by signing a
 * challenge. Device routes then prove themselves with the session token in the body, desktop
 * routes with the user's sign-in. State lives in the store, where enrolment and session tokens are
 * kept as hashes, while live tunnel counts come from presence_. Parking or revoking a device calls
 * onHostingEnded_ when it is set, after the row is updated.
 */
#include "devcloud/devices.h"

#include "devcloud/crypto.h"
#include "devcloud/identifiers.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/unicode.h"

namespace corvel::devcloud {
namespace {

constexpr std::string_view kBase = "/api/v1/personal-cloud/";

// One answer for a missing, unknown, revoked or expired session, so the caller does not learn
// which of them it was.
ApiError invalidSession() {
  return ApiError::unauthorized("invalid_session",
                                "The device session is not valid. Refresh the device session.");
}

std::string requireDeviceName(const BodyReader& body) {
  std::string name = body.requireString("device_name");
  if (!isDisplayText(name, 128)) {
    throw ApiError::invalid("device_name must be 1 to 128 bytes without control characters.");
  }
  return name;
}

struct DeviceRow {
  std::string id;
  std::string orgId;
  std::string ownerUserId;
  std::string hostingState;
  bool revoked;
};

// Returns revoked devices too, with the flag set. Callers that must refuse them have to test
// revoked themselves, as createChallenge does; deviceContext instead reports the state.
std::optional<DeviceRow> findDevice(Store& store, std::string_view id) {
  auto row = store.queryOne(
      "SELECT id, org_id, owner_user_id, hosting_state, revoked FROM devices WHERE id = ?",
      {std::string(id)});
  if (!row) return std::nullopt;
  return DeviceRow{row->text("id"), row->text("org_id"), row->text("owner_user_id"),
                   row->text("hosting_state"), row->integer("revoked") != 0};
}

ApiError deviceNotFound() {
  return ApiError::notFound("device_not_found", "There is no such device.");
}

}  // namespace

// The handlers capture this, so the Devices object must outlive the router's use of them.
void Devices::registerRoutes(Router& router) {
  std::string base(kBase);
  router.add("POST", base + "devices/enroll-intent",
             [this](RequestContext& c) { return createEnrollmentIntent(c); });
  router.add("GET", base + "device-context",
             [this](RequestContext& c) { return deviceContext(c); });
  router.add("POST", base + "devices/update-plan",
             [this](RequestContext& c) { return updatePlan(c); });
  router.add("POST", base + "devices/{device_id}/desktop-version",
             [this](RequestContext& c) { return reportDesktopVersion(c); });
  router.add("POST", base + "devices/register",
             [this](RequestContext& c) { return registerDevice(c); });
  router.add("POST", base + "devices/session-challenges",
             [this](RequestContext& c) { return createChallenge(c); });
  router.add("POST", base + "devices/session-challenges/{challenge_id}/complete",
             [this](RequestContext& c) { return completeChallenge(c); });
  router.add("POST", base + "devices/hosting/activate",
             [this](RequestContext& c) { return activateHosting(c); });
  router.add("POST", base + "devices/hosting/deactivate",
             [this](RequestContext& c) { return deactivateHosting(c); });
}

// The token is hashed before the lookup because the table holds only hashes. Matching device_id as
// well means that a valid token sent with another device's id finds no row. The workspace and
// owner come from the device row, not from the request.
DeviceSession Devices::authenticate(RequestContext& context) {
  const auto& body = context.body();
  auto deviceId = body.optionalString("device_id");
  auto token = body.optionalString("session_token");
  if (!deviceId || !token) throw invalidSession();
  auto row = store_.queryOne(
      "SELECT s.expires_at, s.revoked, d.org_id, d.owner_user_id, d.revoked AS device_revoked "
      "FROM device_sessions s JOIN devices d ON d.id = s.device_id "
      "WHERE s.token_hash = ? AND s.device_id = ?",
      {secretHash(*token), *deviceId});
  // A session ends at the very second of expires_at: with expires_at 1000 it works at 999 and
  // fails at 1000. expireSessions relies on this to end sessions at once. Revoking the device also
  // shuts out its sessions, though their own revoked flag is still 0.
  if (!row || row->integer("revoked") != 0 || row->integer("device_revoked") != 0 ||
      row->integer("expires_at") <= context.now()) {
    throw invalidSession();
  }
  return DeviceSession{*deviceId, row->text("org_id"), row->text("owner_user_id")};
}

// The device row must already exist, since it is read here without a check; registerDevice and
// createDeviceForTest insert it first. Earlier sessions of the device stay valid. Expired ones are
// kept for one more lifetime, so that deactivateHosting can still tell an expired session from an
// unknown one: with a lifetime of 100, a session that expired at 1000 is removed by the first
// issue after 1100.
Json Devices::issueSession(const std::string& deviceId, Seconds now) {
  auto device = findDevice(store_, deviceId);
  std::string token = randomSecret("dcd_");
  store_.execute(
      "INSERT INTO device_sessions(token_hash, device_id, expires_at, created_at) VALUES (?, ?, ?, "
      "?)",
      {secretHash(token), deviceId, now + kDeviceSessionLifetime, now});
  // Sessions that ended long ago are of no use to anyone.
  store_.execute("DELETE FROM device_sessions WHERE device_id = ? AND expires_at < ?",
                 {deviceId, now - kDeviceSessionLifetime});
  // The only place where the plain session token is given out. The store has just its hash, so a
  // lost answer cannot be repeated, only replaced by a new session.
  return Json{{"device_id", deviceId},
              {"org_id", device->orgId},
              {"owner_user_id", device->ownerUserId},
              {"session_token", token},
              {"session_expires_at", isoDate(now + kDeviceSessionLifetime)}};
}

ApiResponse Devices::createEnrollmentIntent(RequestContext& context) {
  UserPrincipal principal = accounts_.authenticate(context);
  const auto& body = context.body();
  std::string orgId = body.requireString("org_id");
  // Checked before anything is written, so that a user can prepare devices only for a workspace
  // they belong to. registerDevice looks at the membership again when the token is used.
  accounts_.requireMember(principal, orgId);
  std::string name = requireDeviceName(body);
  std::string id = randomIdentifier("ei");
  std::string token = randomSecret("det_");
  Seconds expiresAt = context.now() + kEnrollmentIntentLifetime;
  store_.execute(
      "INSERT INTO enrollment_intents(id, org_id, user_id, device_name, token_hash, expires_at, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {id, orgId, principal.userId, name, secretHash(token), expiresAt, context.now()});
  // The plain token leaves devcloud here and nowhere else; registerDevice finds the intent again
  // by hashing what it is sent.
  return jsonResponse({{"enrollment_intent_id", id},
                       {"org_id", orgId},
                       {"token", token},
                       {"expires_at", isoDate(expiresAt)}},
                      201);
}

// No user sign-in is asked for: the enrolment token alone ties the device to a workspace and an
// owner, both read from the intent. The body is checked in full before the token is looked up, so
// a malformed request does not use the token up.
ApiResponse Devices::registerDevice(RequestContext& context) {
  const auto& body = context.body();
  std::string token = body.requireString("token");
  // This name goes into the device row. The one given with the intent stays in the intent and is
  // not compared.
  std::string name = requireDeviceName(body);
  if (body.requireString("protocol_version") != "corvellink/1") {
    throw ApiError::invalid("protocol_version must be \"corvellink/1\".");
  }
  // Parsing reduces the PEM to its 91 key bytes, so a retry whose PEM has other line breaks still
  // counts as the same key below.
  auto spki = p256SpkiFromPem(body.requireString("public_key"));
  if (!spki) throw ApiError::invalid("public_key must be the PEM form of a P-256 public key.");
  auto region = body.optionalString("region");
  if (region && !isDisplayText(*region, 64)) {
    throw ApiError::invalid("region must be 1 to 64 bytes without control characters.");
  }

  ApiError rejected = ApiError::unauthorized(
      "invalid_enrollment_token", "The enrolment token is not valid. Prepare the Mac again.");
  auto intent = store_.queryOne(
      "SELECT id, org_id, user_id, expires_at, device_id, public_key, revoked "
      "FROM enrollment_intents WHERE token_hash = ?",
      {secretHash(token)});
  if (!intent || intent->integer("revoked") != 0) throw rejected;
  // Expiry is tested before the retry case, so even the device that used the token cannot repeat
  // its registration once the token has expired.
  if (intent->integer("expires_at") <= context.now()) {
    throw ApiError::unauthorized("enrollment_token_expired",
                                 "The enrolment token has expired. Prepare the Mac again.");
  }
  // The membership may have ended between preparing the Mac and this call, so it is read afresh
  // rather than taken from the intent.
  auto member = accounts_.membership(intent->text("user_id"), intent->text("org_id"));
  if (!member || member->status != "active") {
    throw ApiError::forbidden("The person who prepared this Mac is no longer in the workspace.");
  }
  std::string publicKey = base64Encode(*spki);
  // A device_id on the intent means that the token has been used. From then on it works only for
  // the key it was used with, and only while that device exists and is not revoked.
  if (auto deviceId = intent->optionalText("device_id")) {
    // A retry of a registration whose answer was lost: the same key gets the same device.
    if (intent->text("public_key") != publicKey) {
      throw ApiError::conflict("enrollment_token_used",
                               "This enrolment token was already used by another device key.");
    }
    auto device = findDevice(store_, *deviceId);
    if (!device || device->revoked) throw rejected;
    // Answers 200 rather than 201, since no device is made. The session is a new one, because the
    // token of the lost answer cannot be read back from its hash.
    return jsonResponse(issueSession(*deviceId, context.now()));
  }
  std::string deviceId = randomIdentifier("dev");
  store_.execute(
      "INSERT INTO devices(id, org_id, owner_user_id, name, region, public_key, hosting_state, "
      "active_app_ids, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'enrolled', '[]', ?, ?)",
      {deviceId, intent->text("org_id"), intent->text("user_id"), name, sqlText(region), publicKey,
       context.now(), context.now()});
  // Binds the token to this device and key. Without this step the next use of the token would
  // create a second device instead of being taken as a retry or a conflict.
  store_.execute("UPDATE enrollment_intents SET device_id = ?, public_key = ? WHERE id = ?",
                 {deviceId, publicKey, intent->text("id")});
  return jsonResponse(issueSession(deviceId, context.now()), 201);
}

// Needs no session, since a device calls it when its session has run out. Knowing a device id is
// enough to get a challenge; only completeChallenge demands proof of the key.
ApiResponse Devices::createChallenge(RequestContext& context) {
  std::string deviceId = context.body().requireString("device_id");
  auto device = findDevice(store_, deviceId);
  if (!device || device->revoked) throw deviceNotFound();
  Seconds now = context.now();
  // Bound what unauthenticated callers can make devcloud keep.
  store_.execute(
      "DELETE FROM session_challenges WHERE device_id = ? AND (used = 1 OR expires_at <= ?)",
      {deviceId, now});
  // Leaves room for the challenge inserted below: if the limit were 5, OFFSET 4 would skip the
  // four that expire last, the rest would go, and the insert would bring the count to five. In
  // SQLite, LIMIT -1 means no limit and is there because OFFSET needs a LIMIT. Ordering by id as
  // well settles ties between equal expiry times.
  store_.execute(
      "DELETE FROM session_challenges WHERE id IN (SELECT id FROM session_challenges "
      "WHERE device_id = ? ORDER BY expires_at DESC, id LIMIT -1 OFFSET ?)",
      {deviceId, static_cast<std::int64_t>(kMaxOpenChallengesPerDevice - 1)});
  // 32 of the 43 random characters are kept, which is 192 bits. The result has to pass
  // isChallengeIdentifier, or completeChallenge would answer that the challenge does not exist.
  std::string id = "chl_" + randomSecret("").substr(0, 32);
  std::string nonce = randomSecret("");
  Seconds expiresAt = now + kChallengeLifetime;
  // The device key signs whatever it is given, so the message says what it is for.
  std::string message = "tavrin-device-session-challenge.v1\n" + deviceId + "\n" + id + "\n" +
                        nonce + "\n" + isoDate(expiresAt);
  // The message is stored as sent and later verified from this column. A change to its layout
  // therefore does not break challenges that are already open.
  store_.execute(
      "INSERT INTO session_challenges(id, device_id, nonce, message, expires_at) VALUES (?, ?, ?, "
      "?, ?)",
      {id, deviceId, nonce, message, expiresAt});
  return jsonResponse({{"challenge_id", id},
                       {"device_id", deviceId},
                       {"nonce", nonce},
                       {"message", message},
                       {"expires_at", isoDate(expiresAt)}},
                      201);
}

// Turns a signed challenge into a new session. The tests run from the challenge's existence to its
// state, then to the signature. Those before the challenge is marked used throw and leave it as it
// was, so a request naming the wrong device does not spend it.
ApiResponse Devices::completeChallenge(RequestContext& context) {
  const std::string& challengeId = context.request().pathParameter("challenge_id");
  const auto& body = context.body();
  std::string deviceId = body.requireString("device_id");
  std::string signature = body.requireString("signature");
  // Shared by a malformed id, an unknown one and one issued to another device, so the caller
  // cannot tell that a challenge belongs to someone else.
  ApiError unknown =
      ApiError::notFound("challenge_not_found", "There is no such session challenge.");
  if (!isChallengeIdentifier(challengeId)) throw unknown;
  auto challenge = store_.queryOne(
      "SELECT device_id, nonce, message, expires_at, used FROM session_challenges WHERE id = ?",
      {challengeId});
  if (!challenge || challenge->text("device_id") != deviceId) throw unknown;
  if (challenge->integer("used") != 0) {
    throw ApiError::conflict("challenge_used", "This session challenge was already answered.");
  }
  if (challenge->integer("expires_at") <= context.now()) {
    throw ApiError::unauthorized("challenge_expired", "The session challenge has expired.");
  }
  // Spent by any answer, right or wrong: a wrong signature cannot be tried again against it.
  store_.execute("UPDATE session_challenges SET used = 1 WHERE id = ?", {challengeId});
  // From here on failures are returned through committedError and not thrown, unlike those above.
  // Keep it so, because the used mark just written has to last although the request ends in an
  // error.
  ApiError badSignature =
      ApiError::unauthorized("invalid_signature", "The challenge signature does not verify.");
  // The signature field has the form nonce, dot, base64 of the DER signature, such as "abc.MEUC".
  // Neither base64 alphabet contains a dot, so the last one is the separator. The nonce must equal
  // the stored one exactly.
  auto dot = signature.rfind('.');
  if (dot == std::string::npos || signature.substr(0, dot) != challenge->text("nonce")) {
    return committedError(badSignature);
  }
  auto der = base64Decode(std::string_view(signature).substr(dot + 1));
  // Read again because the device may have been revoked after the challenge was issued.
  auto device = store_.queryOne("SELECT public_key, revoked FROM devices WHERE id = ?", {deviceId});
  if (!device || device->integer("revoked") != 0) return committedError(invalidSession());
  auto spki = base64Decode(device->text("public_key"));
  // The order matters: both decoded values are tested before they are dereferenced. What is
  // verified is the stored message, so the client cannot choose the text that its signature is
  // checked against.
  if (!der || der->empty() || !spki || !p256Verify(*spki, challenge->text("message"), *der)) {
    return committedError(badSignature);
  }
  return jsonResponse(issueSession(deviceId, context.now()));
}

// Counts active bindings of the listed apps that point at this device; bindings to other devices
// are left out. An id listed twice would be counted twice, which is why activateHosting refuses
// duplicates.
int Devices::activeRouteCount(const std::string& deviceId, const Json& appIds) {
  int count = 0;
  for (const auto& appId : appIds) {
    auto row = store_.queryOne(
        "SELECT COUNT(*) AS n FROM route_bindings WHERE app_id = ? AND device_id = ? AND "
        "status = 'active'",
        {appId.get<std::string>(), deviceId});
    count += static_cast<int>(row->integer("n"));
  }
  return count;
}

ApiResponse Devices::activateHosting(RequestContext& context) {
  DeviceSession session = authenticate(context);
  auto ids = context.body().requireStringArray("active_app_ids");
  // The cap also bounds the work below, where each id is searched for among those before it
  // (124,750 comparisons at most for 500 ids) and then costs one query in activeRouteCount.
  if (ids.size() > 500) throw ApiError::invalid("active_app_ids may name at most 500 apps.");
  Json appIds = Json::array();
  for (const auto& id : ids) {
    if (!isIdentifier(id)) throw ApiError::invalid("active_app_ids holds an invalid app id.");
    if (std::find(appIds.begin(), appIds.end(), id) != appIds.end()) {
      throw ApiError::invalid("active_app_ids names an app twice.");
    }
    appIds.push_back(id);
  }
  // Replaces the stored app list instead of adding to it, so the agent has to send the full list
  // each time. Nothing is written until all ids have passed.
  store_.execute(
      "UPDATE devices SET hosting_state = 'online', active_app_ids = ?, updated_at = ? WHERE id = "
      "?",
      {appIds.dump(), context.now(), session.deviceId});
  return jsonResponse({{"device_id", session.deviceId},
                       {"status", "online"},
                       {"app_count", appIds.size()},
                       {"route_count", activeRouteCount(session.deviceId, appIds)}});
}

ApiResponse Devices::deactivateHosting(RequestContext& context) {
  DeviceSession session;
  try {
    session = authenticate(context);
  } catch (const ApiError&) {
    // 401 tells the agent that devcloud no longer knows the device, and it then forgets its
    // enrolment. A session that is merely past its expiry is known, so it gets a 403 instead.
    const auto& body = context.body();
    // Repeats the lookup of authenticate without the expiry test. If a row turns up and neither
    // the session nor the device is revoked, expiry is the one reason left for the failure.
    auto token = body.optionalString("session_token");
    auto deviceId = body.optionalString("device_id");
    if (token && deviceId) {
      auto row = store_.queryOne(
          "SELECT s.revoked, d.revoked AS device_revoked FROM device_sessions s "
          "JOIN devices d ON d.id = s.device_id WHERE s.token_hash = ? AND s.device_id = ?",
          {secretHash(*token), *deviceId});
      if (row && row->integer("revoked") == 0 && row->integer("device_revoked") == 0) {
        throw ApiError(403, "session_expired",
                       "The device session has expired. Refresh it and try again.");
      }
    }
    // Passes on the original 401 for missing fields, an unknown token, or a revoked session or
    // device.
    throw;
  }
  // The row is there, since authenticate has just joined it to the session. Parking leaves
  // active_app_ids untouched, so app_count and route_count describe what the device was hosting.
  auto device =
      store_.queryOne("SELECT active_app_ids FROM devices WHERE id = ?", {session.deviceId});
  Json appIds = Json::parse(device->text("active_app_ids"));
  // Taken before onHostingEnded_ runs, so the answer gives the tunnels that were open when the
  // request came, even if the callback closes them.
  int tunnels = presence_.count(session.deviceId);
  store_.execute("UPDATE devices SET hosting_state = 'parked', updated_at = ? WHERE id = ?",
                 {context.now(), session.deviceId});
  if (onHostingEnded_) onHostingEnded_(session.deviceId);
  return jsonResponse({{"device_id", session.deviceId},
                       {"status", "parked"},
                       {"tunnel_status", "offline"},
                       {"app_count", appIds.size()},
                       {"route_count", activeRouteCount(session.deviceId, appIds)},
                       {"tunnel_session_count", tunnels}});
}

ApiResponse Devices::deviceContext(RequestContext& context) {
  UserPrincipal principal = accounts_.authenticate(context);
  auto orgId = context.request().queryParameter("org_id");
  auto deviceId = context.request().queryParameter("device_id");
  if (!orgId || orgId->empty()) throw ApiError::invalid("org_id is required.");
  if (!deviceId || deviceId->empty()) throw ApiError::invalid("device_id is required.");
  // Membership of whatever status is enough here, unlike in updatePlan. A member who is not active
  // gets the state "suspended" below instead of an error.
  auto member = accounts_.membership(principal.userId, *orgId);
  if (!member) throw ApiError::forbidden("You are not a member of this workspace.");
  auto device = findDevice(store_, *deviceId);
  if (!device) throw deviceNotFound();
  bool owns = device->orgId == *orgId;
  std::string state;
  // The first match wins, so the order sets what the user is told. A revoked device of workspace
  // A, asked about from workspace B, is "connected_to_another_workspace" and not "suspended".
  // "ready" needs an open tunnel and a state other than "parked", so a device still "enrolled"
  // qualifies once it has a tunnel.
  if (!owns) {
    state = "connected_to_another_workspace";
  } else if (member->status != "active" || device->revoked) {
    state = "suspended";
  } else if (device->ownerUserId != principal.userId) {
    state = "connected_to_another_account";
  } else if (presence_.count(device->id) > 0 && device->hostingState != "parked") {
    state = "ready";
  } else {
    state = "offline";
  }
  return jsonResponse({{"device_id", device->id},
                       {"requested_org_id", *orgId},
                       {"owns_device", owns},
                       {"state", state}});
}

// The plan is fixed: status "ready" with nothing missing, and the channel echoed back. The store
// is consulted only to decide whether the caller may ask.
ApiResponse Devices::updatePlan(RequestContext& context) {
  UserPrincipal principal = accounts_.authenticate(context);
  const auto& body = context.body();
  std::string deviceId = body.requireString("device_id");
  std::string channel = body.optionalString("channel").value_or("stable");
  if (!isIdentifier(channel)) throw ApiError::invalid("channel must be a channel name.");
  auto device = findDevice(store_, deviceId);
  if (!device) throw deviceNotFound();
  auto member = accounts_.membership(principal.userId, device->orgId);
  // Gives outsiders the same answer as for an unknown id, so they cannot find out which devices
  // exist.
  if (!member || member->status != "active") throw deviceNotFound();
  return jsonResponse({{"status", "ready"}, {"channel", channel}, {"missing", Json::array()}});
}

ApiResponse Devices::reportDesktopVersion(RequestContext& context) {
  UserPrincipal principal = accounts_.authenticate(context);
  const std::string& deviceId = context.request().pathParameter("device_id");
  const auto& body = context.body();
  std::string orgId = body.requireString("org_id");
  accounts_.requireMember(principal, orgId);
  std::string version = body.requireString("version");
  if (!isPrintableAscii(version, 64))
    throw ApiError::invalid("version must be 1 to 64 characters.");
  std::int64_t build = body.requireSigned("build");
  if (build < 0) throw ApiError::invalid("build must not be negative.");
  std::string channel = body.requireString("channel");
  if (!isPrintableAscii(channel, 64))
    throw ApiError::invalid("channel must be 1 to 64 characters.");
  auto device = findDevice(store_, deviceId);
  // A device of another workspace is reported as missing, even though the caller is a member of
  // the workspace named in the body.
  if (!device || device->orgId != orgId) throw deviceNotFound();
  // One report per device and build: a repeat answers the first report again.
  store_.execute(
      "INSERT OR IGNORE INTO desktop_versions(device_id, build, version, channel, reported_at) "
      "VALUES (?, ?, ?, ?, ?)",
      {deviceId, build, version, channel, context.now()});
  // Read back rather than echoed, because the insert may have been ignored. If build 7 was first
  // reported as "1.2.0" and now comes as "1.2.1", the answer still says "1.2.0" with the first
  // time.
  auto row = store_.queryOne(
      "SELECT version, reported_at FROM desktop_versions WHERE device_id = ? AND build = ?",
      {deviceId, build});
  return jsonResponse({{"device_id", deviceId},
                       {"version", row->text("version")},
                       {"build", build},
                       {"reported_at", isoDate(row->integer("reported_at"))}});
}

// Returns how many sessions changed, so a second call gives 0. The agent then gets 401 from
// deactivateHosting, which makes it forget its enrolment; use expireSessions where it should only
// refresh.
int Devices::revokeSessions(std::string_view deviceId) {
  return store_.execute(
      "UPDATE device_sessions SET revoked = 1 WHERE device_id = ? AND revoked = 0",
      {std::string(deviceId)});
}

// Setting expires_at to now ends the sessions at once, since authenticate refuses a session at its
// expiry second. They are not marked revoked, so deactivateHosting answers 403. Sessions already
// past their expiry keep their old time and are not counted.
int Devices::expireSessions(std::string_view deviceId, Seconds now) {
  return store_.execute(
      "UPDATE device_sessions SET expires_at = ? WHERE device_id = ? AND expires_at > ?",
      {now, std::string(deviceId), now});
}

// The condition on revoked makes a repeat return 0 and skip the callback, so hosting is ended
// once. Session rows are not touched; authenticate refuses them through the device's own flag.
int Devices::revokeDevice(std::string_view deviceId) {
  int changed = store_.execute("UPDATE devices SET revoked = 1 WHERE id = ? AND revoked = 0",
                               {std::string(deviceId)});
  if (changed > 0 && onHostingEnded_) onHostingEnded_(std::string(deviceId));
  return changed;
}

// Skips the intent and the key check but returns the same JSON as a real registration, so callers
// can use either. The workspace and owner ids are stored as given.
Json Devices::createDeviceForTest(const std::string& orgId, const std::string& ownerUserId,
                                  Seconds now) {
  std::string deviceId = randomIdentifier("dev");
  // No key: such a device lives on its first session and cannot renew it by challenge.
  store_.execute(
      "INSERT INTO devices(id, org_id, owner_user_id, name, region, public_key, hosting_state, "
      "active_app_ids, created_at, updated_at) VALUES (?, ?, ?, 'Test device', NULL, '', "
      "'enrolled', '[]', ?, ?)",
      {deviceId, orgId, ownerUserId, now, now});
  return issueSession(deviceId, now);
}

}  // namespace corvel::devcloud
