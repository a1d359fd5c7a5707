/*
 * Exercises three parts of request handling: the gate that lets a request start, the envelope
 * decoder, and the normaliser that turns failures into agent-domain errors. Gate tests drive one
 * gate through fakes for the termination flag and the profile facts, but with real readiness
 * barriers. They steer it by opening barriers and changing the fakes between calls. Barriers start
 * closed and the gate's wait has no time limit, so a test that admits on its own thread must first
 * open them or set the termination flag. Decoder and normaliser tests are mostly tables whose rows
 * name themselves through SCOPED_TRACE.
 */
#include "agent/service/request_admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/device/hosting_profile_registry.h"
#include "shared/agent/agent_errors.h"
#include "shared/agent/hosting_profile.h"
#include "shared/plan/validation.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using corvel::DomainError;
using Requirement = RuntimeAgentLaunchReadinessRequirement;
using Bytes = std::vector<std::uint8_t>;

// The expected texts are spelled out here instead of being taken from the code under test, so a
// change of wording there fails the comparisons.
constexpr std::string_view kShuttingDown = "The Tavrin runtime agent is shutting down.";
constexpr std::string_view kOffline =
    "This hosting profile is offline. Choose Bring online in Tavrin before using its local "
    "resources.";
constexpr std::string_view kSwitching = "Tavrin is switching accounts. Wait until it finishes.";
constexpr std::string_view kInvalidIdentifier =
    "Tavrin refused an invalid runtime-agent request identifier.";

// Copies byte for byte, so the two bytes of a UTF-8 letter reach the decoder as they stand.
Bytes bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// Pastes its arguments into the JSON without escaping: `requestId` must not hold a quote or
// backslash, and `payload` must itself be JSON text. For example, envelope(12, "r") gives
// {"protocol_version":12,"request_id":"r","payload":{}}.
Bytes envelope(std::int64_t version, std::string_view requestId, std::string_view payload = "{}") {
  return bytesOf("{\"protocol_version\":" + std::to_string(version) + ",\"request_id\":\"" +
                 std::string(requestId) + "\",\"payload\":" + std::string(payload) + "}");
}

// Turns a thrown DomainError into a value, with nullopt for a normal return. Other exception types
// pass through, and on a std::thread started by a test they would end the process.
std::optional<DomainError> errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const DomainError& error) {
    return error;
  }
  return std::nullopt;
}

// Waits for another thread to reach a state; only a hang reaches the deadline.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    // Reached only after the condition has just failed, so a condition that already holds succeeds
    // whatever the clock says.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The flag is atomic because a test sets it while a request thread may be reading it through the
// gate.
class TerminationFlag : public RuntimeAgentTerminationState {
 public:
  bool terminationRequested() const override { return requested; }
  std::atomic<bool> requested = false;
};

enum class Fact { no, yes, unreadable };

// Plain fields without a lock: tests change them only while no request thread is running.
class ProfileFacts : public RuntimeHostingProfileAdmissionFacts {
 public:
  bool activeProfileRequiresResume() override { return answer(resumePending); }
  bool accountSwitchInProgress() override { return answer(switching); }
  std::optional<Known> factsAtHand() override { return atHand; }

  Fact resumePending = Fact::no;
  Fact switching = Fact::no;
  // Empty by default, which sends the gate to the two reads above. Once set, it is what the gate
  // goes by, even where it contradicts them.
  std::optional<Known> atHand;

 private:
  static bool answer(Fact fact) {
    // Stands for a registry document that cannot be read; the gate has to swallow this and take
    // the fact as "no".
    if (fact == Fact::unreadable) throw std::runtime_error("registry.json is not valid JSON");
    return fact == Fact::yes;
  }
};

