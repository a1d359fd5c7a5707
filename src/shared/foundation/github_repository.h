// The GitHub repositories granted to the service's GitHub App for the workspace, and the
// applications that deploy from each. Values are the backend's, unchecked.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shared/foundation/json.h"

namespace corvel {

struct GitHubLinkedApp {
  std::string appId;
  std::string appName;
  std::string appStatus;
  std::string branch;
  bool autoDeploy = false;  // a push to `branch` deploys the application

  const std::string& id() const { return appId; }

  bool operator==(const GitHubLinkedApp&) const = default;
};

void to_json(Json& out, const GitHubLinkedApp& value);
void from_json(const Json& in, GitHubLinkedApp& value);

struct GitHubRepository {
  std::string githubRepoId;  // GitHub's identifier, always text
  std::string fullName;
  std::string ownerLogin;
  std::string repoName;
  std::optional<std::string> defaultBranch = std::nullopt;
  bool isPrivate = false;
  bool selected = false;
  bool webhookActive = false;
  std::optional<std::string> webhookLastError = std::nullopt;
  std::optional<std::string> linkedAppId = std::nullopt;
  std::optional<bool> autoDeploy = std::nullopt;  // absent is not false: the backend did not say
  std::vector<GitHubLinkedApp> linkedApps;

  const std::string& id() const { return githubRepoId; }

  bool operator==(const GitHubRepository&) const = default;
};

void to_json(Json& out, const GitHubRepository& value);
void from_json(const Json& in, GitHubRepository& value);

}  // namespace corvel
