/*
 * Validates the link between a database and an application, including the environment variables
 * through which the application receives connection details. Validation goes from identifiers and
 * counters to rules that depend on kind and mode, and then to the environment list. The order
 * decides which field name an error carries when several things are wrong. Decoding runs none of
 * these rules, so a decoded attachment has to be validated before use.
 */
#include "shared/database/database_attachment.h"

#include <algorithm>
#include <set>
#include <span>
#include <vector>

#include "shared/database/database_resources.h"
#include "shared/database/database_validator.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/unicode.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using Output = RuntimeDatabaseBindingOutputV2;

constexpr std::size_t kMaximumSQLitePathBytes = 240;
constexpr std::string_view kSQLitePathSuffix = ".sqlite";
constexpr std::size_t kMaximumHostnameBytes = 253;
constexpr std::size_t kHostnameTokenLength = 24;

// The condition is evaluated in full before the call, so guards against empty optionals must stand
// inside the same && chain as the dereference.
void require(bool condition, const char* field) {
  if (!condition) throw RuntimePlanValidationError(field);
}

bool isSQLiteMountPath(std::string_view path) {
  if (!path.starts_with(RuntimeDatabaseAttachmentV2::sqliteMountDirectory)) return false;
  if (!path.ends_with(kSQLitePathSuffix)) return false;
  if (path.size() > kMaximumSQLitePathBytes) return false;
  // Refuses two dots anywhere, so a file name like "a..b.sqlite" fails as well as a parent
  // segment.
  if (path.find("..") != std::string_view::npos) return false;
  if (path.find("//") != std::string_view::npos) return false;
  // Decoded to code points so that control, format and white-space characters outside ASCII are
  // found too; text that is not valid UTF-8 is refused.
  auto scalars = decodeUtf8(path);
  if (!scalars) return false;
  return std::none_of(scalars->begin(), scalars->end(),
                      [](char32_t c) { return isControlOrFormat(c) || isWhiteSpace(c); });
}

// Derived from the attachment identifier alone, so a host name cannot move between attachments.
std::string privateDatabaseHostname(std::string_view attachmentId) {
  // The digest is written as 64 hexadecimal digits, and the first 24 of them, 96 bits, go between
  // "db-" and the private suffix. Changing this length or the hash would make hostnames already
  // stored fail validation.
  return "db-" + hexLower(sha256(attachmentId)).substr(0, kHostnameTokenLength) +
         std::string(RuntimeDatabaseAttachmentV2::privateDNSSuffix);
}

bool isPrivateDatabaseHostname(std::string_view hostname, std::string_view attachmentId) {
  if (hostname != lowercased(hostname)) return false;
  if (!hostname.ends_with(RuntimeDatabaseAttachmentV2::privateDNSSuffix)) return false;
  if (hostname.size() > kMaximumHostnameBytes) return false;
  if (hostname.find("..") != std::string_view::npos) return false;
  // The name is computed again and compared, so a well-formed hostname that belongs to another
  // attachment is refused.
  return hostname == privateDatabaseHostname(attachmentId);
}

bool bindsOnly(const std::vector<RuntimeDatabaseEnvironmentBindingV2>& environment,
               std::span<const Output> allowed) {
  // An empty list passes, so an attachment may bind no variables at all.
  return std::all_of(environment.begin(), environment.end(), [&](const auto& binding) {
    return std::find(allowed.begin(), allowed.end(), binding.output) != allowed.end();
  });
}

constexpr Output kSQLiteOutputs[] = {Output::filePath, Output::uri};
constexpr Output kManagedPostgresOutputs[] = {Output::connectionURL, Output::host,
                                              Output::port,          Output::database,
                                              Output::username,      Output::password};
// The TLS mode can be bound for an external server only; the managed list does not contain it.
constexpr Output kExternalPostgresOutputs[] = {
    Output::connectionURL, Output::host,     Output::port,   Output::database,
    Output::username,      Output::password, Output::tlsMode};

}  // namespace

void RuntimeDatabaseEnvironmentBindingV2::validate() const {
  const std::string field = "database_attachments.environment.name";
  RuntimeDatabaseV2Validator::environmentName(name, field);
  // The general form of the name is checked first. A reserved name gives the same field, so the
  // error does not show which rule failed.
  if (RuntimeDatabaseV2Validator::isPlatformReservedEnvironmentName(name)) {
    throw RuntimePlanValidationError(field);
  }
}

std::string RuntimeDatabaseEnvironmentBindingV2::orderingKey() const {
  return name + ":" + std::string(rawValue(output));
}

