/*
 * Tests the agent's checks of the plan-less deployment request and the JSON forms of the request
 * and its result. The check tests start from a request that passes, change it and compare the
 * refusal's message, which is how they tell a parameter failure from a limit failure. Another test
 * encodes real secret envelopes and proves them against metadata rebuilt from the request's flat
 * fields. The remaining ones cover key names, absent optionals, missing keys and values that do
 * not fit their fields.
 */
#include "shared/agent/project_deployment.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "shared/agent/agent_errors.h"

namespace corvel {
namespace {

// Written out again here and not shared with the implementation, so a changed message makes these
// tests fail.
constexpr const char* kParameters = "Tavrin refused invalid Docker deployment parameters.";
constexpr const char* kLimits = "Tavrin refused invalid Docker resource limits.";
// Any number from 0 up would do; the check looks only at the sign and never uses the descriptor.
constexpr int kDirectory = 7;

// Encodes two empty envelopes to get metadata that agrees with itself, digests included.
RuntimeDeployProjectRequest validRequest() {
  const auto build = BuildSecretEnvelopeV1::encode({});
  const auto runtime = RuntimeSecretEnvelopeV1::encode({});
  // Two pairs have to match: `appId` with `runtimeApplicationId`, and `releaseId` with
  // `versionId`. A test that changes one of a pair must change or reset the other, unless the
  // mismatch is what it is after. The version also shows that dots and colons are accepted inside
  // a safe identifier.
  return {.workspaceId = "ws-1",
          .appId = "app-1",
          .appName = "Shop Front",
          .versionId = "v1.2:3",
          .internalPort = 3000,
          .resources = AppResources::defaultWebApp(),
          .buildSecretCount = build.metadata.count,
          .buildSecretPayloadBytes = build.metadata.payloadBytes,
          .buildSecretNamesSHA256 = build.metadata.namesSHA256,
          .runtimeSecretCount = runtime.metadata.count,
          .runtimeSecretPayloadBytes = runtime.metadata.payloadBytes,
          .runtimeSecretPayloadSHA256 = runtime.metadata.payloadSHA256,
          .runtimeSecretNamesSHA256 = runtime.metadata.namesSHA256,
          .localRecordId = "local-1",
          .controlPlaneAppId = "cp-1",
          .runtimeApplicationId = "app-1",
          .releaseId = "v1.2:3"};
}

// The message of the refusal, or "accepted".
std::string outcome(const RuntimeDeployProjectRequest& request, int directory = kDirectory) {
  // Only DomainError is caught; another kind of exception escapes and fails the test. The code and
  // the missing failure reason are checked on each refusal, so the callers need to compare only
  // the message.
  try {
    requireValidDeployProjectParameters(request, directory);
  } catch (const DomainError& error) {
    EXPECT_EQ(error.code(), rawValue(RuntimeAgentErrorCode::invalidRequest));
    EXPECT_FALSE(error.failureReason());
    return error.message();
  }
  return "accepted";
}

TEST(RuntimeDeployProjectRequest, AgentChecksTheParametersThenTheLimits) {
  using Change = std::function<void(RuntimeDeployProjectRequest&)>;
  // The text before the dots is 23 bytes long, and 23 + 105 = 128, the longest name allowed. The
  // case after it adds one byte to cross the limit.
  const std::string punctuated = "My app: (beta) & more! " + std::string(105, '.');
  ASSERT_EQ(punctuated.size(), 128u);
  // Limits are tested from both sides, the last accepted value and the first refused one, for
  // example ports 65535 and 65536 or memory 128 and 127.
  const struct {
    const char* why;
    Change change;
    std::string expected;
  } cases[] = {
      {"valid", [](auto&) {}, "accepted"},
      {"all optional identifiers absent",
       [](auto& r) {
         // Resets all five optional identifiers together, so both equality rules are skipped as
         // well.
         r.appId.reset();
         r.localRecordId.reset();
         r.controlPlaneAppId.reset();
         r.runtimeApplicationId.reset();
         r.releaseId.reset();
       },
       "accepted"},
      {"workspace with a slash", [](auto& r) { r.workspaceId = "ws/1"; }, kParameters},
      {"workspace beginning with _", [](auto& r) { r.workspaceId = "_ws"; }, kParameters},
      {"workspace of 129 bytes", [](auto& r) { r.workspaceId = std::string(129, 'w'); },
       kParameters},
      {"name of 128 bytes with punctuation", [&](auto& r) { r.appName = punctuated; }, "accepted"},
      {"name of 129 bytes", [&](auto& r) { r.appName = punctuated + "x"; }, kParameters},
      {"empty name", [](auto& r) { r.appName = ""; }, kParameters},
      {"version beginning with .",
       [](auto& r) {
         // The release is dropped because it would no longer equal the version, and that mismatch
         // gives the same message; this way only the leading dot can be the cause.
         r.versionId = ".v1";
         r.releaseId.reset();
       },
       kParameters},
      {"app beginning with .", [](auto& r) { r.appId = ".app"; }, kParameters},
      {"app with a slash",
       [](auto& r) {
         // Both are set to the same text so that the equality rule holds and the slash alone is to
         // blame.
         r.appId = "rt/app";
         r.runtimeApplicationId = "rt/app";
       },
       kParameters},
      {"local record with a slash", [](auto& r) { r.localRecordId = "a/b"; }, kParameters},
      {"control-plane app beginning with _", [](auto& r) { r.controlPlaneAppId = "_cp"; },
       kParameters},
      {"empty runtime application", [](auto& r) { r.runtimeApplicationId = ""; }, kParameters},
      {"app and runtime application differ", [](auto& r) { r.runtimeApplicationId = "app-2"; },
       kParameters},
      {"only the runtime application", [](auto& r) { r.appId.reset(); }, "accepted"},
      {"only the app", [](auto& r) { r.runtimeApplicationId.reset(); }, "accepted"},
      {"release differs from version", [](auto& r) { r.releaseId = "v2"; }, kParameters},
      {"release absent", [](auto& r) { r.releaseId.reset(); }, "accepted"},
      {"port 0", [](auto& r) { r.internalPort = 0; }, kParameters},
      {"port 65536", [](auto& r) { r.internalPort = 65536; }, kParameters},
      {"port 1", [](auto& r) { r.internalPort = 1; }, "accepted"},
      {"port 65535", [](auto& r) { r.internalPort = 65535; }, "accepted"},
      {"memory 127", [](auto& r) { r.resources.memoryMB = 127; }, kLimits},
      {"memory 32769", [](auto& r) { r.resources.memoryMB = 32769; }, kLimits},
      {"memory 128", [](auto& r) { r.resources.memoryMB = 128; }, "accepted"},
      {"memory 32768", [](auto& r) { r.resources.memoryMB = 32768; }, "accepted"},
      {"cpu 0.24", [](auto& r) { r.resources.cpuCores = 0.24; }, kLimits},
      {"cpu 16.5", [](auto& r) { r.resources.cpuCores = 16.5; }, kLimits},
      {"cpu 0.25", [](auto& r) { r.resources.cpuCores = 0.25; }, "accepted"},
      {"cpu 16", [](auto& r) { r.resources.cpuCores = 16; }, "accepted"},
      {"disk is not limited", [](auto& r) { r.resources.diskGB = 100000; }, "accepted"},
      {"parameters before limits",
       [](auto& r) {
         // Breaks one rule of each kind; the parameter message shows which group is checked first.
         r.internalPort = 0;
         r.resources.memoryMB = 1;
       },
       kParameters},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Built anew for each case, so changes do not add up.
    auto request = validRequest();
    c.change(request);
    EXPECT_EQ(outcome(request), c.expected);
  }
}

TEST(RuntimeDeployProjectRequest, FolderDescriptorComesFirst) {
  auto request = validRequest();
  // Memory of 1 would give the limits message by itself, so getting the parameter message with
  // descriptor -1 shows that the folder is checked before the limits. Descriptor 0 is the lowest
  // one accepted.
  request.resources.memoryMB = 1;
  EXPECT_EQ(outcome(request, -1), kParameters);
  EXPECT_EQ(outcome(validRequest(), 0), "accepted");
}

// The spread-out fields must map back onto the envelope metadata that the envelopes are proved
// against; the plan request's limit of 8 build secrets does not apply here.
TEST(RuntimeDeployProjectRequest, MetadataProvesTheEnvelopesOnThePipes) {
  SecretEnvelopeSecrets buildSecrets;
  // Nine secrets, BUILD_0 to BUILD_8, one more than the plan request allows.
  for (int index = 0; index < 9; ++index) {
    buildSecrets.emplace("BUILD_" + std::to_string(index), SecretBytes("secret-value"));
  }
  SecretEnvelopeSecrets runtimeSecrets;
  runtimeSecrets.emplace("API_TOKEN", SecretBytes("token-value"));
  const auto build = BuildSecretEnvelopeV1::encode(buildSecrets);
  const auto runtime = RuntimeSecretEnvelopeV1::encode(runtimeSecrets);

  // The base request describes two empty envelopes, so all seven metadata fields must be replaced;
  // one left behind would no longer match its envelope.
  auto request = validRequest();
  request.buildSecretCount = build.metadata.count;
  request.buildSecretPayloadBytes = build.metadata.payloadBytes;
  request.buildSecretNamesSHA256 = build.metadata.namesSHA256;
  request.runtimeSecretCount = runtime.metadata.count;
  request.runtimeSecretPayloadBytes = runtime.metadata.payloadBytes;
  request.runtimeSecretPayloadSHA256 = runtime.metadata.payloadSHA256;
  request.runtimeSecretNamesSHA256 = runtime.metadata.namesSHA256;
  // Compares whole records, so a field mapped to the wrong place or left out of the regrouping is
  // caught before the envelopes are proved.
  EXPECT_EQ(request.buildSecretMetadata(), build.metadata);
  EXPECT_EQ(request.runtimeSecretMetadata(), runtime.metadata);
  // Validation hands back the secrets it read; a size of 9 shows that none was dropped.
  EXPECT_EQ(
      BuildSecretEnvelopeV1::validate(build.envelope.bytes(), request.buildSecretMetadata()).size(),
      9u);
  EXPECT_NO_THROW(
      RuntimeSecretEnvelopeV1::validate(runtime.envelope.bytes(), request.runtimeSecretMetadata()));

  // Count, length and names agree; only the payload digest does not.
  request.runtimeSecretPayloadSHA256 = "sha256:" + std::string(64, '0');
  // The metadata is rebuilt from the request in this call, so the altered digest reaches the
  // comparison.
  EXPECT_THROW(
      RuntimeSecretEnvelopeV1::validate(runtime.envelope.bytes(), request.runtimeSecretMetadata()),
      DomainError);
}

TEST(RuntimeDeployProjectRequest, EncodesUnderItsKeysAndReadsBack) {
  const auto request = validRequest();
  const Json encoded = encodeJson(request);
  // The keys are spelled out one by one because a round trip alone would not notice a key renamed
  // in both directions at once.
  EXPECT_EQ(encoded["workspace_id"], "ws-1");
  EXPECT_EQ(encoded["app_id"], "app-1");
  EXPECT_EQ(encoded["app_name"], "Shop Front");
  EXPECT_EQ(encoded["version_id"], "v1.2:3");
  EXPECT_EQ(encoded["internal_port"], 3000);
  EXPECT_EQ(encoded["resources"], encodeJson(request.resources));
  EXPECT_EQ(encoded["build_secret_count"], 0);
  // An envelope without secrets still has bytes, 38 for build and 32 for runtime, so these numbers
  // change if the form of an empty envelope does.
  EXPECT_EQ(encoded["build_secret_payload_bytes"], 38);
  EXPECT_EQ(encoded["build_secret_names_sha256"], request.buildSecretNamesSHA256);
  EXPECT_EQ(encoded["runtime_secret_count"], 0);
  EXPECT_EQ(encoded["runtime_secret_payload_bytes"], 32);
  EXPECT_EQ(encoded["runtime_secret_payload_sha256"], request.runtimeSecretPayloadSHA256);
  EXPECT_EQ(encoded["runtime_secret_names_sha256"], request.runtimeSecretNamesSHA256);
  EXPECT_EQ(encoded["local_record_id"], "local-1");
  EXPECT_EQ(encoded["control_plane_app_id"], "cp-1");
  EXPECT_EQ(encoded["runtime_application_id"], "app-1");
  EXPECT_EQ(encoded["release_id"], "v1.2:3");
  // Twelve required keys and five optional ones; the total catches an extra key that the lines
  // above would miss.
  EXPECT_EQ(encoded.size(), 17u);
  EXPECT_EQ(corvelDecode<RuntimeDeployProjectRequest>(corvelEncode(request)), request);

  // With the five optionals reset, 17 - 5 = 12 keys remain, so absent values are left out and not
  // written as null.
  RuntimeDeployProjectRequest bare = request;
  bare.appId.reset();
  bare.localRecordId.reset();
  bare.controlPlaneAppId.reset();
  bare.runtimeApplicationId.reset();
  bare.releaseId.reset();
  const Json bareEncoded = encodeJson(bare);
  EXPECT_EQ(bareEncoded.size(), 12u);
  EXPECT_EQ(decodeJson<RuntimeDeployProjectRequest>(bareEncoded), bare);
  // A sender may write null for an absent identifier; it decodes to the same request as a missing
  // key.
  Json nulls = bareEncoded;
  nulls["app_id"] = nullptr;
  nulls["release_id"] = nullptr;
  EXPECT_EQ(decodeJson<RuntimeDeployProjectRequest>(nulls), bare);
}

TEST(RuntimeDeployProjectRequest, DecodingRefusesMissingKeysAndNumbersPastTheirWidth) {
  // The list holds the twelve required keys. The five optional ones are not in it, because a
  // document without them is legal.
  const Json encoded = encodeJson(validRequest());
  for (const char* key :
       {"workspace_id", "app_name", "version_id", "internal_port", "resources",
        "build_secret_count", "build_secret_payload_bytes", "build_secret_names_sha256",
        "runtime_secret_count", "runtime_secret_payload_bytes", "runtime_secret_payload_sha256",
        "runtime_secret_names_sha256"}) {
    SCOPED_TRACE(key);
    Json missing = encoded;
    missing.erase(key);
    EXPECT_THROW(decodeJson<RuntimeDeployProjectRequest>(missing), JsonDecodeError);
  }
  // Each value is valid JSON but does not fit its field: 70000 is past the 16-bit maximum of
  // 65535, -1 cannot go into an unsigned field, and 1.5 is not a whole number. Decoding must
  // refuse them and not wrap or round.
  const struct {
    const char* key;
    Json value;
  } refused[] = {
      {"build_secret_count", 70000},
      {"runtime_secret_count", -1},
      {"runtime_secret_payload_bytes", -1},
      {"internal_port", 1.5},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.key);
    Json document = encoded;
    document[c.key] = c.value;
    EXPECT_THROW(decodeJson<RuntimeDeployProjectRequest>(document), JsonDecodeError);
  }
}

// Sets only the required fields, which the tests below count on: each key in its encoded form is
// one that decoding cannot do without.
RuntimeDeployProjectResult validResult() {
  return {.runtimeBackend = "docker_desktop",
          .appId = "app-1",
          .routeBindingId = "local-docker-app-1",
          .publicURL = "http://127.0.0.1:49152/",
          .capsuleId = "docker-v1",
          .versionId = "v1",
          .generation = 1,
          .ociDigest = "sha256:" + std::string(64, 'c'),
          .providerInstance = "app-1-v1"};
}

TEST(RuntimeDeployProjectResult, EncodesUnderItsKeysAndReadsBack) {
  const auto result = validResult();
  const Json encoded = encodeJson(result);
  // Comparing the whole object also proves that the seven unset optionals leave no keys behind.
  EXPECT_EQ(encoded, Json::parse(R"({"runtime_backend":"docker_desktop","app_id":"app-1",
      "route_binding_id":"local-docker-app-1","public_url":"http://127.0.0.1:49152/",
      "capsule_id":"docker-v1","version_id":"v1","generation":1,
      "oci_digest":"sha256:cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
      "provider_instance":"app-1-v1"})"));
  EXPECT_EQ(decodeJson<RuntimeDeployProjectResult>(encoded), result);

  // Sets each optional to a different text except `releaseId` and `runtimeApplicationId`, which
  // repeat the version and the app, so most mixed-up fields would break the round trip below.
  RuntimeDeployProjectResult full = result;
  full.localRecordId = "local-1";
  full.controlPlaneAppId = "cp-1";
  full.runtimeApplicationId = "app-1";
  full.releaseId = "v1";
  full.runtimeInstanceId = "instance-1";
  full.providerInstanceId = "provider-1";
  full.datastoreId = "ds-1";
  const Json fullEncoded = encodeJson(full);
  for (const char* key :
       {"local_record_id", "control_plane_app_id", "runtime_application_id", "release_id",
        "runtime_instance_id", "provider_instance_id", "datastore_id"}) {
    EXPECT_TRUE(fullEncoded.contains(key)) << key;
  }
  EXPECT_EQ(corvelDecode<RuntimeDeployProjectResult>(corvelEncode(full)), full);

  // `encoded` has no optional keys, so removing any one of its keys must fail. The key is erased
  // from a copy, which keeps the object being iterated unchanged.
  for (const auto& [key, _] : encoded.items()) {
    SCOPED_TRACE(key);
    Json missing = encoded;
    missing.erase(key);
    EXPECT_THROW(decodeJson<RuntimeDeployProjectResult>(missing), JsonDecodeError);
  }
  // A host and port without a scheme is not an absolute URL, so the result is refused although the
  // key is present and holds a string.
  Json relative = encoded;
  relative["public_url"] = "127.0.0.1:49152";
  EXPECT_THROW(decodeJson<RuntimeDeployProjectResult>(relative), JsonDecodeError);
}

}  // namespace
}  // namespace corvel
