// Resumption of command-line deployments and reuse of their secret references over a real
// journal, a real application secret store on the file keychain and a real project folder whose
// canonical archive is measured. The plan executors record what they are given: a run of the
// whole deployment belongs to the executor's own tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "agent/cli_access/cli_deployment_resumer.h"
#include "agent/cli_access/cli_secret_reuser.h"
#include "agent/executor/runtime_plan_executor.h"
#include "agent/host/build_context_builder.h"
#include "agent/journal/journal_test_support.h"
#include "shared/agent/secret_envelope.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using Action = RuntimeCLIProjectDeploymentResumeAction;
using Disposition = corvel::RuntimeCLIProjectDeploymentResumeDispositionV1;
using corvel::RuntimeCLIEnvironmentIntentKindV1;
using corvel::RuntimeCLIEnvironmentIntentV1;
using corvel::RuntimeSecretScopeV1;
using corvel::SecretBytes;

// The applications row, the plans and the stored secrets are all filed under this id, so the
// lookups in the tests meet on it.
const std::string kApp = "runtime-1";
// The key has to pass the intent's validation: the refusal test swaps in the single character "A"
// and gets a validation error instead of an answer.
const std::string kProjectKey(64, 'a');
// It ends in a lowercase "b" on purpose: the projection test turns that last character into "B" to
// show that an uppercase spelling is not accepted as an external version.
const std::string kExternalVersion = "external-v1-0f5e2d6c-1a2b-4c3d-8e9f-0123456789ab";
const std::string kNpmToken = "npm-secret-value";
const std::string kApiKey = "api-key-value";

// Equal sizes are required first, so walking one map is enough: with the same number of names, and
// each name of a found in b, b can hold no extra entry. Values are compared as bytes through
// view().
bool same(const RuntimeApplicationSecretValues& a, const RuntimeApplicationSecretValues& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, value] : a) {
    auto other = b.find(name);
    if (other == b.end() || other->second.view() != value.view()) return false;
  }
  return true;
}

RuntimeApplicationSecretValues values(std::initializer_list<std::pair<std::string, std::string>> list) {
  RuntimeApplicationSecretValues out;
  for (const auto& [name, value] : list) out.emplace(name, SecretBytes(value));
  return out;
}

// Turns the outcome of a call into a number that a test can compare: 0 when nothing is thrown, the
// error's own code for a DomainError, and -2 for a plan validation error. Another exception type
// passes through and fails the test, so an unexpected failure cannot look like an expected
// refusal.
std::int64_t codeOf(const std::function<void()>& work) {
  try {
    work();
  } catch (const corvel::DomainError& error) {
    return error.code();
  } catch (const corvel::RuntimePlanValidationError&) {
    return -2;
  }
  return 0;
}

// Stands where the real plan executor would run. It keeps each request and answers with a fixed
// active deployment, so a test can tell whether a resume reached the executor and with what. It
// writes nothing to the journal.
class RecordingV1Executor final : public RuntimeCLIProjectPlanV1Resuming {
 public:
  corvel::RuntimeDeployPlanV1Result deploy(const corvel::RuntimeDeployPlanV1Request& request,
                                           int, std::span<const std::uint8_t> build,
                                           std::span<const std::uint8_t> runtime) override {
    requests.push_back(request);
    // Both maps are replaced on every call while requests keeps growing, so after several resumes
    // they describe the last one. Each envelope is decoded with its own header line.
    buildSecrets = RuntimePlanExecutor::decodeEnvelope(build, "TAVRIN-BUILD-SECRETS-V1\n");
    runtimeSecrets = RuntimePlanExecutor::decodeEnvelope(runtime, "TAVRIN-SECRETS-V1\n");
    // Identities and plan hash are echoed from the request, but the instance ids are fixed. "ri-1"
    // differs from the "ri-release-1" that makeLive writes, which lets a test see whether a result
    // came from here or from the journal.
    return {.runtimeBackend = "docker_desktop",
            .operationId = "op-1",
            .planHash = request.planHash,
            .identities = {.localRecordId = request.plan.identity.localRecordId,
                           .controlPlaneAppId = request.plan.identity.controlPlaneAppId,
                           .runtimeApplicationId = request.plan.identity.runtimeApplicationId,
                           .releaseId = request.plan.identity.releaseId,
                           .runtimeInstanceId = "ri-1",
                           .providerInstanceId = "pi-1"},
            .lifecycle = corvel::RuntimeDeploymentLifecycleV1::active,
            .generation = 1,
            .localURL = "http://127.0.0.1:8080/",
            .ociDigest = "sha256:" + std::string(64, 'f'),
            .inspection = {},
            .rollback = {}};
  }
  // One entry per deploy call. Its size is how the tests prove that a refused or finished
  // deployment was not run.
  std::vector<corvel::RuntimeDeployPlanV1Request> requests;
  RuntimePlanSecretValues buildSecrets;
  RuntimePlanSecretValues runtimeSecrets;
};

// The database-aware counterpart receives the secrets as maps, not as envelopes, so it can compare
// them on the spot and keep just the verdict.
class RecordingV2Executor final : public RuntimeCLIProjectPlanV2Resuming {
 public:
  corvel::RuntimeDeployPlanV2Result deploy(const corvel::RuntimeDeployPlanV2Request& request, int,
                                           const RuntimeApplicationSecretValues& build,
                                           const RuntimeApplicationSecretValues& runtime) override {
    requests.push_back(request);
    // Both scopes must match exactly, an additional name included. The flag is rewritten by each
    // call and reflects the latest one.
    sawStoredValues = same(build, values({{"NPM_TOKEN", kNpmToken}})) &&
                      same(runtime, values({{"API_KEY", kApiKey}}));
    // A local recorder supplies the base result. What it records disappears with it, so the
    // fixture's v1_ stays empty when a deployment goes through this executor.
    RecordingV1Executor v1;
    corvel::RuntimeDeployPlanV2Result result;
    // The base request carries the base plan with that plan's own hash. The descriptor can be -1
    // and the envelopes empty, because the recorder ignores the first and merely decodes the
    // others.
    result.base = v1.deploy({.idempotencyKey = request.idempotencyKey,
                             .plan = request.plan.basePlan,
                             .planHash = request.plan.basePlan.planHash(),
                             .buildSecrets = {},
                             .runtimeSecrets = {}},
                            -1, corvel::BuildSecretEnvelopeV1::empty().bytes(),
                            corvel::RuntimeSecretEnvelopeV1::empty().bytes());
    // The outer hash is that of the database-aware plan, while result.base keeps the hash of the
    // base plan. The two must not be mixed up.
    result.planHash = request.planHash;
    result.identities = {.base = result.base.identities, .databaseAttachmentIds = {"att-1"}};
    return result;
  }
  std::vector<corvel::RuntimeDeployPlanV2Request> requests;
  bool sawStoredValues = false;
};

