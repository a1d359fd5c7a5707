// The recent log lines and one resource sample of an owned deployment's application container.
// Neither takes the application's slot. A logs answer is cut to what one agent message carries.
#include "agent/docker/docker_logs.h"

#include <chrono>

#include "agent/docker/docker_diagnostics.h"
#include "agent/docker/docker_foundation.h"
#include "agent/docker/docker_metrics.h"
#include "agent/docker/docker_ownership.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/iso8601.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using corvel::RuntimeAgentErrorCode;
using corvel::RuntimeAgentErrors::nsError;

// "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string timestampWithMilliseconds(corvel::Timestamp value) {
  // Floor rounds toward the past, also for times before 1970, so the remainder stays within 0 to
  // 999 ms and is never negative. A value 5.042 s after the epoch splits into 5 s and 42 ms.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(value);
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(value - seconds).count();
  std::string text = corvel::CorvelISO8601::format(seconds);  // ends in "Z"
  std::string fraction = std::to_string(milliseconds);
  // The remainder has one to three digits, so the subtraction cannot wrap, and 42 becomes "042".
  // Without the zeros it would read as 420 ms.
  fraction.insert(0, 3 - fraction.size(), '0');
  // The fraction goes in front of the closing "Z": "00:00:05Z" becomes "00:00:05.042Z".
  text.insert(text.size() - 1, "." + fraction);
  return text;
}

// The size of one line in the encoded answer, with its separating comma.
std::size_t encodedSize(const corvel::RuntimeLogLine& line) {
  return corvel::Json(line).dump().size() + 1;
}

// Cuts `text` to at most `bytes` bytes without splitting a UTF-8 sequence.
void cutUtf8(std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return;
  // Steps back while the first byte to be cut is a continuation byte (10xxxxxx), so the cut falls
  // before a whole character. "aé" is three bytes; cut to 2, index 2 is a continuation byte, end
  // moves to 1 and "a" remains. Index `end` is valid because the text is longer than `bytes`.
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

}  // namespace

void appendLogLines(std::span<const std::uint8_t> output, const std::string& stream,
                    std::vector<corvel::RuntimeLogLine>& lines) {
  // Credentials an application prints (URL passwords, bearer tokens) never leave the agent.
  const std::string text = safeDiagnosticOutput(output, output.size(), {});
  std::size_t start = 0;
  // With "<=" the loop still runs when start equals the size, as after a final newline; that round
  // finds an empty line, skips it and moves start past the size, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;

    // At most two pieces at the first run of spaces; empty pieces are dropped.
    std::vector<std::string_view> pieces;
    std::string_view rest = line;
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // A line of nothing but spaces yields no piece; it gets no timestamp and is kept whole as the
    // message.
    if (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      pieces.push_back(rest.substr(0, space));
      if (space != std::string_view::npos) {
        std::string_view second = rest.substr(space);
        while (!second.empty() && second.front() == ' ') second.remove_prefix(1);
        if (!second.empty()) pieces.push_back(second);
      }
    }
    corvel::RuntimeLogLine entry;
    entry.sequence = static_cast<std::int64_t>(lines.size());
    entry.stream = stream;
    if (!pieces.empty()) entry.timestamp = corvel::CorvelISO8601::parse(pieces.front());
    // Two pieces mean that the first word is taken off: "2024-05-01T10:00:00Z  hello  world"
    // leaves "hello  world", with the inner spaces intact. A line of one word keeps its full text,
    // even if that word was also read as a timestamp.
    entry.message = std::string(pieces.size() == 2 ? pieces[1] : line);
    lines.push_back(std::move(entry));
  }
}

// Works on encoded sizes, because JSON escapes can make a message much longer than its raw bytes.
// Lines go from the front of the list, so in a logs answer the stdout lines are given up before
// the stderr lines that follow them.
void capLogLines(std::vector<corvel::RuntimeLogLine>& lines, std::size_t budgetBytes) {
  std::size_t total = 0;
  for (const auto& line : lines) total += encodedSize(line);
  std::size_t dropped = 0;
  // The last line is never dropped here; it is shortened below. An empty list has a total of 0, so
  // the subtraction is not reached.
  while (total > budgetBytes && lines.size() - dropped > 1) {
    total -= encodedSize(lines[dropped]);
    ++dropped;
  }
  // One erase after the count is settled moves the remaining lines once, not once per dropped
  // line.
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(dropped));
  if (!lines.empty() && total > budgetBytes) {
    // One line alone is too long: keep its beginning.
    auto& line = lines.front();
    const std::size_t overhead = encodedSize(line) - line.message.size();
    cutUtf8(line.message, budgetBytes > overhead ? (budgetBytes - overhead) / 6 : 0);
  }
  // Dropping lines leaves the numbers starting above 0, so they are assigned again from the front.
  for (std::size_t index = 0; index < lines.size(); ++index) {
    lines[index].sequence = static_cast<std::int64_t>(index);
  }
}

corvel::RuntimeLogsResult DockerRuntimeController::logs(const corvel::RuntimeLogsRequest& request) {
  const DockerDeploymentRecord record = ownedRecord(request.providerInstance);
  // Ownership is settled before the request's other values are looked at and before any log is
  // read; a missing container is an error here, not an empty answer.
  verifyRuntimeObjectOwnership(docker_, record, /*allowMissing=*/false);
  if (request.tail < corvel::RuntimeLogsRequest::minimumTail ||
      request.tail > corvel::RuntimeLogsRequest::maximumTail) {
    throw nsError(RuntimeAgentErrorCode::invalidRequest, "Invalid log tail size.");
  }
  std::vector<std::string> arguments = {"logs", "--timestamps", "--tail",
                                        std::to_string(request.tail)};
  if (request.since) {
    // A start slightly ahead of this machine's clock is accepted, up to maximumSinceAhead.
    if (*request.since >
        std::chrono::system_clock::now() + corvel::RuntimeLogsRequest::maximumSinceAhead) {
      throw nsError(RuntimeAgentErrorCode::invalidRequest,
                    "The log start time cannot be in the future.");
    }
    arguments.push_back("--since");
    // Whole seconds would move the start back by up to 999 ms and bring in lines from before the
    // requested time.
    arguments.push_back(timestampWithMilliseconds(*request.since));
  }
  // Ends the options, so a container name beginning with a dash is still read as a name.
  arguments.push_back("--");
  arguments.push_back(record.containerName);
  const SubprocessResult result = docker_.runDockerChecked(std::move(arguments), 60s);

  corvel::RuntimeLogsResult answer;
  // The two streams are not merged by time: stdout comes first and the stderr numbers continue
  // from it. Both must be in the list before the cap, which applies to their sum.
  appendLogLines(result.standardOutput, "stdout", answer.lines);
  appendLogLines(result.standardError, "stderr", answer.lines);
  capLogLines(answer.lines, kLogsAnswerBudgetBytes);
  return answer;
}

corvel::RuntimeMetricsResult DockerRuntimeController::metrics(
    const corvel::RuntimeAppOperationRequest& request) {
  // Only the record is looked up here; deploymentMetrics itself checks the Docker objects before
  // it measures.
  return deploymentMetrics(docker_, ownedRecord(request.providerInstance));
}

}  // namespace tavrin
