/*
 * Runs SafeSubprocessRunner against a small child tool whose first argument picks one behaviour,
 * and checks BoundedCapture and redactSecrets directly. Table tests build fresh input for each
 * row, and SCOPED_TRACE names the row that failed. A request with an inherited descriptor is
 * launched on a different path from a plain one, with its own launch messages and signal statuses,
 * so several tests try both. The hang tests use a marker file, written by the tool once it is
 * ready, to tell that it really ran. Tests that change signal handling hold a SignalStateGuard,
 * because those changes would otherwise leak into later tests.
 */
#include "agent/host/subprocess_runner.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <stop_token>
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

// Sends the request down the descriptor path, with a payload the tool never reads.
void useDescriptorPath(SubprocessRequest& request) {
  // Descriptor 40 lies inside the accepted range of 3 to 63. The payload text must not occur in
  // the arguments or environment of a request, or the runner would refuse it as a leaked secret
  // before launch.
  request.inheritedDescriptors.push_back(payloadAt(40, "unread-payload"));
}

// Leaves the failure reason to the caller, since some errors must carry one and others must not.
void expectAgentError(const corvel::DomainError& error, RuntimeAgentErrorCode code,
                      std::string_view message) {
  EXPECT_EQ(error.domain(), corvel::RuntimeAgentErrors::domain);
  EXPECT_EQ(error.code(), corvel::rawValue(code));
  EXPECT_EQ(error.message(), message);
}

// Waits for the tool to say it is ready (its marker file), for at most ten seconds.
bool waitForMarker(const std::filesystem::path& marker) {
  // The steady clock keeps the limit at ten seconds even if the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The file exists as soon as the tool opens it, but its pid arrives later, so a size above
    // zero shows that the tool got through writing it.
    if (std::filesystem::exists(marker) && std::filesystem::file_size(marker) > 0) return true;
    std::this_thread::yield();
  }
  return false;
}

// Gives the bytes that the child's flood role writes from offset `from` on, so an expected tail
// can be computed without the whole stream. pattern(250, 3) is 250, 0, 1. Because 251 does not
// divide a power of two, a tail that is off by a buffer size shows: 4096 % 251 is 80, not 0.
std::vector<std::uint8_t> pattern(std::size_t from, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>((from + i) % 251);
  return bytes;
}

