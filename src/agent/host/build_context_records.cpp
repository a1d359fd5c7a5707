/*
 * Judges whether a set of bounds agrees with itself and words a refusal; the failure's constructor
 * fixes that wording as its message, while the test printer reads the stored fields instead.
 */
#include "agent/host/build_context_records.h"

#include <ostream>
#include <utility>

namespace tavrin {

// The pattern bound is tested for at least 1 before its cast, because -1 would convert to
// 18446744073709551615.
bool SecureBuildContextLimits::isConsistent() const {
  return maximumArchiveBytes >= 1024 && maximumExtractedBytes <= maximumArchiveBytes &&
         maximumEntries >= 1 && maximumIndividualFileBytes <= maximumExtractedBytes &&
         maximumRelativePathBytes >= 1 && maximumRelativePathBytes <= 256 &&
         maximumSymlinkTargetBytes >= 1 && maximumSymlinkTargetBytes <= 100 &&
         maximumDirectoryDepth >= 1 && maximumDockerignoreBytes != 0 &&
         maximumDockerignoreRules >= 1 && maximumDockerignorePatternBytes >= 1 &&
         static_cast<std::uint64_t>(maximumDockerignorePatternBytes) <= maximumDockerignoreBytes;
}

std::string describeSecureBuildContextFailure(std::string_view relativePath,
                                              std::string_view detail) {
  std::string description = "Tavrin refused ";
  description += relativePath.empty() ? std::string_view("the selected project") : relativePath;
  description += ": ";
  description += detail;
  return description;
}

// The base class is initialised first, so the message is composed while both strings still hold
// their text; only afterwards are they moved into the fields.
SecureBuildContextFailure::SecureBuildContextFailure(SecureBuildContextFailureCode code,
                                                     std::string relativePath, std::string detail)
    : corvel::CorvelError(describeSecureBuildContextFailure(relativePath, detail)),
      code_(code),
      relativePath_(std::move(relativePath)),
      detail_(std::move(detail)) {}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the class's namespace.
void PrintTo(const SecureBuildContextFailure& failure, std::ostream* out) {
  *out << corvel::rawValue(failure.code()) << " \"" << failure.relativePath()
       << "\": " << failure.detail();
}

}  // namespace tavrin
