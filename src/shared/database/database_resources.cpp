/*
 * Checks the records of the database calls and converts them to JSON and back. Each to_json and
 * from_json pair uses the same key names, so a key changed in one must change in the other.
 * Reading applies none of the validate() rules: a caller fills a record and then calls validate(),
 * which returns quietly or throws RuntimePlanValidationError with the field name of the first rule
 * that fails. Nested records convert through their own pairs, and validation passes down to the
 * endpoint, the credential transfer and the secret pipe result. No state is kept between calls.
 */
#include "shared/database/database_resources.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <vector>

#include "shared/foundation/encoding.h"
#include "shared/foundation/unicode.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

// The two host name limits are those of DNS. All three limits count bytes; in a database name,
// which may hold UTF-8, 21 characters of three bytes fit (63) and 22 do not (66).
constexpr std::size_t kMaximumHostnameBytes = 253;
constexpr std::size_t kMaximumHostnameLabelBytes = 63;
constexpr std::size_t kMaximumServerDatabaseNameBytes = 63;
// Versions are compared as whole strings, so a minor version such as "17.2" is refused.
constexpr std::string_view kSQLiteEngineVersion = "3";
constexpr std::string_view kPostgresEngineVersion = "17";

// The field text is how a caller tells which rule failed, so changing one changes what callers
// see.
void require(bool condition, const char* field) {
  if (!condition) throw RuntimePlanValidationError(field);
}

// The empty test comes first because front() and back() are undefined on an empty view. Only
// lowercase ASCII letters, digits and inner hyphens pass, so an internationalized name has to
// arrive in its "xn--" form.
bool isHostnameLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaximumHostnameLabelBytes) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// True for an empty label as well; the caller runs isHostnameLabel over the labels first, which
// refuses empty ones.
bool isAllDigits(std::string_view label) {
  return std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name of a database on an external server: it lands in connection strings, so no control
// character or white space anywhere.
bool isServerDatabaseName(std::string_view name) {
  if (name.empty() || name.size() > kMaximumServerDatabaseNameBytes) return false;
  // Malformed UTF-8 is refused here. Decoding also lets the character tests below see whole code
  // points instead of single bytes.
  const auto scalars = decodeUtf8(name);
  if (!scalars) return false;
  return std::none_of(scalars->begin(), scalars->end(),
                      [](char32_t c) { return isControlOrFormat(c) || isWhiteSpace(c); });
}

// A missing budget counts as out of range, which makes the budget mandatory for managed databases.
// 1048576 passes and 1048575 does not.
bool inStorageBudget(const std::optional<std::uint64_t>& budget) {
  return budget && *budget >= RuntimeDatabaseResourceSpecV2::minimumStorageBudgetBytes &&
         *budget <= RuntimeDatabaseResourceSpecV2::maximumStorageBudgetBytes;
}

}  // namespace

// External PostgreSQL endpoint.

