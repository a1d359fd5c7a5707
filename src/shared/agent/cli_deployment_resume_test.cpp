/*
 * Builds valid records for deployment resume and secret reuse, breaks them step by step or case by
 * case, and checks which field validation reports first. The fixtures depend on one another:
 * intents, metadata, deployments, attachments and references repeat the same identifiers and entry
 * names, so a change to one usually needs a matching change in the others. Most checks go through
 * `failingField`, which gives the field of the error, or "valid" when nothing is thrown. Because
 * validation stops at the first violation, cases with two faults pin down the order of the checks.
 * The remaining tests encode the records to JSON and decode them again, including documents that
 * lack a key or hold an unknown verdict.
 */
#include "shared/agent/cli_deployment_resume.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "shared/agent/secret_envelope.h"
#include "shared/database/database_test_support.h"
#include "shared/foundation/encoding.h"
#include "shared/plan/plan_test_support.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using Entry = RuntimeCLIEnvironmentIntentV1;
using EntryKind = RuntimeCLIEnvironmentIntentKindV1;
using Scope = RuntimeSecretScopeV1;
using Metadata = RuntimeSecretTransferMetadataV1;
using Intent = RuntimeCLIProjectDeploymentIntentV1;
using ResumeRequest = RuntimeCLIProjectDeploymentResumeRequestV1;
using SecretsRequest = RuntimeCLIProjectDeploymentResumeWithSecretsRequestV1;
using ResumeResult = RuntimeCLIProjectDeploymentResumeResultV1;
using Disposition = RuntimeCLIProjectDeploymentResumeDispositionV1;
using ReuseIntent = RuntimeCLIProjectSecretReuseIntentV1;
using ReuseRequest = RuntimeCLIProjectSecretReuseRequestV1;
using ReuseResult = RuntimeCLIProjectSecretReuseResultV1;
using ReuseDisposition = RuntimeCLIProjectSecretReuseDispositionV1;
using Names = std::vector<std::string>;

using test::failingField;

// The entry's own name serves as its value, so two literals with different names also get
// different versions. The version must be computed before the return statement, because `name` is
// moved from there.
Entry literal(std::string name, Scope scope = Scope::runtime) {
  auto version = Entry::literalVersionOf(asBytes(name));
  return {.name = std::move(name),
          .scope = scope,
          .kind = EntryKind::literal,
          .literalVersion = std::move(version)};
}

// Leaves `literalVersion` unset, as an external entry must: one that carries a version fails with
// "cli_resume.environment.external".
Entry external(std::string name, Scope scope = Scope::runtime) {
  return {.name = std::move(name), .scope = scope, .kind = EntryKind::external};
}

// Describes an envelope holding exactly these names, without building one. The names go into the
// digest in the order given, so callers must list them in entry order. The default of 200 bytes
// lies well inside the permitted 1 to 524288.
Metadata buildMetadata(const Names& names, std::uint64_t payloadBytes = 200) {
  return {.count = static_cast<std::uint16_t>(names.size()),
          .payloadBytes = payloadBytes,
          .namesSHA256 = BuildSecretEnvelopeV1::namesDigest(names)};
}

// The same as `buildMetadata` except for the digest, which comes from the runtime envelope. The
// two digests differ even for equal names, so metadata of one scope cannot stand in for the other.
Metadata runtimeMetadata(const Names& names, std::uint64_t payloadBytes = 200) {
  return {.count = static_cast<std::uint16_t>(names.size()),
          .payloadBytes = payloadBytes,
          .namesSHA256 = RuntimeSecretEnvelopeV1::namesDigest(names)};
}

// Ascending by entry key: the build entry first, then the runtime ones by name.
std::vector<Entry> environment() {
  // With nothing missing, this calls for build metadata over NPM_TOKEN and runtime metadata over
  // API_KEY, LOG_LEVEL and SENTRY_DSN. The two externals are the entries that a request may list
  // as missing.
  return {literal("NPM_TOKEN", Scope::build), external("API_KEY"), literal("LOG_LEVEL"),
          external("SENTRY_DSN")};
}

// Valid as it stands, so a test that changes one field knows the cause of the failure. The three
// application identifiers must equal those in `identities()`, and the placement device must be
// that of `attachment()`. Without a database, this intent accepts only the V1 deployment verdicts.
Intent intent() {
  return {.projectKey = std::string(64, 'c'),
          .sourceSHA256 = "sha256:" + std::string(64, 'e'),
          .workspaceId = "ws-1",
          .placementDeviceId = "device-1",
          .localRecordId = "local-1",
          .controlPlaneAppId = "cp-app-1",
          .runtimeApplicationId = "rt-app-1",
          .displayName = "Shop",
          .service = {.internalPort = 3000,
                      .resources = {.memoryBytes = 256ULL << 20,
                                    .cpuMilliCores = 250,
                                    .ephemeralDiskBytes = 1ULL << 30},
                      .health = {.path = "/",
                                 .initialDelaySeconds = 1,
                                 .intervalSeconds = 5,
                                 .timeoutSeconds = 2,
                                 .failureThreshold = 3,
                                 .successStatusLowerBound = 200,
                                 .successStatusUpperBound = 299}},
          .data = {},
          .egress = {},
          .environment = environment(),
          .policyRevision = "policy-1"};
}

