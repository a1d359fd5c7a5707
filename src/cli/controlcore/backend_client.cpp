/*
 * Turns typed calls into HTTPS requests to the Tavrin backend and decodes the JSON answers. The
 * constructor checks the endpoint and fixes the base URL. An endpoint method then builds a
 * BackendPath, a body and query items and hands them to the request template, which adds the
 * token, sends, and either decodes a 2xx answer or throws a BackendCLIClientError. An unusable
 * piece in a path is only remembered while the path is built; request refuses it before anything
 * is sent. Rejections keep their separate fields when the error body has a code and a message, and
 * become one short text otherwise.
 */
#include "cli/controlcore/backend_client.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "platform/http/https_client.h"
#include "platform/http/request_path.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/iso8601.h"
#include "shared/foundation/url.h"

namespace tavrin {
namespace {

using corvel::http::HttpsRequest;
using corvel::http::HttpsResponse;

// Stands in for the backend's own words when an error body is too large, is not a JSON object, or
// has no detail that is a string or an object.
constexpr std::string_view kRequestRejected = "Request rejected";
// request uses the value it is given for both the idle and the total timeout, so this bounds the
// whole exchange and not just the silence between reads.
constexpr BackendCLIClient::Seconds kTimeout{60.0};
// Used by managedAddresses alone, which gives up much sooner than the other calls.
constexpr BackendCLIClient::Seconds kAddressQueryTimeout{5.0};

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 0x7F can be.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The first `count` user-perceived characters of `text`.
std::string firstCharacters(std::string_view text, std::size_t count) {
  // This shortcut also spares short texts the conversion and the break iterator.
  if (text.size() <= count) return std::string(text);  // never more characters than bytes
  // The break iterator works on UTF-16, so the offsets below count UTF-16 units and must not be
  // used on the UTF-8 input.
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Without a break iterator the cut is made at count bytes, which can never hold more than count
  // characters.
  if (U_FAILURE(status)) return std::string(text.substr(0, count));
  characters->setText(unicode);
  // first() is offset 0, and each next() gives the end of one more character. For an "e" with a
  // combining accent followed by "xyz" and a count of 2, the boundaries are 2 and then 3, so end
  // stops at 3 and the accent stays with its letter.
  std::int32_t end = characters->first();
  for (std::size_t taken = 0; taken < count; ++taken) {
    const std::int32_t next = characters->next();
    // The text ran out before count characters were taken, so the original is returned whole.
    if (next == icu::BreakIterator::DONE) return std::string(text);
    end = next;
  }
  std::string out;
  // tempSubString may share the buffer of unicode instead of copying it, so it is used up within
  // this statement.
  unicode.tempSubString(0, end).toUTF8String(out);
  return out;
}

// The body parsed as a JSON object, when it is at most the examined size and is one.
std::optional<Json> errorDocument(std::span<const std::uint8_t> body) {
  // The size is tested before parsing, so a large error body costs no parse; the caller sees it as
  // it would see a body that is not JSON.
  if (body.size() > BackendCLIClient::kMaximumErrorBodyBytes) return std::nullopt;
  try {
    Json document = corvel::parseJson(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!document.is_object()) return std::nullopt;
    return document;
  } catch (const std::exception&) {
    // A body that does not parse must not replace the HTTP rejection with a parse error, so the
    // failure becomes an empty result.
    return std::nullopt;
  }
}

// A missing key and a value of another type both give nullopt, so callers treat a malformed member
// as an absent one.
std::optional<std::string> stringMember(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> integerMember(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  try {
    // Decoding can fail even after is_number. Just this member is then dropped, and
    // structuredDetail still returns the rest of the rejection.
    return corvel::decodeJson<std::int64_t>(*it);
  } catch (const corvel::JsonDecodeError&) {
    return std::nullopt;  // a fraction, or beyond 64 bits
  }
}

std::string percentEncodeQueryComponent(std::string_view text) {
  // The unreserved characters stay; everything else, "&", "=" and "+" included, is escaped.
  return corvel::http::percentEncodePathSegment(text);
}

// Copies the view into a JSON string, so a body owns its text and does not depend on the lifetime
// of the argument.
Json text(std::string_view value) { return Json(std::string(value)); }

template <class T>
Json strings(const std::vector<T>& values) {
  // Starting from an explicit array makes an empty list go out as []; a default-constructed value
  // would go out as null.
  Json out = Json::array();
  for (const auto& value : values) out.push_back(value);
  return out;
}

// Starts the path of one application. The id becomes a single encoded segment, so a slash inside
// it adds no path level. A bad id raises nothing here; it surfaces when request encodes the path.
BackendPath apps(std::string_view appId) {
  BackendPath path("personal-cloud/apps");
  path.identifier(appId);
  return path;
}

// Follows the same rule as apps: the id is one segment, and an unusable one is reported by
// request.
BackendPath databases(std::string_view databaseId) {
  BackendPath path("personal-cloud/databases");
  path.identifier(databaseId);
  return path;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Database changes, backups and deleteAppPreservingDatabases send their key in this header. The
// access, sharing and team calls that take a key put it in the body as idempotency_key instead, so
// the two styles must not be mixed up when a call is added.
Headers idempotencyHeader(std::string_view key) { return {{"Idempotency-Key", std::string(key)}}; }

// Yields an array holding one object, not the bare object. Creating and updating an attachment
// share it, so both send the same shape.
Json environmentBinding(std::string_view environmentKey, std::string_view outputComponent) {
  return Json::array({Json{{"environment_key", text(environmentKey)},
                           {"output_component", text(outputComponent)},
                           {"runtime_scope", "runtime"}}});
}

}  // namespace

// Errors

BackendCLIClientError::BackendCLIClientError(Kind kind, std::string description,
                                             std::optional<int> status, std::string detailText,
                                             std::optional<BackendCLIRejectionDetail> detail)
    : CorvelError(std::move(description)),
      kind_(kind),
      status_(status),
      detailText_(std::move(detailText)),
      detail_(std::move(detail)) {}

// The description is built first because detail is moved into the error afterwards. Status 404
// with the detail "No such app" reads "Tavrin backend request failed (HTTP 404): No such app".
BackendCLIClientError BackendCLIClientError::rejected(int status, std::string detail) {
  std::string description =
      "Tavrin backend request failed (HTTP " + std::to_string(status) + "): " + detail;
  return BackendCLIClientError(Kind::rejected, std::move(description), status, std::move(detail),
                               std::nullopt);
}

// The code and message are copied into the description before the detail is moved. Status 402 with
// code "quota" and message "Full" ends in "(HTTP 402): quota: Full". The plain detail text stays
// empty, since the fields are kept in the structured detail.
BackendCLIClientError BackendCLIClientError::structuredRejected(int status,
                                                                BackendCLIRejectionDetail detail) {
  std::string description = "Tavrin backend request failed (HTTP " + std::to_string(status) +
                            "): " + detail.code + ": " + detail.message;
  return BackendCLIClientError(Kind::structuredRejected, std::move(description), status, {},
                               std::move(detail));
}

// Raised before anything is sent, for a bad base URL, an unusable path, a slug that cannot be
// normalised or an unknown database action. It has no status because there is no response.
BackendCLIClientError BackendCLIClientError::invalidEndpoint() {
  return BackendCLIClientError(Kind::invalidEndpoint, "Tavrin refused an invalid backend endpoint.",
                               std::nullopt, {}, std::nullopt);
}

// Raised for a 2xx answer that is too large or does not decode. The text is fixed, so nothing from
// the body reaches the message.
BackendCLIClientError BackendCLIClientError::invalidResponse() {
  return BackendCLIClientError(Kind::invalidResponse,
                               "The Tavrin backend returned an invalid response.", std::nullopt, {},
                               std::nullopt);
}

// Paths

BackendPath& BackendPath::literal(std::string_view text) {
  // Splits at slashes and skips empty pieces, so "/a//b/" gives just the segments a and b. When no
  // slash is left, end is the text size and start becomes one more than that, which ends the loop.
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      // A dot piece spoils the path instead of throwing. Nothing here sets usable_ back to true,
      // so later pieces cannot repair it.
      if (piece == "." || piece == "..") usable_ = false;
      segments_.push_back(corvel::http::percentEncodePathSegment(piece));
    }
    start = end + 1;
  }
  return *this;
}

BackendPath& BackendPath::identifier(std::string_view value) {
  // A dot segment would climb out of the endpoint; an empty one would vanish from the path.
  if (value.empty() || value == "." || value == "..") usable_ = false;
  // Unlike literal, this does not split: "a/b" becomes the one segment a%2Fb. An unusable value is
  // appended too, which has no effect because encoded() then returns nothing.
  segments_.push_back(corvel::http::percentEncodePathSegment(value));
  return *this;
}

// Every segment gets a leading slash, so the result can be joined to baseURL_, which has no
// trailing one. A usable path without segments gives an empty string, which is not the same as the
// nullopt of an unusable path.
std::optional<std::string> BackendPath::encoded() const {
  if (!usable_) return std::nullopt;
  std::string out;
  for (const auto& segment : segments_) out += "/" + segment;
  return out;
}

// Client

BackendCLIClient::BackendCLIClient(const corvel::RuntimeCLIAccessToken& token,
                                   std::shared_ptr<const corvel::http::HttpsClient> session)
    : accessToken_(token.accessToken),
      session_(session ? std::move(session) : corvel::http::sharedHttpsClient()) {
  // Paths are later appended to this URL as plain text, so a query or fragment would swallow them.
  // User information is refused as well, and any scheme but https.
  const auto url = corvel::parseUrl(token.backendBaseURL);
  if (!url || url->scheme != "https" || url->host.empty() || url->user || url->password ||
      url->query || url->fragment) {
    throw BackendCLIClientError::invalidEndpoint();
  }
  // Trailing slashes go first so that the suffix test sees the real end of the path. Endpoints
  // ending in "/api/v1", "/api/v1/" or just the host and "/" thus all come to end in "/api/v1",
  // without doubling it.
  std::string base = url->text;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.ends_with("/api/v1")) base += "/api/v1";
  // The text has been edited since the first parse, so it is checked again; baseURL_ is set only
  // once both checks have passed.
  const auto parsed = corvel::parseUrl(base);
  if (!parsed || parsed->scheme != "https" || parsed->host.empty()) {
    throw BackendCLIClientError::invalidEndpoint();
  }
  baseURL_ = std::move(base);
}