TEST(SubprocessRequestValidation, RefusesBrokenRequestsBeforeStartingAnything) {
  // A launch would fail with processLaunchFailed: an invalidRequest proves nothing started.
  const auto base = [] {
    SubprocessRequest request;
    request.executable = "/nonexistent/tavrin-test-tool";
    request.timeout = 5s;
    request.maximumCapturedBytes = 1024;
    return request;
  };
  // Each row breaks one rule in a request that is otherwise valid apart from its missing
  // executable, so a refusal can be traced to that rule.
  const struct {
    std::string_view why;
    std::function<void(SubprocessRequest&)> change;
  } cases[] = {
      {"relative executable", [](auto& r) { r.executable = "bin/tool"; }},
      {"empty executable", [](auto& r) { r.executable = ""; }},
      {"NUL in executable", [](auto& r) { r.executable = std::string("/bin/a\0b", 8); }},
      {"NUL in argument",
       [](auto& r) {
         // The explicit length keeps the NUL inside the string; built from the literal alone it
         // would end at "a" and be valid.
         r.arguments = {"ok", std::string("a\0b", 3)};
       }},
      {"empty environment key",
       [](auto& r) {
         r.environment = {{"", "v"}};
       }},
      {"= in environment key",
       [](auto& r) {
         // In the KEY=VALUE form this entry would read "A=B=v", which a program takes as key A
         // with value "B=v".
         r.environment = {{"A=B", "v"}};
       }},
      {"NUL in environment key",
       [](auto& r) {
         r.environment = {{std::string("A\0", 2), "v"}};
       }},
      {"NUL in environment value",
       [](auto& r) {
         r.environment = {{"A", std::string("\0", 1)}};
       }},
      {"zero timeout", [](auto& r) { r.timeout = 0s; }},
      {"negative timeout", [](auto& r) { r.timeout = -1s; }},
      {"NaN timeout",
       [](auto& r) {
         // Comparisons with NaN are false, so a check written as "timeout <= 0" would let this
         // value through.
         r.timeout = std::chrono::duration<double>(std::numeric_limits<double>::quiet_NaN());
       }},
      {"zero cap", [](auto& r) { r.maximumCapturedBytes = 0; }},
      {"negative cap", [](auto& r) { r.maximumCapturedBytes = -5; }},
      {"empty cancellation identifier", [](auto& r) { r.cancellationIdentifier = ""; }},
      {"129-byte cancellation identifier",
       [](auto& r) { r.cancellationIdentifier = std::string(129, 'a'); }},
      {"slash in cancellation identifier", [](auto& r) { r.cancellationIdentifier = "a/b"; }},
      {"space in cancellation identifier", [](auto& r) { r.cancellationIdentifier = "a b"; }},
      {"nine descriptors",
       [](auto& r) {
         // Descriptors 3 to 11 are in range and distinct, which leaves their number, nine, as the
         // reason for refusal.
         for (int fd = 3; fd < 12; ++fd) r.inheritedDescriptors.push_back(payloadAt(fd, "p"));
       }},
      {"two descriptors at one number",
       [](auto& r) {
         // The payloads differ, so the shared number is what gets refused, not a repeated secret.
         r.inheritedDescriptors.push_back(payloadAt(5, "p"));
         r.inheritedDescriptors.push_back(payloadAt(5, "q"));
       }},
      {"descriptor 2", [](auto& r) { r.inheritedDescriptors.push_back(payloadAt(2, "p")); }},
      {"descriptor 64", [](auto& r) { r.inheritedDescriptors.push_back(payloadAt(64, "p")); }},
      {"empty payload", [](auto& r) { r.inheritedDescriptors.push_back(payloadAt(3, "")); }},
      {"payload of 65537 bytes",
       [](auto& r) { r.inheritedDescriptors.push_back(payloadAt(3, std::string(65537, 'x'))); }},
      {"empty label",
       [](auto& r) {
         // payloadAt fills in a valid label, which the next line replaces with the broken one.
         r.inheritedDescriptors.push_back(payloadAt(3, "p"));
         r.inheritedDescriptors.back().label = "";
       }},
      {"label of 65 characters",
       [](auto& r) {
         r.inheritedDescriptors.push_back(payloadAt(3, "p"));
         r.inheritedDescriptors.back().label = std::string(65, 'l');
       }},
      {"slash in label",
       [](auto& r) {
         r.inheritedDescriptors.push_back(payloadAt(3, "p"));
         r.inheritedDescriptors.back().label = "db/password";
       }},
      {"payloads over 256 KiB together",
       [](auto& r) {
         // Five payloads of 65536 bytes make 327680, above the total of 262144. Each one stays
         // below the refused size of 65537, and five is below the refused count of nine, so the
         // sum alone is at fault.
         for (int fd = 3; fd < 8; ++fd) {
           r.inheritedDescriptors.push_back(payloadAt(fd, std::string(65536, 'a' + fd)));
         }
       }},
      {"payload inside an argument",
       [](auto& r) {
         r.arguments = {"--password=hunter2-secret"};
         r.inheritedDescriptors.push_back(payloadAt(3, "hunter2-secret"));
       }},
      {"payload across KEY=VALUE",
       [](auto& r) {
         // Neither the key "TOKEN" nor the value "value" contains "KEN=val"; only the joined
         // "TOKEN=value" does. Checking keys and values separately would miss it.
         r.environment = {{"TOKEN", "value"}};
         r.inheritedDescriptors.push_back(payloadAt(3, "KEN=val"));
       }},
      {"payload found without its trailing line feed",
       [](auto& r) {
         // The argument lacks the payload's line feed, so a plain search for the payload finds
         // nothing. The check must also try the secret without its trailing line feed.
         r.arguments = {"hunter2-secret"};
         r.inheritedDescriptors.push_back(payloadAt(3, "hunter2-secret\n"));
       }},
      {"standard input found in the environment",
       [](auto& r) {
         // Standard input is held to the same rule as descriptor payloads: its content may not
         // show up in the environment.
         r.environment = {{"T", "token-123"}};
         r.standardInput = SecretBytes(std::string_view("token-123"));
       }},
  };
  const SafeSubprocessRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SubprocessRequest request = base();
    c.change(request);
    // The result is dropped because the exception is what counts; agentErrorOf records a test
    // failure if the call returns normally.
    const auto error = agentErrorOf([&] { (void)runner.run(request); });
    expectAgentError(error, RuntimeAgentErrorCode::invalidRequest,
                     "Tavrin refused an invalid subprocess request.");
    // A refusal carries no detail beyond its fixed message.
    EXPECT_FALSE(error.failureReason());
  }
}

