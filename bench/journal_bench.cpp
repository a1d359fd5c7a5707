// Journal mutation rate: one operation checkpoint through RuntimeStateJournal against the same
// statements on a bare SQLite connection with the journal's pragmas, in paired rounds. Both
// commit with synchronous FULL on a file in a fresh temporary directory, so the gap between them
// is what the journal adds on top of the durable commit (reading the row back, preparing
// statements, checking arguments, re-applying file modes). A bare run with synchronous OFF
// shows what the commit itself costs.
//
//   --rounds=N   paired rounds (default 2,000)
//
// Wall-clock times: the commit waits on the disk, not the CPU, and its time swings a lot from
// one commit to the next; only the paired ratio is steady.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/journal/journal_database.h"
#include "agent/journal/journal_open.h"
#include "paired_rounds.h"

namespace {

namespace fs = std::filesystem;
using tavrin::RuntimeJournalDatabase;
using tavrin::RuntimeStateJournal;

constexpr std::string_view kOperationId = "op-bench";

class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (fs::temp_directory_path() / "journal-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

/// A journal file with one application, release and running deployment, made through the
/// journal itself so that both sides run on the same schema.
fs::path seededJournal(const TemporaryDirectory& directory) {
  const fs::path path = directory.path() / "runtime" / "runtime-journal.sqlite3";
  RuntimeStateJournal journal(path);
  journal.onQueue([](RuntimeJournalDatabase& database) {
    database.execute(
        "INSERT INTO applications (runtime_application_id, workspace_id, local_record_id, "
        "display_name, state, created_at, updated_at) "
        "VALUES ('app-bench', 'ws-1', 'local-1', 'Bench', 'managed', 0, 0);"
        "INSERT INTO releases (release_id, runtime_application_id, generation, role, plan_hash, "
        "request_hash, lifecycle, created_at, updated_at) VALUES ('release-bench', 'app-bench', "
        "1, 'candidate', 'sha256:p', 'sha256:r', 'prepared', 0, 0);"
        "INSERT INTO operations (operation_id, idempotency_key, kind, state, checkpoint, "
        "runtime_application_id, release_id, generation, plan_hash, request_hash, created_at, "
        "updated_at) VALUES ('op-bench', 'key-bench', 'deployment', 'running', 'intent_recorded', "
        "'app-bench', 'release-bench', 1, 'sha256:p', 'sha256:r', 0, 0)");
  });
  return path;
}

/// Two names, alternated, so that every call changes the row.
std::string checkpointName(std::int64_t iteration) {
  return iteration % 2 == 0 ? "candidate_started" : "candidate_healthy";
}

// The checkpoint's statements, prepared once: read the row, then in one immediate transaction
// update it, append the event and prune the trail, then read the row back.
class BareConnection {
 public:
  BareConnection(const fs::path& path, bool synchronousFull) {
    if (sqlite3_open_v2(path.c_str(), &handle_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("sqlite3_open_v2 failed");
    }
    exec("PRAGMA foreign_keys = ON");
    exec("PRAGMA busy_timeout = 5000");
    exec("PRAGMA journal_mode = WAL");
    exec(synchronousFull ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = OFF");
    exec("PRAGMA temp_store = MEMORY");
    exec("PRAGMA trusted_schema = OFF");
    exec("PRAGMA secure_delete = ON");
    select_ = prepare(
        "SELECT idempotency_key, kind, state, checkpoint, runtime_application_id, release_id, "
        "generation, plan_hash, request_hash, cancellation_requested, "
        "docker_side_effects_applied, error_code, created_at, updated_at, terminal_at "
        "FROM operations WHERE operation_id = ?");
    update_ = prepare(
        "UPDATE operations SET state = ?, checkpoint = ?, "
        "docker_side_effects_applied = MAX(docker_side_effects_applied, ?), updated_at = ? "
        "WHERE operation_id = ?");
    insertEvent_ = prepare(
        "INSERT INTO events (operation_id, runtime_application_id, kind, detail, created_at) "
        "VALUES (?, ?, ?, ?, ?)");
    pruneOperation_ = prepare(
        "DELETE FROM events WHERE operation_id = ?1 AND event_id <= (SELECT event_id FROM events "
        "WHERE operation_id = ?1 ORDER BY event_id DESC LIMIT 1 OFFSET 256)");
    pruneAll_ = prepare(
        "DELETE FROM events WHERE event_id <= (SELECT event_id FROM events ORDER BY event_id "
        "DESC LIMIT 1 OFFSET 4096)");
  }
  ~BareConnection() {
    for (sqlite3_stmt* statement : {select_, update_, insertEvent_, pruneOperation_, pruneAll_}) {
      sqlite3_finalize(statement);
    }
    sqlite3_close_v2(handle_);
  }
  BareConnection(const BareConnection&) = delete;
  BareConnection& operator=(const BareConnection&) = delete;

  void checkpoint(const std::string& name, double now) {
    readOperation();
    exec("BEGIN IMMEDIATE TRANSACTION");
    bindText(update_, 1, "running");
    bindText(update_, 2, name);
    sqlite3_bind_int(update_, 3, 0);
    sqlite3_bind_double(update_, 4, now);
    bindText(update_, 5, kOperationId);
    runOnce(update_);
    if (sqlite3_changes(handle_) != 1) throw std::runtime_error("operation row missing");
    const std::string detail = "{\"checkpoint\":\"" + name + "\",\"state\":\"running\"}";
    bindText(insertEvent_, 1, kOperationId);
    bindText(insertEvent_, 2, "app-bench");
    bindText(insertEvent_, 3, "checkpoint");
    bindText(insertEvent_, 4, detail);
    sqlite3_bind_double(insertEvent_, 5, now);
    runOnce(insertEvent_);
    bindText(pruneOperation_, 1, kOperationId);
    runOnce(pruneOperation_);
    runOnce(pruneAll_);
    exec("COMMIT");
    readOperation();
  }

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(handle_));
    }
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle_, sql, -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(handle_));
    }
    return statement;
  }
  static void bindText(sqlite3_stmt* statement, int index, std::string_view text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
  }
  void runOnce(sqlite3_stmt* statement) {
    const int result = sqlite3_step(statement);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (result != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(handle_));
  }
  void readOperation() {
    bindText(select_, 1, kOperationId);
    if (sqlite3_step(select_) != SQLITE_ROW) throw std::runtime_error("operation row missing");
    for (int column = 0; column < sqlite3_column_count(select_); ++column) {
      benchmark::DoNotOptimize(sqlite3_column_text(select_, column));
    }
    sqlite3_reset(select_);
    sqlite3_clear_bindings(select_);
  }

  sqlite3* handle_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* insertEvent_ = nullptr;
  sqlite3_stmt* pruneOperation_ = nullptr;
  sqlite3_stmt* pruneAll_ = nullptr;
};

