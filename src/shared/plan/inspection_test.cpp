/*
 * Tests that inspection summaries survive encoding and decoding, and that incomplete or misspelled
 * ones are refused.
 */
#include "shared/plan/inspection.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

TEST(InspectionSummary, ViolationCodesAreRequiredButMayBeEmpty) {
  auto passed =
      corvelDecode<RuntimeInspectionSummaryV1>(R"({"status":"passed","violation_codes":[]})");
  EXPECT_EQ(passed, (RuntimeInspectionSummaryV1{.status = RuntimeInspectionStatusV1::passed,
                                                .violationCodes = {}}));
  // Compares the exact text, which also shows that an absent digest leaves no key behind.
  EXPECT_EQ(corvelEncode(passed), R"({"status":"passed","violation_codes":[]})");
  RuntimeInspectionSummaryV1 failed{.status = RuntimeInspectionStatusV1::failed,
                                    .inspectedArtifactDigest = "sha256:cc",
                                    .violationCodes = {"runs_as_root", "setuid_binary"}};
  EXPECT_EQ(corvelDecode<RuntimeInspectionSummaryV1>(corvelEncode(failed)), failed);

  // Each document has one fault: no violation codes, a status in the wrong case, no status, or
  // codes given as a string instead of a list.
  const char* invalid[] = {
      R"({"status":"passed"})",
      R"({"status":"Passed","violation_codes":[]})",
      R"({"violation_codes":[]})",
      R"({"status":"pending","violation_codes":"none"})",
  };
  for (const char* document : invalid) {
    SCOPED_TRACE(document);
    EXPECT_THROW(corvelDecode<RuntimeInspectionSummaryV1>(document), JsonDecodeError);
  }
}

TEST(InspectionStatus, ReadsOnlyItsExactValues) {
  // The lookup itself reports an unknown name as nullopt; it is decoding that turns it into a
  // JsonDecodeError.
  EXPECT_EQ(enumFromRaw<RuntimeInspectionStatusV1>("Pending"), std::nullopt);
}

}  // namespace
}  // namespace corvel
