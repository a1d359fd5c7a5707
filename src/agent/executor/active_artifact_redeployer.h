// Configuration-only redeployment of a version-2 plan without database attachments: the active
// release's image is reused (nothing is read from a source folder, nothing is built) and the
// plan's base deploys through the version-1 executor. It stands in for the database-aware
// executor on this path only; plans with attachments are not its to deploy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "agent/executor/artifact_reuse_build_adapter.h"
#include "agent/executor/runtime_plan_executor.h"
#include "agent/journal/journal_open.h"
#include "agent/secrets/application_secret_store.h"
#include "shared/agent/plan_deployment.h"

namespace tavrin {

class RuntimeActiveArtifactRedeployer {
 public:
  RuntimeActiveArtifactRedeployer(RuntimeStateJournal& journal,
                                  RuntimeApplicationSecretStore& secretStore,
                                  RuntimePlanExecutor& executor,
                                  ArtifactReuseRuntimePlanBuildAdapter& reuse)
      : journal_(journal), secretStore_(secretStore), executor_(executor), reuse_(reuse) {}

  /// Whether this deployer takes `request`: mode reuse_active_artifact, no attachments.
  static bool accepts(const corvel::RuntimeDeployPlanV2Request& request);

  /// Deploys `request` with `runtimeSecrets` as the candidate's environment; the build secrets
  /// the base plan names are read from the secret store. Refused before anything is journaled
  /// (invalidRequest, invalidState, imageRejected) unless the request is one this deployer
  /// accepts, the application has exactly one active release whose build inputs the base plan
  /// repeats, and that release's image is still present and unchanged. The executor's errors
  /// pass on unchanged. `directoryFileDescriptor` is handed through and never read.
  corvel::RuntimeDeployPlanV2Result deploy(const corvel::RuntimeDeployPlanV2Request& request,
                                           int directoryFileDescriptor,
                                           const RuntimePlanSecretValues& runtimeSecrets);
  /// The same with the two envelopes as a deploy request carries them: each is checked against
  /// the request's transfer metadata first (the build one must be empty); the bytes stay the
  /// caller's.
  corvel::RuntimeDeployPlanV2Result deploy(const corvel::RuntimeDeployPlanV2Request& request,
                                           int directoryFileDescriptor,
                                           std::span<const std::uint8_t> buildSecretEnvelope,
                                           std::span<const std::uint8_t> runtimeSecretEnvelope);

 private:
  RuntimeArtifactReuseGrant activeGrant(const corvel::RuntimePlanV1& plan);

  RuntimeStateJournal& journal_;
  RuntimeApplicationSecretStore& secretStore_;
  RuntimePlanExecutor& executor_;
  ArtifactReuseRuntimePlanBuildAdapter& reuse_;
};

}  // namespace tavrin
