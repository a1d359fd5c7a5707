/*
 * Lets a command-line tool act for a user on one device through a rotating credential and
 * short-lived access tokens. A user session enables an authorization and receives its first
 * credential; a device session then exchanges that credential for a token and the next credential;
 * later requests present the token as their bearer. The shared state is two tables,
 * cli_authorizations and cli_access_tokens. Each token lookup joins back to its authorization and
 * device, so revoking either one ends the tokens already issued.
 */
#include "devcloud/cli_access.h"

#include <algorithm>
#include <array>

#include "devcloud/crypto.h"
#include "devcloud/identifiers.h"
#include "shared/foundation/encoding.h"

namespace corvel::devcloud {
namespace {

constexpr std::string_view kBase = "/api/v1/personal-cloud/";
// Keeps the keystream that seals a current credential apart from every other hash devcloud makes.
constexpr std::string_view kSealTag = "devcloud.cli-credential-seal.v1";

// exchange gives this one answer for an unknown id, a revoked authorization, another device and
// another workspace, so the caller cannot tell which of them applied.
ApiError invalidAuthorization() {
  return ApiError::unauthorized("invalid_cli_authorization",
                                "This CLI authorization is not enabled for this device.");
}

ApiError invalidCredential() {
  return ApiError::unauthorized("invalid_cli_credential",
                                "The CLI credential is not current. Enable the CLI again.");
}

// XOR with a keystream of SHA-256 blocks keyed by the previous credential. Each key seals one
// value only (a credential is replaced once), so no nonce is needed.
std::string xorWithKeystream(std::string_view data, std::string_view key) {
  // The output is as long as the input, and XOR undoes itself, so the same call with the same key
  // both seals and unseals.
  std::string out(data);
  std::array<std::uint8_t, 4> counter{};
  // One hash covers 32 bytes. A credential of 47 characters ("dcc_" plus 43) takes two rounds:
  // block 0 covers bytes 0 to 31, block 1 the remaining 15.
  for (std::size_t offset = 0, block = 0; offset < out.size(); offset += 32, ++block) {
    // The block number goes in with its high byte first. Changing this layout, the tag or the
    // separators would make values already stored in sealed_current impossible to open.
    counter = {static_cast<std::uint8_t>(block >> 24), static_cast<std::uint8_t>(block >> 16),
               static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
    Sha256 hasher;
    // The zero bytes mark where the tag and the key end. Their length of 1 is given explicitly
    // because a string_view made from the bare literal would stop at the zero and be empty.
    hasher.update(kSealTag).update(std::string_view("\0", 1)).update(key);
    hasher.update(std::string_view("\0", 1)).update(counter);
    const Sha256Hash stream = hasher.finish();
    for (std::size_t i = 0; i < 32 && offset + i < out.size(); ++i) {
      out[offset + i] = static_cast<char>(static_cast<std::uint8_t>(out[offset + i]) ^ stream[i]);
    }
  }
  return out;
}

// The XOR result can hold any byte value, so it is stored as base64 in a column that is read back
// as text.
std::string seal(std::string_view current, std::string_view previous) {
  const std::string sealed = xorWithKeystream(current, previous);
  return base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()));
}

// Returns none only when the text is not base64. A wrong key yields garbage, not an error, which
// is why exchange compares the hash of the result with the stored one.
std::optional<std::string> unseal(std::string_view sealed, std::string_view previous) {
  auto bytes = base64Decode(sealed);
  if (!bytes) return std::nullopt;
  return xorWithKeystream(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                          previous);
}

// The column holds a JSON array of strings, as enable writes it. Each query whose row ends up here
// has to select scopes.
std::vector<std::string> scopesOf(const Row& row) {
  std::vector<std::string> out;
  for (const auto& scope : Json::parse(row.text("scopes"))) out.push_back(scope.get<std::string>());
  return out;
}

// Reads nearly the whole row, so callers select every column. The credential hashes and the sealed
// value are deliberately not copied into the answer.
Json authorizationJson(const Row& row) {
  Json out = {{"authorization_id", row.text("id")},
              {"org_id", row.text("org_id")},
              {"user_id", row.text("user_id")},
              {"device_id", row.text("device_id")},
              {"status", row.text("status")},
              {"scopes", scopesOf(row)},
              {"created_at", isoDate(row.integer("created_at"))}};
  // enable does not set this column and exchange does, so the key is left out while the value is
  // null.
  if (auto used = row.optionalInteger("last_used_at")) out["last_used_at"] = isoDate(*used);
  return out;
}

}  // namespace

