// The journal's tables and indexes, spelled once. Each statement is a separate string so a step
// can reuse the statements of one table (the 18-to-19 step repeats the prepared-artifact table,
// the 19-to-20 step the plan-activation table) without a second spelling to drift.
#include "agent/journal/journal_schema.h"

#include <algorithm>
#include <cassert>
#include <string_view>

namespace tavrin {
namespace {

// --- applications, releases and operations ---

constexpr std::string_view kApplications = R"sql(CREATE TABLE applications (
  runtime_application_id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  local_record_id TEXT NOT NULL,
  control_plane_app_id TEXT,
  display_name TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('managed', 'ambiguous', 'retired')),
  active_release_id TEXT,
  active_generation INTEGER,
  candidate_release_id TEXT,
  candidate_generation INTEGER,
  previous_release_id TEXT,
  previous_generation INTEGER,
  ambiguity_reason TEXT,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL
))sql";
// A local_record_id may appear once within a workspace, and the same id may appear again in
// another workspace. With workspace_id as the leading column, the index also serves lookups by
// workspace alone.
constexpr std::string_view kApplicationsWorkspaceLocalIdx =
    "CREATE UNIQUE INDEX applications_workspace_local_idx ON applications (workspace_id, "
    "local_record_id)";

// Deleting an application takes its releases with it, but only on a connection where SQLite's
// foreign_keys setting is on, as for every ON DELETE rule in this schema. The link back is looser:
// applications names its active, candidate and previous release in plain TEXT columns, so SQLite
// neither checks nor clears those when a release row goes. The plan limit casts to BLOB because
// length() counts characters for text but bytes for a blob; 196608 is 192 * 1024 bytes.
constexpr std::string_view kReleases = R"sql(CREATE TABLE releases (
  release_id TEXT PRIMARY KEY,
  runtime_application_id TEXT NOT NULL
    REFERENCES applications (runtime_application_id) ON DELETE CASCADE,
  generation INTEGER NOT NULL CHECK (generation >= 0),
  role TEXT NOT NULL
    CHECK (role IN ('candidate', 'active', 'previous', 'retired', 'failed', 'ambiguous')),
  plan_schema TEXT,
  plan_hash TEXT NOT NULL,
  request_hash TEXT NOT NULL,
  canonical_plan BLOB,
  source_sha256 TEXT,
  runtime_instance_id TEXT,
  provider_instance_id TEXT,
  datastore_id TEXT,
  route_binding_id TEXT,
  lifecycle TEXT NOT NULL,
  oci_digest TEXT,
  local_url TEXT,
  inspection_status TEXT NOT NULL DEFAULT 'pending',
  inspected_artifact_digest TEXT,
  violation_codes_json BLOB,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  observed_source_sha256 TEXT,
  source_archive_bytes INTEGER,
  artifact_reference TEXT,
  candidate_healthy INTEGER NOT NULL DEFAULT 0 CHECK (candidate_healthy IN (0, 1)),
  gateway_activated INTEGER NOT NULL DEFAULT 0 CHECK (gateway_activated IN (0, 1)),
  control_plane_recorded INTEGER NOT NULL DEFAULT 0 CHECK (control_plane_recorded IN (0, 1)),
  runtime_plan_v2_hash TEXT,
  canonical_runtime_plan_v2 BLOB CHECK (canonical_runtime_plan_v2 IS NULL
    OR length(CAST(canonical_runtime_plan_v2 AS BLOB)) <= 196608)
))sql";
// Finds the releases of one application in a given role without a scan. It is not unique, so
// several rows of one application may share a role such as 'retired' or 'failed'.
constexpr std::string_view kReleasesApplicationRoleIdx =
    "CREATE INDEX releases_application_role_idx ON releases (runtime_application_id, role)";
// Generation 0 is left out of the index, so one application may hold two releases at generation 0
// but only one at generation 3. A query can use this index only if its own conditions imply
// generation > 0.
constexpr std::string_view kReleasesApplicationGenerationIdx =
    "CREATE UNIQUE INDEX releases_application_generation_idx ON releases "
    "(runtime_application_id, generation) WHERE generation > 0";

// UNIQUE (kind, provider_id) lets one provider_id occur under two kinds but refuses a second row
// for the same pair. The row hangs on both the application and the release, so deleting either one
// removes it. Generation must be above 0 here, while releases also accept 0, so a resource cannot
// carry the generation of a release stored at 0.
constexpr std::string_view kResources = R"sql(CREATE TABLE resources (
  resource_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  runtime_application_id TEXT NOT NULL
    REFERENCES applications (runtime_application_id) ON DELETE CASCADE,
  release_id TEXT NOT NULL REFERENCES releases (release_id) ON DELETE CASCADE,
  runtime_instance_id TEXT NOT NULL,
  generation INTEGER NOT NULL CHECK (generation > 0),
  ownership_labels_json BLOB NOT NULL,
  ownership_sha256 TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  UNIQUE (kind, provider_id)
))sql";
// SQLite does not index the child side of a foreign key by itself. Without this index, each
// cascade from a deleted release would scan the whole resources table.
constexpr std::string_view kResourcesReleaseIdx =
    "CREATE INDEX resources_release_idx ON resources (release_id)";

// A datastore goes with its release or its application through the cascades, unless a row in
// backups still points at it. That reference is ON DELETE RESTRICT, which also stops a delete that
// arrives by cascade, so the whole statement fails.
constexpr std::string_view kDatastores = R"sql(CREATE TABLE datastores (
  datastore_id TEXT PRIMARY KEY,
  runtime_application_id TEXT NOT NULL
    REFERENCES applications (runtime_application_id) ON DELETE CASCADE,
  release_id TEXT NOT NULL REFERENCES releases (release_id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('sqlite', 'postgres')),
  requested_storage_bytes INTEGER NOT NULL,
  state TEXT NOT NULL,
  provider_id TEXT,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL
))sql";
// Supports both the lookup of an application's datastores and the cascade from applications, which
// has to find these child rows on each delete.
constexpr std::string_view kDatastoresApplicationIdx =
    "CREATE INDEX datastores_application_idx ON datastores (runtime_application_id)";

// The unique idempotency_key means a repeated insert with the same key fails instead of starting a
// second operation; request_hash is stored beside it and is not unique. RESTRICT makes an
// operation pin its application, and its release when release_id is set, so those parents can be
// deleted only after the operation row is gone. A null release_id passes the foreign key. Evidence
// may be null or at most 65536 bytes, counted in bytes through the cast.
constexpr std::string_view kOperations = R"sql(CREATE TABLE operations (
  operation_id TEXT PRIMARY KEY,
  idempotency_key TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL CHECK (kind IN ('deployment', 'rollback', 'link_publication',
    'unlink_publication', 'create_backup', 'restore_backup')),
  state TEXT NOT NULL CHECK (state IN ('pending', 'running', 'blocked', 'cancel_requested',
    'succeeded', 'failed', 'cancelled', 'interrupted')),
  checkpoint TEXT NOT NULL,
  runtime_application_id TEXT NOT NULL
    REFERENCES applications (runtime_application_id) ON DELETE RESTRICT,
  release_id TEXT REFERENCES releases (release_id) ON DELETE RESTRICT,
  generation INTEGER,
  plan_hash TEXT,
  request_hash TEXT NOT NULL,
  cancellation_requested INTEGER NOT NULL DEFAULT 0 CHECK (cancellation_requested IN (0, 1)),
  docker_side_effects_applied INTEGER NOT NULL DEFAULT 0
    CHECK (docker_side_effects_applied IN (0, 1)),
  error_code TEXT,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  terminal_at REAL,
  target_id TEXT,
  secondary_target_id TEXT,
  execution_evidence BLOB CHECK (execution_evidence IS NULL
    OR length(CAST(execution_evidence AS BLOB)) <= 65536)
))sql";
// With state first and created_at second, the rows of one state come back oldest first straight
// from the index, with no separate sort.
constexpr std::string_view kOperationsReconciliationIdx =
    "CREATE INDEX operations_reconciliation_idx ON operations (state, created_at)";

