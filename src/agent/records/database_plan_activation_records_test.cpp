/*
 * These tests pin down how activation evidence is checked against its plan and how the whole
 * record travels to stored bytes and back. One three-attachment plan feeds the builders for
 * prepared attachments, replaced bindings, writer handoffs and a full record. Each table case
 * takes a fresh valid value, changes it and compares the short outcome name, so a refusal can be
 * traced to that change. Validation and decoding are tested apart, because a record can decode
 * well and still hold values that a validation refuses.
 */
#include "agent/records/database_plan_activation_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <variant>

#include "agent/records/records_test_support.h"
#include "shared/agent/agent_errors.h"
#include "shared/plan/validation.h"

namespace tavrin {
namespace {

using corvel::Json;
using Output = corvel::RuntimeDatabaseBindingOutputV2;
using Disposition = RuntimeDatabaseReplacedBindingDispositionV2;

// The largest 64-bit value shows that counters keep full precision in JSON: a detour through a
// signed integer or a double would change it, since a double holds whole numbers exactly only up
// to 2^53.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Three attachments whose identifiers sort against plan order: SQLite "att-3" on db-a, managed
// PostgreSQL "att-2" on db-b, external PostgreSQL "att-1" on db-c.
corvel::RuntimePlanV2 threeAttachmentPlan() {
  // The identifiers run against plan order so that a list copied in plan order cannot pass for an
  // ascending one.
  auto sqlite = test::attachmentFor(test::managedSQLiteResource("db-a"), "att-3", "app-1");
  auto managed = test::attachmentFor(test::managedPostgresResource("db-b"), "att-2", "app-1");
  // The manifest needs every variable name once across all attachments, so this one uses
  // ORDERS_URL and stays clear of the DATABASE_URL bound for att-1.
  managed.environment = {{"ORDERS_URL", Output::connectionURL}};
  auto external = test::attachmentFor(test::externalPostgresResource("db-c"), "att-1", "app-1");
  // The tests reach attachments by position: 0 is the SQLite one, 1 the managed PostgreSQL one and
  // 2 the external one. Reordering this list would silently point their changes at another
  // attachment.
  return {.schema = std::string(corvel::RuntimePlanV2::schemaIdentifier),
          .basePlan = test::smallPlanWithOwnRecord("app-1", "rel-1"),
          .databaseAttachments = {sqlite, managed, external}};
}

// Builds a manifest entry whose source object has exactly one case key, "literal". That shape
// matters: a source with no case fails validation, and one with two cases fails decoding. The
// output is the same whatever the name.
RuntimeDatabaseBindingManifestEntryV2 entry(std::string name, std::string attachmentId) {
  return {.name = std::move(name),
          .attachmentId = std::move(attachmentId),
          .output = Output::connectionURL,
          .source = Json{{"literal", {{"_0", "x"}}}}};
}

// Builds the preparation that covers threeAttachmentPlan exactly: three ascending identifiers,
// four variable names and a DNS record for each of the two PostgreSQL attachments, none for
// SQLite. It reads attachment 1 of the plan and dereferences its private host name, so the plan
// passed in must have both.
RuntimeDatabasePlanPreparedAttachmentsV2 preparedFor(const corvel::RuntimePlanV2& plan) {
  return {
      .attachmentIds = {"att-1", "att-2", "att-3"},
      .bindingManifest = {.entries = {entry("DATABASE_PATH", "att-3"), entry("ORDERS_URL", "att-2"),
                                      entry("DATABASE_TLS", "att-1"),
                                      entry("DATABASE_URL", "att-1")}},
      .privateDNS = {{.attachmentId = "att-2",
                      .hostname = *plan.databaseAttachments[1].privateHostname,
                      .connectorIPv4 = "10.0.0.2"},
                     {.attachmentId = "att-1",
                      .hostname = std::string(test::kTestExternalHostname),
                      .connectorIPv4 = "192.168.1.1"}},
      .resources = {{.resourceId = "net-1",
                     .kind = RuntimeOwnedResourceKind::network,
                     .providerId = "net-1"}},
      .replacedBindings = {},
  };
}

// Kind and mode are fixed to managed PostgreSQL, which fits att-2 of the test plan. A test that
// needs another kind must overwrite the field afterwards.
RuntimeDatabaseReplacedBindingV2 replacedBinding(std::string databaseId, std::string attachmentId,
                                                 std::uint64_t revision, std::uint64_t generation,
                                                 Disposition disposition = Disposition::replaced) {
  return {.databaseId = std::move(databaseId),
          .attachmentId = std::move(attachmentId),
          .previousAttachmentRevision = revision,
          .previousCredentialGeneration = generation,
          .kind = corvel::RuntimeDatabaseKindV2::postgres,
          .mode = corvel::RuntimeDatabaseModeV2::managed,
          .disposition = disposition};
}

// What a validation threw, as a short name the tables compare.
std::string outcomeOf(const std::function<void()>& validation) {
  // Only the three error types a validation may throw are turned into names. Anything else escapes
  // and fails the test, so an unexpected error type cannot be mistaken for a refusal.
  try {
    validation();
    return "ok";
  } catch (const RuntimeDatabasePlanExecutorV2Error& error) {
    // Another case of the same error class gets its own name, so a comparison with
    // "invalidRequest" cannot pass on the class alone.
    return error.errorCase() == RuntimeDatabasePlanExecutorV2Error::Case::invalidRequest
               ? "invalidRequest"
               : "other executor error";
  } catch (const RuntimeDatabaseSecurityV2Error& error) {
    return error.errorCase() == RuntimeDatabaseSecurityV2Error::Case::invalidAddress
               ? "invalidAddress"
               : "other security error";
  } catch (const corvel::RuntimePlanValidationError& error) {
    // Keeps the field of the plan's own error, for example "plan:database_attachments.revision",
    // which proves that the error came through without being turned into invalidRequest.
    return "plan:" + error.field();
  }
}

TEST(DatabasePlanPreparedAttachments, ValidatesAgainstThePlanInOrder) {
  const corvel::RuntimePlanV2 plan = threeAttachmentPlan();
  // The plan must be valid by itself first; otherwise the refusals below could come from the plan
  // instead of the changed preparation.
  ASSERT_NO_THROW(plan.validate());
  using Change = std::function<void(RuntimeDatabasePlanPreparedAttachmentsV2&)>;
  // The expected names also separate two kinds of refusal: a list that does not match the plan
  // gives invalidRequest, while a record for the right attachment with a wrong host or connector
  // address gives invalidAddress.
  const struct {
    const char* why;
    Change change;
    const char* expected;
  } cases[] = {
      {"as prepared", [](auto&) {}, "ok"},
      {"resources are not checked",
       [](auto& p) { p.resources.push_back({.resourceId = "", .providerId = ""}); }, "ok"},
      {"identifiers in plan order",
       [](auto& p) {
         // The right three identifiers in the wrong order, so a check that compared them as a set
         // would wrongly accept them.
         p.attachmentIds = {"att-3", "att-2", "att-1"};
       },
       "invalidRequest"},
      {"identifier twice",
       [](auto& p) {
         // This list never descends, yet att-1 repeats. The order must therefore be strictly
         // ascending, not merely sorted.
         p.attachmentIds = {"att-1", "att-1", "att-2", "att-3"};
       },
       "invalidRequest"},
      {"name bound twice",
       [](auto& p) { p.bindingManifest.entries.push_back(entry("DATABASE_URL", "att-1")); },
       "invalidRequest"},
      {"name missing", [](auto& p) { p.bindingManifest.entries.pop_back(); }, "invalidRequest"},
      {"value source that would not read back",
       [](auto& p) { p.bindingManifest.entries.front().source = Json::object(); },
       "invalidRequest"},
      {"DNS for the SQLite attachment",
       [](auto& p) {
         p.privateDNS.push_back(
             {.attachmentId = "att-3", .hostname = "x", .connectorIPv4 = "10.0.0.3"});
       },
       "invalidRequest"},
      {"DNS missing for a PostgreSQL attachment", [](auto& p) { p.privateDNS.pop_back(); },
       "invalidRequest"},
      {"external attachment with another host",
       [](auto& p) { p.privateDNS[1].hostname = "other.example.com"; }, "invalidAddress"},
      {"managed attachment with the external host",
       [](auto& p) { p.privateDNS[0].hostname = std::string(test::kTestExternalHostname); },
       "invalidAddress"},
      {"public connector", [](auto& p) { p.privateDNS[0].connectorIPv4 = "11.0.0.1"; },
       "invalidAddress"},
      {"replaced bindings out of key order",
       [](auto& p) {
         // Both bindings are detached and name attachments outside the plan, so each is acceptable
         // alone. Only their order is wrong: "db-z:att-9" stands before "db-b:att-8".
         p.replacedBindings = {replacedBinding("db-z", "att-9", 1, 1, Disposition::detached),
                               replacedBinding("db-b", "att-8", 1, 1, Disposition::detached)};
       },
       "invalidRequest"},
      {"replaced binding that does not fit the plan",
       [](auto& p) { p.replacedBindings = {replacedBinding("db-b", "att-2", 1, 1)}; },
       "invalidRequest"},
  };
  for (const auto& c : cases) {
    // A new preparation for each case keeps one change from leaking into the next.
    auto prepared = preparedFor(plan);
    c.change(prepared);
    EXPECT_EQ(outcomeOf([&] { prepared.validate(plan); }), c.expected) << c.why;
  }

  // A DNS record's attachment is validated before its address.
  auto broken = plan;
  // Revision 0 makes att-2 invalid in the plan being checked, while the preparation is still built
  // from the intact plan and so has nothing wrong of its own.
  broken.databaseAttachments[1].revision = 0;
  EXPECT_EQ(outcomeOf([&] { preparedFor(plan).validate(broken); }),
            "plan:database_attachments.revision");
}

TEST(DatabasePlanPreparedAttachments, PlanWithoutAttachmentsAcceptsOnlyDetachedBindings) {
  corvel::RuntimePlanV2 plan = threeAttachmentPlan();
  plan.databaseAttachments.clear();
  // With no attachments in the plan, empty identifiers, manifest and DNS records are the exact
  // cover, which leaves the replaced binding as the only thing to judge.
  RuntimeDatabasePlanPreparedAttachmentsV2 prepared{
      .replacedBindings = {replacedBinding("db-b", "att-2", 4, 4, Disposition::detached)}};
  EXPECT_EQ(outcomeOf([&] { prepared.validate(plan); }), "ok");
  // A replaced binding needs its successor in the plan, and att-2 is no longer there. The same
  // binding passed as detached just above.
  prepared.replacedBindings[0].disposition = Disposition::replaced;
  EXPECT_EQ(outcomeOf([&] { prepared.validate(plan); }), "invalidRequest");
  prepared.replacedBindings.clear();
  // The bindings are cleared first, so the refusal can only come from an identifier that the plan
  // does not have.
  prepared.attachmentIds = {"att-1"};
  EXPECT_EQ(outcomeOf([&] { prepared.validate(plan); }), "invalidRequest");
}

TEST(DatabasePlanReplacedBinding, MovesForwardAgainstThePlan) {
  corvel::RuntimePlanV2 plan = threeAttachmentPlan();
  // The table measures movement from these numbers: revision 3 and credential generation 2 are
  // what the plan now has for att-2.
  plan.databaseAttachments[1].revision = 3;  // att-2, managed PostgreSQL on db-b
  plan.databaseAttachments[1].credentialGeneration = 2;
  // The previous revision may not exceed the plan's, and at least one number must have grown.
  // Against plan values 3 and 2, a previous pair of 3 and 1 or of 2 and 2 passes, 3 and 2 has not
  // moved, and 4 and 1 goes back in revision although the credential is newer. Zero is refused
  // separately: 0 and 1 would otherwise count as forward.
  const struct {
    const char* why;
    RuntimeDatabaseReplacedBindingV2 binding;
    const char* expected;
  } cases[] = {
      {"newer credential at the same revision", replacedBinding("db-b", "att-2", 3, 1), "ok"},
      {"newer revision", replacedBinding("db-b", "att-2", 2, 2), "ok"},
      {"unchanged", replacedBinding("db-b", "att-2", 3, 2), "invalidRequest"},
      {"lower revision despite a newer credential", replacedBinding("db-b", "att-2", 4, 1),
       "invalidRequest"},
      {"zero revision", replacedBinding("db-b", "att-2", 0, 1), "invalidRequest"},
      {"zero credential generation", replacedBinding("db-b", "att-2", 2, 0), "invalidRequest"},
      {"another database", replacedBinding("db-x", "att-2", 2, 2), "invalidRequest"},
      {"detached while still attached",
       replacedBinding("db-b", "att-2", 2, 2, Disposition::detached), "invalidRequest"},
      {"detached after leaving the plan",
       replacedBinding("db-b", "att-9", 2, 2, Disposition::detached), "ok"},
      {"unbounded identifier", replacedBinding("db-b", "", 2, 2, Disposition::detached),
       "invalidRequest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcomeOf([&] { c.binding.validate(plan); }), c.expected) << c.why;
  }
  // The numbers 2 and 2 pass in the table for PostgreSQL, so here the kind alone causes the
  // refusal.
  auto otherKind = replacedBinding("db-b", "att-2", 2, 2);
  otherKind.kind = corvel::RuntimeDatabaseKindV2::sqlite;
  EXPECT_EQ(outcomeOf([&] { otherKind.validate(plan); }), "invalidRequest");
}

TEST(DatabasePlanConnectorAddress, AcceptsOnlyPrivateDottedQuads) {
  for (const char* address : {"10.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.1.1",
                              "198.18.0.1", "198.19.255.255", "10.0.0.0"}) {
    EXPECT_TRUE(isPrivateConnectorIPv4(address)) << address;
  }
  for (const char* address : {"172.32.0.1", "198.20.0.1", "11.0.0.1", "010.0.0.1", "10.0.0",
                              "10.0.0.256", "10.0.0.1.5", "10..0.1", "10.0.0.", "", "10.0.0.x"}) {
    EXPECT_FALSE(isPrivateConnectorIPv4(address)) << address;
  }
}

// Supplies a matching context, candidate and handoff. The test framework builds the fixture anew
// for each test, so changes made in one do not reach another.
class DatabasePlanSQLiteHandoff : public testing::Test {
 protected:
  // Generation 7 and the instance identifier are repeated in the handoff and must stay equal
  // there; changing one side alone makes the valid cases fail.
  RuntimeDatabasePlanActivationContextV2 context{.operationId = "op-1",
                                                 .idempotencyKey = "key-1",
                                                 .plan = threeAttachmentPlan(),
                                                 .planHash = "",
                                                 .generation = 7,
                                                 .runtimeInstanceId = "runtime-v2-op-1"};
  RuntimeDatabasePlanCandidateV2 candidate{.runtimeInstanceId = "runtime-v2-op-1",
                                           .providerInstanceId = "container-1",
                                           .localURL = "http://127.0.0.1:40001"};

  // Takes revision, credential generation and path from the plan's SQLite attachment, because
  // validation compares them exactly. The previous-writer fields stay absent, which describes a
  // database that had no writer before.
  RuntimeDatabaseSQLiteWriterHandoffV2 handoff() const {
    const auto& sqlite = context.plan.databaseAttachments[0];
    return {.databaseId = "db-a",
            .attachmentId = "att-3",
            .attachmentRevision = sqlite.revision,
            .credentialGeneration = sqlite.credentialGeneration,
            .databaseGeneration = 2,
            .runtimeGeneration = 7,
            .volumeName = "volume-a",
            .sqlitePath = *sqlite.sqlitePath,
            .leaseToken = "lease-7",
            .candidateRuntimeInstanceId = "runtime-v2-op-1",
            .candidateProviderInstanceId = "container-1"};
  }
};

TEST_F(DatabasePlanSQLiteHandoff, BindsTheHandoffToThePlanAndTheCandidate) {
  using Change = std::function<void(RuntimeDatabaseSQLiteWriterHandoffV2&)>;
  // Sets the four previous-writer fields together, since a partial set is refused. The earlier
  // writer has generation 6, one below the candidate's 7.
  const Change withPrevious = [](auto& h) {
    h.previousRuntimeInstanceId = "runtime-v2-op-0";
    h.previousProviderInstanceId = "container-0";
    h.previousGeneration = 6;
    h.previousLeaseToken = "lease-6";
  };
  const struct {
    const char* why;
    Change change;
    const char* expected;
  } cases[] = {
      {"first writer", [](auto&) {}, "ok"},
      {"taking over a writer", withPrevious, "ok"},
      {"previous generation 0",
       [&](auto& h) {
         // All four fields are filled in first, so the zero generation is refused for its value
         // and not for an incomplete set.
         withPrevious(h);
         h.previousGeneration = 0;
       },
       "invalidRequest"},
      {"only the previous lease token", [](auto& h) { h.previousLeaseToken = "lease-6"; },
       "invalidRequest"},
      {"PostgreSQL attachment",
       [](auto& h) {
         // Both identifiers change together, so the handoff names a real database and attachment
         // pair of the plan, only not a SQLite one.
         h.attachmentId = "att-2";
         h.databaseId = "db-b";
       },
       "invalidRequest"},
      {"another revision", [](auto& h) { h.attachmentRevision += 1; }, "invalidRequest"},
      {"another SQLite path", [](auto& h) { h.sqlitePath += "x"; }, "invalidRequest"},
      {"database generation 0", [](auto& h) { h.databaseGeneration = 0; }, "invalidRequest"},
      {"another runtime generation", [](auto& h) { h.runtimeGeneration = 8; }, "invalidRequest"},
      {"volume name of 256 bytes", [](auto& h) { h.volumeName = std::string(256, 'v'); }, "ok"},
      {"volume name of 257 bytes", [](auto& h) { h.volumeName = std::string(257, 'v'); },
       "invalidRequest"},
      {"lease token with a tab", [](auto& h) { h.leaseToken = "lease\t7"; }, "invalidRequest"},
      {"lease token with a zero-width space",
       [](auto& h) {
         // The bytes E2 80 8B are the UTF-8 form of the zero-width space. The literal is split
         // before the 7 because a hexadecimal escape in C++ takes every following hex digit, and
         // \x8B7 would be one oversized character.
         h.leaseToken =
             "lease\xE2\x80\x8B"
             "7";
       },
       "invalidRequest"},
      {"another candidate provider", [](auto& h) { h.candidateProviderInstanceId = "other"; },
       "invalidRequest"},
  };
  for (const auto& c : cases) {
    auto value = handoff();
    c.change(value);
    EXPECT_EQ(outcomeOf([&] { value.validate(context, candidate); }), c.expected) << c.why;
  }

  // The candidate must also be the context's.
  auto elsewhere = candidate;
  // The candidate and the handoff are moved to op-2 together and agree with each other. Only the
  // context still says op-1, so comparing just those two would miss the mismatch.
  elsewhere.runtimeInstanceId = "runtime-v2-op-2";
  auto value = handoff();
  value.candidateRuntimeInstanceId = elsewhere.runtimeInstanceId;
  EXPECT_EQ(outcomeOf([&] { value.validate(context, elsewhere); }), "invalidRequest");
}

// Fills every optional step so the round trip covers all of them. The record is made for encoding,
// not validation: its handoff carries a previous generation without the other three
// previous-writer fields, which validate would refuse. The compensation flag is present but false,
// which must not come back as absent.
RuntimeDatabasePlanActivationRecordV2 fullRecord() {
  const corvel::RuntimePlanV2 plan = threeAttachmentPlan();
  const RuntimePlanAdapterResource image{
      .resourceId = "img-1", .kind = RuntimeOwnedResourceKind::image, .providerId = "sha256:i"};
  return {
      .operationId = "op-1",
      .state = corvel::RuntimeOperationStateV1::running,
      .checkpoint = "route_activated",
      .context = {.operationId = "op-1",
                  .idempotencyKey = "key-1",
                  .plan = plan,
                  .planHash = plan.planHash(),
                  .generation = kMax,
                  .runtimeInstanceId = "runtime-v2-op-1",
                  .previousReleaseId = "rel-0"},
      .artifact =
          RuntimeDatabasePlanArtifactV2{
              .artifact = {.reference = "img@sha256:i",
                           .ociDigest = "sha256:i",
                           .resources = {image}},
              .inspection = {.status = corvel::RuntimeInspectionStatusV1::passed,
                             .inspectedArtifactDigest = "sha256:i",
                             .violationCodes = {}},
              .reusedActiveArtifact = false},
      .prepared = preparedFor(plan),
      .candidate = RuntimeDatabasePlanCandidateV2{.runtimeInstanceId = "runtime-v2-op-1",
                                                  .providerInstanceId = "container-1",
                                                  .localURL = "http://127.0.0.1:40001",
                                                  .resources = {}},
      .sqliteWriterHandoffs =
          std::vector<RuntimeDatabaseSQLiteWriterHandoffV2>{
              {.databaseId = "db-a",
               .attachmentId = "att-3",
               .attachmentRevision = kMax,
               .credentialGeneration = kMax,
               .databaseGeneration = kMax,
               .runtimeGeneration = kMax,
               .volumeName = "v",
               .sqlitePath = "/data/x",
               .leaseToken = "l",
               .previousGeneration = kMax,
               .candidateRuntimeInstanceId = "runtime-v2-op-1",
               .candidateProviderInstanceId = "container-1"}},
      .sqlitePreviousWritersQuiesced = true,
      .sqliteWriterLeasesCommitted = true,
      .sqliteCandidateWritersActivated = true,
      .sqliteCompensationRequired = false,
      .route = RuntimeDatabasePlanRouteV2{.routeBindingId = "rb-1", .resources = {}},
  };
}

TEST(DatabasePlanActivationRecord, RoundTripsThroughItsStoredEncoding) {
  const auto record = fullRecord();
  const auto blob = encodeDatabasePlanActivationV2(record);
  // Equality here is member by member, so a field forgotten in either direction of the conversion
  // shows up as long as it differs from its default.
  EXPECT_EQ(decodeDatabasePlanActivationV2(blob), record);

  // Parsing the bytes separately checks the stored key names themselves; a key misspelled the same
  // way in writing and reading would still survive the round trip.
  const Json stored = corvel::parseJson(std::string(blob.begin(), blob.end()));
  EXPECT_EQ(stored["context"]["generation"].get<std::uint64_t>(), kMax);
  EXPECT_EQ(stored["context"]["previousReleaseId"], "rel-0");
  // The plan keeps its own key style, with underscores, inside a record whose other keys are in
  // camel case.
  EXPECT_TRUE(stored["context"]["plan"].contains("database_attachments"));
  EXPECT_EQ(stored["state"], "running");
  EXPECT_EQ(stored["prepared"]["bindingManifest"]["entries"][0]["source"],
            (Json{{"literal", {{"_0", "x"}}}}));

  // A fresh record writes both flags and none of the absent evidence, keys in order.
  RuntimeDatabasePlanActivationRecordV2 fresh{
      .operationId = "op-1", .checkpoint = "intent_recorded", .context = record.context};
  // The context was copied from the full record, so its previous release must be removed to show
  // that an absent value leaves no key behind.
  fresh.context.previousReleaseId.reset();
  const auto freshBlob = encodeDatabasePlanActivationV2(fresh);
  const std::string text(freshBlob.begin(), freshBlob.end());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // shows the sorted keys: "checkpoint" comes before "context".
  EXPECT_EQ(text.rfind("{\"checkpoint\":\"intent_recorded\",\"context\":{", 0), 0u) << text;
  const Json freshJson = corvel::parseJson(text);
  // The six keys are operationId, state, checkpoint, context and the two plain flags. An absent
  // optional that was written as null would raise the count.
  EXPECT_EQ(freshJson.size(), 6u);
  EXPECT_EQ(freshJson["observedPersisted"], false);
  EXPECT_FALSE(freshJson["context"].contains("previousReleaseId"));
}

TEST(DatabasePlanActivationRecord, DecodesByPresenceAndTypeOnly) {
  // Starts from a JSON tree instead of a record, because a record cannot express a missing key, a
  // wrong type or an unknown name.
  const Json stored = corvel::encodeJson(fullRecord());
  using Change = std::function<void(Json&)>;
  // For an optional field, null and a missing key both mean absent and decode; for a required one
  // either is an error. Extra keys are ignored. The number 18446744073709551616 is 2^64, one more
  // than the field can hold, and goes through the parser because no standard C++ integer literal
  // reaches it.
  const struct {
    const char* why;
    Change change;
    bool decodes;
  } cases[] = {
      {"unknown key", [](Json& j) { j["extra"] = 1; }, true},
      {"null artifact", [](Json& j) { j["artifact"] = nullptr; }, true},
      {"null previous release", [](Json& j) { j["context"]["previousReleaseId"] = nullptr; }, true},
      {"no previous release", [](Json& j) { j["context"].erase("previousReleaseId"); }, true},
      {"no observed flag", [](Json& j) { j.erase("observedPersisted"); }, false},
      {"null checkpoint", [](Json& j) { j["checkpoint"] = nullptr; }, false},
      {"no generation", [](Json& j) { j["context"].erase("generation"); }, false},
      {"negative generation", [](Json& j) { j["context"]["generation"] = -1; }, false},
      {"generation past 64 bits",
       [](Json& j) { j["context"]["generation"] = corvel::parseJson("18446744073709551616"); },
       false},
      {"unknown state", [](Json& j) { j["state"] = "paused"; }, false},
      {"unknown disposition",
       [](Json& j) {
         // The prepared list is empty, so a well-formed binding is put in first and then only its
         // disposition is spoiled.
         j["prepared"]["replacedBindings"] =
             Json::array({corvel::encodeJson(replacedBinding("db-b", "att-2", 1, 1))});
         j["prepared"]["replacedBindings"][0]["disposition"] = "kept";
       },
       false},
      {"local URL that is not a URL", [](Json& j) { j["candidate"]["localURL"] = "not a url"; },
       false},
      {"resource kind unknown",
       [](Json& j) { j["artifact"]["artifact"]["resources"][0]["kind"] = "socket"; }, false},
      {"manifest source of two cases",
       [](Json& j) {
         // The source already has the key "literal", so this gives it a second case and leaves
         // unclear which one supplies the value.
         j["prepared"]["bindingManifest"]["entries"][0]["source"]["postgresURL"] = Json::object();
       },
       false},
  };
  for (const auto& c : cases) {
    Json changed = stored;
    c.change(changed);
    const std::string text = changed.dump();
    const std::vector<std::uint8_t> blob(text.begin(), text.end());
    if (c.decodes) {
      EXPECT_NO_THROW(decodeDatabasePlanActivationV2(blob)) << c.why;
    } else {
      // Compares the whole error, text included: callers see the same error whichever key or type
      // was at fault.
      EXPECT_EQ(
          test::journalErrorOf([&] { decodeDatabasePlanActivationV2(blob); }),
          RuntimeJournalError::corruptDatabase("database-plan activation record is inconsistent"))
          << c.why;
    }
  }
  // Broken JSON must also surface as the journal's own error, not as an exception of the JSON
  // parser.
  const std::vector<std::uint8_t> notJSON{'{', 'x'};
  EXPECT_EQ(test::journalErrorOf([&] { decodeDatabasePlanActivationV2(notJSON); }).kind(),
            RuntimeJournalError::Kind::corruptDatabase);
}

TEST(DatabasePlanActivationRecord, RefusesAnEncodingOverOneMebibyte) {
  auto record = fullRecord();
  // This one string already has as many bytes as the whole record may take, so its quotes and the
  // other fields push the encoding over the limit.
  record.route->routeBindingId = std::string(1048576, 'r');
  EXPECT_EQ(test::journalErrorOf([&] { encodeDatabasePlanActivationV2(record); }),
            RuntimeJournalError::boundExceeded("database_plan_activation_record"));
}

TEST(DatabasePlanExecutorError, CarriesItsCodesAndTexts) {
  // Exactly one "failed_after_" is removed from the stage. With the prefix doubled, one copy stays
  // in the text, and a stage without the prefix appears unchanged.
  const auto failed = RuntimeDatabasePlanExecutorV2Error::activationFailed(
      "failed_after_failed_after_route_activated");
  EXPECT_EQ(failed.code(), 1804);
  EXPECT_EQ(failed.failureReason(),
            "The preserved activation stopped after checkpoint 'failed_after_route_activated'.");
  EXPECT_EQ(RuntimeDatabasePlanExecutorV2Error::activationFailed("route_activated").failureReason(),
            "The preserved activation stopped after checkpoint 'route_activated'.");
  // The code is also stored among the error's values under a key, and both must agree.
  EXPECT_EQ(failed.integerValue(corvel::RuntimeAgentErrors::kRuntimeErrorCodeKey), 1804);

  // An empty list of violation codes is written as "none", so the text has no gap.
  const auto rejected =
      RuntimeDatabasePlanExecutorV2Error::artifactInspectionRejected("failed", {}, true, false);
  EXPECT_EQ(rejected.code(), 1803);
  EXPECT_EQ(rejected.failureReason(),
            "Artifact inspection status 'failed'; violation codes: none; digest_match: true; "
            "activation_mode_match: false.");
  // The codes are given as b, a and come out as a,b, so the text does not depend on the order in
  // which they were found. The two flags are the reverse of the case above, which would expose
  // them being swapped.
  EXPECT_EQ(RuntimeDatabasePlanExecutorV2Error::artifactInspectionRejected("failed", {"b", "a"},
                                                                           false, true)
                .failureReason(),
            "Artifact inspection status 'failed'; violation codes: a,b; digest_match: false; "
            "activation_mode_match: true.");

  // An invalid request carries only its code, with no reason or suggestion, so callers must be
  // ready for both to be absent.
  const auto invalid = RuntimeDatabasePlanExecutorV2Error::invalidRequest();
  EXPECT_EQ(invalid.code(), 1002);
  EXPECT_EQ(invalid.failureReason(), std::nullopt);
  EXPECT_EQ(invalid.recoverySuggestion(), std::nullopt);
  EXPECT_EQ(RuntimeDatabaseSecurityV2Error::invalidAddress().message(),
            "Tavrin rejected a restricted database network destination.");
}

}  // namespace
}  // namespace tavrin
