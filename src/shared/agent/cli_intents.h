// What a deployment started by the command-line tool declares: its environment entries, the
// managed database it attaches, and the whole deployment intent that the agent keeps so that it
// can resume the deployment later. Only names and versions travel here, never secret values.
//
// Plain values: validation, encoding and equality have no side effects and run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/database/database_attachment.h"
#include "shared/database/database_kinds.h"
#include "shared/foundation/json.h"
#include "shared/plan/data_plan.h"
#include "shared/plan/egress_plan.h"
#include "shared/plan/release_task.h"
#include "shared/plan/secret_reference.h"
#include "shared/plan/service.h"

namespace corvel {

/// Whether the tool holds an entry's value (`literal`) or the value lives elsewhere (`external`).
enum class RuntimeCLIEnvironmentIntentKindV1 { literal, external };

inline constexpr std::pair<RuntimeCLIEnvironmentIntentKindV1, std::string_view>
    kRuntimeCLIEnvironmentIntentKindV1Names[] = {
        {RuntimeCLIEnvironmentIntentKindV1::literal, "literal"},
        {RuntimeCLIEnvironmentIntentKindV1::external, "external"},
};
constexpr const auto& enumNames(EnumTag<RuntimeCLIEnvironmentIntentKindV1>) {
  return kRuntimeCLIEnvironmentIntentKindV1Names;
}

/// One declared variable or secret for one scope. A literal entry carries the content version of
/// its value, which is also the version of the secret reference the value is published under.
struct RuntimeCLIEnvironmentIntentV1 {
  std::string name;
  RuntimeSecretScopeV1 scope = RuntimeSecretScopeV1::runtime;
  RuntimeCLIEnvironmentIntentKindV1 kind = RuntimeCLIEnvironmentIntentKindV1::literal;
  std::optional<std::string> literalVersion = std::nullopt;  // literal entries only

  static constexpr std::string_view literalVersionPrefix = "literal-v1-";
  static constexpr std::size_t literalVersionHexDigits = 24;
  /// The version under which an external entry's name is checked as a secret-reference name.
  static constexpr std::string_view externalValidationVersion = "external-resume-intent-v1";

  /// "literal-v1-" and the first 24 lowercase hexadecimal digits of the SHA-256 of `value`.
  static std::string literalVersionOf(std::span<const std::uint8_t> value);

  /// "<scope>:<name>"; the lists of entries are ordered by it, byte by byte.
  std::string entryKey() const;

  /// Throws RuntimePlanValidationError: "cli_resume.environment.external" for an external entry
  /// with any literal version, "cli_resume.environment.literal_version" for a literal entry
  /// without a well-formed one; only then the secret-reference rules for the name and scope
  /// ("secrets.name", "secrets.version").
  void validate() const;

  bool operator==(const RuntimeCLIEnvironmentIntentV1&) const = default;

 private:
  static bool isLiteralVersion(std::string_view value);
};

/// Encoding validates the entry first and throws its RuntimePlanValidationError before writing;
/// "literal_version" is written for literal entries only.
void to_json(Json& out, const RuntimeCLIEnvironmentIntentV1& value);
/// Decoding validates the decoded entry: a well-shaped but invalid entry throws its
/// RuntimePlanValidationError.
void from_json(const Json& in, RuntimeCLIEnvironmentIntentV1& value);

/// The managed database a deployment attaches, and the one variable that receives it. The name
/// is a lookup key of the tool's project: it never becomes a path, a label or a command argument.
struct RuntimeCLIManagedDatabaseIntentV1 {
  std::string name;
  RuntimeDatabaseKindV2 kind = RuntimeDatabaseKindV2::sqlite;
  RuntimeDatabaseEnvironmentBindingV2 environment;

  static constexpr std::size_t maximumNameBytes = 120;

  /// Throws RuntimePlanValidationError: "cli_resume.database.name", then
  /// "database_attachments.environment.name" for a malformed or platform-reserved variable, then
  /// "cli_resume.database.environment" unless SQLite binds `filePath` and PostgreSQL
  /// `connectionURL`.
  void validate() const;

  bool operator==(const RuntimeCLIManagedDatabaseIntentV1&) const = default;
};

/// Neither direction validates; the deployment intent's validation does.
void to_json(Json& out, const RuntimeCLIManagedDatabaseIntentV1& value);
void from_json(const Json& in, RuntimeCLIManagedDatabaseIntentV1& value);

/// Rules that the deployment intent and the secret-reuse intent share.
namespace RuntimeCLIIntentRules {

inline constexpr std::size_t projectKeyHexDigits = 64;
inline constexpr std::size_t maximumEnvironmentEntries = 64;
inline constexpr std::size_t maximumBuildEnvironmentEntries = 8;

/// Exactly 64 lowercase hexadecimal digits.
bool isProjectKey(std::string_view value);

/// Each entry's own rules in list order (their errors as they come), then
/// RuntimePlanValidationError (listField) for more than 64 entries, more than 8 build entries, or
/// entry keys that are not strictly ascending.
void validateEnvironment(const std::vector<RuntimeCLIEnvironmentIntentV1>& environment,
                         const std::string& listField);

}  // namespace RuntimeCLIIntentRules

/// The complete statement of a deployment that the tool started from a project folder. The
/// identifiers are lookup keys checked against the agent's records; the release task's
/// arguments stay a vector and never become a shell string.
struct RuntimeCLIProjectDeploymentIntentV1 {
  std::string projectKey;    // 64 lowercase hexadecimal digits
  std::string sourceSHA256;  // "sha256:" digest of the deployed source
  std::string workspaceId;
  std::string placementDeviceId;
  std::string localRecordId;
  std::string controlPlaneAppId;
  std::string runtimeApplicationId;
  std::string displayName;
  RuntimeApplicationServiceV1 service;
  RuntimeDataPlanV1 data;  // always kind none: the database travels in `database`
  RuntimeEgressPlanV1 egress;
  std::optional<RuntimeReleaseTaskV1> releaseTask = std::nullopt;
  std::vector<RuntimeCLIEnvironmentIntentV1> environment = {};  // strictly ascending by entry key
  std::optional<RuntimeCLIManagedDatabaseIntentV1> database = std::nullopt;
  std::string policyRevision;

  static constexpr std::size_t minimumDisplayNameBytes = 2;
  static constexpr std::size_t maximumDisplayNameBytes = 120;

  /// Throws RuntimePlanValidationError for the first violation, in this order: project key,
  /// source digest, the identifiers (workspace, placement device, local record, control-plane
  /// app, runtime application, policy revision), display name, then the nested service, data
  /// and egress checks with their own fields, "cli_resume.data" for a data kind other than none,
  /// the release task ("release_task"), the database, each environment entry, the environment
  /// list ("cli_resume.environment") and "cli_resume.database.environment_conflict" for an entry
  /// named like the database's variable.
  void validate() const;

  /// Byte equality of every field; canonically equivalent but differently encoded display names
  /// compare unequal, which a resume reads as a changed intent.
  bool operator==(const RuntimeCLIProjectDeploymentIntentV1&) const = default;
};

/// Encoding writes no null and always writes "environment"; it does not validate the intent,
/// but each environment entry validates itself. Decoding does not validate the intent either.
void to_json(Json& out, const RuntimeCLIProjectDeploymentIntentV1& value);
void from_json(const Json& in, RuntimeCLIProjectDeploymentIntentV1& value);

}  // namespace corvel