// The application and release ids carry no foreign key, so a row can be stored before those
// parents exist and outlives their removal. record_blob is required and capped at 196608 bytes,
// the same limit as the runtime plan in releases. The text is used both for an empty journal and
// for the step from 18, so an edit here changes the result of both paths.
constexpr std::string_view kPreparedArtifacts = R"sql(CREATE TABLE prepared_artifacts_v2 (
  prepared_artifact_id TEXT PRIMARY KEY,
  idempotency_key TEXT NOT NULL UNIQUE,
  request_hash TEXT NOT NULL,
  plan_hash TEXT NOT NULL,
  runtime_application_id TEXT NOT NULL,
  release_id TEXT NOT NULL,
  record_blob BLOB NOT NULL CHECK (length(CAST(record_blob AS BLOB)) <= 196608),
  created_at REAL NOT NULL,
  expires_at REAL NOT NULL,
  consumed_at REAL
))sql";
// Leading with expires_at lets a range scan find the rows past a given time, and consumed_at can
// then be tested from the index without reading the table row and its large blob.
constexpr std::string_view kPreparedArtifactsExpiryIdx =
    "CREATE INDEX prepared_artifacts_v2_expiry_idx ON prepared_artifacts_v2 (expires_at, "
    "consumed_at)";

// Only the name and version of a secret are kept, as no column holds its value. Because scope is
// part of the key, a release may list one name once for 'build' and once for 'runtime', each with
// its own version, but not two versions of it in one scope.
constexpr std::string_view kSecretReferences = R"sql(CREATE TABLE secret_references (
  release_id TEXT NOT NULL REFERENCES releases (release_id) ON DELETE CASCADE,
  scope TEXT NOT NULL CHECK (scope IN ('build', 'runtime')),
  name TEXT NOT NULL,
  version TEXT NOT NULL,
  PRIMARY KEY (release_id, scope, name)
))sql";

// AUTOINCREMENT keeps SQLite from handing out the id of a deleted row again, so a reader that
// remembers the last event_id it saw does not mistake a new event for an old one. Both parents may
// be null, which allows an event tied to neither. A detail of more than 16384 bytes is refused,
// not cut, so the writer has to shorten it first.
constexpr std::string_view kEvents = R"sql(CREATE TABLE events (
  event_id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  operation_id TEXT REFERENCES operations (operation_id) ON DELETE CASCADE,
  runtime_application_id TEXT
    REFERENCES applications (runtime_application_id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  detail TEXT NOT NULL CHECK (length(CAST(detail AS BLOB)) <= 16384),
  created_at REAL NOT NULL
))sql";
// The events of one operation are read in event_id order directly from this index, and a reader
// can resume after a known id with a range on the second column.
constexpr std::string_view kEventsOperationIdx =
    "CREATE INDEX events_operation_idx ON events (operation_id, event_id)";

// The wanted and the applied state are separate columns: a new row states what is wanted, while
// applied_state starts as 'unknown' unless the insert sets it. A publication pins its release and
// its operation through RESTRICT. To clear an application by hand, publications therefore go
// before operations, and operations before the application row.
constexpr std::string_view kPublications = R"sql(CREATE TABLE publications (
  route_binding_id TEXT PRIMARY KEY,
  runtime_application_id TEXT NOT NULL
    REFERENCES applications (runtime_application_id) ON DELETE CASCADE,
  release_id TEXT NOT NULL REFERENCES releases (release_id) ON DELETE RESTRICT,
  public_url TEXT NOT NULL,
  desired_state TEXT NOT NULL CHECK (desired_state IN ('linked', 'unlinked')),
  applied_state TEXT NOT NULL DEFAULT 'unknown',
  operation_id TEXT NOT NULL REFERENCES operations (operation_id) ON DELETE RESTRICT,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL
))sql";

// All three references are RESTRICT, so a backup row keeps its datastore, application and creating
// operation alive until it is deleted itself. state has no CHECK here, so SQLite accepts any text
// in it.
constexpr std::string_view kBackups = R"sql(CREATE TABLE backups (
  backup_id TEXT PRIMARY KEY,
  datastore_id TEXT NOT NULL REFERENCES datastores (datastore_id) ON DELETE RESTRICT,
  runtime_application_id TEXT NOT NULL
    REFERENCES applications (runtime_application_id) ON DELETE RESTRICT,
  state TEXT NOT NULL,
  provider_locator TEXT,
  content_sha256 TEXT,
  created_operation_id TEXT NOT NULL REFERENCES operations (operation_id) ON DELETE RESTRICT,
  created_at REAL NOT NULL,
  restored_at REAL
))sql";
// The descending second column matches a newest-first listing of one datastore's backups, so
// reading the latest one takes the first index entry for that datastore.
constexpr std::string_view kBackupsDatastoreCreatedIdx =
    "CREATE INDEX backups_datastore_created_idx ON backups (datastore_id, created_at DESC)";

// --- databases, backups and studio ---

constexpr std::string_view kDatabaseResources = R"sql(CREATE TABLE database_resources_v2 (
  database_id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  placement_device_id TEXT NOT NULL,
  display_name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('sqlite', 'postgres')),
  mode TEXT NOT NULL CHECK (mode IN ('managed', 'external')),
  engine_version TEXT NOT NULL,
  storage_budget_bytes INTEGER,
  external_hostname TEXT,
  external_port INTEGER,
  external_database TEXT,
  external_tls_mode TEXT,
  desired_state TEXT NOT NULL CHECK (desired_state IN ('running', 'stopped', 'deleted')),
  observed_state TEXT NOT NULL CHECK (observed_state IN ('provisioning', 'ready', 'stopped',
    'degraded', 'failed', 'deleting', 'deleted')),
  observed_storage_bytes INTEGER,
  generation INTEGER NOT NULL CHECK (generation > 0),
  warning_codes_json BLOB NOT NULL,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL
))sql";
// Lists the databases of one workspace with the most recently updated first. An update that
// changes updated_at also moves the row's entry in this index.
constexpr std::string_view kDatabaseResourcesWorkspaceIdx =
    "CREATE INDEX database_resources_v2_workspace_idx ON database_resources_v2 (workspace_id, "
    "updated_at DESC)";

