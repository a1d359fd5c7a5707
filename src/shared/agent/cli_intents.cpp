/*
 * Validates a project deployment intent, with its environment entries and optional managed
 * database, and converts all three to and from JSON. The deployment's validate() is the widest
 * check: it tests its own fields, hands each part to that part's validator, and ends with a rule
 * that spans the environment and the database. A failed check made here throws
 * RuntimePlanValidationError with a field name, so the order of the checks decides which problem
 * is reported. Environment entries are validated by their own conversions as well, whereas the
 * deployment and database conversions leave validate() to the caller.
 */
#include "shared/agent/cli_intents.h"

#include <algorithm>

#include "shared/database/database_validator.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/unicode.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using Kind = RuntimeCLIEnvironmentIntentKindV1;

bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// True for empty text, so callers check the length themselves.
bool allLowerHex(std::string_view value) {
  return std::all_of(value.begin(), value.end(), isLowerHexDigit);
}

// Throws on the first false condition, so later checks may rely on what earlier ones established.
void require(bool condition, const std::string& field) {
  if (!condition) throw RuntimePlanValidationError(field);
}

// Bounded UTF-8 text that a person reads: no white space at either end, no control or format
// character anywhere. The trimming set is Unicode's White_Space, which adds only the tab to the
// categories Z and U+000A-U+000D, U+0085; the tab is a control character and fails anyway.
bool isNameText(std::string_view value, std::size_t minimumBytes, std::size_t maximumBytes) {
  // Both limits count UTF-8 bytes, not characters: "é" uses two. The minimum must be at least 1,
  // because front() and back() below need a scalar to look at.
  if (value.size() < minimumBytes || value.size() > maximumBytes) return false;
  const auto scalars = decodeUtf8(value);
  if (!scalars) return false;
  if (isWhiteSpace(scalars->front()) || isWhiteSpace(scalars->back())) return false;
  return std::none_of(scalars->begin(), scalars->end(), isControlOrFormat);
}

}  // namespace

// Derives the version from the content alone, so equal bytes give equal versions. Each hash byte
// becomes two hex digits, hence half as many bytes as digits are taken. The digit count has to be
// even and at most 64, the length of a full SHA-256 in hex, for the result to pass
// isLiteralVersion().
std::string RuntimeCLIEnvironmentIntentV1::literalVersionOf(std::span<const std::uint8_t> value) {
  const auto hash = sha256(value);
  std::string out(literalVersionPrefix);
  out.append(hexLower(std::span(hash).first(literalVersionHexDigits / 2)));
  return out;
}

// Joins scope and name with a colon, so the same name in two scopes gives two different keys. The
// list check below uses this key for both order and uniqueness.
std::string RuntimeCLIEnvironmentIntentV1::entryKey() const {
  std::string key(rawValue(scope));
  key.push_back(':');
  key.append(name);
  return key;
}

// The exact length is tested first, which also guarantees that substr() starts inside the text.
// Upper-case hex is refused, matching the lower-case output of literalVersionOf().
bool RuntimeCLIEnvironmentIntentV1::isLiteralVersion(std::string_view value) {
  return value.size() == literalVersionPrefix.size() + literalVersionHexDigits &&
         value.starts_with(literalVersionPrefix) &&
         allLowerHex(value.substr(literalVersionPrefix.size()));
}

void RuntimeCLIEnvironmentIntentV1::validate() const {
  // The version's form is checked before the name, so a bad version is what gets reported.
  std::string version;
  // An external entry must not carry a literal version. It borrows a fixed one only so that the
  // secret reference below can be built and checked; the entry itself is not changed.
  if (kind == Kind::external) {
    require(!literalVersion, "cli_resume.environment.external");
    version = externalValidationVersion;
  } else {
    // Presence is tested before the dereference, so a literal entry without a version fails with
    // this field name.
    require(literalVersion && isLiteralVersion(*literalVersion),
            "cli_resume.environment.literal_version");
    version = *literalVersion;
  }
  // Name and scope get no rules of their own here; a temporary secret reference applies its rules
  // to them.
  RuntimeSecretReferenceV1{.name = name, .scope = scope, .version = std::move(version)}.validate();
}

