// Payloads of the exchanges that stop, start, remove and resize one deployment. Each request
// names the deployment by its summary's provider instance: a lookup key the agent matches against
// its records, never a name or a path. The records check nothing; the agent answers with an
// agent error when the text names no deployment it owns or the limits are refused.
#pragma once

#include <string>

#include "shared/agent/deployment_summary.h"
#include "shared/foundation/app_resources.h"
#include "shared/foundation/json.h"

namespace corvel {

struct RuntimeStopDeploymentRequest {
  std::string providerInstance;

  bool operator==(const RuntimeStopDeploymentRequest&) const = default;
};

void to_json(Json& out, const RuntimeStopDeploymentRequest& value);
void from_json(const Json& in, RuntimeStopDeploymentRequest& value);

struct RuntimeStopDeploymentResult {
  std::string providerInstance;
  bool stopped = false;  // required on the wire: no default when missing

  bool operator==(const RuntimeStopDeploymentResult&) const = default;
};

void to_json(Json& out, const RuntimeStopDeploymentResult& value);
void from_json(const Json& in, RuntimeStopDeploymentResult& value);

/// Start, delete and metrics requests. Same JSON shape as the stop request, kept a type of its own
/// so that each exchange decodes exactly the record it names.
struct RuntimeAppOperationRequest {
  std::string providerInstance;

  bool operator==(const RuntimeAppOperationRequest&) const = default;
};

void to_json(Json& out, const RuntimeAppOperationRequest& value);
void from_json(const Json& in, RuntimeAppOperationRequest& value);

struct RuntimeAppOperationResult {
  RuntimeDeploymentSummary deployment;  // after the operation

  bool operator==(const RuntimeAppOperationResult&) const = default;
};

void to_json(Json& out, const RuntimeAppOperationResult& value);
void from_json(const Json& in, RuntimeAppOperationResult& value);

struct RuntimeUpdateResourcesRequest {
  std::string providerInstance;
  AppResources resources;  // the agent accepts 128-32768 MiB and 0.25-16 cores; disk is free

  bool operator==(const RuntimeUpdateResourcesRequest&) const = default;
};

void to_json(Json& out, const RuntimeUpdateResourcesRequest& value);
void from_json(const Json& in, RuntimeUpdateResourcesRequest& value);

}  // namespace corvel
