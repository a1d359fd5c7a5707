/*
 * Keeps users, workspaces and sign-in sessions in SQL tables. Sign-up, log-in and the passwordless
 * exchange end in startSession(), which opens a row in refresh_families and has issueTokenPair()
 * attach an access and a refresh token to it; a refresh adds the next pair to the same family.
 * Log-out revokes that family, so one call ends the whole chain of pairs while the user's other
 * sessions go on. Tokens and codes are looked up by their secretHash(), and the signed-in routes
 * here first turn the bearer token into a principal through authenticate().
 */
#include "devcloud/accounts.h"

#include "devcloud/crypto.h"
#include "devcloud/identifiers.h"
#include "shared/foundation/unicode.h"

namespace corvel::devcloud {
namespace {

constexpr std::string_view kPrefix = "/api/v1/";

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a character of several
// bytes counts once: of C3 A9, C3 & C0 gives C0 and counts, A9 & C0 gives 80 and does not. It does
// not check that the text is valid UTF-8.
std::size_t codePoints(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The lower limit is in code points, so eight accented letters are enough; the upper limit is in
// bytes and bounds what reaches hashPassword(). The password is not trimmed: spaces at either end
// belong to it.
std::string requirePassword(const BodyReader& body) {
  std::string password = body.requireString("password");
  if (codePoints(password) < 8)
    throw ApiError::invalid("password must have at least 8 characters.");
  if (password.size() > 1024) throw ApiError::invalid("password is too long.");
  return password;
}

std::string requireEmail(const BodyReader& body) {
  auto email = normalizedEmail(body.requireString("email"));
  if (!email) throw ApiError::invalid("email must be an e-mail address.");
  return *email;
}

// One source for the refusals of login(), so that a malformed address, an unknown one and a wrong
// password get the same answer.
ApiError invalidCredentials() {
  return ApiError::unauthorized("invalid_credentials", "The e-mail address or password is wrong.");
}

}  // namespace

// The result is the form in which users.email is stored and searched. Sign-up and log-in must both
// go through here, or an address typed in another case would miss its account.
std::optional<std::string> normalizedEmail(std::string_view text) {
  std::string email = lowercased(trimWhiteSpace(text));
  // Lengths are in bytes, after trimming. "a@b" is the shortest form accepted: size 3, '@' at
  // index 1, and 1 + 1 is not yet the end.
  if (email.size() < 3 || email.size() > 254) return std::nullopt;
  auto at = email.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == email.size()) return std::nullopt;
  if (email.find('@', at + 1) != std::string::npos) return std::nullopt;
  // Refuses spaces and ASCII control characters inside the address. Bytes from 0x80 up pass this
  // loop and are left to the UTF-8 check after it.
  for (char c : email) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return std::nullopt;
  }
  if (!isValidUtf8(email)) return std::nullopt;
  return email;
}

// The handlers capture `this`, so this object must outlive every use of the router.
void Accounts::registerRoutes(Router& router) {
  std::string base(kPrefix);
  router.add("POST", base + "auth/signup", [this](RequestContext& c) { return signup(c); });
  router.add("POST", base + "auth/login", [this](RequestContext& c) { return login(c); });
  router.add("POST", base + "auth/refresh", [this](RequestContext& c) { return refresh(c); });
  router.add("POST", base + "auth/passwordless/exchange",
             [this](RequestContext& c) { return exchangePasswordlessCode(c); });
  router.add("GET", base + "me/orgs", [this](RequestContext& c) { return listOrganizations(c); });
  router.add("POST", base + "auth/logout", [this](RequestContext& c) { return logout(c); });
}

std::string bearerToken(const RequestContext& context) {
  auto header = context.request().header("authorization");
  if (!header) {
    throw ApiError::unauthorized("authentication_required", "Sign in to use this endpoint.");
  }
  std::string_view value = *header;
  constexpr std::string_view kBearer = "bearer ";
  // The scheme is compared without regard to case. `<=` also refuses a bare "Bearer " of 7 bytes,
  // which holds no token; "Bearer abc" has 10 and yields "abc".
  if (value.size() <= kBearer.size() || lowercased(value.substr(0, kBearer.size())) != kBearer) {
    throw ApiError::unauthorized("invalid_token",
                                 "The Authorization header is not a bearer token.");
  }
  return trimWhiteSpace(value.substr(kBearer.size()));
}

