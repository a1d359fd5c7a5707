// Plan authoring: a draft and a sealed snapshot of the project folder become an immutable,
// hashed runtime plan. The framework adapter decides the build; the author checks the evidence
// that the build is reproducible (pinned digests, the catalog, the declared release command) and
// fills the plan's build section. Everything else is the draft's, unchanged. Nothing is stored:
// a failed call leaves no state and may be repeated.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/deploy/managed_build_catalog.h"
#include "agent/deploy/managed_build_plan.h"
#include "agent/host/build_context_snapshot.h"
#include "shared/database/plan_draft_v2.h"
#include "shared/foundation/error.h"
#include "shared/plan/plan_authoring.h"

namespace tavrin {

/// The author's own refusals: an agent error with only a message.
class RuntimePlanAuthoringError : public corvel::DomainError {
 public:
  enum class Case {
    incompatibleProject,      // 1801
    incompleteBuildEvidence,  // 1404
  };

  explicit RuntimePlanAuthoringError(Case errorCase);

  Case errorCase() const { return case_; }

 private:
  Case case_;
};

class RuntimePlanAuthor {
 public:
  /// Borrows nothing: both collaborators are shared, read-only values. Snapshots are sealed in
  /// `snapshotDirectory` (the agent's private snapshot directory by default).
  RuntimePlanAuthor(std::shared_ptr<const ManagedFrameworkAdapting> frameworkAdapter,
                    std::shared_ptr<const ManagedBuildCatalogProviding> catalogProvider,
                    std::filesystem::path snapshotDirectory = defaultSnapshotDirectory());

  /// The production author: the built-in catalog provider and the production adapter on it.
  static RuntimePlanAuthor production();

  /// Authors a plan from the draft and a snapshot the caller sealed with the authoring limits.
  /// Throws the draft's and the collaborators' errors unchanged, RuntimePlanAuthoringError, and
  /// the semantic errors of an adapter refusal or a missing release command.
  [[nodiscard]] corvel::RuntimePlanAuthoringResultV1 author(
      const corvel::RuntimePlanAuthoringRequestV1& request,
      const SecureBuildContextSnapshot& source) const;

  /// Seals the folder behind `directoryFileDescriptor` (which stays the caller's) with the
  /// authoring limits, then authors as above. A negative descriptor is incompatibleProject,
  /// after the draft's check and before any snapshot. Blocks for the whole archive.
  [[nodiscard]] corvel::RuntimePlanAuthoringResultV1 author(
      const corvel::RuntimePlanAuthoringRequestV1& request, int directoryFileDescriptor) const;

  /// The same for a version-2 draft: the base plan from the base draft, the attachments as given.
  [[nodiscard]] corvel::RuntimePlanAuthoringResultV2 author(
      const corvel::RuntimePlanAuthoringRequestV2& request, int directoryFileDescriptor) const;

  const std::shared_ptr<const ManagedFrameworkAdapting>& frameworkAdapter() const {
    return frameworkAdapter_;
  }
  const std::shared_ptr<const ManagedBuildCatalogProviding>& catalogProvider() const {
    return catalogProvider_;
  }

  /// The pinned digests of a container file: every "@sha256:" and 64 lower-case hex digits not
  /// followed by another hex digit, distinct, ascending; none for text that is not UTF-8.
  static std::vector<std::string> containerfileImageDigests(std::span<const std::uint8_t> bytes);
  /// The digest after the last "@sha256:" of a reference, when it is exactly 64 lower-case hex
  /// digits.
  static std::optional<std::string> imageReferenceDigest(std::string_view reference);
  /// The agent error an adapter refusal becomes.
  static corvel::DomainError semanticManagedBuildError(
      const ManagedFrameworkAdapterFailure& failure);

 private:
  corvel::RuntimeBuildPlanV1 buildPlan(const ManagedBuildPlan& plan,
                                       const std::string& containerfileDigest,
                                       const ManagedProjectInspecting& project) const;
  void validateReleaseEvidence(const std::optional<corvel::RuntimeReleaseTaskV1>& releaseTask,
                               const ManagedBuildCompatibilityReport& compatibility,
                               const ManagedProjectInspecting& project) const;
  std::shared_ptr<const SecureBuildContextSnapshot> seal(int directoryFileDescriptor) const;

  std::shared_ptr<const ManagedFrameworkAdapting> frameworkAdapter_;
  std::shared_ptr<const ManagedBuildCatalogProviding> catalogProvider_;
  std::filesystem::path snapshotDirectory_;
};

}  // namespace tavrin
