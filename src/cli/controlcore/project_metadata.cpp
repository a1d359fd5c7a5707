/*
 * Keeps one small JSON record in the .tavrin directory of a project folder, and reads, writes or
 * removes it relative to open directory descriptors. Loading, saving and unlinking each begin with
 * openProjectFolder and reach the document through the descriptor it returns. A load tests for the
 * document, opens .tavrin, then reads, decodes and checks the record in readDocument. A save
 * writes a complete temporary file beside the target and moves it into place, so the target name
 * never shows a half-written document. When a save may not replace and another record is already
 * there, that record is read back through the same readDocument and becomes the result.
 */
#include "cli/controlcore/project_metadata.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "cli/controlcore/folder_files.h"
#include "shared/foundation/domain_tags.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/system_error.h"

namespace tavrin {
namespace {

using Error = TavrinProjectMetadataError;
using Kind = TavrinProjectMetadataError::Kind;
using folder_files::UniqueFd;

constexpr std::string_view kMetadataDirectory = ".tavrin";
constexpr std::string_view kDocument = "project.json";
constexpr std::string_view kGitignore = ".gitignore";
constexpr std::string_view kGitignoreContent = "project.json\n";

std::string messageFor(Kind kind) {
  switch (kind) {
    case Kind::workspaceMismatch:
      return "This project is linked to a different Tavrin workspace.";
    case Kind::appMismatch:
      return "This project metadata does not match the runtime app binding.";
    case Kind::invalidProjectDirectory:
      return "The Tavrin project directory is unavailable.";
    case Kind::unsafeMetadataDirectory:
      return "Tavrin refused an unsafe .tavrin metadata directory.";
    case Kind::invalidMetadata:
      return "The .tavrin/project.json binding is invalid.";
    case Kind::writeFailed:
      return "Tavrin could not save the local project binding.";
  }
  // Reached only by a value outside the enumerators; without a default label the compiler can warn
  // when a new Kind has no message.
  return {};
}

// Every character after the prefix a letter or a number (judged by its first scalar), "-" or "_".
bool isProjectIdTail(std::string_view tail) {
  // An id that is the bare prefix passes.
  if (tail.empty()) return true;
  // fromUTF8 puts U+FFFD in place of malformed bytes instead of reporting them, so the bytes are
  // checked first.
  if (!corvel::isValidUtf8(tail)) return false;
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(tail.data(), static_cast<std::int32_t>(tail.size())));
  UErrorCode status = U_ZERO_ERROR;
  // The root locale keeps the character boundaries, and so the verdict on an id, independent of
  // the user's language settings.
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return false;
  characters->setText(text);
  // Steps over user-perceived characters, with start and end as UTF-16 offsets. An "e" followed by
  // U+0301 is one step judged by the "e", so it passes; a tail that begins with U+0301 is judged
  // by the mark itself and fails.
  for (std::int32_t start = characters->first(), end = characters->next();
       end != icu::BreakIterator::DONE; start = end, end = characters->next()) {
    const UChar32 scalar = text.char32At(start);
    // The numeric type is wider than the decimal digits: "½" and "Ⅷ" count as numbers too.
    const bool accepted = scalar == U'-' || scalar == U'_' || u_isalpha(scalar) ||
                          u_getIntPropertyValue(scalar, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    if (!accepted) return false;
  }
  return true;
}

// A relative folder is taken from the current directory. As ".." is removed by text, "a/link/../b"
// becomes "a/b" below that directory, even where link leads somewhere else.
std::filesystem::path standardised(const std::filesystem::path& folder) {
  // Dot segments removed by text; symbolic links are not resolved.
  return std::filesystem::absolute(folder).lexically_normal();
}

// The folder as a real directory: its own attributes, a final link not followed. A failure to
// read them is the platform's error; a file or a link is invalidProjectDirectory.
UniqueFd openProjectFolder(const std::filesystem::path& projectFolder) {
  std::filesystem::path folder = standardised(projectFolder);
  // With a trailing slash lstat would resolve a final link and describe its target, and a linked
  // folder would pass the directory test below. The length test leaves "/" as it is.
  if (folder.native().size() > 1 && folder.native().back() == '/') {
    folder = folder.parent_path();  // "a/b/" normalises to "a/b/"; its own entry is "a/b"
  }
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) {
    throw corvel::SystemError::fromErrno("lstat", folder.string());
  }
  if (!S_ISDIR(status.st_mode)) throw Error(Kind::invalidProjectDirectory);
  // The entry can change between lstat and this call, so the open refuses a final link once more.
  UniqueFd opened(folder_files::openDirectory(folder, /*followFinalLink=*/false));
  if (!opened) throw Error(Kind::invalidProjectDirectory);
  return opened;
}

// Because links are followed, a .tavrin linked to a directory that holds a document counts as
// present, and openMetadataDirectory then refuses it instead of the folder passing for unbound. A
// dangling link counts as absent.
bool documentExists(int projectFd) {
  int error = 0;
  // This existence test follows links, a linked .tavrin included.
  return folder_files::statAt(projectFd,
                              std::string(kMetadataDirectory) + "/" + std::string(kDocument),
                              /*followLink=*/true, error)
      .has_value();
}

// `.tavrin` as a real directory, or unsafeMetadataDirectory.
UniqueFd openMetadataDirectory(int projectFd) {
  UniqueFd directory(folder_files::openDirectoryAt(projectFd, kMetadataDirectory));
  if (!directory) throw Error(Kind::unsafeMetadataDirectory);
  return directory;
}

TavrinProjectMetadata readDocument(int metadataFd) {
  UniqueFd document(folder_files::openFileAt(metadataFd, kDocument));
  if (!document) {
    // Saved at once, since building the strings for the exception may change errno.
    const int error = errno;
    // Both callers have just found the name taken, so ENOENT here means that the document went
    // away in between. That is reported as a system error, not as a bad document.
    if (error == ENOENT || error == ENOTDIR) {
      throw corvel::SystemError(
          "open", std::string(kMetadataDirectory) + "/" + std::string(kDocument), error);
    }
    throw Error(Kind::invalidMetadata);  // a link, or unreadable
  }
  struct stat status {};
  if (::fstat(document.get(), &status) != 0) {
    throw corvel::SystemError::fromErrno("fstat", std::string(kDocument));
  }
  // Type and size come from the open descriptor, so they describe the very file that is read next.
  // A size of 16384 bytes passes, 16385 does not.
  if (!S_ISREG(status.st_mode) || static_cast<std::size_t>(status.st_size) >
                                      TavrinProjectMetadataStore::kMaximumDocumentBytes) {
    throw Error(Kind::invalidMetadata);
  }
  folder_files::BoundedRead read;
  try {
    // The file may grow after fstat, so the read has its own limit and reports an overrun through
    // exceeded.
    read = folder_files::readBounded(document.get(),
                                     TavrinProjectMetadataStore::kMaximumDocumentBytes, kDocument);
  } catch (const corvel::SystemError&) {
    throw Error(Kind::invalidMetadata);
  }
  if (read.exceeded) throw Error(Kind::invalidMetadata);
  TavrinProjectMetadata metadata;
  try {
    metadata = corvel::corvelDecode<TavrinProjectMetadata>(read.bytes);
  } catch (const corvel::CorvelError&) {
    throw Error(Kind::invalidMetadata);
  }
  try {
    // Compared with its own workspace id the record cannot mismatch, so only the format rules
    // count here; the callers compare it with the workspace they expect.
    metadata.validate(metadata.workspaceId);
  } catch (const Error&) {
    throw Error(Kind::invalidMetadata);
  }
  return metadata;
}

std::string encodeDocument(const TavrinProjectMetadata& metadata) {
  corvel::Json document;
  to_json(document, metadata);
  return document.dump(2) + "\n";  // keys sorted, "/" left alone, UTF-8 as is
}

// Returns 0 or the errno value, not -1. EEXIST means on either path that the target name is taken
// and was left untouched.
int renameWithoutReplacing(int directory, const std::string& from, const std::string& to) {
  if (::syscall(SYS_renameat2, directory, from.c_str(), directory, to.c_str(), RENAME_NOREPLACE) ==
      0) {
    return 0;
  }
  const int error = errno;
  if (error != EINVAL && error != ENOSYS) return error;
  // A file system without the exclusive rename: a hard link is exclusive as well.
  if (::linkat(directory, from.c_str(), directory, to.c_str(), 0) != 0) return errno;
  // After the link both names refer to one file; the caller still has to remove `from`.
  return 0;
}

// Writes `bytes` to a new file `name` below `directory`, mode 0600; false with errno on failure.
bool createExclusively(int directory, const std::string& name, std::string_view bytes) {
  UniqueFd file(::openat(directory, name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return false;
  if (!folder_files::writeAll(file.get(), bytes)) return false;
  // The mode given to openat is reduced by the umask; this sets exactly 0600.
  if (::fchmod(file.get(), 0600) != 0) return false;
  // The content is flushed before the caller renames the file, so that a crash should not leave
  // the final name on unwritten data.
  return ::fsync(file.get()) == 0;
}

// `inEffect` comes in as the requested record and goes out as the one on disk, which differs only
// when an existing binding wins. Exceptions other than Error are turned into writeFailed by save.
void saveSteps(int projectFd, TavrinProjectMetadata& inEffect, bool replaceExisting,
               std::string_view requestedWorkspace) {
  // Prepare .tavrin.
  int error = 0;
  // The first look follows links and the second does not, so a .tavrin linked to a directory is
  // found and refused. For a dangling link the first look fails, mkdirat fails as the name is
  // taken, and the look after it sees a link and refuses as well.
  if (folder_files::statAt(projectFd, kMetadataDirectory, /*followLink=*/true, error)) {
    int lstatError = 0;
    auto own =
        folder_files::statAt(projectFd, kMetadataDirectory, /*followLink=*/false, lstatError);
    if (!own || !S_ISDIR(own->st_mode)) throw Error(Kind::unsafeMetadataDirectory);
  } else if (::mkdirat(projectFd, std::string(kMetadataDirectory).c_str(), 0700) != 0) {
    int lstatError = 0;
    auto own =
        folder_files::statAt(projectFd, kMetadataDirectory, /*followLink=*/false, lstatError);
    if (!own || !S_ISDIR(own->st_mode)) throw Error(Kind::unsafeMetadataDirectory);  // lost a race
  }
  UniqueFd metadataDirectory = openMetadataDirectory(projectFd);
  // Applies to a directory that was already there too, whatever its mode was.
  if (::fchmod(metadataDirectory.get(), 0700) != 0) throw Error(Kind::writeFailed);

  try {
    // Malformed ids are stopped before any file is written, so a save does not store a record that
    // readDocument would reject.
    inEffect.validate(inEffect.workspaceId);
  } catch (const Error&) {
    throw Error(Kind::invalidMetadata);
  }
  const std::string encoded = encodeDocument(inEffect);
  const int dir = metadataDirectory.get();
  const std::string target(kDocument);

  // The random part keeps concurrent saves off each other's file, and the shared directory keeps
  // the rename within one file system.
  const std::string temporary =
      ".project-" + corvel::randomUUID(corvel::LetterCase::upper) + ".tmp";
  // Set up before the file is created, so a partly written one is removed as well. It also clears
  // the name after a lost race or the hard-link fallback; after a real rename the name is gone and
  // the call does nothing. It must be declared after `temporary` and `metadataDirectory`, which it
  // uses while being destroyed.
  struct RemoveTemporary {
    int dir;
    const std::string& name;
    ~RemoveTemporary() { ::unlinkat(dir, name.c_str(), 0); }  // a failure is ignored
  } removeTemporary{dir, temporary};

  if (!createExclusively(dir, temporary, encoded)) throw Error(Kind::writeFailed);
  if (replaceExisting) {
    // The rename swaps the name in one step: a reader opens either the old document or the new
    // one.
    if (::renameat(dir, temporary.c_str(), dir, target.c_str()) != 0) {
      throw Error(Kind::writeFailed);
    }
  } else {
    const int renameError = renameWithoutReplacing(dir, temporary, target);
    if (renameError == EEXIST) {
      // Another process bound the folder first: its binding wins when it is of this workspace.
      TavrinProjectMetadata existing;
      try {
        existing = readDocument(dir);
      } catch (const Error&) {
        throw;
      } catch (const std::exception&) {
        throw Error(Kind::writeFailed);
      }
      // Only the workspace is compared. If ws_a/app_1 is requested and ws_a/app_2 is on disk, the
      // save succeeds and returns app_2; with ws_b on disk it throws workspaceMismatch, expected
      // ws_a and actual ws_b.
      existing.validate(requestedWorkspace);
      inEffect = std::move(existing);
    } else if (renameError != 0) {
      throw Error(Kind::writeFailed);
    }
  }

  // Opened again by name because the document in effect may be another process's file, whose mode
  // was not set here. The binding is already in place, so writeFailed from here on does not mean
  // that project.json is unchanged.
  UniqueFd document(folder_files::openFileAt(dir, kDocument));
  if (!document || ::fchmod(document.get(), 0600) != 0) throw Error(Kind::writeFailed);

  const std::string gitignore(kGitignore);
  // An existing .gitignore is kept with whatever it contains.
  if (!createExclusively(dir, gitignore, kGitignoreContent) && errno != EEXIST) {
    throw Error(Kind::writeFailed);
  }
}

}  // namespace

// The message depends on the kind alone; the two ids are available only through expected() and
// actual().
TavrinProjectMetadataError::TavrinProjectMetadataError(Kind kind, std::string expected,
                                                       std::string actual)
    : CorvelError(messageFor(kind)),
      kind_(kind),
      expected_(std::move(expected)),
      actual_(std::move(actual)) {}

// Fills in the current schema but checks nothing; validate has to be called before the record is
// relied on.
TavrinProjectMetadata TavrinProjectMetadata::make(std::string projectId, std::string workspaceId,
                                                  std::string appId) {
  return {.schema = std::string(schemaValue),
          .projectId = std::move(projectId),
          .workspaceId = std::move(workspaceId),
          .appId = std::move(appId)};
}

// The format rules come first, so a workspaceMismatch implies a well-formed record.
void TavrinProjectMetadata::validate(std::string_view expectedWorkspace) const {
  if (schema != schemaValue) throw Error(Kind::invalidMetadata);
  // Lengths are in bytes and include the prefix, which leaves at most 124 for the tail. The order
  // matters: substr(4) and the narrowing cast in isProjectIdTail rely on the two tests before it.
  if (!projectId.starts_with("prj_") || projectId.size() > 128 ||
      !isProjectIdTail(std::string_view(projectId).substr(4))) {
    throw Error(Kind::invalidMetadata);
  }
  if (workspaceId.empty() || workspaceId.size() > 128) throw Error(Kind::invalidMetadata);
  if (appId.empty() || appId.size() > 128) throw Error(Kind::invalidMetadata);
  if (workspaceId != expectedWorkspace) {
    throw Error::workspaceMismatch(std::string(expectedWorkspace), workspaceId);
  }
}

std::string TavrinProjectMetadata::projectKey() const {
  corvel::Sha256 hash;
  hash.update(corvel::DomainTags::kCLIProjectKey);
  // Marks where the tag ends: without a separator, tag "ab" with id "c" would hash the same as tag
  // "a" with id "bc".
  const std::uint8_t zero = 0;
  hash.update(std::span<const std::uint8_t>(&zero, 1));
  hash.update(projectId);
  const auto digest = hash.finish();
  return corvel::hexLower(digest);
}

void to_json(corvel::Json& out, const TavrinProjectMetadata& value) {
  out = corvel::Json::object();
  corvel::putField(out, "schema", value.schema);
  corvel::putField(out, "project_id", value.projectId);
  corvel::putField(out, "workspace_id", value.workspaceId);
  corvel::putField(out, "app_id", value.appId);
}

// All four fields are asked for and other members are not looked at. The values, schema included,
// are left to validate.
void from_json(const corvel::Json& in, TavrinProjectMetadata& value) {
  value.schema = corvel::requireField<std::string>(in, "schema");
  value.projectId = corvel::requireField<std::string>(in, "project_id");
  value.workspaceId = corvel::requireField<std::string>(in, "workspace_id");
  value.appId = corvel::requireField<std::string>(in, "app_id");
}

namespace TavrinProjectMetadataStore {

std::optional<TavrinProjectMetadata> loadUnscoped(const std::filesystem::path& projectFolder) {
  UniqueFd project = openProjectFolder(projectFolder);
  if (!documentExists(project.get())) return std::nullopt;
  UniqueFd metadataDirectory = openMetadataDirectory(project.get());
  return readDocument(metadataDirectory.get());
}

std::optional<TavrinProjectMetadata> load(const std::filesystem::path& projectFolder,
                                          std::string_view workspaceId) {
  auto metadata = loadUnscoped(projectFolder);
  // A folder without a binding is returned as absent and is not a mismatch.
  if (metadata) metadata->validate(workspaceId);
  return metadata;
}

TavrinProjectMetadata save(const std::filesystem::path& projectFolder, std::string projectId,
                           std::string workspaceId, std::string appId, bool replaceExisting) {
  UniqueFd project = openProjectFolder(projectFolder);
  // workspaceId is copied, not moved, because saveSteps needs it again to check an existing
  // binding.
  TavrinProjectMetadata inEffect =
      TavrinProjectMetadata::make(std::move(projectId), workspaceId, std::move(appId));
  try {
    saveSteps(project.get(), inEffect, replaceExisting, workspaceId);
  } catch (const Error&) {
    throw;
  } catch (const std::exception&) {
    throw Error(Kind::writeFailed);
  }
  return inEffect;
}

// Neither load nor save compares application ids, so a caller that depends on the application must
// pass the returned record through here.
void requireApp(const TavrinProjectMetadata& metadata, std::string_view appId) {
  if (metadata.appId != appId) throw Error::appMismatch(metadata.appId, std::string(appId));
}

void unlink(const std::filesystem::path& projectFolder) {
  UniqueFd project = openProjectFolder(projectFolder);
  if (!documentExists(project.get())) return;
  UniqueFd metadataDirectory = openMetadataDirectory(project.get());
  int error = 0;
  // The document is not parsed, so a malformed one can still be removed. The entry itself is
  // examined: a linked project.json passes the existence test above but is refused here.
  auto entry =
      folder_files::statAt(metadataDirectory.get(), kDocument, /*followLink=*/false, error);
  if (!entry) {
    throw corvel::SystemError(
        "stat", std::string(kMetadataDirectory) + "/" + std::string(kDocument), error);
  }
  if (!S_ISREG(entry->st_mode)) throw Error(Kind::invalidMetadata);
  // unlinkat removes the entry itself; a link swapped in meanwhile is what goes, not its target.
  if (::unlinkat(metadataDirectory.get(), std::string(kDocument).c_str(), 0) != 0) {
    throw Error(Kind::writeFailed);
  }
}

}  // namespace TavrinProjectMetadataStore
}  // namespace tavrin
