/*
 * Serves the control protocol: frames with a four-byte big-endian length followed by a JSON
 * object, answered one at a time in order. runControlSession reads a frame, decodeControlRequest
 * turns it into a typed request, handleControlRequest applies it to the registry or the health
 * state, and encodeControlResponse produces the reply. Failures split in two: a malformed frame or
 * broken stream throws ControlProtocolError and ends the session, while a bad request id or a
 * registry refusal becomes an error response and the session goes on.
 */
#include "gateway/control.h"

#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace corvellink::control {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Only the Io text uses the description; the other kinds have fixed messages.
std::string errorText(ControlProtocolError::Kind kind, const std::string& description) {
  switch (kind) {
    case ControlProtocolError::Kind::Io:
      return "control stream I/O failed: " + description;
    case ControlProtocolError::Kind::InvalidJson:
      return "control frame contains invalid JSON";
    case ControlProtocolError::Kind::FrameTooLarge:
      return "control frame exceeds 64 KiB";
  }
  return "";
}

[[noreturn]] void invalidJson() {
  throw ControlProtocolError(ControlProtocolError::Kind::InvalidJson);
}

// Returns a reference into the given object, so the parsed document must outlive the result. A
// missing member and a parent that is no object are the same error.
const Json& member(const Json& object, const char* key) {
  if (!object.is_object()) invalidJson();
  auto it = object.find(key);
  if (it == object.end()) invalidJson();
  return *it;
}

std::string text(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (!value.is_string()) invalidJson();
  return value.get<std::string>();
}

// Accepts whole numbers from zero up, whether the library stored them as signed or unsigned. A
// negative number, a fraction such as 1.5 or a quoted number is invalid JSON to the peer.
std::uint64_t unsignedNumber(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  invalidJson();
}

// Absence means false, but an explicit null is refused because it is not a boolean.
bool optionalFlag(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  if (!it->is_boolean()) invalidJson();
  return it->get<bool>();
}

// Parses while refusing a member given twice in one object.
Json parseStrict(std::string_view body) {
  // A stack with one key set per open object, so names need to be unique only within their own
  // object: {"a":{"x":1},"b":{"x":2}} passes, {"x":1,"x":2} does not.
  std::vector<std::set<std::string>> keysPerObject;
  bool duplicate = false;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        keysPerObject.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keysPerObject.empty()) keysPerObject.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keysPerObject.empty() &&
            !keysPerObject.back().insert(parsed.get<std::string>()).second) {
          // Only noted here, and turned into an error once parsing ends. Without this the library
          // would accept the document and keep just one of the two values.
          duplicate = true;
        }
        break;
      default:
        break;
    }
    return true;
  };
  // The last argument turns off the library's own exceptions, so a syntax error gives a discarded
  // value and leaves through invalidJson like the other faults.
  Json document = Json::parse(body.begin(), body.end(), callback, false);
  if (document.is_discarded() || duplicate || !document.is_object()) invalidJson();
  return document;
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the order on
// the wire. Missing optional values are written as null rather than left out.
void writeStatus(Ordered& out, const BindingStatus& status) {
  out["app_id"] = status.appId;
  out["release_id"] = status.releaseId ? Ordered(*status.releaseId) : Ordered(nullptr);
  out["generation"] = status.generation;
  out["lifecycle"] = rawValue(status.lifecycle);
  out["loopback_url"] = status.loopbackUrl ? Ordered(*status.loopbackUrl) : Ordered(nullptr);
  Ordered capabilities = Ordered::object();
  capabilities["websocket"] = status.capabilities.websocket;
  capabilities["sse"] = status.capabilities.sse;
  out["capabilities"] = std::move(capabilities);
  out["active_http_requests"] = status.activeHttpRequests;
  out["active_websocket_sessions"] = status.activeWebsocketSessions;
  out["active_sse_streams"] = status.activeSseStreams;
}

Ordered statusJson(const BindingStatus& status) {
  Ordered out = Ordered::object();
  writeStatus(out, status);
  return out;
}

