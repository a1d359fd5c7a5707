/*
 * Turns test-hook JSON into fault rules, gives them to matching requests and changes answers by
 * them. fromBody() checks and reads a rule, add() numbers and stores it, and take() hands a
 * request a copy while counting the stored rule down. handlerRuns() then decides whether the
 * answer starts from replacement() or from the route's handler. applyTo() works on an answer that
 * already exists, where rawBody, once set, is sent in place of the JSON body.
 */
#include "devcloud/faults.h"

namespace corvel::devcloud {
namespace {

constexpr std::size_t kMaxOversizedBytes = 64u << 20;

}  // namespace

bool FaultRule::handlerRuns() const {
  if (runHandler || mergePatch) return true;
  // A rule with just a delay or a location still needs the handler's answer; a status or a body
  // kind alone does not.
  return !status && body == Body::unchanged;
}

ApiResponse FaultRule::replacement() const {
  ApiResponse response;
  response.status = status.value_or(200);
  if (response.status >= 400) {
    response.body =
        ApiError(response.status, "injected_fault", "devcloud injected this failure.").body();
  }
  response.location = location;
  return response;
}

void FaultRule::applyTo(ApiResponse& response) const {
  if (status) response.status = *status;
  if (location) response.location = location;
  // The patch comes before the body kinds, so a replaced body wins over it; a null member in the
  // patch removes that key.
  if (mergePatch && !response.rawBody) response.body.merge_patch(*mergePatch);
  switch (body) {
    case Body::unchanged:
      break;
    case Body::empty:
      // An engaged but empty rawBody sends zero bytes; leaving it unset would send the JSON body.
      response.rawBody = std::string();
      break;
    case Body::oversized: {
      // {"padding":"xxx…"} of exactly the asked size.
      std::size_t frame = std::string_view(R"({"padding":""})").size();
      // The frame is 14 bytes, so 65537 asked gives 65523 of filler; a size under 14 still yields
      // the 14-byte frame.
      std::size_t fill = oversizedBytes > frame ? oversizedBytes - frame : 0;
      response.rawBody = R"({"padding":")" + std::string(fill, 'x') + R"("})";
      break;
    }
    case Body::raw:
      response.rawBody = rawBody;
      break;
    case Body::json:
      // A rawBody left in place would hide the JSON set here.
      response.rawBody.reset();
      response.body = jsonBody;
      break;
  }
}

// run_handler shows the outcome of handlerRuns(), not the stored flag: a rule with just a merge
// patch lists true.
Json FaultRule::toJson() const {
  Json out = {{"id", id},
              {"path", path},
              {"times", remaining},
              {"delay_ms", delayMilliseconds},
              {"run_handler", handlerRuns()}};
  if (method) out["method"] = *method;
  if (status) out["status"] = *status;
  if (mergePatch) out["merge"] = *mergePatch;
  if (location) out["location"] = *location;
  switch (body) {
    case Body::unchanged:
      break;
    case Body::empty:
      out["body"] = "empty";
      break;
    case Body::oversized:
      out["body"] = "oversized";
      out["oversized_bytes"] = oversizedBytes;
      break;
    case Body::raw:
      out["raw_body"] = rawBody;
      break;
    case Body::json:
      out["json_body"] = jsonBody;
      break;
  }
  return out;
}

FaultRule FaultRule::fromBody(const BodyReader& body) {
  FaultRule rule;
  rule.method = body.optionalString("method");
  rule.path = body.requireString("path");
  if (rule.path.empty() || rule.path.front() != '/') {
    throw ApiError::invalid("path must start with \"/\".");
  }
  rule.remaining = static_cast<int>(body.optionalUnsigned("times", 1'000'000).value_or(1));
  if (auto status = body.optionalUnsigned("status", 599)) {
    if (*status < 100) throw ApiError::invalid("status must be an HTTP status from 100 to 599.");
    rule.status = static_cast<int>(*status);
  }
  rule.delayMilliseconds =
      static_cast<std::int64_t>(body.optionalUnsigned("delay_ms", 600'000).value_or(0));
  if (auto kind = body.optionalString("body")) {
    if (*kind == "empty") {
      rule.body = Body::empty;
    } else if (*kind == "oversized") {
      rule.body = Body::oversized;
    } else {
      throw ApiError::invalid("body must be \"empty\" or \"oversized\".");
    }
  }
  rule.oversizedBytes =
      body.optionalUnsigned("oversized_bytes", kMaxOversizedBytes).value_or(65537);
  if (auto raw = body.optionalString("raw_body")) {
    rule.body = Body::raw;
    rule.rawBody = *raw;
  }
  // Read last, so json_body overrides raw_body, which overrides body. An explicit null counts as
  // present and is answered as null.
  if (body.raw().contains("json_body")) {
    rule.body = Body::json;
    rule.jsonBody = body.raw()["json_body"];
  }
  if (body.has("merge")) rule.mergePatch = body.requireObject("merge").raw();
  rule.runHandler = body.optionalBool("run_handler").value_or(false);
  rule.location = body.optionalString("location");
  return rule;
}

std::uint64_t FaultInjector::add(FaultRule rule) {
  rule.id = nextId_++;
  rules_.push_back(std::move(rule));
  return rules_.back().id;
}

// Rules are tried in the order added, so an earlier match with remaining 0 hides later ones until
// clear().
std::optional<FaultRule> FaultInjector::take(const ApiRequest& request) {
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->method && *it->method != request.method) continue;
    if (it->path != request.path && it->path != request.routeTemplate) continue;
    // Copied first because erase() destroys the stored rule; with times 2, the second take()
    // brings the count to 0 and removes it.
    FaultRule rule = *it;
    if (it->remaining > 0 && --it->remaining == 0) rules_.erase(it);
    return rule;
  }
  return std::nullopt;
}

Json FaultInjector::list() const {
  Json out = Json::array();
  for (const auto& rule : rules_) out.push_back(rule.toJson());
  return out;
}

}  // namespace corvel::devcloud