TEST(SubprocessRequestValidation, AcceptsTheEdgesOfEachRule) {
  std::string combiningLabel;
  // Each round adds three bytes, so the label is 192 bytes long. A limit of 64 counted in bytes or
  // scalars would refuse it; one counted in whole characters accepts it.
  for (int i = 0; i < 64; ++i) combiningLabel += "e\xCC\x81";  // 64 characters, 128 scalars
  const struct {
    std::string_view why;
    std::function<void(SubprocessRequest&)> change;
  } cases[] = {
      {"128-byte cancellation identifier",
       [](auto& r) { r.cancellationIdentifier = std::string(128, 'a'); }},
      {"letters beyond ASCII in the identifier",
       [](auto& r) {
         // Accented letters, ideographs and a non-ASCII digit are allowed next to "-", "." and
         // "_", so the rule cannot be a plain ASCII check.
         r.cancellationIdentifier = "caf\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC.\xD9\xA3_x";
       }},
      {"eight payloads of 32 KiB",
       [](auto& r) {
         // Eight times 32768 is 262144 bytes, exactly 256 KiB, so this row sits on the limit for
         // the count and for the total at once.
         for (int fd = 3; fd < 11; ++fd) {
           r.inheritedDescriptors.push_back(payloadAt(fd, std::string(32768, 'a' + fd)));
         }
       }},
      {"descriptors 3 and 63",
       [](auto& r) {
         // The lowest and highest accepted numbers; their neighbours 2 and 64 are refused in the
         // test above.
         r.inheritedDescriptors.push_back(payloadAt(3, "p"));
         r.inheritedDescriptors.push_back(payloadAt(63, "q"));
       }},
      {"label of 64 characters with combining marks",
       [&](auto& r) {
         r.inheritedDescriptors.push_back(payloadAt(3, "p"));
         r.inheritedDescriptors.back().label = combiningLabel;
       }},
      {"payload that is not UTF-8 is not compared",
       [](auto& r) {
         // The same bytes stand in an argument and in the payload, which for readable text would
         // be refused as a leak. 0xFF never occurs in UTF-8, so the comparison is skipped and the
         // tool runs.
         r.arguments.push_back("\xFF\xFE");
         r.inheritedDescriptors.push_back(payloadAt(3, "\xFF\xFE"));
       }},
  };
  const SafeSubprocessRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Uses the real child, so status 0 shows that the request passed validation and the tool ran.
    // The arguments contain neither "p" nor "q", which keeps the short payloads from counting as
    // leaked.
    SubprocessRequest request = childRequest({"exit", "0"});
    c.change(request);
    EXPECT_EQ(runner.run(request).status, 0);
  }
}

TEST(SafeSubprocessRunner, ReportsHowTheToolEnded) {
  // Exit codes are the same on both paths, but death by signal is not: the plain path reports the
  // bare signal number, the descriptor path adds 128 as shells do. Signal 9 gives 9 or 137, signal
  // 15 gives 15 or 143.
  const struct {
    std::vector<std::string> arguments;
    std::int32_t plainStatus;
    std::int32_t descriptorPathStatus;
  } cases[] = {
      {{"exit", "0"}, 0, 0},
      {{"exit", "3"}, 3, 3},
      {{"signal", "9"}, 9, 137},
      {{"signal", "15"}, 15, 143},
  };
  const SafeSubprocessRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
    SubprocessRequest plain = childRequest(c.arguments);
    EXPECT_EQ(runner.run(plain).status, c.plainStatus);
    SubprocessRequest withDescriptor = childRequest(c.arguments);
    useDescriptorPath(withDescriptor);
    EXPECT_EQ(runner.run(withDescriptor).status, c.descriptorPathStatus);
  }
}

