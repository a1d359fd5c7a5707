// Source validation of a project folder against a plan: the canonical archive of the folder is
// measured, never written anywhere, and its digest must be the plan's source identity. The
// Docker build adapter's validateSource forwards here.
#pragma once

#include "agent/executor/runtime_plan_adapters.h"

namespace tavrin {

/// Stateless; any thread.
struct SecureRuntimePlanBuildAdapter {
  /// Streams the folder's canonical archive under the build-context limits and discards it.
  /// Throws the builder's SecureBuildContextFailure for a folder it refuses (before any digest is
  /// compared), and sourceIdentityMismatch when the digest is not the plan's `sourceSHA256`.
  /// Blocks on the folder's reads; `directoryFileDescriptor` stays the caller's.
  static RuntimePlanSourceEvidence validateSource(const corvel::RuntimePlanV1& plan,
                                                  int directoryFileDescriptor);
};

}  // namespace tavrin
