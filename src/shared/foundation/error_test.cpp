/*
 * Pins down how an error's texts relate to its user info: the wrapper stores a single entry, and
 * the message and optional texts are read back from that map. Present but empty, missing and
 * mistyped entries are told apart.
 */
#include "shared/foundation/error.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

TEST(CorvelXPCError, WrapsTheMessageAsTheOnlyUserInfoEntry) {
  DomainError error = CorvelXPCError::nsError("The backend did not answer.");

  EXPECT_EQ(error.domain(), "com.fennbrook.corvel");
  EXPECT_EQ(error.code(), 1);
  // Comparing the whole map also proves that no empty reason or suggestion entry is added, which
  // would cross to the other program as a present text.
  EXPECT_EQ(error.userInfo(),
            (UserInfo{{std::string(kLocalizedDescriptionKey), "The backend did not answer."}}));
  EXPECT_EQ(error.message(), "The backend did not answer.");
  EXPECT_STREQ(error.what(), "The backend did not answer.");
  EXPECT_EQ(error.failureReason(), std::nullopt);
  EXPECT_EQ(error.recoverySuggestion(), std::nullopt);
}

TEST(DomainError, ReadsItsTextsFromTheUserInfo) {
  // The suggestion holds an integer on purpose: it must be absent as a text, yet still readable
  // through integerValue, because the map keeps the original value.
  DomainError error("com.example.test", 7,
                    {{std::string(kLocalizedDescriptionKey), "Deploy failed."},
                     {std::string(kLocalizedFailureReasonKey), ""},
                     {std::string(kLocalizedRecoverySuggestionKey), std::int64_t{3}},
                     {"runtime_error_code", "deploy_failed"}});

  EXPECT_EQ(error.message(), "Deploy failed.");
  EXPECT_EQ(error.failureReason(), std::optional<std::string>(""));  // present though empty
  EXPECT_EQ(error.recoverySuggestion(), std::nullopt);               // not a string
  EXPECT_EQ(error.stringValue("runtime_error_code"), "deploy_failed");
  EXPECT_EQ(error.integerValue(kLocalizedRecoverySuggestionKey), 3);

  // With no description at all the message falls back to an empty string, so what() still has a
  // valid string to return.
  DomainError bare("com.example.test", 2, {});
  EXPECT_EQ(bare.message(), "");
  EXPECT_EQ(bare.failureReason(), std::nullopt);
}

}  // namespace
}  // namespace corvel
