/*
 * Keeps the bindings between project keys and applications in one JSON document per hosting
 * profile. resolve(), bind(), existing() and remove() validate the request, take the mutex and
 * then the file lock, and load the whole document afresh, so changes by other processes are seen.
 * A change is made on the loaded copy and goes through commit(), which saves it by an atomic
 * rename and then posts a notification. The constructor creates an empty document or checks the
 * one it finds.
 */
#include "agent/cli_access/cli_project_binding_registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "shared/agent/identifier_rules.h"
#include "shared/foundation/system_error.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using corvel::RuntimeCLIProjectBinding;
namespace Errors = corvel::RuntimeCLIProjectBindingErrors;

// A file of its own, because each save renames a new file over the document: a lock on the
// document would stay with the replaced file and no longer exclude anyone.
constexpr std::string_view kLockFileName = ".cli-project-bindings.lock";

// Reads errno, so nothing that may change it can run between the failed call and this one. Callers
// that clean up first save errno and put it back.
[[noreturn]] void failWithErrno(std::string_view call, const fs::path& subject) {
  throw corvel::SystemError::fromErrno(call, subject.string());
}

// Makes the missing levels one by one and accepts those that exist. Only the last directory is
// forced to 0700; parents that were already there keep their mode.
void makePrivateDirectory(const fs::path& directory) {
  fs::path partial;
  for (const auto& component : directory) {
    partial /= component;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) failWithErrno("mkdir", partial);
  }
  if (::chmod(directory.c_str(), 0700) != 0) failWithErrno("chmod", directory);
}

// Flushing a file does not flush its directory entry; without this a rename could be lost in a
// power failure.
void syncDirectory(const fs::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) failWithErrno("open", directory);
  const int synced = ::fsync(fd);
  ::close(fd);
  if (synced != 0) failWithErrno("fsync", directory);
}

// Readers see the old or the new document, never a mix; survives a crash of this process.
void writeAtomically(const fs::path& target, std::string_view bytes) {
  // The temporary file lies beside the target, since rename() is atomic only within one file
  // system.
  std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX"))
                              .string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) failWithErrno("mkstemp", temporary);
  auto fail = [&](std::string_view call) {
    // close and unlink may overwrite errno, which has to name the original failure.
    const int saved = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    errno = saved;
    failWithErrno(call, temporary);
  };
  // The mode is set before the first byte is written, so the content is never readable by other
  // users.
  if (::fchmod(fd, 0600) != 0) fail("fchmod");
  std::size_t written = 0;
  // write() may take fewer bytes than offered. If 4096 of 10000 go out, the next round offers the
  // remaining 5904. A result of 0 counts as a failure, so the loop cannot spin.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write");
    written += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash of the machine could leave
  // the new name on an incomplete file.
  if (::fsync(fd) != 0) fail("fsync");
  // Does not use `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    failWithErrno("close", temporary);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    failWithErrno("rename", target);
  }
  // An error from here arrives after the rename, when the new document is already in place.
  syncDirectory(target.parent_path());
}

/// The document's bytes (one more than the limit at most), or none when there is no document.
std::optional<std::string> readDocument(const fs::path& path, std::size_t limit) {
  // With O_NOFOLLOW a link in the document's place is an error and is not read through.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    failWithErrno("open", path);
  }
  std::string bytes;
  char buffer[65536];
  // Stops once the size has passed the limit, which is all load() needs to refuse the document
  // without reading a huge file to its end.
  while (bytes.size() <= limit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      failWithErrno("read", path);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

void sortByProjectKey(std::vector<RuntimeCLIProjectBinding>& bindings) {
  std::stable_sort(bindings.begin(), bindings.end(),
                   [](const auto& a, const auto& b) { return a.projectKey < b.projectKey; });
}

// The pointer leads into the vector and is void once the vector changes, so callers copy the
// binding before they add or remove one.
const RuntimeCLIProjectBinding* find(const std::vector<RuntimeCLIProjectBinding>& bindings,
                                     std::string_view projectKey) {
  for (const auto& binding : bindings) {
    if (binding.projectKey == projectKey) return &binding;
  }
  return nullptr;
}

}  // namespace

void to_json(corvel::Json& out, const RuntimeCLIProjectBindingDocument& value) {
  out = corvel::Json::object();
  corvel::putField(out, "schema", value.schema);
  corvel::putField(out, "bindings", value.bindings);
}

// Runs inside the try block of load(), where a std::exception raised here turns into
// invalidRegistry.
void from_json(const corvel::Json& in, RuntimeCLIProjectBindingDocument& value) {
  value.schema = corvel::requireField<std::string>(in, "schema");
  value.bindings = corvel::requireField<std::vector<RuntimeCLIProjectBinding>>(in, "bindings");
}

