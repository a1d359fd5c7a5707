/*
 * Turns what a deployment record or plan says about its execution, egress and datastores into
 * typed values, Docker arguments and expected mounts, and runs Docker commands for the candidate
 * steps. The argument builders and the expected-mount builders are pairs that describe the same
 * volumes, so a change to one needs the same change in its partner. Inconsistent recorded data
 * ends in candidateDrift, a failed Docker run in candidateUnavailable, and an existing object with
 * unfitting labels in candidateConflict. Nothing is kept between calls.
 */
#include "agent/docker/docker_release_support.h"

#include <filesystem>

#include "agent/docker/docker_inspection_queries.h"
#include "agent/host/identifier_policy.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/json.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using AdapterError = DockerRuntimePlanAdapterError;

// The trailing slash is part of the prefix: its 23 characters end where the database's own folder
// name begins, and sqliteDatabaseFolder counts on that.
constexpr std::string_view kSQLiteDatabaseFolder = "/data/tavrin-databases/";
constexpr std::string_view kCredentialMountPath = "/run/tavrin-credentials";
// The PGHOST argument below spells this name out again, so both must change together.
constexpr std::string_view kPostgresHost = "tavrin-db";

// Marked noreturn so that callers may dereference optionals after a failed check has called it,
// and may end a non-void function with it.
[[noreturn]] void drift() { throw AdapterError(AdapterError::Case::candidateDrift); }

// An absent name counts as unsafe, so a caller that passes this check may dereference the
// optional.
bool isSafe(const std::optional<std::string>& name) {
  return name && RuntimeIdentifierPolicy::isSafeIdentifier(*name);
}

// The folder of a database file: "/data/tavrin-databases/<token>" for
// "/data/tavrin-databases/<token>/tavrin.sqlite", nothing for a path outside the folder.
std::optional<std::string> sqliteDatabaseFolder(const std::string& sqlitePath) {
  const std::filesystem::path path(sqlitePath);
  const std::string folder = path.parent_path().string();
  // For /data/tavrin-databases/abc/tavrin.sqlite the folder has 26 characters and no slash from
  // position 23 on, so it is accepted. A file directly in /data/tavrin-databases gives a folder of
  // 22 characters, and a/b adds a second level; both are refused. Paths with ".." differ from
  // their normal form. A comma would start a new field in the --mount value.
  if (!sqlitePath.starts_with(kSQLiteDatabaseFolder) || path.lexically_normal() != path ||
      folder.size() <= kSQLiteDatabaseFolder.size() ||
      folder.find('/', kSQLiteDatabaseFolder.size()) != std::string::npos ||
      folder.find(',') != std::string::npos) {
    return std::nullopt;
  }
  return folder;
}

// Builds every order of the members by swapping: entries before `position` are fixed, and each
// remaining entry takes that place in turn. Three members give 3 * 2 * 1 = 6 objects to hash.
void visit(std::vector<std::pair<std::string, std::string>>& members, std::size_t position,
           std::set<std::string>& hashes) {
  if (position == members.size()) {
    std::string object = "{";
    for (std::size_t index = 0; index < members.size(); ++index) {
      if (index > 0) object += ",";
      // Keys are quoted as they stand and values inserted as given, so values must already be JSON
      // text and keys must need no escaping.
      object += "\"" + members[index].first + "\":" + members[index].second;
    }
    object += "}";
    hashes.insert(corvel::sha256Digest(object));
    return;
  }
  for (std::size_t index = position; index < members.size(); ++index) {
    std::swap(members[position], members[index]);
    visit(members, position + 1, hashes);
    // Undoing the swap restores the arrangement the loop started with; without it later rounds
    // could repeat some orders and miss others.
    std::swap(members[position], members[index]);
  }
}

}  // namespace

RuntimePlanExecutionContext runtimePlanExecutionContext(const DockerDeploymentRecord& record) {
  // All seven optionals are checked first, because the code below dereferences them without
  // further tests.
  if (!record.runtimePlan || !record.runtimePlanHash || !record.runtimePlanOperationId ||
      !record.runtimeApplicationId || !record.releaseId || !record.runtimeInstanceId ||
      !record.runtimePlanGeneration) {
    drift();
  }
  const auto& plan = *record.runtimePlan;
  std::string planHash;
  try {
    planHash = plan.planHash();
  } catch (const std::exception&) {
    // A plan that cannot be hashed is reported like one whose hash differs, so callers see a
    // single kind of failure.
    drift();
  }
  // The hash is computed afresh from the stored plan. The application and release ids are also
  // compared with the plan's own identity, while the operation, instance and generation are taken
  // from the record once present.
  if (planHash != *record.runtimePlanHash ||
      plan.identity.runtimeApplicationId != *record.runtimeApplicationId ||
      plan.identity.releaseId != *record.releaseId) {
    drift();
  }
  return {.operationId = *record.runtimePlanOperationId,
          .idempotencyKey = {},
          .plan = plan,
          .planHash = std::move(planHash),
          .generation = *record.runtimePlanGeneration,
          .runtimeInstanceId = *record.runtimeInstanceId};
}

