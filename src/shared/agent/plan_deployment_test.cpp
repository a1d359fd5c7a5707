#include "shared/agent/plan_deployment.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "shared/agent/agent_errors.h"
#include "shared/agent/secret_envelope.h"
#include "shared/plan/plan_test_support.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using test::failingField;
using test::kBuild;
using test::kRuntime;
using test::secret;

const std::string kImageDigest = "sha256:" + std::string(64, 'c');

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
  plan.identity.controlPlaneAppId = "cp-1";
  plan.secrets = std::move(secrets);
  return plan;
}

// The metadata that real envelope encoding reports for these names, as a client fills it.
template <class Envelope>
RuntimeSecretTransferMetadataV1 metadataFor(const std::vector<RuntimeSecretReferenceV1>& secrets,
                                            RuntimeSecretScopeV1 scope) {
  SecretEnvelopeSecrets values;
  for (const auto& reference : secrets) {
    if (reference.scope == scope) values.emplace(reference.name, SecretBytes("secret-value"));
  }
  const auto encoded = Envelope::encode(values);
  return {.count = encoded.metadata.count,
          .payloadBytes = encoded.metadata.payloadBytes,
          .namesSHA256 = encoded.metadata.namesSHA256};
}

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
  RuntimePlanV1 invalidPlan = mixedRequest().plan;
  invalidPlan.displayName = "";
  const std::string invalidPlanField = [&] {
    try {
      invalidPlan.validate();
    } catch (const RuntimePlanValidationError& error) {
      return error.field();
    }
    return std::string("valid");
  }();
  ASSERT_NE(invalidPlanField, "valid");

  const struct {
    const char* why;
    Change change;
    std::string expected;
  } cases[] = {
      {"invalid plan, before the key",
       [&](auto& r) {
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
         for (auto& c : r.planHash) c = static_cast<char>(std::toupper(c));
         r.planHash.replace(0, 7, "sha256:");
       },
       "deploy_request"},
      {"hash of another plan",
       [](auto& r) {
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
         const std::vector<std::string> names = {"A", "B"};
         r.runtimeSecrets.namesSHA256 = BuildSecretEnvelopeV1::namesDigest(names);
       },
       "deploy_request.secret_references"},
      {"runtime names digested in the wrong order",
       [](auto& r) {
         const std::vector<std::string> names = {"B", "A"};
         r.runtimeSecrets.namesSHA256 = RuntimeSecretEnvelopeV1::namesDigest(names);
       },
       "deploy_request.secret_references"},
      {"build names of another secret",
       [](auto& r) {
         const std::vector<std::string> names = {"Y"};
         r.buildSecrets.namesSHA256 = BuildSecretEnvelopeV1::namesDigest(names);
       },
       "deploy_request.secret_references"},
      {"versions play no part",
       [](auto& r) {
         r.plan.secrets[1].version = "v7";
         r.planHash = r.plan.planHash();
       },
       "valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto request = mixedRequest();
    c.change(request);
    EXPECT_EQ(failingField(request), c.expected);
  }
}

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
  EXPECT_EQ(encoded.size(), 5u);
  EXPECT_EQ(corvelDecode<RuntimeDeployPlanV1Request>(corvelEncode(request)), request);

  for (const char* key :
       {"idempotency_key", "plan", "plan_hash", "build_secrets", "runtime_secrets"}) {
    SCOPED_TRACE(key);
    Json missing = encoded;
    missing.erase(key);
    EXPECT_THROW(decodeJson<RuntimeDeployPlanV1Request>(missing), JsonDecodeError);
  }
}

TEST(RuntimeSecretTransferMetadataV1, DecodingRefusesNumbersPastTheirWidth) {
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
    Json document = valid;
    document[c.key] = c.value;
    EXPECT_THROW(decodeJson<RuntimeSecretTransferMetadataV1>(document), JsonDecodeError);
  }
}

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
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.code(), rawValue(RuntimeAgentErrorCode::invalidRequest));
    EXPECT_FALSE(c.error.failureReason());
  }
}

TEST(RuntimeSecretTransferErrors, DeclaredLengthMustBeOneTo512KiB) {
  using RuntimeSecretTransferErrors::requireDeclaredLength;
  EXPECT_NO_THROW(requireDeclaredLength(RuntimeSecretTransferKind::build, 1));
  EXPECT_NO_THROW(requireDeclaredLength(RuntimeSecretTransferKind::runtime, 524288));
  for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{524289}}) {
    SCOPED_TRACE(length);
    try {
      requireDeclaredLength(RuntimeSecretTransferKind::runtime, length);
      ADD_FAILURE() << "accepted";
    } catch (const DomainError& error) {
      EXPECT_EQ(error.message(), "Tavrin rejected an oversized runtime secret transfer.");
    }
  }
}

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
  localhost["local_url"] = "http://localhost:49152";
  EXPECT_EQ(decodeJson<RuntimeDeployPlanV1Result>(localhost).localURL, "http://localhost:49152");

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

TEST(RuntimeDeployPlanV1Result, PlanWithDataRequiresADatastore) {
  RuntimePlanV1 plan = planWith({});
  plan.data = {.kind = RuntimeDataKindV1::sqlite,
               .requestedStorageBytes = RuntimeDataPlanV1::minimumRequestedStorageBytes,
               .sqliteDatabasePath = std::string(RuntimeDataPlanV1::sqliteDatabasePathValue)};
  const auto sent = requestFor(plan);
  ASSERT_EQ(failingField(sent), "valid");
  auto result = completedResult(sent);
  EXPECT_THROW(requireCompletedDeploymentEvidence(result, sent), DomainError);
  result.identities.datastoreId = "ds-1";
  EXPECT_NO_THROW(requireCompletedDeploymentEvidence(result, sent));
}

TEST(RuntimeDeployPlanV2Result, WrapsTheVersionOneResult) {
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

}  // namespace
}  // namespace corvel
