/*
 * Serves the HTTP routes that read and change who may open an app, with the SQL store holding the
 * state. App handlers start in requireCaller, which ties the request to a user and one app, then
 * check their input, and only then write. Most changes run inside idempotent(), so a repeated key
 * gets the earlier answer instead of a second write; generatePassword does its own key handling
 * because a rotation also makes older answers stale. Answers are built from rows read back after
 * the write, since the app and share records loaded at the start still hold the old values.
 * Secrets are stored as hashes, so the plain text of a link or password can only be given out by
 * the request that created it or by a stored answer.
 */
#include "devcloud/app_access.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "devcloud/crypto.h"
#include "devcloud/identifiers.h"

namespace corvel::devcloud {
namespace {

// Ends in a slash because registerRoutes appends the rest of each path directly; {app_id} is the
// parameter requireCaller reads.
constexpr std::string_view kApps = "/api/v1/personal-cloud/apps/{app_id}/";
// The modes a client may ask for by name. "password" is left out on purpose of the PATCH route:
// that mode needs a hash to go with it, and generatePassword sets both together.
constexpr std::array<std::string_view, 4> kPatchModes = {"private", "restricted", "workspace",
                                                         "anyone_with_link"};
constexpr std::uint64_t kDefaultActivityLimit = 50;
constexpr std::uint64_t kMaxActivityLimit = 200;

ApiError shareNotFound() {
  return ApiError::notFound("share_not_found", "There is no such share of this app.");
}

// Escapes text for use inside a query value, keeping letters, digits, "-", ".", "_", "~" and "/".
// The loop variable is unsigned so that bytes above 127 give a table index from 0 to 15 and
// std::isalnum gets a value it accepts.
std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      // The high four bits give the first digit and the low four the second: "?" is 63, so 63 >> 4
      // is 3 and 63 & 15 is 15, which gives %3F.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Binds each route to a member function. The stored callbacks hold a plain `this`, so this object
// must outlive the router's use of them.
void AppAccess::registerRoutes(Router& router) {
  std::string apps(kApps);
  auto add = [&](const char* method, std::string path,
                 ApiResponse (AppAccess::*handler)(RequestContext&)) {
    router.add(method, std::move(path),
               [this, handler](RequestContext& c) { return (this->*handler)(c); });
  };
  add("GET", "/api/v1/orgs/{org_id}/teams", &AppAccess::teams);
  add("GET", apps + "access", &AppAccess::policy);
  add("PATCH", apps + "access", &AppAccess::changeMode);
  add("POST", apps + "access/password", &AppAccess::generatePassword);
  add("GET", apps + "shares", &AppAccess::shares);
  add("POST", apps + "shares", &AppAccess::createShares);
  add("POST", apps + "shares/{share_id}/resend", &AppAccess::resendShare);
  add("POST", apps + "shares/{share_id}/copy-link", &AppAccess::copyShareLink);
  add("DELETE", apps + "shares/{share_id}", &AppAccess::revokeShare);
  add("GET", apps + "team-grants", &AppAccess::teamGrants);
  add("POST", apps + "team-grants", &AppAccess::grantTeams);
  add("DELETE", apps + "team-grants/{team_id}", &AppAccess::removeTeamGrant);
  add("GET", apps + "access-activity", &AppAccess::activity);
  add("POST", apps + "owner-launch", &AppAccess::ownerLaunch);
}

void removeAppAccessState(Store& store, const std::string& appId) {
  // SQL cannot bind a table name as a parameter, so the name is joined into the text; it comes
  // only from this fixed list, while the app id is bound.
  for (const char* table :
       {"app_access", "app_shares", "app_team_grants", "app_access_activity", "owner_launches"}) {
    store.execute(std::string("DELETE FROM ") + table + " WHERE app_id = ?", {appId});
  }
}

// The common entry of the app routes: authenticates first, then resolves {app_id} on behalf of
// that user, so later code can use caller.app without another access check. The app is a snapshot
// and does not follow later updates.
AppAccess::Caller AppAccess::requireCaller(RequestContext& context) {
  UserPrincipal principal = accounts_.authenticateUserOrCLI(context);
  AppRecord app = apps_.requireForUser(principal, context.request().pathParameter("app_id"));
  auto user = store_.queryOne("SELECT email FROM users WHERE id = ?", {principal.userId});
  // The activity log shows the e-mail address; the user id stands in when the users table has no
  // such row. This reads principal, so it must come before the move below.
  std::string label = user ? user->text("email") : principal.userId;
  return {std::move(principal), std::move(app), std::move(label)};
}

// Without a key the change simply runs. With one, the stored answer is looked up under
// organisation, route and app id, for example "shares:" plus the id, so equal keys on two apps do
// not meet. Handlers pass lambdas that capture their locals by reference, so `produce` has to
// finish before the handler returns.
template <class F>
ApiResponse AppAccess::idempotent(RequestContext& context, const Caller& caller,
                                  std::string_view route, F&& produce) {
  const auto& body = context.body();
  auto key = body.optionalString("idempotency_key");
  if (!key) return produce();
  if (key->empty() || key->size() > 256) {
    throw ApiError::invalid("idempotency_key must hold 1 to 256 characters.");
  }
  Json asked = body.raw();
  // The path takes part in the fingerprint because the route name holds no share or team id: one
  // key used to revoke two different shares has to count as two different requests. The key itself
  // is left out of the fingerprint.
  asked["__path"] = context.request().path;
  std::string fingerprint = requestFingerprint(asked, {"idempotency_key"});
  return idempotency_.run(caller.app.orgId, std::string(route) + ":" + caller.app.id, *key,
                          fingerprint, context.now(), std::forward<F>(produce));
}

// The mode comes from the record passed in, the epoch and password state from the table. After
// setMode the caller must therefore load the app again, or the answer would pair the new epoch
// with the old mode. An app without a row reports epoch 1, and the password hash is reduced to a
// yes or no.
Json AppAccess::policyJson(const AppRecord& app) {
  auto row = store_.queryOne("SELECT * FROM app_access WHERE app_id = ?", {app.id});
  Json out = {{"app_id", app.id},
              {"org_id", app.orgId},
              {"access_mode", app.accessMode},
              {"access_epoch", row ? row->integer("access_epoch") : 1},
              // Every active member may share the apps of the workspace.
              {"can_manage", true},
              {"sharing_contract_version", app.sharingContractVersion},
              {"password_configured", row && row->optionalText("password_hash").has_value()}};
  if (row) {
    if (auto at = row->optionalInteger("password_updated_at"))
      out["password_updated_at"] = isoDate(*at);
  }
  return out;
}

// Each call raises the epoch, even when the mode stays the same, which is how a new password in
// password mode becomes visible to clients that compare epochs.
void AppAccess::setMode(const AppRecord& app, std::string_view mode, Seconds now) {
  // Creates the row at epoch 1, the value policyJson reports while there is none. The update below
  // then makes it 2, so the first change already differs from what a client saw before; an
  // existing row is left alone and only incremented.
  store_.execute(
      "INSERT INTO app_access(app_id, access_epoch, password_hash, password_updated_at) "
      "VALUES (?, 1, NULL, NULL) ON CONFLICT(app_id) DO NOTHING",
      {app.id});
  store_.execute("UPDATE app_access SET access_epoch = access_epoch + 1 WHERE app_id = ?",
                 {app.id});
  store_.execute("UPDATE apps SET access_mode = ?, updated_at = ? WHERE id = ?",
                 {std::string(mode), now, app.id});
  // A password only opens the app while the app is in password mode.
  if (mode != "password") {
    store_.execute(
        "UPDATE app_access SET password_hash = NULL, password_updated_at = NULL WHERE app_id = ?",
        {app.id});
  }
}

// Writes a success entry, so callers use it after the change has gone through. The insert does not
// name seq, the column activity() sorts by.
void AppAccess::record(const Caller& caller, std::string_view action, Seconds now) {
  store_.execute(
      "INSERT INTO app_access_activity(id, app_id, action, actor_label, occurred_at, succeeded, "
      "safe_reason) VALUES (?, ?, ?, ?, ?, 1, NULL)",
      {randomIdentifier("act"), caller.app.id, std::string(action), caller.actorLabel, now});
}

ApiResponse AppAccess::policy(RequestContext& context) {
  Caller caller = requireCaller(context);
  return jsonResponse(policyJson(caller.app));
}

ApiResponse AppAccess::changeMode(RequestContext& context) {
  Caller caller = requireCaller(context);
  const auto& body = context.body();
  std::string mode = body.requireString("access_mode");
  if (std::find(kPatchModes.begin(), kPatchModes.end(), mode) == kPatchModes.end()) {
    throw ApiError::invalid(
        "access_mode must be private, restricted, workspace or anyone_with_link.");
  }
  bool clearGrants = body.optionalBool("clear_grants").value_or(false);
  return idempotent(context, caller, "access", [&] {
    Seconds now = context.now();
    // Asking for the mode the app already has leaves the epoch, the password state and the log as
    // they are; clear_grants below is still carried out.
    if (mode != caller.app.accessMode) {
      setMode(caller.app, mode, now);
      record(caller, "access_mode_changed", now);
    }
    if (clearGrants) {
      // The state test keeps the revoked_at of shares withdrawn earlier, and makes the returned
      // count cover only shares that change now.
      int revoked = store_.execute(
          "UPDATE app_shares SET state = 'revoked', revoked_at = ?, invitation_token_hash = NULL "
          "WHERE app_id = ? AND state != 'revoked'",
          {now, caller.app.id});
      // One log entry for each share withdrawn: three open shares give three entries, none gives
      // none.
      for (int i = 0; i < revoked; ++i) record(caller, "invitation_revoked", now);
      store_.execute("DELETE FROM app_team_grants WHERE app_id = ?", {caller.app.id});
    }
    // Loads the app again because caller.app still carries the mode from before setMode.
    return jsonResponse(policyJson(*apps_.find(caller.app.id)));
  });
}

// Rotates the password, or shows the last one again for a known key. A blank body skips the key
// and epoch handling and rotates at once. Otherwise the order is: stored answer, replay_only,
// epoch check, rotation.
ApiResponse AppAccess::generatePassword(RequestContext& context) {
  Caller caller = requireCaller(context);
  auto produce = [&] {
    Seconds now = context.now();
    std::string password = randomSecret("").substr(0, 24);
    // Must come before the hash is written: setMode creates the app_access row if there is none,
    // and without it the update below would match nothing.
    setMode(caller.app, "password", now);
    store_.execute(
        "UPDATE app_access SET password_hash = ?, password_updated_at = ? WHERE app_id = ?",
        {hashPassword(password), now, caller.app.id});
    record(caller, "access_mode_changed", now);
    // Only the current password stays replayable: an older answer names a dead password.
    store_.execute("DELETE FROM idempotency WHERE scope = ? AND route = ?",
                   {caller.app.orgId, "access-password:" + caller.app.id});
    return jsonResponse({{"app_id", caller.app.id},
                         {"generated_password", password},
                         {"generated_at", isoDate(now)},
                         {"access_policy", policyJson(*apps_.find(caller.app.id))}});
  };
  // The desktop sends no body and always wants a fresh password.
  if (context.request().body.find_first_not_of(" \t\r\n") == std::string::npos) return produce();

  const auto& body = context.body();
  auto key = body.optionalString("idempotency_key");
  bool checksEpoch = body.has("expected_access_epoch");
  std::int64_t expected = checksEpoch ? body.requireSigned("expected_access_epoch") : 0;
  bool replayOnly = body.optionalBool("replay_only").value_or(false);
  std::string route = "access-password:" + caller.app.id;
  // A replay asks for the answer of the same rotation; `replay_only` is not part of what was asked.
  std::string fingerprint = requestFingerprint(
      Json{{"expected_access_epoch", checksEpoch ? Json(expected) : Json()}}, {});
  // Looked up before the epoch check, because the rotation itself moves the epoch. A client that
  // sent expected epoch 1 and lost the answer retries with 1 while the app is at 2; checked first,
  // that retry would be refused instead of getting its password.
  if (key) {
    if (auto stored = idempotency_.find(caller.app.orgId, route, *key)) {
      if (stored->fingerprint != fingerprint) throw IdempotencyStore::conflict();
      return stored->response;
    }
  }
  // Nothing was stored for this key, or no key was sent. Stopping here guarantees that a
  // replay_only request never replaces the current password.
  if (replayOnly) {
    throw ApiError::conflict("password_replay_unavailable",
                             "There is no generated password to show again.");
  }
  // Goes through policyJson so that an app without a row counts as epoch 1, the same number the
  // client was shown.
  auto current = policyJson(caller.app)["access_epoch"].get<std::int64_t>();
  if (checksEpoch && expected != current) {
    // The current epoch travels in the error detail, so the client learns the value it has to
    // compare with next.
    throw ApiError(409, "access_epoch_conflict", "The app's access changed meanwhile.",
                   {{"access_epoch", current}});
  }
  ApiResponse response = produce();
  // Saved only after produce(), which deletes every stored answer of this route; saving first
  // would erase the new answer too.
  if (key) idempotency_.save(caller.app.orgId, route, *key, fingerprint, response, context.now());
  return response;
}

// Dates and user id appear only when the row has them, so a client reads a missing revoked_at as
// "not revoked". The token hash is not part of the record.
Json AppAccess::shareJson(const Row& share) {
  Json out = {{"id", share.text("id")},
              {"app_id", share.text("app_id")},
              {"email", share.text("email")},
              {"state", share.text("state")},
              {"delivery_status", share.text("delivery_status")},
              {"delivery_attempts", share.integer("delivery_attempts")},
              {"principal_kind", share.text("principal_kind")}};
  if (auto at = share.optionalInteger("invitation_expires_at")) {
    out["invitation_expires_at"] = isoDate(*at);
  }
  if (auto at = share.optionalInteger("accepted_at")) out["accepted_at"] = isoDate(*at);
  if (auto at = share.optionalInteger("revoked_at")) out["revoked_at"] = isoDate(*at);
  if (auto user = share.optionalText("user_id")) out["user_id"] = *user;
  return out;
}

// Matching on app_id as well makes a share of another app look the same as one that does not
// exist. Handlers also use this to read a share back after changing it.
Row AppAccess::requireShare(const AppRecord& app, const std::string& shareId) {
  auto share =
      store_.queryOne("SELECT * FROM app_shares WHERE id = ? AND app_id = ?", {shareId, app.id});
  if (!share) throw shareNotFound();
  return *share;
}

ApiResponse AppAccess::shares(RequestContext& context) {
  Caller caller = requireCaller(context);
  Json out = Json::array();
  for (const auto& row :
       store_.query("SELECT * FROM app_shares WHERE app_id = ? ORDER BY created_at, rowid",
                    {caller.app.id})) {
    out.push_back(shareJson(row));
  }
  return jsonResponse(out);
}

// Turns addresses and membership ids into one list of recipients before anything is written, so a
// single bad entry refuses the request with no share created. The writes follow inside
// idempotent().
ApiResponse AppAccess::createShares(RequestContext& context) {
  Caller caller = requireCaller(context);
  const auto& body = context.body();
  std::vector<std::string> emails =
      body.has("emails") ? body.requireStringArray("emails") : std::vector<std::string>{};
  std::vector<std::string> memberIds =
      body.has("member_ids") ? body.requireStringArray("member_ids") : std::vector<std::string>{};
  if (emails.empty() && memberIds.empty()) {
    throw ApiError::invalid("Name at least one e-mail address or member.");
  }

  // A resolved invitee. userId is set when an account with the address exists; member is true only
  // for an active membership in the app's organisation, so an account can be known and still be
  // invited as a guest.
  struct Recipient {
    std::string email;
    std::optional<std::string> userId;
    bool member = false;
  };
  std::vector<Recipient> recipients;
  for (const auto& text : emails) {
    // The normalised form is used from here on, for the user lookup, the stored share and the
    // duplicate test, so spellings that normalise alike count as one person.
    auto email = normalizedEmail(text);
    if (!email) throw ApiError::invalid("emails holds an invalid e-mail address: " + text);
    Recipient recipient{*email, std::nullopt, false};
    if (auto user = store_.queryOne("SELECT id FROM users WHERE email = ?", {*email})) {
      recipient.userId = user->text("id");
      auto member = accounts_.membership(*recipient.userId, caller.app.orgId);
      recipient.member = member && member->status == "active";
    }
    recipients.push_back(std::move(recipient));
  }
  for (const auto& id : memberIds) {
    // The id given is that of a membership, not of a user. The organisation and status conditions
    // keep out members of other workspaces and inactive ones.
    auto row = store_.queryOne(
        "SELECT u.id, u.email FROM memberships m JOIN users u ON u.id = m.user_id "
        "WHERE m.id = ? AND m.org_id = ? AND m.status = 'active'",
        {id, caller.app.orgId});
    if (!row) throw ApiError::invalid("member_ids names no active member of this workspace: " + id);
    recipients.push_back({row->text("email"), row->text("id"), true});
  }

  return idempotent(context, caller, "shares", [&] {
    Seconds now = context.now();
    Json out = Json::array();
    std::vector<std::string> seen;
    for (const auto& recipient : recipients) {
      // Duplicates are judged by address across both lists, so a person named by e-mail and again
      // by membership id gets one share and appears once in the answer. The first mention wins,
      // and addresses come before member ids.
      if (std::find(seen.begin(), seen.end(), recipient.email) != seen.end()) continue;
      seen.push_back(recipient.email);
      // Inviting someone again keeps the share they already have.
      auto existing = store_.queryOne(
          "SELECT * FROM app_shares WHERE app_id = ? AND email = ? AND state != 'revoked'",
          {caller.app.id, recipient.email});
      if (existing) {
        out.push_back(shareJson(*existing));
        continue;
      }
      // Reached when there is no share or only revoked ones; a revoked row stays as it was and the
      // person gets a new share with a new id. Only the hash of the token is stored, and the share
      // expires 604800 seconds (7 days) from now.
      std::string id = randomIdentifier("shr");
      store_.execute(
          "INSERT INTO app_shares(id, app_id, email, user_id, principal_kind, state, "
          "delivery_status, delivery_attempts, invitation_token_hash, invitation_expires_at, "
          "accepted_at, revoked_at, created_at) "
          "VALUES (?, ?, ?, ?, ?, 'pending', 'sent', 1, ?, ?, NULL, NULL, ?)",
          {id, caller.app.id, recipient.email,
           recipient.userId ? SqlValue(*recipient.userId) : SqlValue(nullptr),
           std::string(recipient.member ? "workspace_member" : "guest"),
           secretHash(randomSecret("dci_")), now + kShareInvitationLifetime, now});
      record(caller, "invitation_created", now);
      record(caller, "invitation_sent", now);
      // Read back through requireShare, so the answer has the same shape and values as a later
      // GET.
      out.push_back(shareJson(requireShare(caller.app, id)));
    }
    return jsonResponse({{"shares", out}}, 201);
  });
}

// Counts another delivery and restarts the seven days from now. The stored token hash is not
// touched.
ApiResponse AppAccess::resendShare(RequestContext& context) {
  Caller caller = requireCaller(context);
  Row share = requireShare(caller.app, context.request().pathParameter("share_id"));
  return idempotent(context, caller, "share-resend", [&] {
    // Tested inside the idempotent call, so repeating a resend that already succeeded gives its
    // stored answer even if the share has been revoked since.
    if (share.text("state") == "revoked") {
      throw ApiError::conflict("share_revoked",
                               "This share was withdrawn; invite the person again.");
    }
    Seconds now = context.now();
    store_.execute(
        "UPDATE app_shares SET delivery_status = 'sent', delivery_attempts = delivery_attempts + "
        "1, "
        "invitation_expires_at = ? WHERE id = ?",
        {now + kShareInvitationLifetime, share.text("id")});
    record(caller, "invitation_sent", now);
    return jsonResponse(shareJson(requireShare(caller.app, share.text("id"))));
  });
}

// Unlike its neighbours this does not use an idempotency key: each call makes a new token and
// overwrites the hash of the last one. The invitation's expiry moves forward as well.
ApiResponse AppAccess::copyShareLink(RequestContext& context) {
  Caller caller = requireCaller(context);
  Row share = requireShare(caller.app, context.request().pathParameter("share_id"));
  if (share.text("state") != "pending") {
    throw ApiError::conflict("share_not_pending", "Only an open invitation has a link.");
  }
  // Only the hash of a link is kept: a new link replaces the one copied before.
  Seconds now = context.now();
  std::string token = randomSecret("dci_");
  store_.execute(
      "UPDATE app_shares SET invitation_token_hash = ?, invitation_expires_at = ? WHERE id = ?",
      {secretHash(token), now + kShareInvitationLifetime, share.text("id")});
  // The link is built on the host name the client used for this request, with the loopback address
  // when there is no Host header.
  std::string host = context.request().header("host").value_or("127.0.0.1");
  return jsonResponse({{"invitation_url", "https://" + host + "/invitations/" + token},
                       {"expires_at", isoDate(now + kShareInvitationLifetime)}});
}

ApiResponse AppAccess::revokeShare(RequestContext& context) {
  Caller caller = requireCaller(context);
  Row share = requireShare(caller.app, context.request().pathParameter("share_id"));
  return idempotent(context, caller, "share-revoke", [&] {
    // Revoking twice is not an error: the second call keeps the first revoked_at, adds no log
    // entry and answers the share as it stands.
    if (share.text("state") != "revoked") {
      Seconds now = context.now();
      store_.execute(
          "UPDATE app_shares SET state = 'revoked', revoked_at = ?, invitation_token_hash = NULL "
          "WHERE id = ?",
          {now, share.text("id")});
      record(caller, "invitation_revoked", now);
    }
    return jsonResponse(shareJson(requireShare(caller.app, share.text("id"))));
  });
}

// Lists active memberships only, and member_count is the size of that list: a team with five
// linked memberships, one of them inactive, reports four.
Json AppAccess::teamJson(const Row& team) {
  Json members = Json::array();
  for (const auto& row :
       store_.query("SELECT m.id, m.user_id, m.role, u.email FROM team_members t "
                    "JOIN memberships m ON m.id = t.membership_id JOIN users u ON u.id = m.user_id "
                    "WHERE t.team_id = ? AND m.status = 'active' ORDER BY u.email",
                    {team.text("id")})) {
    members.push_back({{"membership_id", row.text("id")},
                       {"user_id", row.text("user_id")},
                       {"email", row.text("email")},
                       {"role", row.text("role")}});
  }
  Json out = {{"id", team.text("id")},
              {"org_id", team.text("org_id")},
              {"name", team.text("name")},
              {"member_count", members.size()},
              {"members", members},
              {"created_at", isoDate(team.integer("created_at"))},
              {"updated_at", isoDate(team.integer("updated_at"))}};
  if (auto description = team.optionalText("description")) out["description"] = *description;
  return out;
}

// Works on an organisation rather than an app, so it cannot go through requireCaller and checks
// the membership itself before reading any team.
ApiResponse AppAccess::teams(RequestContext& context) {
  UserPrincipal principal = accounts_.authenticateUserOrCLI(context);
  std::string orgId = context.request().pathParameter("org_id");
  accounts_.requireMember(principal, orgId);
  Json out = Json::array();
  for (const auto& row :
       store_.query("SELECT * FROM teams WHERE org_id = ? ORDER BY name, id", {orgId})) {
    out.push_back(teamJson(row));
  }
  return jsonResponse(out);
}

// Needs the team to exist, since the lookup is dereferenced: teamGrants ensures it with a join and
// grantTeams by checking the ids first. Name and count come from teamJson, so both views count
// members alike.
Json AppAccess::grantJson(const Row& grant) {
  auto team = store_.queryOne("SELECT * FROM teams WHERE id = ?", {grant.text("team_id")});
  Json teamRecord = teamJson(*team);
  return {{"id", grant.text("id")},
          {"app_id", grant.text("app_id")},
          {"team_id", grant.text("team_id")},
          {"team_name", teamRecord["name"]},
          {"member_count", teamRecord["member_count"]}};
}

ApiResponse AppAccess::teamGrants(RequestContext& context) {
  Caller caller = requireCaller(context);
  Json out = Json::array();
  // The join drops grants whose team row is gone, which grantJson could not describe.
  for (const auto& row :
       store_.query("SELECT g.* FROM app_team_grants g JOIN teams t ON t.id = g.team_id "
                    "WHERE g.app_id = ? ORDER BY g.created_at, g.rowid",
                    {caller.app.id})) {
    out.push_back(grantJson(row));
  }
  return jsonResponse(out);
}

ApiResponse AppAccess::grantTeams(RequestContext& context) {
  Caller caller = requireCaller(context);
  std::vector<std::string> teamIds = context.body().requireStringArray("team_ids");
  if (teamIds.empty()) throw ApiError::invalid("team_ids must name at least one team.");
  // All ids are checked before the first insert, so one unknown team, or one of another
  // organisation, refuses the whole list.
  for (const auto& id : teamIds) {
    if (!store_.queryOne("SELECT id FROM teams WHERE id = ? AND org_id = ?",
                         {id, caller.app.orgId})) {
      throw ApiError::invalid("team_ids names no team of this workspace: " + id);
    }
  }
  return idempotent(context, caller, "team-grants", [&] {
    Seconds now = context.now();
    Json out = Json::array();
    std::vector<std::string> seen;
    for (const auto& id : teamIds) {
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
      // A team that already has access keeps its grant with the old id and created_at, and the
      // identifier generated here goes unused. That is why the row is read back rather than built
      // from these values.
      store_.execute(
          "INSERT INTO app_team_grants(id, app_id, team_id, created_at) VALUES (?, ?, ?, ?) "
          "ON CONFLICT(app_id, team_id) DO NOTHING",
          {randomIdentifier("tg"), caller.app.id, id, now});
      out.push_back(grantJson(*store_.queryOne(
          "SELECT * FROM app_team_grants WHERE app_id = ? AND team_id = ?", {caller.app.id, id})));
    }
    return jsonResponse(out, 201);
  });
}

ApiResponse AppAccess::removeTeamGrant(RequestContext& context) {
  Caller caller = requireCaller(context);
  std::string teamId = context.request().pathParameter("team_id");
  return idempotent(context, caller, "team-grant-remove", [&] {
    // The number of deleted rows tells whether there was a grant. Because the test sits inside the
    // idempotent call, repeating a successful removal under its key gives the stored answer, not a
    // 404.
    if (store_.execute("DELETE FROM app_team_grants WHERE app_id = ? AND team_id = ?",
                       {caller.app.id, teamId}) == 0) {
      throw ApiError::notFound("team_grant_not_found", "This team has no access to the app.");
    }
    return jsonResponse({{"app_id", caller.app.id}, {"team_id", teamId}, {"status", "removed"}});
  });
}

ApiResponse AppAccess::activity(RequestContext& context) {
  Caller caller = requireCaller(context);
  std::uint64_t limit = kDefaultActivityLimit;
  if (auto text = context.request().queryParameter("limit")) {
    // Parsing without exceptions turns malformed text into a discarded value instead of a throw,
    // so it can be refused below as a 422. Accepted limits are 1 to 200: 0 and 201 are refused,
    // not clamped, and a missing parameter means 50.
    auto parsed = unsignedFrom(Json::parse(*text, nullptr, false));
    if (!parsed || *parsed < 1 || *parsed > kMaxActivityLimit) {
      throw ApiError::invalid("limit must lie between 1 and " + std::to_string(kMaxActivityLimit) +
                              ".");
    }
    limit = *parsed;
  }
  Json out = Json::array();
  // Highest seq first, so the limit cuts off the oldest entries; seq also orders entries recorded
  // within the same second.
  for (const auto& row :
       store_.query("SELECT * FROM app_access_activity WHERE app_id = ? ORDER BY seq DESC LIMIT ?",
                    {caller.app.id, static_cast<std::int64_t>(limit)})) {
    Json entry = {{"id", row.text("id")},
                  {"action", row.text("action")},
                  {"actor_label", row.text("actor_label")},
                  {"occurred_at", isoDate(row.integer("occurred_at"))},
                  {"succeeded", row.integer("succeeded") != 0}};
    if (auto reason = row.optionalText("safe_reason")) entry["safe_reason"] = *reason;
    out.push_back(std::move(entry));
  }
  return jsonResponse(out);
}

ApiResponse AppAccess::ownerLaunch(RequestContext& context) {
  Caller caller = requireCaller(context);
  const auto& body = context.body();
  // Only a missing return_path becomes "/"; an empty one is refused below. Backslashes are refused
  // there too because browsers read them as slashes, which would turn a slash and backslash into
  // the start of another host.
  std::string returnPath = body.optionalString("return_path").value_or("/");
  // A path on the app itself: "//host" or a scheme would send the owner elsewhere.
  if (returnPath.empty() || returnPath.front() != '/' || returnPath.rfind("//", 0) == 0 ||
      returnPath.find('\\') != std::string::npos || !isPrintableAscii(returnPath, 2048)) {
    throw ApiError::invalid("return_path must be a path on the app, such as /.");
  }
  std::string hostname = apps_.hostnameOf(caller.app);
  if (auto asked = body.optionalString("hostname")) {
    std::string wanted = *asked;
    // Host names do not depend on case, but the comparisons below do, so the wanted name is
    // lowered first. The unsigned char parameter keeps std::tolower within the values it accepts.
    std::transform(wanted.begin(), wanted.end(), wanted.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Besides its default host name an app may be opened under a name bound to it in
    // route_bindings; the app_id condition stops a launch link from pointing at another app's
    // address.
    if (wanted != hostname &&
        !store_.queryOne("SELECT id FROM route_bindings WHERE app_id = ? AND hostname = ?",
                         {caller.app.id, wanted})) {
      throw ApiError::invalid("hostname is not an address of this app.");
    }
    hostname = wanted;
  }
  return idempotent(context, caller, "owner-launch", [&] {
    Seconds now = context.now();
    std::string token = randomSecret("dcl_");
    // Stores what the link stands for under the hash of its token, valid for 300 seconds. The
    // plain token leaves only in the launch_url below.
    store_.execute(
        "INSERT INTO owner_launches(token_hash, app_id, user_id, hostname, return_path, "
        "expires_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {secretHash(token), caller.app.id, caller.principal.userId, hostname, returnPath,
         now + kOwnerLaunchLifetime, now});
    record(caller, "app_opened", now);
    // Escaping keeps the return path a single query value: "/a?b=1" is sent as "/a%3Fb%3D1", so
    // its own "?" and "=" do not mix with those of the launch URL.
    return jsonResponse({{"launch_url", "https://" + hostname + "/__launch/" + token +
                                            "?return_path=" + percentEncoded(returnPath)},
                         {"expires_at", isoDate(now + kOwnerLaunchLifetime)}});
  });
}

Json AppAccess::createTeamForTest(const std::string& orgId, const BodyReader& body, Seconds now) {
  std::string id = randomIdentifier("team");
  auto description = body.optionalString("description");
  store_.execute(
      "INSERT INTO teams(id, org_id, name, description, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {id, orgId, body.requireString("name"),
       description ? SqlValue(*description) : SqlValue(nullptr), now, now});
  if (body.has("membership_ids")) {
    for (const auto& membership : body.requireStringArray("membership_ids")) {
      // Only the organisation is checked, not the status, so an inactive membership can be linked,
      // though teamJson will leave it out of the answer.
      if (!store_.queryOne("SELECT id FROM memberships WHERE id = ? AND org_id = ?",
                           {membership, orgId})) {
        throw ApiError::invalid("membership_ids names no membership of this workspace.");
      }
      store_.execute("INSERT OR IGNORE INTO team_members(team_id, membership_id) VALUES (?, ?)",
                     {id, membership});
    }
  }
  // Read after the members are linked, so that the returned record already lists them.
  return teamJson(*store_.queryOne("SELECT * FROM teams WHERE id = ?", {id}));
}

}  // namespace corvel::devcloud
