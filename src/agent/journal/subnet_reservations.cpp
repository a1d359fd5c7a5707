/*
 * Gives each Docker network a durable IPv4 block, choosing one that overlaps neither the blocked
 * blocks nor another network's row. Reserving checks its arguments on the caller's thread, then
 * reads the whole table and decides inside one transaction on the journal's queue. It returns the
 * stored row, moves it, turns an adoption into a plain reservation, or inserts a new row.
 * Confirming takes the value that reserving returned and matches all of its fields, so a value
 * from before a move is refused.
 */
#include "agent/journal/subnet_reservations.h"

#include <set>
#include <utility>

#include "agent/journal/journal_checks.h"
#include "agent/journal/journal_database.h"
#include "shared/foundation/json.h"

namespace tavrin {
namespace {

constexpr std::string_view kReadSQL =
    "SELECT network_name, cidr, purpose, adopted_existing\n"
    "FROM docker_network_subnet_reservations\n"
    "ORDER BY network_name";
constexpr std::string_view kInsertSQL =
    "INSERT INTO docker_network_subnet_reservations (\n"
    "    network_name, cidr, purpose, state,\n"
    "    adopted_existing, created_at, updated_at\n"
    ") VALUES (?, ?, ?, ?, ?, ?, ?)";
// The old block in the WHERE clause is the fence: the row moves only if it still holds the block
// the decision was based on. State and flag change together because the table allows flag 1 only
// with 'adopted', and the moved row has to be confirmed again.
constexpr std::string_view kReassignSQL =
    "UPDATE docker_network_subnet_reservations\n"
    "SET cidr = ?, state = 'reserved',\n"
    "    adopted_existing = 0, updated_at = ?\n"
    "WHERE network_name = ? AND cidr = ?";
constexpr std::string_view kRecoverAdoptionSQL =
    "UPDATE docker_network_subnet_reservations\n"
    "SET state = 'reserved', adopted_existing = 0,\n"
    "    updated_at = ?\n"
    "WHERE network_name = ? AND cidr = ?\n"
    "  AND adopted_existing = 1";
// State is not part of the condition, so confirming a confirmed row matches again. SQLite counts
// the rows an UPDATE matches even when their values stay the same, so the repeat still reports
// one.
constexpr std::string_view kConfirmSQL =
    "UPDATE docker_network_subnet_reservations\n"
    "SET state = ?, updated_at = ?\n"
    "WHERE network_name = ? AND cidr = ? AND purpose = ?\n"
    "  AND adopted_existing = ?";
constexpr std::string_view kReleaseSQL =
    "DELETE FROM docker_network_subnet_reservations\n"
    "WHERE network_name = ?";

constexpr std::size_t kMaximumCIDRLists = 32768;

bool overlapsAny(const RuntimeIPv4CIDR& block, const std::vector<RuntimeIPv4CIDR>& others) {
  for (const auto& other : others) {
    if (block.overlaps(other)) return true;
  }
  return false;
}

// Runs one update and returns the number of rows it changed.
std::int64_t changedRows(RuntimeJournalDatabase& database, RuntimeJournalStatement& statement) {
  statement.run();
  statement.finalize();
  // changes() reports the last completed INSERT, UPDATE or DELETE on this connection, so the
  // update must be finished first and no other write may come between.
  return database.scalarInt("SELECT changes()").value_or(0);
}

}  // namespace

RuntimeDockerNetworkSubnetReservation dockerNetworkSubnetReservationFromRow(
    std::string_view networkName, std::string_view cidr, std::string_view purpose,
    std::optional<std::int64_t> adoptedExisting) {
  auto parsedPurpose = corvel::enumFromRaw<RuntimeDockerNetworkSubnetPurpose>(purpose);
  // The flag's presence is tested before its value is read. Purpose text must match a raw value
  // exactly: 'Application' is rejected where 'application' passes.
  if (!isBoundedIdentifier(networkName) || !RuntimeIPv4CIDR::parse(cidr) || !parsedPurpose ||
      !adoptedExisting || (*adoptedExisting != 0 && *adoptedExisting != 1)) {
    throw RuntimeJournalError::corruptDatabase("Docker network subnet reservation is invalid");
  }
  return RuntimeDockerNetworkSubnetReservation{
      .networkName = std::string(networkName),
      .cidr = std::string(cidr),
      .purpose = *parsedPurpose,
      .adoptedExistingNetwork = *adoptedExisting == 1,
  };
}

std::vector<RuntimeDockerNetworkSubnetReservation> dockerNetworkSubnetReservationsInternal(
    RuntimeJournalDatabase& database) {
  auto statement = database.prepare(kReadSQL);
  std::vector<RuntimeDockerNetworkSubnetReservation> reservations;
  while (statement.step()) {
    // A NULL flag stays absent, which the row check rejects, instead of being read as a number.
    std::optional<std::int64_t> adopted;
    if (!statement.isNull(3)) adopted = statement.int64Column(3);
    reservations.push_back(dockerNetworkSubnetReservationFromRow(
        statement.requiredString(0), statement.requiredString(1), statement.requiredString(2),
        adopted));
  }
  statement.finalize();
  return reservations;
}

std::optional<RuntimeIPv4CIDR> availableDockerNetworkCIDR(
    const std::vector<RuntimeIPv4CIDR>& candidates, const std::vector<RuntimeIPv4CIDR>& blocked,
    const std::vector<RuntimeDockerNetworkSubnetReservation>& reservations,
    std::optional<std::string_view> excludedNetwork) {
  std::vector<RuntimeIPv4CIDR> stored;
  for (const auto& reservation : reservations) {
    if (excludedNetwork && reservation.networkName == *excludedNetwork) continue;
    // Rows were checked when read, so every stored block parses.
    stored.push_back(*RuntimeIPv4CIDR::parse(reservation.cidr));
  }
  for (const auto& candidate : candidates) {
    if (!overlapsAny(candidate, blocked) && !overlapsAny(candidate, stored)) return candidate;
  }
  return std::nullopt;
}

RuntimeJournalDockerNetworkSubnetLedger::RuntimeJournalDockerNetworkSubnetLedger(
    RuntimeJournalDatabase& database, RuntimeJournalSerialQueue& queue, Clock now,
    std::function<void()> afterCommit)
    : database_(database),
      queue_(queue),
      now_(std::move(now)),
      afterCommit_(std::move(afterCommit)) {}

RuntimeDockerNetworkSubnetReservation
RuntimeJournalDockerNetworkSubnetLedger::reserveDockerNetworkSubnet(
    const std::string& networkName, RuntimeDockerNetworkSubnetPurpose purpose,
    const std::optional<std::string>& existingCIDR, const std::vector<std::string>& blockedCIDRs,
    const std::vector<std::string>& candidateCIDRs) {
  auto refuse = [] {
    return RuntimeJournalError::boundExceeded("docker_network_subnet_reservation");
  };
  if (!isBoundedIdentifier(networkName) || blockedCIDRs.size() > kMaximumCIDRLists ||
      candidateCIDRs.size() > kMaximumCIDRLists) {
    throw refuse();
  }
  if (std::set<std::string>(candidateCIDRs.begin(), candidateCIDRs.end()).size() !=
      candidateCIDRs.size()) {
    throw refuse();
  }
  std::vector<RuntimeIPv4CIDR> blocked;
  blocked.reserve(blockedCIDRs.size());
  for (const auto& text : blockedCIDRs) {
    auto block = RuntimeIPv4CIDR::parse(text);
    if (!block) throw refuse();
    blocked.push_back(*block);
  }
  const std::uint8_t prefix = subnetPrefixLength(purpose);
  std::vector<RuntimeIPv4CIDR> candidates;
  candidates.reserve(candidateCIDRs.size());
  for (const auto& text : candidateCIDRs) {
    auto block = RuntimeIPv4CIDR::parse(text);
    if (!block || block->prefixLength != prefix) throw refuse();
    candidates.push_back(*block);
  }

  return queue_.run([&] {
    // Reading and writing share one transaction, so the rows the choice rests on cannot change
    // before the write, and a throw leaves the table as it was. An invalid row of any network
    // makes the read throw and stops this reservation too.
    auto reservation = database_.transaction([&] {
      const auto reservations = dockerNetworkSubnetReservationsInternal(database_);
      const std::string_view purposeText = corvel::rawValue(purpose);

      const RuntimeDockerNetworkSubnetReservation* row = nullptr;
      for (const auto& candidate : reservations) {
        if (candidate.networkName == networkName) row = &candidate;
      }

      if (row != nullptr) {
        if (row->purpose != purpose) {
          throw RuntimeJournalError::invalidTransition("Docker network subnet purpose drifted");
        }
        const RuntimeIPv4CIDR storedBlock = *RuntimeIPv4CIDR::parse(row->cidr);
        // The block of an existing network is never moved: it must equal the stored text and stay
        // clear of the blocked list. The row is then left as it is, whether reserved, confirmed or
        // adopted.
        if (existingCIDR) {
          if (*existingCIDR == row->cidr && !overlapsAny(storedBlock, blocked)) return *row;
          throw RuntimeJournalError::invalidTransition(
              "Docker network subnet changed or now overlaps a host route");
        }
        if (overlapsAny(storedBlock, blocked)) {
          auto replacement =
              availableDockerNetworkCIDR(candidates, blocked, reservations, networkName);
          if (!replacement) {
            throw RuntimeDockerNetworkSubnetAllocatorError(
                RuntimeDockerNetworkSubnetAllocatorError::Case::noAvailableSubnet);
          }
          const std::string replacementText = replacement->description();
          auto update = database_.prepare(kReassignSQL);
          update.bindText(1, replacementText);
          update.bindDate(2, now_());
          update.bindText(3, networkName);
          update.bindText(4, row->cidr);
          if (changedRows(database_, update) != 1) {
            throw RuntimeJournalError::invalidTransition(
                "Docker network subnet reassignment lost its fence");
          }
          return RuntimeDockerNetworkSubnetReservation{networkName, replacementText, purpose,
                                                       false};
        }
        // An adopted row whose network is no longer reported keeps its block but becomes a plain
        // reservation, so that a later confirmation can set 'confirmed'.
        if (row->adoptedExistingNetwork) {
          auto update = database_.prepare(kRecoverAdoptionSQL);
          update.bindDate(1, now_());
          update.bindText(2, networkName);
          update.bindText(3, row->cidr);
          if (changedRows(database_, update) != 1) {
            throw RuntimeJournalError::invalidTransition(
                "Docker network adoption recovery lost its fence");
          }
          return RuntimeDockerNetworkSubnetReservation{networkName, row->cidr, purpose, false};
        }
        // The candidates are not consulted: a stored block that is still clear wins, even when the
        // list is empty or starts elsewhere.
        return *row;
      }

      std::string blockText;
      bool adopted = false;
      if (existingCIDR) {
        auto existing = RuntimeIPv4CIDR::parse(*existingCIDR);
        // A text that is no block can never be shown to be free.
        if (!existing ||
            !availableDockerNetworkCIDR({*existing}, blocked, reservations, std::nullopt)) {
          throw RuntimeJournalError::invalidTransition(
              "Docker network subnet overlaps a host route or Tavrin reservation");
        }
        // Stored as the caller wrote it, because later calls compare this text with the existing
        // block for equality.
        blockText = *existingCIDR;
        adopted = true;
      } else {
        auto free = availableDockerNetworkCIDR(candidates, blocked, reservations, std::nullopt);
        if (!free) {
          throw RuntimeDockerNetworkSubnetAllocatorError(
              RuntimeDockerNetworkSubnetAllocatorError::Case::noAvailableSubnet);
        }
        blockText = free->description();
      }
      const auto time = now_();
      auto insert = database_.prepare(kInsertSQL);
      insert.bindText(1, networkName);
      insert.bindText(2, blockText);
      insert.bindText(3, purposeText);
      insert.bindText(4, adopted ? "adopted" : "reserved");
      insert.bindBool(5, adopted);
      insert.bindDate(6, time);
      insert.bindDate(7, time);
      insert.run();
      insert.finalize();
      return RuntimeDockerNetworkSubnetReservation{networkName, blockText, purpose, adopted};
    });
    // Runs after calls that wrote nothing too, but not when the transaction threw.
    afterCommit_();
    return reservation;
  });
}

void RuntimeJournalDockerNetworkSubnetLedger::confirmDockerNetworkSubnetReservation(
    const RuntimeDockerNetworkSubnetReservation& reservation) {
  if (!isBoundedIdentifier(reservation.networkName) || !RuntimeIPv4CIDR::parse(reservation.cidr)) {
    throw RuntimeJournalError::boundExceeded("docker_network_subnet_confirmation");
  }
  queue_.run([&] {
    database_.transaction([&] {
      const bool adopted = reservation.adoptedExistingNetwork;
      auto update = database_.prepare(kConfirmSQL);
      update.bindText(1, adopted ? "adopted" : "confirmed");
      update.bindDate(2, now_());
      update.bindText(3, reservation.networkName);
      update.bindText(4, reservation.cidr);
      update.bindText(5, corvel::rawValue(reservation.purpose));
      update.bindBool(6, adopted);
      // Zero rows means that the reservation was released or moved, or differs in purpose or flag.
      // Throwing inside the transaction keeps a stale value from confirming a block the network no
      // longer owns.
      if (changedRows(database_, update) != 1) {
        throw RuntimeJournalError::invalidTransition(
            "Docker network subnet confirmation lost its fence");
      }
    });
    afterCommit_();
  });
}

void RuntimeJournalDockerNetworkSubnetLedger::releaseDockerNetworkSubnetReservation(
    const std::string& networkName) {
  if (!isBoundedIdentifier(networkName)) {
    throw RuntimeJournalError::boundExceeded("docker_network_subnet_release");
  }
  queue_.run([&] {
    database_.transaction([&] {
      // Removes the row in whatever state it is and does not check the count, so releasing an
      // absent network succeeds and the call can be repeated.
      auto remove = database_.prepare(kReleaseSQL);
      remove.bindText(1, networkName);
      remove.run();
      remove.finalize();
    });
    afterCommit_();
  });
}

}  // namespace tavrin
