/*
 * Runs the context builder against real folders on disk and checks the archive bytes, the report
 * and the failures it gives. Each test fills the folder under root_ through the fixture's helpers,
 * streams it into memory, a file or a pipe, and then either decodes the archive with membersOf or
 * compares the failure's code, path and detail. A small USTAR reader here and the system's tar
 * serve as two separate readers of the output. Successful file outputs go under base_ beside the
 * folder, because a destination inside it is refused. The last tests stream several MiB through a
 * draining reader thread and count threads, to check the digest and the helper thread's end.
 */
#include "agent/host/build_context_builder.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/project_folder_test_support.h"
#include "agent/host/ustar_writer.h"
#include "platform/ipc/unique_fd.h"
#include "shared/foundation/encoding.h"

// POSIX leaves this declaration to the program. runTool passes it on, so a spawned tool sees this
// process's environment, including the TZ that the tar test sets.
extern char** environ;

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using Code = SecureBuildContextFailureCode;
using corvel::ipc::UniqueFd;
using testing::HasSubstr;
using testing::StartsWith;

using Bytes = std::vector<std::uint8_t>;

// One decoded archive member. The path is already joined from the header's prefix and name, the
// type is the raw type byte ('2' for a symbolic link), and the data excludes the padding.
struct Member {
  std::string path;
  char type;
  std::uint32_t mode;
  std::uint64_t size;
  std::string linkName;
  std::string data;
};

// Reads a text field of fixed width. A value that fills its field has no terminating NUL, as with
// a link target of exactly 100 bytes, so the length is bounded by strnlen.
std::string field(const std::uint8_t* header, std::size_t offset, std::size_t length) {
  const auto* begin = reinterpret_cast<const char*>(header + offset);
  return std::string(begin, strnlen(begin, length));
}

/// The members of an archive the builder wrote; asserts on its shape, since the builder made it.
std::vector<Member> membersOf(const Bytes& archive) {
  std::vector<Member> members;
  std::size_t offset = 0;
  // Needs a whole header block to go on, so the loop also ends at the end of an archive that has
  // no zero block.
  while (offset + 512 <= archive.size()) {
    const std::uint8_t* header = archive.data() + offset;
    // The first all-zero block marks the end of the members, so the archive of an empty folder,
    // 1024 zero bytes, yields an empty list.
    if (std::all_of(header, header + 512, [](std::uint8_t b) { return b == 0; })) break;
    Member member;
    const std::string prefix = field(header, 345, 155);
    // USTAR splits a long path at a slash that it does not store, so the slash is put back between
    // prefix and name.
    member.path = prefix.empty() ? field(header, 0, 100) : prefix + "/" + field(header, 0, 100);
    member.type = static_cast<char>(header[156]);
    // Numbers in the header are octal text: the digits 0000644 parse to 0644, the value the tests
    // compare with.
    member.mode = static_cast<std::uint32_t>(std::stoul(field(header, 100, 8), nullptr, 8));
    member.size = std::stoull(field(header, 124, 12), nullptr, 8);
    member.linkName = field(header, 157, 100);
    member.data.assign(reinterpret_cast<const char*>(header + 512), member.size);
    members.push_back(member);
    // Steps over the header and the data rounded up to whole blocks. A size of 1 gives (1 + 511) /
    // 512 * 512 = 512, a step of 1024; a size of 512 also takes one data block, and a size of 0
    // takes none.
    offset += 512 + (member.size + 511) / 512 * 512;
  }
  return members;
}

// Keeps the archive's own order, so a test that matches with ElementsAre checks the order of
// members as well as their names.
std::vector<std::string> pathsOf(const Bytes& archive) {
  std::vector<std::string> paths;
  for (const auto& member : membersOf(archive)) paths.push_back(member.path);
  return paths;
}

/// Runs a tool with argv as given and returns its standard output; fails the test on a non-zero
/// exit.
std::string runTool(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the tool. The copy that dup2 makes on standard
  // output does not carry the flag, so it is the one end the tool keeps.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  std::vector<char*> args;
  // The spawn call takes pointers to mutable characters but does not write through them. They
  // point into argv, which outlives the call.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // Returns the error number itself instead of setting errno, hence the comparison with zero.
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("posix_spawnp " + argv[0]);
  // The parent's copy of the write end has to go before the read loop. While it is open the pipe
  // never reports end of file, and the loop would block after the tool has exited.
  writeEnd.reset();
  std::string output;
  char buffer[4096];
  // Drains the pipe before waiting for the process: a tool with more output than the pipe holds
  // would block on its write and never exit.
  for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool killed by a signal fails here too, since WIFEXITED is then false. Only standard output
  // was captured, so the tool's error text goes to the test's own standard error.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << " failed: " << output;
  return output;
}

/// A real folder in the temp directory, built up by each test and removed afterwards.
class BuildContextBuilderTest : public ProjectFolderTest {
 protected:
  BuildContextBuilderTest() : ProjectFolderTest("tavrin-builder-") {}