// A database and an application can be joined by one attachment at most, so a change to that link
// is an update of the row and not a second insert. The two parents behave differently: a database
// cannot be deleted while an attachment names it, whereas deleting the application removes the
// attachment. revision and credential_generation both start above 0, and the attachment report
// streams use the pair in their key.
constexpr std::string_view kDatabaseAttachments = R"sql(CREATE TABLE database_attachments_v2 (
  attachment_id TEXT PRIMARY KEY,
  database_id TEXT NOT NULL REFERENCES database_resources_v2 (database_id) ON DELETE RESTRICT,
  runtime_application_id TEXT NOT NULL
    REFERENCES applications (runtime_application_id) ON DELETE CASCADE,
  placement_device_id TEXT NOT NULL,
  revision INTEGER NOT NULL CHECK (revision > 0),
  credential_generation INTEGER NOT NULL CHECK (credential_generation > 0),
  access TEXT NOT NULL CHECK (access IN ('owner', 'read_write', 'read_only')),
  private_hostname TEXT,
  external_hostname TEXT,
  sqlite_path TEXT,
  desired_state TEXT NOT NULL,
  observed_state TEXT NOT NULL,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  UNIQUE (database_id, runtime_application_id)
))sql";
// The unique pair on the table leads with database_id, so it cannot serve a search by application
// alone; this index does, and the cascade from applications uses it as well.
constexpr std::string_view kDatabaseAttachmentsApplicationIdx =
    "CREATE INDEX database_attachments_v2_application_idx ON database_attachments_v2 "
    "(runtime_application_id)";

// A name is bound once per attachment, yet one output may be bound under several names, for
// example 'host' under two different names. The bindings go with their attachment. The row says
// which output to supply and has no column for the output's value.
constexpr std::string_view kDatabaseEnvironmentBindings =
    R"sql(CREATE TABLE database_environment_bindings_v2 (
  attachment_id TEXT NOT NULL
    REFERENCES database_attachments_v2 (attachment_id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  output TEXT NOT NULL CHECK (output IN ('connection_url', 'host', 'port', 'database', 'username',
    'password', 'tls_mode', 'file_path', 'uri')),
  PRIMARY KEY (attachment_id, name)
))sql";

// The kind carries no CHECK; readers check it against the database operation kinds.
constexpr std::string_view kDatabaseOperations = R"sql(CREATE TABLE database_operations_v2 (
  operation_id TEXT PRIMARY KEY,
  idempotency_key TEXT NOT NULL UNIQUE,
  request_hash TEXT NOT NULL,
  kind TEXT NOT NULL,
  database_id TEXT NOT NULL REFERENCES database_resources_v2 (database_id) ON DELETE RESTRICT,
  attachment_id TEXT,
  backup_id TEXT,
  target_database_id TEXT,
  expected_generation INTEGER NOT NULL CHECK (expected_generation > 0),
  state TEXT NOT NULL CHECK (state IN ('pending', 'running', 'blocked', 'cancel_requested',
    'succeeded', 'failed', 'cancelled', 'interrupted')),
  checkpoint TEXT NOT NULL,
  error_code TEXT,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  terminal_at REAL,
  local_connection_id TEXT,
  source_database_id TEXT
))sql";
// Finds the operations in one state, oldest first, like the index of the same shape on operations.
constexpr std::string_view kDatabaseOperationsReconcileIdx =
    "CREATE INDEX database_operations_v2_reconcile_idx ON database_operations_v2 (state, "
    "created_at)";
// Answers whether a given source database still has operations in some state. Rows with a null
// source_database_id are indexed too, but an equality test on an id does not match them.
constexpr std::string_view kDatabaseOperationsSourceIdx =
    "CREATE INDEX database_operations_v2_source_idx ON database_operations_v2 "
    "(source_database_id, state, created_at)";

// The database id is the primary key, so a database has at most one schedule and changing it means
// updating that row. hour and weekday may be null and the table does not tie them to cadence, nor
// does it bound minute, so the writer has to supply values that fit. The schedule is deleted along
// with its database.
constexpr std::string_view kDatabaseBackupSchedules =
    R"sql(CREATE TABLE database_backup_schedules_v2 (
  database_id TEXT PRIMARY KEY
    REFERENCES database_resources_v2 (database_id) ON DELETE CASCADE,
  enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)),
  timezone_identifier TEXT NOT NULL,
  cadence TEXT NOT NULL CHECK (cadence IN ('hourly', 'daily', 'weekly')),
  minute INTEGER NOT NULL,
  hour INTEGER,
  weekday INTEGER,
  local_retention_count INTEGER NOT NULL,
  remote_retention_count INTEGER NOT NULL,
  revision INTEGER NOT NULL CHECK (revision > 0),
  last_run_at REAL,
  next_run_at REAL,
  updated_at REAL NOT NULL,
  r2_enabled INTEGER NOT NULL DEFAULT 0 CHECK (r2_enabled IN (0, 1)),
  schedule_id TEXT
))sql";
// A schedule_id that is set must be unique across databases, while any number of schedules may
// leave it null; the WHERE clause keeps those null rows out of the index.
constexpr std::string_view kDatabaseBackupSchedulesScheduleIdIdx =
    "CREATE UNIQUE INDEX database_backup_schedules_v2_schedule_id_idx ON "
    "database_backup_schedules_v2 (schedule_id) WHERE schedule_id IS NOT NULL";

// Local and remote availability are two independent flags, so a backup can be present in both
// places, in one or in neither. The digest, wrapped key, object key and size may be null, which
// lets the row be inserted before they are known. RESTRICT keeps the database row in place for as
// long as a backup of it is recorded.
constexpr std::string_view kDatabaseBackups = R"sql(CREATE TABLE database_backups_v2 (
  backup_id TEXT PRIMARY KEY,
  database_id TEXT NOT NULL REFERENCES database_resources_v2 (database_id) ON DELETE RESTRICT,
  database_generation INTEGER NOT NULL CHECK (database_generation > 0),
  kind TEXT NOT NULL CHECK (kind IN ('sqlite', 'postgres')),
  state TEXT NOT NULL,
  encrypted_bytes INTEGER,
  ciphertext_sha256 TEXT,
  wrapped_data_key TEXT,
  local_available INTEGER NOT NULL CHECK (local_available IN (0, 1)),
  remote_available INTEGER NOT NULL CHECK (remote_available IN (0, 1)),
  opaque_object_key TEXT,
  verified_at REAL,
  created_at REAL NOT NULL
))sql";
// Serves the newest-first list of one database's backups and also the check SQLite makes for
// remaining child rows when a database is deleted.
constexpr std::string_view kDatabaseBackupsDatabaseCreatedIdx =
    "CREATE INDEX database_backups_v2_database_created_idx ON database_backups_v2 (database_id, "
    "created_at DESC)";

// Nothing reads or writes this table; it stays so that files keep one shape.
constexpr std::string_view kDatabaseR2Transfers = R"sql(CREATE TABLE database_r2_transfers_v2 (
  session_id TEXT PRIMARY KEY,
  backup_id TEXT NOT NULL REFERENCES database_backups_v2 (backup_id) ON DELETE CASCADE,
  direction TEXT NOT NULL CHECK (direction IN ('upload', 'download')),
  opaque_object_key TEXT NOT NULL,
  state TEXT NOT NULL,
  expires_at REAL NOT NULL,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL
))sql";

