// The start gates as one-off tasks call them. Until the controller's SQLite writer gates are in
// place here, a task of a deployment that writes a SQLite datastore is refused: no writer ever
// starts without its lease.
#include "agent/docker/docker_inspection_queries.h"
#include "agent/docker/docker_runtime_paths.h"
#include "agent/docker/docker_task_internal.h"

namespace tavrin::docker_task_detail {
namespace {

using namespace std::chrono_literals;
using AdapterError = DockerRuntimePlanAdapterError;

// A read-only SQLite attachment counts only when readWriteOnly is false, while a writable mount
// counts either way. So a record with a read-only attachment and no writable mount passes the
// start check but is still fenced.
bool writesSQLiteDatastore(const DockerDeploymentRecord& record, bool readWriteOnly) {
  const auto& attachment = record.runtimePlanDatastoreAttachment;
  if (attachment && attachment->kind == corvel::RuntimeDataKindV1::sqlite &&
      (!readWriteOnly || attachment->access == RuntimePlanDatastoreAttachmentAccess::readWrite)) {
    return true;
  }
  // A record without the mount list is read as an empty one; the loop keeps the temporary vector
  // alive until it ends.
  for (const auto& mount :
       record.runtimePlanSQLiteMountsV2.value_or(std::vector<RuntimeDatabaseSQLiteMountV2>{})) {
    if (!mount.readOnly) return true;
  }
  return false;
}

}  // namespace

void authorizeTaskWriterStart(DockerRuntimeController&, const DockerDeploymentRecord& record) {
  if (writesSQLiteDatastore(record, /*readWriteOnly=*/true)) {
    throw AdapterError(AdapterError::Case::datastoreActivationRequired);
  }
}

void fenceTaskWriter(DockerRuntimeController& controller, const DockerDeploymentRecord& record) {
  if (!writesSQLiteDatastore(record, /*readWriteOnly=*/false)) return;
  controller.perform([&](DockerRuntimeController& actor) {
    const auto& docker = actor.docker();
    const auto runQuietly = [&](std::vector<std::string> arguments, std::chrono::seconds timeout) {
      try {
        (void)docker.run(docker.dockerRequest(std::move(arguments), timeout,
                                              DockerCommandRunner::kDefaultCaptureBytes));
      } catch (const corvel::CorvelError&) {
        // The state read that follows decides.
      }
    };
    if (isRunningLikeState(containerState(docker, record.containerName))) {
      // The command gets 25 s against a 15 s grace period, so the client is not cut off while
      // Docker is still waiting for the container.
      runQuietly({"stop", "--time", "15", record.containerName}, 25s);
    }
    if (isRunningLikeState(containerState(docker, record.containerName))) {
      runQuietly({"kill", record.containerName}, 10s);
    }
    // Throwing here, before the record is touched, keeps a container that survived both commands
    // from being recorded as stopped.
    if (isRunningLikeState(containerState(docker, record.containerName))) {
      throw AdapterError(AdapterError::Case::datastoreActivationRequired);
    }
    auto stopped = record;
    stopped.state = "stopped";
    stopped.updatedAt = std::chrono::system_clock::now();
    DockerDeploymentRecordStore(actor.paths()).persist(stopped);
  });
}

void startTaskCandidateContainer(DockerRuntimeController& controller, const std::string& name) {
  controller.perform([&](DockerRuntimeController& actor) {
    const auto state = containerState(actor.docker(), name);
    // A running container counts as success, so a repeated call does nothing. A paused one needs
    // "unpause", because Docker refuses to start it.
    if (state == "running") return;
    (void)actor.docker().runDockerChecked({state == "paused" ? "unpause" : "start", name}, 60s);
  });
}

}  // namespace tavrin::docker_task_detail
