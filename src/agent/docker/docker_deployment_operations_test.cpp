// The controller's operations on recorded deployments: listing, start, stop, delete, resources,
// logs, metrics, and hosting across a restart of the agent. Engine tests work on stand-in
// deployments laid out by the production builders (docker_deployment_test_support.h).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "agent/docker/docker_deployment_test_support.h"
#include "agent/docker/docker_foundation.h"
#include "agent/docker/docker_health_wait.h"
#include "agent/docker/docker_inspection_queries.h"
#include "agent/docker/docker_logs.h"
#include "shared/foundation/iso8601.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using docker_test::errorOf;
using docker_test::StandInNames;

// --- Without an engine --------------------------------------------------------------------

// A controller whose Docker client cannot run.
struct OfflineBed {
  OfflineBed() {
    DockerEngineSettings settings;
    settings.clientPath = "/nonexistent/docker";
    controller.emplace(DockerRuntimePaths::forRuntimeRoot(directory.path() / "runtime"), settings,
                       runner, allocator, docker_test::quickHooks());
  }
  // Reserving a subnet throws, so a test that unexpectedly got as far as creating a network would
  // fail loudly. The other two calls do nothing.
  class NoAllocator final : public RuntimeDockerNetworkSubnetAllocating {
   public:
    RuntimeDockerNetworkSubnetReservation reserveSubnet(
        const std::string&, RuntimeDockerNetworkSubnetPurpose) override {
      throw std::logic_error("unused");
    }
    void validateAndConfirm(const RuntimeDockerNetworkSubnetReservation&) override {}
    void releaseReservationIfNetworkAbsent(const std::string&) override {}
  };
  docker_test::TemporaryDirectory directory;
  SafeSubprocessRunner runner;
  NoAllocator allocator;
  // Declared last, so it is destroyed before the directory, runner and allocator it was built
  // with.
  std::optional<DockerRuntimeController> controller;
};

// Builds a record that says running and has a port but names no workspace and no proxies, which is
// why the controller lists it as retired. The timestamp must parse, since the result is
// dereferenced unchecked.
DockerDeploymentRecord legacyRecord(std::string providerInstance, std::string appId,
                                    const char* updatedAt) {
  DockerDeploymentRecord record;
  record.appId = std::move(appId);
  record.providerInstance = record.containerName = std::move(providerInstance);
  record.imageReference = "tavrin.local/x:1";
  record.networkName = "net";
  record.state = "running";
  record.localPort = 49152;
  record.versionId = "v1";
  record.ociDigest = "sha256:0";
  record.updatedAt = *corvel::CorvelISO8601::parse(updatedAt);
  return record;
}

// No Docker client can run here, so these records must be classed as retired from their own fields
// alone.
TEST(DockerDeploymentOperations, RecordsWithoutOwnershipListRetiredNewestFirst) {
  OfflineBed bed;
  // An empty input gives an empty list and leaves history unset.
  EXPECT_TRUE(bed.controller->deploymentSummaries({}).items.empty());
  EXPECT_FALSE(bed.controller->deploymentSummaries({}).history);
  const auto list =
      bed.controller->deploymentSummaries({legacyRecord("a", "app", "2026-01-01T00:00:00Z"),
                                           legacyRecord("b", "app", "2026-03-01T00:00:00Z"),
                                           legacyRecord("c", "app", "2026-01-01T00:00:00Z")});
  std::vector<std::string> order;
  for (const auto& item : list.items) {
    order.push_back(item.providerInstance);
    EXPECT_EQ(item.state, "retired");
    EXPECT_EQ(item.localURL, "http://127.0.0.1:49152/");  // a retired record keeps its port
  }
  // b is two months newer and comes first; a and c share a timestamp and keep their input order.
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));
}

