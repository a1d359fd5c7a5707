/*
 * Checks the code list, its JSON form and the two error builders. The list is walked once to prove
 * order, uniqueness and the round trip through the lookup, then probed with integers around its
 * gaps. A small record with one code field stands for the records that carry a code, so that
 * decoding failures can be checked with their path. The builder tests count the user info entries,
 * which catches an entry nobody asked for as well as a missing one.
 */
#include "shared/agent/agent_errors.h"

#include <gtest/gtest.h>

#include <set>

namespace corvel {
namespace {

TEST(RuntimeAgentErrorCode, IsAClosedListOfFiftyTwoDistinctValues) {
  std::set<std::int64_t> values;
  std::int64_t previous = 0;
  for (auto code : kRuntimeAgentErrorCodes) {
    // The start value 0 makes the first pass check that the codes are positive; strictly rising
    // values also rule out duplicates.
    EXPECT_GT(rawValue(code), previous);  // declared in ascending order
    previous = rawValue(code);
    values.insert(rawValue(code));
    EXPECT_EQ(runtimeAgentErrorCode(rawValue(code)), code);
  }
  // Adding a code to the list means changing this number and the test's name.
  EXPECT_EQ(values.size(), 52u);
}

// Covers both ends of the list, the integers just past a run of codes, zero, and a negated code:
// -1002 must not be taken for 1002.
TEST(RuntimeAgentErrorCode, ConstructsOnlyFromItsOwnValues) {
  const struct {
    std::int64_t value;
    std::optional<RuntimeAgentErrorCode> code;
  } cases[] = {
      {1999, RuntimeAgentErrorCode::internalFailure},
      {1404, RuntimeAgentErrorCode::policyViolation},
      {1001, RuntimeAgentErrorCode::incompatibleProtocol},
      {1401, std::nullopt},  // the gap after 1315
      {1316, std::nullopt},
      {0, std::nullopt},
      {-1002, std::nullopt},
      {2000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(runtimeAgentErrorCode(c.value), c.code);
  }
}

struct CodeHolder {
  // Differs from the 1502 decoded below, so the round trip passes only if decoding really sets the
  // field.
  RuntimeAgentErrorCode code = RuntimeAgentErrorCode::internalFailure;
  bool operator==(const CodeHolder&) const = default;
};
void to_json(Json& out, const CodeHolder& value) { putField(out, "code", value.code); }
void from_json(const Json& in, CodeHolder& value) {
  value.code = requireField<RuntimeAgentErrorCode>(in, "code");
}

TEST(RuntimeAgentErrorCode, TravelsAsTheBareInteger) {
  CodeHolder holder{RuntimeAgentErrorCode::processTimedOut};
  EXPECT_EQ(corvelEncode(holder), R"({"code":1502})");
  EXPECT_EQ(corvelDecode<CodeHolder>(R"({"code":1502})"), holder);

  // In order: an integer in a gap of the list, the right number as text, the name of a case, and a
  // fraction that must not be cut down to 1502.
  const char* refused[] = {R"({"code":1401})", R"({"code":"1502"})",
                           R"({"code":"processTimedOut"})", R"({"code":1502.5})"};
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    try {
      corvelDecode<CodeHolder>(text);
      // Reached only when the decoder accepted the text; it fails the test without ending the
      // loop, so the remaining texts are still tried.
      ADD_FAILURE() << "decoded";
    } catch (const JsonDecodeError& error) {
      // For 1401 the code's own decoder throws with an empty path, so the field name has to be
      // added by the lookup of the field around it.
      EXPECT_EQ(error.path(), "code");
    }
  }
}

TEST(RuntimeAgentErrors, NsErrorCarriesTheCodeAndOnlyTheTextsGiven) {
  auto plain = RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest, "Bad request.");
  EXPECT_EQ(plain.domain(), "com.fennbrook.corvel.runtime-agent");
  EXPECT_TRUE(RuntimeAgentErrors::isRuntimeAgentError(plain));
  EXPECT_EQ(plain.code(), 1002);
  // The description and the runtime error code; neither absent text leaves an entry behind.
  EXPECT_EQ(plain.userInfo().size(), 2u);
  EXPECT_EQ(plain.stringValue(kLocalizedDescriptionKey), "Bad request.");
  EXPECT_EQ(plain.integerValue(RuntimeAgentErrors::kRuntimeErrorCodeKey), 1002);
  EXPECT_EQ(plain.message(), "Bad request.");
  EXPECT_FALSE(plain.failureReason().has_value());
  EXPECT_FALSE(plain.recoverySuggestion().has_value());

