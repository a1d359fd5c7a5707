// The resumption of a deployment that the command-line tool started and that did not finish:
// the tool's current intent is compared with what the journal preserved about the application's
// latest deployment, and the answer is that nothing can be resumed, that the intent changed, the
// already published deployment, or the recorded deployment re-submitted to its executor under
// its recorded idempotency key. Nothing new is ever deployed here, and secrets always come back
// from the application secret store: values the tool supplies only prove that its view of its
// external secrets still equals what is stored.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/executor/runtime_plan_adapters.h"
#include "agent/records/cli_deployment_records.h"
#include "agent/secrets/application_secret_store.h"
#include "shared/agent/cli_deployment_resume.h"
#include "shared/agent/cli_project_binding.h"
#include "shared/agent/plan_deployment.h"
#include "shared/foundation/error.h"

namespace tavrin {

class RuntimeStateJournal;
class RuntimePlanExecutor;

/// The resumer's own refusals: agent errors whose user info holds only the message and the
/// code, without failure reason or recovery suggestion.
class RuntimeCLIProjectDeploymentResumeError : public corvel::DomainError {
 public:
  enum class Case {
    invalidBinding,          // 1002
    invalidJournalEvidence,  // 1004
    sourceValidationFailed,  // 1801
  };

  explicit RuntimeCLIProjectDeploymentResumeError(Case errorCase);

  Case errorCase() const { return case_; }
  bool operator==(const RuntimeCLIProjectDeploymentResumeError& other) const {
    return case_ == other.case_;
  }

 private:
  Case case_;
};

/// Where the journal's resume records come from.
class RuntimeCLIProjectDeploymentResumeSelecting {
 public:
  virtual ~RuntimeCLIProjectDeploymentResumeSelecting() = default;
  virtual std::optional<RuntimeCLIProjectDeploymentResumeRecord> cliProjectDeploymentResumeRecord(
      const std::string& runtimeApplicationId) = 0;
  virtual RuntimeCLIProjectDeploymentResumeRecord rearmFailedCLIProjectDeployment(
      const RuntimeCLIProjectDeploymentResumeRecord& record) = 0;
};

/// Where the published deployment's plan comes from.
class RuntimeCLIProjectPublishedSecretSelecting {
 public:
  virtual ~RuntimeCLIProjectPublishedSecretSelecting() = default;
  virtual std::optional<RuntimeCLIProjectPublishedSecretRecord> cliPublishedProjectSecretRecord(
      const std::string& runtimeApplicationId) = 0;
};

/// Both over the agent's journal, which must outlive it.
class JournalRuntimeCLIProjectRecords final : public RuntimeCLIProjectDeploymentResumeSelecting,
                                              public RuntimeCLIProjectPublishedSecretSelecting {
 public:
  explicit JournalRuntimeCLIProjectRecords(RuntimeStateJournal& journal) : journal_(journal) {}

  std::optional<RuntimeCLIProjectDeploymentResumeRecord> cliProjectDeploymentResumeRecord(
      const std::string& runtimeApplicationId) override;
  RuntimeCLIProjectDeploymentResumeRecord rearmFailedCLIProjectDeployment(
      const RuntimeCLIProjectDeploymentResumeRecord& record) override;
  std::optional<RuntimeCLIProjectPublishedSecretRecord> cliPublishedProjectSecretRecord(
      const std::string& runtimeApplicationId) override;

 private:
  RuntimeStateJournal& journal_;
};

/// The check that a project folder still is the plan's source.
class RuntimeCLIProjectSourceValidating {
 public:
  virtual ~RuntimeCLIProjectSourceValidating() = default;
  /// The digest and size of the folder's canonical archive; throws when the folder is refused
  /// or its digest is not the plan's. The descriptor stays the caller's.
  virtual RuntimePlanSourceEvidence validateSource(const corvel::RuntimePlanV1& plan,
                                                   int directoryFileDescriptor) = 0;
};

/// The plan executor's secure source validation (the Docker build adapter's own check).
class SecureRuntimeCLIProjectSourceValidator final : public RuntimeCLIProjectSourceValidating {
 public:
  RuntimePlanSourceEvidence validateSource(const corvel::RuntimePlanV1& plan,
                                           int directoryFileDescriptor) override;
};

/// Re-submission of a recorded plain-plan deployment.
class RuntimeCLIProjectPlanV1Resuming {
 public:
  virtual ~RuntimeCLIProjectPlanV1Resuming() = default;
  virtual corvel::RuntimeDeployPlanV1Result deploy(
      const corvel::RuntimeDeployPlanV1Request& request, int directoryFileDescriptor,
      std::span<const std::uint8_t> buildSecretEnvelope,
      std::span<const std::uint8_t> runtimeSecretEnvelope) = 0;
};

/// The agent's plan executor, which must outlive it.
class RuntimePlanExecutorCLIProjectResumer final : public RuntimeCLIProjectPlanV1Resuming {
 public:
  explicit RuntimePlanExecutorCLIProjectResumer(RuntimePlanExecutor& executor) : executor_(executor) {}