// Same intent, now accepting the V2 deployment verdicts instead. Kind, variable name and output
// must agree with the single binding of `attachment()`, or the valid V2 cases fail.
Intent intentWithDatabase() {
  auto out = intent();
  out.database = RuntimeCLIManagedDatabaseIntentV1{
      .name = "main",
      .kind = RuntimeDatabaseKindV2::sqlite,
      .environment = {.name = "DATABASE_PATH", .output = RuntimeDatabaseBindingOutputV2::filePath}};
  return out;
}

// A missing entry has to disappear from the metadata too: with API_KEY missing, the runtime side
// must describe two names, LOG_LEVEL and SENTRY_DSN, and a digest that still covers three is
// refused as a transfer error. The cases that break the list of missing entries expect their own
// field, since that list is checked before the metadata.
TEST(RuntimeCLIProjectDeploymentResumeTransfer, MatchesMetadataToTheEntriesThatAreNotMissing) {
  const struct {
    const char* why;
    // Passed as `missingExternal`. An entry here must equal a declared one in scope as well as
    // name: API_KEY under the build scope is not the runtime API_KEY.
    std::vector<Entry> missing;
    Metadata build;
    Metadata runtime;
    const char* suffix;  // appended to the prefix; a field starting with "!" is used as it is
  } cases[] = {
      {"nothing missing",
       {},
       buildMetadata({"NPM_TOKEN"}),
       runtimeMetadata({"API_KEY", "LOG_LEVEL", "SENTRY_DSN"}),
       nullptr},
      {"one external missing",
       {external("API_KEY")},
       buildMetadata({"NPM_TOKEN"}),
       runtimeMetadata({"LOG_LEVEL", "SENTRY_DSN"}),
       nullptr},
      {"both externals missing",
       {external("API_KEY"), external("SENTRY_DSN")},
       buildMetadata({"NPM_TOKEN"}),
       runtimeMetadata({"LOG_LEVEL"}),
       nullptr},
      {"smallest and largest envelopes",
       {},
       buildMetadata({"NPM_TOKEN"}, 1),
       runtimeMetadata({"API_KEY", "LOG_LEVEL", "SENTRY_DSN"}, 524288),
       nullptr},
      {"missing name still in the digest",
       {external("API_KEY")},
       buildMetadata({"NPM_TOKEN"}),
       runtimeMetadata({"API_KEY", "LOG_LEVEL", "SENTRY_DSN"}),
       ".transfer"},
      {"missing literal entry",
       {literal("LOG_LEVEL")},
       buildMetadata({"NPM_TOKEN"}),
       runtimeMetadata({"API_KEY", "SENTRY_DSN"}),
       ".missing_external"},
      {"missing external with a literal version",
       {Entry{.name = "API_KEY",
              .scope = Scope::runtime,
              .kind = EntryKind::external,
              .literalVersion = Entry::literalVersionOf(asBytes("x"))}},
       buildMetadata({"NPM_TOKEN"}),
       runtimeMetadata({"LOG_LEVEL", "SENTRY_DSN"}),
       "!cli_resume.environment.external"},
      {"missing entries descending",
       {external("SENTRY_DSN"), external("API_KEY")},
       buildMetadata({"NPM_TOKEN"}),
       runtimeMetadata({"LOG_LEVEL"}),
       ".missing_external"},
      {"missing entry twice",
       {external("API_KEY"), external("API_KEY")},
       buildMetadata({"NPM_TOKEN"}),
       runtimeMetadata({"LOG_LEVEL", "SENTRY_DSN"}),
       ".missing_external"},
      {"missing entry only under the other scope",
       {external("API_KEY", Scope::build)},
       buildMetadata({"NPM_TOKEN"}),
       runtimeMetadata({"API_KEY", "LOG_LEVEL", "SENTRY_DSN"}),
       ".missing_external"},
      {"missing entry not declared",
       {external("OTHER")},
       buildMetadata({"NPM_TOKEN"}),
       runtimeMetadata({"API_KEY", "LOG_LEVEL", "SENTRY_DSN"}),
       ".missing_external"},
      {"empty build envelope",
       {},
       buildMetadata({"NPM_TOKEN"}, 0),
       runtimeMetadata({"API_KEY", "LOG_LEVEL", "SENTRY_DSN"}),
       ".transfer"},
      {"oversized runtime envelope",
       {},
       buildMetadata({"NPM_TOKEN"}),
       runtimeMetadata({"API_KEY", "LOG_LEVEL", "SENTRY_DSN"}, 524289),
       ".transfer"},
      {"build count off",
       {},
       {.count = 2, .payloadBytes = 10, .namesSHA256 = buildMetadata({"NPM_TOKEN"}).namesSHA256},
       runtimeMetadata({"API_KEY", "LOG_LEVEL", "SENTRY_DSN"}),
       ".transfer"},
      {"build names under the runtime digest",
       {},
       {.count = 1, .payloadBytes = 10, .namesSHA256 = runtimeMetadata({"NPM_TOKEN"}).namesSHA256},
       runtimeMetadata({"API_KEY", "LOG_LEVEL", "SENTRY_DSN"}),
       ".transfer"},
      {"runtime names out of order in the digest",
       {},
       buildMetadata({"NPM_TOKEN"}),
       runtimeMetadata({"LOG_LEVEL", "API_KEY", "SENTRY_DSN"}),
       ".transfer"},
  };
  // Both request types share this check, so the table runs once under each prefix. This shows that
  // the prefix changes the reported field and nothing else.
  for (const std::string prefix : {"cli_resume", "cli_secret_reuse"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(prefix + ": " + c.why);
      std::string expected = "valid";
      // With the prefix "cli_secret_reuse", ".transfer" becomes "cli_secret_reuse.transfer". A
      // suffix starting with "!" loses that character and gets no prefix, because an entry's own
      // error keeps its "cli_resume" field whoever calls the check. A null suffix leaves "valid".
      if (c.suffix) expected = c.suffix[0] == '!' ? std::string(c.suffix + 1) : prefix + c.suffix;
      EXPECT_EQ(failingField([&] {
                  SecretsRequest::validateTransfer(environment(), c.missing, c.build, c.runtime,
                                                   prefix);
                }),
                expected);
    }
  }
}

