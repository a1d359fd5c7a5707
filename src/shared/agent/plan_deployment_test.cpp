/*
 * Tests the deployment exchange from both sides: which requests validate, which results count as
 * evidence, and how the records look as JSON. Helpers build a small valid plan, then a request
 * whose hash and secret metadata are computed from it, then a finished result that matches the
 * request. Most of the checks are tables in which a case spoils a fresh valid value and names the
 * error field it expects, with "valid" for none. Cases with two faults at once pin the order of
 * the checks. The version-2 tests wrap the same version-1 helpers.
 */
#include "shared/agent/plan_deployment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "shared/agent/agent_errors.h"
#include "shared/agent/secret_envelope.h"
#include "shared/database/database_test_support.h"
#include "shared/foundation/encoding.h"
#include "shared/plan/plan_test_support.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using test::failingField;
using test::kBuild;
using test::kRuntime;
using test::secret;

// Serves as both the reported and the inspected image digest, so a finished result agrees with
// itself. The request hash test also uses it as a well-formed hash that belongs to no plan.
const std::string kImageDigest = "sha256:" + std::string(64, 'c');

// Counting from 100 keeps the numbers at three digits for up to 900 names, so text order equals
// numeric order: 64 secrets run from SECRET_100 to SECRET_163.
std::vector<RuntimeSecretReferenceV1> numberedSecrets(RuntimeSecretScopeV1 scope, int count) {
  std::vector<RuntimeSecretReferenceV1> secrets;
  for (int index = 0; index < count; ++index) {
    secrets.push_back(secret(scope, "SECRET_" + std::to_string(100 + index)));
  }
  return secrets;
}

// A small valid plan without a datastore; its own rules are tested with the plan.
RuntimePlanV1 planWith(std::vector<RuntimeSecretReferenceV1> secrets) {
  RuntimePlanV1 plan = test::shopPlan();
  // Gives the evidence tests a known control-plane id to leave out or contradict.
  plan.identity.controlPlaneAppId = "cp-1";
  plan.secrets = std::move(secrets);
  return plan;
}

// The metadata that real envelope encoding reports for these names, as a client fills it.
template <class Envelope>
RuntimeSecretTransferMetadataV1 metadataFor(const std::vector<RuntimeSecretReferenceV1>& secrets,
                                            RuntimeSecretScopeV1 scope) {
  // References of the other scope are skipped, so one mixed list serves both envelopes. The secret
  // value influences only the payload length, not the count or the names digest.
  SecretEnvelopeSecrets values;
  for (const auto& reference : secrets) {
    if (reference.scope == scope) values.emplace(reference.name, SecretBytes("secret-value"));
  }
  // Taking the numbers from the encoder means that a validator and an encoder that disagree about
  // counting or name order make the valid cases fail.
  const auto encoded = Envelope::encode(values);
  return {.count = encoded.metadata.count,
          .payloadBytes = encoded.metadata.payloadBytes,
          .namesSHA256 = encoded.metadata.namesSHA256};
}

// Hash and metadata are computed once, from the plan as given. A test that alters the plan
// afterwards must refresh whatever depends on the alteration, or validation stops at the stale
// value.
RuntimeDeployPlanV1Request requestFor(const RuntimePlanV1& plan) {
  return {.idempotencyKey = "deploy-1",
          .plan = plan,
          .planHash = plan.planHash(),
          .buildSecrets = metadataFor<BuildSecretEnvelopeV1>(plan.secrets, kBuild),
          .runtimeSecrets = metadataFor<RuntimeSecretEnvelopeV1>(plan.secrets, kRuntime)};
}

// One build secret X and the runtime secrets A and B.
RuntimeDeployPlanV1Request mixedRequest() {
  return requestFor(planWith({secret(kBuild, "X"), secret(kRuntime, "A"), secret(kRuntime, "B")}));
}

TEST(RuntimeDeployPlanV1Request, PlanWithoutSecretsSendsTwoEmptyEnvelopes) {
  // An envelope without secrets still has a length, 38 bytes for build and 32 for runtime, which
  // is why a declared length of 0 can be refused without refusing plans that have no secrets.
  const auto request = requestFor(planWith({}));
  EXPECT_EQ(
      request.buildSecrets,
      (RuntimeSecretTransferMetadataV1{
          .count = 0, .payloadBytes = 38, .namesSHA256 = BuildSecretEnvelopeV1::namesDigest({})}));
  EXPECT_EQ(request.runtimeSecrets, (RuntimeSecretTransferMetadataV1{
                                        .count = 0,
                                        .payloadBytes = 32,
                                        .namesSHA256 = RuntimeSecretEnvelopeV1::namesDigest({})}));
  EXPECT_EQ(failingField(request), "valid");
  EXPECT_EQ(failingField(mixedRequest()), "valid");
}