void RuntimeDatabaseAttachmentV2::validate() const {
  RuntimePlanV1Validator::identifier(databaseId, "database_attachments.database_id");
  RuntimePlanV1Validator::identifier(attachmentId, "database_attachments.attachment_id");
  RuntimePlanV1Validator::identifier(runtimeApplicationId,
                                     "database_attachments.runtime_application_id");
  RuntimePlanV1Validator::identifier(placementDeviceId, "database_attachments.placement_device_id");
  // One field name covers both counters; a zero in either is refused.
  require(revision >= 1 && credentialGeneration >= 1, "database_attachments.revision");

  if (kind == RuntimeDatabaseKindV2::sqlite) {
    require(mode == RuntimeDatabaseModeV2::managed, "database_attachments.mode");
    // The path is dereferenced only after its presence is known, because && stops at the first
    // false operand. The two hostnames must be absent, since a SQLite database is reached through
    // a file.
    require(access == RuntimeDatabaseAccessV2::owner && !privateHostname && !externalHostname &&
                sqlitePath && isSQLiteMountPath(*sqlitePath) &&
                bindsOnly(environment, kSQLiteOutputs),
            "database_attachments.sqlite");
  } else if (mode == RuntimeDatabaseModeV2::managed) {
    require(!sqlitePath && !externalHostname && privateHostname &&
                isPrivateDatabaseHostname(*privateHostname, attachmentId) &&
                bindsOnly(environment, kManagedPostgresOutputs),
            "database_attachments.postgres");
  } else {
    // Taken by each kind other than SQLite whose mode is not managed. The hostname is checked for
    // its syntax alone and is not tied to the attachment identifier, unlike the managed case.
    require(!sqlitePath && !privateHostname && externalHostname &&
                RuntimeExternalPostgresEndpointV2::isPublicHostnameSyntax(*externalHostname) &&
                bindsOnly(environment, kExternalPostgresOutputs),
            "database_attachments.external_postgres");
  }

  require(environment.size() <= maximumEnvironmentBindings, "database_attachments.environment");
  std::vector<std::string> keys;
  // Holds views into the names in environment, which stays unchanged while the set exists.
  std::set<std::string_view> names;
  for (const auto& binding : environment) {
    keys.push_back(binding.orderingKey());
    // The insert reports false for a name already seen, so one variable cannot be bound twice,
    // even to different outputs.
    require(names.insert(binding.name).second, "database_attachments.environment");
  }
  // Order is that of the joined keys, not of the bare names. For variables A and A1 the key
  // starting "A1:" must come first, because '1' (0x31) sorts before ':' (0x3A), although A sorts
  // before A1 as a name. Code that builds the list should sort by orderingKey().
  require(std::is_sorted(keys.begin(), keys.end()), "database_attachments.environment");
  // Names are checked last, so a duplicate or a wrong order is reported before a malformed name.
  for (const auto& binding : environment) binding.validate();
}

std::string RuntimeDatabaseAttachmentV2::orderingKey() const {
  // The colon takes part in comparisons here as well, so sorting by this key can differ from
  // sorting by the two identifiers in turn.
  return databaseId + ":" + attachmentId;
}

void to_json(Json& out, const RuntimeDatabaseEnvironmentBindingV2& value) {
  putField(out, "name", value.name);
  putField(out, "output", value.output);
}

void from_json(const Json& in, RuntimeDatabaseEnvironmentBindingV2& value) {
  value.name = requireField<std::string>(in, "name");
  value.output = requireField<RuntimeDatabaseBindingOutputV2>(in, "output");
}

void to_json(Json& out, const RuntimeDatabaseAttachmentV2& value) {
  putField(out, "database_id", value.databaseId);
  putField(out, "attachment_id", value.attachmentId);
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putField(out, "placement_device_id", value.placementDeviceId);
  putField(out, "revision", value.revision);
  putField(out, "credential_generation", value.credentialGeneration);
  putField(out, "kind", value.kind);
  putField(out, "mode", value.mode);
  putField(out, "access", value.access);
  // Which of these three may be present depends on kind and mode; validate() allows exactly one of
  // them.
  putOptional(out, "private_hostname", value.privateHostname);
  putOptional(out, "external_hostname", value.externalHostname);
  putOptional(out, "sqlite_path", value.sqlitePath);
  putField(out, "environment", value.environment);
}

void from_json(const Json& in, RuntimeDatabaseAttachmentV2& value) {
  value.databaseId = requireField<std::string>(in, "database_id");
  value.attachmentId = requireField<std::string>(in, "attachment_id");
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  value.placementDeviceId = requireField<std::string>(in, "placement_device_id");
  // Zero decodes without complaint here and is refused later by validate().
  value.revision = requireField<std::uint64_t>(in, "revision");
  value.credentialGeneration = requireField<std::uint64_t>(in, "credential_generation");
  value.kind = requireField<RuntimeDatabaseKindV2>(in, "kind");
  value.mode = requireField<RuntimeDatabaseModeV2>(in, "mode");
  value.access = requireField<RuntimeDatabaseAccessV2>(in, "access");
  value.privateHostname = optionalField<std::string>(in, "private_hostname");
  value.externalHostname = optionalField<std::string>(in, "external_hostname");
  value.sqlitePath = optionalField<std::string>(in, "sqlite_path");
  value.environment =
      requireField<std::vector<RuntimeDatabaseEnvironmentBindingV2>>(in, "environment");
}

}  // namespace corvel