  // Creates missing parent folders and replaces the content of an existing file. The ASSERT ends
  // only this helper, so after a failure the calling test runs on with the failure recorded.
  void writeFile(const std::string& relative, std::string_view content, mode_t mode = 0644) {
    fs::create_directories(path(relative).parent_path());
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the mode is set, and a mode such as 0444 cannot get in the way of the write.
    std::ofstream(path(relative), std::ios::binary) << content;
    // Sets the mode explicitly because the umask would otherwise take bits away from a newly
    // created file.
    ASSERT_EQ(::chmod(path(relative).c_str(), mode), 0);
  }
  // Sets access and modification time to a fixed second in 2001. Call it after the last
  // preparation step, as a later write to the file, or a new entry in the directory, brings the
  // present time back.
  void setOldTimes(const std::string& relative) {
    const timespec times[2] = {{.tv_sec = 1000000000, .tv_nsec = 0},
                               {.tv_sec = 1000000000, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  void makeDirectory(const std::string& relative) { fs::create_directories(path(relative)); }
  // The target is stored as plain text and need not exist, which lets tests make dangling and
  // escaping links. The argument order is that of symlink: target first.
  void makeLink(const std::string& target, const std::string& relative) {
    fs::create_directories(path(relative).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), path(relative).c_str()), 0);
  }

  UniqueFd openFolder(const fs::path& folder) const {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(fd.valid());
    return fd;
  }

  // Streams root_ with a fresh descriptor and builder each time, so it also works after
  // resetFolder has replaced the directory. Chunks are appended to whatever the archive already
  // holds.
  SecureBuildContextReport streamToBytes(
      Bytes& archive, const SecureBuildContextLimits& limits = kSecureBuildContextLimits,
      std::vector<SecureBuildContextVirtualFile> virtualFiles = {},
      const std::function<void(std::span<const std::uint8_t>)>& observer = {}) {
    const UniqueFd folder = openFolder(root_);
    SecureBuildContextBuilder builder(folder.get(), limits, std::move(virtualFiles));
    return builder.stream([&](std::span<const std::uint8_t> chunk) {
      // The observer runs before the chunk is stored and while the stream waits in the writer, so
      // a change it makes to the folder happens in the middle of the walk.
      if (observer) observer(chunk);
      archive.insert(archive.end(), chunk.begin(), chunk.end());
    });
  }

  /// The failure of one stream into memory; fails the test when the stream succeeds.
  std::optional<SecureBuildContextFailure> failureOf(
      const SecureBuildContextLimits& limits = kSecureBuildContextLimits,
      std::vector<SecureBuildContextVirtualFile> virtualFiles = {},
      const std::function<void(std::span<const std::uint8_t>)>& observer = {}) {
    // Receives whatever was written before the failure and is then discarded. Exceptions of other
    // types are not caught here and fail the test through the framework.
    Bytes archive;
    try {
      (void)streamToBytes(archive, limits, std::move(virtualFiles), observer);
    } catch (const SecureBuildContextFailure& failure) {
      return failure;
    }
    ADD_FAILURE() << "the stream succeeded";
    return std::nullopt;
  }

  // Gives each case of a table test an empty folder. The directory is a new one, so descriptors
  // opened earlier still refer to the removed one.
  void resetFolder() {
    fs::remove_all(root_);
    fs::create_directory(root_);
  }
};

// A macro so that failures are reported at the line of the calling test. The failure expression is
// evaluated once, which matters because it usually runs a whole stream; the detail may be a plain
// string or a matcher. The break leaves the do-while when there is nothing to compare.
#define EXPECT_FAILURE(failure, expectedCode, expectedPath, detailMatcher) \
  do {                                                                     \
    const auto& f_ = (failure);                                            \
    if (!f_.has_value()) {                                                 \
      ADD_FAILURE() << "no failure";                                       \
      break;                                                               \
    }                                                                      \
    EXPECT_EQ(f_->code(), expectedCode);                                   \
    EXPECT_EQ(f_->relativePath(), expectedPath);                           \
    EXPECT_THAT(f_->detail(), detailMatcher);                              \
  } while (false)

TEST_F(BuildContextBuilderTest, EmptyFolderIsOnlyTheEndBlocks) {
  Bytes archive;
  const auto report = streamToBytes(archive);

  // Two zero blocks of 512 bytes and no member for the root itself.
  EXPECT_EQ(archive, Bytes(1024, 0));
  // The fields not named here keep their defaults, so the comparison covers the counters as well.
  EXPECT_EQ(report, (SecureBuildContextReport{.archiveDigest = corvel::sha256Digest(archive),
                                              .archiveBytes = 1024}));
}

// Names are ordered within one directory and a directory's contents follow it at once. Sorting
// whole paths instead would put a.txt before a/b, since '.' is 0x2E and '/' is 0x2F. Upper case
// sorts first, as 'B' is 0x42 and 'a' is 0x61.
TEST_F(BuildContextBuilderTest, MembersFollowTheTreeDepthFirstInByteOrder) {
  writeFile("a.txt", "text");
  writeFile("a/b", "bee");
  writeFile("B", "upper");
  makeDirectory("a/empty");
  makeLink("b", "a/link");

  Bytes archive;
  const auto report = streamToBytes(archive);

  EXPECT_THAT(pathsOf(archive),
              testing::ElementsAre("B", "a", "a/b", "a/empty", "a/link", "a.txt"));
  EXPECT_EQ(report.archiveBytes, archive.size());
  EXPECT_EQ(report.archiveDigest, corvel::sha256Digest(archive));
  // Only file contents count towards the extracted size, neither headers nor padding nor link
  // targets: "text", "bee" and "upper" make 12.
  EXPECT_EQ(report.extractedBytes, 4u + 3u + 5u);
  EXPECT_EQ(report.inspectedEntryCount, 6);
  EXPECT_EQ(report.entryCount, 6);
  EXPECT_EQ(report.regularFileCount, 3);
  EXPECT_EQ(report.directoryCount, 2);
  EXPECT_EQ(report.symbolicLinkCount, 1);
}

// Reads the archive with the system's tar, so the format is checked by a reader that shares no
// code with the builder. The modes on disk are chosen to differ from the expected ones: 0744
// becomes 0755, while 0444 and 0600 become 0644.
TEST_F(BuildContextBuilderTest, ListsBackWithTarWithCanonicalModesAndOwners) {
  writeFile("run.sh", "#!/bin/sh\n", 0744);
  writeFile("readonly.txt", "fixed", 0444);
  writeFile("src/deep/main.c", "int main(void) { return 0; }\n", 0600);
  makeLink("../run.sh", "src/run");
  const fs::path output = base_ / "context.tar";
  UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(out.valid());

  const UniqueFd folder = openFolder(root_);
  const auto report =
      SecureBuildContextBuilder(folder.get(), kSecureBuildContextLimits).stream(out.get());
  out.reset();

  EXPECT_EQ(report.archiveBytes, fs::file_size(output));
  ::setenv("TZ", "UTC", 1);
  // tar prints times in the local zone. With TZ set to UTC the epoch shows as 1970-01-01, where a
  // zone west of it would show the last day of 1969.
  std::istringstream listing(runTool({"tar", "--numeric-owner", "-tvf", output.string()}));
  std::vector<std::string> lines;
  for (std::string line; std::getline(listing, line);) lines.push_back(line);
  // Three files, two directories and one link. The assertion is fatal because the loop below uses
  // the line number as an index into the expected table.
  ASSERT_EQ(lines.size(), 6u);
  const struct {
    std::string_view mode, name;
  } expected[] = {
      {"-rw-r--r--", "readonly.txt"},
      {"-rwxr-xr-x", "run.sh"},
      {"drwxr-xr-x", "src"},
      {"drwxr-xr-x", "src/deep"},
      {"-rw-r--r--", "src/deep/main.c"},
      {"lrwxrwxrwx", "src/run -> ../run.sh"},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_THAT(lines[i], StartsWith(std::string(expected[i].mode) + " 0/0 "));
    // The leading space makes the whole name count: without it, a line ending in src/deep would
    // also satisfy an expected name of deep.
    EXPECT_THAT(lines[i], testing::EndsWith(" " + std::string(expected[i].name)));
    EXPECT_THAT(lines[i], HasSubstr(" 1970-01-01 "));
  }

  // The bytes come back out as they went in.
  const fs::path extracted = base_ / "extracted";
  fs::create_directory(extracted);
  (void)runTool({"tar", "-xf", output.string(), "-C", extracted.string()});
  std::ifstream source(extracted / "src/deep/main.c");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(source), {}),
            "int main(void) { return 0; }\n");
  EXPECT_EQ(fs::read_symlink(extracted / "src/run"), "../run.sh");
}