// The token must be known, unrevoked and unexpired, and its family unrevoked, so revoking the
// family alone already shuts out its access tokens. Expiry is strict: a token with expires_at 4600
// works at 4599 and fails at 4600. The principal returned has no `cli` part.
UserPrincipal Accounts::authenticate(const RequestContext& context) {
  auto row = store_.queryOne(
      "SELECT t.user_id FROM access_tokens t JOIN refresh_families f ON f.id = t.family_id "
      "WHERE t.token_hash = ? AND t.revoked = 0 AND f.revoked = 0 AND t.expires_at > ?",
      {secretHash(bearerToken(context)), context.now()});
  if (!row) throw ApiError::unauthorized("invalid_token", "The access token is not valid.");
  return UserPrincipal{row->text("user_id")};
}

// Returns the row whatever its status, inactive ones included; a caller that grants access has to
// check `status`, as requireMember() does.
std::optional<Membership> Accounts::membership(std::string_view userId, std::string_view orgId) {
  auto row = store_.queryOne(
      "SELECT id, org_id, user_id, role, status FROM memberships WHERE user_id = ? AND org_id = ?",
      {std::string(userId), std::string(orgId)});
  if (!row) return std::nullopt;
  return Membership{row->text("id"), row->text("org_id"), row->text("user_id"), row->text("role"),
                    row->text("status")};
}

Membership Accounts::requireMember(const UserPrincipal& principal, std::string_view orgId) {
  // A CLI principal is bound to one workspace, so its own user's membership of another one does
  // not help; this is settled before the store is asked.
  if (principal.cli && principal.cli->orgId != orgId) {
    throw ApiError::forbidden("This CLI access token is for another workspace.");
  }
  auto found = membership(principal.userId, orgId);
  if (!found || found->status != "active") {
    throw ApiError::forbidden("You are not a member of this workspace.");
  }
  return *found;
}

// Expects an address already normalised, because the lookup compares it as given. The lookup comes
// before the insert so that a taken address is answered with a 409.
Accounts::UserRow Accounts::createUser(const std::string& email, std::string_view password,
                                       Seconds now) {
  if (store_.queryOne("SELECT id FROM users WHERE email = ?", {email})) {
    throw ApiError::conflict("email_taken", "An account with this e-mail address already exists.");
  }
  UserRow user{randomIdentifier("usr"), email};
  store_.execute("INSERT INTO users(id, email, password_hash, created_at) VALUES (?, ?, ?, ?)",
                 {user.id, email, hashPassword(password), now});
  return user;
}

// Makes the user the first member, active at once. The JSON has the same fields as the one
// createUserForTest() builds for an existing workspace.
Json Accounts::createOrg(const std::string& name, const std::string& userId,
                         const std::string& role, Seconds now) {
  std::string orgId = randomIdentifier("org");
  std::string membershipId = randomIdentifier("mem");
  store_.execute("INSERT INTO orgs(id, name, created_at) VALUES (?, ?, ?)", {orgId, name, now});
  store_.execute(
      "INSERT INTO memberships(id, org_id, user_id, role, status, created_at) "
      "VALUES (?, ?, ?, ?, 'active', ?)",
      {membershipId, orgId, userId, role, now});
  return Json{{"id", orgId}, {"name", name}, {"role", role}, {"membership_id", membershipId}};
}

