// The journal's launch sequence: file checks, connection settings, migration, schema and
// integrity checks, the launch repairs.
#include "agent/journal/journal_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "agent/journal/database_activation_rows.h"
#include "agent/journal/journal_rows.h"
#include "agent/journal/journal_schema.h"
#include "platform/ipc/unique_fd.h"
#include "platform/log/log.h"
#include "shared/foundation/system_error.h"

namespace tavrin {
namespace {

// Run one by one, each through exec; the journal-mode result row is not read back.
// clang-format off
constexpr std::string_view kConfigureStatements[] = {
    "PRAGMA foreign_keys = ON",
    "PRAGMA busy_timeout = 5000",  // a second journal object on the file waits this long
    "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = FULL",   // a commit survives power loss
    "PRAGMA temp_store = MEMORY",
    "PRAGMA trusted_schema = OFF",
    "PRAGMA secure_delete = ON",
    "PRAGMA wal_autocheckpoint = 1000",
};
// clang-format on

// A linked publication still on the previous release after a rollback that succeeded since the
// publication was last written: the rollback's projection was lost, point it at the active one.
constexpr std::string_view kRepairPublicationsSQL = R"(
UPDATE publications
SET release_id = (SELECT a.active_release_id FROM applications a
                  WHERE a.runtime_application_id = publications.runtime_application_id),
    updated_at = ?1
WHERE desired_state = 'linked' AND applied_state = 'linked'
  AND EXISTS (
    SELECT 1 FROM applications a
    JOIN operations o ON o.runtime_application_id = a.runtime_application_id
    WHERE a.runtime_application_id = publications.runtime_application_id
      AND a.active_release_id IS NOT NULL
      AND a.previous_release_id = publications.release_id
      AND o.kind = 'rollback' AND o.state = 'succeeded'
      AND o.release_id = a.active_release_id
      AND o.terminal_at IS NOT NULL AND o.terminal_at >= publications.updated_at))";

std::shared_ptr<spdlog::logger> journalFilesLogger() {
  return corvel::log::logger("com.fennbrook.corvel.runtime-agent", "journal");
}

void setModeOrThrow(const std::filesystem::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0)
    throw corvel::SystemError::fromErrno("chmod", path.string());
}

// The error says only that the path was refused; the log line says which check failed.
[[noreturn]] void refuseUnsafePath(const std::filesystem::path& path, std::string_view check) {
  journalFilesLogger()->warn("refused the runtime journal path {}: {}", path.string(), check);
  throw RuntimeJournalError::unsafeDatabasePath();
}

}  // namespace

namespace RuntimeJournalFiles {

// Walks the path from its root, so /a/b tries "/", then "/a", then "/a/b". EEXIST is also what
// mkdir reports for a plain file or a symbolic link, so it proves nothing about the final
// component; the lstat after the loop decides that.
void preparePrivateDirectory(const std::filesystem::path& directory) {
  // Create each missing component with 0700, parents first; one that exists already is fine.
  std::filesystem::path partial;
  for (const auto& component : directory) {
    partial /= component;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      throw corvel::SystemError::fromErrno("mkdir", partial.string());
    }
  }
  struct stat status {};
  // lstat does not follow a link in the last component, so a symbolic link to a directory fails
  // the S_ISDIR test instead of passing as its target.
  if (::lstat(directory.c_str(), &status) != 0) refuseUnsafePath(directory, "it cannot be read");
  if (!S_ISDIR(status.st_mode)) refuseUnsafePath(directory, "it is not a directory");
  if (status.st_uid != ::geteuid()) refuseUnsafePath(directory, "another user owns it");
  // mkdir leaves an existing directory's mode alone, so one found at 0755 is narrowed to 0700
  // here, after the owner check.
  setModeOrThrow(directory, 0700);
}

