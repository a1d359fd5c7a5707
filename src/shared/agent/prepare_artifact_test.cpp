/*
 * Tests the validation order, the hash and the JSON form of the prepare-artifact request. The
 * helpers build a request that passes, and the tests then change it and look at the reported field
 * path, the hash or the decode error. One list of names feeds both the draft and the metadata,
 * because the two must agree before a request is valid.
 */
#include "shared/agent/prepare_artifact.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shared/agent/secret_envelope.h"
#include "shared/foundation/encoding.h"
#include "shared/plan/plan_test_support.h"
#include "shared/plan/request_hashing.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using test::failingField;
using test::secret;

// A small valid draft without control-plane identifiers, start command, datastore or release task.
RuntimePlanDraftV1 draftWithBuildSecrets(std::vector<std::string> names) {
  RuntimePlanDraftV1 draft = test::validDraft();
  draft.identity.controlPlaneAppId.reset();
  draft.identity.controlPlaneCapsuleId.reset();
  draft.service.startCommand.reset();
  draft.data = {.kind = RuntimeDataKindV1::none};
  draft.releaseTask.reset();
  draft.secrets.clear();
  for (auto& name : names) draft.secrets.push_back(secret(RuntimeSecretScopeV1::build, name));
  // A runtime secret must stay out of the build metadata: with two build names the draft holds
  // three secrets, yet a count of 2 is the valid one.
  draft.secrets.push_back(secret(RuntimeSecretScopeV1::runtime, "API_TOKEN"));
  return draft;
}

RuntimePrepareArtifactV2Request validRequest() {
  // Listed in sorted order, the order in which validate() gets the names back from the draft.
  std::vector<std::string> names = {"NPM_TOKEN", "SENTRY_TOKEN"};
  return {.idempotencyKey = "prepare-1_a",
          .draft = draftWithBuildSecrets(names),
          .buildSecrets = {.count = 2,
                           .payloadBytes = 200,
                           .namesSHA256 = BuildSecretEnvelopeV1::namesDigest(names)}};
}

TEST(RuntimePrepareArtifactV2Request, ValidationFollowsItsOrder) {
  // `field` is the path the failure must carry, or "valid" when nothing may be thrown.
  const struct {
    const char* why;
    std::function<void(RuntimePrepareArtifactV2Request&)> change;
    const char* field;
  } cases[] = {
      {"valid", [](auto&) {}, "valid"},
      {"key of 128 bytes", [](auto& r) { r.idempotencyKey = std::string(128, 'k'); }, "valid"},
      {"key of 129 bytes", [](auto& r) { r.idempotencyKey = std::string(129, 'k'); },
       "prepare_artifact"},
      {"key with a dot", [](auto& r) { r.idempotencyKey = "prepare.1"; }, "prepare_artifact"},
      {"key with a colon", [](auto& r) { r.idempotencyKey = "prepare:1"; }, "prepare_artifact"},
      {"empty key", [](auto& r) { r.idempotencyKey = ""; }, "prepare_artifact"},
      {"count differs", [](auto& r) { r.buildSecrets.count = 1; }, "prepare_artifact"},
      {"no bytes", [](auto& r) { r.buildSecrets.payloadBytes = 0; }, "prepare_artifact"},
      {"too many bytes", [](auto& r) { r.buildSecrets.payloadBytes = 524289; }, "prepare_artifact"},
      {"largest envelope", [](auto& r) { r.buildSecrets.payloadBytes = 524288; }, "valid"},
      {"names digest of other names",
       [](auto& r) {
         // Still two names, so the count check passes and the digest alone causes the refusal.
         std::vector<std::string> other = {"NPM_TOKEN", "OTHER"};
         r.buildSecrets.namesSHA256 = BuildSecretEnvelopeV1::namesDigest(other);
       },
       "prepare_artifact"},
      {"the draft first",
       [](auto& r) {
         // Both are broken; seeing the draft's path shows that the draft is checked before the
         // key.
         r.draft.workspaceId = "";
         r.idempotencyKey = "";
       },
       "draft.workspace_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh request for each case keeps one change from leaking into the next.
    auto request = validRequest();
    c.change(request);
    EXPECT_EQ(failingField(request), c.field);
  }
}

TEST(RuntimePrepareArtifactV2Request, NoBuildSecretsStillAnnouncesTheEmptyEnvelope) {
  RuntimePrepareArtifactV2Request request{
      .idempotencyKey = "prepare-2",
      .draft = draftWithBuildSecrets({}),
      .buildSecrets = {.count = 0,
                       .payloadBytes = BuildSecretEnvelopeV1::empty().size(),
                       .namesSHA256 = BuildSecretEnvelopeV1::namesDigest({})}};
  EXPECT_EQ(failingField(request), "valid");
  // A count of 0 does not excuse 0 bytes, since even the empty envelope has a length.
  request.buildSecrets.payloadBytes = 0;
  EXPECT_EQ(failingField(request), "prepare_artifact");
}

TEST(RuntimePrepareArtifactV2Request, HashCoversTheWholeRequestAndValidatesFirst) {
  auto request = validRequest();
  auto hash = request.requestHash();
  EXPECT_TRUE(isSha256DigestString(hash));
  EXPECT_EQ(request.requestHash(), hash);
  // Recomputed from its parts, which pins both the tag and the use of the whole encoded request.
  EXPECT_EQ(
      RuntimeOperationRequestHashV1::hash(encodeJson(request), DomainTags::kPrepareArtifactRequest),
      hash);

  auto otherKey = request;
  // The same draft under another key must hash differently, as the key is part of the hashed JSON.
  otherKey.idempotencyKey = "prepare-1_b";
  EXPECT_NE(otherKey.requestHash(), hash);

  auto invalid = request;
  // The draft has two build names, so 5 fails the count check and no hash comes back.
  invalid.buildSecrets.count = 5;
  EXPECT_THROW(invalid.requestHash(), RuntimePlanValidationError);
}

TEST(RuntimePrepareArtifactV2Request, EncodesWithItsKeysAndReadsBack) {
  auto request = validRequest();
  Json encoded = encodeJson(request);
  EXPECT_TRUE(encoded.contains("idempotency_key"));
  EXPECT_TRUE(encoded.contains("draft"));
  EXPECT_TRUE(encoded.contains("build_secrets"));
  EXPECT_EQ(decodeJson<RuntimePrepareArtifactV2Request>(encoded), request);
  // A missing description must fail the decoding and not fall back to default metadata.
  encoded.erase("build_secrets");
  EXPECT_THROW(decodeJson<RuntimePrepareArtifactV2Request>(encoded), JsonDecodeError);
}

}  // namespace
}  // namespace corvel
