/*
 * Tests the allocator without Docker or the real journal. A fake inspector hands out prepared
 * snapshots and an in-memory ledger records each reserve call before applying its rules, so a test
 * can check both the result and what the allocator passed on. The candidate tests call the static
 * functions directly; the fixture tests set a snapshot, run an operation and then read the fakes'
 * public fields. The last test uses a gated inspector and two threads to show that a second caller
 * stays out while the first one inspects.
 */
#include "agent/host/subnet_allocator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Allocator = JournalRuntimeDockerNetworkSubnetAllocator;
using Case = RuntimeDockerNetworkSubnetAllocatorError::Case;
using Error = RuntimeDockerNetworkSubnetAllocatorError;
using Network = RuntimeDockerNetworkEnvironmentSnapshot::Network;
using Purpose = RuntimeDockerNetworkSubnetPurpose;
using Reservation = RuntimeDockerNetworkSubnetReservation;
using Snapshot = RuntimeDockerNetworkEnvironmentSnapshot;

// Parses a block that a test expects to be valid. A bad text is reported as a failure, and the
// default value lets the test run on instead of dereferencing an empty optional.
RuntimeIPv4CIDR block(std::string_view text) {
  auto parsed = RuntimeIPv4CIDR::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(RuntimeIPv4CIDR{});
}

// Builds the one shape the allocator adopts or confirms: a single IPv4 subnet, zero non-IPv4
// entries and simple default address management. Tests for refused shapes spell out Network
// themselves.
Network plainNetwork(std::string name, std::string subnet) {
  return {std::move(name), {std::move(subnet)}, 0, true};
}

// Passes only when the call throws the allocator's own error with the expected case. An exception
// that is not an Error is not caught here; it leaves the helper and fails the test through
// GoogleTest.
template <class F>
void expectAllocatorError(Case expected, F&& call) {
  try {
    call();
    ADD_FAILURE() << "no error was thrown";
  } catch (const Error& error) {
    EXPECT_EQ(error.errorCase(), expected) << error.what();
  }
}

// Docker is not running in unit tests: snapshots come from here, one per call, the last one
// repeating.
class FakeInspector final : public RuntimeDockerNetworkEnvironmentInspecting {
 public:
  // Plays the queue from the front but keeps its last entry. With {listed, listed, free}, the
  // first two calls see the network and the third and all later ones do not.
  Snapshot snapshot() const override {
    std::lock_guard guard(mutex_);
    // Counted before a failure is thrown, so the count covers looks that failed as well.
    ++calls;
    if (failure) std::rethrow_exception(failure);
    if (queue.size() > 1) {
      auto next = queue.front();
      queue.pop_front();
      return next;
    }
    // With nothing queued, Docker has no networks and the host no routes.
    return queue.empty() ? Snapshot{} : queue.front();
  }

  // Replaces the whole queue, so snapshots left over from an earlier step cannot turn up later.
  void set(Snapshot snapshot) {
    std::lock_guard guard(mutex_);
    queue = {std::move(snapshot)};
  }

  // Mutable because snapshot() is const in the interface, yet has to advance the queue and count
  // the call.
  mutable std::deque<Snapshot> queue;
  mutable int calls = 0;
  std::exception_ptr failure;

 private:
  mutable std::mutex mutex_;
};

// The reservation ledger lives in the journal, which is built separately; this keeps the rules
// the allocator relies on: a name keeps its block while it fits, an existing network's block is
// adopted, a new block is the first candidate that no other name holds.
class InMemoryLedger final : public RuntimeDockerNetworkSubnetReservationLedger {
 public:
  // Holds copies of the arguments, so they can still be checked after the allocator's own vectors
  // are gone.
  struct Call {
    std::string networkName;
    Purpose purpose;
    std::optional<std::string> existingCIDR;
    std::vector<std::string> blockedCIDRs;
    std::vector<std::string> candidateCIDRs;
  };

