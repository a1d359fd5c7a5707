#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/executor/executor_test_support.h"
#include "agent/executor/runtime_plan_executor.h"
#include "agent/executor/runtime_plan_executor_errors.h"
#include "agent/executor/unconnected_adapters.h"
#include "agent/records/journal_error.h"

namespace tavrin {
namespace {

using corvel::RuntimeDataKindV1;
using corvel::RuntimeOperationStateV1;
using test::ScriptedAdapters;
using testing::ElementsAre;

class Deployment : public test::ExecutorFixture {};

TEST_F(Deployment, PrintTrail) {
  corvel::RuntimePlanV1 plan = test::planWithData("app-a", "rel-1", RuntimeDataKindV1::none);
  plan.releaseTask = corvel::test::migrateTask();
  const auto result = deploy(plan, "key-1");
  for (const auto& c : trail(result.operationId)) std::cerr << c << "\n";
  for (const auto& c : adapters().calls()) std::cerr << "  " << c << "\n";
}

}  // namespace
}  // namespace tavrin
