/*
 * Decides whether a deployment's container may start, and carries out the small Docker steps
 * around that decision. runDatastoreStartGates asks the PostgreSQL gate first and the two SQLite
 * writer gates after it; when a SQLite gate refuses, the fence stops the container and stores the
 * record as stopped before the error leaves. The gates compare the deployment record with what the
 * injected hooks answer, and SQLite refusals share one error. The container steps read the state
 * before they act, and stopping reads it again after each command, so the observed state decides
 * the outcome.
 */
#include "agent/docker/docker_start_gates.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "agent/docker/docker_foundation.h"
#include "agent/docker/docker_inspection_queries.h"
#include "agent/docker/docker_running_states.h"
#include "agent/host/identifier_policy.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/unicode.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using corvel::RuntimeAgentErrorCode;
using corvel::RuntimeAgentErrors::nsError;
using AdapterError = DockerRuntimePlanAdapterError;

// The supplementary group a grant must name in the database-aware gate; 20001 or no group is
// refused. The single-datastore gate does not use it, since it compares the whole attachment with
// the recorded one.
constexpr std::uint32_t kSQLiteWriterGroup = 20000;

// The one error for SQLite gate refusals and for a container that still runs after a kill, so a
// caller cannot tell from it which check failed.
AdapterError activationRequired() {
  return AdapterError(AdapterError::Case::datastoreActivationRequired);
}

bool stillRuns(const std::string& state) {
  return countsAsRunning(state, DockerRunningStateVocabulary::containerState);
}

// Runs a command whose outcome the caller does not act on: the next state read decides.
void runIgnoringOutcome(const DockerCommandRunner& docker, std::vector<std::string> arguments,
                        std::chrono::seconds timeout) {
  try {
    (void)docker.run(docker.dockerRequest(std::move(arguments), timeout,
                                          DockerCommandRunner::kDefaultCaptureBytes));
  } catch (const corvel::CorvelError&) {
    // A client that could not run leaves the container as it was; the state read tells.
  }
}

void runChecked(const DockerCommandRunner& docker, std::vector<std::string> arguments,
                std::chrono::seconds timeout) {
  docker.runDockerChecked(std::move(arguments), timeout);
}

// Tells the fence whether the record can hold a SQLite writer, in either record form. A single
// SQLite attachment counts whatever its access, which is wider than the gate's own read-write
// test; in the mount list one writable mount is enough.
bool isSQLiteWriter(const DockerDeploymentRecord& record) {
  const auto& attachment = record.runtimePlanDatastoreAttachment;
  if (attachment && attachment->kind == corvel::RuntimeDataKindV1::sqlite) return true;
  if (!record.runtimePlanSQLiteMountsV2) return false;
  return std::ranges::any_of(*record.runtimePlanSQLiteMountsV2,
                             [](const auto& mount) { return !mount.readOnly; });
}

// An absent value equals nothing, so a missing field is refused just like a differing one.
template <class T>
bool presentEqual(const std::optional<T>& value, const T& expected) {
  return value && *value == expected;
}

}  // namespace

std::int64_t effectiveInternalPort(std::int64_t requestedPort, const DockerImageInspection& image,
                                   DockerBuildCompatibility compatibility) {
  if (compatibility == DockerBuildCompatibility::managed) {
    if (requestedPort != 3000) {
      throw nsError(RuntimeAgentErrorCode::invalidRequest,
                    "Managed JavaScript applications use internal port 3000.");
    }
    return 3000;
  }
  // For a custom build 3000 acts as the default request, so the image may override it. Exposing
  // 8000/tcp and 53/udp gives 8000; exposing 8000/tcp and 9000/tcp is ambiguous and gives 3000.
  if (requestedPort == 3000) {
    // A set of numbers rather than keys: "80/tcp" and "080/tcp" count as one port.
    std::set<std::int64_t> exposed;
    for (const auto& [key, ignored] : image.config.exposedPorts.value_or(
             std::map<std::string, DockerImageInspection::EmptyObject>{})) {
      constexpr std::string_view kSuffix = "/tcp";
      if (!key.ends_with(kSuffix)) continue;
      const std::string_view digits = std::string_view(key).substr(0, key.size() - kSuffix.size());
      // At most five characters are accumulated, so the sum below cannot overflow.
      if (digits.empty() || digits.size() > 5) continue;
      std::int64_t port = 0;
      bool decimal = true;
      for (char character : digits) {
        decimal = decimal && character >= '0' && character <= '9';
        // Characters that are not digits still enter the sum; the decimal flag then discards the
        // result.
        port = port * 10 + (character - '0');
      }
      if (decimal && port >= 1 && port <= 65535) exposed.insert(port);
    }
    return exposed.size() == 1 ? *exposed.begin() : 3000;
  }
  // An explicit port is checked for range only. 8080 stays 8080 even when the image exposes just
  // 8000/tcp.
  if (requestedPort < 1 || requestedPort > 65535) {
    throw nsError(RuntimeAgentErrorCode::invalidRequest, "Choose an app port between 1 and 65535.");
  }
  return requestedPort;
}

