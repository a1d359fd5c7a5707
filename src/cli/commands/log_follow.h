// `tavrin logs APP --since … --follow`: the start of the log window, and the follow loop that
// polls the agent once a second and writes each new line once, as one JSON event per line.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/clikit/output.h"
#include "shared/agent/deployment_summary.h"
#include "shared/agent/logs_metrics.h"
#include "shared/foundation/json.h"

namespace tavrin {

class RuntimeCLIClient;

namespace TavrinCLI {

using corvel::Json;
using corvel::Timestamp;

/// The start time `value` names relative to `now` ("15m", "2h", "30s", or an RFC 3339 time
/// at most 5 s ahead); absent for no value. Throws invalid_input.
std::optional<Timestamp> logStartDate(const std::optional<std::string>& value, Timestamp now);
std::optional<Timestamp> logStartDate(const std::optional<std::string>& value);

/// The line's identity across polls: SHA-256 of time text (or "none"), stream and message.
std::string logLineFingerprint(const corvel::RuntimeLogLine& line);

/// What the follow loop remembers between polls, so that no line is written twice.
class LogFollowState {
 public:
  explicit LogFollowState(std::optional<Timestamp> since) : cursor_(since) {}

  /// The start time of the next request.
  const std::optional<Timestamp>& cursor() const { return cursor_; }
  /// The events of one poll's answer, in the order they are written.
  std::vector<Json> take(std::vector<corvel::RuntimeLogLine> lines, const std::string& appId);
  /// After the pause: untimed lines are written in the first poll only.
  void finishPoll() { firstPoll_ = false; }

 private:
  std::optional<Timestamp> cursor_;
  std::set<std::string> cursorSet_;
  std::set<std::string> untimedSet_;
  bool firstPoll_ = true;
};

/// Never returns normally: writes events to `out` until an agent call fails.
[[noreturn]] void followLogs(const corvel::RuntimeDeploymentSummary& item, std::int64_t tail,
                             std::optional<Timestamp> since, RuntimeCLIClient& client,
                             CLIOutputMode outputMode, std::ostream& out);

}  // namespace TavrinCLI
}  // namespace tavrin
