#include "shared/agent/embedded_runtime_status.h"

#include <gtest/gtest.h>

#include "shared/plan/plan_test_support.h"

namespace corvel {
namespace {

using test::at;

Json statusJson(std::string_view lifecycle) {
  return Json{{"backend", "docker_desktop"},
              {"lifecycle", lifecycle},
              {"tools", Json::array()},
              {"attestation", {{"observed_at", "2025-03-04T05:06:07Z"}}}};
}

TEST(EmbeddedRuntimeAttestation, MissingFlagsReadAsFalseAndDigestsStayOut) {
  for (const Json& flags : {Json::object(), Json{{"firewall_policy_verified", nullptr},
                                                 {"rollback_ready", nullptr},
                                                 {"production_ready", nullptr}}}) {
    SCOPED_TRACE(flags.dump());
    Json in = flags;
    in["observed_at"] = "2025-03-04T05:06:07Z";
    const auto attestation = decodeJson<EmbeddedRuntimeAttestation>(in);
    EXPECT_EQ(attestation, EmbeddedRuntimeAttestation{.observedAt = at("2025-03-04T05:06:07Z")});
    EXPECT_EQ(encodeJson(attestation), (Json{{"observed_at", "2025-03-04T05:06:07Z"},
                                             {"firewall_policy_verified", false},
                                             {"rollback_ready", false},
                                             {"production_ready", false}}));
  }
  EXPECT_THROW(corvelDecode<EmbeddedRuntimeAttestation>("{}"), JsonDecodeError);

  const EmbeddedRuntimeAttestation full{.observedAt = at("2025-03-04T05:06:07Z"),
                                        .releaseDigest = "sha256:aa",
                                        .policyDigest = "sha256:bb",
                                        .firewallPolicyVerified = true,
                                        .rollbackReady = true,
                                        .productionReady = true};
  EXPECT_EQ(decodeJson<EmbeddedRuntimeAttestation>(encodeJson(full)), full);
}

TEST(EmbeddedRuntimeStatus, OlderStatusReadsAsTheFirstContract) {
  const auto status = decodeJson<EmbeddedRuntimeStatus>(statusJson("ready"));
  EXPECT_EQ(status.runtimeContractVersion, "docker-desktop/1");
  EXPECT_EQ(status.isolationKind, "docker_desktop_vm_container");
  const Json encoded = encodeJson(status);
  EXPECT_EQ(encoded["runtime_contract_version"], "docker-desktop/1");
  EXPECT_EQ(encoded["isolation_kind"], "docker_desktop_vm_container");

  Json nulls = statusJson("ready");
  nulls["runtime_contract_version"] = nullptr;
  nulls["isolation_kind"] = nullptr;
  EXPECT_EQ(decodeJson<EmbeddedRuntimeStatus>(nulls), status);
}

TEST(EmbeddedRuntimeStatus, EveryLifecycleValueRoundTripsAndNoOtherDecodes) {
  for (const auto& [state, raw] : kEmbeddedRuntimeLifecycleStateNames) {
    SCOPED_TRACE(raw);
    const auto status = decodeJson<EmbeddedRuntimeStatus>(statusJson(raw));
    EXPECT_EQ(status.lifecycle, state);
    EXPECT_EQ(encodeJson(status)["lifecycle"], raw);
  }
  EXPECT_EQ(std::size(kEmbeddedRuntimeLifecycleStateNames), 13u);
  for (const char* raw : {"Ready", "foundationReady", ""}) {
    SCOPED_TRACE(raw);
    EXPECT_THROW(decodeJson<EmbeddedRuntimeStatus>(statusJson(raw)), JsonDecodeError);
  }
}

TEST(EmbeddedRuntimeStatus, RequiredKeysAndNestedFailuresFailTheRecord) {
  for (const char* key : {"backend", "lifecycle", "tools", "attestation"}) {
    SCOPED_TRACE(key);
    Json in = statusJson("ready");
    in.erase(key);
    EXPECT_THROW(decodeJson<EmbeddedRuntimeStatus>(in), JsonDecodeError);
  }
  Json unknownCode = statusJson("failed");
  unknownCode["last_error_code"] = 1005;
  EXPECT_THROW(decodeJson<EmbeddedRuntimeStatus>(unknownCode), JsonDecodeError);
  Json badTool = statusJson("ready");
  badTool["tools"] = Json::array({{{"name", "Engine"}, {"version", "27"}, {"verified", true}}});
  EXPECT_THROW(decodeJson<EmbeddedRuntimeStatus>(badTool), JsonDecodeError);
}

TEST(EmbeddedRuntimeStatus, AgentShapesWriteOnlyWhatTheyCarry) {
  const auto observed = at("2025-03-04T05:06:07Z");
  const Json attestation = {{"observed_at", "2025-03-04T05:06:07Z"},
                            {"firewall_policy_verified", false},
                            {"rollback_ready", false},
                            {"production_ready", false}};
  auto shape = [&](std::string_view lifecycle, Json tools) {
    return Json{{"backend", "docker_desktop"},
                {"runtime_contract_version", "docker-desktop/2"},
                {"isolation_kind", "docker_desktop_vm_container"},
                {"lifecycle", lifecycle},
                {"tools", std::move(tools)},
                {"attestation", attestation}};
  };

  Json ready = shape("ready", Json::array({{{"name", "Docker Desktop Engine"},
                                            {"version", "27.3.1"},
                                            {"sha256", ""},
                                            {"verified", true}}}));
  EXPECT_EQ(encodeJson(EmbeddedRuntimeStatus::ready("27.3.1", observed)), ready);

  Json failed = shape("failed", Json::array());
  failed["last_error_code"] = 1201;
  failed["last_error_message"] = "Docker Desktop is missing.";
  const auto failedStatus = EmbeddedRuntimeStatus::failed(
      RuntimeAgentErrorCode::embeddedToolMissing, "Docker Desktop is missing.", observed);
  EXPECT_EQ(encodeJson(failedStatus), failed);
  EXPECT_EQ(decodeJson<EmbeddedRuntimeStatus>(failed), failedStatus);

  failed.erase("last_error_code");
  EXPECT_EQ(encodeJson(EmbeddedRuntimeStatus::failed(std::nullopt, "Docker Desktop is missing.",
                                                     observed)),
            failed);

  EXPECT_EQ(encodeJson(EmbeddedRuntimeStatus::stopped(observed)), shape("stopped", Json::array()));
}

TEST(RuntimeFoundationValidation, OutcomesKeepTheRootAndSplitToolsFromBlockers) {
  const auto passed = RuntimeFoundationValidation::passed("/data/runtime", "27.3.1");
  EXPECT_TRUE(passed.valid);
  EXPECT_EQ(passed.runtimeRoot, "/data/runtime");
  ASSERT_EQ(passed.tools.size(), 1u);
  EXPECT_EQ(passed.tools[0].name, "Docker Desktop Engine");
  EXPECT_TRUE(passed.blockers.empty());

  const auto blocked = RuntimeFoundationValidation::blocked("/data/runtime", "No engine.");
  EXPECT_EQ(encodeJson(blocked), (Json{{"valid", false},
                                       {"runtime_root", "/data/runtime"},
                                       {"tools", Json::array()},
                                       {"blockers", {"No engine."}}}));

  for (const auto& value : {passed, blocked}) {
    EXPECT_EQ(decodeJson<RuntimeFoundationValidation>(encodeJson(value)), value);
  }
  for (const char* key : {"valid", "runtime_root", "tools", "blockers"}) {
    SCOPED_TRACE(key);
    Json in = encodeJson(blocked);
    in.erase(key);
    EXPECT_THROW(decodeJson<RuntimeFoundationValidation>(in), JsonDecodeError);
  }
}

}  // namespace
}  // namespace corvel
