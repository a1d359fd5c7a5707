/*
 * Maps repositories and their linked applications to and from JSON. Encoding and decoding are
 * mirrored field by field, so a key added to one direction must be added to the other or a round
 * trip loses it. Required fields make decoding fail when missing, optional ones become absent, and
 * the repository functions rely on the linked-app pair for the elements of the nested list.
 */
#include "shared/foundation/github_repository.h"

namespace corvel {

void to_json(Json& out, const GitHubLinkedApp& value) {
  putField(out, "app_id", value.appId);
  putField(out, "app_name", value.appName);
  putField(out, "app_status", value.appStatus);
  putField(out, "branch", value.branch);
  putField(out, "auto_deploy", value.autoDeploy);
}

void from_json(const Json& in, GitHubLinkedApp& value) {
  // Keys that are not asked for here are ignored, so additions by the backend neither fail the
  // decoding nor survive a re-encoding.
  value.appId = requireField<std::string>(in, "app_id");
  value.appName = requireField<std::string>(in, "app_name");
  value.appStatus = requireField<std::string>(in, "app_status");
  value.branch = requireField<std::string>(in, "branch");
  // Required here, although the repository's own field of the same name is optional: null or a
  // missing key fails the decoding.
  value.autoDeploy = requireField<bool>(in, "auto_deploy");
}

void to_json(Json& out, const GitHubRepository& value) {
  putField(out, "github_repo_id", value.githubRepoId);
  putField(out, "full_name", value.fullName);
  putField(out, "owner_login", value.ownerLogin);
  putField(out, "repo_name", value.repoName);
  // An absent value leaves the key out altogether instead of writing null.
  putOptional(out, "default_branch", value.defaultBranch);
  putField(out, "is_private", value.isPrivate);
  putField(out, "selected", value.selected);
  putField(out, "webhook_active", value.webhookActive);
  putOptional(out, "webhook_last_error", value.webhookLastError);
  putOptional(out, "linked_app_id", value.linkedAppId);
  putOptional(out, "auto_deploy", value.autoDeploy);
  putField(out, "linked_apps", value.linkedApps);
}

void from_json(const Json& in, GitHubRepository& value) {
  value.githubRepoId = requireField<std::string>(in, "github_repo_id");
  value.fullName = requireField<std::string>(in, "full_name");
  value.ownerLogin = requireField<std::string>(in, "owner_login");
  value.repoName = requireField<std::string>(in, "repo_name");
  value.defaultBranch = optionalField<std::string>(in, "default_branch");
  value.isPrivate = requireField<bool>(in, "is_private");
  value.selected = requireField<bool>(in, "selected");
  value.webhookActive = requireField<bool>(in, "webhook_active");
  value.webhookLastError = optionalField<std::string>(in, "webhook_last_error");
  value.linkedAppId = optionalField<std::string>(in, "linked_app_id");
  // Keeps three states apart: true, false, and absent for a missing or null key. A value of
  // another type, such as the text "true", is still an error.
  value.autoDeploy = optionalField<bool>(in, "auto_deploy");
  // The list itself must be present, though it may be empty. One bad element fails the whole
  // repository, with a path such as linked_apps[1].branch.
  value.linkedApps = requireField<std::vector<GitHubLinkedApp>>(in, "linked_apps");
}

}  // namespace corvel
