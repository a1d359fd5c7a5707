// Deployment summaries with their state read from Docker, the list of an application being
// deleted, and the start of a recorded deployment. Records of classic deployments and of
// runtime-plan releases are handled alike.
#include <algorithm>
#include <chrono>

#include "agent/docker/docker_foundation.h"
#include "agent/docker/docker_inspection_queries.h"
#include "agent/docker/docker_ownership.h"
#include "agent/host/identifier_policy.h"
#include "platform/log/log.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using corvel::RuntimeAgentErrorCode;
using corvel::RuntimeAgentErrors::nsError;
using AdapterError = DockerRuntimePlanAdapterError;
namespace Topology = DockerDeploymentTopology;

// startOwnedDeployment turns away a record whose provider instance starts with this before it asks
// Docker anything.
constexpr std::string_view kRestoreCandidatePrefix = "datastore_restore_";

corvel::DomainError retiredDeployment() {
  return nsError(RuntimeAgentErrorCode::policyViolation,
                 "This retired local deployment must be redeployed through Docker.");
}

// The front proxy (P1) and the egress proxy (P2) of a record.
struct ProxyPair {
  std::string front;
  std::string egress;
};

// Throws rather than return a half-filled pair: an egress proxy name that is absent or fails the
// identifier policy makes the record count as retired. The listing catches that and still shows
// the record, while a start passes the error to its caller.
ProxyPair proxyPair(const DockerDeploymentRecord& record) {
  ProxyPair pair{.front = requiredIngressProxyContainerName(record), .egress = {}};
  if (!record.egressProxyContainerName ||
      !RuntimeIdentifierPolicy::isSafeIdentifier(*record.egressProxyContainerName)) {
    throw retiredDeployment();
  }
  pair.egress = *record.egressProxyContainerName;
  return pair;
}

// A query that may fail; its failure reads as `fallback`.
template <class Query>
std::string readOr(std::string fallback, Query&& query) {
  try {
    return query();
  } catch (const corvel::CorvelError&) {
    return fallback;
  }
}

bool holdsControlCharacter(std::string_view text) {
  // Taking each char as unsigned matters: a signed UTF-8 byte such as 0xC3 would be negative, fall
  // below 0x20 and have the text refused.
  return std::ranges::any_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool isDeletionIdentity(const std::string& identity) {
  return !identity.empty() && identity.size() <= 256 && !holdsControlCharacter(identity);
}

corvel::RuntimeDeploymentList newestFirst(std::vector<DockerDeploymentRecord> records) {
  corvel::RuntimeDeploymentList list;
  list.items = deploymentSummariesNewestFirst(records);
  return list;
}

}  // namespace

