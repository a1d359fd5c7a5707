/*
 * Exercises the descriptor helpers against the real kernel: flags are read back with fcntl, and
 * the pipe outcomes are provoked by closing or neglecting the read end. Tests that write move the
 * write end into writeToPipe, so the fixture's pipe keeps only the reader.
 */
#include "platform/ipc/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "platform/ipc/ipc_test_support.h"
#include "shared/foundation/system_error.h"

namespace corvel::ipc {
namespace {

using namespace std::chrono_literals;
using DescriptorsTest = test::IpcTest;

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST_F(DescriptorsTest, ProjectDirectoryIsOpenedReadOnlyAndNeverThroughALink) {
  const auto project = root_ / "project";
  std::filesystem::create_directory(project);
  const auto opened = openProjectDirectory(project);
  EXPECT_TRUE(closeOnExec(opened.get()));
  EXPECT_EQ(::fcntl(opened.get(), F_GETFL) & O_ACCMODE, O_RDONLY);

  std::filesystem::create_directory_symlink(project, root_ / "link");
  std::ofstream(root_ / "file") << "x";
  const struct {
    std::filesystem::path path;
    int error;
  } cases[] = {
      {root_ / "link", ENOTDIR},  // O_NOFOLLOW with O_DIRECTORY: Linux says ENOTDIR
      {root_ / "file", ENOTDIR},
      {root_ / "missing", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      (void)openProjectDirectory(c.path);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "opened";
    } catch (const SystemError& error) {
      EXPECT_EQ(error.errorNumber(), c.error);
      // Searching backwards from position 0 can match only at the start, so this checks the prefix
      // and leaves the system's wording open.
      EXPECT_EQ(std::string(error.what()).rfind("open " + c.path.string() + ": ", 0), 0u)
          << error.what();
    }
  }
}

TEST_F(DescriptorsTest, PipeEndsAreCloseOnExec) {
  const Pipe pipe = makePipe();
  EXPECT_TRUE(closeOnExec(pipe.readEnd.get()));
  EXPECT_TRUE(closeOnExec(pipe.writeEnd.get()));
}

TEST_F(DescriptorsTest, AWriterSeesAClosedReaderInsteadOfDying) {
  Pipe pipe = makePipe();
  // With the sole read end gone before the write, the first attempt fails with EPIPE and the
  // deadline plays no part.
  pipe.readEnd.reset();
  const std::vector<std::uint8_t> payload(16, 'x');
  EXPECT_EQ(writeToPipe(std::move(pipe.writeEnd), payload, generous()),
            PipeWriteOutcome::readerClosed);
}

TEST_F(DescriptorsTest, AWriterWhoseReaderStallsStopsAtTheDeadline) {
  Pipe pipe = makePipe();
  const std::vector<std::uint8_t> payload(1024 * 1024, 'x');  // more than the pipe holds
  // Nobody reads during the call, so the pipe fills and the writer polls until the 50 ms are over.
  EXPECT_EQ(writeToPipe(std::move(pipe.writeEnd), payload, std::chrono::steady_clock::now() + 50ms),
            PipeWriteOutcome::timedOut);
  // The write end is closed either way: what went in is followed by the end of the stream.
  const auto received = test::readToEnd(pipe.readEnd.get());
  // Without a value the writer's end would still be open, and the next line must not dereference
  // it.
  ASSERT_TRUE(received);
  EXPECT_LT(received->size(), payload.size());
}

}  // namespace
}  // namespace corvel::ipc
