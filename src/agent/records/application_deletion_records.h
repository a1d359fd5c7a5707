// What the journal hands the application deletion fencer: the providers and the active
// database-plan activation that a deletion must remove, the outcome of preparing a direct
// deletion, and the deletions that a restart interrupted. Plain values, never encoded.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/records/database_plan_activation_records.h"
#include "shared/agent/application_deletion.h"
#include "shared/database/database_attachment.h"
#include "shared/database/database_resources.h"
#include "shared/foundation/error.h"

namespace tavrin {

struct RuntimeDatabasePlanActivationRecordV2;

/// What must be removed when an application is deleted.
struct RuntimeDatabaseApplicationDeletionFenceEvidenceV2 {
  std::string runtimeApplicationId;
  /// Provider instances of the releases in the roles candidate, active, previous, failed and
  /// retired: distinct, ascending.
  std::vector<std::string> providerInstanceIds;
  /// The succeeded activation behind the active release, when it has one.
  std::optional<RuntimeDatabasePlanActivationContextV2> activeDatabasePlanContext;

  bool operator==(const RuntimeDatabaseApplicationDeletionFenceEvidenceV2&) const = default;
};

/// The application still has an attachment that is not detached, a database operation in flight
/// on one of its attachments, or a datastore: it must be detached first. Nothing was written.
struct RuntimeDirectApplicationDeletionRequiresDatabaseDetachV2 {
  bool operator==(const RuntimeDirectApplicationDeletionRequiresDatabaseDetachV2&) const = default;
};

/// Outcome of preparing a direct deletion: `ready` (the intent is recorded and the application
/// retired; remove exactly the listed executions) or `requiresDatabaseDetach`.
struct RuntimeDirectApplicationDeletionPreparationV2 {
  std::variant<RuntimeDatabaseApplicationDeletionFenceEvidenceV2,
               RuntimeDirectApplicationDeletionRequiresDatabaseDetachV2>
      value;

  static RuntimeDirectApplicationDeletionPreparationV2 ready(
      RuntimeDatabaseApplicationDeletionFenceEvidenceV2 evidence) {
    return {std::move(evidence)};
  }
  static RuntimeDirectApplicationDeletionPreparationV2 requiresDatabaseDetach() {
    return {RuntimeDirectApplicationDeletionRequiresDatabaseDetachV2{}};
  }

  bool isReady() const { return value.index() == 0; }
  /// The evidence of `ready`; nothing for `requiresDatabaseDetach`.
  const RuntimeDatabaseApplicationDeletionFenceEvidenceV2* evidence() const {
    return std::get_if<RuntimeDatabaseApplicationDeletionFenceEvidenceV2>(&value);
  }

  bool operator==(const RuntimeDirectApplicationDeletionPreparationV2&) const = default;
};

/// Why the fencer stopped a deletion. Carries only its description.
class RuntimeDatabaseApplicationDeletionFencerV2Error : public corvel::CorvelError {
 public:
  enum class Case {
    executionIdentityDrift,
    executionStillActive,
  };

  explicit RuntimeDatabaseApplicationDeletionFencerV2Error(Case errorCase);

  static RuntimeDatabaseApplicationDeletionFencerV2Error executionIdentityDrift() {
    return RuntimeDatabaseApplicationDeletionFencerV2Error(Case::executionIdentityDrift);
  }
  static RuntimeDatabaseApplicationDeletionFencerV2Error executionStillActive() {
    return RuntimeDatabaseApplicationDeletionFencerV2Error(Case::executionStillActive);
  }

  Case errorCase() const { return case_; }
  bool operator==(const RuntimeDatabaseApplicationDeletionFencerV2Error& other) const {
    return case_ == other.case_;
  }

 private:
  Case case_;
};

/// A deletion that a restart interrupted, as recovery resumes it.
struct RuntimeDatabaseApplicationDeletionRecoveryCandidateV2 {
  std::string runtimeApplicationId;
  std::vector<std::string> providerInstanceIds;  // ascending, distinct; may be empty
  std::optional<RuntimeDatabasePlanActivationContextV2> activeDatabasePlanContext;

  /// Throws executionIdentityDrift unless the application id and every provider id are bounded
  /// identifiers, the providers are ascending without repeats, and a context (when present) is
  /// of this application with a plan hash that matches its plan. The plan's own validation and
  /// hashing errors pass on unchanged.
  void validate() const;

  bool operator==(const RuntimeDatabaseApplicationDeletionRecoveryCandidateV2&) const = default;
};

}  // namespace tavrin
