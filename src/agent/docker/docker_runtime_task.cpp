/*
 * Runs a one-off command in its own container for a deployed application and returns its redacted,
 * size-bounded output. runTask checks the deployment, claims the task's token in memory and then
 * works from a record on disk. The start, a timeout request and the result are each saved before
 * the step that relies on them, so a later call with the same key resumes or repeats the answer
 * instead of running the command again. restartReleaseTaskCandidateIfNeeded brings a candidate's
 * own container back to running. The set of claimed tokens is shared between calls and is touched
 * only under actor_.
 */
#include "agent/docker/docker_runtime_task.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>

#include "agent/docker/docker_diagnostics.h"
#include "agent/docker/docker_foundation.h"
#include "agent/docker/docker_inspection_queries.h"
#include "agent/docker/docker_ownership.h"
#include "agent/docker/docker_release_support.h"
#include "agent/docker/docker_running_states.h"
#include "agent/docker/docker_runtime_paths.h"
#include "agent/docker/docker_task_internal.h"
#include "agent/docker/docker_task_records.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/json.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using AdapterError = DockerRuntimePlanAdapterError;
using Clock = std::chrono::system_clock;
using corvel::RuntimeAgentErrorCode;
using corvel::RuntimeTaskRunRequestV1;
using corvel::RuntimeTaskRunResultV1;
namespace Labels = DockerOwnershipLabels;

// The end of a task is noticed up to this much late, plus the time the state query takes.
constexpr auto kPollInterval = 250ms;

// Being noreturn, it can guard an optional: code after `if (!record.releaseId) drift();` may
// dereference it.
[[noreturn]] void drift() { throw AdapterError(AdapterError::Case::candidateDrift); }

bool isRunning(std::string_view state) {
  return countsAsRunning(state, DockerRunningStateVocabulary::containerState);
}

// Another call of this controller works on the same task (the same idempotency key).
corvel::DomainError taskInProgress() {
  return corvel::RuntimeAgentErrors::nsError(
      RuntimeAgentErrorCode::invalidState,
      "Another runtime operation is already active for this application.", std::nullopt,
      "Wait for the current operation to finish, then retry.");
}

// Runs `release` when the claim goes out of scope.
class TaskClaim {
 public:
  // `release` runs in a destructor, so it must not throw: that would end the process. Copying is
  // deleted because a copy would release the claim twice.
  explicit TaskClaim(std::function<void()> release) : release_(std::move(release)) {}
  TaskClaim(const TaskClaim&) = delete;
  TaskClaim& operator=(const TaskClaim&) = delete;
  ~TaskClaim() { release_(); }

 private:
  std::function<void()> release_;
};

// One answer for each failed condition of the eligibility check, including a deployment that
// belongs to another application.
corvel::DomainError notEligible(const RuntimeTaskRunRequestV1& request) {
  return corvel::RuntimeAgentErrors::nsError(
      RuntimeAgentErrorCode::invalidState, "Start this app before running a task.", std::nullopt,
      "Run tavrin app start " + request.runtimeApplicationId + ", then retry.");
}

corvel::DomainError invalidExitStatus() {
  return corvel::RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidState,
                                             "Docker returned an invalid task exit status.");
}

// Sleeps one poll interval; a stop request ends the task's call, not the task.
void pauseUnlessStopped(std::stop_token stop) {
  // Mutex and condition are local and nobody notifies them; the wait ends through the interval or
  // the stop token.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate is always false, so wait_for returns false on a stop as well as on a timeout.
  // stop_requested() is what tells the two apart.
  if (wake.wait_for(lock, stop, kPollInterval, [] { return false; }) || stop.stop_requested()) {
    throw corvel::RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidState,
                                              "Tavrin stopped waiting for the task container.");
  }
}

// Control characters count as six bytes even where a shorter escape such as \n exists, so the sum
// is an upper bound. The three characters a, line feed and quote cost 1 + 6 + 2 = 9.
std::size_t jsonByteCost(unsigned char byte) {
  if (byte == '"' || byte == '\\') return 2;
  return byte < 0x20 ? 6 : 1;
}

