// Fault injection of the test hooks: rules that make one route answer differently a given
// number of times, so clients' refusal paths can be driven on demand. A rule may delay the
// answer, replace it (a status, an empty or oversized body, given bytes or JSON; the route's
// handler then does not run and nothing changes), or let the handler run and then change its
// answer: a JSON merge patch for wrong echoes, or a replaced body for a lost answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devcloud/api_types.h"
#include "devcloud/request_reader.h"
#include "shared/foundation/json.h"

namespace corvel::devcloud {

struct FaultRule {
  enum class Body { unchanged, empty, oversized, raw, json };

  std::uint64_t id = 0;
  std::optional<std::string> method;
  std::string path;   // a request path, or a route template such as /api/v1/x/{id}
  int remaining = 1;  // 0 means every request from now on
  std::optional<int> status;
  std::int64_t delayMilliseconds = 0;
  Body body = Body::unchanged;
  std::size_t oversizedBytes = 65537;
  std::string rawBody;
  Json jsonBody;
  std::optional<Json> mergePatch;
  bool runHandler = false;
  std::optional<std::string> location;

  /// Whether the route's handler runs (and may change state) before the rule applies.
  bool handlerRuns() const;
  /// The answer when the handler does not run.
  ApiResponse replacement() const;
  /// Applies status, body and merge patch to an answer.
  void applyTo(ApiResponse& response) const;

  Json toJson() const;
  /// Reads a rule from a test-hook body; throws ApiError 422.
  static FaultRule fromBody(const BodyReader& body);
};

class FaultInjector {
 public:
  std::uint64_t add(FaultRule rule);
  /// The first rule matching the request, its count taken; absent when none matches.
  std::optional<FaultRule> take(const ApiRequest& request);
  Json list() const;
  void clear() { rules_.clear(); }

 private:
  std::vector<FaultRule> rules_;
  std::uint64_t nextId_ = 1;
};

}  // namespace corvel::devcloud
