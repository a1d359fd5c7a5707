/*
 * Turns an agent operation's status into JSON and derives repeatable keys and ids by hashing text.
 * The keys serve commands that may be run again: the operations already recorded for a base key
 * decide whether it is used as it is, replaced by the key of an operation under way, or given a
 * suffix. Nothing is stored here, so the same input and the same operation list give the same key.
 */
#include "cli/commands/command_helpers.h"

#include "cli/clikit/catalogue.h"
#include "cli/controlcore/runtime_cli_client.h"
#include "shared/foundation/iso8601.h"

namespace tavrin::TavrinCLI {

Json operationDictionary(const corvel::RuntimeOperationStatusV1& status) {
  using corvel::CorvelISO8601::format;
  Json out = Json::object();
  out["id"] = status.operationId;
  out["kind"] = std::string(corvel::rawValue(status.kind));
  out["state"] = std::string(corvel::rawValue(status.state));
  out["checkpoint"] = status.checkpoint;
  out["runtime_application_id"] = status.runtimeApplicationId;
  out["release_id"] = status.releaseId ? Json(*status.releaseId) : Json(nullptr);
  out["generation"] = status.generation ? Json(*status.generation) : Json(nullptr);
  out["cancellation_requested"] = status.cancellationRequested;
  out["docker_side_effects_applied"] = status.dockerSideEffectsApplied;
  out["error_code"] = status.errorCode ? Json(*status.errorCode) : Json(nullptr);
  out["created_at"] = format(status.createdAt);
  out["updated_at"] = format(status.updatedAt);
  out["terminal_at"] = status.terminalAt ? Json(format(*status.terminalAt)) : Json(nullptr);
  return out;
}

std::string nextOperationIdempotencyKey(std::string_view base,
                                        const corvel::RuntimeOperationListV1& family) {
  const corvel::RuntimeOperationStatusV1* first = nullptr;
  for (const auto& operation : family.operations) {
    if (!corvel::isInIdempotencyFamily(operation.idempotencyKey, base)) continue;
    // An operation under way wins at once wherever it stands in the list; the first finished one
    // is only remembered, since a later entry may still be running.
    if (!corvel::isTerminal(operation.state)) return operation.idempotencyKey;
    if (!first) first = &operation;
  }
  if (!first) return std::string(base);
  return std::string(base) + "-" + digest(first->operationId).substr(0, 12);
}

std::string nextOperationIdempotencyKey(std::string_view base, RuntimeCLIClient& client) {
  return nextOperationIdempotencyKey(base, client.operations(1, std::string(base)));
}

std::string nulJoined(std::initializer_list<std::string_view> parts) {
  std::string text;
  // A flag, not a test for empty text, so an empty first part still gets its separator: {"", "a"}
  // gives NUL then a, unlike {"a"}.
  bool first = true;
  for (const auto part : parts) {
    if (!first) text.push_back('\0');
    text.append(part);
    first = false;
  }
  return text;
}

std::string stableUUID(std::string_view text) {
  std::string hex = digest(text).substr(0, 32);
  // Overwrites two digits rather than inserting them, so the length stays 32 and the groups start
  // at 0, 8, 12, 16 and 20.
  hex[12] = '4';
  hex[16] = '8';
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string rollbackIdempotencyKey(std::string_view runtimeApplicationId,
                                   std::string_view activeReleaseId, RuntimeCLIClient& client) {
  return nextOperationIdempotencyKey(
      "cli-rollback-" + digest(nulJoined({runtimeApplicationId, activeReleaseId})), client);
}

}  // namespace tavrin::TavrinCLI
