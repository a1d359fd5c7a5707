// Runtime-plan releases on the test engine, through the two adapters: a small project from its
// folder to a retired release, and each of the ways it can go wrong.
#include <gtest/gtest.h>

#include <future>

#include "agent/docker/docker_inspection_queries.h"
#include "agent/docker/docker_network_inspection.h"
#include "agent/release/release_egress.h"
#include "agent/release/release_test_support.h"
#include "shared/agent/agent_errors.h"

namespace tavrin::release_test {
namespace {

using docker_test::errorOf;

std::int64_t portOf(const RuntimePlanCandidateOutput& candidate) {
  return std::stoll(candidate.localURL.substr(candidate.localURL.rfind(':') + 1));
}

// Each step feeds the next: the artifact goes into the start, the candidate into the health check
// and the release task. The controller is restarted only after the first task run, so the second
// call has to find that run's result in stored state and not in memory.
TEST_F(ReleaseEngineTest, AProjectBuildsStartsBehindItsIngressAndRunsItsReleaseTaskOnce) {
  writeProject("one");
  const auto plan = authorPlan("release-1");
  const auto context = contextOf(plan);
  const RuntimePlanObjectNames names = runtimePlanObjectNames(context);

  const auto artifact = buildArtifact(context);
  EXPECT_EQ(artifact.reference, names.artifactImage);
  // An assertion that ends the test, because front() on an empty list below would be undefined.
  ASSERT_EQ(artifact.resources.size(), 1u);
  EXPECT_EQ(artifact.resources.front().kind, RuntimeOwnedResourceKind::image);
  const auto summary = build_->inspectArtifact(context, artifact);
  EXPECT_EQ(summary.status, corvel::RuntimeInspectionStatusV1::passed);
  EXPECT_EQ(summary.violationCodes, std::vector<std::string>{});
  EXPECT_EQ(summary.inspectedArtifactDigest, artifact.ociDigest);

  const auto candidate =
      runtime_->startCandidate(context, artifact, std::nullopt, runtimeSecrets());
  EXPECT_EQ(candidate.providerInstanceId, names.applicationContainer);
  const std::int64_t port = portOf(candidate);
  // The parsed port alone would not prove much, because stoll stops at the first character that is
  // not a digit. Rebuilding the whole URL from it also rules out another host or a trailing path.
  EXPECT_EQ(candidate.localURL, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(candidate.resources.size(),
            9u);  // three containers, networks and images (two), a volume
  const DockerDeploymentRecord record = recordOf(candidate);
  EXPECT_EQ(record.state, "running");
  EXPECT_EQ(record.securityProfileVersion, 5);
  EXPECT_EQ(record.runtimeSecretsVolumeName, names.secretsVolume);
  EXPECT_EQ(record.egressPolicyMode, "deny_all");
  EXPECT_FALSE(record.routeBindingId);
  expectRecordedProfile(record);

  // Failure is reported by an exception, so a plain return is the pass. The request below comes
  // after it because the application needs to be answering by then.
  runtime_->checkCandidateHealth(context, candidate);
  // Only the ingress proxy is published; the runtime secret reached the application.
  EXPECT_EQ(httpGet(port, "/whoami"), "HTTP/1.1 200 OK one 10001 secret");
  // Listed, the release is in its recorded profile (its private DNS included) and runs on.
  const auto listed = controller().deploymentSummaries({record});
  ASSERT_EQ(listed.items.size(), 1u);
  EXPECT_EQ(listed.items.front().state, "running");
  EXPECT_EQ(stateOf(candidate.providerInstanceId), "running");

  const auto first = runtime_->runReleaseTask(context, candidate, *plan.releaseTask);
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_FALSE(first.timedOut);
  EXPECT_EQ(first.runtimeApplicationId, appId_);
  EXPECT_TRUE(first.standardOutput.starts_with("task ")) << first.standardOutput;
  EXPECT_EQ(stateOf(candidate.providerInstanceId), "running");
  // A restarted agent answers the same candidate's task from its record: the value it printed is
  // the first run's, so the task did not run again.
  restartController();
  EXPECT_EQ(runtime_->runReleaseTask(context, candidate, *plan.releaseTask), first);
  runtime_->checkCandidateHealth(context, candidate);

  // A cancellation ends a health wait at its next look, long before its own limit.
  std::stop_source stop;
  // One hundred tolerated failures at ten seconds apart come to roughly 1000 seconds of waiting. A
  // wait that ignored the stop request would therefore hold the test up for many minutes instead
  // of passing by chance.
  auto failing = plan.service.health;
  failing.path = "/fail";
  failing.intervalSeconds = 10;
  failing.failureThreshold = 100;
  // The exception is turned into text inside the worker, so get() hands back a string to compare.
  // The lambda refers to locals of this test; that holds because get() is called before they go
  // out of scope.
  auto wait = std::async(std::launch::async, [&] {
    return errorOf([&] {
      controller().waitForRuntimePlanHealth(candidate.localURL, failing,
                                            candidate.providerInstanceId, stop.get_token());
    });
  });
  // The request may arrive before the worker has begun to wait. A stop token stays stopped once
  // requested, so the wait sees it in either order and the expected message is the same.
  stop.request_stop();
  EXPECT_EQ(wait.get(),
            "1004 Tavrin stopped the runtime step because its operation was cancelled.");
}

// Two releases of one application run through a whole life cycle: the second replaces the first,
// the first is brought back, cancelled, and at last refused. Each phase starts from the state the
// previous one left, so the blocks cannot be reordered. The variable recordOne is a copy from
// before convergence; current states are read again through recordOf.
TEST_F(ReleaseEngineTest, ConvergenceRetiresTheOldReleaseAndARollbackBringsItBack) {
  const auto publicHTTPS = [](corvel::RuntimePlanDraftV1& draft) {
    draft.egress = {.mode = corvel::RuntimeEgressModeV1::publicHTTPS, .rules = {}};
  };
  writeProject("one");
  const auto planOne = authorPlan("release-1", publicHTTPS);
  const auto contextOne = contextOf(planOne, 1);
  const auto one = startBuilt(contextOne);
  runtime_->checkCandidateHealth(contextOne, one);

  // Transparent egress: the proxy's address is derived from the application network Docker made.
  const DockerDeploymentRecord recordOne = recordOf(one);
  // Both values are dereferenced below, so the test must end here if either is missing.
  ASSERT_TRUE(recordOne.transparentEgressSubnet && recordOne.transparentEgressIPv4);
  // The subnet is read from the live network and not from the record, which makes the next two
  // lines a comparison of the record with Docker's own view.
  const std::string subnet = networkSubnet(inspectNetwork(docker(), recordOne.networkName));
  EXPECT_EQ(*recordOne.transparentEgressSubnet, subnet);
  EXPECT_EQ(*recordOne.transparentEgressIPv4, lastHostAddress(subnet));
  const auto application = inspectContainer(docker(), recordOne.containerName);
  // The whole list is compared, so the proxy has to be the application's only configured resolver.
  // A second entry beside it would fail here.
  EXPECT_EQ(application.hostConfiguration.dns,
            std::vector<std::string>{*recordOne.transparentEgressIPv4});
  expectRecordedProfile(recordOne);

  writeProject("two");
  const auto planTwo = authorPlan("release-2", publicHTTPS);
  const auto contextTwo = contextOf(planTwo, 2);
  const auto two = startBuilt(contextTwo);
  // The new release proves healthy before convergence is asked to stop the old one.
  runtime_->checkCandidateHealth(contextTwo, two);

  runtime_->convergeReleaseRuntime({.runtimeApplicationId = appId_,
                                    .activeProviderInstanceId = two.providerInstanceId,
                                    .inactiveProviderInstanceIds = {one.providerInstanceId}});
  EXPECT_EQ(recordOf(one).state, "stopped");
  // All three containers end as "exited", which means stopped but still present. The rollback
  // further down depends on this, since it expects the same instance at the same address. The two
  // proxy names are optional in the record and are dereferenced here, so the record must hold
  // both.
  for (const auto& name : {recordOne.containerName, *recordOne.ingressProxyContainerName,
                           *recordOne.egressProxyContainerName}) {
    EXPECT_EQ(stateOf(name), "exited") << name;
  }
  // Retiring the old release must leave the new one's proxies and application alone, so it is
  // asked again after convergence.
  EXPECT_EQ(httpGet(portOf(two), "/whoami"), "HTTP/1.1 200 OK two 10001 secret");
  // Convergence refuses a plan that names the active instance as inactive.
  EXPECT_EQ(
      errorOf([&] {
        runtime_->convergeReleaseRuntime({.runtimeApplicationId = appId_,
                                          .activeProviderInstanceId = two.providerInstanceId,
                                          .inactiveProviderInstanceIds = {two.providerInstanceId}});
      }),
      "1002 Tavrin refused an invalid release convergence plan.");

  // The retired release comes back as itself: same instance, same loopback address.
  RuntimeReleaseExecutionRecord target;
  // Describes the first release as the journal would know it, filled from the plan, the context
  // and the values captured before convergence. The plan hash and the image digest belong to that
  // same release, so the target agrees with what is stored until the digest is altered at the end.
  target.releaseId = "release-1";
  target.runtimeApplicationId = appId_;
  target.generation = 1;
  target.plan = planOne;
  target.planHash = planOne.planHash();
  target.ociDigest = recordOne.ociDigest;
  target.runtimeInstanceId = contextOne.runtimeInstanceId;
  target.providerInstanceId = one.providerInstanceId;
  target.localURL = one.localURL;
  // The copy keeps the plan and the runtime instance of the first release; only the operation id
  // and the idempotency key are new. The rollback is thus a separate operation on an existing
  // instance, and a cancellation given this context is one of the rollback.
  RuntimePlanExecutionContext rollback = contextOne;
  rollback.operationId = uniqueName("rollback");
  rollback.idempotencyKey = rollback.operationId;
  const auto back = runtime_->prepareRollbackTarget(rollback, target, std::nullopt);
  EXPECT_EQ(back.providerInstanceId, one.providerInstanceId);
  // The address has to survive the stop and the start, and the request below goes through the port
  // taken from the returned candidate.
  EXPECT_EQ(back.localURL, one.localURL);
  EXPECT_EQ(httpGet(portOf(back), "/whoami"), "HTTP/1.1 200 OK one 10001 secret");
  EXPECT_EQ(recordOf(one).state, "running");

  // A cancelled rollback stops the target it brought back and keeps it.
  runtime_->requestCancellation(rollback);
  EXPECT_EQ(stateOf(recordOne.containerName), "exited");
  EXPECT_EQ(recordOf(one).state, "stopped");

  // A target whose digest differs from the journal's is refused and quarantined.
  target.ociDigest = "sha256:" + std::string(64, '0');
  // Only the digest was changed, so the other fields of the target still describe the stored
  // release. The result is cast to void because the call is expected to throw before it returns
  // one.
  EXPECT_EQ(errorOf([&] { (void)runtime_->prepareRollbackTarget(rollback, target, std::nullopt); }),
            "1701 The exact journaled rollback target is unavailable or has drifted.");
  // The refusal leaves a lasting mark: although the call threw, the stored state has moved on from
  // "stopped".
  EXPECT_EQ(recordOf(one).state, "quarantined");
}

// The application starts normally but its health path always fails. The test looks at the error's
// code, message, flag and reason one by one, hence the try block in place of the errorOf helper
// used elsewhere, and then checks what was left of the candidate.
TEST_F(ReleaseEngineTest, ACandidateThatNeverBecomesHealthyIsQuarantinedWithItsReport) {
  writeProject("sick");
  const auto plan = authorPlan("release-1", [](corvel::RuntimePlanDraftV1& draft) {
    draft.service.health.path = "/fail";
    // This threshold is the 2 in "2 failed probes" below, so both have to change together. It also
    // keeps the wait short.
    draft.service.health.failureThreshold = 2;
  });
  const auto context = contextOf(plan);
  const auto candidate = startBuilt(context);
  try {
    runtime_->checkCandidateHealth(context, candidate);
    // Reached only if no exception came. It ends the test, since the checks after the block assume
    // a quarantined candidate. An exception of another type passes the handler by and fails the
    // test through the framework.
    FAIL() << "a failing health check passed";
  } catch (const corvel::DomainError& error) {
    EXPECT_EQ(error.code(), 1313);
    EXPECT_EQ(error.message(), "The runtime candidate did not pass its health check.");
    EXPECT_EQ(error.booleanValue("tavrin_candidate_health_failure_final"), true);
    // A missing reason becomes an empty string, so the searches below fail with a readable message
    // instead of an access to an empty optional.
    const std::string reason = error.failureReason().value_or("");
    EXPECT_NE(reason.find("2 failed probes of /fail, last status 500"), std::string::npos)
        << reason;
    // The report describes the container as it was during the probes. It says "running" although
    // the containers are "exited" a few lines further down, so it has to be gathered before the
    // quarantine stops them.
    EXPECT_NE(reason.find("container running, exit code 0"), std::string::npos) << reason;
    // The sense is reversed here: the text must be absent from the report.
    EXPECT_EQ(reason.find("token-value"), std::string::npos) << reason;
  }
  const auto record = recordOf(candidate);
  EXPECT_EQ(record.state, "quarantined");
  // Quarantine stops all three containers but does not remove them; a removed container could not
  // report "exited".
  for (const auto& name : {record.containerName, *record.ingressProxyContainerName,
                           *record.egressProxyContainerName}) {
    EXPECT_EQ(stateOf(name), "exited") << name;
  }
}

// The start runs on a second thread so that it can be cancelled from this one while it is creating
// objects. Afterwards the engine is searched for leftovers of each kind, and the same context is
// started again to show that nothing blocks a second attempt.
TEST_F(ReleaseEngineTest, CancellationDuringTheStartRemovesWhatItMade) {
  writeProject("one");
  const auto plan = authorPlan("release-1");
  const auto context = contextOf(plan);
  const RuntimePlanObjectNames names = runtimePlanObjectNames(context);
  // Built before the thread begins, so that the cancellation falls into the start and not into the
  // build, and so that the second start can use the same image.
  const auto artifact = buildArtifact(context);
  auto start = std::async(std::launch::async, [&] {
    return runtime_->startCandidate(context, artifact, std::nullopt, runtimeSecrets());
  });
  // Cancel once the start is under way: its first network exists.
  ASSERT_TRUE(eventually([&] {
    // The second condition ends the polling as soon as the start finishes on its own. Without it,
    // a start that failed before making its network would be waited for until the polling gave up.
    return exists("network", names.applicationNetwork) ||
           start.wait_for(0s) == std::future_status::ready;
  }));
  // Tells a start that is still under way from one that ended early, and prints the latter's
  // error. The streamed part is evaluated only when the assertion fails; otherwise it would use up
  // the future, and the get() below would have nothing left to take.
  ASSERT_NE(start.wait_for(0s), std::future_status::ready) << errorOf([&] { (void)start.get(); });
  runtime_->requestCancellation(context);
  // Besides expecting the exception, get() waits for the worker to end. The searches below would
  // otherwise race with a start that is still creating or removing objects.
  EXPECT_THROW((void)start.get(), corvel::DomainError);

  for (const auto& kind : {"container", "network", "volume"}) {
    EXPECT_EQ(applicationObjects(kind), std::vector<std::string>{}) << kind;
  }
  // Both proxy images belong to the candidate and go with it, while the artifact image has to
  // stay: the start further down is given the same artifact without a new build.
  EXPECT_FALSE(exists("image", names.ingressProxyImage));
  EXPECT_FALSE(exists("image", names.egressProxyImage));
  EXPECT_TRUE(exists("image", names.artifactImage));  // the release's, kept
  EXPECT_FALSE(
      std::filesystem::exists(controller().recordStore().recordURL(names.applicationContainer)));
  // The candidate starts afresh afterwards, on networks with their subnets given back.
  const auto candidate =
      runtime_->startCandidate(context, artifact, std::nullopt, runtimeSecrets());
  runtime_->checkCandidateHealth(context, candidate);
  // A cancellation that comes after a successful start also removes the candidate's containers.
  // This differs from a cancelled rollback, which stops its target and keeps it.
  runtime_->requestCancellation(context);
  EXPECT_EQ(applicationObjects("container"), std::vector<std::string>{});
}

// Each code from an image made to have exactly that fault; the clean image has none.
TEST_F(ReleaseEngineTest, EachInspectionViolationComesFromItsImage) {
  // The plan is cut down to what the images below can contradict: port 8080 and one runtime secret
  // named API_TOKEN. With no datastore, release task or start command in it, each fault has to
  // come from the image itself.
  corvel::RuntimePlanV1 plan = corvel::test::validPlan();
  plan.identity.runtimeApplicationId = appId_;
  plan.data = {};
  plan.releaseTask.reset();
  plan.service.startCommand.reset();
  plan.service.internalPort = 8080;
  plan.secrets = {corvel::test::secret(corvel::test::kRuntime, "API_TOKEN")};
  const auto context = contextOf(plan);
  const DockerLabels labels = runtimePlanLabels(context);
  const DockerImagePlatform platform = engineImagePlatform(docker());
  // Picks an architecture the engine does not have: an arm64 engine gets amd64, and any other gets
  // arm64.
  const std::string otherArchitecture = platform.architecture == "arm64" ? "amd64" : "arm64";

  // Each row breaks one rule and otherwise keeps to the clean pattern, because the whole list of
  // codes is compared and a second violation would fail the row. Most rows have no EXPOSE line and
  // still yield only their own code, so an undeclared port is no violation. A user given by name
  // gets the same code as user 0, even though it is not root.
  const struct {
    std::string_view name;
    std::string dockerfile;  // lines after the busybox base
    bool labelled;
    std::optional<std::string> platform;
    std::vector<std::string> codes;
  } cases[] = {
      {"clean", "USER 10001:10001\nEXPOSE 8080\nCMD [\"/bin/httpd\", \"-f\"]\n", true, {}, {}},
      {"unlabelled",
       "USER 10001:10001\nCMD [\"/bin/httpd\"]\n",
       false,
       {},
       {"artifact_ownership_drift"}},
      {"other platform",
       "USER 10001:10001\nCMD [\"/bin/busybox\", \"httpd\"]\n",
       true,
       otherArchitecture,
       {"image_platform_mismatch"}},
      {"no command", "USER 10001:10001\n", true, {}, {"image_entrypoint_unsafe"}},
      {"root", "USER 0\nCMD [\"/bin/httpd\"]\n", true, {}, {"image_root_user"}},
      {"named user", "USER nobody\nCMD [\"/bin/httpd\"]\n", true, {}, {"image_root_user"}},
      {"volume",
       "USER 10001:10001\nVOLUME /data\nCMD [\"/bin/httpd\"]\n",
       true,
       {},
       {"image_declared_volume"}},
      {"baked secret",
       "USER 10001:10001\nENV API_TOKEN=baked\nCMD [\"/bin/httpd\"]\n",
       true,
       {},
       {"image_secret_environment"}},
      {"other port",
       "USER 10001:10001\nEXPOSE 9999\nCMD [\"/bin/httpd\"]\n",
       true,
       {},
       {"image_port_mismatch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = "tavrin.local/" + uniqueName("inspect") + ":v";
    // The unlabelled image still carries the application id. Its expected code therefore shows
    // that this one label is not enough to prove ownership.
    const auto imageLabels = c.labelled ? labels : DockerLabels{{"io.tavrin.app-id", appId_}};
    if (c.platform) {
      // Another platform's image cannot run a step here: only files are copied into it.
      const auto context = engine_->directory() / uniqueName("platform");
      // This directory hides the plan context of the same name, but only inside this branch. The
      // inspection after the branch uses the outer one again.
      std::filesystem::create_directories(context);
      std::filesystem::copy_file("/bin/busybox", context / "busybox");
      // Starting from scratch avoids the need for a base image of the other architecture. The
      // copied busybox is the local binary and is never run; the platform option alone decides
      // which architecture the image declares.
      deploy_test::writeFile(context / "Dockerfile",
                             "FROM scratch\nCOPY busybox /bin/busybox\n" + c.dockerfile);
      std::vector<std::string> arguments = {
          "build", "--quiet", "--platform", "linux/" + *c.platform, "--tag", tag};
      for (auto& argument : dockerLabelArguments(imageLabels)) arguments.push_back(argument);
      // The build directory is the positional argument, so it is added after the label options.
      arguments.push_back(context.string());
      engine_->trackImage(tag);
      engine_->run(arguments, 300s);
    } else {
      engine_->buildBusyboxImage(tag, imageLabels, c.dockerfile);
    }
    // The digest is the id that Docker reports for the image just built. It therefore matches, and
    // a digest violation cannot mix with the fault under test.
    const RuntimePlanBuildArtifact artifact{
        .reference = tag, .ociDigest = inspectImage(docker(), tag).id, .resources = {}};
    const auto summary = build_->inspectArtifact(context, artifact);
    EXPECT_EQ(summary.violationCodes, c.codes);
    EXPECT_EQ(summary.status, c.codes.empty() ? corvel::RuntimeInspectionStatusV1::passed
                                              : corvel::RuntimeInspectionStatusV1::failed);
    // Only the clean image is inspected a second time. Its list was empty with the right digest,
    // so the drift code stands alone; an image with a fault would report both.
    if (c.codes.empty()) {
      // The same image under another digest than the journal's.
      const RuntimePlanBuildArtifact drifted{
          .reference = tag, .ociDigest = "sha256:" + std::string(64, 'a'), .resources = {}};
      EXPECT_EQ(build_->inspectArtifact(context, drifted).violationCodes,
                std::vector<std::string>{"artifact_digest_drift"});
    }
  }
  // Nothing was ever built under this fresh name. An image that is gone is an error of the call,
  // unlike a faulty one, which yields a summary with the status failed.
  EXPECT_EQ(errorOf([&] {
              (void)build_->inspectArtifact(
                  context, {.reference = "tavrin.local/" + uniqueName("gone") + ":v",
                            .ociDigest = "sha256:" + std::string(64, 'a'),
                            .resources = {}});
            }),
            "1803 The journaled runtime artifact is no longer available.");
}

// The writer of one SQLite datastore moves from the active release to the candidate: the
// previous writer stops and loses its write access, the candidate is recreated read-write.
TEST_F(ReleaseEngineTest, TheSQLiteWriterMovesToTheCandidate) {
  const std::string volume = "tavrin-test-sqlite-" + appId_;
  engine_->trackVolume(volume);
  engine_->run({"volume", "create", "--label", "io.tavrin.app-id=" + appId_, "--", volume});
  // The datastore side prepares its volume for the writer group.
  engine_->run({"run", "--rm", "--network", "none", "--user", "0:0", "--mount",
                "type=volume,src=" + volume + ",dst=/data", "--entrypoint", "/bin/sh", baseImage_,
                "-c", "chgrp 20000 /data && chmod 2770 /data"});
  // The group id matches the one given to /data above. Mode 2770 grants owner and group full
  // access and others none, and its leading 2 makes new files in the directory take on the
  // directory's group. A writer thus needs both this supplemental group and a read-write mount.
  const RuntimePlanDatastoreAttachment readOnly{
      .kind = corvel::RuntimeDataKindV1::sqlite,
      .providerId = volume,
      .volumeName = volume,
      .mountPath = "/data",
      .access = RuntimePlanDatastoreAttachmentAccess::readOnly,
      .supplementalGroupId = 20000};
  RuntimePlanDatastoreAttachment readWrite = readOnly;
  readWrite.access = RuntimePlanDatastoreAttachmentAccess::readWrite;
  // Both releases receive this same output, with the read-only attachment. Write access comes
  // later, through an activation and a matching lease.
  const RuntimePlanDatastoreOutput datastore{
      .providerId = volume, .resources = {}, .attachment = readOnly};
  const auto sqlite = [](corvel::RuntimePlanDraftV1& draft) {
    draft.data = {
        .kind = corvel::RuntimeDataKindV1::sqlite,
        .requestedStorageBytes = corvel::RuntimeDataPlanV1::minimumRequestedStorageBytes,
        .sqliteDatabasePath = std::string(corvel::RuntimeDataPlanV1::sqliteDatabasePathValue)};
  };
  // Replaces the current lease under its lock, since the runtime side may read it from another
  // thread. The token follows the generation, so 2 gives "lease-2", and both have to agree with
  // the activation that is passed next. Call it before activating; an activation without its lease
  // is refused, as shown below.
  const auto grant = [&](const RuntimePlanExecutionContext& context,
                         const RuntimePlanCandidateOutput& candidate, std::uint64_t generation) {
    std::lock_guard guard(lease_->lock);
    lease_->current =
        RuntimePlanSQLiteWriterAuthorization{.datastoreId = "datastore-1",
                                             .runtimeInstanceId = context.runtimeInstanceId,
                                             .providerInstanceId = candidate.providerInstanceId,
                                             .generation = generation,
                                             .leaseToken = "lease-" + std::to_string(generation),
                                             .attachment = readWrite};
  };
  // Looks the mount up by volume name and not by path. A container without that mount would yield
  // false and so satisfy the checks that expect a read-only mount; the recorded failure prevents
  // such a false pass.
  const auto mountIsReadWrite = [&](const std::string& container) {
    for (const auto& mount : inspectContainer(docker(), container).mounts) {
      if (mount.name == volume) return mount.readWrite;
    }
    ADD_FAILURE() << container << " does not mount " << volume;
    return false;
  };

  // The first release becomes the first writer.
  writeProject("one");
  const auto contextOne = contextOf(authorPlan("release-1", sqlite), 1);
  const auto one = startBuilt(contextOne, datastore);
  EXPECT_FALSE(mountIsReadWrite(one.providerInstanceId));  // a candidate never starts as writer
  // The fields for a previous writer are left unset because there is none yet. The attachment goes
  // from read-only to read-write, and Docker fixes mounts when a container is created, so the
  // container has to be made anew.
  RuntimePlanDatastoreWriterActivation first{
      .datastoreId = "datastore-1",
      .kind = corvel::RuntimeDataKindV1::sqlite,
      .generation = 1,
      .leaseToken = "lease-1",
      .candidateRuntimeInstanceId = contextOne.runtimeInstanceId,
      .candidateProviderInstanceId = one.providerInstanceId,
      .currentAttachment = readOnly,
      .targetAttachment = readWrite,
      .requiresCandidateRecreation = true};
  grant(contextOne, one, 1);
  const auto writerOne = runtime_->activateCandidateDatastoreWriter(contextOne, one, first);
  // The recreated container must be reachable at the old address, since the checks below still use
  // the port and the instance id of the first output.
  EXPECT_EQ(writerOne.localURL, one.localURL);
  runtime_->checkCandidateHealth(contextOne, writerOne);
  EXPECT_TRUE(mountIsReadWrite(one.providerInstanceId));
  EXPECT_EQ(httpGet(portOf(one), "/write"), "HTTP/1.1 200 OK wrote one");
  expectRecordedProfile(recordOf(one));

  // The second release starts beside it, unable to write.
  writeProject("two");
  const auto contextTwo = contextOf(authorPlan("release-2", sqlite), 2);
  const auto two = startBuilt(contextTwo, datastore);
  runtime_->checkCandidateHealth(contextTwo, two);
  // The first 12 characters are exactly "HTTP/1.1 500", so only the status is compared and the
  // error text of the body is left open.
  EXPECT_EQ(httpGet(portOf(two), "/write").substr(0, 12), "HTTP/1.1 500");

  // One description serves all three steps of the move: quiesce, activate and retire. It names the
  // first release with generation 1 and its token as the side to give up, and the second with
  // generation 2 as the side to take over. The current attachment is read-write this time because
  // it is that of a live writer.
  const RuntimePlanDatastoreWriterActivation move{
      .datastoreId = "datastore-1",
      .kind = corvel::RuntimeDataKindV1::sqlite,
      .generation = 2,
      .leaseToken = "lease-2",
      .previousRuntimeInstanceId = contextOne.runtimeInstanceId,
      .previousProviderInstanceId = one.providerInstanceId,
      .previousGeneration = 1,
      .previousLeaseToken = "lease-1",
      .candidateRuntimeInstanceId = contextTwo.runtimeInstanceId,
      .candidateProviderInstanceId = two.providerInstanceId,
      .currentAttachment = readWrite,
      .targetAttachment = readWrite,
      .requiresCandidateRecreation = true};
  // Has to come before the activation. The old writer loses its read-write mount here, and the new
  // one gains its own only later, so the two are never both able to write to the volume.
  runtime_->quiescePreviousDatastoreWriter(contextTwo, move);
  EXPECT_EQ(stateOf(one.providerInstanceId), "created");  // recreated read-only, not started
  EXPECT_FALSE(mountIsReadWrite(one.providerInstanceId));
  EXPECT_EQ(recordOf(one).state, "stopped");
  // Without the committed lease the candidate may not write.
  EXPECT_EQ(
      errorOf([&] { (void)runtime_->activateCandidateDatastoreWriter(contextTwo, two, move); }),
      "1313 The datastore requires an activation-time writer transition before this "
      "candidate can run.");
  // Until now the lease still named the first release at generation 1. The same activation that
  // was just refused is accepted once the lease names the second release at generation 2.
  grant(contextTwo, two, 2);
  const auto writerTwo = runtime_->activateCandidateDatastoreWriter(contextTwo, two, move);
  runtime_->checkCandidateHealth(contextTwo, writerTwo);
  EXPECT_TRUE(mountIsReadWrite(two.providerInstanceId));
  // The answer lists both marks, so the second release writes to the very database the first one
  // used. The write that failed earlier left no mark of its own.
  EXPECT_EQ(httpGet(portOf(two), "/write"), "HTTP/1.1 200 OK wrote one,two");
  // Comes last, after the candidate has proved healthy as the writer. The old release stays
  // stopped and read-only, and its record no longer holds a lease token.
  runtime_->retirePreviousDatastoreWriter(contextTwo, move);
  EXPECT_FALSE(mountIsReadWrite(one.providerInstanceId));
  EXPECT_EQ(recordOf(one).state, "stopped");
  EXPECT_FALSE(recordOf(one).runtimePlanWriterLeaseToken);
  expectRecordedProfile(recordOf(two));
}

// A restore stops the active release, rebuilds it on the staged generation and starts it again;
// a restore that ends before its quiesce leaves no staged copy of the backup behind.
TEST_F(ReleaseEngineTest, ARestoreMovesTheActiveReleaseToTheStagedGenerationAndLeavesNoStagedCopy) {
  // Gives the read-write form, with the volume name used as provider id as well. Where a candidate
  // must start without write access, the result is passed through readOnlyAttachment.
  const auto attachmentOn = [](const std::string& volume) {
    return RuntimePlanDatastoreAttachment{.kind = corvel::RuntimeDataKindV1::sqlite,
                                          .providerId = volume,
                                          .volumeName = volume,
                                          .mountPath = "/data",
                                          .access = RuntimePlanDatastoreAttachmentAccess::readWrite,
                                          .supplementalGroupId = 20000};
  };
  // A datastore volume holding a database with one row, labelled as `labels` say.
  const auto volumeWith = [&](const std::string& volume, const std::string& row,
                              const DockerLabels& labels) {
    // The labels are options and have to come before "--"; what follows it is taken as the volume
    // name.
    std::vector<std::string> create = {"volume", "create"};
    for (auto& argument : dockerLabelArguments(labels)) create.push_back(argument);
    create.insert(create.end(), {"--", volume});
    engine_->trackVolume(volume);
    engine_->run(create);
    // The script runs as root and then hands the database and its directory to group 20000, which
    // the attachment grants to the application. SQLite creates its journal files beside the
    // database, so the directory needs group write access as well as the file. The row text is
    // placed between single quotes in the script, so callers must pass plain words.
    engine_->run(
        {"run", "--rm", "--network", "none", "--user", "0:0", "--mount",
         "type=volume,src=" + volume + ",dst=/data", "--entrypoint", "node", baseImage_, "-e",
         "const {DatabaseSync} = require('node:sqlite');"
         "const db = new DatabaseSync('/data/tavrin.sqlite');"
         "db.exec('CREATE TABLE writes (mark TEXT)');"
         "db.prepare('INSERT INTO writes VALUES (?)').run('" +
             row +
             "');"
             "require('fs').chownSync('/data/tavrin.sqlite', 0, 20000);"
             "require('fs').chmodSync('/data/tavrin.sqlite', 0o660);"
             "require('fs').chownSync('/data', 0, 20000);"
             "require('fs').chmodSync('/data', 0o2770);"},
        120s);
  };
  // Only the operation id varies. Generation 2 and "datastore-1" repeat what the restore target
  // below proposes, so a volume labelled with another operation differs from a genuine staged copy
  // in that one respect.
  const auto stagedLabels = [&](const std::string& operation) {
    return DockerLabels{{"io.tavrin.owner", "runtime-agent"},
                        {"io.tavrin.app-id", appId_},
                        {"io.tavrin.datastore-id", "datastore-1"},
                        {"io.tavrin.generation", "2"},
                        {"io.tavrin.operation-id", operation},
                        {"io.tavrin.datastore-role", "sqlite-restore-data"}};
  };
  const std::string active = "tavrin-test-active-" + appId_;
  // The row "before" marks this volume. Each volume gets a different word, so a later answer of
  // the application shows which one it is mounted on.
  volumeWith(active, "before", {{"io.tavrin.app-id", appId_}});

  writeProject("one");
  const auto context = contextOf(authorPlan("release-1", [](corvel::RuntimePlanDraftV1& draft) {
    draft.data = {
        .kind = corvel::RuntimeDataKindV1::sqlite,
        .requestedStorageBytes = corvel::RuntimeDataPlanV1::minimumRequestedStorageBytes,
        .sqliteDatabasePath = std::string(corvel::RuntimeDataPlanV1::sqliteDatabasePathValue)};
  }));
  // Unlike in the writer test, generation and token stay the same for both calls and only the
  // volume changes: first the active one, later the staged one. The lock guards against a read
  // from the runtime side during the change.
  const auto grant = [&](const std::string& volume) {
    std::lock_guard guard(lease_->lock);
    lease_->current = RuntimePlanSQLiteWriterAuthorization{
        .datastoreId = "datastore-1",
        .runtimeInstanceId = context.runtimeInstanceId,
        .providerInstanceId = runtimePlanObjectNames(context).applicationContainer,
        .generation = 1,
        .leaseToken = "lease-1",
        .attachment = attachmentOn(volume)};
  };
  const auto candidate = startBuilt(
      context, RuntimePlanDatastoreOutput{.providerId = active,
                                          .resources = {},
                                          .attachment = readOnlyAttachment(attachmentOn(active))});
  // The lease has to be in place before the activation that follows.
  grant(active);
  (void)runtime_->activateCandidateDatastoreWriter(
      context, candidate,
      {.datastoreId = "datastore-1",
       .kind = corvel::RuntimeDataKindV1::sqlite,
       .generation = 1,
       .leaseToken = "lease-1",
       .candidateRuntimeInstanceId = context.runtimeInstanceId,
       .candidateProviderInstanceId = candidate.providerInstanceId,
       .currentAttachment = readOnlyAttachment(attachmentOn(active)),
       .targetAttachment = attachmentOn(active),
       .requiresCandidateRecreation = false});
  runtime_->checkCandidateHealth(context, candidate);
  // The baseline for the restore: the row from the volume's setup, then the mark this release has
  // just written.
  EXPECT_EQ(httpGet(portOf(candidate), "/write"), "HTTP/1.1 200 OK wrote before,one");

  // Builds the operation and its target as a matching pair, with one id serving as operation id
  // and idempotency key in both. The target states what should be active now, generation 1 on the
  // active volume, and what is to replace it, generation 2 on the staged one. Fields not set here
  // keep their zero or default values.
  const auto restoreOf = [&](const std::string& operationId, const std::string& staged) {
    corvel::RuntimeOperationStatusV1 operation{};
    operation.operationId = operationId;
    operation.idempotencyKey = operationId;
    operation.kind = corvel::RuntimeOperationKindV1::restoreBackup;
    operation.state = corvel::RuntimeOperationStateV1::running;
    operation.runtimeApplicationId = appId_;
    RuntimeDatastoreGenerationSwitchTarget target{};
    target.datastoreId = "datastore-1";
    target.kind = corvel::RuntimeDataKindV1::sqlite;
    target.sourceBackupId = "backup-1";
    target.runtimeApplicationId = appId_;
    target.idempotencyKey = operationId;
    target.expectedActiveProviderId = active;
    target.expectedActiveVolumeName = active;
    target.expectedActiveGeneration = 1;
    target.targetProviderId = staged;
    target.targetVolumeName = staged;
    target.proposedGeneration = 2;
    target.operationId = operationId;
    return std::pair{operation, target};
  };
  RuntimeReleaseExecutionRecord release;
  release.releaseId = "release-1";
  release.runtimeApplicationId = appId_;
  release.providerInstanceId = candidate.providerInstanceId;

  // The id is made first because the staged volume's labels and the restore operation must both
  // carry it.
  const std::string restoreId = uniqueName("restore");
  const std::string staged = "tavrin-test-staged-" + appId_;
  volumeWith(staged, "restored", stagedLabels(restoreId));
  const auto [operation, target] = restoreOf(restoreId, staged);
  runtime_->quiesceActiveRuntimeForDatastoreRestore(operation, release, target);
  runtime_->quiesceActiveRuntimeForDatastoreRestore(operation, release, target);  // a repeat
  EXPECT_EQ(stateOf(candidate.providerInstanceId), "exited");
  // The state includes the operation id, so the record tells which restore stopped the release.
  // The repeated call with the same operation left this state as it was.
  EXPECT_EQ(recordOf(candidate).state, "datastore_restore_quiesced:" + restoreId);
  const RuntimePlanDatastoreOutput switched{
      .providerId = staged, .resources = {}, .attachment = attachmentOn(staged)};
  // The release has to be quiesced before this step and is not started by it. Its record already
  // points to the staged volume on the next line, while the application comes up only after the
  // lease has moved too.
  runtime_->reattachActiveRuntimeForDatastoreRestore(operation, release, target, switched);
  EXPECT_EQ(recordOf(candidate).runtimePlanDatastoreAttachment, attachmentOn(staged));
  grant(staged);  // the datastore side hands the lease to the new generation
  runtime_->startActiveRuntimeAfterDatastoreRestore(operation, release, target, switched);
  EXPECT_EQ(recordOf(candidate).state, "running");
  // The row "before" is gone and "restored" has taken its place, so the application really runs on
  // the staged volume. The single "one" was written by this request; the earlier mark stayed
  // behind on the old volume.
  EXPECT_EQ(httpGet(portOf(candidate), "/write"), "HTTP/1.1 200 OK wrote restored,one");
  expectRecordedProfile(recordOf(candidate));
  // An output of another datastore is refused before anything is touched.
  EXPECT_EQ(
      errorOf([&] {
        runtime_->reattachActiveRuntimeForDatastoreRestore(
            operation, release, target,
            {.providerId = "elsewhere", .resources = {}, .attachment = attachmentOn("elsewhere")});
      }),
      "1313 The datastore requires an activation-time writer transition before this "
      "candidate can run.");

  // A second restore stages, then fails before its quiesce: its staged copy goes, and a volume
  // of that name that another operation made stays.
  const std::string failedId = uniqueName("restore");
  // This volume is labelled with the id of the restore that is about to be discarded, and no
  // quiesce is ever called for that restore. Those are the conditions under which the copy may be
  // removed.
  const std::string abandoned = "tavrin-test-abandoned-" + appId_;
  volumeWith(abandoned, "abandoned", stagedLabels(failedId));
  const auto [failedOperation, failedTarget] = restoreOf(failedId, abandoned);
  runtime_->discardStagedDatastoreRestore(failedOperation, failedTarget);
  EXPECT_FALSE(exists("volume", abandoned));
  const std::string foreign = "tavrin-test-foreign-" + appId_;
  volumeWith(foreign, "foreign", stagedLabels("another-operation"));
  // The target names the foreign volume, but its fresh operation id differs from the one in the
  // labels. The discard returns without an error and leaves the volume in place.
  const auto [otherOperation, otherTarget] = restoreOf(uniqueName("restore"), foreign);
  runtime_->discardStagedDatastoreRestore(otherOperation, otherTarget);
  EXPECT_TRUE(exists("volume", foreign));
  // The active side is never a staged object.
  auto [sameOperation, sameTarget] = restoreOf(uniqueName("restore"), staged);
  // Makes the active and the target volume the same one, which is also the volume the release now
  // runs on. Here the discard throws, in contrast to the foreign volume it quietly skipped, and
  // the last check confirms that the data is still there.
  sameTarget.expectedActiveVolumeName = staged;
  EXPECT_THROW(runtime_->discardStagedDatastoreRestore(sameOperation, sameTarget),
               DockerRuntimePlanAdapterError);
  EXPECT_TRUE(exists("volume", staged));
}

}  // namespace
}  // namespace tavrin::release_test
