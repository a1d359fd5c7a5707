/*
 * Checks the JSON form of deployment history and deployment lists, and the rounding of plan
 * limits. Two sample documents, an entry and a summary, serve as the base; tests decode them,
 * change one thing and see whether the result still decodes, compares equal or throws. Lists are
 * tested both as exact text, to tell an absent history from an empty one, and as documents built
 * from the samples.
 */
#include "shared/agent/deployment_history.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace corvel {
namespace {

// Has the required keys and none of the optional ones, so it can also serve as the exact expected
// encoding of what it decodes to.
const char* kEntry = R"({
  "releaseId": "release-2", "runtimeApplicationId": "rt-app-1", "controlPlaneAppId": "cp-app-1",
  "role": "active", "wasActivated": true, "createdAt": "2025-03-04T05:06:07Z",
  "updatedAt": "2025-03-04T06:00:00Z", "capsuleId": "", "artifactDigest": "sha256:aa",
  "resources": {"memoryMB": 512, "cpuCores": 1.5, "diskGB": 2}, "internalPort": 3000})";

// A summary row uses snake_case keys for its own fields, but the resources object inside it keeps
// memoryMB, cpuCores and diskGB.
const char* kSummary = R"({
  "app_id": "app-1", "provider_instance": "provider-1", "container_name": "corvel-app-1",
  "image_reference": "corvel/app-1:v1", "state": "stopped", "version_id": "v1",
  "oci_digest": "sha256:aa", "resources": {"memoryMB": 256, "cpuCores": 0.5, "diskGB": 1},
  "internal_port": 8080, "updated_at": "2025-03-04T05:06:07Z"})";

TEST(DeploymentHistoryEntry, UsesCamelCaseKeysAndKeepsEmptyCapsuleAsText) {
  auto entry = corvelDecode<RuntimeDeploymentHistoryEntry>(kEntry);
  EXPECT_EQ(entry.capsuleId, "");
  EXPECT_EQ(entry.resources, (AppResources{.memoryMB = 512, .cpuCores = 1.5, .diskGB = 2}));
  EXPECT_FALSE(entry.runtimeInstanceId || entry.providerInstanceId || entry.databaseAttachments);
  Json encoded = encodeJson(entry);
  // Equality with the source also proves that the three unset optional fields are left out, not
  // written as null.
  EXPECT_EQ(encoded, Json::parse(kEntry));
  EXPECT_EQ(encoded["capsuleId"], "");  // present, not left out

  entry.runtimeInstanceId = "instance-2";
  entry.providerInstanceId = "provider-2";
  RuntimeDatabaseAttachmentV2 attachment;
  attachment.databaseId = "db-1";
  attachment.attachmentId = "att-1";
  attachment.runtimeApplicationId = "rt-app-1";
  attachment.placementDeviceId = "device-1";
  attachment.revision = 4;
  attachment.credentialGeneration = 2;
  attachment.kind = RuntimeDatabaseKindV2::postgres;
  attachment.externalHostname = "db.example.com";
  attachment.mode = RuntimeDatabaseModeV2::external;
  entry.databaseAttachments = std::vector{attachment};
  encoded = encodeJson(entry);
  // The entry's own keys are camelCase, but an attachment nested in it keeps its snake_case keys.
  EXPECT_EQ(encoded["databaseAttachments"][0]["external_hostname"], "db.example.com");
  EXPECT_EQ(encoded["providerInstanceId"], "provider-2");
  EXPECT_EQ(decodeJson<RuntimeDeploymentHistoryEntry>(encoded), entry);
}

TEST(DeploymentHistoryEntry, SnakeCaseKeysOrWrongTypesFailDecoding) {
  Json snake = Json::parse(kEntry);
  // The value moves along with the new key, so the spelling of the key is the one thing wrong.
  snake["release_id"] = snake["releaseId"];
  snake.erase("releaseId");
  EXPECT_THROW(decodeJson<RuntimeDeploymentHistoryEntry>(snake), JsonDecodeError);

  // Near misses that must not be converted: 1 is not taken as true, and 3000.5 is not cut to a
  // whole port number.
  const struct {
    const char* key;
    Json value;
  } wrong[] = {
      {"wasActivated", 1},      {"createdAt", "yesterday"},
      {"capsuleId", nullptr},  // required text, never absent
      {"internalPort", 3000.5}, {"databaseAttachments", "none"},
  };
  for (const auto& c : wrong) {
    SCOPED_TRACE(c.key);
    Json document = Json::parse(kEntry);
    document[c.key] = c.value;
    EXPECT_THROW(decodeJson<RuntimeDeploymentHistoryEntry>(document), JsonDecodeError);
  }
}

