// The runtime agent: the per-user background process that serves the desktop application and
// the command-line tool until its first SIGTERM.
#include "agent/handlers/handlers.h"
#include "agent/service/agent_process.h"

int main() { return tavrin::runRuntimeAgentProcess(tavrin::handlers::runtimeAgentOperationBinder()); }