// UTF-8 continuation bytes have the form 10xxxxxx. In é (C3 A9) the second byte matches and the
// first does not.
bool isContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The longest end of `text` whose JSON form fits `budget`, starting at a character boundary.
void keepEnd(std::string& text, std::size_t budget) {
  // Walks back from the end while the bytes still fit. With "ab\ncd" and a budget of 8, d and c
  // cost 2 and the line feed 6; b would make 9, so "\ncd" stays.
  std::size_t used = 0;
  std::size_t start = text.size();
  while (start > 0) {
    const std::size_t cost = jsonByteCost(static_cast<unsigned char>(text[start - 1]));
    if (used + cost > budget) break;
    used += cost;
    --start;
  }
  while (start < text.size() && isContinuationByte(text[start])) ++start;
  // The loop above may have stopped inside a character. Skipping its leftover bytes only shortens
  // the text, so the budget still holds; a budget of 0 leaves an empty string.
  text.erase(0, start);
}

// The longest beginning of `text` whose JSON form fits `budget`, ending at a character boundary.
void keepBeginning(std::string& text, std::size_t budget) {
  // Walks forward, then steps back off a split character. For "aé" and a budget of 2, a and C3
  // fit, but the next byte is a continuation byte, so the end moves back before C3 and "a" stays.
  std::size_t used = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t cost = jsonByteCost(static_cast<unsigned char>(text[end]));
    if (used + cost > budget) break;
    used += cost;
    ++end;
  }
  while (end > 0 && end < text.size() && isContinuationByte(text[end])) --end;
  text.resize(end);
}

}  // namespace

std::size_t runtimeTaskJsonTextBytes(std::string_view text) {
  std::size_t bytes = 0;
  for (char character : text) bytes += jsonByteCost(static_cast<unsigned char>(character));
  return bytes;
}

void boundRuntimeTaskResultForReply(RuntimeTaskRunResultV1& result, std::size_t budget) {
  const std::size_t out = runtimeTaskJsonTextBytes(result.standardOutput);
  const std::size_t err = runtimeTaskJsonTextBytes(result.standardError);
  // Nothing is cut here, and a truncation flag set earlier, when Docker's output was captured,
  // stays as it was.
  if (out + err <= budget) return;
  // A short stream gives its unused share to the other. With a budget of 100, streams of 30 and
  // 200 become 30 and at most 70; two streams of 200 become at most 50 each.
  const std::size_t half = budget / 2;
  if (out <= half) {
    keepEnd(result.standardError, budget - out);
  } else if (err <= half) {
    keepEnd(result.standardOutput, budget - err);
  } else {
    keepEnd(result.standardOutput, half);
    keepEnd(result.standardError, half);
  }
  result.outputWasTruncated = true;
}