// The state shown is worked out anew on copies of the records and saved in one case only, a
// quarantine. The checks narrow step by step: complete metadata, proxy names and ownership,
// container states, and last the recorded security profile, which is compared only when the
// application and both proxies serve.
corvel::RuntimeDeploymentList DockerRuntimeController::deploymentSummaries(
    const std::vector<DockerDeploymentRecord>& records) {
  std::vector<DockerDeploymentRecord> listed;
  listed.reserve(records.size());
  for (DockerDeploymentRecord record : records) {
    if (!record.hasCompleteOwnershipMetadata()) {
      record.state = "retired";  // its recorded local port still shows
      listed.push_back(std::move(record));
      continue;
    }
    ProxyPair proxies;
    try {
      proxies = proxyPair(record);
      verifyRuntimeObjectOwnership(docker_, record, /*allowMissing=*/false);
    } catch (const corvel::CorvelError&) {
      // A record whose proxies or ownership cannot be confirmed lists without a port, since
      // nothing proves that the port leads to this deployment.
      record.state = "retired";
      record.localPort = std::nullopt;
      listed.push_back(std::move(record));
      continue;
    }

    // An application whose state cannot be read lists as retired. A proxy that cannot be read
    // yields an empty string, which is neither running nor healthy and so makes proxiesServe
    // false.
    const std::string application =
        readOr("retired", [&] { return containerState(docker_, record.containerName); });
    const auto stateOf = [&](const std::string& name) {
      return readOr("", [&] { return containerState(docker_, name); });
    };
    const auto healthOf = [&](const std::string& name) {
      return readOr("", [&] { return containerHealthState(docker_, name); });
    };
    const std::string frontState = stateOf(proxies.front);
    const std::string frontHealth = healthOf(proxies.front);
    const bool sameProxy = proxies.egress == proxies.front;
    const std::string egressState = sameProxy ? frontState : stateOf(proxies.egress);
    const std::string egressHealth = sameProxy ? frontHealth : healthOf(proxies.egress);
    const bool proxiesServe = frontState == "running" && egressState == "running" &&
                              frontHealth == "healthy" && egressHealth == "healthy";

    std::optional<std::int64_t> port;
    std::optional<RecordedSecurityProfileContext> context;
    if (application == "running" && proxiesServe) {
      try {
        port = publishedPort(docker_, proxies.front, Topology::kIngressContainerPort);
        // An engine that cannot be asked for its features proves nothing either way: the
        // deployment then lists without its port rather than being quarantined.
        context = recordedSecurityProfileContext(record);
      } catch (const corvel::CorvelError&) {
        port = std::nullopt;
      }
    }
    if (port && context) {
      try {
        tavrin::validateRecordedSecurityProfile(docker_, record, *port, *context);
        record.state = "running";
        record.localPort = port;
      } catch (const corvel::CorvelError& error) {
        // The running containers left their recorded profile: take them out of service.
        corvel::log::logger("com.fennbrook.corvel.runtime-agent", "docker")
            ->warn("deployment {} left its recorded security profile and is quarantined: {} {}",
                   record.providerInstance, error.message(), error.failureReason().value_or(""));
        // The application is stopped before the proxies. Docker waits 15 seconds for each
        // container and the command may take 25, so the client outlasts the grace period; the --
        // keeps a name from being read as an option.
        std::vector<std::string> containers = {record.containerName};
        for (auto& name : proxyContainerNames(record)) containers.push_back(std::move(name));
        for (const auto& name : containers) {
          try {
            (void)docker_.run(docker_.dockerRequest({"stop", "--time", "15", "--", name}, 25s,
                                                    DockerCommandRunner::kDefaultCaptureBytes));
          } catch (const corvel::CorvelError&) {
            // Stopped or not, the record says quarantined and no start proceeds without a check.
          }
        }
        record.state = "quarantined";
        record.localPort = std::nullopt;
        record.updatedAt = recordTimestamp();
        persist(record);
      }
    } else {
      // A running application behind a proxy that is down or unhealthy lists as stopped, and an
      // exited one stays exited. A running one with serving proxies gets here only when its port
      // or the engine features could not be read, and stays running.
      record.state = application == "running" && !proxiesServe ? "stopped" : application;
      record.localPort = std::nullopt;
    }
    listed.push_back(std::move(record));
  }
  return newestFirst(std::move(listed));
}

// Keeps a record when its application id, or its appId where none was recorded, equals the
// requested one, or when its provider instance is among the expected ones. For the request shop, a
// record with no runtimeApplicationId and the appId shop is kept. A container that cannot be read
// gives retired, so a failed query does not drop the record.
corvel::RuntimeDeploymentList DockerRuntimeController::applicationDeletionDeployments(
    const std::string& runtimeApplicationId,
    const std::set<std::string>& expectedProviderInstanceIds) {
  bool valid = isDeletionIdentity(runtimeApplicationId);
  for (const auto& expected : expectedProviderInstanceIds) {
    valid = valid && isDeletionIdentity(expected);
  }
  // The identities are checked before a record is loaded, so one bad entry refuses the whole
  // request; an empty expected set is valid.
  if (!valid) {
    throw nsError(RuntimeAgentErrorCode::invalidRequest,
                  "Tavrin refused an invalid application-deletion identity.");
  }
  std::vector<DockerDeploymentRecord> kept;
  for (auto& record : loadAllRecords()) {
    if (record.runtimeApplicationId.value_or(record.appId) != runtimeApplicationId &&
        !expectedProviderInstanceIds.contains(record.providerInstance)) {
      continue;
    }
    std::string state = "retired";
    if (record.hasCompleteOwnershipMetadata()) {
      state = readOr("retired", [&] { return containerState(docker_, record.containerName); });
    }
    record.state = std::move(state);
    record.localPort = std::nullopt;
    kept.push_back(std::move(record));
  }
  return newestFirst(std::move(kept));
}

