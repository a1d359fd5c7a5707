#include "agent/docker/docker_task_container.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>

#include "agent/docker/docker_foundation.h"
#include "agent/docker/docker_inspection_queries.h"
#include "agent/docker/docker_object_builders.h"
#include "agent/docker/docker_release_support.h"
#include "agent/docker/docker_runtime_secrets.h"
#include "agent/docker/docker_task_internal.h"
#include "agent/host/identifier_policy.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/unicode.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using AdapterError = DockerRuntimePlanAdapterError;
using corvel::RuntimeAgentErrorCode;
namespace Labels = DockerOwnershipLabels;

constexpr std::int64_t kMebibyte = 1048576;
constexpr std::string_view kCredentialMountPath = "/run/tavrin-credentials";
constexpr std::string_view kSecretsEntrypoint = "/run/tavrin-secrets/entrypoint.sh";
constexpr std::string_view kPostgresEntrypointName = "tavrin-postgres-entrypoint";
constexpr auto kReaderTimeout = 60s;
constexpr auto kReaderPause = 250ms;
constexpr int kReaderAttempts = 3;

[[noreturn]] void drift() { throw AdapterError(AdapterError::Case::candidateDrift); }

corvel::DomainError retiredDeployment() {
  return corvel::RuntimeAgentErrors::nsError(
      RuntimeAgentErrorCode::policyViolation,
      "This retired local deployment must be redeployed through Docker.");
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

bool isPostgres(const DockerDeploymentRecord& record) {
  return record.runtimePlanDatastoreAttachment &&
         record.runtimePlanDatastoreAttachment->kind == corvel::RuntimeDataKindV1::postgres;
}

std::string secretsVolumeMount(const std::string& volume) {
  return "type=volume,src=" + volume + ",dst=" + std::string(kRuntimeSecretsMountPath) +
         ",readonly";
}

// The image's configured user, trimmed; imageMissing when the image cannot be inspected.
DockerImageInspection inspectTaskImage(const DockerCommandRunner& docker,
                                       const std::string& reference) {
  try {
    return inspectImage(docker, reference);
  } catch (const corvel::CorvelError&) {
    throw AdapterError(AdapterError::Case::imageMissing);
  }
}

// A pause between reader attempts that no stop request cuts short.
void pauseBetweenAttempts() {
  std::mutex mutex;
  std::condition_variable wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, kReaderPause, [] { return false; });
}

}  // namespace

namespace docker_task_detail {

std::string currentRuntimeSecretsVolume(const DockerDeploymentRecord& record) {
  const auto& version = record.securityProfileVersion;
  const bool current =
      version ? (*version >= 3 && *version <= 5)
              : (record.ingressProxyContainerName || record.ingressProxyImageReference);
  if (!record.runtimeSecretsVolumeName || !current ||
      !RuntimeIdentifierPolicy::isSafeIdentifier(*record.runtimeSecretsVolumeName)) {
    throw retiredDeployment();
  }
  return *record.runtimeSecretsVolumeName;
}

}  // namespace docker_task_detail

DockerLabels runtimeTaskLabels(const DockerDeploymentRecord& record,
                               const corvel::RuntimeTaskRunRequestV1& request) {
  if (!record.workspaceId || !record.releaseId || !record.runtimeInstanceId ||
      !record.runtimePlanGeneration) {
    drift();
  }
  return {
      {std::string(Labels::kOwner), std::string(Labels::kOwnerValue)},
      {std::string(Labels::kWorkspaceId), *record.workspaceId},
      {std::string(Labels::kAppId), request.runtimeApplicationId},
      {std::string(Labels::kVersionId), *record.releaseId},
      {std::string(Labels::kReleaseId), *record.releaseId},
      {std::string(Labels::kRuntimeInstanceId), *record.runtimeInstanceId},
      {std::string(Labels::kGeneration), std::to_string(*record.runtimePlanGeneration)},
      {std::string(Labels::kOperationId), request.idempotencyKey},
      {std::string(Labels::kPurpose), std::string(Labels::kTaskPurpose)},
  };
}

std::vector<std::string> runtimeTaskEnvironmentOptions(const std::vector<std::string>& arguments) {
  std::vector<std::string> values;
  for (std::size_t index = 0; index + 1 < arguments.size(); ++index) {
    if (arguments[index] == "--env") values.push_back(arguments[index + 1]);
  }
  return values;
}