// The CHECK on host ties each connection to the IPv4 loopback address, so a row for another
// interface cannot be stored. opened_operation_id is unique and must refer to an existing database
// operation: the operation is inserted first, and it can open one connection at most.
// closed_operation_id is a plain nullable column that SQLite does not check. port and expires_at
// may stay null, for instance while a connection is still 'opening'.
constexpr std::string_view kDatabaseLocalConnections =
    R"sql(CREATE TABLE database_local_connections_v2 (
  local_connection_id TEXT PRIMARY KEY,
  database_id TEXT NOT NULL REFERENCES database_resources_v2 (database_id) ON DELETE RESTRICT,
  database_generation INTEGER NOT NULL CHECK (database_generation > 0),
  state TEXT NOT NULL
    CHECK (state IN ('opening', 'ready', 'closing', 'closed', 'expired', 'failed')),
  host TEXT NOT NULL CHECK (host = '127.0.0.1'),
  port INTEGER,
  credential_generation INTEGER NOT NULL CHECK (credential_generation > 0),
  expires_at REAL,
  opened_operation_id TEXT NOT NULL UNIQUE
    REFERENCES database_operations_v2 (operation_id) ON DELETE RESTRICT,
  closed_operation_id TEXT,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL
))sql";
// An equality on state followed by a range on expires_at finds, say, the 'ready' connections whose
// time has run out without touching closed ones.
constexpr std::string_view kDatabaseLocalConnectionsExpiryIdx =
    "CREATE INDEX database_local_connections_v2_expiry_idx ON database_local_connections_v2 "
    "(state, expires_at)";

// Progress is kept per operation, and the pair of backup and idempotency key is unique too, so the
// same key may be used for two different backups but not twice for one. The part list is rewritten
// as one value, capped at 1048576 bytes (1024 * 1024). claim_generation starts at 1 when the
// insert leaves it out. Both parents are RESTRICT, so the progress row must be deleted before its
// backup or operation can be.
constexpr std::string_view kDatabaseR2UploadProgress =
    R"sql(CREATE TABLE database_r2_upload_progress_v2 (
  operation_id TEXT PRIMARY KEY
    REFERENCES database_operations_v2 (operation_id) ON DELETE RESTRICT,
  backup_id TEXT NOT NULL REFERENCES database_backups_v2 (backup_id) ON DELETE RESTRICT,
  idempotency_key TEXT NOT NULL,
  session_id TEXT NOT NULL,
  upload_id TEXT NOT NULL,
  encrypted_bytes INTEGER NOT NULL CHECK (encrypted_bytes > 0),
  part_size_bytes INTEGER NOT NULL CHECK (part_size_bytes > 0),
  completed_parts_json BLOB NOT NULL
    CHECK (length(CAST(completed_parts_json AS BLOB)) <= 1048576),
  state TEXT NOT NULL CHECK (state IN ('uploading', 'completed')),
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  claim_generation INTEGER NOT NULL DEFAULT 1 CHECK (claim_generation > 0),
  UNIQUE (backup_id, idempotency_key)
))sql";
// Returns the most recently updated progress row of a backup first, which matters when several
// idempotency keys have left rows for the same backup.
constexpr std::string_view kDatabaseR2UploadProgressBackupIdx =
    "CREATE INDEX database_r2_upload_progress_v2_backup_idx ON database_r2_upload_progress_v2 "
    "(backup_id, updated_at DESC)";

// operation_id has no foreign key, so an activation does not need a row in operations. The
// application and release are pinned by RESTRICT until the activation is deleted. The step from 19
// creates the table from this same text and copies the old rows by column name, so a column added
// here as NOT NULL without a default would make that copy fail unless its column list is extended
// as well.
constexpr std::string_view kDatabasePlanActivations =
    R"sql(CREATE TABLE database_plan_activations_v2 (
  operation_id TEXT PRIMARY KEY,
  idempotency_key TEXT NOT NULL UNIQUE,
  request_hash TEXT NOT NULL,
  plan_hash TEXT NOT NULL,
  activation_mode TEXT NOT NULL CHECK (activation_mode IN ('build_from_source',
    'reuse_active_artifact', 'reuse_prepared_artifact')),
  runtime_application_id TEXT NOT NULL
    REFERENCES applications (runtime_application_id) ON DELETE RESTRICT,
  release_id TEXT NOT NULL REFERENCES releases (release_id) ON DELETE RESTRICT,
  generation INTEGER NOT NULL CHECK (generation > 0),
  state TEXT NOT NULL CHECK (state IN ('pending', 'running', 'blocked', 'cancel_requested',
    'succeeded', 'failed', 'cancelled', 'interrupted')),
  checkpoint TEXT NOT NULL,
  record_blob BLOB NOT NULL CHECK (length(CAST(record_blob AS BLOB)) <= 1048576),
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  terminal_at REAL
))sql";
// operation_id as the last column gives activations with an equal created_at a fixed order. In the
// step from 19 this index is created only after the renamed table is dropped: SQLite keeps a
// table's indexes under their old names on a rename, and an index name can exist once per
// database, so an earlier CREATE would collide with an old index of this name.
constexpr std::string_view kDatabasePlanActivationsReconcileIdx =
    "CREATE INDEX database_plan_activations_v2_reconcile_idx ON database_plan_activations_v2 "
    "(state, created_at, operation_id)";
// Narrows to one application and one state before ordering by age, and backs the check for
// remaining activations when an application is deleted.
constexpr std::string_view kDatabasePlanActivationsApplicationIdx =
    "CREATE INDEX database_plan_activations_v2_application_idx ON database_plan_activations_v2 "
    "(runtime_application_id, state, created_at)";

// The table CHECK allows two shapes: sequence 0 with no payload and no digest, or a sequence above
// 0 with both. Sequence 3 with a null digest is refused, so an acknowledgement has to set all
// three columns in one UPDATE. UNIQUE (database_id, generation) adds no limit beyond the primary
// key; it is there because SQLite requires the target of the queue's two-column foreign key to be
// unique as a pair.
constexpr std::string_view kDatabaseStateReportStreams =
    R"sql(CREATE TABLE database_state_report_streams_v2 (
  database_id TEXT PRIMARY KEY
    REFERENCES database_resources_v2 (database_id) ON DELETE CASCADE,
  generation INTEGER NOT NULL CHECK (generation > 0),
  acknowledged_sequence INTEGER NOT NULL DEFAULT 0 CHECK (acknowledged_sequence >= 0),
  acknowledged_payload BLOB,
  acknowledged_payload_sha256 TEXT,
  updated_at REAL NOT NULL,
  UNIQUE (database_id, generation),
  CHECK ((acknowledged_sequence = 0 AND acknowledged_payload IS NULL
          AND acknowledged_payload_sha256 IS NULL)
      OR (acknowledged_sequence > 0 AND acknowledged_payload IS NOT NULL
          AND acknowledged_payload_sha256 IS NOT NULL))
))sql";

// The stream row for the same database and generation must exist before a report can be queued.
// The foreign key has no ON UPDATE action, so the stream's generation cannot change while queued
// reports still name the old one; those rows have to go first. Deleting the database removes the
// stream, and that in turn removes its queue. A report_sequence can be used once per generation
// and may start again at 1 in the next.
constexpr std::string_view kDatabaseStateReportQueue =
    R"sql(CREATE TABLE database_state_report_queue_v2 (
  database_id TEXT NOT NULL,
  generation INTEGER NOT NULL CHECK (generation > 0),
  report_sequence INTEGER NOT NULL CHECK (report_sequence > 0),
  payload BLOB NOT NULL,
  payload_sha256 TEXT NOT NULL,
  created_at REAL NOT NULL,
  PRIMARY KEY (database_id, generation, report_sequence),
  FOREIGN KEY (database_id, generation)
    REFERENCES database_state_report_streams_v2 (database_id, generation) ON DELETE CASCADE
))sql";
// Orders reports across databases by age. When created_at is equal, the database and then the
// sequence decide, so the reports of one database with the same timestamp still come out in
// sequence.
constexpr std::string_view kDatabaseStateReportQueueOrderIdx =
    "CREATE INDEX database_state_report_queue_v2_order_idx ON database_state_report_queue_v2 "
    "(created_at, database_id, report_sequence)";