TEST(SafeSubprocessRunner, PassesExactlyTheRequestedEnvironmentSortedByKey) {
  ASSERT_EQ(::setenv("TAVRIN_AGENT_ONLY_VARIABLE", "1", 1), 0);  // must not reach the tool
  const struct {
    std::string_view why;
    // The map already iterates in key order, whatever the order in the initialiser. The child
    // prints its environment in the order it received it, so the output shows the order the runner
    // passed on.
    std::map<std::string, std::string> environment;
    std::string expected;
  } cases[] = {
      {"empty", {}, ""},
      {"sorted", {{"ZED", "1"}, {"ALPHA", "2"}, {"MID", "a=b"}}, "ALPHA=2\nMID=a=b\nZED=1\n"},
  };
  const SafeSubprocessRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SubprocessRequest request = childRequest({"env"});
    request.environment = c.environment;
    EXPECT_EQ(text(runner.run(request).standardOutput), c.expected);
  }
}

TEST(SafeSubprocessRunner, StartsInTheRequestedWorkingDirectory) {
  const TempDirectory directory;
  SubprocessRequest request = childRequest({"cwd"});
  request.currentDirectory = directory.path();
  const SafeSubprocessRunner runner;
  // The child prints what getcwd returns, a path without symbolic links, while the temp directory
  // may be reached through one. Comparing with the canonical path avoids a false mismatch.
  EXPECT_EQ(text(runner.run(request).standardOutput),
            std::filesystem::canonical(directory.path()).string());
}

TEST(SafeSubprocessRunner, ReportsToolsThatCannotStart) {
  // The plain path names the call, the path and the system's error text; the descriptor path gives
  // just the error number, where 2 is "no such file or directory". The last row has no descriptor
  // yet expects the "securely" wording, and its embedded NUL is reported as a launch failure, not
  // as an invalid request.
  const struct {
    std::string_view why;
    std::function<void(SubprocessRequest&)> change;
    std::string_view message;
    std::string_view reason;
  } cases[] = {
      {"missing executable", [](auto& r) { r.executable = "/nonexistent/tavrin-test-tool"; },
       "Tavrin could not launch an embedded runtime tool.",
       "posix_spawn /nonexistent/tavrin-test-tool: No such file or directory"},
      {"missing executable, descriptor path",
       [](auto& r) {
         r.executable = "/nonexistent/tavrin-test-tool";
         useDescriptorPath(r);
       },
       "Tavrin could not launch an embedded runtime tool securely.",
       "Could not start the secure runtime process (error 2)."},
      {"missing working directory, descriptor path",
       [](auto& r) {
         r.currentDirectory = "/nonexistent/tavrin-test-directory";
         useDescriptorPath(r);
       },
       "Tavrin could not launch an embedded runtime tool securely.",
       "Could not start the secure runtime process (error 2)."},
      {"working directory that is no path",
       [](auto& r) { r.currentDirectory = std::string("/tmp\0x", 6); },
       "Tavrin could not launch an embedded runtime tool securely.",
       "Could not set the secure process working directory."},
  };
  const SafeSubprocessRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SubprocessRequest request = childRequest({"exit", "0"});
    c.change(request);
    const auto error = agentErrorOf([&] { (void)runner.run(request); });
    expectAgentError(error, RuntimeAgentErrorCode::processLaunchFailed, c.message);
    // A missing reason becomes an empty string, so it shows up as a mismatch instead of throwing.
    EXPECT_EQ(error.failureReason().value_or(""), c.reason);
  }
}

TEST(SafeSubprocessRunner, KeepsTheTailOfEachStreamWithinTheCap) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const struct {
    std::string_view why;
    std::size_t bytes;
    std::string fd;
    bool truncated;
  } cases[] = {
      {"3 MiB of output, 1 MiB kept", 3 * kMiB, "1", true},
      {"exactly the cap", kMiB, "1", false},
      {"3 MiB of errors, 1 MiB kept", 3 * kMiB, "2", true},
  };
  const SafeSubprocessRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SubprocessRequest request = childRequest({"flood", std::to_string(c.bytes), c.fd});
    // The cap counts per stream, and it must not exceed the row's byte count, or the subtraction
    // below would wrap around.
    request.maximumCapturedBytes = kMiB;
    const auto result = runner.run(request);
    const auto& captured = c.fd == "1" ? result.standardOutput : result.standardError;
    // The last MiB must survive, not the first. For 3 MiB the expected bytes start at offset
    // 2097152, whose value is 2097152 % 251 = 47; for exactly 1 MiB they start at offset 0 and
    // nothing is cut.
    EXPECT_EQ(captured, pattern(c.bytes - kMiB, kMiB));
    EXPECT_EQ(result.outputTruncated, c.truncated);
  }
}

