/*
 * Checks what the RuntimeJournalError factories in the table produce: message text, numeric code,
 * domain and user info. The table pairs a built error with the literal message and code it must
 * carry, and one loop puts the same assertions to each row. Comparison between errors is tested
 * after the loop.
 */
#include "agent/records/journal_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

TEST(RuntimeJournalError, CarriesItsMessageAndCodeInTheAgentDomain) {
  const struct {
    RuntimeJournalError error;
    std::string message;
    // 1601 goes with the rows about the database itself (opening, updating, corruption, schema,
    // path), 1602 with those about a request, record, transition or value.
    std::int64_t code;
  } cases[] = {
      {RuntimeJournalError::databaseOpen("x"), "Tavrin could not open the runtime journal: x",
       1601},
      {RuntimeJournalError::databaseFailure("x"), "Tavrin could not update the runtime journal: x",
       1601},
      {RuntimeJournalError::corruptDatabase("x"), "Tavrin found a corrupt runtime journal: x",
       1601},
      {RuntimeJournalError::unsupportedSchema(17),
       "Tavrin requires runtime journal schema 20; found 17.", 1601},
      {RuntimeJournalError::idempotencyConflict("k"),
       "Idempotency key k was already used for a different request.", 1602},
      {RuntimeJournalError::planConflict("r"),
       "Release r was already recorded with a different runtime plan.", 1602},
      {RuntimeJournalError::requestConflict("r"),
       "Release r was already recorded by a different deployment request.", 1602},
      {RuntimeJournalError::invalidTransition("why"),
       "The runtime operation cannot transition: why", 1602},
      {RuntimeJournalError::recordNotFound("op"), "Runtime journal record op was not found.", 1602},
      {RuntimeJournalError::boundExceeded("v"), "Runtime journal value v exceeds its bound.", 1602},
      {RuntimeJournalError::unsafeDatabasePath(), "Tavrin refused an unsafe runtime journal path.",
       1601},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.domain(), corvel::RuntimeAgentErrors::domain);
    // The code is one of the two user info entries, read back by key below, so an extra or missing
    // entry fails here.
    EXPECT_EQ(c.error.userInfo().size(), 2u);
    EXPECT_EQ(c.error.integerValue(corvel::RuntimeAgentErrors::kRuntimeErrorCodeKey), c.code);
    EXPECT_FALSE(c.error.failureReason().has_value());
    EXPECT_FALSE(c.error.recoverySuggestion().has_value());
  }
  EXPECT_EQ(RuntimeJournalError::planConflict("a"), RuntimeJournalError::planConflict("a"));
  EXPECT_FALSE(RuntimeJournalError::planConflict("a") == RuntimeJournalError::planConflict("b"));
  // Both errors carry code 1602 and the argument "a", so an equality that compared only those
  // would take them for the same error.
  EXPECT_FALSE(RuntimeJournalError::planConflict("a") == RuntimeJournalError::requestConflict("a"));
}

}  // namespace
}  // namespace tavrin