// Follows the same acknowledgement rule as the database streams, but identifies the stream's
// current state by two counters, the attachment revision and the credential generation. The
// three-column UNIQUE exists as the target of the queue's foreign key, since attachment_id alone
// is already the primary key.
constexpr std::string_view kDatabaseAttachmentStateReportStreams =
    R"sql(CREATE TABLE database_attachment_state_report_streams_v2 (
  attachment_id TEXT PRIMARY KEY
    REFERENCES database_attachments_v2 (attachment_id) ON DELETE CASCADE,
  attachment_revision INTEGER NOT NULL CHECK (attachment_revision > 0),
  credential_generation INTEGER NOT NULL CHECK (credential_generation > 0),
  acknowledged_sequence INTEGER NOT NULL DEFAULT 0 CHECK (acknowledged_sequence >= 0),
  acknowledged_payload BLOB,
  acknowledged_payload_sha256 TEXT,
  updated_at REAL NOT NULL,
  UNIQUE (attachment_id, attachment_revision, credential_generation),
  CHECK ((acknowledged_sequence = 0 AND acknowledged_payload IS NULL
          AND acknowledged_payload_sha256 IS NULL)
      OR (acknowledged_sequence > 0 AND acknowledged_payload IS NOT NULL
          AND acknowledged_payload_sha256 IS NOT NULL))
))sql";

// A queued report belongs to one exact combination of revision and credential generation. If
// either counter is to change on the stream, the reports queued under the old combination must be
// removed first, as the foreign key refuses to leave them without a parent. Deleting an attachment
// clears its stream and, through it, this queue.
constexpr std::string_view kDatabaseAttachmentStateReportQueue =
    R"sql(CREATE TABLE database_attachment_state_report_queue_v2 (
  attachment_id TEXT NOT NULL,
  attachment_revision INTEGER NOT NULL CHECK (attachment_revision > 0),
  credential_generation INTEGER NOT NULL CHECK (credential_generation > 0),
  report_sequence INTEGER NOT NULL CHECK (report_sequence > 0),
  payload BLOB NOT NULL,
  payload_sha256 TEXT NOT NULL,
  created_at REAL NOT NULL,
  PRIMARY KEY (attachment_id, attachment_revision, credential_generation, report_sequence),
  FOREIGN KEY (attachment_id, attachment_revision, credential_generation)
    REFERENCES database_attachment_state_report_streams_v2
      (attachment_id, attachment_revision, credential_generation) ON DELETE CASCADE
))sql";
// Gives the oldest queued report over all attachments first, with attachment and sequence as
// tie-breakers for equal timestamps.
constexpr std::string_view kDatabaseAttachmentStateReportQueueOrderIdx =
    "CREATE INDEX database_attachment_state_report_queue_v2_order_idx ON "
    "database_attachment_state_report_queue_v2 (created_at, attachment_id, report_sequence)";

// Sessions are deleted together with their database, unlike attachments, backups and local
// connections, which block that delete. Two deadlines are stored separately, so an extension of
// idle_expires_at leaves hard_expires_at as it was. credential_generation may be null, but a
// stored value must be above 0. The table does not link access to write_unlocked_until, so code
// that unlocks or locks changes has to write both columns itself.
constexpr std::string_view kDatabaseStudioSessions =
    R"sql(CREATE TABLE database_studio_sessions_v1 (
  session_id TEXT PRIMARY KEY,
  database_id TEXT NOT NULL REFERENCES database_resources_v2 (database_id) ON DELETE CASCADE,
  database_generation INTEGER NOT NULL CHECK (database_generation > 0),
  credential_generation INTEGER CHECK (credential_generation IS NULL OR credential_generation > 0),
  kind TEXT NOT NULL CHECK (kind IN ('sqlite', 'postgres')),
  mode TEXT NOT NULL CHECK (mode IN ('managed', 'external')),
  state TEXT NOT NULL CHECK (state IN ('opening', 'ready', 'recovering', 'closed')),
  access TEXT NOT NULL CHECK (access IN ('read_only', 'changes_unlocked')),
  supports_schema_changes INTEGER NOT NULL CHECK (supports_schema_changes IN (0, 1)),
  supports_import INTEGER NOT NULL CHECK (supports_import IN (0, 1)),
  opened_at REAL NOT NULL,
  last_activity_at REAL NOT NULL,
  idle_expires_at REAL NOT NULL,
  hard_expires_at REAL NOT NULL,
  write_unlocked_until REAL,
  closed_at REAL
))sql";
// Lets a sweep over one state, such as 'ready', pick the sessions whose idle deadline has passed
// by a range on the second column.
constexpr std::string_view kDatabaseStudioSessionsActiveIdx =
    "CREATE INDEX database_studio_sessions_active_idx ON database_studio_sessions_v1 (state, "
    "idle_expires_at)";
// Finds the sessions a database has in a given state and speeds up the cascade when that database
// is deleted.
constexpr std::string_view kDatabaseStudioSessionsDatabaseIdx =
    "CREATE INDEX database_studio_sessions_database_idx ON database_studio_sessions_v1 "
    "(database_id, state)";

// Here the idempotency key is optional: SQLite treats nulls in a UNIQUE column as distinct, so
// many operations may have no key while two with the same key are refused. The states differ from
// those of the other operation tables, with 'cancelling' in place of 'cancel_requested' and no
// 'blocked' or 'interrupted', so state handling cannot be shared unchanged. Rows disappear with
// their session, and so with the database behind it.
constexpr std::string_view kDatabaseStudioOperations =
    R"sql(CREATE TABLE database_studio_operations_v1 (
  operation_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL
    REFERENCES database_studio_sessions_v1 (session_id) ON DELETE CASCADE,
  idempotency_key TEXT UNIQUE,
  request_hash TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('schema', 'table_query', 'mutation', 'schema_change', 'sql',
    'import', 'export', 'recovery')),
  state TEXT NOT NULL CHECK (state IN ('pending', 'running', 'cancelling', 'succeeded', 'failed',
    'cancelled')),
  cancellation_requested INTEGER NOT NULL DEFAULT 0 CHECK (cancellation_requested IN (0, 1)),
  safe_result_count INTEGER NOT NULL DEFAULT 0 CHECK (safe_result_count >= 0),
  error_category TEXT,
  created_at REAL NOT NULL,
  started_at REAL,
  updated_at REAL NOT NULL,
  finished_at REAL
))sql";
// Selects operations by state and then by the time of their last update, so that those left
// longest in 'running' come first.
constexpr std::string_view kDatabaseStudioOperationsRecoveryIdx =
    "CREATE INDEX database_studio_operations_recovery_idx ON database_studio_operations_v1 "
    "(state, updated_at)";

