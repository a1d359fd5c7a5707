/*
 * Exercises the subnet ledger against real SQLite files. Most tests build the ledger directly on a
 * database holding just its own table, with a fixed clock and a counter as the callback after
 * commit, then check the returned reservation, the stored row and the number of changes. Journal
 * failures are compared with the exact error expected. The last test goes through a complete
 * journal and reopens its file to show that a reservation outlives the journal object that made
 * it.
 */
#include "agent/journal/subnet_reservations.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/journal/journal_database.h"
#include "agent/journal/journal_test_support.h"

namespace tavrin {
namespace {

using Purpose = RuntimeDockerNetworkSubnetPurpose;
using Reservation = RuntimeDockerNetworkSubnetReservation;

// The ledger's table as the journal schema defines it.
constexpr std::string_view kTable = R"(
CREATE TABLE docker_network_subnet_reservations (
  network_name TEXT PRIMARY KEY,
  cidr TEXT NOT NULL UNIQUE,
  purpose TEXT NOT NULL CHECK (purpose IN ('application', 'edge', 'managedDatabase',
    'temporaryDatabaseConnection', 'databaseStudio')),
  state TEXT NOT NULL CHECK (state IN ('reserved', 'confirmed', 'adopted')),
  adopted_existing INTEGER NOT NULL CHECK (adopted_existing IN (0, 1)),
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  CHECK ((state = 'adopted' AND adopted_existing = 1) OR
         (state <> 'adopted' AND adopted_existing = 0))
);)";

// One database, queue and ledger per test. The ledger borrows the other two, so it is declared
// after them and dropped first. commits_ counts runs of the afterCommit callback, which also
// happen when a call changed no row.
class SubnetLedgerTest : public testing::Test {
 protected:
  SubnetLedgerTest()
      : directory_(std::filesystem::temp_directory_path() /
                   ("subnet-ledger-" + std::to_string(::getpid()) + "-" +
                    testing::UnitTest::GetInstance()->current_test_info()->name())) {
    // A directory left by an earlier run with the same process id and test name would already hold
    // the table and make CREATE TABLE fail.
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
    database_.emplace(directory_ / "journal.sqlite3");
    database_->execute(kTable);
    ledger_.emplace(
        *database_, queue_,
        [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)); },
        [this] { ++commits_; });
  }
  ~SubnetLedgerTest() override {
    // The ledger goes before the database it refers to, and the database closes its file before
    // the directory is removed.
    ledger_.reset();
    database_.reset();
    std::filesystem::remove_all(directory_);
  }

  std::int64_t rowCount() {
    return database_->scalarInt("SELECT count(*) FROM docker_network_subnet_reservations")
        .value_or(-1);
  }
  std::string state(const std::string& name) {
    return database_
        ->scalarString("SELECT state FROM docker_network_subnet_reservations WHERE network_name='" +
                       name + "'")
        .value_or("<none>");
  }
  Reservation reserve(const std::string& name, std::vector<std::string> candidates,
                      std::vector<std::string> blocked = {},
                      std::optional<std::string> existing = std::nullopt,
                      Purpose purpose = Purpose::application) {
    return ledger_->reserveDockerNetworkSubnet(name, purpose, existing, blocked, candidates);
  }

  std::filesystem::path directory_;
  std::optional<RuntimeJournalDatabase> database_;
  RuntimeJournalSerialQueue queue_;
  std::optional<RuntimeJournalDockerNetworkSubnetLedger> ledger_;
  int commits_ = 0;
};

// Runs `call` and checks that it throws the journal error `expected`.
template <class Call>
void expectJournalError(Call call, const RuntimeJournalError& expected) {
  try {
    call();
    ADD_FAILURE() << "no error thrown";
  } catch (const RuntimeJournalError& error) {
    EXPECT_EQ(error, expected) << error.what();
  }
}

// Application blocks are /26.
const std::vector<std::string> kCandidates = {"198.18.0.0/26", "198.18.0.64/26", "198.18.0.128/26"};

TEST_F(SubnetLedgerTest, ReservingTwiceKeepsTheBlockAndWritesOnce) {
  auto first = reserve("tavrin-app", kCandidates);
  EXPECT_EQ(first, (Reservation{"tavrin-app", "198.18.0.0/26", Purpose::application, false}));
  EXPECT_EQ(state("tavrin-app"), "reserved");
  // total_changes() counts the rows changed since the connection opened, so an equal value before
  // and after shows that the second call wrote nothing.
  const auto changes = database_->scalarInt("SELECT total_changes()");
  EXPECT_EQ(reserve("tavrin-app", kCandidates), first);
  EXPECT_EQ(database_->scalarInt("SELECT total_changes()"), changes);
  EXPECT_EQ(commits_, 2);  // permissions are re-applied after every committed call
}

