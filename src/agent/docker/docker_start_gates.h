// What every start of an application container goes through: the datastore gates (a SQLite
// writer runs only while it holds the datastore's current writer lease, a PostgreSQL client only
// while its server offers exactly the recorded attachment), the fence that stops a writer that
// failed them, and the small container steps of every start path. The gates themselves are
// members of DockerRuntimeController (they need its injected authorizer and ensurer); what
// needs only the Docker client is here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/docker/docker_command.h"
#include "agent/docker/docker_inspection.h"
#include "agent/records/database_plan_activation_records.h"
#include "agent/records/datastore_switch_records.h"

namespace tavrin {

/// What the datastore side currently grants as the single writer of one SQLite datastore.
struct RuntimePlanSQLiteWriterAuthorization {
  std::string datastoreId;
  std::string runtimeInstanceId;
  std::string providerInstanceId;
  std::uint64_t generation = 0;
  std::string leaseToken;
  RuntimePlanDatastoreAttachment attachment;

  bool operator==(const RuntimePlanSQLiteWriterAuthorization&) const = default;
};

/// (datastore id, runtime instance id, provider instance id) to the current authorization.
using RuntimePlanSQLiteWriterStartAuthorizer = std::function<RuntimePlanSQLiteWriterAuthorization(
    const std::string& datastoreId, const std::string& runtimeInstanceId,
    const std::string& providerInstanceId)>;

/// (runtime application id, datastore id, provider id, recorded attachment) to the attachment
/// the ready PostgreSQL datastore now offers.
using RuntimePlanPostgresStartEnsurer = std::function<RuntimePlanDatastoreAttachment(
    const std::string& runtimeApplicationId, const std::string& datastoreId,
    const std::string& providerId, const RuntimePlanDatastoreAttachment& recorded)>;

/// The writer handoffs a start of a database-aware release must match. A plain start passes the
/// default: no handoffs, so a release with a SQLite writer mount is refused.
struct SQLiteWriterHandoffExpectation {
  std::optional<std::vector<RuntimeDatabaseSQLiteWriterHandoffV2>> handoffs = std::nullopt;
  /// The handoffs hand the lease back to the previous writer (a restoration).
  bool restoringPreviousWriter = false;
  /// The writer mounts must be exactly the handoffs' attachments (an activation).
  bool requiresExactHandoffSet = false;
};

/// Who decides the image's runtime policy: the agent's managed build or a custom container file.
enum class DockerBuildCompatibility { managed, custom };

/// The port the application listens on. Managed builds use 3000 (else invalidRequest "Managed
/// JavaScript applications use internal port 3000."); a custom build asking for 3000 gets the
/// image's one exposed TCP port when it has exactly one, any other port 1 to 65535 stays (else
/// invalidRequest "Choose an app port between 1 and 65535.").
std::int64_t effectiveInternalPort(std::int64_t requestedPort, const DockerImageInspection& image,
                                   DockerBuildCompatibility compatibility);

/// A Docker name component: lower-cased, only a-z and 0-9 kept, the first 24 of them, "app"
/// when nothing is left.
std::string objectComponent(std::string_view value);

/// "running" needs nothing; "paused" is unpaused, any other state started (60 s each).
void startContainerIfNeeded(const DockerCommandRunner& docker, const std::string& name);

/// Starts a proxy that does not run; restarts (10 s grace, 20 s limit) one whose health check
/// reports "unhealthy".
void startProxyIfNeeded(const DockerCommandRunner& docker, const std::string& name);

/// Stops a container that still runs (15 s grace, 25 s limit), kills it when it survives that
/// (10 s), and proves by inspection that it no longer runs; datastoreActivationRequired when it
/// still does. An inspection error (a missing container among them) is thrown.
void stopAndProveContainer(const DockerCommandRunner& docker, const std::string& name);

}  // namespace tavrin
