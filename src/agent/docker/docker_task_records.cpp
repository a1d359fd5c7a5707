/*
 * Ties a one-off task to its durable record: it hashes the intent, names the file and container,
 * and reads, migrates, checks and writes the record. The idempotency key gives a token that names
 * both file and container, so a repeated request finds the same record. Stored bytes of an older
 * schema must go through reconcileRuntimeTaskRecord before validateRuntimeTaskRecordState, which
 * accepts schema 3 alone. resumeRuntimeTask then decides from the fields present whether to
 * answer, refuse or let the task start.
 */
#include "agent/docker/docker_task_records.h"

#include <fcntl.h>

#include "agent/docker/docker_release_support.h"
#include "agent/docker/docker_runtime_paths.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/canonical_json.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/system_error.h"

namespace tavrin {
namespace {

using corvel::optionalField;
using corvel::putField;
using corvel::putOptional;
using corvel::requireField;

constexpr std::string_view kTaskRecordRecovery =
    "Preserve the deployment and task record for diagnosis; do not retry or recreate the task.";

// The bound counts bytes, not characters, and is tested first, so an oversized text is refused
// without being scanned.
bool isValidUtf8WithinBound(const std::string& text) {
  return text.size() <= kRuntimeTaskOutputMaximumBytes && corvel::isValidUtf8(text);
}

}  // namespace

// These keys and value encodings go into canonicalRuntimeTaskIntentHash. Renaming a key or adding
// a field changes the hash, and tasks already stored under schema 3 would then be refused as
// changed.
void to_json(corvel::Json& out, const DockerRuntimeTaskIntentV2& value) {
  putField(out, "idempotencyKey", value.idempotencyKey);
  putField(out, "runtimeApplicationId", value.runtimeApplicationId);
  putField(out, "releaseId", value.releaseId);
  putField(out, "arguments", value.arguments);
  putField(out, "timeoutSeconds", value.timeoutSeconds);
}

void from_json(const corvel::Json& in, DockerRuntimeTaskIntentV2& value) {
  value.idempotencyKey = requireField<std::string>(in, "idempotencyKey");
  value.runtimeApplicationId = requireField<std::string>(in, "runtimeApplicationId");
  value.releaseId = requireField<std::string>(in, "releaseId");
  value.arguments = requireField<std::vector<std::string>>(in, "arguments");
  value.timeoutSeconds = requireField<std::uint16_t>(in, "timeoutSeconds");
}

void to_json(corvel::Json& out, const DockerRuntimeTaskRecord& value) {
  out = corvel::Json::object();
  putOptional(out, "schemaVersion", value.schemaVersion);
  putField(out, "requestHash", value.requestHash);
  putOptional(out, "executionProviderInstanceId", value.executionProviderInstanceId);
  putField(out, "containerName", value.containerName);
  putOptional(out, "startedAt", value.startedAt);
  putOptional(out, "timeoutRequestedAt", value.timeoutRequestedAt);
  putOptional(out, "result", value.result);
}

// The version is optional so that records written without one still decode;
// reconcileRuntimeTaskRecord treats them like version 1.
void from_json(const corvel::Json& in, DockerRuntimeTaskRecord& value) {
  value.schemaVersion = optionalField<std::int64_t>(in, "schemaVersion");
  value.requestHash = requireField<std::string>(in, "requestHash");
  value.executionProviderInstanceId = optionalField<std::string>(in, "executionProviderInstanceId");
  value.containerName = requireField<std::string>(in, "containerName");
  value.startedAt = optionalField<corvel::Timestamp>(in, "startedAt");
  value.timeoutRequestedAt = optionalField<corvel::Timestamp>(in, "timeoutRequestedAt");
  value.result = optionalField<corvel::RuntimeTaskRunResultV1>(in, "result");
}

std::string slashEscapedRuntimeTaskJson(const corvel::Json& value) {
  // Outside strings canonical JSON has no "/", so every one found is inside a string.
  const std::string canonical = corvel::canonicalJson(value);
  std::string escaped;
  escaped.reserve(canonical.size());
  for (char character : canonical) {
    // "a/b" becomes "a\/b": the same JSON value but other bytes, and the hash is taken over the
    // bytes.
    if (character == '/') escaped += '\\';
    escaped += character;
  }
  return escaped;
}

std::string canonicalRuntimeTaskIntentHash(const DockerRuntimeTaskIntentV2& intent) {
  return corvel::sha256Digest(slashEscapedRuntimeTaskJson(corvel::encodeJson(intent)));
}

// Each value is encoded once and the helper arranges the five members in 5! = 120 orders. The
// values are strings, a number and an array, so none has a key order of its own to vary.
std::set<std::string> historicalRuntimeTaskIntentHashes(const DockerRuntimeTaskIntentV2& intent) {
  auto encoded = [](const auto& value) {
    return slashEscapedRuntimeTaskJson(corvel::encodeJson(value));
  };
  return historicalRuntimeTaskObjectHashes({
      {"idempotencyKey", encoded(intent.idempotencyKey)},
      {"runtimeApplicationId", encoded(intent.runtimeApplicationId)},
      {"releaseId", encoded(intent.releaseId)},
      {"arguments", encoded(intent.arguments)},
      {"timeoutSeconds", encoded(intent.timeoutSeconds)},
  });
}

// Besides the snake-case keys, this form holds the provider instance where the intent holds the
// release, so a match also confirms the provider.
std::set<std::string> historicalRuntimeTaskRequestHashes(
    const corvel::RuntimeTaskRunRequestV1& request) {
  auto encoded = [](const auto& value) {
    return slashEscapedRuntimeTaskJson(corvel::encodeJson(value));
  };
  return historicalRuntimeTaskObjectHashes({
      {"idempotency_key", encoded(request.idempotencyKey)},
      {"runtime_application_id", encoded(request.runtimeApplicationId)},
      {"provider_instance_id", encoded(request.providerInstanceId)},
      {"arguments", encoded(request.arguments)},
      {"timeout_seconds", encoded(request.timeoutSeconds)},
  });
}

DockerRuntimeTaskRecord reconcileRuntimeTaskRecord(
    DockerRuntimeTaskRecord stored, const DockerRuntimeTaskIntentV2& intent,
    const corvel::RuntimeTaskRunRequestV1& request, const std::filesystem::path& path,
    const std::function<void()>& removeUnstartedContainer) {
  // Checked before the version, so no record naming another container is migrated, replaced or
  // used to remove a container.
  if (stored.containerName != runtimeTaskContainerName(runtimeTaskToken(intent.idempotencyKey))) {
    throw changedRuntimeTaskIntentError();
  }
  const std::string canonical = canonicalRuntimeTaskIntentHash(intent);
  const auto version = stored.schemaVersion;
  // An absent version equals neither 3 nor 2, so such a record falls through to the branches for
  // the first schema.
  if (version == DockerRuntimeTaskRecord::kSchemaVersion) {
    if (stored.requestHash != canonical || !stored.executionProviderInstanceId) {
      throw changedRuntimeTaskIntentError();
    }
    return stored;
  }
  if (version == 2) {
    if (!stored.executionProviderInstanceId ||
        !historicalRuntimeTaskIntentHashes(intent).contains(stored.requestHash)) {
      throw changedRuntimeTaskIntentError();
    }
    // Only version and hash change. Start, timeout and result are kept, so a task that had started
    // still counts as started after migration.
    stored.schemaVersion = DockerRuntimeTaskRecord::kSchemaVersion;
    stored.requestHash = canonical;
    persistRuntimeTaskRecord(stored, path);
    return stored;
  }
  if (version && *version != 1) throw changedRuntimeTaskIntentError();
  if (historicalRuntimeTaskRequestHashes(request).contains(stored.requestHash)) {
    stored.schemaVersion = DockerRuntimeTaskRecord::kSchemaVersion;
    stored.requestHash = canonical;
    // The matched hash covers provider_instance_id, so the request's provider is the one the
    // stored hash was made with.
    stored.executionProviderInstanceId = request.providerInstanceId;
    persistRuntimeTaskRecord(stored, path);
    return stored;
  }
  // Any trace of a run rules out replacement, since a fresh record would let the task run a second
  // time.
  const bool neverStarted = !stored.startedAt && !stored.timeoutRequestedAt && !stored.result;
  // For release "release-1" the key must be "release-task-release-1"; with any other key the
  // unknown hash is refused.
  if (!neverStarted || request.idempotencyKey != "release-task-" + intent.releaseId) {
    throw changedRuntimeTaskIntentError();
  }
  // The replacement uses the same container name, so a leftover must go first. If the removal
  // throws, the old record is still in place and the next call takes this path again.
  removeUnstartedContainer();
  auto replacement = preparedRuntimeTaskRecord(intent, request.providerInstanceId);
  persistRuntimeTaskRecord(replacement, path);
  return replacement;
}

// 24 hex digits keep 96 bits of the hash. Hashing also keeps the key's own characters out of the
// path, so a key with "/" in it cannot point outside the tasks directory.
std::string runtimeTaskToken(std::string_view idempotencyKey) {
  return corvel::hexLower(corvel::sha256(idempotencyKey)).substr(0, 24);
}

std::string runtimeTaskContainerName(std::string_view token) {
  return "tavrin-task-" + std::string(token);
}

std::filesystem::path runtimeTaskRecordPath(const DockerRuntimePaths& paths,
                                            std::string_view token) {
  return paths.root / "tasks" / (std::string(token) + ".json");
}

corvel::DomainError invalidRuntimeTaskRecordError() {
  return corvel::RuntimeAgentErrors::nsError(corvel::RuntimeAgentErrorCode::stateDatabaseFailed,
                                             "Tavrin found an invalid runtime task record.",
                                             std::nullopt, std::string(kTaskRecordRecovery));
}

corvel::DomainError changedRuntimeTaskIntentError() {
  return corvel::RuntimeAgentErrors::nsError(corvel::RuntimeAgentErrorCode::invalidState,
                                             "Tavrin refused a task whose durable intent changed.");
}

corvel::DomainError unprovableRuntimeTaskResultError() {
  return corvel::RuntimeAgentErrors::nsError(
      corvel::RuntimeAgentErrorCode::invalidState,
      "Tavrin cannot prove the result of a task that already started.", std::nullopt,
      std::string(kTaskRecordRecovery));
}

std::optional<std::string> loadRuntimeTaskRecordData(const std::filesystem::path& path) {
  auto file = readOwnerOnlyFile(AT_FDCWD, path, kRuntimeTaskRecordMaximumBytes);
  switch (file.status) {
    case OwnerOnlyFileContent::Status::missing:
      return std::nullopt;
    case OwnerOnlyFileContent::Status::read:
      return std::move(file.bytes);
    // Leaves the switch for the throw below, so a broken file is never taken for a missing one,
    // which would let the task be prepared anew.
    case OwnerOnlyFileContent::Status::invalid:
      break;
  }
  throw invalidRuntimeTaskRecordError();
}

// The record is passed by reference because the repair at the end changes the caller's copy as
// well as the file.
void validateRuntimeTaskRecordState(DockerRuntimeTaskRecord& record, std::string_view taskToken,
                                    std::string_view runtimeApplicationId,
                                    const std::filesystem::path& path) {
  if (record.schemaVersion != DockerRuntimeTaskRecord::kSchemaVersion) {
    throw invalidRuntimeTaskRecordError();
  }
  // The start is the first step to be recorded, so a timeout request or a result without it
  // describes a state no task passes through.
  if (!record.startedAt && (record.timeoutRequestedAt || record.result)) {
    throw invalidRuntimeTaskRecordError();
  }
  // Prepared, started and timeout-requested records end here; the checks below concern finished
  // ones.
  if (!record.result) return;
  const auto& result = *record.result;
  if (result.taskId != taskToken || result.runtimeApplicationId != runtimeApplicationId) {
    throw invalidRuntimeTaskRecordError();
  }
  if (!isValidUtf8WithinBound(result.standardOutput) ||
      !isValidUtf8WithinBound(result.standardError)) {
    throw invalidRuntimeTaskRecordError();
  }
  // A result that did not time out must not carry a timeout request; its exit code may be any
  // value.
  if (!result.timedOut) {
    if (record.timeoutRequestedAt) throw invalidRuntimeTaskRecordError();
    return;
  }
  if (result.exitCode != kRuntimeTaskTimedOutExitCode) throw invalidRuntimeTaskRecordError();
  if (!record.timeoutRequestedAt) {
    // A crash between the time-out and its record: the stop was asked no later than the end.
    record.timeoutRequestedAt = record.startedAt;
    persistRuntimeTaskRecord(record, path);
  }
}

std::optional<DockerRuntimeTaskRecord> loadRuntimeTaskRecord(
    const std::filesystem::path& path, std::string_view taskToken,
    std::string_view runtimeApplicationId) {
  auto data = loadRuntimeTaskRecordData(path);
  if (!data) return std::nullopt;
  DockerRuntimeTaskRecord record;
  // Only decoding is inside the try. Errors from the validation or from writing a repair back pass
  // through unchanged.
  try {
    record = corvel::corvelDecode<DockerRuntimeTaskRecord>(*data);
  } catch (const corvel::CorvelError&) {
    throw invalidRuntimeTaskRecordError();
  }
  validateRuntimeTaskRecordState(record, taskToken, runtimeApplicationId, path);
  return record;
}

void persistRuntimeTaskRecord(const DockerRuntimeTaskRecord& record,
                              const std::filesystem::path& path) {
  const std::string bytes = corvel::corvelEncode(record);
  // The reader has the same limit, so a record it would refuse for size is never written. Bounded
  // output alone does not ensure this: JSON can turn one control character into six bytes, so 12
  // MiB of them would encode to 72 MiB.
  if (bytes.empty() || bytes.size() > kRuntimeTaskRecordMaximumBytes) {
    throw invalidRuntimeTaskRecordError();
  }
  prepareOwnerOnlyDirectory(path.parent_path());
  writeOwnerOnlyFileAtomically(path, bytes);
}

// Start, timeout request and result stay absent, which is what marks the record as prepared.
DockerRuntimeTaskRecord preparedRuntimeTaskRecord(const DockerRuntimeTaskIntentV2& intent,
                                                  std::string executionProviderInstanceId) {
  return {.schemaVersion = DockerRuntimeTaskRecord::kSchemaVersion,
          .requestHash = canonicalRuntimeTaskIntentHash(intent),
          .executionProviderInstanceId = std::move(executionProviderInstanceId),
          .containerName = runtimeTaskContainerName(runtimeTaskToken(intent.idempotencyKey))};
}

std::optional<corvel::RuntimeTaskRunResultV1> resumeRuntimeTask(
    const DockerRuntimeTaskRecord& record, std::string_view requestHash) {
  // The hash comes first, so a stored result is never handed to a request with another intent. The
  // result is tested before the start because a finished record has both.
  if (record.requestHash != requestHash) throw changedRuntimeTaskIntentError();
  if (record.result) return record.result;
  if (record.startedAt) throw unprovableRuntimeTaskResultError();
  return std::nullopt;
}

}  // namespace tavrin
