/*
 * Picks the IPv4 block for a Docker network and keeps the journal's reservation in step with what
 * Docker shows. Reserving takes a fresh snapshot, turns the other networks and the host routes
 * into a blocked list, and gives the journal either the block of a network that already exists or
 * a seeded list of candidates to choose from. Confirming and releasing take snapshots of their own
 * and reach the journal only when Docker shows the expected state. Each public operation holds the
 * lock from start to end, so the snapshot and the journal call that rests on it are not
 * interleaved with another caller's.
 */
#include "agent/host/subnet_allocator.h"

#include <algorithm>
#include <cassert>
#include <thread>

#include "agent/host/identifier_policy.h"
#include "shared/foundation/domain_tags.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

using Snapshot = RuntimeDockerNetworkEnvironmentSnapshot;
using Error = RuntimeDockerNetworkSubnetAllocatorError;

// The pointers lead into the snapshot's own vector, so the snapshot must outlive the result. All
// matches are returned, because Docker can hold several networks of one name and callers must tell
// one from many.
std::vector<const Snapshot::Network*> networksNamed(const Snapshot& snapshot,
                                                    std::string_view name) {
  std::vector<const Snapshot::Network*> found;
  for (const auto& network : snapshot.networks) {
    if (network.name == name) found.push_back(&network);
  }
  return found;
}

// One plain IPv4 subnet under default address management: the only shape the agent creates,
// and the only one it takes over.
std::optional<RuntimeIPv4CIDR> singlePlainSubnet(const Snapshot::Network& network) {
  if (network.ipv4Subnets.size() != 1 || network.nonIPv4IPAMConfigurationCount != 0 ||
      !network.hasSimpleDefaultIPAM) {
    return std::nullopt;
  }
  return RuntimeIPv4CIDR::parse(network.ipv4Subnets.front());
}

std::vector<RuntimeIPv4CIDR> parsedBlocks(const std::vector<std::string>& texts) {
  std::vector<RuntimeIPv4CIDR> blocks;
  for (const auto& text : texts) {
    // A text that does not parse blocks nothing; it is dropped without an error.
    if (auto block = RuntimeIPv4CIDR::parse(text)) blocks.push_back(*block);
  }
  return blocks;
}

bool overlapsAny(const RuntimeIPv4CIDR& block, const std::vector<RuntimeIPv4CIDR>& others) {
  return std::any_of(others.begin(), others.end(),
                     [&](const RuntimeIPv4CIDR& other) { return block.overlaps(other); });
}

}  // namespace

JournalRuntimeDockerNetworkSubnetAllocator::JournalRuntimeDockerNetworkSubnetAllocator(
    RuntimeDockerNetworkSubnetReservationLedger& journal,
    std::unique_ptr<const RuntimeDockerNetworkEnvironmentInspecting> inspector)
    : journal_(journal), inspector_(std::move(inspector)) {
  assert(inspector_);
}

std::uint64_t JournalRuntimeDockerNetworkSubnetAllocator::candidateSeed(
    std::string_view networkName, std::string_view poolText, std::uint8_t prefixLength) {
  // The explicit length matters: a string_view built from a C string would stop at the zero byte
  // and be empty. With separators, the name "a1" before "0" hashes differently from "a" before
  // "10".
  static constexpr char kZero[1] = {'\0'};
  const std::string_view zero(kZero, 1);
  corvel::Sha256 hash;
  hash.update(corvel::DomainTags::kDockerNetworkSubnetSeed).update(zero);
  hash.update(networkName).update(zero);
  hash.update(poolText).update(zero);
  // The prefix length goes in as decimal text, "26" rather than a byte of value 26. Changing any
  // part of this input moves the start of every network's search.
  hash.update(std::to_string(prefixLength));
  auto digest = hash.finish();
  std::uint64_t seed = 0;
  // Each step shifts the earlier bytes up, so digest[0] ends in the top eight bits: a digest
  // beginning 01 02 contributes 0x0102 as the highest sixteen bits.
  for (int index = 0; index < 8; ++index) seed = (seed << 8) | digest[index];
  return seed;
}

std::vector<std::string> JournalRuntimeDockerNetworkSubnetAllocator::candidates(
    std::string_view networkName, std::uint8_t prefixLength,
    const std::vector<std::string>& blockedCIDRs) {
  const auto blocked = parsedBlocks(blockedCIDRs);
  std::vector<std::string> result;
  for (auto poolText : kPools) {
    const auto pool = *RuntimeIPv4CIDR::parse(poolText);
    // A pool smaller than the wanted block is skipped. The check also keeps both shifts below in
    // range, since neither subtraction can then go negative.
    if (prefixLength < pool.prefixLength || prefixLength > 32) continue;
    const std::uint64_t blockCount = std::uint64_t{1} << (prefixLength - pool.prefixLength);
    const std::uint64_t blockSize = std::uint64_t{1} << (32 - prefixLength);
    const std::uint64_t looked = std::min(blockCount, kMaximumCandidatesPerPool);
    const std::uint64_t start = candidateSeed(networkName, poolText, prefixLength) % blockCount;
    for (std::uint64_t k = 0; k < looked; ++k) {
      const std::uint64_t index = (start + k) % blockCount;
      const RuntimeIPv4CIDR block{
          static_cast<std::uint32_t>(pool.networkAddress + index * blockSize), prefixLength};
      if (!overlapsAny(block, blocked)) result.push_back(block.description());
    }
  }
  return result;
}

