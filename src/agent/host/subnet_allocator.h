// Explicit IPv4 subnets for the agent's Docker networks, so that no agent network shadows the
// user's LAN, a VPN route, another Docker network or a block already promised to another agent
// network. Callers reserve a block, create the network with it when it does not exist yet,
// validate and confirm, and release the reservation after removing the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/network_inspector.h"

namespace tavrin {

/// The subnet reservations kept in the agent's journal. The journal implements it; every call
/// runs as one transaction, and a call that fails leaves the reservations unchanged.
class RuntimeDockerNetworkSubnetReservationLedger {
 public:
  virtual ~RuntimeDockerNetworkSubnetReservationLedger() = default;

  /// The reservation of `networkName`: the recorded one while it still fits, the adopted
  /// `existingCIDR` of a network that already exists, or else the first of `candidateCIDRs`
  /// that overlaps no other network's reservation. `blockedCIDRs` are what Docker and the host
  /// occupy now. Throws RuntimeDockerNetworkSubnetAllocatorError (noAvailableSubnet) when every
  /// candidate is taken, or the journal's error when a stored reservation conflicts.
  virtual RuntimeDockerNetworkSubnetReservation reserveDockerNetworkSubnet(
      const std::string& networkName, RuntimeDockerNetworkSubnetPurpose purpose,
      const std::optional<std::string>& existingCIDR, const std::vector<std::string>& blockedCIDRs,
      const std::vector<std::string>& candidateCIDRs) = 0;

  /// Marks the reservation as shown by Docker.
  virtual void confirmDockerNetworkSubnetReservation(
      const RuntimeDockerNetworkSubnetReservation& reservation) = 0;

  /// Forgets the reservation of `networkName`; nothing to forget is not an error.
  virtual void releaseDockerNetworkSubnetReservation(const std::string& networkName) = 0;
};

/// What the Docker controller, the datastore adapter and the database connector hold.
class RuntimeDockerNetworkSubnetAllocating {
 public:
  virtual ~RuntimeDockerNetworkSubnetAllocating() = default;

  /// The block to create `networkName` with. Blocks on a snapshot and the journal.
  virtual RuntimeDockerNetworkSubnetReservation reserveSubnet(
      const std::string& networkName, RuntimeDockerNetworkSubnetPurpose purpose) = 0;
  /// After the network was created (or found): confirms the reservation once Docker shows
  /// exactly its block; throws networkMissing or reservationDrift otherwise.
  virtual void validateAndConfirm(const RuntimeDockerNetworkSubnetReservation& reservation) = 0;
  /// After the network was removed: forgets its reservation once Docker no longer lists it;
  /// throws reservationDrift when it is still listed after five looks, 50 ms apart.
  virtual void releaseReservationIfNetworkAbsent(const std::string& networkName) = 0;
};

/// The agent's one allocator. Build exactly one per process and hand it to every Docker-backed
/// component: its lock is what keeps two callers from both concluding that a block is free.
/// Every operation holds that lock for its whole run, across the inspector's tool runs and the
/// release's pauses; no operation calls another, and the journal never calls back.
class JournalRuntimeDockerNetworkSubnetAllocator final
    : public RuntimeDockerNetworkSubnetAllocating {
 public:
  /// The subnet pools, in the order they are searched.
  static constexpr std::string_view kPools[] = {"198.18.0.0/15", "10.0.0.0/8", "172.16.0.0/12",
                                                "192.168.0.0/16"};
  static constexpr std::uint64_t kMaximumCandidatesPerPool = 4096;
  static constexpr int kReleaseAttempts = 5;
  static constexpr std::chrono::milliseconds kReleasePause{50};

  /// `journal` is borrowed and must outlive the allocator.
  JournalRuntimeDockerNetworkSubnetAllocator(
      RuntimeDockerNetworkSubnetReservationLedger& journal,
      std::unique_ptr<const RuntimeDockerNetworkEnvironmentInspecting> inspector);

  RuntimeDockerNetworkSubnetReservation reserveSubnet(
      const std::string& networkName, RuntimeDockerNetworkSubnetPurpose purpose) override;
  void validateAndConfirm(const RuntimeDockerNetworkSubnetReservation& reservation) override;
  void releaseReservationIfNetworkAbsent(const std::string& networkName) override;

  /// Where a network's search starts in a pool: the first 8 bytes, big-endian, of SHA-256 over
  /// a fixed tag, the name, the pool's text and the prefix length, zero bytes between them.
  static std::uint64_t candidateSeed(std::string_view networkName, std::string_view poolText,
                                     std::uint8_t prefixLength);
  /// The blocks of `prefixLength` that `networkName` may get, in order of preference: up to
  /// 4096 per pool from the seeded start, wrapping round, without those that overlap a block of
  /// `blockedCIDRs` (texts that are not blocks are ignored).
  static std::vector<std::string> candidates(std::string_view networkName,
                                             std::uint8_t prefixLength,
                                             const std::vector<std::string>& blockedCIDRs);

 private:
  RuntimeDockerNetworkSubnetReservation reserveSubnetLocked(
      const std::string& networkName, RuntimeDockerNetworkSubnetPurpose purpose);

  RuntimeDockerNetworkSubnetReservationLedger& journal_;
  const std::unique_ptr<const RuntimeDockerNetworkEnvironmentInspecting> inspector_;
  std::mutex lock_;  // serialises whole operations, not member access: there is no other state
};

}  // namespace tavrin