/// The exclusive lock of the document's directory, held across processes for one
/// load-modify-save.
class RuntimeCLIProjectBindingRegistry::FileLock {
 public:
  explicit FileLock(const fs::path& registryURL) {
    const fs::path directory = registryURL.parent_path();
    // Comes first because the lock file is created in this directory.
    makePrivateDirectory(directory);
    const fs::path path = directory / kLockFileName;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) failWithErrno("open", path);
    // Waits without a time limit. Each FileLock opens the file anew, and flock belongs to the open
    // file, so two registries in one process exclude each other as well.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // The destructor does not run for an object whose constructor throws, so the descriptor is
      // closed by hand.
      const int saved = errno;
      ::close(fd_);
      errno = saved;
      failWithErrno("flock", path);
    }
  }
  ~FileLock() { ::close(fd_); }  // closing releases the lock
  // A copy would close the same descriptor twice.
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// An empty clock is replaced by the system clock. The constructor does file work and may throw: on
// an unacceptable profile identifier, a failed system call or an invalid document.
RuntimeCLIProjectBindingRegistry::RuntimeCLIProjectBindingRegistry(
    const RuntimeHostingProfileContext& profileContext, Clock now)
    : profileId_(profileContext.profileId),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {
  // The identifier becomes a directory name: only the agent's safe identifiers may.
  if (!corvel::RuntimeIdentifierPolicy::isSafeIdentifier(profileId_)) throw Errors::invalidRegistry();
  registryURL_ = profileContext.applicationSupportRoot / "Tavrin" / "HostingProfiles" / profileId_ /
                 std::string(kFileName);
  std::lock_guard lock(lock_);
  FileLock fileLock(registryURL_);
  // An existing document is loaded only to check it. A damaged one makes the constructor throw and
  // is not overwritten with an empty one.
  if (readDocument(registryURL_, kMaximumFileBytes)) {
    static_cast<void>(load());
  } else {
    save(RuntimeCLIProjectBindingDocument{});
  }
}

// The caller must hold both locks. A missing document counts as one without bindings, while an
// oversized, undecodable or inconsistent one throws invalidRegistry.
RuntimeCLIProjectBindingDocument RuntimeCLIProjectBindingRegistry::load() const {
  const std::optional<std::string> bytes = readDocument(registryURL_, kMaximumFileBytes);
  if (!bytes) return {};
  if (bytes->size() > kMaximumFileBytes) throw Errors::invalidRegistry();
  RuntimeCLIProjectBindingDocument document;
  try {
    document = corvel::corvelDecode<RuntimeCLIProjectBindingDocument>(*bytes);
  } catch (const std::exception&) {
    throw Errors::invalidRegistry();  // the decoding error itself is dropped
  }
  if (document.schema != RuntimeCLIProjectBindingDocument::kSchema) throw Errors::invalidRegistry();
  std::set<std::string> keys;
  for (const auto& binding : document.bindings) {
    // insert reports false for a key it already holds, so a second binding for the same project
    // key makes the whole document invalid. find() relies on this when it returns the first match.
    if (!keys.insert(binding.projectKey).second) throw Errors::invalidRegistry();
  }
  return document;
}

void RuntimeCLIProjectBindingRegistry::save(const RuntimeCLIProjectBindingDocument& document) const {
  const fs::path directory = registryURL_.parent_path();
  makePrivateDirectory(directory);
  writeAtomically(registryURL_, corvel::corvelEncode(document));  // sorted keys, whole seconds
  if (::chmod(registryURL_.c_str(), 0600) != 0) failWithErrno("chmod", registryURL_);
}

// Runs while the caller still holds the mutex and the file lock. If save() throws, nothing is
// posted.
void RuntimeCLIProjectBindingRegistry::commit(RuntimeCLIProjectBindingDocument& document) const {
  save(document);
  corvel::notify::postChangeNotification(changeNotification);  // only after a successful save
}

// 12:00:00.750 becomes 12:00:00.
corvel::Timestamp RuntimeCLIProjectBindingRegistry::wholeSecondsNow() const {
  // The document keeps whole seconds; a binding returned equals the binding read back.
  return std::chrono::time_point_cast<std::chrono::seconds>(now_());
}

RuntimeCLIProjectBinding RuntimeCLIProjectBindingRegistry::proposed(
    const corvel::RuntimeCLIProjectBindingRequest& request, corvel::Timestamp timestamp) const {
  return corvel::proposedCLIProjectBinding(profileId_, request, timestamp);
}