// The returned JSON is where the plain tokens leave this method; the two tables get hashes.
// Earlier tokens of the family are not touched, so refresh() has to retire the old refresh token
// itself. With `now` 1000 the access token expires at 4600 and the refresh token at 2593000.
Json Accounts::issueTokenPair(const std::string& userId, const std::string& familyId, Seconds now) {
  std::string access = randomSecret("dca_");
  std::string refresh = randomSecret("dcr_");
  store_.execute(
      "INSERT INTO access_tokens(token_hash, user_id, family_id, expires_at) VALUES (?, ?, ?, ?)",
      {secretHash(access), userId, familyId, now + kAccessTokenLifetime});
  store_.execute(
      "INSERT INTO refresh_tokens(token_hash, family_id, current, expires_at, created_at) "
      "VALUES (?, ?, 1, ?, ?)",
      {secretHash(refresh), familyId, now + kRefreshTokenLifetime, now});
  return Json{{"access_token", access}, {"refresh_token", refresh}, {"token_type", "bearer"}};
}

// Each sign-in gets a family of its own, which is what lets logout() end one session without the
// others. The family row goes in first because the tokens refer to it.
Json Accounts::startSession(const std::string& userId, Seconds now) {
  std::string familyId = randomIdentifier("fam");
  store_.execute("INSERT INTO refresh_families(id, user_id, created_at) VALUES (?, ?, ?)",
                 {familyId, userId, now});
  return issueTokenPair(userId, familyId, now);
}

ApiResponse Accounts::signup(RequestContext& context) {
  const auto& body = context.body();
  std::string email = requireEmail(body);
  std::string password = requirePassword(body);
  std::string orgName = trimWhiteSpace(body.requireString("organization_name"));
  // The minimum applies after trimming: " A " becomes "A", one code point, and is refused. These
  // checks all come before the first insert, so invalid input leaves no user without a workspace.
  if (codePoints(orgName) < 2 || !isDisplayText(orgName, 128)) {
    throw ApiError::invalid("organization_name must have 2 to 128 characters.");
  }
  if (auto role = body.optionalString("role"); role && *role != "owner") {
    throw ApiError::invalid("role must be \"owner\": the person who signs up owns the workspace.");
  }
  UserRow user = createUser(email, password, context.now());
  createOrg(orgName, user.id, "owner", context.now());
  Json tokens = startSession(user.id, context.now());
  return jsonResponse({{"user", {{"id", user.id}, {"email", user.email}}}, {"tokens", tokens}},
                      201);
}

ApiResponse Accounts::login(RequestContext& context) {
  const auto& body = context.body();
  auto email = normalizedEmail(body.requireString("email"));
  std::string password = body.requireString("password");
  if (!email) throw invalidCredentials();
  auto row =
      store_.queryOne("SELECT id, email, password_hash FROM users WHERE email = ?", {*email});
  // An unknown address stops at `!row`, before the stored hash is read from the missing row.
  if (!row || !verifyPassword(password, row->text("password_hash"))) throw invalidCredentials();
  Json tokens = startSession(row->text("id"), context.now());
  return jsonResponse(
      {{"user", {{"id", row->text("id")}, {"email", row->text("email")}}}, {"tokens", tokens}});
}

