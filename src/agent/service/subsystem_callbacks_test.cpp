/*
 * Runs each callback factory over small fakes and checks both what the callback returns or throws
 * and which calls it made. Fakes with a Calls reference append one line of text per call, so a
 * wrong argument order, a missing call or an extra one changes the list. The callbacks share
 * ownership of their fake, so a test can change its data or failure between two invocations of the
 * same callback. A fake refers to its Calls object and does not own it, so that object has to
 * outlive the fake's use.
 */
#include "agent/service/subsystem_callbacks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin {
namespace {

using ::testing::ElementsAre;

// Records what the callbacks call on their subsystems.
struct Calls {
  // Kept in the order of the calls, so comparing the whole list checks order and number as well as
  // arguments.
  std::vector<std::string> made;
};

struct Attachment {
  std::string providerId;
  std::optional<std::string> volumeName;
  // The ensurer compares attachments with this operator, so it must cover every field; volumeName
  // alone differs in one of the cases below.
  bool operator==(const Attachment&) const = default;
};

// The provider is named here and again inside the attachment, so a case can change one and leave
// the other equal.
struct DatastoreOutput {
  std::string providerId;
  std::optional<Attachment> attachment;
};

struct WriterAuthorization {
  std::string leaseToken;
};

// A type of its own, so the test's catch clause accepts only the error that was handed to the
// factory.
struct CandidateDrift : std::runtime_error {
  CandidateDrift() : std::runtime_error("candidate drift") {}
};

// An aggregate, filled in the order calls, output, failure. A null failure means that the calls
// succeed.
struct FakeDatastore {
  Calls& calls;
  DatastoreOutput output;
  std::exception_ptr failure;