std::optional<std::map<std::string, std::string>> runtimeTaskEnvironmentMap(
    const std::vector<std::string>& base, const std::vector<std::string>& overrides) {
  std::map<std::string, std::string> environment;
  for (const auto* entries : {&base, &overrides}) {
    for (const auto& entry : *entries) {
      const auto equals = entry.find('=');
      if (equals == std::string::npos || equals == 0) return std::nullopt;
      environment.insert_or_assign(entry.substr(0, equals), entry.substr(equals + 1));
    }
  }
  return environment;
}

std::string_view runtimeTaskPostgresWrapperScript() {
  return "set -eu\n"
         "password=\"$(cat /run/tavrin-credentials/postgres-password)\"\n"
         "case \"$password\" in *[!A-Za-z0-9._~-]*) exit 65 ;; esac\n"
         "export PGPASSWORD=\"$password\"\n"
         "export DATABASE_URL=\"postgresql://postgres:${password}@tavrin-db:5432/postgres\"\n"
         "exec \"$@\"\n";
}

DockerRuntimeTaskContainerSpecification DockerRuntimeController::runtimeTaskContainerSpecification(
    const corvel::RuntimeTaskRunRequestV1& request, const DockerDeploymentRecord& record,
    const std::string& containerName, const DockerLabels& labels) {
  const auto image = inspectTaskImage(docker_, record.imageReference);
  const std::string user = corvel::trimWhiteSpace(image.config.user);

  const auto endpoint = runtimePlanTransparentEgressEndpoint(record);
  const auto context = runtimePlanExecutionContext(record);
  const bool readOnlyRoot = !context.plan.build.usesImageDeclaredRuntimePolicy();

  // Both limits as Docker stores them, or the record is not one the agent made.
  const auto memoryMB = record.resources.memoryMB;
  const double cpuCores = record.resources.cpuCores;
  if (memoryMB < 1 || memoryMB > std::numeric_limits<std::int64_t>::max() / kMebibyte ||
      !std::isfinite(cpuCores) || cpuCores <= 0 || cpuCores * 1e9 >= 9.2e18) {
    drift();
  }
  const std::int64_t nanoCPUs = runtimeNanoCPUs(cpuCores);

  std::vector<std::string> arguments = {"create", "--name", containerName};
  append(arguments, dockerLabelArguments(labels));
  append(arguments, {"--network", record.networkName});
  append(arguments, hardeningArguments(readOnlyRoot, "64m", user, engineFeatures()));
  const std::string memory = std::to_string(memoryMB) + "m";
  append(arguments, {"--memory",       memory,
                     "--memory-swap",  memory,
                     "--cpus",         dockerCPUsArgument(nanoCPUs),
                     "--pids-limit",   "256",
                     "--ulimit",       "nofile=1024:1024",
                     "--shm-size",     "64m",
                     "--restart",      "no",
                     "--stop-timeout", "5",
                     "--log-driver",   "json-file",
                     "--log-opt",      "max-size=5m",
                     "--log-opt",      "max-file=1",
                     "--env",          "PORT=" + std::to_string(record.internalPort)});
  if (endpoint) {
    append(arguments, {"--dns", endpoint->address});
    for (const char* entry : {"HTTP_PROXY=", "HTTPS_PROXY=", "http_proxy=", "https_proxy=",
                              "NODE_USE_ENV_PROXY=", "ALL_PROXY=", "all_proxy=",
                              "NO_PROXY=127.0.0.1,localhost", "no_proxy=127.0.0.1,localhost"}) {
      append(arguments, {"--env", entry});
    }
  } else {
    for (const char* name : {"HTTP_PROXY=", "HTTPS_PROXY=", "http_proxy=", "https_proxy="}) {
      append(arguments, {"--env", std::string(name) + "http://tavrin-egress:3128"});
    }
    for (const char* entry : {"NODE_USE_ENV_PROXY=1", "ALL_PROXY=", "all_proxy=",
                              "NO_PROXY=127.0.0.1,localhost", "no_proxy=127.0.0.1,localhost"}) {
      append(arguments, {"--env", entry});
    }
  }
  const auto& datastore = record.runtimePlanDatastoreAttachment;
  if (datastore) append(arguments, runtimePlanDatastoreArguments(*datastore));
  const auto sqliteMounts =
      record.runtimePlanSQLiteMountsV2.value_or(std::vector<RuntimeDatabaseSQLiteMountV2>{});
  append(arguments, runtimePlanSQLiteArgumentsV2(sqliteMounts));

  DockerRuntimeTaskContainerSpecification taskContainer;
  const auto environment =
      runtimeTaskEnvironmentMap(image.config.environment.value_or(std::vector<std::string>{}),
                                runtimeTaskEnvironmentOptions(arguments));
  if (!environment) drift();
  taskContainer.environment = *environment;

  std::optional<std::string> secretsVolume;
  if (record.runtimeSecretsVolumeName) {
    secretsVolume = docker_task_detail::currentRuntimeSecretsVolume(record);
  }

  auto mounts = runtimePlanDatastoreExpectedMounts(datastore);
  for (auto& mount : runtimePlanSQLiteExpectedMountsV2(sqliteMounts)) mounts.push_back(mount);
  std::set<std::string> excluded;
  for (const auto& mount : mounts) excluded.insert(mount.destination);
  if (secretsVolume) excluded.insert(std::string(kRuntimeSecretsMountPath));
  const auto anonymousVolumes = imageDeclaredVolumeDestinations(image, excluded);

  const auto& arguments0 = request.arguments;
  const bool postgres = isPostgres(record);
  if (secretsVolume) append(arguments, {"--mount", secretsVolumeMount(*secretsVolume)});
  if (secretsVolume || postgres) {
    append(arguments, {"--entrypoint", "/bin/sh", record.imageReference});
    taskContainer.entrypoint = {"/bin/sh"};
    if (postgres) {
      taskContainer.command = {"-c", std::string(runtimeTaskPostgresWrapperScript()),
                               std::string(kPostgresEntrypointName)};
      if (secretsVolume) {
        taskContainer.command.push_back("/bin/sh");
        taskContainer.command.emplace_back(kSecretsEntrypoint);
      }
    } else {
      taskContainer.command = {std::string(kSecretsEntrypoint)};
    }
    append(taskContainer.command, arguments0);
  } else {
    if (arguments0.empty()) drift();
    append(arguments, {"--entrypoint", arguments0.front(), record.imageReference});
    taskContainer.entrypoint = {arguments0.front()};
    taskContainer.command.assign(arguments0.begin() + 1, arguments0.end());
  }
  append(arguments, taskContainer.command);

  taskContainer.createArguments = std::move(arguments);
  taskContainer.imageId = record.ociDigest;
  taskContainer.labels = labels;

  auto& profile = taskContainer.securityProfile;
  profile.user = user;
  profile.networks = {record.networkName};
  if (datastore && datastore->networkName) profile.networks.insert(*datastore->networkName);
  profile.memoryBytes = memoryMB * kMebibyte;
  profile.nanoCPUs = nanoCPUs;
  profile.pidsLimit = 256;
  profile.sharedMemoryBytes = 64 * kMebibyte;
  profile.secretsVolumeName = secretsVolume;
  profile.volumeMounts = mounts;
  profile.imageDeclaredVolumeDestinations = anonymousVolumes;
  profile.readOnlyRootFilesystem = readOnlyRoot;
  profile.supplementalGroups = runtimePlanDatastoreSupplementalGroups(datastore);
  if (!sqliteMounts.empty()) profile.supplementalGroups.insert("20000");
  if (endpoint) profile.dnsServers = {endpoint->address};
  profile.stopTimeout = 5;
  profile.logMaximumSize = "5m";
  profile.logMaximumFiles = "1";
  return taskContainer;
}