void journalCheckpoint(RuntimeStateJournal& journal, std::int64_t iteration) {
  auto status = journal.checkpoint(std::string(kOperationId), checkpointName(iteration),
                                   corvel::RuntimeOperationStateV1::running, {},
                                   /*dockerSideEffectsApplied=*/false);
  benchmark::DoNotOptimize(status);
}

/// The journal and the bare connection, each on its own file, in alternate order round by round.
void BM_JournalAgainstBareCheckpoint(benchmark::State& state) {
  TemporaryDirectory journalDirectory;
  TemporaryDirectory bareDirectory;
  RuntimeStateJournal journal(seededJournal(journalDirectory));
  BareConnection connection(seededJournal(bareDirectory), /*synchronousFull=*/true);
  tavrin::bench::PairedRounds rounds;
  std::int64_t iteration = 0;
  for (auto _ : state) {
    rounds.round(
        state, [&] { journalCheckpoint(journal, iteration); },
        [&] { connection.checkpoint(checkpointName(iteration), static_cast<double>(iteration)); });
    ++iteration;
  }
  rounds.report(state, "journal against bare SQLite, one checkpoint", 1e-6, "us", 1.05);
  state.SetItemsProcessed(state.iterations());
}

/// What the commit costs: the bare statements without waiting for the disk.
void BM_BareCheckpointSynchronousOff(benchmark::State& state) {
  TemporaryDirectory directory;
  BareConnection connection(seededJournal(directory), /*synchronousFull=*/false);
  std::int64_t iteration = 0;
  for (auto _ : state) {
    connection.checkpoint(checkpointName(iteration), static_cast<double>(iteration));
    ++iteration;
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  const auto rounds = tavrin::bench::takeNumberOption(argc, argv, "rounds", 2000);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  benchmark::RegisterBenchmark("BM_JournalAgainstBareCheckpoint", BM_JournalAgainstBareCheckpoint)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(static_cast<benchmark::IterationCount>(rounds));
  benchmark::RegisterBenchmark("BM_BareCheckpointSynchronousOff", BM_BareCheckpointSynchronousOff)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tavrin::bench::PairedRounds::printSummary();
  return 0;
}
