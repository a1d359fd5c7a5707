// The values that every build context shares with its callers: the bounds of one context, the
// members a caller generates, the report of a finished archive, and the one failure type that
// the archive, snapshot, builder and ignore code raise.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/foundation/error.h"
#include "shared/foundation/json.h"

namespace tavrin {

/// The bounds of one build context. No field has a default: every caller states all of them,
/// and all callers pass kSecureBuildContextLimits.
struct SecureBuildContextLimits {
  std::uint64_t maximumArchiveBytes;         // archive length, end blocks included
  std::uint64_t maximumExtractedBytes;       // sum of regular-file sizes, virtual members included
  std::int64_t maximumEntries;               // directory entries read, and members written
  std::uint64_t maximumIndividualFileBytes;  // one regular file
  std::int64_t maximumRelativePathBytes;     // UTF-8 length of a member's relative path
  std::int64_t maximumSymlinkTargetBytes;    // a link target's length
  std::int64_t maximumDirectoryDepth;        // components of a walked directory
  std::uint64_t maximumDockerignoreBytes;    // size of the ignore file
  std::int64_t maximumDockerignoreRules;     // active ignore rules
  std::int64_t maximumDockerignorePatternBytes;  // one line of the ignore file
  bool rejectSparseFiles;  // refuse files whose allocated blocks hold less than their size

  /// True when the bounds agree with each other and with what USTAR can represent (paths up to
  /// 256 bytes, link targets up to 100). The builder checks this before every stream.
  [[nodiscard]] bool isConsistent() const;

  bool operator==(const SecureBuildContextLimits&) const = default;
};

/// The limits every caller passes.
inline constexpr SecureBuildContextLimits kSecureBuildContextLimits{
    .maximumArchiveBytes = 1073741824,
    .maximumExtractedBytes = 858993459,
    .maximumEntries = 100000,
    .maximumIndividualFileBytes = 268435456,
    .maximumRelativePathBytes = 240,
    .maximumSymlinkTargetBytes = 100,
    .maximumDirectoryDepth = 64,
    .maximumDockerignoreBytes = 1048576,
    .maximumDockerignoreRules = 2048,
    .maximumDockerignorePatternBytes = 4096,
    .rejectSparseFiles = true,
};

/// A member the caller generates at the archive's root (a container file, proxy configuration).
struct SecureBuildContextVirtualFile {
  std::string path;
  std::vector<std::uint8_t> data;

  bool operator==(const SecureBuildContextVirtualFile&) const = default;
};

/// What one finished archive holds.
struct SecureBuildContextReport {
  std::string archiveDigest;         // "sha256:" and 64 lowercase hex digits, end blocks included
  std::uint64_t archiveBytes = 0;    // a multiple of 512, end blocks included
  std::uint64_t extractedBytes = 0;  // regular-file sizes, virtual members included
  std::int64_t inspectedEntryCount = 0;  // entries listed (skipped ones too) plus virtual members
  std::int64_t entryCount = 0;           // members written: the sum of the three below
  std::int64_t regularFileCount = 0;
  std::int64_t directoryCount = 0;
  std::int64_t symbolicLinkCount = 0;

  bool operator==(const SecureBuildContextReport&) const = default;
};

enum class SecureBuildContextFailureCode {
  invalidConfiguration,
  invalidRoot,
  invalidPath,
  invalidDockerignore,
  unsafeSymlink,
  hardLink,
  specialFile,
  sparseFile,
  fileChanged,
  limitExceeded,
  unsupportedUSTARPath,
  inputOutput,
};

inline constexpr std::pair<SecureBuildContextFailureCode, std::string_view>
    kSecureBuildContextFailureCodeNames[] = {
        {SecureBuildContextFailureCode::invalidConfiguration, "invalidConfiguration"},
        {SecureBuildContextFailureCode::invalidRoot, "invalidRoot"},
        {SecureBuildContextFailureCode::invalidPath, "invalidPath"},
        {SecureBuildContextFailureCode::invalidDockerignore, "invalidDockerignore"},
        {SecureBuildContextFailureCode::unsafeSymlink, "unsafeSymlink"},
        {SecureBuildContextFailureCode::hardLink, "hardLink"},
        {SecureBuildContextFailureCode::specialFile, "specialFile"},
        {SecureBuildContextFailureCode::sparseFile, "sparseFile"},
        {SecureBuildContextFailureCode::fileChanged, "fileChanged"},
        {SecureBuildContextFailureCode::limitExceeded, "limitExceeded"},
        {SecureBuildContextFailureCode::unsupportedUSTARPath, "unsupportedUSTARPath"},
        {SecureBuildContextFailureCode::inputOutput, "inputOutput"},
};
constexpr const auto& enumNames(corvel::EnumTag<SecureBuildContextFailureCode>) {
  return kSecureBuildContextFailureCodeNames;
}

/// The one refusal of the build-context code. Its message is "Tavrin refused <path or "the
/// selected project">: <detail>"; it carries no failure reason or recovery suggestion.
/// Copyable and compared by its three fields, so tests and callers can treat it as a value.
class SecureBuildContextFailure : public corvel::CorvelError {
 public:
  /// `relativePath` uses "/" separators and is empty when no single member is concerned;
  /// `detail` is a lowercase fragment such as "hard-linked files are not accepted".
  SecureBuildContextFailure(SecureBuildContextFailureCode code, std::string relativePath,
                            std::string detail);

  SecureBuildContextFailureCode code() const { return code_; }
  const std::string& relativePath() const { return relativePath_; }
  const std::string& detail() const { return detail_; }

  bool operator==(const SecureBuildContextFailure& other) const {
    return code_ == other.code_ && relativePath_ == other.relativePath_ && detail_ == other.detail_;
  }

 private:
  SecureBuildContextFailureCode code_;
  std::string relativePath_;
  std::string detail_;
};

/// Tests print a failure as its code, path and detail.
void PrintTo(const SecureBuildContextFailure& failure, std::ostream* out);

/// "Tavrin refused " + path (or "the selected project") + ": " + detail.
std::string describeSecureBuildContextFailure(std::string_view relativePath,
                                              std::string_view detail);

}  // namespace tavrin