std::optional<corvel::DomainError> boundedRuntimeTaskError(const corvel::DomainError& error,
                                                           std::span<const std::uint8_t> material) {
  // Works on a copy, since the error itself is const and may have to pass on unchanged.
  corvel::UserInfo userInfo = error.userInfo();
  bool changed = false;
  for (auto& [key, value] : userInfo) {
    auto* text = std::get_if<std::string>(&value);
    if (text == nullptr) continue;
    // Redaction comes before the cut. Cut first, a secret could be split at the limit and its
    // remaining part would no longer match. Empty material means no secrets were loaded yet, so
    // only the length is bounded.
    std::string bounded =
        material.empty() ? *text : redactedRuntimeTaskOutput(corvel::asBytes(*text), material);
    if (runtimeTaskJsonTextBytes(bounded) > kRuntimeTaskErrorTextBudget) {
      keepBeginning(bounded, kRuntimeTaskErrorTextBudget);
    }
    if (bounded != *text) {
      *text = std::move(bounded);
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  // Domain and code survive, so callers can still tell errors apart by them.
  return corvel::DomainError(error.domain(), error.code(), std::move(userInfo));
}

RuntimeTaskRunResultV1 DockerRuntimeController::runTask(const RuntimeTaskRunRequestV1& request,
                                                        bool permitsExitedUnpublishedCandidate,
                                                        std::stop_token stop) {
  // Declared outside the try block so that the handler at the end can still redact with it.
  corvel::SecretBytes material;  // the deployment's secret values; wiped on every way out
  try {
    // 1. to 4.: the request and the deployment it names.
    request.validate();
    const DockerDeploymentRecord record = ownedRecord(request.providerInstanceId);
    const std::string applicationState = containerState(docker_, record.containerName);

    // Lets a release task run while the candidate's own container is not up: a record marked
    // "stopped" with an "exited" container qualifies with the flag set, and is refused without it.
    const bool candidateAllowance = permitsExitedUnpublishedCandidate &&
                                    (record.state == "running" || record.state == "stopped") &&
                                    (applicationState == "created" ||
                                     applicationState == "exited" || applicationState == "running");
    // The port is part of the test because the security profile check below dereferences it.
    const bool eligible =
        record.runtimeApplicationId == request.runtimeApplicationId && record.localPort &&
        (record.state == "running" ? (applicationState == "running" || candidateAllowance)
                                   : candidateAllowance);
    if (!eligible) throw notEligible(request);

    // 5. Only an unpublished plan candidate runs a release task; every task proves the
    // deployment is still the agent's and still hardened.
    if (permitsExitedUnpublishedCandidate &&
        (!record.runtimePlanOperationId || !record.runtimeInstanceId || !record.releaseId ||
         record.routeBindingId)) {
      drift();
    }
    verifyRuntimeObjectOwnership(docker_, record, /*allowMissing=*/false);
    tavrin::validateRecordedSecurityProfile(
        docker_, record, *record.localPort,
        runtimePlanRecordedProfileContext(recordedSecurityProfileContext(record)));
    // Held to the end of the try block, so it also covers the whole wait for the task.
    const ApplicationOperationLease lease = acquireApplicationOperation(record.appId);

    // 6. to 8.: the task's durable record, worked on by one call at a time (the token depends
    // on the key alone, which two applications may share).
    if (!record.releaseId) drift();
    const DockerRuntimeTaskIntentV2 intent{.idempotencyKey = request.idempotencyKey,
                                           .runtimeApplicationId = request.runtimeApplicationId,
                                           .releaseId = *record.releaseId,
                                           .arguments = request.arguments,
                                           .timeoutSeconds = request.timeoutSeconds};
    // The container name and the record path both come from this token, which is how a repeated
    // call with the same key finds the earlier container and record.
    const std::string token = runtimeTaskToken(request.idempotencyKey);
    const std::string containerName = runtimeTaskContainerName(token);
    const auto path = runtimeTaskRecordPath(paths_, token);
    {
      // The lock covers the insert alone, not the task. insert() reports false when another call
      // already holds the token.
      std::lock_guard lock(actor_);
      if (!runtimeTasksInProgress_.insert(token).second) throw taskInProgress();
    }
    // Built only after the insert succeeded. Were it built earlier, a refused call would erase the
    // token of the call that is still working.
    const TaskClaim claim([&] {
      std::lock_guard lock(actor_);
      runtimeTasksInProgress_.erase(token);
    });
    prepareOwnerOnlyDirectory(path.parent_path());

    DockerRuntimeTaskRecord task;
    if (auto data = loadRuntimeTaskRecordData(path)) {
      try {
        task = corvel::corvelDecode<DockerRuntimeTaskRecord>(*data);
      } catch (const corvel::JsonDecodeError&) {
        // An unreadable record is an error, not a reason to start afresh: the command may already
        // have run, and a new record would run it again.
        throw invalidRuntimeTaskRecordError();
      }
      // The callback lets the reconciliation discard a container that was created but never
      // started.
      task = reconcileRuntimeTaskRecord(std::move(task), intent, request, path, [&] {
        removeUnstartedRuntimeTaskContainer(containerName, record, request);
      });
      validateRuntimeTaskRecordState(task, token, request.runtimeApplicationId, path);
      // A finished task is answered from its record, without looking at its container. The copy is
      // bounded again, so the reply fits whatever size was stored.
      if (task.result) {
        auto result = *task.result;
        boundRuntimeTaskResultForReply(result);
        return result;
      }
    } else {
      task = preparedRuntimeTaskRecord(intent, request.providerInstanceId);
      // Saved before any container is created, so a container never exists without a record that
      // explains it.
      persistRuntimeTaskRecord(task, path);
    }

    // 9. A started task finishes in the deployment that started it.
    DockerDeploymentRecord deployment = record;
    // The same key now names another deployment. An unstarted task moves to the new one; a started
    // task stays where it began, provided that deployment has the same application and release.
    if (task.executionProviderInstanceId != request.providerInstanceId) {
      if (!task.startedAt) {
        removeUnstartedRuntimeTaskContainer(containerName, record, request);
        task.executionProviderInstanceId = request.providerInstanceId;
        persistRuntimeTaskRecord(task, path);
      } else {
        if (!task.executionProviderInstanceId) throw changedRuntimeTaskIntentError();
        deployment = ownedRecord(*task.executionProviderInstanceId);
        if (deployment.runtimeApplicationId != request.runtimeApplicationId ||
            deployment.releaseId != intent.releaseId) {
          throw changedRuntimeTaskIntentError();
        }
        verifyRuntimeObjectOwnership(docker_, deployment, /*allowMissing=*/false);
      }
    }

    // 10. to 12.: the container, created once.
    const DockerLabels labels = runtimeTaskLabels(deployment, request);
    const auto taskContainer =
        runtimeTaskContainerSpecification(request, deployment, containerName, labels);
    // A container left by an earlier call that ended before the start is removed, so the one used
    // is built from the current specification.
    if (!task.startedAt) removeUnstartedRuntimeTaskContainer(containerName, deployment, request);
    const std::vector<std::string> existence = {"inspect", "--format", "{{json .Config.Labels}}",
                                                containerName};
    if (!runtimePlanObjectExists(docker_, existence, labels,
                                 DockerMissingMarkers::kContainerInspection)) {
      // The task was started but its container is gone, and with it the exit status and output.
      // Creating it again would run the command a second time.
      if (task.startedAt) throw unprovableRuntimeTaskResultError();
      createRuntimeTaskContainer(taskContainer, deployment, containerName);
    }
    // Asked again after creation, so the start below relies on what Docker reports and not on the
    // create command alone.
    if (!runtimePlanObjectExists(docker_, existence, labels,
                                 DockerMissingMarkers::kContainerInspection)) {
      drift();
    }
    // Applies to a container found from an earlier call as well as to a new one.
    validateRuntimeTaskContainer(containerName, taskContainer);

    // 13. No SQLite writer starts without its lease.
    try {
      authorizeRuntimePlanSQLiteWriterStart(deployment);
      authorizeRuntimeDatabasePlanSQLiteWriterStart(deployment);
    } catch (const std::exception&) {
      // Kept in a variable because both clean-up steps must run before anything is thrown.
      // Stopping matters when an earlier call already started this container.
      const std::exception_ptr gateFailure = std::current_exception();
      std::exception_ptr stopFailure;
      std::exception_ptr fenceFailure;
      try {
        stopTimedOutRuntimeTaskContainer(containerName);
      } catch (const std::exception&) {
        stopFailure = std::current_exception();
      }
      try {
        fenceUnauthorizedSQLiteWriter(deployment);
      } catch (const std::exception&) {
        fenceFailure = std::current_exception();
      }
      // The most pressing failure wins: a container that would not stop, then a fence that failed,
      // then the refusal itself.
      std::rethrow_exception(stopFailure ? stopFailure : fenceFailure ? fenceFailure : gateFailure);
    }

    // 14. The start is recorded before the container starts: it never starts twice.
    if (!task.startedAt) {
      // Rounded down to whole seconds, so the deadline may come up to a second early: a start at
      // 12:00:00.9 with 30 seconds allowed ends at 12:00:30.0.
      task.startedAt = std::chrono::floor<std::chrono::seconds>(Clock::now());
      persistRuntimeTaskRecord(task, path);
    }
    // Counted from the recorded start, so calling again does not give the task more time.
    const auto deadline = *task.startedAt + std::chrono::seconds(request.timeoutSeconds);

    // 15. Wait for the end or the deadline.
    bool timedOut = false;
    const auto requestTimeout = [&] {
      // Saved before the stop. If this call ends in between, the next one sees the request and
      // finishes the stop, instead of taking the stopped container's exit status for the task's
      // own.
      task.timeoutRequestedAt = Clock::now();
      persistRuntimeTaskRecord(task, path);
      stopTimedOutRuntimeTaskContainer(containerName);
      timedOut = true;
    };
    if (task.timeoutRequestedAt) {
      stopTimedOutRuntimeTaskContainer(containerName);
      timedOut = true;
    } else if (Clock::now() >= deadline) {
      requestTimeout();
    } else {
      std::string state = containerState(docker_, containerName);
      // Only a container that has never run is started. One that is running or has ended since an
      // earlier call is just waited for or read.
      if (state == "created") {
        (void)docker_.runDockerChecked({"start", containerName}, 60s);
        state = containerState(docker_, containerName);
      }
      while (isRunning(state) && Clock::now() < deadline) {
        // A stop request throws from here while the container runs on. The record keeps its start
        // time, so a later call with the same key takes up the wait.
        pauseUnlessStopped(stop);
        state = containerState(docker_, containerName);
      }
      // Still running means the deadline ended the loop. A task that ended during the last pause
      // keeps its own exit status.
      if (isRunning(state)) requestTimeout();
    }

    // 16. and 17.: the output and what must be cut out of it.
    SubprocessResult logs =
        docker_.run(docker_.dockerRequest({"logs", "--timestamps=false", containerName}, 60s,
                                          DockerCommandRunner::kDefaultCaptureBytes));
    // From here on an error leaving this method is redacted too; before this line the handler has
    // no material and only bounds the length.
    material = runtimeTaskEnvironment(deployment);

    // 18. and 19.
    std::int32_t exitCode = kRuntimeTaskTimedOutExitCode;
    // After a timeout the fixed code stays, because the container's status would only reflect how
    // it was stopped.
    if (!timedOut) {
      const std::string text = dockerOutputText(
          docker_
              .runDockerChecked({"inspect", "--format", "{{.State.ExitCode}}", containerName}, 60s)
              .standardOutput);
      const auto parsed = std::from_chars(text.data(), text.data() + text.size(), exitCode);
      // The number must take up the whole text: "137" is accepted, while "137x" and an empty text
      // are refused.
      if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
        throw invalidExitStatus();
      }
    }
    RuntimeTaskRunResultV1 result{
        .taskId = token,
        .runtimeApplicationId = request.runtimeApplicationId,
        .exitCode = exitCode,
        .standardOutput = redactedRuntimeTaskOutput(logs.standardOutput, material.bytes()),
        .standardError = redactedRuntimeTaskOutput(logs.standardError, material.bytes()),
        .outputWasTruncated = logs.outputTruncated,
        .timedOut = timedOut,
        .durationMilliseconds = 0};
    // The raw capture may hold secrets the task printed, so it is wiped once the redacted copies
    // exist.
    corvel::zeroize(logs.standardOutput);
    corvel::zeroize(logs.standardError);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *task.startedAt);
    // The system clock can be set back during the task; a negative span becomes 0 instead of a
    // huge unsigned number.
    result.durationMilliseconds =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
    boundRuntimeTaskResultForReply(result);
    task.result = result;
    // Must come before the container is removed. The other way round, a failed write would leave a
    // started task with neither a result nor a container to read it from.
    persistRuntimeTaskRecord(task, path);

    // 20. The result stands whatever the clean-up does.
    try {
      (void)docker_.run(docker_.dockerRequest({"rm", "--force", "--volumes", containerName}, 30s,
                                              DockerCommandRunner::kDefaultCaptureBytes));
    } catch (const corvel::CorvelError&) {
      // A container left behind is removed with the deployment; the result is recorded.
    }
    return result;
  } catch (const corvel::DomainError& error) {
    // Throws the shortened copy only when something changed; otherwise the original goes on with
    // its own type.
    if (auto bounded = boundedRuntimeTaskError(error, material.bytes())) throw *bounded;
    throw;
  }
}