// GoogleTest builds a new fixture for each test, so each starts with closed barriers, no
// termination and no profile fact recorded.
class RequestGateTest : public ::testing::Test {
 protected:
  // The refusal, or none when admitted.
  std::optional<DomainError> admit(bool allowParkedProfile, Requirement requirement,
                                   std::stop_token stop = {}) {
    // Blocks the calling thread while the required barrier is closed, so tests that want to see a
    // wait call it from a thread of their own.
    return errorOf([&] { gate_.ensureAcceptingRequests(allowParkedProfile, requirement, stop); });
  }

  // Opens both barriers, so either requirement passes. One test calls it after markProfileReady()
  // has already run, so marking twice has to be harmless.
  void openBarriers() {
    readiness_.markProfileReady();
    readiness_.runtimeBarrier().finish();
  }

  TerminationFlag termination_;
  RuntimeAgentLaunchReadiness readiness_;
  ProfileFacts facts_;
  // Declared last because it keeps references to the three members above: they are built before it
  // and destroyed after it.
  RuntimeAgentRequestGate gate_{termination_, readiness_, &facts_};
};

// The rows fix the order of the two facts and the meaning of a failed read. With an unreadable
// resume flag and a running switch, the first read throws and counts as "no", the second still
// takes place, and the refusal is the switching one.
TEST_F(RequestGateTest, RefusesAnOfflineOrSwitchingProfileUnlessParkedProfilesAreAllowed) {
  const struct {
    Fact resumePending, switching;
    bool allowParkedProfile;
    std::optional<std::string_view> refusal;
    std::string_view why;
  } cases[] = {
      {Fact::no, Fact::no, false, std::nullopt, "nothing recorded"},
      {Fact::yes, Fact::no, false, kOffline, "resume pending"},
      {Fact::no, Fact::yes, false, kSwitching, "switch in progress"},
      {Fact::yes, Fact::yes, false, kOffline, "offline wins over switching"},
      {Fact::yes, Fact::yes, true, std::nullopt, "parked profiles allowed"},
      {Fact::unreadable, Fact::unreadable, false, std::nullopt, "unreadable registry counts as no"},
      {Fact::unreadable, Fact::yes, false, kSwitching, "unreadable resume flag, then switching"},
      {Fact::yes, Fact::unreadable, false, kOffline, "resume pending, unreadable transition"},
  };
  // Once is enough for the whole table, since an open barrier stays open.
  openBarriers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    facts_.resumePending = c.resumePending;
    facts_.switching = c.switching;
    const auto refusal = admit(c.allowParkedProfile, Requirement::runtime);
    ASSERT_EQ(refusal.has_value(), c.refusal.has_value());
    // An admitted row has no error to look into; the assertion above has already matched it with
    // the table.
    if (!refusal) continue;
    EXPECT_EQ(refusal->domain(), corvel::RuntimeAgentErrors::domain);
    EXPECT_EQ(refusal->code(), 1004);
    EXPECT_EQ(refusal->message(), *c.refusal);
    EXPECT_FALSE(refusal->failureReason().has_value());
    EXPECT_FALSE(refusal->recoverySuggestion().has_value());
  }
}

TEST_F(RequestGateTest, AdmitsEverythingWhenTheRegistryFailedToBuild) {
  // Shares the fixture's flag and barriers; only the profile facts are missing. Parked profiles
  // are not allowed in the call below, so a fact would have counted.
  RuntimeAgentRequestGate gate(termination_, readiness_, nullptr);
  openBarriers();
  EXPECT_NO_THROW(gate.ensureAcceptingRequests(false, Requirement::runtime));
}

TEST_F(RequestGateTest, RefusesAtOnceWhileShuttingDown) {
  termination_.requested = true;  // barriers still closed: a wait would hang this test
  // Parked profiles are allowed here, so a profile fact cannot be the cause of the refusal.
  const auto refusal = admit(true, Requirement::runtime);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->code(), 1004);
  EXPECT_EQ(refusal->message(), kShuttingDown);
}

