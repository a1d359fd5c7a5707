/*
 * Checks how the supervisor brings a gateway's bindings in line with the wanted ones. Two tests
 * run against a real gateway process through a control that logs each mutation. The others use a
 * registry in memory whose replies can be scripted to conflict, get lost or contradict the
 * registry's state. Most checks compare the log of calls, written as "expected>new" generation,
 * because the order and the numbers sent are what reconciliation promises. The last test covers
 * the static rules for statuses, keys and bindings without a control.
 */
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "agent/hosting/gateway_supervisor.h"
#include "agent/hosting/hosting_test_support.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

using namespace hosting_test;
using Blocker = AgentOwnedGatewayReconciliationBlocker;
using ControlCase = CorvelLinkGatewayControlError::Case;
using Lifecycle = CorvelLinkGatewayBindingLifecycle;
using Status = CorvelLinkGatewayBindingStatus;

// A root that does not exist and two null pointers suffice, because the tests reach the gateway
// only through the control they pass to reconcile.
std::unique_ptr<AgentOwnedGatewaySupervisor> makeSupervisor() {
  return std::make_unique<AgentOwnedGatewaySupervisor>(
      DockerRuntimePaths::forRuntimeRoot("/nonexistent"), nullptr, nullptr);
}

// The release depends only on the application, so two bindings for the same application differ by
// port and generation alone. The address ends in a slash because matches expects the desired one
// in canonical form.
DesiredBinding desired(std::string appId, int port, std::optional<std::uint64_t> generation = {}) {
  const std::string release = "tvr_" + appId + "-release";
  return {.appId = appId,
          .sourceReleaseId = release,
          .routingReleaseId = release,
          .activationGeneration = generation,
          .loopbackURL = "http://127.0.0.1:" + std::to_string(port) + "/",
          .capabilities = {.websocket = true, .sse = true}};
}

// Built to match desired() when given the same application, port and the release
// "tvr_<app>-release". Tests change one of these to force an activation.
Status active(std::string appId, std::string release, std::uint64_t generation, int port) {
  return {.appId = std::move(appId),
          .releaseId = std::move(release),
          .generation = generation,
          .lifecycle = Lifecycle::active,
          .loopbackURL = "http://127.0.0.1:" + std::to_string(port) + "/",
          .capabilities = {.websocket = true, .sse = true}};
}

Status inactive(std::string appId, std::uint64_t generation) {
  return {.appId = std::move(appId), .generation = generation, .lifecycle = Lifecycle::inactive};
}

// Empty when the call throws nothing. Exceptions of another type are let through and fail the
// test.
template <class Call>
std::optional<Blocker::Case> blockerOf(Call&& call) {
  try {
    call();
  } catch (const Blocker& blocker) {
    return blocker.errorCase();
  }
  return std::nullopt;
}

// --- Against the real gateway ----------------------------------------------------------------

// The control client over the gateway program, recording each mutation it passes on.
class RecordingControl final : public CorvelLinkGatewayControlling {
 public:
  explicit RecordingControl(std::shared_ptr<ManagedSubprocessControlChannel> channel)
      : client_(std::move(channel)) {}
  std::vector<Status> status(const std::optional<std::string>& appId) override {
    return client_.status(appId);
  }
  bool connectionStatus() override { return client_.connectionStatus(); }
  CorvelLinkGatewayBindingMutation activate(const CorvelLinkGatewayBindingActivation& a) override {
    // Logged before it is passed on, so a mutation the gateway refuses would show up as well.
    // Status calls are not logged here.
    log.push_back("activate " + a.appId + " " + std::to_string(a.expectedGeneration) + ">" +
                  std::to_string(a.generation));
    return client_.activate(a);
  }
  CorvelLinkGatewayBindingMutation deactivate(
      const CorvelLinkGatewayBindingDeactivation& d) override {
    log.push_back("deactivate " + d.appId + " " + std::to_string(d.expectedGeneration) + ">" +
                  std::to_string(d.generation));
    return client_.deactivate(d);
  }
  std::vector<std::string> log;

 private:
  CorvelLinkGatewayControlClient client_;
};

// Expects no earlier binding for the application, as it goes from 0 to 1. It passes through the
// recording control, so tests clear the log afterwards.
void seed(CorvelLinkGatewayControlling& control, const std::string& appId,
          const std::string& release, int port) {
  (void)control.activate({.appId = appId,
                          .releaseId = release,
                          .expectedGeneration = 0,
                          .generation = 1,
                          .loopbackURL = "http://127.0.0.1:" + std::to_string(port),
                          .capabilities = {.websocket = true, .sse = true},
                          .idempotencyKey = "seed-" + appId});
}