// A protected directory counts as one inspected entry whatever it holds, so .git, node_modules and
// .env make three.
TEST_F(BuildContextBuilderTest, ProtectedEntriesAreCountedButNeitherWrittenNorEntered) {
  writeFile(".git/config", "[core]");
  writeFile("node_modules/left-pad/index.js", "module.exports = 1;");
  writeFile(".env", "TOKEN=secret");

  Bytes archive;
  const auto report = streamToBytes(archive);

  EXPECT_EQ(archive, Bytes(1024, 0));
  EXPECT_EQ(report.inspectedEntryCount, 3);  // nothing beneath .git or node_modules was listed
  EXPECT_EQ(report.entryCount, 0);
}

// Each entry here would be left out by a protection or ignore rule, yet it must still fail the
// stream. Were the rules applied first, these folders would stream without an error.
TEST_F(BuildContextBuilderTest, KindsAreCheckedBeforeProtectionOrIgnoreRules) {
  const struct {
    std::string why;
    std::function<void()> make;
    Code code;
    std::string path;
  } cases[] = {
      {"hard-linked protected file",
       [&] {
         // Both names share one inode with a link count of 2. The failure names .env because it
         // sorts before original.
         writeFile("original", "x");
         ASSERT_EQ(::link(path("original").c_str(), path(".env").c_str()), 0);
       },
       Code::hardLink, ".env"},
      {"protected FIFO", [&] { ASSERT_EQ(::mkfifo(path("secrets.json").c_str(), 0600), 0); },
       Code::specialFile, "secrets.json"},
      {"protected escaping link", [&] { makeLink("/etc/hosts", "id_rsa"); }, Code::unsafeSymlink,
       "id_rsa"},
      {"ignored FIFO",
       [&] {
         writeFile(".dockerignore", "*.log\n");
         ASSERT_EQ(::mkfifo(path("x.log").c_str(), 0600), 0);
       },
       Code::specialFile, "x.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The entry of the previous case would otherwise still be there and could be the first to
    // fail.
    resetFolder();
    c.make();
    const auto failure = failureOf();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), c.code);
    EXPECT_EQ(failure->relativePath(), c.path);
  }
}

// The tmp directory is ignored but still has to be walked, because the negated rule can match
// beneath it. A pattern without a slash applies at any depth, so src/tmp is dropped as well.
TEST_F(BuildContextBuilderTest, NegatedRulesBringBackFilesBeneathIgnoredDirectories) {
  writeFile(".dockerignore", "tmp\n!tmp/keep.txt\n");
  writeFile("tmp/keep.txt", "kept");
  writeFile("tmp/drop.txt", "dropped");
  writeFile("src/tmp", "ignored at any depth");

  Bytes archive;
  const auto report = streamToBytes(archive);

  // The kept file appears without a member for its ignored parent, which is why the directory
  // count below is 1, for src alone.
  EXPECT_THAT(pathsOf(archive), testing::ElementsAre(".dockerignore", "src", "tmp/keep.txt"));
  EXPECT_EQ(report.inspectedEntryCount,
            6);  // .dockerignore src tmp and one beneath src, two in tmp
  EXPECT_EQ(report.directoryCount, 1);
}

TEST_F(BuildContextBuilderTest, TheIgnoreFileIsArchivedUnlessItIgnoresItself) {
  writeFile(".dockerignore", "*.log\n");
  writeFile("app.log", "noise");
  Bytes kept;
  (void)streamToBytes(kept);
  EXPECT_THAT(pathsOf(kept), testing::ElementsAre(".dockerignore"));

  // The rules are still read from a file that excludes itself: app.log stays out too, so the
  // archive has no members.
  writeFile(".dockerignore", "*.log\n.dockerignore\n");
  Bytes dropped;
  (void)streamToBytes(dropped);
  EXPECT_THAT(pathsOf(dropped), testing::IsEmpty());
}

