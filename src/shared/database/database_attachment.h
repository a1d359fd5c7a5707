// The attachment of one database to one application: which database, how the application reaches
// it (a private host name, an external host name or a SQLite path inside its container), with
// which access, and which environment variables receive which connection values. Deployment
// summaries and history entries carry lists of it unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/database/database_kinds.h"
#include "shared/foundation/json.h"

namespace corvel {

enum class RuntimeDatabaseAccessV2 { owner, readWrite, readOnly };

inline constexpr std::pair<RuntimeDatabaseAccessV2, std::string_view>
    kRuntimeDatabaseAccessV2Names[] = {
        {RuntimeDatabaseAccessV2::owner, "owner"},
        {RuntimeDatabaseAccessV2::readWrite, "read_write"},
        {RuntimeDatabaseAccessV2::readOnly, "read_only"},
};
constexpr const auto& enumNames(EnumTag<RuntimeDatabaseAccessV2>) {
  return kRuntimeDatabaseAccessV2Names;
}

/// Which connection value of an attachment an environment variable receives.
enum class RuntimeDatabaseBindingOutputV2 {
  connectionURL,
  host,
  port,
  database,
  username,
  password,
  tlsMode,
  filePath,
  uri,
};

inline constexpr std::pair<RuntimeDatabaseBindingOutputV2, std::string_view>
    kRuntimeDatabaseBindingOutputV2Names[] = {
        {RuntimeDatabaseBindingOutputV2::connectionURL, "connection_url"},
        {RuntimeDatabaseBindingOutputV2::host, "host"},
        {RuntimeDatabaseBindingOutputV2::port, "port"},
        {RuntimeDatabaseBindingOutputV2::database, "database"},
        {RuntimeDatabaseBindingOutputV2::username, "username"},
        {RuntimeDatabaseBindingOutputV2::password, "password"},
        {RuntimeDatabaseBindingOutputV2::tlsMode, "tls_mode"},
        {RuntimeDatabaseBindingOutputV2::filePath, "file_path"},
        {RuntimeDatabaseBindingOutputV2::uri, "uri"},
};
constexpr const auto& enumNames(EnumTag<RuntimeDatabaseBindingOutputV2>) {
  return kRuntimeDatabaseBindingOutputV2Names;
}

/// One environment variable of the application and the value it receives. Only the name and
/// the kind of value travel here, never the value itself.
struct RuntimeDatabaseEnvironmentBindingV2 {
  std::string name;
  RuntimeDatabaseBindingOutputV2 output = RuntimeDatabaseBindingOutputV2::connectionURL;

  /// Throws RuntimePlanValidationError("database_attachments.environment.name") unless the name
  /// is an environment name the platform does not reserve.
  void validate() const;
  /// "name:output", the key that orders an attachment's bindings.
  std::string orderingKey() const;

  bool operator==(const RuntimeDatabaseEnvironmentBindingV2&) const = default;
};

void to_json(Json& out, const RuntimeDatabaseEnvironmentBindingV2& value);
void from_json(const Json& in, RuntimeDatabaseEnvironmentBindingV2& value);

/// Decoding checks the shape only. In a valid attachment exactly one of the three optional
/// fields is present, as kind and mode decide: managed PostgreSQL has `privateHostname`,
/// external PostgreSQL `externalHostname`, SQLite (always managed) `sqlitePath`.
struct RuntimeDatabaseAttachmentV2 {
  std::string databaseId;
  std::string attachmentId;
  std::string runtimeApplicationId;
  std::string placementDeviceId;
  std::uint64_t revision = 0;              // of the attachment, 1 or more
  std::uint64_t credentialGeneration = 0;  // of its credentials, 1 or more
  RuntimeDatabaseKindV2 kind = RuntimeDatabaseKindV2::sqlite;
  RuntimeDatabaseModeV2 mode = RuntimeDatabaseModeV2::managed;
  RuntimeDatabaseAccessV2 access = RuntimeDatabaseAccessV2::owner;
  std::optional<std::string> privateHostname = std::nullopt;
  std::optional<std::string> externalHostname = std::nullopt;
  std::optional<std::string> sqlitePath = std::nullopt;
  std::vector<RuntimeDatabaseEnvironmentBindingV2> environment;  // ordered by "name:output"

  static constexpr std::size_t maximumEnvironmentBindings = 64;
  /// The suffix of every private host name of a managed PostgreSQL database; the agent serves
  /// the same zone to application containers.
  static constexpr std::string_view privateDNSSuffix = ".db.tavrin.internal";
  static constexpr std::string_view sqliteMountDirectory = "/data/tavrin-databases/";

  /// Throws RuntimePlanValidationError for the first failed rule, each under
  /// "database_attachments.<rule>": the four identifiers, "revision" (revision or credential
  /// generation 0), then by kind and mode "mode" (external SQLite), "sqlite", "postgres" or
  /// "external_postgres" (access, the one locator of the kind, the outputs it may bind), then
  /// "environment" (count, order, repeated names) and "environment.name" (each binding).
  void validate() const;
  /// "databaseId:attachmentId", the key that orders a plan's attachments.
  std::string orderingKey() const;

  bool operator==(const RuntimeDatabaseAttachmentV2&) const = default;
};

void to_json(Json& out, const RuntimeDatabaseAttachmentV2& value);
void from_json(const Json& in, RuntimeDatabaseAttachmentV2& value);

}  // namespace corvel