// Each network name has one reservation and each cidr text can be taken once. UNIQUE compares text
// only, so it rejects an exact repeat and does not judge whether two different ranges overlap. The
// last CHECK keeps state and flag in step: 'adopted' requires adopted_existing 1, and 'reserved'
// or 'confirmed' require 0. Moving a row into or out of 'adopted' must therefore change both
// columns in the same UPDATE.
constexpr std::string_view kSubnetReservations =
    R"sql(CREATE TABLE docker_network_subnet_reservations (
  network_name TEXT PRIMARY KEY,
  cidr TEXT NOT NULL UNIQUE,
  purpose TEXT NOT NULL CHECK (purpose IN ('application', 'edge', 'managedDatabase',
    'temporaryDatabaseConnection', 'databaseStudio')),
  state TEXT NOT NULL CHECK (state IN ('reserved', 'confirmed', 'adopted')),
  adopted_existing INTEGER NOT NULL CHECK (adopted_existing IN (0, 1)),
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  CHECK ((state = 'adopted' AND adopted_existing = 1)
      OR (state <> 'adopted' AND adopted_existing = 0))
))sql";
// Groups reservations by state and orders them by last update, so 'reserved' rows that were never
// confirmed can be found oldest first.
constexpr std::string_view kSubnetReservationsStateIdx =
    "CREATE INDEX docker_network_subnet_reservations_state_idx ON "
    "docker_network_subnet_reservations (state, updated_at)";

// The operation identifier is a plain key, no foreign key: fences belong to backup operations,
// and a file whose fences point into database operations is refused at open.
constexpr std::string_view kDatabaseSQLiteBackupFences =
    R"sql(CREATE TABLE database_sqlite_backup_fences_v2 (
  operation_id TEXT PRIMARY KEY,
  database_id TEXT NOT NULL UNIQUE
    REFERENCES database_resources_v2 (database_id) ON DELETE RESTRICT,
  database_generation INTEGER NOT NULL CHECK (database_generation > 0),
  attachment_id TEXT,
  attachment_revision INTEGER,
  credential_generation INTEGER,
  runtime_application_id TEXT,
  release_id TEXT,
  runtime_instance_id TEXT,
  provider_instance_id TEXT,
  lease_fingerprint TEXT NOT NULL,
  was_running INTEGER NOT NULL CHECK (was_running IN (0, 1)),
  state TEXT NOT NULL CHECK (state IN ('stop_intent', 'stopped', 'resume_intent')),
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  CHECK ((attachment_id IS NULL AND attachment_revision IS NULL
          AND credential_generation IS NULL AND runtime_application_id IS NULL
          AND release_id IS NULL AND runtime_instance_id IS NULL
          AND provider_instance_id IS NULL)
      OR (attachment_id IS NOT NULL AND runtime_application_id IS NOT NULL
          AND release_id IS NOT NULL AND runtime_instance_id IS NOT NULL
          AND provider_instance_id IS NOT NULL
          AND attachment_revision IS NOT NULL AND attachment_revision > 0
          AND credential_generation IS NOT NULL AND credential_generation > 0)),
  CHECK (was_running = 0 OR attachment_id IS NOT NULL)
))sql";
// Finds fences by the phase they stopped in, longest untouched first. As database_id is unique in
// the table, a database contributes one entry at most.
constexpr std::string_view kDatabaseSQLiteBackupFencesStateIdx =
    "CREATE INDEX database_sqlite_backup_fences_v2_state_idx ON database_sqlite_backup_fences_v2 "
    "(state, updated_at)";

// The application id is the primary key, so an application has one deletion intent at most and a
// repeated request meets the existing row. RESTRICT means the intent also holds the application
// row in place: the intent has to be deleted before the application can be. completed_at may be
// null, which lets the intent be recorded before the work is done.
constexpr std::string_view kApplicationDeletionIntents =
    R"sql(CREATE TABLE application_deletion_intents_v2 (
  runtime_application_id TEXT PRIMARY KEY
    REFERENCES applications (runtime_application_id) ON DELETE RESTRICT,
  expected_provider_instance_id TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('pending', 'execution_deleted')),
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  completed_at REAL
))sql";
// Lets unfinished intents be picked up by state, for example 'pending', in order of their last
// update.
constexpr std::string_view kApplicationDeletionIntentsRecoveryIdx =
    "CREATE INDEX application_deletion_intents_v2_recovery_idx ON application_deletion_intents_v2 "
    "(state, updated_at)";

// Creation order of an empty journal: each table followed at once by its indexes.
constexpr std::string_view kCreateAll[] = {
    kApplications,
    kApplicationsWorkspaceLocalIdx,
    kReleases,
    kReleasesApplicationRoleIdx,
    kReleasesApplicationGenerationIdx,
    kResources,
    kResourcesReleaseIdx,
    kDatastores,
    kDatastoresApplicationIdx,
    kOperations,
    kOperationsReconciliationIdx,
    kPreparedArtifacts,
    kPreparedArtifactsExpiryIdx,
    kSecretReferences,
    kEvents,
    kEventsOperationIdx,
    kPublications,
    kBackups,
    kBackupsDatastoreCreatedIdx,
    kDatabaseResources,
    kDatabaseResourcesWorkspaceIdx,
    kDatabaseAttachments,
    kDatabaseAttachmentsApplicationIdx,
    kDatabaseEnvironmentBindings,
    kDatabaseOperations,
    kDatabaseOperationsReconcileIdx,
    kDatabaseOperationsSourceIdx,
    kDatabaseBackupSchedules,
    kDatabaseBackupSchedulesScheduleIdIdx,
    kDatabaseBackups,
    kDatabaseBackupsDatabaseCreatedIdx,
    kDatabaseR2Transfers,
    kDatabaseLocalConnections,
    kDatabaseLocalConnectionsExpiryIdx,
    kDatabaseR2UploadProgress,
    kDatabaseR2UploadProgressBackupIdx,
    kDatabasePlanActivations,
    kDatabasePlanActivationsReconcileIdx,
    kDatabasePlanActivationsApplicationIdx,
    kDatabaseStateReportStreams,
    kDatabaseStateReportQueue,
    kDatabaseStateReportQueueOrderIdx,
    kDatabaseAttachmentStateReportStreams,
    kDatabaseAttachmentStateReportQueue,
    kDatabaseAttachmentStateReportQueueOrderIdx,
    kDatabaseStudioSessions,
    kDatabaseStudioSessionsActiveIdx,
    kDatabaseStudioSessionsDatabaseIdx,
    kDatabaseStudioOperations,
    kDatabaseStudioOperationsRecoveryIdx,
    kSubnetReservations,
    kSubnetReservationsStateIdx,
    kDatabaseSQLiteBackupFences,
    kDatabaseSQLiteBackupFencesStateIdx,
    kApplicationDeletionIntents,
    kApplicationDeletionIntentsRecoveryIdx,
};

// Version 18 files predate prepared artifacts.
constexpr std::string_view kFrom18To19[] = {
    kPreparedArtifacts,
    kPreparedArtifactsExpiryIdx,
};

// Version 19 files hold the plan activations in an older form: rebuild the table in place,
// keeping every row; a row the new constraints refuse fails the step.
constexpr std::string_view kFrom19To20[] = {
    "ALTER TABLE database_plan_activations_v2 RENAME TO database_plan_activations_v2_schema19",
    kDatabasePlanActivations,
    R"sql(INSERT INTO database_plan_activations_v2 (operation_id, idempotency_key, request_hash,
  plan_hash, activation_mode, runtime_application_id, release_id, generation, state, checkpoint,
  record_blob, created_at, updated_at, terminal_at)
SELECT operation_id, idempotency_key, request_hash, plan_hash, activation_mode,
  runtime_application_id, release_id, generation, state, checkpoint, record_blob, created_at,
  updated_at, terminal_at