// Selection works on the stored records, so the three are persisted first. Their dates differ by a
// day each, which makes the expected order unambiguous.
TEST(DockerDeploymentOperations, DeletionListSelectsByApplicationAndExpectedInstances) {
  OfflineBed bed;
  auto& controller = *bed.controller;
  auto own = legacyRecord("own", "app-1", "2026-01-01T00:00:00Z");
  auto other = legacyRecord("other", "app-2", "2026-01-02T00:00:00Z");
  auto byRuntimeId = legacyRecord("renamed", "app-3", "2026-01-03T00:00:00Z");
  // The record's appId stays app-3; only the runtime application id ties it to app-1, and that has
  // to be enough to select it.
  byRuntimeId.runtimeApplicationId = "app-1";
  for (const auto* record : {&own, &other, &byRuntimeId}) controller.persist(*record);

  // Folds each item into "instance:state" so that one comparison covers both. It also checks that
  // no URL is given, although every record has port 49152; the plain listing does show it for
  // retired records.
  const auto ids = [](const corvel::RuntimeDeploymentList& list) {
    std::vector<std::string> out;
    for (const auto& item : list.items) {
      out.push_back(item.providerInstance + ":" + item.state);
      EXPECT_FALSE(item.localURL);
    }
    return out;
  };
  EXPECT_EQ(ids(controller.applicationDeletionDeployments("app-1", {})),
            (std::vector<std::string>{"renamed:retired", "own:retired"}));
  // An expected instance is added even though it belongs to app-2, and it is sorted by date with
  // the rest: 3, 2, then 1 January.
  EXPECT_EQ(ids(controller.applicationDeletionDeployments("app-1", {"other"})),
            (std::vector<std::string>{"renamed:retired", "other:retired", "own:retired"}));
  // Empty, overlong and containing a line break: each is tried first as the application id and
  // then as an expected instance, and both must give the same refusal.
  for (const std::string& bad : {std::string(), std::string(257, 'a'), std::string("a\nb")}) {
    EXPECT_EQ(errorOf([&] { (void)controller.applicationDeletionDeployments(bad, {}); }),
              "1002 Tavrin refused an invalid application-deletion identity.");
    EXPECT_EQ(errorOf([&] { (void)controller.applicationDeletionDeployments("app-1", {bad}); }),
              "1002 Tavrin refused an invalid application-deletion identity.");
  }
}

