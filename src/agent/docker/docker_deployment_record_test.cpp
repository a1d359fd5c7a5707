/*
 * Checks the deployment record from its JSON form to its summary, its ordering and its
 * completeness rules, and then the SQLite mount against its attachment. The record tests grow out
 * of one JSON literal with the required keys alone; `completeRecord` adds to it what layout
 * version 5 needs. The larger tests are tables: each row changes a fresh copy of a good starting
 * value and states the expected outcome. A row proves its rule only if that change breaks nothing
 * else, so a change to the shared starting values has to be checked against the rows that use
 * them.
 */
#include "agent/docker/docker_deployment_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "agent/docker/docker_engine_test_support.h"
#include "shared/plan/plan_test_support.h"

namespace tavrin {
namespace {

using docker_test::agentErrorOf;

// Holds the eleven required keys and no optional one, so erasing a key in the decoding test leaves
// exactly that key missing. The fraction .678 is there to show that reading accepts it and writing
// drops it.
constexpr std::string_view kRequiredOnly = R"({
  "appId": "app-1", "providerInstance": "pi-1", "containerName": "pi-1",
  "imageReference": "tavrin.local/app:1", "networkName": "net-1", "state": "running",
  "versionId": "v1", "ociDigest": "sha256:aa", "internalPort": 8080,
  "resources": {"memoryMB": 512, "cpuCores": 0.5, "diskGB": 2},
  "updatedAt": "2026-01-02T03:04:05.678Z"})";

/// Version 5 with every ownership field that layout needs.
DockerDeploymentRecord completeRecord() {
  auto record = corvel::corvelDecode<DockerDeploymentRecord>(kRequiredOnly);
  record.securityProfileVersion = 5;
  record.workspaceId = "ws-1";
  record.ingressProxyContainerName = "pi-1-ingress";
  record.ingressProxyImageReference = "tavrin.local/app:1-ingress";
  record.ingressNetworkName = "pi-1-ingress-net";
  record.egressProxyContainerName = "pi-1-egress";
  record.egressProxyImageReference = "tavrin.local/app:1-egress";
  record.egressNetworkName = "pi-1-egress-net";
  // "public_https" is the most demanding choice, as it needs version 5, the address and the subnet
  // together. Taking away a single field is therefore enough to make the record incomplete.
  record.egressPolicyMode = "public_https";
  // Present but empty: the completeness check asks only whether a list was recorded.
  record.egressPolicyRules = std::vector<DockerRecordedEgressRule>{};
  record.transparentEgressIPv4 = "10.1.2.3";
  record.transparentEgressSubnet = "10.1.2.0/29";
  return record;
}

TEST(DockerDeploymentRecord, RequiredKeysAloneDecodeAndSummariseWithFallbacks) {
  const auto record = corvel::corvelDecode<DockerDeploymentRecord>(kRequiredOnly);
  const auto summary = record.summary();
  // The literal has no `localPort`, so no URL is made up for it. The three expectations that
  // follow cover the ids that fall back to `appId`, `versionId` and `providerInstance`.
  EXPECT_EQ(summary.localURL, std::nullopt);
  EXPECT_EQ(summary.runtimeApplicationId, "app-1");
  EXPECT_EQ(summary.releaseId, "v1");
  EXPECT_EQ(summary.providerInstanceId, "pi-1");
  EXPECT_EQ(summary.controlPlaneCapsuleId, std::nullopt);
  EXPECT_EQ(summary.displayName, std::nullopt);
  EXPECT_EQ(summary.deploymentIntentHash, std::nullopt);
  // The literal has no `securityProfileVersion`, which already ends the check at its first test.
  EXPECT_FALSE(record.hasCompleteOwnershipMetadata());

  // Fractional seconds are read; the next write stores whole seconds.
  EXPECT_NE(corvel::corvelEncode(record).find(R"("updatedAt":"2026-01-02T03:04:05Z")"),
            std::string::npos);
}