// Covers the second look at the flag, after the wait. The request finds no termination on arrival
// and blocks; by the time the barrier opens the flag is set, so it must be refused. With only the
// first look it would be admitted and `operationRan` would become true.
TEST_F(RequestGateTest, RequestsWaitingWhenTerminationBeginsNeverStart) {
  std::atomic<bool> operationRan = false;
  // Not atomic: the request thread writes it and this thread reads it only after join().
  std::optional<DomainError> refusal;
  std::thread request([&] {
    refusal = admit(false, Requirement::runtime);
    if (!refusal) operationRan = true;
  });
  // One waiter proves that the request is past the first check. Setting the flag earlier could let
  // that check refuse it, and the one after the wait would go untested.
  ASSERT_TRUE(eventually([&] { return readiness_.runtimeBarrier().waiterCount() == 1; }));

  // The order termination follows: set the flag, then release every waiter.
  termination_.requested = true;
  openBarriers();
  request.join();
  EXPECT_FALSE(operationRan.load());
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->message(), kShuttingDown);
}

// The two requests wait on different barriers, so opening the profile one must release the status
// request and leave the deploy request where it is.
TEST_F(RequestGateTest, ProfileRequestsProceedBeforeRecoveryFinishes) {
  std::atomic<bool> statusAdmitted = false;
  std::atomic<bool> deployAdmitted = false;
  std::thread status([&] { statusAdmitted = !admit(true, Requirement::profile); });
  std::thread deploy([&] { deployAdmitted = !admit(false, Requirement::runtime); });
  ASSERT_TRUE(eventually([&] {
    // Both must be waiting first, so that their release can only come from the barriers opened
    // below.
    return readiness_.profileBarrier().waiterCount() == 1 &&
           readiness_.runtimeBarrier().waiterCount() == 1;
  }));

  readiness_.markProfileReady();
  status.join();
  EXPECT_TRUE(statusAdmitted.load());
  // Still one waiter: the deploy request did not slip through with the profile barrier.
  EXPECT_EQ(readiness_.runtimeBarrier().waiterCount(), 1u);

  readiness_.runtimeBarrier().finish();
  deploy.join();
  EXPECT_TRUE(deployAdmitted.load());
}

// The barrier stays closed and termination is not requested, so the stop is the only way out of
// the wait. The result is the same whether the stop arrives before the wait starts or during it.
TEST_F(RequestGateTest, AStoppedWaitIsRefusedAsShuttingDown) {
  std::stop_source stop;
  std::optional<DomainError> refusal;
  std::thread request([&] { refusal = admit(false, Requirement::runtime, stop.get_token()); });
  stop.request_stop();
  request.join();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->message(), kShuttingDown);
}

// Whether the gate can answer without waiting: only when there is no registry document to
// read and the barrier is open, or termination makes it refuse first.
TEST_F(RequestGateTest, DecidesAtOnceOnlyWhenNothingIsToWaitForOrRead) {
  RuntimeAgentRequestGate withoutRegistry(termination_, readiness_, nullptr);
  EXPECT_FALSE(withoutRegistry.decidesAtOnce(Requirement::profile));
  readiness_.markProfileReady();
  EXPECT_TRUE(withoutRegistry.decidesAtOnce(Requirement::profile));
  // Marking the profile ready opens the profile barrier alone.
  EXPECT_FALSE(withoutRegistry.decidesAtOnce(Requirement::runtime));
  termination_.requested = true;
  // The runtime barrier is still closed here; termination by itself is enough, because the gate
  // would refuse without waiting.
  EXPECT_TRUE(withoutRegistry.decidesAtOnce(Requirement::runtime));

  openBarriers();
  // Cleared so that the next answer rests on the open barrier and not on termination.
  termination_.requested = false;
  EXPECT_TRUE(withoutRegistry.decidesAtOnce(Requirement::runtime));
  EXPECT_FALSE(gate_.decidesAtOnce(Requirement::runtime));  // it reads the registry's document
}