bool RuntimeExternalPostgresEndpointV2::isPublicHostnameSyntax(std::string_view hostname) {
  // This machine and the container host under the names Docker and cloud hosts give them; the
  // ".internal" suffix rule below refuses the last three anyway.
  static constexpr std::string_view kLocalNames[] = {
      "localhost", "localhost.localdomain", "host.docker.internal", "gateway.docker.internal",
      "metadata.google.internal"};
  // Upper case is refused, not folded: "DB.example.com" fails. The name comparisons further down
  // are case-sensitive and rely on this.
  if (hostname != lowercased(hostname)) return false;
  // A name without a dot, the empty name included, ends here. A trailing dot is valid in DNS but
  // would leave an empty last label and hide the suffixes tested at the end.
  if (hostname.find('.') == std::string_view::npos || hostname.ends_with('.')) return false;
  // Keeps out pasted URLs, user parts and IPv6 literals. "db.example.com:5432" fails too, since
  // the port has its own field.
  if (hostname.find_first_of(":/@%") != std::string_view::npos) return false;
  if (hostname.empty() || hostname.size() > kMaximumHostnameBytes) return false;
  // The labels are views into hostname, so they copy nothing and must not outlive it.
  std::vector<std::string_view> labels;
  // Splits at the dots. For "a.b.c" start goes 0, 2, 4; at 4 no dot is found, so substr takes the
  // rest, "c", and the loop ends. Doubled dots are not skipped: "a..b" gives "a", "" and "b", and
  // the empty label then fails isHostnameLabel.
  for (std::size_t start = 0;;) {
    const std::size_t dot = hostname.find('.', start);
    labels.push_back(hostname.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() < 2) return false;
  if (!std::all_of(labels.begin(), labels.end(), isHostnameLabel)) return false;
  if (labels.size() == 4 && std::all_of(labels.begin(), labels.end(), isAllDigits)) return false;
  // Matches whole names only. "localhost" has already failed for want of a dot, so
  // "localhost.localdomain" is the entry that depends on this test.
  if (std::find(std::begin(kLocalNames), std::end(kLocalNames), hostname) !=
      std::end(kLocalNames)) {
    return false;
  }
  // The leading dot limits the match to a whole last label: "db.local" is refused, "db.notlocal"
  // is not. Nothing is resolved; the answer depends on the text alone.
  return !hostname.ends_with(".local") && !hostname.ends_with(".internal");
}

// The three rules share one field name, so the error does not tell which failed. tlsMode needs no
// rule, as its enum has a single value.
void RuntimeExternalPostgresEndpointV2::validate() const {
  require(isPublicHostnameSyntax(hostname) && port != 0 && isServerDatabaseName(database),
          "external_postgres_endpoint");
}

void to_json(Json& out, const RuntimeExternalPostgresEndpointV2& value) {
  putField(out, "hostname", value.hostname);
  putField(out, "port", value.port);
  putField(out, "database", value.database);
  putField(out, "tls_mode", value.tlsMode);
}

void from_json(const Json& in, RuntimeExternalPostgresEndpointV2& value) {
  value.hostname = requireField<std::string>(in, "hostname");
  value.port = requireField<std::uint16_t>(in, "port");
  value.database = requireField<std::string>(in, "database");
  value.tlsMode = requireField<RuntimeDatabaseTLSModeV2>(in, "tls_mode");
}

// Resource record.

void RuntimeDatabaseResourceSpecV2::validate() const {
  using namespace RuntimePlanV1Validator;
  // The order of these checks decides which field is reported when several are wrong.
  identifier(databaseId, "database.database_id");
  identifier(workspaceId, "database.workspace_id");
  identifier(placementDeviceId, "database.placement_device_id");
  // 0 is the member's default, so a record that was never given a generation fails here.
  require(generation != 0, "database");
  // The qualified name is needed despite the using directive: inside this method plain displayName
  // finds the string member, not the function.
  RuntimePlanV1Validator::displayName(displayName, "database");

  // From here kind and mode select one of three allowed shapes: managed SQLite, managed PostgreSQL
  // or external PostgreSQL.
  if (kind == RuntimeDatabaseKindV2::sqlite) {
    // Tested before the rest, so an external SQLite record is reported as a mode error and not as
    // "database.sqlite".
    require(mode == RuntimeDatabaseModeV2::managed, "database.mode");
    require(engineVersion == kSQLiteEngineVersion && !externalPostgres &&
                inStorageBudget(storageBudgetBytes),
            "database.sqlite");
  } else if (mode == RuntimeDatabaseModeV2::managed) {
    // Same shape as managed SQLite apart from the version: a budget within bounds and no endpoint.
    require(engineVersion == kPostgresEngineVersion && !externalPostgres &&
                inStorageBudget(storageBudgetBytes),
            "database.postgres");
  } else {
    // The budget test is about presence, not value: even a budget of 0 is refused for an external
    // server.
    require(engineVersion == kPostgresEngineVersion && !storageBudgetBytes && externalPostgres,
            "database.external_postgres");
    // The dereference relies on the require above having thrown when the endpoint is absent.
    externalPostgres->validate();
  }
}

void to_json(Json& out, const RuntimeDatabaseResourceSpecV2& value) {
  putField(out, "database_id", value.databaseId);
  putField(out, "workspace_id", value.workspaceId);
  putField(out, "placement_device_id", value.placementDeviceId);
  putField(out, "display_name", value.displayName);
  putField(out, "kind", value.kind);
  putField(out, "mode", value.mode);
  putField(out, "engine_version", value.engineVersion);
  // In a valid record exactly one of these two is set: the budget for a managed database, the
  // endpoint for an external one.
  putOptional(out, "storage_budget_bytes", value.storageBudgetBytes);
  putOptional(out, "external_postgres", value.externalPostgres);
  putField(out, "generation", value.generation);
}

// Fields are read one by one and never compared, so a combination such as SQLite with an endpoint
// is left for validate() to catch.
void from_json(const Json& in, RuntimeDatabaseResourceSpecV2& value) {
  value.databaseId = requireField<std::string>(in, "database_id");
  value.workspaceId = requireField<std::string>(in, "workspace_id");
  value.placementDeviceId = requireField<std::string>(in, "placement_device_id");
  value.displayName = requireField<std::string>(in, "display_name");
  value.kind = requireField<RuntimeDatabaseKindV2>(in, "kind");
  value.mode = requireField<RuntimeDatabaseModeV2>(in, "mode");
  value.engineVersion = requireField<std::string>(in, "engine_version");
  value.storageBudgetBytes = optionalField<std::uint64_t>(in, "storage_budget_bytes");
  value.externalPostgres =
      optionalField<RuntimeExternalPostgresEndpointV2>(in, "external_postgres");
  value.generation = requireField<std::uint64_t>(in, "generation");
}

// Status and list.

void to_json(Json& out, const RuntimeDatabaseStatusV2& value) {
  putField(out, "database", value.database);
  putField(out, "desired_state", value.desiredState);
  putField(out, "observed_state", value.observedState);
  putOptional(out, "observed_storage_bytes", value.observedStorageBytes);
  putField(out, "attachment_count", value.attachmentCount);
  putOptional(out, "latest_verified_backup_id", value.latestVerifiedBackupId);
  putField(out, "warning_codes", value.warningCodes);
  putField(out, "updated_at", value.updatedAt);
}

void from_json(const Json& in, RuntimeDatabaseStatusV2& value) {
  // The nested record is read but not validated; a caller that needs the guarantee calls
  // database.validate() itself.
  value.database = requireField<RuntimeDatabaseResourceSpecV2>(in, "database");
  value.desiredState = requireField<RuntimeDatabaseDesiredStateV2>(in, "desired_state");
  value.observedState = requireField<RuntimeDatabaseObservedStateV2>(in, "observed_state");
  // Being optional, a missing size stays distinct from a size of 0.
  value.observedStorageBytes = optionalField<std::uint64_t>(in, "observed_storage_bytes");
  value.attachmentCount = requireField<std::uint16_t>(in, "attachment_count");
  value.latestVerifiedBackupId = optionalField<std::string>(in, "latest_verified_backup_id");
  // Read as a required field, unlike the optional ones, so a status without warnings still carries
  // an empty list.
  value.warningCodes = requireField<std::vector<std::string>>(in, "warning_codes");
  value.updatedAt = requireField<Timestamp>(in, "updated_at");
}

void RuntimeDatabaseListRequestV2::validate() const {
  RuntimePlanV1Validator::identifier(workspaceId, "database_list.workspace_id");
}

void to_json(Json& out, const RuntimeDatabaseListRequestV2& value) {
  putField(out, "workspace_id", value.workspaceId);
}

void from_json(const Json& in, RuntimeDatabaseListRequestV2& value) {
  value.workspaceId = requireField<std::string>(in, "workspace_id");
}

// Writes the list as it stands. Leaving out deleted databases and sorting by name must be done
// before this call.
void to_json(Json& out, const RuntimeDatabaseListV2& value) {
  putField(out, "databases", value.databases);
}

void from_json(const Json& in, RuntimeDatabaseListV2& value) {
  value.databases = requireField<std::vector<RuntimeDatabaseStatusV2>>(in, "databases");
}

// Checks the form of the identifier only, not whether such a database exists.
void RuntimeDatabaseStatusRequestV2::validate() const {
  RuntimePlanV1Validator::identifier(databaseId, "database_status.database_id");
}

void to_json(Json& out, const RuntimeDatabaseStatusRequestV2& value) {
  putField(out, "database_id", value.databaseId);
}

void from_json(const Json& in, RuntimeDatabaseStatusRequestV2& value) {
  value.databaseId = requireField<std::string>(in, "database_id");
}

// Credential staging.

void RuntimeDatabaseCredentialStageRequestV2::validate() const {
  RuntimePlanV1Validator::identifier(databaseId, "database_credential_stage.database_id");
  RuntimePlanV1Validator::identifier(attachmentId, "database_credential_stage.attachment_id");
  // Runs before the kind test, so a malformed transfer is reported under its own field name.
  transfer.validate();
  // A transfer can be well formed and still be of a kind this call does not take. Generation 0,
  // the default, is refused by the same rule and under the same name.
  require(credentialGeneration != 0 &&
              transfer.kind == RuntimeDatabaseCredentialTransferKindV2::externalPostgres,
          "database_credential_stage");
}

void to_json(Json& out, const RuntimeDatabaseCredentialStageRequestV2& value) {
  putField(out, "database_id", value.databaseId);
  putField(out, "attachment_id", value.attachmentId);
  putField(out, "credential_generation", value.credentialGeneration);
  putField(out, "transfer", value.transfer);
}

void from_json(const Json& in, RuntimeDatabaseCredentialStageRequestV2& value) {
  value.databaseId = requireField<std::string>(in, "database_id");
  value.attachmentId = requireField<std::string>(in, "attachment_id");
  value.credentialGeneration = requireField<std::uint64_t>(in, "credential_generation");
  value.transfer = requireField<RuntimeDatabaseCredentialTransferMetadataV2>(in, "transfer");
}

void to_json(Json& out, const RuntimeDatabaseCredentialStageResultV2& value) {
  putField(out, "attachment_id", value.attachmentId);
  putField(out, "credential_generation", value.credentialGeneration);
  putField(out, "stored", value.stored);
}

void from_json(const Json& in, RuntimeDatabaseCredentialStageResultV2& value) {
  value.attachmentId = requireField<std::string>(in, "attachment_id");
  value.credentialGeneration = requireField<std::uint64_t>(in, "credential_generation");
  value.stored = requireField<bool>(in, "stored");
}

// Reconcile.

void RuntimeDatabaseReconcileRequestV2::validate() const {
  // The default limit is 0, so a request has to set it explicitly; 25 passes and 26 fails.
  require(limit >= 1 && limit <= maximumLimit, "database_reconcile.limit");
}

void to_json(Json& out, const RuntimeDatabaseReconcileRequestV2& value) {
  putField(out, "limit", value.limit);
}

void from_json(const Json& in, RuntimeDatabaseReconcileRequestV2& value) {
  value.limit = requireField<std::uint8_t>(in, "limit");
}

// The counts are written without checking that they add up, for example claimed 5 with 3
// succeeded, 1 failed and 1 blocked; the code that fills them has to keep that sum.
void to_json(Json& out, const RuntimeDatabaseReconcileResultV2& value) {
  putField(out, "claimed", value.claimed);
  putField(out, "succeeded", value.succeeded);
  putField(out, "failed", value.failed);
  putField(out, "blocked", value.blocked);
}

void from_json(const Json& in, RuntimeDatabaseReconcileResultV2& value) {
  value.claimed = requireField<std::uint16_t>(in, "claimed");
  value.succeeded = requireField<std::uint16_t>(in, "succeeded");
  value.failed = requireField<std::uint16_t>(in, "failed");
  value.blocked = requireField<std::uint16_t>(in, "blocked");
}

// Reveals.

void RuntimeDatabaseBindingRevealRequestV2::validate() const {
  RuntimePlanV1Validator::identifier(databaseId, "database_binding_reveal.database_id");
  RuntimePlanV1Validator::identifier(attachmentId, "database_binding_reveal.attachment_id");
  // Unlike in the staging request, generation 0 has a field name of its own here.
  require(credentialGeneration != 0, "database_binding_reveal.credential_generation");
}

void to_json(Json& out, const RuntimeDatabaseBindingRevealRequestV2& value) {
  putField(out, "database_id", value.databaseId);
  putField(out, "attachment_id", value.attachmentId);
  putField(out, "credential_generation", value.credentialGeneration);
  putField(out, "output", value.output);
}

void from_json(const Json& in, RuntimeDatabaseBindingRevealRequestV2& value) {
  value.databaseId = requireField<std::string>(in, "database_id");
  value.attachmentId = requireField<std::string>(in, "attachment_id");
  value.credentialGeneration = requireField<std::uint64_t>(in, "credential_generation");
  value.output = requireField<RuntimeDatabaseBindingOutputV2>(in, "output");
}

void RuntimeDatabaseSecretPipeResultV2::validate() const {
  // A default result, with 0 bytes and no digest, fails. The digest is checked as a string only;
  // nothing here compares it with the bytes in the pipe.
  require(payloadBytes >= 1 && payloadBytes <= maximumPayloadBytes &&
              isSha256DigestString(payloadSHA256),
          "database_secret_pipe");
}

void to_json(Json& out, const RuntimeDatabaseSecretPipeResultV2& value) {
  putField(out, "payload_bytes", value.payloadBytes);
  putField(out, "payload_sha256", value.payloadSHA256);
}

void from_json(const Json& in, RuntimeDatabaseSecretPipeResultV2& value) {
  value.payloadBytes = requireField<std::uint64_t>(in, "payload_bytes");
  value.payloadSHA256 = requireField<std::string>(in, "payload_sha256");
}

void RuntimeDatabaseTemporaryConnectionRevealRequestV2::validate() const {
  RuntimePlanV1Validator::identifier(databaseId, "temporary_database_connection.database_id");
  RuntimePlanV1Validator::identifier(localConnectionId,
                                     "temporary_database_connection.local_connection_id");
}

void to_json(Json& out, const RuntimeDatabaseTemporaryConnectionRevealRequestV2& value) {
  putField(out, "database_id", value.databaseId);
  putField(out, "local_connection_id", value.localConnectionId);
}

void from_json(const Json& in, RuntimeDatabaseTemporaryConnectionRevealRequestV2& value) {
  value.databaseId = requireField<std::string>(in, "database_id");
  value.localConnectionId = requireField<std::string>(in, "local_connection_id");
}

// The caller supplies the time, so both expiry tests use the same moment. A result that passes now
// fails once its expiry is reached.
void RuntimeDatabaseTemporaryConnectionRevealResultV2::validate(Timestamp now) const {
  RuntimePlanV1Validator::identifier(localConnectionId,
                                     "temporary_database_connection.local_connection_id");
  secret.validate();
  // The host must be exactly the loopback text, so "localhost" fails. With now at 12:00:00, an
  // expiry of 12:30:00 passes (1800 seconds), while 12:30:01 and 12:00:00 itself both fail.
  require(host == loopbackHost && port != 0 && expiresAt > now &&
              expiresAt - now <= std::chrono::seconds(maximumLifetimeSeconds),
          "temporary_database_connection");
}

void to_json(Json& out, const RuntimeDatabaseTemporaryConnectionRevealResultV2& value) {
  putField(out, "local_connection_id", value.localConnectionId);
  putField(out, "host", value.host);
  putField(out, "port", value.port);
  putField(out, "expires_at", value.expiresAt);
  putField(out, "secret", value.secret);
}

// Accepts whatever host and expiry the message holds; the loopback and lifetime limits apply only
// once validate() is called with the current time.
void from_json(const Json& in, RuntimeDatabaseTemporaryConnectionRevealResultV2& value) {
  value.localConnectionId = requireField<std::string>(in, "local_connection_id");
  value.host = requireField<std::string>(in, "host");
  value.port = requireField<std::uint16_t>(in, "port");
  value.expiresAt = requireField<Timestamp>(in, "expires_at");
  value.secret = requireField<RuntimeDatabaseSecretPipeResultV2>(in, "secret");
}

}  // namespace corvel
