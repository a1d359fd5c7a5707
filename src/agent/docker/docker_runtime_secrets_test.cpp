/*
 * Checks the path a secret takes from a name and value to an application's environment. The first
 * tests need no Docker: they cover the text document, the file ownership chosen for a user string,
 * and the input that streams bytes into a pipe. The engine tests then create a labelled volume,
 * populate it, and start throw-away containers that read it through the wrapper script. Creating
 * comes before populating, and populating before any container that runs the wrapper.
 * RecordingRunner sits between the code and the real runner so that a test can look at the command
 * lines.
 */
#include "agent/docker/docker_runtime_secrets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "agent/docker/docker_command.h"
#include "agent/docker/docker_engine_test_support.h"
#include "agent/host/subprocess_runner.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

using docker_test::agentErrorOf;

// Values come in as std::string, so the bytes are copied into SecretBytes and the caller's
// temporaries can go away.
RuntimeSecretValues secrets(std::initializer_list<std::pair<const char*, std::string>> pairs) {
  RuntimeSecretValues out;
  for (const auto& [name, value] : pairs) out.emplace(name, corvel::SecretBytes(value));
  return out;
}

TEST(RuntimeSecretsDocument, SortedLinesAndRefusalOfWhatCannotBeOneLine) {
  // B is given first but comes out second, so the order is by name. The value x=y keeps its own
  // equals sign: only the first one on a line separates name from value.
  EXPECT_EQ(makeRuntimeSecretsDocument(secrets({{"B", "2"}, {"A_1", "x=y"}})).view(),
            "A_1=x=y\nB=2\n");
  // No secrets give zero bytes, not a lone line feed.
  EXPECT_TRUE(makeRuntimeSecretsDocument({}).empty());

  const struct {
    const char* why;
    // Null stands for a generated name of 128 bytes, filled in by the loop below.
    const char* name;
    // A std::string with an explicit length keeps the NUL case at three bytes. As a C string it
    // would end at the NUL, and the case would test the valid value "a".
    std::string value;
  } cases[] = {
      {"line feed", "A", "one\ntwo"},
      {"carriage return", "A", "one\rtwo"},
      {"NUL", "A", std::string("a\0b", 3)},
      {"invalid UTF-8", "A", "\xff"},
      {"digit first", "1A", "v"},
      {"dash", "A-B", "v"},
      {"empty name", "", "v"},
      {"the wrapper's prefix", "__tavrin_secret_line", "v"},
      {"128-byte name", nullptr, "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RuntimeSecretValues values;
    values.emplace(c.name ? c.name : std::string(128, 'A'), corvel::SecretBytes(c.value));
    const auto error = agentErrorOf([&] { (void)makeRuntimeSecretsDocument(values); });
    // All cases share one code and one message, so the error never says which name or value was
    // refused.
    EXPECT_EQ(error.code(), 1002);
    EXPECT_EQ(error.message(), "Runtime secrets require valid names and single-line UTF-8 values.");
  }
}

TEST(RuntimeSecretsFileOwnership, NumericUsersOwnTheirFilesNamesGetReadableOnes) {
  // A plain number owns its file, readable by that user alone. For a name such as node the number
  // is not known from the string, so root owns the file and 0444 lets the named user read it.
  // 70000 is handled like a name, and surrounding blanks are ignored.
  const struct {
    const char* user;
    const char* owner;
    const char* mode;
  } cases[] = {
      {"1000:1000", "1000", "0400"}, {"node", "0", "0444"},      {"", "0", "0400"},
      {"  1001 \n", "1001", "0400"}, {"70000", "0", "0444"},     {"0", "0", "0400"},
      {":1002", "1002", "0400"},     {"node:1000", "0", "0444"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(runtimeSecretsFileOwnership(c.user),
              (RuntimeSecretsFileOwnership{.owner = c.owner, .mode = c.mode}));
  }
}

TEST(DockerRuntimeSecretInput, WritesEverythingThenZeroizesAndReportsABrokenPipe) {
  ::signal(SIGPIPE, SIG_IGN);  // as in the agent: writers see EPIPE
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  DockerRuntimeSecretInput input(corvel::SecretBytes(std::string_view("A=1\n")));
  // Four bytes fit in the pipe's buffer, so this thread can write first and read afterwards
  // without blocking.
  input.write(fds[1]);
  // The buffer is larger than the document, so surplus bytes would show up in the count.
  char buffer[8] = {};
  EXPECT_EQ(::read(fds[0], buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string_view(buffer, 4), "A=1\n");
  ::close(fds[0]);

  // With the read end closed the same input is written again. The first write must have left its
  // bytes in place, or there would be nothing to send into the broken pipe.
  const auto error = agentErrorOf([&] { input.write(fds[1]); });
  EXPECT_EQ(error.code(), 1102);
  EXPECT_EQ(error.message(), "Tavrin could not stream private data to Docker.");
  input.zeroize();
  EXPECT_EQ(input.sizeForTest(), 0u);
  ::close(fds[1]);
}

// --- Against the engine ----------------------------------------------------------------------

/// Runs everything through the real runner and keeps each streamed request's arguments and
/// environment values.
class RecordingRunner final : public SubprocessRunning {
 public:
  // Keeps a reference only, so the real runner must outlive this object.
  explicit RecordingRunner(const SubprocessRunning& real) : real_(real) {}

  // Passed on without being recorded: `requests` counts just the calls that stream standard input.
  SubprocessResult run(const SubprocessRequest& request, std::stop_token stop) const override {
    return real_.run(request, std::move(stop));
  }
  SubprocessResult runStreamingStandardInput(const SubprocessRequest& request,
                                             const SubprocessStandardInputWriter& writer,
                                             std::stop_token stop) const override {
    auto seen = request.arguments;
    // Environment values are recorded next to the arguments because a secret passed in either
    // place would be visible outside the stream.
    for (const auto& [key, value] : request.environment) seen.push_back(key + "=" + value);
    // The payload must come from the writer, not from a buffer carried in the request.
    EXPECT_FALSE(request.standardInput.has_value());
    requests.push_back(std::move(seen));
    return real_.runStreamingStandardInput(request, writer, std::move(stop));
  }
  SubprocessResult runStreamingOutput(const SubprocessRequest& request,
                                      const SubprocessOutputConsumer& consumer,
                                      std::stop_token stop) const override {
    return real_.runStreamingOutput(request, consumer, std::move(stop));
  }
  void cancel(std::string_view identifier) const override { real_.cancel(identifier); }

  // Mutable because the interface's methods are const. No lock guards it, so calls must come from
  // one thread at a time.
  mutable std::vector<std::vector<std::string>> requests;

 private:
  const SubprocessRunning& real_;
};

class RuntimeSecretsEngineTest : public docker_test::DockerEngineTest {
 protected:
  void SetUp() override {
    DockerEngineTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only. Without this
    // check the image build would go on with no usable engine.
    if (IsSkipped() || HasFatalFailure()) return;
    image_ = engine_->buildBusyboxImage("tavrin.local/" + docker_test::uniqueName("d2-busybox") +
                                        ":test");
  }

  std::string volume(std::string_view prefix) {
    const std::string name = docker_test::uniqueName(prefix);
    // The name is registered before the volume exists; the tests create the volume themselves.
    engine_->trackVolume(name);
    return name;
  }

  /// A throw-away container of the test image with the volume at the secrets path.
  SubprocessResult runWithVolume(const std::string& volumeName, bool readOnly,
                                 std::vector<std::string> userAndCommand) {
    std::vector<std::string> arguments = {
        "run",
        "--rm",
        "--network",
        "none",
        "--read-only",
        "--log-driver",
        "none",
        "--mount",
        "type=volume,src=" + volumeName + ",dst=/run/tavrin-secrets" + (readOnly ? ",ro" : "")};
    // Appended after the options, so the list must hold further docker options first, then the
    // image, then the command.
    arguments.insert(arguments.end(), userAndCommand.begin(), userAndCommand.end());
    return docker().run(docker().dockerRequest(arguments, 60s, 65536));
  }

  static std::string text(const std::vector<std::uint8_t>& bytes) {
    return docker_test::outputText(bytes);
  }

  std::string image_;
};

TEST_F(RuntimeSecretsEngineTest, PopulatedVolumeHandsLiteralValuesToTheApplication) {
  const std::string name = volume("d2-secrets");
  createOwnedRuntimeSecretsVolume(docker(), name, "ws-1", "app-1", "v1");
  // Each value would change if a shell expanded, unquoted, trimmed or split it. The \n in QUOTES
  // is a backslash and an n, since the literal is raw.
  const auto values = secrets({{"DOLLAR", "$HOME and ${PATH}"},
                               {"TICKS", "`id` $(echo hi)"},
                               {"QUOTES", R"(it's "quoted" \n)"},
                               {"SPACES", "  padded value  "},
                               {"EQUALS", "a=b=c"},
                               {"EMPTY", ""}});
  // The real runner, watched: the secrets must travel on standard input only.
  RecordingRunner recording(engine_->runner());
  // Same settings and runtime root as docker(); only the runner differs.
  const DockerCommandRunner watched(docker().settings(), recording, docker().runtimeRoot());
  populateRuntimeSecretsVolume(watched, name, values, "1000:1000", image_);
  // Fatal on a mismatch, because the loop below indexes the first request.
  ASSERT_EQ(recording.requests.size(), 1u);
  for (const auto& argument : recording.requests[0]) {
    // Fragments are enough to catch a value that was quoted or joined to other text. DOLLAR is a
    // name: names must stay off the command line too.
    for (const char* secret : {"$HOME and", "`id`", "quoted", "padded", "a=b=c", "DOLLAR"}) {
      EXPECT_EQ(argument.find(secret), std::string::npos) << argument;
    }
  }

  // The user string 1000:1000 passed above must show up as owner 1000 and mode 400, while the
  // group stays 0.
  const auto owner =
      runWithVolume(name, /*readOnly=*/true,
                    {"--user", "0:0", image_, "stat", "-c", "%n %u %g %a", "/run/tavrin-secrets",
                     "/run/tavrin-secrets/environment", "/run/tavrin-secrets/entrypoint.sh"});
  ASSERT_EQ(owner.status, 0) << text(owner.standardError);
  EXPECT_EQ(text(owner.standardOutput),
            "/run/tavrin-secrets 0 0 755\n"
            "/run/tavrin-secrets/environment 1000 0 400\n"
            "/run/tavrin-secrets/entrypoint.sh 1000 0 400\n");

  // Runs as user 1000, who can read the 0400 files as their owner. printf repeats its format for
  // each argument, giving six bracketed values. ${EMPTY-unset} prints "unset" only for a variable
  // that is missing, so [] proves EMPTY was set to nothing. {gone} proves the wrapper's own
  // variable does not reach the application.
  const auto app = runWithVolume(
      name, /*readOnly=*/true,
      {"--user", "1000:1000", "--entrypoint", "/bin/sh", image_,
       "/run/tavrin-secrets/entrypoint.sh", "/bin/sh", "-c",
       R"(printf '[%s]' "$DOLLAR" "$TICKS" "$QUOTES" "$SPACES" "$EQUALS" "${EMPTY-unset}"; )"
       R"(printf '{%s}' "${__tavrin_secret_line-gone}")"});
  ASSERT_EQ(app.status, 0) << text(app.standardError);
  EXPECT_EQ(text(app.standardOutput),
            R"([$HOME and ${PATH}][`id` $(echo hi)][it's "quoted" \n][  padded value  ][a=b=c][])"
            "{gone}");
}

TEST_F(RuntimeSecretsEngineTest, WrapperRefusesNoCommandAndInvalidNamesAndRefillReplaces) {
  const std::string name = volume("d2-secrets");
  createOwnedRuntimeSecretsVolume(docker(), name, "ws-1", "app-1", "v1");
  // An empty set of secrets still installs the wrapper, which the next two runs need.
  populateRuntimeSecretsVolume(docker(), name, {}, "", image_);

  // Without a command after the script there is nothing to run, and the wrapper ends with 64.
  const auto bare = runWithVolume(
      name, true, {"--entrypoint", "/bin/sh", image_, "/run/tavrin-secrets/entrypoint.sh"});
  EXPECT_EQ(bare.status, 64);
  const auto empty = runWithVolume(
      name, true, {"--entrypoint", "/bin/sh", image_, "/run/tavrin-secrets/entrypoint.sh", "true"});
  EXPECT_EQ(empty.status, 0) << text(empty.standardError);

  // A file no agent would write: the wrapper still refuses it.
  const auto tamper = runWithVolume(
      name, false,
      {"--user", "0:0", image_, "sh", "-c", "printf '1BAD=x' > /run/tavrin-secrets/environment"});
  ASSERT_EQ(tamper.status, 0) << text(tamper.standardError);
  // The bad line has no line feed at its end, so the wrapper must also check an unterminated last
  // line.
  const auto refused = runWithVolume(
      name, true, {"--entrypoint", "/bin/sh", image_, "/run/tavrin-secrets/entrypoint.sh", "true"});
  EXPECT_EQ(refused.status, 65);

  // Filling the same volume again must replace the bad file left by the step above.
  populateRuntimeSecretsVolume(docker(), name, secrets({{"LAST", "no line feed needed"}}), "",
                               image_);
  const auto refilled = runWithVolume(
      name, true,
      {"--entrypoint", "/bin/sh", image_, "/run/tavrin-secrets/entrypoint.sh", "/bin/sh", "-c",
       "printf %s \"$LAST\"; ls -a /run/tavrin-secrets | tr '\\n' ' '"});
  ASSERT_EQ(refilled.status, 0) << text(refilled.standardError);
  // The listing shows exactly the two files, so a refill leaves no temporary file behind. tr turns
  // the line feeds into blanks, hence the one at the end.
  EXPECT_EQ(text(refilled.standardOutput), "no line feed needed. .. entrypoint.sh environment ");
}

TEST_F(RuntimeSecretsEngineTest, PopulatorFailureIsReportedWithoutItsCause) {
  const std::string name = volume("d2-secrets");
  createOwnedRuntimeSecretsVolume(docker(), name, "ws-1", "app-1", "v1");
  const auto error = agentErrorOf([&] {
    populateRuntimeSecretsVolume(
        docker(), name, secrets({{"A", "1"}}), "",
        "tavrin.local/Not-A-Valid-Reference:x");  // refused locally, nothing is pulled
  });
  EXPECT_EQ(error.code(), 1313);
  EXPECT_EQ(error.message(),
            "Tavrin could not install runtime secrets in the owned Docker volume.");
  // The error carries no underlying reason, so Docker's own text is not passed on.
  EXPECT_EQ(error.failureReason(), std::nullopt);
}

TEST_F(RuntimeSecretsEngineTest, AForeignVolumeOfTheSameNameIsRefused) {
  // Docker's volume create succeeds for a name that already exists, so only comparing the labels
  // reveals another owner.
  const std::string name = engine_->createVolume(docker_test::uniqueName("d2-foreign"),
                                                 {{"io.tavrin.owner", "someone-else"}});
  const auto error =
      agentErrorOf([&] { createOwnedRuntimeSecretsVolume(docker(), name, "ws-1", "app-1", "v1"); });
  EXPECT_EQ(error.code(), 1404);
  EXPECT_EQ(error.message(),
            "Tavrin refused to operate on a Docker object with mismatched ownership labels.");
}

}  // namespace
}  // namespace tavrin