TEST(GatewayReconciliation, RetiresTheAgentsOtherBindingsBeforeActivatingAndVerifies) {
  auto gateway = launchLegacyGateway();
  RecordingControl control(gateway->retainedControlChannel());
  // Already has the release that desired() gives "a", so only the port, 8001 against 9001, makes
  // an activation necessary.
  seed(control, "a", "tvr_a-release", 8001);
  // Seeded before b, so the expected order of retiring, b before c, cannot come from the order of
  // the bindings.
  seed(control, "c", "tvr_c-old", 8003);
  seed(control, "b", "tvr_b-old", 8002);
  control.log.clear();

  auto supervisor = makeSupervisor();
  const auto statuses = supervisor->reconcile({desired("a", 9001)}, control);
  // Both retirements come before the activation, and each mutation goes from the seeded generation
  // 1 to 2.
  EXPECT_EQ(control.log,
            (std::vector<std::string>{"deactivate b 1>2", "deactivate c 1>2", "activate a 1>2"}));
  EXPECT_EQ(supervisor->managedAppIds(), (std::set<std::string>{"a"}));
  // The gateway's own state agrees: a serves the new address, b and c no longer serve.
  const auto gatewayNow = control.status(std::nullopt);
  EXPECT_TRUE(AgentOwnedGatewaySupervisor::matches(
      *AgentOwnedGatewaySupervisor::latestStatus("a", gatewayNow), desired("a", 9001)));
  // Not being active is all that is asked, so a binding still draining would pass too.
  for (const char* retired : {"b", "c"}) {
    EXPECT_NE(AgentOwnedGatewaySupervisor::latestStatus(retired, gatewayNow)->lifecycle,
              Lifecycle::active);
  }
  // The returned list still contains the retired b and c, but only a is counted.
  EXPECT_EQ(AgentOwnedGatewaySupervisor::gatewayStatus(true, false, statuses).bindingCount, 1);

  // The same list again changes nothing.
  control.log.clear();
  (void)supervisor->reconcile({desired("a", 9001)}, control);
  // The binding matches on the first look, so activateIfNeeded returns without sending anything.
  EXPECT_TRUE(control.log.empty());
  gateway->terminate();
}

TEST(GatewayReconciliation, LeavesForeignBindingsAloneAndRefusesToProceed) {
  auto gateway = launchLegacyGateway();
  RecordingControl control(gateway->retainedControlChannel());
  // The release lacks the "tvr_" prefix, and the application is neither wanted nor managed, so
  // nothing marks it as the agent's.
  seed(control, "other", "someone-elses-release", 8009);
  control.log.clear();

  auto supervisor = makeSupervisor();
  EXPECT_EQ(blockerOf([&] { (void)supervisor->reconcile({desired("a", 9001)}, control); }),
            Blocker::Case::bindingOwnershipConflict);
  EXPECT_TRUE(control.log.empty());  // nothing was sent
  const auto other =
      AgentOwnedGatewaySupervisor::latestStatus("other", control.status(std::nullopt));
  EXPECT_EQ(other->lifecycle, Lifecycle::active);
  // An unchanged generation shows that the binding was not retired and activated again in between.
  EXPECT_EQ(other->generation, 1u);
  gateway->terminate();
}

// --- Against a scripted registry ----------------------------------------------------------------

// A registry in memory that applies mutations like the gateway's, with failures put in front.
class ScriptedControl final : public CorvelLinkGatewayControlling {
 public:
  // With conflict and closed the registry stays as it was; with applyThenClosed it changes but the
  // reply is lost. The last two replies have a meaning only for deactivations. In the queue for
  // activations they would act like apply.
  enum class Reply { apply, conflict, closed, applyThenClosed, draining, alreadyInactiveApplied };