void to_json(Json& out, const RuntimeCLIEnvironmentIntentV1& value) {
  // Validating before the first putField means an invalid entry throws with nothing written to
  // out.
  value.validate();
  putField(out, "name", value.name);
  putField(out, "scope", value.scope);
  putField(out, "kind", value.kind);
  if (value.kind == Kind::literal) putOptional(out, "literal_version", value.literalVersion);
}

void from_json(const Json& in, RuntimeCLIEnvironmentIntentV1& value) {
  value.name = requireField<std::string>(in, "name");
  value.scope = requireField<RuntimeSecretScopeV1>(in, "scope");
  value.kind = requireField<Kind>(in, "kind");
  // Read for either kind, so that validate() can refuse an external entry that carries a version
  // instead of silently dropping it.
  value.literalVersion = optionalField<std::string>(in, "literal_version");
  value.validate();
}

// Neither JSON conversion of this type calls this; it runs as part of the deployment's validate().
void RuntimeCLIManagedDatabaseIntentV1::validate() const {
  require(isNameText(name, 1, maximumNameBytes), "cli_resume.database.name");
  const std::string variableField = "database_attachments.environment.name";
  RuntimeDatabaseV2Validator::environmentName(environment.name, variableField);
  require(!RuntimeDatabaseV2Validator::isPlatformReservedEnvironmentName(environment.name),
          variableField);
  // The variable's output has to fit the database kind: sqlite is reached by a file path, every
  // other kind by a connection URL.
  const auto expected = kind == RuntimeDatabaseKindV2::sqlite
                            ? RuntimeDatabaseBindingOutputV2::filePath
                            : RuntimeDatabaseBindingOutputV2::connectionURL;
  require(environment.output == expected, "cli_resume.database.environment");
}

void to_json(Json& out, const RuntimeCLIManagedDatabaseIntentV1& value) {
  putField(out, "name", value.name);
  putField(out, "kind", value.kind);
  putField(out, "environment", value.environment);
}

void from_json(const Json& in, RuntimeCLIManagedDatabaseIntentV1& value) {
  value.name = requireField<std::string>(in, "name");
  value.kind = requireField<RuntimeDatabaseKindV2>(in, "kind");
  value.environment = requireField<RuntimeDatabaseEnvironmentBindingV2>(in, "environment");
}

namespace RuntimeCLIIntentRules {

bool isProjectKey(std::string_view value) {
  return value.size() == projectKeyHexDigits && allLowerHex(value);
}

// Entries are validated before the list is measured, so a malformed entry is reported ahead of an
// overlong list. The key comparison at the end also depends on this, since it needs names that
// have already passed.
void validateEnvironment(const std::vector<RuntimeCLIEnvironmentIntentV1>& environment,
                         const std::string& listField) {
  for (const auto& entry : environment) entry.validate();
  require(environment.size() <= maximumEnvironmentEntries, listField);
  const auto buildEntries =
      std::count_if(environment.begin(), environment.end(),
                    [](const auto& entry) { return entry.scope == RuntimeSecretScopeV1::build; });
  // count_if returns a signed count; the cast, harmless as a count is never negative, avoids a
  // mixed-sign comparison.
  require(static_cast<std::size_t>(buildEntries) <= maximumBuildEnvironmentEntries, listField);
  // Strictly ascending keys: sorted and free of repeats. Names are ASCII by now, so the byte
  // order of the keys puts every build entry first.
  for (std::size_t index = 1; index < environment.size(); ++index) {
    // Two entries with the same scope and name have equal keys and fail the strict comparison.
    // Lists of zero or one entry never get here.
    require(environment[index - 1].entryKey() < environment[index].entryKey(), listField);
  }
}

}  // namespace RuntimeCLIIntentRules

