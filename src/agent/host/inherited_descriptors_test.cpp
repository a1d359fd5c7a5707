/*
 * Runs a helper tool as a child process and checks what crosses the boundary: extra input
 * descriptors, standard input from a writer, standard output into a consumer, and cancellation.
 * Most tests follow one path: childRequest names a role for the tool, the test adds payloads or
 * callbacks, a SafeSubprocessRunner runs it, and the text the tool prints is compared with a value
 * computed here. The cancellation tests run on a second thread and use FirstOutput to wait until
 * the tool is registered before they cancel or stop anything.
 */
#include "agent/host/inherited_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/subprocess_test_support.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using corvel::RuntimeAgentErrorCode;
using corvel::SecretBytes;

using subprocess_test::agentErrorOf;
using subprocess_test::childRequest;
using subprocess_test::payloadAt;
using subprocess_test::TempDirectory;
using subprocess_test::text;

// Taking each byte as unsigned char matters: a signed 0xFF would shift to a negative index into
// digits. Here it gives 15 and 15, so "ff".
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// The values run from 0 to 250 and repeat. 251 does not divide a power of two, so a lost, repeated
// or swapped 64 KiB block shows: offset 65536 holds 25, not 0.
std::vector<std::uint8_t> pattern(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  return bytes;
}

// What the test tool's "count" role prints for `bytes`.
std::string countOf(const std::vector<std::uint8_t>& bytes) {
  // The multiplication wraps modulo 2^32 by the rules of unsigned arithmetic, and the result
  // depends on byte order. Empty input gives "0 2166136261".
  std::uint32_t hash = 2166136261u;
  for (std::uint8_t c : bytes) hash = (hash ^ c) * 16777619u;
  return std::to_string(bytes.size()) + " " + std::to_string(hash);
}

// Two sibling types, neither derived from the other, so EXPECT_THROW can tell which callback's
// error came out of a run.
struct WriterFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct ConsumerFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Tells when the tool's first output arrives. A run reads output only once it has registered
// its tool, so from then on the tool is reachable by its identifier.
class FirstOutput {
 public:
  // The returned function keeps a pointer to this object, so the object must outlive the run that
  // calls it.
  SubprocessOutputConsumer consumer() {
    return [this](std::span<const std::uint8_t>) {
      // A run may deliver many chunks, and a second set_value would throw std::future_error. The
      // exchange lets one call through.
      if (!seen_.exchange(true)) arrived_.set_value();
    };
  }
  // The limit turns a tool that prints nothing into a failed assertion rather than an endless
  // wait.
  bool wait() { return future_.wait_for(10s) == std::future_status::ready; }

 private:
  std::atomic<bool> seen_{false};
  // Must stay declared before future_, whose initializer calls get_future on it.
  std::promise<void> arrived_;
  std::future<void> future_ = arrived_.get_future();
};

TEST(InheritedDescriptors, ToolReadsEachPayloadAtItsNumberThenEndOfFile) {
  // The binary payload is built with an explicit length of 8, because a plain literal would end at
  // its NUL byte and lose the 0xFF after it.
  const struct {
    int fd;
    std::string payload;
  } cases[] = {
      {3, "first-secret"},
      {63, std::string("binary\0\xFF", 8)},
      {9, std::string(65536, 'z')},  // a full pipe buffer: written while the tool reads
  };
  const SafeSubprocessRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fd);
    SubprocessRequest request = childRequest({"hex", std::to_string(c.fd)});
    request.inheritedDescriptors.push_back(payloadAt(c.fd, c.payload));
    // The second payload takes number 3, or 4 when 3 is the one under test, so two payloads never
    // claim the same descriptor. It also shows that contents are not mixed up.
    request.inheritedDescriptors.push_back(payloadAt(c.fd == 3 ? 4 : 3, "other-payload"));
    // "first-secret" must come back as "66697273742d736563726574 eof". The last word needs every
    // write end of the pipe to be closed, or the tool would keep waiting for more.
    EXPECT_EQ(text(runner.run(request).standardOutput), hex(c.payload) + " eof");
  }
}

