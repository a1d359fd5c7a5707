/*
 * Turns the credentials of a device session into a stored record and back, and checks them on the
 * way. Loading reads the item, parses it and accepts either the record with a schema or the older
 * bare form, which is saved again in the current one. The same validation runs before a write and
 * after a read, so a record outside the limits is neither stored nor returned. Failures of the
 * item store and invalid records reach the caller as one error code with different messages.
 */
#include "agent/device/session_credentials.h"

#include "shared/agent/agent_errors.h"
#include "shared/agent/device_session.h"
#include "shared/agent/identifier_rules.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/url.h"

namespace tavrin {
namespace {

using corvel::Json;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;

corvel::DomainError storeError(std::string message) {
  return RuntimeAgentErrors::nsError(corvel::RuntimeAgentErrorCode::deviceCredentialStoreFailed,
                                     std::move(message), std::nullopt,
                                     "Sign in again and repeat Prepare Mac.");
}

corvel::DomainError invalidRecord() {
  return storeError("Tavrin rejected an invalid runtime agent credential record.");
}

bool sizeWithin(std::size_t size, std::size_t minimum, std::size_t maximum) {
  return size >= minimum && size <= maximum;
}

// The length 3 is given because the set begins with a NUL; built from the literal alone, the view
// would end there and be empty.
bool hasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> normalizedAPIBaseURL(const std::string& backendBaseURL) {
  if (!corvel::isBackendBaseURL(backendBaseURL)) return std::nullopt;
  const std::optional<corvel::Url> parsed = corvel::parseUrl(backendBaseURL);
  if (!parsed || parsed->writtenScheme != "https") return std::nullopt;
  std::string text = parsed->text;
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (!text.ends_with("/api/v1")) text += "/api/v1";
  // The text was edited after it was parsed, so the result is parsed once more before it is handed
  // out.
  if (!corvel::parseUrl(text)) return std::nullopt;
  return text;
}

bool isHttpsURLWithHost(const std::string& url) {
  const std::optional<corvel::Url> parsed = corvel::parseUrl(url);
  // A user name or password inside the URL is refused, even if the scheme and host are right.
  return parsed && parsed->writtenScheme == "https" && !parsed->host.empty() && !parsed->user &&
         !parsed->password;
}

// The secrets are revealed into ordinary strings here, so the resulting JSON holds them in plain
// text and must be handled as a secret itself.
void to_json(Json& out, const RuntimeAgentSessionCredentials& value) {
  out = Json::object();
  corvel::putField(out, "backendBaseURL", value.backendBaseURL);
  corvel::putOptional(out, "orgId", value.orgId);
  corvel::putOptional(out, "ownerUserId", value.ownerUserId);
  corvel::putField(out, "deviceId", value.deviceId);
  out["sessionToken"] = std::string(value.sessionToken.reveal());
  corvel::putOptional(out, "sessionExpiresAt", value.sessionExpiresAt);
  if (value.legacyCorvelLinkSigningSecret) {
    out["legacyCorvelLinkSigningSecret"] =
        std::string(value.legacyCorvelLinkSigningSecret->reveal());
  }
  corvel::putOptional(out, "corvelLinkDeviceId", value.corvelLinkDeviceId);
  if (value.corvelLinkSessionToken) {
    out["corvelLinkSessionToken"] = std::string(value.corvelLinkSessionToken->reveal());
  }
}

void from_json(const Json& in, RuntimeAgentSessionCredentials& value) {
  value.backendBaseURL = corvel::requireField<std::string>(in, "backendBaseURL");
  value.orgId = corvel::optionalField<std::string>(in, "orgId");
  value.ownerUserId = corvel::optionalField<std::string>(in, "ownerUserId");
  value.deviceId = corvel::requireField<std::string>(in, "deviceId");
  value.sessionToken = corvel::requireField<corvel::SecretString>(in, "sessionToken");
  // Optional for the decoder only: a record without the date decodes, but validate then refuses
  // it.
  value.sessionExpiresAt = corvel::optionalField<corvel::Timestamp>(in, "sessionExpiresAt");
  value.legacyCorvelLinkSigningSecret =
      corvel::optionalField<corvel::SecretString>(in, "legacyCorvelLinkSigningSecret");
  value.corvelLinkDeviceId = corvel::optionalField<std::string>(in, "corvelLinkDeviceId");
  value.corvelLinkSessionToken =
      corvel::optionalField<corvel::SecretString>(in, "corvelLinkSessionToken");
}

RuntimeAgentSessionCredentialStore::RuntimeAgentSessionCredentialStore(
    std::shared_ptr<const RuntimeSecureCredentialItemStoring> itemStore)
    : itemStore_(std::move(itemStore)) {}

// Throws at the first rule that fails and changes nothing. Lengths are counted in bytes.
void RuntimeAgentSessionCredentialStore::validate(
    const RuntimeAgentSessionCredentials& credentials) {
  if (!isHttpsURLWithHost(credentials.backendBaseURL)) throw invalidRecord();
  if (!sizeWithin(credentials.deviceId.size(), 1, 128)) throw invalidRecord();
  if (!sizeWithin(credentials.sessionToken.size(), 16, 512)) throw invalidRecord();
  if (!credentials.sessionExpiresAt) throw invalidRecord();
  for (const auto& identifier : {credentials.orgId, credentials.ownerUserId}) {
    if (identifier && !sizeWithin(identifier->size(), 1, 128)) throw invalidRecord();
  }
  if (credentials.legacyCorvelLinkSigningSecret &&
      !sizeWithin(credentials.legacyCorvelLinkSigningSecret->size(), 1, 512)) {
    throw invalidRecord();
  }
  // The link device id and its token come as a pair. This check also makes it valid to dereference
  // the token below when only the id was tested.
  if (credentials.corvelLinkDeviceId.has_value() != credentials.corvelLinkSessionToken.has_value()) {
    throw invalidRecord();
  }
  if (credentials.corvelLinkDeviceId) {
    const auto& token = *credentials.corvelLinkSessionToken;
    if (!corvel::RuntimeIdentifierPolicy::isSafeIdentifier(*credentials.corvelLinkDeviceId) ||
        !sizeWithin(token.size(), 16, 512) || hasLineBreakOrNul(token.reveal())) {
      throw invalidRecord();
    }
  }
}

std::optional<RuntimeAgentSessionCredentials> RuntimeAgentSessionCredentialStore::loadCredentials()
    const {
  std::optional<corvel::SecretBytes> data;
  try {
    data = itemStore_->read();
  } catch (const RuntimeCredentialKeychainError&) {
    throw storeError("Tavrin could not read the runtime agent device session.");
  }
  // No stored item is a normal result, not an error; an item that is there but unusable throws
  // instead.
  if (!data) return std::nullopt;

  Json document;
  try {
    document = corvel::parseJson(data->view());
  } catch (const std::exception&) {
    throw invalidRecord();
  }
  // The current record form.
  try {
    // A document that is no object, or whose schema has another value, falls through without an
    // exception and is tried as the bare form, just like one with no schema.
    if (document.is_object() &&
        corvel::requireField<std::string>(document, "schema") == kSchema) {
      auto credentials =
          corvel::requireField<RuntimeAgentSessionCredentials>(document, "credentials");
      validate(credentials);
      return credentials;
    }
  } catch (const corvel::JsonDecodeError&) {
    // Not a record of the current schema: tried as the older bare form below.
  }
  RuntimeAgentSessionCredentials bare;
  try {
    bare = corvel::decodeJson<RuntimeAgentSessionCredentials>(document);
  } catch (const corvel::JsonDecodeError&) {
    throw invalidRecord();
  }
  validate(bare);
  // Replaces the bare form with the current record, so the next load takes the first branch. If
  // this write fails, the load fails with it.
  saveCredentials(bare);
  return bare;
}

void RuntimeAgentSessionCredentialStore::saveCredentials(
    const RuntimeAgentSessionCredentials& credentials) const {
  // Checked before anything is written, so invalid credentials cannot replace a good stored
  // record.
  validate(credentials);
  Json record = {{"schema", std::string(kSchema)},
                 {"credentials", corvel::encodeJson(credentials)}};
  std::string dumped = record.dump();
  // Copied before the plain string is wiped on the next line. The copy has to live until the write
  // is done, because the bytes passed there are a view of it.
  corvel::SecretString text(dumped);
  corvel::zeroize(dumped);
  try {
    itemStore_->write(corvel::asBytes(text.reveal()));
  } catch (const RuntimeCredentialKeychainError&) {
    throw storeError("Tavrin could not protect the runtime agent device session.");
  }
}

void RuntimeAgentSessionCredentialStore::deleteCredentials() const {
  // Deletion reports a status instead of throwing. An item that is already gone counts as success,
  // so the call can be repeated.
  const std::int32_t status = itemStore_->deleteItem();
  if (status == corvel::keychain::errSecSuccess || status == corvel::keychain::errSecItemNotFound) {
    return;
  }
  throw storeError("Tavrin could not remove the obsolete runtime device session.");
}

}  // namespace tavrin