// Gives a result only if "detail" is an object with a string code and a string message. request
// tries this first and turns to safeDetail when it returns nullopt.
std::optional<BackendCLIRejectionDetail> BackendCLIClient::structuredDetail(
    std::span<const std::uint8_t> body) {
  const auto document = errorDocument(body);
  if (!document) return std::nullopt;
  const auto detail = document->find("detail");
  if (detail == document->end() || !detail->is_object()) return std::nullopt;
  auto code = stringMember(*detail, "code");
  auto message = stringMember(*detail, "message");
  if (!code || !message) return std::nullopt;
  // The remaining members are optional one by one: a "used" sent as the string "3" leaves used
  // unset but keeps the code, message and other fields.
  return BackendCLIRejectionDetail{.code = std::move(*code),
                                   .message = std::move(*message),
                                   .resource = stringMember(*detail, "resource"),
                                   .plan = stringMember(*detail, "plan"),
                                   .used = integerMember(*detail, "used"),
                                   .limit = integerMember(*detail, "limit"),
                                   .action = stringMember(*detail, "action")};
}

// Finds a text for any error body, including one that cannot be parsed, so request can call it
// without handling a failure of its own. Text taken from the backend is cut to
// kMaximumDetailCharacters.
std::string BackendCLIClient::safeDetail(std::span<const std::uint8_t> body) {
  const auto document = errorDocument(body);
  if (!document) return std::string(kRequestRejected);
  const auto detail = document->find("detail");
  if (detail == document->end()) return std::string(kRequestRejected);
  if (detail->is_string()) {
    return firstCharacters(detail->get_ref<const std::string&>(), kMaximumDetailCharacters);
  }
  if (detail->is_object()) {
    std::vector<std::string> parts;
    // The order fixes the text as code before message. When request gets this far with an object,
    // at least one of the two was missing or not a string, so the joined text is often a single
    // part without a separator.
    for (std::string_view key : {"code", "message"}) {
      if (auto part = stringMember(*detail, key)) parts.push_back(std::move(*part));
    }
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) joined += (i == 0 ? "" : ": ") + parts[i];
    return firstCharacters(joined, kMaximumDetailCharacters);
  }
  return std::string(kRequestRejected);
}

