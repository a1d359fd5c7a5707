/*
 * Builds a release image ahead of its deployment, with at most one preparation at a time for an
 * idempotency key. A caller of prepare claims its key in pending_, waiting for whoever holds it,
 * then looks in the journal and calls build only when nothing is recorded. build authors the plan,
 * has the image built and inspected, checks both outputs and records the artifact last, so a
 * failure before that leaves no record. The mutex is not held during a build, so different keys
 * can proceed in parallel.
 */
#include "agent/executor/prepared_artifact_service.h"

#include <exception>
#include <utility>

#include "agent/executor/runtime_plan_executor.h"
#include "agent/records/journal_error.h"
#include "shared/foundation/encoding.h"

namespace tavrin {

RuntimePreparedArtifactServiceV2::RuntimePreparedArtifactServiceV2(
    RuntimeStateJournal& journal, RuntimePreparedArtifactControllingV2& controller,
    RuntimePlanAuthor author, Clock clock)
    : journal_(journal),
      controller_(controller),
      author_(std::move(author)),
      clock_(std::move(clock)) {}

corvel::RuntimePreparedArtifactV2 RuntimePreparedArtifactServiceV2::prepare(
    const corvel::RuntimePrepareArtifactV2Request& request, int directoryFileDescriptor,
    const RuntimePlanSecretValues& buildSecrets) {
  // An invalid request throws here, before its key is claimed, so no entry in pending_ needs
  // removing.
  const std::string requestHash = request.requestHash();  // validates first
  const std::string& key = request.idempotencyKey;

  std::promise<corvel::RuntimePreparedArtifactV2> outcome;
  // Several waiters can wake together: one claims the key, and the others find its new entry and
  // wait again.
  for (;;) {
    std::unique_lock lock(mutex_);
    auto running = pending_.find(key);
    if (running == pending_.end()) {
      pending_.emplace(key, outcome.get_future().share());
      break;
    }
    // Wait for the preparation under way, then answer from what it left in the journal (its
    // artifact, or nothing when it failed and this call builds in its place).
    auto joined = running->second;
    // The mutex must be free before the wait, because the running call takes it in leave before it
    // completes the future. Waiting with it held would block both calls for good.
    lock.unlock();
    joined.wait();
  }
  auto leave = [&] {
    std::lock_guard lock(mutex_);
    pending_.erase(key);
  };
  try {
    corvel::RuntimePreparedArtifactV2 artifact;
    if (auto recorded = journal_.preparedArtifactV2ForIdempotencyKey(key)) {
      if (recorded->requestHash != requestHash) throw RuntimeJournalError::idempotencyConflict(key);
      artifact = recorded->artifact;
      // Checked against the current time, so an expired record throws and is not rebuilt under its
      // key.
      artifact.validate(clock_());
    } else {
      artifact = build(request, requestHash, directoryFileDescriptor, buildSecrets);
    }
    // The key is released before the future completes. In the reverse order, woken waiters could
    // find the finished entry still in the map and spin through the loop.
    leave();
    outcome.set_value(artifact);
    return artifact;
  } catch (...) {
    leave();
    outcome.set_exception(std::current_exception());
    throw;
  }
}

corvel::RuntimePreparedArtifactV2 RuntimePreparedArtifactServiceV2::build(
    const corvel::RuntimePrepareArtifactV2Request& request, const std::string& requestHash,
    int directoryFileDescriptor, const RuntimePlanSecretValues& buildSecrets) {
  const corvel::RuntimePlanAuthoringResultV1 authored = author_.author(
      corvel::RuntimePlanAuthoringRequestV1{.draft = request.draft}, directoryFileDescriptor);
  const std::string operationId = corvel::randomUUID(corvel::LetterCase::lower);
  const RuntimePlanExecutionContext context{.operationId = operationId,
                                            .idempotencyKey = request.idempotencyKey,
                                            .plan = authored.plan,
                                            .planHash = authored.planHash,
                                            .generation = 1,
                                            .runtimeInstanceId = "runtime-" + operationId,
                                            .activeReleaseId = std::nullopt,
                                            .previousReleaseId = std::nullopt};
  const RuntimePlanBuildArtifact built =
      controller_.buildPreparedArtifact(context, directoryFileDescriptor, buildSecrets);
  // The build output is checked before it is inspected, and the inspection is then checked against
  // the digest just built.
  RuntimePlanExecutor::validate(built);
  const corvel::RuntimeInspectionSummaryV1 inspection =
      controller_.inspectPreparedArtifact(context, built);
  RuntimePlanExecutor::validate(inspection, built.ociDigest);

  // Fractions of a second are dropped: a clock at 10.7 s gives a createdAt of 10 s, and the expiry
  // counts from there.
  const auto createdAt = std::chrono::time_point_cast<std::chrono::seconds>(clock_());
  corvel::RuntimePreparedArtifactV2 artifact;
  artifact.preparedArtifactId = corvel::randomUUID(corvel::LetterCase::lower);
  artifact.operationId = operationId;
  artifact.plan = authored.plan;
  artifact.planHash = authored.planHash;
  artifact.generation = 1;
  artifact.runtimeInstanceId = context.runtimeInstanceId;
  artifact.artifactReference = built.ociDigest;  // images are referred to by digest
  artifact.ociDigest = built.ociDigest;
  artifact.inspection = inspection;
  artifact.compatibilityCodes = authored.compatibilityCodes;
  artifact.createdAt = createdAt;
  artifact.expiresAt = createdAt + corvel::RuntimePreparedArtifactV2::maximumRetention;
  artifact.validate(clock_());
  return journal_.recordPreparedArtifactV2(artifact, request.idempotencyKey, requestHash).artifact;
}

}  // namespace tavrin
