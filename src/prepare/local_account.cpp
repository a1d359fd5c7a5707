/*
 * Signs one account in to the backend, making it when needed, and then asks in its name for an
 * enrolment token or a command-line credential. signIn has to come first, because the other two
 * requests use the workspace id and access token it returns. The password is looked up in the
 * keychain by service and email. Requests pass through send, which reports a lost connection as a
 * PreparationError, while each caller checks the status it expects before reading the body.
 */
#include "prepare/local_account.h"

#include <array>

#include "shared/foundation/encoding.h"

namespace tavrin::prepare {
namespace {

namespace keychain = corvel::keychain;
using corvel::SecretString;

// Half of the key under which the password is kept, the email being the other half. With a changed
// value the kept password is no longer found, and signIn would try to sign up an account that
// exists.
constexpr std::string_view kPasswordService = "com.fennbrook.corvel.local-default.account";

Json bodyJson(const std::string& what, const corvel::http::HttpsResponse& response) {
  try {
    return corvel::parseJson(response.body.view());
  } catch (const std::exception&) {
    throw PreparationError(what + ": the backend's answer is not JSON");
  }
}

// Follows the keys inwards, so {"user", "id"} reads the id inside the user object. A missing key,
// a value that is not a string and an empty string all throw, so callers get a non-empty string.
std::string stringAt(const std::string& what, const Json& document,
                     std::initializer_list<std::string_view> keys) {
  const Json* value = &document;
  for (std::string_view key : keys) {
    if (!value->is_object() || !value->contains(std::string(key))) {
      throw PreparationError(what + ": the backend's answer has no " + std::string(key));
    }
    value = &value->at(std::string(key));
  }
  if (!value->is_string() || value->get<std::string>().empty()) {
    throw PreparationError(what + ": the backend's answer has no usable value");
  }
  return value->get<std::string>();
}

}  // namespace

// A 403 whose detail object holds the message "no access" gives "what: the backend answered 403
// (no access)". When the body is not JSON or has no such message, the brackets are left out, so
// the status is still reported.
std::string describeRefusal(const std::string& what, const corvel::http::HttpsResponse& response) {
  std::string message;
  try {
    const Json body = corvel::parseJson(response.body.view());
    if (body.contains("detail") && body["detail"].is_object()) {
      message = body["detail"].value("message", "");
    }
  } catch (const std::exception&) {
  }
  return what + ": the backend answered " + std::to_string(response.status) +
         (message.empty() ? "" : " (" + message + ")");
}

// The keychain is kept by reference and must outlive this object. Paths are appended to apiBase as
// they are, which is why it has to end in a slash.
LocalAccount::LocalAccount(std::string apiBase, std::string email, keychain::Keychain& keychain)
    : apiBase_(std::move(apiBase)), email_(std::move(email)), keychain_(keychain) {}

// Only "not found" gives an empty result. Other errors throw, so signIn does not take an
// unreadable store for a missing password and make a new one.
std::optional<SecretString> LocalAccount::keptPassword() {
  keychain::KeychainItem item;
  const keychain::ItemQuery query{.service = std::string(kPasswordService), .account = email_};
  const keychain::OSStatus status = keychain_.secItemCopyMatching(query, item);
  if (status == keychain::errSecItemNotFound) return std::nullopt;
  if (status != keychain::errSecSuccess) {
    throw PreparationError("the desktop's keychain store could not be read (status " +
                           std::to_string(status) + ")");
  }
  return SecretString(item.data.view());
}

SecretString LocalAccount::newPassword() {
  // 24 bytes are a multiple of three, so base64 gives 32 characters without padding.
  std::array<std::uint8_t, 24> random{};
  corvel::randomBytes(random);
  std::string text = corvel::base64Encode(random);
  SecretString password(text);
  corvel::zeroize(text);
  random.fill(0);
  // Kept before the account exists, so a preparation stopped half-way can sign in later.
  const keychain::ItemQuery query{.service = std::string(kPasswordService), .account = email_};
  const keychain::ItemAttributes attributes{
      .label = std::string("Local default account"),
      .accessible = keychain::Accessibility::afterFirstUnlockThisDeviceOnly};
  const keychain::OSStatus status =
      keychain_.secItemAdd(query, attributes, corvel::asBytes(password.reveal()));
  // Throwing here stops signIn before the signup request, so no account is made with a password
  // that was not kept.
  if (status != keychain::errSecSuccess) {
    throw PreparationError("the desktop's keychain store could not keep the account's password "
                           "(status " + std::to_string(status) + ")");
  }
  return password;
}

// A null bearer leaves out the Authorization header, as login and signup need, since no token
// exists yet.
corvel::http::HttpsResponse LocalAccount::post(const std::string& path, const Json& body,
                                               const SecretString* bearer) const {
  corvel::http::HttpsRequest request;
  request.method = "POST";
  request.url = apiBase_ + path;
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (bearer != nullptr) {
    request.headers.emplace_back("Authorization", "Bearer " + std::string(bearer->reveal()));
  }
  std::string text = body.dump();
  request.body = corvel::SecretBytes(text);
  corvel::zeroize(text);
  return send(request);
}

corvel::http::HttpsResponse LocalAccount::get(const std::string& path,
                                              const SecretString& bearer) const {
  corvel::http::HttpsRequest request;
  // No method is set here, so the call relies on the default of HttpsRequest.
  request.url = apiBase_ + path;
  request.headers = {{"Accept", "application/json"},
                     {"Authorization", "Bearer " + std::string(bearer.reveal())}};
  return send(request);
}

// Translates transport errors only; a refusal with an HTTP status comes back as a response for the
// caller to judge.
corvel::http::HttpsResponse LocalAccount::send(const corvel::http::HttpsRequest& request) const {
  try {
    return http_.send(request);
  } catch (const corvel::http::HttpTransportError& error) {
    throw PreparationError("the backend at " + apiBase_ + " did not answer: " + error.what());
  }
}

// Tries login with a kept password and falls back to signup when there is none or the backend
// answers 401. Both ways leave their response in session, and the rest reads it alike.
SignedInAccount LocalAccount::signIn() {
  std::optional<SecretString> password = keptPassword();
  std::optional<corvel::http::HttpsResponse> session;
  if (password) {
    std::string secret(password->reveal());
    auto response = post("auth/login", Json{{"email", email_}, {"password", secret}}, nullptr);
    corvel::zeroize(secret);
    if (response.status == 200) {
      session = std::move(response);
    } else if (response.status != 401) {
      throw PreparationError(describeRefusal("signing in as " + email_, response));
    }
    // 401: a backend that does not know the account (its state was made afresh).
  } else {
    password = newPassword();
  }
  // After a 401 the kept password is used again for the signup, so the keychain entry stays right
  // for the new account.
  if (!session) {
    std::string secret(password->reveal());
    auto response = post("auth/signup",
                         Json{{"email", email_},
                              {"password", secret},
                              {"organization_name", "Local default"},
                              {"role", "owner"}},
                         nullptr);
    corvel::zeroize(secret);
    // The email is taken, yet login with a kept password failed or no password was kept, so this
    // computer cannot get in.
    if (response.status == 409) {
      throw PreparationError("the backend has an account " + email_ +
                             " whose password this computer does not keep; give another "
                             "--email, or start the backend's state afresh");
    }
    if (response.status != 201) {
      throw PreparationError(describeRefusal("making the account " + email_, response));
    }
    session = std::move(response);
  }

  const Json signedIn = bodyJson("signing in", *session);
  // orgId stays empty until the workspace list has been read with the new token.
  SignedInAccount account{stringAt("signing in", signedIn, {"user", "id"}), {},
                          SecretString(stringAt("signing in", signedIn,
                                                {"tokens", "access_token"}))};
  const auto orgs = get("me/orgs", account.accessToken);
  if (orgs.status != 200) throw PreparationError(describeRefusal("listing the workspaces", orgs));
  const Json list = bodyJson("listing the workspaces", orgs);
  // The first workspace listed is the one used, so an empty list or a first entry that is not an
  // object ends the sign-in.
  if (!list.is_array() || list.empty() || !list.at(0).is_object()) {
    throw PreparationError("the account " + email_ + " has no workspace");
  }
  account.orgId = stringAt("listing the workspaces", list.at(0), {"id"});
  return account;
}

// The workspace id and the bearer token come from the same signIn result, so the device is
// enrolled in a workspace listed for that account.
SecretString LocalAccount::enrollmentToken(const SignedInAccount& account,
                                           const std::string& deviceName) {
  const auto response =
      post("personal-cloud/devices/enroll-intent",
           Json{{"org_id", account.orgId}, {"device_name", deviceName}}, &account.accessToken);
  if (response.status != 201) {
    throw PreparationError(describeRefusal("asking for an enrolment of this computer", response));
  }
  std::string token = stringAt("asking for an enrolment", bodyJson("enrolment", response),
                               {"token"});
  // The secret is built before the plain string is wiped; the other order would store wiped bytes.
  SecretString secret(token);
  corvel::zeroize(token);
  return secret;
}

CLIEnablement LocalAccount::enableCLI(const SignedInAccount& account,
                                      const std::string& deviceId) {
  const auto response =
      post("personal-cloud/cli-authorization",
           Json{{"org_id", account.orgId}, {"device_id", deviceId}}, &account.accessToken);
  if (response.status != 201) {
    throw PreparationError(describeRefusal("enabling the command-line tool", response));
  }
  Json body = bodyJson("enabling the command-line tool", response);
  // The credential starts empty and is filled in below. If either field is missing, stringAt
  // throws and no half-filled result is returned.
  CLIEnablement enablement{stringAt("enabling the command-line tool", body, {"authorization_id"}),
                           {}};
  std::string credential = stringAt("enabling the command-line tool", body, {"credential"});
  enablement.credential = SecretString(credential);
  corvel::zeroize(credential);
  body["credential"] = nullptr;
  return enablement;
}

}  // namespace tavrin::prepare