// The time is a parameter, so the body depends on the arguments alone; createCustomRoute passes
// the current time.
Json BackendCLIClient::customRouteRequestBody(std::string_view hostname, std::string_view deviceId,
                                              std::string_view capsuleId, Timestamp now) {
  // 2592000 seconds is 30 days of 86400 seconds.
  const Timestamp expiry = now + std::chrono::seconds(2592000);
  // The caller's three strings and the expiry are the only variable parts. The body limit of
  // 10485760 bytes is 10 MiB.
  return Json{{"hostname", text(hostname)},
              {"device_id", text(deviceId)},
              {"capsule_id", text(capsuleId)},
              {"route_class", "live_only"},
              {"policy_hash", "desktop-policy-v1"},
              {"max_body_bytes", 10485760},
              {"allowed_methods",
               Json::array({"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"})},
              {"forward_visitor_ip", false},
              {"production", true},
              {"cloudflare_managed", true},
              {"expires_at", corvel::CorvelISO8601::format(expiry)}};
}

// The endpoint methods all end here. Answer decides what a 2xx response means:
// EmptyBackendResponse ignores the body, and another type is decoded from it. Path and URL are
// checked before the token is attached, so an invalidEndpoint error means that nothing was sent.
template <class Answer>
Answer BackendCLIClient::request(std::string_view method, const BackendPath& path,
                                 const std::optional<Json>& body,
                                 const std::vector<BackendQueryItem>& query, const Headers& headers,
                                 Seconds timeout) const {
  const auto encodedPath = path.encoded();
  if (!encodedPath) throw BackendCLIClientError::invalidEndpoint();
  std::string url = baseURL_ + *encodedPath;
  if (!query.empty()) {
    url += '?';
    bool first = true;
    for (const auto& item : query) {
      if (!first) url += '&';
      first = false;
      // Name and value are escaped separately, so a value of "a&b" becomes a%26b and cannot begin
      // another item.
      url += percentEncodeQueryComponent(item.name);
      // An item without a value goes out as its bare name, while an empty value goes out as the
      // name and "=".
      if (item.value) url += "=" + percentEncodeQueryComponent(*item.value);
    }
  }
  // The joined text is parsed once more as a whole, before the request that will carry the token
  // is built.
  if (!corvel::parseUrl(url)) throw BackendCLIClientError::invalidEndpoint();

  HttpsRequest outgoing;
  outgoing.method = std::string(method);
  outgoing.url = std::move(url);
  // A later header replaces an earlier one of the same name (names compared without case).
  const auto setHeader = [&](std::string name, std::string value) {
    const std::string lower = lowerAscii(name);
    for (auto& [existing, existingValue] : outgoing.headers) {
      if (lowerAscii(existing) == lower) {
        // The value being replaced may be the bearer token, so it is wiped before the move
        // overwrites or frees its buffer.
        corvel::zeroize(existingValue);
        existing = std::move(name);
        existingValue = std::move(value);
        return;
      }
    }
    outgoing.headers.emplace_back(std::move(name), std::move(value));
  };
  // The defaults are set before the caller's headers because the later one wins: a caller's
  // "accept" would take the place of "Accept" here.
  setHeader("Authorization", "Bearer " + std::string(accessToken_.reveal()));
  setHeader("Accept", "application/json");
  setHeader("Content-Type", "application/json");
  for (const auto& [name, value] : headers) setHeader(name, value);
  if (body) {
    std::string serialised = body->dump();  // compact; a failure is the writer's own error
    outgoing.body = corvel::SecretBytes(std::string_view(serialised));
    // The serialised text is wiped once the SecretBytes has been made from it, so this temporary
    // string does not leave the body behind in freed memory.
    corvel::zeroize(serialised);
  }
  // Seconds holds a fractional count, so turning it into whole milliseconds needs an explicit
  // cast; 5.0 becomes 5000.
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  outgoing.idleTimeout = milliseconds;
  outgoing.totalTimeout = milliseconds;
  // A response over this limit comes back with bodyExceededLimit set. A 2xx answer is then invalid
  // unless Answer is EmptyBackendResponse, and any other status is reported with the fixed text.
  outgoing.maximumBodyBytes = kMaximumResponseBodyBytes;

  // Wipes the header values, the bearer token among them, on every way out from here on, including
  // the throws below. It is declared after outgoing and so destroyed before it, while the headers
  // still exist.
  struct WipeHeaders {
    HttpsRequest& request;
    ~WipeHeaders() {
      for (auto& header : request.headers) corvel::zeroize(header.second);
    }
  } wipe{outgoing};

  // What send throws is not caught here, so transport failures reach the caller as they are and
  // not as a BackendCLIClientError.
  const HttpsResponse response = session_->send(outgoing);
  if (response.status >= 200 && response.status <= 299) {
    // The compile-time test keeps the decoder from being instantiated for the empty type, and lets
    // a delete succeed whatever its response body holds.
    if constexpr (std::is_same_v<Answer, EmptyBackendResponse>) {
      return EmptyBackendResponse{};
    } else {
      if (response.bodyExceededLimit) throw BackendCLIClientError::invalidResponse();
      // Broken JSON and JSON that does not fit Answer end in the same error, so callers have one
      // case to handle.
      try {
        return corvel::decodeJson<Answer>(corvel::parseJson(response.body.view()));
      } catch (const std::exception&) {
        throw BackendCLIClientError::invalidResponse();  // what the decoder said is dropped
      }
    }
  }
  // A body cut at the read limit is longer than any error body that is examined.
  const std::span<const std::uint8_t> errorBody =
      response.bodyExceededLimit ? std::span<const std::uint8_t>() : response.body.bytes();
  if (response.bodyExceededLimit) {
    throw BackendCLIClientError::rejected(response.status, std::string(kRequestRejected));
  }
  // The structured form is tried first because safeDetail would flatten the code and message into
  // one string and lose the resource, plan, used, limit and action fields.
  if (auto detail = structuredDetail(errorBody)) {
    throw BackendCLIClientError::structuredRejected(response.status, std::move(*detail));
  }
  throw BackendCLIClientError::rejected(response.status, safeDetail(errorBody));
}

