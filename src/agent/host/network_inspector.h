// IPv4 blocks and the snapshot of what already occupies address space on this host: the subnets
// of every Docker network and every destination in the kernel's routing tables. The subnet
// allocator decides from one fresh snapshot per operation; nothing here keeps state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/foundation/error.h"
#include "shared/foundation/json.h"

namespace tavrin {

/// An IPv4 block: an aligned network address and a prefix length of 0 to 32.
struct RuntimeIPv4CIDR {
  std::uint32_t networkAddress = 0;  // first octet in the most significant byte
  std::uint8_t prefixLength = 0;

  bool operator==(const RuntimeIPv4CIDR&) const = default;

  /// Four decimal octets, "/", a prefix length; absent unless the address is aligned to it.
  static std::optional<RuntimeIPv4CIDR> parse(std::string_view text);
  /// A dotted quad of four decimal octets (leading zeros allowed); absent for anything else.
  static std::optional<std::uint32_t> parseAddress(std::string_view text);
  /// One destination field as a routing table writes it ("10.211.55/24", "127", "10.1.2.3");
  /// absent for a default route and for anything that is not a destination.
  static std::optional<RuntimeIPv4CIDR> routeDestination(std::string_view field);

  /// "10.0.0.0/8": octets without leading zeros, then the prefix length.
  std::string description() const;
  std::uint32_t hostMask() const;
  std::uint32_t lastAddress() const { return networkAddress | hostMask(); }
  /// Addresses left once the network and broadcast addresses are taken; 0 for /31 and /32.
  std::uint32_t usableAddressCount() const;
  /// True when the two blocks share at least one address.
  bool overlaps(const RuntimeIPv4CIDR& other) const;
  bool contains(std::uint32_t address) const {
    return networkAddress <= address && address <= lastAddress();
  }
};

/// What an agent network is for; the raw value is what the journal stores.
enum class RuntimeDockerNetworkSubnetPurpose {
  application,
  edge,
  managedDatabase,
  temporaryDatabaseConnection,
  databaseStudio,
};

inline constexpr std::pair<RuntimeDockerNetworkSubnetPurpose, std::string_view>
    kRuntimeDockerNetworkSubnetPurposeNames[] = {
        {RuntimeDockerNetworkSubnetPurpose::application, "application"},
        {RuntimeDockerNetworkSubnetPurpose::edge, "edge"},
        {RuntimeDockerNetworkSubnetPurpose::managedDatabase, "managedDatabase"},
        {RuntimeDockerNetworkSubnetPurpose::temporaryDatabaseConnection,
         "temporaryDatabaseConnection"},
        {RuntimeDockerNetworkSubnetPurpose::databaseStudio, "databaseStudio"},
};

constexpr const auto& enumNames(corvel::EnumTag<RuntimeDockerNetworkSubnetPurpose>) {
  return kRuntimeDockerNetworkSubnetPurposeNames;
}

/// The prefix length of the blocks handed out for a purpose.
std::uint8_t subnetPrefixLength(RuntimeDockerNetworkSubnetPurpose purpose);
/// The usable addresses an existing network must offer to be adopted for a purpose: those of a
/// block of the purpose's own size.
std::uint32_t minimumUsableAddresses(RuntimeDockerNetworkSubnetPurpose purpose);

/// A block promised to one Docker network.
struct RuntimeDockerNetworkSubnetReservation {
  std::string networkName;
  std::string cidr;  // canonical text
  RuntimeDockerNetworkSubnetPurpose purpose = RuntimeDockerNetworkSubnetPurpose::application;
  bool adoptedExistingNetwork = false;  // taken over from a network that already existed

  bool operator==(const RuntimeDockerNetworkSubnetReservation&) const = default;
};

/// The failures of subnet allocation and of the inspection behind it. They carry only their
/// message: the causes (a tool's status, a decoding error) are not shown to users.
class RuntimeDockerNetworkSubnetAllocatorError : public corvel::CorvelError {
 public:
  enum class Case {
    invalidNetworkIdentity,
    environmentInspectionFailed,
    noAvailableSubnet,
    reservationDrift,
    networkMissing,
  };

  explicit RuntimeDockerNetworkSubnetAllocatorError(Case errorCase);

  static RuntimeDockerNetworkSubnetAllocatorError invalidNetworkIdentity() {
    return RuntimeDockerNetworkSubnetAllocatorError(Case::invalidNetworkIdentity);
  }
  static RuntimeDockerNetworkSubnetAllocatorError environmentInspectionFailed() {
    return RuntimeDockerNetworkSubnetAllocatorError(Case::environmentInspectionFailed);
  }
  static RuntimeDockerNetworkSubnetAllocatorError noAvailableSubnet() {
    return RuntimeDockerNetworkSubnetAllocatorError(Case::noAvailableSubnet);
  }
  static RuntimeDockerNetworkSubnetAllocatorError reservationDrift() {
    return RuntimeDockerNetworkSubnetAllocatorError(Case::reservationDrift);
  }
  static RuntimeDockerNetworkSubnetAllocatorError networkMissing() {
    return RuntimeDockerNetworkSubnetAllocatorError(Case::networkMissing);
  }