TEST(DeploymentHistoryEntry, ResourcesRoundPlanBytesUpToWholeUnits) {
  // Covers both sides of a unit boundary: 536870912 bytes are exactly 512 MiB, and one byte more
  // gives 513. A single byte already counts as a whole unit. The largest 64-bit value gives
  // 8796093022208 MiB and 8589934592 GiB, which a sum made before the division would overflow.
  const struct {
    std::int64_t memoryBytes, millicores, diskBytes;
    AppResources expected;
  } cases[] = {
      {536870912, 1500, 1073741825, {.memoryMB = 512, .cpuCores = 1.5, .diskGB = 2}},
      {536870913, 250, 1073741824, {.memoryMB = 513, .cpuCores = 0.25, .diskGB = 1}},
      {0, 0, 0, {.memoryMB = 0, .cpuCores = 0, .diskGB = 0}},
      {1, 1, 1, {.memoryMB = 1, .cpuCores = 0.001, .diskGB = 1}},
      {std::numeric_limits<std::int64_t>::max(),
       16000,
       std::numeric_limits<std::int64_t>::max(),
       {.memoryMB = 8796093022208, .cpuCores = 16, .diskGB = 8589934592}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.memoryBytes);
    EXPECT_EQ(RuntimeDeploymentHistoryEntry::resourcesFromPlanLimits(c.memoryBytes, c.millicores,
                                                                     c.diskBytes),
              c.expected);
  }
}

TEST(DeploymentList, AbsentHistoryStaysDistinctFromEmptyHistory) {
  auto bare = corvelDecode<RuntimeDeploymentList>(R"({"items":[]})");
  EXPECT_TRUE(bare.items.empty());
  EXPECT_FALSE(bare.history.has_value());
  EXPECT_EQ(corvelEncode(bare), R"({"items":[]})");

  auto empty = corvelDecode<RuntimeDeploymentList>(R"({"items":[],"history":[]})");
  ASSERT_TRUE(empty.history.has_value());
  EXPECT_NE(empty, bare);
  // The history key comes first in the text, although the encoder writes items first.
  EXPECT_EQ(corvelEncode(empty), R"({"history":[],"items":[]})");
  // A null history reads as absent, not as empty.
  EXPECT_EQ(corvelDecode<RuntimeDeploymentList>(R"({"items":[],"history":null})"), bare);
}

TEST(DeploymentList, CarriesSummariesAndEntriesInOrder) {
  Json document = {{"items", Json::array({Json::parse(kSummary)})},
                   {"history", Json::array({Json::parse(kEntry), Json::parse(kEntry)})}};
  // The two entries are otherwise identical, so this change is what makes their order visible to
  // the checks below.
  document["history"][1]["releaseId"] = "release-1";
  auto list = decodeJson<RuntimeDeploymentList>(document);
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(list.items[0].state, "stopped");
  ASSERT_EQ(list.history->size(), 2u);
  EXPECT_EQ((*list.history)[1].releaseId, "release-1");
  EXPECT_EQ(decodeJson<RuntimeDeploymentList>(encodeJson(list)), list);

  auto swapped = list;
  // Equality depends on position, so the same two entries in another order make a different list.
  std::swap((*swapped.history)[0], (*swapped.history)[1]);
  EXPECT_NE(swapped, list);
}

TEST(DeploymentList, OneBadRowFailsTheWholeList) {
  // In turn: items is missing though history is present, items is an object instead of an array,
  // and a row lacks most of its required fields.
  const char* documents[] = {
      R"({"history":[]})",
      R"({"items":{}})",
      R"({"items":[{"app_id":"app-1"}]})",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    EXPECT_THROW(corvelDecode<RuntimeDeploymentList>(document), JsonDecodeError);
  }
  Json badEntry = {{"items", Json::array()}, {"history", Json::array({Json::parse(kEntry)})}};
  // The history key is optional, but once it is there each entry has to be complete.
  badEntry["history"][0].erase("role");
  EXPECT_THROW(decodeJson<RuntimeDeploymentList>(badEntry), JsonDecodeError);
}

}  // namespace
}  // namespace corvel
