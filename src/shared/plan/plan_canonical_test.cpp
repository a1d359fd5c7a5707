/*
 * Pins the canonical bytes, the plan hash and the intent hash of a runtime plan against texts held
 * here, then checks which changes move which hash. Plans start from one pinned JSON text that is
 * decoded, altered and encoded again, so decoder and encoder are tested against each other. Error
 * tests compare the path that failingField returns for a call, with "valid" for a call that does
 * not throw. The last tests build plans of an exact encoded size to try the limit on both sides.
 */
#include "shared/plan/plan_canonical.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "shared/foundation/canonical_json.h"
#include "shared/plan/plan_test_support.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using test::failingField;

// The smallest valid plan in its canonical form, and its hashes computed outside this code base
// (SHA-256 over "tavrin.runtime-plan-hash.v1", a zero byte and these bytes). Stored hashes and
// Docker labels depend on them: a change here is a change of every plan hash in the field.
constexpr std::string_view kMinimalPlanCanonical =
    R"({"build":{"custom_docker":{"containerfile":"Dockerfile"},"kind":"custom_docker",)"
    R"("platform_digests":{"base_image_sha256":[],"containerfile_sha256":)"
    R"("sha256:abababababababababababababababababababababababababababababababab",)"
    R"("platform":{"architecture":"amd64","operating_system":"linux"}}},"data":{"kind":"none"},)"
    R"("display_name":"Hello/World","egress":{"mode":"deny_all","rules":[]},)"
    R"("identity":{"local_record_id":"local-1","release_id":"release-1",)"
    R"("runtime_application_id":"app-1"},"policy_revision":"runtime-policy/v1",)"
    R"("schema":"tavrin.runtime-plan.v1","secrets":[],"service":{"health":{"failure_threshold":1,)"
    R"("initial_delay_seconds":0,"interval_seconds":1,"path":"/","success_status_lower_bound":200,)"
    R"("success_status_upper_bound":399,"timeout_seconds":1},"internal_port":8080,)"
    R"("resources":{"cpu_millicores":100,"ephemeral_disk_bytes":1073741824,)"
    R"("memory_bytes":134217728}},"source_sha256":)"
    R"("sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
    R"("workspace_id":"ws-1"})";
constexpr std::string_view kMinimalPlanHash =
    "sha256:a9f71019abb2935cc48b6485edea4963aa8533fff0c936f906b115fcc3280791";
// The digest differs from the plan hash because release_id is encoded as "release-intent" instead
// of "release-1"; this plan has no capsule identifier, so no second marker enters.
constexpr std::string_view kMinimalPlanIntentHash =
    "sha256:1859d726f83ee230aa7d7d0aa1313de676736f091443b505a38e989cddbef68d";

RuntimePlanV1 minimalPlan() { return corvelDecode<RuntimePlanV1>(kMinimalPlanCanonical); }

