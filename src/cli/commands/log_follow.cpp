/*
 * Turns the --since text into a start time and runs the loop that prints new log lines. Each
 * answer from the agent goes to a LogFollowState, which sorts it, drops what was already written
 * and moves its cursor to the newest time seen; that cursor is the start of the next request. An
 * answer may hold lines of the cursor's own time again, so the state also remembers the
 * fingerprints written at that time. finishPoll has to follow the first take, because it ends the
 * phase in which untimed lines are accepted.
 */
#include "cli/commands/log_follow.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ostream>
#include <thread>

#include "cli/clikit/catalogue.h"
#include "cli/clikit/cli_error.h"
#include "cli/controlcore/result_envelope.h"
#include "cli/controlcore/runtime_cli_client.h"
#include "shared/foundation/iso8601.h"

namespace tavrin::TavrinCLI {
namespace {

constexpr double kLongestRelativeSeconds = 31536000.0;  // 365 days

/// The platform's integer reading: an optional sign, then digits only, within 64 bits.
std::optional<std::int64_t> readInteger(std::string_view text) {
  // std::from_chars reads a minus sign but not a plus, so one leading plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits must fill the whole text: "1.5" stops at the point and gives no value, as does a number
  // beyond 64 bits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

/// RFC 3339 proper: a full date-time with "T" and a zone (the shared reader also trims blanks).
std::optional<Timestamp> readRFC3339(std::string_view text) {
  // The shortest accepted form, "2026-12-19T12:00:00Z", has 20 characters; the same text without a
  // zone has 19. The length test also keeps the index 10 in range.
  if (text.size() < 20 || text[10] != 'T') return std::nullopt;
  if (text.front() == ' ' || text.back() == ' ') return std::nullopt;
  return corvel::CorvelISO8601::parse(text);
}

Json timeText(const std::optional<Timestamp>& time) {
  return time ? Json(corvel::CorvelISO8601::format(*time)) : Json(nullptr);
}

/// Seconds are what the event shows; finer differences would make equal texts unequal times.
bool before(const corvel::RuntimeLogLine& a, const corvel::RuntimeLogLine& b) {
  // Timed lines sort before untimed ones, which have no time to compare.
  if (a.timestamp.has_value() != b.timestamp.has_value()) return a.timestamp.has_value();
  if (a.timestamp && *a.timestamp != *b.timestamp) return *a.timestamp < *b.timestamp;
  return a.sequence < b.sequence;
}

}  // namespace

std::optional<Timestamp> logStartDate(const std::optional<std::string>& value, Timestamp now) {
  if (!value) return std::nullopt;
  const std::string& text = *value;
  if (!text.empty()) {
    char unit = text.back();
    if (unit == 's' || unit == 'm' || unit == 'h') {
      // A count that is unreadable or below 1 is not refused here: "0m" falls through to the RFC
      // 3339 reader and gets the format message.
      auto n = readInteger(std::string_view(text).substr(0, text.size() - 1));
      if (n && *n >= 1) {
        // The product is taken in double because a 64-bit count times 3600 could overflow an
        // integer. 8760h gives exactly 31536000 and passes; 8761h gives 31539600 and is refused.
        double seconds = static_cast<double>(*n) * (unit == 's' ? 1.0 : unit == 'm' ? 60.0 : 3600.0);
        if (std::isinf(seconds) || seconds > kLongestRelativeSeconds) {
          throw CLIError::invalidInput("--since must be within the last 365 days.");
        }
        return now - std::chrono::duration_cast<Timestamp::duration>(
                         std::chrono::duration<double>(seconds));
      }
    }
  }
  auto time = readRFC3339(text);
  // The 365-day limit covers relative values only; an RFC 3339 time may lie any distance in the
  // past.
  if (!time || *time > now + std::chrono::seconds(5)) {
    throw CLIError::invalidInput("--since must be RFC 3339 or a relative duration such as 15m.");
  }
  return time;
}

std::optional<Timestamp> logStartDate(const std::optional<std::string>& value) {
  return logStartDate(value, std::chrono::system_clock::now());
}

std::string logLineFingerprint(const corvel::RuntimeLogLine& line) {
  std::string joined =
      line.timestamp ? corvel::CorvelISO8601::format(*line.timestamp) : std::string("none");
  // The NUL separators keep field borders in the digest, so stream "ab" with message "c" differs
  // from "a" with "bc".
  joined.push_back('\0');
  joined += line.stream;
  joined.push_back('\0');
  joined += line.message;
  return digest(joined);
}

std::vector<Json> LogFollowState::take(std::vector<corvel::RuntimeLogLine> lines,
                                       const std::string& appId) {
  std::stable_sort(lines.begin(), lines.end(), before);
  std::vector<Json> events;
  // New fingerprints are collected apart from cursorSet_, which stays unchanged during the loop.
  // Two identical timed lines in one answer are therefore both written.
  std::optional<Timestamp> newest = cursor_;
  std::set<std::string> newestSet;
  for (const auto& line : lines) {
    std::string fingerprint = logLineFingerprint(line);
    if (!line.timestamp) {
      // Unlike timed lines, equal untimed lines are written once even within a single answer,
      // since nothing tells them apart.
      if (!firstPoll_ || !untimedSet_.insert(fingerprint).second) continue;
    } else {
      Timestamp t = *line.timestamp;
      if (cursor_ && t < *cursor_) continue;
      if (cursor_ && t == *cursor_ && cursorSet_.contains(fingerprint)) continue;
      // newest starts at the cursor, so a new line at the cursor's own time takes the second
      // branch and joins newestSet.
      if (!newest || t > *newest) {
        newest = t;
        newestSet = {fingerprint};
      } else if (t == *newest) {
        newestSet.insert(fingerprint);
      }
    }
    events.push_back(Json{{"schema_version", "tavrin.cli.event.v1"},
                          {"event", "log"},
                          {"app_id", appId},
                          {"stream", line.stream},
                          {"timestamp", timeText(line.timestamp)},
                          {"message", line.message}});
  }
  // Once the cursor moves forward, the old fingerprints can go: lines of that earlier time are now
  // dropped by time alone.
  if (newest && (!cursor_ || *cursor_ < *newest)) {
    cursor_ = newest;
    cursorSet_ = std::move(newestSet);
  } else if (newest && cursor_ && *newest == *cursor_) {
    // The cursor stayed where it was, so the sets are merged; replacing the old one would write
    // its lines again in the next poll.
    cursorSet_.insert(newestSet.begin(), newestSet.end());
  }
  return events;
}

void followLogs(const corvel::RuntimeDeploymentSummary& item, std::int64_t tail,
                std::optional<Timestamp> since, RuntimeCLIClient& client,
                CLIOutputMode outputMode, std::ostream& out) {
  if (outputMode != CLIOutputMode::streamJson) {
    throw CLIError("stream_output_required", "Following logs is a streaming operation.",
                   "Retry with --follow --stream-json.", kExitInvalidInput);
  }
  const std::string appId = item.controlPlaneAppId.value_or(item.appId);
  LogFollowState state(since);
  std::int64_t ask = tail;
  std::optional<Timestamp> from = since;
  for (;;) {
    auto answer = client.logs(item.providerInstance, ask, from);
    for (const Json& event : state.take(std::move(answer.lines), appId)) {
      out << TavrinCLIResultV2::serialize(event) << '\n';
      // Flushing after each event lets a reader on a pipe see it at once instead of when the
      // buffer fills.
      out.flush();
    }
    // The second is counted from the end of the writing, so a full round lasts one second plus the
    // time of the request.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    state.finishPoll();
    // The caller's tail limits the first request only; later ones ask for up to 2000 lines from
    // the cursor on.
    ask = 2000;
    from = state.cursor();
  }
}

}  // namespace tavrin::TavrinCLI