TEST(RuntimeDeployPlanV1Request, ValidationReportsTheFirstFailureInOrder) {
  using Change = std::function<void(RuntimeDeployPlanV1Request&)>;
  // The empty display name makes the plan itself invalid, independent of the request around it.
  RuntimePlanV1 invalidPlan = mixedRequest().plan;
  invalidPlan.displayName = "";
  // Asks the plan for its own error field instead of writing the name down, so the first case
  // tests only that the request passes that error on unchanged.
  const std::string invalidPlanField = [&] {
    try {
      invalidPlan.validate();
    } catch (const RuntimePlanValidationError& error) {
      return error.field();
    }
    return std::string("valid");
  }();
  // If an empty display name were accepted, the first case would no longer contain a plan error to
  // put ahead of the key error, so the test stops here.
  ASSERT_NE(invalidPlanField, "valid");

  const struct {
    const char* why;
    Change change;
    std::string expected;
  } cases[] = {
      {"invalid plan, before the key",
       [&](auto& r) {
         // Two faults at once: the empty key alone would report "deploy_request", so getting the
         // plan's field shows that the plan is validated first.
         r.plan = invalidPlan;
         r.idempotencyKey = "";
       },
       invalidPlanField},
      {"128-character key", [](auto& r) { r.idempotencyKey = std::string(128, 'k'); }, "valid"},
      {"key of every allowed kind", [](auto& r) { r.idempotencyKey = "aZ09-_"; }, "valid"},
      {"129-character key", [](auto& r) { r.idempotencyKey = std::string(129, 'k'); },
       "deploy_request"},
      {"empty key", [](auto& r) { r.idempotencyKey = ""; }, "deploy_request"},
      {"key with a dot", [](auto& r) { r.idempotencyKey = "a.b"; }, "deploy_request"},
      {"key with a colon", [](auto& r) { r.idempotencyKey = "a:b"; }, "deploy_request"},
      {"key with a slash", [](auto& r) { r.idempotencyKey = "a/b"; }, "deploy_request"},
      {"key with a space", [](auto& r) { r.idempotencyKey = "a b"; }, "deploy_request"},
      {"key with a non-ASCII letter", [](auto& r) { r.idempotencyKey = "caf\xC3\xA9"; },
       "deploy_request"},
      {"bad key before the hash",
       [](auto& r) {
         r.idempotencyKey = "a b";
         r.planHash = "sha256:" + std::string(64, '0');
       },
       "deploy_request"},
      {"hash in upper case",
       [](auto& r) {
         // Upper-cases the whole string and then restores the seven characters of "sha256:", so
         // that only the hex digits differ in case. The refusal shows that the hash is compared as
         // text and not as a number.
         for (auto& c : r.planHash) c = static_cast<char>(std::toupper(c));
         r.planHash.replace(0, 7, "sha256:");
       },
       "deploy_request"},
      {"hash of another plan",
       [](auto& r) {
         // Produces a hash of the right form that belongs to a plan differing in one field, so
         // only recomputing the hash from the carried plan can find it.
         RuntimePlanV1 other = r.plan;
         other.identity.releaseId = "release:43";
         r.planHash = other.planHash();
       },
       "deploy_request"},
      {"9 build secrets", [](auto& r) { r.buildSecrets.count = 9; }, "deploy_request"},
      {"build envelope of 0 bytes", [](auto& r) { r.buildSecrets.payloadBytes = 0; },
       "deploy_request"},
      {"build envelope of 524288 bytes", [](auto& r) { r.buildSecrets.payloadBytes = 524288; },
       "valid"},
      {"build envelope of 524289 bytes", [](auto& r) { r.buildSecrets.payloadBytes = 524289; },
       "deploy_request"},
      {"65 runtime secrets", [](auto& r) { r.runtimeSecrets.count = 65; }, "deploy_request"},
      {"runtime envelope of 0 bytes", [](auto& r) { r.runtimeSecrets.payloadBytes = 0; },
       "deploy_request"},
      {"runtime envelope of 524288 bytes", [](auto& r) { r.runtimeSecrets.payloadBytes = 524288; },
       "valid"},
      {"runtime envelope of 524289 bytes", [](auto& r) { r.runtimeSecrets.payloadBytes = 524289; },
       "deploy_request"},
      {"sizes before references",
       [](auto& r) {
         // A build count of 2 alone would report "deploy_request.secret_references", because the
         // plan has one build secret. Together with the zero length the answer is
         // "deploy_request", so the bounds are tested before the comparison with the plan.
         r.runtimeSecrets.payloadBytes = 0;
         r.buildSecrets.count = 2;
       },
       "deploy_request"},
      {"build count off by one", [](auto& r) { r.buildSecrets.count = 2; },
       "deploy_request.secret_references"},
      {"runtime count off by one", [](auto& r) { r.runtimeSecrets.count = 1; },
       "deploy_request.secret_references"},
      {"metadata records swapped", [](auto& r) { std::swap(r.buildSecrets, r.runtimeSecrets); },
       "deploy_request.secret_references"},
      {"runtime names digested with the build tag",
       [](auto& r) {
         // Names and order are right and only the envelope class is wrong, so this case passes
         // only if the two classes digest the same names differently.
         const std::vector<std::string> names = {"A", "B"};
         r.runtimeSecrets.namesSHA256 = BuildSecretEnvelopeV1::namesDigest(names);
       },
       "deploy_request.secret_references"},
      {"runtime names digested in the wrong order",
       [](auto& r) {
         // The validator digests A, B; the same two names as B, A give another digest although the
         // count still agrees.
         const std::vector<std::string> names = {"B", "A"};
         r.runtimeSecrets.namesSHA256 = RuntimeSecretEnvelopeV1::namesDigest(names);
       },
       "deploy_request.secret_references"},
      {"build names of another secret",
       [](auto& r) {
         // One name replaces another, so the count of 1 still matches and the digest alone has to
         // reveal the difference.
         const std::vector<std::string> names = {"Y"};
         r.buildSecrets.namesSHA256 = BuildSecretEnvelopeV1::namesDigest(names);
       },
       "deploy_request.secret_references"},
      {"versions play no part",
       [](auto& r) {
         // Index 1 is runtime secret A, since X comes first in the list. The plan hash is
         // refreshed after the edit, while the names digests are left as they were and must still
         // match.
         r.plan.secrets[1].version = "v7";
         r.planHash = r.plan.planHash();
       },
       "valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new request for each case keeps one change from leaking into the next.
    auto request = mixedRequest();
    c.change(request);
    EXPECT_EQ(failingField(request), c.expected);
  }
}

// The table above alters only the declared count. Here the plan really holds that many references,
// so hash, counts and digests all agree and the limit itself is what is tested, at its highest
// accepted value.
TEST(RuntimeDeployPlanV1Request, CountLimitsAreThePlanRequestsOwn) {
  // 8 build secrets are the plan request's limit, although an envelope may hold 64.
  EXPECT_EQ(failingField(requestFor(planWith(numberedSecrets(kBuild, 8)))), "valid");
  EXPECT_EQ(failingField(requestFor(planWith(numberedSecrets(kRuntime, 64)))), "valid");
}

TEST(RuntimeDeployPlanV1Request, EncodesUnderItsKeysAndReadsBack) {
  const auto request = mixedRequest();
  const Json encoded = encodeJson(request);
  EXPECT_EQ(encoded["idempotency_key"], "deploy-1");
  EXPECT_EQ(encoded["plan"], encodeJson(request.plan));
  EXPECT_EQ(encoded["plan_hash"], request.planHash);
  EXPECT_EQ(encoded["build_secrets"], (Json{{"count", 1},
                                            {"payload_bytes", request.buildSecrets.payloadBytes},
                                            {"names_sha256", request.buildSecrets.namesSHA256}}));
  EXPECT_EQ(encoded["runtime_secrets"]["count"], 2);
  // Together with the five keys looked up above, the size check makes an extra key in the encoding
  // fail the test.
  EXPECT_EQ(encoded.size(), 5u);
  EXPECT_EQ(corvelDecode<RuntimeDeployPlanV1Request>(corvelEncode(request)), request);

  for (const char* key :
       {"idempotency_key", "plan", "plan_hash", "build_secrets", "runtime_secrets"}) {
    SCOPED_TRACE(key);
    // Removes one key at a time from a fresh copy, so each of the five is shown to be required on
    // its own.
    Json missing = encoded;
    missing.erase(key);
    EXPECT_THROW(decodeJson<RuntimeDeployPlanV1Request>(missing), JsonDecodeError);
  }
}

TEST(RuntimeSecretTransferMetadataV1, DecodingRefusesNumbersPastTheirWidth) {
  // 65535 is the largest value of the 16-bit count and must still be read. The digest "sha256:x"
  // is accepted as well, because decoding takes any string there.
  const Json valid = {{"count", 65535}, {"payload_bytes", 38}, {"names_sha256", "sha256:x"}};
  EXPECT_EQ(decodeJson<RuntimeSecretTransferMetadataV1>(valid).count, 65535);
  const struct {
    const char* why;
    const char* key;
    Json value;
  } cases[] = {
      {"count past 16 bits", "count", 70000},       {"negative count", "count", -1},
      {"negative length", "payload_bytes", -1},     {"length as text", "payload_bytes", "38"},
      {"fractional length", "payload_bytes", 38.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // One member is replaced in an otherwise valid document, so a refusal can only come from that
    // member.
    Json document = valid;
    document[c.key] = c.value;
    EXPECT_THROW(decodeJson<RuntimeSecretTransferMetadataV1>(document), JsonDecodeError);
  }
}

// Comparing the whole message, not a part of it, proves that no size or secret name is appended to
// it.
TEST(RuntimeSecretTransferErrors, NameTheKindOfPipeAndNothingElse) {
  const struct {
    DomainError error;
    const char* message;
  } cases[] = {
      {RuntimeSecretTransferErrors::oversized(RuntimeSecretTransferKind::build),
       "Tavrin rejected an oversized build secret transfer."},
      {RuntimeSecretTransferErrors::truncated(RuntimeSecretTransferKind::runtime),
       "Tavrin rejected a truncated runtime secret transfer."},
      {RuntimeSecretTransferErrors::overlong(RuntimeSecretTransferKind::build),
       "Tavrin rejected an overlong build secret transfer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The message, the code and the absent failure reason are checked separately, as a caller can
    // read each of them from the error.
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.code(), rawValue(RuntimeAgentErrorCode::invalidRequest));
    EXPECT_FALSE(c.error.failureReason());
  }
}

// 512 KiB is 512 × 1024 = 524288 bytes. The test takes both accepted ends, 1 and 524288, and the
// nearest refused values, 0 and 524289.
TEST(RuntimeSecretTransferErrors, DeclaredLengthMustBeOneTo512KiB) {
  using RuntimeSecretTransferErrors::requireDeclaredLength;
  EXPECT_NO_THROW(requireDeclaredLength(RuntimeSecretTransferKind::build, 1));
  EXPECT_NO_THROW(requireDeclaredLength(RuntimeSecretTransferKind::runtime, 524288));
  for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{524289}}) {
    SCOPED_TRACE(length);
    try {
      requireDeclaredLength(RuntimeSecretTransferKind::runtime, length);
      // Reached only when nothing was thrown; without it an accepted length would pass the test
      // unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const DomainError& error) {
      // Length 0 gets the same "oversized" text as a length that is too large.
      EXPECT_EQ(error.message(), "Tavrin rejected an oversized runtime secret transfer.");
    }
  }
}

