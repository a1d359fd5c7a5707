// Splitting Docker's captured log output into the shared log lines, and the bound that keeps a
// logs answer inside one agent message. The logs and metrics operations themselves are members
// of DockerRuntimeController.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "shared/agent/logs_metrics.h"

namespace tavrin {

/// What the lines of one logs answer may take when encoded: well inside the 1 MiB message,
/// whatever the envelope around them. The two captured streams may hold 1 MiB each.
inline constexpr std::size_t kLogsAnswerBudgetBytes = 768 * 1024;

/// Appends one line per non-empty line of `output` (UTF-8, invalid sequences replaced, URL
/// passwords and bearer tokens redacted): a leading Docker timestamp becomes `timestamp` and
/// the rest the message; a first word that is no timestamp is dropped from a line of two or
/// more words. `sequence` counts the lines already in the list.
void appendLogLines(std::span<const std::uint8_t> output, const std::string& stream,
                    std::vector<corvel::RuntimeLogLine>& lines);

/// Drops the first lines until the rest encode within `budgetBytes` (one line that alone is
/// larger keeps the beginning of its message), then renumbers from 0.
void capLogLines(std::vector<corvel::RuntimeLogLine>& lines, std::size_t budgetBytes);

}  // namespace tavrin