// Allows 1 to 128 ASCII letters, digits, dots, underscores and hyphens. The ranges are spelled out
// so that the locale has no influence.
bool validRequestId(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The generic lambda compiles only while all request types have a requestId member. The reference
// is valid as long as the request is.
const std::string& requestIdOf(const GatewayControlRequest& request) {
  return std::visit([](const auto& r) -> const std::string& { return r.requestId; }, request);
}

// End of file gets a fixed text, since here it means that the peer closed in the middle of a
// frame.
std::string describe(const ErrorCode& error) {
  if (error == asio::error::eof) return "failed to fill whole buffer";
  return error.message();
}

}  // namespace

ControlProtocolError::ControlProtocolError(Kind kind, std::string ioDescription)
    : std::runtime_error(errorText(kind, ioDescription)), kind_(kind) {}

// Checks shape and types only. The spelling of the request id is left to handleControlRequest,
// which can still answer with an error response, whereas a throw from here ends the session.
// Members that are not read are ignored.
GatewayControlRequest decodeControlRequest(std::string_view body) {
  Json document = parseStrict(body);
  std::string type = text(document, "type");
  const Json& payload = member(document, "payload");
  if (!payload.is_object()) invalidJson();
  std::string requestId = text(payload, "request_id");
  if (type == "status") {
    // A missing app_id and a null one both leave the filter empty; any other non-string is
    // refused.
    std::optional<std::string> appId;
    auto it = payload.find("app_id");
    if (it != payload.end() && !it->is_null()) {
      if (!it->is_string()) invalidJson();
      appId = it->get<std::string>();
    }
    return BindingStatusRequest{requestId, appId};
  }
  if (type == "connection_status") return ConnectionStatusRequest{requestId};
  if (type == "activate") {
    const Json& binding = member(payload, "binding");
    const Json& capabilities = member(binding, "capabilities");
    // Needed because optionalFlag does not check its parent: a capabilities value that is no
    // object could otherwise pass as having both flags false.
    if (!capabilities.is_object()) invalidJson();
    // The values are matched to the fields by position, so this order must follow the declaration
    // of BindingActivation.
    BindingActivation activation{
        text(binding, "app_id"),
        text(binding, "release_id"),
        unsignedNumber(binding, "expected_generation"),
        unsignedNumber(binding, "generation"),
        text(binding, "loopback_url"),
        {optionalFlag(capabilities, "websocket"), optionalFlag(capabilities, "sse")},
        text(binding, "idempotency_key")};
    return BindingActivationRequest{requestId, std::move(activation)};
  }
  if (type == "deactivate") {
    const Json& binding = member(payload, "binding");
    BindingDeactivation deactivation{
        text(binding, "app_id"), unsignedNumber(binding, "expected_generation"),
        unsignedNumber(binding, "generation"), text(binding, "idempotency_key")};
    return BindingDeactivationRequest{requestId, std::move(deactivation)};
  }
  invalidJson();
}

// Chooses the layout at compile time from the response type. The final branch takes whatever the
// earlier ones did not name, and so relies on code and message members.
std::string encodeControlResponse(const GatewayControlResponse& response) {
  Ordered out = Ordered::object();
  Ordered payload = Ordered::object();
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        payload["request_id"] = r.requestId;
        if constexpr (std::is_same_v<T, BindingStatusResponse>) {
          out["type"] = "status";
          Ordered bindings = Ordered::array();
          for (const auto& status : r.bindings) bindings.push_back(statusJson(status));
          payload["bindings"] = std::move(bindings);
        } else if constexpr (std::is_same_v<T, ConnectionStatusResponse>) {
          out["type"] = "connection_status";
          payload["connected"] = r.connected;
        } else if constexpr (std::is_same_v<T, BindingMutationResponse>) {
          // Both mutations share one response type; this flag alone tells the peer which of them
          // happened.
          out["type"] = r.activated ? "activated" : "deactivated";
          Ordered mutation = Ordered::object();
          mutation["replayed"] = r.mutation.replayed;
          mutation["status"] = statusJson(r.mutation.status);
          payload["mutation"] = std::move(mutation);
        } else {
          out["type"] = "error";
          payload["code"] = r.code;
          payload["message"] = r.message;
        }
      },
      response);
  out["payload"] = std::move(payload);
  return out.dump();
}

