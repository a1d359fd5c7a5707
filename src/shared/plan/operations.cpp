/*
 * Converts runtime operation statuses, the requests that query or cancel them, and the list reply
 * between C++ structs and JSON, and checks the requests' contents. Each to_json has a from_json
 * that must use the same key names and the same required or optional choice per field. Parsing
 * does not call validate(), so a caller handling a request has to parse first and then validate
 * before using it. Failed validation throws RuntimePlanValidationError with a dotted path naming
 * the request and field.
 */
#include "shared/plan/operations.h"

#include "shared/plan/request_hashing.h"
#include "shared/plan/validation.h"

namespace corvel {

// Fields written with putOptional are the ones from_json reads with optionalField. Changing a
// field from one kind to the other has to be done on both sides, or a written status may no longer
// parse.
void to_json(Json& out, const RuntimeOperationStatusV1& value) {
  putField(out, "operation_id", value.operationId);
  putField(out, "idempotency_key", value.idempotencyKey);
  putField(out, "kind", value.kind);
  putField(out, "state", value.state);
  putField(out, "checkpoint", value.checkpoint);
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putOptional(out, "release_id", value.releaseId);
  putOptional(out, "generation", value.generation);
  putOptional(out, "plan_hash", value.planHash);
  putField(out, "request_hash", value.requestHash);
  putField(out, "cancellation_requested", value.cancellationRequested);
  putField(out, "docker_side_effects_applied", value.dockerSideEffectsApplied);
  putOptional(out, "error_code", value.errorCode);
  putField(out, "created_at", value.createdAt);
  putField(out, "updated_at", value.updatedAt);
  putOptional(out, "terminal_at", value.terminalAt);
}

// Each field is read on its own. Relations between them, such as state against terminal_at or
// error_code, are not checked here.
void from_json(const Json& in, RuntimeOperationStatusV1& value) {
  value.operationId = requireField<std::string>(in, "operation_id");
  value.idempotencyKey = requireField<std::string>(in, "idempotency_key");
  value.kind = requireField<RuntimeOperationKindV1>(in, "kind");
  value.state = requireField<RuntimeOperationStateV1>(in, "state");
  value.checkpoint = requireField<std::string>(in, "checkpoint");
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  value.releaseId = optionalField<std::string>(in, "release_id");
  value.generation = optionalField<std::uint64_t>(in, "generation");
  value.planHash = optionalField<std::string>(in, "plan_hash");
  value.requestHash = requireField<std::string>(in, "request_hash");
  value.cancellationRequested = requireField<bool>(in, "cancellation_requested");
  value.dockerSideEffectsApplied = requireField<bool>(in, "docker_side_effects_applied");
  value.errorCode = optionalField<std::string>(in, "error_code");
  value.createdAt = requireField<Timestamp>(in, "created_at");
  value.updatedAt = requireField<Timestamp>(in, "updated_at");
  value.terminalAt = optionalField<Timestamp>(in, "terminal_at");
}

void RuntimeOperationStatusRequestV1::validate() const {
  if (!RuntimeOperationRequestHashV1::isIdentifier(operationId)) {
    throw RuntimePlanValidationError("operation_status.operation_id");
  }
}

void to_json(Json& out, const RuntimeOperationStatusRequestV1& value) {
  putField(out, "operation_id", value.operationId);
}

void from_json(const Json& in, RuntimeOperationStatusRequestV1& value) {
  value.operationId = requireField<std::string>(in, "operation_id");
}

// Applies the same identifier rule as the status request, but the error path starts with
// cancel_operation, so the two failures stay distinguishable.
void RuntimeCancelOperationRequestV1::validate() const {
  if (!RuntimeOperationRequestHashV1::isIdentifier(operationId)) {
    throw RuntimePlanValidationError("cancel_operation.operation_id");
  }
}

void to_json(Json& out, const RuntimeCancelOperationRequestV1& value) {
  putField(out, "operation_id", value.operationId);
}

void from_json(const Json& in, RuntimeCancelOperationRequestV1& value) {
  value.operationId = requireField<std::string>(in, "operation_id");
}

void RuntimeOperationListRequestV1::validate() const {
  // The accepted range is 1 to maximumLimit inclusive: 0 throws, and maximumLimit itself passes.
  if (limit == 0 || limit > maximumLimit) throw RuntimePlanValidationError("operation_list.limit");
  // An absent family skips this check. A family that is present must be an identifier, even if it
  // is an empty string.
  if (idempotencyFamily && !RuntimeOperationRequestHashV1::isIdentifier(*idempotencyFamily)) {
    throw RuntimePlanValidationError("operation_list.idempotency_family");
  }
}

void to_json(Json& out, const RuntimeOperationListRequestV1& value) {
  putField(out, "limit", value.limit);
  putOptional(out, "idempotency_family", value.idempotencyFamily);
}

void from_json(const Json& in, RuntimeOperationListRequestV1& value) {
  // The limit must be sent explicitly, as no default is supplied here. A value of 0 fits the type
  // and is rejected only in validate().
  value.limit = requireField<std::uint16_t>(in, "limit");
  value.idempotencyFamily = optionalField<std::string>(in, "idempotency_family");
}

void to_json(Json& out, const RuntimeOperationListV1& value) {
  putField(out, "operations", value.operations);
  putOptional(out, "matched_family", value.matchedFamily);
}

void from_json(const Json& in, RuntimeOperationListV1& value) {
  // Elements are parsed by the status from_json above, so its required fields apply to every entry
  // in the list.
  value.operations = requireField<std::vector<RuntimeOperationStatusV1>>(in, "operations");
  value.matchedFamily = optionalField<std::string>(in, "matched_family");
}

}  // namespace corvel
