// The health of a runtime-plan candidate: its proxies, then its plan's HTTP health check, with a
// deadline, a stop at the next look, and a final failure that quarantines the record with a
// report of what the container did.
#include <thread>

#include "agent/docker/docker_diagnostics.h"
#include "agent/docker/docker_health_wait.h"
#include "agent/docker/docker_inspection_queries.h"
#include "agent/docker/docker_release_support.h"
#include "agent/release/release_internal.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/json.h"

namespace tavrin {

using namespace release_detail;
using corvel::RuntimeAgentErrorCode;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Marks the failures that checkRuntimePlanCandidateHealth may quarantine for. An error without
// this key passes through it unchanged.
constexpr std::string_view kFinalKey = "tavrin_candidate_health_failure_final";
constexpr auto kReportTimeout = 15s;
constexpr std::int64_t kReportLogBytes = 64 * 1024;
constexpr std::size_t kReportLogTail = 4096;
constexpr auto kDeadlineSlack = 30s;
constexpr auto kLookPause = 1s;
// The last look fails without a pause, so 30 looks hold 29 pauses of 1 s, about 29 s plus the time
// of the inspections.
constexpr int kProxyLooks = 30;

// Takes domain, code and message from the shared factory, then rebuilds the error with a copy of
// its user info that also holds the final marker.
corvel::DomainError finalHealthFailure(std::string reason) {
  const corvel::DomainError base = corvel::RuntimeAgentErrors::nsError(
      RuntimeAgentErrorCode::runtimeLaunchUnavailable,
      "The runtime candidate did not pass its health check.", std::move(reason));
  corvel::UserInfo info = base.userInfo();
  info.insert_or_assign(std::string(kFinalKey), true);
  return corvel::DomainError(base.domain(), base.code(), std::move(info));
}

bool isFinal(const corvel::DomainError& error) {
  return error.booleanValue(kFinalKey).value_or(false);
}

// A state word, or "missing"; candidateUnavailable when Docker cannot be asked.
std::string stateOf(const DockerCommandRunner& docker, const std::string& name,
                    std::string_view format) {
  // Declared outside the try block so that the exit status can be judged after it; the catch
  // covers only a command that could not be run.
  SubprocessResult result;
  try {
    result =
        docker.run(docker.dockerRequest({"inspect", "--format", std::string(format), "--", name},
                                        60s, DockerCommandRunner::kDefaultCaptureBytes));
  } catch (const corvel::CorvelError&) {
    throw AdapterError(AdapterError::Case::candidateUnavailable);
  }
  if (result.status == 0) return dockerOutputText(result.standardOutput);
  if (DockerCommandRunner::answerNamesMissingObject(result,
                                                    DockerMissingMarkers::kContainerInspection)) {
    // A container that is gone is an answer, not an error: both callers treat it as a state other
    // than running and fail for good.
    return "missing";
  }
  // Any other non-zero exit says nothing about the container. This error gets no final marker, so
  // it does not lead to a quarantine.
  throw AdapterError(AdapterError::Case::candidateUnavailable);
}

// Sleeps until `until` or a stop request, whichever comes first.
void pauseUntil(SteadyClock::time_point until, std::stop_token stop) {
  // Sleeps in slices of at most 100 ms, so a stop request is noticed within about one slice even
  // during a long interval.
  while (SteadyClock::now() < until) {
    throwIfStopRequested(stop);
    // When the time passes between the loop's test and this line, the difference is negative and
    // sleep_for returns at once.
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(until - SteadyClock::now(), 100ms));
  }
  // Catches a stop that came during the last slice, and still looks once when `until` had already
  // passed, as with an initial delay of 0.
  throwIfStopRequested(stop);
}

// Polls one proxy until Docker reports it both running and healthy; a state that waiting is not
// expected to mend ends the wait at once.
void waitForHealthyProxy(const DockerCommandRunner& docker, const std::string& name,
                         std::stop_token stop) {
  for (int look = 1;; ++look) {
    const std::string state = stateOf(
        docker, name, "{{.State.Status}} {{if .State.Health}}{{.State.Health.Status}}{{end}}");
    if (state == "running healthy") return;
    // "exited unhealthy" and "missing" fail here on the first look, while "running starting", or
    // "running" with no health status, is looked at again.
    if (!state.starts_with("running") || state == "running unhealthy") {
      throw finalHealthFailure("proxy_not_ready: " + name + " is " + state);
    }
    if (look >= kProxyLooks) throw finalHealthFailure("proxy_not_ready: " + name + " is " + state);
    pauseUntil(SteadyClock::now() + kLookPause, stop);
  }
}

// The container's state and the redacted end of its log, for the failure's reason.
std::string failureReport(DockerRuntimeController& controller,
                          const DockerDeploymentRecord& record) {
  // State and log are gathered in separate try blocks, so losing one still leaves the other in the
  // report.
  const auto& docker = controller.docker();
  std::string report;
  try {
    const SubprocessResult state = docker.run(
        docker.dockerRequest({"inspect", "--format", "{{json .State}}", "--", record.containerName},
                             kReportTimeout, DockerCommandRunner::kDefaultCaptureBytes));
    // The catch is wider than the one for the log because parsing and reading the JSON happen
    // inside this block too.
    const corvel::Json document = corvel::parseJson(dockerOutputView(state));
    report = "container " + document.value("Status", std::string("unknown")) + ", exit code " +
             std::to_string(document.value("ExitCode", 0)) + ", out of memory " +
             (document.value("OOMKilled", false) ? "yes" : "no");
  } catch (const std::exception&) {
    report = "container state unavailable";
  }
  try {
    const SubprocessResult logs = docker.run(docker.dockerRequest(
        {"logs", "--tail", "200", "--", record.containerName}, kReportTimeout, kReportLogBytes));
    // Joins both streams with standard error last. The lines are therefore not in the order of
    // time when the container wrote to both.
    std::vector<std::uint8_t> output = logs.standardOutput;
    output.insert(output.end(), logs.standardError.begin(), logs.standardError.end());
    const auto secrets =
        controller.diagnosticSecrets(record.runtimeInstanceId.value_or(record.providerInstance));
    report += "; log: " + safeDiagnosticOutput(output, kReportLogTail, secrets);
    corvel::zeroize(output);
  } catch (const corvel::CorvelError&) {
    report += "; log unavailable";
  }
  return report;
}

}  // namespace

