// Bounded waits after a container starts: until the app answers HTTP on its loopback port, or
// until Docker reports the container's own health check healthy. Fixed pauses and probe counts,
// no overall deadline of their own; neither touches the container when it gives up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/docker/docker_command.h"

namespace tavrin {

/// Stands in for the HTTP probe when set: called once with the port, its outcome is the wait's.
using LocalHealthChecker = std::function<void(std::int64_t port)>;

/// Pacing of a wait. The defaults are the production values; tests shorten them.
struct DockerHealthWaitPacing {
  std::chrono::milliseconds probeTimeout;
  std::chrono::milliseconds pause;
  int maximumProbes;
};

inline constexpr DockerHealthWaitPacing kLocalHealthPacing{std::chrono::seconds(2),
                                                           std::chrono::seconds(1), 45};
inline constexpr DockerHealthWaitPacing kHealthyContainerPacing{std::chrono::seconds(60),
                                                                std::chrono::seconds(1), 30};

/// One HTTP GET of http://127.0.0.1:<port><path> within `timeout`: the status code of the
/// answer, absent for a transport failure, a time-out, an answer that is not HTTP or a path
/// that is not an absolute path of visible ASCII. Redirects are not followed (the redirect
/// itself is the answer).
std::optional<int> probeLoopbackHttpStatus(std::int64_t port, std::chrono::milliseconds timeout,
                                           std::string_view path = "/");

/// Returns once the app answers with a status from 200 to 399; after the last failed probe
/// runtimeLaunchUnavailable (1313). A stop request during a pause ends the wait with
/// invalidState (1004). Errors of `checker` pass on unchanged.
void waitForLocalHealth(std::int64_t port, const LocalHealthChecker& checker = {},
                        std::stop_token stop = {},
                        const DockerHealthWaitPacing& pacing = kLocalHealthPacing);

/// Returns once `docker inspect` reports the container "healthy"; any failed inspection (an
/// unknown container included) is retried; after the last runtimeLaunchUnavailable (1313).
void waitForHealthyContainer(const DockerCommandRunner& docker, const std::string& name,
                             std::stop_token stop = {},
                             const DockerHealthWaitPacing& pacing = kHealthyContainerPacing);

}  // namespace tavrin
