/*
 * Pins the JSON form of a deployment summary, of the rollback readiness record and of the
 * lifecycle names. The summary tests start from one literal holding just the required keys: some
 * parse it to a Json document, change a key and decode that, while others use a summary decoded
 * from it with the optional fields filled in. The checks run in both directions, so a key spelled
 * differently by encoder and decoder shows up. Optional values may be missing or null, but one
 * that is present with a wrong type must fail the decode.
 */
#include "shared/agent/deployment_summary.h"

#include <gtest/gtest.h>

#include <set>

#include "shared/foundation/iso8601.h"

namespace corvel {
namespace {

// Serves as input and as expected output: the first test encodes the decoded summary and compares
// it with this text. An optional key added here would break that test, and a required key left out
// would make nearly all summary tests throw. The keys inside resources are camel case, unlike the
// outer ones.
const char* kRequiredOnly = R"({
  "app_id": "app-1", "provider_instance": "provider-1", "container_name": "corvel-app-1",
  "image_reference": "corvel/app-1:v1", "state": "running", "version_id": "v1",
  "oci_digest": "sha256:aa", "resources": {"memoryMB": 512, "cpuCores": 1.5, "diskGB": 2},
  "internal_port": 8080, "updated_at": "2025-03-04T05:06:07Z"})";