// Shows what resolve() would store for a key without a binding. It takes no lock and does not look
// at the document, so a binding that already exists is not reflected.
RuntimeCLIProjectBinding RuntimeCLIProjectBindingRegistry::proposed(
    const corvel::RuntimeCLIProjectBindingRequest& request) const {
  corvel::requireValidOnReceipt(request);
  return proposed(request, wholeSecondsNow());
}

// Returns the stored binding for the key or creates one. The lock spans both the lookup and the
// save, so when two processes resolve the same new key, the second finds the first one's binding.
RuntimeCLIProjectBinding RuntimeCLIProjectBindingRegistry::resolve(
    const corvel::RuntimeCLIProjectBindingRequest& request) {
  corvel::requireValidOnReceipt(request);
  std::lock_guard lock(lock_);
  FileLock fileLock(registryURL_);
  RuntimeCLIProjectBindingDocument document = load();
  if (const RuntimeCLIProjectBinding* stored = find(document.bindings, request.projectKey)) {
    // The stored binding is returned as it is, even when other parts of the request differ;
    // nothing is saved or posted.
    return *stored;
  }
  RuntimeCLIProjectBinding binding = proposed(request, wholeSecondsNow());
  document.bindings.push_back(binding);
  sortByProjectKey(document.bindings);
  commit(document);
  return binding;
}

// Stores identifiers chosen by the caller. Repeating a request with the same three identifiers
// succeeds and returns the stored binding with its old display name and times; a different
// identifier for a bound key is refused, never overwritten.
RuntimeCLIProjectBinding RuntimeCLIProjectBindingRegistry::bind(
    const corvel::RuntimeCLIProjectBindRequest& request) {
  corvel::requireValidOnReceipt(request);
  std::lock_guard lock(lock_);
  FileLock fileLock(registryURL_);
  RuntimeCLIProjectBindingDocument document = load();
  if (const RuntimeCLIProjectBinding* stored = find(document.bindings, request.projectKey)) {
    if (stored->localRecordId == request.localRecordId &&
        stored->controlPlaneAppId == request.controlPlaneAppId &&
        stored->runtimeApplicationId == request.runtimeApplicationId) {
      return *stored;
    }
    throw Errors::invalidRequest();
  }
  // An application belongs to one project here: if key "a" holds runtime application "r1", binding
  // key "b" to "r1" is refused. A match on either of the two identifiers is enough.
  for (const auto& other : document.bindings) {
    if (other.controlPlaneAppId == request.controlPlaneAppId ||
        other.runtimeApplicationId == request.runtimeApplicationId) {
      throw Errors::invalidRequest();
    }
  }
  // Read once, so createdAt and updatedAt are equal in a new binding.
  const corvel::Timestamp timestamp = wholeSecondsNow();
  RuntimeCLIProjectBinding binding{.projectKey = request.projectKey,
                                   .localRecordId = request.localRecordId,
                                   .controlPlaneAppId = request.controlPlaneAppId,
                                   .runtimeApplicationId = request.runtimeApplicationId,
                                   .displayName = request.displayName,
                                   .createdAt = timestamp,
                                   .updatedAt = timestamp};
  document.bindings.push_back(binding);
  sortByProjectKey(document.bindings);
  commit(document);
  return binding;
}

std::optional<RuntimeCLIProjectBinding> RuntimeCLIProjectBindingRegistry::existing(
    const std::string& projectKey) {
  // The key is wrapped in a remove request only to apply that request's validation; nothing is
  // removed.
  corvel::requireValidOnReceipt(corvel::RuntimeCLIProjectBindingRemoveRequest{projectKey});
  std::lock_guard lock(lock_);
  FileLock fileLock(registryURL_);
  const RuntimeCLIProjectBindingDocument document = load();
  if (const RuntimeCLIProjectBinding* stored = find(document.bindings, projectKey)) return *stored;
  return std::nullopt;
}

std::optional<RuntimeCLIProjectBinding> RuntimeCLIProjectBindingRegistry::remove(
    const corvel::RuntimeCLIProjectBindingRemoveRequest& request) {
  corvel::requireValidOnReceipt(request);
  std::lock_guard lock(lock_);
  FileLock fileLock(registryURL_);
  RuntimeCLIProjectBindingDocument document = load();
  auto found = std::find_if(document.bindings.begin(), document.bindings.end(),
                            [&](const auto& b) { return b.projectKey == request.projectKey; });
  // An unknown key is no error, and the document is neither rewritten nor announced as changed.
  if (found == document.bindings.end()) return std::nullopt;
  // Copied before the erase, which makes `found` invalid.
  RuntimeCLIProjectBinding removed = *found;
  document.bindings.erase(found);  // the others keep their order
  commit(document);
  return removed;
}

}  // namespace tavrin
