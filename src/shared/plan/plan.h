// The runtime plan: the fixed description of one release of one application. The agent authors
// it, the desktop application and the command-line tool send it back unchanged to deploy it, and
// the agent stores its canonical JSON beside its plan hash. Plain value, safe to copy between
// threads; decoding checks only keys and types, `validate()` the content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/foundation/domain_tags.h"
#include "shared/foundation/json.h"
#include "shared/plan/build_plan.h"
#include "shared/plan/data_plan.h"
#include "shared/plan/egress_plan.h"
#include "shared/plan/plan_identity.h"
#include "shared/plan/plan_kinds.h"
#include "shared/plan/release_task.h"
#include "shared/plan/secret_reference.h"
#include "shared/plan/service.h"

namespace corvel {

struct RuntimePlanV1 {
  std::string schema;
  std::string workspaceId;
  std::string displayName;
  std::string sourceSHA256;
  RuntimePlanIdentityV1 identity;
  RuntimeBuildPlanV1 build;
  RuntimeApplicationServiceV1 service;
  RuntimeDataPlanV1 data;
  RuntimeEgressPlanV1 egress;
  std::optional<RuntimeReleaseTaskV1> releaseTask = std::nullopt;
  std::vector<RuntimeSecretReferenceV1> secrets;  // ordered: the order enters the hash
  std::string policyRevision;

  static constexpr std::string_view schemaIdentifier = kRuntimePlanV1SchemaIdentifier;
  /// The plan hash tag followed by one zero byte: the literal's own terminating zero is taken in.
  static constexpr std::string_view hashDomain{DomainTags::kRuntimePlanV1Hash.data(),
                                               DomainTags::kRuntimePlanV1Hash.size() + 1};
  static constexpr std::size_t maximumCanonicalBytes = 131072;
  static constexpr std::size_t maximumSecretReferences = 64;
  static constexpr std::size_t maximumBuildSecretReferences = 8;
  static constexpr std::size_t maximumEgressRules = 32;
  static constexpr std::size_t maximumBaseImageDigests = 16;

  /// Throws RuntimePlanValidationError for the first invalid part, in this order: schema,
  /// workspace, display name, source digest, policy revision, identity, build, service, data,
  /// egress, release task, the secret list as a whole ("secrets"), each secret, the datastore
  /// names ("secrets.datastore"), then the canonical size ("encoded_size"). An error of the
  /// canonical writer passes through unchanged.
  void validate() const;

  // Defined in plan_canonical.cpp. Each validates first and throws what `validate()` throws.

  /// The canonical JSON: sorted keys, compact, "/" unescaped. The bytes that are hashed and
  /// stored.
  std::vector<std::uint8_t> canonicalJSONData() const;
  /// "sha256:" and the hex SHA-256 of `hashDomain` followed by the canonical JSON.
  std::string planHash() const;
  /// The plan hash of a copy whose release and capsule identifiers are replaced by fixed markers,
  /// so two preparations of one deployment compare equal. Only the copy is validated.
  std::string deploymentIntentHash() const;

  bool operator==(const RuntimePlanV1&) const = default;

 private:
  /// The canonical JSON of the plan as it stands, unchecked.
  std::string encodeCanonical() const;
};

/// The secret list of a plan or a draft: the list as a whole (reported as `listField`), then each
/// reference, then, for a plan with a datastore, the datastore-reserved names (`datastoreField`).
void validatePlanSecrets(const std::vector<RuntimeSecretReferenceV1>& secrets,
                         RuntimeDataKindV1 dataKind, const std::string& listField,
                         const std::string& datastoreField);

void to_json(Json& out, const RuntimePlanV1& value);
void from_json(const Json& in, RuntimePlanV1& value);

}  // namespace corvel