std::string asText(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Measures without validating, so it also gives the size of a plan over the limit, for which
// canonicalJSONData() throws.
std::size_t canonicalSize(const RuntimePlanV1& plan) {
  return canonicalJson(encodeJson(plan)).size();
}

// A valid plan whose canonical JSON has exactly `target` bytes. Escaped backslashes take two
// bytes each, so arguments within their limits still reach past the size limit.
RuntimePlanV1 planOfCanonicalSize(std::size_t target) {
  RuntimePlanV1 plan = minimalPlan();
  plan.service.startCommand = std::vector<std::string>(8, std::string(4096, '\\'));
  // The task needs one argument from the start: each chunk pushed later then adds exactly one
  // comma, and the last bytes have an argument to go into.
  plan.releaseTask = RuntimeReleaseTaskV1{.arguments = {"x"}, .timeoutSeconds = 60};
  const std::size_t base = canonicalSize(plan);
  EXPECT_LE(base, target);
  std::size_t remaining = target - base;
  const std::string chunk(2048, '\\');
  // With 2048 backslashes one chunk costs 4099 bytes, so at most 4098 bytes are left after the
  // loop.
  const std::size_t chunkBytes = 2 * chunk.size() + 3;  // quotes and a comma
  while (remaining >= chunkBytes) {
    plan.releaseTask->arguments.push_back(chunk);
    remaining -= chunkBytes;
  }
  // Fills the rest to the byte without new quotes or commas: 7 remaining bytes become three
  // backslashes (6 bytes) and one 'a'.
  plan.releaseTask->arguments.front() +=
      std::string(remaining / 2, '\\') + std::string(remaining % 2, 'a');
  EXPECT_EQ(canonicalSize(plan), target);
  return plan;
}

TEST(RuntimePlanCanonical, MinimalPlanHasPinnedBytesAndHashes) {
  const RuntimePlanV1 plan = minimalPlan();
  EXPECT_EQ(asText(plan.canonicalJSONData()), kMinimalPlanCanonical);
  EXPECT_EQ(plan.planHash(), kMinimalPlanHash);
  EXPECT_EQ(plan.deploymentIntentHash(), kMinimalPlanIntentHash);
  // The length is given because a view made from the literal alone would end before the zero byte:
  // 27 characters and the zero byte make 28.
  EXPECT_EQ(RuntimePlanV1::hashDomain, std::string_view("tavrin.runtime-plan-hash.v1\0", 28));
}

TEST(RuntimePlanCanonical, SlashesStayPlainAndAbsentOptionalsHaveNoMember) {
  RuntimePlanV1 plan = minimalPlan();
  plan.displayName = "a/b";
  plan.identity.controlPlaneAppId = "cp/app";
  const std::string canonical = asText(plan.canonicalJSONData());
  EXPECT_NE(canonical.find(R"("display_name":"a/b")"), std::string::npos);
  EXPECT_NE(canonical.find(R"("control_plane_app_id":"cp/app")"), std::string::npos);
  // JSON also allows a slash to be escaped with a backslash, which decodes to the same text but
  // would give other bytes and so another hash.
  EXPECT_EQ(canonical.find("\\/"), std::string::npos);
  EXPECT_EQ(canonical.find("release_task"), std::string::npos);
  EXPECT_EQ(canonical.find("control_plane_capsule_id"), std::string::npos);
  EXPECT_EQ(canonical.find("null"), std::string::npos);
}

TEST(RuntimePlanCanonical, HashIsStableAcrossCopiesAndDecoding) {
  RuntimePlanV1 plan = minimalPlan();
  plan.identity.controlPlaneCapsuleId = "capsule-1";
  plan.releaseTask =
      RuntimeReleaseTaskV1{.arguments = {"bin/migrate", "--yes"}, .timeoutSeconds = 120};
  plan.secrets = {{.name = "API_TOKEN", .scope = RuntimeSecretScopeV1::runtime, .version = "3"}};
  const std::string hash = plan.planHash();
  EXPECT_EQ(plan.planHash(), hash);
  const auto decoded = corvelDecode<RuntimePlanV1>(asText(plan.canonicalJSONData()));
  EXPECT_EQ(decoded, plan);
  EXPECT_EQ(decoded.planHash(), hash);
  EXPECT_NE(hash, kMinimalPlanHash);
}

TEST(RuntimePlanCanonical, IntentHashIgnoresOnlyTheReleaseIdentity) {
  const struct {
    const char* why;
    std::function<void(RuntimePlanV1&)> change;
    bool sameIntent;
  } cases[] = {
      {"release identifier", [](RuntimePlanV1& p) { p.identity.releaseId = "release-2"; }, true},
      {"value of a present capsule identifier",
       [](RuntimePlanV1& p) { p.identity.controlPlaneCapsuleId = "capsule-2"; }, true},
      {"capsule identifier absent",
       [](RuntimePlanV1& p) { p.identity.controlPlaneCapsuleId.reset(); }, false},
      {"control-plane application", [](RuntimePlanV1& p) { p.identity.controlPlaneAppId = "cp-2"; },
       false},
      {"local record", [](RuntimePlanV1& p) { p.identity.localRecordId = "local-2"; }, false},
      {"runtime application", [](RuntimePlanV1& p) { p.identity.runtimeApplicationId = "app-2"; },
       false},
      {"source digest", [](RuntimePlanV1& p) { p.sourceSHA256 = "sha256:" + std::string(64, 'f'); },
       false},
      {"secret version", [](RuntimePlanV1& p) { p.secrets.front().version = "2"; }, false},
      {"service port", [](RuntimePlanV1& p) { p.service.internalPort = 8081; }, false},
  };
  RuntimePlanV1 base = minimalPlan();
  base.identity.controlPlaneAppId = "cp-1";
  base.identity.controlPlaneCapsuleId = "capsule-1";
  base.secrets = {{.name = "API_TOKEN", .scope = RuntimeSecretScopeV1::runtime, .version = "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RuntimePlanV1 changed = base;
    c.change(changed);
    // Every case must move the plan hash, which shows that the change is real; only then does an
    // unchanged intent hash mean that the field was replaced by a marker.
    EXPECT_NE(changed.planHash(), base.planHash());
    // Removing the capsule changes the intent, since the marker replaces only a present value and
    // the member then disappears from the JSON.
    EXPECT_EQ(changed.deploymentIntentHash() == base.deploymentIntentHash(), c.sameIntent);
  }
}

TEST(RuntimePlanCanonical, IntentHashValidatesTheMarkedCopyOnly) {
  RuntimePlanV1 plan = minimalPlan();
  plan.identity.releaseId = "not an identifier";
  EXPECT_EQ(failingField([&] { plan.planHash(); }), "identity.release_id");
  EXPECT_EQ(failingField([&] { plan.canonicalJSONData(); }), "identity.release_id");
  // Carries the marker text as its real release identifier, so its ordinary plan hash is what the
  // intent hash of the invalid plan must equal: the bad value is overwritten in the copy before
  // validation.
  RuntimePlanV1 marked = minimalPlan();
  marked.identity.releaseId = "release-intent";
  EXPECT_EQ(plan.deploymentIntentHash(), marked.planHash());

  // The release identifier is still invalid, so the path expected next also shows that the capsule
  // identifier is checked first.
  plan.identity.controlPlaneCapsuleId = "also not one";
  EXPECT_EQ(failingField([&] { plan.planHash(); }), "identity.control_plane_capsule_id");
  marked.identity.controlPlaneCapsuleId = "capsule-release-intent";
  EXPECT_EQ(plan.deploymentIntentHash(), marked.planHash());
}

TEST(RuntimePlanCanonical, InvalidPlanHasNoFormAndNoHash) {
  RuntimePlanV1 plan = minimalPlan();
  plan.schema = "tavrin.runtime-plan.v2";
  EXPECT_EQ(failingField([&] { plan.canonicalJSONData(); }), "schema");
  EXPECT_EQ(failingField([&] { plan.planHash(); }), "schema");
  // No marker replaces the schema, so the copy made for the intent hash fails on it as well.
  EXPECT_EQ(failingField([&] { plan.deploymentIntentHash(); }), "schema");
}

TEST(RuntimePlanCanonical, SizeLimitIsInclusive) {
  const RuntimePlanV1 atLimit = planOfCanonicalSize(RuntimePlanV1::maximumCanonicalBytes);
  EXPECT_EQ(failingField([&] { atLimit.validate(); }), "valid");
  EXPECT_EQ(atLimit.canonicalJSONData().size(), RuntimePlanV1::maximumCanonicalBytes);
  // The prefix "sha256:" has 7 characters and the digest 64 hexadecimal digits.
  EXPECT_EQ(atLimit.planHash().size(), 71u);

  const RuntimePlanV1 over = planOfCanonicalSize(RuntimePlanV1::maximumCanonicalBytes + 1);
  EXPECT_EQ(failingField([&] { over.validate(); }), "encoded_size");
  EXPECT_EQ(failingField([&] { over.planHash(); }), "encoded_size");
}

TEST(RuntimePlanCanonical, MarkersLongerThanTheReleaseCanPushTheIntentOverTheLimit) {
  RuntimePlanV1 plan = planOfCanonicalSize(RuntimePlanV1::maximumCanonicalBytes);
  ASSERT_LT(plan.identity.releaseId.size(), RuntimePlanIntentMarkersV1::releaseId.size());
  EXPECT_EQ(plan.planHash().size(), 71u);
  // "release-intent" has 14 characters and "release-1" has 9, so the copy is 5 bytes over the
  // limit although the plan itself is exactly at it.
  EXPECT_EQ(failingField([&] { plan.deploymentIntentHash(); }), "encoded_size");
}

}  // namespace
}  // namespace corvel