void RuntimeCLIProjectDeploymentIntentV1::validate() const {
  require(RuntimeCLIIntentRules::isProjectKey(projectKey), "cli_resume.project_key");
  require(isSha256DigestString(sourceSHA256), "cli_resume.source_sha256");
  // The pairs hold references to this object's members, so no strings are copied, and the array
  // must not outlive the call.
  const std::pair<const std::string&, const char*> identifiers[] = {
      {workspaceId, "cli_resume.workspace_id"},
      {placementDeviceId, "cli_resume.placement_device_id"},
      {localRecordId, "cli_resume.local_record_id"},
      {controlPlaneAppId, "cli_resume.control_plane_app_id"},
      {runtimeApplicationId, "cli_resume.runtime_application_id"},
      {policyRevision, "cli_resume.policy_revision"},
  };
  for (const auto& [value, field] : identifiers) RuntimePlanV1Validator::identifier(value, field);
  require(isNameText(displayName, minimumDisplayNameBytes, maximumDisplayNameBytes),
          "cli_resume.display_name");
  service.validate();
  data.validate();
  // A data plan that is valid in itself is still refused unless its kind is none.
  require(data.kind == RuntimeDataKindV1::none, "cli_resume.data");
  egress.validate();
  if (releaseTask) {
    RuntimeTaskValidationV1::validate(releaseTask->arguments, releaseTask->timeoutSeconds,
                                      "release_task");
  }
  if (database) database->validate();
  RuntimeCLIIntentRules::validateEnvironment(environment, "cli_resume.environment");
  // Compares names alone, ignoring scope: an entry in any scope that uses the database's variable
  // name is a conflict, even though its key would be unique in the list.
  if (database) {
    const bool conflict =
        std::any_of(environment.begin(), environment.end(),
                    [&](const auto& entry) { return entry.name == database->environment.name; });
    require(!conflict, "cli_resume.database.environment_conflict");
  }
}

void to_json(Json& out, const RuntimeCLIProjectDeploymentIntentV1& value) {
  putField(out, "project_key", value.projectKey);
  putField(out, "source_sha256", value.sourceSHA256);
  putField(out, "workspace_id", value.workspaceId);
  putField(out, "placement_device_id", value.placementDeviceId);
  putField(out, "local_record_id", value.localRecordId);
  putField(out, "control_plane_app_id", value.controlPlaneAppId);
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putField(out, "display_name", value.displayName);
  putField(out, "service", value.service);
  putField(out, "data", value.data);
  putField(out, "egress", value.egress);
  putOptional(out, "release_task", value.releaseTask);
  putField(out, "environment", value.environment);
  putOptional(out, "database", value.database);
  putField(out, "policy_revision", value.policyRevision);
}

// Only the release task and the database may be absent. Rules that span fields, such as key order
// and the name conflict, are not checked here, so a decoded intent still needs validate().
void from_json(const Json& in, RuntimeCLIProjectDeploymentIntentV1& value) {
  value.projectKey = requireField<std::string>(in, "project_key");
  value.sourceSHA256 = requireField<std::string>(in, "source_sha256");
  value.workspaceId = requireField<std::string>(in, "workspace_id");
  value.placementDeviceId = requireField<std::string>(in, "placement_device_id");
  value.localRecordId = requireField<std::string>(in, "local_record_id");
  value.controlPlaneAppId = requireField<std::string>(in, "control_plane_app_id");
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  value.displayName = requireField<std::string>(in, "display_name");
  value.service = requireField<RuntimeApplicationServiceV1>(in, "service");
  value.data = requireField<RuntimeDataPlanV1>(in, "data");
  value.egress = requireField<RuntimeEgressPlanV1>(in, "egress");
  value.releaseTask = optionalField<RuntimeReleaseTaskV1>(in, "release_task");
  value.environment = requireField<std::vector<RuntimeCLIEnvironmentIntentV1>>(in, "environment");
  value.database = optionalField<RuntimeCLIManagedDatabaseIntentV1>(in, "database");
  value.policyRevision = requireField<std::string>(in, "policy_revision");
}

}  // namespace corvel
