/*
 * Decides whether a deployment summary is the running outcome of a given successful rollback
 * operation.
 */
#include "cli/clikit/rollback_check.h"

namespace tavrin::CLIPublicationRestoreContract {

bool isExactActiveRollbackSummary(const corvel::RuntimeDeploymentSummary& summary,
                                  const corvel::RuntimeOperationStatusV1& operation) {
  // The release must be present as well as equal, since two empty optionals compare equal. A
  // generation of zero is refused like an absent one, and the summary must be running with a local
  // URL and both instance ids.
  return corvel::rawValue(operation.kind) == "rollback" &&
         corvel::rawValue(operation.state) == "succeeded" &&
         operation.checkpoint == "rollback_activated" && operation.generation.has_value() &&
         *operation.generation != 0 && operation.releaseId.has_value() &&
         summary.runtimeApplicationId == operation.runtimeApplicationId &&
         summary.releaseId == operation.releaseId && summary.state == "running" &&
         summary.localURL.has_value() && summary.runtimeInstanceId.has_value() &&
         summary.providerInstanceId.has_value();
}

}  // namespace tavrin::CLIPublicationRestoreContract
