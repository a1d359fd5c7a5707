// What a database-aware plan adds to a candidate's start: its database plan hash, the names of
// its database bindings, the private names of its databases and their SQLite mounts, and the
// labels its image was prepared under.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/docker/docker_deployment_record.h"
#include "agent/docker/docker_ownership.h"
#include "agent/records/database_plan_activation_records.h"

namespace tavrin {

class DockerRuntimeController;

struct RuntimeDatabasePlanCandidateStartV2 {
  std::string databasePlanHash;           // "sha256:" form
  std::vector<std::string> bindingNames;  // ascending, distinct
  std::vector<RuntimeDatabasePrivateDNSRecordV2> privateDNS;
  std::vector<RuntimeDatabaseSQLiteMountV2> sqliteMounts;
  /// The labels of the execution that prepared the image; absent: the candidate's own.
  std::optional<DockerLabels> imageOwner = std::nullopt;
};

/// The candidate's objects that the context's operation made, found by name and proved by the
/// release labels; candidateConflict for one that carries other labels (nothing is removed
/// then). The artifact image stays.
void removeRuntimePlanCandidateObjects(DockerRuntimeController& controller,
                                       const RuntimePlanExecutionContext& context);

}  // namespace tavrin