void preparePrivateDatabaseFile(const std::filesystem::path& file) {
  struct stat status {};
  if (::lstat(file.c_str(), &status) == 0) {
    if (!S_ISREG(status.st_mode)) refuseUnsafePath(file, "it is not a regular file");
    // A second hard link would be another name for the same inode, reachable outside the private
    // directory.
    if (status.st_nlink != 1) refuseUnsafePath(file, "it has other hard links");
    if (status.st_uid != ::geteuid()) refuseUnsafePath(file, "another user owns it");
    if (::chmod(file.c_str(), 0600) != 0) refuseUnsafePath(file, "its mode cannot be set to 0600");
    return;
  }
  // errno still belongs to the lstat above, because the branch for an existing file always leaves
  // the function. Keep other calls from coming between the two.
  if (errno != ENOENT) refuseUnsafePath(file, "it cannot be read");
  // O_EXCL makes the open fail if the name has appeared since the lstat, so a file that skipped
  // the checks above is not adopted. The new file stays empty, which SQLite accepts as a new
  // database.
  corvel::ipc::UniqueFd created(
      ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!created) refuseUnsafePath(file, "it cannot be created");
}

}  // namespace RuntimeJournalFiles

// Opens nothing: the descriptors start at -1 and apply() fills them on first use. The journal can
// therefore build this member before its database file exists.
RuntimeJournalPrivateFiles::RuntimeJournalPrivateFiles(const std::filesystem::path& databasePath)
    : files_{{databasePath.string()},
             {databasePath.string() + "-wal"},
             {databasePath.string() + "-shm"}},
      owner_(::geteuid()) {}

RuntimeJournalPrivateFiles::~RuntimeJournalPrivateFiles() {
  for (const File& file : files_) {
    if (file.descriptor >= 0) ::close(file.descriptor);
  }
}

// For each file: look through the kept descriptor, reopen it by path if that gives no answer, and
// call chmod only if the mode or owner is wrong or still unknown.
void RuntimeJournalPrivateFiles::apply() {
  // chmod writes the inode on every call, even to the mode it has. A look costs far less, if it
  // asks for no times: once a file's change time has been read, the kernel gives its next write
  // a fine-grained time, which dirties the inode, and the WAL is written by every commit.
  constexpr unsigned kWanted = STATX_MODE | STATX_UID | STATX_NLINK;
  // The empty path with AT_EMPTY_PATH queries the descriptor itself. A file system may leave
  // requested fields unfilled, so the look counts only when the returned mask holds all three.
  const auto look = [](int descriptor, struct statx& status) {
    return ::statx(descriptor, "", AT_EMPTY_PATH, kWanted, &status) == 0 &&
           (status.stx_mask & kWanted) == kWanted;
  };
  for (File& file : files_) {
    struct statx status {};
    // A descriptor outlives the removal of its file. If the WAL is deleted and created again, the
    // old inode reports zero links, and its mode says nothing about the file now at the path.
    bool seen = file.descriptor >= 0 && look(file.descriptor, status) && status.stx_nlink > 0;
    if (!seen) {
      if (file.descriptor >= 0) ::close(file.descriptor);
      // When the file is missing this stores -1, so the next call tries the path again.
      file.descriptor = ::open(file.path.c_str(), O_PATH | O_CLOEXEC);
      seen = file.descriptor >= 0 && look(file.descriptor, status);
    }
    // The mask drops the file type but keeps the set-id and sticky bits: 0100600 becomes 0600 and
    // is accepted, while 0100644 becomes 0644 and goes on to chmod.
    if (seen && (status.stx_mode & 07777) == 0600 && status.stx_uid == owner_) continue;
    if (::chmod(file.path.c_str(), 0600) == 0) continue;
    // The database must exist by now, so even ENOENT is an error for it. For the other two files
    // ENOENT passes, since SQLite creates and removes them itself.
    if (&file == &files_[0]) {
      throw RuntimeJournalError::databaseFailure("could not set database permissions");
    }
    if (errno != ENOENT) {
      throw RuntimeJournalError::databaseFailure("could not set SQLite sidecar permissions");
    }
  }
}

