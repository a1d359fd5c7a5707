// Pieces of the runtime-plan release execution that one-off tasks use: what a plan deployment's
// record says about its plan, its transparent egress and its datastores, as Docker arguments and
// as the mounts the profile check expects, and the checked runs and existence tests of the
// candidate steps. All are pure or run Docker once; none keeps state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/docker/docker_command.h"
#include "agent/docker/docker_deployment_record.h"
#include "agent/docker/docker_ownership.h"
#include "agent/docker/docker_security_profile.h"
#include "agent/records/database_plan_activation_records.h"
#include "shared/plan/plan.h"

namespace tavrin {

/// The plan execution a runtime-plan deployment record belongs to (its idempotency key and
/// release roles are not recorded there and stay empty). candidateDrift (1404) unless the record
/// holds a plan whose hash is the recorded one and every identity of its execution (operation,
/// application, release, runtime instance, generation).
RuntimePlanExecutionContext runtimePlanExecutionContext(const DockerDeploymentRecord& record);

/// The transparent egress endpoint of a "public_https" deployment: the recorded address inside
/// the recorded subnet. None for every other mode, which must record neither. candidateDrift
/// when the recorded values do not fit together.
std::optional<RuntimePlanTransparentEgressEndpoint> runtimePlanTransparentEgressEndpoint(
    const DockerDeploymentRecord& record);

/// Docker arguments of a datastore attachment: for SQLite its group, its volume at /data and the
/// SQLite variables; for PostgreSQL (host "tavrin-db") its group, the credential volume read-only
/// at /run/tavrin-credentials and the PG variables; nothing for none. candidateDrift for an unsafe
/// name or another host.
std::vector<std::string> runtimePlanDatastoreArguments(
    const RuntimePlanDatastoreAttachment& attachment);

/// The group 20000 and one volume mount per database folder under /data/tavrin-databases/;
/// nothing for an empty list. candidateDrift for an unsafe volume or a path outside the folder.
std::vector<std::string> runtimePlanSQLiteArgumentsV2(
    const std::vector<RuntimeDatabaseSQLiteMountV2>& mounts);

/// The volume mounts the profile check expects for the same attachment and mounts.
std::vector<ExpectedContainerVolumeMount> runtimePlanDatastoreExpectedMounts(
    const std::optional<RuntimePlanDatastoreAttachment>& attachment);
std::vector<ExpectedContainerVolumeMount> runtimePlanSQLiteExpectedMountsV2(
    const std::vector<RuntimeDatabaseSQLiteMountV2>& mounts);

/// The attachment's supplemental group in decimal; empty without one.
std::set<std::string> runtimePlanDatastoreSupplementalGroups(
    const std::optional<RuntimePlanDatastoreAttachment>& attachment);

/// Runs Docker (1 MiB capture): the result on exit status 0; candidateUnavailable for a non-zero
/// exit or a runner error.
SubprocessResult runRuntimePlanDockerChecked(const DockerCommandRunner& docker,
                                             std::vector<std::string> arguments,
                                             std::chrono::duration<double> timeout);

/// Runs an inspection that prints labels (30 s). True when the object exists and carries every
/// expected label (candidateConflict when it carries other values); false when Docker names it
/// missing; candidateUnavailable for any other failure.
bool runtimePlanObjectExists(const DockerCommandRunner& docker, std::vector<std::string> arguments,
                             const DockerLabels& labels,
                             const std::vector<std::string>& missingMarkers);

/// The "sha256:" digests of the compact JSON objects made of the (key, encoded value) pairs in
/// every order: objects hashed by writers that did not sort their keys.
std::set<std::string> historicalRuntimeTaskObjectHashes(
    std::vector<std::pair<std::string, std::string>> members);

/// The recorded-deployment check's context of a plan deployment: `base` (the controller's, for
/// this engine) with the record's transparent egress endpoint.
RecordedSecurityProfileContext runtimePlanRecordedProfileContext(
    RecordedSecurityProfileContext base);

}  // namespace tavrin
