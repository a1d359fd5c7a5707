// Prepared artifacts: a release image built and inspected ahead of the deployment that will use
// it, recorded in the journal under the client's idempotency key. A retry with the same request
// gets the recorded artifact back without building again.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "agent/deploy/runtime_plan_author.h"
#include "agent/executor/runtime_plan_adapters.h"
#include "agent/journal/journal_open.h"
#include "shared/agent/prepare_artifact.h"
#include "shared/plan/prepared_artifact.h"

namespace tavrin {

/// What preparation needs of the Docker layer: the build and the inspection of a plan's image.
class RuntimePreparedArtifactControllingV2 {
 public:
  virtual ~RuntimePreparedArtifactControllingV2() = default;
  virtual RuntimePlanBuildArtifact buildPreparedArtifact(
      const RuntimePlanExecutionContext& context, int directoryFileDescriptor,
      const RuntimePlanSecretValues& buildSecrets) = 0;
  virtual corvel::RuntimeInspectionSummaryV1 inspectPreparedArtifact(
      const RuntimePlanExecutionContext& context, const RuntimePlanBuildArtifact& artifact) = 0;
};

/// The controller as a deployment's build adapter does the same two steps.
class BuildAdapterPreparedArtifactController final : public RuntimePreparedArtifactControllingV2 {
 public:
  /// `buildAdapter` is borrowed and must outlive this controller.
  explicit BuildAdapterPreparedArtifactController(RuntimePlanBuildAdapting& buildAdapter)
      : buildAdapter_(buildAdapter) {}

  RuntimePlanBuildArtifact buildPreparedArtifact(
      const RuntimePlanExecutionContext& context, int directoryFileDescriptor,
      const RuntimePlanSecretValues& buildSecrets) override {
    return buildAdapter_.buildArtifact(context, directoryFileDescriptor, buildSecrets);
  }
  corvel::RuntimeInspectionSummaryV1 inspectPreparedArtifact(
      const RuntimePlanExecutionContext& context,
      const RuntimePlanBuildArtifact& artifact) override {
    return buildAdapter_.inspectArtifact(context, artifact);
  }

 private:
  RuntimePlanBuildAdapting& buildAdapter_;
};

/// One per agent process. Preparations run on their callers' threads; two for the same
/// idempotency key never build twice: the second waits for the first and gets its outcome.
class RuntimePreparedArtifactServiceV2 {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  /// The journal and the controller are borrowed and must outlive the service.
  RuntimePreparedArtifactServiceV2(RuntimeStateJournal& journal,
                                   RuntimePreparedArtifactControllingV2& controller,
                                   RuntimePlanAuthor author, Clock clock);

  /// Authors the draft's plan from the folder, builds and inspects its image and records the
  /// artifact (generation 1, usable for one day). A request already recorded under its key is
  /// answered from the journal after a check that it has not expired; the same key with another
  /// request is the journal's idempotencyConflict. Throws the request's, the author's, the
  /// controller's and the journal's errors; incompleteDurableEvidence for a build or inspection
  /// output that breaks its rules. The descriptor and the secret values stay the caller's.
  corvel::RuntimePreparedArtifactV2 prepare(const corvel::RuntimePrepareArtifactV2Request& request,
                                            int directoryFileDescriptor,
                                            const RuntimePlanSecretValues& buildSecrets);

 private:
  corvel::RuntimePreparedArtifactV2 build(const corvel::RuntimePrepareArtifactV2Request& request,
                                          const std::string& requestHash,
                                          int directoryFileDescriptor,
                                          const RuntimePlanSecretValues& buildSecrets);

  RuntimeStateJournal& journal_;
  RuntimePreparedArtifactControllingV2& controller_;
  RuntimePlanAuthor author_;
  Clock clock_;

  std::mutex mutex_;
  /// The preparation running for each idempotency key. Guarded by mutex_.
  std::map<std::string, std::shared_future<corvel::RuntimePreparedArtifactV2>> pending_;
};

}  // namespace tavrin
