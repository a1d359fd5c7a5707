// What leaves the agent from a one-off task: a result whose output fits one agent message, and
// errors whose texts are redacted and bounded. Task output can be megabytes and may echo a
// secret; neither may reach a client whole. The task operation itself is a method of
// DockerRuntimeController (docker_foundation.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "shared/foundation/error.h"
#include "shared/plan/release_task.h"

namespace tavrin {

/// The JSON bytes the two output streams of a result may take together in a reply, leaving room
/// for the rest of the 1 MiB agent message.
inline constexpr std::size_t kRuntimeTaskReplyOutputBudget = 960 * 1024;
/// The JSON bytes each text of a task error may take.
inline constexpr std::size_t kRuntimeTaskErrorTextBudget = 64 * 1024;

/// The bytes `text` takes as a JSON string's content, counting every control character as a
/// six-byte escape.
std::size_t runtimeTaskJsonTextBytes(std::string_view text);

/// Shortens both output streams, each keeping its end (where a failing task says why), until
/// they fit `budget` together; a stream that fits in half of it is never cut. Sets
/// `outputWasTruncated` when anything was cut.
void boundRuntimeTaskResultForReply(corvel::RuntimeTaskRunResultV1& result,
                                    std::size_t budget = kRuntimeTaskReplyOutputBudget);

/// `error` with every text of its user info redacted with `material` (NAME=value lines) and cut
/// to its first kRuntimeTaskErrorTextBudget JSON bytes; none when that changes nothing, so the
/// error passes on as it is.
std::optional<corvel::DomainError> boundedRuntimeTaskError(const corvel::DomainError& error,
                                                           std::span<const std::uint8_t> material);

}  // namespace tavrin
