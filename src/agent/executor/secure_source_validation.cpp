/*
 * Accepts a project folder as a plan's source only when the digest measured over its archive
 * stream equals the plan's.
 */
#include "agent/executor/secure_source_validation.h"

#include "agent/executor/runtime_plan_executor_errors.h"
#include "agent/host/build_context_builder.h"

namespace tavrin {

RuntimePlanSourceEvidence SecureRuntimePlanBuildAdapter::validateSource(
    const corvel::RuntimePlanV1& plan, int directoryFileDescriptor) {
  const SecureBuildContextBuilder builder(directoryFileDescriptor, kSecureBuildContextLimits);
  // The sink ignores its bytes because the report already carries the digest and size.
  const SecureBuildContextReport report = builder.stream([](std::span<const std::uint8_t>) {});
  if (report.archiveDigest != plan.sourceSHA256) {
    throw RuntimePlanExecutorError::sourceIdentityMismatch();
  }
  return {.archiveDigest = report.archiveDigest, .archiveBytes = report.archiveBytes};
}

}  // namespace tavrin
