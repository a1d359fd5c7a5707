/*
 * Pins what the start gates let through, which error they refuse with, and how the container steps
 * act on real containers. The table tests begin with a record and a grant that agree, change a
 * detail, and compare the error; the SQLite tables also count authorizer calls, which shows
 * whether the decision fell before or after the hook was asked. They run on a controller whose
 * Docker client cannot start. The last two tests use a real engine and check the resulting
 * container state.
 */
#include "agent/docker/docker_start_gates.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/docker/docker_deployment_test_support.h"
#include "agent/docker/docker_foundation.h"
#include "agent/docker/docker_inspection_queries.h"

namespace tavrin {
namespace {

using docker_test::errorOf;
using docker_test::TemporaryDirectory;

// Compared as a whole, code and message, with what errorOf returns; a call that throws nothing
// yields "none" instead.
constexpr const char* kActivationRequired =
    "1313 The datastore requires an activation-time writer transition before this candidate can "
    "run.";

TEST(DockerStartGates, EffectiveInternalPort) {
  DockerImageInspection oneTcp;
  // Only 8000 survives: 53/udp has the wrong suffix and "abc" is not a number.
  oneTcp.config.exposedPorts = {{"8000/tcp", {}}, {"53/udp", {}}, {"abc/tcp", {}}};
  DockerImageInspection twoTcp;
  // 70000 is out of range and drops out, but 8000 and 9000 remain, so no single port can be
  // chosen.
  twoTcp.config.exposedPorts = {{"8000/tcp", {}}, {"9000/tcp", {}}, {"70000/tcp", {}}};
  const DockerImageInspection none;
  using C = DockerBuildCompatibility;
  const struct {
    std::int64_t requested;
    // A reference, so the three images above must outlive the table.
    const DockerImageInspection& image;
    C compatibility;
    std::string expected;  // the port, or the error
  } cases[] = {
      {3000, none, C::managed, "3000"},
      {8080, oneTcp, C::managed, "1002 Managed JavaScript applications use internal port 3000."},
      {3000, oneTcp, C::custom, "8000"},
      {3000, twoTcp, C::custom, "3000"},
      {3000, none, C::custom, "3000"},
      {8080, oneTcp, C::custom, "8080"},
      {0, oneTcp, C::custom, "1002 Choose an app port between 1 and 65535."},
      {65536, none, C::custom, "1002 Choose an app port between 1 and 65535."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    std::string got;
    const std::string error = errorOf([&] {
      // Runs only to the end when nothing is thrown; otherwise got stays empty and the error text
      // is compared instead.
      got = std::to_string(effectiveInternalPort(c.requested, c.image, c.compatibility));
    });
    EXPECT_EQ(error == "none" ? got : error, c.expected);
  }
}

TEST(DockerStartGates, ObjectComponent) {
  EXPECT_EQ(objectComponent("My_App.v2!"), "myappv2");
  // Nothing but separators leaves an empty component, which takes the same fallback as an empty
  // input.
  EXPECT_EQ(objectComponent("___---"), "app");
  EXPECT_EQ(objectComponent(""), "app");
  EXPECT_EQ(objectComponent(std::string(40, 'b')), std::string(24, 'b'));
  // The accented letter stays non-ASCII after lower-casing, so it vanishes while the plain letters
  // and digits around it stay.
  EXPECT_EQ(objectComponent("ÄBC-123"), "bc123");
}

// A controller whose Docker client cannot run: the gates that pass or refuse before touching a
// container prove it by never needing one.
struct GateBed {
  explicit GateBed(DockerRuntimeHooks hooks) {
    DockerEngineSettings settings;
    settings.clientPath = "/nonexistent/docker";
    // Constructed in the body because the settings must be filled first, which is why the member
    // is an optional.
    controller.emplace(DockerRuntimePaths::forRuntimeRoot(directory.path() / "runtime"), settings,
                       runner, allocator, std::move(hooks));
  }
  class NoAllocator final : public RuntimeDockerNetworkSubnetAllocating {
   public:
    RuntimeDockerNetworkSubnetReservation reserveSubnet(
        const std::string&, RuntimeDockerNetworkSubnetPurpose) override {
      // A gate that tried to reserve a subnet would fail the test with this foreign error rather
      // than pass unnoticed.
      throw std::logic_error("unused");
    }
    void validateAndConfirm(const RuntimeDockerNetworkSubnetReservation&) override {}
    void releaseReservationIfNetworkAbsent(const std::string&) override {}
  };
  TemporaryDirectory directory;
  SafeSubprocessRunner runner;
  NoAllocator allocator;
  // Declared last, so it is destroyed first, while the runner and allocator handed to it still
  // exist.
  std::optional<DockerRuntimeController> controller;
};

// A writable attachment that can pass the single-datastore gate as it stands. The database-aware
// test replaces both volume ids, since that gate wants them equal to the mount's volume.
RuntimePlanDatastoreAttachment sqliteAttachment() {
  RuntimePlanDatastoreAttachment attachment;
  attachment.kind = corvel::RuntimeDataKindV1::sqlite;
  attachment.providerId = "vol-1";
  attachment.volumeName = "vol-1";
  attachment.mountPath = "/data";
  attachment.access = RuntimePlanDatastoreAttachmentAccess::readWrite;
  attachment.supplementalGroupId = 20000;
  return attachment;
}

// The valid starting point for the tables. Lease generation 7 and plan generation 3 differ, so a
// gate reading the wrong one of the two fields would no longer match its grant.
DockerDeploymentRecord writerRecord() {
  DockerDeploymentRecord record;
  record.appId = "app-1";
  record.providerInstance = "pi-1";
  record.containerName = "pi-1";
  record.providerInstanceId = "pi-1";
  record.runtimeInstanceId = "ri-1";
  record.runtimeApplicationId = "app-1";
  record.datastoreId = "ds-1";
  record.runtimePlanDatastoreAttachment = sqliteAttachment();
  record.runtimePlanWriterLeaseGeneration = 7;
  record.runtimePlanWriterLeaseToken = "lease-7";
  record.runtimePlanGeneration = 3;
  return record;
}

// Ids and lease are fixed values; only the attachment is copied from the record. A change to the
// record's ids therefore does not carry over into the grant.
RuntimePlanSQLiteWriterAuthorization grantFor(const DockerDeploymentRecord& record) {
  return {.datastoreId = "ds-1",
          .runtimeInstanceId = "ri-1",
          .providerInstanceId = "pi-1",
          .generation = 7,
          .leaseToken = "lease-7",
          .attachment = *record.runtimePlanDatastoreAttachment};
}

TEST(DockerStartGates, SingleDatastoreWriterNeedsItsCurrentLease) {
  using Change =
      std::function<void(DockerDeploymentRecord&, RuntimePlanSQLiteWriterAuthorization&)>;
  const struct {
    const char* name;
    Change change;
    bool installAuthorizer;
    bool passes;
    // Zero with a refusal means the record alone was enough to refuse; zero with a pass means no
    // lease was needed. One means the grant itself was judged.
    int calls;
  } cases[] = {
      {"matching lease", [](auto&, auto&) {}, true, true, 1},
      {"no datastore", [](auto& r, auto&) { r.runtimePlanDatastoreAttachment.reset(); }, false,
       true, 0},
      {"read-only writer",
       [](auto& r, auto&) {
         // Passes with no authorizer installed, which shows that read-only access leaves the gate
         // before the hook is looked up.
         r.runtimePlanDatastoreAttachment->access = RuntimePlanDatastoreAttachmentAccess::readOnly;
       },
       false, true, 0},
      {"no datastore id", [](auto& r, auto&) { r.datastoreId.reset(); }, true, false, 0},
      {"other provider instance", [](auto& r, auto&) { r.providerInstanceId = "pi-2"; }, true,
       false, 0},
      {"generation 0", [](auto& r, auto&) { r.runtimePlanWriterLeaseGeneration = 0; }, true, false,
       0},
      {"empty token", [](auto& r, auto&) { r.runtimePlanWriterLeaseToken = ""; }, true, false, 0},
      {"no authorizer", [](auto&, auto&) {}, false, false, 0},
      {"other pgpass path", [](auto&, auto& a) { a.attachment.pgpassFilePath = "/run/x/.pgpass"; },
       true, false, 1},
      {"older generation", [](auto&, auto& a) { a.generation = 6; }, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = writerRecord();
    // Built from a fresh record, so the case's change to one side cannot silently alter the other.
    auto grant = grantFor(writerRecord());
    c.change(record, grant);
    int calls = 0;
    DockerRuntimeHooks hooks;
    if (c.installAuthorizer) {
      hooks.runtimePlanSQLiteWriterStartAuthorizer = [&](const std::string& datastore,
                                                         const std::string& runtime,
                                                         const std::string& provider) {
        ++calls;
        // Pins the argument order, which the compiler cannot check because all three are strings.
        EXPECT_EQ(datastore + "/" + runtime + "/" + provider, "ds-1/ri-1/pi-1");
        // Captured by reference, so the hook returns the grant as the case changed it.
        return grant;
      };
    }
    GateBed bed(std::move(hooks));
    EXPECT_EQ(errorOf([&] { bed.controller->authorizeRuntimePlanSQLiteWriterStart(record); }),
              c.passes ? "none" : kActivationRequired);
    EXPECT_EQ(calls, c.calls);
  }

  // Whatever the datastore side throws, the start is refused with the one activation error.
  DockerRuntimeHooks throwing;
  throwing.runtimePlanSQLiteWriterStartAuthorizer =
      [](const std::string&, const std::string&,
         const std::string&) -> RuntimePlanSQLiteWriterAuthorization {
    // A plain standard exception, not one of the agent's own errors, so the gate's broad handler
    // is what gets exercised.
    throw std::runtime_error("lease store unavailable");
  };
  GateBed bed(std::move(throwing));
  EXPECT_EQ(errorOf([&] { bed.controller->authorizeRuntimePlanSQLiteWriterStart(writerRecord()); }),
            kActivationRequired);
}

// Derives the ids from the attachment: "att-a" gives "db-att-a" and "vol-att-a". The path comes
// from the same function the gate compares with, so an unchanged mount passes that check.
RuntimeDatabaseSQLiteMountV2 writerMount(const std::string& attachmentId) {
  return {.databaseId = "db-" + attachmentId,
          .attachmentId = attachmentId,
          .volumeName = "vol-" + attachmentId,
          .sqlitePath = runtimeDatabaseSQLiteMountPath(attachmentId),
          .readOnly = false};
}

// Matches the grant of the database-aware test: generation 3, "lease-3", "ri-1" and "pi-1". The
// previous fields stay unset, so this handoff serves an activation but not a restoration.
RuntimeDatabaseSQLiteWriterHandoffV2 handoffFor(const RuntimeDatabaseSQLiteMountV2& mount) {
  RuntimeDatabaseSQLiteWriterHandoffV2 handoff;
  handoff.databaseId = mount.databaseId;
  handoff.attachmentId = mount.attachmentId;
  handoff.runtimeGeneration = 3;
  handoff.volumeName = mount.volumeName;
  handoff.sqlitePath = mount.sqlitePath;
  handoff.leaseToken = "lease-3";
  handoff.candidateRuntimeInstanceId = "ri-1";
  handoff.candidateProviderInstanceId = "pi-1";
  return handoff;
}

TEST(DockerStartGates, DatabaseAwareWritersNeedTheirHandoffs) {
  using Change = std::function<void(DockerDeploymentRecord&, SQLiteWriterHandoffExpectation&,
                                    RuntimePlanDatastoreAttachment&)>;
  // Copies the first mount as it is at the time of the call. Cases that alter a mount do so
  // afterwards, which leaves the handoff with the original values.
  const auto withHandoff = [](auto& r, auto& e, auto&) {
    e.handoffs = std::vector{handoffFor(r.runtimePlanSQLiteMountsV2->front())};
  };
  const struct {
    const char* name;
    Change change;
    bool passes;
    int calls;
  } cases[] = {
      {"plain start of a writer", [](auto&, auto&, auto&) {}, false, 0},
      {"planned handoff", withHandoff, true, 1},
      {"read-only mounts only",
       [](auto& r, auto&, auto&) { r.runtimePlanSQLiteMountsV2->front().readOnly = true; }, true,
       0},
      {"two writers of one attachment",
       [&](auto& r, auto& e, auto& a) {
         withHandoff(r, e, a);
         // As sets, the attachments still match the single handoff; only the separate duplicate
         // check can refuse this.
         r.runtimePlanSQLiteMountsV2->push_back(r.runtimePlanSQLiteMountsV2->front());
       },
       false, 0},
      {"extra handoff accepted",
       [&](auto& r, auto& e, auto& a) {
         withHandoff(r, e, a);
         // No mount uses "att-z", so it is never asked for and the call count stays at one.
         e.handoffs->push_back(handoffFor(writerMount("att-z")));
       },
       true, 1},
      {"extra handoff with the exact set",
       [&](auto& r, auto& e, auto& a) {
         withHandoff(r, e, a);
         e.handoffs->push_back(handoffFor(writerMount("att-z")));
         // The same surplus handoff now makes the sets unequal, and the refusal comes before any
         // authorizer call.
         e.requiresExactHandoffSet = true;
       },
       false, 0},
      {"restoring without the previous generation",
       [&](auto& r, auto& e, auto& a) {
         withHandoff(r, e, a);
         // The candidate fields still match, but a restoration does not read them, and the
         // previous ones are absent. The authorizer has been asked by then, hence one call.
         e.restoringPreviousWriter = true;
       },
       false, 1},
      {"restoring the previous writer",
       [&](auto& r, auto& e, auto& a) {
         withHandoff(r, e, a);
         e.restoringPreviousWriter = true;
         auto& handoff = e.handoffs->front();
         // The same lease values as the candidate fields, now where a restoration looks for them.
         handoff.previousGeneration = 3;
         handoff.previousLeaseToken = "lease-3";
         handoff.previousRuntimeInstanceId = "ri-1";
         handoff.previousProviderInstanceId = "pi-1";
       },
       true, 1},
      {"group 20001",
       [&](auto& r, auto& e, auto& a) {
         withHandoff(r, e, a);
         // One above the required group, so the grant is refused although everything else matches.
         a.supplementalGroupId = 20001;
       },
       false, 1},
      {"attachment on a network",
       [&](auto& r, auto& e, auto& a) {
         withHandoff(r, e, a);
         // A SQLite grant must not name a network, even when its volume, access and group are
         // right.
         a.networkName = "db-net";
       },
       false, 1},
      {"foreign database path",
       [&](auto& r, auto& e, auto& a) {
         withHandoff(r, e, a);
         // The path is checked before the authorizer is asked, so the count stays at zero.
         r.runtimePlanSQLiteMountsV2->front().sqlitePath = "/data/tavrin-databases/x/tavrin.sqlite";
       },
       false, 0},
      {"no plan generation",
       [&](auto& r, auto& e, auto& a) {
         withHandoff(r, e, a);
         // The gate needs the generation to judge any grant, so it stops before asking for one.
         r.runtimePlanGeneration.reset();
       },
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = writerRecord();
    // This gate reads only the mount list; removing the single attachment shows it does not depend
    // on it.
    record.runtimePlanDatastoreAttachment.reset();
    record.runtimePlanSQLiteMountsV2 = std::vector{writerMount("att-a")};
    SQLiteWriterHandoffExpectation expectation;
    RuntimePlanDatastoreAttachment attachment = sqliteAttachment();
    // Both fields must equal the volume of mount "att-a", or each case expected to pass would be
    // refused.
    attachment.providerId = "vol-att-a";
    attachment.volumeName = "vol-att-a";
    c.change(record, expectation, attachment);
    int calls = 0;
    DockerRuntimeHooks hooks;
    hooks.runtimePlanSQLiteWriterStartAuthorizer =
        [&](const std::string& database, const std::string& runtime, const std::string& provider) {
          ++calls;
          // Echoes the ids it was asked with, so a refusal after the call comes from the
          // attachment or the handoff, not from an id mismatch.
          return RuntimePlanSQLiteWriterAuthorization{.datastoreId = database,
                                                      .runtimeInstanceId = runtime,
                                                      .providerInstanceId = provider,
                                                      .generation = 3,
                                                      .leaseToken = "lease-3",
                                                      .attachment = attachment};
        };
    GateBed bed(std::move(hooks));
    EXPECT_EQ(errorOf([&] {
                bed.controller->authorizeRuntimeDatabasePlanSQLiteWriterStart(record, expectation);
              }),
              c.passes ? "none" : kActivationRequired);
    EXPECT_EQ(calls, c.calls);
  }
  // Without writer mounts no authorizer is needed at all.
  GateBed bare({});
  auto reader = writerRecord();
  // An empty list is present but holds no writer, and the gate treats it like an absent one. The
  // expectation is left at its default here.
  reader.runtimePlanSQLiteMountsV2 = std::vector<RuntimeDatabaseSQLiteMountV2>{};
  EXPECT_NO_THROW(bare.controller->authorizeRuntimeDatabasePlanSQLiteWriterStart(reader));
}

TEST(DockerStartGates, PostgresClientNeedsExactlyItsRecordedAttachment) {
  auto record = writerRecord();
  // Only the kind changes. The remaining SQLite values do no harm, because the gate compares the
  // offered attachment with the recorded one and does not judge the fields one by one.
  record.runtimePlanDatastoreAttachment->kind = corvel::RuntimeDataKindV1::postgres;
  const auto recorded = *record.runtimePlanDatastoreAttachment;
  using Ensurer = RuntimePlanPostgresStartEnsurer;
  const struct {
    const char* name;
    Ensurer ensurer;
    std::string expected;
  } cases[] = {
      {"ready", [](auto&, auto&, auto&, const auto& r) { return r; }, "none"},
      {"no ensurer", nullptr, "1313 The runtime candidate could not be prepared safely."},
      {"other attachment",
       [](auto&, auto&, auto&, const auto& r) {
         auto offered = r;
         // A single differing field is enough for drift, since the attachments are compared whole.
         offered.port = 5433;
         return offered;
       },
       "1404 The runtime candidate no longer matches its recorded security profile."},
      {"adapter error keeps its case",
       [](auto&, auto&, auto&, const auto&) -> RuntimePlanDatastoreAttachment {
         // Uses a case other than candidateUnavailable, so the result shows that the error was
         // rethrown and not translated.
         throw DockerRuntimePlanAdapterError(DockerRuntimePlanAdapterError::Case::candidateDrift);
       },
       "1404 The runtime candidate no longer matches its recorded security profile."},
      {"any other error",
       [](auto&, auto&, auto&, const auto&) -> RuntimePlanDatastoreAttachment {
         // Not an adapter error, so it is reported as candidateUnavailable and its own text is
         // lost.
         throw std::runtime_error("server down");
       },
       "1313 The runtime candidate could not be prepared safely."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DockerRuntimeHooks hooks;
    // A null entry makes an empty function, which the gate sees as no ensurer.
    hooks.runtimePlanPostgresStartEnsurer = c.ensurer;
    GateBed bed(std::move(hooks));
    EXPECT_EQ(errorOf([&] { bed.controller->ensureRuntimePlanPostgresDatastoreStart(record); }),
              c.expected);
  }
  // The ensurer is asked with the record's identities and provider.
  std::string asked;
  DockerRuntimeHooks hooks;
  hooks.runtimePlanPostgresStartEnsurer = [&](const std::string& application,
                                              const std::string& datastore,
                                              const std::string& provider, const auto& r) {
    // The joined ids would reveal swapped arguments, which all have the same string type.
    asked = application + "/" + datastore + "/" + provider;
    return r;
  };
  GateBed bed(std::move(hooks));
  bed.controller->ensureRuntimePlanPostgresDatastoreStart(record);
  EXPECT_EQ(asked, "app-1/ds-1/" + recorded.providerId);
}

// --- Against the engine ------------------------------------------------------------------

using docker_test::DockerEngineTest;

// A command that ends at the stop signal, so a stop takes no grace period.
const std::vector<std::string> kStopsOnTerm = {"sh", "-c", "trap 'exit 0' TERM; sleep 600 & wait"};

TEST_F(DockerEngineTest, RefusedWriterIsFencedAndRecordedStopped) {
  docker_test::ControllerTestBed bed(engine());
  const auto image = busyboxImage();
  auto record = writerRecord();
  // The unique name keeps runs apart on a shared engine, and the fence stops the container by this
  // name.
  record.providerInstance = record.containerName = docker_test::uniqueName("tavrin-fence");
  // Has to follow the new name: the gate refuses when the two provider fields differ.
  record.providerInstanceId = record.providerInstance;
  // A read-only single-datastore attachment passes its gate; the writer mount without a handoff
  // fails the second one, and the fence still stops the container.
  record.runtimePlanDatastoreAttachment->access = RuntimePlanDatastoreAttachmentAccess::readOnly;
  record.runtimePlanSQLiteMountsV2 = std::vector{writerMount("att-a")};
  engine().createContainer(record.containerName, image, {}, kStopsOnTerm);
  // The container must really run, otherwise the fence would find nothing to stop and the state
  // check below would prove little.
  engine().run({"start", record.containerName});

  // No expectation is passed, so there are no handoffs. The fence succeeds here, and therefore the
  // gate's own error comes through.
  EXPECT_EQ(errorOf([&] { bed.controller().runDatastoreStartGates(record); }), kActivationRequired);
  EXPECT_EQ(containerState(docker(), record.containerName), "exited");
  // The gates themselves store nothing; this one record comes from the fence, which writes it
  // after the stop is proved.
  const auto stored = bed.controller().loadAllRecords();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].state, "stopped");

  // A container that does not exist cannot be proved stopped: the inspection error stands.
  EXPECT_EQ(errorOf([&] {
              // Fails at the first state read, before any stop is sent. Only the four-digit code
              // is compared, not the message.
              bed.controller().stopAndProveContainer(record.containerName + "-x");
            }).substr(0, 4),
            "1503");
}

TEST_F(DockerEngineTest, ContainersAndProxiesAreStartedAsTheyNeed) {
  docker_test::ControllerTestBed bed(engine());
  auto& controller = bed.controller();
  const auto plain =
      engine().createContainer(docker_test::uniqueName("tavrin-start"), busyboxImage());
  // A created container has never run, so this takes the start branch; after the pause below the
  // same call has to take the unpause branch.
  controller.startContainerIfNeeded(plain);
  EXPECT_EQ(containerState(docker(), plain), "running");
  engine().run({"pause", plain});
  controller.startContainerIfNeeded(plain);
  EXPECT_EQ(containerState(docker(), plain), "running");

  // A proxy whose health check fails is restarted, one that runs healthy is left alone.
  const auto sick = engine().buildBusyboxImage(
      "tavrin.local/" + docker_test::uniqueName("sick"), {},
      "HEALTHCHECK --interval=1s --timeout=1s --retries=1 CMD [\"/bin/false\"]\n");
  const auto proxy =
      engine().createContainer(docker_test::uniqueName("tavrin-sick"), sick, {}, kStopsOnTerm);
  // The proxy is not running yet, so this call only starts it and does not look at its health.
  controller.startProxyIfNeeded(proxy);
  const auto startedAt = [&] {
    // The engine sets this time anew at each start, so a changed value proves a restart even
    // though the state reads "running" before and after.
    return engine().run({"inspect", "--format", "{{.State.StartedAt}}", proxy});
  };
  const auto first = startedAt();
  // With a one-second interval and a single retry the first failed check is enough; the 30 s limit
  // keeps a stuck engine from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (containerHealthState(docker(), proxy) != "unhealthy" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // Tells a timeout of the loop apart from a proxy that was not restarted.
  ASSERT_EQ(containerHealthState(docker(), proxy), "unhealthy");
  controller.startProxyIfNeeded(proxy);
  EXPECT_NE(startedAt(), first);
}

}  // namespace
}  // namespace tavrin