RuntimeDockerNetworkSubnetReservation JournalRuntimeDockerNetworkSubnetAllocator::reserveSubnet(
    const std::string& networkName, RuntimeDockerNetworkSubnetPurpose purpose) {
  std::lock_guard guard(lock_);
  return reserveSubnetLocked(networkName, purpose);
}

RuntimeDockerNetworkSubnetReservation
JournalRuntimeDockerNetworkSubnetAllocator::reserveSubnetLocked(
    const std::string& networkName, RuntimeDockerNetworkSubnetPurpose purpose) {
  // Checked before the snapshot, so a refused name costs no look at Docker.
  if (!RuntimeIdentifierPolicy::isSafeIdentifier(networkName))
    throw Error::invalidNetworkIdentity();
  const auto snapshot = inspector_->snapshot();
  const auto minimum = minimumUsableAddresses(purpose);

  const auto named = networksNamed(snapshot, networkName);
  // With two networks of one name there is no telling which one the reservation would belong to.
  if (named.size() > 1) throw Error::reservationDrift();
  std::optional<RuntimeIPv4CIDR> existing;
  if (named.size() == 1) {
    existing = singlePlainSubnet(*named.front());
    if (!existing || existing->usableAddressCount() < minimum) throw Error::reservationDrift();
  }

  std::vector<std::string> blockedCIDRs;
  for (const auto& network : snapshot.networks) {
    // The network's own block must stay off the list, or an existing network would always overlap
    // itself and never be adopted.
    if (network.name == networkName) continue;
    blockedCIDRs.insert(blockedCIDRs.end(), network.ipv4Subnets.begin(), network.ipv4Subnets.end());
  }
  blockedCIDRs.insert(blockedCIDRs.end(), snapshot.hostRouteCIDRs.begin(),
                      snapshot.hostRouteCIDRs.end());
  if (existing && overlapsAny(*existing, parsedBlocks(blockedCIDRs))) {
    throw Error::reservationDrift();
  }

  const auto existingText =
      existing ? std::optional<std::string>(existing->description()) : std::nullopt;
  auto reservation = journal_.reserveDockerNetworkSubnet(
      networkName, purpose, existingText, blockedCIDRs,
      candidates(networkName, subnetPrefixLength(purpose), blockedCIDRs));

  // The journal's answer is checked like any other input before a network is built on it.
  const auto reserved = RuntimeIPv4CIDR::parse(reservation.cidr);
  if (!reserved || reserved->usableAddressCount() < minimum ||
      (existingText && reservation.cidr != *existingText)) {
    throw Error::reservationDrift();
  }
  return reservation;
}

void JournalRuntimeDockerNetworkSubnetAllocator::validateAndConfirm(
    const RuntimeDockerNetworkSubnetReservation& reservation) {
  std::lock_guard guard(lock_);
  const auto snapshot = inspector_->snapshot();
  const auto named = networksNamed(snapshot, reservation.networkName);
  if (named.empty()) throw Error::networkMissing();
  if (named.size() > 1) throw Error::reservationDrift();
  const auto shown = singlePlainSubnet(*named.front());
  // The subnet is parsed and written out again before the texts are compared, and they must be
  // equal: a larger block that contains the reserved one is drift too.
  if (!shown || shown->description() != reservation.cidr) throw Error::reservationDrift();
  journal_.confirmDockerNetworkSubnetReservation(reservation);
}

void JournalRuntimeDockerNetworkSubnetAllocator::releaseReservationIfNetworkAbsent(
    const std::string& networkName) {
  std::lock_guard guard(lock_);
  if (!RuntimeIdentifierPolicy::isSafeIdentifier(networkName))
    throw Error::invalidNetworkIdentity();
  // Docker may go on listing a network for a moment after it was removed.
  for (int attempt = 1;; ++attempt) {
    const auto snapshot = inspector_->snapshot();
    if (networksNamed(snapshot, networkName).empty()) {
      journal_.releaseDockerNetworkSubnetReservation(networkName);
      return;
    }
    // Tested before the pause, so the last look is not followed by a useless wait: five looks have
    // four pauses, 200 ms in all. The reservation is then still in the journal, and the caller may
    // try again.
    if (attempt == kReleaseAttempts) throw Error::reservationDrift();
    std::this_thread::sleep_for(kReleasePause);
  }
}

}  // namespace tavrin