// Returns on the first probe whose status lies within the plan's bounds. It throws a final failure
// when the container stops running, the failure threshold is reached or the deadline has passed.
void DockerRuntimeController::waitForRuntimePlanHealth(const std::string& baseURL,
                                                       const corvel::RuntimeHealthCheckV1& health,
                                                       const std::string& containerName,
                                                       std::stop_token stop) {
  // The hook replaces the whole wait: no initial delay, container look, threshold or deadline
  // applies, and whatever it throws goes to the caller.
  if (hooks_.runtimePlanHealthChecker) {
    hooks_.runtimePlanHealthChecker(baseURL + "/", health);
    return;
  }
  const std::int64_t port = loopbackURLPort(baseURL);
  // Threshold and probe timeout are raised to at least 1, so a plan with 0 still gets one probe
  // with a 1 s limit.
  const int threshold = std::max<int>(1, health.failureThreshold);
  const auto probeTimeout = std::chrono::seconds(std::max<int>(1, health.timeoutSeconds));
  const auto interval = std::chrono::seconds(health.intervalSeconds);
  // With a delay of 5 s, threshold 3, timeout 2 s and interval 10 s this gives 5 + 3 * 12 + 30 =
  // 71 s. The slack leaves room for time the sum does not count, such as the inspections.
  const auto deadline = SteadyClock::now() + std::chrono::seconds(health.initialDelaySeconds) +
                        threshold * (probeTimeout + interval) + kDeadlineSlack;
  pauseUntil(SteadyClock::now() + std::chrono::seconds(health.initialDelaySeconds), stop);
  std::string last = "no answer";
  for (int failures = 0;;) {
    // Looking before each probe ends the wait as soon as the container has stopped, without using
    // up the remaining probes.
    const std::string state = stateOf(docker_, containerName, "{{.State.Status}}");
    if (state != "running") {
      throw finalHealthFailure("health_check_failed: the application container is " + state +
                               " after " + std::to_string(failures) + " failed probes of " +
                               health.path);
    }
    const auto status = probeLoopbackHttpStatus(port, probeTimeout, health.path);
    // Both bounds are inclusive. A probe without an answer has no status and counts as a failure
    // like a status out of range.
    if (status && *status >= health.successStatusLowerBound &&
        *status <= health.successStatusUpperBound) {
      return;
    }
    last = status ? "status " + std::to_string(*status) : "no answer";
    // The count is raised first, so it includes this probe: with threshold 3 the third failure
    // throws without another pause. A passed deadline ends the wait even below the threshold.
    if (++failures >= threshold || SteadyClock::now() >= deadline) {
      throw finalHealthFailure("health_check_failed: " + std::to_string(failures) +
                               " failed probes of " + health.path + ", last " + last);
    }
    // The pause is cut at the deadline, so one last look and probe take place there before the
    // wait gives up.
    pauseUntil(std::min(deadline, SteadyClock::now() + interval), stop);
  }
}

void DockerRuntimeController::checkRuntimePlanCandidateHealth(
    const RuntimePlanExecutionContext& context, const RuntimePlanCandidateOutput& candidate) {
  RuntimePlanStepScope scope(*this, context.operationId);
  const std::stop_token stop = scope.token();
  const auto record = loadOwnedRecordIfPresent(*this, candidate.providerInstanceId);
  if (!record) throw AdapterError(AdapterError::Case::candidateDrift);
  const RuntimePlanExecutionContext recorded = runtimePlanExecutionContext(*record);
  // The recorded plan supplies the health check below, so the record must belong to the same
  // instance, plan and release. The port is tested before it is read to rebuild the URL.
  if (recorded.runtimeInstanceId != context.runtimeInstanceId ||
      recorded.planHash != context.planHash ||
      recorded.plan.identity.releaseId != context.plan.identity.releaseId || !record->localPort ||
      loopbackURL(*record->localPort) != candidate.localURL) {
    throw AdapterError(AdapterError::Case::candidateDrift);
  }
  // Proxies come first so that a broken one is reported by name as proxy_not_ready instead of as
  // failed probes of the application.
  try {
    for (const auto& proxy : proxyContainerNames(*record))
      waitForHealthyProxy(docker_, proxy, stop);
    waitForRuntimePlanHealth(candidate.localURL, recorded.plan.service.health,
                             record->containerName, stop);
  } catch (const corvel::DomainError& error) {
    // A stop request or an unreachable Docker proves nothing against the candidate, so such errors
    // leave the record as it is.
    if (!isFinal(error)) throw;
    // The report is taken before the quarantine, so it describes the container as the failed check
    // left it.
    const std::string reason =
        error.failureReason().value_or("") + "; " + failureReport(*this, *record);
    try {
      quarantineRuntimePlanRecord(*record, recorded);
    } catch (const corvel::CorvelError&) {
      // The health failure is what the deployment reports; the record is quarantined or not.
    }
    // Reached whether or not the quarantine succeeded. The new error carries the marker again,
    // with the reason and the container report joined by "; ".
    throw finalHealthFailure(reason);
  }
}

}  // namespace tavrin
