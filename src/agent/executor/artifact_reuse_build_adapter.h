// The build adapter of a configuration-only redeployment: a plan granted the reuse of the active
// release's image skips source validation and the build, and gets that image back instead.
// Everything else, and every plan without a grant, goes to the wrapped adapter unchanged.
// Grants live in memory only, for the length of one deployment call: a deployment resumed after
// a restart without one rests at the source capability as any other.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "agent/executor/runtime_plan_adapters.h"

namespace tavrin {

/// What the active release recorded: the evidence of its source, its image, and the context
/// that image was built and labelled under.
struct RuntimeArtifactReuseGrant {
  RuntimePlanSourceEvidence source;
  RuntimePlanBuildArtifact artifact;  // without resources: the image stays its builder's
  RuntimePlanExecutionContext ownerContext;
};

class ArtifactReuseRuntimePlanBuildAdapter final : public RuntimePlanBuildAdapting {
 public:
  explicit ArtifactReuseRuntimePlanBuildAdapter(RuntimePlanBuildAdapting& wrapped)
      : wrapped_(wrapped) {}

  /// Revokes its grant when it goes.
  class Scope {
   public:
    Scope(ArtifactReuseRuntimePlanBuildAdapter& adapter, std::string planHash)
        : adapter_(adapter), planHash_(std::move(planHash)) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { adapter_.revoke(planHash_); }

   private:
    ArtifactReuseRuntimePlanBuildAdapter& adapter_;
    std::string planHash_;
  };

  /// Grants the plan of `planHash` (a version-1 hash) the reuse. Throws invalidState while
  /// another deployment holds a grant for the same plan.
  [[nodiscard]] Scope grant(const std::string& planHash, RuntimePlanSourceEvidence source,
                            RuntimePlanBuildArtifact artifact,
                            RuntimePlanExecutionContext ownerContext);
  void revoke(const std::string& planHash);
  bool isGranted(const std::string& planHash) const;

  /// Throws the image errors of the wrapped adapter, or imageRejected, unless the granted image
  /// still exists with its recorded digest and ownership.
  void requireReusableImage(const RuntimeArtifactReuseGrant& grant);

  RuntimePlanSourceEvidence validateSource(const corvel::RuntimePlanV1& plan,
                                           int directoryFileDescriptor) override;
  RuntimePlanBuildArtifact buildArtifact(const RuntimePlanExecutionContext& context,
                                         int directoryFileDescriptor,
                                         const RuntimePlanSecretValues& buildSecrets) override;
  /// A granted image is checked for ownership against its builder's context, and for every
  /// other rule against the plan that now runs it.
  corvel::RuntimeInspectionSummaryV1 inspectArtifact(
      const RuntimePlanExecutionContext& context,
      const RuntimePlanBuildArtifact& artifact) override;

 private:
  std::optional<RuntimeArtifactReuseGrant> grantFor(const std::string& planHash) const;

  RuntimePlanBuildAdapting& wrapped_;
  mutable std::mutex mutex_;
  std::map<std::string, RuntimeArtifactReuseGrant> grants_;
};

}  // namespace tavrin