RuntimeStateJournal::Clock RuntimeStateJournal::defaultClock() {
  return [] { return std::chrono::system_clock::now(); };
}

// Returns its argument so that the constructor can run the checks inside the initialiser of
// database_, before the connection opens. A bare file name has an empty parent path, which lstat
// cannot read, so it is refused.
const std::filesystem::path& RuntimeStateJournal::preparedPath(const std::filesystem::path& path) {
  RuntimeJournalFiles::preparePrivateDirectory(path.parent_path());
  RuntimeJournalFiles::preparePrivateDatabaseFile(path);
  return path;
}

RuntimeStateJournal::RuntimeStateJournal(std::filesystem::path databasePath, Clock now)
    : databasePath_(std::move(databasePath)),
      now_(std::move(now)),
      database_(preparedPath(databasePath_)),
      subnetLedger_(database_, queue_, now_, [this] { setPrivateDatabasePermissions(); }) {
  // When a constructor throws, the class's own destructor does not run, so the connection is
  // closed explicitly before the error passes on.
  try {
    launch();
  } catch (...) {
    database_.close();
    throw;
  }
}

// The order matters: settings come before any transaction, and the schema is verified before the
// repairs rely on its tables. These steps use database_ directly, without the queue, because no
// other thread can hold the journal yet.
void RuntimeStateJournal::launch() {
  configure();
  migrate();
  verifySchema();
  repairSuccessfulRollbackPublicationProjection();
  setPrivateDatabasePermissions();
  verifyIntegrity();
  markRunningOperationsInterruptedAfterRestart();
  // Checked again because the step before may have rewritten operation and activation rows.
  verifyIntegrity();
  setPrivateDatabasePermissions();
}

// Runs outside a transaction, where SQLite would ignore a change to foreign_keys. The busy timeout
// precedes the switch to WAL, so that switch can already wait for another connection's lock.
void RuntimeStateJournal::configure() {
  for (std::string_view statement : kConfigureStatements) database_.execute(statement);
}

void RuntimeStateJournal::migrate() {
  const std::int64_t found = database_.scalarInt("PRAGMA user_version").value_or(0);
  if (found == kJournalSchemaVersion) return;
  // The range test comes first, so the casts to int see only values from 0 up to the current
  // version. A file with a higher version is refused, not downgraded.
  if (found < 0 || found > kJournalSchemaVersion ||
      !journalMigrationSupported(static_cast<int>(found))) {
    throw RuntimeJournalError::unsupportedSchema(found);
  }
  const auto chain = journalMigrationChain(static_cast<int>(found));
  database_.transaction([&] {
    for (const JournalMigrationStep& step : chain) {
      for (std::string_view statement : step.statements) database_.execute(statement);
    }
    database_.execute("PRAGMA user_version = " + std::to_string(kJournalSchemaVersion));
  });
}

// Compares the real columns with the required ones, since migrate() trusts the version number
// alone. A missing table yields no table_info rows and so fails like a missing column.
void RuntimeStateJournal::verifySchema() {
  for (const JournalRequiredColumns& required : journalRequiredColumns()) {
    std::vector<std::string> present;
    RuntimeJournalStatement info =
        database_.prepare("PRAGMA table_info(" + std::string(required.table) + ")");
    while (info.step()) present.push_back(info.requiredString(1));
    info.finalize();
    for (std::string_view column : required.columns) {
      if (std::find(present.begin(), present.end(), column) == present.end()) {
        throw RuntimeJournalError::corruptDatabase("runtime journal schema is incomplete");
      }
    }
  }
  RuntimeJournalStatement keys =
      database_.prepare("PRAGMA foreign_key_list(database_sqlite_backup_fences_v2)");
  while (keys.step()) {
    // Column 2 of foreign_key_list is the referenced table. Studio write operations record fences
    // too, and a key to database_operations_v2 would refuse theirs.
    if (keys.requiredString(2) == "database_operations_v2") {
      throw RuntimeJournalError::corruptDatabase(
          "runtime journal SQLite writer fence is backup-only");
    }
  }
}