// Applications and routes

CLIControlPlaneApp BackendCLIClient::createApp(std::string_view id, std::string_view orgId,
                                               std::string_view deviceId, std::string_view name,
                                               std::string_view accessMode,
                                               const std::optional<std::string>& publicSlug) const {
  // The JSON library reads a braced list of pairs as an object when each pair starts with a
  // string; the request bodies below rely on this as well.
  Json body{{"app_id", text(id)},
            {"org_id", text(orgId)},
            {"placement_device_id", text(deviceId)},
            {"name", text(name)},
            {"sharing_contract_version", 2},
            {"access_mode", text(accessMode)}};
  // Without a slug the key is left out altogether instead of being sent as null.
  if (publicSlug) body["public_slug"] = *publicSlug;
  return request<CLIControlPlaneApp>("POST", BackendPath("personal-cloud/apps"), body, {}, {},
                                     kTimeout);
}

corvel::ManagedAppAddress BackendCLIClient::managedAddress(std::string_view appId) const {
  return request<corvel::ManagedAppAddress>("GET", apps(appId).literal("address"), std::nullopt, {},
                                            {}, kTimeout);
}

// The slug is sent as given, whereas managedAddressAvailability normalises it first. The app id
// travels in the body here, so the path rules on empty and dot values do not apply to it.
corvel::ManagedAppAddressAvailability BackendCLIClient::preflightManagedAddress(
    std::string_view orgId, std::string_view appId, std::string_view slug) const {
  return request<corvel::ManagedAppAddressAvailability>(
      "POST", BackendPath("personal-cloud/managed-addresses/availability"),
      Json{{"org_id", text(orgId)}, {"app_id", text(appId)}, {"slug", text(slug)}}, {}, {},
      kTimeout);
}

