/*
 * Pins the choice of the next idempotency key and the JSON form of an operation, using hand-built
 * statuses and the overload that takes a list, so no agent is called. One builder fills the fields
 * both tests need and leaves the optional ones empty, and each test then changes only what it
 * examines.
 */
#include "cli/commands/command_helpers.h"

#include <gtest/gtest.h>

#include "cli/clikit/catalogue.h"

namespace tavrin::TavrinCLI {
namespace {

using corvel::RuntimeOperationStateV1;
using State = RuntimeOperationStateV1;

// The defaults make a rollback that was last updated when it was created; `out{}` leaves release,
// generation, error and end time absent, which the dictionary test relies on.
corvel::RuntimeOperationStatusV1 operation(std::string id, std::string key, State state) {
  corvel::RuntimeOperationStatusV1 out{};
  out.operationId = std::move(id);
  out.idempotencyKey = std::move(key);
  out.kind = corvel::RuntimeOperationKindV1::rollback;
  out.state = state;
  out.checkpoint = "accepted";
  out.runtimeApplicationId = "rta-1";
  out.requestHash = "h";
  out.cancellationRequested = false;
  out.dockerSideEffectsApplied = false;
  out.createdAt = corvel::Timestamp(std::chrono::seconds(1700000000));
  out.updatedAt = out.createdAt;
  return out;
}

TEST(NextOperationIdempotencyKey, ResumesWhatIsUnderWayAndAdvancesPastWhatFinished) {
  const std::string base = "cli-link-abc";
  // The suffix is computed with the same digest the code uses, so the cases check which id is
  // hashed and how much of it is kept, not the digest itself.
  const std::string afterOp1 = base + "-" + digest("op-1").substr(0, 12);
  const struct {
    std::vector<corvel::RuntimeOperationStatusV1> operations;
    std::string expected;
    const char* why;
  } cases[] = {
      {{}, base, "no operation of the family"},
      {{operation("op-1", base, State::running)}, base, "running under the base"},
      {{operation("op-1", base, State::succeeded)}, afterOp1, "finished under the base"},
      {{operation("op-1", base + "-0123456789ab", State::failed)}, afterOp1,
       "the suffix comes from the id, not the old key"},
      {{operation("op-1", base + "x", State::succeeded)}, base, "another family"},
      {{operation("op-1", base + "-old", State::interrupted)}, base + "-old",
       "an interrupted operation is resumed"},
      {{operation("op-1", base, State::cancelled), operation("op-2", base + "-z", State::pending)},
       base + "-z", "the first one under way wins over an earlier finished one"},
  };
  for (const auto& c : cases) {
    corvel::RuntimeOperationListV1 list{c.operations, base};
    EXPECT_EQ(nextOperationIdempotencyKey(base, list), c.expected) << c.why;
  }
}

TEST(OperationDictionary, ShowsAbsentValuesAsNullAndKeepsKeysAndHashesOut) {
  auto status = operation("op-1", "secret-key", State::cancelRequested);
  Json out = operationDictionary(status);
  EXPECT_EQ(out.size(), 13u);
  EXPECT_EQ(out["state"], "cancel_requested");
  EXPECT_EQ(out["kind"], "rollback");
  EXPECT_TRUE(out["release_id"].is_null());
  EXPECT_TRUE(out["generation"].is_null());
  EXPECT_TRUE(out["error_code"].is_null());
  EXPECT_TRUE(out["terminal_at"].is_null());
  EXPECT_EQ(out["created_at"], "2023-11-14T22:13:20Z");
  // Searches the whole text rather than one key name, so the value would be found wherever it
  // appeared.
  EXPECT_EQ(out.dump().find("secret-key"), std::string::npos);

  // Present but zero: a test of the number instead of the optional would turn it into null.
  status.generation = 0;
  status.terminalAt = status.createdAt;
  out = operationDictionary(status);
  EXPECT_EQ(out["generation"], 0) << "generation 0 is shown, not hidden";
  EXPECT_EQ(out["terminal_at"], "2023-11-14T22:13:20Z");
}

}  // namespace
}  // namespace tavrin::TavrinCLI
