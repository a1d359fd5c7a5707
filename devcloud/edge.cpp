/*
 * Decides which gateway tunnel serves a device and builds the signed requests that go through it.
 * A gateway's hello has to pass admit before its tunnel goes to attach, which checks nothing
 * itself; detach takes the tunnel out again. For a visitor, resolve turns the host name into a
 * route, a policy and, when routable, the open tunnel, and makeRequest or makeOpen turns that
 * target into an envelope. The test hooks read and change the same state: the tunnel map, the
 * static routes, the message log and the faults that makeRequest uses up.
 */
#include "devcloud/edge.h"

#include <spdlog/spdlog.h>

#include <charconv>

#include "devcloud/crypto.h"
#include "devcloud/identifiers.h"
#include "shared/foundation/encoding.h"

namespace corvel::devcloud {
namespace {

constexpr std::size_t kMaxLoggedMessages = 2000;
// The count of a fault that never runs out, since takeFault does not lower it. The faults hook
// takes and shows it as times 0.
constexpr std::uint64_t kAlways = std::numeric_limits<std::uint64_t>::max();
constexpr Seconds kStaleBy = 3600;

/// "MAJOR.MINOR" as a comparable number; absent when it is not one.
std::optional<std::uint64_t> versionNumber(std::string_view text) {
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  unsigned major = 0, minor = 0;
  auto a = std::from_chars(text.data(), text.data() + dot, major);
  auto b = std::from_chars(text.data() + dot + 1, text.data() + text.size(), minor);
  // Both parses must end exactly at the dot and at the end of the text. That refuses "1.0.2",
  // where the minor number stops at the second dot, as well as "1.1a".
  if (a.ec != std::errc() || a.ptr != text.data() + dot || b.ec != std::errc() ||
      b.ptr != text.data() + text.size() || dot == 0 || dot + 1 == text.size()) {
    return std::nullopt;
  }
  // Versions then compare as numbers: "1.9" gives 1000009 and "1.10" gives 1000010, while as text
  // 1.10 would come first. The order holds for minor numbers below 1000000.
  return std::uint64_t{major} * 1000000 + minor;
}

// Sixteen random bytes in hex give an id of 36 characters with the prefix. It is not compared with
// earlier ids.
std::string newRequestId() {
  std::array<std::uint8_t, 16> bytes;
  randomBytes(bytes);
  return "req_" + hexLower(bytes);
}

std::string newStreamId() {
  std::array<std::uint8_t, 16> bytes;
  randomBytes(bytes);
  return "ws_" + hexLower(bytes);
}

void corrupt(std::string& signature) {
  // The last base64 character before the padding: still well-formed, no longer valid.
  auto position = signature.find_last_not_of('=');
  // Only what follows the last colon may change, so a signature with nothing but padding there
  // stays as it is. Without a colon rfind gives npos, which no position exceeds, and the text is
  // left alone too.
  if (position == std::string::npos || position <= signature.rfind(':')) return;
  signature[position] = signature[position] == 'A' ? 'B' : 'A';
}

}  // namespace

Edge::Edge(Backend& backend)
    : backend_(backend), routes_(backend.store()), signer_(backend.keyset()) {
  // Devices keeps a single callback, so setting another one elsewhere would replace this one, and
  // a parked or revoked device would keep its tunnel.
  backend_.devices().onHostingEnded([this](const std::string& deviceId) {
    if (auto tunnel = tunnelFor(deviceId)) {
      tunnel->close(Tunnel::CloseMode::graceful, "device no longer hosts");
    }
  });
}

// Apart from the capabilities at the end, the hello's own fields are checked before the store is
// asked. The first check that fails gives the reason.
std::string Edge::admit(const GatewayHello& hello, std::string_view transport) {
  if (hello.protocol != kTunnelProtocol) return "unsupported protocol " + hello.protocol;
  // The gateway's range only has to overlap 1.0 to 1.1. From 0.9 to 1.0 passes, as 1000000 is not
  // below 1.0; from 1.2 to 2.0 fails, as 1000002 is above 1000001. A range with low above high is
  // refused too.
  auto low = versionNumber(hello.minVersion), high = versionNumber(hello.maxVersion);
  if (!low || !high || *low > *high || *low > *versionNumber("1.1") ||
      *high < *versionNumber("1.0")) {
    return "this edge speaks corvellink/1 versions 1.0 to 1.1";
  }
  if (std::find(hello.transports.begin(), hello.transports.end(), transport) ==
      hello.transports.end()) {
    return "the hello does not offer the " + std::string(transport) + " transport";
  }
  if (!isIdentifier(hello.deviceId) || !hello.sessionToken || hello.sessionToken->size() < 16 ||
      hello.sessionToken->size() > 512) {
    return "the hello carries no device session";
  }
  // The token is looked up by its hash together with the device id, so a valid token of another
  // device finds no row.
  auto row = backend_.store().queryOne(
      "SELECT s.expires_at, s.revoked, d.hosting_state, d.revoked AS device_revoked "
      "FROM device_sessions s JOIN devices d ON d.id = s.device_id "
      "WHERE s.token_hash = ? AND s.device_id = ?",
      {secretHash(*hello.sessionToken), hello.deviceId});
  // A session is already over in the second named by expires_at. A missing row, either revocation
  // and expiry share one answer, so the gateway cannot tell them apart.
  if (!row || row->integer("revoked") != 0 || row->integer("device_revoked") != 0 ||
      row->integer("expires_at") <= now()) {
    return "the device session is not valid";
  }
  if (row->text("hosting_state") == "parked") return "this device's hosting is parked";
  if (!hello.has("http") || !hello.has("request_ed25519_v1")) {
    return "the gateway does not verify signed requests (request_ed25519_v1)";
  }
  return {};
}

void Edge::attach(std::shared_ptr<Tunnel> tunnel) {
  const std::string deviceId = tunnel->deviceId();
  auto [it, inserted] = tunnels_.try_emplace(deviceId, tunnel);
  if (!inserted) {
    // The newer tunnel takes the place in the map before the older one is closed, so a detach that
    // follows from the closing finds the newer one there and leaves it.
    auto older = std::exchange(it->second, tunnel);
    older->close(Tunnel::CloseMode::graceful, "superseded by a newer tunnel");
  }
  // Set to 1 and not counted up: the map holds one tunnel per device, so a replacement must not
  // raise the number.
  backend_.devices().presence().liveSessions[deviceId] = 1;
}

void Edge::detach(const Tunnel& tunnel) {
  auto it = tunnels_.find(tunnel.deviceId());
  // Compares the tunnel itself and not just its device id, as a superseded tunnel may detach after
  // its successor was attached.
  if (it == tunnels_.end() || it->second.get() != &tunnel) return;
  tunnels_.erase(it);
  backend_.devices().presence().liveSessions.erase(tunnel.deviceId());
}

// A tunnel that has closed but is not yet detached is still in the map; callers get null for it,
// as if the device had none.
std::shared_ptr<Tunnel> Edge::tunnelFor(std::string_view deviceId) const {
  auto it = tunnels_.find(deviceId);
  if (it == tunnels_.end() || !it->second->isOpen()) return nullptr;
  return it->second;
}

EdgeTarget Edge::resolve(std::string_view hostname) {
  ResolvedRoute resolved = routes_.resolve(hostname, now());
  EdgeTarget target{resolved.state, std::move(resolved.route), std::move(resolved.policy),
                    nullptr};
  // The tunnel stays null for every other state, and also for a routable host whose device is not
  // connected, so state has to be read first.
  if (target.state == RouteState::routable) target.tunnel = tunnelFor(target.route.deviceId);
  return target;
}

// Uses up one charge of the fault and tells whether it applies. With two charges the first call
// leaves one, the second removes the entry and still returns true, and the third returns false.
bool Edge::takeFault(Fault fault) {
  auto it = faults_.find(fault);
  if (it == faults_.end()) return false;
  if (it->second != kAlways && --it->second == 0) faults_.erase(it);
  return true;
}

// Id and timestamp must be final before signRequest, and the route is signed before the request
// that carries it. Each fault sits at the step it spoils, so moving a step changes what the
// gateway gets to refuse.
EdgeRequest Edge::makeRequest(const EdgeTarget& target, std::string method,
                              std::string pathAndQuery, std::vector<EdgeHeader> headers,
                              std::string body) {
  EdgeRequest request;
  request.requestId = newRequestId();
  // lastRequestId_ is tested before takeFault, so the first request, which has nothing to replay,
  // does not use up the fault. The replayed id is stored again, so several replays in a row repeat
  // the same one.
  if (!faults_.empty() && !lastRequestId_.empty() && takeFault(Fault::replayRequestId)) {
    request.requestId = lastRequestId_;
  }
  lastRequestId_ = request.requestId;
  request.route = target.route;
  request.policy = target.policy;
  request.method = std::move(method);
  request.pathAndQuery = std::move(pathAndQuery);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.timestampUnix = now();
  // The time is set back an hour before signing, so the request is signed with the stale time
  // already in it.
  if (!faults_.empty() && takeFault(Fault::staleTimestamp)) request.timestampUnix -= kStaleBy;
  // Signs the copy inside the request; the caller's target keeps its route unchanged.
  signer_.signRoute(request.route);
  if (!faults_.empty() && takeFault(Fault::badRouteSignature)) corrupt(request.route.signature);
  signer_.signRequest(request);
  if (!faults_.empty() && takeFault(Fault::badRequestSignature)) corrupt(request.signature);
  return request;
}

EdgeWebSocketOpen Edge::makeOpen(const EdgeTarget& target, std::string pathAndQuery,
                                 std::vector<EdgeHeader> headers,
                                 std::vector<std::string> subprotocols,
                                 std::uint64_t idleTimeoutSeconds) {
  EdgeWebSocketOpen open;
  open.streamId = newStreamId();
  // Because this goes through makeRequest, waiting faults also strike WebSocket opens and are used
  // up by them. signOpen comes last, when request, subprotocols and timeout are all set.
  open.request = makeRequest(target, "GET", std::move(pathAndQuery), std::move(headers), {});
  open.requestedSubprotocols = std::move(subprotocols);
  open.idleTimeoutSeconds = idleTimeoutSeconds;
  signer_.signOpen(open);
  return open;
}

void Edge::recordMessage(std::string_view direction, std::string_view deviceId,
                         const GatewayMessage& message, std::size_t bytes) {
  if (!testHooks()) return;
  // The numbering goes on after the log is cleared or trimmed, so a reader can keep passing the
  // last seq it saw as after.
  Json entry = {{"seq", nextMessage_++},
                {"direction", std::string(direction)},
                {"device_id", std::string(deviceId)},
                {"type", message.type},
                {"bytes", bytes}};
  for (const char* key : {"request_id", "stream_id", "sequence", "status", "code", "opcode",
                          "is_sse", "close_code"}) {
    auto it = message.payload.find(key);
    if (it != message.payload.end() && !it->is_null()) entry[key] = *it;
  }
  // Just the decoded length is logged: "aGk=" counts as 2 bytes. Text that does not decode leaves
  // body_bytes out.
  for (const char* key : {"body_base64", "payload_base64"}) {
    auto it = message.payload.find(key);
    if (it != message.payload.end() && it->is_string()) {
      std::string decoded;
      if (base64DecodeTo(it->get<std::string>(), decoded)) entry["body_bytes"] = decoded.size();
    }
  }
  messages_.push_back(std::move(entry));
  if (messages_.size() > kMaxLoggedMessages) messages_.pop_front();
}

// Unlike tunnelFor this also returns a tunnel that is no longer open, and it throws when there is
// none, so the hooks need no null check.
std::shared_ptr<Tunnel> Edge::requireTunnel(std::string_view deviceId) const {
  auto it = tunnels_.find(deviceId);
  if (it == tunnels_.end()) {
    throw ApiError::notFound("tunnel_not_found", "This device has no tunnel.");
  }
  return it->second;
}

void Edge::registerTestHooks() {
  if (!testHooks()) return;
  backend_.addTestHook("GET", "edge/tunnels", [this](RequestContext&) {
    Json out = Json::array();
    for (const auto& [deviceId, session] : tunnels_) out.push_back(session->describe());
    return jsonResponse({{"tunnels", out}});
  });
  backend_.addTestHook("POST", "edge/tunnels/{device_id}/close", [this](RequestContext& c) {
    auto tunnel = requireTunnel(c.request().pathParameter("device_id"));
    bool abrupt = c.body().optionalBool("abrupt").value_or(false);
    tunnel->close(abrupt ? Tunnel::CloseMode::abrupt : Tunnel::CloseMode::graceful,
                  "closed by a test");
    return jsonResponse({{"closed", tunnel->connectionId()}});
  });
  backend_.addTestHook("POST", "edge/tunnels/{device_id}/drop-pongs", [this](RequestContext& c) {
    auto tunnel = requireTunnel(c.request().pathParameter("device_id"));
    bool drop = c.body().optionalBool("drop").value_or(true);
    tunnel->setDropPongs(drop);
    return jsonResponse({{"dropping_pongs", drop}, {"connection_id", tunnel->connectionId()}});
  });
  backend_.addTestHook("POST", "edge/tunnels/{device_id}/send", [this](RequestContext& c) {
    auto tunnel = requireTunnel(c.request().pathParameter("device_id"));
    std::string text = c.body().requireString("text");
    if (text.size() > (1u << 20)) throw ApiError::invalid("text is longer than 1 MiB.");
    if (!tunnel->sendRaw(std::move(text))) {
      throw ApiError::conflict("tunnel_busy", "The tunnel is closed or its queue is full.");
    }
    return jsonResponse({{"sent", true}});
  });
  backend_.addTestHook("POST", "edge/routes", [this](RequestContext& c) {
    return jsonResponse(routes_.addStatic(c.body().raw(), c.now()), 201);
  });
  backend_.addTestHook("GET", "edge/routes", [this](RequestContext&) {
    return jsonResponse({{"routes", routes_.listStatic()}});
  });
  backend_.addTestHook("DELETE", "edge/routes", [this](RequestContext&) {
    routes_.clearStatic();
    return jsonResponse({{"routes", Json::array()}});
  });
  // The table is static, so the span stays valid after the lambda returns. The handlers copy the
  // lambda, since this function has long returned when they run.
  auto faultList = [this] {
    static constexpr std::pair<Fault, std::string_view> kNames[] = {
        {Fault::replayRequestId, "replay_request_id"},
        {Fault::badRequestSignature, "bad_request_signature"},
        {Fault::badRouteSignature, "bad_route_signature"},
        {Fault::staleTimestamp, "stale_timestamp"}};
    return std::span(kNames);
  };
  backend_.addTestHook("POST", "edge/faults", [this, faultList](RequestContext& c) {
    std::string kind = c.body().requireString("kind");
    auto times = c.body().optionalUnsigned("times").value_or(1);
    for (auto [fault, name] : faultList()) {
      if (name == kind) {
        // A missing times means once and 0 means every time. Setting a kind again replaces what
        // was left of it and does not add to it.
        faults_[fault] = times == 0 ? kAlways : times;
        return jsonResponse({{"kind", kind}, {"times", times}}, 201);
      }
    }
    throw ApiError::invalid(
        "kind must be replay_request_id, bad_request_signature, bad_route_signature or "
        "stale_timestamp.");
  });
  backend_.addTestHook("GET", "edge/faults", [this, faultList](RequestContext&) {
    Json out = Json::array();
    for (auto [fault, name] : faultList()) {
      if (auto it = faults_.find(fault); it != faults_.end()) {
        out.push_back({{"kind", name}, {"times", it->second == kAlways ? 0 : it->second}});
      }
    }
    return jsonResponse({{"faults", out}});
  });
  backend_.addTestHook("DELETE", "edge/faults", [this](RequestContext&) {
    faults_.clear();
    return jsonResponse({{"faults", Json::array()}});
  });
  backend_.addTestHook("GET", "edge/messages", [this](RequestContext& c) {
    std::uint64_t after = 0;
    if (auto text = c.request().queryParameter("after")) {
      auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), after);
      // from_chars reports no error for "12x", it just stops after 12, so the end has to be
      // checked as well.
      if (error != std::errc() || end != text->data() + text->size()) {
        throw ApiError::invalid("after must be a sequence number.");
      }
    }
    Json out = Json::array();
    for (const auto& entry : messages_) {
      // Strictly greater, so the message named by after is not repeated. Numbers start at 1, so
      // the default of 0 returns the whole log.
      if (entry["seq"].get<std::uint64_t>() > after) out.push_back(entry);
    }
    return jsonResponse({{"messages", out}});
  });
  backend_.addTestHook("DELETE", "edge/messages", [this](RequestContext&) {
    messages_.clear();
    return jsonResponse({{"messages", Json::array()}});
  });
  backend_.addTestHook("POST", "edge/settings", [this](RequestContext& c) {
    // A body without stream_all changes nothing, so the same call also serves to read the setting.
    if (auto all = c.body().optionalBool("stream_all")) streamAll_ = *all;
    return jsonResponse({{"stream_all", streamAll_}});
  });
  backend_.addTestHook("POST", "devices", [this](RequestContext& c) {
    const auto& body = c.body();
    std::string orgId, userId;
    Json user;
    if (body.has("org_id")) {
      orgId = body.requireString("org_id");
      userId = body.requireString("owner_user_id");
      auto member = backend_.accounts().membership(userId, orgId);
      if (!member) throw ApiError::invalid("owner_user_id is no member of org_id.");
    } else {
      // Without org_id a new user with a workspace is made for the device. Only then does the
      // answer carry user, as the caller does not know that owner yet.
      user = backend_.accounts().createUserForTest(BodyReader(Json::object()), c.now());
      orgId = user["org"]["id"];
      userId = user["user"]["id"];
    }
    Json answer = backend_.devices().createDeviceForTest(orgId, userId, c.now());
    if (!user.is_null()) answer["user"] = user;
    return jsonResponse(answer, 201);
  });
}

}  // namespace corvel::devcloud