// Facts at hand decide at once and are what the gate goes by; once they are not (the file
// changed), it reads the document again.
TEST_F(RequestGateTest, GoesByTheFactsAtHandWhileThereAreAny) {
  openBarriers();
  facts_.atHand = ProfileFacts::Known{.resumePending = false, .switchInProgress = true};
  EXPECT_TRUE(gate_.decidesAtOnce(Requirement::runtime));
  const auto refused = admit(false, Requirement::runtime);
  ASSERT_TRUE(refused.has_value()) << "the reads say no switch; the facts at hand say one";
  EXPECT_EQ(refused->message(), kSwitching);

  // Now the reads decide again. The refusal moves from switching to offline, which shows that the
  // gate did not keep the earlier facts.
  facts_.atHand.reset();
  facts_.resumePending = Fact::yes;
  EXPECT_FALSE(gate_.decidesAtOnce(Requirement::runtime));
  const auto offline = admit(false, Requirement::runtime);
  ASSERT_TRUE(offline.has_value());
  EXPECT_EQ(offline->message(), kOffline);
}

// A call let through at once goes by the facts the decision found, not by a later look.
TEST_F(RequestGateTest, ACallDecidedAtOnceGoesByTheFactsOfTheDecision) {
  EXPECT_FALSE(gate_.decidesAtOnceWith(Requirement::runtime));  // barrier closed
  openBarriers();
  EXPECT_FALSE(gate_.decidesAtOnceWith(Requirement::runtime));  // facts not at hand
  facts_.atHand = ProfileFacts::Known{.resumePending = true, .switchInProgress = false};
  // Held by value, so the change to `atHand` below does not reach it.
  const auto decided = gate_.decidesAtOnceWith(Requirement::runtime);
  ASSERT_TRUE(decided);
  EXPECT_TRUE(decided->resumePending);

  facts_.atHand = ProfileFacts::Known{};  // the file changed since: not looked at again
  const auto offline =
      errorOf([&] { gate_.ensureAcceptingRequests(false, Requirement::runtime, *decided); });
  ASSERT_TRUE(offline.has_value());
  EXPECT_EQ(offline->message(), kOffline);
  // The same decided facts no longer refuse once parked profiles are allowed.
  EXPECT_FALSE(
      errorOf([&] { gate_.ensureAcceptingRequests(true, Requirement::runtime, *decided); }));
  // Termination still wins, as in every admission.
  termination_.requested = true;
  const auto stopping =
      errorOf([&] { gate_.ensureAcceptingRequests(true, Requirement::runtime, *decided); });
  ASSERT_TRUE(stopping.has_value());
  EXPECT_EQ(stopping->message(), "The Tavrin runtime agent is shutting down.");

  // Without a registry the decision carries no fact.
  RuntimeAgentRequestGate noRegistry{termination_, readiness_, nullptr};
  // An engaged result with both facts false means "go ahead, nothing recorded"; nullopt would mean
  // that the call has to wait or read.
  const auto none = noRegistry.decidesAtOnceWith(Requirement::runtime);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->resumePending || none->switchInProgress);
}

TEST(DecodeRequest, ReturnsTheEnvelopeWithItsPayloadUnchecked) {
  // Not safe identifiers: the payload is the operation's to validate, not the decoder's.
  const auto request = decodeRequest<corvel::RuntimeHostingProfileIdentityRequest>(envelope(
      12, "8F0C2B8E-4C55-4C8F-9D7A-2E1B5F3A9C10", R"({"owner_user_id":"a b","workspace_id":""})"));
  EXPECT_EQ(request.protocolVersion, 12);
  EXPECT_EQ(request.requestId, "8F0C2B8E-4C55-4C8F-9D7A-2E1B5F3A9C10");
  EXPECT_EQ(request.payload.ownerUserId, "a b");
  EXPECT_EQ(request.payload.workspaceId, "");
  // A field missing from the payload decodes as nullopt instead of failing the request.
  EXPECT_FALSE(request.payload.verifiedDeviceId.has_value());
}