GatewayControlResponse handleControlRequest(BindingRegistry& registry,
                                            const ConnectionHealth& health,
                                            GatewayControlRequest request) {
  // Copied up front so that the success and error paths can all echo it, including an id that
  // fails the check below.
  std::string requestId = requestIdOf(request);
  if (!validRequestId(requestId)) {
    return GatewayControlErrorResponse{requestId, "invalid_request_id",
                                       "control request id is invalid"};
  }
  try {
    if (auto* status = std::get_if<BindingStatusRequest>(&request)) {
      return BindingStatusResponse{requestId, registry.statuses(status->appId)};
    }
    if (std::holds_alternative<ConnectionStatusRequest>(request)) {
      return ConnectionStatusResponse{requestId, health.connected(ConnectionHealth::Clock::now())};
    }
    if (auto* activation = std::get_if<BindingActivationRequest>(&request)) {
      return BindingMutationResponse{true, requestId, registry.activate(activation->binding)};
    }
    // The last remaining alternative. A new request type without its own branch above would make
    // this std::get throw.
    auto& deactivation = std::get<BindingDeactivationRequest>(request);
    return BindingMutationResponse{false, requestId, registry.deactivate(deactivation.binding)};
  } catch (const BindingRegistryError& error) {
    // Registry refusals keep their code and text for the peer. Other exceptions are not caught
    // here and propagate out of the session.
    return GatewayControlErrorResponse{requestId, error.code(), error.what()};
  }
}

// The coroutine shares ownership of the registry and health but holds the stream only by
// reference, so the caller must keep the stream alive until it finishes.
awaitable<void> runControlSession(ControlStream& stream, std::shared_ptr<BindingRegistry> registry,
                                  std::shared_ptr<ConnectionHealth> health) {
  using Kind = ControlProtocolError::Kind;
  for (;;) {
    std::uint8_t header[4];
    ErrorCode error;
    // The first byte alone: an end of stream here is the agent's orderly close.
    std::size_t n = co_await asio::async_read(stream, asio::buffer(header, 1),
                                              asio::redirect_error(use_awaitable, error));
    if (error == asio::error::eof && n == 0) co_return;
    if (error) throw ControlProtocolError(Kind::Io, describe(error));
    // From the second header byte on, an end of stream is a truncated frame and therefore an
    // error.
    co_await asio::async_read(stream, asio::buffer(header + 1, 3),
                              asio::redirect_error(use_awaitable, error));
    if (error) throw ControlProtocolError(Kind::Io, describe(error));
    // Most significant byte first: 00 00 01 2C gives 256 + 44 = 300 bytes.
    std::uint32_t length = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                           (std::uint32_t(header[2]) << 8) | header[3];
    // Checked before the body is allocated, so an announced length cannot claim more memory than
    // the limit. A length of zero passes, but the empty body then fails as invalid JSON.
    if (length > kMaximumFrameBytes) throw ControlProtocolError(Kind::FrameTooLarge);
    std::string body(length, '\0');
    co_await asio::async_read(stream, asio::buffer(body),
                              asio::redirect_error(use_awaitable, error));
    if (error) throw ControlProtocolError(Kind::Io, describe(error));
    auto request = decodeControlRequest(body);
    auto response =
        encodeControlResponse(handleControlRequest(*registry, *health, std::move(request)));
    // The reply obeys the same limit, and is tested before its header goes out so that no partial
    // frame is sent. By now the request has already taken effect in the registry.
    if (response.size() > kMaximumFrameBytes) throw ControlProtocolError(Kind::FrameTooLarge);
    auto size = static_cast<std::uint32_t>(response.size());
    std::uint8_t out[4] = {std::uint8_t(size >> 24), std::uint8_t(size >> 16),
                           std::uint8_t(size >> 8), std::uint8_t(size)};
    // Header and body go out in one gathered write. The buffers only point at out and response,
    // which stay alive in the coroutine while the write is suspended.
    std::array<asio::const_buffer, 2> buffers{asio::buffer(out), asio::buffer(response)};
    co_await asio::async_write(stream, buffers, asio::redirect_error(use_awaitable, error));
    if (error) throw ControlProtocolError(Kind::Io, describe(error));
  }
}

}  // namespace corvellink::control
