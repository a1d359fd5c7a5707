// `tavrin delete APP --yes`: the application removed at the backend (its databases kept), its
// routes deleted, its local runtime application retired and verified gone. Every step accepts
// what an interrupted earlier run already did, so the same command can be run again.
#pragma once

#include <string>
#include <vector>

#include "shared/agent/deployment_summary.h"
#include "shared/foundation/json.h"

namespace tavrin {

class RuntimeCLIClient;

namespace TavrinCLI {

/// `arguments` are the app command's words ("delete", the selector, options); `item` is the
/// resolved record among the deletion candidates.
corvel::Json deleteApplication(const std::vector<std::string>& arguments,
                               const corvel::RuntimeDeploymentSummary& item,
                               RuntimeCLIClient& client);

}  // namespace TavrinCLI
}  // namespace tavrin
