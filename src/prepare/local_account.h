// The desktop's share of the backend for the local default: the account the computer is
// prepared for, the enrolment intent of its workspace and the command-line tool's enablement.
// The account's password is made here once and kept in the desktop's keychain store, so a later
// preparation signs in again instead of making another account.
#pragma once

#include <optional>
#include <string>

#include "platform/http/https_client.h"
#include "platform/keychain/keychain.h"
#include "shared/foundation/json.h"
#include "shared/foundation/secret_string.h"

namespace tavrin::prepare {

using corvel::Json;

/// A failed step, said in words for the person who runs the preparation.
class PreparationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SignedInAccount {
  std::string userId;
  std::string orgId;
  corvel::SecretString accessToken;
};

struct CLIEnablement {
  std::string authorizationId;
  corvel::SecretString credential;
};

class LocalAccount {
 public:
  /// `apiBase` is the backend's API root, ending in "/api/v1/".
  LocalAccount(std::string apiBase, std::string email, corvel::keychain::Keychain& keychain);

  /// Signs in with the kept password; makes the account (and its password) when there is none.
  SignedInAccount signIn();

  /// A one-time enrolment token for a device of the account's workspace.
  corvel::SecretString enrollmentToken(const SignedInAccount& account,
                                       const std::string& deviceName);

  /// Enables the command-line tool on the device: the credential the agent is handed.
  CLIEnablement enableCLI(const SignedInAccount& account, const std::string& deviceId);

 private:
  corvel::http::HttpsResponse post(const std::string& path, const Json& body,
                                   const corvel::SecretString* bearer) const;
  corvel::http::HttpsResponse get(const std::string& path,
                                  const corvel::SecretString& bearer) const;
  corvel::http::HttpsResponse send(const corvel::http::HttpsRequest& request) const;
  std::optional<corvel::SecretString> keptPassword();
  corvel::SecretString newPassword();

  std::string apiBase_;
  std::string email_;
  corvel::keychain::Keychain& keychain_;
  corvel::http::HttpsClient http_;
};

/// "what failed: status N: the backend's message", for a refused request.
std::string describeRefusal(const std::string& what, const corvel::http::HttpsResponse& response);

}  // namespace tavrin::prepare
