// The headers of a sealed build-context archive, which the agent indexes before it trusts the
// file it wrote: the archive of a small project is replaced by the input, at its size, between
// writing and indexing.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/host/build_context_records.h"
#include "agent/host/build_context_snapshot.h"
#include "fuzz/fuzz_support.h"

using namespace tavrin;

namespace {

// A scratch project tree on disk, built by the constructor and deleted by the destructor. Any
// setup failure aborts, since sealing a half-made project would tell nothing about the input.
struct Project {
  std::filesystem::path root;
  int folder = -1;

  Project() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array, and
    // root is read from it only afterwards.
    char pattern[] = "/tmp/tavrin-ustar-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    root = pattern;
    std::filesystem::create_directory(root / "project");
    std::filesystem::create_directory(root / "project" / "src");
    for (const char* name : {"package.json", "src/index.js"}) {
      const int file = ::open((root / "project" / name).c_str(), O_WRONLY | O_CREAT, 0644);
      const std::string content(700, 'x');
      if (file < 0 || ::write(file, content.data(), content.size()) != 700) std::abort();
      ::close(file);
    }
    std::filesystem::create_directory(root / "private", root);
    std::filesystem::permissions(root / "private", std::filesystem::perms::owner_all);
    folder = ::open((root / "project").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) std::abort();
  }
  ~Project() {
    ::close(folder);
    // With an error_code, remove_all reports file system errors here instead of throwing out of a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so the tree is made on the first input and serves all later ones.
  static Project project;
  SecureBuildContextSnapshot::SealingHooksForTest hooks;
  hooks.afterArchiveWritten = [&](int snapshot, int, const std::string&) {
    struct stat written {};
    if (::fstat(snapshot, &written) != 0) std::abort();
    // Zero-filled at the archive's own size, so the file keeps its length: with a 4096-byte
    // archive, a 100-byte input is followed by 3996 zeros, and a 5000-byte input loses its last
    // 904 bytes.
    std::vector<std::uint8_t> archive(static_cast<std::size_t>(written.st_size), 0);
    std::memcpy(archive.data(), data, std::min(size, archive.size()));
    if (::pwrite(snapshot, archive.data(), archive.size(), 0) !=
        static_cast<ssize_t>(archive.size())) {
      std::abort();
    }
  };
  fuzz::refusedAs<SecureBuildContextFailure>([&] {
    static_cast<void>(SecureBuildContextSnapshot::sealForTest(
        project.folder, kSecureBuildContextLimits, project.root / "private", hooks));
  });
  return 0;
}