// Together with `completeRecord` this sets every optional field. A new field has to be set here
// too: left absent, it would compare equal on both sides even if one of the converters forgot it.
TEST(DockerDeploymentRecord, EveryFieldSurvivesARoundTrip) {
  auto record = completeRecord();
  record.localPort = 49152;
  record.framework = "nextjs";
  record.runtimeSecretsVolumeName = "pi-1-secrets";
  record.egressPolicyRules = std::vector<DockerRecordedEgressRule>{
      {.hostname = "api.example.com", .port = 443, .scheme = corvel::RuntimeEgressSchemeV1::https}};
  record.egressPolicySHA256 = "sha256:" + std::string(64, 'c');
  record.localRecordId = "local-1";
  record.controlPlaneAppId = "cp-1";
  record.runtimeApplicationId = "rapp-1";
  record.releaseId = "release-1";
  record.runtimeInstanceId = "ri-1";
  record.providerInstanceId = "pid-1";
  record.datastoreId = "ds-1";
  record.routeBindingId = "rb-1";
  record.runtimePlanGeneration = 7;
  record.runtimePlanOperationId = "op-1";
  record.runtimePlanHash = "sha256:" + std::string(64, 'd');
  record.runtimePlan = corvel::test::validPlan();
  record.runtimePlanV2Hash = "sha256:" + std::string(64, 'e');
  record.runtimePlanDatabaseBindingNamesV2 = std::vector<std::string>{"DATABASE_URL"};
  record.runtimePlanPrivateDNSV2 = std::vector<RuntimeDatabasePrivateDNSRecordV2>{
      {.attachmentId = "att-1", .hostname = "db.internal", .connectorIPv4 = "10.0.0.5"}};
  // This path is not the one derived from "att-1", yet it must survive the round trip, because
  // decoding does not call `validate`.
  record.runtimePlanSQLiteMountsV2 =
      std::vector<RuntimeDatabaseSQLiteMountV2>{{.databaseId = "db-1",
                                                 .attachmentId = "att-1",
                                                 .volumeName = "vol-1",
                                                 .sqlitePath = "/data/x/tavrin.sqlite",
                                                 .readOnly = true}};
  record.runtimePlanDatastoreAttachment = RuntimePlanDatastoreAttachment{
      .kind = corvel::RuntimeDataKindV1::postgres,
      .providerId = "pg-1",
      .access = RuntimePlanDatastoreAttachmentAccess::readOnly,
      .supplementalGroupId = 20001,
      .networkName = "pg-net",
      .networkAlias = "tavrin-db",
      .port = 5432,
      .credentialVolumeName = "pg-cred",
      .passwordFilePath = "/run/tavrin-credentials/postgres-password"};
  // The largest 64-bit value shows that the number stays an unsigned integer all the way. Through
  // a signed type it would turn into -1, and a double would round it up to 18446744073709551616.
  record.runtimePlanWriterLeaseGeneration = std::numeric_limits<std::uint64_t>::max();
  record.runtimePlanWriterLeaseToken = "lease-1";
  // Encoding writes whole seconds. Without this cut the original would keep its .678 while the
  // decoded copy had none, and the equality below would fail.
  record.updatedAt = std::chrono::time_point_cast<std::chrono::seconds>(record.updatedAt);

  const std::string encoded = corvel::corvelEncode(record);
  EXPECT_EQ(corvel::corvelDecode<DockerDeploymentRecord>(encoded), record);
  EXPECT_NE(encoded.find("18446744073709551615"), std::string::npos);
  // Searches the whole text, so no value set above may contain the letters "null" either.
  EXPECT_EQ(encoded.find("null"), std::string::npos);

  const auto summary = record.summary();
  EXPECT_EQ(summary.localURL, "http://127.0.0.1:49152/");
  EXPECT_EQ(summary.runtimeApplicationId, "rapp-1");
  EXPECT_EQ(summary.providerInstanceId, "pid-1");
  EXPECT_EQ(summary.controlPlaneCapsuleId, "capsule-1");
  EXPECT_EQ(summary.displayName, "Shop Front");
  EXPECT_EQ(summary.deploymentIntentHash, corvel::test::validPlan().deploymentIntentHash());
}

// Records a and b share one time and c is a month later, so the input a, b, c has to come out as
// c, a, b. The order of a and b is the part that needs a stable sort.
TEST(DockerDeploymentRecord, SummariesListNewestFirstAndKeepFileOrderOnTies) {
  auto named = [](const char* providerInstance, const char* updatedAt) {
    auto record = corvel::corvelDecode<DockerDeploymentRecord>(kRequiredOnly);
    record.providerInstance = providerInstance;
    record.updatedAt = *corvel::CorvelISO8601::parse(updatedAt);
    return record;
  };
  const auto summaries = deploymentSummariesNewestFirst({named("a", "2026-01-01T00:00:00Z"),
                                                         named("b", "2026-01-01T00:00:00Z"),
                                                         named("c", "2026-02-01T00:00:00Z")});
  std::vector<std::string> order;
  for (const auto& summary : summaries) order.push_back(summary.providerInstance);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));
}

TEST(DockerDeploymentRecord, SummaryLeavesOutTheIntentHashOfAPlanThatNoLongerValidates) {
  auto record = completeRecord();
  record.runtimePlan = corvel::test::validPlan();
  // Spoils the plan after it was built, so computing its hash fails while its other fields stay
  // readable. The display name is still expected because `summary` copies it before it tries the
  // hash.
  record.runtimePlan->schema = "something-else";
  EXPECT_EQ(record.summary().deploymentIntentHash, std::nullopt);
  EXPECT_EQ(record.summary().displayName, "Shop Front");
}

