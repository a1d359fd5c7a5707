/*
 * Converts the payloads of the deployment exchanges to and from JSON, one pair of functions for
 * each record. Keys are snake_case and are spelled out in both directions, so a renamed key has to
 * change in both functions of its pair. Nested values, the deployment summary and the resources,
 * go through their own converters. Text is passed on unchecked.
 */
#include "shared/agent/app_lifecycle.h"

namespace corvel {

void to_json(Json& out, const RuntimeStopDeploymentRequest& value) {
  putField(out, "provider_instance", value.providerInstance);
}

void from_json(const Json& in, RuntimeStopDeploymentRequest& value) {
  value.providerInstance = requireField<std::string>(in, "provider_instance");
}

void to_json(Json& out, const RuntimeStopDeploymentResult& value) {
  putField(out, "provider_instance", value.providerInstance);
  putField(out, "stopped", value.stopped);
}

void from_json(const Json& in, RuntimeStopDeploymentResult& value) {
  value.providerInstance = requireField<std::string>(in, "provider_instance");
  // A missing key or a non-boolean such as 0 throws, so the struct's default false is never
  // mistaken for an answer.
  value.stopped = requireField<bool>(in, "stopped");
}

void to_json(Json& out, const RuntimeAppOperationRequest& value) {
  putField(out, "provider_instance", value.providerInstance);
}

void from_json(const Json& in, RuntimeAppOperationRequest& value) {
  value.providerInstance = requireField<std::string>(in, "provider_instance");
}

void to_json(Json& out, const RuntimeAppOperationResult& value) {
  putField(out, "deployment", value.deployment);
}

void from_json(const Json& in, RuntimeAppOperationResult& value) {
  value.deployment = requireField<RuntimeDeploymentSummary>(in, "deployment");
}

void to_json(Json& out, const RuntimeUpdateResourcesRequest& value) {
  putField(out, "provider_instance", value.providerInstance);
  putField(out, "resources", value.resources);
}

void from_json(const Json& in, RuntimeUpdateResourcesRequest& value) {
  value.providerInstance = requireField<std::string>(in, "provider_instance");
  value.resources = requireField<AppResources>(in, "resources");
}

}  // namespace corvel
