// The billing commands (status, invoices, open, selection) and the guard that keeps `start`
// and `rollback` from running an app the free-tier selection suspends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/controlcore/backend_records.h"
#include "shared/agent/deployment_summary.h"
#include "shared/foundation/json.h"

namespace tavrin {

class RuntimeCLIClient;

namespace TavrinCLI {

using corvel::Json;

/// Where the default browser is started from: the desktop's opener, one https address as its
/// only argument.
inline const std::filesystem::path kBrowserOpener = "/usr/bin/xdg-open";

/// Throws billing_suspended (exit 5) when the selection lists the app first as suspended.
void assertAppNotBillingSuspended(const corvel::RuntimeDeploymentSummary& record,
                                  const CLIFreeTierSelection& selection);
/// The same after reading the selection; no call at all for a record without a backend app.
void assertAppNotBillingSuspended(const corvel::RuntimeDeploymentSummary& record,
                                  RuntimeCLIClient& client);

Json billingSummaryDictionary(const CLIBillingSummary& summary);
Json freeTierSelectionDictionary(const CLIFreeTierSelection& selection);

/// Starts `opener` with `address` and waits; refuses addresses that are not https with a host
/// and no user or password before anything starts. Throws CLIError with `code`.
void openInDefaultBrowser(const std::string& address, const std::string& code,
                          const std::string& message,
                          const std::filesystem::path& opener = kBrowserOpener);

/// `tavrin billing …`: the words after "billing".
Json billingCommand(const std::vector<std::string>& words, RuntimeCLIClient& client,
                    const std::filesystem::path& opener = kBrowserOpener);

}  // namespace TavrinCLI
}  // namespace tavrin