  // Ignores the application asked for and returns all bindings, which is enough because
  // reconciliation asks for all of them.
  std::vector<Status> status(const std::optional<std::string>&) override {
    log.push_back("status");
    // The first reading of a run still works, since no mutation has been tried by then. Only the
    // re-read after one fails.
    if (failStatusAfterMutation && mutated)
      throw CorvelLinkGatewayControlError(ControlCase::ioFailure);
    return bindings;
  }
  bool connectionStatus() override { return true; }
  CorvelLinkGatewayBindingMutation activate(const CorvelLinkGatewayBindingActivation& a) override {
    log.push_back("activate " + std::to_string(a.expectedGeneration) + ">" +
                  std::to_string(a.generation));
    lastActivation = a;
    const Reply reply = next(activateReplies);
    // Port 0 is only a filler; the address and the capabilities are overwritten with those sent.
    Status status = active(a.appId, a.releaseId, a.generation, 0);
    status.loopbackURL = a.loopbackURL;
    status.capabilities = a.capabilities;
    return finish(reply, status);
  }
  CorvelLinkGatewayBindingMutation deactivate(
      const CorvelLinkGatewayBindingDeactivation& d) override {
    log.push_back("deactivate " + std::to_string(d.expectedGeneration) + ">" +
                  std::to_string(d.generation));
    const Reply reply = next(deactivateReplies);
    Status status = inactive(d.appId, d.generation);
    // Leaves two entries for a mutation 3>4: the old one draining at 3 and an inactive one at 4.
    // There must be a binding to retire, as the lookup is dereferenced.
    if (reply == Reply::draining) {
      // The registry does retire it; the old binding drains its leases.
      Status draining = *AgentOwnedGatewaySupervisor::latestStatus(d.appId, bindings);
      draining.lifecycle = Lifecycle::draining;
      AgentOwnedGatewaySupervisor::replaceStatus(draining, bindings);
      bindings.push_back(status);
      // Changed after the copy was stored, so only the reply claims to be draining at the new
      // generation.
      draining.generation = d.generation;
      return {.replayed = false, .status = draining};
    }
    // The registry is changed before the error is thrown, so the re-read finds the binding
    // inactive.
    if (reply == Reply::alreadyInactiveApplied) {
      AgentOwnedGatewaySupervisor::replaceStatus(status, bindings);
      throw CorvelLinkGatewayControlError(ControlCase::alreadyInactive);
    }
    return finish(reply, status);
  }

  std::vector<Status> bindings;
  std::deque<Reply> activateReplies;
  std::deque<Reply> deactivateReplies;
  bool failStatusAfterMutation = false;
  // Set even when a closed channel left the registry unchanged, because it records that a mutation
  // was tried. A conflict does not set it.
  bool mutated = false;
  std::optional<CorvelLinkGatewayBindingActivation> lastActivation;
  std::vector<std::string> log;

 private:
  // An empty queue means apply, so tests list only the replies that matter to them.
  static Reply next(std::deque<Reply>& replies) {
    if (replies.empty()) return Reply::apply;
    const Reply reply = replies.front();
    replies.pop_front();
    return reply;
  }
  CorvelLinkGatewayBindingMutation finish(Reply reply, const Status& status) {
    switch (reply) {
      case Reply::conflict:
        throw CorvelLinkGatewayControlError(ControlCase::generationConflict);
      case Reply::closed:
        mutated = true;
        throw CorvelLinkGatewayControlError(ControlCase::closed);
      case Reply::applyThenClosed:
        mutated = true;
        AgentOwnedGatewaySupervisor::replaceStatus(status, bindings);
        throw CorvelLinkGatewayControlError(ControlCase::closed);
      // Takes in apply and the replies that only deactivate treats specially.
      default:
        mutated = true;
        AgentOwnedGatewaySupervisor::replaceStatus(status, bindings);
        return {.replayed = false, .status = status};
    }
  }
};