TEST_F(SubnetLedgerTest, SecondNetworkNeverOverlapsAnUncreatedFirst) {
  reserve("first", kCandidates);
  auto second = reserve("second", kCandidates, {"198.18.0.64/26"});
  EXPECT_EQ(second.cidr, "198.18.0.128/26");
  EXPECT_EQ(rowCount(), 2);
}

TEST_F(SubnetLedgerTest, PurposeDriftLeavesTheRowAlone) {
  reserve("net", {"198.18.1.0/29"}, {}, std::nullopt, Purpose::databaseStudio);
  // The candidate list is empty, so the prefix check has nothing to refuse and the call gets as
  // far as the stored purpose.
  expectJournalError(
      [&] { reserve("net", {}, {}, std::nullopt, Purpose::edge); },
      RuntimeJournalError::invalidTransition("Docker network subnet purpose drifted"));
  EXPECT_EQ(database_->scalarString("SELECT purpose FROM docker_network_subnet_reservations"),
            "databaseStudio");
}

TEST_F(SubnetLedgerTest, BlockThatNowOverlapsAHostRouteMovesAndOldConfirmFails) {
  auto old = reserve("net", kCandidates);
  ledger_->confirmDockerNetworkSubnetReservation(old);
  EXPECT_EQ(state("net"), "confirmed");

  // The blocked /25 covers .0 to .127, which rules out the stored block and the .64 candidate;
  // .128 is the first address beyond it.
  auto moved = reserve("net", kCandidates, {"198.18.0.0/25"});
  EXPECT_EQ(moved, (Reservation{"net", "198.18.0.128/26", Purpose::application, false}));
  EXPECT_EQ(state("net"), "reserved");
  expectJournalError(
      [&] { ledger_->confirmDockerNetworkSubnetReservation(old); },
      RuntimeJournalError::invalidTransition("Docker network subnet confirmation lost its fence"));
  ledger_->confirmDockerNetworkSubnetReservation(moved);
  EXPECT_EQ(state("net"), "confirmed");
}

TEST_F(SubnetLedgerTest, MovingWithNoFreeCandidateFailsAndKeepsTheRow) {
  reserve("net", kCandidates);
  // The /24 covers .0 to .255 and with it all three candidates. The allocator error is thrown
  // before the UPDATE is prepared, so the old block remains.
  EXPECT_THROW(reserve("net", kCandidates, {"198.18.0.0/24"}),
               RuntimeDockerNetworkSubnetAllocatorError);
  EXPECT_EQ(database_->scalarString("SELECT cidr FROM docker_network_subnet_reservations"),
            "198.18.0.0/26");
}

TEST_F(SubnetLedgerTest, AdoptionAndItsRecovery) {
  // An existing network may have a /24 although application candidates must be /26, and it needs
  // no candidates.
  auto adopted = reserve("net", {}, {}, std::string("10.9.0.0/24"));
  EXPECT_EQ(adopted, (Reservation{"net", "10.9.0.0/24", Purpose::application, true}));
  EXPECT_EQ(state("net"), "adopted");

  // The network is still there with the same block: returned as stored, nothing written.
  const auto changes = database_->scalarInt("SELECT total_changes()");
  EXPECT_EQ(reserve("net", {}, {}, std::string("10.9.0.0/24")), adopted);
  EXPECT_EQ(database_->scalarInt("SELECT total_changes()"), changes);
  ledger_->confirmDockerNetworkSubnetReservation(adopted);
  EXPECT_EQ(state("net"), "adopted");

  // The network has gone: the block stays but is no longer an adoption.
  auto recovered = reserve("net", {});
  EXPECT_EQ(recovered, (Reservation{"net", "10.9.0.0/24", Purpose::application, false}));
  EXPECT_EQ(state("net"), "reserved");
}

TEST_F(SubnetLedgerTest, RefusesExistingNetworksThatCollide) {
  reserve("first", kCandidates);
  // The /24 contains the first network's /26, so the clash is with a stored row.
  expectJournalError([&] { reserve("second", {}, {}, std::string("198.18.0.0/24")); },
                     RuntimeJournalError::invalidTransition(
                         "Docker network subnet overlaps a host route or Tavrin reservation"));
  expectJournalError([&] { reserve("third", {}, {"10.0.0.0/8"}, std::string("10.1.0.0/24")); },
                     RuntimeJournalError::invalidTransition(
                         "Docker network subnet overlaps a host route or Tavrin reservation"));
  expectJournalError([&] { reserve("first", {}, {}, std::string("198.18.0.64/26")); },
                     RuntimeJournalError::invalidTransition(
                         "Docker network subnet changed or now overlaps a host route"));
  EXPECT_EQ(rowCount(), 1);
}

TEST_F(SubnetLedgerTest, EmptyCandidatesSufficeOnlyForAStoredBlock) {
  reserve("net", kCandidates);
  EXPECT_EQ(reserve("net", {}).cidr, "198.18.0.0/26");
  EXPECT_THROW(reserve("other", {}), RuntimeDockerNetworkSubnetAllocatorError);
}

