// The exchanges through which the command-line tool resumes a recorded deployment of a project
// folder, and reuses the secret references the agent already holds for the project's
// application. Secret values cross on pipes beside these messages; the records carry only the
// metadata that the pipes must match.
//
// Plain values: validation, encoding and equality have no side effects and run on any thread.
// Every check stops at the first violation with a RuntimePlanValidationError.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/agent/cli_intents.h"
#include "shared/agent/plan_deployment.h"
#include "shared/database/database_attachment.h"
#include "shared/foundation/json.h"
#include "shared/plan/secret_reference.h"

namespace corvel {

/// Resume without secrets: the intent alone.
struct RuntimeCLIProjectDeploymentResumeRequestV1 {
  RuntimeCLIProjectDeploymentIntentV1 intent;

  /// The intent's own validation.
  void validate() const;

  bool operator==(const RuntimeCLIProjectDeploymentResumeRequestV1&) const = default;
};

void to_json(Json& out, const RuntimeCLIProjectDeploymentResumeRequestV1& value);
void from_json(const Json& in, RuntimeCLIProjectDeploymentResumeRequestV1& value);

/// Resume with the build and runtime secret envelopes on two pipes. `missingExternal` names the
/// external entries for which the tool holds no value; the envelopes carry all other entries.
struct RuntimeCLIProjectDeploymentResumeWithSecretsRequestV1 {
  RuntimeCLIProjectDeploymentIntentV1 intent;
  std::vector<RuntimeCLIEnvironmentIntentV1> missingExternal = {};  // ascending by entry key
  RuntimeSecretTransferMetadataV1 buildSecrets;
  RuntimeSecretTransferMetadataV1 runtimeSecrets;

  /// The intent's validation, then `validateTransfer` with the prefix "cli_resume".
  void validate() const;

  /// Checks the metadata against the entries, without reading any envelope. Throws
  /// RuntimePlanValidationError: each missing entry's own error (fields without the prefix),
  /// then "<fieldPrefix>.missing_external" for a missing entry that is literal, out of ascending
  /// key order, repeated or not in `environment`, then "<fieldPrefix>.transfer" when either
  /// metadata record does not describe exactly the names of its scope among the entries that
  /// are not missing (count, 1 to 524288 bytes, names digest).
  static void validateTransfer(const std::vector<RuntimeCLIEnvironmentIntentV1>& environment,
                               const std::vector<RuntimeCLIEnvironmentIntentV1>& missingExternal,
                               const RuntimeSecretTransferMetadataV1& buildSecrets,
                               const RuntimeSecretTransferMetadataV1& runtimeSecrets,
                               std::string_view fieldPrefix);

  bool operator==(const RuntimeCLIProjectDeploymentResumeWithSecretsRequestV1&) const = default;
};

/// Encoding always writes "missing_external", as an empty array when there is none.
void to_json(Json& out, const RuntimeCLIProjectDeploymentResumeWithSecretsRequestV1& value);
void from_json(const Json& in, RuntimeCLIProjectDeploymentResumeWithSecretsRequestV1& value);

/// The agent's verdict. The V1 cases carry the deployment of an intent without a database, the
/// V2 cases that of an intent with one, together with its single attachment.
enum class RuntimeCLIProjectDeploymentResumeDispositionV1 {
  notFound,
  intentChanged,
  retryFresh,
  resumedV1,
  resumedV2,
  finalizePublishedV1,
  finalizePublishedV2,
};

inline constexpr std::pair<RuntimeCLIProjectDeploymentResumeDispositionV1, std::string_view>
    kRuntimeCLIProjectDeploymentResumeDispositionV1Names[] = {
        {RuntimeCLIProjectDeploymentResumeDispositionV1::notFound, "not_found"},
        {RuntimeCLIProjectDeploymentResumeDispositionV1::intentChanged, "intent_changed"},
        {RuntimeCLIProjectDeploymentResumeDispositionV1::retryFresh, "retry_fresh"},
        {RuntimeCLIProjectDeploymentResumeDispositionV1::resumedV1, "resumed_v1"},
        {RuntimeCLIProjectDeploymentResumeDispositionV1::resumedV2, "resumed_v2"},
        {RuntimeCLIProjectDeploymentResumeDispositionV1::finalizePublishedV1,
         "finalize_published_v1"},
        {RuntimeCLIProjectDeploymentResumeDispositionV1::finalizePublishedV2,
         "finalize_published_v2"},
};
constexpr const auto& enumNames(EnumTag<RuntimeCLIProjectDeploymentResumeDispositionV1>) {
  return kRuntimeCLIProjectDeploymentResumeDispositionV1Names;
}

struct RuntimeCLIProjectDeploymentResumeResultV1 {
  RuntimeCLIProjectDeploymentResumeDispositionV1 disposition =
      RuntimeCLIProjectDeploymentResumeDispositionV1::notFound;
  std::optional<RuntimeDeployPlanV1Result> deploymentV1 = std::nullopt;
  std::optional<RuntimeDeployPlanV2Result> deploymentV2 = std::nullopt;
  std::vector<RuntimeDatabaseAttachmentV2> databaseAttachments = {};

