// The one answer to "does it run?". Three vocabularies ask it: Docker's container state
// (`docker inspect` {{.State.Status}}), the state word of a listed deployment summary, and the
// state stored in a deployment record. Each caller names the vocabulary its word comes from.
#pragma once

#include <string_view>

namespace tavrin {

enum class DockerRunningStateVocabulary {
  /// A container's Docker state: "running", "paused" and "restarting" still run; a paused
  /// container holds its processes and files, and a restarting one is about to run again.
  containerState,
  /// A summary's state: "running" (serving) and "restarting" (Docker's own word, passed
  /// through); a summary says "paused" only for a container that serves nothing.
  deploymentSummary,
  /// A record's stored state: only "running" means the agent meant it to run.
  deploymentRecord,
};

/// Pure; callable from any thread.
constexpr bool countsAsRunning(std::string_view state, DockerRunningStateVocabulary vocabulary) {
  switch (vocabulary) {
    case DockerRunningStateVocabulary::containerState:
      return state == "running" || state == "paused" || state == "restarting";
    case DockerRunningStateVocabulary::deploymentSummary:
      return state == "running" || state == "restarting";
    case DockerRunningStateVocabulary::deploymentRecord:
      return state == "running";
  }
  return false;
}

}  // namespace tavrin