// A scope without names still has an envelope with at least one byte. The metadata then has count
// 0 and the digest of an empty list, but a payload of 0 bytes is refused just as it is for a scope
// with entries.
TEST(RuntimeCLIProjectDeploymentResumeTransfer, AnEmptyEnvironmentStillNeedsBothEnvelopes) {
  // The values lie on both sides of each limit: 0 and 524289 must fail, 1 and 524288 must pass.
  // The runtime envelope stays at 10 bytes, so only the build side can cause the failure.
  for (std::uint64_t bytes : {0ULL, 1ULL, 524288ULL, 524289ULL}) {
    SCOPED_TRACE(bytes);
    auto request = SecretsRequest{.intent = intent(),
                                  .missingExternal = {},
                                  .buildSecrets = buildMetadata({}, bytes),
                                  .runtimeSecrets = runtimeMetadata({}, 10)};
    // `intent()` comes with four entries. If they stayed, the empty name lists would not match and
    // even the sizes within the limits would fail.
    request.intent.environment.clear();
    const bool fits = bytes >= 1 && bytes <= 524288;
    EXPECT_EQ(failingField([&] { request.validate(); }), fits ? "valid" : "cli_resume.transfer");
  }
}

// The faults pile up instead of being undone. Each new one belongs to an earlier check, so the
// reported field moves forward only if the order holds.
TEST(RuntimeCLIProjectDeploymentResumeWithSecretsRequestV1, ChecksTheIntentBeforeTheTransfer) {
  SecretsRequest request{.intent = intent(),
                         .missingExternal = {external("API_KEY")},
                         .buildSecrets = buildMetadata({"NPM_TOKEN"}),
                         .runtimeSecrets = runtimeMetadata({"LOG_LEVEL", "SENTRY_DSN"})};
  EXPECT_EQ(failingField([&] { request.validate(); }), "valid");

  // The digest still covers two names and two runtime entries are not missing, so a count of 3
  // contradicts both.
  request.runtimeSecrets.count = 3;
  EXPECT_EQ(failingField([&] { request.validate(); }), "cli_resume.transfer");
  // The wrong count is still in place, so seeing the display name reported proves that the intent
  // is checked before the transfer.
  request.intent.displayName = "x";
  EXPECT_EQ(failingField([&] { request.validate(); }), "cli_resume.display_name");

  EXPECT_EQ(failingField([] { ResumeRequest{.intent = intent()}.validate(); }), "valid");
  auto invalid = intent();
  // The length of 64 is right and only the case is wrong: a project key does not accept upper-case
  // letters.
  invalid.projectKey = std::string(64, 'C');
  EXPECT_EQ(failingField([&] { ResumeRequest{.intent = invalid}.validate(); }),
            "cli_resume.project_key");
}