  // Presence is what counts: an empty text is kept.
  auto full = RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::processTimedOut, "Timed out.", "",
                                          "Try again.");
  EXPECT_EQ(full.code(), 1502);
  // The same two entries plus the failure reason, although it is empty, and the recovery
  // suggestion.
  EXPECT_EQ(full.userInfo().size(), 4u);
  EXPECT_EQ(full.failureReason(), "");
  EXPECT_EQ(full.stringValue(kLocalizedFailureReasonKey), "");
  EXPECT_EQ(full.recoverySuggestion(), "Try again.");
  EXPECT_EQ(full.integerValue(RuntimeAgentErrors::kRuntimeErrorCodeKey), full.code());
}

TEST(RuntimeAgentErrors, SemanticErrorIsAPolicyViolationWithItsFields) {
  auto bare = RuntimeAgentErrors::semanticError("app.build.catalog_unavailable", "build",
                                                "The catalog is unavailable.", std::nullopt,
                                                "edit_project", true, std::nullopt);
  EXPECT_EQ(bare.domain(), RuntimeAgentErrors::domain);
  EXPECT_EQ(bare.code(), 1404);
  // Description, runtime code, semantic code, phase, stage, action and retryable; the two absent
  // texts add nothing.
  EXPECT_EQ(bare.userInfo().size(), 7u);
  EXPECT_EQ(bare.message(), "The catalog is unavailable.");
  EXPECT_EQ(bare.integerValue(RuntimeAgentErrors::kRuntimeErrorCodeKey), 1404);
  EXPECT_EQ(bare.stringValue(RuntimeAgentErrors::kSemanticErrorCodeKey),
            "app.build.catalog_unavailable");
  EXPECT_EQ(bare.stringValue(RuntimeAgentErrors::kSemanticPhaseKey), "build");
  EXPECT_EQ(bare.stringValue(RuntimeAgentErrors::kOperationStageKey), "build");
  EXPECT_EQ(bare.stringValue(RuntimeAgentErrors::kSemanticActionKey), "edit_project");
  EXPECT_EQ(bare.booleanValue(RuntimeAgentErrors::kSemanticRetryableKey), true);
  EXPECT_FALSE(bare.failureReason().has_value());

  auto full =
      RuntimeAgentErrors::semanticError("app.release.blocked", "release", "Blocked.",
                                        "A policy blocks it.", "none", false, "Nothing to do.");
  // The seven fixed entries plus the failure reason and the action message.
  EXPECT_EQ(full.userInfo().size(), 9u);
  EXPECT_EQ(full.failureReason(), "A policy blocks it.");
  EXPECT_EQ(full.stringValue(RuntimeAgentErrors::kSemanticActionMessageKey), "Nothing to do.");
  EXPECT_EQ(full.booleanValue(RuntimeAgentErrors::kSemanticRetryableKey), false);
  EXPECT_FALSE(full.recoverySuggestion().has_value());
  // Checks the key itself as well as the accessor, since semanticError has no parameter for a
  // suggestion.
  EXPECT_FALSE(full.userInfo().contains(kLocalizedRecoverySuggestionKey));
}

// The domain alone decides, so an error built by another domain's builder must not match, whatever
// its code.
TEST(RuntimeAgentErrors, RecognisesOnlyItsOwnDomain) {
  EXPECT_FALSE(RuntimeAgentErrors::isRuntimeAgentError(CorvelXPCError::nsError("Other.")));
}

}  // namespace
}  // namespace corvel