// Relies on updateResources checking the limits before it looks up the record; that order lets the
// test tell accepted from refused values without any deployment.
TEST(DockerDeploymentOperations, ResourceLimitsAreCheckedBeforeTheRecord) {
  OfflineBed bed;
  // The two accepted rows sit exactly on the lower and upper limits. The others step just outside
  // one limit while the second value stays valid, so each refusal has a single cause.
  const struct {
    std::int64_t memoryMB;
    double cpuCores;
    bool accepted;
  } cases[] = {{128, 0.25, true},         {32768, 16, true},  {127, 1, false},
               {32769, 1, false},         {512, 0.24, false}, {512, 16.01, false},
               {512, std::nan(""), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.memoryMB) + " " + std::to_string(c.cpuCores));
    std::string error;
    // Either error type is turned into text, because an accepted value fails later in the record
    // lookup and only the wording tells the two outcomes apart.
    try {
      (void)bed.controller->updateResources(
          {.providerInstance = "no-such-deployment",
           .resources = {.memoryMB = c.memoryMB, .cpuCores = c.cpuCores, .diskGB = 1}});
    } catch (const corvel::DomainError& refused) {
      error = std::to_string(refused.code()) + " " + refused.message();
    } catch (const corvel::CorvelError& other) {
      error = other.what();
    }
    // An accepted value goes on to look for the record, which does not exist.
    if (c.accepted) {
      // Only the limits error is ruled out; how the lookup reports the missing record is left
      // open.
      EXPECT_NE(error, "1002 Tavrin refused invalid Docker resource limits.");
    } else {
      EXPECT_EQ(error, "1002 Tavrin refused invalid Docker resource limits.");
    }
  }
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Two calls append to one vector, so the test also covers numbering that carries on from one
// stream to the next.
TEST(DockerDeploymentOperations, LogOutputBecomesLines) {
  std::vector<corvel::RuntimeLogLine> lines;
  // Four lines come out of this text: the blank one is dropped and leading spaces are trimmed. The
  // first word is taken off as the timestamp even when it does not parse, so "plain words here"
  // becomes "words here", while "single" has no space and stays whole.
  appendLogLines(bytes("2026-02-03T04:05:06.123456789Z hello world\n\n"
                       "plain words here\nsingle\n   2026-02-03T04:05:07Z  spaced\n"),
                 "stdout", lines);
  appendLogLines(bytes("2026-02-03T04:05:08Z postgres://u:secret@db/x\n"), "stderr", lines);
  ASSERT_EQ(lines.size(), 5u);
  // Nine fractional digits are cut to milliseconds: .123456789 becomes .123.
  EXPECT_EQ(lines[0].timestamp, corvel::CorvelISO8601::parse("2026-02-03T04:05:06.123Z"));
  EXPECT_EQ(lines[0].message, "hello world");
  EXPECT_FALSE(lines[1].timestamp);
  EXPECT_EQ(lines[1].message, "words here");
  EXPECT_EQ(lines[2].message, "single");
  EXPECT_EQ(lines[3].message, "spaced");
  EXPECT_EQ(lines[4].stream, "stderr");
  // Four stdout lines hold sequences 0 to 3, so the first stderr line gets 4.
  EXPECT_EQ(lines[4].sequence, 4);
  // The password inside the URL must not survive in the message. On failure the message is printed
  // to show what was left.
  EXPECT_EQ(lines[4].message.find("secret"), std::string::npos) << lines[4].message;

  // An answer stays within its budget: the oldest lines go first, one huge line is cut.
  std::vector<corvel::RuntimeLogLine> many;
  // About 100 KB of messages against a 10 KB budget: at most ten lines of this size can fit, so
  // most have to go.
  for (int i = 0; i < 100; ++i) {
    many.push_back({.sequence = i,
                    .stream = "stdout",
                    .timestamp = {},
                    .message = std::string(1000, 'a') + std::to_string(i)});
  }
  capLogLines(many, 10 * 1024);
  ASSERT_FALSE(many.empty());
  // The newest line is kept whole, with its number 99 still at the end.
  EXPECT_EQ(many.back().message, std::string(1000, 'a') + "99");
  EXPECT_EQ(many.front().sequence, 0);
  // The size is measured on the serialized JSON answer, not on the message text, with 64 bytes of
  // tolerance.
  EXPECT_LE(corvel::Json(corvel::RuntimeLogsResult{many}).dump().size(), 10u * 1024 + 64);
  // With a single line there is nothing older to drop, so only cutting the message can meet the
  // budget.
  std::vector<corvel::RuntimeLogLine> huge = {
      {.sequence = 0, .stream = "stderr", .timestamp = {}, .message = std::string(50000, 'z')}};
  capLogLines(huge, 10 * 1024);
  EXPECT_LE(corvel::Json(corvel::RuntimeLogsResult{huge}).dump().size(), 10u * 1024 + 64);
}

// --- Against the engine ------------------------------------------------------------------

class DeploymentOperationsTest : public docker_test::DockerEngineTest {
 protected:
  // The base class may skip the test when it sets up the engine. Returning then leaves bed_ empty,
  // and the test body does not run.
  void SetUp() override {
    DockerEngineTest::SetUp();
    if (IsSkipped()) return;
    bed_.emplace(engine());
  }

  // Goes through the bed on every call, so a test holds no controller reference across a restart
  // of the bed.
  DockerRuntimeController& controller() { return bed_->controller(); }

  // By default each call takes fresh names and so makes a separate deployment. Passing names built
  // from one application id gives several releases of the same application.
  DockerDeploymentRecord deploy(const StandInNames& names = StandInNames::fresh()) {
    return docker_test::deployStandIn(engine(), *bed_, names);
  }

  // Listing is not a pure read: it covers all stored records, and a running deployment that has
  // drifted is stopped and quarantined on the way. A missing item fails the test but returns an
  // empty summary, so the remaining checks still run.
  corvel::RuntimeDeploymentSummary listed(const std::string& providerInstance) {
    for (auto& item : controller().deploymentSummaries(controller().loadAllRecords()).items) {
      if (item.providerInstance == providerInstance) return item;
    }
    ADD_FAILURE() << providerInstance << " is not listed";
    return {};
  }