std::string objectComponent(std::string_view value) {
  std::string component;
  for (char character : corvel::lowercased(std::string(value))) {
    // Tests bytes after lower-casing, so "My_App.v2!" becomes "myappv2", and the bytes of a
    // non-ASCII letter fall outside both ranges and drop out.
    if ((character >= 'a' && character <= 'z') || (character >= '0' && character <= '9')) {
      component.push_back(character);
      // The limit counts kept characters, so separators use none of the 24.
      if (component.size() == 24) break;
    }
  }
  return component.empty() ? "app" : component;
}

void startContainerIfNeeded(const DockerCommandRunner& docker, const std::string& name) {
  const std::string state = containerState(docker, name);
  if (state == "running") return;
  // Docker refuses to start a paused container, hence the separate unpause. The "--" ends the
  // options, so the name is taken as an argument even if it begins with a dash.
  runChecked(docker, {state == "paused" ? "unpause" : "start", "--", name}, 60s);
}

void startProxyIfNeeded(const DockerCommandRunner& docker, const std::string& name) {
  // Health is consulted only for a proxy that was already running; one started just now has had no
  // time for a check.
  if (containerState(docker, name) != "running") {
    startContainerIfNeeded(docker, name);
    return;
  }
  // Other health values, such as a check still in its starting phase, lead to no restart.
  if (containerHealthState(docker, name) == "unhealthy") {
    runChecked(docker, {"restart", "--time", "10", "--", name}, 20s);
  }
}

void stopAndProveContainer(const DockerCommandRunner& docker, const std::string& name) {
  // Each escalation rests on a fresh state read, because the commands' own failures are swallowed.
  // The client gets 25 s for a 15 s grace period, which leaves Docker time to kill the process
  // itself before the client is cut off.
  if (stillRuns(containerState(docker, name))) {
    runIgnoringOutcome(docker, {"stop", "--time", "15", "--", name}, 25s);
  }
  if (stillRuns(containerState(docker, name))) {
    runIgnoringOutcome(docker, {"kill", "--", name}, 10s);
  }
  if (stillRuns(containerState(docker, name))) throw activationRequired();
}

// --- The gates, on the controller ------------------------------------------------------------

void DockerRuntimeController::authorizeRuntimePlanSQLiteWriterStart(
    const DockerDeploymentRecord& record) {
  // No attachment, another kind or read-only access passes at once: only a read-write SQLite
  // client needs the lease, so these cases work without an authorizer.
  const auto& attachment = record.runtimePlanDatastoreAttachment;
  if (!attachment || attachment->kind != corvel::RuntimeDataKindV1::sqlite ||
      attachment->access != RuntimePlanDatastoreAttachmentAccess::readWrite) {
    return;
  }
  // Both provider fields must be the same instance; "pi-1" beside "pi-2" is refused before the
  // authorizer is asked.
  if (!record.datastoreId || !record.runtimeInstanceId ||
      !presentEqual(record.providerInstanceId, record.providerInstance)) {
    throw activationRequired();
  }
  // Generation 0 and an empty token are treated like missing ones: neither can name a lease.
  if (!record.runtimePlanWriterLeaseGeneration || *record.runtimePlanWriterLeaseGeneration == 0 ||
      !record.runtimePlanWriterLeaseToken || record.runtimePlanWriterLeaseToken->empty()) {
    throw activationRequired();
  }
  const auto& authorizer = hooks_.runtimePlanSQLiteWriterStartAuthorizer;
  if (!authorizer) throw activationRequired();
  RuntimePlanSQLiteWriterAuthorization authorization;
  try {
    authorization =
        authorizer(*record.datastoreId, *record.runtimeInstanceId, *record.providerInstanceId);
  } catch (const std::exception&) {
    throw activationRequired();  // whatever the datastore side said, this start may not proceed
  }
  // The answer must repeat the ids that were asked for and match the recorded lease and attachment
  // in full. A recorded generation 7 against a granted 6 is refused, as is any differing
  // attachment field.
  if (authorization.datastoreId != *record.datastoreId ||
      authorization.runtimeInstanceId != *record.runtimeInstanceId ||
      authorization.providerInstanceId != *record.providerInstanceId ||
      authorization.generation != *record.runtimePlanWriterLeaseGeneration ||
      authorization.leaseToken != *record.runtimePlanWriterLeaseToken ||
      authorization.attachment != *attachment) {
    throw activationRequired();
  }
}