// Copies the hash and identities from the request, so the result is complete evidence for a plan
// without data. There is no datastore id for the same reason: a plan with data needs one added.
// `dataReady` is false on purpose of no consequence, as the evidence check does not read the
// rollback part.
RuntimeDeployPlanV1Result completedResult(const RuntimeDeployPlanV1Request& sent) {
  const auto& identity = sent.plan.identity;
  return {.runtimeBackend = "docker_desktop",
          .operationId = "op-1",
          .planHash = sent.planHash,
          .identities = {.localRecordId = identity.localRecordId,
                         .controlPlaneAppId = identity.controlPlaneAppId,
                         .runtimeApplicationId = identity.runtimeApplicationId,
                         .releaseId = identity.releaseId,
                         .runtimeInstanceId = "instance-1",
                         .providerInstanceId = "provider-1",
                         .datastoreId = std::nullopt,
                         .routeBindingId = "route-1"},
          .lifecycle = RuntimeDeploymentLifecycleV1::active,
          .generation = 3,
          .localURL = "http://127.0.0.1:49152/",
          .ociDigest = kImageDigest,
          .inspection = {.status = RuntimeInspectionStatusV1::passed,
                         .inspectedArtifactDigest = kImageDigest,
                         .violationCodes = {}},
          .rollback = {
              .runtimeReady = true, .dataReady = false, .previousRuntimeInstanceId = "instance-0"}};
}