TEST(InheritedDescriptors, ToolHoldsOnlyTheDescriptorsNamedForIt) {
  // Descriptors of the agent without close-on-exec, in the range of the targets and above it.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // dup2 leaves close-on-exec off on the new number, so 40 and 100 would reach the tool if nothing
  // closed them on the way.
  ASSERT_EQ(::dup2(stray, 40), 40);
  ASSERT_EQ(::dup2(stray, 100), 100);
  SubprocessRequest request = childRequest({"fds"});
  request.inheritedDescriptors.push_back(payloadAt(3, "payload-three"));
  request.inheritedDescriptors.push_back(payloadAt(9, "payload-nine"));
  const SafeSubprocessRunner runner;
  const auto result = runner.run(request);
  ::close(stray);
  ::close(40);
  ::close(100);
  // 0, 1 and 2 are the standard streams, 3 and 9 the payloads. A 40 or 100 in this list would be a
  // leak from the agent.
  EXPECT_EQ(text(result.standardOutput), "0 1 2 3 9");
}

TEST(InheritedDescriptors, RedactsPayloadsFromBothStreams) {
  const struct {
    std::string_view why;
    std::string payload;
    std::string mode;
  } cases[] = {
      {"echoed twice as is", "p4ss-w0rd", "keep"},
      {"echoed without its trailing line feed", "p4ss-w0rd\n", "trim"},
  };
  const SafeSubprocessRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SubprocessRequest request = childRequest({"echo", "3", "2", c.mode});
    request.inheritedDescriptors.push_back(payloadAt(3, c.payload));
    const auto result = runner.run(request);
    EXPECT_EQ(text(result.standardOutput), "<redacted>|<redacted>|");
    EXPECT_EQ(text(result.standardError), "<redacted>");
  }
}

TEST(InheritedDescriptors, ToolThatReadsNoneOfItsInputsEndsNormally) {
  SubprocessRequest request = childRequest({"exit", "0"});
  // 1 MiB is far more than a default Linux pipe holds (64 KiB), so this input is still being
  // written when the tool exits.
  request.standardInput = SecretBytes(std::span<const std::uint8_t>(pattern(1 << 20)));
  request.inheritedDescriptors.push_back(payloadAt(3, std::string(65536, 'p')));
  request.inheritedDescriptors.push_back(payloadAt(4, std::string(65536, 'q')));
  const SafeSubprocessRunner runner;
  // The writers meet EPIPE (SIGPIPE is ignored): the agent neither dies nor hangs.
  EXPECT_EQ(runner.run(request).status, 0);
}

TEST(InheritedDescriptors, StreamsStandardInputFromTheWriter) {
  // The 7 extra bytes make the size, 1048583, no multiple of a pipe buffer, so the last write is a
  // short one.
  const auto bytes = pattern((1 << 20) + 7);
  const SubprocessStandardInputWriter writer = [&](int fd) {
    std::size_t written = 0;
    while (written < bytes.size()) {
      // write may accept fewer bytes than offered on a pipe, so the loop goes on from the count it
      // returned.
      const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (count <= 0) throw WriterFailure("write failed");
      written += static_cast<std::size_t>(count);
    }
  };
  const SafeSubprocessRunner runner;
  const auto result = runner.runStreamingStandardInput(childRequest({"count", "0"}), writer);
  EXPECT_EQ(text(result.standardOutput), countOf(bytes));
}

TEST(InheritedDescriptors, RefusesAWriterBesideStandardInput) {
  SubprocessRequest request = childRequest({"count", "0"});
  request.standardInput = SecretBytes(std::string_view("bytes"));
  const SafeSubprocessRunner runner;
  // The writer does nothing, so the refusal has to come from both inputs being set, not from bytes
  // that collide.
  const auto error =
      agentErrorOf([&] { (void)runner.runStreamingStandardInput(request, [](int) {}); });
  EXPECT_EQ(error.code(), corvel::rawValue(RuntimeAgentErrorCode::invalidRequest));
  EXPECT_EQ(error.message(), "Tavrin refused two competing subprocess input streams.");
}

TEST(InheritedDescriptors, HandsStandardOutputToTheConsumerInBoundedChunks) {
  constexpr std::size_t kBytes = 3 * 1024 * 1024;
  std::vector<std::uint8_t> received;
  std::size_t largestChunk = 0;
  const SubprocessOutputConsumer consumer = [&](std::span<const std::uint8_t> chunk) {
    largestChunk = std::max(largestChunk, chunk.size());
    received.insert(received.end(), chunk.begin(), chunk.end());
  };
  SubprocessRequest request = childRequest({"flood", std::to_string(kBytes), "1"});
  request.maximumCapturedBytes = 1024;  // the cap is for captures; consumed output is whole
  const SafeSubprocessRunner runner;
  const auto result = runner.runStreamingOutput(request, consumer);
  // Comparing the whole sequence catches lost, repeated and reordered chunks, which a comparison
  // of sizes would miss.
  EXPECT_EQ(received, pattern(kBytes));
  EXPECT_LE(largestChunk, 65536u);
  // Consumed bytes are not captured as well, so nothing counts against the 1024 byte cap and the
  // truncation flag stays false.
  EXPECT_TRUE(result.standardOutput.empty());
  EXPECT_FALSE(result.outputTruncated);
}

