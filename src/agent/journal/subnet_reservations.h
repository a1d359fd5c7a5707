// The durable half of subnet allocation: one journal row per agent Docker network naming the
// IPv4 block it owns, recorded before Docker creates the network so that two networks are never
// given overlapping blocks. Only the subnet allocator calls it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/network_inspector.h"
#include "agent/host/subnet_allocator.h"

namespace tavrin {

class RuntimeJournalDatabase;
class RuntimeJournalSerialQueue;

/// One stored row as a reservation. Throws corruptDatabase "Docker network subnet reservation is
/// invalid" unless the name is a bounded identifier, the block parses, the purpose is a known raw
/// value and the adoption flag is 0 or 1. The stored block text is kept as it is.
[[nodiscard]] RuntimeDockerNetworkSubnetReservation dockerNetworkSubnetReservationFromRow(
    std::string_view networkName, std::string_view cidr, std::string_view purpose,
    std::optional<std::int64_t> adoptedExisting);

/// Every stored reservation, by network name; the first invalid row stops the read. Runs inside
/// the caller's transaction on the journal's queue.
[[nodiscard]] std::vector<RuntimeDockerNetworkSubnetReservation>
dockerNetworkSubnetReservationsInternal(RuntimeJournalDatabase& database);

/// The first candidate that overlaps no blocked block and no stored block other than that of
/// `excludedNetwork`; absent when none is free. Every text must already parse.
[[nodiscard]] std::optional<RuntimeIPv4CIDR> availableDockerNetworkCIDR(
    const std::vector<RuntimeIPv4CIDR>& candidates, const std::vector<RuntimeIPv4CIDR>& blocked,
    const std::vector<RuntimeDockerNetworkSubnetReservation>& reservations,
    std::optional<std::string_view> excludedNetwork);

/// The ledger on the journal's connection. Arguments are checked on the caller's thread; the
/// body then runs on the journal's queue in one immediate transaction, and `afterCommit` (which
/// re-applies the file's private permissions) runs once it has committed, still on the queue.
///
/// An error from `afterCommit` is reported although the row change is durable: callers treat a
/// journal error of any of these calls as "maybe applied" and retry; every call is idempotent.
class RuntimeJournalDockerNetworkSubnetLedger final
    : public RuntimeDockerNetworkSubnetReservationLedger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  /// `database` and `queue` are borrowed from the journal and must outlive the ledger.
  RuntimeJournalDockerNetworkSubnetLedger(RuntimeJournalDatabase& database,
                                          RuntimeJournalSerialQueue& queue, Clock now,
                                          std::function<void()> afterCommit);

  /// Throws boundExceeded "docker_network_subnet_reservation" for a bad argument before the
  /// queue is entered; noAvailableSubnet when no candidate is free; invalidTransition when the
  /// stored reservation conflicts with the request.
  RuntimeDockerNetworkSubnetReservation reserveDockerNetworkSubnet(
      const std::string& networkName, RuntimeDockerNetworkSubnetPurpose purpose,
      const std::optional<std::string>& existingCIDR, const std::vector<std::string>& blockedCIDRs,
      const std::vector<std::string>& candidateCIDRs) override;

  /// Throws invalidTransition "Docker network subnet confirmation lost its fence" unless exactly
  /// the stored reservation (name, block, purpose, adoption) is there.
  void confirmDockerNetworkSubnetReservation(
      const RuntimeDockerNetworkSubnetReservation& reservation) override;

  void releaseDockerNetworkSubnetReservation(const std::string& networkName) override;

 private:
  RuntimeJournalDatabase& database_;
  RuntimeJournalSerialQueue& queue_;
  Clock now_;
  std::function<void()> afterCommit_;
};

}  // namespace tavrin
