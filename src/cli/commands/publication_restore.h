// Keeps an application's public route in step with its running release when the tool starts,
// stops or rolls it back: the default route is linked to the release (or an attested link kept),
// and a published app is taken off its route before it stops.
#pragma once

#include <chrono>

#include "cli/deploy/publication.h"
#include "shared/agent/deployment_summary.h"

namespace tavrin {

class RuntimeCLIClient;

namespace TavrinCLI {

/// `start` keeps a matching publication the gateway attests; `rollback` always links anew.
enum class CLIPublicationRestoreIntent { start, rollback };

/// The record's release linked at the app's default route, attested by the gateway; returns the
/// record with that route and public URL.
corvel::RuntimeDeploymentSummary restoreCLIPublication(
    const corvel::RuntimeDeploymentSummary& record, RuntimeCLIClient& client,
    CLIPublicationRestoreIntent intent,
    std::chrono::milliseconds attestationInterval = kAttestationInterval);

/// Takes a published record off its route; nothing for an unpublished one.
void unlinkCLIPublicationIfNeeded(const corvel::RuntimeDeploymentSummary& record,
                                  RuntimeCLIClient& client);

}  // namespace TavrinCLI
}  // namespace tavrin