std::vector<corvel::ManagedAppAddress> BackendCLIClient::managedAddresses(
    std::string_view orgId, const std::vector<std::string>& appIds) const {
  // Asks about all the ids in one request. An empty list is still sent, as [], and the short
  // address timeout applies.
  return request<std::vector<corvel::ManagedAppAddress>>(
      "POST", BackendPath("personal-cloud/managed-addresses/query"),
      Json{{"org_id", text(orgId)}, {"app_ids", strings(appIds)}}, {}, {}, kAddressQueryTimeout);
}

corvel::ManagedAppAddressAvailability BackendCLIClient::managedAddressAvailability(
    std::string_view appId, std::string_view slug) const {
  // The slug is normalised before it becomes a query value. One that cannot be normalised is
  // refused without a request, with the same error kind as a bad path.
  const auto normalised = corvel::ManagedAppAddress::normalizedSlug(slug);
  if (!normalised) throw BackendCLIClientError::invalidEndpoint();
  return request<corvel::ManagedAppAddressAvailability>(
      "GET", apps(appId).literal("address/availability"), std::nullopt,
      {{.name = "slug", .value = *normalised}}, {}, kTimeout);
}

corvel::ManagedAppAddress BackendCLIClient::changeManagedAddress(
    std::string_view appId, std::string_view slug, std::int64_t expectedRevision) const {
  // The revision is passed on as the caller gave it. Nothing here compares it or retries, so a
  // refused change surfaces as a rejection.
  return request<corvel::ManagedAppAddress>(
      "PUT", apps(appId).literal("address"),
      Json{{"slug", text(slug)}, {"expected_revision", expectedRevision}}, {}, {}, kTimeout);
}

CLIControlPlaneRoute BackendCLIClient::createDefaultRoute(std::string_view appId,
                                                          std::string_view deviceId,
                                                          std::string_view capsuleId) const {
  // literal splits "route-bindings/default" into two segments, where identifier would have encoded
  // the slash into one.
  return request<CLIControlPlaneRoute>(
      "POST", apps(appId).literal("route-bindings/default"),
      Json{{"device_id", text(deviceId)}, {"capsule_id", text(capsuleId)}}, {}, {}, kTimeout);
}

std::vector<corvel::RouteBinding> BackendCLIClient::listRoutes(std::string_view appId) const {
  return request<std::vector<corvel::RouteBinding>>("GET", apps(appId).literal("route-bindings"),
                                                    std::nullopt, {}, {}, kTimeout);
}

corvel::RouteBinding BackendCLIClient::createCustomRoute(std::string_view appId,
                                                         std::string_view hostname,
                                                         std::string_view deviceId,
                                                         std::string_view capsuleId) const {
  // The clock is read once, and the route's expiry of 30 days counts from this moment.
  const Timestamp now = std::chrono::system_clock::now();
  return request<corvel::RouteBinding>("POST", apps(appId).literal("route-bindings"),
                                       customRouteRequestBody(hostname, deviceId, capsuleId, now),
                                       {}, {}, kTimeout);
}

corvel::RouteBinding BackendCLIClient::syncRoute(std::string_view id) const {
  // A route is addressed by its own id, without the app id that listing and creating need.
  BackendPath path("personal-cloud/route-bindings");
  path.identifier(id).literal("cloudflare/sync");
  // Json::object() sends the body {}. A nullopt in its place would send no body at all.
  return request<corvel::RouteBinding>("POST", path, Json::object(), {}, {}, kTimeout);
}

void BackendCLIClient::deleteRoute(std::string_view id) const {
  BackendPath path("personal-cloud/route-bindings");
  path.identifier(id);
  // Any 2xx status counts as success and any other status throws, so a normal return means that
  // the backend accepted the delete.
  request<EmptyBackendResponse>("DELETE", path, std::nullopt, {}, {}, kTimeout);
}

// Billing

CLIBillingSummary BackendCLIClient::billingSummary(std::string_view orgId) const {
  // As a query value the organisation id is escaped but not checked, so an empty one is sent as
  // "org_id=" and not refused as it would be in a path.
  return request<CLIBillingSummary>("GET", BackendPath("billing/summary"), std::nullopt,
                                    {{.name = "org_id", .value = std::string(orgId)}}, {},
                                    kTimeout);
}

std::vector<CLIBillingInvoice> BackendCLIClient::billingInvoices(std::string_view orgId) const {
  // The list arrives wrapped in an object. Taking items from the temporary answer moves the vector
  // out, so callers get the bare list without a copy.
  return request<CLIBillingInvoicesResponse>("GET", BackendPath("billing/invoices"), std::nullopt,
                                             {{.name = "org_id", .value = std::string(orgId)}}, {},
                                             kTimeout)
      .items;
}

CLIBillingSession BackendCLIClient::createBillingPortalSession(
    std::string_view orgId, std::string_view clientRequestId) const {
  // The return URL is built on baseURL_, so its path is "/api/v1/billing/return/portal" and
  // follows the endpoint that the client was made with.
  return request<CLIBillingSession>("POST", BackendPath("billing/portal-session"),
                                    Json{{"org_id", text(orgId)},
                                         {"return_url", baseURL_ + "/billing/return/portal"},
                                         {"client_request_id", text(clientRequestId)}},
                                    {}, {}, kTimeout);
}