  // Reads what the agent has stored, which can differ from what Docker reports through stateOf.
  DockerDeploymentRecord stored(const std::string& providerInstance) {
    return controller().ownedRecord(providerInstance);
  }

  // Asks Docker directly, so a check on it does not depend on the agent's records.
  std::string stateOf(const std::string& container) { return containerState(docker(), container); }

  // Both proxy names are dereferenced unchecked, so this takes only records made by deploy(), not
  // those of legacyRecord.
  std::vector<std::string> containersOf(const DockerDeploymentRecord& record) {
    return {record.containerName, *record.egressProxyContainerName,
            *record.ingressProxyContainerName};
  }

  void waitHealthy(const std::string& container) {
    controller().waitForHealthyContainer(container);
  }

  // Empty until SetUp, because building it needs the engine.
  std::optional<docker_test::ControllerTestBed> bed_;
};

// One deployment goes through all the states in turn. The drift comes last because the quarantine
// stops its containers.
TEST_F(DeploymentOperationsTest, ListingFollowsDockerAndQuarantinesDrift) {
  const auto record = deploy();
  auto item = listed(record.providerInstance);
  EXPECT_EQ(item.state, "running");
  EXPECT_EQ(item.localURL, "http://127.0.0.1:" + std::to_string(*record.localPort) + "/");

  // The application runs while its egress proxy does not: not serving.
  engine().run({"stop", *record.egressProxyContainerName});
  // The record still says running; the answer changes because the listing looks at the proxies as
  // well as the application.
  item = listed(record.providerInstance);
  EXPECT_EQ(item.state, "stopped");
  EXPECT_FALSE(item.localURL);
  engine().run({"start", *record.egressProxyContainerName});
  // The proxy has to be healthy again before the next listing can be expected to say running.
  waitHealthy(*record.egressProxyContainerName);
  EXPECT_EQ(listed(record.providerInstance).state, "running");

  // Objects that are not provably the record's list it retired, without a port.
  auto foreign = record;
  // Changing the workspace on a copy is enough to break the ownership proof. The copy is passed in
  // directly and never persisted, so the real record stays as it was.
  foreign.workspaceId = "ws-other";
  const auto list = controller().deploymentSummaries({foreign});
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(list.items[0].state, "retired");
  // The copy still has its port, yet no URL is given, in contrast to the offline records that
  // carry no ownership at all.
  EXPECT_FALSE(list.items[0].localURL);

  // A running deployment that left its profile is stopped and stored quarantined.
  engine().run({"update", "--cpus", "0.5", record.containerName});
  // This listing is what detects the changed CPU limit and carries out the quarantine, so it must
  // run before the container and record checks below.
  item = listed(record.providerInstance);
  EXPECT_EQ(item.state, "quarantined");
  EXPECT_FALSE(item.localURL);
  // All three containers must be down, not just the application whose limit was changed.
  for (const auto& name : containersOf(record)) EXPECT_EQ(stateOf(name), "exited") << name;
  EXPECT_EQ(stored(record.providerInstance).state, "quarantined");
}