// Version 12 passes the earlier check, so the identifier alone decides each row. The row with 64
// letters and one accented letter is 66 bytes long, well under 128, so only the character can be
// the reason for its refusal.
TEST(DecodeRequest, AppliesTheRequestIdentifierRule) {
  const struct {
    std::string id;
    bool admitted;
    std::string_view why;
  } cases[] = {
      {std::string(128, 'a'), true, "128 characters"},
      {"Az09-_", true, "every kind of allowed character"},
      {"-", true, "a lone hyphen"},
      {std::string(129, 'a'), false, "129 characters"},
      {"", false, "empty"},
      {"a.b", false, "a dot"},
      {"a b", false, "a space"},
      {"a/b", false, "a slash"},
      {"caf\xC3\xA9", false, "a non-ASCII letter"},
      {std::string(64, 'a') + "\xC3\xA9", false, "a non-ASCII letter in a short identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto error =
        errorOf([&] { (void)decodeRequest<corvel::RuntimeAgentEmptyPayload>(envelope(12, c.id)); });
    ASSERT_EQ(!error.has_value(), c.admitted);
    if (!error) continue;
    EXPECT_EQ(error->code(), 1002);
    EXPECT_EQ(error->message(), kInvalidIdentifier);
    EXPECT_FALSE(error->failureReason().has_value());
    EXPECT_FALSE(error->recoverySuggestion().has_value());
  }
}

TEST(DecodeRequest, RefusesWhatIsNotAnEnvelopeOfTheRightSize) {
  const std::string_view sizeError = "Tavrin refused an invalid runtime-agent message size.";
  const std::string_view decodeError = "Tavrin received an invalid runtime-agent request.";
  Bytes oversized = envelope(12, "r");
  // JSON allows trailing spaces, so the padded envelope is still well formed and only its size,
  // 1048576 + 1 bytes, can be refused.
  oversized.resize(1048577, ' ');
  const struct {
    Bytes bytes;
    std::string_view message;
    std::string_view why;
  } cases[] = {
      {{}, sizeError, "empty"},
      {oversized, sizeError, "one byte over 1 MiB"},
      {bytesOf("not json"), decodeError, "not JSON"},
      {bytesOf(R"({"protocol_version":12,"payload":{}})"), decodeError, "no request_id"},
      {bytesOf(R"({"protocol_version":"12","request_id":"r","payload":{}})"), decodeError,
       "version as text"},
  };
  // Every row gives code 1002; the message is what tells a size refusal from a decoding one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto error =
        errorOf([&] { (void)decodeRequest<corvel::RuntimeAgentEmptyPayload>(c.bytes); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), 1002);
    EXPECT_EQ(error->message(), c.message);
  }

  // The limit is inclusive: the same padding to exactly 1024 * 1024 bytes decodes.
  Bytes exactlyOneMebibyte = envelope(12, "r");
  exactlyOneMebibyte.resize(1048576, ' ');
  EXPECT_EQ(decodeRequest<corvel::RuntimeAgentEmptyPayload>(exactlyOneMebibyte).requestId, "r");
}

// Each envelope breaks both rules, a wrong version and a dot in the identifier, so code 1001 shows
// which check ran first. Versions 11 and 13 lie on either side of 12: neither an older nor a newer
// peer is accepted.
TEST(DecodeRequest, ChecksTheProtocolVersionBeforeTheIdentifier) {
  for (const std::int64_t version : {11, 13}) {
    SCOPED_TRACE(version);
    const auto error = errorOf(
        [&] { (void)decodeRequest<corvel::RuntimeAgentEmptyPayload>(envelope(version, "a.b")); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), 1001);
    EXPECT_EQ(error->message(), "The Tavrin app and runtime agent use incompatible protocols.");
    EXPECT_EQ(error->failureReason(),
              "Expected protocol 12...12, received " + std::to_string(version) + ".");
  }
}