CLIFreeTierSelection BackendCLIClient::freeTierSelection(std::string_view orgId) const {
  return request<CLIFreeTierSelection>(
      "GET", BackendPath("billing/free-tier-selection"), std::nullopt,
      {{.name = "org_id", .value = std::string(orgId)}}, {}, kTimeout);
}

CLIFreeTierSelection BackendCLIClient::updateFreeTierSelection(
    std::string_view orgId, const std::vector<std::string>& appIds,
    const std::vector<std::string>& databaseIds, bool automatic,
    std::int64_t expectedVersion) const {
  // Both lists are sent in full even when empty, as [], so the caller must pass the whole
  // selection and not only what changed. The expected version goes out untouched.
  return request<CLIFreeTierSelection>("PUT", BackendPath("billing/free-tier-selection"),
                                       Json{{"org_id", text(orgId)},
                                            {"app_ids", strings(appIds)},
                                            {"database_ids", strings(databaseIds)},
                                            {"automatic", automatic},
                                            {"expected_version", expectedVersion}},
                                       {}, {}, kTimeout);
}

// Access, sharing and teams

CLIAppAccessPolicy BackendCLIClient::privacy(std::string_view appId) const {
  return request<CLIAppAccessPolicy>("GET", apps(appId).literal("access"), std::nullopt, {}, {},
                                     kTimeout);
}

CLIAppAccessPolicy BackendCLIClient::setPrivacy(std::string_view appId, std::string_view mode,
                                                std::string_view idempotencyKey) const {
  // clear_grants is fixed at false, so changing the mode through this call does not ask for
  // existing grants to be removed.
  return request<CLIAppAccessPolicy>("PATCH", apps(appId).literal("access"),
                                     Json{{"access_mode", text(mode)},
                                          {"idempotency_key", text(idempotencyKey)},
                                          {"clear_grants", false}},
                                     {}, {}, kTimeout);
}

CLIAppPassword BackendCLIClient::rotatePassword(std::string_view appId,
                                                std::string_view idempotencyKey,
                                                std::int64_t expectedAccessEpoch,
                                                bool replayOnly) const {
  // The key comes from the caller and is neither made nor remembered here, so repeating a request
  // under the same key is up to the caller.
  return request<CLIAppPassword>("POST", apps(appId).literal("access/password"),
                                 Json{{"idempotency_key", text(idempotencyKey)},
                                      {"expected_access_epoch", expectedAccessEpoch},
                                      {"replay_only", replayOnly}},
                                 {}, {}, kTimeout);
}

CLIAppLaunch BackendCLIClient::ownerLaunch(std::string_view appId,
                                           const std::optional<std::string>& hostname,
                                           std::string_view idempotencyKey) const {
  // The return path is fixed at "/". A missing hostname leaves its key out of the body instead of
  // sending null.
  Json body{{"return_path", "/"}, {"idempotency_key", text(idempotencyKey)}};
  if (hostname) body["hostname"] = *hostname;
  return request<CLIAppLaunch>("POST", apps(appId).literal("owner-launch"), body, {}, {}, kTimeout);
}

std::vector<CLIAppAccessActivity> BackendCLIClient::appAccessActivity(std::string_view appId,
                                                                      std::int64_t limit) const {
  // The limit is written as decimal text, so 50 goes out as "limit=50"; its range is left to the
  // caller and the backend.
  return request<std::vector<CLIAppAccessActivity>>(
      "GET", apps(appId).literal("access-activity"), std::nullopt,
      {{.name = "limit", .value = std::to_string(limit)}}, {}, kTimeout);
}

std::vector<CLIAppShare> BackendCLIClient::listShares(std::string_view appId) const {
  return request<std::vector<CLIAppShare>>("GET", apps(appId).literal("shares"), std::nullopt, {},
                                           {}, kTimeout);
}

CLIAppShareBatch BackendCLIClient::grantShares(std::string_view appId,
                                               const std::vector<std::string>& emails,
                                               std::string_view idempotencyKey) const {
  // member_ids is sent as an empty array because this call grants by e-mail address only.
  return request<CLIAppShareBatch>("POST", apps(appId).literal("shares"),
                                   Json{{"emails", strings(emails)},
                                        {"member_ids", Json::array()},
                                        {"idempotency_key", text(idempotencyKey)}},
                                   {}, {}, kTimeout);
}

CLIAppShare BackendCLIClient::revokeShare(std::string_view appId, std::string_view shareId,
                                          std::string_view idempotencyKey) const {
  // literal returns a reference to the temporary made by apps, so path has to be a copy; a
  // reference would dangle after this statement.
  BackendPath path = apps(appId).literal("shares");
  path.identifier(shareId);
  return request<CLIAppShare>("DELETE", path, Json{{"idempotency_key", text(idempotencyKey)}}, {},
                              {}, kTimeout);
}

std::vector<CLIOrganizationTeam> BackendCLIClient::listTeams(std::string_view orgId) const {
  BackendPath path("orgs");
  // Both calls return the path itself, so they can be chained, and their order is the order of the
  // segments: an id of o1 gives "/orgs/o1/teams".
  path.identifier(orgId).literal("teams");
  return request<std::vector<CLIOrganizationTeam>>("GET", path, std::nullopt, {}, {}, kTimeout);
}