// Targets are judged as text from the link's own directory, a. One ".." reaches the root and is
// accepted, a second leaves it and is refused, and a target that does not exist is fine.
TEST_F(BuildContextBuilderTest, SymbolicLinkTargetsAreCheckedLexically) {
  // Exactly the width of the link-name field in a USTAR header. One byte more is refused.
  const std::string hundred(100, 'x');
  const struct {
    std::string target;
    std::optional<Code> code;  // absent: accepted
    std::string detail;
  } cases[] = {
      {"../b", std::nullopt, ""},
      {"..", std::nullopt, ""},  // the root itself, from a top-level directory
      {"missing/dir", std::nullopt, ""},
      {hundred, std::nullopt, ""},
      {hundred + "y", Code::limitExceeded, "symbolic-link target exceeds 100 bytes"},
      {"../../x", Code::unsafeSymlink, "symbolic-link target escapes the project root"},
      {"/etc/hosts", Code::unsafeSymlink, "symbolic links must use a safe relative target"},
      {"back\\slash", Code::unsafeSymlink, "symbolic links must use a safe relative target"},
      {"x//y", Code::unsafeSymlink, "symbolic-link target is ambiguous"},
      {"x/", Code::unsafeSymlink, "symbolic-link target is ambiguous"},
      {"../.ssh/id_rsa", Code::unsafeSymlink,
       "symbolic-link target references protected source material"},
      {"../.ENV.local", Code::unsafeSymlink,
       "symbolic-link target references protected source material"},
      {std::string("bad\xff", 4), Code::unsafeSymlink, "symbolic-link target is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    resetFolder();
    makeLink(c.target, "a/link");
    if (!c.code) {
      Bytes archive;
      (void)streamToBytes(archive);
      const auto members = membersOf(archive);
      // The first member is the directory a and the second the link in it, so the checks below
      // look at index 1.
      ASSERT_EQ(members.size(), 2u);
      EXPECT_EQ(members[1].type, '2');
      EXPECT_EQ(members[1].mode, 0777u);
      EXPECT_EQ(members[1].linkName, c.target);
      continue;
    }
    EXPECT_FAILURE(failureOf(), *c.code, "a/link", c.detail);
  }
}

// The link count belongs to the inode, so both names look hard-linked. The one met first in byte
// order is reported: data/link.txt before data/original.txt.
TEST_F(BuildContextBuilderTest, HardLinksAreRefused) {
  writeFile("data/original.txt", "x");
  ASSERT_EQ(::link(path("data/original.txt").c_str(), path("data/link.txt").c_str()), 0);
  EXPECT_FAILURE(failureOf(), Code::hardLink, "data/link.txt",
                 "hard-linked files are not accepted");

  resetFolder();
  makeLink("target", "one");
  ASSERT_EQ(::link(path("one").c_str(), path("two").c_str()), 0);  // links the link itself
  EXPECT_FAILURE(failureOf(), Code::hardLink, "one", "hard-linked symbolic links are not accepted");
}

TEST_F(BuildContextBuilderTest, SparseFilesAreRefusedOnlyWhenAsked) {
  writeFile("disk.img", "");
  // Extending an empty file with truncate allocates no data, so the file is one 1 MiB hole.
  ASSERT_EQ(::truncate(path("disk.img").c_str(), 1 << 20), 0);

  EXPECT_FAILURE(failureOf(), Code::sparseFile, "disk.img",
                 "sparse or filesystem-compressed files must be materialized before deployment");

  auto limits = kSecureBuildContextLimits;
  limits.rejectSparseFiles = false;
  Bytes archive;
  const auto report = streamToBytes(archive, limits);
  // The logical size counts, not the space used on disk, and the hole is archived as zero bytes.
  EXPECT_EQ(report.extractedBytes, 1u << 20);
  EXPECT_EQ(membersOf(archive).at(0).data, std::string(1 << 20, '\0'));
}

// Lowers or raises one bound at a time and keeps the others wide enough that the intended check is
// the one that fails.
TEST_F(BuildContextBuilderTest, FileSizesAreBoundedBeforeTheFileIsOpened) {
  auto limits = kSecureBuildContextLimits;
  limits.rejectSparseFiles = false;  // the large files below are holes

  writeFile("big", std::string(2000, 'b'));
  auto small = limits;
  small.maximumIndividualFileBytes = 1000;
  EXPECT_FAILURE(failureOf(small), Code::limitExceeded, "big", "file size 2000 exceeds 1000 bytes");

  writeFile("more", std::string(600, 'm'));
  auto total = limits;
  // The first file has exactly the allowed 2000 bytes and passes. Together with the 600 of the
  // second it makes 2600, over the total of 2500, so the second file is named.
  total.maximumIndividualFileBytes = 2000;
  total.maximumExtractedBytes = 2500;
  EXPECT_FAILURE(failureOf(total), Code::limitExceeded, "more",
                 "extracted context size exceeds 2500 bytes");

  resetFolder();
  writeFile("huge", "");
  // The size field of a USTAR header holds eleven octal digits, at most 2^33 - 1 bytes, so this
  // file is one byte too large. The limits below are raised to 2^40 so that none of them fails
  // first.
  ASSERT_EQ(::truncate(path("huge").c_str(), std::int64_t{1} << 33), 0);
  auto wide = limits;
  wide.maximumArchiveBytes = std::uint64_t{1} << 40;
  wide.maximumExtractedBytes = std::uint64_t{1} << 40;
  wide.maximumIndividualFileBytes = std::uint64_t{1} << 40;
  EXPECT_FAILURE(failureOf(wide), Code::limitExceeded, "huge", "the file is too large for USTAR");

  resetFolder();
  writeFile("file", std::string(4096, 'f'));
  auto archiveBound = limits;
  // The file itself fits every bound, but with its header of 512 bytes and the end blocks of 1024
  // the archive needs 5632. The failure concerns the archive as a whole and carries no path.
  archiveBound.maximumArchiveBytes = 4096;
  archiveBound.maximumExtractedBytes = 4096;
  archiveBound.maximumIndividualFileBytes = 4096;
  EXPECT_FAILURE(failureOf(archiveBound), Code::limitExceeded, "",
                 "canonical archive exceeds 4096 bytes");
}

TEST_F(BuildContextBuilderTest, DirectoryDepthIsBounded) {
  std::string deepest;
  // Builds d/d/d and so on with 64 components. That is only 127 bytes, so the depth bound is what
  // refuses the next level, not the path length.
  for (int depth = 1; depth <= 64; ++depth) deepest += (depth == 1 ? "d" : "/d");
  makeDirectory(deepest);
  Bytes archive;
  EXPECT_EQ(streamToBytes(archive).directoryCount, 64);

  makeDirectory(deepest + "/d");
  EXPECT_FAILURE(failureOf(), Code::limitExceeded, deepest + "/d", "directory depth exceeds 64");
}

TEST_F(BuildContextBuilderTest, EntriesAreBoundedWhileDirectoriesAreListed) {
  auto limits = kSecureBuildContextLimits;
  // Directories count as entries: one, dir, dir/two and dir/three use up the four.
  limits.maximumEntries = 4;
  writeFile("one", "1");
  writeFile("dir/two", "2");
  writeFile("dir/three", "3");
  Bytes archive;
  EXPECT_EQ(streamToBytes(archive, limits).inspectedEntryCount, 4);

  writeFile("dir/four", "4");
  // The failure names the directory whose listing went over the limit, not the entry that was one
  // too many.
  EXPECT_FAILURE(failureOf(limits), Code::limitExceeded, "dir",
                 "context contains more than 4 filesystem entries");

  // Virtual members share the budget.
  resetFolder();
  writeFile("a", "1");
  writeFile("b", "2");
  // The two files alone would just fit; the virtual member makes three.
  limits.maximumEntries = 2;
  EXPECT_FAILURE(failureOf(limits, {{"Containerfile", Bytes{'x'}}}), Code::limitExceeded, "",
                 "context contains more than 2 filesystem entries");
}

// A path with a control character is reported as a placeholder, and a name that is not UTF-8 is
// reported by its directory. The long path has 4 + 70 + 1 + 65 + 1 + 100 = 241 bytes; it could be
// split into a prefix of 140 and a name of 100, so it is the total length that is refused.
TEST_F(BuildContextBuilderTest, NamesThatCannotBecomeMembersAreRefused) {
  const struct {
    std::string name;
    Code code;
    std::string path;
    std::string detail;
  } cases[] = {
      {"back\\slash", Code::invalidPath, "sub/back\\slash",
       "the relative path is unsafe or too long"},
      {"line\nbreak", Code::invalidPath, "<unsafe-path>",
       "the relative path is unsafe or too long"},
      {"del\x7f", Code::invalidPath, "<unsafe-path>", "the relative path is unsafe or too long"},
      {std::string(70, 'p') + "/" + std::string(65, 'q') + "/" + std::string(100, 'n'),
       Code::invalidPath,
       "sub/" + std::string(70, 'p') + "/" + std::string(65, 'q') + "/" + std::string(100, 'n'),
       "the relative path is unsafe or too long"},
      {"latin1-\xe9", Code::invalidPath, "sub", "a directory entry is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    resetFolder();
    makeDirectory("sub");
    // The long name contains slashes, so writeFile creates its inner parts as directories.
    writeFile("sub/" + c.name, "x");
    EXPECT_FAILURE(failureOf(), c.code, c.path, c.detail);
  }
  // One byte shorter is exactly the limit of 240 bytes.
  resetFolder();
  writeFile("sub/" + std::string(70, 'p') + "/" + std::string(65, 'q') + "/" + std::string(99, 'n'),
            "x");
  Bytes archive;
  EXPECT_EQ(streamToBytes(archive).regularFileCount, 1);
}

TEST_F(BuildContextBuilderTest, DevicesFifosAndSocketsAreRefused) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_FAILURE(failureOf(), Code::specialFile, "fifo",
                 "devices, FIFOs, and sockets are not valid build-context entries");

  resetFolder();
  UniqueFd socketFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = path("sock").string();
  // The path must fit the address with its terminating NUL, which the copy below includes through
  // size() + 1.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // Binding creates the socket's entry in the folder; nothing needs to listen on it.
  ASSERT_EQ(::bind(socketFd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_FAILURE(failureOf(), Code::specialFile, "sock",
                 "devices, FIFOs, and sockets are not valid build-context entries");
}

// Each case alters the folder at a known moment, when the header of payload.txt has reached the
// writer but its data has not. Every change must end in fileChanged, whether it shows in the size,
// the times, the identity of the file or the directory.
TEST_F(BuildContextBuilderTest, ChangesDuringTheStreamAreCaught) {
  const std::string content(200 * 1024, 'c');
  const struct {
    std::string why;
    std::function<void()> change;  // runs when the file's header goes out
    std::string path;
    testing::Matcher<const std::string&> detail;
  } cases[] = {
      {"grows", [&] { std::ofstream(path("sub/payload.txt"), std::ios::app) << "more"; },
       "sub/payload.txt", "the file was modified while it was being streamed"},
      {"is truncated", [&] { ASSERT_EQ(::truncate(path("sub/payload.txt").c_str(), 100), 0); },
       "sub/payload.txt", StartsWith("read regular file failed: ")},
      {"is rewritten in place",
       [&] {
         UniqueFd fd(::open(path("sub/payload.txt").c_str(), O_WRONLY | O_CLOEXEC));
         // Overwrites one byte inside the 200 KiB, so the size stays the same and only the file's
         // times can show the change.
         ASSERT_EQ(::pwrite(fd.get(), "X", 1, 150 * 1024), 1);
       },
       "sub/payload.txt", "the file was modified while it was being streamed"},
      {"is replaced",
       [&] {
         writeFile("other", content);
         // The rename also alters the directory sub, but the file is checked before its directory
         // is finished, so the file is the one named.
         fs::rename(path("other"), path("sub/payload.txt"));
       },
       "sub/payload.txt", "the file was modified while it was being streamed"},
      {"gains a sibling", [&] { writeFile("sub/zz-new", "late"); }, "sub",
       "the directory was modified during traversal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    resetFolder();
    writeFile("sub/payload.txt", content);
    // File times come from a coarse clock: move them into the past so that a change made
    // within the same tick still shows.
    setOldTimes("sub/payload.txt");
    // Has to come after payload.txt was created, since adding an entry updates the directory's own
    // time.
    setOldTimes("sub");
    bool changed = false;
    const auto failure = failureOf(kSecureBuildContextLimits, {}, [&](auto chunk) {
      // Recognises the header by its length and by the name at its start. The path is short enough
      // to sit wholly in the name field, and the flag makes the change happen only once.
      if (!changed && chunk.size() == 512 && field(chunk.data(), 0, 100) == "sub/payload.txt") {
        changed = true;
        c.change();
      }
    });
    // Shows that the trigger fired. If headers no longer arrived as chunks of their own, the
    // change would not be made and the case would test nothing.
    EXPECT_TRUE(changed);
    EXPECT_FAILURE(failure, Code::fileChanged, c.path, c.detail);
  }
}

TEST_F(BuildContextBuilderTest, RegularDestinationsMustBeNewAndEmpty) {
  writeFile("file", "x");
  const UniqueFd folder = openFolder(root_);
  const SecureBuildContextBuilder builder(folder.get(), kSecureBuildContextLimits);
  // Gives nullopt when the stream succeeds, which EXPECT_FAILURE then reports. One builder serves
  // all the attempts.
  const auto failureFor = [&](int fd) -> std::optional<SecureBuildContextFailure> {
    try {
      (void)builder.stream(fd);
    } catch (const SecureBuildContextFailure& failure) {
      return failure;
    }
    return std::nullopt;
  };

  const fs::path used = base_ / "used.tar";
  std::ofstream(used) << "x";
  UniqueFd nonEmpty(::open(used.c_str(), O_WRONLY | O_CLOEXEC));
  EXPECT_FAILURE(failureFor(nonEmpty.get()), Code::inputOutput, "",
                 "a regular archive destination must be a new empty non-append file");
  EXPECT_EQ(fs::file_size(used), 1u);  // refused before anything was written

  UniqueFd appending(
      ::open((base_ / "append.tar").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  EXPECT_FAILURE(failureFor(appending.get()), Code::inputOutput, "",
                 "a regular archive destination must be a new empty non-append file");
  EXPECT_EQ(fs::file_size(base_ / "append.tar"), 0u);

  // This descriptor refers to the non-empty file from above, yet the expected detail is the one
  // for a bad descriptor: the access mode is checked before the emptiness.
  UniqueFd readOnly(::open(used.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FAILURE(failureFor(readOnly.get()), Code::inputOutput, "",
                 "the output file descriptor is invalid");
  EXPECT_FAILURE(failureFor(-1), Code::inputOutput, "", "the output file descriptor is invalid");

  // A destination inside the folder would archive itself.
  UniqueFd inside(
      ::open(path("context.tar").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  // The destination is new and empty and so passes the checks above; it is refused because it
  // belongs to the folder.
  EXPECT_FAILURE(failureFor(inside.get()), Code::invalidPath, "context.tar",
                 "the archive output cannot be located inside its source context");
}

TEST_F(BuildContextBuilderTest, PipeWhoseReaderLeftGivesAWriteErrorNotASignal) {
  writeFile("payload", std::string(256 * 1024, 'p'));  // more than a pipe buffer
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  // Closes the only read end before the stream starts, so a write fails with EPIPE. A raised
  // SIGPIPE would by default end the whole test process, so reaching the catch below is part of
  // the check.
  readEnd.reset();

  const UniqueFd folder = openFolder(root_);
  try {
    (void)SecureBuildContextBuilder(folder.get(), kSecureBuildContextLimits).stream(writeEnd.get());
    ADD_FAILURE() << "the stream succeeded";
  } catch (const SecureBuildContextFailure& failure) {
    EXPECT_EQ(failure.code(), Code::inputOutput);
    EXPECT_EQ(failure.detail(),
              "writing the build context failed: " + std::string(strerror(EPIPE)));
  }
}

// One thread writes the whole archive and reads it afterwards, so the archive has to fit in the
// pipe's buffer. It has 2560 bytes: two headers, one data block and the two end blocks.
TEST_F(BuildContextBuilderTest, StreamsToAPipeAsToAWriter) {
  writeFile("app/main.py", "print('hi')\n");
  Bytes expected;
  const auto expectedReport = streamToBytes(expected);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  const UniqueFd folder = openFolder(root_);
  const auto report =
      SecureBuildContextBuilder(folder.get(), kSecureBuildContextLimits).stream(writeEnd.get());
  // Without this the read loop would wait for more data instead of seeing the end of the stream.
  writeEnd.reset();
  // The extra byte makes an overlong stream visible: a buffer of exactly the expected size would
  // fill up and compare equal.
  Bytes received(expected.size() + 1);
  std::size_t got = 0;
  for (ssize_t n; (n = ::read(readEnd.get(), received.data() + got, received.size() - got)) > 0;) {
    got += static_cast<std::size_t>(n);
  }
  received.resize(got);

  EXPECT_EQ(report, expectedReport);
  EXPECT_EQ(received, expected);
}

// The members are given in reverse order and come out sorted among themselves. They precede the
// project's files even where those sort lower, as app.py does against entrypoint.sh.
TEST_F(BuildContextBuilderTest, VirtualMembersComeFirstInPathOrder) {
  writeFile("app.py", "print('hi')\n");
  const std::vector<SecureBuildContextVirtualFile> virtualFiles = {
      {"entrypoint.sh", Bytes{'#', '!'}},
      {"Containerfile", Bytes(10, 'F')},
  };
  Bytes archive;
  const auto report = streamToBytes(archive, kSecureBuildContextLimits, virtualFiles);

  ASSERT_GE(archive.size(), 1024u);
  EXPECT_EQ(field(archive.data(), 0, 100), "Containerfile");
  // The header takes bytes 0 to 511, the ten data bytes 512 to 521, and zero padding fills the
  // block up to 1024, which is 502 bytes.
  EXPECT_EQ(Bytes(archive.begin() + 512, archive.begin() + 522), Bytes(10, 'F'));
  EXPECT_EQ(Bytes(archive.begin() + 522, archive.begin() + 1024), Bytes(502, 0));
  EXPECT_THAT(pathsOf(archive), testing::ElementsAre("Containerfile", "entrypoint.sh", "app.py"));
  EXPECT_EQ(membersOf(archive)[0].mode, 0644u);
  // Virtual members count as inspected entries too: two of them and one file.
  EXPECT_EQ(report.inspectedEntryCount, 3);
  EXPECT_EQ(report.regularFileCount, 3);
  EXPECT_EQ(report.extractedBytes, 10u + 2u + 12u);
}

TEST_F(BuildContextBuilderTest, UnsafeVirtualMembersAreRefused) {
  std::vector<SecureBuildContextVirtualFile> seventeen;
  // One more than the sixteen that a context accepts.
  for (int i = 0; i < 17; ++i) seventeen.push_back({"member" + std::to_string(i), Bytes{'x'}});
  const struct {
    std::string why;
    std::vector<SecureBuildContextVirtualFile> files;
    Code code;
    std::string path;
    std::string detail;
  } cases[] = {
      {"duplicate",
       {{"Containerfile", {}}, {"Containerfile", {}}},
       Code::invalidConfiguration,
       "",
       "virtual build members are duplicated or excessive"},
      {"seventeen", seventeen, Code::invalidConfiguration, "",
       "virtual build members are duplicated or excessive"},
      {"slash",
       {{"a/b", {}}},
       Code::invalidConfiguration,
       "a/b",
       "the virtual build member is unsafe or exceeds 1 MiB"},
      {"space",
       {{"a b", {}}},
       Code::invalidConfiguration,
       "a b",
       "the virtual build member is unsafe or exceeds 1 MiB"},
      {"protected",
       {{".env", {}}},
       Code::invalidConfiguration,
       ".env",
       "the virtual build member is unsafe or exceeds 1 MiB"},
      {"too large",
       {{"big", Bytes(1048577, 'x')}},
       Code::invalidConfiguration,
       "big",
       "the virtual build member is unsafe or exceeds 1 MiB"},
      {"shadows a project file",
       {{"Dockerfile", {}}},
       Code::fileChanged,
       "Dockerfile",
       "the project contains an entry reserved by its managed build adapter"},
  };
  // Stays in place for all the cases, but only the last one has a virtual member of the same name.
  // That clash is reported as fileChanged, not as a configuration error.
  writeFile("Dockerfile", "FROM scratch\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FAILURE(failureOf(kSecureBuildContextLimits, c.files), c.code, c.path, c.detail);
  }
  // Sixteen virtual members are accepted; with the Dockerfile on disk they make seventeen regular
  // files.
  seventeen.pop_back();
  Bytes archive;
  EXPECT_EQ(streamToBytes(archive, kSecureBuildContextLimits, seventeen).regularFileCount, 17);

  auto tight = kSecureBuildContextLimits;
  tight.maximumExtractedBytes = 4;
  tight.maximumIndividualFileBytes = 4;
  // Each member fits the limit of 4 by itself, but 3 + 2 = 5 does not, so the second is named. The
  // Dockerfile is larger than the limit as well, yet the virtual members are checked first.
  EXPECT_FAILURE(failureOf(tight, {{"a", Bytes(3, 'a')}, {"b", Bytes(2, 'b')}}),
                 Code::limitExceeded, "b", "virtual build members exceed context limits");
}

TEST_F(BuildContextBuilderTest, InconsistentLimitsAreRefused) {
  auto limits = kSecureBuildContextLimits;
  // One byte less than the two end blocks that even an empty archive needs.
  limits.maximumArchiveBytes = 1023;
  EXPECT_FAILURE(failureOf(limits), Code::invalidConfiguration, "",
                 "secure-context limits are inconsistent");
}

TEST_F(BuildContextBuilderTest, TheCapabilityMustBeADirectoryAndIsRetained) {
  writeFile("file", "x");
  UniqueFd file(::open(path("file").c_str(), O_RDONLY | O_CLOEXEC));
  // An open regular file and a number that is no descriptor must give the same failure, and
  // already from the constructor.
  for (const int fd : {file.get(), -1}) {
    try {
      SecureBuildContextBuilder builder(fd, kSecureBuildContextLimits);
      ADD_FAILURE() << "accepted descriptor " << fd;
    } catch (const SecureBuildContextFailure& failure) {
      EXPECT_EQ(failure,
                SecureBuildContextFailure(Code::invalidRoot, "",
                                          "the supplied folder capability is not a directory"));
    }
  }

  UniqueFd folder = openFolder(root_);
  const SecureBuildContextBuilder builder(folder.get(), kSecureBuildContextLimits);
  folder.reset();  // the builder holds its own descriptor
  Bytes first, second;
  const auto report =
      builder.stream([&](auto chunk) { first.insert(first.end(), chunk.begin(), chunk.end()); });
  // A second stream from the same builder must repeat the first exactly, in both report and bytes,
  // so no position or state may carry over between streams.
  EXPECT_EQ(
      builder.stream([&](auto chunk) { second.insert(second.end(), chunk.begin(), chunk.end()); }),
      report);
  EXPECT_EQ(first, second);
  EXPECT_EQ(report.regularFileCount, 1);
}

// Linux lists one directory per thread of the process here, and the iterator leaves out "." and
// "..".
std::size_t threadCount() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// A joined thread leaves /proc/self/task a moment after the join returns (the kernel wakes the
// joiner before it releases the task), so the count is awaited with a deadline.
std::size_t threadCountSettledAt(std::size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t count = threadCount();
  while (count != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    count = threadCount();
  }
  // Returns the last count even when the deadline passed, so the caller's comparison shows the
  // actual number and the test does not hang.
  return count;
}

// Drains a pipe on a thread of its own; with `stopAfter`, closes its end once that many bytes
// have come.
class PipeReader {
 public:
  explicit PipeReader(std::optional<std::size_t> stopAfter = std::nullopt) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    // Both ends are in place before the thread starts. From then on only the thread touches
    // readEnd_ and received_, until a join hands the bytes back.
    readEnd_ = UniqueFd(fds[0]);
    writeEnd_ = UniqueFd(fds[1]);
    thread_ = std::thread([this, stopAfter] {
      std::uint8_t buffer[8192];
      // The amount is checked between reads, so up to 8191 bytes more than stopAfter can be taken.
      // Without a limit the loop runs until the write end is closed.
      while (!stopAfter || received_.size() < *stopAfter) {
        const ssize_t n = ::read(readEnd_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        received_.insert(received_.end(), buffer, buffer + n);
      }
      // Closing the read end here, not at destruction, is what makes the stream's next write fail
      // with EPIPE while it is still running.
      readEnd_.reset();
    });
  }
  ~PipeReader() {
    // The write end goes first, since a reader without a limit ends only at end of file and the
    // join would otherwise wait forever. After finish() the thread is no longer joinable and
    // nothing is left to do.
    writeEnd_.reset();
    if (thread_.joinable()) thread_.join();
  }

  int writeEnd() const { return writeEnd_.get(); }
  /// Closes the write end and returns what came through.
  Bytes finish() {
    writeEnd_.reset();
    // The join must come before received_ is read, because the thread may still be appending to
    // it. Call finish() once, as a thread cannot be joined twice.
    thread_.join();
    return received_;
  }

 private:
  UniqueFd readEnd_, writeEnd_;
  Bytes received_;
  std::thread thread_;
};

// Hashing runs behind the writes, on a ring that turns many times over a large file: through a
// pipe and into memory the bytes and the digest must be those of one plain pass over the archive.
TEST_F(BuildContextBuilderTest, PipeAndWriterGiveTheSameBytesAndDigestAsOnePlainHash) {
  // More than twice the size of the 4 MiB ring, and one byte past a block boundary.
  std::string large((9 << 20) + 1, '\0');
  // The i / 511 term keeps the pattern from repeating every 256 bytes. Bytes 4 MiB apart differ by
  // 16 or 17 modulo 256, so data left over from an earlier turn of the ring would change the
  // digest.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 511);
  writeFile("assets/large.bin", large);
  // This size and the next lie on and just below a block boundary: 1 MiB needs no padding, one
  // byte less needs a single zero.
  writeFile("assets/one-mib.bin", large.substr(0, 1 << 20));
  writeFile("assets/one-mib-less-one.bin", large.substr(1, (1 << 20) - 1));
  writeFile("empty", "");
  writeFile("one", "1");
  writeFile("src/block.txt", std::string(512, 'b'), 0755);
  writeFile("src/main.py", "print('hi')\n");
  makeDirectory("src/empty-dir");
  makeLink("main.py", "src/link");
  const std::vector<SecureBuildContextVirtualFile> virtualFiles = {
      {.path = "Dockerfile.generated", .data = Bytes(70000, 'v')}};

  Bytes inMemory;
  const auto memoryReport = streamToBytes(inMemory, kSecureBuildContextLimits, virtualFiles);
  EXPECT_EQ(memoryReport.archiveDigest, corvel::sha256Digest(inMemory));
  EXPECT_EQ(memoryReport.archiveBytes, inMemory.size());
  // Seven files from the folder and the virtual one.
  EXPECT_EQ(memoryReport.regularFileCount, 8);

  // The archive is far larger than a pipe's buffer, so it has to be drained on another thread
  // while the stream writes.
  PipeReader reader;
  const UniqueFd folder = openFolder(root_);
  const auto pipeReport =
      SecureBuildContextBuilder(folder.get(), kSecureBuildContextLimits, virtualFiles)
          .stream(reader.writeEnd());
  EXPECT_EQ(reader.finish(), inMemory);
  EXPECT_EQ(pipeReport, memoryReport);
}

// A stream that fails midway (the caller cancels, the reader goes away) ends its hashing thread
// before it returns.
TEST_F(BuildContextBuilderTest, AStreamFailingMidwayLeavesNoThreadBehind) {
  writeFile("large.bin", std::string(6 << 20, 'l'));
  writeFile("small.txt", "x");
  const UniqueFd folder = openFolder(root_);
  const SecureBuildContextBuilder builder(folder.get(), kSecureBuildContextLimits);
  // The baseline is taken after the builder exists and before any stream has started its helper.
  const std::size_t threads = threadCount();

  struct Cancelled {};
  std::size_t taken = 0;
  EXPECT_THROW((void)builder.stream([&](std::span<const std::uint8_t> chunk) {
    // Cancels after more than 3 MiB, which is in the middle of the 6 MiB file, when hashing is
    // under way.
    if (taken > (3 << 20)) throw Cancelled{};
    taken += chunk.size();
  }),
               Cancelled);
  EXPECT_EQ(threadCountSettledAt(threads), threads);

  PipeReader leaving(std::size_t{2} << 20);
  try {
    (void)builder.stream(leaving.writeEnd());
    ADD_FAILURE() << "the stream succeeded";
  } catch (const SecureBuildContextFailure& failure) {
    EXPECT_EQ(failure.code(), Code::inputOutput);
    EXPECT_EQ(failure.detail(),
              "writing the build context failed: " + std::string(strerror(EPIPE)));
  }
  // Also joins the reader's thread, which would otherwise be counted below on top of the baseline.
  EXPECT_GE(leaving.finish().size(), std::size_t{2} << 20);
  EXPECT_EQ(threadCountSettledAt(threads), threads);
}

TEST_F(BuildContextBuilderTest, WriterErrorsPassThroughUnchanged) {
  writeFile("file", "x");
  // Not derived from std::exception, so EXPECT_THROW matches only if this very type comes through
  // and not a failure wrapped around it.
  struct Cancelled {};
  const UniqueFd folder = openFolder(root_);
  const SecureBuildContextBuilder builder(folder.get(), kSecureBuildContextLimits);
  EXPECT_THROW((void)builder.stream([](auto) { throw Cancelled{}; }), Cancelled);
}

}  // namespace
}  // namespace tavrin
