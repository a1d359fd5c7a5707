// A prepared artifact: a release image built ahead of its deployment. The agent builds and
// inspects the image, stores this record in its journal, and a later deployment names it by
// `preparedArtifactId` to reuse the image instead of building again. Plain value; decoding checks
// only keys and types, `validate()` the content.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/foundation/json.h"
#include "shared/plan/inspection.h"
#include "shared/plan/plan.h"

namespace corvel {

struct RuntimePreparedArtifactV2 {
  static constexpr std::string_view schemaIdentifier = "tavrin.prepared-artifact.v2";
  /// The longest allowed span from `createdAt` to `expiresAt`.
  static constexpr std::chrono::seconds maximumRetention{86400};
  /// Identifiers take the plan's identifier characters, with room for longer values.
  static constexpr std::size_t maximumIdentifierBytes = 256;
  static constexpr std::size_t maximumArtifactReferenceBytes = 512;

  std::string schema = std::string(schemaIdentifier);
  /// The key by which a deployment names the artifact.
  std::string preparedArtifactId;
  std::string operationId;
  /// The plan the image was built for, under the identity it was prepared with.
  RuntimePlanV1 plan;
  std::string planHash;
  std::uint64_t generation = 0;
  std::string runtimeInstanceId;
  /// Always the same text as `ociDigest`: images are referred to by digest only.
  std::string artifactReference;
  std::string ociDigest;
  RuntimeInspectionSummaryV1 inspection;
  std::vector<std::string> compatibilityCodes;  // ascending, distinct
  Timestamp createdAt;
  Timestamp expiresAt;

  /// 1 to 256 bytes, each one of the plan's identifier characters.
  static bool isIdentifier(std::string_view value);

  /// Throws RuntimePlanValidationError: the plan's own paths for an invalid plan, then
  /// "prepared_artifact" for the first rule of the artifact that fails, then
  /// "prepared_artifact.expired" when `now` is given and is not earlier than `expiresAt`. With no
  /// `now` the expiry is not checked (the journal reads stored artifacts that way).
  void validate(std::optional<Timestamp> now) const;

  /// Whether a deployment of `deploymentPlan` may consume this artifact: the plans must be equal
  /// in every field once the artifact's identity block is replaced by the deployment's, so a
  /// deployment may carry other identifiers but nothing else may differ. Checks no rule.
  bool matchesDeploymentPlan(const RuntimePlanV1& deploymentPlan) const;

  bool operator==(const RuntimePreparedArtifactV2&) const = default;
};

void to_json(Json& out, const RuntimePreparedArtifactV2& value);
void from_json(const Json& in, RuntimePreparedArtifactV2& value);

}  // namespace corvel