// Example: a rollback to R1 ends at 10:05 and the publication, written at 10:00, still names R2;
// it is moved to R1. Had it been written at 10:10 it would stay. The new updated_at keeps the same
// rollback from matching at the next launch, unless the clock went back.
void RuntimeStateJournal::repairSuccessfulRollbackPublicationProjection() {
  const auto time = now_();
  database_.transaction([&] {
    RuntimeJournalStatement repair = database_.prepare(kRepairPublicationsSQL);
    repair.bindDate(1, time);
    repair.run();
  });
}

void RuntimeStateJournal::setPrivateDatabasePermissions() { privateFiles_.apply(); }

void RuntimeStateJournal::verifyIntegrity() {
  if (database_.scalarString("PRAGMA integrity_check") != std::optional<std::string>("ok")) {
    throw RuntimeJournalError::corruptDatabase("SQLite integrity check failed");
  }
  RuntimeJournalStatement foreignKeys = database_.prepare("PRAGMA foreign_key_check");
  if (foreignKeys.step()) throw RuntimeJournalError::corruptDatabase("foreign-key check failed");
}

// Collects the running work first, each query ending with its block, and then changes it all in
// one transaction.
void RuntimeStateJournal::markRunningOperationsInterruptedAfterRestart() {
  struct ApplicationOperation {
    std::string operationId;
    std::string applicationId;
  };
  std::vector<ApplicationOperation> applicationOperations;
  {
    RuntimeJournalStatement query = database_.prepare(
        "SELECT operation_id, runtime_application_id FROM operations WHERE state = 'running' "
        "ORDER BY created_at, operation_id");
    while (query.step()) {
      applicationOperations.push_back({query.requiredString(0), query.requiredString(1)});
    }
  }
  std::vector<std::string> databaseOperations;
  {
    RuntimeJournalStatement query = database_.prepare(
        "SELECT operation_id FROM database_operations_v2 WHERE state = 'running' "
        "ORDER BY created_at, operation_id");
    while (query.step()) databaseOperations.push_back(query.requiredString(0));
  }
  bool activationsRunning = false;
  {
    RuntimeJournalStatement query = database_.prepare(
        "SELECT 1 FROM database_plan_activations_v2 WHERE state = 'running' LIMIT 1");
    activationsRunning = query.step();
  }
  // With nothing left running, the launch skips this write transaction.
  if (applicationOperations.empty() && databaseOperations.empty() && !activationsRunning) return;

  // One reading of the clock gives the rows and their events the same time.
  const auto time = now_();
  database_.transaction([&] {
    RuntimeJournalStatement markApplication = database_.prepare(
        "UPDATE operations SET state = 'interrupted', updated_at = ?1 "
        "WHERE operation_id = ?2 AND state = 'running'");
    for (const ApplicationOperation& operation : applicationOperations) {
      markApplication.bindDate(1, time);
      markApplication.bindText(2, operation.operationId);
      markApplication.run();
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // next pass depends on this.
      markApplication.reset();
      // Through the bounded append, so restarts cannot grow the audit trail past its limits.
      appendEventInternal(database_, operation.operationId, operation.applicationId,
                          "agent_restarted", R"({"state":"interrupted"})", time);
    }
    RuntimeJournalStatement markDatabase = database_.prepare(
        "UPDATE database_operations_v2 SET state = 'interrupted', updated_at = ?1 "
        "WHERE operation_id = ?2 AND state = 'running'");
    for (const std::string& operationId : databaseOperations) {
      markDatabase.bindDate(1, time);
      markDatabase.bindText(2, operationId);
      markDatabase.run();
      markDatabase.reset();
    }
    // Row and record blob together, so the activation reads back consistently as interrupted.
    if (activationsRunning) markRunningDatabasePlanActivationsInterruptedV2(database_, time);
  });
}

}  // namespace tavrin