// The steps build on each other: the stopped deployment is started, the running one is resized,
// and the resized one is made to drift.
TEST_F(DeploymentOperationsTest, StopStartAndResources) {
  const auto record = deploy();
  const auto stop = controller().stopDeployment({.providerInstance = record.providerInstance});
  EXPECT_EQ(stop.providerInstance, record.providerInstance);
  EXPECT_TRUE(stop.stopped);
  for (const auto& name : containersOf(record)) EXPECT_EQ(stateOf(name), "exited") << name;
  EXPECT_EQ(stored(record.providerInstance).state, "stopped");
  auto hosting = controller().hostingState();
  EXPECT_FALSE(hosting.desiredEnabled);  // it was the last running deployment
  EXPECT_FALSE(hosting.active);
  EXPECT_EQ(hosting.lastStopReason, "deployment_stopped");

  const auto started = controller().startDeployment({.providerInstance = record.providerInstance});
  EXPECT_EQ(started.deployment.state, "running");
  EXPECT_EQ(started.deployment.localURL,
            "http://127.0.0.1:" + std::to_string(*record.localPort) + "/");
  // A real request to the port shows that the deployment answers again, which the returned state
  // alone would not prove.
  EXPECT_EQ(probeLoopbackHttpStatus(*record.localPort, 2s), 200);
  // The local variable is a copy taken after the stop, so the state has to be read again.
  hosting = controller().hostingState();
  EXPECT_TRUE(hosting.desiredEnabled);
  EXPECT_TRUE(hosting.active);

  const auto updated =
      controller().updateResources({.providerInstance = record.providerInstance,
                                    .resources = {.memoryMB = 256, .cpuCores = 1.5, .diskGB = 4}});
  // The disk size is kept in the record only; the Docker update has no option for it.
  EXPECT_EQ(updated.deployment.resources,
            (corvel::AppResources{.memoryMB = 256, .cpuCores = 1.5, .diskGB = 4}));
  // 1.5 CPUs are 1500000000 NanoCpus, and 256 MB is 256 * 1024 * 1024 = 268435456 bytes for both
  // memory and swap. The process limit of 256 is set again by the same command.
  EXPECT_EQ(engine().run({"inspect", "--format",
                          "{{.HostConfig.NanoCpus}} {{.HostConfig.Memory}} "
                          "{{.HostConfig.MemorySwap}} {{.HostConfig.PidsLimit}}",
                          record.containerName}),
            "1500000000 268435456 268435456 256");
  EXPECT_EQ(stored(record.providerInstance).resources.cpuCores, 1.5);

  // A record without its port cannot be checked, so nothing is changed.
  auto portless = stored(record.providerInstance);
  portless.localPort.reset();
  controller().persist(portless);
  // The request asks for 512 MB, so a wrongly applied update would show up in the memory read back
  // next.
  EXPECT_EQ(errorOf([&] {
              (void)controller().updateResources(
                  {.providerInstance = record.providerInstance, .resources = {512, 1, 1}});
            }),
            "1404 The runtime candidate no longer matches its recorded security profile.");
  EXPECT_EQ(engine().run({"inspect", "--format", "{{.HostConfig.Memory}}", record.containerName}),
            "268435456");

  // A start of a deployment that left its profile starts nothing and stores it quarantined.
  (void)controller().stopDeployment({.providerInstance = record.providerInstance});
  // Changed through the engine, so the record still expects the limit of 256 and the next start
  // finds a mismatch.
  engine().run({"update", "--pids-limit", "100", record.containerName});
  EXPECT_EQ(errorOf([&] {
              (void)controller().startDeployment({.providerInstance = record.providerInstance});
            }),
            "1803 Docker did not preserve Tavrin's required container security profile.");
  for (const auto& name : containersOf(record)) EXPECT_EQ(stateOf(name), "exited") << name;
  // The refusal is stored as well as thrown, so the stopped state from before the start is
  // replaced.
  EXPECT_EQ(stored(record.providerInstance).state, "quarantined");
}

