/*
 * Runs the two payload readers against real pipes and pins the bytes they return, the error they
 * raise and how much of the pipe they consume. CallerPipe plays the client: it writes from its own
 * thread while the reader blocks, and its destructor joins that thread. Secret reads go through
 * readSecret, which gives the read end away, so looking at the pipe afterwards takes a second
 * descriptor made beforehand; environment reads go through readValue, which lends the end.
 * expectRefusal compares code and exact text, so a reworded message fails here.
 */
#include "agent/service/payload_readers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/agent/agent_errors.h"
#include "shared/foundation/system_error.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using corvel::RuntimeEnvironmentMutationActionV1;
using corvel::SecretBytes;
using corvel::ipc::Deadline;
using corvel::ipc::UniqueFd;
using Bytes = std::vector<std::uint8_t>;

// Literal numbers rather than enum values: renumbering the enum then fails these tests.
constexpr std::int64_t kInvalidRequest = 1002;
constexpr std::int64_t kInvalidState = 1004;

// Only a hang reaches it.
Deadline generous() { return std::chrono::steady_clock::now() + 20s; }
// For callers that never close: long enough to be a real wait, short enough for a test.
Deadline shortly() { return std::chrono::steady_clock::now() + 50ms; }

// Never 0x00, so that an environment value made of it is valid.
Bytes pattern(std::size_t count) {
  // Values run from 1 to 251 and repeat. The period does not divide 65536, so a chunk stored at
  // the wrong place shows: byte 0 is 1, while byte 65536 is 65536 % 251 + 1 = 26.
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251 + 1);
  return bytes;
}

Bytes contentOf(const SecretBytes& secret) {
  return {secret.bytes().begin(), secret.bytes().end()};
}

// Everything left in the pipe until its writer closes.
Bytes drain(int fd) {
  // End of stream and a read error both end the loop with what was gathered. An empty pipe blocks
  // read() while a write end is open, so call this after a send() that closes.
  Bytes rest;
  std::uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return rest;
    rest.insert(rest.end(), chunk, chunk + n);
  }
}

// F_GETFD fails on a closed number. Numbers are reused, so ask before the test opens another
// descriptor, or a closed one may look open.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The agent error that `call` throws, or a test failure when it throws none.
std::optional<corvel::DomainError> agentErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const corvel::DomainError& error) {
    // A refusal carries its code twice, as the error's code and as an integer value, and has a
    // message but neither of the optional texts.
    EXPECT_EQ(error.domain(), corvel::RuntimeAgentErrors::domain);
    EXPECT_EQ(error.integerValue("runtime_error_code"), error.code());
    EXPECT_FALSE(error.failureReason().has_value());
    EXPECT_FALSE(error.recoverySuggestion().has_value());
    return error;
  }
  ADD_FAILURE() << "no agent error was thrown";
  return std::nullopt;
}

void expectRefusal(const std::function<void()>& call, std::int64_t code, std::string_view message) {
  const auto error = agentErrorOf(call);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), code);
  EXPECT_EQ(error->message(), message);
}

// The client's side of a payload pipe: it writes on a thread of its own while the agent's reader
// blocks, as a client does while its call is in flight.
class CallerPipe {
 public:
  static constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();

  CallerPipe() {
    // Without this, a write after the reader has closed its end would kill the test process by
    // SIGPIPE; with it write() fails and the thread returns.
    corvel::ipc::ignoreSigpipe();
    auto pipe = corvel::ipc::makePipe();
    read_ = std::move(pipe.readEnd);
    write_ = std::move(pipe.writeEnd);
  }
  ~CallerPipe() {
    read_.reset();  // a writer blocked on a full pipe then fails instead of hanging the join
    if (writer_.joinable()) writer_.join();
  }

  // Tests note the descriptor's number before this moves it out, to check later that the reader
  // closed it.
  UniqueFd takeReadEnd() { return std::move(read_); }
  const UniqueFd& readEnd() const { return read_; }
  /// A second descriptor on the read end: shows what the reader left in the pipe.
  UniqueFd duplicateReadEnd() const { return UniqueFd(::fcntl(read_.get(), F_DUPFD_CLOEXEC, 0)); }

