// The agent's durable operations as clients see them: what an operation does, where it stands,
// its status record, and the small requests that read a status, list recent operations and ask
// for cancellation. The agent builds each status from one row of its journal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/foundation/json.h"

namespace corvel {

/// What an operation does. The journal's "kind" column accepts exactly these raw values.
enum class RuntimeOperationKindV1 {
  deployment,
  rollback,
  linkPublication,
  unlinkPublication,
  createBackup,
  restoreBackup,
};

inline constexpr std::pair<RuntimeOperationKindV1, std::string_view>
    kRuntimeOperationKindV1Names[] = {
        {RuntimeOperationKindV1::deployment, "deployment"},
        {RuntimeOperationKindV1::rollback, "rollback"},
        {RuntimeOperationKindV1::linkPublication, "link_publication"},
        {RuntimeOperationKindV1::unlinkPublication, "unlink_publication"},
        {RuntimeOperationKindV1::createBackup, "create_backup"},
        {RuntimeOperationKindV1::restoreBackup, "restore_backup"},
};
constexpr const auto& enumNames(EnumTag<RuntimeOperationKindV1>) {
  return kRuntimeOperationKindV1Names;
}

/// Where an operation stands. The journal's "state" column accepts exactly these raw values.
enum class RuntimeOperationStateV1 {
  pending,
  running,
  blocked,
  cancelRequested,
  succeeded,
  failed,
  cancelled,
  interrupted,  // was running when the agent stopped; reconciliation picks it up again
};

inline constexpr std::pair<RuntimeOperationStateV1, std::string_view>
    kRuntimeOperationStateV1Names[] = {
        {RuntimeOperationStateV1::pending, "pending"},
        {RuntimeOperationStateV1::running, "running"},
        {RuntimeOperationStateV1::blocked, "blocked"},
        {RuntimeOperationStateV1::cancelRequested, "cancel_requested"},
        {RuntimeOperationStateV1::succeeded, "succeeded"},
        {RuntimeOperationStateV1::failed, "failed"},
        {RuntimeOperationStateV1::cancelled, "cancelled"},
        {RuntimeOperationStateV1::interrupted, "interrupted"},
};
constexpr const auto& enumNames(EnumTag<RuntimeOperationStateV1>) {
  return kRuntimeOperationStateV1Names;
}

/// True for succeeded, failed and cancelled. An interrupted operation is still open.
constexpr bool isTerminal(RuntimeOperationStateV1 state) {
  return state == RuntimeOperationStateV1::succeeded || state == RuntimeOperationStateV1::failed ||
         state == RuntimeOperationStateV1::cancelled;
}

/// Whether `idempotencyKey` belongs to the family `family`: it is the family's base key, or the
/// base key followed by "-" (how the command-line tool derives the keys of repeated attempts).
constexpr bool isInIdempotencyFamily(std::string_view idempotencyKey, std::string_view family) {
  if (!idempotencyKey.starts_with(family)) return false;
  return idempotencyKey.size() == family.size() || idempotencyKey[family.size()] == '-';
}

/// The status of one durable operation: the reply of the begin, rollback, link, unlink, status
/// and cancel calls. No validation: the agent builds it from its own records.
struct RuntimeOperationStatusV1 {
  std::string operationId;
  std::string idempotencyKey;
  RuntimeOperationKindV1 kind;
  RuntimeOperationStateV1 state;
  std::string checkpoint;  // the last durable step, as the executor names it
  std::string runtimeApplicationId;
  std::optional<std::string> releaseId = std::nullopt;
  std::optional<std::uint64_t> generation = std::nullopt;
  std::optional<std::string> planHash = std::nullopt;
  std::string requestHash;
  bool cancellationRequested;
  bool dockerSideEffectsApplied;
  std::optional<std::string> errorCode = std::nullopt;  // snake_case, for failed operations
  Timestamp createdAt;
  Timestamp updatedAt;
  std::optional<Timestamp> terminalAt = std::nullopt;

  bool operator==(const RuntimeOperationStatusV1&) const = default;
};

void to_json(Json& out, const RuntimeOperationStatusV1& value);
void from_json(const Json& in, RuntimeOperationStatusV1& value);

struct RuntimeOperationStatusRequestV1 {
  std::string operationId;

  /// Throws RuntimePlanValidationError("operation_status.operation_id").
  void validate() const;

  bool operator==(const RuntimeOperationStatusRequestV1&) const = default;
};

void to_json(Json& out, const RuntimeOperationStatusRequestV1& value);
void from_json(const Json& in, RuntimeOperationStatusRequestV1& value);

struct RuntimeCancelOperationRequestV1 {
  std::string operationId;

  /// Throws RuntimePlanValidationError("cancel_operation.operation_id").
  void validate() const;

  bool operator==(const RuntimeCancelOperationRequestV1&) const = default;
};

void to_json(Json& out, const RuntimeCancelOperationRequestV1& value);
void from_json(const Json& in, RuntimeCancelOperationRequestV1& value);

struct RuntimeOperationListRequestV1 {
  static constexpr std::uint16_t maximumLimit = 200;

  std::uint16_t limit;  // 1 to 200
  /// When present, only operations of this idempotency family are listed.
  std::optional<std::string> idempotencyFamily = std::nullopt;

  /// Throws RuntimePlanValidationError: "operation_list.limit" first, then
  /// "operation_list.idempotency_family".
  void validate() const;

  bool operator==(const RuntimeOperationListRequestV1&) const = default;
};

void to_json(Json& out, const RuntimeOperationListRequestV1& value);
void from_json(const Json& in, RuntimeOperationListRequestV1& value);

struct RuntimeOperationListV1 {
  std::vector<RuntimeOperationStatusV1> operations;
  std::optional<std::string> matchedFamily = std::nullopt;  // the family asked for, if any

  bool operator==(const RuntimeOperationListV1&) const = default;
};

void to_json(Json& out, const RuntimeOperationListV1& value);
void from_json(const Json& in, RuntimeOperationListV1& value);

}  // namespace corvel
