/*
 * Pins down the refusal error, the names of its codes and the rules that tie the limits together.
 * The error tests build failures and compare their text and fields, and the code test converts
 * each table row in both directions. One limit test checks the standard bounds; the other alters a
 * fresh copy of them for each row and compares the verdict with the expected one. The tests share
 * no mutable state, so their order does not matter.
 */
#include "agent/host/build_context_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace tavrin {
namespace {

using Code = SecureBuildContextFailureCode;

TEST(SecureBuildContextFailure, DescribesItselfWithThePathOrTheProject) {
  const SecureBuildContextFailure project(Code::invalidConfiguration, "",
                                          "secure-context limits are inconsistent");
  EXPECT_STREQ(project.what(),
               "Tavrin refused the selected project: secure-context limits are inconsistent");
  EXPECT_EQ(project.failureReason(), std::nullopt);
  EXPECT_EQ(project.recoverySuggestion(), std::nullopt);

  const SecureBuildContextFailure member(Code::hardLink, "data/link.txt",
                                         "hard-linked files are not accepted");
  EXPECT_EQ(member.message(), "Tavrin refused data/link.txt: hard-linked files are not accepted");

  // It travels as an ordinary error of the system.
  try {
    // The throw copies `member`, which therefore stays usable for the comparison below; catching
    // by reference avoids slicing the copy down to its base.
    throw member;
  } catch (const corvel::CorvelError& error) {
    EXPECT_STREQ(error.what(), member.what());
  }
}

TEST(SecureBuildContextFailure, ComparesAllThreeFields) {
  const SecureBuildContextFailure base(Code::fileChanged, "a", "changed");
  EXPECT_EQ(base, SecureBuildContextFailure(Code::fileChanged, "a", "changed"));
  // From here each line changes a single field, so leaving one field out of the comparison fails
  // exactly one of them. The class declares only ==, from which C++20 derives !=.
  EXPECT_NE(base, SecureBuildContextFailure(Code::inputOutput, "a", "changed"));
  EXPECT_NE(base, SecureBuildContextFailure(Code::fileChanged, "b", "changed"));
  EXPECT_NE(base, SecureBuildContextFailure(Code::fileChanged, "a", "moved"));
}

TEST(SecureBuildContextFailureCode, RawValuesAreTheCaseNames) {
  EXPECT_EQ(corvel::enumFromRaw<Code>("hardLink"), Code::hardLink);
  EXPECT_EQ(corvel::enumFromRaw<Code>("HardLink"), std::nullopt);
  EXPECT_EQ(corvel::enumFromRaw<Code>(""), std::nullopt);
  // Adding a row means raising this count. It also catches a dropped row, which the loop below
  // cannot notice because it walks only the rows present.
  EXPECT_EQ(std::size(kSecureBuildContextFailureCodeNames), 12u);
  for (const auto& [code, raw] : kSecureBuildContextFailureCodeNames) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(corvel::enumFromRaw<Code>(raw), code);
    EXPECT_EQ(corvel::rawValue(code), raw);
  }
}

TEST(SecureBuildContextLimits, StandardLimitsAreConsistent) {
  EXPECT_TRUE(kSecureBuildContextLimits.isConsistent());
}

TEST(SecureBuildContextLimits, EachBoundIsCheckedAtItsEdge) {
  using Change = std::function<void(SecureBuildContextLimits&)>;
  const struct {
    std::string_view why;
    Change change;
    bool consistent;
  } cases[] = {
      {"archive 1023", [](auto& l) { l.maximumArchiveBytes = 1023; }, false},
      {"archive 1024 with files that fit",
       [](auto& l) {
         // The extracted and single-file bounds must come down too: left at 858993459, the
         // extracted bound would exceed 1024 and the verdict would be false. The two ignore-file
         // bounds are compared with each other, not with the archive.
         l.maximumArchiveBytes = 1024;
         l.maximumExtractedBytes = 1024;
         l.maximumIndividualFileBytes = 1024;
         l.maximumDockerignoreBytes = 1024;
         l.maximumDockerignorePatternBytes = 1024;
       },
       true},
      {"extracted above archive",
       [](auto& l) { l.maximumExtractedBytes = l.maximumArchiveBytes + 1; }, false},
      {"extracted equal to archive",
       [](auto& l) { l.maximumExtractedBytes = l.maximumArchiveBytes; }, true},
      {"no entries", [](auto& l) { l.maximumEntries = 0; }, false},
      {"negative entries", [](auto& l) { l.maximumEntries = -1; }, false},
      {"one file above extracted",
       [](auto& l) { l.maximumIndividualFileBytes = l.maximumExtractedBytes + 1; }, false},
      {"path 0", [](auto& l) { l.maximumRelativePathBytes = 0; }, false},
      {"path 256", [](auto& l) { l.maximumRelativePathBytes = 256; }, true},
      {"path 257", [](auto& l) { l.maximumRelativePathBytes = 257; }, false},
      {"link target 0", [](auto& l) { l.maximumSymlinkTargetBytes = 0; }, false},
      {"link target 101", [](auto& l) { l.maximumSymlinkTargetBytes = 101; }, false},
      {"depth 0", [](auto& l) { l.maximumDirectoryDepth = 0; }, false},
      {"ignore file 0", [](auto& l) { l.maximumDockerignoreBytes = 0; }, false},
      {"ignore rules 0", [](auto& l) { l.maximumDockerignoreRules = 0; }, false},
      {"pattern 0", [](auto& l) { l.maximumDockerignorePatternBytes = 0; }, false},
      {"pattern above the ignore file",
       [](auto& l) {
         // The pattern bound is signed and the ignore-file bound unsigned, hence the cast. With
         // the standard limits this gives 1048577 against 1048576, one byte too many.
         l.maximumDockerignorePatternBytes =
             static_cast<std::int64_t>(l.maximumDockerignoreBytes) + 1;
       },
       false},
      {"pattern equal to the ignore file",
       [](auto& l) {
         l.maximumDockerignorePatternBytes = static_cast<std::int64_t>(l.maximumDockerignoreBytes);
       },
       true},
      {"pattern limit negative", [](auto& l) { l.maximumDockerignorePatternBytes = -1; }, false},
      {"sparse files allowed", [](auto& l) { l.rejectSparseFiles = false; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new copy for each row keeps one change from leaking into the next.
    SecureBuildContextLimits limits = kSecureBuildContextLimits;
    c.change(limits);
    EXPECT_EQ(limits.isConsistent(), c.consistent);
    // Proves that the row changed something: if the standard path bound became 256, the "path 256"
    // row would fail here instead of passing without testing an edge.
    EXPECT_NE(limits, kSecureBuildContextLimits);
  }
}

}  // namespace
}  // namespace tavrin