  /// Writes `bytes`, `chunk` bytes per write, then closes the write end unless told to keep it.
  void send(Bytes bytes, bool close = true, std::size_t chunk = kWhole) {
    // A payload can exceed what the pipe holds (524288 bytes in one case), so writing it before
    // the read on the same thread could block for good. Call this once per object: assigning to a
    // std::thread that is still joinable terminates the process. write_ needs no lock, as nothing
    // else touches it before the destructor's join.
    writer_ = std::thread([this, bytes = std::move(bytes), close, chunk] {
      std::size_t offset = 0;
      while (offset < bytes.size()) {
        const ssize_t n =
            ::write(write_.get(), bytes.data() + offset, std::min(chunk, bytes.size() - offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;  // the reader went away
        offset += static_cast<std::size_t>(n);
      }
      // This close is the end of stream the readers wait for. With `close` false, write_ stays
      // open until the object is destroyed, and the reader has to give up by itself.
      if (close) write_.reset();
    });
  }

 private:
  UniqueFd read_;
  UniqueFd write_;
  std::thread writer_;
};

SecretBytes readSecret(CallerPipe& caller, std::uint64_t count, const SecretTransferKind& kind,
                       Deadline deadline = generous(), std::stop_token stop = {}) {
  return readSecretEnvelope(caller.takeReadEnd(), count, kind, std::move(stop), deadline);
}

// The counts 524288, 512 and 256 equal their kinds' maximum, which is still accepted. Writes of
// 65537 bytes are one longer than the read chunk, so the two drift apart: 200000 bytes go out as
// three full writes and 3389 more, against three full reads and 3392.
TEST(ReadSecretEnvelope, ReadsExactlyTheAnnouncedCountAndClosesThePipe) {
  const struct {
    std::size_t count, chunk;
    SecretTransferKind kind;
    std::string_view why;
  } cases[] = {
      {1, CallerPipe::kWhole, kRuntimeSecretTransfer, "a single byte"},
      {524288, CallerPipe::kWhole, kBuildSecretTransfer, "the build maximum, in one write"},
      {200000, 65537, kBuildSecretTransfer, "chunks that straddle the read size"},
      {1000, 7, kExternalDatabaseCredentialTransfer, "many small writes"},
      {512, CallerPipe::kWhole, kCLIAuthorizationTransfer, "the CLI authorization maximum"},
      {256, 1, kBackupRecoveryCodeTransfer, "one byte per write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CallerPipe caller;
    const int fd = caller.readEnd().get();
    caller.send(pattern(c.count), true, c.chunk);
    const SecretBytes secret = readSecret(caller, c.count, c.kind);
    EXPECT_EQ(contentOf(secret), pattern(c.count));
    EXPECT_FALSE(isOpen(fd));
  }
}

// A count of 0 gets the same "oversized" text as one above the maximum; 524289, 513 and 1025 are
// each one over.
TEST(ReadSecretEnvelope, RefusesAnOversizedCountWithoutReading) {
  const struct {
    std::uint64_t count;
    SecretTransferKind kind;
    std::string_view message;
  } cases[] = {
      {0, kBuildSecretTransfer, "Tavrin rejected an oversized build secret transfer."},
      {524289, kBuildSecretTransfer, "Tavrin rejected an oversized build secret transfer."},
      {513, kCLIAuthorizationTransfer,
       "Tavrin rejected an oversized CLI authorization secret transfer."},
      {1025, kBackupRecoveryConfirmationTransfer,
       "Tavrin rejected an oversized backup recovery confirmation secret transfer."},
      {std::uint64_t{1} << 40, kExternalDatabaseCredentialTransfer,
       "Tavrin rejected an oversized external database credential secret transfer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    CallerPipe caller;
    // The reader closes its end, so what is left can be seen only through a second descriptor. It
    // also keeps the pipe alive when the refusal comes before the writer has run, whose write
    // would otherwise fail. Declared after `caller`, it closes first; left open, it would keep a
    // blocked writer from failing in the join.
    const UniqueFd witness = caller.duplicateReadEnd();
    const int fd = caller.readEnd().get();
    caller.send(pattern(3));
    expectRefusal([&] { (void)readSecret(caller, c.count, c.kind); }, kInvalidRequest, c.message);
    EXPECT_FALSE(isOpen(fd));
    EXPECT_EQ(drain(witness.get()), pattern(3));  // not a byte was taken
  }
}

TEST(ReadSecretEnvelope, RefusesATransferThatEndsEarly) {
  const struct {
    std::size_t written, announced;
    std::string_view why;
  } cases[] = {
      {99, 100, "one byte short"},
      {0, 100, "closed at once"},
      {70000, 70001, "short after a full chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CallerPipe caller;
    const int fd = caller.readEnd().get();
    caller.send(pattern(c.written));
    expectRefusal([&] { (void)readSecret(caller, c.announced, kBuildSecretTransfer); },
                  kInvalidRequest, "Tavrin rejected a truncated build secret transfer.");
    EXPECT_FALSE(isOpen(fd));
  }
}

TEST(ReadSecretEnvelope, RefusesAnOverlongTransferAfterTakingOneExtraByte) {
  CallerPipe caller;
  const UniqueFd witness = caller.duplicateReadEnd();
  caller.send(pattern(105));
  expectRefusal([&] { (void)readSecret(caller, 100, kRuntimeSecretTransfer); }, kInvalidRequest,
                "Tavrin rejected an overlong runtime secret transfer.");
  const Bytes all = pattern(105);
  // The reader took the 100 announced bytes and one more that proved the excess; indices 101 to
  // 104 remain.
  EXPECT_EQ(drain(witness.get()), Bytes(all.begin() + 101, all.end()));
}

// Even with all 100 bytes delivered the reader must still see the end of stream, so an open write
// end runs into the 50 ms deadline just as missing bytes do.
TEST(ReadSecretEnvelope, GivesUpOnACallerThatNeverCloses) {
  const struct {
    std::size_t written;
    std::string_view why;
  } cases[] = {{0, "nothing written"}, {40, "part written"}, {100, "all written, never closed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CallerPipe caller;
    const int fd = caller.readEnd().get();
    caller.send(pattern(c.written), /*close=*/false);
    expectRefusal([&] { (void)readSecret(caller, 100, kBuildSecretTransfer, shortly()); },
                  kInvalidRequest, "Tavrin timed out reading the build secret transfer.");
    EXPECT_FALSE(isOpen(fd));
  }
}

// Ten of 100 bytes arrive and the pipe stays open, so what ends the read is the stop request or
// the 20 s deadline. The code tells them apart: a stop gives 1004, a timeout 1002.
TEST(ReadSecretEnvelope, StopsWaitingWhenTheAgentShutsDown) {
  CallerPipe caller;
  caller.send(pattern(10), /*close=*/false);
  std::stop_source shutdown;
  std::optional<corvel::DomainError> refusal;
  std::thread worker([&] {
    refusal = agentErrorOf([&] {
      (void)readSecret(caller, 100, kBuildSecretTransfer, generous(), shutdown.get_token());
    });
  });
  // This may come before the worker starts to read or while it waits; the refusal must be the
  // same. The join makes the worker's write to `refusal` visible here.
  shutdown.request_stop();
  worker.join();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->code(), kInvalidState);
  EXPECT_EQ(refusal->message(), "The Tavrin runtime agent is shutting down.");
}

// The count of 4 is valid for both readers, so the failure comes from read() itself. The first
// reader must leave the borrowed descriptor open, the second must close the one it was given.
TEST(PayloadReaders, PassAFailedReadOnAsItsOwnError) {
  // A directory opens for reading and polls readable, but read() fails with EISDIR.
  UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory.valid());
  try {
    (void)readEnvironmentValue(directory, 4, RuntimeEnvironmentMutationActionV1::set, {},
                               generous());
    ADD_FAILURE() << "the read did not fail";
  } catch (const corvel::SystemError& error) {
    EXPECT_EQ(error.errorNumber(), EISDIR);
  }
  EXPECT_TRUE(isOpen(directory.get()));

  const int fd = directory.get();
  EXPECT_THROW(
      (void)readSecretEnvelope(std::move(directory), 4, kBuildSecretTransfer, {}, generous()),
      corvel::SystemError);
  EXPECT_FALSE(isOpen(fd));
}

SecretBytes readValue(const CallerPipe& caller, std::uint32_t count,
                      RuntimeEnvironmentMutationActionV1 action, Deadline deadline = generous()) {
  return readEnvironmentValue(caller.readEnd(), count, action, {}, deadline);
}

TEST(ReadEnvironmentValue, SetReadsExactlyTheAnnouncedBytesAndLeavesThePipeOpen) {
  const struct {
    Bytes value;
    std::size_t chunk;
    std::string_view why;
  } cases[] = {
      {pattern(65536), CallerPipe::kWhole, "the maximum"},
      {pattern(1), CallerPipe::kWhole, "a single byte"},
      {pattern(3000), 11, "many small writes"},
      {Bytes{0xff, 0xfe, 0x80, 0xc3}, CallerPipe::kWhole, "bytes that are not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CallerPipe caller;
    caller.send(c.value, true, c.chunk);
    const SecretBytes value = readValue(caller, static_cast<std::uint32_t>(c.value.size()),
                                        RuntimeEnvironmentMutationActionV1::set);
    EXPECT_EQ(contentOf(value), c.value);
    EXPECT_TRUE(isOpen(caller.readEnd().get()));
  }
}

// 65537 is one over the maximum, and 0xffffffff is the largest count the parameter can carry.
TEST(ReadEnvironmentValue, SetRefusesAnInvalidSizeWithoutReading) {
  for (const std::uint32_t count : {0u, 65537u, 0xffffffffu}) {
    SCOPED_TRACE(count);
    CallerPipe caller;
    caller.send(pattern(3));
    expectRefusal([&] { (void)readValue(caller, count, RuntimeEnvironmentMutationActionV1::set); },
                  kInvalidRequest, "Tavrin rejected an invalid environment value size.");
    EXPECT_EQ(drain(caller.readEnd().get()), pattern(3));
  }
}

TEST(ReadEnvironmentValue, SetRefusesAValueThatIsNotExactlyAnnouncedOrHoldsAZeroByte) {
  // pattern() has no 0x00, so the byte set here is the single fault in each value. First, last and
  // inside are tried apart, because a scan that starts late or stops early would miss one of them.
  Bytes zeroFirst = pattern(10);
  zeroFirst.front() = 0;
  Bytes zeroLast = pattern(10);
  zeroLast.back() = 0;
  Bytes zeroInside = pattern(10);
  zeroInside[4] = 0;
  const struct {
    Bytes written;
    std::uint32_t announced;
    std::string_view message;
    std::string_view why;
  } cases[] = {
      {pattern(9), 10, "Tavrin rejected a truncated environment value.", "one byte short"},
      {{}, 10, "Tavrin rejected a truncated environment value.", "closed at once"},
      {pattern(11), 10, "Tavrin rejected an invalid environment value.", "one byte long"},
      {zeroFirst, 10, "Tavrin rejected an invalid environment value.", "0x00 first"},
      {zeroLast, 10, "Tavrin rejected an invalid environment value.", "0x00 last"},
      {zeroInside, 10, "Tavrin rejected an invalid environment value.", "0x00 inside"},
      {Bytes(1, 0), 1, "Tavrin rejected an invalid environment value.", "only 0x00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CallerPipe caller;
    caller.send(c.written);
    expectRefusal(
        [&] { (void)readValue(caller, c.announced, RuntimeEnvironmentMutationActionV1::set); },
        kInvalidRequest, c.message);
  }
}

TEST(ReadEnvironmentValue, SetTakesOnlyOneBytePastTheAnnouncedCount) {
  CallerPipe caller;
  caller.send(pattern(13));
  expectRefusal([&] { (void)readValue(caller, 10, RuntimeEnvironmentMutationActionV1::set); },
                kInvalidRequest, "Tavrin rejected an invalid environment value.");
  const Bytes all = pattern(13);
  // Ten announced bytes and one extra are gone; of 13, indices 11 and 12 remain.
  EXPECT_EQ(drain(caller.readEnd().get()), Bytes(all.begin() + 11, all.end()));
}

TEST(ReadEnvironmentValue, UnsetAcceptsOnlyAnEmptyPipe) {
  {
    SCOPED_TRACE("count 0, closed at once");
    CallerPipe caller;
    caller.send({});
    EXPECT_TRUE(readValue(caller, 0, RuntimeEnvironmentMutationActionV1::unset).empty());
  }
  {
    SCOPED_TRACE("count 1: refused before the pipe is read");
    CallerPipe caller;
    caller.send(pattern(1));
    expectRefusal([&] { (void)readValue(caller, 1, RuntimeEnvironmentMutationActionV1::unset); },
                  kInvalidRequest, "Unset does not accept an environment value.");
    // The byte is still there, which sets this refusal apart from the next: the text is the same,
    // but there the count is valid and the reader must read to find the byte.
    EXPECT_EQ(drain(caller.readEnd().get()), pattern(1));
  }
  {
    SCOPED_TRACE("count 0 with a byte in the pipe");
    CallerPipe caller;
    caller.send(pattern(1));
    expectRefusal([&] { (void)readValue(caller, 0, RuntimeEnvironmentMutationActionV1::unset); },
                  kInvalidRequest, "Unset does not accept an environment value.");
  }
}

// Unset expects no bytes and still waits for the end of stream, since a byte could yet arrive; an
// open pipe therefore times out there too.
TEST(ReadEnvironmentValue, GivesUpOnACallerThatNeverCloses) {
  const struct {
    std::size_t written;
    std::uint32_t announced;
    RuntimeEnvironmentMutationActionV1 action;
    std::string_view why;
  } cases[] = {
      {0, 10, RuntimeEnvironmentMutationActionV1::set, "set, nothing written"},
      {10, 10, RuntimeEnvironmentMutationActionV1::set, "set, all written, never closed"},
      {0, 0, RuntimeEnvironmentMutationActionV1::unset, "unset, never closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CallerPipe caller;
    caller.send(pattern(c.written), /*close=*/false);
    expectRefusal([&] { (void)readValue(caller, c.announced, c.action, shortly()); },
                  kInvalidRequest, "Tavrin timed out reading the environment value.");
  }
}

}  // namespace
}  // namespace tavrin