void DockerRuntimeController::authorizeRuntimeDatabasePlanSQLiteWriterStart(
    const DockerDeploymentRecord& record, const SQLiteWriterHandoffExpectation& expectation) {
  std::vector<RuntimeDatabaseSQLiteMountV2> writers;
  for (const auto& mount :
       record.runtimePlanSQLiteMountsV2.value_or(std::vector<RuntimeDatabaseSQLiteMountV2>{})) {
    if (!mount.readOnly) writers.push_back(mount);
  }
  if (writers.empty()) return;
  // Sorting makes the authorizer calls follow the attachment ids, not the order in the record.
  std::ranges::stable_sort(writers, {}, &RuntimeDatabaseSQLiteMountV2::attachmentId);
  std::set<std::string> writerAttachments;
  for (const auto& writer : writers) {
    // Two writable mounts with one attachment id would both match the same handoff, so duplicates
    // are refused before the sets are compared.
    if (!writerAttachments.insert(writer.attachmentId).second) throw activationRequired();
  }
  // Unlike the single-datastore gate, this one takes the generation from the plan, not from the
  // record's writer lease fields.
  if (!record.runtimeInstanceId ||
      !presentEqual(record.providerInstanceId, record.providerInstance) ||
      !record.runtimePlanGeneration || *record.runtimePlanGeneration == 0) {
    throw activationRequired();
  }
  const auto& authorizer = hooks_.runtimePlanSQLiteWriterStartAuthorizer;
  if (!authorizer) throw activationRequired();

  std::map<std::string, RuntimeDatabaseSQLiteWriterHandoffV2> handoffs;
  for (const auto& handoff :
       expectation.handoffs.value_or(std::vector<RuntimeDatabaseSQLiteWriterHandoffV2>{})) {
    // A second handoff for one attachment would leave open which of them counts, so it is refused
    // rather than dropped.
    if (!handoffs.emplace(handoff.attachmentId, handoff).second) throw activationRequired();
  }
  std::set<std::string> handoffAttachments;
  for (const auto& [attachmentId, ignored] : handoffs) handoffAttachments.insert(attachmentId);
  // The includes algorithm needs sorted ranges, which std::set provides. Writers {a} with handoffs
  // {a, z} pass here and fail only when the exact set is required; with no handoffs any writer is
  // refused before the authorizer is called.
  if (!std::ranges::includes(handoffAttachments, writerAttachments)) throw activationRequired();
  if (expectation.requiresExactHandoffSet && handoffAttachments != writerAttachments) {
    throw activationRequired();
  }

  const std::string& runtimeInstanceId = *record.runtimeInstanceId;
  const std::string& providerInstanceId = *record.providerInstanceId;
  const std::uint64_t generation = *record.runtimePlanGeneration;
  for (const auto& writer : writers) {
    // The try covers deriving the path as well as comparing it, so a CorvelError from either
    // leaves as the activation error.
    try {
      if (writer.sqlitePath != runtimeDatabaseSQLiteMountPath(writer.attachmentId)) {
        throw activationRequired();
      }
    } catch (const corvel::CorvelError&) {
      throw activationRequired();
    }
    if (!RuntimeIdentifierPolicy::isSafeIdentifier(writer.volumeName)) throw activationRequired();
    RuntimePlanSQLiteWriterAuthorization authorization;
    try {
      authorization = authorizer(writer.databaseId, runtimeInstanceId, providerInstanceId);
    } catch (const std::exception&) {
      throw activationRequired();
    }
    const auto& attachment = authorization.attachment;
    // The grant must describe exactly this mount's volume, writable, with no network or credential
    // volume. The record's own lease token is not read in this gate: the granted token is checked
    // for form here and against the handoff below.
    if (authorization.datastoreId != writer.databaseId ||
        authorization.runtimeInstanceId != runtimeInstanceId ||
        authorization.providerInstanceId != providerInstanceId ||
        authorization.generation != generation ||
        !RuntimeIdentifierPolicy::isSafeIdentifier(authorization.leaseToken) ||
        attachment.kind != corvel::RuntimeDataKindV1::sqlite ||
        attachment.providerId != writer.volumeName ||
        !presentEqual(attachment.volumeName, writer.volumeName) ||
        attachment.access != RuntimePlanDatastoreAttachmentAccess::readWrite ||
        !presentEqual(attachment.supplementalGroupId, kSQLiteWriterGroup) ||
        attachment.networkName || attachment.credentialVolumeName) {
      throw activationRequired();
    }
    const auto found = handoffs.find(writer.attachmentId);
    if (found == handoffs.end()) continue;
    const auto& handoff = found->second;
    if (handoff.databaseId != writer.databaseId || handoff.volumeName != writer.volumeName ||
        handoff.sqlitePath != writer.sqlitePath) {
      throw activationRequired();
    }
    // The direction selects which half of the handoff must equal the grant. A restoration compares
    // the previous fields, which are optional and refuse when absent; otherwise the candidate
    // fields count.
    const bool matches =
        expectation.restoringPreviousWriter
            ? presentEqual(handoff.previousGeneration, generation) &&
                  presentEqual(handoff.previousLeaseToken, authorization.leaseToken) &&
                  presentEqual(handoff.previousRuntimeInstanceId,
                               authorization.runtimeInstanceId) &&
                  presentEqual(handoff.previousProviderInstanceId, authorization.providerInstanceId)
            : handoff.runtimeGeneration == generation &&
                  handoff.leaseToken == authorization.leaseToken &&
                  handoff.candidateRuntimeInstanceId == authorization.runtimeInstanceId &&
                  handoff.candidateProviderInstanceId == authorization.providerInstanceId;
    if (!matches) throw activationRequired();
  }
}