std::vector<CLIAppTeamGrant> BackendCLIClient::listTeamGrants(std::string_view appId) const {
  return request<std::vector<CLIAppTeamGrant>>("GET", apps(appId).literal("team-grants"),
                                               std::nullopt, {}, {}, kTimeout);
}

std::vector<CLIAppTeamGrant> BackendCLIClient::grantTeams(std::string_view appId,
                                                          const std::vector<std::string>& teamIds,
                                                          std::string_view idempotencyKey) const {
  // The answer is a list of grants, so one request can cover several teams under a single key.
  return request<std::vector<CLIAppTeamGrant>>(
      "POST", apps(appId).literal("team-grants"),
      Json{{"team_ids", strings(teamIds)}, {"idempotency_key", text(idempotencyKey)}}, {}, {},
      kTimeout);
}

void BackendCLIClient::revokeTeam(std::string_view appId, std::string_view teamId,
                                  std::string_view idempotencyKey) const {
  // A team's grant is addressed by the team id, whereas revokeShare needs the id of the share
  // itself. The copy is needed here for the same reason as there.
  BackendPath path = apps(appId).literal("team-grants");
  path.identifier(teamId);
  request<EmptyBackendResponse>("DELETE", path, Json{{"idempotency_key", text(idempotencyKey)}}, {},
                                {}, kTimeout);
}

// Databases

std::vector<CLIDatabaseSummary> BackendCLIClient::listDatabases(std::string_view orgId) const {
  // In the database calls, reads pass the organisation id as a query item and changes pass it in
  // the body.
  return request<std::vector<CLIDatabaseSummary>>(
      "GET", BackendPath("personal-cloud/databases"), std::nullopt,
      {{.name = "org_id", .value = std::string(orgId)}}, {}, kTimeout);
}

CLIDatabaseSummary BackendCLIClient::database(std::string_view id, std::string_view orgId) const {
  return request<CLIDatabaseSummary>("GET", databases(id), std::nullopt,
                                     {{.name = "org_id", .value = std::string(orgId)}}, {},
                                     kTimeout);
}

CLIDatabaseMutationResponse BackendCLIClient::createManagedDatabase(
    std::string_view orgId, std::string_view deviceId, std::string_view name,
    std::string_view engine, std::string_view idempotencyKey) const {
  // The requested size of 10737418240 bytes is 10 GiB. It does not fit in 32 bits, which is why
  // its type is spelled out.
  return request<CLIDatabaseMutationResponse>(
      "POST", BackendPath("personal-cloud/databases"),
      Json{{"org_id", text(orgId)},
           {"device_id", text(deviceId)},
           {"name", text(name)},
           {"mode", "managed"},
           {"engine", text(engine)},
           {"requested_storage_bytes", std::int64_t{10737418240}}},
      {}, idempotencyHeader(idempotencyKey), kTimeout);
}

CLIDatabaseMutationResponse BackendCLIClient::mutateDatabaseLifecycle(
    std::string_view id, std::string_view orgId, std::string_view action,
    std::string_view idempotencyKey) const {
  // The action picks both the verb and the path, so it is limited to these exact lower-case words
  // first. For database d1, "stop" is a POST to "/personal-cloud/databases/d1/stop", while
  // "delete" is a DELETE on "/personal-cloud/databases/d1" with nothing appended.
  if (action != "start" && action != "stop" && action != "delete") {
    throw BackendCLIClientError::invalidEndpoint();
  }
  BackendPath path = databases(id);
  if (action != "delete") path.literal(action);
  return request<CLIDatabaseMutationResponse>(action == "delete" ? "DELETE" : "POST", path,
                                              Json{{"org_id", text(orgId)}}, {},
                                              idempotencyHeader(idempotencyKey), kTimeout);
}

std::vector<CLIDatabaseAttachmentSummary> BackendCLIClient::listDatabaseAttachments(
    std::string_view databaseId, std::string_view orgId) const {
  return request<std::vector<CLIDatabaseAttachmentSummary>>(
      "GET", databases(databaseId).literal("attachments"), std::nullopt,
      {{.name = "org_id", .value = std::string(orgId)}}, {}, kTimeout);
}

CLIDatabaseMutationResponse BackendCLIClient::createDatabaseAttachment(
    std::string_view databaseId, std::string_view orgId, std::string_view appId,
    std::string_view attachmentId, std::string_view runtimeApplicationId,
    std::string_view environmentKey, std::string_view outputComponent,
    std::string_view idempotencyKey) const {
  // The caller chooses the attachment id and sends it in the body. Updating and deleting later
  // address the attachment by that id alone, without the database id.
  return request<CLIDatabaseMutationResponse>(
      "POST", databases(databaseId).literal("attachments"),
      Json{{"org_id", text(orgId)},
           {"app_id", text(appId)},
           {"attachment_id", text(attachmentId)},
           {"runtime_application_id", text(runtimeApplicationId)},
           {"access_level", "owner"},
           {"environment", environmentBinding(environmentKey, outputComponent)}},
      {}, idempotencyHeader(idempotencyKey), kTimeout);
}

