// The request log of the test hooks: every API request as it arrived (method, path, headers,
// raw body) and the status answered, so tests can check that a client sent exactly the keys
// and headers it should. Kept in memory only, never written to disk, and only when devcloud runs
// with --test-hooks: entries hold tokens and secrets exactly as clients sent them.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "devcloud/api_types.h"
#include "shared/foundation/json.h"

namespace corvel::devcloud {

class RequestLog {
 public:
  static constexpr std::size_t kMaxEntries = 2000;
  static constexpr std::size_t kMaxBodyBytes = 1 << 20;

  void record(const ApiRequest& request, int status, std::int64_t receivedAt);
  /// Entries after `afterSequence`, oldest first, filtered by exact path or route template.
  Json entries(std::uint64_t afterSequence, const std::optional<std::string>& path,
               const std::optional<std::string>& method) const;
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    std::uint64_t sequence;
    std::int64_t receivedAt;
    std::string method;
    std::string path;
    std::string query;
    std::string routeTemplate;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool bodyTruncated;
    int status;
  };
  std::deque<Entry> entries_;
  std::uint64_t nextSequence_ = 1;
};

}  // namespace corvel::devcloud