TEST(NormalizedError, PassesAgentErrorsOnUnchanged) {
  const DomainError agentError = corvel::RuntimeAgentErrors::semanticError(
      "route_conflict", "publish", "Another application already uses this address.",
      "The hostname is taken.", "choose_hostname", false, "Choose another hostname.");
  // Runs both overloads, the reference and the exception_ptr, against the same expectations.
  for (const DomainError& normalized :
       {normalizedError(agentError), normalizedError(std::make_exception_ptr(agentError))}) {
    EXPECT_EQ(normalized.domain(), agentError.domain());
    EXPECT_EQ(normalized.code(), 1404);
    // Compares the whole user info, so a field added, lost or reworded on the way would show.
    EXPECT_EQ(normalized.userInfo(), agentError.userInfo());
  }
}

TEST(NormalizedError, MapsEveryOtherFailureIntoTheAgentDomain) {
  const struct {
    // An exception_ptr lets one table hold unrelated types, even a plain int, which has no
    // description to pass on and so gets a fixed text.
    std::exception_ptr error;
    std::int64_t code;
    std::string_view message;
    std::string_view failureReason;
    std::string_view why;
  } cases[] = {
      {std::make_exception_ptr(corvel::RuntimePlanValidationError("identity.release_id")), 1002,
       "Tavrin rejected an invalid runtime operation request.",
       "The runtime plan contains an invalid identity.release_id.", "plan validation"},
      {std::make_exception_ptr(corvel::CorvelXPCError::nsError("The app failed.")), 1999,
       "The Tavrin runtime agent could not complete the request.", "The app failed.",
       "another domain"},
      {std::make_exception_ptr(std::runtime_error("disk full")), 1999,
       "The Tavrin runtime agent could not complete the request.", "disk full",
       "a standard exception"},
      {std::make_exception_ptr(42), 1999,
       "The Tavrin runtime agent could not complete the request.", "An unknown error occurred.",
       "not an exception class"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const DomainError normalized = normalizedError(c.error);
    EXPECT_EQ(normalized.domain(), corvel::RuntimeAgentErrors::domain);
    EXPECT_EQ(normalized.code(), c.code);
    // The code is also carried in the user info and has to agree with code().
    EXPECT_EQ(normalized.integerValue("runtime_error_code"), c.code);
    EXPECT_EQ(normalized.message(), c.message);
    EXPECT_EQ(normalized.failureReason(), c.failureReason);
    EXPECT_FALSE(normalized.recoverySuggestion().has_value());
  }
}

// Unlike the failures in the table above, these keep their own message and recovery suggestion,
// and no failure reason is added. The code still differs by case: 1004 for an identity mismatch or
// a running transition, 1999 for an unreadable registry.
TEST(NormalizedError, GivesTheRegistryErrorsTheirOwnText) {
  using Error = RuntimeHostingProfileRegistryError;
  const struct {
    Error error;
    std::int64_t code;
    std::string_view message;
    std::string_view recoverySuggestion;
  } cases[] = {
      {Error::invalidIdentity(), 1004,
       "Tavrin could not safely match this Mac to the selected workspace.",
       "Sign in to the intended workspace and retry Prepare Mac."},
      {Error::invalidRegistry(), 1999, "Tavrin could not read its protected hosting profile state.",
       "Retry Prepare Mac. If it still fails, copy the support code and contact Tavrin support."},
      {Error::transitionConflict(), 1004, "Tavrin is already completing another account transition.",
       "Wait for the current transition to finish, then retry."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const DomainError normalized = normalizedError(std::make_exception_ptr(c.error));
    EXPECT_EQ(normalized.code(), c.code);
    EXPECT_EQ(normalized.message(), c.message);
    EXPECT_FALSE(normalized.failureReason().has_value());
    EXPECT_EQ(normalized.recoverySuggestion(), c.recoverySuggestion);
  }
}

}  // namespace
}  // namespace tavrin