CLIDatabaseMutationResponse BackendCLIClient::updateDatabaseAttachment(
    std::string_view attachmentId, std::string_view orgId, std::string_view runtimeApplicationId,
    std::string_view environmentKey, std::string_view outputComponent,
    std::string_view idempotencyKey) const {
  // An update sends the runtime application, access level and environment binding together, so a
  // caller changing one of them must supply the current values of the others.
  BackendPath path("personal-cloud/database-attachments");
  path.identifier(attachmentId);
  return request<CLIDatabaseMutationResponse>(
      "PATCH", path,
      Json{{"org_id", text(orgId)},
           {"runtime_application_id", text(runtimeApplicationId)},
           {"access_level", "owner"},
           {"environment", environmentBinding(environmentKey, outputComponent)}},
      {}, idempotencyHeader(idempotencyKey), kTimeout);
}

CLIDatabaseMutationResponse BackendCLIClient::deleteDatabaseAttachment(
    std::string_view attachmentId, std::string_view orgId, std::string_view idempotencyKey) const {
  // The id goes into the path and the organisation into the body, so this DELETE does carry a
  // body.
  BackendPath path("personal-cloud/database-attachments");
  path.identifier(attachmentId);
  return request<CLIDatabaseMutationResponse>("DELETE", path, Json{{"org_id", text(orgId)}}, {},
                                              idempotencyHeader(idempotencyKey), kTimeout);
}

CLIDatabaseOperationSummary BackendCLIClient::databaseOperation(std::string_view id,
                                                                std::string_view orgId) const {
  // Reads the operation once and does not wait for it to finish; a caller that wants the outcome
  // has to ask again.
  BackendPath path("personal-cloud/database-operations");
  path.identifier(id);
  return request<CLIDatabaseOperationSummary>(
      "GET", path, std::nullopt, {{.name = "org_id", .value = std::string(orgId)}}, {}, kTimeout);
}

std::vector<CLIDatabaseOperationSummary> BackendCLIClient::listDatabaseOperations(
    std::string_view databaseId, std::string_view orgId) const {
  // One request with a fixed limit of 100; no further page is asked for.
  return request<std::vector<CLIDatabaseOperationSummary>>(
      "GET", databases(databaseId).literal("operations"), std::nullopt,
      {{.name = "org_id", .value = std::string(orgId)}, {.name = "limit", .value = "100"}}, {},
      kTimeout);
}

CLIDatabaseMutationResponse BackendCLIClient::abortDatabaseOperationActivation(
    std::string_view id, std::string_view orgId, std::string_view idempotencyKey) const {
  BackendPath path("personal-cloud/database-operations");
  // An id of op1 gives "/personal-cloud/database-operations/op1/abort-activation".
  path.identifier(id).literal("abort-activation");
  return request<CLIDatabaseMutationResponse>("POST", path, Json{{"org_id", text(orgId)}}, {},
                                              idempotencyHeader(idempotencyKey), kTimeout);
}

CLIAppDatabaseDetachResponse BackendCLIClient::deleteAppPreservingDatabases(
    std::string_view appId, std::string_view orgId, std::string_view idempotencyKey) const {
  // The request names no databases; what became of them is read from the answer. A 2xx response
  // without matching JSON is therefore an error here, unlike in deleteRoute.
  return request<CLIAppDatabaseDetachResponse>("DELETE", apps(appId), Json{{"org_id", text(orgId)}},
                                               {}, idempotencyHeader(idempotencyKey), kTimeout);
}

std::vector<CLIDatabaseBackupSummary> BackendCLIClient::listDatabaseBackups(
    std::string_view databaseId, std::string_view orgId) const {
  return request<std::vector<CLIDatabaseBackupSummary>>(
      "GET", databases(databaseId).literal("backups"), std::nullopt,
      {{.name = "org_id", .value = std::string(orgId)}}, {}, kTimeout);
}

CLIDatabaseBackupMutationResponse BackendCLIClient::createDatabaseBackup(
    std::string_view databaseId, std::string_view orgId, std::string_view idempotencyKey) const {
  // Uses the same path as listDatabaseBackups; only the verb and the body make it a creation.
  return request<CLIDatabaseBackupMutationResponse>(
      "POST", databases(databaseId).literal("backups"), Json{{"org_id", text(orgId)}}, {},
      idempotencyHeader(idempotencyKey), kTimeout);
}

CLIDatabaseMutationResponse BackendCLIClient::restoreDatabaseBackup(
    std::string_view backupId, std::string_view orgId, std::string_view deviceId,
    std::string_view name, std::string_view idempotencyKey) const {
  // The backup is addressed by its own id, without the database it came from. The device and name
  // in the body resemble those of createManagedDatabase, and the answer has the same type.
  BackendPath path("personal-cloud/database-backups");
  path.identifier(backupId).literal("restore");
  return request<CLIDatabaseMutationResponse>(
      "POST", path,
      Json{{"org_id", text(orgId)}, {"device_id", text(deviceId)}, {"name", text(name)}}, {},
      idempotencyHeader(idempotencyKey), kTimeout);
}

}  // namespace tavrin