TEST(GatewayReconciliation, ChoosesTheGenerationsItSends) {
  using R = ScriptedControl::Reply;
  {
    ScriptedControl control;
    (void)makeSupervisor()->reconcile({desired("a", 1)}, control);
    // One reading and one mutation are enough: the final verification uses the reply and does not
    // ask again.
    EXPECT_EQ(control.log, (std::vector<std::string>{"status", "activate 0>1"}));
  }
  {
    // A binding the agent manages at generation 7 (its "tvr_" release makes it the agent's).
    ScriptedControl control;
    // Same release but port 2 instead of 1, so the binding does not match and is activated again
    // at the next generation.
    control.bindings = {active("a", "tvr_a-release", 7, 2)};
    (void)makeSupervisor()->reconcile({desired("a", 1)}, control);
    EXPECT_EQ(control.log, (std::vector<std::string>{"status", "activate 7>8"}));
  }
  const struct {
    std::string why;
    std::uint64_t current;
    std::uint64_t required;
    Blocker::Case expected;
  } refusals[] = {
      {"required equal to the current", 5, 5, Blocker::Case::conflictingActivationGeneration},
      {"required below the current", 6, 5, Blocker::Case::staleActivationGeneration},
      {"the last generation", std::numeric_limits<std::uint64_t>::max(), 0,
       Blocker::Case::generationExhausted},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.why);
    ScriptedControl control;
    control.bindings = {active("a", "tvr_a-release", r.current, 2)};
    // A 0 in the table stands for no required generation. The last case therefore takes the path
    // that adds one to the current generation, and stops there.
    const auto binding = r.required == 0 ? desired("a", 1) : desired("a", 1, r.required);
    EXPECT_EQ(blockerOf([&] { (void)makeSupervisor()->reconcile({binding}, control); }),
              r.expected);
    // Only the reading is logged, so each refusal comes before anything is sent.
    EXPECT_EQ(control.log, std::vector<std::string>{"status"});
  }
  {
    ScriptedControl control;  // a required generation over nothing
    // The new generation has to be above the expected 0, which a required 0 is not.
    EXPECT_EQ(blockerOf([&] { (void)makeSupervisor()->reconcile({desired("a", 1, 0)}, control); }),
              Blocker::Case::conflictingActivationGeneration);
  }
  {
    ScriptedControl control;  // twice a conflict, then accepted
    control.activateReplies = {R::conflict, R::conflict};
    EXPECT_NO_THROW((void)makeSupervisor()->reconcile({desired("a", 1)}, control));
    // The conflicts leave the registry empty, so each new reading leads to the same 0>1.
    EXPECT_EQ(control.log, (std::vector<std::string>{"status", "activate 0>1", "status",
                                                     "activate 0>1", "status", "activate 0>1"}));
  }
  {
    ScriptedControl control;  // three times: the conflict is the answer
    // The first two conflicts are followed by a new reading; the third is thrown on to the caller.
    control.activateReplies = {R::conflict, R::conflict, R::conflict};
    try {
      (void)makeSupervisor()->reconcile({desired("a", 1)}, control);
      ADD_FAILURE() << "expected the conflict";
    } catch (const CorvelLinkGatewayControlError& error) {
      EXPECT_EQ(error.errorCase(), ControlCase::generationConflict);
    }
  }
}

TEST(GatewayReconciliation, ConfirmsWhatAFailedMutationLeftBehind) {
  using R = ScriptedControl::Reply;
  {
    // A lost reply of an activation that took effect: the re-read shows it.
    ScriptedControl control;
    // The registry holds a at generation 1 when the channel closes, so the re-read matches and the
    // error is dropped.
    control.activateReplies = {R::applyThenClosed};
    auto supervisor = makeSupervisor();
    EXPECT_NO_THROW((void)supervisor->reconcile({desired("a", 1)}, control));
    // An activation confirmed by the re-read counts as managed just like one confirmed by its
    // reply.
    EXPECT_EQ(supervisor->managedAppIds(), (std::set<std::string>{"a"}));
  }
  {
    // A lost channel, and the re-read fails too: nobody knows.
    ScriptedControl control;
    control.activateReplies = {R::closed};
    // Makes the re-read fail as well, which replaces the channel's error with the unknown outcome.
    control.failStatusAfterMutation = true;
    EXPECT_EQ(blockerOf([&] { (void)makeSupervisor()->reconcile({desired("a", 1)}, control); }),
              Blocker::Case::bindingMutationOutcomeUnknown);
  }
  {
    // A lost channel with nothing changed: the mutation's own error.
    ScriptedControl control;
    // The application has no binding before or after, so the two lookups are equal and the
    // original error is rethrown.
    control.activateReplies = {R::closed};
    try {
      (void)makeSupervisor()->reconcile({desired("a", 1)}, control);
      ADD_FAILURE() << "expected the channel's error";
    } catch (const CorvelLinkGatewayControlError& error) {
      EXPECT_EQ(error.errorCase(), ControlCase::closed);
    }
  }
  {
    // Draining is not inactive; the re-read shows it retired at the new generation.
    ScriptedControl control;
    control.bindings = {active("old", "tvr_old-release", 3, 2)};
    control.deactivateReplies = {R::draining};
    EXPECT_NO_THROW((void)makeSupervisor()->reconcile({desired("a", 1)}, control));
    // The reply, draining at 4, is not accepted. The second status call finds the inactive entry
    // at 4, and only then is the new binding activated.
    EXPECT_EQ(control.log,
              (std::vector<std::string>{"status", "deactivate 3>4", "status", "activate 0>1"}));
  }
  {
    // "Already inactive" with the re-read agreeing counts as done.
    ScriptedControl control;
    control.bindings = {active("old", "tvr_old-release", 3, 2)};
    // The registry is inactive at generation 4 when the error arrives, so the status read after it
    // settles the matter.
    control.deactivateReplies = {R::alreadyInactiveApplied};
    EXPECT_NO_THROW((void)makeSupervisor()->reconcile({desired("a", 1)}, control));
  }
  {
    // A deactivation answered by three conflicts takes the re-read path on the third.
    ScriptedControl control;
    control.bindings = {active("old", "tvr_old-release", 3, 2)};
    // The third conflict no longer starts a new attempt. The re-read finds the binding still
    // active at 3, the same as before, so the conflict itself is rethrown.
    control.deactivateReplies = {R::conflict, R::conflict, R::conflict};
    try {
      (void)makeSupervisor()->reconcile({desired("a", 1)}, control);
      ADD_FAILURE() << "expected the conflict";
    } catch (const CorvelLinkGatewayControlError& error) {
      EXPECT_EQ(error.errorCase(), ControlCase::generationConflict);
    }
    // The fourth status is that last re-read. No activation follows, because a failed retirement
    // ends the run before any binding is activated.
    EXPECT_EQ(control.log,
              (std::vector<std::string>{"status", "deactivate 3>4", "status", "deactivate 3>4",
                                        "status", "deactivate 3>4", "status"}));
  }
}

