// How `billing selection` resolves the apps and databases the user names, by stable identifier
// or by name, against the candidates of the workspace's free-tier selection.
#pragma once

#include <string>
#include <vector>

#include "cli/controlcore/backend_records.h"

namespace tavrin::TavrinCLI {

/// The identifier of the one candidate each selector names, in the order given. Throws
/// app_not_found or app_selector_ambiguous (exit code 4) for the first that fails.
std::vector<std::string> resolveAppSelectors(const CLIFreeTierSelection& selection,
                                             const std::vector<std::string>& selectors);
/// The same for databases: database_not_found, database_selector_ambiguous.
std::vector<std::string> resolveDatabaseSelectors(const CLIFreeTierSelection& selection,
                                                  const std::vector<std::string>& selectors);

}  // namespace tavrin::TavrinCLI