void DockerRuntimeController::restartReleaseTaskCandidateIfNeeded(
    const RuntimeTaskRunRequestV1& request) {
  DockerDeploymentRecord record = ownedRecord(request.providerInstanceId);
  // Narrower than the check in runTask: only an unpublished plan candidate passes. The port is
  // dereferenced further down.
  if (record.runtimeApplicationId != request.runtimeApplicationId ||
      (record.state != "running" && record.state != "stopped") || !record.runtimePlanOperationId ||
      !record.runtimeInstanceId || !record.releaseId || record.routeBindingId ||
      !record.localPort) {
    drift();
  }
  verifyRuntimeObjectOwnership(docker_, record, /*allowMissing=*/false);
  tavrin::validateRecordedSecurityProfile(
      docker_, record, *record.localPort,
      runtimePlanRecordedProfileContext(recordedSecurityProfileContext(record)));
  const ApplicationOperationLease lease = acquireApplicationOperation(record.appId);

  try {
    authorizeRuntimePlanSQLiteWriterStart(record);
    authorizeRuntimeDatabasePlanSQLiteWriterStart(record);
  } catch (const std::exception&) {
    // There is no task container to stop here, so fencing the deployment is the only step before
    // the refusal is passed on.
    const std::exception_ptr gateFailure = std::current_exception();
    fenceUnauthorizedSQLiteWriter(record);  // its own failure, when it fails, is the one thrown
    std::rethrow_exception(gateFailure);
  }

  // Created and exited containers are started and a running one is left alone. Any other state,
  // such as paused, counts as drift.
  const std::string state = containerState(docker_, record.containerName);
  if (state == "created" || state == "exited") {
    startContainerIfNeeded(record.containerName);
    // Read again because a process can exit straight after a start that Docker reported as
    // successful.
    if (containerState(docker_, record.containerName) != "running") {
      throw AdapterError(AdapterError::Case::candidateUnavailable);
    }
  } else if (state != "running") {
    drift();
  }
  // Written only once the container has been seen running, and skipped when the record already
  // says so.
  if (record.state != "running") {
    record.state = "running";
    record.updatedAt = recordTimestamp();
    persist(record);
  }
}