TEST(BoundedCapture, KeepsTheLastBytesWhateverTheChunking) {
  // The flag depends on the chunking as well as the total: 3 + 3 + 4 bytes under a cap of 10 leave
  // it false, while a single chunk of 10 sets it, although the same ten bytes are kept in both
  // rows.
  const struct {
    std::string_view why;
    std::size_t cap;
    std::vector<std::size_t> chunks;
    bool truncated;
  } cases[] = {
      {"pieces that add up to the cap", 10, {3, 3, 4}, false},
      {"one chunk of exactly the cap", 10, {10}, true},
      {"one chunk over the cap", 10, {25}, true},
      {"small chunks far past the cap", 7, std::vector<std::size_t>(200, 3), true},
      {"a large chunk after small ones", 8, {3, 3, 20, 1}, true},
      {"a cap of one byte", 1, {1, 1, 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    BoundedCapture capture(c.cap);
    std::size_t sent = 0;
    for (std::size_t size : c.chunks) {
      // Starting each chunk at the running offset joins the chunks into one continuous pattern, so
      // a lost, repeated or reordered byte changes the result.
      capture.append(pattern(sent, size));
      sent += size;
    }
    // For chunks 3, 3, 20, 1 and a cap of 8, 27 bytes are sent and 8 kept, so the capture must
    // hold offsets 19 to 26.
    const std::size_t kept = std::min(sent, c.cap);
    const auto bytes = capture.bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), pattern(sent - kept, kept));
    EXPECT_EQ(capture.truncated(), c.truncated);
  }
}

TEST(RedactSecrets, ReplacesEveryOccurrenceOfEachSecretInOrder) {
  // Secrets are applied one after another to the already changed text, so a later one can match
  // inside an earlier replacement: "ab" becomes "<redacted>b" after "a", then ">b" turns it into
  // "<redacted<redacted>". Matches run left to right without overlap. A trailing line feed is
  // dropped from a secret before the search and therefore stays in the output, unless the secret
  // is nothing but that line feed.
  const struct {
    std::string_view why;
    std::string output;
    std::vector<std::string> secrets;
    std::string expected;
  } cases[] = {
      {"twice", "a=s3cr3t b=s3cr3t", {"s3cr3t"}, "a=<redacted> b=<redacted>"},
      {"trailing line feed of the secret", "pw s3cr3t!", {"s3cr3t\n"}, "pw <redacted>!"},
      {"with its line feed", "s3cr3t\nnext", {"s3cr3t\n"}, "<redacted>\nnext"},
      {"overlapping occurrences", "aaa", {"aa"}, "<redacted>a"},
      {"a later secret inside an earlier replacement", "xyz", {"xyz", "redacted"}, "<<redacted>>"},
      {"a secret spanning a replacement's edge", "ab", {"a", ">b"}, "<redacted<redacted>"},
      {"empty secret skipped", "keep", {""}, "keep"},
      {"a lone line feed", "a\nb", {"\n"}, "a<redacted>b"},
      {"nothing to find", "plain", {"secret"}, "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The spans point into the row's strings without copying them, so those strings must outlive
    // the call.
    std::vector<std::span<const std::uint8_t>> secrets;
    for (const auto& secret : c.secrets) {
      secrets.emplace_back(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
    }
    const std::vector<std::uint8_t> output(c.output.begin(), c.output.end());
    EXPECT_EQ(text(redactSecrets(output, secrets)), c.expected);
  }
}

TEST(SafeSubprocessRunner, RedactsStandardInputFromCapturedOutput) {
  const struct {
    std::string_view why;
    std::string input;
    std::string mode;
    std::string expectedOutput;
    std::string expectedError;
  } cases[] = {
      {"echoed as is", "open-sesame", "keep", "<redacted>|", "<redacted>"},
      {"echoed without its trailing line feed", "open-sesame\n", "trim", "<redacted>|",
       "<redacted>"},
      {"echoed with its trailing line feed", "open-sesame\n", "keep", "<redacted>\n|",
       "<redacted>\n"},
  };
  const SafeSubprocessRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The child reads descriptor 0 to its end, writes it once to standard output followed by "|",
    // and once to standard error without it. Both streams must come back redacted.
    SubprocessRequest request = childRequest({"echo", "0", "1", c.mode});
    request.standardInput = SecretBytes(std::string_view(c.input));
    const auto result = runner.run(request);
    EXPECT_EQ(text(result.standardOutput), c.expectedOutput);
    EXPECT_EQ(text(result.standardError), c.expectedError);
  }
}

TEST(SafeSubprocessRunner, TimeoutStopsTheToolEvenWhenItIgnoresSigterm) {
  const struct {
    std::string_view why;
    bool ignoreTerm;
    bool descriptorPath;
  } cases[] = {
      {"plain", false, false},
      {"ignores SIGTERM", true, false},
      {"ignores SIGTERM, descriptor path", true, true},
  };
  const SafeSubprocessRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const TempDirectory directory;
    const auto marker = directory.path() / "ready";
    SubprocessRequest request = childRequest({"hang", marker.string()});
    // The child ignores SIGTERM before it writes its marker, so a marker means the signal is
    // already being ignored.
    if (c.ignoreTerm) request.arguments.push_back("ignore-term");
    if (c.descriptorPath) useDescriptorPath(request);
    request.timeout = 1s;
    // Only SIGKILL ends a tool that ignores SIGTERM: without it this call never returns.
    const auto error = agentErrorOf([&] { (void)runner.run(request); });
    expectAgentError(error, RuntimeAgentErrorCode::processTimedOut,
                     "An embedded Tavrin runtime operation timed out.");
    EXPECT_FALSE(error.failureReason());
    // Without this check a tool killed during startup would pass too, and the SIGTERM rows would
    // prove nothing.
    EXPECT_TRUE(std::filesystem::exists(marker)) << "the tool was stopped before it was ready";
  }
}

