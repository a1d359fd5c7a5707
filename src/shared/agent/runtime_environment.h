// The records through which the command-line tool lists and changes the environment variables of
// a deployed application. Only names and versions travel here; a new value crosses on a pipe
// passed beside the mutation request.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/foundation/json.h"
#include "shared/plan/plan_identity.h"
#include "shared/plan/secret_reference.h"

namespace corvel {

struct RuntimeEnvironmentListRequestV1 {
  std::string runtimeApplicationId;
  std::string providerInstanceId;

  /// Throws RuntimePlanValidationError("runtime_environment").
  void validate() const;

  bool operator==(const RuntimeEnvironmentListRequestV1&) const = default;
};

void to_json(Json& out, const RuntimeEnvironmentListRequestV1& value);
void from_json(const Json& in, RuntimeEnvironmentListRequestV1& value);

/// The runtime secret references of an application's active release.
struct RuntimeEnvironmentListV1 {
  static constexpr std::size_t maximumReferences = 64;

  std::string runtimeApplicationId;
  std::string providerInstanceId;
  std::vector<RuntimeSecretReferenceV1> references;  // runtime scope, ordered by name, unique

  /// Throws RuntimePlanValidationError: "runtime_environment" for the identifiers,
  /// "runtime_environment.references" for the list as a whole, then each reference's own error.
  void validate() const;

  bool operator==(const RuntimeEnvironmentListV1&) const = default;
};

void to_json(Json& out, const RuntimeEnvironmentListV1& value);
void from_json(const Json& in, RuntimeEnvironmentListV1& value);

enum class RuntimeEnvironmentMutationActionV1 { set, unset };

inline constexpr std::pair<RuntimeEnvironmentMutationActionV1, std::string_view>
    kRuntimeEnvironmentMutationActionV1Names[] = {
        {RuntimeEnvironmentMutationActionV1::set, "set"},
        {RuntimeEnvironmentMutationActionV1::unset, "unset"},
};
constexpr const auto& enumNames(EnumTag<RuntimeEnvironmentMutationActionV1>) {
  return kRuntimeEnvironmentMutationActionV1Names;
}

/// Sets or removes one variable; the agent answers by deploying a replacement release.
struct RuntimeEnvironmentMutationRequestV1 {
  static constexpr std::uint32_t maximumValueBytes = 0x10000;
  static constexpr std::size_t maximumExpectedReferences = 64;

  std::string idempotencyKey;
  std::string runtimeApplicationId;
  std::string providerInstanceId;
  RuntimePlanIdentityV1 replacementIdentity;  // same runtime application as the request
  /// What the caller last listed; the agent refuses the change if the release moved on.
  std::vector<RuntimeSecretReferenceV1> expectedRuntimeReferences;
  RuntimeEnvironmentMutationActionV1 action = RuntimeEnvironmentMutationActionV1::set;
  std::string name;
  std::uint32_t valueBytes = 0;  // bytes written to the value pipe: 1-65536 for set, 0 for unset

  /// Throws RuntimePlanValidationError: "runtime_environment.idempotency_key" first, then
  /// "runtime_environment" for the request's own checks, or the nested record's error as it comes
  /// ("identity.*" from the replacement identity, "secrets.*" from the name and references).
  void validate() const;

  bool operator==(const RuntimeEnvironmentMutationRequestV1&) const = default;
};

void to_json(Json& out, const RuntimeEnvironmentMutationRequestV1& value);
void from_json(const Json& in, RuntimeEnvironmentMutationRequestV1& value);

/// The caller's check before anything is sent: validates `request`, then requires `value` to
/// have exactly `valueBytes` bytes. Throws the validation error, or an invalidRequest error of
/// the agent's domain for a value of another size.
void requireMatchingEnvironmentValue(const RuntimeEnvironmentMutationRequestV1& request,
                                     std::span<const std::uint8_t> value);

}  // namespace corvel