void DockerRuntimeController::createRuntimeTaskContainer(
    const DockerRuntimeTaskContainerSpecification& taskContainer,
    const DockerDeploymentRecord& record, const std::string& containerName) {
  (void)runRuntimePlanDockerChecked(docker_, taskContainer.createArguments, 60s);
  const auto& datastore = record.runtimePlanDatastoreAttachment;
  if (datastore && datastore->networkName) {
    (void)runRuntimePlanDockerChecked(
        docker_, {"network", "connect", *datastore->networkName, containerName}, 60s);
  }
}

void DockerRuntimeController::validateRuntimeTaskContainer(
    const std::string& containerName,
    const DockerRuntimeTaskContainerSpecification& taskContainer) {
  const auto inspection = inspectContainer(docker_, containerName);
  validateContainer(inspection, taskContainer.securityProfile);

  const auto& configuration = inspection.configuration;
  const auto environment =
      runtimeTaskEnvironmentMap({}, configuration.environment.value_or(std::vector<std::string>{}));
  std::set<std::string> networks;
  for (const auto& [name, attachment] : inspection.networkConfiguration.networks) {
    networks.insert(name);
  }
  // Docker reports no command at all for a task of one argument without a wrapper.
  const bool commandMatches = configuration.command
                                  ? *configuration.command == taskContainer.command
                                  : taskContainer.command.empty();
  if (!environment || inspection.image != taskContainer.imageId ||
      networks != taskContainer.securityProfile.networks ||
      configuration.entrypoint != taskContainer.entrypoint || !commandMatches ||
      !runtimePlanLabelsMatch(configuration.labels, taskContainer.labels) ||
      *environment != taskContainer.environment) {
    drift();
  }
}