  Reservation reserveDockerNetworkSubnet(const std::string& networkName, Purpose purpose,
                                         const std::optional<std::string>& existingCIDR,
                                         const std::vector<std::string>& blockedCIDRs,
                                         const std::vector<std::string>& candidateCIDRs) override {
    std::lock_guard guard(mutex);
    // Recorded before any rule can throw, so calls that end in an error are visible to the tests
    // too. An empty list therefore proves that the allocator stopped earlier.
    calls.push_back({networkName, purpose, existingCIDR, blockedCIDRs, candidateCIDRs});
    if (answer) return *answer;
    // Compares by overlap, not by text, since purposes differ in size: a /26 inside another name's
    // /24 counts as held. The name's own row is skipped, so a network never stands in its own way.
    auto heldByOther = [&](const std::string& text) {
      for (const auto& [name, row] : rows) {
        if (name != networkName && block(row.cidr).overlaps(block(text))) return true;
      }
      return false;
    };
    auto row = rows.find(networkName);
    if (row != rows.end() && row->second.purpose != purpose) {
      throw corvel::CorvelError("stored reservation has another purpose");
    }
    if (existingCIDR) {
      // An existing network may only confirm the recorded block, not replace it with another one.
      if (row != rows.end() && row->second.cidr != *existingCIDR) {
        throw corvel::CorvelError("stored reservation differs from the existing network");
      }
      if (heldByOther(*existingCIDR)) throw corvel::CorvelError("existing block is reserved");
      // An adopted block is stored with its last flag true, because Docker already shows the
      // network. A block taken from the candidates below leaves the flag at its default, which the
      // tests expect to be false.
      return rows[networkName] = {networkName, *existingCIDR, purpose, true};
    }
    // A recorded block is given out again unless Docker or a host route now overlaps it. On a
    // collision the search goes on to the candidates, and the new block overwrites the old row.
    if (row != rows.end()) {
      bool collides = false;
      for (const auto& text : blockedCIDRs) {
        if (auto other = RuntimeIPv4CIDR::parse(text)) {
          collides = collides || other->overlaps(block(row->second.cidr));
        }
      }
      if (!collides) return row->second;
    }
    // The list's order is the allocator's preference, so the first candidate that no other name
    // holds wins. The allocator has already taken out whatever overlaps the blocked blocks, so
    // only the rows are checked here.
    for (const auto& candidate : candidateCIDRs) {
      if (!heldByOther(candidate)) return rows[networkName] = {networkName, candidate, purpose};
    }
    throw Error::noAvailableSubnet();
  }

  // Only notes the call; the stored row is left as it was.
  void confirmDockerNetworkSubnetReservation(const Reservation& reservation) override {
    std::lock_guard guard(mutex);
    confirmed.push_back(reservation);
  }

  void releaseDockerNetworkSubnetReservation(const std::string& networkName) override {
    std::lock_guard guard(mutex);
    released.push_back(networkName);
    // Erasing a name without a row does nothing, which matches the interface's rule that there may
    // be nothing to forget.
    rows.erase(networkName);
  }

  // Public so that the lock test can read the calls while other threads may still be reserving.
  std::mutex mutex;
  std::map<std::string, Reservation> rows;
  std::vector<Call> calls;
  std::vector<Reservation> confirmed;
  std::vector<std::string> released;
  std::optional<Reservation> answer;  // replaces the rules when set
};

// The order of the members matters: the allocator borrows the ledger, and as members are destroyed
// in reverse order, the ledger declared first outlives it.
class SubnetAllocator : public ::testing::Test {
 protected:
  SubnetAllocator() {
    auto inspector = std::make_unique<FakeInspector>();
    // The raw pointer is taken before ownership moves into the allocator. It stays valid for as
    // long as allocator_ does, and lets tests change the snapshots afterwards.
    inspector_ = inspector.get();
    allocator_ = std::make_unique<Allocator>(ledger_, std::move(inspector));
  }

  InMemoryLedger ledger_;
  FakeInspector* inspector_;  // owned by allocator_
  std::unique_ptr<Allocator> allocator_;
};

// --- candidates ----------------------------------------------------------------------------

struct PoolRun {
  std::string pool;
  std::vector<RuntimeIPv4CIDR> blocks;
};

// Cuts a candidate list into its runs per pool, in order.
std::vector<PoolRun> runsByPool(const std::vector<std::string>& candidates) {
  // A new run starts whenever the pool changes, so a pool that came back later would give a second
  // run. Comparing the runs with the pool list thus proves the order and that pools are not mixed.
  std::vector<PoolRun> runs;
  for (const auto& text : candidates) {
    auto candidate = block(text);
    std::string pool;
    for (auto poolText : Allocator::kPools) {
      // The pools do not overlap one another, so a block inside one of them matches that one only.
      if (block(poolText).overlaps(candidate)) pool = poolText;
    }
    EXPECT_FALSE(pool.empty()) << text << " lies in no pool";
    if (runs.empty() || runs.back().pool != pool) runs.push_back({pool, {}});
    runs.back().blocks.push_back(candidate);
  }
  return runs;
}