  Case errorCase() const { return case_; }
  bool operator==(const RuntimeDockerNetworkSubnetAllocatorError& other) const {
    return case_ == other.case_;
  }

 private:
  Case case_;
};

/// Docker's networks and the host's routes at one moment.
struct RuntimeDockerNetworkEnvironmentSnapshot {
  struct Network {
    std::string name;
    std::vector<std::string> ipv4Subnets;  // canonical texts, in Docker's order
    /// Address-management entries without a subnet or with a non-IPv4 one.
    std::int64_t nonIPv4IPAMConfigurationCount = 0;
    /// Default address management without options, and every IPv4 entry plain: no IP range,
    /// no auxiliary addresses, a gateway inside its subnet.
    bool hasSimpleDefaultIPAM = false;

    bool operator==(const Network&) const = default;
  };

  std::vector<Network> networks;  // in Docker's order
  /// Destinations routed by the host, other than default routes and Docker's own bridges;
  /// canonical texts, unique, sorted as strings.
  std::vector<std::string> hostRouteCIDRs;

  bool operator==(const RuntimeDockerNetworkEnvironmentSnapshot&) const = default;
};

/// Source of snapshots for the subnet allocator.
class RuntimeDockerNetworkEnvironmentInspecting {
 public:
  virtual ~RuntimeDockerNetworkEnvironmentInspecting() = default;
  /// A fresh snapshot. Blocks on up to three tool runs. Throws
  /// RuntimeDockerNetworkSubnetAllocatorError (environmentInspectionFailed) or the subprocess
  /// runner's own error.
  virtual RuntimeDockerNetworkEnvironmentSnapshot snapshot() const = 0;
};

/// Where the Docker client is and what it needs to reach the engine (DOCKER_HOST and the like).
/// Stands in for the settings of the Docker engine access layer until that layer provides them.
struct DockerClientSettings {
  std::string executablePath = "/usr/bin/docker";
  std::vector<std::pair<std::string, std::string>> environment;
};

class SubprocessRunning;
struct SubprocessResult;

/// The production inspector: the Docker client for networks, `ip` for the routing tables, both
/// through the subprocess runner. Immutable after construction; may be shared between threads.
class DockerRuntimeNetworkEnvironmentInspector final
    : public RuntimeDockerNetworkEnvironmentInspecting {
 public:
  static constexpr std::string_view kDefaultRouteToolPath = "/sbin/ip";
  static constexpr std::chrono::seconds kToolTimeout{30};
  static constexpr std::int64_t kListingCaptureBytes = 1024 * 1024;
  static constexpr std::int64_t kInspectionCaptureBytes = 4 * 1024 * 1024;
  /// Listings taken before refusing, when a network vanished between listing and inspection.
  static constexpr int kSnapshotAttempts = 3;

  /// `runner` is borrowed and must outlive the inspector. Throws environmentInspectionFailed
  /// when a tool path is not absolute or an environment entry is malformed.
  DockerRuntimeNetworkEnvironmentInspector(
      DockerClientSettings docker, const SubprocessRunning& runner,
      std::string routeToolPath = std::string(kDefaultRouteToolPath));

  RuntimeDockerNetworkEnvironmentSnapshot snapshot() const override;

  /// The host route destinations of an `ip -json -4 route show table all` listing, leaving out
  /// default routes and routes through `dockerBridgeDevices` (each Docker bridge puts its own
  /// subnet into the host's tables). Throws environmentInspectionFailed when the listing cannot
  /// be read.
  static std::vector<std::string> parseHostRouteCIDRs(
      std::string_view listing, const std::set<std::string, std::less<>>& dockerBridgeDevices);

  /// The networks of a `docker network inspect` answer and the host devices of their bridges.
  struct DecodedNetworks {
    std::vector<RuntimeDockerNetworkEnvironmentSnapshot::Network> networks;
    std::set<std::string, std::less<>> bridgeDevices;
  };
  /// Throws environmentInspectionFailed for JSON that does not decode and for an IPv4 subnet
  /// that is not an aligned block.
  static DecodedNetworks decodeNetworkInspection(std::string_view json);

 private:
  RuntimeDockerNetworkEnvironmentSnapshot snapshot(int attempt) const;
  SubprocessResult run(const std::string& executable, std::vector<std::string> arguments,
                       bool forDocker, std::int64_t maximumCapturedBytes) const;

  DockerClientSettings docker_;
  const SubprocessRunning& runner_;
  std::string routeToolPath_;
};

}  // namespace tavrin

template <>
struct std::hash<tavrin::RuntimeIPv4CIDR> {
  std::size_t operator()(const tavrin::RuntimeIPv4CIDR& cidr) const noexcept {
    return std::hash<std::uint64_t>()((std::uint64_t{cidr.networkAddress} << 8) |
                                      cidr.prefixLength);
  }
};