void DockerRuntimeController::fenceUnauthorizedSQLiteWriter(const DockerDeploymentRecord& record) {
  if (!isSQLiteWriter(record)) return;
  // The stop is proved before anything is stored. If it throws, the stored record stays untouched
  // and does not claim a stopped container.
  tavrin::stopAndProveContainer(docker_, record.containerName);
  DockerDeploymentRecord stopped = record;
  stopped.state = "stopped";
  stopped.updatedAt = recordTimestamp();
  persist(stopped);
}

void DockerRuntimeController::ensureRuntimePlanPostgresDatastoreStart(
    const DockerDeploymentRecord& record) {
  const auto& attachment = record.runtimePlanDatastoreAttachment;
  if (!attachment || attachment->kind != corvel::RuntimeDataKindV1::postgres) return;
  const auto& ensurer = hooks_.runtimePlanPostgresStartEnsurer;
  // A missing id or hook is reported as candidateUnavailable, not as drift: nothing could be
  // compared yet.
  if (!record.runtimeApplicationId || !record.datastoreId || !ensurer) {
    throw AdapterError(AdapterError::Case::candidateUnavailable);
  }
  // Adapter errors from the ensurer keep their case because their handler comes first; other
  // standard exceptions become candidateUnavailable.
  RuntimePlanDatastoreAttachment offered;
  try {
    offered = ensurer(*record.runtimeApplicationId, *record.datastoreId, attachment->providerId,
                      *attachment);
  } catch (const AdapterError&) {
    throw;
  } catch (const std::exception&) {
    throw AdapterError(AdapterError::Case::candidateUnavailable);
  }
  if (offered != *attachment) throw AdapterError(AdapterError::Case::candidateDrift);
}

void DockerRuntimeController::runDatastoreStartGates(
    const DockerDeploymentRecord& record, const SQLiteWriterHandoffExpectation& expectation) {
  // Stands outside the try on purpose of control flow: a PostgreSQL refusal leaves without
  // fencing, and the SQLite gates are then not reached.
  ensureRuntimePlanPostgresDatastoreStart(record);
  try {
    authorizeRuntimePlanSQLiteWriterStart(record);
    authorizeRuntimeDatabasePlanSQLiteWriterStart(record, expectation);
  } catch (const corvel::CorvelError&) {
    fenceUnauthorizedSQLiteWriter(record);  // its own error, when it fails, replaces the gate's
    throw;
  }
}

void DockerRuntimeController::startContainerIfNeeded(const std::string& name) {
  // The namespace qualifier is needed: inside the class the member of the same name hides the free
  // function.
  tavrin::startContainerIfNeeded(docker_, name);
}

void DockerRuntimeController::startProxyIfNeeded(const std::string& name) {
  tavrin::startProxyIfNeeded(docker_, name);
}

void DockerRuntimeController::stopAndProveContainer(const std::string& name) {
  tavrin::stopAndProveContainer(docker_, name);
}

}  // namespace tavrin