corvel::RuntimeAppOperationResult DockerRuntimeController::startDeployment(
    const corvel::RuntimeAppOperationRequest& request) {
  const DockerDeploymentRecord record = ownedRecord(request.providerInstance);
  const auto lease = acquireApplicationOperationWaiting(record.appId);
  const DockerDeploymentRecord started = startOwnedDeployment(record);
  // Reached only when the start returned, so a failed start does not mark hosting as active. The
  // lease is still held here and ends with the function.
  updateHostingState([](RuntimeServerModeState& state) {
    state.desiredEnabled = true;
    state.active = true;
    state.lastTransitionAt = std::chrono::system_clock::now();
  });
  return {.deployment = started.summary()};
}

// Works in a fixed order: ownership, datastore gates, security profile, proxies, application,
// health. This function starts no container before the first three have passed, and it saves the
// record as running only after the health wait.
DockerDeploymentRecord DockerRuntimeController::startOwnedDeployment(
    const DockerDeploymentRecord& record) {
  if (record.providerInstance.starts_with(kRestoreCandidatePrefix)) {
    throw AdapterError(AdapterError::Case::datastoreActivationRequired);
  }
  try {
    verifyRuntimeObjectOwnership(docker_, record, /*allowMissing=*/false);
  } catch (const corvel::CorvelError&) {
    try {
      quarantineRuntimePlanRecord(record);
    } catch (const corvel::CorvelError&) {
      // The ownership error is the one to report; the quarantine did what it could.
    }
    // The inner handler has finished by now, so this rethrows the ownership error and not one from
    // the quarantine.
    throw;
  }
  runDatastoreStartGates(record);

  const ProxyPair proxies = proxyPair(record);
  // Read from the container's configuration, because a stopped proxy publishes no port yet. The
  // same number goes to publishedPort and the health wait after the start.
  const std::int64_t port =
      configuredLoopbackPort(docker_, proxies.front, Topology::kIngressContainerPort);
  // Stays outside the try below: a failure to read the context ends the start with an error but
  // does not quarantine the deployment.
  const auto context = recordedSecurityProfileContext(record);
  try {
    tavrin::validateRecordedSecurityProfile(docker_, record, port, context);
  } catch (const corvel::CorvelError&) {
    DockerDeploymentRecord quarantined = record;
    quarantined.state = "quarantined";
    quarantined.localPort = std::nullopt;
    quarantined.updatedAt = recordTimestamp();
    persist(quarantined);  // its error, when it fails, replaces the profile's
    throw;
  }

  // Each proxy must be healthy before the next container starts, so the application comes up
  // behind working proxies. When one container fills both roles, it is started and awaited once.
  startProxyIfNeeded(proxies.egress);
  waitForHealthyContainer(proxies.egress);
  if (proxies.front != proxies.egress) {
    startProxyIfNeeded(proxies.front);
    waitForHealthyContainer(proxies.front);
  }
  startContainerIfNeeded(record.containerName);
  (void)publishedPort(docker_, proxies.front, Topology::kIngressContainerPort, port);

  DockerDeploymentRecord started = record;
  started.localPort = port;
  if (record.runtimePlan) {
    waitForRuntimePlanHealth(port, record.runtimePlan->service.health);
  } else {
    waitForLocalHealth(port);
  }
  started.state = "running";
  started.updatedAt = recordTimestamp();
  persist(started);
  return started;
}

}  // namespace tavrin
