// One-off task records: one small JSON file per task, <root>/tasks/<token>.json, bound to the
// request that created it by the hash of its durable intent. A task must never run twice, even
// across crashes, and the agent must be able to report the result of one that already ran; so
// a record that cannot be trusted is never deleted or rewritten, only reported.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shared/foundation/error.h"
#include "shared/foundation/json.h"
#include "shared/plan/release_task.h"

namespace tavrin {

struct DockerRuntimePaths;

/// The durable intent of a task. All five keys are required.
struct DockerRuntimeTaskIntentV2 {
  std::string idempotencyKey;
  std::string runtimeApplicationId;
  std::string releaseId;
  std::vector<std::string> arguments;
  std::uint16_t timeoutSeconds = 0;

  bool operator==(const DockerRuntimeTaskIntentV2&) const = default;
};

void to_json(corvel::Json& out, const DockerRuntimeTaskIntentV2& value);
void from_json(const corvel::Json& in, DockerRuntimeTaskIntentV2& value);

/// States by the optional fields present: prepared (none), started (startedAt), timeout
/// requested (+ timeoutRequestedAt), finished (+ result).
struct DockerRuntimeTaskRecord {
  static constexpr std::int64_t kSchemaVersion = 3;

  std::optional<std::int64_t> schemaVersion = std::nullopt;  // 3 when written
  std::string requestHash;
  std::optional<std::string> executionProviderInstanceId = std::nullopt;
  std::string containerName;  // "tavrin-task-" + token
  std::optional<corvel::Timestamp> startedAt = std::nullopt;
  std::optional<corvel::Timestamp> timeoutRequestedAt = std::nullopt;
  std::optional<corvel::RuntimeTaskRunResultV1> result = std::nullopt;

  bool operator==(const DockerRuntimeTaskRecord&) const = default;
};

void to_json(corvel::Json& out, const DockerRuntimeTaskRecord& value);
void from_json(const corvel::Json& in, DockerRuntimeTaskRecord& value);

inline constexpr std::size_t kRuntimeTaskRecordMaximumBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kRuntimeTaskOutputMaximumBytes = 12 * 1024 * 1024;
inline constexpr std::int32_t kRuntimeTaskTimedOutExitCode = 124;

/// "sha256:" + hex SHA-256 of the intent's compact JSON with sorted keys and every "/" written
/// "\/" (the form earlier agents hashed), no domain tag.
std::string canonicalRuntimeTaskIntentHash(const DockerRuntimeTaskIntentV2& intent);

/// The intent's hashes as writers that did not sort keys made them: all 120 member orders.
std::set<std::string> historicalRuntimeTaskIntentHashes(const DockerRuntimeTaskIntentV2& intent);

/// The same over the request's wire keys (the hash the first record schema stored).
std::set<std::string> historicalRuntimeTaskRequestHashes(
    const corvel::RuntimeTaskRunRequestV1& request);

/// Compact JSON of `value` with sorted keys, UTF-8 as is and every "/" escaped.
std::string slashEscapedRuntimeTaskJson(const corvel::Json& value);

/// First 24 hex digits of SHA-256 of the idempotency key; names the container and the file.
std::string runtimeTaskToken(std::string_view idempotencyKey);

/// "tavrin-task-" + token.
std::string runtimeTaskContainerName(std::string_view token);

/// <root>/tasks/<token>.json; touches nothing.
std::filesystem::path runtimeTaskRecordPath(const DockerRuntimePaths& paths,
                                            std::string_view token);

/// stateDatabaseFailed (1601) "Tavrin found an invalid runtime task record." with the suggestion
/// to preserve the records and not retry.
corvel::DomainError invalidRuntimeTaskRecordError();

/// invalidState (1004) "Tavrin refused a task whose durable intent changed."
corvel::DomainError changedRuntimeTaskIntentError();

/// invalidState (1004) "Tavrin cannot prove the result of a task that already started." with
/// the same suggestion as the invalid-record error.
corvel::DomainError unprovableRuntimeTaskResultError();

/// The file's bytes; absent when it does not exist. Any broken file invariant (a link, another
/// owner, a mode other than 0600, a second hard link, empty, over 32 MiB, changed while read)
/// throws the invalid-record error.
std::optional<std::string> loadRuntimeTaskRecordData(const std::filesystem::path& path);

/// Decodes and checks a record against the record invariants; absent when the file does not
/// exist. Repairs a timed-out result without timeoutRequestedAt (it becomes startedAt) and
/// writes the repaired record back before returning it. Throws the invalid-record error.
std::optional<DockerRuntimeTaskRecord> loadRuntimeTaskRecord(const std::filesystem::path& path,
                                                             std::string_view taskToken,
                                                             std::string_view runtimeApplicationId);

/// Checks the record invariants; repairs and writes back as `loadRuntimeTaskRecord` does.
void validateRuntimeTaskRecordState(DockerRuntimeTaskRecord& record, std::string_view taskToken,
                                    std::string_view runtimeApplicationId,
                                    const std::filesystem::path& path);

/// Writes the record atomically with mode 0600, creating the tasks directory (0700) when
/// missing. An encoding that is empty or over 32 MiB is refused with the invalid-record error
/// and nothing is written; system failures throw SystemError.
void persistRuntimeTaskRecord(const DockerRuntimeTaskRecord& record,
                              const std::filesystem::path& path);

/// Binds a stored record to the request that finds it, before its state is checked: the container
/// name must be the task's; a schema 3 record must carry the intent's hash and a provider; older
/// records whose hash is one of the historical ones are migrated to schema 3 and written back.
/// An old release-task record with an unknown hash that never started is replaced by a prepared
/// one after `removeUnstartedContainer` ran. Anything else is the changed-intent error.
DockerRuntimeTaskRecord reconcileRuntimeTaskRecord(
    DockerRuntimeTaskRecord stored, const DockerRuntimeTaskIntentV2& intent,
    const corvel::RuntimeTaskRunRequestV1& request, const std::filesystem::path& path,
    const std::function<void()>& removeUnstartedContainer);

/// The record a task starts from: prepared state, schema 3, the intent hash, the executing
/// provider instance and the container name.
DockerRuntimeTaskRecord preparedRuntimeTaskRecord(const DockerRuntimeTaskIntentV2& intent,
                                                  std::string executionProviderInstanceId);

/// What to do with a task whose record already exists. Throws the changed-intent error when the
/// stored hash differs from `requestHash`, and the unprovable-result error for a started task
/// without a result. Returns the stored result of a finished task, absent for a prepared one
/// (which never started its container and may be started now).
std::optional<corvel::RuntimeTaskRunResultV1> resumeRuntimeTask(
    const DockerRuntimeTaskRecord& record, std::string_view requestHash);

}  // namespace tavrin