// Gathers the top-level names only, without descending into resources or the attachments. A set
// makes the comparison independent of key order.
std::set<std::string> keysOf(const Json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// Builds an equal value on every call, which lets the equality test change one copy and compare it
// with a fresh one. A new optional field needs a value here as well as its key in the round-trip
// test, or a lost value would go unnoticed.
RuntimeDeploymentSummary fullSummary() {
  auto summary = corvelDecode<RuntimeDeploymentSummary>(kRequiredOnly);
  summary.localURL = "http://127.0.0.1:49152/";
  summary.framework = "nextjs";
  summary.localRecordId = "local-1";
  summary.controlPlaneAppId = "cp-app-1";
  summary.runtimeApplicationId = "rt-app-1";
  summary.releaseId = "release-1";
  summary.runtimeInstanceId = "instance-1";
  summary.providerInstanceId = "provider-id-1";
  summary.datastoreId = "datastore-1";
  summary.routeBindingId = "route-1";
  summary.controlPlaneCapsuleId = "capsule-1";
  summary.displayName = "My App";
  summary.publicURL = "https://my-app.example.com";
  RuntimeDatabaseAttachmentV2 attachment;
  attachment.databaseId = "db-1";
  attachment.attachmentId = "att-1";
  attachment.runtimeApplicationId = "rt-app-1";
  attachment.placementDeviceId = "device-1";
  attachment.revision = 1;
  attachment.credentialGeneration = 1;
  attachment.sqlitePath = "/data/tavrin-databases/app.sqlite";
  attachment.environment = {{"DB_PATH", RuntimeDatabaseBindingOutputV2::filePath}};
  // The element type is deduced from the attachment, giving a list of one, which the round-trip
  // test reads back at index 0.
  summary.activeDatabaseAttachments = std::vector{attachment};
  // Seven characters of prefix and 64 of digest make 71. The much shorter "sha256:aa" of
  // oci_digest decodes too, so decoding sets no such length for that key.
  summary.deploymentIntentHash = "sha256:" + std::string(64, 'b');
  return summary;
}

TEST(DeploymentSummary, RequiredKeysAloneDecodeAndReencodeAsTheSameKeys) {
  auto summary = corvelDecode<RuntimeDeploymentSummary>(kRequiredOnly);
  // The id is the provider_instance value, not app_id, which is "app-1" here.
  EXPECT_EQ(summary.id(), "provider-1");
  EXPECT_EQ(summary.resources, (AppResources{.memoryMB = 512, .cpuCores = 1.5, .diskGB = 2}));
  EXPECT_EQ(summary.updatedAt, CorvelISO8601::parse("2025-03-04T05:06:07Z"));
  // Six of the fifteen optionals are checked directly. The others are covered by the comparison
  // below, where a value that was written would add an eleventh key.
  EXPECT_FALSE(summary.localURL || summary.framework || summary.releaseId || summary.publicURL ||
               summary.activeDatabaseAttachments || summary.deploymentIntentHash);
  EXPECT_EQ(encodeJson(summary), Json::parse(kRequiredOnly));  // ten keys, no null
}

TEST(DeploymentSummary, EveryFieldRoundTripsUnderItsSnakeCaseKey) {
  const auto summary = fullSummary();
  Json encoded = encodeJson(summary);
  // Set equality fails on a missing key and on an extra one. The 25 names are the ten required
  // keys and the fifteen optional ones.
  EXPECT_EQ(keysOf(encoded), (std::set<std::string>{"app_id",
                                                    "provider_instance",
                                                    "container_name",
                                                    "image_reference",
                                                    "state",
                                                    "local_url",
                                                    "version_id",
                                                    "oci_digest",
                                                    "framework",
                                                    "resources",
                                                    "internal_port",
                                                    "updated_at",
                                                    "local_record_id",
                                                    "control_plane_app_id",
                                                    "runtime_application_id",
                                                    "release_id",
                                                    "runtime_instance_id",
                                                    "provider_instance_id",
                                                    "datastore_id",
                                                    "route_binding_id",
                                                    "control_plane_capsule_id",
                                                    "display_name",
                                                    "public_url",
                                                    "active_database_attachments",
                                                    "deployment_intent_hash"}));
  EXPECT_EQ(encoded["active_database_attachments"][0]["sqlite_path"],
            "/data/tavrin-databases/app.sqlite");
  EXPECT_EQ(encoded["public_url"], "https://my-app.example.com");  // as written, no "/" added
  // Every optional holds a value here, so a key the decoder read under another name would come
  // back absent and break the equality.
  EXPECT_EQ(decodeJson<RuntimeDeploymentSummary>(encoded), summary);
}

TEST(DeploymentSummary, NullOptionalsAndUnknownKeysAreIgnoredAndAnyStateIsKept) {
  Json document = Json::parse(kRequiredOnly);
  // The state is carried as free text, so an unfamiliar word with a capital letter neither throws
  // nor gets normalised.
  document["state"] = "Hibernating";
  document["local_url"] = nullptr;
  // Null stands for an absent list, not an empty one; the equality test below keeps those two
  // apart.
  document["active_database_attachments"] = nullptr;
  document["restart_count"] = 3;
  auto summary = decodeJson<RuntimeDeploymentSummary>(document);
  EXPECT_EQ(summary.state, "Hibernating");
  EXPECT_FALSE(summary.localURL.has_value());
  EXPECT_FALSE(summary.activeDatabaseAttachments.has_value());
  EXPECT_EQ(encodeJson(summary)["state"], "Hibernating");
}

TEST(DeploymentSummary, DecodingFailsOnAMissingRequiredKeyOrWrongType) {
  const char* required[] = {
      "app_id",     "provider_instance", "container_name", "image_reference", "state",
      "version_id", "oci_digest",        "resources",      "internal_port",   "updated_at"};
  for (const char* key : required) {
    SCOPED_TRACE(key);
    // Parsing afresh in each round keeps exactly one key missing, so a throw can only be due to
    // the key named in the trace.
    Json document = Json::parse(kRequiredOnly);
    document.erase(key);
    EXPECT_THROW(decodeJson<RuntimeDeploymentSummary>(document), JsonDecodeError);
  }
  // Each entry spoils one key of an otherwise good document. The date lacks its time, the
  // resources use snake case names and so lack the expected ones, and the attachment has only its
  // database id. The entries for local_url, public_url, active_database_attachments and release_id
  // show that an optional key with a bad value throws instead of reading as absent.
  const struct {
    const char* key;
    Json value;
  } wrong[] = {
      {"internal_port", "8080"},
      {"updated_at", "2025-03-04"},
      {"resources", Json::parse(R"({"memory_mb": 512, "cpu_cores": 1, "disk_gb": 2})")},
      {"local_url", "not a url"},
      {"public_url", 5},
      {"active_database_attachments", Json::parse(R"([{"database_id": "db-1"}])")},
      {"release_id", false},
  };
  for (const auto& c : wrong) {
    SCOPED_TRACE(c.key);
    Json document = Json::parse(kRequiredOnly);
    document[c.key] = c.value;
    EXPECT_THROW(decodeJson<RuntimeDeploymentSummary>(document), JsonDecodeError);
  }
}

TEST(DeploymentSummary, EqualityCoversEveryFieldIncludingDatesAndAttachments) {
  auto later = fullSummary();
  // One second is the smallest step the document's date text shows, and it must already make two
  // summaries differ.
  later.updatedAt += std::chrono::seconds(1);
  EXPECT_NE(later, fullSummary());
  auto noAttachments = fullSummary();
  noAttachments.activeDatabaseAttachments = std::vector<RuntimeDatabaseAttachmentV2>{};
  EXPECT_NE(noAttachments, fullSummary());
  auto absentAttachments = fullSummary();
  absentAttachments.activeDatabaseAttachments.reset();
  // An empty list and no list are different values, so code that swaps one for the other changes
  // the summary.
  EXPECT_NE(absentAttachments, noAttachments);
}

TEST(RollbackReadiness, PreviousInstanceIsOptionalAndBothFlagsAreRequired) {
  auto ready =
      corvelDecode<RuntimeRollbackReadinessV1>(R"({"runtime_ready":true,"data_ready":false})");
  // The document names no previous instance, and the expected value leaves that field out as well,
  // so absence decodes without an error.
  EXPECT_EQ(ready, (RuntimeRollbackReadinessV1{.runtimeReady = true, .dataReady = false}));
  RuntimeRollbackReadinessV1 named{
      .runtimeReady = true, .dataReady = true, .previousRuntimeInstanceId = "instance-0"};
  // This compares text, not parsed JSON, so it also fixes the order: keys come out alphabetically,
  // whatever order the fields are set in.
  EXPECT_EQ(
      corvelEncode(named),
      R"({"data_ready":true,"previous_runtime_instance_id":"instance-0","runtime_ready":true})");
  EXPECT_THROW(corvelDecode<RuntimeRollbackReadinessV1>(R"({"runtime_ready":true})"),
               JsonDecodeError);
  // The number 1 is not taken for true; a flag has to be a JSON boolean.
  EXPECT_THROW(corvelDecode<RuntimeRollbackReadinessV1>(R"({"runtime_ready":1,"data_ready":true})"),
               JsonDecodeError);
}

TEST(OutcomeVocabularies, ReadOnlyTheirExactValues) {
  EXPECT_EQ(enumFromRaw<RuntimeDeploymentLifecycleV1>("active"),
            RuntimeDeploymentLifecycleV1::active);
  EXPECT_EQ(encodeJson(RuntimeDeploymentLifecycleV1::prepared), "prepared");
  // The same unknown word gives an empty optional here and an exception from decodeJson below, so
  // callers of enumFromRaw must test the result themselves.
  EXPECT_EQ(enumFromRaw<RuntimeDeploymentLifecycleV1>("retired"), std::nullopt);
  EXPECT_EQ(enumFromRaw<RuntimeDeploymentLifecycleV1>("Ready"), std::nullopt);
  EXPECT_THROW(decodeJson<RuntimeDeploymentLifecycleV1>(Json("retired")), JsonDecodeError);
}

}  // namespace
}  // namespace corvel