std::optional<RuntimePlanTransparentEgressEndpoint> runtimePlanTransparentEgressEndpoint(
    const DockerDeploymentRecord& record) {
  if (record.egressPolicyMode != "public_https") {
    // One leftover value is enough to refuse, so a record of another mode cannot carry half an
    // endpoint.
    if (record.transparentEgressIPv4 || record.transparentEgressSubnet) drift();
    return std::nullopt;
  }
  if (!record.transparentEgressIPv4 || !record.transparentEgressSubnet ||
      !ipv4Address(*record.transparentEgressIPv4) ||
      !ipv4SubnetContains(*record.transparentEgressSubnet, *record.transparentEgressIPv4)) {
    drift();
  }
  return RuntimePlanTransparentEgressEndpoint{.address = *record.transparentEgressIPv4,
                                              .subnet = *record.transparentEgressSubnet};
}

std::vector<std::string> runtimePlanDatastoreArguments(
    const RuntimePlanDatastoreAttachment& attachment) {
  const bool readOnly = attachment.access == RuntimePlanDatastoreAttachmentAccess::readOnly;
  switch (attachment.kind) {
    case corvel::RuntimeDataKindV1::none:
      return {};
    case corvel::RuntimeDataKindV1::sqlite:
      if (!isSafe(attachment.volumeName)) drift();
      // A read-only attachment of volume db1 gives "type=volume,src=db1,dst=/data,readonly". In
      // the URL the fourth slash begins the absolute path /data/tavrin.sqlite.
      return {"--group-add",
              "20000",
              "--mount",
              "type=volume,src=" + *attachment.volumeName + ",dst=/data" +
                  (readOnly ? ",readonly" : ""),
              "--env",
              "TAVRIN_SQLITE_PATH=/data/tavrin.sqlite",
              "--env",
              "DATABASE_URL=sqlite:////data/tavrin.sqlite"};
    case corvel::RuntimeDataKindV1::postgres:
      if (!isSafe(attachment.credentialVolumeName) || attachment.networkAlias != kPostgresHost) {
        drift();
      }
      // The credential mount is read-only whatever access the attachment asks for; `readOnly`
      // affects the SQLite case only.
      return {"--group-add",
              "20001",
              "--mount",
              "type=volume,src=" + *attachment.credentialVolumeName +
                  ",dst=" + std::string(kCredentialMountPath) + ",readonly",
              "--env",
              "PGHOST=tavrin-db",
              "--env",
              "PGPORT=5432",
              "--env",
              "PGUSER=postgres",
              "--env",
              "PGDATABASE=postgres"};
  }
  // Reached only when the kind holds a value outside the enumerators handled above.
  drift();
}

std::vector<std::string> runtimePlanSQLiteArgumentsV2(
    const std::vector<RuntimeDatabaseSQLiteMountV2>& mounts) {
  // Without mounts the group is left out too, so a task without SQLite databases gains no extra
  // group.
  if (mounts.empty()) return {};
  std::vector<std::string> arguments = {"--group-add", "20000"};
  for (const auto& mount : mounts) {
    const auto folder = sqliteDatabaseFolder(mount.sqlitePath);
    // Both parts are checked before they are joined into the mount text. Volume v1 with path
    // /data/tavrin-databases/abc/tavrin.sqlite gives
    // "type=volume,src=v1,dst=/data/tavrin-databases/abc".
    if (!RuntimeIdentifierPolicy::isSafeIdentifier(mount.volumeName) || !folder) drift();
    arguments.push_back("--mount");
    arguments.push_back("type=volume,src=" + mount.volumeName + ",dst=" + *folder +
                        (mount.readOnly ? ",readonly" : ""));
  }
  return arguments;
}

// Mirrors the volume, destination and read-only flag that runtimePlanDatastoreArguments passes to
// Docker; if the two differ, the profile check is given mounts the container does not have.
std::vector<ExpectedContainerVolumeMount> runtimePlanDatastoreExpectedMounts(
    const std::optional<RuntimePlanDatastoreAttachment>& attachment) {
  if (!attachment) return {};
  switch (attachment->kind) {
    case corvel::RuntimeDataKindV1::none:
      return {};
    case corvel::RuntimeDataKindV1::sqlite:
      if (!isSafe(attachment->volumeName)) drift();
      return {{.name = *attachment->volumeName,
               .destination = "/data",
               .readOnly = attachment->access == RuntimePlanDatastoreAttachmentAccess::readOnly}};
    case corvel::RuntimeDataKindV1::postgres:
      if (!isSafe(attachment->credentialVolumeName)) drift();
      return {{.name = *attachment->credentialVolumeName,
               .destination = std::string(kCredentialMountPath),
               .readOnly = true}};
  }
  drift();
}

