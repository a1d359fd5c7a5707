// Starting a tool with posix_spawn so that it receives exactly the descriptors named for it:
// standard output and error as pipes, standard input from a payload, a streaming writer or
// /dev/null, and each secret payload on a pipe at its fixed number, written while it runs.
// Both paths of the runner start their tools here; they differ in how a signal death is
// reported and in whether the tool can be cancelled by identifier.
#pragma once

#include <chrono>
#include <stop_token>
#include <string_view>

#include "agent/host/subprocess_runner.h"

namespace tavrin {

/// From the SIGTERM of a timeout or stop to the SIGKILL: tools with inherited descriptors.
inline constexpr std::chrono::milliseconds kSubprocessTerminationGrace{200};
/// The same for the plain path, whose tools get longer to end on their own.
inline constexpr std::chrono::milliseconds kPlainSubprocessTerminationGrace{2000};
/// The longest the wait for the tool goes without looking at its deadline.
inline constexpr std::chrono::milliseconds kSubprocessPollInterval{20};
/// How long the pipes are served as usual once the tool has ended. After it, a pipe without
/// writers is still read to its end; of a pipe that a descendant of the tool keeps open only
/// what it already holds is read: the descendant's later output is lost, and it cannot hold
/// the call.
inline constexpr std::chrono::seconds kSubprocessDrainGrace{1};

/// How a tool ended by a signal is reported: the plain path gives the signal's number (9), the
/// descriptor path 128 plus it (137), as a shell does.
enum class SubprocessSignalStatus { signalNumber, shellConvention };

struct SpawnedSubprocessOptions {
  const SubprocessStandardInputWriter* writer = nullptr;  // borrowed for the call; may be null
  const SubprocessOutputConsumer* consumer = nullptr;     // borrowed for the call; may be null
  SubprocessSignalStatus signalStatus = SubprocessSignalStatus::shellConvention;
  /// Registers the tool under the request's cancellationIdentifier while it runs.
  bool cancellable = true;
  /// The plain path names the platform's launch error; the descriptor path its fixed reason.
  bool reportsLaunchErrorAsSystemCall = false;
  std::chrono::milliseconds terminationGrace = kSubprocessTerminationGrace;
};

/// Runs an already validated request (validateSubprocessRequest) and returns once the tool has
/// been reaped and its pipes drained or given up after kSubprocessDrainGrace. Every descriptor
/// it creates is close-on-exec; the tool gets an empty signal mask and default dispositions.
/// Throws the errors that SubprocessRunning lists. Waits for the writer and the consumer to
/// return: a writer blocked on a pipe that a descendant holds open holds the call.
[[nodiscard]] SubprocessResult runSpawnedSubprocess(const SubprocessRequest& request,
                                                    const SpawnedSubprocessOptions& options,
                                                    std::stop_token stop);

/// The descriptor path: runSpawnedSubprocess with the shell convention and cancellation.
[[nodiscard]] SubprocessResult runWithInheritedDescriptors(
    const SubprocessRequest& request, const SubprocessStandardInputWriter* writer,
    const SubprocessOutputConsumer* consumer, std::stop_token stop);

/// Sends SIGINT, through its pidfd, to the tool registered under `cancellationIdentifier`;
/// nothing when none is. A tool that has already been reaped cannot be hit (nor a process that
/// reused its pid).
void cancelRegisteredSubprocess(std::string_view cancellationIdentifier);

}  // namespace tavrin
