/*
 * Checks the capability record an agent reports and the desktop's decisions based on it. The first
 * tests decode and encode the record as JSON and fix what absent, null and unknown values do. The
 * next ones turn a service health record into capabilities, with services up or down, and check
 * the flags, versions, lists and blockers that result. The last ones pass such records, whole or
 * altered, to the two require functions and check the error code and text. everythingUp is the
 * usual starting point, so a case states just what differs from a working agent.
 */
#include "shared/agent/deployment_capabilities.h"

#include <gtest/gtest.h>

#include <functional>

#include "shared/foundation/error.h"

namespace corvel {
namespace {

namespace codes = RuntimeDeploymentBlockerCodes;

// Holds the five keys that decoding insists on and no others, so the tests can see what an absent
// key turns into. The blockers key must be there even when its list is empty.
const Json kRequiredOnly = Json::parse(
    R"({"runtime_backend":"docker_desktop","available":true,)"
    R"("accepts_directory_file_descriptor":true,"typed_broker_protocol_version":2,"blockers":[]})");

// Drops the messages but keeps the order, so a comparison fails on a missing, extra or misplaced
// blocker and not on its wording.
std::vector<std::string> blockerCodes(const RuntimeDeploymentCapabilities& capabilities) {
  std::vector<std::string> out;
  for (const auto& blocker : capabilities.blockers) out.push_back(blocker.code);
  return out;
}

// A failure left unset means that the service is up. The studio has a plain flag instead of a
// failure text, so it has to be switched on here.
RuntimeDeploymentServiceHealth everythingUp() { return {.databaseStudioUp = true}; }

TEST(RuntimeDeploymentCapabilities, AbsentKeysReadAsAnOlderAgentAndEncodingWritesEveryKey) {
  const auto capabilities = decodeJson<RuntimeDeploymentCapabilities>(kRequiredOnly);
  // Without the keys, the contract reads as docker-desktop/1 and the Mach protocol list as 2
  // alone. Fields not named here must come out equal to the struct's own defaults.
  const RuntimeDeploymentCapabilities expected{
      .runtimeBackend = "docker_desktop",
      .runtimeContractVersion = "docker-desktop/1",
      .isolationKind = "docker_desktop_vm_container",
      .available = true,
      .acceptsDirectoryFileDescriptor = true,
      .typedBrokerProtocolVersion = 2,
      .supportedMachProtocolVersions = {2},
  };
  EXPECT_EQ(capabilities, expected);

  const Json encoded = encodeJson(capabilities);
  // Five keys came in and 25 go out: a key the input lacked is written as an empty list, 0 or
  // false instead of being left out. Adding a field to the encoding changes this count.
  EXPECT_EQ(encoded.size(), 25u);
  EXPECT_EQ(encoded["supported_mach_protocol_versions"], Json::array({2}));
  EXPECT_EQ(encoded["supported_plan_schemas"], Json::array());
  EXPECT_EQ(encoded["database_studio_api_version"], 0);
  EXPECT_EQ(encoded["first_class_database_deployment_available"], false);

  // Every optional key written as null reads like the absent key.
  Json nulls = encoded;
  // The reference writes into nulls itself. The five required keys keep their values, since a null
  // there would fail the decoding; the other 20 become null.
  for (auto& [key, value] : nulls.items()) {
    if (!kRequiredOnly.contains(key)) value = nullptr;
  }
  EXPECT_EQ(decodeJson<RuntimeDeploymentCapabilities>(nulls), expected);

  // A record made in code speaks the current protocol.
  EXPECT_EQ(RuntimeDeploymentCapabilities{}.supportedMachProtocolVersions,
            std::vector<std::int64_t>{12});
}

TEST(RuntimeDeploymentCapabilities, RequiredKeysAndUnknownKindsFailTheRecord) {
  for (const auto& [key, value] : kRequiredOnly.items()) {
    SCOPED_TRACE(key);
    // Each round starts from a fresh copy, so exactly one key is wrong. Otherwise an earlier fault
    // could cause the throw and hide a key that is no longer required.
    Json missing = kRequiredOnly;
    missing.erase(key);
    EXPECT_THROW(decodeJson<RuntimeDeploymentCapabilities>(missing), JsonDecodeError);
    Json null = kRequiredOnly;
    null[key] = nullptr;
    EXPECT_THROW(decodeJson<RuntimeDeploymentCapabilities>(null), JsonDecodeError);
  }
  // One unknown element rejects the whole record: nix fails even beside managed_javascript, which
  // is known. Postgres fails because of its capital letter, as the known name is postgres. The
  // last row is a blocker with a code and nothing else.
  const struct {
    const char* key;
    Json list;
  } unknownKinds[] = {
      {"supported_build_kinds", {"managed_javascript", "nix"}},
      {"supported_data_kinds", {"mysql"}},
      {"supported_egress_modes", {"public_http"}},
      {"supported_database_kinds", {"Postgres"}},
      {"supported_database_modes", {"hosted"}},
      {"blockers", Json::array({{{"code", "x"}}})},
  };
  for (const auto& c : unknownKinds) {
    SCOPED_TRACE(c.key);
    Json in = kRequiredOnly;
    in[c.key] = c.list;
    EXPECT_THROW(decodeJson<RuntimeDeploymentCapabilities>(in), JsonDecodeError);
  }
}

TEST(RuntimeDeploymentCapabilities, AgentWithEverythingUpListsEveryCaseInOrder) {
  const auto capabilities = describeRuntimeDeploymentCapabilities(everythingUp());
  const Json encoded = encodeJson(capabilities);
  // The whole document is compared, so a renamed key or a changed version shows up here. Arrays
  // compare by position, which is what fixes the order of the listed kinds and modes.
  const Json expected = Json::parse(R"({
    "runtime_backend":"docker_desktop","runtime_contract_version":"docker-desktop/2",
    "isolation_kind":"docker_desktop_vm_container","available":true,
    "accepts_directory_file_descriptor":true,"typed_broker_protocol_version":2,
    "supported_mach_protocol_versions":[12],
    "supported_plan_schemas":["tavrin.runtime-plan.v1","tavrin.runtime-plan.v2"],
    "supported_build_kinds":["managed_javascript","custom_docker"],
    "supported_data_kinds":["none","sqlite","postgres"],
    "supported_egress_modes":["deny_all","allow_list","public_https"],
    "runtime_plan_deployment_available":true,"supports_inspection":true,"supports_rollback":true,
    "durable_runtime_journal_available":true,"runtime_operation_api_version":1,
    "docker_side_effects_integrated":true,"database_resource_api_version":2,
    "first_class_database_deployment_available":true,
    "database_configuration_only_activation_available":true,
    "database_studio_api_version":1,"database_studio_available":true,
    "supported_database_kinds":["sqlite","postgres"],
    "supported_database_modes":["managed","external"],"blockers":[]})");
  EXPECT_EQ(encoded, expected);
  EXPECT_EQ(decodeJson<RuntimeDeploymentCapabilities>(encoded), capabilities);
}

TEST(RuntimeDeploymentCapabilities, MissingServicesShowAsFlagsAndOrderedBlockers) {
  auto journalDown = everythingUp();
  // Setting the text is what marks the service as down, and the same text comes back as the
  // blocker's message.
  journalDown.journalFailure = "The journal is locked.";
  auto caps = describeRuntimeDeploymentCapabilities(journalDown);
  EXPECT_FALSE(caps.durableRuntimeJournalAvailable);
  EXPECT_EQ(caps.blockers, (std::vector<RuntimeDeploymentCapabilityBlocker>{
                               {"runtime_journal_unavailable", "The journal is locked."}}));
  // The database features go down with the journal: the resource version falls to 0, the kind and
  // mode lists are emptied and plan schema v2 is dropped. There is still one blocker, for the
  // cause, and not one for each lost feature.
  EXPECT_EQ(caps.databaseResourceAPIVersion, 0);
  EXPECT_FALSE(caps.firstClassDatabaseDeploymentAvailable);
  EXPECT_FALSE(caps.databaseConfigurationOnlyActivationAvailable);
  EXPECT_TRUE(caps.supportedDatabaseKinds.empty());
  EXPECT_TRUE(caps.supportedDatabaseModes.empty());
  EXPECT_EQ(caps.supportedPlanSchemas, std::vector<std::string>{"tavrin.runtime-plan.v1"});
  // This flag does not follow the journal. The desktop would refuse such a record all the same,
  // because its contract also asks for durableRuntimeJournalAvailable.
  EXPECT_TRUE(caps.runtimePlanDeploymentAvailable);

  auto dockerDown = everythingUp();
  dockerDown.dockerDesktopFailure = "Docker Desktop is not running.";
  caps = describeRuntimeDeploymentCapabilities(dockerDown);
  // Docker Desktop clears available but leaves the feature flags below alone, so the desktop can
  // tell an agent that is not ready (1804) from one that lacks a feature (1802).
  EXPECT_FALSE(caps.available);
  EXPECT_EQ(blockerCodes(caps), std::vector<std::string>{"docker_desktop_unavailable"});
  EXPECT_TRUE(caps.runtimePlanDeploymentAvailable);
  EXPECT_TRUE(caps.durableRuntimeJournalAvailable);
  EXPECT_TRUE(caps.firstClassDatabaseDeploymentAvailable);

  auto planExecutorDown = everythingUp();
  planExecutorDown.planExecutorFailure = "no executor";
  // The studio is down as well, but it shows only in its own flag and version, so the blocker list
  // below holds a single code.
  planExecutorDown.databaseStudioUp = false;
  caps = describeRuntimeDeploymentCapabilities(planExecutorDown);
  // The condition is false only if each of the four flags is false, so one expectation covers them
  // all.
  EXPECT_FALSE(caps.runtimePlanDeploymentAvailable || caps.supportsInspection ||
               caps.supportsRollback || caps.dockerSideEffectsIntegrated);
  EXPECT_EQ(caps.runtimeOperationAPIVersion, 1);
  // The five are the journal, tested above, and the four services in the table below.
  EXPECT_TRUE(caps.firstClassDatabaseDeploymentAvailable);  // not one of the five services
  EXPECT_FALSE(caps.databaseStudioAvailable);
  EXPECT_EQ(caps.databaseStudioAPIVersion, 0);
  EXPECT_EQ(blockerCodes(caps), std::vector<std::string>{"runtime_plan_executor_unavailable"});

  // Any one database service down takes all first-class databases down.
  const std::pair<std::optional<std::string> RuntimeDeploymentServiceHealth::*, std::string_view>
      databaseServices[] = {
          {&RuntimeDeploymentServiceHealth::databasePlanExecutorFailure,
           codes::firstClassDatabaseRuntimeUnavailable},
          {&RuntimeDeploymentServiceHealth::databaseOperationExecutorFailure,
           codes::databaseOperationExecutorUnavailable},
          {&RuntimeDeploymentServiceHealth::databaseBackupFailure,
           codes::databaseBackupRuntimeUnavailable},
          {&RuntimeDeploymentServiceHealth::databaseDesiredStateRecoveryFailure,
           codes::databaseDesiredStateRecoveryUnavailable},
      };
  for (const auto& [service, code] : databaseServices) {
    SCOPED_TRACE(code);
    auto health = everythingUp();
    // The table holds pointers to members, so one loop can set a different failure field each
    // round. Since health is built anew, exactly one service is down and exactly one code is
    // expected.
    health.*service = "down";
    caps = describeRuntimeDeploymentCapabilities(health);
    EXPECT_EQ(blockerCodes(caps), std::vector<std::string>{std::string(code)});
    EXPECT_FALSE(caps.firstClassDatabaseDeploymentAvailable);
    EXPECT_EQ(caps.supportedPlanSchemas, std::vector<std::string>{"tavrin.runtime-plan.v1"});
  }

  // Every service down: the blockers follow the table, whatever order they failed in.
  RuntimeDeploymentServiceHealth nothingUp{
      .dockerDesktopFailure = "a",
      .journalFailure = "b",
      .planExecutorFailure = "c",
      .databasePlanExecutorFailure = "d",
      .databaseOperationExecutorFailure = "e",
      .databaseBackupFailure = "f",
      .databaseDesiredStateRecoveryFailure = "g",
  };
  // Seven failures give seven codes, so a journal that is down does not hide the database services
  // that are down with it.
  EXPECT_EQ(blockerCodes(describeRuntimeDeploymentCapabilities(nothingUp)),
            (std::vector<std::string>{
                "docker_desktop_unavailable", "runtime_journal_unavailable",
                "runtime_plan_executor_unavailable", "first_class_database_runtime_unavailable",
                "database_operation_executor_unavailable", "database_backup_runtime_unavailable",
                "database_desired_state_recovery_unavailable"}));
}

DomainError deploymentFailure(const RuntimeDeploymentCapabilities& capabilities,
                              RuntimeDataKindV1 dataKind) {
  try {
    // An exception of another type is not caught here; it leaves the function and GoogleTest
    // reports it as a failure.
    requireSecureRuntimePlanDeployment(capabilities, dataKind);
  } catch (const DomainError& error) {
    return error;
  }
  ADD_FAILURE() << "the deployment contract check passed";
  // ADD_FAILURE does not stop the function, so a value is still needed. Code 0 matches neither
  // 1802 nor 1804, so the caller's own checks fail too.
  return DomainError("none", 0, {});
}

TEST(RuntimeDeploymentCapabilities, DesktopRefusesAnIncompleteContractBeforeReadiness) {
  const auto complete = describeRuntimeDeploymentCapabilities(everythingUp());
  // The unaltered record has to pass first, or the refusals below could have a cause other than
  // the change under test.
  EXPECT_NO_THROW(requireSecureRuntimePlanDeployment(complete, RuntimeDataKindV1::postgres));

  using Change = std::function<void(RuntimeDeploymentCapabilities&)>;
  // Each row breaks one term of the contract. A higher number does not help: typed protocol 3 is
  // refused where 2 passes. Plan schema v2 without v1 is refused too, as is deny_all as the only
  // egress mode. The data kind row works because the loop asks for sqlite, which a list holding
  // just none does not contain.
  const struct {
    const char* why;
    Change change;
  } incomplete[] = {
      {"backend", [](auto& c) { c.runtimeBackend = "podman"; }},
      {"contract", [](auto& c) { c.runtimeContractVersion = "docker-desktop/1"; }},
      {"typed protocol", [](auto& c) { c.typedBrokerProtocolVersion = 3; }},
      {"directory descriptor", [](auto& c) { c.acceptsDirectoryFileDescriptor = false; }},
      {"xpc protocol",
       [](auto& c) {
         // Neither entry is the current protocol 12, so offering several versions is not enough.
         c.supportedMachProtocolVersions = {2, 11};
       }},
      {"plan schema", [](auto& c) { c.supportedPlanSchemas = {"tavrin.runtime-plan.v2"}; }},
      {"data kind", [](auto& c) { c.supportedDataKinds = {RuntimeDataKindV1::none}; }},
      {"egress", [](auto& c) { c.supportedEgressModes = {RuntimeEgressModeV1::denyAll}; }},
      {"plan deployment", [](auto& c) { c.runtimePlanDeploymentAvailable = false; }},
      {"inspection", [](auto& c) { c.supportsInspection = false; }},
      {"rollback", [](auto& c) { c.supportsRollback = false; }},
      {"journal", [](auto& c) { c.durableRuntimeJournalAvailable = false; }},
      {"side effects", [](auto& c) { c.dockerSideEffectsIntegrated = false; }},
  };
  for (const auto& c : incomplete) {
    SCOPED_TRACE(c.why);
    auto capabilities = complete;
    // The record is now wrong in two ways, and getting 1802 instead of 1804 shows which check ran
    // first.
    capabilities.available = false;  // the contract is checked first
    c.change(capabilities);
    auto error = deploymentFailure(capabilities, RuntimeDataKindV1::sqlite);
    EXPECT_EQ(error.code(), 1802);
    EXPECT_EQ(error.message(),
              "Tavrin requires the complete secure runtime-plan deployment contract.");
  }

  auto unavailable = complete;
  unavailable.available = false;
  // Each blocker adds a line of code, colon and text to the message, in list order. Two rows show
  // that the message does not end with the first reason.
  unavailable.blockers = {{"docker_desktop_unavailable", "Docker Desktop is not running."},
                          {"database_backup_runtime_unavailable", "No key."}};
  auto error = deploymentFailure(unavailable, RuntimeDataKindV1::none);
  EXPECT_EQ(error.code(), 1804);
  EXPECT_EQ(error.message(),
            "Docker Desktop is not ready for deployment.\n"
            "docker_desktop_unavailable: Docker Desktop is not running.\n"
            "database_backup_runtime_unavailable: No key.");
}

TEST(RuntimeDeploymentCapabilities, DesktopRequiresEachAttachedDatabaseToBeSupported) {
  const auto complete = describeRuntimeDeploymentCapabilities(everythingUp());
  for (auto kind : {RuntimeDatabaseKindV2::sqlite, RuntimeDatabaseKindV2::postgres}) {
    for (auto mode : {RuntimeDatabaseModeV2::managed, RuntimeDatabaseModeV2::external}) {
      EXPECT_NO_THROW(requireFirstClassDatabaseSupport(complete, kind, mode, true));
    }
  }

  auto noV2Schema = complete;
  noV2Schema.supportedPlanSchemas = {"tavrin.runtime-plan.v1"};
  // The last argument decides whether plan schema v2 is needed. With false, a record offering v1
  // alone is accepted; the first row of the table below repeats the same record, kind and mode
  // with true and is refused.
  EXPECT_NO_THROW(requireFirstClassDatabaseSupport(noV2Schema, RuntimeDatabaseKindV2::sqlite,
                                                   RuntimeDatabaseModeV2::managed, false));

  auto externalOnly = complete;
  externalOnly.supportedDatabaseModes = {RuntimeDatabaseModeV2::external};
  auto journalDown = everythingUp();
  journalDown.journalFailure = "locked";
  // Managed mode is requested for each row. The first record lacks schema v2, the second offers
  // external databases only, and the third comes from an agent whose journal is down, which
  // empties both lists and drops v2. The engine is the name expected in the message, so postgres
  // must appear there as PostgreSQL.
  const struct {
    const char* why;
    RuntimeDeploymentCapabilities capabilities;
    RuntimeDatabaseKindV2 kind;
    const char* engine;
  } refused[] = {
      {"no v2 schema", noV2Schema, RuntimeDatabaseKindV2::sqlite, "SQLite"},
      {"mode", externalOnly, RuntimeDatabaseKindV2::postgres, "PostgreSQL"},
      {"databases down", describeRuntimeDeploymentCapabilities(journalDown),
       RuntimeDatabaseKindV2::postgres, "PostgreSQL"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    try {
      requireFirstClassDatabaseSupport(c.capabilities, c.kind, RuntimeDatabaseModeV2::managed,
                                       true);
      // Reached only if the call returns. Without this line, a check that accepts everything would
      // pass the test.
      ADD_FAILURE() << "accepted";
    } catch (const DomainError& error) {
      EXPECT_EQ(error.code(), 1804);
      EXPECT_EQ(error.message(), std::string("This Tavrin runtime cannot safely provision "
                                             "first-class ") +
                                     c.engine +
                                     " databases yet. Update or restart Tavrin, then retry. No "
                                     "database or Docker resource was created.");
    }
  }
}

}  // namespace
}  // namespace corvel
