/*
 * Keeps the latest requests in a bounded queue and renders a filtered selection of them as a JSON
 * array. Recording numbers each entry and drops the oldest past the limit. Numbers keep rising
 * when entries are dropped or cleared, so a reader can pass the last one it saw and get only newer
 * entries.
 */
#include "devcloud/request_log.h"

#include "devcloud/clock.h"

namespace corvel::devcloud {

void RequestLog::record(const ApiRequest& request, int status, std::int64_t receivedAt) {
  Entry entry{nextSequence_++,       receivedAt,      request.method, request.path, request.query,
              request.routeTemplate, request.headers, request.body,   false,        status};
  // Only the stored copy is cut; the flag tells a cut body from one of exactly 1,048,576 bytes.
  if (entry.body.size() > kMaxBodyBytes) {
    entry.body.resize(kMaxBodyBytes);
    entry.bodyTruncated = true;
  }
  entries_.push_back(std::move(entry));
  while (entries_.size() > kMaxEntries) entries_.pop_front();
}

Json RequestLog::entries(std::uint64_t afterSequence, const std::optional<std::string>& path,
                         const std::optional<std::string>& method) const {
  Json out = Json::array();
  for (const auto& entry : entries_) {
    if (entry.sequence <= afterSequence) continue;
    if (path && entry.path != *path && entry.routeTemplate != *path) continue;
    if (method && entry.method != *method) continue;
    Json headers = Json::object();
    for (const auto& [name, value] : entry.headers) {
      // Headers sent twice under one name share one JSON key, so "a" and then "b" read as "a, b".
      auto it = headers.find(name);
      if (it == headers.end()) {
        headers[name] = value;
      } else {
        *it = it->get<std::string>() + ", " + value;
      }
    }
    Json item = {{"sequence", entry.sequence},
                 {"received_at", isoDate(entry.receivedAt)},
                 {"method", entry.method},
                 {"path", entry.path},
                 {"query", entry.query},
                 {"route", entry.routeTemplate},
                 {"headers", std::move(headers)},
                 {"body", entry.body},
                 {"body_truncated", entry.bodyTruncated},
                 {"status", entry.status}};
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace corvel::devcloud
