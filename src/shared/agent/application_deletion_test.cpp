/*
 * Pins the limits of deletion identifiers, the single error of the request check and the JSON form
 * of both records. The identifier tables pair an input with the reason for it, and SCOPED_TRACE
 * adds that reason to a failure, since the loops would otherwise report the same line for every
 * row. Fixed JSON texts stand beside the round trips, because a key misspelt the same way in
 * encoder and decoder would still survive a round trip.
 */
#include "shared/agent/application_deletion.h"

#include <gtest/gtest.h>

#include "shared/plan/validation.h"

namespace corvel {
namespace {

using Request = RuntimeApplicationDeletionRequestV2;

// `count` is a number of units, not bytes: a two-byte unit with a count of 128 gives 256 bytes.
std::string repeated(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(BoundedIdentifier, BoundsBytesAndRefusesControlAndFormatCharacters) {
  // The NUL case gives its length, 7, since a plain literal would end after "app" and be accepted.
  // The byte order mark is a separate literal because the "a" of "app" is a hex digit and would be
  // read as part of the escape.
  const struct {
    std::string value;
    bool accepted;
    const char* why;
  } cases[] = {
      {repeated("a", 256), true, "256 ASCII bytes"},
      {repeated("a", 257), false, "257 ASCII bytes"},
      {repeated("\xC3\xA9", 128), true, "128 two-byte characters, 256 bytes"},
      {repeated("\xC3\xA9", 129), false, "129 two-byte characters, 258 bytes"},
      {"", false, "empty"},
      {"app one", true, "spaces are not control characters"},
      {"\xE5\xBA\x94\xE7\x94\xA8", true, "non-Latin letters"},
      {" app ", true, "not trimmed, and white space at the ends is fine"},
      {"app\tone", false, "tab (Cc)"},
      {"app\none", false, "line feed (Cc)"},
      {std::string("app\0one", 7), false, "NUL (Cc)"},
      {"app\xE2\x80\x8Done", false, "zero-width joiner U+200D (Cf)"},
      {"\xEF\xBB\xBF"
       "app",
       false, "byte order mark U+FEFF (Cf)"},
      {"app\xC2\x85", false, "next line U+0085 (Cc)"},
      {"app\xFF", false, "not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Request::isBoundedIdentifier(c.value), c.accepted);
  }
}

TEST(ApplicationDeletionRequest, EitherInvalidIdentifierFailsWithTheOneField) {
  // Each row spoils one identifier and leaves the other valid, so a check that looked at one of
  // them alone would let some rows through.
  const struct {
    Request request;
    const char* why;
  } cases[] = {
      {{"", "provider-1"}, "empty application"},
      {{"app-1", ""}, "empty provider instance with a valid application"},
      {{repeated("a", 257), "provider-1"}, "long application"},
      {{"app-1", repeated("p", 257)}, "long provider instance"},
      {{"app\xE2\x80\x8D", "provider-1"}, "format character in application"},
      {{"app-1", "provider\n"}, "line feed in provider instance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      c.request.validate();
      ADD_FAILURE() << "validated";
    } catch (const RuntimePlanValidationError& error) {
      EXPECT_EQ(error.field(), "application_deletion_v2");
      EXPECT_EQ(error.message(), "The runtime plan contains an invalid application_deletion_v2.");
    }
  }
}

TEST(ApplicationDeletionRequest, AcceptsIdentifiersAtTheBoundsWithoutComparingThem) {
  // The extra parentheses keep the preprocessor from splitting the macro's argument at the comma
  // inside the braces.
  EXPECT_NO_THROW((Request{repeated("a", 256), repeated("\xC3\xA9", 128)}.validate()));
  EXPECT_NO_THROW((Request{"same", "same"}.validate()));
  EXPECT_NO_THROW((Request{"app/../x", "p@1"}.validate()));  // no repertoire beyond Cc and Cf
}

TEST(ApplicationDeletionRequest, JsonUsesSnakeCaseKeysAndRequiresBoth) {
  Request request{"app-1", "provider-1"};
  // The keys come out in alphabetical order, although to_json puts runtime_application_id first.
  EXPECT_EQ(corvelEncode(request),
            R"({"provider_instance_id":"provider-1","runtime_application_id":"app-1"})");
  EXPECT_EQ(corvelDecode<Request>(corvelEncode(request)), request);
  EXPECT_THROW(corvelDecode<Request>(R"({"runtime_application_id":"app-1"})"), JsonDecodeError);
  EXPECT_THROW(
      corvelDecode<Request>(R"({"runtime_application_id":"app-1","provider_instance_id":7})"),
      JsonDecodeError);
}

TEST(ApplicationDeletionResult, RoundTripsBothDispositions) {
  const RuntimeApplicationDeletionResultV2 results[] = {
      {"app-1", RuntimeApplicationDeletionDispositionV2::deleted, {"p-1", "p-2"}},
      {"app-1", RuntimeApplicationDeletionDispositionV2::requiresDatabaseDetach, {}},
  };
  for (const auto& result : results) {
    SCOPED_TRACE(corvelEncode(result));
    EXPECT_EQ(corvelDecode<RuntimeApplicationDeletionResultV2>(corvelEncode(result)), result);
  }
  // Starts from fixed text, so it also checks the names on the wire and that an empty list is
  // written as [] rather than left out.
  const std::string detach =
      R"({"deleted_provider_instance_ids":[],"disposition":"requires_database_detach",)"
      R"("runtime_application_id":"app-1"})";
  EXPECT_EQ(corvelEncode(corvelDecode<RuntimeApplicationDeletionResultV2>(detach)), detach);
}

TEST(ApplicationDeletionResult, DecodingFailsOnUnknownDispositionOrMissingKey) {
  // One fault a document: hyphens for underscores, a capital letter, the list missing, the
  // application missing, a number in the list.
  const char* documents[] = {
      R"({"runtime_application_id":"a","disposition":"requires-database-detach",)"
      R"("deleted_provider_instance_ids":[]})",
      R"({"runtime_application_id":"a","disposition":"Deleted","deleted_provider_instance_ids":[]})",
      R"({"runtime_application_id":"a","disposition":"deleted"})",
      R"({"disposition":"deleted","deleted_provider_instance_ids":[]})",
      R"({"runtime_application_id":"a","disposition":"deleted","deleted_provider_instance_ids":[1]})",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    EXPECT_THROW(corvelDecode<RuntimeApplicationDeletionResultV2>(document), JsonDecodeError);
  }
}

}  // namespace
}  // namespace corvel