// The blocks run in a fixed order: refusals while the slot is held, a stop that waits for it, and
// then the delete of the stopped deployment.
TEST_F(DeploymentOperationsTest, OnlyStopAndStartWaitForTheSlotAndDeleteRemovesEverything) {
  const auto record = deploy();
  {
    // Another operation holds the application: delete and update fail at once, a stop waits
    // up to its limit.
    const auto held = controller().acquireApplicationOperation(record.appId);
    const std::string busy =
        "1004 Another runtime operation is already active for this application.";
    EXPECT_EQ(errorOf([&] {
                (void)controller().deleteDeployment({.providerInstance = record.providerInstance});
              }),
              busy);
    EXPECT_EQ(errorOf([&] {
                (void)controller().updateResources(
                    {.providerInstance = record.providerInstance, .resources = {256, 1, 1}});
              }),
              busy);
    // The limit is cut to 300 ms so the test does not sit through the usual wait.
    auto hooks = docker_test::quickHooks();
    hooks.waits.applicationSlotLimit = 300ms;
    docker_test::ControllerTestBed impatient(engine(), hooks);
    // Active operations are kept per controller, so the slot held above means nothing to this
    // second one and has to be taken here again.
    const auto impatientHeld = impatient.controller().acquireApplicationOperation(record.appId);
    // The wait has its own message, different from the one for an operation that fails at once,
    // though both use code 1004.
    EXPECT_EQ(errorOf([&] {
                (void)impatient.controller().stopDeployment(
                    {.providerInstance = record.providerInstance});
              }),
              "1004 Tavrin is already restoring this application.");
  }
  {
    // Released while the stop waits, the stop goes ahead.
    auto held = controller().tryAcquireApplicationOperation(record.appId);
    ASSERT_TRUE(held);
    // The async policy gives the stop its own thread. A deferred call would run only at get(),
    // after the slot was already free.
    auto stop = std::async(std::launch::async, [&] {
      return controller().stopDeployment({.providerInstance = record.providerInstance});
    });
    held.reset();
    // get() rethrows what the stop threw, so a timeout while waiting would fail the test here.
    EXPECT_TRUE(stop.get().stopped);
  }

  // Taken after the stop and before the delete, to show below that deleting leaves the desired
  // state alone.
  const auto before = controller().hostingState();
  const auto deleted = controller().deleteDeployment({.providerInstance = record.providerInstance});
  EXPECT_EQ(deleted.deployment.state, "deleted");
  // The summary's port is cleared on deletion, so there is no URL to build.
  EXPECT_FALSE(deleted.deployment.localURL);
  for (const auto& name : containersOf(record)) EXPECT_FALSE(engine().exists("container", name));
  // Each deployment has three networks of its own, and none may be left behind.
  for (const auto& name :
       {record.networkName, *record.egressNetworkName, *record.ingressNetworkName}) {
    EXPECT_FALSE(engine().exists("network", name)) << name;
  }
  // The images go too, those of both proxies included.
  for (const auto& image : {record.imageReference, *record.egressProxyImageReference,
                            *record.ingressProxyImageReference}) {
    EXPECT_FALSE(engine().exists("image", image)) << image;
  }
  EXPECT_TRUE(controller().loadAllRecords().empty());
  EXPECT_FALSE(controller().hostingState().active);
  // Compared with the earlier value rather than a constant: delete updates only the active flag.
  EXPECT_EQ(controller().hostingState().desiredEnabled, before.desiredEnabled);
}