TEST(SafeSubprocessRunner, StopRequestEndsTheToolAndTheCall) {
  const SafeSubprocessRunner runner;
  for (const bool ignoreTerm : {false, true}) {
    SCOPED_TRACE(ignoreTerm ? "ignores SIGTERM" : "plain");
    const TempDirectory directory;
    const auto marker = directory.path() / "ready";
    SubprocessRequest request = childRequest({"hang", marker.string()});
    if (ignoreTerm) request.arguments.push_back("ignore-term");
    std::stop_source stop;
    // run blocks until the tool ends, so it needs its own thread; a deferred call would not start
    // before get() and the marker would never appear. The future is declared after the request,
    // stop source and directory it uses, so it is destroyed first, and its destructor waits for
    // the thread.
    auto call =
        std::async(std::launch::async, [&] { return runner.run(request, stop.get_token()); });
    // Makes sure that the stop hits a running tool rather than one not yet started. If this fails,
    // the future's destructor still waits for run, which the request's 30 second timeout bounds.
    ASSERT_TRUE(waitForMarker(marker));
    stop.request_stop();
    // get() rethrows the worker's exception on this thread, where agentErrorOf can catch it.
    const auto error = agentErrorOf([&] { (void)call.get(); });
    expectAgentError(error, RuntimeAgentErrorCode::invalidState,
                     "Tavrin stopped an embedded runtime operation before it finished.");
  }
}

TEST(SafeSubprocessRunner, StartsNothingOnceStopWasRequested) {
  const TempDirectory directory;
  const auto marker = directory.path() / "ready";
  std::stop_source stop;
  stop.request_stop();
  const SafeSubprocessRunner runner;
  const auto error = agentErrorOf([&] {
    (void)runner.run(childRequest({"hang", marker.string()}), stop.get_token());
  });
  EXPECT_EQ(error.code(), corvel::rawValue(RuntimeAgentErrorCode::invalidState));
  // The hang role creates this file early on, so a tool that had been left to run would have given
  // itself away.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(SafeSubprocessRunner, DoesNotWaitForADescendantThatHoldsTheOutput) {
  const SafeSubprocessRunner runner;
  // Without the bounded drain the call would last as long as the descendant (a minute).
  const auto result = runner.run(childRequest({"grandchild"}));
  // The tool prints its child's pid on standard error. That process is killed here so that it does
  // not linger until its 60 second alarm.
  const pid_t descendant = std::stoi(text(result.standardError));
  ::kill(descendant, SIGKILL);
  EXPECT_EQ(result.status, 0);
  // Text written before the tool exited must be kept even though the pipe never reached its end.
  EXPECT_EQ(text(result.standardOutput), "parent done");
}

