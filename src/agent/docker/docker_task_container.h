// The container of a one-off task: the application's image, hardened like the application
// container and attached to its networks, egress and datastores, fed with its secrets, but
// running the task's command. Here are its arguments, its labels, the properties Docker must show
// once it is created, the environment the command sees, and how the agent reads the deployment's
// secret values to redact them from the task's output.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/docker/docker_ownership.h"
#include "agent/docker/docker_security_profile.h"

namespace tavrin {

struct DockerRuntimeTaskContainerSpecification {
  /// After the client executable, beginning with "create".
  std::vector<std::string> createArguments;
  /// The image the container must run: the record's OCI digest.
  std::string imageId;
  std::vector<std::string> entrypoint;
  std::vector<std::string> command;
  DockerLabels labels;
  /// Exactly the environment Docker must report.
  std::map<std::string, std::string> environment;
  ExpectedContainerSecurityProfile securityProfile;

  bool operator==(const DockerRuntimeTaskContainerSpecification&) const = default;
};

/// The nine labels of a task container. candidateDrift for a record without workspace, release,
/// runtime instance or generation.
DockerLabels runtimeTaskLabels(const DockerDeploymentRecord& record,
                               const corvel::RuntimeTaskRunRequestV1& request);

/// The values that follow each "--env" argument, in order.
std::vector<std::string> runtimeTaskEnvironmentOptions(const std::vector<std::string>& arguments);

/// NAME=value entries of `base` then `overrides` as a map, a later name replacing an earlier one;
/// none when an entry has no "=" or begins with one.
std::optional<std::map<std::string, std::string>> runtimeTaskEnvironmentMap(
    const std::vector<std::string>& base, const std::vector<std::string>& overrides);

/// The script "/bin/sh -c" runs, as "tavrin-postgres-entrypoint", in a task of a PostgreSQL
/// deployment: it exports PGPASSWORD and DATABASE_URL from the credential volume (exit 65 for a
/// password outside [A-Za-z0-9._~-]) and then executes its arguments.
std::string_view runtimeTaskPostgresWrapperScript();

/// The two reader subjects of the redaction-unavailable error.
inline constexpr std::string_view kRuntimeSecretEnvironmentSubject =
    "the protected runtime-secret environment";
inline constexpr std::string_view kDatabaseCredentialSubject = "the protected database credential";

}  // namespace tavrin
