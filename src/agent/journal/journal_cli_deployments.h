// What became of the earlier command-line deployments of one application, answered from the
// journal alone: the readers behind the resume and published-secret records
// (cli_deployment_records.h).
#pragma once

#include <map>
#include <string>

#include "agent/records/cli_deployment_records.h"
#include "agent/records/journal_records.h"
#include "shared/agent/plan_deployment.h"
#include "shared/database/plan_v2.h"
#include "shared/plan/plan.h"

namespace tavrin {

class RuntimeJournalDatabase;
struct RuntimeDatabasePlanActivationRecordV2;

/// Whether a publication of the release is desired and applied "linked".
[[nodiscard]] bool hasAppliedPublication(RuntimeJournalDatabase& database,
                                         const std::string& runtimeApplicationId,
                                         const std::string& releaseId);

/// The result a finished, published plan deployment reports, rebuilt from the journal. Evidence
/// that is missing is corruptDatabase; the identities' own validation error passes through.
corvel::RuntimeDeployPlanV1Result cliPublishedDeploymentResultV1(
    RuntimeJournalDatabase& database, const RuntimeDeploymentExecutionRecord& execution);

/// The result a finished, published database-aware deployment reports, rebuilt from its
/// activation record. Missing evidence is corruptDatabase; the result's own validation passes
/// through.
corvel::RuntimeDeployPlanV2Result cliPublishedDeploymentResultV2(
    const RuntimeDatabasePlanActivationRecordV2& activation);

/// Database id to display name for the plan's attachments, each checked against the journal's
/// attachment and database rows.
std::map<std::string, std::string> cliDatabaseDisplayNames(RuntimeJournalDatabase& database,
                                                           const corvel::RuntimePlanV2& plan);

}  // namespace tavrin
