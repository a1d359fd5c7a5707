// The project binding of a folder deployed from the command line: .tavrin/project.json names the
// workspace and the application the folder deploys to, and the project key under which the
// agent's binding registry knows it. The store reads, writes and removes the document below
// descriptors of the folder and of .tavrin, never following a symbolic link there.
//
// The store keeps no state and takes no lock; several processes may work on one folder at once.
// Creating a first binding is first-writer-wins.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/foundation/error.h"
#include "shared/foundation/json.h"

namespace tavrin {

struct TavrinProjectMetadata {
  static constexpr std::string_view schemaValue = "tavrin.project.v1";

  std::string schema{schemaValue};
  std::string projectId;
  std::string workspaceId;
  std::string appId;

  static TavrinProjectMetadata make(std::string projectId, std::string workspaceId,
                                    std::string appId);

  /// Throws TavrinProjectMetadataError: invalidMetadata when a format rule fails,
  /// workspaceMismatch (expected: `workspaceId`, actual: the record's) otherwise.
  void validate(std::string_view workspaceId) const;

  /// 64 lower-case hex digits of SHA-256 over the project-key tag, one zero byte and the project
  /// id; the workspace and application ids do not enter it.
  std::string projectKey() const;

  bool operator==(const TavrinProjectMetadata&) const = default;
};

void to_json(corvel::Json& out, const TavrinProjectMetadata& value);
void from_json(const corvel::Json& in, TavrinProjectMetadata& value);

class TavrinProjectMetadataError : public corvel::CorvelError {
 public:
  enum class Kind {
    workspaceMismatch,
    appMismatch,
    invalidProjectDirectory,
    unsafeMetadataDirectory,
    invalidMetadata,
    writeFailed,
  };

  explicit TavrinProjectMetadataError(Kind kind, std::string expected = {},
                                      std::string actual = {});

  static TavrinProjectMetadataError workspaceMismatch(std::string expected, std::string actual) {
    return TavrinProjectMetadataError(Kind::workspaceMismatch, std::move(expected),
                                      std::move(actual));
  }
  static TavrinProjectMetadataError appMismatch(std::string expected, std::string actual) {
    return TavrinProjectMetadataError(Kind::appMismatch, std::move(expected), std::move(actual));
  }

  Kind kind() const { return kind_; }
  /// The payload of the two mismatches; empty for the other cases.
  const std::string& expected() const { return expected_; }
  const std::string& actual() const { return actual_; }

  bool operator==(const TavrinProjectMetadataError& other) const {
    return kind_ == other.kind_ && expected_ == other.expected_ && actual_ == other.actual_;
  }

 private:
  Kind kind_;
  std::string expected_;
  std::string actual_;
};

namespace TavrinProjectMetadataStore {

/// A document is at most this long when read.
inline constexpr std::size_t kMaximumDocumentBytes = 16384;

/// The binding of the folder, absent when .tavrin/project.json does not exist. Throws
/// TavrinProjectMetadataError, or SystemError when the folder's attributes cannot be read.
std::optional<TavrinProjectMetadata> loadUnscoped(const std::filesystem::path& projectFolder);

/// loadUnscoped, then the binding checked against `workspaceId` (workspaceMismatch).
std::optional<TavrinProjectMetadata> load(const std::filesystem::path& projectFolder,
                                          std::string_view workspaceId);

/// Writes a binding and returns the one in effect afterwards: without `replaceExisting`, an
/// existing binding of the same workspace wins and is returned unchanged. Throws SystemError
/// only from the first look at the folder; afterwards TavrinProjectMetadataError, any other
/// failure reported as writeFailed.
TavrinProjectMetadata save(const std::filesystem::path& projectFolder, std::string projectId,
                           std::string workspaceId, std::string appId, bool replaceExisting);

/// Throws appMismatch (expected: the record's app id, actual: `appId`) when they differ.
void requireApp(const TavrinProjectMetadata& metadata, std::string_view appId);

/// Removes .tavrin/project.json; .tavrin and its .gitignore stay. Finishes quietly when there
/// is no binding.
void unlink(const std::filesystem::path& projectFolder);

}  // namespace TavrinProjectMetadataStore
}  // namespace tavrin