TEST(SubnetCandidates, ApplicationBlocksComeFromEachPoolInTurnFromTheSeededStart) {
  const std::string name = "tavrin-app-7f3a";
  auto runs = runsByPool(Allocator::candidates(name, 26, {}));
  ASSERT_EQ(runs.size(), 4u);
  const struct {
    std::string_view pool;
    std::uint64_t count, blocksInPool;
  } expected[] = {{"198.18.0.0/15", 2048, 2048},
                  {"10.0.0.0/8", 4096, 262144},
                  {"172.16.0.0/12", 4096, 16384},
                  {"192.168.0.0/16", 1024, 1024}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].pool);
    const auto& run = runs[i];
    EXPECT_EQ(run.pool, expected[i].pool);
    ASSERT_EQ(run.blocks.size(), expected[i].count);
    const auto pool = block(expected[i].pool);
    const auto start =
        Allocator::candidateSeed(name, expected[i].pool, 26) % expected[i].blocksInPool;
    for (std::uint64_t k = 0; k < run.blocks.size(); ++k) {
      const auto index = (start + k) % expected[i].blocksInPool;
      ASSERT_EQ(run.blocks[k],
                (RuntimeIPv4CIDR{static_cast<std::uint32_t>(pool.networkAddress + index * 64), 26}))
          << "candidate " << k;
    }
    // Pools looked at whole wrap round and give each block once.
    std::set<std::uint32_t> distinct;
    for (const auto& b : run.blocks) distinct.insert(b.networkAddress);
    EXPECT_EQ(distinct.size(), run.blocks.size());
  }
}

// Runs over the table of purposes, so a purpose added to that table is covered without a change
// here. The upper bound of 16384 is four pools of at most 4096 candidates.
TEST(SubnetCandidates, EveryPurposeGetsBlocksOfItsOwnSize) {
  for (const auto& [purpose, raw] : kRuntimeDockerNetworkSubnetPurposeNames) {
    SCOPED_TRACE(raw);
    const auto prefix = subnetPrefixLength(purpose);
    auto candidates = Allocator::candidates("tavrin-net", prefix, {});
    ASSERT_FALSE(candidates.empty());
    EXPECT_LE(candidates.size(), 16384u);
    for (const auto& text : candidates) {
      auto candidate = block(text);
      ASSERT_EQ(candidate.prefixLength, prefix) << text;
      // Equality, not just enough room: the prefix of each purpose has to give exactly the minimum
      // that the allocator later demands of an existing network or of the journal's answer.
      ASSERT_EQ(candidate.usableAddressCount(), minimumUsableAddresses(purpose)) << text;
    }
  }
  // A /24 for a managed database: 512 of 198.18.0.0/15, 4096 of 10/8, all 4096 of 172.16/12
  // and all 256 of 192.168/16.
  EXPECT_EQ(Allocator::candidates("tavrin-db", 24, {}).size(), 512u + 4096 + 4096 + 256);
}

// The same name must give the same list on each call, while different names should start in
// different places. The seed must also change with the prefix length and with the pool.
TEST(SubnetCandidates, TheOrderBelongsToTheNameAlone) {
  EXPECT_EQ(Allocator::candidates("tavrin-app-a", 26, {}),
            Allocator::candidates("tavrin-app-a", 26, {}));
  const std::string_view names[] = {"tavrin-app-a", "tavrin-app-b", "tavrin-edge-a", "tavrin-db-a"};
  // A set drops duplicates, so four distinct first blocks are needed for the sizes to match. The
  // names are fixed and the hash has no random part, so the outcome does not vary between runs.
  std::set<std::string> firstBlocks;
  for (auto name : names) firstBlocks.insert(Allocator::candidates(name, 26, {}).front());
  EXPECT_EQ(firstBlocks.size(), std::size(names));
  EXPECT_NE(Allocator::candidateSeed("tavrin-app-a", "10.0.0.0/8", 26),
            Allocator::candidateSeed("tavrin-app-a", "10.0.0.0/8", 27));
  EXPECT_NE(Allocator::candidateSeed("tavrin-app-a", "10.0.0.0/8", 26),
            Allocator::candidateSeed("tavrin-app-a", "172.16.0.0/12", 26));
}