TEST(DockerDeploymentRecord, DecodingFailuresNameTheKeyAndNullOptionalsReadAsAbsent) {
  const auto base = corvel::parseJson(kRequiredOnly);
  // Each row names the path the error must report, nested keys and array positions included, so
  // that a bad record can be traced to the exact key.
  const struct {
    const char* why;
    std::function<void(corvel::Json&)> breakIt;
    std::string path;
  } cases[] = {
      {"missing appId", [](auto& j) { j.erase("appId"); }, "appId"},
      {"missing updatedAt", [](auto& j) { j.erase("updatedAt"); }, "updatedAt"},
      {"port as text", [](auto& j) { j["internalPort"] = "8080"; }, "internalPort"},
      {"bad date", [](auto& j) { j["updatedAt"] = "yesterday"; }, "updatedAt"},
      {"resources without memory", [](auto& j) { j["resources"].erase("memoryMB"); },
       "resources.memoryMB"},
      {"negative lease generation", [](auto& j) { j["runtimePlanWriterLeaseGeneration"] = -1; },
       "runtimePlanWriterLeaseGeneration"},
      {"mount without readOnly",
       [](auto& j) {
         // The braces nest in three levels: the list of array elements, the one object in it, and
         // its key and value pairs. With a single element, the missing key is reported under index
         // 0.
         j["runtimePlanSQLiteMountsV2"] = corvel::Json::array({{{"databaseId", "d"},
                                                                {"attachmentId", "a"},
                                                                {"volumeName", "v"},
                                                                {"sqlitePath", "/p"}}});
       },
       "runtimePlanSQLiteMountsV2[0].readOnly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each row damages its own copy, so `base` stays whole for the next row and for the null check
    // after the loop.
    auto json = base;
    c.breakIt(json);
    try {
      (void)corvel::decodeJson<DockerDeploymentRecord>(json);
      // Reached only when decoding did not throw. Without it, a row that decodes by mistake would
      // pass unnoticed.
      ADD_FAILURE() << "decoded";
    } catch (const corvel::JsonDecodeError& error) {
      EXPECT_EQ(error.path(), c.path);
    }
  }

  // An explicit null has to read like a missing key, for a text field as well as for a number.
  auto withNulls = base;
  withNulls["workspaceId"] = nullptr;
  withNulls["localPort"] = nullptr;
  const auto record = corvel::decodeJson<DockerDeploymentRecord>(withNulls);
  EXPECT_EQ(record.workspaceId, std::nullopt);
  EXPECT_EQ(record.localPort, std::nullopt);
}

TEST(DockerDeploymentRecord, CompletenessFollowsTheLayoutVersion) {
  using Change = std::function<void(DockerDeploymentRecord&)>;
  // Moves the record to another version under a mode that must not carry the transparent address
  // and subnet, hence the two resets. It leaves the ingress network in place, so rows for versions
  // below 5 that test another rule clear it themselves.
  auto allowList = [](DockerDeploymentRecord& r, std::int64_t v) {
    r.securityProfileVersion = v;
    r.egressPolicyMode = "allow_list";
    r.transparentEgressIPv4.reset();
    r.transparentEgressSubnet.reset();
  };
  // Each row marked false breaks one rule and keeps the others, so the result can be put down to
  // that rule. The rows marked true show the differences a version allows, such as version 4
  // without an ingress network.
  const struct {
    const char* why;
    Change change;
    bool complete;
  } cases[] = {
      {"v5 public_https with everything", [](auto&) {}, true},
      {"v5 with a secrets volume", [](auto& r) { r.runtimeSecretsVolumeName = "s"; }, true},
      {"v4 allow_list without ingress network",
       [&](auto& r) {
         allowList(r, 4);
         r.ingressNetworkName.reset();
       },
       true},
      {"v1 without ingress proxy",
       [&](auto& r) {
         allowList(r, 1);
         r.ingressNetworkName.reset();
         r.ingressProxyContainerName.reset();
         r.ingressProxyImageReference.reset();
       },
       true},
      {"version absent", [](auto& r) { r.securityProfileVersion.reset(); }, false},
      {"version 0", [](auto& r) { r.securityProfileVersion = 0; }, false},
      {"version 6", [](auto& r) { r.securityProfileVersion = 6; }, false},
      {"v1 with an ingress proxy container",
       [&](auto& r) {
         // Only the image is removed here, which leaves a container name without its image. Such a
         // half-filled pair counts neither as having a proxy nor as having none.
         allowList(r, 1);
         r.ingressNetworkName.reset();
         r.ingressProxyImageReference.reset();
       },
       false},
      {"v2 with a secrets volume",
       [&](auto& r) {
         allowList(r, 2);
         r.ingressNetworkName.reset();
         r.runtimeSecretsVolumeName = "s";
       },
       false},
      {"v4 without egress rules",
       [&](auto& r) {
         allowList(r, 4);
         // Version 4 must not have an ingress network, so it is cleared to leave the missing rules
         // as the only reason for failure.
         r.ingressNetworkName.reset();
         r.egressPolicyRules.reset();
       },
       false},
      {"v4 with an ingress network", [&](auto& r) { allowList(r, 4); }, false},
      {"v5 without an ingress network", [](auto& r) { r.ingressNetworkName.reset(); }, false},
      {"public_https with v4",
       [](auto& r) {
         r.securityProfileVersion = 4;
         // Without this reset the record would also fail for its ingress network, and the row
         // would no longer show that "public_https" needs version 5.
         r.ingressNetworkName.reset();
       },
       false},
      {"public_https without its subnet", [](auto& r) { r.transparentEgressSubnet.reset(); },
       false},
      {"allow_list with a transparent subnet",
       [&](auto& r) {
         allowList(r, 5);
         // The address stays absent: one of the two transparent fields is enough to fail under
         // "allow_list".
         r.transparentEgressSubnet = "10.1.2.0/29";
       },
       false},
      {"workspace absent", [](auto& r) { r.workspaceId.reset(); }, false},
      {"egress network absent", [](auto& r) { r.egressNetworkName.reset(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto record = completeRecord();
    c.change(record);
    EXPECT_EQ(record.hasCompleteOwnershipMetadata(), c.complete);
  }
}

TEST(RuntimeDatabaseSQLiteMountV2, ValidatesAgainstItsManagedAttachment) {
  const std::string path = runtimeDatabaseSQLiteMountPath("att-1");
  // The 24 is the shortened digest and the 14 is the length of "/tavrin.sqlite", so the path has
  // 23 + 24 + 14 = 61 characters. Only its shape is checked here, not the digest itself.
  ASSERT_EQ(path.size(), std::string("/data/tavrin-databases/").size() + 24 + 14);
  ASSERT_TRUE(path.starts_with("/data/tavrin-databases/") && path.ends_with("/tavrin.sqlite"));

  corvel::RuntimeDatabaseAttachmentV2 attachment;
  attachment.databaseId = "db-1";
  attachment.attachmentId = "att-1";
  attachment.kind = corvel::RuntimeDatabaseKindV2::sqlite;
  attachment.mode = corvel::RuntimeDatabaseModeV2::managed;
  attachment.sqlitePath = path;
  const RuntimeDatabaseSQLiteMountV2 mount{.databaseId = "db-1",
                                           .attachmentId = "att-1",
                                           .volumeName = "vol-1",
                                           .sqlitePath = path,
                                           .readOnly = false};
  // The unchanged pair must pass without throwing. Otherwise the rows below could fail for a
  // reason other than their own change.
  mount.validate(attachment);

  using Attachment = corvel::RuntimeDatabaseAttachmentV2;
  // Each change receives both sides. To reach the comparison with the derived path, a row must
  // give mount and attachment the same wrong path; altering the mount alone already stops at the
  // comparison between the two.
  const struct {
    const char* why;
    std::function<void(Attachment&, RuntimeDatabaseSQLiteMountV2&)> change;
  } cases[] = {
      {"postgres", [](auto& a, auto&) { a.kind = corvel::RuntimeDatabaseKindV2::postgres; }},
      {"external", [](auto& a, auto&) { a.mode = corvel::RuntimeDatabaseModeV2::external; }},
      {"no sqlite path", [](auto& a, auto&) { a.sqlitePath.reset(); }},
      {"other database", [](auto& a, auto&) { a.databaseId = "db-2"; }},
      {"path differs from the attachment", [](auto&, auto& m) { m.sqlitePath = "/data/x.db"; }},
      {"path not the managed one",
       [](auto& a, auto& m) { a.sqlitePath = m.sqlitePath = "/data/tavrin-databases/x"; }},
      {"volume with a slash", [](auto&, auto& m) { m.volumeName = "vol/1"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto a = attachment;
    auto m = mount;
    c.change(a, m);
    const auto error = agentErrorOf([&] { m.validate(a); });
    // Every row expects the same code and message, so the table shows that a mismatch is refused,
    // not which check refused it.
    EXPECT_EQ(error.code(), 1313);
    EXPECT_EQ(error.message(), "The runtime candidate could not be prepared safely.");
  }
}

}  // namespace
}  // namespace tavrin
