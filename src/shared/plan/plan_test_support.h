// What the tests of the plan contracts and of the records built on them share: the field that a
// validation error names, the key path that a decoding error names, instants from text, and valid
// plans and drafts whose fields a test breaks one at a time. Header-only; tests include it, the
// libraries never do.
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/foundation/iso8601.h"
#include "shared/foundation/json.h"
#include "shared/plan/plan.h"
#include "shared/plan/plan_draft.h"
#include "shared/plan/validation.h"

namespace corvel::test {

/// The field of the RuntimePlanValidationError that `check` throws, or "valid" when it throws
/// none. Any other exception passes through and fails the test.
template <std::invocable Check>
std::string failingField(Check&& check) {
  try {
    std::forward<Check>(check)();
  } catch (const RuntimePlanValidationError& error) {
    return error.field();
  }
  return "valid";
}

/// The field of the error that `record.validate()` throws, or "valid".
template <class Record>
requires requires(const Record& record) { record.validate(); }
std::string failingField(const Record& record) {
  return failingField([&] { record.validate(); });
}

/// The key path of the JsonDecodeError that decoding `document` as a `Record` throws, or
/// "decoded" when it decodes.
template <class Record>
std::string decodeFailurePath(const Json& document) {
  try {
    decodeJson<Record>(document);
  } catch (const JsonDecodeError& error) {
    return error.path();
  }
  return "decoded";
}

/// The instant that ISO 8601 `text` names. Text that does not parse fails the test and reads as
/// the epoch.
inline Timestamp at(std::string_view text) {
  auto parsed = CorvelISO8601::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Timestamp{});
}

inline const std::string kDigestA = "sha256:" + std::string(64, 'a');
inline const std::string kDigestB = "sha256:" + std::string(64, 'b');

inline constexpr auto kBuild = RuntimeSecretScopeV1::build;
inline constexpr auto kRuntime = RuntimeSecretScopeV1::runtime;

inline RuntimeSecretReferenceV1 secret(RuntimeSecretScopeV1 scope, std::string name,
                                       std::string version = "1") {
  return {.name = std::move(name), .scope = scope, .version = std::move(version)};
}

/// Names "S00".."Snn" in the given scope: valid, distinct and already in ascending order.
inline std::vector<RuntimeSecretReferenceV1> numberedSecrets(RuntimeSecretScopeV1 scope,
                                                             int count) {
  std::vector<RuntimeSecretReferenceV1> out;
  for (int i = 0; i < count; ++i) {
    std::string digits = std::to_string(i);
    if (digits.size() < 2) digits.insert(0, "0");
    out.push_back(secret(scope, "S" + digits));
  }
  return out;
}

