#include "agent/docker/docker_task_container.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agent/docker/docker_release_support.h"
#include "agent/docker/docker_task_test_support.h"

namespace tavrin {
namespace {

using docker_test::errorOf;
using docker_test::RuntimeTaskEngineTest;

constexpr const char* kDrift =
    "1404 The runtime candidate no longer matches its recorded security profile.";

bool contains(const std::vector<std::string>& arguments, const std::vector<std::string>& run) {
  return std::search(arguments.begin(), arguments.end(), run.begin(), run.end()) != arguments.end();
}

TEST(RuntimeTaskEnvironment, OptionsAndMaps) {
  EXPECT_EQ(runtimeTaskEnvironmentOptions({"--env", "A=1", "--label", "x", "--env", "B=", "--env"}),
            (std::vector<std::string>{"A=1", "B="}));
  EXPECT_EQ(runtimeTaskEnvironmentMap({"PATH=/bin", "A=1"}, {"A=2=3", "B="}),
            (std::map<std::string, std::string>{{"A", "2=3"}, {"B", ""}, {"PATH", "/bin"}}));
  EXPECT_FALSE(runtimeTaskEnvironmentMap({"NOEQUALS"}, {}));
  EXPECT_FALSE(runtimeTaskEnvironmentMap({}, {"=value"}));
}

TEST(RuntimeTaskLabels, NeedThePlanIdentitiesOfTheRecord) {
  DockerDeploymentRecord record;
  record.workspaceId = "ws";
  record.releaseId = "rel";
  record.runtimeInstanceId = "ri";
  record.runtimePlanGeneration = 7;
  const corvel::RuntimeTaskRunRequestV1 request{.idempotencyKey = "k",
                                                .runtimeApplicationId = "app",
                                                .providerInstanceId = "pi",
                                                .arguments = {"true"},
                                                .timeoutSeconds = 1};
  const auto labels = runtimeTaskLabels(record, request);
  EXPECT_EQ(labels.size(), 9u);
  EXPECT_EQ(labels.at("io.tavrin.generation"), "7");
  EXPECT_EQ(labels.at("io.tavrin.version-id"), "rel");
  EXPECT_EQ(labels.at("io.tavrin.operation-id"), "k");
  EXPECT_EQ(labels.at("io.tavrin.purpose"), "task");
  record.runtimePlanGeneration.reset();  // a classic deployment has none
  EXPECT_EQ(errorOf([&] { (void)runtimeTaskLabels(record, request); }), kDrift);
}

TEST(RuntimeTaskDatastores, ArgumentsAndExpectedMounts) {
  RuntimePlanDatastoreAttachment sqlite{.kind = corvel::RuntimeDataKindV1::sqlite,
                                        .providerId = "db-1",
                                        .volumeName = "vol-1",
                                        .mountPath = "/data",
                                        .access = RuntimePlanDatastoreAttachmentAccess::readOnly,
                                        .supplementalGroupId = 20000};
  EXPECT_EQ(runtimePlanDatastoreArguments(sqlite),
            (std::vector<std::string>{"--group-add", "20000", "--mount",
                                      "type=volume,src=vol-1,dst=/data,readonly", "--env",
                                      "TAVRIN_SQLITE_PATH=/data/tavrin.sqlite", "--env",
                                      "DATABASE_URL=sqlite:////data/tavrin.sqlite"}));
  EXPECT_EQ(runtimePlanDatastoreExpectedMounts(sqlite),
            (std::vector<ExpectedContainerVolumeMount>{{"vol-1", "/data", true}}));
  EXPECT_EQ(runtimePlanDatastoreSupplementalGroups(sqlite), std::set<std::string>{"20000"});

  RuntimePlanDatastoreAttachment postgres{.kind = corvel::RuntimeDataKindV1::postgres,
                                          .providerId = "pg-1",
                                          .networkName = "pg-net",
                                          .networkAlias = "tavrin-db",
                                          .credentialVolumeName = "cred-1"};
  const auto arguments = runtimePlanDatastoreArguments(postgres);
  EXPECT_TRUE(contains(arguments,
                       {"--mount", "type=volume,src=cred-1,dst=/run/tavrin-credentials,readonly"}));
  EXPECT_TRUE(contains(arguments, {"--env", "PGHOST=tavrin-db"}));
  postgres.networkAlias = "elsewhere";
  EXPECT_EQ(errorOf([&] { (void)runtimePlanDatastoreArguments(postgres); }), kDrift);
  sqlite.volumeName = "-bad";
  EXPECT_EQ(errorOf([&] { (void)runtimePlanDatastoreArguments(sqlite); }), kDrift);

  const std::string token = "0123456789abcdef01234567";
  std::vector<RuntimeDatabaseSQLiteMountV2> mounts = {
      {.databaseId = "d",
       .attachmentId = "a",
       .volumeName = "sq-1",
       .sqlitePath = "/data/tavrin-databases/" + token + "/tavrin.sqlite",
       .readOnly = false}};
  EXPECT_EQ(runtimePlanSQLiteArgumentsV2(mounts),
            (std::vector<std::string>{"--group-add", "20000", "--mount",
                                      "type=volume,src=sq-1,dst=/data/tavrin-databases/" + token}));
  EXPECT_TRUE(runtimePlanSQLiteArgumentsV2({}).empty());
  for (const char* outside :
       {"/data/other/x/tavrin.sqlite", "/data/tavrin-databases/../x/tavrin.sqlite",
        "/data/tavrin-databases/tavrin.sqlite"}) {
    mounts[0].sqlitePath = outside;
    EXPECT_EQ(errorOf([&] { (void)runtimePlanSQLiteArgumentsV2(mounts); }), kDrift) << outside;
  }
}

TEST(RuntimeTaskEgress, TransparentEndpointOnlyForPublicHTTPS) {
  DockerDeploymentRecord record;
  record.egressPolicyMode = "deny_all";
  EXPECT_FALSE(runtimePlanTransparentEgressEndpoint(record));
  record.transparentEgressIPv4 = "10.1.0.2";
  EXPECT_EQ(errorOf([&] { (void)runtimePlanTransparentEgressEndpoint(record); }), kDrift);
  record.egressPolicyMode = "public_https";
  record.transparentEgressSubnet = "10.1.0.0/24";
  EXPECT_EQ(runtimePlanTransparentEgressEndpoint(record)->address, "10.1.0.2");
  record.transparentEgressSubnet = "10.2.0.0/24";
  EXPECT_EQ(errorOf([&] { (void)runtimePlanTransparentEgressEndpoint(record); }), kDrift);
}

// --- Against the engine ------------------------------------------------------------------------

class RuntimeTaskContainerTest : public RuntimeTaskEngineTest {};

TEST_F(RuntimeTaskContainerTest, EntryPointVariantsAndEgress) {
  auto task = request("spec-1", {"bin/migrate", "--all"});
  const std::string name = "tavrin-task-" + runtimeTaskTokenOf("spec-1");
  auto specificationOf = [&](const DockerDeploymentRecord& record) {
    return controller_->runtimeTaskContainerSpecification(task, record, name,
                                                          runtimeTaskLabels(record, task));
  };
  const std::string script(runtimeTaskPostgresWrapperScript());
  auto postgres = record_;
  postgres.runtimePlanDatastoreAttachment =
      RuntimePlanDatastoreAttachment{.kind = corvel::RuntimeDataKindV1::postgres,
                                     .providerId = "pg-1",
                                     .networkName = "pg-net",
                                     .networkAlias = "tavrin-db",
                                     .credentialVolumeName = "cred-1"};
  auto postgresOnly = postgres;
  postgresOnly.runtimeSecretsVolumeName.reset();
  auto neither = record_;
  neither.runtimeSecretsVolumeName.reset();

  const struct {
    const char* why;
    const DockerDeploymentRecord* record;
    std::vector<std::string> entrypoint;
    std::vector<std::string> command;
  } cases[] = {
      {"secrets and PostgreSQL",
       &postgres,
       {"/bin/sh"},
       {"-c", script, "tavrin-postgres-entrypoint", "/bin/sh", "/run/tavrin-secrets/entrypoint.sh",
        "bin/migrate", "--all"}},
      {"secrets only",
       &record_,
       {"/bin/sh"},
       {"/run/tavrin-secrets/entrypoint.sh", "bin/migrate", "--all"}},
      {"PostgreSQL only",
       &postgresOnly,
       {"/bin/sh"},
       {"-c", script, "tavrin-postgres-entrypoint", "bin/migrate", "--all"}},
      {"neither", &neither, {"bin/migrate"}, {"--all"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto taskContainer = specificationOf(*c.record);
    EXPECT_EQ(taskContainer.entrypoint, c.entrypoint);
    EXPECT_EQ(taskContainer.command, c.command);
    const auto& arguments = taskContainer.createArguments;
    EXPECT_TRUE(contains(arguments, {"--entrypoint", c.entrypoint.front(), image_}));
    EXPECT_TRUE(std::equal(c.command.rbegin(), c.command.rend(), arguments.rbegin()));
    const bool postgresNetwork = taskContainer.securityProfile.networks.contains("pg-net");
    EXPECT_EQ(postgresNetwork, c.record->runtimePlanDatastoreAttachment.has_value());
  }

  // Transparent egress: the egress proxy's address as DNS server and no proxy variables.
  auto transparent = record_;
  transparent.egressPolicyMode = "public_https";
  transparent.transparentEgressIPv4 = "10.77.0.3";
  transparent.transparentEgressSubnet = "10.77.0.0/24";
  const auto direct = specificationOf(transparent);
  EXPECT_TRUE(contains(direct.createArguments, {"--dns", "10.77.0.3"}));
  EXPECT_EQ(direct.environment.at("HTTPS_PROXY"), "");
  EXPECT_EQ(direct.environment.at("NODE_USE_ENV_PROXY"), "");
  EXPECT_EQ(direct.securityProfile.dnsServers, std::vector<std::string>{"10.77.0.3"});
}

TEST_F(RuntimeTaskContainerTest, AOneArgumentTaskWithoutWrapperPassesItsCheck) {
  auto neither = record_;
  neither.runtimeSecretsVolumeName.reset();
  auto task = request("single-1", {"true"});
  const std::string name = "tavrin-task-" + runtimeTaskTokenOf("single-1");
  const auto taskContainer = controller_->runtimeTaskContainerSpecification(
      task, neither, name, runtimeTaskLabels(neither, task));
  EXPECT_TRUE(taskContainer.command.empty());
  controller_->createRuntimeTaskContainer(taskContainer, neither, name);
  EXPECT_NO_THROW(controller_->validateRuntimeTaskContainer(name, taskContainer));
}

class PostgresWrapperTest : public docker_test::DockerEngineTest {};

TEST_F(PostgresWrapperTest, ExportsThePasswordOnlyWhenItIsPlain) {
  const std::string image = busyboxImage();
  const std::string volume = engine().createVolume(docker_test::uniqueName("tk-cred"));
  auto runWith = [&](const std::string& password) {
    engine().run({"run", "--rm", "-v", volume + ":/c", image, "sh", "-c",
                  "printf '%s\\n' \"$0\" > /c/postgres-password", password});
    return docker().run(docker().dockerRequest(
        {"run", "--rm", "--read-only", "-v", volume + ":/run/tavrin-credentials:ro", "--entrypoint",
         "/bin/sh", image, "-c", std::string(runtimeTaskPostgresWrapperScript()),
         "tavrin-postgres-entrypoint", "sh", "-c", "echo \"$PGPASSWORD $DATABASE_URL\""},
        std::chrono::seconds(60), DockerCommandRunner::kDefaultCaptureBytes));
  };
  const auto plain = runWith("Ab.9_~-x");
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(docker_test::outputText(plain.standardOutput),
            "Ab.9_~-x postgresql://postgres:Ab.9_~-x@tavrin-db:5432/postgres\n");
  for (const char* unsafe : {"pass word", "p@ss", "a$(id)"}) {
    EXPECT_EQ(runWith(unsafe).status, 65) << unsafe;
  }
}

}  // namespace
}  // namespace tavrin
