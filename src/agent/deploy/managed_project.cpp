/*
 * Reads chosen files out of a sealed source snapshot without unpacking it. Requests are first
 * checked against the snapshot's member table, which also gives each file's place in the archive.
 * A second thread then streams the whole archive into a pipe while the calling thread copies out
 * the wanted byte ranges in one forward pass. Copied contents are returned only after the stream's
 * length and digest and the size of each copied file have been confirmed.
 */
#include "agent/deploy/managed_project.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <thread>

#include "agent/host/build_context_builder.h"
#include "platform/ipc/unique_fd.h"

namespace tavrin {
namespace {

using corvel::ipc::UniqueFd;

// Each piece between slashes must pass the member-name check on its own, so "a/b" is tested as "a"
// and then "b".
bool isSafeRelativePath(std::string_view path) {
  if (path.empty()) return false;
  for (;;) {
    const std::size_t slash = path.find('/');
    if (!isSafeTopLevelMemberName(path.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// Sorting by offset loses the caller's order, so index leads the bytes back to the right result
// slot.
struct Wanted {
  std::size_t index;     // into the caller's list
  std::uint64_t offset;  // of the first payload byte in the archive
  std::uint64_t size;
};

}  // namespace

std::vector<std::optional<std::vector<std::uint8_t>>> SealedProjectInspector::readRegularFiles(
    const std::vector<std::string>& relativePaths, std::int64_t maximumBytes) const {
  std::vector<std::optional<std::vector<std::uint8_t>>> contents(relativePaths.size());
  std::vector<Wanted> wanted;
  for (std::size_t i = 0; i < relativePaths.size(); ++i) {
    const std::string& path = relativePaths[i];
    // A limit below 1 is refused here, so the cast to unsigned further down never sees a negative
    // value.
    if (!isSafeRelativePath(path) || maximumBytes < 1) {
      throw ManagedFrameworkAdapterFailure("adapter_path_invalid",
                                           "the adapter requested an unsafe project metadata path");
    }
    const auto& members = snapshot_.members();
    const auto member = members.find(path);
    if (member == members.end()) continue;
    if (member->second.type != USTAREntryType::regular ||
        member->second.size > static_cast<std::uint64_t>(maximumBytes)) {
      throw ManagedFrameworkAdapterFailure(
          "project_metadata_invalid",
          path + " must be a bounded regular file in the sealed source snapshot");
    }
    // The slot is filled before the size is looked at, so an empty file yields an empty vector
    // while an absent one stays nullopt.
    contents[i].emplace();
    contents[i]->reserve(member->second.size);
    if (member->second.size > 0) {
      wanted.push_back({i, member->second.payloadOffset, member->second.size});
    }
  }
  if (wanted.empty()) return contents;
  std::sort(wanted.begin(), wanted.end(),
            [](const Wanted& a, const Wanted& b) { return a.offset < b.offset; });

  // Without generated members the prepared context is the sealed archive byte for byte, so the
  // members' offsets hold in the stream.
  const SecurePreparedBuildContext context = snapshot_.prepareBuildContext({});
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw SecureBuildContextFailure(SecureBuildContextFailureCode::inputOutput, "",
                                    "open a pipe for the sealed source snapshot failed");
  }
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  // The thread writes this and the report; both are read only after join(), so they need no lock.
  std::exception_ptr streamFailure;
  SecureBuildContextReport streamed;
  // The thread owns the write end and closes it when the stream ends, however it ends, so the
  // reader below always comes to the end of the pipe.
  std::thread streaming(
      [&context, &streamFailure, &streamed, writer = std::move(writer)]() mutable {
        try {
          streamed = context.stream(writer.get());
        } catch (...) {
          streamFailure = std::current_exception();
        }
        writer.reset();
      });
  // Covers exits by exception: destroying a std::thread that is still joinable would terminate the
  // process. It is declared after the thread, so its destructor runs first.
  struct Joiner {
    std::thread& thread;
    UniqueFd& reader;
    ~Joiner() {
      reader.reset();  // a writer still blocked on a full pipe now sees EPIPE
      if (thread.joinable()) thread.join();
    }
  } joiner{streaming, reader};

  std::vector<std::uint8_t> buffer(64 * 1024);
  std::uint64_t position = 0;
  std::size_t next = 0;
  for (;;) {
    const ssize_t count = ::read(reader.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      throw SecureBuildContextFailure(SecureBuildContextFailureCode::inputOutput, "",
                                      "read the sealed source snapshot failed");
    }
    if (count == 0) break;
    const std::uint64_t chunkEnd = position + static_cast<std::uint64_t>(count);
    // Offsets are sorted, so the scan can stop at the first file beyond this chunk. For 2000 bytes
    // at offset 65024, a first chunk of 65536 bytes gives 512 and a second one the other 1488.
    for (std::size_t w = next; w < wanted.size() && wanted[w].offset < chunkEnd; ++w) {
      const Wanted& file = wanted[w];
      const std::uint64_t from = std::max(file.offset, position);
      const std::uint64_t to = std::min(file.offset + file.size, chunkEnd);
      if (from < to) {
        auto& bytes = *contents[file.index];
        bytes.insert(bytes.end(), buffer.begin() + static_cast<std::ptrdiff_t>(from - position),
                     buffer.begin() + static_cast<std::ptrdiff_t>(to - position));
      }
      // Only files finished in order are passed for good. One finished behind an unfinished file
      // is visited again, but then from is not below to and nothing is copied twice.
      if (file.offset + file.size <= chunkEnd && w == next) ++next;
    }
    position = chunkEnd;
  }
  streaming.join();
  // The stream's own error goes first, because a stream cut short would also fail the length check
  // below and be reported as a changed file.
  if (streamFailure) std::rethrow_exception(streamFailure);
  if (position != context.metrics().archiveBytes ||
      streamed.archiveDigest != snapshot_.report().archiveDigest) {
    throw SecureBuildContextFailure(SecureBuildContextFailureCode::fileChanged, "",
                                    "the sealed source snapshot changed unexpectedly");
  }
  for (const Wanted& file : wanted) {
    if (contents[file.index]->size() != file.size) {
      throw SecureBuildContextFailure(SecureBuildContextFailureCode::fileChanged, "",
                                      "the sealed source snapshot changed unexpectedly");
    }
  }
  return contents;
}

}  // namespace tavrin