// The runtime metadata names only API_KEY although the intent declares three runtime entries, so
// `validate` would refuse this request. That it still round-trips shows that encoding and decoding
// do not compare metadata with entries; a receiver has to call `validate` itself.
TEST(RuntimeCLIProjectDeploymentResumeWithSecretsRequestV1, RoundTripsWithEveryKey) {
  const SecretsRequest request{.intent = intent(),
                               .missingExternal = {},
                               .buildSecrets = buildMetadata({"NPM_TOKEN"}),
                               .runtimeSecrets = runtimeMetadata({"API_KEY"})};
  const Json encoded = encodeJson(request);
  EXPECT_EQ(encoded["missing_external"], Json::array());
  // Comparing the whole object also fixes the set of keys: a further key in the encoded metadata
  // would fail here.
  EXPECT_EQ(encoded["build_secrets"], Json({{"count", 1},
                                            {"payload_bytes", 200},
                                            {"names_sha256", request.buildSecrets.namesSHA256}}));
  EXPECT_EQ(decodeJson<SecretsRequest>(encoded), request);

  Json withoutMissing = encoded;
  // The member defaults to an empty list in C++, but a document without the key is refused instead
  // of being read as "nothing missing".
  withoutMissing.erase("missing_external");
  EXPECT_THROW(decodeJson<SecretsRequest>(withoutMissing), JsonDecodeError);

  auto unencodable = request;
  unencodable.missingExternal = {literal("API_KEY")};
  // Unlike the transfer comparison, the form of an entry is checked on encoding: a malformed
  // literal version throws the validation error, not a JSON error, and no document is produced.
  unencodable.missingExternal[0].literalVersion = "literal-v1-short";
  EXPECT_THROW(encodeJson(unencodable), RuntimePlanValidationError);

  const ResumeRequest intentOnly{.intent = intent()};
  EXPECT_EQ(decodeJson<ResumeRequest>(encodeJson(intentOnly)), intentOnly);
}

// The first three identifiers repeat those of `intent()` and are compared with it. The release and
// the two instance identifiers have no counterpart in the intent, so a wrong one shows up only
// through their own format check.
RuntimeDeploymentIdentitiesV1 identities() {
  return {.localRecordId = "local-1",
          .controlPlaneAppId = "cp-app-1",
          .runtimeApplicationId = "rt-app-1",
          .releaseId = "release-4",
          .runtimeInstanceId = "instance-4",
          .providerInstanceId = "provider-1"};
}

// The cases below vary only the identities of this deployment; its other fields just need values
// that survive encoding and decoding.
RuntimeDeployPlanV1Result deploymentV1() {
  return {.runtimeBackend = "docker_desktop",
          .operationId = "op-1",
          .planHash = "sha256:" + std::string(64, '1'),
          .identities = identities(),
          .lifecycle = RuntimeDeploymentLifecycleV1::active,
          .generation = 4,
          .localURL = "http://127.0.0.1:49152/",
          .ociDigest = "sha256:" + std::string(64, '2'),
          .inspection = {},
          .rollback = {}};
}

// Fits `intentWithDatabase()`: same application and the same single file path binding. The default
// id is the one that `deploymentV2()` lists; a different id allows a second attachment beside the
// first.
RuntimeDatabaseAttachmentV2 attachment(std::string attachmentId = "attachment-1") {
  return test::sqliteAttachment(
      "database-1", std::move(attachmentId), "rt-app-1",
      {{.name = "DATABASE_PATH", .output = RuntimeDatabaseBindingOutputV2::filePath}},
      "/data/tavrin-databases/main.sqlite");
}

// The identities appear twice, in the base deployment and in the V2 identities, and validation
// requires them to be equal. A test that wants to reach a later check has to change both copies.
RuntimeDeployPlanV2Result deploymentV2() {
  return {.base = deploymentV1(),
          .planHash = "sha256:" + std::string(64, '3'),
          .identities = {.base = identities(), .databaseAttachmentIds = {"attachment-1"}}};
}

// Passing a verdict such as `notFound` yields a deployment under a verdict that must not carry
// one.
ResumeResult resultV1(Disposition disposition = Disposition::resumedV1) {
  return {.disposition = disposition, .deploymentV1 = deploymentV1()};
}

// The attachment and the id listed inside the deployment must stay in step, as validation compares
// them.
ResumeResult resultV2(Disposition disposition = Disposition::resumedV2) {
  return {.disposition = disposition,
          .deploymentV2 = deploymentV2(),
          .databaseAttachments = {attachment()}};
}