TEST_F(DeploymentOperationsTest, LogsFollowTheApplicationAndMetricsSampleIt) {
  const auto record = deploy();
  // Each request leaves "url:<path>" in the server's log (the health checks ask for "/").
  const auto request = [&](const std::string& path) {
    (void)docker().run(
        docker().dockerRequest({"exec", record.containerName, "wget", "-Y", "off", "-q", "-O",
                                "/dev/null", "http://127.0.0.1:8080" + path},
                               30s, DockerCommandRunner::kDefaultCaptureBytes));
  };
  // Returns a pointer into the given result, valid only while that result lives, or null when no
  // line matches. The cast gives both returns the same type. Matching the end of the message
  // ignores whatever the server writes before the path.
  const auto find = [](const corvel::RuntimeLogsResult& result, const std::string& path) {
    for (const auto& line : result.lines) {
      if (line.message.ends_with("url:" + path)) return &line;
    }
    return static_cast<const corvel::RuntimeLogLine*>(nullptr);
  };
  request("/marker-1");
  const auto provider = record.providerInstance;
  const auto first =
      controller().logs({.providerInstance = provider, .tail = 200, .since = std::nullopt});
  const auto* seen = find(first, "/marker-1");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->stream, "stderr");  // the server writes its access log there
  ASSERT_TRUE(seen->timestamp);
  // Every answer is numbered from 0 without gaps, whatever was asked for before.
  for (std::size_t index = 0; index < first.lines.size(); ++index) {
    EXPECT_EQ(first.lines[index].sequence, static_cast<std::int64_t>(index));
  }

  // Following: what came after the last line seen, and nothing before it.
  request("/marker-2");
  // Line times are cut to milliseconds, so asking from the same time could return the line again.
  // One at .123456789 is reported as .123; starting at .124 leaves it out.
  const auto next = controller().logs(
      {.providerInstance = provider, .tail = 2000, .since = *seen->timestamp + 1ms});
  EXPECT_FALSE(find(next, "/marker-1"));
  ASSERT_TRUE(find(next, "/marker-2"));
  EXPECT_GT(*find(next, "/marker-2")->timestamp, *seen->timestamp);

  // `since` ahead of the agent's clock by the given seconds; the ownership proof runs first and
  // may take a while on a busy engine, so the refused one is well past the 5 s allowance.
  const struct {
    std::int64_t tail;
    // Unset sends no start time at all; otherwise it is the number of seconds added to the current
    // time.
    std::optional<int> ahead;
    std::string expected;
  } cases[] = {
      {0, std::nullopt, "1002 Invalid log tail size."},
      {2001, std::nullopt, "1002 Invalid log tail size."},
      {1, std::nullopt, "none"},
      {2000, 4, "none"},
      {10, 30, "1002 The log start time cannot be in the future."},
  };
  // The tail may be 1 to 2000, both included. A start 4 s ahead falls within the allowance, while
  // 30 s does not; "none" stands for no error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    EXPECT_EQ(
        errorOf([&] {
          std::optional<corvel::Timestamp> since;
          // Worked out inside the call, so little time passes between reading the clock and
          // sending the request.
          if (c.ahead) since = std::chrono::system_clock::now() + std::chrono::seconds(*c.ahead);
          (void)controller().logs({.providerInstance = provider, .tail = c.tail, .since = since});
        }),
        c.expected);
  }

  // The sample is taken while the container runs, so the optional values are expected to be
  // present.
  const auto metrics = controller().metrics({.providerInstance = provider});
  EXPECT_TRUE(metrics.cpuPercent);
  EXPECT_TRUE(metrics.memoryPercent);
  EXPECT_EQ(metrics.memoryLimit, "128MiB");
  ASSERT_TRUE(metrics.pids);
  // At least the server process itself is counted.
  EXPECT_GE(*metrics.pids, 1);
}

// Covers three cases at once: the release to start, an older release of the same application, and
// a deployment stopped on purpose.
TEST_F(DeploymentOperationsTest, RecoveryAfterRestartStartsExactlyTheRecordedOnes) {
  // Both releases share this id, so recovery has to choose between them; the idle deployment gets
  // an application of its own.
  const auto appId = docker_test::uniqueName("app");
  const auto older = deploy(StandInNames::fresh(appId));
  const auto newer = deploy(StandInNames::fresh(appId));
  const auto idle = deploy();
  (void)controller().stopDeployment({.providerInstance = idle.providerInstance});
  // The computer restarted: every container is down, the records still say what should run.
  for (const auto* record : {&older, &newer}) {
    // Stopped through the engine and not the controller, which would have stored them as stopped
    // and left nothing to recover.
    for (const auto& name : containersOf(*record)) engine().run({"stop", name});
  }

  // The journal names the newer release as the application's active one.
  auto hooks = docker_test::quickHooks();
  hooks.authoritativeActiveReleaseIds = [&] {
    // Maps the application to the version that should serve. Both records say running, so this
    // entry decides between them.
    return RuntimeAuthoritativeActiveReleaseIds{{appId, newer.versionId}};
  };
  // The hooks are handed over with the restart, so they must be complete before it.
  bed_->restart(hooks);
  const auto state = controller().recoverHostingStateAfterAgentLaunch();
  EXPECT_TRUE(state.desiredEnabled);
  EXPECT_TRUE(state.active);
  EXPECT_FALSE(state.reconciliationRequired);
  // The returned state is also the one the controller keeps.
  EXPECT_EQ(controller().hostingState(), state);
  EXPECT_EQ(listed(newer.providerInstance).state, "running");
  EXPECT_EQ(probeLoopbackHttpStatus(*newer.localPort, 2s), 200);
  // The release that was not chosen is not merely left down: its record is set to stopped and
  // loses its port.
  EXPECT_EQ(stored(older.providerInstance).state, "stopped");
  EXPECT_FALSE(stored(older.providerInstance).localPort);
  // Its record said stopped before the restart, so recovery must leave its containers alone.
  for (const auto& name : containersOf(idle)) EXPECT_EQ(stateOf(name), "exited") << name;

  // A recovery whose only start fails (its profile drifted) leaves hosting desired, inactive
  // and unreconciled.
  for (const auto& name : containersOf(newer)) engine().run({"stop", name});
  // The limit is changed while the container is down, so the drift is first met when recovery
  // tries to start it.
  engine().run({"update", "--pids-limit", "100", newer.containerName});
  bed_->restart(hooks);
  // The failed start is reported through the returned state; the call itself does not throw.
  const auto failed = controller().recoverHostingStateAfterAgentLaunch();
  EXPECT_TRUE(failed.desiredEnabled);
  EXPECT_FALSE(failed.active);
  EXPECT_TRUE(failed.reconciliationRequired);
}