/// The real validator, counted.
class CountingSourceValidator final : public RuntimeCLIProjectSourceValidating {
 public:
  RuntimePlanSourceEvidence validateSource(const corvel::RuntimePlanV1& plan, int fd) override {
    // Counted before delegating, so a validation that throws is counted as well. The edited-folder
    // test relies on this: it expects the error and a count of 1.
    ++calls;
    return real.validateSource(plan, fd);
  }
  SecureRuntimeCLIProjectSourceValidator real;
  int calls = 0;
};

/// A selector that offers one fixed record (for database-aware records, whose journal state
/// belongs to the database journal's own tests).
class OneRecord final : public RuntimeCLIProjectDeploymentResumeSelecting {
 public:
  explicit OneRecord(RuntimeCLIProjectDeploymentResumeRecord record) : record_(std::move(record)) {}
  std::optional<RuntimeCLIProjectDeploymentResumeRecord> cliProjectDeploymentResumeRecord(
      const std::string&) override {
    // The application id is ignored and the same record is offered on every call.
    return record_;
  }
  RuntimeCLIProjectDeploymentResumeRecord rearmFailedCLIProjectDeployment(
      const RuntimeCLIProjectDeploymentResumeRecord&) override {
    // Records offered this way carry the resume action, so re-arming should not come up. If it
    // did, codeOf would not catch this logic_error and the test would fail visibly.
    throw std::logic_error("not offered");
  }

 private:
  RuntimeCLIProjectDeploymentResumeRecord record_;
};