TEST_F(SubnetLedgerTest, ReleaseForgetsAndToleratesAbsence) {
  reserve("net", kCandidates);
  ledger_->releaseDockerNetworkSubnetReservation("net");
  EXPECT_EQ(rowCount(), 0);
  EXPECT_NO_THROW(ledger_->releaseDockerNetworkSubnetReservation("net"));
}

TEST_F(SubnetLedgerTest, RefusesBadArgumentsBeforeTheQueue) {
  const auto refused = RuntimeJournalError::boundExceeded("docker_network_subnet_reservation");
  // One entry over the limit of 32768. Only the size can be at fault, since repeats are refused
  // among candidates but not among blocked blocks, and the entry itself parses.
  const std::vector<std::string> tooMany(32769, "10.0.0.0/8");
  const struct {
    std::string name;
    std::vector<std::string> candidates, blocked;
    const char* why;
  } cases[] = {
      {std::string(257, 'n'), kCandidates, {}, "257-byte name"},
      {"a\tb", kCandidates, {}, "tab in name"},
      {"net", kCandidates, tooMany, "32769 blocked entries"},
      {"net", {"198.18.0.0/26", "198.18.0.0/26"}, {}, "repeated candidate"},
      {"net", {"198.18.0.0/24"}, {}, "prefix of another purpose"},
      {"net", kCandidates, {"10.0.0.1/8"}, "blocked entry with host bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    expectJournalError([&] { reserve(c.name, c.candidates, c.blocked); }, refused);
  }
  EXPECT_EQ(reserve(std::string(256, 'n'), kCandidates).networkName.size(), 256u);
  // Refused calls throw before the queue is entered and never reach the callback, so the one
  // commit belongs to the 256-character name.
  EXPECT_EQ(commits_, 1);

  expectJournalError(
      [&] {
        ledger_->confirmDockerNetworkSubnetReservation({"net", "10.0.0.1/8"});
      },
      RuntimeJournalError::boundExceeded("docker_network_subnet_confirmation"));
  expectJournalError([&] { ledger_->releaseDockerNetworkSubnetReservation(""); },
                     RuntimeJournalError::boundExceeded("docker_network_subnet_release"));
}

TEST_F(SubnetLedgerTest, InvalidStoredRowIsACorruptJournal) {
  // SQLite then accepts rows that break the table's CHECK clauses, which the unknown purpose and
  // flag 2 need. Host bits and a tab break no CHECK and are caught only when the row is read.
  database_->execute("PRAGMA ignore_check_constraints = ON");
  const struct {
    const char* row;
    const char* why;
  } cases[] = {
      {"('net', '10.0.0.1/8', 'application', 'reserved', 0, 0, 0)", "host bits set"},
      {"('net', '10.0.0.0/8', 'Application', 'reserved', 0, 0, 0)", "unknown purpose"},
      {"('net', '10.0.0.0/8', 'application', 'reserved', 2, 0, 0)", "flag 2"},
      {"('a' || char(9) || 'b', '10.0.0.0/8', 'application', 'reserved', 0, 0, 0)", "tab in name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    database_->execute("DELETE FROM docker_network_subnet_reservations");
    database_->execute(std::string("INSERT INTO docker_network_subnet_reservations VALUES ") +
                       c.row);
    // The bad row belongs to another network, yet it stops this call, because the ledger reads and
    // checks the whole table before it chooses.
    expectJournalError(
        [&] { reserve("other", kCandidates); },
        RuntimeJournalError::corruptDatabase("Docker network subnet reservation is invalid"));
    EXPECT_EQ(rowCount(), 1);  // rolled back
  }
}

// Runs on the journal's own schema and connection rather than on kTable, so it also covers the
// ledger that the journal hands out.
class JournalSubnetLedgerTest : public test::RuntimeJournalFixture {};

TEST_F(JournalSubnetLedgerTest, TheJournalsLedgerKeepsReservationsAcrossARestart) {
  const auto reserved = journal().dockerNetworkSubnetLedger().reserveDockerNetworkSubnet(
      "tavrin-app-net", Purpose::application, std::nullopt, {}, kCandidates);
  journal().dockerNetworkSubnetLedger().confirmDockerNetworkSubnetReservation(reserved);
  // Destroys the journal, so the ledger must be asked for anew afterwards: it borrows the
  // journal's connection. The reserved value is a copy and stays valid.
  reopen();
  // The second candidate list would give another block; the stored one wins.
  const auto again = journal().dockerNetworkSubnetLedger().reserveDockerNetworkSubnet(
      "tavrin-app-net", Purpose::application, std::nullopt, {}, {"198.18.0.128/26"});
  EXPECT_EQ(again.cidr, reserved.cidr);
  EXPECT_EQ(count("docker_network_subnet_reservations"), 1);
  journal().dockerNetworkSubnetLedger().releaseDockerNetworkSubnetReservation("tavrin-app-net");
  EXPECT_EQ(count("docker_network_subnet_reservations"), 0);
}

}  // namespace
}  // namespace tavrin