TEST(RuntimeDeployPlanV1Result, EncodesUnderItsKeysAndReadsBack) {
  const auto result = completedResult(mixedRequest());
  const Json encoded = encodeJson(result);
  for (const char* key : {"runtime_backend", "operation_id", "plan_hash", "identities", "lifecycle",
                          "generation", "local_url", "oci_digest", "inspection", "rollback"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(encoded.contains(key));
    // The copy keeps `encoded` whole for the next key and for the size check after the loop.
    Json missing = encoded;
    missing.erase(key);
    EXPECT_THROW(decodeJson<RuntimeDeployPlanV1Result>(missing), JsonDecodeError);
  }
  EXPECT_EQ(encoded.size(), 10u);
  EXPECT_EQ(encoded["lifecycle"], "active");
  EXPECT_EQ(encoded["local_url"], "http://127.0.0.1:49152/");
  EXPECT_EQ(corvelDecode<RuntimeDeployPlanV1Result>(corvelEncode(result)), result);
}

TEST(RuntimeDeployPlanV1Result, DecodingChecksShapesNotEvidence) {
  const Json encoded = encodeJson(completedResult(mixedRequest()));
  Json localhost = encoded;
  // This URL has another host spelling and no final slash. It must survive decoding unchanged,
  // while the evidence test refuses both deviations.
  localhost["local_url"] = "http://localhost:49152";
  EXPECT_EQ(decodeJson<RuntimeDeployPlanV1Result>(localhost).localURL, "http://localhost:49152");

  // These are faults of shape, which decoding must catch itself: text that is no absolute URL, an
  // unknown lifecycle name and a number outside an unsigned type.
  const struct {
    const char* why;
    const char* key;
    Json value;
  } refused[] = {
      {"relative URL", "local_url", "/status"},
      {"unknown lifecycle", "lifecycle", "retired"},
      {"negative generation", "generation", -1},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    Json document = encoded;
    document[c.key] = c.value;
    EXPECT_THROW(decodeJson<RuntimeDeployPlanV1Result>(document), JsonDecodeError);
  }
}

// Each case changes one member of a complete result. Besides the unchanged one, the accepted cases
// are an absent control-plane id and the ports 1 and 65535, the two ends of the allowed range.
TEST(RuntimeDeployPlanV1Result, OnlyCompleteEvidenceIsAccepted) {
  using Change = std::function<void(RuntimeDeployPlanV1Result&)>;
  const auto sent = mixedRequest();
  const struct {
    const char* why;
    Change change;
    bool accepted;
  } cases[] = {
      {"complete", [](auto&) {}, true},
      {"no control-plane application reported",
       [](auto& r) { r.identities.controlPlaneAppId.reset(); }, true},
      {"other port", [](auto& r) { r.localURL = "http://127.0.0.1:1/"; }, true},
      {"highest port", [](auto& r) { r.localURL = "http://127.0.0.1:65535/"; }, true},
      {"other backend", [](auto& r) { r.runtimeBackend = "podman"; }, false},
      {"not active", [](auto& r) { r.lifecycle = RuntimeDeploymentLifecycleV1::ready; }, false},
      {"other plan hash", [](auto& r) { r.planHash = "sha256:" + std::string(64, '0'); }, false},
      {"other local record", [](auto& r) { r.identities.localRecordId = "local-2"; }, false},
      {"other runtime application", [](auto& r) { r.identities.runtimeApplicationId = "rt/x"; },
       false},
      {"other release", [](auto& r) { r.identities.releaseId = "release:41"; }, false},
      {"other control-plane application", [](auto& r) { r.identities.controlPlaneAppId = "cp-2"; },
       false},
      {"datastore without data", [](auto& r) { r.identities.datastoreId = "ds-1"; }, false},
      {"inspection pending",
       [](auto& r) { r.inspection.status = RuntimeInspectionStatusV1::pending; }, false},
      {"violations reported", [](auto& r) { r.inspection.violationCodes = {"root_user"}; }, false},
      {"no inspected digest", [](auto& r) { r.inspection.inspectedArtifactDigest.reset(); }, false},
      {"inspected another image",
       [](auto& r) { r.inspection.inspectedArtifactDigest = "sha256:" + std::string(64, 'd'); },
       false},
      {"localhost", [](auto& r) { r.localURL = "http://localhost:49152/"; }, false},
      {"no final slash", [](auto& r) { r.localURL = "http://127.0.0.1:49152"; }, false},
      {"no port", [](auto& r) { r.localURL = "http://127.0.0.1/"; }, false},
      {"port 0", [](auto& r) { r.localURL = "http://127.0.0.1:0/"; }, false},
      {"leading zero in the port", [](auto& r) { r.localURL = "http://127.0.0.1:049152/"; }, false},
      {"https", [](auto& r) { r.localURL = "https://127.0.0.1:49152/"; }, false},
      {"upper-case scheme", [](auto& r) { r.localURL = "HTTP://127.0.0.1:49152/"; }, false},
      {"user", [](auto& r) { r.localURL = "http://u@127.0.0.1:49152/"; }, false},
      {"query", [](auto& r) { r.localURL = "http://127.0.0.1:49152/?a=1"; }, false},
      {"fragment", [](auto& r) { r.localURL = "http://127.0.0.1:49152/#a"; }, false},
      {"path", [](auto& r) { r.localURL = "http://127.0.0.1:49152/app/"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto result = completedResult(sent);
    c.change(result);
    // Either outcome is checked: returning normally requires `accepted`, throwing requires its
    // opposite. A case therefore fails in both directions, and a refusal must also carry the
    // protocol error code and its fixed message.
    try {
      requireCompletedDeploymentEvidence(result, sent);
      EXPECT_TRUE(c.accepted);
    } catch (const DomainError& error) {
      EXPECT_FALSE(c.accepted);
      EXPECT_EQ(error.code(), rawValue(RuntimeAgentErrorCode::brokerProtocolViolation));
      EXPECT_EQ(error.message(), "Tavrin refused incomplete runtime-plan deployment evidence.");
    }
  }
}

// The counterpart of the "datastore without data" case: the same rule read the other way round.
TEST(RuntimeDeployPlanV1Result, PlanWithDataRequiresADatastore) {
  RuntimePlanV1 plan = planWith({});
  plan.data = {.kind = RuntimeDataKindV1::sqlite,
               .requestedStorageBytes = RuntimeDataPlanV1::minimumRequestedStorageBytes,
               .sqliteDatabasePath = std::string(RuntimeDataPlanV1::sqliteDatabasePathValue)};
  const auto sent = requestFor(plan);
  // Makes sure that the SQLite plan is valid as a request, so the refusal below cannot be blamed
  // on the plan.
  ASSERT_EQ(failingField(sent), "valid");
  // `completedResult` reports no datastore, which is wrong for this plan. Adding the id is the
  // only change between the refusal and the acceptance.
  auto result = completedResult(sent);
  EXPECT_THROW(requireCompletedDeploymentEvidence(result, sent), DomainError);
  result.identities.datastoreId = "ds-1";
  EXPECT_NO_THROW(requireCompletedDeploymentEvidence(result, sent));
}

TEST(RuntimeDeployPlanV2Result, WrapsTheVersionOneResult) {
  // The plan hash and attachment ids belong to no plan. That is enough here, because encoding and
  // decoding do not compare them; `validate()` is tested separately.
  const RuntimeDeployPlanV2Result result{
      .base = completedResult(mixedRequest()),
      .planHash = "sha256:" + std::string(64, 'e'),
      .identities = {.base = completedResult(mixedRequest()).identities,
                     .databaseAttachmentIds = {"att-1", "att-2"}}};
  const Json encoded = encodeJson(result);
  EXPECT_EQ(encoded["base"], encodeJson(result.base));
  EXPECT_EQ(encoded["plan_hash"], result.planHash);
  EXPECT_EQ(encoded["identities"], encodeJson(result.identities));
  EXPECT_EQ(encoded.size(), 3u);
  EXPECT_EQ(corvelDecode<RuntimeDeployPlanV2Result>(corvelEncode(result)), result);
  for (const char* key : {"base", "plan_hash", "identities"}) {
    SCOPED_TRACE(key);
    Json missing = encoded;
    missing.erase(key);
    EXPECT_THROW(decodeJson<RuntimeDeployPlanV2Result>(missing), JsonDecodeError);
  }
}

using Mode = RuntimeDeployPlanV2ActivationMode;

// Fixes the remaining arguments, so callers vary only the database and attachment identifiers.
RuntimeDatabaseAttachmentV2 sqliteAttachment(std::string databaseId, std::string attachmentId) {
  return test::sqliteAttachment(std::move(databaseId), std::move(attachmentId), "rt/shop", {},
                                "/data/tavrin-databases/shop.sqlite");
}

// Attachment order follows the database, so the attachment identifiers come out of order.
RuntimePlanV2 v2PlanWith(std::vector<RuntimeSecretReferenceV1> secrets) {
  return {.schema = std::string(RuntimePlanV2::schemaIdentifier),
          .basePlan = planWith(std::move(secrets)),
          .databaseAttachments = {sqliteAttachment("db-1", "att-z")}};
}

// The metadata describes the plan's secrets whatever the mode. A caller choosing
// reuseActiveArtifact must replace the build metadata with an empty envelope, and one choosing
// reusePreparedArtifact must set an identifier, before the request validates.
RuntimeDeployPlanV2Request v2RequestFor(const RuntimePlanV2& plan,
                                        Mode mode = Mode::buildFromSource) {
  const auto& secrets = plan.basePlan.secrets;
  return {.idempotencyKey = "deploy-1",
          .activationMode = mode,
          .plan = plan,
          .planHash = plan.planHash(),
          .buildSecrets = metadataFor<BuildSecretEnvelopeV1>(secrets, kBuild),
          .runtimeSecrets = metadataFor<RuntimeSecretEnvelopeV1>(secrets, kRuntime)};
}

// Three build secrets, one runtime secret.
RuntimePlanV2 secretsPlan() {
  return v2PlanWith(
      {secret(kBuild, "B1"), secret(kBuild, "B2"), secret(kBuild, "B3"), secret(kRuntime, "R1")});
}

// The length of 1 is the smallest one accepted, not the 38 bytes of a real empty envelope.
// Validation tests the bounds only and does not work out the length from the count.
const RuntimeSecretTransferMetadataV1 kEmptyBuildEnvelope{
    .count = 0, .payloadBytes = 1, .namesSHA256 = BuildSecretEnvelopeV1::namesDigest({})};

TEST(RuntimeDeployPlanV2Request, ValidationReportsTheFirstFailureInOrder) {
  using Change = std::function<void(RuntimeDeployPlanV2Request&)>;
  // Sets up a valid reuse first and applies the case's own change last, so that a case can spoil
  // the empty envelope it was just given. `more` is captured by value because the returned
  // function outlives the call.
  const auto reuseActive = [](Change more) -> Change {
    return [more](auto& r) {
      r.activationMode = Mode::reuseActiveArtifact;
      r.buildSecrets = kEmptyBuildEnvelope;
      more(r);
    };
  };
  // Sets mode and identifier together, so the cases built with it differ only in the identifier's
  // content and length.
  const auto prepared = [](std::string id) -> Change {
    return [id](auto& r) {
      r.activationMode = Mode::reusePreparedArtifact;
      r.preparedArtifactId = id;
    };
  };
  const struct {
    const char* why;
    Change change;
    const char* expected;
  } cases[] = {
      {"built from source", [](auto&) {}, "valid"},
      {"invalid plan", [](auto& r) { r.plan.schema = "tavrin.runtime-plan.v1"; }, "database_plan"},
      // The plan's three build references are counted from the plan, not the empty pipe.
      {"reused artifact, empty build envelope", reuseActive([](auto&) {}), "valid"},
      {"reused artifact, largest envelope",
       reuseActive([](auto& r) { r.buildSecrets.payloadBytes = 524288; }), "valid"},
      {"reused artifact, zero bytes", reuseActive([](auto& r) { r.buildSecrets.payloadBytes = 0; }),
       "deploy_request_v2.build_secrets"},
      {"reused artifact, oversized",
       reuseActive([](auto& r) { r.buildSecrets.payloadBytes = 524289; }),
       "deploy_request_v2.build_secrets"},
      {"reused artifact, one build secret", reuseActive([](auto& r) { r.buildSecrets.count = 1; }),
       "deploy_request_v2.build_secrets"},
      {"reused artifact, the plan's names on the pipe",
       [](auto& r) { r.activationMode = Mode::reuseActiveArtifact; },
       "deploy_request_v2.build_secrets"},
      {"reused artifact, runtime count wrong",
       reuseActive([](auto& r) { r.runtimeSecrets.count = 2; }),
       "deploy_request.secret_references"},
      // The version-1 rules run before the version-2 hash is compared.
      {"bad key and wrong hash",
       [](auto& r) {
         // The hash of the base plan is not the version-2 hash, so this request has two faults.
         // The expected field belongs to the key, which shows that the version-1 rules finish
         // before the outer hash is compared.
         r.idempotencyKey = "a b";
         r.planHash = r.plan.basePlan.planHash();
       },
       "deploy_request"},
      {"build count wrong", [](auto& r) { r.buildSecrets.count = 2; },
       "deploy_request.secret_references"},
      {"version-1 hash of the base", [](auto& r) { r.planHash = r.plan.basePlan.planHash(); },
       "deploy_request_v2.plan_hash"},
      {"prepared artifact when building", [](auto& r) { r.preparedArtifactId = "artifact-1"; },
       "deploy_request_v2.plan_hash"},
      {"prepared artifact when reusing the active one",
       reuseActive([](auto& r) { r.preparedArtifactId = "artifact-1"; }),
       "deploy_request_v2.plan_hash"},
      {"prepared mode without an artifact",
       [](auto& r) { r.activationMode = Mode::reusePreparedArtifact; },
       "deploy_request_v2.plan_hash"},
      {"prepared artifact of 256 bytes", prepared(std::string(256, 'p')), "valid"},
      {"prepared artifact of 257 bytes", prepared(std::string(257, 'p')),
       "deploy_request_v2.plan_hash"},
      {"empty prepared artifact", prepared(""), "deploy_request_v2.plan_hash"},
      {"prepared artifact with a tab", prepared("a\tb"), "deploy_request_v2.plan_hash"},
      {"prepared artifact with a zero-width joiner", prepared("a\u200Db"),
       "deploy_request_v2.plan_hash"},
      {"prepared artifact with spaces and accents", prepared("build 1 \u00e9t\u00e9"), "valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Starts from the build mode with matching metadata; cases for the other modes switch over
    // inside their change.
    auto request = v2RequestFor(secretsPlan());
    c.change(request);
    EXPECT_EQ(failingField(request), c.expected);
  }
}

TEST(RuntimeDeployPlanV2Request, ActivationModeDefaultsAndOptionalArtifactIsOmitted) {
  const auto request = v2RequestFor(secretsPlan());
  Json encoded = encodeJson(request);
  // The mode is written even when it is the default, while an absent artifact leaves no key
  // behind.
  EXPECT_EQ(encoded["activation_mode"], "build_from_source");
  EXPECT_FALSE(encoded.contains("prepared_artifact_id"));
  EXPECT_EQ(corvelDecode<RuntimeDeployPlanV2Request>(corvelEncode(request)), request);

  // Missing and null both read as building from source.
  encoded["activation_mode"] = nullptr;
  EXPECT_EQ(decodeJson<RuntimeDeployPlanV2Request>(encoded), request);
  encoded.erase("activation_mode");
  EXPECT_EQ(decodeJson<RuntimeDeployPlanV2Request>(encoded), request);

  // Only the mode and the identifier change, so the round trip shows that both survive and that
  // the identifier's key appears once it has a value.
  auto prepared = request;
  prepared.activationMode = Mode::reusePreparedArtifact;
  prepared.preparedArtifactId = "artifact-1";
  const Json preparedJson = encodeJson(prepared);
  EXPECT_EQ(preparedJson["activation_mode"], "reuse_prepared_artifact");
  EXPECT_EQ(preparedJson["prepared_artifact_id"], "artifact-1");
  EXPECT_EQ(decodeJson<RuntimeDeployPlanV2Request>(preparedJson), prepared);

  Json unknownMode = preparedJson;
  // This is the C++ spelling of the mode, not its JSON name. It must fail at "activation_mode"
  // instead of silently falling back to building from source.
  unknownMode["activation_mode"] = "reuseActiveArtifact";
  EXPECT_EQ(test::decodeFailurePath<RuntimeDeployPlanV2Request>(unknownMode), "activation_mode");
  Json noPlan = preparedJson;
  noPlan.erase("plan");
  EXPECT_EQ(test::decodeFailurePath<RuntimeDeployPlanV2Request>(noPlan), "plan");
}

TEST(RuntimeDeployPlanV2Request, RequestHashCoversTheDeclaredFieldsAndThePlanHashOnly) {
  // The request starts with the plan's three build names, so the next line swaps in the empty
  // envelope that this mode demands; otherwise `requestHash()` would throw.
  auto request = v2RequestFor(secretsPlan(), Mode::reuseActiveArtifact);
  request.buildSecrets = kEmptyBuildEnvelope;
  // Writes the record by hand with its keys in alphabetical order and no spaces, the canonical
  // form that the hash is taken over.
  const auto meta = [](const RuntimeSecretTransferMetadataV1& m) {
    return R"({"count":)" + std::to_string(m.count) + R"(,"names_sha256":")" + m.namesSHA256 +
           R"(","payload_bytes":)" + std::to_string(m.payloadBytes) + "}";
  };
  // The declared (empty) build metadata, not the plan's three names.
  const std::string evidence = R"({"activation_mode":"reuse_active_artifact","build_secrets":)" +
                               meta(request.buildSecrets) +
                               R"(,"idempotency_key":"deploy-1","plan_hash":")" + request.planHash +
                               R"(","runtime_secrets":)" + meta(request.runtimeSecrets) + "}";
  Sha256 hasher;
  // The tag has 29 characters and the zero byte makes 30. The length is given explicitly because a
  // view built from the bare literal would stop before the zero.
  hasher.update(std::string_view("tavrin.deploy-plan-request.v2\0", 30));
  hasher.update(evidence);
  EXPECT_EQ(request.requestHash(), sha256DigestString(hasher.finish()));
  EXPECT_EQ(RuntimeDeployPlanV2Request::requestHashDomain,
            std::string_view("tavrin.deploy-plan-request.v2\0", 30));

  // A decoded copy hashes the same whatever its key order.
  Json shuffled = Json::object();
  const Json encoded = encodeJson(request);
  for (auto it = encoded.rbegin(); it != encoded.rend(); ++it) {
    shuffled[it.key()] = *it;
  }
  EXPECT_EQ(decodeJson<RuntimeDeployPlanV2Request>(shuffled).requestHash(), request.requestHash());

  auto prepared = v2RequestFor(secretsPlan(), Mode::reusePreparedArtifact);
  prepared.preparedArtifactId = "artifact-1";
  // Differs from `prepared` in the identifier alone, so unequal hashes prove that the identifier
  // is part of the evidence.
  auto otherArtifact = prepared;
  otherArtifact.preparedArtifactId = "artifact-2";
  EXPECT_NE(prepared.requestHash(), otherArtifact.requestHash());
  EXPECT_NE(prepared.requestHash(), v2RequestFor(secretsPlan()).requestHash());

  auto invalid = request;
  // A well-formed digest in the wrong place: hashing must stop with the validation error instead
  // of returning a hash for a plan the request does not carry.
  invalid.planHash = kImageDigest;
  try {
    invalid.requestHash();
    ADD_FAILURE() << "an invalid request has no hash";
  } catch (const RuntimePlanValidationError& error) {
    EXPECT_EQ(error.field(), "deploy_request_v2.plan_hash");
  }
}

