// The runtime agent as a process: start-up in its fixed order, the main loop on the main thread,
// and the orderly stop on the first SIGTERM.
#pragma once

#include "agent/service/listener_delegate.h"

namespace tavrin {

/// Runs the agent until its first SIGTERM and returns the process's exit status: 0 after an
/// orderly stop, 1 when it cannot serve (another agent serves the names, or the socket
/// directory is not private). Call from main() before any other thread exists: it blocks
/// SIGTERM for every thread it starts and reads it through a signalfd on the calling thread.
/// Every thread it starts is joined before it returns.
/// `binder` serves the operations (empty: the service's own answers only).
int runRuntimeAgentProcess(RuntimeAgentOperationBinder binder = {});

}  // namespace tavrin