// Rotates a refresh token: the presented one is retired and a new pair joins its family. With an
// Idempotency-Key the answer is also stored, so that a client that lost it can ask again. Example:
// token A under key K gives B; A with K gives B again, B with K is a conflict, and once B is
// rotated, A with K is refused.
ApiResponse Accounts::refresh(RequestContext& context) {
  std::string token = context.body().requireString("refresh_token");
  std::string presented = secretHash(token);
  auto key = context.request().header("idempotency-key");
  if (key && !isPrintableAscii(*key, 255)) {
    throw ApiError::invalid("Idempotency-Key must be 1 to 255 printable characters.");
  }
  ApiError rejected = ApiError::unauthorized("invalid_refresh_token",
                                             "The refresh token is not valid. Sign in again.");
  // Must run before the check of the token itself: on a repeated request the presented token is
  // already rotated and would be rejected there.
  if (key) {
    auto replay = store_.queryOne(
        "SELECT r.presented_hash, r.answer, f.revoked FROM refresh_replays r "
        "JOIN refresh_tokens t ON t.token_hash = r.issued_refresh_hash "
        "JOIN refresh_families f ON f.id = t.family_id WHERE r.idempotency_key = ?",
        {*key});
    if (replay) {
      if (replay->text("presented_hash") != presented) {
        throw ApiError::conflict(
            "idempotency_conflict",
            "This idempotency key was already used with another refresh token.");
      }
      // The joins lead from the token handed out to its family, so a log-out also ends the replay,
      // and the stored pair is not given out again.
      if (replay->integer("revoked") != 0) throw rejected;
      return jsonResponse(Json::parse(replay->text("answer")));
    }
  }
  auto row = store_.queryOne(
      "SELECT t.family_id, t.current, t.expires_at, f.user_id, f.revoked FROM refresh_tokens t "
      "JOIN refresh_families f ON f.id = t.family_id WHERE t.token_hash = ?",
      {presented});
  // Unknown, already rotated, revoked and expired tokens all get the same rejection, so the client
  // learns only that it must sign in again.
  if (!row || row->integer("current") == 0 || row->integer("revoked") != 0 ||
      row->integer("expires_at") <= context.now()) {
    throw rejected;
  }
  store_.execute("UPDATE refresh_tokens SET current = 0 WHERE token_hash = ?", {presented});
  // A replay that handed out the token just rotated can never be needed again.
  store_.execute("DELETE FROM refresh_replays WHERE issued_refresh_hash = ?", {presented});
  Json pair = issueTokenPair(row->text("user_id"), row->text("family_id"), context.now());
  // The hash of the new refresh token ties this row to it: when that token is presented for
  // rotation, the DELETE above finds the row by this hash.
  if (key) {
    store_.execute(
        "INSERT INTO refresh_replays(idempotency_key, presented_hash, issued_refresh_hash, answer, "
        "created_at) VALUES (?, ?, ?, ?, ?)",
        {*key, presented, secretHash(pair["refresh_token"].get<std::string>()), pair.dump(),
         context.now()});
  }
  return jsonResponse(pair);
}

ApiResponse Accounts::exchangePasswordlessCode(RequestContext& context) {
  const auto& body = context.body();
  std::string code = body.requireString("code");
  std::string verifier = body.requireString("pkce_verifier");
  body.requireString("source");
  ApiError rejected =
      ApiError::unauthorized("invalid_code", "The sign-in link is not valid any more.");
  auto row = store_.queryOne(
      "SELECT c.user_id, c.verifier_hash, c.return_url, c.expires_at, c.used, u.email "
      "FROM passwordless_codes c JOIN users u ON u.id = c.user_id WHERE c.code_hash = ?",
      {secretHash(code)});
  // These refusals come before any write, so they leave the code's row as it was.
  if (!row || row->integer("used") != 0 || row->integer("expires_at") <= context.now()) {
    throw rejected;
  }
  // The code is spent by any attempt, so a wrong verifier cannot be retried against it.
  store_.execute("UPDATE passwordless_codes SET used = 1 WHERE code_hash = ?", {secretHash(code)});
  // Returned through committedError(), not thrown like the refusal above, because the `used` mark
  // just written has to survive this error.
  if (secretHash(verifier) != row->text("verifier_hash")) return committedError(rejected);
  Json answer = {{"tokens", startSession(row->text("user_id"), context.now())},
                 {"user_id", row->text("user_id")},
                 {"email", row->text("email")}};
  // The field is left out when no return URL was stored, not sent as null.
  if (auto url = row->optionalText("return_url")) answer["return_url"] = *url;
  return jsonResponse(answer);
}

ApiResponse Accounts::listOrganizations(RequestContext& context) {
  UserPrincipal principal = authenticate(context);
  // Starts as an array so that a user without active memberships gets [] and not null. The query
  // breaks ties in created_at by id, which keeps the order stable.
  Json out = Json::array();
  for (const auto& row :
       store_.query("SELECT o.id, o.name, m.role FROM memberships m JOIN orgs o ON o.id = m.org_id "
                    "WHERE m.user_id = ? AND m.status = 'active' ORDER BY m.created_at, o.id",
                    {principal.userId})) {
    out.push_back({{"id", row.text("id")}, {"name", row.text("name")}, {"role", row.text("role")}});
  }
  return jsonResponse(out);
}