FROM database_plan_activations_v2_schema19)sql",
    "DROP TABLE database_plan_activations_v2_schema19",
    kDatabasePlanActivationsReconcileIdx,
    kDatabasePlanActivationsApplicationIdx,
};

// The 0 entry builds an empty journal at the current version in one go, so it does not pass
// through the later steps. The other entries must stay in ascending order with each start equal to
// the end before it, because the chain walk looks only at the next entry. The last entry ends at
// the constant: when the version is raised, fix that end at 20 and add a new entry behind it, or
// the old statements would claim to reach the new version.
constexpr JournalMigrationStep kSteps[] = {
    {0, kJournalSchemaVersion, kCreateAll},
    {18, 19, kFrom18To19},
    {19, kJournalSchemaVersion, kFrom19To20},
};

// --- columns checked at open, tables in ascending order of name ---

constexpr std::string_view kApplicationDeletionIntentsColumns[] = {"runtime_application_id",
                                                                   "expected_provider_instance_id",
                                                                   "state",
                                                                   "created_at",
                                                                   "updated_at",
                                                                   "completed_at"};
// A list names the columns a table must have and need not name them all. The generation counters,
// display name and timestamps of applications are left out here, so their absence would not show
// up through this list.
constexpr std::string_view kApplicationsColumns[] = {
    "runtime_application_id", "workspace_id",         "local_record_id",
    "active_release_id",      "candidate_release_id", "previous_release_id"};
// The locator, the digest and the two timestamps of a backup are not in the list.
constexpr std::string_view kBackupsColumns[] = {
    "backup_id", "datastore_id", "runtime_application_id", "state", "created_operation_id"};
// Names each column of the queue, so it has to grow along with the CREATE statement if a new
// column is to be checked too.
constexpr std::string_view kDatabaseAttachmentStateReportQueueColumns[] = {
    "attachment_id",  "attachment_revision", "credential_generation", "report_sequence", "payload",
    "payload_sha256", "created_at"};
// Covers the full table, including the three acknowledgement columns that the table's CHECK ties
// together.
constexpr std::string_view kDatabaseAttachmentStateReportStreamsColumns[] = {
    "attachment_id",
    "attachment_revision",
    "credential_generation",
    "acknowledged_sequence",
    "acknowledged_payload",
    "acknowledged_payload_sha256",
    "updated_at"};
// The sqlite_path, the desired and observed states and the timestamps are not required by this
// list.
constexpr std::string_view kDatabaseAttachmentsColumns[] = {"attachment_id",
                                                            "database_id",
                                                            "runtime_application_id",
                                                            "placement_device_id",
                                                            "revision",
                                                            "credential_generation",
                                                            "access",
                                                            "private_hostname",
                                                            "external_hostname"};
// Includes r2_enabled and schedule_id, but not the time-of-day, retention or run-time columns.
constexpr std::string_view kDatabaseBackupSchedulesColumns[] = {
    "database_id", "enabled",    "timezone_identifier", "cadence",
    "revision",    "r2_enabled", "schedule_id"};
// Requires the identity, state and availability columns; the size, digest, wrapped key, object key
// and times are left out.
constexpr std::string_view kDatabaseBackupsColumns[] = {
    "backup_id", "database_id",     "database_generation", "kind",
    "state",     "local_available", "remote_available"};
// These three are the whole table, and the first two form its primary key.
constexpr std::string_view kDatabaseEnvironmentBindingsColumns[] = {"attachment_id", "name",
                                                                    "output"};
// Everything but created_at and updated_at is required.
constexpr std::string_view kDatabaseLocalConnectionsColumns[] = {"local_connection_id",
                                                                 "database_id",
                                                                 "database_generation",
                                                                 "state",
                                                                 "host",
                                                                 "port",
                                                                 "credential_generation",
                                                                 "expires_at",
                                                                 "opened_operation_id",
                                                                 "closed_operation_id"};
// The optional attachment, backup and target ids are not listed, while local_connection_id and
// source_database_id are, although those two may hold null. Presence of a column says nothing
// about its values.
constexpr std::string_view kDatabaseOperationsColumns[] = {
    "operation_id",        "idempotency_key",     "request_hash", "kind",
    "database_id",         "expected_generation", "state",        "checkpoint",
    "local_connection_id", "source_database_id"};
// Matches the full table and also the columns copied by the step from 19, so a file that has just
// been rebuilt satisfies it.
constexpr std::string_view kDatabasePlanActivationsColumns[] = {
    "operation_id", "idempotency_key", "request_hash",
    "plan_hash",    "activation_mode", "runtime_application_id",
    "release_id",   "generation",      "state",
    "checkpoint",   "record_blob",     "created_at",
    "updated_at",   "terminal_at"};
// The table is required even though it is unused. Dropping it from the schema would mean removing
// this list, its row in kRequiredColumns and one from the asserted count.
constexpr std::string_view kDatabaseR2TransfersColumns[] = {
    "session_id", "backup_id", "direction", "opaque_object_key", "state", "expires_at"};
// Covers the whole table, claim_generation included.
constexpr std::string_view kDatabaseR2UploadProgressColumns[] = {
    "operation_id", "backup_id",       "idempotency_key", "session_id",
    "upload_id",    "encrypted_bytes", "part_size_bytes", "completed_parts_json",
    "state",        "created_at",      "updated_at",      "claim_generation"};
// The external connection columns, display name, engine version, storage figures and timestamps
// are not part of the check.
constexpr std::string_view kDatabaseResourcesColumns[] = {
    "database_id",    "workspace_id", "placement_device_id", "kind", "mode", "desired_state",
    "observed_state", "generation",   "warning_codes_json"};
// Lists the complete table. The seven columns from attachment_id to provider_instance_id are set
// or null together in a row, but as columns they must exist in either case.
constexpr std::string_view kDatabaseSQLiteBackupFencesColumns[] = {"operation_id",
                                                                   "database_id",
                                                                   "database_generation",
                                                                   "attachment_id",
                                                                   "attachment_revision",
                                                                   "credential_generation",
                                                                   "runtime_application_id",
                                                                   "release_id",
                                                                   "runtime_instance_id",
                                                                   "provider_instance_id",
                                                                   "lease_fingerprint",
                                                                   "was_running",
                                                                   "state",
                                                                   "created_at",
                                                                   "updated_at"};
// The first three columns are the primary key of the queue, and the rest completes the table.
constexpr std::string_view kDatabaseStateReportQueueColumns[] = {
    "database_id", "generation", "report_sequence", "payload", "payload_sha256", "created_at"};
// Covers the full table, including the generation that the queue's foreign key points to.
constexpr std::string_view kDatabaseStateReportStreamsColumns[] = {"database_id",
                                                                   "generation",
                                                                   "acknowledged_sequence",
                                                                   "acknowledged_payload",
                                                                   "acknowledged_payload_sha256",
                                                                   "updated_at"};
// Only the identity, the two parents and the kind are required; storage size, state, provider id
// and times are not.
constexpr std::string_view kDatastoresColumns[] = {"datastore_id", "runtime_application_id",
                                                   "release_id", "kind"};
// Names the full table, with both columns that the 'adopted' rule compares.
constexpr std::string_view kSubnetReservationsColumns[] = {
    "network_name", "cidr", "purpose", "state", "adopted_existing", "created_at", "updated_at"};