inline std::vector<RuntimeSecretReferenceV1> joined(
    std::vector<RuntimeSecretReferenceV1> a, const std::vector<RuntimeSecretReferenceV1>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

/// Both control-plane identifiers set.
inline RuntimePlanIdentityV1 validIdentity() {
  return {.localRecordId = "local-1",
          .controlPlaneAppId = "cp-app-1",
          .controlPlaneCapsuleId = "capsule-1",
          .runtimeApplicationId = "app-1",
          .releaseId = "release-1"};
}

/// A custom Docker build: the Containerfile has digest B, its one base image digest A.
inline RuntimeBuildPlanV1 validBuild() {
  return {.kind = RuntimeBuildKindV1::customDocker,
          .customDocker = RuntimeCustomDockerBuildV1{},
          .platformDigests = {
              .platform = {}, .containerfileSHA256 = kDigestB, .baseImageSHA256 = {kDigestA}}};
}

/// The smallest memory and disk, half a CPU.
inline RuntimeResourcePlanV1 validResources() {
  return {.memoryBytes = RuntimeResourcePlanV1::minimumMemoryBytes,
          .cpuMilliCores = 500,
          .ephemeralDiskBytes = RuntimeResourcePlanV1::minimumEphemeralDiskBytes};
}

/// "/health" every 10 s after 1 s, 5 s to answer, 3 failures in a row, any 2xx or 3xx status.
inline RuntimeHealthCheckV1 validHealth() {
  return {.path = "/health",
          .initialDelaySeconds = 1,
          .intervalSeconds = 10,
          .timeoutSeconds = 5,
          .failureThreshold = 3,
          .successStatusLowerBound = 200,
          .successStatusUpperBound = 399};
}

inline RuntimeApplicationServiceV1 validService(
    std::uint16_t internalPort,
    std::optional<std::vector<std::string>> startCommand = std::nullopt) {
  return {.internalPort = internalPort,
          .resources = validResources(),
          .health = validHealth(),
          .startCommand = std::move(startCommand)};
}

/// PostgreSQL at its one major version and alias, with the smallest storage.
inline RuntimeDataPlanV1 postgresData() {
  return {.kind = RuntimeDataKindV1::postgres,
          .requestedStorageBytes = RuntimeDataPlanV1::minimumRequestedStorageBytes,
          .postgresMajorVersion = RuntimeDataPlanV1::postgresMajorVersionValue,
          .postgresServiceAlias = std::string(RuntimeDataPlanV1::postgresServiceAliasValue)};
}

/// SQLite at its one path, with the smallest storage.
inline RuntimeDataPlanV1 sqliteData() {
  return {.kind = RuntimeDataKindV1::sqlite,
          .requestedStorageBytes = RuntimeDataPlanV1::minimumRequestedStorageBytes,
          .sqliteDatabasePath = std::string(RuntimeDataPlanV1::sqliteDatabasePathValue)};
}

/// Only https://api.example.com:443.
inline RuntimeEgressPlanV1 apiEgress() {
  return {
      .mode = RuntimeEgressModeV1::allowList,
      .rules = {
          {.hostname = "api.example.com", .port = 443, .scheme = RuntimeEgressSchemeV1::https}}};
}

inline RuntimeReleaseTaskV1 migrateTask() {
  return {.arguments = {"bin/migrate"}, .timeoutSeconds = 300};
}

/// A valid plan that fills every block, so each validation step has something to refuse.
inline RuntimePlanV1 validPlan() {
  return {
      .schema = std::string(RuntimePlanV1::schemaIdentifier),
      .workspaceId = "ws-1",
      .displayName = "Shop Front",
      .sourceSHA256 = kDigestA,
      .identity = validIdentity(),
      .build = validBuild(),
      .service = validService(3000, std::vector<std::string>{"node", "server.js"}),
      .data = postgresData(),
      .egress = apiEgress(),
      .releaseTask = migrateTask(),
      .secrets = {secret(kBuild, "API_TOKEN"), secret(kRuntime, "API_TOKEN"),
                  secret(kRuntime, "SESSION_KEY", "v2")},
      .policyRevision = "runtime-policy/v1",
  };
}

/// `validPlan()` without what a plan may leave out: no start command, datastore, egress, release
/// task or secret.
inline RuntimePlanV1 smallPlan() {
  RuntimePlanV1 plan = validPlan();
  plan.service.startCommand.reset();
  plan.data = {};
  plan.egress = {};
  plan.releaseTask.reset();
  plan.secrets.clear();
  return plan;
}

/// A valid draft that fills every block, so each validation step has something to refuse.
inline RuntimePlanDraftV1 validDraft() {
  return {
      .schema = std::string(RuntimePlanDraftV1::schemaIdentifier),
      .workspaceId = "ws-1",
      .displayName = "Shop Front",
      .identity = validIdentity(),
      .service = validService(RuntimePlanDraftV1::defaultInternalPort,
                              std::vector<std::string>{"node", "server.js"}),
      .data = postgresData(),
      .egress = apiEgress(),
      .releaseTask = migrateTask(),
      .secrets = {secret(kBuild, "NPM_TOKEN"), secret(kRuntime, "API_TOKEN"),
                  secret(kRuntime, "SESSION_KEY", "v2")},
      .policyRevision = "runtime-policy/v1",
  };
}

/// A small valid plan of application "rt/shop", release "release:42", read from the JSON that a
/// client sends: no control-plane identifier, datastore, egress or secret.
inline RuntimePlanV1 shopPlan() {
  return corvelDecode<RuntimePlanV1>(R"({
      "schema":"tavrin.runtime-plan.v1","workspace_id":"ws-1","display_name":"Shop",
      "source_sha256":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      "identity":{"local_record_id":"local-1","runtime_application_id":"rt/shop",
                  "release_id":"release:42"},
      "build":{"kind":"custom_docker","custom_docker":{"containerfile":"Dockerfile"},
               "platform_digests":{"platform":{"operating_system":"linux","architecture":"amd64"},
                 "containerfile_sha256":
                   "sha256:abababababababababababababababababababababababababababababababab",
                 "base_image_sha256":[]}},
      "service":{"internal_port":8080,
                 "resources":{"memory_bytes":134217728,"cpu_millicores":100,
                              "ephemeral_disk_bytes":1073741824},
                 "health":{"path":"/","initial_delay_seconds":0,"interval_seconds":1,
                           "timeout_seconds":1,"failure_threshold":1,
                           "success_status_lower_bound":200,"success_status_upper_bound":399}},
      "data":{"kind":"none"},"egress":{"mode":"deny_all","rules":[]},"secrets":[],
      "policy_revision":"runtime-policy/v1"})");
}

}  // namespace corvel::test