std::vector<ExpectedContainerVolumeMount> runtimePlanSQLiteExpectedMountsV2(
    const std::vector<RuntimeDatabaseSQLiteMountV2>& mounts) {
  std::vector<ExpectedContainerVolumeMount> expected;
  for (const auto& mount : mounts) {
    const auto folder = sqliteDatabaseFolder(mount.sqlitePath);
    if (!folder) drift();
    // Uses the same folder derivation as the arguments, so both sides name the same destination,
    // and keeps the order of `mounts`.
    expected.push_back(
        {.name = mount.volumeName, .destination = *folder, .readOnly = mount.readOnly});
  }
  return expected;
}

// The number comes from the attachment, whereas runtimePlanDatastoreArguments writes 20000 or
// 20001 by kind, so the two agree only when the attachment records that same group.
std::set<std::string> runtimePlanDatastoreSupplementalGroups(
    const std::optional<RuntimePlanDatastoreAttachment>& attachment) {
  if (!attachment || !attachment->supplementalGroupId) return {};
  return {std::to_string(*attachment->supplementalGroupId)};
}

SubprocessResult runRuntimePlanDockerChecked(const DockerCommandRunner& docker,
                                             std::vector<std::string> arguments,
                                             std::chrono::duration<double> timeout) {
  SubprocessResult result;
  try {
    result = docker.run(docker.dockerRequest(std::move(arguments), timeout,
                                             DockerCommandRunner::kDefaultCaptureBytes));
  } catch (const corvel::CorvelError&) {
    throw AdapterError(AdapterError::Case::candidateUnavailable);
  }
  if (result.status != 0) throw AdapterError(AdapterError::Case::candidateUnavailable);
  return result;
}

bool runtimePlanObjectExists(const DockerCommandRunner& docker, std::vector<std::string> arguments,
                             const DockerLabels& labels,
                             const std::vector<std::string>& missingMarkers) {
  SubprocessResult result;
  try {
    result = docker.run(
        docker.dockerRequest(std::move(arguments), 30s, DockerCommandRunner::kDefaultCaptureBytes));
  } catch (const corvel::CorvelError&) {
    throw AdapterError(AdapterError::Case::candidateUnavailable);
  }
  if (result.status != 0) {
    // Docker also exits non-zero when it cannot answer at all, so only an answer that matches a
    // marker counts as absence. Treating other failures as absence could lead a caller to create
    // an object that exists.
    if (DockerCommandRunner::answerNamesMissingObject(result, missingMarkers)) return false;
    throw AdapterError(AdapterError::Case::candidateUnavailable);
  }
  // A container also shows the labels of its image, so only the expected ones are compared.
  std::optional<DockerLabels> found;
  try {
    const corvel::Json document = corvel::parseJson(dockerOutputView(result));
    if (document.is_object()) {
      // Makes an empty object count as an empty label set. A printed null skips this branch,
      // leaves `found` without a value and ends as a conflict.
      found.emplace();
      for (const auto& [key, value] : document.items()) {
        if (!value.is_string()) throw AdapterError(AdapterError::Case::candidateConflict);
        found->emplace(key, value.get<std::string>());
      }
    }
  } catch (const corvel::CorvelError&) {
    throw AdapterError(AdapterError::Case::candidateConflict);
  }
  if (!runtimePlanLabelsMatch(found, labels)) {
    throw AdapterError(AdapterError::Case::candidateConflict);
  }
  return true;
}

// Takes the members by value because visit reorders them in place. Members a and b yield the
// digests of {"a":1,"b":2} and {"b":2,"a":1}; no members yield the digest of {}. The work grows
// with the factorial of the count, so lists must stay short.
std::set<std::string> historicalRuntimeTaskObjectHashes(
    std::vector<std::pair<std::string, std::string>> members) {
  std::set<std::string> hashes;
  visit(members, 0, hashes);
  return hashes;
}

RecordedSecurityProfileContext runtimePlanRecordedProfileContext(
    RecordedSecurityProfileContext base) {
  // Stores the function and not a result, so the endpoint is derived from whichever record the
  // check passes to it.
  base.transparentEgressEndpoint = runtimePlanTransparentEgressEndpoint;
  return base;
}

}  // namespace tavrin