TEST(GatewayReconciliation, RulesOfStatusesKeysAndBindings) {
  // The latest status: highest generation, then active before inactive before draining.
  Status draining = active("a", "tvr_a", 4, 1);
  draining.lifecycle = Lifecycle::draining;
  // The active entry has the lower generation and must lose in spite of its lifecycle. The tie at
  // 4 is then decided between draining and inactive.
  const std::vector<Status> statuses = {draining, inactive("a", 4), active("a", "tvr_a", 3, 1)};
  EXPECT_EQ(AgentOwnedGatewaySupervisor::latestStatus("a", statuses)->lifecycle,
            Lifecycle::inactive);
  EXPECT_EQ(AgentOwnedGatewaySupervisor::latestStatus("z", statuses), std::nullopt);

  // The key: "tvr_activate_" and the SHA-256 of the NUL-joined fields.
  const std::string fields = std::string(
      "activate\0a\0r.c\0"
      "0\0"
      "1",
      18);
  // The length of 18 is given because the text contains NULs: 8 + 1 + 3 + 1 + 1 characters and 4
  // separators. The literal is split so that a digit after "\0" is not read as part of the escape.
  EXPECT_EQ(AgentOwnedGatewaySupervisor::idempotencyKey("activate", "a", "r.c", 0, 1),
            "tvr_activate_" + corvel::hexLower(corvel::sha256(fields)));
  // Only the new generation differs, and that alone must change the key.
  EXPECT_NE(AgentOwnedGatewaySupervisor::idempotencyKey("activate", "a", "r.c", 0, 2),
            AgentOwnedGatewaySupervisor::idempotencyKey("activate", "a", "r.c", 0, 1));
  // "tvr_activate_" has 13 characters and a SHA-256 in hex has 64, which makes 77.
  EXPECT_EQ(AgentOwnedGatewaySupervisor::idempotencyKey("activate", "a", "r.c", 0, 1).size(), 77u);

  // A legacy binding gets a release named after its application and address.
  const auto legacy = AgentOwnedGatewaySupervisor::desiredBinding(
      {.appId = "app", .loopbackURL = "http://127.0.0.1:8080"});
  // The binding was given without the final slash. The expected release is computed with it, so
  // the digest must be taken after the address was made canonical.
  const std::string url = "http://127.0.0.1:8080/";
  EXPECT_EQ(legacy.loopbackURL, url);
  EXPECT_EQ(legacy.sourceReleaseId,
            "tvr_" + corvel::hexLower(corvel::sha256(std::string("app") + '\0' + url)));
  EXPECT_EQ(legacy.routingReleaseId, legacy.sourceReleaseId);
  EXPECT_EQ(legacy.capabilities,
            (CorvelLinkGatewayBindingCapabilities{.websocket = true, .sse = true}));
  const auto capsule = AgentOwnedGatewaySupervisor::desiredBinding(
      {.appId = "app",
       .loopbackURL = "http://127.0.0.1:8080/",
       .releaseId = "release",
       .capsuleId = "capsule",
       .activationGeneration = 3,
       .capabilities = corvel::RuntimeGatewayBindingCapabilities{.websocket = false, .sse = true}});
  // With both names given no digest is used: the release becomes the source and the capsule
  // becomes the route.
  EXPECT_EQ(capsule.sourceReleaseId, "release");
  EXPECT_EQ(capsule.routingReleaseId, "capsule");
  EXPECT_EQ(capsule.activationGeneration, 3u);
}

}  // namespace
}  // namespace tavrin
