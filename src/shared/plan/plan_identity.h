// The identity records of a runtime plan: the identity block a plan carries, and the identities
// that a finished deployment reports.
#pragma once

#include <optional>
#include <string>

#include "shared/foundation/json.h"

namespace corvel {

/// Identities of an application and of one release. Plans carry it as "identity"; environment
/// mutations and database reconfigurations carry it as a replacement identity.
struct RuntimePlanIdentityV1 {
  std::string localRecordId;
  std::optional<std::string> controlPlaneAppId = std::nullopt;
  std::optional<std::string> controlPlaneCapsuleId = std::nullopt;
  std::string runtimeApplicationId;
  std::string releaseId;

  /// Throws RuntimePlanValidationError for the first value that is not an identifier. Paths
  /// always start with "identity.", wherever the record sits.
  void validate() const;

  bool operator==(const RuntimePlanIdentityV1&) const = default;
};

void to_json(Json& out, const RuntimePlanIdentityV1& value);
void from_json(const Json& in, RuntimePlanIdentityV1& value);

/// What a finished deployment of a release reports about it.
struct RuntimeDeploymentIdentitiesV1 {
  std::string localRecordId;
  std::optional<std::string> controlPlaneAppId = std::nullopt;
  std::string runtimeApplicationId;
  std::string releaseId;
  std::string runtimeInstanceId;
  std::string providerInstanceId;
  std::optional<std::string> datastoreId = std::nullopt;
  std::optional<std::string> routeBindingId = std::nullopt;

  /// Throws RuntimePlanValidationError ("identities.<key>") for the first value that is not an
  /// identifier, the required values before the optional ones.
  void validate() const;

  bool operator==(const RuntimeDeploymentIdentitiesV1&) const = default;
};

void to_json(Json& out, const RuntimeDeploymentIdentitiesV1& value);
void from_json(const Json& in, RuntimeDeploymentIdentitiesV1& value);

}  // namespace corvel