TEST(SubnetCandidates, BlockedRoutesTakeWholePoolsOrSingleBlocksOut) {
  const std::string name = "tavrin-app-7f3a";
  const auto all = Allocator::candidates(name, 26, {});
  const struct {
    std::vector<std::string> blocked;
    std::vector<std::string_view> pools;
    std::size_t count;
    std::string why;
  } cases[] = {
      {{"198.18.0.0/15"}, {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}, 9216, "VPN route"},
      {{"10.0.0.0/8"}, {"198.18.0.0/15", "172.16.0.0/12", "192.168.0.0/16"}, 7168, "10/8"},
      {{"0.0.0.0/1", "128.0.0.0/1"}, {}, 0, "everything"},
      {{all.front()},
       {"198.18.0.0/15", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"},
       all.size() - 1,
       "the first block"},
      {{"198.18.0.0/24"},
       {"198.18.0.0/15", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"},
       all.size() - 4,
       "a /24 covers four /26"},
      {{"not-a-block", "10.0.0.1/8", ""},
       {"198.18.0.0/15", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"},
       all.size(),
       "unparsable texts are ignored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto candidates = Allocator::candidates(name, 26, c.blocked);
    EXPECT_EQ(candidates.size(), c.count);
    std::vector<std::string> seenPools;
    // A pool that is blocked entirely must leave no run behind, and the others must keep their
    // order.
    for (const auto& run : runsByPool(candidates)) seenPools.push_back(run.pool);
    EXPECT_EQ(seenPools, std::vector<std::string>(c.pools.begin(), c.pools.end()));
    for (const auto& text : candidates) {
      for (const auto& blocked : c.blocked) {
        // Texts that do not parse are skipped here as well, as there is no block to compare with.
        if (auto b = RuntimeIPv4CIDR::parse(blocked)) {
          ASSERT_FALSE(b->overlaps(block(text)));
        }
      }
    }
  }
}

// --- reserve -------------------------------------------------------------------------------

// Docker's own bridge, a user's compose network, a VPN through 10.8.0.0/24 and the LAN.
Snapshot busyHost() {
  // The "host" network has no IPv4 subnet and so adds nothing to the blocked list. The routes
  // include single addresses and a loopback range, as a real routing table would.
  return {{plainNetwork("bridge", "172.17.0.0/16"), plainNetwork("shop_default", "172.18.0.0/16"),
           Network{"host", {}, 0, true}},
          {"10.8.0.0/24", "127.0.0.0/8", "127.0.0.1/32", "192.168.1.0/24", "192.168.1.20/32"}};
}

// Checks what the allocator hands to the ledger as well as what comes back. The name is not in the
// snapshot, so no existing block is passed and the ledger has to choose from the candidates.
TEST_F(SubnetAllocator, ANewNetworkGetsTheFirstFreeCandidateAgainstEverythingTaken) {
  inspector_->set(busyHost());
  auto reservation = allocator_->reserveSubnet("tavrin-app-1", Purpose::application);

  ASSERT_EQ(ledger_.calls.size(), 1u);
  const auto& call = ledger_.calls.front();
  EXPECT_EQ(call.networkName, "tavrin-app-1");
  EXPECT_EQ(call.purpose, Purpose::application);
  EXPECT_FALSE(call.existingCIDR);
  EXPECT_THAT(call.blockedCIDRs,
              ElementsAre("172.17.0.0/16", "172.18.0.0/16", "10.8.0.0/24", "127.0.0.0/8",
                          "127.0.0.1/32", "192.168.1.0/24", "192.168.1.20/32"));
  EXPECT_EQ(call.candidateCIDRs, Allocator::candidates("tavrin-app-1", 26, call.blockedCIDRs));
  EXPECT_EQ(reservation, (Reservation{"tavrin-app-1", call.candidateCIDRs.front(),
                                      Purpose::application, false}));
}

TEST_F(SubnetAllocator, ManyNetworksGetBlocksThatCollideWithNothing) {
  // Routes fill the first pool and part of the second, so choices crowd together.
  auto host = busyHost();
  host.hostRouteCIDRs.push_back("198.18.0.0/15");
  host.hostRouteCIDRs.push_back("10.0.0.0/9");
  inspector_->set(host);
  const Purpose purposes[] = {Purpose::application, Purpose::edge, Purpose::managedDatabase,
                              Purpose::temporaryDatabaseConnection, Purpose::databaseStudio};
  std::vector<Reservation> reservations;
  // Sixty names over five purposes give twelve networks of each. The snapshot never shows the new
  // networks, so only the ledger's rows keep them apart.
  for (int i = 0; i < 60; ++i) {
    const auto purpose = purposes[i % std::size(purposes)];
    reservations.push_back(allocator_->reserveSubnet("tavrin-net-" + std::to_string(i), purpose));
  }
  std::vector<RuntimeIPv4CIDR> taken;
  for (const auto& network : host.networks) {
    for (const auto& subnet : network.ipv4Subnets) taken.push_back(block(subnet));
  }
  for (const auto& route : host.hostRouteCIDRs) taken.push_back(block(route));
  for (const auto& reservation : reservations) {
    SCOPED_TRACE(reservation.networkName + " " + reservation.cidr);
    const auto reserved = block(reservation.cidr);
    EXPECT_EQ(reserved.prefixLength, subnetPrefixLength(reservation.purpose));
    for (const auto& other : taken) EXPECT_FALSE(reserved.overlaps(other)) << other.description();
    // Added only after its own check, so each reservation is compared with every network, every
    // route and all the reservations before it, which covers every pair once.
    taken.push_back(reserved);
  }
}

// The network may be larger than the purpose asks for: a /16 is kept for a managed database, which
// would get a /24 if it were new. The ledger has no row yet, so the block is recorded as it
// stands.
TEST_F(SubnetAllocator, AnExistingPlainNetworkLargeEnoughIsAdopted) {
  auto host = busyHost();
  host.networks.push_back(plainNetwork("tavrin-db-1", "172.20.0.0/16"));
  inspector_->set(host);
  auto reservation = allocator_->reserveSubnet("tavrin-db-1", Purpose::managedDatabase);
  EXPECT_EQ(reservation,
            (Reservation{"tavrin-db-1", "172.20.0.0/16", Purpose::managedDatabase, true}));
  ASSERT_EQ(ledger_.calls.size(), 1u);
  EXPECT_EQ(ledger_.calls.front().existingCIDR, "172.20.0.0/16");
  // The network's own block is not blocked for itself.
  EXPECT_THAT(ledger_.calls.front().blockedCIDRs,
              ::testing::Not(::testing::Contains("172.20.0.0/16")));
}

TEST_F(SubnetAllocator, AnExistingNetworkThatDoesNotFitIsDrift) {
  const struct {
    std::vector<Network> named;
    Purpose purpose;
    std::vector<std::string> extraRoutes;
    std::string why;
  } cases[] = {
      {{plainNetwork("tavrin-x", "172.20.0.0/30")},
       Purpose::temporaryDatabaseConnection,
       {},
       "a /30 fits no purpose"},
      {{plainNetwork("tavrin-x", "172.20.0.0/25")},
       Purpose::managedDatabase,
       {},
       "a /25 for a /24 purpose"},
      {{plainNetwork("tavrin-x", "172.20.0.0/24"), plainNetwork("tavrin-x", "172.21.0.0/24")},
       Purpose::application,
       {},
       "two networks of that name"},
      {{Network{"tavrin-x", {"172.20.0.0/24"}, 0, false}},
       Purpose::application,
       {},
       "address management not simple"},
      {{Network{"tavrin-x", {"172.20.0.0/24"}, 1, true}},
       Purpose::application,
       {},
       "an IPv6 entry as well"},
      {{Network{"tavrin-x", {"172.20.0.0/24", "172.21.0.0/24"}, 0, true}},
       Purpose::application,
       {},
       "two IPv4 subnets"},
      {{Network{"tavrin-x", {}, 0, true}}, Purpose::application, {}, "no IPv4 subnet"},
      {{plainNetwork("tavrin-x", "192.168.1.0/24")},
       Purpose::application,
       {},
       "overlaps the LAN route"},
      {{plainNetwork("tavrin-x", "172.16.0.0/12")},
       Purpose::application,
       {},
       "overlaps another network"},
      {{plainNetwork("tavrin-x", "172.20.0.0/24")},
       Purpose::application,
       {"172.20.0.128/25"},
       "overlaps a host route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto host = busyHost();
    // Added to the busy host rather than replacing it, so that the overlap cases have something to
    // collide with.
    host.networks.insert(host.networks.end(), c.named.begin(), c.named.end());
    host.hostRouteCIDRs.insert(host.hostRouteCIDRs.end(), c.extraRoutes.begin(),
                               c.extraRoutes.end());
    inspector_->set(host);
    expectAllocatorError(Case::reservationDrift,
                         [&] { (void)allocator_->reserveSubnet("tavrin-x", c.purpose); });
  }
  // One check after the loop covers all the cases: drift has to be found before the ledger is
  // asked, so that no unfit block is ever recorded.
  EXPECT_THAT(ledger_.calls, IsEmpty());
}

TEST_F(SubnetAllocator, TheJournalsAnswerIsCheckedBeforeItIsHandedOut) {
  const struct {
    std::optional<Network> existing;
    Reservation answer;
    std::string why;
  } cases[] = {
      {std::nullopt, {"tavrin-x", "10.1.0.0/8", Purpose::application}, "not a block"},
      {std::nullopt, {"tavrin-x", "10.1.0.0/27", Purpose::application}, "too small"},
      {plainNetwork("tavrin-x", "172.20.0.0/24"),
       {"tavrin-x", "172.21.0.0/24", Purpose::application, true},
       "not the existing network's block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto host = busyHost();
    if (c.existing) host.networks.push_back(*c.existing);
    inspector_->set(host);
    ledger_.answer = c.answer;
    expectAllocatorError(Case::reservationDrift, [&] {
      (void)allocator_->reserveSubnet("tavrin-x", Purpose::application);
    });
  }
}

// Errors have to arrive with their own case and not be turned into drift. First the ledger gives
// up for want of candidates, then the inspector itself fails.
TEST_F(SubnetAllocator, ErrorsOfTheInspectorAndTheJournalPassThrough) {
  auto host = busyHost();
  // The two /1 blocks together cover the whole IPv4 range.
  host.hostRouteCIDRs = {"0.0.0.0/1", "128.0.0.0/1"};  // nothing left anywhere
  inspector_->set(host);
  expectAllocatorError(Case::noAvailableSubnet,
                       [&] { (void)allocator_->reserveSubnet("tavrin-x", Purpose::edge); });
  ASSERT_EQ(ledger_.calls.size(), 1u);
  // The ledger is asked even with an empty list, because it may still hold a recorded block; that
  // it has no subnet to give is its own decision.
  EXPECT_THAT(ledger_.calls.front().candidateCIDRs, IsEmpty());

  inspector_->failure = std::make_exception_ptr(Error::environmentInspectionFailed());
  expectAllocatorError(Case::environmentInspectionFailed,
                       [&] { (void)allocator_->reserveSubnet("tavrin-x", Purpose::edge); });
  // Still the one call from before: when the snapshot fails, the ledger is not reached.
  EXPECT_EQ(ledger_.calls.size(), 1u);
}

// Reserving and releasing share the name check, so each name is tried with both. The last name is
// 129 characters long and tests the limit on length; the others test the empty name, a leading
// dash and characters that are not allowed.
TEST_F(SubnetAllocator, AnUnsafeNameFailsBeforeDockerIsAsked) {
  const std::string names[] = {"-rm",        "",       "tavrin/app",
                               "tavrin app", "ümlaut", std::string(129, 'a')};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    expectAllocatorError(Case::invalidNetworkIdentity,
                         [&] { (void)allocator_->reserveSubnet(name, Purpose::application); });
    expectAllocatorError(Case::invalidNetworkIdentity,
                         [&] { allocator_->releaseReservationIfNetworkAbsent(name); });
  }
  // Zero looks prove the order: the name is checked before a snapshot is taken.
  EXPECT_EQ(inspector_->calls, 0);
  EXPECT_THAT(ledger_.calls, IsEmpty());
  EXPECT_THAT(ledger_.released, IsEmpty());
}

// --- validate and confirm ------------------------------------------------------------------

TEST_F(SubnetAllocator, ConfirmsOnlyWhenDockerShowsExactlyTheReservedBlock) {
  const Reservation reservation{"tavrin-app-1", "198.18.4.0/26", Purpose::application, false};
  const struct {
    std::vector<Network> named;
    std::optional<Case> error;
    std::string why;
  } cases[] = {
      {{}, Case::networkMissing, "never created"},
      {{plainNetwork("tavrin-app-1", "198.18.8.0/26")}, Case::reservationDrift, "another block"},
      {{plainNetwork("tavrin-app-1", "198.18.4.0/25")}, Case::reservationDrift, "a larger block"},
      {{Network{"tavrin-app-1", {"198.18.4.0/26"}, 0, false}},
       Case::reservationDrift,
       "gateway outside or a range"},
      {{Network{"tavrin-app-1", {"198.18.4.0/26"}, 1, true}},
       Case::reservationDrift,
       "an IPv6 entry as well"},
      {{plainNetwork("tavrin-app-1", "198.18.4.0/26"),
        plainNetwork("tavrin-app-1", "198.18.4.0/26")},
       Case::reservationDrift,
       "two of that name"},
      {{plainNetwork("tavrin-app-1", "198.18.4.0/26")}, std::nullopt, "exactly the block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto host = busyHost();
    host.networks.insert(host.networks.end(), c.named.begin(), c.named.end());
    inspector_->set(host);
    // The ledger is shared by all the cases, so the confirmations of an earlier one are cleared
    // first.
    ledger_.confirmed.clear();
    if (c.error) {
      expectAllocatorError(*c.error, [&] { allocator_->validateAndConfirm(reservation); });
      // A refused network must not be confirmed in the journal either.
      EXPECT_THAT(ledger_.confirmed, IsEmpty());
    } else {
      allocator_->validateAndConfirm(reservation);
      EXPECT_THAT(ledger_.confirmed, ElementsAre(reservation));
    }
  }
}

// Walks through the order that callers follow, with the snapshot changed by hand between the steps
// as Docker would change it. The fake ledger keeps its rows throughout, so each step builds on the
// one before.
TEST_F(SubnetAllocator, TheWholeRhythmReservesCreatesConfirmsAndReleases) {
  inspector_->set(busyHost());
  auto reservation = allocator_->reserveSubnet("tavrin-edge-1", Purpose::edge);

  auto created = busyHost();  // as the Docker layer would create it
  created.networks.push_back(plainNetwork("tavrin-edge-1", reservation.cidr));
  inspector_->set(created);
  allocator_->validateAndConfirm(reservation);
  EXPECT_THAT(ledger_.confirmed, ElementsAre(reservation));
  // Reserving again finds the network and keeps its block.
  EXPECT_EQ(allocator_->reserveSubnet("tavrin-edge-1", Purpose::edge).cidr, reservation.cidr);
  // The second reservation took the adoption path: the block came from Docker's list and agreed
  // with the recorded row.
  EXPECT_EQ(ledger_.calls.back().existingCIDR, reservation.cidr);

  inspector_->set(busyHost());  // removed again
  allocator_->releaseReservationIfNetworkAbsent("tavrin-edge-1");
  EXPECT_THAT(ledger_.released, ElementsAre("tavrin-edge-1"));
  // With the row gone, the block is free for other names again.
  EXPECT_FALSE(ledger_.rows.contains("tavrin-edge-1"));
}

// --- release -------------------------------------------------------------------------------

TEST_F(SubnetAllocator, ReleaseWaitsForDockerToStopListingTheNetwork) {
  auto listed = busyHost();
  listed.networks.push_back(plainNetwork("tavrin-app-1", "198.18.4.0/26"));
  // The queue is filled directly, since set() holds only one snapshot. The network is listed twice
  // and gone at the third look, so the test waits through two pauses of 50 ms.
  inspector_->queue = {listed, listed, busyHost()};
  allocator_->releaseReservationIfNetworkAbsent("tavrin-app-1");
  EXPECT_EQ(inspector_->calls, 3);
  EXPECT_THAT(ledger_.released, ElementsAre("tavrin-app-1"));
}

// A single snapshot repeats for ever, so the network never goes away. Five looks with four pauses
// take about 200 ms.
TEST_F(SubnetAllocator, ReleaseGivesUpAfterFiveLooks) {
  auto listed = busyHost();
  listed.networks.push_back(plainNetwork("tavrin-app-1", "198.18.4.0/26"));
  inspector_->set(listed);
  expectAllocatorError(Case::reservationDrift,
                       [&] { allocator_->releaseReservationIfNetworkAbsent("tavrin-app-1"); });
  EXPECT_EQ(inspector_->calls, 5);
  // The reservation has to survive, because the block is still in use as far as Docker shows.
  EXPECT_THAT(ledger_.released, IsEmpty());
}

// One look is enough and there is no pause. The ledger is called although it has no row for the
// name, so releasing can be repeated without harm.
TEST_F(SubnetAllocator, ReleasingANameNeverReservedSucceedsOnceDockerDoesNotListIt) {
  inspector_->set(busyHost());
  allocator_->releaseReservationIfNetworkAbsent("tavrin-never");
  EXPECT_EQ(inspector_->calls, 1);
  EXPECT_THAT(ledger_.released, ElementsAre("tavrin-never"));
}

// --- one decision at a time ----------------------------------------------------------------

// Holds the first snapshot until a second caller has had every chance to start one.
class GatedInspector final : public RuntimeDockerNetworkEnvironmentInspecting {
 public:
  Snapshot snapshot() const override {
    std::unique_lock lock(mutex_);
    ++inside_;
    // The highest number of callers seen inside at once. It would reach 2 if the allocator let a
    // second operation start its snapshot while the first was still in its own.
    maximumInside_ = std::max(maximumInside_, inside_);
    // Wakes the first caller if it is waiting, so that a second one getting in ends the wait and
    // shows up in the maximum instead of leaving the test hanging.
    released_.notify_all();
    // Only the first call stops at the gate; later ones pass straight through, so letting go once
    // is enough.
    if (!gateOpened_) {
      gateOpened_ = true;
      entered_.notify_all();
      // Until the other caller gets in (a fault) or the test lets go.
      released_.wait(lock, [&] { return inside_ > 1 || letGo_; });
    }
    --inside_;
    return {};
  }

  void waitUntilEntered() {
    std::unique_lock lock(mutex_);
    // The flag is tested as well as the signal, so it does not matter whether the first caller
    // arrived before or after this wait began. The time limit turns a caller that never arrives
    // into a failure.
    ASSERT_TRUE(entered_.wait_for(lock, std::chrono::seconds(30), [&] { return gateOpened_; }));
  }
  void letGo() {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the change cannot fall between the waiter's check and its going to
    // sleep.
    letGo_ = true;
    released_.notify_all();
  }
  int maximumInside() const {
    std::lock_guard lock(mutex_);
    return maximumInside_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable entered_, released_;
  mutable int inside_ = 0, maximumInside_ = 0;
  mutable bool gateOpened_ = false;
  bool letGo_ = false;
};

TEST(SubnetAllocatorLock, ASecondCallerWaitsWhileTheFirstInspects) {
  InMemoryLedger ledger;
  auto owned = std::make_unique<GatedInspector>();
  auto* inspector = owned.get();
  Allocator allocator(ledger, std::move(owned));

  std::thread first([&] { (void)allocator.reserveSubnet("tavrin-a", Purpose::application); });
  // The first thread is now inside the snapshot and so holds the allocator's lock. Starting the
  // second thread earlier could let it win the lock.
  inspector->waitUntilEntered();
  std::atomic<bool> secondStarted = false;
  std::atomic<bool> secondDone = false;
  std::thread second([&] {
    // Set before the call, so it shows that the thread runs, not that it has reached the lock. The
    // checks that follow hold in either case; the maximum read at the end covers the rest of the
    // run.
    secondStarted = true;
    secondStarted.notify_all();
    (void)allocator.reserveSubnet("tavrin-b", Purpose::application);
    secondDone = true;
  });
  secondStarted.wait(false);
  // The second caller cannot finish, or even reach Docker, while the first holds the lock.
  {
    // Guards the read of the calls against the other threads. The scope ends before the gate
    // opens, because both callers need this mutex to finish.
    std::unique_lock lock(ledger.mutex);
    EXPECT_THAT(ledger.calls, IsEmpty());
  }
  EXPECT_FALSE(secondDone);
  inspector->letGo();
  first.join();
  second.join();
  // Read after both threads have joined, so it covers every snapshot of the test.
  EXPECT_EQ(inspector->maximumInside(), 1);
  ASSERT_EQ(ledger.calls.size(), 2u);
  // The first caller kept the lock from its snapshot to its ledger call, so its reservation must
  // be recorded first.
  EXPECT_EQ(ledger.calls[0].networkName, "tavrin-a");
  // Both snapshots were empty, so the row written for the first name is all that could keep the
  // second off the same block.
  EXPECT_NE(ledger.rows.at("tavrin-a").cidr, ledger.rows.at("tavrin-b").cidr);
}

}  // namespace
}  // namespace tavrin
