// The test by which a rollback finds the one deployment summary that is the running result of
// the rollback it just made: every identity present and equal, nothing inferred from names or
// times.
#pragma once

#include "shared/agent/deployment_summary.h"
#include "shared/plan/operations.h"

namespace tavrin::CLIPublicationRestoreContract {

bool isExactActiveRollbackSummary(const corvel::RuntimeDeploymentSummary& summary,
                                  const corvel::RuntimeOperationStatusV1& operation);

}  // namespace tavrin::CLIPublicationRestoreContract
