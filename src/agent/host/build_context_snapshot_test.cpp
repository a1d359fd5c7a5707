/*
 * Tests for sealing a project folder into a read-only archive and for reading, extending and
 * streaming that archive afterwards. The fixture writes files into a folder, seals it into a
 * private directory and then either questions the snapshot or streams a prepared context through a
 * pipe to compare bytes and digests. Archive sizes are worked out from 512-byte tar blocks, so the
 * expected numbers depend on the exact lengths of the files written. Failures are provoked through
 * hooks that run between the sealing steps, or by changing the sealed file through the snapshot's
 * own descriptor.
 */
#include "agent/host/build_context_snapshot.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/build_context_builder.h"
#include "agent/host/environment_test_support.h"
#include "agent/host/project_folder_test_support.h"
#include "platform/ipc/unique_fd.h"
#include "shared/foundation/encoding.h"

// posix_spawnp takes the environment as an argument; this passes the test's own on to tar.
extern char** environ;

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using Code = SecureBuildContextFailureCode;
using corvel::ipc::UniqueFd;
using testing::ElementsAre;
using testing::StartsWith;

using Bytes = std::vector<std::uint8_t>;
using Hooks = SecureBuildContextSnapshot::SealingHooksForTest;

Bytes asBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Reads until end of file. On a pipe that comes only once every write end is closed, so a caller
// that still holds one must close it first or this blocks forever. An interrupted read is retried
// by the loop condition.
Bytes readAll(int fd) {
  Bytes bytes;
  std::uint8_t buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("read");
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

/// A project folder and an empty private directory for its snapshots, both removed afterwards.
class BuildContextSnapshotTest : public ProjectFolderTest {
 protected:
  BuildContextSnapshotTest() : ProjectFolderTest("tavrin-snapshot-") {}

  // The base class must run first, because the path is built from its base_. The directory is only
  // named here: sealing creates it, and a test that wants a particular kind of directory puts it
  // there before calling seal().
  void SetUp() override {
    ProjectFolderTest::SetUp();
    private_ = base_ / "private";
  }

  void writeFile(const std::string& relative, std::string_view content) {
    fs::create_directories(path(relative).parent_path());
    std::ofstream(path(relative), std::ios::binary) << content;
  }

  // The folder is opened afresh on each call and the descriptor is closed on return, so a test can
  // edit the folder and seal it again. The default limits and empty hooks give an ordinary
  // sealing.
  std::shared_ptr<const SecureBuildContextSnapshot> seal(
      const SecureBuildContextLimits& limits = kSecureBuildContextLimits, const Hooks& hooks = {}) {
    UniqueFd folder(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(folder.valid());
    return SecureBuildContextSnapshot::sealForTest(folder.get(), limits, private_, hooks);
  }

  // Hands back the failure by value so that the caller can compare it after the snapshot attempt
  // is over. Sealing that succeeds records a test failure and gives nullopt, so callers assert
  // has_value() before they dereference. Exceptions of another type pass through and fail the
  // test.
  std::optional<SecureBuildContextFailure> sealingFailure(const Hooks& hooks) {
    try {
      (void)seal(kSecureBuildContextLimits, hooks);
    } catch (const SecureBuildContextFailure& failure) {
      return failure;
    }
    ADD_FAILURE() << "sealing succeeded";
    return std::nullopt;
  }

  /// What the builder makes of the folder as it is now.
  Bytes archiveOfFolder() {
    // Collects the streamed chunks in order. The result is the reference for what a snapshot taken
    // at the same moment must contain, so it has to be called before the folder is edited.
    UniqueFd folder(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Bytes archive;
    (void)SecureBuildContextBuilder(folder.get(), kSecureBuildContextLimits)
        .stream([&](auto chunk) { archive.insert(archive.end(), chunk.begin(), chunk.end()); });
    return archive;
  }

  // Directory iteration has no fixed order, which is harmless here because the tests expect at
  // most one name.
  std::vector<std::string> privateDirectoryEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(private_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  fs::path private_;
};

/// Streams a prepared context through a pipe and returns what came out with the report.
std::pair<SecureBuildContextReport, Bytes> streamThroughPipe(
    const SecurePreparedBuildContext& context) {
  // The reader needs its own thread: a pipe holds a limited amount, so an archive larger than that
  // would block the writer for good if nothing drained it meanwhile.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  Bytes received;
  std::thread reader([&] { received = readAll(readEnd.get()); });
  SecureBuildContextReport report;
  try {
    report = context.stream(writeEnd.get());
  } catch (...) {
    // The write end is closed before the join on both paths, since the reader stops only at end of
    // file. Without the join on this path, destroying a running std::thread would terminate the
    // whole test process instead of passing the exception on.
    writeEnd.reset();
    reader.join();
    throw;
  }
  writeEnd.reset();
  reader.join();
  return {report, received};
}

// The edits below cover each way a folder can differ later: content changed, file removed, file
// replaced and file added. The snapshot must still answer from the state at sealing.
TEST_F(BuildContextSnapshotTest, LaterEditsOfTheFolderDoNotReachTheSnapshot) {
  writeFile("Dockerfile", "FROM scratch\n");
  writeFile("package.json", R"({"name":"app"})");
  writeFile("src/index.js", "console.log(1)\n");
  // Taken before sealing and before the edits, so it is an independent record of the bytes that
  // the stream must reproduce.
  const Bytes sealedArchive = archiveOfFolder();

  const auto snapshot = seal();
  // A sealed snapshot keeps no name in its directory, so there is nothing to list although the
  // snapshot is alive. The directory itself stays behind with mode 0700.
  EXPECT_THAT(privateDirectoryEntries(), testing::IsEmpty());
  EXPECT_EQ(fs::status(private_).permissions(), fs::perms::owner_all);

  writeFile("package.json", R"({"name":"changed"})");
  fs::remove(path("Dockerfile"));
  writeFile("src/index.js", "replaced\n");
  writeFile("added.txt", "new");

  EXPECT_TRUE(snapshot->existsRegularFile("Dockerfile"));
  EXPECT_FALSE(snapshot->existsRegularFile("added.txt"));
  EXPECT_EQ(snapshot->readOptional("package.json", 1048576), asBytes(R"({"name":"app"})"));
  EXPECT_THAT(snapshot->regularFilePaths(),
              ElementsAre("Dockerfile", "package.json", "src/index.js"));

  // With no virtual files the prepared context is the sealed archive itself, so bytes, report and
  // digest must all agree with it.
  const auto [report, bytes] = streamThroughPipe(snapshot->prepareBuildContext({}));
  EXPECT_EQ(bytes, sealedArchive);
  EXPECT_EQ(report, snapshot->report());
  EXPECT_EQ(report.archiveDigest, corvel::sha256Digest(sealedArchive));
}

TEST_F(BuildContextSnapshotTest, EmptyFolderGivesAnEmptyIndex) {
  const auto snapshot = seal();
  // An archive without members is just the two zero blocks that end a tar file: 2 * 512 = 1024
  // bytes.
  EXPECT_EQ(snapshot->report().archiveBytes, 1024u);
  EXPECT_TRUE(snapshot->members().empty());
  EXPECT_FALSE(snapshot->existsRegularFile("Dockerfile"));
  EXPECT_EQ(snapshot->readOptional("package.json", 1), std::nullopt);
  EXPECT_THAT(snapshot->regularFilePaths(), testing::IsEmpty());
}

// Metadata is looked up by plain top-level name. An unsuitable name is an error of the asking
// adapter and throws, while a suitable name that does not exist is an ordinary negative answer.
TEST_F(BuildContextSnapshotTest, MetadataQuestionsNeedSafeTopLevelNames) {
  writeFile("src/main.rs", "fn main() {}");
  const auto snapshot = seal();
  // Each name breaks the rule in its own way: a slash, the two dot names, nothing at all, 101
  // bytes, a space, a non-ASCII letter and a tab. The first one does exist in the folder, which
  // shows that the name is judged and not the file behind it.
  const std::string names[] = {"src/main.rs",         ".",   "..",          "",
                               std::string(101, 'a'), "a b", "caf\xc3\xa9", "tab\there"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // Both questions must refuse alike, so they are wrapped in the same signature and checked by
    // one body.
    for (const auto& ask :
         std::vector<std::function<void()>>{[&] { (void)snapshot->existsRegularFile(name); },
                                            [&] { (void)snapshot->readOptional(name, 1024); }}) {
      try {
        ask();
        ADD_FAILURE() << "accepted";
      } catch (const ManagedFrameworkAdapterFailure& failure) {
        EXPECT_EQ(failure.code(), "adapter_path_invalid");
        EXPECT_STREQ(failure.what(),
                     "Tavrin cannot produce a production managed build: the adapter requested an "
                     "unsafe project metadata path.");
      }
    }
  }
  // 100 bytes is the longest name accepted; the file is missing, so the answer is false and not an
  // exception. Together with the 101-byte case above this pins the boundary.
  EXPECT_FALSE(snapshot->existsRegularFile(std::string(100, 'a')));
  try {
    (void)snapshot->readOptional("Cargo.toml", 0);
    // A bound of 0 is refused as a bad request even though the name is fine and no such file
    // exists.
    ADD_FAILURE() << "accepted a bound of 0";
  } catch (const ManagedFrameworkAdapterFailure& failure) {
    EXPECT_EQ(failure.code(), "adapter_path_invalid");
  }
}

TEST_F(BuildContextSnapshotTest, MetadataMustBeABoundedRegularFile) {
  // Writing a file beneath it makes "Dockerfile" a directory in the archive, so the name is
  // present but is not a regular file.
  writeFile("Dockerfile/inner", "a directory named like a file");
  // 2 MiB, twice the bound used in the refusing call below and exactly the bound in the accepting
  // one.
  writeFile("big.json", std::string(2 * 1048576, 'j'));
  writeFile("small.txt", "12345");
  const auto snapshot = seal();

  // The failure has to carry the name that was asked for, and no action message. This code differs
  // from the one for unsafe names: the name is acceptable here, but what it leads to is not.
  const auto expectInvalid = [](const std::function<void()>& ask, const std::string& name) {
    try {
      ask();
      ADD_FAILURE() << "accepted " << name;
    } catch (const ManagedFrameworkAdapterFailure& failure) {
      EXPECT_EQ(failure.code(), "project_metadata_invalid");
      EXPECT_EQ(failure.detail(),
                name + " must be a bounded regular file in the sealed source snapshot");
      EXPECT_EQ(failure.actionMessage(), std::nullopt);
    }
  };
  expectInvalid([&] { (void)snapshot->existsRegularFile("Dockerfile"); }, "Dockerfile");
  expectInvalid([&] { (void)snapshot->readOptional("Dockerfile", 1048576); }, "Dockerfile");
  expectInvalid([&] { (void)snapshot->readOptional("big.json", 1048576); }, "big.json");
  // The file has 5 bytes. A bound of 4 throws rather than giving a shortened result, and the bound
  // of 5 below succeeds, so the bound is inclusive.
  expectInvalid([&] { (void)snapshot->readOptional("small.txt", 4); }, "small.txt");

  EXPECT_EQ(snapshot->readOptional("small.txt", 5), asBytes("12345"));
  EXPECT_EQ(snapshot->readOptional("missing.txt", 5), std::nullopt);
  EXPECT_EQ(snapshot->readOptional("big.json", 2 * 1048576)->size(), 2u * 1048576);
}

// Virtual members go in front of the sealed ones, and the numbers are known before anything is
// streamed. The result is also given to the system's tar, so that the format is judged by a
// program other than the code under test.
TEST_F(BuildContextSnapshotTest, PreparedContextStartsWithTheVirtualMembers) {
  writeFile("app.py", "print('hi')\n");
  const auto snapshot = seal();
  const auto prepared = snapshot->prepareBuildContext({{"Containerfile", asBytes("FROM x\nRUN")}});

  // One virtual file of 10 bytes adds a 512-byte header and its data padded to one 512-byte block,
  // hence 1024. The extracted size further down grows by the 10 bytes without padding.
  EXPECT_EQ(prepared.metrics().archiveBytes, snapshot->report().archiveBytes + 1024);
  // The digest covers the whole prepared archive, so it stays empty in the metrics and is filled
  // in by the report of a stream.
  EXPECT_EQ(prepared.metrics().archiveDigest, "");
  EXPECT_EQ(prepared.metrics().entryCount, snapshot->report().entryCount + 1);
  EXPECT_EQ(prepared.metrics().extractedBytes, snapshot->report().extractedBytes + 10);

  const auto [first, bytes] = streamThroughPipe(prepared);
  const auto [second, again] = streamThroughPipe(prepared);
  EXPECT_EQ(bytes, again);  // a prepared context gives the same bytes every time
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.archiveDigest, corvel::sha256Digest(bytes));
  EXPECT_EQ(first.archiveBytes, bytes.size());

  const fs::path file = base_ / "prepared.tar";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // tar opens the file.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 does not inherit close-on-exec, while both original pipe ends do. The
  // child therefore holds the write end only as its standard output, and its exit closes that.
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  const std::string fileArg = file.string();
  char* argv[] = {const_cast<char*>("tar"), const_cast<char*>("-tvf"),
                  const_cast<char*>(fileArg.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawnp(&pid, "tar", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must go before reading, or readAll would wait forever for
  // an end of file after tar has exited.
  writeEnd.reset();
  // The listing is drained before waiting for the child. The other way round, a listing larger
  // than the pipe would leave tar blocked in its write and the parent blocked in waitpid.
  const Bytes listing = readAll(readEnd.get());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::istringstream lines(std::string(listing.begin(), listing.end()));
  std::vector<std::string> names;
  // The name is the last field of a verbose listing line, so the text after the last space is
  // enough as long as member names hold no spaces.
  for (std::string line; std::getline(lines, line);)
    names.push_back(line.substr(line.rfind(' ') + 1));
  EXPECT_THAT(names, ElementsAre("Containerfile", "app.py"));
}

TEST_F(BuildContextSnapshotTest, VirtualMembersAreCheckedAgainstTheSealedArchive) {
  writeFile("Dockerfile", "FROM scratch\n");
  const auto snapshot = seal();
  // One more than the 16 members that are allowed; the last one is dropped at the end of the test
  // to check the boundary from the other side.
  std::vector<SecureBuildContextVirtualFile> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back({"member" + std::to_string(i), {}});

  // Failures that concern one member name it in their path, while those about the list as a whole
  // leave the path empty. A clash with a sealed member has its own code, fileChanged; the others
  // are invalidConfiguration. The oversized member is 1 MiB plus one byte.
  const struct {
    std::string why;
    std::vector<SecureBuildContextVirtualFile> files;
    SecureBuildContextFailure expected;
  } cases[] = {
      {"shadows a sealed member",
       {{"Dockerfile", {}}},
       {Code::fileChanged, "Dockerfile",
        "the sealed source contains an entry reserved by its build adapter"}},
      {"protected",
       {{".env", {}}},
       {Code::invalidConfiguration, ".env", "the virtual build member is unsafe or exceeds 1 MiB"}},
      {"too large",
       {{"big", Bytes(1048577, 0)}},
       {Code::invalidConfiguration, "big", "the virtual build member is unsafe or exceeds 1 MiB"}},
      {"nested",
       {{"a/b", {}}},
       {Code::invalidConfiguration, "a/b", "the virtual build member is unsafe or exceeds 1 MiB"}},
      {"seventeen",
       seventeen,
       {Code::invalidConfiguration, "", "virtual build members are duplicated or excessive"}},
      {"duplicate",
       {{"x", {}}, {"x", {}}},
       {Code::invalidConfiguration, "", "virtual build members are duplicated or excessive"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      (void)snapshot->prepareBuildContext(c.files);
      ADD_FAILURE() << "accepted";
    } catch (const SecureBuildContextFailure& failure) {
      EXPECT_EQ(failure, c.expected);
    }
  }
  seventeen.pop_back();
  // 16 virtual members and the sealed Dockerfile make 17 regular files.
  EXPECT_EQ(snapshot->prepareBuildContext(seventeen).metrics().regularFileCount, 17);
}

TEST_F(BuildContextSnapshotTest, VirtualMembersMustFitTheLimits) {
  writeFile("a", std::string(100, 'a'));
  auto limits = kSecureBuildContextLimits;
  // The limits are chosen so that each case below crosses just one. The sealed folder uses 1 of 2
  // entries, 100 of 200 extracted bytes and 2048 of 4096 archive bytes.
  limits.maximumEntries = 2;
  limits.maximumArchiveBytes = 4096;
  limits.maximumExtractedBytes = 200;
  limits.maximumIndividualFileBytes = 150;
  const auto snapshot = seal(limits);

  // The sealed archive: a header, one data block, the end blocks.
  ASSERT_EQ(snapshot->report().archiveBytes, 2048u);
  const struct {
    std::string why;
    std::vector<SecureBuildContextVirtualFile> files;
  } cases[] = {
      {"extracted bytes", {{"b", Bytes(101, 'b')}}},
      {"entries", {{"b", {}}, {"c", {}}}},
  };
  // The first case reaches 100 + 101 = 201 extracted bytes, one too many. The second reaches 1 + 2
  // = 3 entries where 2 are allowed, with no extra data.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      (void)snapshot->prepareBuildContext(c.files);
      ADD_FAILURE() << "accepted";
    } catch (const SecureBuildContextFailure& failure) {
      EXPECT_EQ(failure,
                SecureBuildContextFailure(Code::limitExceeded, "",
                                          "virtual build members exceed secure context limits"));
    }
  }
  // Exactly at the limits is accepted: 200 extracted bytes and 2 entries. The archive grows by a
  // header and one data block, 2048 + 1024 = 3072.
  EXPECT_EQ(snapshot->prepareBuildContext({{"b", Bytes(100, 'b')}}).metrics().archiveBytes, 3072u);

  // The sealed archive of 2048 bytes still fits in 2560, but a single virtual byte costs 1024 and
  // gives 3072. The archive limit is checked apart from the others and has its own message.
  limits.maximumArchiveBytes = 2560;
  const auto tight = seal(limits);
  try {
    (void)tight->prepareBuildContext({{"b", Bytes(1, 'b')}});
    ADD_FAILURE() << "accepted";
  } catch (const SecureBuildContextFailure& failure) {
    EXPECT_EQ(failure,
              SecureBuildContextFailure(Code::limitExceeded, "",
                                        "the prepared build context exceeds the archive limit"));
  }
}

// Each way of using a snapshot is tried after each kind of change. Only the size case touches the
// data; the other two alter nothing but metadata, and that must be enough to refuse.
TEST_F(BuildContextSnapshotTest, AnyChangeOfTheSealedFileIsCaught) {
  writeFile("Dockerfile", "FROM scratch\n");
  const struct {
    std::string why;
    std::function<void(int fd)> tamper;  // gets the snapshot's read-only descriptor
  } tampers[] = {
      {"size",
       [](int fd) {
         // Only this process could do it: the file has no name, and it is reopened for writing
         // through the descriptor.
         UniqueFd writable(
             ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_CLOEXEC));
         ASSERT_TRUE(writable.valid());
         // The sealed archive is 2048 bytes (header, one data block, end blocks), so this
         // lengthens the file with zeros rather than cutting it.
         ASSERT_EQ(::ftruncate(writable.get(), 4096), 0);
       }},
      {"modification time",
       [](int fd) {
         // Setting times and mode depends on owning the file and not on how the descriptor was
         // opened, so the read-only descriptor will do.
         const timespec times[2] = {{.tv_sec = 1, .tv_nsec = 0}, {.tv_sec = 1, .tv_nsec = 0}};
         ASSERT_EQ(::futimens(fd, times), 0);
       }},
      {"mode", [](int fd) { ASSERT_EQ(::fchmod(fd, 0400), 0); }},
  };
  const struct {
    std::string what;
    std::function<void(const SecureBuildContextSnapshot&)> use;
  } uses[] = {
      {"exists", [](const auto& s) { (void)s.existsRegularFile("Dockerfile"); }},
      {"read", [](const auto& s) { (void)s.readOptional("Dockerfile", 1024); }},
      {"prepare", [](const auto& s) { (void)s.prepareBuildContext({}); }},
  };
  for (const auto& tamper : tampers) {
    for (const auto& use : uses) {
      SCOPED_TRACE(tamper.why + " / " + use.what);
      // A new snapshot for every pair, because a changed one stays unusable and would hide whether
      // the next use notices by itself.
      const auto snapshot = seal();
      tamper.tamper(snapshot->descriptorForTest());
      try {
        use.use(*snapshot);
        ADD_FAILURE() << "not caught";
      } catch (const SecureBuildContextFailure& failure) {
        EXPECT_EQ(failure,
                  SecureBuildContextFailure(Code::fileChanged, "",
                                            "the sealed source snapshot changed unexpectedly"));
      }
    }
    SCOPED_TRACE(tamper.why + " / stream");
    const auto snapshot = seal();
    // Prepared before the change, so the exception has to come from streaming and not from
    // prepareBuildContext, which the loop above has covered.
    const auto prepared = snapshot->prepareBuildContext({});
    tamper.tamper(snapshot->descriptorForTest());
    EXPECT_THROW((void)streamThroughPipe(prepared), SecureBuildContextFailure);
  }
}

TEST_F(BuildContextSnapshotTest, StreamingNeedsAWritableDescriptorWithAReader) {
  writeFile("payload", std::string(256 * 1024, 'p'));  // more than a pipe holds
  const auto snapshot = seal();
  const auto prepared = snapshot->prepareBuildContext({});

  UniqueFd readOnly(::open(path("payload").c_str(), O_RDONLY | O_CLOEXEC));
  // Two kinds of unusable descriptor: one that is open but not for writing, and one that is no
  // descriptor at all. Both must be reported in the same way.
  for (const int fd : {readOnly.get(), -1}) {
    try {
      (void)prepared.stream(fd);
      ADD_FAILURE() << "accepted descriptor " << fd;
    } catch (const SecureBuildContextFailure& failure) {
      EXPECT_EQ(failure,
                SecureBuildContextFailure(Code::inputOutput, "",
                                          "the build-context output descriptor is invalid"));
    }
  }

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  // With the reader gone, a write fails with EPIPE. It also raises SIGPIPE, which by default ends
  // the process, so the test can reach its expectation only if the signal does not take effect
  // while streaming.
  readEnd.reset();
  try {
    (void)prepared.stream(writeEnd.get());
    ADD_FAILURE() << "the stream succeeded";
  } catch (const SecureBuildContextFailure& failure) {
    EXPECT_EQ(failure.detail(),
              "stream the sealed build context failed: " + std::string(strerror(EPIPE)));
  }
  // The snapshot is as it was.
  EXPECT_EQ(streamThroughPipe(prepared).first, snapshot->report());
}

/// Rewrites the header at `offset` of the file being sealed and fixes its checksum unless told.
void rewriteHeader(int fd, std::size_t offset, const std::function<void(std::uint8_t*)>& edit,
                   bool fixChecksum = true) {
  std::uint8_t header[512];
  // An ASSERT in a helper returns from the helper alone, so a failed read leaves the file as it
  // was while the calling test goes on.
  ASSERT_EQ(::pread(fd, header, sizeof header, static_cast<off_t>(offset)), 512);
  edit(header);
  if (fixChecksum) {
    // A tar checksum is the sum of all 512 header bytes with its own 8-byte field counted as
    // spaces, so the field is blanked before adding up.
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (std::uint8_t byte : header) sum += byte;
    // Writes six octal digits and a NUL, and the line below puts the closing space in the eighth
    // byte. The largest possible sum, 512 * 255 = 130560, is 377000 in octal and so fits in six
    // digits.
    std::snprintf(reinterpret_cast<char*>(header + 148), 8, "%06o", sum);
    header[155] = ' ';
  }
  ASSERT_EQ(::pwrite(fd, header, sizeof header, static_cast<off_t>(offset)), 512);
}

// Each case damages the second member's header after the archive is written, through the hook that
// runs before its structure is checked. Every case but the one about the checksum gets a matching
// checksum or a zeroed block, so that the intended rule is what refuses it.
TEST_F(BuildContextSnapshotTest, TheReaderRefusesWhatTheBuilderWouldNotWrite) {
  writeFile("a", "first");
  writeFile("b", "second");  // its header is the third block
  // Offset 1024 is where the header of "b" starts, after the header and the single data block of
  // "a". Within a USTAR header the name is at 0, the size at 124, the checksum at 148, the type at
  // 156 and the magic at 257.
  const struct {
    std::string why;
    std::function<void(int fd)> corrupt;
  } cases[] = {
      {"checksum off by one",
       [](int fd) {
         rewriteHeader(
             fd, 1024,
             [](std::uint8_t* header) {
               // Reads the stored six octal digits and writes them back one higher. The false
               // passed below keeps rewriteHeader from computing the right sum again.
               unsigned sum = static_cast<unsigned>(std::stoul(
                   std::string(reinterpret_cast<const char*>(header + 148), 6), nullptr, 8));
               std::snprintf(reinterpret_cast<char*>(header + 148), 8, "%06o", sum + 1);
               header[155] = ' ';
             },
             false);
       }},
      {"hard-link type",
       [](int fd) { rewriteHeader(fd, 1024, [](std::uint8_t* h) { h[156] = '1'; }); }},
      {"dot-dot component",
       [](int fd) { rewriteHeader(fd, 1024, [](std::uint8_t* h) { std::memcpy(h, "../b", 5); }); }},
      {"duplicate path",
       [](int fd) { rewriteHeader(fd, 1024, [](std::uint8_t* h) { h[0] = 'a'; }); }},
      {"bad magic", [](int fd) { rewriteHeader(fd, 1024, [](std::uint8_t* h) { h[262] = ' '; }); }},
      {"member past the end blocks",
       [](int fd) {
         // Octal 10000 is 4096 bytes. The data of "b" starts at 1536 and would run to 5632, while
         // the whole archive has only 3072 bytes.
         rewriteHeader(fd, 1024, [](std::uint8_t* h) { std::memcpy(h + 124, "00000010000", 11); });
       }},
      {"zero block before the end",
       [](int fd) {
         // A zero block normally begins the end of an archive, but here the data block of "b" and
         // the real end blocks still follow it.
         const std::uint8_t zeros[512] = {};
         ASSERT_EQ(::pwrite(fd, zeros, sizeof zeros, 1024), 512);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto failure = sealingFailure(
        {.afterArchiveWritten = [&](int fd, int, const std::string&) { c.corrupt(fd); }});
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, SecureBuildContextFailure(
                            Code::inputOutput, "",
                            "the canonical source snapshot has an invalid USTAR structure"));
    EXPECT_THAT(privateDirectoryEntries(), testing::IsEmpty());
  }
}

TEST_F(BuildContextSnapshotTest, SealingChecksLinksInodesAndBytesOfTheWrittenFile) {
  writeFile("a", "content");
  // Gives the file a second name while its first still exists. The hooks pass the private
  // directory's descriptor and the file's current name for this purpose.
  const auto link = [](int directoryFd, const std::string& name) {
    ASSERT_EQ(::linkat(directoryFd, name.c_str(), directoryFd, "extra-link", 0), 0);
  };
  // One byte at offset 1 MiB, far beyond the small archive, so the size is certain to grow.
  const auto append = [](int fd) { ASSERT_EQ(::pwrite(fd, "x", 1, 1 << 20), 1); };
  // The three hooks mark successive moments of sealing: archive written, archive checked, and file
  // reopened read-only. The message tells which later check noticed the change.
  const struct {
    std::string why;
    Hooks hooks;
    Code code;
    // A matcher rather than a string, since one message ends in system error text and can be
    // compared by its beginning alone. Plain literals convert to an exact match.
    testing::Matcher<const std::string&> detail;
    bool leavesExtraLink;
  } cases[] = {
      {"second link before the check",
       {.afterArchiveWritten = [&](int, int dir, const std::string& name) { link(dir, name); }},
       Code::fileChanged,
       "the private source snapshot changed before it was sealed",
       true},
      {"grown before the check",
       {.afterArchiveWritten = [&](int fd, int, const std::string&) { append(fd); }},
       Code::fileChanged,
       "the private source snapshot changed before it was sealed",
       false},
      {"grown before the read-only reopen",
       {.afterArchiveChecked = [&](int fd, int, const std::string&) { append(fd); }},
       Code::inputOutput,
       StartsWith("retain the private source snapshot read-only failed: "),
       false},
      {"second link kept after the name is removed",
       {.afterReadOnlyReopen = [&](int, int dir, const std::string& name) { link(dir, name); }},
       Code::fileChanged,
       "the private source snapshot changed while it was sealed",
       true},
      {"data rewritten after the reopen",
       {.afterReadOnlyReopen = [](int fd, int,
                                  const std::string&) { ASSERT_EQ(::pwrite(fd, "C", 1, 512), 1); }},
       Code::fileChanged,
       "the private source snapshot changed while it was sealed",
       false},
  };
  // In the last case offset 512 is the first data byte, so "content" becomes "Content". Size and
  // link count are unchanged, so comparing those alone would miss it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto failure = sealingFailure(c.hooks);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), c.code);
    EXPECT_EQ(failure->relativePath(), "");
    EXPECT_THAT(failure->detail(), c.detail);
    // The snapshot's own name is gone whatever failed; only the test's extra link may remain.
    EXPECT_EQ(privateDirectoryEntries(), c.leavesExtraLink ? std::vector<std::string>{"extra-link"}
                                                           : std::vector<std::string>{});
    // Clears the way for the next case: linkat fails if "extra-link" already exists. Cases that
    // left no link make this a harmless no-op.
    std::error_code ignored;
    fs::remove(private_ / "extra-link", ignored);
  }
}

TEST_F(BuildContextSnapshotTest, ThePrivateDirectoryMustBePrivate) {
  writeFile("a", "x");
  fs::create_directory(private_);
  // Set explicitly, because the mode given by create_directory depends on the process's umask.
  ASSERT_EQ(::chmod(private_.c_str(), 0755), 0);
  try {
    (void)seal();
    ADD_FAILURE() << "sealed into a shared directory";
  } catch (const SecureBuildContextFailure& failure) {
    EXPECT_EQ(failure.code(), Code::inputOutput);
    EXPECT_THAT(failure.detail(), StartsWith("create the private source snapshot failed: "));
  }

  // remove() takes away a directory only when it is empty, so this would throw if the refused
  // sealing had left a file there. The symbolic link that replaces it leads to a real directory
  // and must be refused too.
  fs::remove(private_);
  fs::create_directory_symlink(base_, private_);
  EXPECT_THROW((void)seal(), SecureBuildContextFailure);
}

TEST_F(BuildContextSnapshotTest, BuilderFailuresPassThroughAndLeaveNothingBehind) {
  writeFile("a", "x");
  // Both names now share one inode with a link count of 2. The failure is expected to name "a" and
  // to arrive with the builder's own code and text.
  ASSERT_EQ(::link(path("a").c_str(), path("b").c_str()), 0);
  try {
    (void)seal();
    ADD_FAILURE() << "sealed a hard link";
  } catch (const SecureBuildContextFailure& failure) {
    EXPECT_EQ(failure,
              SecureBuildContextFailure(Code::hardLink, "a", "hard-linked files are not accepted"));
  }
  // Listing a missing directory would throw, so this also shows that the private directory exists
  // even when the builder fails.
  EXPECT_THAT(privateDirectoryEntries(), testing::IsEmpty());
}

TEST(DefaultSnapshotDirectory, FollowsTheCacheHome) {
  // Held for the whole test, so the fallback result does not depend on the account that runs it.
  ScopedEnvironmentVariable home("HOME", "/home/someone");
  {
    ScopedEnvironmentVariable cache("XDG_CACHE_HOME", "/var/cache/someone");
    EXPECT_EQ(defaultSnapshotDirectory(), "/var/cache/someone/tavrin/build-context-snapshots");
  }
  // The inner scope has ended and restored the variable, so the two settings do not nest. A
  // relative value counts as unset and the path falls back to .cache under HOME.
  ScopedEnvironmentVariable relative("XDG_CACHE_HOME", "relative");  // not absolute: ignored
  EXPECT_EQ(defaultSnapshotDirectory(), "/home/someone/.cache/tavrin/build-context-snapshots");
}

}  // namespace
}  // namespace tavrin
