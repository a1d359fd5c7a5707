// Replay of mutations under an idempotency key (a header or a body field): the same key with
// the same request answers the stored 2xx answer again; the same key with another request is
// a 409 "idempotency_conflict". Keys are scoped by (principal, route template).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "devcloud/api_types.h"
#include "devcloud/clock.h"
#include "devcloud/store.h"
#include "shared/foundation/json.h"

namespace corvel::devcloud {

/// SHA-256 of the canonical JSON of `body` without `ignoredKeys` (session tokens rotate
/// between a request and its retry; they are not part of what was asked).
std::string requestFingerprint(const Json& body,
                               std::initializer_list<std::string_view> ignoredKeys);

class IdempotencyStore {
 public:
  struct Stored {
    std::string fingerprint;
    ApiResponse response;
  };

  explicit IdempotencyStore(Store& store) : store_(store) {}

  std::optional<Stored> find(std::string_view scope, std::string_view route, std::string_view key);
  void save(std::string_view scope, std::string_view route, std::string_view key,
            std::string_view fingerprint, const ApiResponse& response, Seconds now);

  /// The stored answer for the same request, a 409 for another request under the key, or
  /// the answer of `produce`, stored when it is a 2xx.
  template <class F>
  ApiResponse run(std::string_view scope, std::string_view route, std::string_view key,
                  std::string_view fingerprint, Seconds now, F&& produce) {
    if (auto stored = find(scope, route, key)) {
      if (stored->fingerprint != fingerprint) throw conflict();
      return stored->response;
    }
    ApiResponse response = produce();
    if (response.status >= 200 && response.status < 300) {
      save(scope, route, key, fingerprint, response, now);
    }
    return response;
  }

  static ApiError conflict();

 private:
  Store& store_;
};

}  // namespace corvel::devcloud