// Sets up everything a resume needs: a journal, a secret store holding the values of plan_, and an
// open project folder whose measured digest is written into the plans. Tests add journal rows
// through the helpers, derive an intent from a plan, change one thing and call resume.
class CLIResumeTest : public test::RuntimeJournalFixture {
 public:
  // Public so that the arranging lambdas of the case tables can reach them.
  void SetUp() override {
    RuntimeJournalFixture::SetUp();
    // The resumer reads its records through this adapter over the fixture's journal, so rows
    // inserted with rawExecute are what it finds.
    recordsOwner_ = std::make_unique<JournalRuntimeCLIProjectRecords>(journal());
    recordsPtr_ = recordsOwner_.get();
    ::setenv("XDG_DATA_HOME", (base_ / "data").c_str(), 1);
    // XDG_DATA_HOME is pointed into the fixture's folder just above, before the keychain directory
    // is worked out. In the other order a directory derived from that variable would lie outside
    // the test's own folder.
    keychain_ = std::make_unique<corvel::keychain::FileKeychain>(
        corvel::keychain::userKeychainDirectory(corvel::keychain::kRuntimeAgentKeychainNamespace));
    secretStore_ = std::make_unique<RuntimeApplicationSecretStore>(
        std::make_unique<KeychainRuntimeApplicationSecretItemStore>(
            *keychain_, "com.fennbrook.corvel.runtime-secrets.v1.test"));
    project_ = base_ / "project";
    fs::create_directories(project_);
    // The streams are temporaries, so each file is flushed and closed at the end of its statement.
    // The content is therefore complete on disk before the digest is measured below.
    std::ofstream(project_ / "server.js") << "console.log('hi')\n";
    std::ofstream(project_ / "package.json") << "{}\n";
    // The resumer is given this descriptor, not a path. It stays open for the whole test, so later
    // edits under project_ are visible through it.
    folder_ = ::open(project_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A fatal failure here ends SetUp and skips the test body. TearDown still runs, and closing -1
    // then merely returns an error.
    ASSERT_GE(folder_, 0);
    // The archive bytes are thrown away and just the digest is kept. Measuring the real folder is
    // what lets the real validator accept plans made by planOf.
    SecureBuildContextBuilder builder(folder_, kSecureBuildContextLimits);
    digest_ = builder.stream([](std::span<const std::uint8_t>) {}).archiveDigest;

    // Must follow the measurement, since planOf copies digest_ into the plan.
    plan_ = planOf("release-1");
    auto build = values({{"NPM_TOKEN", kNpmToken}});
    auto runtime = values({{"API_KEY", kApiKey}});
    // The values are stored under the references of plan_. Plans that keep the same references,
    // such as the copy with a release task, can therefore be resumed without storing anything
    // again. The callback has nothing to do here.
    secretStore_->persistAtomically(kApp, plan_.secrets, build, runtime, [] {});
    // The ids repeat those that planOf puts into the plan. The row starts without an active
    // release; activeRelease fills that in when a test needs a live one.
    rawExecute(
        "INSERT INTO applications (runtime_application_id, workspace_id, local_record_id, "
        "control_plane_app_id, display_name, state, created_at, updated_at) "
        "VALUES ('runtime-1', 'ws-1', 'local-1', 'app-cp-1', 'Shop Front', 'managed', 0, 0)");
  }
  // The variable is removed so that later tests in the same process do not inherit this test's
  // folder. The keychain and the secret store live on until the fixture object is destroyed.
  void TearDown() override {
    ::close(folder_);
    ::unsetenv("XDG_DATA_HOME");
    RuntimeJournalFixture::TearDown();
  }

  // Plans differ by release id alone. The version of NPM_TOKEN is computed from the bytes of its
  // value, so changing kNpmToken changes the version too, whereas API_KEY has a fixed external
  // version that says nothing about its value. Usable once digest_ is set.
  corvel::RuntimePlanV1 planOf(const std::string& release) const {
    corvel::RuntimePlanV1 plan = test::smallPlanFor(kApp, release);
    plan.identity.localRecordId = "local-1";
    plan.identity.controlPlaneAppId = "app-cp-1";
    plan.sourceSHA256 = digest_;
    // Sorted by scope, then name, as the journal lists them.
    plan.secrets = {
        {.name = "NPM_TOKEN",
         .scope = RuntimeSecretScopeV1::build,
         .version = RuntimeCLIEnvironmentIntentV1::literalVersionOf(
             std::span(reinterpret_cast<const std::uint8_t*>(kNpmToken.data()), kNpmToken.size()))},
        {.name = "API_KEY", .scope = RuntimeSecretScopeV1::runtime, .version = kExternalVersion}};
    return plan;
  }

  // Copies every field from the plan, so the intent agrees with a record of that plan until a test
  // alters something. The plan must have a control plane app id and secret versions the projection
  // accepts, because both optionals are dereferenced unchecked.
  corvel::RuntimeCLIProjectDeploymentIntentV1 intentFor(const corvel::RuntimePlanV1& plan) const {
    return {.projectKey = kProjectKey,
            .sourceSHA256 = plan.sourceSHA256,
            .workspaceId = plan.workspaceId,
            .placementDeviceId = "device-1",
            .localRecordId = plan.identity.localRecordId,
            .controlPlaneAppId = *plan.identity.controlPlaneAppId,
            .runtimeApplicationId = plan.identity.runtimeApplicationId,
            .displayName = plan.displayName,
            .service = plan.service,
            .data = plan.data,
            .egress = plan.egress,
            .releaseTask = plan.releaseTask,
            .environment = *RuntimeCLIProjectSecretRules::environmentIntent(plan.secrets),
            .database = std::nullopt,
            .policyRevision = plan.policyRevision};
  }
  // The binding repeats the intent's identities, so the two agree by construction. Tests that
  // expect error 1002 change one id in the returned copy.
  static corvel::RuntimeCLIProjectBinding bindingFor(
      const corvel::RuntimeCLIProjectDeploymentIntentV1& intent) {
    return {.projectKey = intent.projectKey,
            .localRecordId = intent.localRecordId,
            .controlPlaneAppId = intent.controlPlaneAppId,
            .runtimeApplicationId = intent.runtimeApplicationId,
            .displayName = intent.displayName,
            .createdAt = {},
            .updatedAt = {}};
  }

  // Journal rows as the deployment operations leave them (cf. the journal's own tests).
  void addRelease(const corvel::RuntimePlanV1& plan, int generation, const std::string& role) {
    // The role is written to the lifecycle column as well. The request hash is that of "op-1", so
    // the matching deployment row has to be added under that operation id for the two tables to
    // agree.
    rawExecute(
        "INSERT INTO releases (release_id, runtime_application_id, generation, role, "
        "plan_schema, plan_hash, request_hash, canonical_plan, lifecycle, created_at, "
        "updated_at) VALUES ('" +
        plan.identity.releaseId + "', 'runtime-1', " + std::to_string(generation) + ", '" + role +
        "', 'tavrin.runtime-plan.v1', '" + plan.planHash() + "', '" + requestHash("op-1", plan) +
        "', X'" + corvel::hexLower(plan.canonicalJSONData()) + "', '" + role + "', 0, 0)");
    // The references are stored a second time as rows, beside the canonical plan that already
    // contains them, one row per secret.
    for (const auto& secret : plan.secrets) {
      rawExecute("INSERT INTO secret_references (release_id, scope, name, version) VALUES ('" +
                 plan.identity.releaseId + "', '" + std::string(corvel::rawValue(secret.scope)) +
                 "', '" + secret.name + "', '" + secret.version + "')");
    }
  }
  // The hash is made from the idempotency key and the plan hash. The key is built as "key-" plus
  // the operation id, exactly as addDeployment stores it: for "op-1" that is "key-op-1". A request
  // rebuilt from the row then reproduces the recorded hash.
  static std::string requestHash(const std::string& operationId, const corvel::RuntimePlanV1& plan) {
    return corvel::RuntimeBeginDeploymentRequestV1::makeRequestHash("key-" + operationId,
                                                                    plan.planHash());
  }
  // The state also decides the error columns: "failed" gets an error code and a terminal time,
  // every other state leaves both NULL.
  void addDeployment(const std::string& operationId, const corvel::RuntimePlanV1& plan,
                     const std::string& state) {
    // The checkpoint is an arbitrary step name. Re-arming sets it to "intent_recorded", so a test
    // can see that the row was really rewritten.
    rawExecute(
        "INSERT INTO operations (operation_id, idempotency_key, kind, state, checkpoint, "
        "runtime_application_id, release_id, generation, plan_hash, request_hash, "
        "error_code, created_at, updated_at, terminal_at) VALUES ('" +
        operationId + "', 'key-" + operationId + "', 'deployment', '" + state +
        "', 'some_step', 'runtime-1', '" + plan.identity.releaseId + "', 1, '" + plan.planHash() +
        "', '" + requestHash(operationId, plan) + "', " +
        (state == "failed" ? "'build_failed'" : "NULL") + ", 0, 0, " +
        (state == "failed" ? "1" : "NULL") + ")");
  }
  // An UPDATE, so the release row must exist already; otherwise nothing changes and no error is
  // raised.
  void makeLive(const std::string& release) {
    // One digest serves as image digest, artifact reference and inspected digest, so the release
    // describes a single image that passed inspection.
    const std::string image = "sha256:" + std::string(64, 'f');
    rawExecute("UPDATE releases SET runtime_instance_id = 'ri-" + release +
               "', provider_instance_id = 'pi-" + release +
               "', local_url = 'http://127.0.0.1:8080/', oci_digest = '" + image +
               "', artifact_reference = '" + image +
               "', inspection_status = 'passed', inspected_artifact_digest = '" + image +
               "', violation_codes_json = CAST('[]' AS BLOB), candidate_healthy = 1 "
               "WHERE release_id = '" + release + "'");
  }
  /// release-1 active and live, op-1 succeeded; its publication "linked" or not yet applied.
  void activeRelease(const corvel::RuntimePlanV1& plan, const std::string& applied) {
    // The order counts: makeLive updates the row that addRelease inserts. The statements below
    // name release-1 literally, so the plan must carry that release id.
    addRelease(plan, 1, "active");
    makeLive(plan.identity.releaseId);
    addDeployment("op-1", plan, "succeeded");
    // Makes the application point at the release. Without it the release row would be marked
    // active while the application knew of no active release.
    rawExecute(
        "UPDATE applications SET active_release_id = 'release-1', active_generation = 1");
    // The applied state is the one thing that varies here: with "linked" the resumer reports the
    // deployment as published, with "unknown" it resumes it.
    rawExecute(
        "INSERT INTO publications (route_binding_id, runtime_application_id, release_id, "
        "public_url, desired_state, applied_state, operation_id, created_at, updated_at) "
        "VALUES ('route-1', 'runtime-1', 'release-1', 'https://shop.example.test/', 'linked', '" +
        applied + "', 'op-1', 0, 0)");
  }

  // suppliedApiKey has three meanings: absent sends no supplied secrets at all, an empty string
  // lists API_KEY as missing, and other text is sent as the value the tool holds.
  corvel::RuntimeCLIProjectDeploymentResumeResultV1 resume(
      const corvel::RuntimeCLIProjectDeploymentIntentV1& intent,
      const std::optional<std::string>& suppliedApiKey = std::nullopt) {
    return resumeWith(*recordsPtr_, intent, suppliedApiKey);
  }
  // Takes the record source as a parameter so that a test can offer a record the journal does not
  // contain. A new resumer is built per call, but validator and executors are members, so their
  // counts add up over a test.
  corvel::RuntimeCLIProjectDeploymentResumeResultV1 resumeWith(
      RuntimeCLIProjectDeploymentResumeSelecting& records,
      const corvel::RuntimeCLIProjectDeploymentIntentV1& intent,
      const std::optional<std::string>& suppliedApiKey = std::nullopt) {
    RuntimeCLIProjectDeploymentResumer resumer(records, *secretStore_, validator_, v1_, v2_);
    // The supplied request and both envelopes are left out together. Passing envelopes without the
    // request is refused with 1004.
    if (!suppliedApiKey) {
      return resumer.resume({intent}, bindingFor(intent), folder_, std::nullopt, std::nullopt,
                            std::nullopt);
    }
    // The envelopes carry every entry the tool holds a value for; an empty supplied value
    // stands for an external entry the tool lists as missing.
    const bool missing = suppliedApiKey->empty();
    // The build token is supplied with its stored value in every case, which leaves API_KEY as the
    // single possible difference.
    auto build = corvel::BuildSecretEnvelopeV1::encode(values({{"NPM_TOKEN", kNpmToken}}));
    auto runtime = corvel::RuntimeSecretEnvelopeV1::encode(
        missing ? RuntimeApplicationSecretValues{} : values({{"API_KEY", *suppliedApiKey}}));
    // An external entry carries no literal version, so the list names the variable without
    // claiming anything about its value.
    std::vector<RuntimeCLIEnvironmentIntentV1> missingExternal;
    if (missing) {
      missingExternal.push_back({.name = "API_KEY",
                                 .scope = RuntimeSecretScopeV1::runtime,
                                 .kind = RuntimeCLIEnvironmentIntentKindV1::external});
    }
    // The counts, sizes and name hashes come from the same encoding as the envelopes passed below,
    // so the description fits the bytes.
    const corvel::RuntimeCLIProjectDeploymentResumeWithSecretsRequestV1 supplied{
        .intent = intent,
        .missingExternal = missingExternal,
        .buildSecrets = {.count = build.metadata.count,
                         .payloadBytes = build.metadata.payloadBytes,
                         .namesSHA256 = build.metadata.namesSHA256},
        .runtimeSecrets = {.count = runtime.metadata.count,
                           .payloadBytes = runtime.metadata.payloadBytes,
                           .namesSHA256 = runtime.metadata.namesSHA256}};
    return resumer.resume({intent}, bindingFor(intent), folder_, supplied, build.envelope.bytes(),
                          runtime.envelope.bytes());
  }

  // Declared before secretStore_, which is built on it. Members are destroyed in reverse order, so
  // the store goes first.
  std::unique_ptr<corvel::keychain::FileKeychain> keychain_;
  std::unique_ptr<RuntimeApplicationSecretStore> secretStore_;
  fs::path project_;
  int folder_ = -1;
  // Digest of the project folder as SetUp left it. It is not refreshed when a test edits a file.
  std::string digest_;
  // The recorded plan in most tests. The secret store holds values for exactly its references.
  corvel::RuntimePlanV1 plan_;
  std::unique_ptr<JournalRuntimeCLIProjectRecords> recordsOwner_;
  // Points into recordsOwner_ and owns nothing.
  JournalRuntimeCLIProjectRecords* recordsPtr_ = nullptr;
  CountingSourceValidator validator_;
  RecordingV1Executor v1_;
  RecordingV2Executor v2_;
};

// The supplied values equal the stored ones here, so they act as a check that lets the resume go
// ahead.
TEST_F(CLIResumeTest, AnInterruptedDeploymentIsResubmittedWithTheStoredSecrets) {
  addRelease(plan_, 1, "candidate");
  addDeployment("op-1", plan_, "interrupted");
  const auto intent = intentFor(plan_);

  const auto result = resume(intent, kApiKey);
  EXPECT_EQ(result.disposition, Disposition::resumedV1);
  ASSERT_TRUE(result.deploymentV1);
  ASSERT_EQ(v1_.requests.size(), 1u);
  const auto& request = v1_.requests.front();
  // The recorded key is used again instead of a new one, which keeps the resubmission the same
  // request as the interrupted one.
  EXPECT_EQ(request.idempotencyKey, "key-op-1");
  EXPECT_EQ(request.plan, plan_);
  EXPECT_EQ(request.planHash, plan_.planHash());
  EXPECT_TRUE(same(v1_.buildSecrets, values({{"NPM_TOKEN", kNpmToken}})));
  EXPECT_TRUE(same(v1_.runtimeSecrets, values({{"API_KEY", kApiKey}})))
      << "the stored values travel, never the supplied ones";

  // Without supplied values, or without the external one, the stored ones serve as they are.
  EXPECT_EQ(resume(intent).disposition, Disposition::resumedV1);
  // The recording executor leaves the journal alone, so op-1 can be found and resumed again by
  // each of these calls.
  EXPECT_EQ(resume(intent, "").disposition, Disposition::resumedV1);
}

// Supplied values are compared with the stored ones, and a difference stops the resume before the
// executor is reached.
TEST_F(CLIResumeTest, ASuppliedValueThatDiffersIsAChangedIntent) {
  addRelease(plan_, 1, "candidate");
  addDeployment("op-1", plan_, "running");
  const auto intent = intentFor(plan_);
  std::string oneByte = kApiKey;
  // Flips the lowest bit of the last byte, turning the final "e" into "d". The length stays the
  // same, so a comparison of lengths would miss it; the other two values are one byte longer and
  // one byte shorter.
  oneByte.back() ^= 1;
  for (const std::string& supplied : {oneByte, kApiKey + "x", kApiKey.substr(1)}) {
    EXPECT_EQ(resume(intent, supplied).disposition, Disposition::intentChanged) << supplied;
  }
  EXPECT_TRUE(v1_.requests.empty());
}

// Runs the same two questions against each journal state. A changed intent is reported as changed
// while a deployment is still unfinished, and as not found once it is published or failed, so the
// tool can start afresh.
TEST_F(CLIResumeTest, WhatTheRecordIsDecidesChangedOrNotFound) {
  const struct {
    const char* why;
    std::function<void(CLIResumeTest&)> arrange;
    Disposition unchanged;  // the answer for the intent of the recorded plan
    Disposition changed;    // the answer for an intent whose display name changed
  } cases[] = {
      {"nothing recorded", [](auto&) {}, Disposition::notFound, Disposition::notFound},
      {"in progress",
       [](auto& t) {
         // With no live instance and a pending operation, this is a deployment that has merely not
         // finished.
         t.addRelease(t.plan_, 1, "candidate");
         t.addDeployment("op-1", t.plan_, "pending");
       },
       Disposition::resumedV1, Disposition::intentChanged},
      {"active, publication not applied",
       [](auto& t) { t.activeRelease(t.plan_, "unknown"); }, Disposition::resumedV1,
       Disposition::intentChanged},
      {"published", [](auto& t) { t.activeRelease(t.plan_, "linked"); },
       Disposition::finalizePublishedV1, Disposition::notFound},
      {"failed before going live",
       [](auto& t) {
         // makeLive is not called, so the release has no instance and never served.
         t.addRelease(t.plan_, 1, "failed");
         t.addDeployment("op-1", t.plan_, "failed");
       },
       Disposition::resumedV1, Disposition::notFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Empties the journal between cases, because they reuse the same release and operation ids.
    // Rows that refer to a release go before the release itself, and the application's pointers
    // are reset with them.
    rawExecute(
        "DELETE FROM publications; DELETE FROM operations; DELETE FROM secret_references; "
        "DELETE FROM releases; UPDATE applications SET active_release_id = NULL, "
        "active_generation = NULL, candidate_release_id = NULL, candidate_generation = NULL");
    c.arrange(*this);
    auto changed = intentFor(plan_);
    changed.displayName = "Shop Back";
    // The changed intent has to go first. Resuming the failed attempt re-arms it to pending, and a
    // changed intent would then be answered with intentChanged instead of notFound.
    EXPECT_EQ(resume(changed).disposition, c.changed);
    // Cleared so that the count below belongs to the second resume alone.
    v1_.requests.clear();
    const auto result = resume(intentFor(plan_));
    EXPECT_EQ(result.disposition, c.unchanged);
    // One request exactly when the answer is resumedV1; a finished or unknown deployment must not
    // run the executor.
    EXPECT_EQ(v1_.requests.size(), c.unchanged == Disposition::resumedV1 ? 1u : 0u);
  }
}

// A failed operation is put back to pending in the journal and then deployed like an interrupted
// one.
TEST_F(CLIResumeTest, AFailedAttemptIsReArmedAndReportedAsResumed) {
  addRelease(plan_, 1, "failed");
  addDeployment("op-1", plan_, "failed");
  const auto result = resume(intentFor(plan_));
  EXPECT_EQ(result.disposition, Disposition::resumedV1) << "never retryFresh";
  // addDeployment wrote "failed" and "some_step", so finding both new values in one row shows that
  // the existing operation was updated.
  EXPECT_EQ(count("operations", "state = 'pending' AND checkpoint = 'intent_recorded'"), 1);
  EXPECT_EQ(count("events", "kind = 'terminal_retry_rearmed'"), 1);
  ASSERT_EQ(v1_.requests.size(), 1u);
  // Re-arming keeps the original operation and its key; no second one is made.
  EXPECT_EQ(v1_.requests.front().idempotencyKey, "key-op-1");
}

// The result has to be put together from journal rows, since nothing is deployed.
TEST_F(CLIResumeTest, APublishedDeploymentIsReportedWithoutDeploying) {
  activeRelease(plan_, "linked");
  const auto result = resume(intentFor(plan_));
  EXPECT_EQ(result.disposition, Disposition::finalizePublishedV1);
  ASSERT_TRUE(result.deploymentV1);
  EXPECT_EQ(result.deploymentV1->identities.releaseId, "release-1");
  // This is the id makeLive stored. The recording executor would have answered "ri-1".
  EXPECT_EQ(result.deploymentV1->identities.runtimeInstanceId, "ri-release-1");
  EXPECT_TRUE(v1_.requests.empty());
}

// Two kinds of source mismatch are kept apart: an intent that disagrees with the record is an
// ordinary answer, while a folder that disagrees with both is an error.
TEST_F(CLIResumeTest, TheSourceDecidesBeforeAnySecretIsRead) {
  addRelease(plan_, 1, "candidate");
  addDeployment("op-1", plan_, "running");
  // An intent naming another digest than the record: changed, and the folder is not read.
  auto other = intentFor(plan_);
  other.sourceSHA256 = "sha256:" + std::string(64, '0');
  EXPECT_EQ(resume(other).disposition, Disposition::intentChanged);
  // The two digests are compared as text before the folder is measured, so the validator has not
  // been called yet.
  EXPECT_EQ(validator_.calls, 0);

  // The folder no longer is the recorded source.
  std::ofstream(project_ / "server.js", std::ios::app) << "// edited\n";
  // Intent and record still name the same digest, so the comparison passes and the real validator
  // measures the folder. The appended line changes the archive, hence the error.
  EXPECT_EQ(codeOf([&] { resume(intentFor(plan_)); }), 1801);
  EXPECT_EQ(validator_.calls, 1);
  EXPECT_TRUE(v1_.requests.empty());
}

// A release task that the active record lacks is answered with notFound, unlike a changed display
// name, which gives intentChanged in the same journal state.
TEST_F(CLIResumeTest, AReleaseTaskMissingFromAnActiveRecordIsNotAChange) {
  // The copy keeps release id and secret references but has another plan hash, so it needs its own
  // journal rows below.
  auto withTask = plan_;
  withTask.releaseTask = corvel::test::migrateTask();
  // Recorded without the task, asked with it: the tool should deploy afresh.
  activeRelease(plan_, "unknown");
  EXPECT_EQ(resume(intentFor(withTask)).disposition, Disposition::notFound);
  // Both with the same task: resumed.
  rawExecute(
      "DELETE FROM publications; DELETE FROM operations; DELETE FROM secret_references; "
      "DELETE FROM releases");
  // Inserts release-1 and op-1 again, which is why the earlier rows had to be deleted first.
  activeRelease(withTask, "unknown");
  EXPECT_EQ(resume(intentFor(withTask)).disposition, Disposition::resumedV1);
}

TEST_F(CLIResumeTest, EvidenceThatIsNotTheRecordedRequestIsRefused) {
  addRelease(plan_, 1, "candidate");
  addDeployment("op-1", plan_, "running");
  // The replacement is a well-formed hash, so the mismatch shows up when the request is rebuilt
  // and compared, not while parsing.
  rawExecute("UPDATE operations SET request_hash = 'sha256:" + std::string(64, 'e') + "'");
  // The journal keeps the operation's hash; the rebuilt request must reproduce it.
  EXPECT_EQ(codeOf([&] { resume(intentFor(plan_)); }), 1004);
  EXPECT_TRUE(v1_.requests.empty());

  // A binding of another project or application, and a supplied request without its envelopes.
  const auto intent = intentFor(plan_);
  // Built by hand because resumeWith derives the binding from the intent and could not pass one
  // that disagrees.
  RuntimeCLIProjectDeploymentResumer resumer(*recordsPtr_, *secretStore_, validator_, v1_, v2_);
  auto binding = bindingFor(intent);
  // Changes one id, so the binding and the intent name different applications.
  binding.runtimeApplicationId = "runtime-2";
  EXPECT_EQ(codeOf([&] { resumer.resume({intent}, binding, folder_, std::nullopt, std::nullopt, std::nullopt); }),
            1002);
  const SecretBytes& empty = corvel::RuntimeSecretEnvelopeV1::empty();
  EXPECT_EQ(codeOf([&] {
              resumer.resume({intent}, bindingFor(intent), folder_, std::nullopt, empty.bytes(),
                             empty.bytes());
            }),
            1004);
  auto invalid = intent;
  // The binding is derived from the altered intent, so the two still agree; what fails is the
  // validation of the key itself, reported as -2.
  invalid.projectKey = "A";
  EXPECT_EQ(codeOf([&] { resumer.resume({invalid}, bindingFor(invalid), folder_, std::nullopt, std::nullopt, std::nullopt); }),
            -2);
}

// Checks the matching rule directly first, then a whole resume, using a hand-made record so that
// no database rows are needed.
TEST_F(CLIResumeTest, DatabaseAwareRecordsMatchOnlyOneOwnedManagedAttachment) {
  const auto database = corvel::RuntimeDatabaseResourceSpecV2{test::managedPostgresResource("db-1")};
  // Wraps the same base plan, so the secrets already in the store belong to this plan as well.
  corvel::RuntimePlanV2 plan{.schema = std::string(corvel::RuntimePlanV2::schemaIdentifier),
                             .basePlan = plan_,
                             .databaseAttachments = {test::attachmentFor(database, "att-1", kApp)}};
  auto intent = intentFor(plan_);
  // The name equals the display name recorded for "db-1", and the environment entry is taken from
  // the attachment, so intent and record describe the same database.
  intent.database = corvel::RuntimeCLIManagedDatabaseIntentV1{
      .name = "Orders",
      .kind = corvel::RuntimeDatabaseKindV2::postgres,
      .environment = plan.databaseAttachments.front().environment.front()};
  // Just the metadata is kept; the values themselves come from the secret store when the resumer
  // rebuilds the request.
  auto buildTransfer = corvel::BuildSecretEnvelopeV1::encode(values({{"NPM_TOKEN", kNpmToken}})).metadata;
  auto runtimeTransfer = corvel::RuntimeSecretEnvelopeV1::encode(values({{"API_KEY", kApiKey}})).metadata;
  // The request as it would first have been submitted. Its hash goes into the record, and the
  // resumer must arrive at the same hash from the stored values.
  corvel::RuntimeDeployPlanV2Request recorded{
      .idempotencyKey = "key-act-1",
      .activationMode = corvel::RuntimeDeployPlanV2ActivationMode::buildFromSource,
      .plan = plan,
      .planHash = plan.planHash(),
      .buildSecrets = {buildTransfer.count, buildTransfer.payloadBytes, buildTransfer.namesSHA256},
      .runtimeSecrets = {runtimeTransfer.count, runtimeTransfer.payloadBytes,
                         runtimeTransfer.namesSHA256},
      .preparedArtifactId = std::nullopt};
  const RuntimeCLIProjectDeploymentV2ResumeRecord record{
      .operationId = "act-1",
      .idempotencyKey = "key-act-1",
      .requestHash = recorded.requestHash(),
      .activationMode = corvel::RuntimeDeployPlanV2ActivationMode::buildFromSource,
      .plan = plan,
      .databaseDisplayNames = {{"db-1", "Orders"}},
      .action = Action::resume};

  EXPECT_TRUE(RuntimeCLIProjectDeploymentResumer::matches({record}, intent, true));
  // Each entry spoils one property of a record that otherwise matches: the display name, the mode,
  // the access, the device, and lastly the number of attachments, which becomes two.
  const std::vector<std::function<void(RuntimeCLIProjectDeploymentV2ResumeRecord&)>> breaks = {
      [](auto& r) { r.databaseDisplayNames["db-1"] = "Order"; },
      [](auto& r) { r.plan.databaseAttachments.front().mode = corvel::RuntimeDatabaseModeV2::external; },
      [](auto& r) { r.plan.databaseAttachments.front().access = corvel::RuntimeDatabaseAccessV2::readWrite; },
      [](auto& r) { r.plan.databaseAttachments.front().placementDeviceId = "device-2"; },
      [](auto& r) { r.plan.databaseAttachments.push_back(r.plan.databaseAttachments.front()); },
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    // A fresh copy per round, so the changes do not pile up and each one is shown to be enough to
    // prevent a match.
    auto broken = record;
    breaks[i](broken);
    EXPECT_FALSE(RuntimeCLIProjectDeploymentResumer::matches({broken}, intent, true)) << i;
  }
  // A plain record whose plan keeps its own datastore never matches.
  auto withData = plan_;
  // The intent is derived from this same plan and carries the same data, so the refusal does not
  // come from a difference between the two.
  withData.data = corvel::test::postgresData();
  EXPECT_FALSE(RuntimeCLIProjectDeploymentResumer::matches(
      {RuntimeCLIProjectDeploymentV1ResumeRecord{
          .operationId = "op-1", .idempotencyKey = "k", .requestHash = "h", .plan = withData}}, intentFor(withData), true));

  // Resumed through the database-aware executor with the stored maps.
  OneRecord offered{{record}};
  const auto result = resumeWith(offered, intent);
  EXPECT_EQ(result.disposition, Disposition::resumedV2);
  ASSERT_EQ(v2_.requests.size(), 1u);
  // Equal hashes mean that the request put together from record and store is the one first
  // submitted.
  EXPECT_EQ(v2_.requests.front().requestHash(), record.requestHash);
  EXPECT_TRUE(v2_.sawStoredValues);
  EXPECT_EQ(result.databaseAttachments, plan.databaseAttachments);

  // Another recorded hash, or an activation that reused a prepared artifact: not this request.
  for (auto change : std::vector<std::function<void(RuntimeCLIProjectDeploymentV2ResumeRecord&)>>{
           [](auto& r) { r.requestHash = "sha256:" + std::string(64, 'e'); },
           [](auto& r) {
             r.activationMode = corvel::RuntimeDeployPlanV2ActivationMode::reusePreparedArtifact;
           }}) {
    // Starts from the good record each time, so each of the two changes is refused on its own
    // account.
    auto other = record;
    change(other);
    OneRecord refused{{other}};
    EXPECT_EQ(codeOf([&] { resumeWith(refused, intent); }), 1004);
  }
  // Still the one request from the successful resume: neither refusal reached the executor.
  EXPECT_EQ(v2_.requests.size(), 1u);
}

// The projection turns a plan's secret references into the list an intent carries. It sorts them,
// marks each as literal or external by its version string, and gives no list when a version fits
// neither form.
TEST(CLIProjectSecretRules, TheEnvironmentProjection) {
  using corvel::RuntimeSecretReferenceV1;
  const std::string literal = "literal-v1-0123456789abcdef01234567";
  // Given out of order on purpose. Sorting by scope and then by name moves TOKEN, the build entry,
  // from last to first and puts ALPHA ahead of ZED.
  const auto projected = RuntimeCLIProjectSecretRules::environmentIntent(
      {{"ZED", RuntimeSecretScopeV1::runtime, literal},
       {"ALPHA", RuntimeSecretScopeV1::runtime, kExternalVersion},
       {"TOKEN", RuntimeSecretScopeV1::build, literal}});
  ASSERT_TRUE(projected);
  ASSERT_EQ(projected->size(), 3u);
  EXPECT_EQ((*projected)[0].name, "TOKEN") << "build before runtime";
  EXPECT_EQ((*projected)[1].name, "ALPHA");
  EXPECT_EQ((*projected)[1].kind, RuntimeCLIEnvironmentIntentKindV1::external);
  EXPECT_FALSE((*projected)[1].literalVersion);
  EXPECT_EQ((*projected)[2].literalVersion, literal);

  std::string upper = kExternalVersion;
  // The text stays the same apart from the case of one hexadecimal digit, and that alone makes the
  // version unacceptable.
  upper.back() = 'B';
  for (const std::string& version :
       {upper, std::string("external-v1-not-a-uuid"), std::string("v2"), std::string("literal")}) {
    // The first reference is valid every time, so one bad version is enough to reject the whole
    // list; the bad entry is not just dropped.
    EXPECT_FALSE(RuntimeCLIProjectSecretRules::environmentIntent(
        {{"A", RuntimeSecretScopeV1::runtime, literal}, {"B", RuntimeSecretScopeV1::runtime, version}}))
        << version;
  }
  // No references is a valid input: the result is an empty list, which differs from the missing
  // result above. An empty optional would not compare equal here.
  EXPECT_EQ(RuntimeCLIProjectSecretRules::environmentIntent({}),
            std::vector<RuntimeCLIEnvironmentIntentV1>{});
}

// The supplied map may be a subset of the stored one, but every name in it must exist there with
// identical bytes. Names that are stored and not supplied do not count against it.
TEST(CLIProjectSecretRules, SuppliedValuesMustBeStoredByteForByte) {
  const auto stored = values({{"A", "alpha"}, {"B", "beta"}});
  EXPECT_TRUE(RuntimeCLIProjectSecretRules::equalSecrets({}, stored));
  EXPECT_TRUE(RuntimeCLIProjectSecretRules::equalSecrets(values({{"B", "beta"}}), stored));
  EXPECT_TRUE(RuntimeCLIProjectSecretRules::equalSecrets(stored, stored));
  // In turn: a changed last byte, one byte too many, one too few, a name that is not stored, and a
  // correct entry beside one that differs in letter case.
  for (const auto& supplied : {values({{"B", "betb"}}), values({{"B", "betaa"}}),
                               values({{"B", "bet"}}), values({{"C", "beta"}}),
                               values({{"A", "alpha"}, {"B", "Beta"}})}) {
    EXPECT_FALSE(RuntimeCLIProjectSecretRules::equalSecrets(supplied, stored));
  }
}

// Shares the journal, store and plan of the resume tests and adds the request and envelopes for
// reusing secret references.
class CLISecretReuseTest : public CLIResumeTest {
 protected:
  // Also fills build_ and runtime_, which reuse passes on. A request therefore has to be used
  // before the next one is made, or it would travel with the envelopes of the later one.
  corvel::RuntimeCLIProjectSecretReuseRequestV1 reuseRequest(const std::string& apiKey) {
    const auto intent = intentFor(plan_);
    auto build = corvel::BuildSecretEnvelopeV1::encode(values({{"NPM_TOKEN", kNpmToken}}));
    runtime_ = corvel::RuntimeSecretEnvelopeV1::encode(values({{"API_KEY", apiKey}}));
    // Moves the envelope out and leaves the metadata in build, which is still read for the request
    // below.
    build_ = std::move(build.envelope);
    return {.intent = {.projectKey = intent.projectKey,
                       .localRecordId = intent.localRecordId,
                       .controlPlaneAppId = intent.controlPlaneAppId,
                       .runtimeApplicationId = intent.runtimeApplicationId,
                       .environment = intent.environment},
            .missingExternal = {},
            .buildSecrets = {build.metadata.count, build.metadata.payloadBytes,
                             build.metadata.namesSHA256},
            .runtimeSecrets = {runtime_.metadata.count, runtime_.metadata.payloadBytes,
                               runtime_.metadata.namesSHA256}};
  }
  // Without a binding, the one belonging to plan_ is used, so a test passes its own just to make
  // it differ.
  corvel::RuntimeCLIProjectSecretReuseResultV1 reuse(
      const corvel::RuntimeCLIProjectSecretReuseRequestV1& request,
      std::optional<corvel::RuntimeCLIProjectBinding> binding = std::nullopt) {
    RuntimeCLIProjectSecretReuser reuser(*recordsPtr_, *secretStore_);
    return reuser.reuse(request, binding.value_or(bindingFor(intentFor(plan_))), build_.bytes(),
                        runtime_.envelope.bytes());
  }

  SecretBytes build_;
  corvel::EncodedSecretEnvelope<corvel::RuntimeSecretEnvelopeMetadata> runtime_;
};

TEST_F(CLISecretReuseTest, ThePublishedReferencesAreReusedWhenTheValuesAreTheStoredOnes) {
  using Reuse = corvel::RuntimeCLIProjectSecretReuseDispositionV1;
  // At this point the application row exists but has no release, so there are no references to
  // hand out.
  EXPECT_EQ(reuse(reuseRequest(kApiKey)).disposition, Reuse::notFound) << "nothing published";
  activeRelease(plan_, "linked");

  const auto reused = reuse(reuseRequest(kApiKey));
  EXPECT_EQ(reused.disposition, Reuse::reused);
  // The whole list comes back, versions and order included, so a new plan can name the secrets
  // already stored.
  EXPECT_EQ(reused.references, plan_.secrets);

  // The binding's display name plays no part.
  auto renamed = bindingFor(intentFor(plan_));
  renamed.displayName = "Renamed";
  EXPECT_EQ(reuse(reuseRequest(kApiKey), renamed).disposition, Reuse::reused);

  std::string oneByte = kApiKey;
  // Here the first byte changes, "a" to a backquote, while the length stays the same. The other
  // value has one byte appended.
  oneByte.front() ^= 1;
  for (const std::string& supplied : {oneByte, kApiKey + "!"}) {
    // A differing value is no error: the answer is notFound with no references, so the caller does
    // not learn the stored versions.
    const auto answer = reuse(reuseRequest(supplied));
    EXPECT_EQ(answer.disposition, Reuse::notFound);
    EXPECT_TRUE(answer.references.empty());
  }

  // An environment that lists another literal version: not the published plan.
  auto otherVersion = reuseRequest(kApiKey);
  // The first entry is NPM_TOKEN, because build sorts before runtime. The supplied values are
  // still the stored ones, so the version in the environment is the sole mismatch.
  otherVersion.intent.environment.front().literalVersion = "literal-v1-000000000000000000000000";
  EXPECT_EQ(reuse(otherVersion).disposition, Reuse::notFound);

  auto binding = bindingFor(intentFor(plan_));
  binding.controlPlaneAppId = "app-cp-2";
  // The request keeps the app id of plan_, so request and binding contradict each other. That is
  // an error, as in a resume, and not a notFound.
  EXPECT_EQ(codeOf([&] { reuse(reuseRequest(kApiKey), binding); }), 1002);
}

TEST_F(CLISecretReuseTest, APublishedPlanWithoutAControlPlaneIdentityIsNotReused) {
  auto withoutApp = plan_;
  // intentFor could not be used on this copy, since it dereferences the id. The request is built
  // from plan_ instead and does name an app.
  withoutApp.identity.controlPlaneAppId.reset();
  activeRelease(withoutApp, "linked");
  EXPECT_EQ(reuse(reuseRequest(kApiKey)).disposition,
            corvel::RuntimeCLIProjectSecretReuseDispositionV1::notFound);
}

}  // namespace
}  // namespace tavrin
