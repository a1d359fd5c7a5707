// The agent's strict view of `docker network inspect`: what it checks before it trusts one of
// its networks, and the IPAM configuration the subnet code reads. Decode-only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/docker/docker_command.h"

namespace tavrin {

struct DockerNetworkInspection {
  struct IPAMConfiguration {
    std::optional<std::string> subnet;
    std::optional<std::string> ipRange;
    /// Engine 20.10 reports a gateway only when one was given at creation.
    std::optional<std::string> gateway;
    std::optional<std::map<std::string, std::string>> auxiliaryAddresses;

    bool operator==(const IPAMConfiguration&) const = default;
  };

  struct IPAM {
    std::string driver;
    std::optional<std::map<std::string, std::string>> options;  // absent or null: none
    std::vector<IPAMConfiguration> configurations;

    bool operator==(const IPAM&) const = default;
  };

  std::string driver;
  std::string scope;
  bool internalOnly = false;
  /// Engine 20.10 has no "EnableIPv4" key; its networks always carry IPv4, so a missing key
  /// reads as true. Engines that print the key must print a boolean.
  bool enableIPv4 = true;
  bool enableIPv6 = false;
  bool ingress = false;
  bool configOnly = false;
  std::map<std::string, std::string> options;
  IPAM ipam;

  bool operator==(const DockerNetworkInspection&) const = default;
};

/// Decodes the array `docker network inspect` prints; throws DockerInspectionDecodeError
/// (docker_inspection.h) naming the failing key path. Unknown keys are ignored.
std::vector<DockerNetworkInspection> decodeDockerNetworkInspections(std::string_view output);

/// Inspects one network (60 s, 1 MiB). A non-zero exit, a missing network among them, is the
/// Docker failure; a decoding error passes on; an empty array is imageRejected (1803).
DockerNetworkInspection inspectNetwork(const DockerCommandRunner& docker, const std::string& name);

}  // namespace tavrin