// The application id and created_at of an event are not in the list.
constexpr std::string_view kEventsColumns[] = {"event_id", "operation_id", "kind", "detail"};
// Leans on the columns that tell how far an operation got and what it acted on. The parent ids,
// plan hash, error code and times are not checked through this list.
constexpr std::string_view kOperationsColumns[] = {"operation_id",
                                                   "idempotency_key",
                                                   "kind",
                                                   "state",
                                                   "checkpoint",
                                                   "request_hash",
                                                   "docker_side_effects_applied",
                                                   "target_id",
                                                   "secondary_target_id",
                                                   "execution_evidence"};
// Matches the whole table, so a file brought up from 18 has these columns as soon as the first of
// its two steps has run.
constexpr std::string_view kPreparedArtifactsColumns[] = {"prepared_artifact_id",
                                                          "idempotency_key",
                                                          "request_hash",
                                                          "plan_hash",
                                                          "runtime_application_id",
                                                          "release_id",
                                                          "record_blob",
                                                          "created_at",
                                                          "expires_at",
                                                          "consumed_at"};
// public_url, applied_state and the timestamps are not required here.
constexpr std::string_view kPublicationsColumns[] = {"route_binding_id", "runtime_application_id",
                                                     "release_id", "desired_state", "operation_id"};
// Includes the three 0-or-1 progress flags and the runtime plan pair, and leaves out columns such
// as lifecycle, local_url and the inspection results.
constexpr std::string_view kReleasesColumns[] = {"release_id",
                                                 "runtime_application_id",
                                                 "generation",
                                                 "role",
                                                 "plan_hash",
                                                 "request_hash",
                                                 "canonical_plan",
                                                 "observed_source_sha256",
                                                 "source_archive_bytes",
                                                 "artifact_reference",
                                                 "candidate_healthy",
                                                 "gateway_activated",
                                                 "control_plane_recorded",
                                                 "runtime_plan_v2_hash",
                                                 "canonical_runtime_plan_v2"};
// The kind, workspace, generation, labels, state and timestamps are left out; of the ownership
// data only the digest is required.
constexpr std::string_view kResourcesColumns[] = {
    "resource_id", "provider_id",         "runtime_application_id",
    "release_id",  "runtime_instance_id", "ownership_sha256"};
// These four columns are the whole table.
constexpr std::string_view kSecretReferencesColumns[] = {"release_id", "scope", "name", "version"};

// Keep the rows in ascending byte order of table name when adding one. An underscore sorts before
// a letter, which is why application_deletion_intents_v2 precedes applications, and a digit does
// as well, so the database_r2 tables precede database_resources_v2. Each row only views its column
// array, which has static storage and so stays valid for the life of the program.
constexpr JournalRequiredColumns kRequiredColumns[] = {
    {"application_deletion_intents_v2", kApplicationDeletionIntentsColumns},
    {"applications", kApplicationsColumns},
    {"backups", kBackupsColumns},
    {"database_attachment_state_report_queue_v2", kDatabaseAttachmentStateReportQueueColumns},
    {"database_attachment_state_report_streams_v2", kDatabaseAttachmentStateReportStreamsColumns},
    {"database_attachments_v2", kDatabaseAttachmentsColumns},
    {"database_backup_schedules_v2", kDatabaseBackupSchedulesColumns},
    {"database_backups_v2", kDatabaseBackupsColumns},
    {"database_environment_bindings_v2", kDatabaseEnvironmentBindingsColumns},
    {"database_local_connections_v2", kDatabaseLocalConnectionsColumns},
    {"database_operations_v2", kDatabaseOperationsColumns},
    {"database_plan_activations_v2", kDatabasePlanActivationsColumns},
    {"database_r2_transfers_v2", kDatabaseR2TransfersColumns},
    {"database_r2_upload_progress_v2", kDatabaseR2UploadProgressColumns},
    {"database_resources_v2", kDatabaseResourcesColumns},
    {"database_sqlite_backup_fences_v2", kDatabaseSQLiteBackupFencesColumns},
    {"database_state_report_queue_v2", kDatabaseStateReportQueueColumns},
    {"database_state_report_streams_v2", kDatabaseStateReportStreamsColumns},
    {"datastores", kDatastoresColumns},
    {"docker_network_subnet_reservations", kSubnetReservationsColumns},
    {"events", kEventsColumns},
    {"operations", kOperationsColumns},
    {"prepared_artifacts_v2", kPreparedArtifactsColumns},
    {"publications", kPublicationsColumns},
    {"releases", kReleasesColumns},
    {"resources", kResourcesColumns},
    {"secret_references", kSecretReferencesColumns},
};
// Fails the build when a row is added or removed without a matching change to the count. The
// number is that of the rows here, not of the tables created: kCreateAll makes 29, and the two
// studio tables have no row.
static_assert(std::size(kRequiredColumns) == 27);

}  // namespace

// Returns the whole table of steps, including starts that do not apply to a given file. Running it
// from end to end would create the tables and then migrate them again, so a caller that wants the
// path for one version uses journalMigrationChain.
std::span<const JournalMigrationStep> journalMigrationSteps() { return kSteps; }

// Returns the steps to run in order, as a view into kSteps and not a copy. From 18 it holds two
// steps, from 19 one, and from 0 only the full creation.
std::span<const JournalMigrationStep> journalMigrationChain(int fromVersion) {
  // The steps are contiguous from each supported start, so a chain is a suffix run of kSteps.
  std::span<const JournalMigrationStep> steps = kSteps;
  // A start version appears once in kSteps, so the first match is the only one. If a second entry
  // with the same start were added, the later one would be ignored.
  auto first = std::find_if(steps.begin(), steps.end(), [&](const JournalMigrationStep& step) {
    return step.fromVersion == fromVersion;
  });
  // An empty result has two meanings: the version is unknown, or it is already current, since no
  // step starts there. A caller that must tell them apart asks journalMigrationSupported.
  if (first == steps.end()) return {};
  // From here first stays on the opening step, while last moves on to one past the final step,
  // giving the half-open range that the span needs.
  auto last = first;
  int version = fromVersion;
  // Takes the next entry only if it starts where the previous one ended. From 18, the first pass
  // moves version to 19, the next entry starts at 19 and is taken, and version reaches the current
  // one. From 0, the first pass already arrives there.
  while (last != steps.end() && last->fromVersion == version) {
    version = last->toVersion;
    ++last;
    // Stops as soon as the current version is reached, so that an entry starting at that version
    // could not be added to the chain.
    if (version == kJournalSchemaVersion) break;
  }
  // Trips in builds with assertions on if a new entry breaks the run, for example when the
  // constant was raised but no step leads up to it.
  assert(version == kJournalSchemaVersion);  // every listed start leads to the current version
  // The local span is gone after the return, but its iterators point into kSteps, which has static
  // storage, so the returned range stays valid.
  return {first, last};
}

// Accepts the versions 0, 18, 19 and the current one. Version 17 is refused, and so is one newer
// than the current, because no step starts there.
bool journalMigrationSupported(int fromVersion) {
  // The equality test has to be there because a current file has an empty chain, which would
  // otherwise look the same as an unsupported version.
  return fromVersion == kJournalSchemaVersion || !journalMigrationChain(fromVersion).empty();
}

// The rows come in ascending order of table name, and a caller may keep the span, as the data
// behind it is never freed or changed.
std::span<const JournalRequiredColumns> journalRequiredColumns() { return kRequiredColumns; }

}  // namespace tavrin