corvel::SecretBytes DockerRuntimeController::runtimeTaskEnvironment(
    const DockerDeploymentRecord& record) {
  corvel::SecretBytes material;
  if (record.runtimeSecretsVolumeName) {
    const std::string volume = docker_task_detail::currentRuntimeSecretsVolume(record);
    const std::string user =
        corvel::trimWhiteSpace(inspectTaskImage(docker_, record.imageReference).config.user);
    std::vector<std::string> arguments = {"run",  "--rm",           "--network",
                                          "none", "--read-only",    "--cap-drop",
                                          "ALL",  "--security-opt", "no-new-privileges"};
    if (!user.empty()) append(arguments, {"--user", user});
    append(arguments, {"--mount", secretsVolumeMount(volume), "--entrypoint", "/bin/sh",
                       record.imageReference, "-c", "cat /run/tavrin-secrets/environment"});
    material = runtimeTaskRedactionMaterial(arguments, kRuntimeSecretEnvironmentSubject);
  }
  if (isPostgres(record)) {
    const auto& credentialVolume = record.runtimePlanDatastoreAttachment->credentialVolumeName;
    if (!credentialVolume || !RuntimeIdentifierPolicy::isSafeIdentifier(*credentialVolume)) {
      drift();
    }
    const std::vector<std::string> arguments = {"run",
                                                "--rm",
                                                "--network",
                                                "none",
                                                "--read-only",
                                                "--cap-drop",
                                                "ALL",
                                                "--security-opt",
                                                "no-new-privileges",
                                                "--user",
                                                "0:0",
                                                "--mount",
                                                "type=volume,src=" + *credentialVolume + ",dst=" +
                                                    std::string(kCredentialMountPath) + ",readonly",
                                                "--entrypoint",
                                                "/bin/sh",
                                                record.imageReference,
                                                "-c",
                                                "cat /run/tavrin-credentials/postgres-password"};
    corvel::SecretBytes password =
        runtimeTaskRedactionMaterial(arguments, kDatabaseCredentialSubject);
    // Trimmed in place: only the secret buffers ever hold the password.
    std::string_view text = password.view();
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    if (text.empty() || !corvel::isValidUtf8(text)) drift();
    if (!material.empty() && material.view().back() != '\n') material.push_back('\n');
    material.append(std::string_view("TAVRIN_DATABASE_PASSWORD="));
    material.append(text);
    material.push_back('\n');
  }
  return material;
}

corvel::SecretBytes DockerRuntimeController::runtimeTaskRedactionMaterial(
    const std::vector<std::string>& arguments, std::string_view subject) {
  for (int attempt = 1; attempt <= kReaderAttempts; ++attempt) {
    SubprocessResult result;
    bool completed = false;
    try {
      result = docker_.run(docker_.dockerRequest(arguments, kReaderTimeout,
                                                 DockerCommandRunner::kDefaultCaptureBytes));
      completed = true;
    } catch (const corvel::CorvelError&) {
      // A failed attempt like any other.
    }
    corvel::SecretBytes output(result.standardOutput);
    corvel::zeroize(result.standardOutput);
    corvel::zeroize(result.standardError);
    if (completed && result.status == 0 && !result.outputTruncated) return output;
    if (attempt < kReaderAttempts) pauseBetweenAttempts();
  }
  throw corvel::RuntimeAgentErrors::nsError(
      RuntimeAgentErrorCode::taskOutputRedactionUnavailable,
      "Tavrin could not safely finalize task output.",
      "Tavrin could not read " + std::string(subject) + " after three bounded attempts.",
      "Retry the identical task or deploy command; Tavrin will reuse the completed task "
      "execution.");
}

}  // namespace tavrin