  WriterAuthorization authorizeSQLiteWriterStart(const std::string& datastoreId,
                                                 const std::string& runtimeInstanceId,
                                                 const std::string& providerInstanceId) {
    // Recorded before the failure is thrown, so an attempt that fails is in the list too.
    calls.made.push_back("authorize " + datastoreId + " " + runtimeInstanceId + " " +
                         providerInstanceId);
    if (failure) std::rethrow_exception(failure);
    return {"lease-7"};
  }
  DatastoreOutput ensurePostgresDatastoreReady(const std::string& datastoreId,
                                               const std::string& runtimeApplicationId,
                                               const std::string& providerId) {
    calls.made.push_back("ensure " + datastoreId + " " + runtimeApplicationId + " " + providerId);
    if (failure) std::rethrow_exception(failure);
    return output;
  }
};

// The Result holds the exception and throws nothing here; the error comes out when a callback asks
// for the value.
template <class T>
Result<T> failed(std::string message) {
  return Result<T>::failure(std::make_exception_ptr(std::runtime_error(std::move(message))));
}

// What a call threw, by description; empty when it returned.
template <class Call>
std::string failureOf(Call&& call) {
  // The empty string stands for success, so an expected failure needs a text that is not empty. An
  // exception not derived from std::exception passes through and fails the test.
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TEST(ControllerCallbacks, TheWriterAuthoriserAsksTheDatastoreWithItsArgumentsInOrder) {
  Calls calls;
  auto datastore = std::make_shared<FakeDatastore>(FakeDatastore{calls, {}, nullptr});
  const auto authorize = makeSQLiteWriterStartAuthorizer(datastore);
  EXPECT_EQ(authorize("ds-1", "ri-1", "pi-1").leaseToken, "lease-7");
  // Set after the authoriser was made, and still seen by it, because both hold the same datastore.
  datastore->failure = std::make_exception_ptr(std::runtime_error("lease held elsewhere"));
  EXPECT_EQ(failureOf([&] { authorize("ds-1", "ri-1", "pi-1"); }), "lease held elsewhere");
  // Two invocations leave two lines: the failed one was neither retried nor skipped.
  EXPECT_THAT(calls.made, ElementsAre("authorize ds-1 ri-1 pi-1", "authorize ds-1 ri-1 pi-1"));
}

TEST(ControllerCallbacks, ThePostgresEnsurerAcceptsOnlyTheRecordedProviderAndAttachment) {
  const Attachment recorded{"pg-1", "volume-a"};
  const struct {
    const char* why;
    DatastoreOutput output;
    std::string failure;
  } cases[] = {
      {"the same provider and attachment", {"pg-1", recorded}, ""},
      {"another provider, equal attachments", {"pg-2", recorded}, "candidate drift"},
      {"no attachment", {"pg-1", std::nullopt}, "candidate drift"},
      {"an attachment that differs", {"pg-1", Attachment{"pg-1", "volume-b"}}, "candidate drift"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Calls calls;
    auto datastore = std::make_shared<FakeDatastore>(FakeDatastore{calls, c.output, nullptr});
    const auto ensure = makePostgresStartEnsurer(datastore, CandidateDrift());
    // Stays empty when the ensurer throws, so the check after the catch cannot pass on an old
    // value.
    std::optional<Attachment> returned;
    try {
      returned = ensure("app-1", "ds-1", "pg-1", recorded);
      // Reached only when nothing was thrown, so a case that expects drift fails here, while a
      // case that expects success fails in the catch clause.
      EXPECT_EQ(c.failure, "");
    } catch (const CandidateDrift& drift) {
      EXPECT_EQ(drift.what(), c.failure);
    }
    if (c.failure.empty()) {
      EXPECT_EQ(returned, recorded);
    }
    // The application comes first here and second for the adapter.
    EXPECT_THAT(calls.made, ElementsAre("ensure ds-1 app-1 pg-1"));
  }
}

struct ActiveRelease {
  std::string runtimeApplicationId;
  std::string releaseId;
};

struct FakeJournal {
  std::vector<ActiveRelease> releases;
  std::exception_ptr failure;
  std::vector<ActiveRelease> activeReleaseExecutionRecords() const {
    // A failure takes precedence over the releases, so a test can set it without clearing them.
    if (failure) std::rethrow_exception(failure);
    return releases;
  }
};

TEST(ControllerCallbacks, TheActiveReleaseMapRefusesAnApplicationClaimedTwice) {
  using Map = std::map<std::string, std::string>;
  auto journal = std::make_shared<FakeJournal>();
  const auto releaseIds = makeAuthoritativeActiveReleaseIds(Result<FakeJournal>::success(journal));

  EXPECT_EQ(releaseIds(), Map{});
  // The journal lists app-b first, but the result is a map keyed by application, so only the pairs
  // matter in the comparison.
  journal->releases = {{"app-b", "rel-2"}, {"app-a", "rel-1"}};
  EXPECT_EQ(releaseIds(), (Map{{"app-a", "rel-1"}, {"app-b", "rel-2"}}));

  // The repeated application is neither adjacent nor given the same release. The first two records
  // are inserted, the third finds app-a taken, and the error discards the map built so far.
  journal->releases = {{"app-a", "rel-1"}, {"app-b", "rel-2"}, {"app-a", "rel-3"}};
  try {
    static_cast<void>(releaseIds());
    ADD_FAILURE() << "an ambiguous map was returned";
  } catch (const corvel::DomainError& error) {
    EXPECT_EQ(error.code(), 1701);
    EXPECT_EQ(error.message(), "Tavrin found ambiguous active-release recovery authority.");
    EXPECT_FALSE(error.failureReason());
  }

  journal->failure = std::make_exception_ptr(std::runtime_error("evidence incomplete"));
  EXPECT_EQ(failureOf(releaseIds), "evidence incomplete");

  // Making the callback over a failed journal does not throw; only invoking it does.
  const auto overFailedJournal =
      makeAuthoritativeActiveReleaseIds(failed<FakeJournal>("no journal"));
  // The second attempt shows that the held failure is thrown again and not used up by the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(failureOf(overFailedJournal), "no journal");
  }
}

struct FakeSessionManager {
  Calls& calls;
  std::exception_ptr failure;
  void ensureFreshSession(double minimumValidity) {
    // Converted to an integer first, since std::to_string on the double would write 300.000000.
    calls.made.push_back("session " + std::to_string(static_cast<int>(minimumValidity)));
    if (failure) std::rethrow_exception(failure);
  }
};

TEST(CoordinatorCallbacks, TheSessionRefreshAsksForThreeHundredSeconds) {
  Calls calls;
  auto manager = std::make_shared<FakeSessionManager>(FakeSessionManager{calls, nullptr});
  const auto refresh = makeHostingSessionRefresh(Result<FakeSessionManager>::success(manager));
  refresh();
  manager->failure = std::make_exception_ptr(std::runtime_error("not enrolled"));
  EXPECT_EQ(failureOf(refresh), "not enrolled");
  EXPECT_THAT(calls.made, ElementsAre("session 300", "session 300"));
}

struct FakeRecovery {
  Calls& calls;
  std::exception_ptr failure;
  // Returns a value so that the test also covers a recovery whose result the callback has to
  // discard.
  int recoverAfterLaunch() {
    calls.made.push_back("recover");
    if (failure) std::rethrow_exception(failure);
    return 3;  // a summary nobody reads
  }
};

struct FakeControlPlane {
  Calls& calls;
  void flushPendingStateReports(std::uint16_t limit) {
    calls.made.push_back("flush " + std::to_string(limit));
  }
};

// The cases tell a subsystem that was never built from one that fails when called. Without a
// recovery nothing is recorded, whereas without a control plane "recover" still is, because that
// Result is opened only after the recovery has returned.
TEST(CoordinatorCallbacks, PrerequisiteRecoveryFlushesReportsOnlyAfterARecoveryThatSucceeded) {
  const struct {
    const char* why;
    bool recoveryBuilt, recoveryFails, controlPlaneBuilt;
    std::string failure;
    std::vector<std::string> made;
  } cases[] = {
      {"both there", true, false, true, "", {"recover", "flush 100"}},
      {"no desired-state recovery", false, false, true, "no recovery", {}},
      {"the recovery fails", true, true, true, "fence held", {"recover"}},
      {"no control plane", true, false, false, "no control plane", {"recover"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Calls calls;
    // Created in every case, but reached by the callback only when recoveryBuilt chooses the
    // successful Result below.
    auto recovery = std::make_shared<FakeRecovery>(FakeRecovery{
        calls,
        c.recoveryFails ? std::make_exception_ptr(std::runtime_error("fence held")) : nullptr});
    auto controlPlane = std::make_shared<FakeControlPlane>(FakeControlPlane{calls});
    const auto recover = makeRuntimePrerequisiteRecovery(
        c.recoveryBuilt ? Result<FakeRecovery>::success(recovery)
                        : failed<FakeRecovery>("no recovery"),
        c.controlPlaneBuilt ? Result<FakeControlPlane>::success(controlPlane)
                            : failed<FakeControlPlane>("no control plane"));
    EXPECT_EQ(failureOf(recover), c.failure);
    EXPECT_EQ(calls.made, c.made);
  }
}

struct FakeGatewayAdapter {
  Calls& calls;
  std::vector<std::string> bindings;
  std::exception_ptr failure;
  std::vector<std::string> desiredBindings() const {
    // Allowed in a const method because calls is a reference: constness covers the member, not the
    // object it refers to.
    calls.made.push_back("desired");
    if (failure) std::rethrow_exception(failure);
    return bindings;
  }
  void reconcile(std::vector<std::string> reconciled, bool restartFromJournalOnFailure) {
    // Writes down the number of bindings and the restart flag, so two bindings without a restart
    // give "reconcile 2 no restart".
    calls.made.push_back("reconcile " + std::to_string(reconciled.size()) +
                         (restartFromJournalOnFailure ? " restart" : " no restart"));
  }
};

// Both callbacks read the desired bindings for themselves, hence "desired" twice in each case.
// Only the second callback may add a reconcile line, and only when the list is not empty.
TEST(CoordinatorCallbacks, TheGatewayIsReconciledOnlyWhenBindingsAreDesired) {
  const struct {
    const char* why;
    std::vector<std::string> bindings;
    bool required;
    std::vector<std::string> made;
  } cases[] = {
      {"no bindings", {}, false, {"desired", "desired"}},
      {"two bindings", {"app-a", "app-b"}, true, {"desired", "desired", "reconcile 2 no restart"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Calls calls;
    auto adapter = std::make_shared<FakeGatewayAdapter>(FakeGatewayAdapter{calls, c.bindings, {}});
    // Both factories get a copy of this Result, and the copies share one adapter, so their calls
    // land in a single list.
    const auto gateway = Result<FakeGatewayAdapter>::success(adapter);
    EXPECT_EQ(makeGatewayRecoveryRequired(gateway)(), c.required);
    makeGatewayRecovery(gateway)();
    EXPECT_EQ(calls.made, c.made);
  }
}

TEST(CoordinatorCallbacks, GatewayCallbacksFailAsTheirAdapterDoes) {
  Calls calls;
  // A binding is present on purpose: if the failed read were ignored, the callbacks would have
  // something to act on.
  auto adapter = std::make_shared<FakeGatewayAdapter>(FakeGatewayAdapter{
      calls, {"app-a"}, std::make_exception_ptr(std::runtime_error("journal unreadable"))});
  const auto unreadable = Result<FakeGatewayAdapter>::success(adapter);
  EXPECT_EQ(failureOf(makeGatewayRecoveryRequired(unreadable)), "journal unreadable");
  EXPECT_EQ(failureOf(makeGatewayRecovery(unreadable)), "journal unreadable");
  // One read for each callback and no reconcile line, so a journal that cannot be read never leads
  // to a change of the gateway.
  EXPECT_THAT(calls.made, ElementsAre("desired", "desired"));

  // Here the adapter itself is absent, so the error comes from opening the Result and no call is
  // recorded.
  const auto missing = failed<FakeGatewayAdapter>("no gateway adapter");
  EXPECT_EQ(failureOf(makeGatewayRecoveryRequired(missing)), "no gateway adapter");
  EXPECT_EQ(failureOf(makeGatewayRecovery(missing)), "no gateway adapter");
}

}  // namespace
}  // namespace tavrin