  corvel::RuntimeDeployPlanV1Result deploy(const corvel::RuntimeDeployPlanV1Request& request,
                                           int directoryFileDescriptor,
                                           std::span<const std::uint8_t> buildSecretEnvelope,
                                           std::span<const std::uint8_t> runtimeSecretEnvelope) override;

 private:
  RuntimePlanExecutor& executor_;
};

/// Re-submission of a recorded database-aware deployment, with the decoded secret maps.
class RuntimeCLIProjectPlanV2Resuming {
 public:
  virtual ~RuntimeCLIProjectPlanV2Resuming() = default;
  virtual corvel::RuntimeDeployPlanV2Result deploy(const corvel::RuntimeDeployPlanV2Request& request,
                                                   int directoryFileDescriptor,
                                                   const RuntimeApplicationSecretValues& buildSecrets,
                                                   const RuntimeApplicationSecretValues& runtimeSecrets) = 0;
};

/// The rules that the resumer and the secret reuser share.
namespace RuntimeCLIProjectSecretRules {

/// The sorted environment entries a tool intent would carry for a plan's secret references:
/// "literal-v1-" versions are literal entries, "external-v1-" and a lower-case UUID external
/// ones; any other version makes the whole projection absent.
std::optional<std::vector<corvel::RuntimeCLIEnvironmentIntentV1>> environmentIntent(
    const std::vector<corvel::RuntimeSecretReferenceV1>& secrets);

/// Whether every supplied value is stored under its name with the same bytes. Every supplied
/// byte is compared, with no early exit; an empty supplied map compares equal.
bool equalSecrets(const RuntimeApplicationSecretValues& supplied,
                  const RuntimeApplicationSecretValues& stored);

/// Validates both envelopes against the request's metadata (the runtime one also against its own
/// payload digest) and decodes them; their errors pass up.
RuntimeResolvedApplicationSecrets decodeSuppliedSecrets(
    std::span<const std::uint8_t> buildSecretEnvelope, const corvel::RuntimeSecretTransferMetadataV1& build,
    std::span<const std::uint8_t> runtimeSecretEnvelope,
    const corvel::RuntimeSecretTransferMetadataV1& runtime);

}  // namespace RuntimeCLIProjectSecretRules

/// Made for one request and dropped after it; the roles it holds must outlive it.
class RuntimeCLIProjectDeploymentResumer {
 public:
  RuntimeCLIProjectDeploymentResumer(RuntimeCLIProjectDeploymentResumeSelecting& journal,
                                     RuntimeCLIApplicationSecretResolving& secretStore,
                                     RuntimeCLIProjectSourceValidating& sourceValidator,
                                     RuntimeCLIProjectPlanV1Resuming& v1Executor,
                                     RuntimeCLIProjectPlanV2Resuming& v2Executor)
      : journal_(journal),
        secretStore_(secretStore),
        sourceValidator_(sourceValidator),
        v1Executor_(v1Executor),
        v2Executor_(v2Executor) {}

  /// `suppliedRequest` and both envelopes come together or not at all. Throws the resumer's
  /// errors, the contracts' validation errors, the journal's, the envelopes', the secret store's
  /// and the executors' errors unchanged. Every secret value it held is wiped on every exit.
  /// Blocks on the source validation and the executor.
  corvel::RuntimeCLIProjectDeploymentResumeResultV1 resume(
      const corvel::RuntimeCLIProjectDeploymentResumeRequestV1& request,
      const corvel::RuntimeCLIProjectBinding& binding, int directoryFileDescriptor,
      const std::optional<corvel::RuntimeCLIProjectDeploymentResumeWithSecretsRequestV1>&
          suppliedRequest,
      std::optional<std::span<const std::uint8_t>> buildSecretEnvelope,
      std::optional<std::span<const std::uint8_t>> runtimeSecretEnvelope);

  /// Whether the record's plan is what the intent describes.
  static bool matches(const RuntimeCLIProjectDeploymentResumeRecord& record,
                      const corvel::RuntimeCLIProjectDeploymentIntentV1& intent,
                      bool compareReleaseTask);
  /// An active, unpublished deployment recorded without the release task the intent has.
  static bool isLegacyActiveTaskProjection(const RuntimeCLIProjectDeploymentResumeRecord& record,
                                           const corvel::RuntimeCLIProjectDeploymentIntentV1& intent);

 private:
  RuntimeCLIProjectDeploymentResumeSelecting& journal_;
  RuntimeCLIApplicationSecretResolving& secretStore_;
  RuntimeCLIProjectSourceValidating& sourceValidator_;
  RuntimeCLIProjectPlanV1Resuming& v1Executor_;
  RuntimeCLIProjectPlanV2Resuming& v2Executor_;
};

}  // namespace tavrin