TEST(InheritedDescriptors, ConsumerErrorComesOnceTheToolRanToItsEnd) {
  int calls = 0;
  const SubprocessOutputConsumer consumer = [&](std::span<const std::uint8_t>) {
    ++calls;
    throw ConsumerFailure("disk full");
  };
  // Far more than a pipe holds: undrained, the tool would block until its timeout.
  const SafeSubprocessRunner runner;
  EXPECT_THROW((void)runner.runStreamingOutput(childRequest({"flood", "3000000", "1"}), consumer),
               ConsumerFailure);
  // After its first throw the consumer is not called again, though the rest of the output still
  // has to be drained.
  EXPECT_EQ(calls, 1);
}

TEST(InheritedDescriptors, WriterErrorWinsOverConsumerError) {
  const SubprocessStandardInputWriter writer = [](int) { throw WriterFailure("source gone"); };
  const SubprocessOutputConsumer consumer = [](std::span<const std::uint8_t>) {
    throw ConsumerFailure("sink gone");
  };
  const SubprocessRequest request = childRequest({"echo", "0", "1", "keep"});
  // The options hold the addresses of the two local callbacks, so both must live until the call
  // returns.
  const SpawnedSubprocessOptions options{.writer = &writer, .consumer = &consumer};
  EXPECT_THROW((void)runSpawnedSubprocess(request, options, {}), WriterFailure);
}

TEST(CancellableSubprocesses, CancelInterruptsTheRegisteredTool) {
  const TempDirectory directory;
  SubprocessRequest request = childRequest({"hang", (directory.path() / "ready").string()});
  request.cancellationIdentifier = "studio-query-1";
  const SafeSubprocessRunner runner;
  runner.cancel("studio-query-1");  // nothing runs under it yet: no effect
  FirstOutput ready;
  const auto consumer = ready.consumer();
  // The future is declared last and so destroyed first. Its destructor waits for the run, which
  // keeps the captured request, runner and consumer alive even when an assertion leaves the test
  // early.
  auto call =
      std::async(std::launch::async, [&] { return runner.runStreamingOutput(request, consumer); });
  ASSERT_TRUE(ready.wait());
  runner.cancel("another-identifier");
  // A wait of zero only polls: the call must still be running after a cancel for a different
  // identifier.
  EXPECT_NE(call.wait_for(0s), std::future_status::ready);
  runner.cancel("studio-query-1");
  // The shell convention for death by a signal: 128 + 2 = 130 for SIGINT.
  EXPECT_EQ(call.get().status, 128 + SIGINT);
}

TEST(CancellableSubprocesses, TheEndOfAnEarlierRunKeepsALaterRunsEntry) {
  const TempDirectory directory;
  const SafeSubprocessRunner runner;
  FirstOutput firstReady;
  FirstOutput secondReady;
  const auto startRun = [&](const std::string& name, FirstOutput& ready, std::stop_token stop) {
    SubprocessRequest request = childRequest({"hang", (directory.path() / name).string()});
    request.cancellationIdentifier = "shared-identifier";
    request.timeout = 20s;
    // The request moves into the task because the local one dies when startRun returns, while the
    // runner is held by reference and outlives both futures.
    return std::async(std::launch::async,
                      [&runner, request = std::move(request), consumer = ready.consumer(), stop] {
                        return runner.runStreamingOutput(request, consumer, stop);
                      });
  };
  std::stop_source stopFirst;
  auto first = startRun("first", firstReady, stopFirst.get_token());
  ASSERT_TRUE(firstReady.wait());
  auto second = startRun("second", secondReady, {});
  ASSERT_TRUE(secondReady.wait());

  // Both tools have printed by now, so the second registration is in place before the first run
  // ends. Stopping earlier would not test the replacement.
  stopFirst.request_stop();
  EXPECT_THROW((void)first.get(), corvel::DomainError);
  // The second registration replaced the first and outlived its end: the cancel reaches it (a
  // lost entry would leave it running into its timeout instead).
  runner.cancel("shared-identifier");
  EXPECT_EQ(second.get().status, 128 + SIGINT);
}

}  // namespace
}  // namespace tavrin
