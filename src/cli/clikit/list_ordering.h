// The one order of each list the commands send to the agent or write out. Every sort is stable;
// texts compare by their UTF-8 bytes (the order of Unicode scalar values), enumerations by
// their raw strings.
#pragma once

#include <vector>

#include "cli/controlcore/backend_records.h"
#include "shared/agent/cli_intents.h"
#include "shared/agent/logs_metrics.h"
#include "shared/database/database_attachment.h"
#include "shared/plan/secret_reference.h"

namespace tavrin::TavrinCLI {

/// Scope (all build before all runtime), then name.
void sortSecretReferences(std::vector<corvel::RuntimeSecretReferenceV1>& references);
/// Scope, then name.
void sortEnvironmentIntents(std::vector<corvel::RuntimeCLIEnvironmentIntentV1>& intents);
/// Name, then output raw value.
void sortEnvironmentBindings(std::vector<corvel::RuntimeDatabaseEnvironmentBindingV2>& bindings);
/// Identifier.
void sortDatabases(std::vector<CLIDatabaseSummary>& databases);
/// Database identifier, then attachment identifier.
void sortAttachments(std::vector<corvel::RuntimeDatabaseAttachmentV2>& attachments);
/// Timestamped lines first, earliest first; then by sequence.
void sortLogLines(std::vector<corvel::RuntimeLogLine>& lines);

}  // namespace tavrin::TavrinCLI