// A misfit with the intent is reported under a "cli_resume.result" field before any format error
// of an identifier. Cases aimed at the format therefore have to keep everything else consistent.
TEST(RuntimeCLIProjectDeploymentResumeResultV1, FitsTheDispositionToTheIntent) {
  const struct {
    const char* why;
    ResumeResult result;
    // Chooses the intent that the result is checked against. The same V1 result is valid without a
    // database and fails with "cli_resume.result_v1" when there is one; V2 is the reverse.
    bool withDatabase;
    // Applied to a copy of `result`; null when the result is already the one to check.
    std::function<void(ResumeResult&)> change;
    const char* field;
  } cases[] = {
      {"not found", {.disposition = Disposition::notFound}, false, nullptr, "valid"},
      {"intent changed", {.disposition = Disposition::intentChanged}, true, nullptr, "valid"},
      {"retry fresh", {.disposition = Disposition::retryFresh}, false, nullptr, "valid"},
      {"not found with a V1 deployment", resultV1(Disposition::notFound), false, nullptr,
       "cli_resume.result"},
      {"intent changed with a V2 deployment", resultV2(Disposition::intentChanged), true, nullptr,
       "cli_resume.result"},
      {"retry fresh with an attachment",
       {.disposition = Disposition::retryFresh, .databaseAttachments = {attachment()}},
       true,
       nullptr,
       "cli_resume.result"},

      {"resumed V1", resultV1(), false, nullptr, "valid"},
      {"finalize published V1", resultV1(Disposition::finalizePublishedV1), false, nullptr,
       "valid"},
      {"V1 for an intent with a database", resultV1(), true, nullptr, "cli_resume.result_v1"},
      {"V1 without deployment",
       {.disposition = Disposition::resumedV1},
       false,
       nullptr,
       "cli_resume.result_v1"},
      {"V1 with both deployments", resultV1(), false,
       [](ResumeResult& r) { r.deploymentV2 = deploymentV2(); }, "cli_resume.result_v1"},
      {"V1 with an attachment", resultV1(), false,
       [](ResumeResult& r) { r.databaseAttachments = {attachment()}; }, "cli_resume.result_v1"},
      {"V1 without control-plane app", resultV1(), false,
       [](ResumeResult& r) { r.deploymentV1->identities.controlPlaneAppId.reset(); },
       "cli_resume.result_v1"},
      {"V1 of another control-plane app", resultV1(), false,
       [](ResumeResult& r) { r.deploymentV1->identities.controlPlaneAppId = "cp-app-2"; },
       "cli_resume.result_v1"},
      {"V1 of another application", resultV1(), false,
       [](ResumeResult& r) { r.deploymentV1->identities.runtimeApplicationId = "rt-app-2"; },
       "cli_resume.result_v1"},
      {"V1 of another local record", resultV1(), false,
       [](ResumeResult& r) { r.deploymentV1->identities.localRecordId = "local-2"; },
       "cli_resume.result_v1"},
      {"V1 with an invalid release", resultV1(), false,
       [](ResumeResult& r) { r.deploymentV1->identities.releaseId = "release 4"; },
       "identities.release_id"},

      {"resumed V2", resultV2(), true, nullptr, "valid"},
      {"finalize published V2", resultV2(Disposition::finalizePublishedV2), true, nullptr, "valid"},
      {"V2 for an intent without a database", resultV2(), false, nullptr, "cli_resume.result_v2"},
      {"V2 with both deployments", resultV2(), true,
       [](ResumeResult& r) { r.deploymentV1 = deploymentV1(); }, "cli_resume.result_v2"},
      {"V2 with two attachments", resultV2(), true,
       [](ResumeResult& r) {
         // Attachment and id are added together, so the two lists still agree and only the number
         // of attachments is wrong for an intent with one database.
         r.databaseAttachments.push_back(attachment("attachment-2"));
         r.deploymentV2->identities.databaseAttachmentIds.push_back("attachment-2");
       },
       "cli_resume.result_v2"},
      {"V2 without attachment", resultV2(), true,
       [](ResumeResult& r) { r.databaseAttachments.clear(); }, "cli_resume.result_v2"},
      {"V2 of another application", resultV2(), true,
       [](ResumeResult& r) {
         // Both copies of the identities change alike. Otherwise the case would fail because they
         // differ from each other, and would say nothing about the comparison with the intent.
         r.deploymentV2->base.identities.runtimeApplicationId = "rt-app-2";
         r.deploymentV2->identities.base.runtimeApplicationId = "rt-app-2";
       },
       "cli_resume.result_v2"},
      {"V2 identities other than the base's", resultV2(), true,
       [](ResumeResult& r) { r.deploymentV2->identities.base.releaseId = "release-5"; },
       "cli_resume.result_v2"},
      {"V2 attachment ids not those of the attachments", resultV2(), true,
       [](ResumeResult& r) { r.deploymentV2->identities.databaseAttachmentIds = {"attachment-9"}; },
       "cli_resume.result_v2"},
      {"V2 attachment of another application", resultV2(), true,
       [](ResumeResult& r) { r.databaseAttachments[0].runtimeApplicationId = "rt-app-2"; },
       "cli_resume.result_v2"},
      {"V2 attachment on another device", resultV2(), true,
       [](ResumeResult& r) { r.databaseAttachments[0].placementDeviceId = "device-2"; },
       "cli_resume.result_v2"},
      {"V2 attachment of another kind", resultV2(), true,
       [](ResumeResult& r) { r.databaseAttachments[0].kind = RuntimeDatabaseKindV2::postgres; },
       "cli_resume.result_v2"},
      {"V2 external attachment", resultV2(), true,
       [](ResumeResult& r) { r.databaseAttachments[0].mode = RuntimeDatabaseModeV2::external; },
       "cli_resume.result_v2"},
      {"V2 read-write attachment", resultV2(), true,
       [](ResumeResult& r) {
         // The attachment's access counts as part of the fit, although the database intent in
         // these fixtures sets no access of its own.
         r.databaseAttachments[0].access = RuntimeDatabaseAccessV2::readWrite;
       },
       "cli_resume.result_v2"},
      {"V2 attachment with a second binding", resultV2(), true,
       [](ResumeResult& r) {
         // The expected binding is still present and correct. The case fails because the bindings
         // must match the intent's one binding exactly, not merely contain it.
         r.databaseAttachments[0].environment.push_back(
             {.name = "DB_URI", .output = RuntimeDatabaseBindingOutputV2::uri});
       },
       "cli_resume.result_v2"},
      {"V2 attachment bound to another variable", resultV2(), true,
       [](ResumeResult& r) { r.databaseAttachments[0].environment[0].name = "DB_FILE"; },
       "cli_resume.result_v2"},
      {"V2 with an invalid attachment id", resultV2(), true,
       [](ResumeResult& r) {
         // The space makes the id malformed, but it is the same in both lists, so the fit succeeds
         // and the format check of the identities is reached.
         r.databaseAttachments[0].attachmentId = "attachment 1";
         r.deploymentV2->identities.databaseAttachmentIds = {"attachment 1"};
       },
       "identities.database_attachment_ids"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto result = c.result;
    // An empty `std::function` tests false; calling it would throw `std::bad_function_call`.
    if (c.change) c.change(result);
    const ResumeRequest request{.intent = c.withDatabase ? intentWithDatabase() : intent()};
    EXPECT_EQ(failingField([&] { result.validate(request); }), c.field);
  }
}

TEST(RuntimeCLIProjectDeploymentResumeResultV1, ValidatesTheRequestFirst) {
  // This intent has no database, so `resultV2()` on its own would be reported as
  // "cli_resume.result_v2".
  auto invalid = intent();
  invalid.sourceSHA256 = "sha256:short";
  // The result does not fit either, but the request's own failure wins.
  EXPECT_EQ(failingField([&] { resultV2().validate({.intent = invalid}); }),
            "cli_resume.source_sha256");
}

// Reading is more lenient than writing: a null deployment and an unknown key are accepted on
// input, yet neither appears when the value is encoded again.
TEST(RuntimeCLIProjectDeploymentResumeResultV1, RoundTripsAndWritesNoAbsentDeployment) {
  const ResumeResult notFound{.disposition = Disposition::notFound};
  const Json encoded = encodeJson(notFound);
  // The exact comparison proves that the keys of the two deployments are absent rather than null.
  EXPECT_EQ(encoded, Json::parse(R"({"disposition":"not_found","database_attachments":[]})"));
  const auto decoded = corvelDecode<ResumeResult>(
      R"({"disposition":"not_found","deployment_v1":null,"database_attachments":[],"x":0})");
  EXPECT_EQ(decoded, notFound);
  EXPECT_EQ(encodeJson(decoded), encoded);

  // One result of each version, so that both optional deployments and a filled attachment list
  // pass through the encoding.
  for (const auto& result : {resultV1(Disposition::finalizePublishedV1), resultV2()}) {
    EXPECT_EQ(decodeJson<ResumeResult>(encodeJson(result)), result);
  }
  EXPECT_EQ(encodeJson(resultV2())["disposition"], "resumed_v2");

  // A verdict is matched by its full name: "resumed" without its version is unknown and refused,
  // not mapped to a default.
  EXPECT_THROW(corvelDecode<ResumeResult>(R"({"disposition":"resumed","database_attachments":[]})"),
               JsonDecodeError);
  // The attachment list is required even for a verdict that can never carry one.
  EXPECT_THROW(corvelDecode<ResumeResult>(R"({"disposition":"not_found"})"), JsonDecodeError);
}

// One build literal, one runtime external and one runtime literal, in key order. Tests address
// these entries and their references by index: 0 is NPM_TOKEN, 1 is API_KEY, 2 is LOG_LEVEL.
ReuseIntent reuseIntent() {
  return {.projectKey = std::string(64, '0'),
          .localRecordId = "local-1",
          .controlPlaneAppId = "cp-app-1",
          .runtimeApplicationId = "rt-app-1",
          .environment = {literal("NPM_TOKEN", Scope::build), external("API_KEY"),
                          literal("LOG_LEVEL")}};
}

// API_KEY has no value on the tool's side; the envelopes carry the two literals.
ReuseRequest reuseRequest() {
  return {.intent = reuseIntent(),
          .missingExternal = {external("API_KEY")},
          .buildSecrets = buildMetadata({"NPM_TOKEN"}),
          .runtimeSecrets = runtimeMetadata({"LOG_LEVEL"})};
}

// A well-formed external version: the prefix, then a lowercase UUID with hyphens. Cases below
// spoil the UUID by its case, its hyphens or its whole form.
const std::string kExternalVersion = "external-v1-3f2c6a1e-9b4d-4e8a-a1c2-5d6e7f8091ab";

// A literal entry determines its version completely, so it is copied. An external entry holds no
// version, and any well-formed external one will do.
RuntimeSecretReferenceV1 referenceTo(const Entry& entry) {
  return {.name = entry.name,
          .scope = entry.scope,
          .version = entry.literalVersion ? *entry.literalVersion : kExternalVersion};
}

// Follows the order of the intent and includes API_KEY, even though `reuseRequest()` lists it as
// missing: the tool's lack of a value does not excuse the agent from naming a reference.
ReuseResult reused() {
  ReuseResult out{.disposition = ReuseDisposition::reused};
  for (const auto& entry : reuseIntent().environment) out.references.push_back(referenceTo(entry));
  return out;
}

TEST(RuntimeCLIProjectSecretReuseIntentV1, ReportsTheFirstInvalidFieldInOrder) {
  // The zero padding keeps the names ascending as text: "VAR_09" sorts before "VAR_10", whereas an
  // unpadded "VAR_2" would sort after "VAR_10" and break the order rule instead of the size rule.
  const auto entries = [](int count, Scope scope) {
    std::vector<Entry> out;
    for (int i = 0; i < count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "VAR_%02d", i);
      out.push_back(literal(name, scope));
    }
    return out;
  };
  // 8 + 56 = 64 entries, the largest list accepted here, while 9 build entries or 65 runtime
  // entries are refused. The names VAR_00 to VAR_07 occur in both scopes, which is no duplicate
  // because the scope is part of the key.
  auto eightAndFiftySix = entries(8, Scope::build);
  for (auto& entry : entries(56, Scope::runtime)) eightAndFiftySix.push_back(entry);
  const struct {
    const char* why;
    std::function<void(ReuseIntent&)> change;
    // An entry's own error keeps the "cli_resume" prefix here too; only the checks of this intent
    // use "cli_secret_reuse".
    const char* field;
  } cases[] = {
      {"as built", [](ReuseIntent&) {}, "valid"},
      {"empty environment", [](ReuseIntent& i) { i.environment.clear(); }, "valid"},
      {"upper-case project key", [](ReuseIntent& i) { i.projectKey = std::string(64, 'A'); },
       "cli_secret_reuse.project_key"},
      {"local record with a space", [](ReuseIntent& i) { i.localRecordId = "local 1"; },
       "cli_secret_reuse.local_record_id"},
      {"control-plane app before runtime application",
       [](ReuseIntent& i) {
         // Both identifiers are changed at once, and the control-plane one is expected because it
         // comes first in the order of checks.
         i.controlPlaneAppId = "";
         i.runtimeApplicationId = std::string(129, 'r');
       },
       "cli_secret_reuse.control_plane_app_id"},
      {"runtime application", [](ReuseIntent& i) { i.runtimeApplicationId = "rt?"; },
       "cli_secret_reuse.runtime_application_id"},
      {"external with a literal version",
       [](ReuseIntent& i) { i.environment[1].literalVersion = i.environment[2].literalVersion; },
       "cli_resume.environment.external"},
      {"nine build entries", [&](ReuseIntent& i) { i.environment = entries(9, Scope::build); },
       "cli_secret_reuse.environment"},
      {"eight build and fifty-six runtime entries",
       [&](ReuseIntent& i) { i.environment = eightAndFiftySix; }, "valid"},
      {"sixty-five entries", [&](ReuseIntent& i) { i.environment = entries(65, Scope::runtime); },
       "cli_secret_reuse.environment"},
      {"runtime before build",
       [](ReuseIntent& i) { std::swap(i.environment[0], i.environment[1]); },
       "cli_secret_reuse.environment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto intent = reuseIntent();
    c.change(intent);
    EXPECT_EQ(failingField([&] { intent.validate(); }), c.field);
  }
}

// Again the faults accumulate, from the last check to the first, so each expectation also shows
// precedence over the faults before it.
TEST(RuntimeCLIProjectSecretReuseRequestV1, ChecksTheTransferUnderItsOwnPrefix) {
  EXPECT_EQ(failingField([] { reuseRequest().validate(); }), "valid");
  auto request = reuseRequest();
  // API_KEY is listed as missing, so the runtime envelope may describe only LOG_LEVEL; metadata
  // for two names does not fit.
  request.runtimeSecrets = runtimeMetadata({"API_KEY", "LOG_LEVEL"});
  EXPECT_EQ(failingField([&] { request.validate(); }), "cli_secret_reuse.transfer");
  // A literal may not be missing. The metadata does not fit this list either, since only API_KEY
  // would remain, but the list is checked first.
  request.missingExternal = {literal("LOG_LEVEL")};
  EXPECT_EQ(failingField([&] { request.validate(); }), "cli_secret_reuse.missing_external");
  request.intent.projectKey.clear();
  EXPECT_EQ(failingField([&] { request.validate(); }), "cli_secret_reuse.project_key");
}

// The references must match the intent's entries in number, order, scope, name and kind of
// version. Swapping two otherwise correct references is enough to fail.
TEST(RuntimeCLIProjectSecretReuseResultV1, NamesOneMatchingReferencePerEntry) {
  const auto replaceVersion = [](std::size_t index, std::string version) {
    // Captures by value because the closure is called after `replaceVersion` has returned, when
    // references to its parameters would dangle.
    return [index, version](ReuseResult& r) { r.references[index].version = version; };
  };
  const struct {
    const char* why;
    std::function<void(ReuseResult&)> change;
    const char* field;
  } cases[] = {
      {"one reference per entry", [](ReuseResult&) {}, "valid"},
      {"not found without references",
       [](ReuseResult& r) {
         r.disposition = ReuseDisposition::notFound;
         r.references.clear();
       },
       "valid"},
      {"not found with a reference",
       [](ReuseResult& r) {
         r.disposition = ReuseDisposition::notFound;
         // Keeps one correct reference, so the failure comes from its mere presence under
         // `notFound`.
         r.references.resize(1);
       },
       "cli_secret_reuse.result"},
      {"missing external left out",
       [](ReuseResult& r) { r.references.erase(r.references.begin() + 1); },
       "cli_secret_reuse.references"},
      {"upper-case UUID", replaceVersion(1, "external-v1-3F2C6A1E-9B4D-4E8A-A1C2-5D6E7F8091AB"),
       "cli_secret_reuse.references"},
      {"not a UUID", replaceVersion(1, "external-v1-not-a-uuid"), "cli_secret_reuse.references"},
      {"UUID without hyphens", replaceVersion(1, "external-v1-3f2c6a1e9b4d4e8aa1c25d6e7f8091ab"),
       "cli_secret_reuse.references"},
      {"other version scheme", replaceVersion(1, "v7"), "cli_secret_reuse.references"},
      {"another literal version", replaceVersion(2, Entry::literalVersionOf(asBytes("other"))),
       "cli_secret_reuse.references"},
      {"literal version for the external entry",
       replaceVersion(1, Entry::literalVersionOf(asBytes("API_KEY"))),
       "cli_secret_reuse.references"},
      {"external version for a literal entry", replaceVersion(2, kExternalVersion),
       "cli_secret_reuse.references"},
      {"version that is no secret version, before the count",
       [](ReuseResult& r) {
         // Two faults at once: a reference too few and a malformed version. The version is
         // reported because each reference is checked by itself before the set is compared with
         // the intent.
         r.references.pop_back();
         r.references[0].version = "bad version";
       },
       "secrets.version"},
      {"reserved name", [](ReuseResult& r) { r.references[1].name = "HOME"; }, "secrets.name"},
      {"runtime reference before build",
       [](ReuseResult& r) { std::swap(r.references[0], r.references[1]); },
       "cli_secret_reuse.references"},
      {"one key twice", [](ReuseResult& r) { r.references[2] = r.references[1]; },
       "cli_secret_reuse.references"},
      {"external reference under the other scope",
       [](ReuseResult& r) { r.references[1].scope = Scope::build; }, "cli_secret_reuse.references"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh copy for each case, since `change` modifies it in place.
    auto result = reused();
    c.change(result);
    EXPECT_EQ(failingField([&] { result.validate(reuseRequest()); }), c.field);
  }
}

// An empty list is a complete answer when the intent declares no entries. `reused` and `notFound`
// are thus told apart by the disposition, never by whether there are references.
TEST(RuntimeCLIProjectSecretReuseResultV1, AnEmptyEnvironmentIsReusedWithNoReferences) {
  ReuseRequest request{.intent = reuseIntent(),
                       .missingExternal = {},
                       .buildSecrets = buildMetadata({}, 16),
                       .runtimeSecrets = runtimeMetadata({}, 16)};
  request.intent.environment.clear();
  const ReuseResult result{.disposition = ReuseDisposition::reused};
  EXPECT_EQ(failingField([&] { result.validate(request); }), "valid");

  auto broken = request;
  // The result still fits; only the request is now invalid, and its error comes first.
  broken.buildSecrets.payloadBytes = 0;
  EXPECT_EQ(failingField([&] { result.validate(broken); }), "cli_secret_reuse.transfer");
}

TEST(RuntimeCLIProjectSecretReuseRecords, RoundTripAndRequireEveryKey) {
  const auto request = reuseRequest();
  const Json encodedRequest = encodeJson(request);
  EXPECT_EQ(decodeJson<ReuseRequest>(encodedRequest), request);
  // The four identifiers and the environment, with no further key.
  EXPECT_EQ(encodedRequest["intent"].size(), 5u);
  for (const char* key : {"intent", "missing_external", "build_secrets", "runtime_secrets"}) {
    SCOPED_TRACE(key);
    // Starts again from the full document, so exactly one key is absent each time and its absence
    // alone explains the exception.
    Json without = encodedRequest;
    without.erase(key);
    EXPECT_THROW(decodeJson<ReuseRequest>(without), JsonDecodeError);
  }

  const auto result = reused();
  const Json encodedResult = encodeJson(result);
  EXPECT_EQ(encodedResult["disposition"], "reused");
  EXPECT_EQ(decodeJson<ReuseResult>(encodedResult), result);
  // A default-constructed result means `notFound`, and its empty reference list is still written,
  // as decoding requires that key.
  EXPECT_EQ(encodeJson(ReuseResult{}),
            Json::parse(R"({"disposition":"not_found","references":[]})"));
  EXPECT_THROW(corvelDecode<ReuseResult>(R"({"disposition":"not_found"})"), JsonDecodeError);
  EXPECT_THROW(corvelDecode<ReuseResult>(R"({"disposition":"refused","references":[]})"),
               JsonDecodeError);
}

}  // namespace
}  // namespace corvel