// The attachments are att-z for db-1 and then att-a for db-2, so plan order and ascending order
// differ and a missing sort would show.
RuntimePlanV2 twoAttachmentPlan() {
  RuntimePlanV2 plan = v2PlanWith({});
  plan.databaseAttachments.push_back(sqliteAttachment("db-2", "att-a"));
  return plan;
}

RuntimeDeployPlanV2Result v2ResultFor(const RuntimePlanV2& plan) {
  // The base result is built from a version-1 request over the base plan, so its `planHash` is the
  // version-1 hash that the check expects there.
  RuntimeDeployPlanV1Result base = completedResult(requestFor(plan.basePlan));
  std::vector<std::string> ids;
  for (const auto& attachment : plan.databaseAttachments) ids.push_back(attachment.attachmentId);
  // The result must list the identifiers in ascending order, here att-a, att-z, whatever order the
  // plan has.
  std::sort(ids.begin(), ids.end());
  // The same identities go into both places, since the check requires the two sets to be equal.
  return {.base = base,
          .planHash = plan.planHash(),
          .identities = {.base = base.identities, .databaseAttachmentIds = ids}};
}

TEST(RuntimeDeployPlanV2Result, IsCheckedAgainstTheDeployedPlan) {
  using Change = std::function<void(RuntimeDeployPlanV2Result&, RuntimePlanV2&)>;
  const struct {
    const char* why;
    Change change;
    const char* expected;
  } cases[] = {
      {"matches", [](auto&, auto&) {}, "valid"},
      {"invalid plan", [](auto&, auto& p) { p.databaseAttachments[1].revision = 0; },
       "database_attachments.revision"},
      {"bad identity", [](auto& r, auto&) { r.identities.base.releaseId = ""; },
       "identities.release_id"},
      {"identifiers in plan order",
       [](auto& r, auto&) {
         // This is the plan's own order. The identities' own validation refuses it first, so the
         // field is theirs and not "deploy_result_v2".
         r.identities.databaseAttachmentIds = {"att-z", "att-a"};
       },
       "identities.database_attachment_ids"},
      {"version-1 hash in place of the version-2 one",
       [](auto& r, auto& p) { r.planHash = p.basePlan.planHash(); }, "deploy_result_v2"},
      {"version-2 hash inside base", [](auto& r, auto& p) { r.base.planHash = p.planHash(); },
       "deploy_result_v2"},
      {"identities disagree", [](auto& r, auto&) { r.identities.base.routeBindingId.reset(); },
       "deploy_result_v2"},
      {"an attachment missing",
       [](auto& r, auto&) { r.identities.databaseAttachmentIds = {"att-a"}; }, "deploy_result_v2"},
      {"plan without attachments, identifiers reported",
       [](auto& r, auto& p) {
         // Removing the attachments changes the plan's version-2 hash, so the hash is refreshed
         // from a result for the altered plan. The base plan is untouched, and the two leftover
         // identifiers are then the only mismatch.
         p.databaseAttachments.clear();
         const auto expected = v2ResultFor(p);
         r.planHash = expected.planHash;
       },
       "deploy_result_v2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Both values are rebuilt for each case, because a change may alter the plan as well as the
    // result.
    auto plan = twoAttachmentPlan();
    auto result = v2ResultFor(plan);
    c.change(result, plan);
    EXPECT_EQ(failingField([&] { result.validate(plan); }), c.expected);
  }
  // No attachments is a valid state: the empty list expected from the plan equals the empty list
  // reported.
  RuntimePlanV2 bare = v2PlanWith({});
  bare.databaseAttachments.clear();
  const auto bareResult = v2ResultFor(bare);
  EXPECT_TRUE(bareResult.identities.databaseAttachmentIds.empty());
  EXPECT_EQ(failingField([&] { bareResult.validate(bare); }), "valid");
}

}  // namespace
}  // namespace corvel
