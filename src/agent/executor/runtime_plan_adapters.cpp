#include "agent/executor/runtime_plan_adapters.h"

#include <utility>

namespace tavrin {

using corvel::Json;
using corvel::optionalField;
using corvel::putField;
using corvel::putOptional;
using corvel::requireField;

RuntimePlanIntegrationUnavailable::RuntimePlanIntegrationUnavailable(std::string adapterMethod)
    : corvel::CorvelError("The runtime operation needs an integration that is not connected: " +
                          adapterMethod + "."),
      adapterMethod_(std::move(adapterMethod)) {}

void to_json(Json& out, const RuntimePlanExecutionContext& value) {
  out = Json::object();
  putField(out, "operationId", value.operationId);
  putField(out, "idempotencyKey", value.idempotencyKey);
  putField(out, "plan", value.plan);
  putField(out, "planHash", value.planHash);
  putField(out, "generation", value.generation);
  putField(out, "runtimeInstanceId", value.runtimeInstanceId);
  putOptional(out, "activeReleaseId", value.activeReleaseId);
  putOptional(out, "previousReleaseId", value.previousReleaseId);
}

void from_json(const Json& in, RuntimePlanExecutionContext& value) {
  value.operationId = requireField<std::string>(in, "operationId");
  value.idempotencyKey = requireField<std::string>(in, "idempotencyKey");
  value.plan = requireField<corvel::RuntimePlanV1>(in, "plan");
  value.planHash = requireField<std::string>(in, "planHash");
  value.generation = requireField<std::uint64_t>(in, "generation");
  value.runtimeInstanceId = requireField<std::string>(in, "runtimeInstanceId");
  value.activeReleaseId = optionalField<std::string>(in, "activeReleaseId");
  value.previousReleaseId = optionalField<std::string>(in, "previousReleaseId");
}

void to_json(Json& out, const RuntimePlanAdapterResource& value) {
  out = Json::object();
  putField(out, "resourceId", value.resourceId);
  putField(out, "kind", value.kind);
  putField(out, "providerId", value.providerId);
}

void from_json(const Json& in, RuntimePlanAdapterResource& value) {
  value.resourceId = requireField<std::string>(in, "resourceId");
  value.kind = requireField<RuntimeOwnedResourceKind>(in, "kind");
  value.providerId = requireField<std::string>(in, "providerId");
}

void to_json(Json& out, const RuntimePlanBuildArtifact& value) {
  out = Json::object();
  putField(out, "reference", value.reference);
  putField(out, "ociDigest", value.ociDigest);
  putField(out, "resources", value.resources);
}

void from_json(const Json& in, RuntimePlanBuildArtifact& value) {
  value.reference = requireField<std::string>(in, "reference");
  value.ociDigest = requireField<std::string>(in, "ociDigest");
  value.resources = requireField<std::vector<RuntimePlanAdapterResource>>(in, "resources");
}

}  // namespace tavrin