void DockerRuntimeController::stopTimedOutRuntimeTaskContainer(const std::string& containerName) {
  // Neither a thrown error nor a failing status counts here: the container may end by itself
  // between the state read and the command.
  const auto runQuietly = [&](std::vector<std::string> arguments) {
    try {
      (void)docker_.run(docker_.dockerRequest(std::move(arguments), 10s,
                                              DockerCommandRunner::kDefaultCaptureBytes));
    } catch (const corvel::CorvelError&) {
      // The state read that follows decides.
    }
  };
  // Stops in two steps, reading the state before each: a stop with one second of grace, then a
  // kill if that was not enough. For a container that has already ended nothing is sent, so a
  // repeated call does no harm.
  if (isRunning(containerState(docker_, containerName))) {
    runQuietly({"stop", "--time", "1", containerName});
  }
  if (isRunning(containerState(docker_, containerName))) runQuietly({"kill", containerName});
  // This last read alone decides the outcome. Callers may take a normal return to mean that the
  // container no longer runs.
  if (isRunning(containerState(docker_, containerName))) {
    throw AdapterError(AdapterError::Case::candidateUnavailable);
  }
}

void DockerRuntimeController::removeUnstartedRuntimeTaskContainer(
    const std::string& containerName, const DockerDeploymentRecord& record,
    const RuntimeTaskRunRequestV1& request) {
  // Both fields are dereferenced for the labels below.
  if (!record.workspaceId || !record.releaseId) drift();
  // The full set of labels ties the container to this application, release and key, so a matching
  // name alone is not enough to have it removed.
  const DockerLabels expected = {
      {std::string(Labels::kOwner), std::string(Labels::kOwnerValue)},
      {std::string(Labels::kWorkspaceId), *record.workspaceId},
      {std::string(Labels::kAppId), request.runtimeApplicationId},
      {std::string(Labels::kVersionId), *record.releaseId},
      {std::string(Labels::kReleaseId), *record.releaseId},
      {std::string(Labels::kOperationId), request.idempotencyKey},
      {std::string(Labels::kPurpose), std::string(Labels::kTaskPurpose)},
  };
  if (!runtimePlanObjectExists(docker_,
                               {"inspect", "--format", "{{json .Config.Labels}}", containerName},
                               expected, DockerMissingMarkers::kContainerInspection)) {
    // No such container means there is nothing to remove, which is the usual case for a new task.
    return;
  }
  // Any state but "created" means the command may have run. Removing that container would destroy
  // the only trace of it, so the call fails instead.
  if (containerState(docker_, containerName) != "created") throw changedRuntimeTaskIntentError();
  (void)docker_.runDockerChecked({"rm", "--force", "--volumes", containerName}, 30s);
}

}  // namespace tavrin