// Scopes match as whole strings with no hierarchy: holding personal_cloud:domains:manage does not
// satisfy a check for personal_cloud:domains:read.
bool CLIPrincipal::hasScope(std::string_view scope) const {
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

std::vector<std::string> defaultCLIScopes() {
  return {std::string(kDomainsRead), std::string(kDomainsManage), std::string(kBillingRead),
          std::string(kBillingManage)};
}

std::optional<UserPrincipal> cliPrincipalForToken(Store& store, std::string_view token,
                                                  Seconds now) {
  // Only the hash is stored, so the presented token is hashed to find it. The expiry is exclusive:
  // a token issued at 1000 expires at 1600, works at 1599 and is refused at 1600. Scopes come from
  // the authorization, not the token, so a change to them reaches tokens already issued.
  auto row = store.queryOne(
      "SELECT a.id, a.org_id, a.user_id, a.device_id, a.scopes FROM cli_access_tokens t "
      "JOIN cli_authorizations a ON a.id = t.authorization_id "
      "JOIN devices d ON d.id = a.device_id "
      "WHERE t.token_hash = ? AND t.expires_at > ? AND a.status = 'enabled' AND d.revoked = 0",
      {secretHash(token), now});
  if (!row) return std::nullopt;
  return UserPrincipal{row->text("user_id"),
                       CLIPrincipal{row->text("id"), row->text("org_id"), row->text("device_id"),
                                    scopesOf(*row)}};
}

// Tries the bearer as a CLI token first and otherwise leaves the request to the ordinary session
// check, which therefore also answers for expired or unknown CLI tokens. requiredScope limits CLI
// tokens only; without one, a live CLI token of any scope passes.
UserPrincipal Accounts::authenticateUserOrCLI(const RequestContext& context,
                                              std::optional<std::string_view> requiredScope) {
  if (auto principal = cliPrincipalForToken(store_, bearerToken(context), context.now())) {
    if (requiredScope && !principal->cli->hasScope(*requiredScope)) {
      throw ApiError(403, "insufficient_scope",
                     "This CLI access token lacks the scope " + std::string(*requiredScope) + ".");
    }
    return *principal;
  }
  return authenticate(context);
}

// The handlers capture this, so the object must live as long as the router can call them.
void CLIAccess::registerRoutes(Router& router) {
  std::string base(kBase);
  router.add("POST", base + "cli-authorization", [this](RequestContext& c) { return enable(c); });
  router.add("DELETE", base + "cli-authorization", [this](RequestContext& c) { return revoke(c); });
  router.add("POST", base + "devices/cli-authorization/exchange",
             [this](RequestContext& c) { return exchange(c); });
}

int CLIAccess::revokeFor(const std::string& userId, const std::string& deviceId, Seconds now) {
  // Matches on user and device whatever the workspace, which is wider than the revoke route.
  // Clearing sealed_current leaves an ended authorization with hashes only.
  int revoked = store_.execute(
      "UPDATE cli_authorizations SET status = 'revoked', revoked_at = ?, sealed_current = NULL "
      "WHERE user_id = ? AND device_id = ? AND status = 'enabled'",
      {now, userId, deviceId});
  // Sweeps the tokens of every revoked authorization, not just those ended above. The lookup
  // already refuses them because it demands the status 'enabled'. The returned count is of
  // authorizations, not tokens.
  store_.execute(
      "DELETE FROM cli_access_tokens WHERE authorization_id IN "
      "(SELECT id FROM cli_authorizations WHERE status = 'revoked')");
  return revoked;
}

ApiResponse CLIAccess::enable(RequestContext& context) {
  // The desktop's session only: a CLI access token must not mint further credentials.
  UserPrincipal principal = accounts_.authenticate(context);
  const auto& body = context.body();
  std::string orgId = body.requireString("org_id");
  // Membership is settled before the device is looked up, so that somebody outside the workspace
  // learns nothing about its devices.
  accounts_.requireMember(principal, orgId);
  std::string deviceId = body.requireString("device_id");
  auto device = store_.queryOne("SELECT org_id, owner_user_id, revoked FROM devices WHERE id = ?",
                                {deviceId});
  if (!device || device->text("org_id") != orgId || device->integer("revoked") != 0) {
    throw ApiError::notFound("device_not_found", "This workspace has no such device.");
  }
  // The agent accepts the authorisation only from its device's owner.
  if (device->text("owner_user_id") != principal.userId) {
    throw ApiError::forbidden("Only the owner of this device can enable the CLI on it.");
  }
  Seconds now = context.now();
  // Must run before the insert: it leaves at most one enabled authorization for this user and
  // device, and run afterwards it would revoke the new one too.
  revokeFor(principal.userId, deviceId, now);
  std::string id = randomIdentifier("cli");
  std::string credential = randomSecret("dcc_");
  store_.execute(
      "INSERT INTO cli_authorizations(id, org_id, user_id, device_id, status, scopes, "
      "credential_hash, created_at) VALUES (?, ?, ?, ?, 'enabled', ?, ?, ?)",
      {id, orgId, principal.userId, deviceId, Json(defaultCLIScopes()).dump(),
       secretHash(credential), now});
  Json out = authorizationJson(*store_.queryOne("SELECT * FROM cli_authorizations WHERE id = ?", {id}));
  // The table keeps only the hash, so this answer is the one place where the first credential
  // appears in clear.
  out["credential"] = credential;
  return jsonResponse(std::move(out), 201);
}

ApiResponse CLIAccess::revoke(RequestContext& context) {
  UserPrincipal principal = accounts_.authenticate(context);
  auto orgId = context.request().queryParameter("org_id");
  auto deviceId = context.request().queryParameter("device_id");
  if (!orgId || !deviceId) throw ApiError::invalid("org_id and device_id are required.");
  accounts_.requireMember(principal, *orgId);
  // Repeating the request is harmless: when nothing is enabled any more, no row matches and the
  // answer reports 0 revoked.
  int revoked = store_.execute(
      "UPDATE cli_authorizations SET status = 'revoked', revoked_at = ?, sealed_current = NULL "
      "WHERE user_id = ? AND org_id = ? AND device_id = ? AND status = 'enabled'",
      {context.now(), principal.userId, *orgId, *deviceId});
  store_.execute(
      "DELETE FROM cli_access_tokens WHERE authorization_id IN "
      "(SELECT id FROM cli_authorizations WHERE status = 'revoked')");
  return jsonResponse({{"revoked", revoked}});
}

// Called by the device, not the user, so the row must belong to the session's device and
// workspace. After that the presented credential decides: the current one rotates, the one just
// before it gets the current one again, and anything else is refused.
ApiResponse CLIAccess::exchange(RequestContext& context) {
  DeviceSession session = devices_.authenticate(context);
  const auto& body = context.body();
  std::string authorizationId = body.requireString("authorization_id");
  std::string presented = body.requireString("credential");
  auto row = store_.queryOne("SELECT * FROM cli_authorizations WHERE id = ?", {authorizationId});
  if (!row || row->text("status") != "enabled" || row->text("device_id") != session.deviceId ||
      row->text("org_id") != session.orgId) {
    throw invalidAuthorization();
  }
  // Membership is checked again at each exchange, so a user who has left the workspace gets no
  // further tokens through an authorization that is still enabled.
  auto member = accounts_.membership(row->text("user_id"), row->text("org_id"));
  if (!member || member->status != "active") {
    throw ApiError::forbidden("The user of this CLI authorization is no longer in the workspace.");
  }

  Seconds now = context.now();
  const std::string presentedHash = secretHash(presented);
  std::string next;
  // Say enable issued C1. Presenting C1 makes C2 current and stores C2 sealed under C1. Presenting
  // C1 again unseals C2 and changes no credential. Presenting C2 makes C3 current and C2 previous,
  // and from then on C1 is refused.
  if (presentedHash == row->text("credential_hash")) {
    next = randomSecret("dcc_");
    store_.execute(
        "UPDATE cli_authorizations SET credential_hash = ?, previous_credential_hash = ?, "
        "sealed_current = ? WHERE id = ?",
        {secretHash(next), presentedHash, seal(next, presented), authorizationId});
  } else if (auto previous = row->optionalText("previous_credential_hash");
             previous && presentedHash == *previous) {
    // The exchange that replaced this credential has already run: answer its result again.
    auto sealed = row->optionalText("sealed_current");
    auto current = sealed ? unseal(*sealed, presented) : std::nullopt;
    // Confirms that the unsealed text really is the current credential before it is handed out,
    // since unsealing cannot detect a damaged value itself.
    if (!current || secretHash(*current) != row->text("credential_hash")) throw invalidCredential();
    next = std::move(*current);
  } else {
    throw invalidCredential();
  }

  // A repeated exchange also gets a fresh token; only the credential is shared between the two
  // answers.
  std::string token = randomSecret("dct_");
  store_.execute(
      "INSERT INTO cli_access_tokens(token_hash, authorization_id, expires_at, created_at) "
      "VALUES (?, ?, ?, ?)",
      {secretHash(token), authorizationId, now + kCLIAccessTokenLifetime, now});
  // Housekeeping only, as the lookup already ignores expired tokens. Rows stay for one more
  // lifetime: at 5000, those that expired before 4400 are deleted.
  store_.execute("DELETE FROM cli_access_tokens WHERE expires_at < ?",
                 {now - kCLIAccessTokenLifetime});
  store_.execute("UPDATE cli_authorizations SET last_used_at = ? WHERE id = ?",
                 {now, authorizationId});
  return jsonResponse({{"access_token", token},
                       {"expires_at", isoDate(now + kCLIAccessTokenLifetime)},
                       {"credential", next},
                       {"authorization_id", authorizationId},
                       {"org_id", row->text("org_id")},
                       {"user_id", row->text("user_id")},
                       {"device_id", row->text("device_id")},
                       {"scopes", scopesOf(*row)}});
}

Json CLIAccess::setScopesForTest(std::string_view authorizationId,
                                 const std::vector<std::string>& scopes) {
  int changed = store_.execute("UPDATE cli_authorizations SET scopes = ? WHERE id = ?",
                               {Json(scopes).dump(), std::string(authorizationId)});
  // Also protects the dereference below, which needs a row with this id to exist.
  if (changed == 0) throw ApiError::notFound("not_found", "There is no such CLI authorization.");
  return authorizationJson(
      *store_.queryOne("SELECT * FROM cli_authorizations WHERE id = ?", {std::string(authorizationId)}));
}

}  // namespace corvel::devcloud