ApiResponse Accounts::logout(RequestContext& context) {
  UserPrincipal principal = authenticate(context);
  auto row = store_.queryOne("SELECT family_id FROM access_tokens WHERE token_hash = ?",
                             {secretHash(bearerToken(context))});
  // The row is read without a check because authenticate() has just found the same token. Revoking
  // the family stops further refreshes; the second update marks the access tokens of every pair
  // issued in this session.
  store_.execute("UPDATE refresh_families SET revoked = 1 WHERE id = ?", {row->text("family_id")});
  store_.execute("UPDATE access_tokens SET revoked = 1 WHERE family_id = ?",
                 {row->text("family_id")});
  return jsonResponse({{"status", "signed_out"}, {"user_id", principal.userId}});
}

// Makes a signed-in user in one call, filling in what the body omits. With "org_id" the user joins
// that workspace, as developer by default; without it a new workspace is made, with the user as
// owner by default. The password is returned in plain text so that a test can log in with it.
Json Accounts::createUserForTest(const BodyReader& body, Seconds now) {
  std::string email;
  if (body.has("email")) {
    email = requireEmail(body);
  } else {
    // A random local part keeps users made without an address from colliding in createUser().
    email = randomIdentifier("user") + "@devcloud.test";
  }
  std::string password = body.optionalString("password").value_or(randomSecret("pw-"));
  UserRow user = createUser(email, password, now);
  Json org;
  if (auto orgId = body.optionalString("org_id")) {
    auto found = store_.queryOne("SELECT id, name FROM orgs WHERE id = ?", {*orgId});
    if (!found) throw ApiError::notFound("org_not_found", "There is no such workspace.");
    std::string role = body.optionalString("role").value_or("developer");
    if (role != "owner" && role != "admin" && role != "developer") {
      throw ApiError::invalid("role must be owner, admin or developer.");
    }
    std::string membershipId = randomIdentifier("mem");
    store_.execute(
        "INSERT INTO memberships(id, org_id, user_id, role, status, created_at) "
        "VALUES (?, ?, ?, ?, 'active', ?)",
        {membershipId, *orgId, user.id, role, now});
    org = {{"id", *orgId},
           {"name", found->text("name")},
           {"role", role},
           {"membership_id", membershipId}};
  } else {
    std::string name = body.optionalString("organization_name").value_or("Workspace of " + email);
    org = createOrg(name, user.id, body.optionalString("role").value_or("owner"), now);
  }
  return Json{{"user", {{"id", user.id}, {"email", user.email}}},
              {"password", password},
              {"org", org},
              {"tokens", startSession(user.id, now)}};
}

// Stands in for sending a sign-in link: the plain code is returned to the test, while the table
// gets the hashes of code and verifier that exchangePasswordlessCode() compares. The code lasts
// 600 seconds.
Json Accounts::issuePasswordlessCodeForTest(const BodyReader& body, Seconds now) {
  std::string email = requireEmail(body);
  auto user = store_.queryOne("SELECT id FROM users WHERE email = ?", {email});
  if (!user) throw ApiError::notFound("user_not_found", "There is no account with this e-mail.");
  std::string verifier = body.requireString("pkce_verifier");
  std::string code = randomSecret("dcp_");
  store_.execute(
      "INSERT INTO passwordless_codes(code_hash, user_id, verifier_hash, return_url, expires_at) "
      "VALUES (?, ?, ?, ?, ?)",
      {secretHash(code), user->text("id"), secretHash(verifier),
       sqlText(body.optionalString("return_url")), now + kPasswordlessCodeLifetime});
  return Json{{"code", code}, {"expires_at", isoDate(now + kPasswordlessCodeLifetime)}};
}

int Accounts::revokeUserSessions(std::string_view userId) {
  // `revoked = 0` keeps sessions that had already ended out of the count: with two families, one
  // of them logged out, the result is 1.
  int families =
      store_.execute("UPDATE refresh_families SET revoked = 1 WHERE user_id = ? AND revoked = 0",
                     {std::string(userId)});
  store_.execute("UPDATE access_tokens SET revoked = 1 WHERE user_id = ?", {std::string(userId)});
  return families;
}

}  // namespace corvel::devcloud
