// What the executor's source files share and nothing outside the folder includes: the
// safe-boundary signal and the two templates that bracket adapter calls and drives.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "agent/executor/runtime_plan_executor.h"

namespace tavrin {

/// Thrown at a safe boundary when the operation's cancellation was requested; the executions
/// catch exactly this and settle the cancellation. It never leaves the executor.
struct CancellationAtSafeBoundary {};

template <class Body>
auto RuntimePlanExecutor::sideEffect(const std::string& operationId, Body&& body)
    -> decltype(body()) {
  {
    std::lock_guard lock(mutex_);
    inFlightOperations_.insert(operationId);
  }
  struct Leave {
    RuntimePlanExecutor& executor;
    const std::string& operationId;
    ~Leave() {
      std::lock_guard lock(executor.mutex_);
      executor.inFlightOperations_.erase(operationId);
    }
  } leave{*this, operationId};
  return body();
}

template <class Body>
RuntimePlanExecutor::Status RuntimePlanExecutor::driveExclusively(const std::string& operationId,
                                                                  Body&& body) {
  std::promise<Status> outcome;
  {
    std::unique_lock lock(mutex_);
    auto running = pendingExecutions_.find(operationId);
    if (running != pendingExecutions_.end()) {
      std::shared_future<Status> joined = running->second;
      ++joinedDrives_;
      lock.unlock();
      return joined.get();  // the running drive's status or error
    }
    pendingExecutions_.emplace(operationId, outcome.get_future().share());
  }
  auto leave = [&] {
    std::lock_guard lock(mutex_);
    pendingExecutions_.erase(operationId);
  };
  try {
    Status status = body();
    leave();
    outcome.set_value(status);
    return status;
  } catch (...) {
    leave();
    outcome.set_exception(std::current_exception());
    throw;
  }
}

}  // namespace tavrin