// Restores the calling thread's signal mask and three dispositions that the test changes.
class SignalStateGuard {
 public:
  // Passing null for the new mask or action makes these calls read the current state without
  // changing it.
  SignalStateGuard() {
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], nullptr, &saved_[i]);
  }
  // Runs on early returns from a failed ASSERT as well. The mask belongs to one thread, so the
  // guard must be destroyed on the thread that created it; the dispositions belong to the whole
  // process.
  ~SignalStateGuard() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], &saved_[i], nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }

  // saved_[i] holds the disposition of kSignals[i], so a test that changes another signal's
  // disposition must add it here. SIGTERM is absent because it is merely blocked, which the mask
  // covers.
  static constexpr int kSignals[] = {SIGINT, SIGHUP, SIGCHLD};

 private:
  sigset_t mask_;
  struct sigaction saved_[std::size(kSignals)];
};

TEST(SafeSubprocessRunner, ToolStartsWithNoBlockedOrIgnoredSignals) {
  const SignalStateGuard guard;
  // A blocked mask and ignored signals survive exec, unlike handlers, so a tool would inherit them
  // unless the runner resets them. A tool that started with SIGTERM blocked could not be stopped
  // by it.
  sigset_t blocked;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGTERM);
  ::sigaddset(&blocked, SIGHUP);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  const SafeSubprocessRunner runner;
  const std::string state = text(runner.run(childRequest({"signals"})).standardOutput);

  // "SigBlk:\t<hex>\nSigIgn:\t<hex>\n"; bit n - 1 stands for signal n.
  const auto setOf = [&](std::string_view name) {
    // The digits start after the name, colon and tab: for "SigBlk" at offset 8, followed by 16 hex
    // digits.
    const auto at = state.find(std::string(name) + ":\t");
    // A missing line reads as a set with each bit on, so the checks fail instead of passing on an
    // empty answer.
    return at == std::string::npos
               ? ~0ull
               : std::stoull(state.substr(at + name.size() + 2, 16), nullptr, 16);
  };
  // SIGHUP is bit 0 and SIGTERM bit 14, so an inherited mask would read 0x4001 here.
  EXPECT_EQ(setOf("SigBlk"), 0u) << state;
  // The runner itself ignores SIGPIPE in the agent: the tool must not inherit that either.
  // Only the standard signals (1 to 31) are compared: glibc's posix_spawn leaves its own two
  // internal signals (32 and 33) ignored, and glibc programs set them up again themselves.
  EXPECT_EQ(setOf("SigIgn") & 0x7FFFFFFFu, 0u) << state;
}

TEST(SafeSubprocessRunner, AFailedWaitIsAnErrorNeverStatusZero) {
  // With SIGCHLD ignored the kernel reaps the tool itself, so waiting for it fails.
  const SignalStateGuard guard;
  ::signal(SIGCHLD, SIG_IGN);
  const SafeSubprocessRunner runner;
  // The guard spans both rounds, so SIGCHLD stays ignored for the plain path and the descriptor
  // path alike.
  for (const bool descriptorPath : {false, true}) {
    SCOPED_TRACE(descriptorPath ? "descriptor path" : "plain");
    // The tool waits for its input, which is written only once the tool is being watched.
    SubprocessRequest request = childRequest({"count", "0"});
    request.standardInput = SecretBytes(std::string_view("input"));
    if (descriptorPath) useDescriptorPath(request);
    const auto error = agentErrorOf([&] { (void)runner.run(request); });
    expectAgentError(error, RuntimeAgentErrorCode::processFailed,
                     "Tavrin could not learn how an embedded runtime tool ended.");
    // The reason must name the call that failed, which tells a lost status apart from other
    // process failures.
    EXPECT_NE(error.failureReason().value_or("").find("waitid"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrin
