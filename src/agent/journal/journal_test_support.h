// What the journal's tests share: a journal on a fresh file in its own temporary directory with a
// clock the test moves, a side connection for arranging and reading rows, valid begin and link
// requests and owned resources, beside the records' own test helpers (records_test_support.h).
// Header-only; tests include it, the library never does.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "agent/journal/journal_database.h"
#include "agent/journal/journal_open.h"
#include "agent/journal/journal_rows.h"
#include "agent/records/journal_records.h"
#include "agent/records/records_test_support.h"
#include "shared/plan/operation_requests.h"
#include "shared/plan/plan.h"
#include "shared/plan/plan_test_support.h"

namespace tavrin::test {

/// A request that passes its own validation: hashes computed from key and plan.
inline corvel::RuntimeBeginDeploymentRequestV1 beginRequest(corvel::RuntimePlanV1 plan,
                                                            std::string idempotencyKey) {
  corvel::RuntimeBeginDeploymentRequestV1 request;
  request.planHash = plan.planHash();
  request.requestHash =
      corvel::RuntimeBeginDeploymentRequestV1::makeRequestHash(idempotencyKey, request.planHash);
  request.idempotencyKey = std::move(idempotencyKey);
  request.plan = std::move(plan);
  return request;
}

/// A link request that passes its own validation: its hash computed from its fields.
inline corvel::RuntimePublicationLinkRequestV1 linkRequest(
    std::string key, std::string releaseId, std::string routeBindingId = "rb-1",
    std::string applicationId = "app-1", std::string url = "https://app.example.com/") {
  corvel::RuntimePublicationLinkRequestV1 request{.idempotencyKey = std::move(key),
                                                  .requestHash = "",
                                                  .runtimeApplicationId = std::move(applicationId),
                                                  .releaseId = std::move(releaseId),
                                                  .routeBindingId = std::move(routeBindingId),
                                                  .publicURL = std::move(url)};
  request.requestHash = corvel::RuntimePublicationLinkRequestV1::makeRequestHash(
      request.idempotencyKey, request.runtimeApplicationId, request.releaseId,
      request.routeBindingId, request.publicURL);
  return request;
}

/// A valid owned resource of an operation's application, release and generation.
inline RuntimeOwnedResourceRecord ownedResource(const corvel::RuntimeOperationStatusV1& operation,
                                                RuntimeOwnedResourceKind kind,
                                                std::string providerId, std::string resourceId,
                                                std::string runtimeInstanceId = "ri-1",
                                                std::string workspaceId = "ws-1") {
  RuntimeOwnedResourceRecord record{
      .resourceId = std::move(resourceId),
      .kind = kind,
      .providerId = std::move(providerId),
      .workspaceId = std::move(workspaceId),
      .runtimeApplicationId = operation.runtimeApplicationId,
      .releaseId = operation.releaseId.value_or(""),
      .runtimeInstanceId = std::move(runtimeInstanceId),
      .generation = operation.generation.value_or(0),
      .ownershipLabels = {},
  };
  record.ownershipLabels = {
      {"io.tavrin.owner", "runtime-agent"},
      {"io.tavrin.workspace-id", record.workspaceId},
      {"io.tavrin.app-id", record.runtimeApplicationId},
      {"io.tavrin.release-id", record.releaseId},
      {"io.tavrin.runtime-instance-id", record.runtimeInstanceId},
      {"io.tavrin.generation", std::to_string(record.generation)},
  };
  return record;
}

/// A journal in a fresh private directory. The clock starts at 2026-01-01T00:00:00Z and moves
/// only when the test advances it, so stored times are exact.
class RuntimeJournalFixture : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "runtime-journal-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    path_ = base_ / "runtime" / std::string(kRuntimeJournalFileName);
    open();
  }
  void TearDown() override {
    journal_.reset();
    std::filesystem::remove_all(base_);
  }

  RuntimeStateJournal& journal() { return *journal_; }
  const std::filesystem::path& path() const { return path_; }

  /// Closes the journal and opens the same file again, as an agent restart does.
  void reopen() {
    journal_.reset();
    open();
  }

  RuntimeStateJournal::Clock clock() {
    return [this] { return now_; };
  }
  std::chrono::system_clock::time_point now() const { return now_; }
  void advance(std::chrono::milliseconds step) { now_ += step; }

  /// Begins a deployment of `plan` under `idempotencyKey` through the public operation.
  corvel::RuntimeOperationStatusV1 begin(const corvel::RuntimePlanV1& plan,
                                         const std::string& idempotencyKey) {
    return journal().beginDeployment(beginRequest(plan, idempotencyKey));
  }

  /// Ends an operation through the public completion, at checkpoint "ended".
  corvel::RuntimeOperationStatusV1 finish(const corvel::RuntimeOperationStatusV1& operation,
                                          corvel::RuntimeOperationStateV1 state) {
    return journal().finishOperation(operation.operationId, state, "ended", std::nullopt);
  }

  /// Ends a deployment below the completion family: applies the outcome to release and
  /// application and closes the operation row, writing no event. For tests of the families that
  /// the completion builds on.
  void finishDeploymentRows(const corvel::RuntimeOperationStatusV1& operation,
                            corvel::RuntimeOperationStateV1 state) {
    journal().onQueue([&](RuntimeJournalDatabase& database) {
      database.transaction([&] {
        finishDeployment(database, operation, state, now());
        RuntimeJournalStatement update = database.prepare(
            "UPDATE operations SET state = ?, terminal_at = ? WHERE operation_id = ?");
        update.bindText(1, corvel::rawValue(state));
        update.bindDate(2, now());
        update.bindText(3, operation.operationId);
        update.run();
      });
    });
  }

  // A second connection on the same file, for arranging rows the operations cannot make and for
  // reading back what they wrote. Each call opens and closes it.
  void rawExecute(std::string_view sql) {
    RuntimeJournalDatabase database(path_);
    database.execute("PRAGMA foreign_keys = ON");
    database.execute(sql);
  }
  std::optional<std::int64_t> rawInt(std::string_view sql) {
    RuntimeJournalDatabase database(path_);
    return database.scalarInt(sql);
  }
  std::optional<std::string> rawString(std::string_view sql) {
    RuntimeJournalDatabase database(path_);
    return database.scalarString(sql);
  }
  std::int64_t count(std::string_view table, std::string_view where = "1") {
    return rawInt("SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + std::string(where))
        .value_or(-1);
  }

  std::filesystem::path base_;
  std::filesystem::path path_;
  std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));

 private:
  void open() { journal_ = std::make_unique<RuntimeStateJournal>(path_, clock()); }

  std::unique_ptr<RuntimeStateJournal> journal_;
};

}  // namespace tavrin::test