  /// The request's validation first, then whether the result fits the intent: "cli_resume.result"
  /// for a verdict without deployment that carries one, "cli_resume.result_v1" or
  /// "cli_resume.result_v2" for a deployment of the wrong version or for other applications,
  /// placement or database, and last the identities' own errors ("identities.*").
  void validate(const RuntimeCLIProjectDeploymentResumeRequestV1& request) const;

  bool operator==(const RuntimeCLIProjectDeploymentResumeResultV1&) const = default;
};

/// Absent deployments are left out, never null; "database_attachments" is always written.
void to_json(Json& out, const RuntimeCLIProjectDeploymentResumeResultV1& value);
void from_json(const Json& in, RuntimeCLIProjectDeploymentResumeResultV1& value);

/// Which project's application the question is about, and every environment entry the new
/// release declares.
struct RuntimeCLIProjectSecretReuseIntentV1 {
  std::string projectKey;
  std::string localRecordId;
  std::string controlPlaneAppId;
  std::string runtimeApplicationId;
  std::vector<RuntimeCLIEnvironmentIntentV1> environment = {};  // strictly ascending by entry key

  /// Throws RuntimePlanValidationError: "cli_secret_reuse.project_key", then
  /// "cli_secret_reuse.<key>" for the first identifier that fails, then each entry's own error,
  /// then "cli_secret_reuse.environment" for the list.
  void validate() const;

  bool operator==(const RuntimeCLIProjectSecretReuseIntentV1&) const = default;
};

void to_json(Json& out, const RuntimeCLIProjectSecretReuseIntentV1& value);
void from_json(const Json& in, RuntimeCLIProjectSecretReuseIntentV1& value);

struct RuntimeCLIProjectSecretReuseRequestV1 {
  RuntimeCLIProjectSecretReuseIntentV1 intent;
  std::vector<RuntimeCLIEnvironmentIntentV1> missingExternal = {};  // ascending by entry key
  RuntimeSecretTransferMetadataV1 buildSecrets;
  RuntimeSecretTransferMetadataV1 runtimeSecrets;

  /// The intent's validation, then the resume request's transfer check with the prefix
  /// "cli_secret_reuse".
  void validate() const;

  bool operator==(const RuntimeCLIProjectSecretReuseRequestV1&) const = default;
};

void to_json(Json& out, const RuntimeCLIProjectSecretReuseRequestV1& value);
void from_json(const Json& in, RuntimeCLIProjectSecretReuseRequestV1& value);

enum class RuntimeCLIProjectSecretReuseDispositionV1 { notFound, reused };

inline constexpr std::pair<RuntimeCLIProjectSecretReuseDispositionV1, std::string_view>
    kRuntimeCLIProjectSecretReuseDispositionV1Names[] = {
        {RuntimeCLIProjectSecretReuseDispositionV1::notFound, "not_found"},
        {RuntimeCLIProjectSecretReuseDispositionV1::reused, "reused"},
};
constexpr const auto& enumNames(EnumTag<RuntimeCLIProjectSecretReuseDispositionV1>) {
  return kRuntimeCLIProjectSecretReuseDispositionV1Names;
}

/// For `reused`, one reference per environment entry of the intent, missing or not, in entry-key
/// order: a literal entry's reference has its literal version, an external entry's the version
/// "external-v1-" and a lowercase UUID. A reference never matches by name alone.
struct RuntimeCLIProjectSecretReuseResultV1 {
  RuntimeCLIProjectSecretReuseDispositionV1 disposition =
      RuntimeCLIProjectSecretReuseDispositionV1::notFound;
  std::vector<RuntimeSecretReferenceV1> references = {};

  static constexpr std::string_view externalVersionPrefix = "external-v1-";

  /// The request's validation first; then "cli_secret_reuse.result" for `notFound` with
  /// references; for `reused` each reference's own error ("secrets.*"), then
  /// "cli_secret_reuse.references" unless the references stand exactly for the intent's entries.
  void validate(const RuntimeCLIProjectSecretReuseRequestV1& request) const;

  bool operator==(const RuntimeCLIProjectSecretReuseResultV1&) const = default;

 private:
  /// The entries the references stand for, sorted by scope and then name; absent when any
  /// reference stands for none.
  static std::optional<std::vector<RuntimeCLIEnvironmentIntentV1>> environmentIntent(
      const std::vector<RuntimeSecretReferenceV1>& references);
};

void to_json(Json& out, const RuntimeCLIProjectSecretReuseResultV1& value);
void from_json(const Json& in, RuntimeCLIProjectSecretReuseResultV1& value);

}  // namespace corvel