// Calls stopHosting twice, first keeping the desired state and then giving it up, with one
// container present that it may not stop.
TEST_F(DeploymentOperationsTest, FullStopAndTheServerModeState) {
  const auto record = deploy();
  // A retired deployment whose container runs: the agent cannot prove it and never stops it.
  auto retired =
      legacyRecord(docker_test::uniqueName("tavrin-retired"), "app-old", "2026-01-01T00:00:00Z");
  // Created straight from the plain image and outside the controller, so it carries nothing that
  // ties it to the stored record.
  engine().createContainer(retired.containerName, busyboxImage());
  engine().run({"start", retired.containerName});
  controller().persist(retired);

  // Keeping the desired state touches no record.
  const auto kept = controller().hostingState().desiredEnabled;
  // The error is raised only after the rest has been stopped: the owned deployment's containers
  // are checked as exited below.
  EXPECT_EQ(errorOf([&] {
              (void)controller().stopHosting(RuntimeHostingStopReason::accountSwitch,
                                             /*preserveDesiredState=*/true);
            }),
            "1701 Tavrin could not stop every owned Docker container.");
  EXPECT_EQ(controller().hostingState().desiredEnabled, kept);
  // The reason is stored even though the call threw.
  EXPECT_EQ(controller().hostingState().lastStopReason, "account_switch");
  // The containers are down but the record still says running, so the agent continues to know what
  // should run.
  EXPECT_EQ(stored(record.providerInstance).state, "running");
  for (const auto& name : containersOf(record)) EXPECT_EQ(stateOf(name), "exited") << name;

  // Caught by hand because the failure reason is checked, which errorOf does not return.
  try {
    (void)controller().stopHosting(RuntimeHostingStopReason::serverModeDisabled,
                                   /*preserveDesiredState=*/false);
    ADD_FAILURE() << "the retired deployment was stopped";
  } catch (const corvel::DomainError& error) {
    // The failure reason names the one deployment that was not stopped.
    EXPECT_EQ(error.failureReason(), retired.providerInstance);
  }
  const auto state = controller().hostingState();
  EXPECT_FALSE(state.desiredEnabled);
  // The retired container is still up, so hosting stays active although it is no longer wanted,
  // and reconciliation is required.
  EXPECT_TRUE(state.active);
  EXPECT_TRUE(state.reconciliationRequired);
  EXPECT_EQ(state.lastStopReason, "server_mode_disabled");
  EXPECT_EQ(stateOf(retired.containerName), "running");
  // Without the request to keep the desired state, the record is now set to stopped, unlike after
  // the first call.
  EXPECT_EQ(stored(record.providerInstance).state, "stopped");

  // Records that say something should run while nothing said so make hosting desired again.
  EXPECT_FALSE(controller().serverModeState().desiredEnabled);
  // Persisting the record directly bypasses the hosting state, which creates the mismatch between
  // the two that the next call has to notice.
  auto running = stored(record.providerInstance);
  running.state = "running";
  controller().persist(running);
  // The containers are still down, so the state turns desired and also asks for reconciliation.
  const auto reported = controller().serverModeState();
  EXPECT_TRUE(reported.desiredEnabled);
  EXPECT_TRUE(reported.reconciliationRequired);
}

}  // namespace
}  // namespace tavrin
