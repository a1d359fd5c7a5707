/*
 * Exercises image building at three depths: the pure helpers and refusals with a client path that
 * cannot be launched, one whole build through a shell script in place of the client, and real
 * builds against a Docker engine. The engine tests share a fixture that seals a small busybox
 * project into a build context, hands it to the builder and then inspects or runs the resulting
 * image. Base-image checks and proxy builds also need a registry process on loopback, which the
 * test stops and restarts to tell a local match from a pull.
 */
#include "agent/docker/docker_image_build.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/docker/docker_engine_test_support.h"
#include "agent/docker/docker_inspection_queries.h"
#include "agent/host/build_context_snapshot.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/unicode.h"

// Handed to posix_spawn below, so the registry process inherits the environment of the test.
extern char** environ;

namespace tavrin {
namespace {

using AdapterError = DockerRuntimePlanAdapterError;
using docker_test::agentErrorOf;
using docker_test::DockerTestEngine;
using docker_test::errorOf;
using docker_test::uniqueName;

// Well-formed digest: the prefix and exactly 64 lower-case hex digits. Cases that should fail
// change one property of this form, such as 63 digits or upper case.
const std::string kDigest = "sha256:" + std::string(64, 'a');
const std::string kOtherDigest = "sha256:" + std::string(64, 'b');
const DockerImagePlatform kAmd64{.operatingSystem = "linux", .architecture = "amd64"};

// Repeats one digit 64 times. With the default digit, two references differ in their name alone,
// so the name decides their sort order.
std::string pinned(std::string_view name, char digit = 'a') {
  return std::string(name) + "@sha256:" + std::string(64, digit);
}

// Gives "<code> <message>", the same form errorOf returns, so an expected adapter error can be
// compared as one string.
std::string adapterText(AdapterError::Case errorCase) {
  const AdapterError error(errorCase);
  return std::to_string(error.code()) + " " + error.message();
}

// The result is a map, so the order of the arguments is lost and names come out ascending. A
// repeated name would keep its first value, because emplace does not overwrite.
DockerBuildSecrets secrets(std::initializer_list<std::pair<std::string, std::string>> values) {
  DockerBuildSecrets result;
  for (const auto& [name, value] : values) result.emplace(name, corvel::SecretBytes(value));
  return result;
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A client that does not exist: any Docker call fails at launch, so an adapter error that is
// not dockerBuildFailed proves that nothing ran.
struct OfflineDocker {
  // The settings lambda runs inside the initializer list because the command runner takes its
  // settings at construction. The platform is fixed to kAmd64 rather than asked of an engine,
  // since asking would already need a working client.
  OfflineDocker()
      : docker(
            [] {
              DockerEngineSettings settings;
              settings.clientPath = "/nonexistent/docker";
              settings.dockerHost = "unix:///nonexistent.sock";
              settings.configDirectory = "/nonexistent/config";
              settings.homeDirectory = "/nonexistent";
              return settings;
            }(),
            runner, "/"),
        builder(docker, DockerRuntimePaths::forRuntimeRoot("/nonexistent"), kAmd64) {}
  // Declaration order matters: docker is constructed from runner, and builder borrows docker.
  // Members are destroyed in reverse, so the builder goes before what it refers to.
  SafeSubprocessRunner runner;
  DockerCommandRunner docker;
  DockerImageBuilder builder;
};

TEST(DockerBaseImageList, RefusesBadListsBeforeAnyDockerCall) {
  std::vector<std::string> seventeen;
  // Gives imga to imgq, sorted and distinct with valid digests, so the count of 17 against the
  // limit of 16 is the one rule broken.
  for (char c = 'a'; c < 'a' + 17; ++c) seventeen.push_back(pinned(std::string("img") + c));
  const std::string invalid = adapterText(AdapterError::Case::invalidPlanBuild);
  // The "--quiet" row has a valid digest and is refused for its leading dashes, which a client
  // would read as an option. The empty list is accepted: "none" means nothing was thrown, so it
  // needed no Docker call either.
  const struct {
    const char* why;
    std::vector<std::string> images;
    std::string error;
  } cases[] = {
      {"descending", {pinned("b"), pinned("a")}, invalid},
      {"seventeen", seventeen, invalid},
      {"duplicate", {pinned("a"), pinned("a")}, invalid},
      {"no digest", {"registry/app:1"}, invalid},
      {"upper-case hex", {"a@sha256:" + std::string(64, 'A')}, invalid},
      {"63 digits", {"a@sha256:" + std::string(63, 'a')}, invalid},
      {"65 digits", {"a@sha256:" + std::string(65, 'a')}, invalid},
      {"last marker malformed", {pinned("a") + "@sha256:xyz"}, invalid},
      {"reads as an option", {pinned("--quiet")}, invalid},
      {"empty list", {}, "none"},
  };
  OfflineDocker offline;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(errorOf([&] { offline.builder.validateBuildBaseImages(c.images); }), c.error);
  }
  // The text after the last marker decides; a valid list reaches Docker (here: the pull fails).
  EXPECT_EQ(baseImageDigests({"a@sha256:xyz@sha256:" + std::string(64, 'c')}),
            std::vector<std::string>{"sha256:" + std::string(64, 'c')});
  EXPECT_EQ(errorOf([&] {
              offline.builder.validateBuildBaseImages({pinned("a"), pinned("b")});
            }),
            adapterText(AdapterError::Case::dockerBuildFailed));
}

TEST(DockerBaseImageList, MatchesByIdOrRepositoryDigestAndChecksPlatform) {
  // The digest is cut out after the last "@sha256:". The row with "@sha256:x@" therefore matches,
  // while a bare "sha256:..." entry has no "@" before it and does not match, although its text
  // equals the digest.
  const struct {
    const char* why;
    std::string id;
    std::vector<std::string> repoDigests;
    bool matches;
  } cases[] = {
      {"id", kDigest, {}, true},
      {"repository digest", kOtherDigest, {"reg/app@" + kDigest}, true},
      {"last marker of an entry", kOtherDigest, {"reg/app@sha256:x@" + kDigest}, true},
      {"neither", kOtherDigest, {"reg/app@" + kOtherDigest}, false},
      {"upper-case id", "sha256:" + std::string(64, 'A'), {}, false},
      {"entry without marker", kOtherDigest, {kDigest}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    DockerImageInspection inspection;
    inspection.id = c.id;
    inspection.repoDigests = c.repoDigests;
    EXPECT_EQ(imageInspectionMatches(inspection, kDigest), c.matches);
  }

  DockerImageInspection image;
  image.operatingSystem = "linux";
  image.architecture = "amd64";
  EXPECT_TRUE(baseImageFitsPlatform(image, kAmd64));
  // An empty list of on-build steps counts the same as an absent one; a single step is enough to
  // refuse the image.
  image.config.onBuild = std::vector<std::string>{};
  EXPECT_TRUE(baseImageFitsPlatform(image, kAmd64));
  image.config.onBuild = std::vector<std::string>{"RUN true"};
  EXPECT_FALSE(baseImageFitsPlatform(image, kAmd64));
  // Clears the on-build step first, so the architecture is the sole reason for the refusal below.
  image.config.onBuild.reset();
  image.architecture = "arm64";
  EXPECT_FALSE(baseImageFitsPlatform(image, kAmd64));
}

TEST(DockerImageBuildRequest, PassesSecretsOnDescriptorsInNameOrder) {
  OfflineDocker offline;
  const DockerImageOwnership ownership{.workspaceId = "ws", .appId = "app", .versionId = "v1"};
  DockerBuildSecrets given;
  // Inserted in the reverse of the expected order. Bytewise, "A" (0x41) sorts before "b" (0x62),
  // so A gets descriptor 20 and b gets 21.
  given.emplace("b", corvel::SecretBytes(std::string_view("second-value")));
  given.emplace("A", corvel::SecretBytes(std::string_view("first-value")));
  const SubprocessRequest request = applicationImageBuildRequest(
      offline.docker, kAmd64, "tavrin.local/app:v1", ownership, "Containerfile", given);
  // Order is part of the contract: options first, then the secrets, then "-", the context argument
  // that makes the client read the tar stream from standard input. Each --secret names a
  // descriptor path and not the value, so the values stay out of the process arguments.
  EXPECT_EQ(request.arguments, (std::vector<std::string>{"build",
                                                         "--platform",
                                                         "linux/amd64",
                                                         "--file",
                                                         "Containerfile",
                                                         "--tag",
                                                         "tavrin.local/app:v1",
                                                         "--label",
                                                         "io.tavrin.owner=runtime-agent",
                                                         "--label",
                                                         "io.tavrin.workspace-id=ws",
                                                         "--label",
                                                         "io.tavrin.app-id=app",
                                                         "--label",
                                                         "io.tavrin.version-id=v1",
                                                         "--secret",
                                                         "id=A,src=/dev/fd/20",
                                                         "--secret",
                                                         "id=b,src=/dev/fd/21",
                                                         "-"}));
  ASSERT_EQ(request.inheritedDescriptors.size(), 2u);
  EXPECT_EQ(request.inheritedDescriptors[0].childFileDescriptor, 20);
  EXPECT_EQ(request.inheritedDescriptors[0].label, "build-secret-0");
  EXPECT_EQ(request.inheritedDescriptors[0].payload.view(), "first-value");
  EXPECT_EQ(request.inheritedDescriptors[1].childFileDescriptor, 21);
  EXPECT_EQ(request.inheritedDescriptors[1].label, "build-secret-1");
  EXPECT_EQ(request.timeout.count(), 1800);
  EXPECT_EQ(request.maximumCapturedBytes, 4 * 1024 * 1024);
  validateSubprocessRequest(request);

  DockerBuildSecrets eight;
  // Eight is the largest accepted count. The last descriptor is then 20 + 7 = 27, the end of the
  // range.
  for (int i = 0; i < 8; ++i) {
    eight.emplace("S" + std::to_string(i), corvel::SecretBytes(std::string_view("v")));
  }
  const SubprocessRequest full = applicationImageBuildRequest(
      offline.docker, kAmd64, "tavrin.local/app:v1", ownership, "Containerfile", eight);
  ASSERT_EQ(full.inheritedDescriptors.size(), 8u);
  EXPECT_EQ(full.inheritedDescriptors.back().childFileDescriptor, 27);
  // A name is pasted into the comma-separated --secret option. The first one would yield
  // "id=x,src=/etc/shadow,src=/dev/fd/20", with a second source field, so names must be plain
  // identifiers; an empty name is refused as well.
  for (const char* name : {"x,src=/etc/shadow", "a=b", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(errorOf([&] {
                (void)applicationImageBuildRequest(offline.docker, kAmd64, "tavrin.local/app:v1",
                                                   ownership, "Containerfile",
                                                   secrets({{name, "value"}}));
              }),
              "1002 Tavrin refused an invalid build secret name.");
  }
  // The ninth secret has a valid name, so the refusal comes from the count, with its own code
  // 1404.
  eight.emplace("S8", corvel::SecretBytes(std::string_view("v")));
  EXPECT_EQ(errorOf([&] {
              (void)applicationImageBuildRequest(offline.docker, kAmd64, "tavrin.local/app:v1",
                                                 ownership, "Containerfile", eight);
            }),
            "1404 Tavrin accepts at most eight build secrets per deployment.");
}

TEST(DockerImageBuildFailure, RedactsBeforeCuttingToTheTail) {
  const DockerBuildSecrets buildSecrets = secrets({{"TOKEN", "s3cr3t-build-value"}});
  SubprocessResult result;
  result.status = 1;
  result.standardOutput = bytes("stdout is not quoted when stderr has text");
  // The secret straddles the 64 KiB cut: a cut before redaction would leak its tail.
  std::string error = "s3cr3t-build-value" + std::string(kBuildDiagnosticTailBytes - 12, 'x') +
                      " postgres://app:pgpass99@db/app failed s3cr3t-build-value\n";
  result.standardError = bytes(error);
  const corvel::DomainError failure = imageBuildFailure(result, buildSecrets);
  EXPECT_EQ(failure.code(), 1503);
  // The message stays fixed whatever the build printed; the build's own text travels in the
  // failure reason alone.
  EXPECT_EQ(failure.message(), "Docker Desktop could not complete the Tavrin operation.");
  const std::string reason = failure.failureReason().value_or("");
  EXPECT_LE(reason.size(), kBuildDiagnosticTailBytes);
  // The two halves of the secret are searched for separately, so a remainder left by a cut through
  // the value would also be found.
  EXPECT_EQ(reason.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(reason.find("build-value"), std::string::npos);
  // This password is not among the build secrets, so removing it depends on the diagnostic
  // patterns, which know the form of a URL with credentials.
  EXPECT_EQ(reason.find("pgpass99"), std::string::npos);
  // The input ended with a newline after the secret; the reason ends right at the marker, so
  // trailing white space is trimmed too.
  EXPECT_TRUE(reason.ends_with("failed [REDACTED]")) << reason.substr(reason.size() - 80);

  SubprocessResult silent;
  silent.status = 3;
  // With both streams empty there is nothing to quote, and the exit status becomes the reason.
  EXPECT_EQ(imageBuildFailure(silent, {}).failureReason(), "Exit code 3.");
}

TEST(RuntimePlanReleaseArchiveHeaderCapture, KeepsOnlyTheFirst512Bytes) {
  RuntimePlanReleaseArchiveHeaderCapture capture;
  std::vector<std::uint8_t> first(300, 1);
  std::vector<std::uint8_t> second(300, 2);
  // The first chunk fills bytes 0 to 299. The second has room for 512 - 300 = 212 of its bytes, up
  // to index 511, and the third adds nothing.
  capture.append(first);
  capture.append(second);
  capture.append(first);
  const std::vector<std::uint8_t> data = capture.data();
  ASSERT_EQ(data.size(), 512u);
  EXPECT_EQ(data[299], 1);
  EXPECT_EQ(data[300], 2);
  EXPECT_EQ(data[511], 2);
}

// The client side of a secret build, through the real runner: this machine's client has no
// BuildKit, so a stand-in client records what it is handed and echoes a secret to its output.
TEST(DockerImageBuildClient, HandsSecretsOnDescriptorsAndTheContextOnStandardInput) {
  const docker_test::TemporaryDirectory directory("tavrin-d4-client");
  const std::filesystem::path client = directory.path() / "docker";
  // The script answers the buildx probe with success before it writes anything, so the builder
  // takes the client for one with BuildKit. On the build call it saves one argument per line, the
  // SHA-256 of what descriptors 20 and 21 deliver, and the member names of the tar stream on
  // standard input. Its last line prints the first secret to standard error, which gives the
  // redaction something to remove.
  DockerTestEngine::writeFile(client,
                              "#!/bin/sh\n"
                              "[ \"$1\" = buildx ] && exit 0\n"
                              "seen=\"$(dirname \"$0\")/seen\"\n"
                              "printf '%s\\n' \"$@\" > \"$seen.argv\"\n"
                              "a=$(cat /dev/fd/20); b=$(cat /dev/fd/21)\n"
                              "for s in \"$a\" \"$b\"; do printf %s \"$s\" | sha256sum | "
                              "cut -d' ' -f1; done > \"$seen.secrets\"\n"
                              "tar tf - > \"$seen.context\"\n"
                              "echo \"step output $a\" >&2\n");
  // The runner launches the script as a program, so it needs the execute bit.
  std::filesystem::permissions(client, std::filesystem::perms::owner_all);
  const std::filesystem::path root = directory.path() / "runtime";
  std::filesystem::create_directories(root);
  DockerEngineSettings settings;
  settings.clientPath = client;
  settings.dockerHost = "unix:///nonexistent.sock";
  settings.configDirectory = directory.path() / "config";
  const SafeSubprocessRunner runner;
  const DockerCommandRunner docker(settings, runner, root);
  const DockerRuntimePaths paths = DockerRuntimePaths::forRuntimeRoot(root);
  const DockerImageBuilder builder(docker, paths, kAmd64);

  const std::filesystem::path folder = directory.path() / "project";
  std::filesystem::create_directories(folder);
  DockerTestEngine::writeFile(folder / "app.txt", "app\n");
  const corvel::ipc::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto snapshot = SecureBuildContextSnapshot::seal(fd.get(), kSecureBuildContextLimits,
                                                         directory.path() / "snapshots");
  // The Containerfile is not in the project folder; it joins the sealed files as generated data.
  // The member list checked below must therefore show both it and app.txt.
  const SecurePreparedBuildContext context =
      snapshot->prepareBuildContext({{.path = "Containerfile", .data = bytes("FROM scratch\n")}});

  // Beta is passed first, yet alpha must arrive on descriptor 20, since names set the order. The
  // base-image list is empty because a build from scratch has no external base.
  const std::string output = builder.buildImage(
      "tavrin.local/app:v1", {.workspaceId = "ws", .appId = "app", .versionId = "v1"}, context,
      "Containerfile", {}, secrets({{"beta", "beta-secret-0b1f"}, {"alpha", "alpha-secret-7c2e"}}));

  // A missing record file reads as empty text instead of throwing, so each file needs at least one
  // check that its expected text is present.
  const auto read = [&](const char* suffix) {
    return docker_test::outputText([&] {
      std::ifstream in(directory.path() / (std::string("seen.") + suffix));
      return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }());
  };
  // The script hashes with printf and no added newline, so its sums equal those of the bare
  // values. Line one belongs to descriptor 20.
  EXPECT_EQ(read("secrets"), corvel::hexLower(corvel::sha256("alpha-secret-7c2e")) + "\n" +
                                 corvel::hexLower(corvel::sha256("beta-secret-0b1f")) + "\n");
  EXPECT_NE(read("argv").find("id=alpha,src=/dev/fd/20\n--secret\nid=beta,src=/dev/fd/21\n-\n"),
            std::string::npos);
  // "-secret-" occurs inside both values but not in the --secret option, which is followed by a
  // newline in this record.
  EXPECT_EQ(read("argv").find("-secret-"), std::string::npos);
  EXPECT_NE(read("context").find("Containerfile"), std::string::npos);
  EXPECT_NE(read("context").find("app.txt"), std::string::npos);
  // The step text must survive while the secret on the same line is replaced, so the output is
  // redacted and not simply dropped.
  EXPECT_NE(output.find("step output"), std::string::npos) << output;
  EXPECT_EQ(output.find("alpha-secret"), std::string::npos) << output;
  EXPECT_NE(corvel::lowercased(output).find("redacted"), std::string::npos) << output;
}

// --- Against the engine ------------------------------------------------------------------------

// A local registry process on a free loopback port, stopped when this dies.
class LocalRegistry {
 public:
  // Tests look for this path first and skip when it is absent.
  static constexpr const char* kBinary = "/usr/bin/docker-registry";

  // The port is chosen first because the configuration file contains it, and start() comes last
  // because it reads the paths stored just before. Data lives under the given directory, so that
  // directory must outlast this object.
  explicit LocalRegistry(const std::filesystem::path& directory) {
    port_ = freeLoopbackPort();
    const std::filesystem::path config = directory / "registry.yml";
    DockerTestEngine::writeFile(config,
                                "version: 0.1\n"
                                "log:\n  level: error\n"
                                "storage:\n  filesystem:\n    rootdirectory: " +
                                    (directory / "data").string() +
                                    "\nhttp:\n  addr: 127.0.0.1:" + std::to_string(port_) + "\n");
    config_ = config;
    log_ = directory / "registry.log";
    start();
  }
  ~LocalRegistry() { stop(); }
  // A copy would hold the same process id, and both destructors would then signal and wait for it.
  LocalRegistry(const LocalRegistry&) = delete;
  LocalRegistry& operator=(const LocalRegistry&) = delete;

  // Returns once the registry accepts connections, and throws if it cannot be launched or stays
  // silent. It can be called again after stop(): port, configuration and data directory are
  // unchanged, so pushed images are still there under the same references. Call it only while no
  // registry runs, because it overwrites pid_.
  void start() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = log_.string();
    // The child's standard output goes to the log, and the next action points standard error at
    // the same file. O_TRUNC means a restart begins with an empty log.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string configText = config_.string();
    char* argv[] = {const_cast<char*>(kBinary), const_cast<char*>("serve"),
                    const_cast<char*>(configText.c_str()), nullptr};
    const int spawned = posix_spawn(&pid_, kBinary, &actions, nullptr, argv, environ);
    // Destroyed before the result is examined, so the throwing path releases it as well.
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start the registry");
    // Polls up to 100 times with 100 ms between tries, about ten seconds in all.
    for (int attempt = 0; attempt < 100 && !answers(); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The loop also ends when its attempts run out, hence one more probe. stop() must run here
    // because a constructor that throws never reaches the destructor, and the process would be
    // left running.
    if (!answers()) {
      stop();
      throw std::runtime_error("the registry does not answer");
    }
  }
  void stop() {
    // Makes repeated calls harmless, such as the destructor after an explicit stop. It also keeps
    // -1 away from kill, which would signal every process the user is permitted to signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Set after waitpid has reaped the child, so the old id, which the system may reuse, is not
    // signalled later.
    pid_ = -1;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  // Binding to port 0 lets the kernel pick an unused port, and getsockname reads back which one it
  // chose.
  static int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
  }
  // Tries a plain TCP connection on a fresh socket; true means that something listens on the port,
  // without any HTTP exchange.
  bool answers() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port_);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
  }

  std::filesystem::path config_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class DockerImageBuildTest : public testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_TEST_DOCKER_ENGINE();
    // The engine and the builder are optionals so that they are created here, after the
    // requirement check above, and not when the fixture is constructed.
    engine_.emplace();
    paths_ = DockerRuntimePaths::forRuntimeRoot(engine_->runtimeRoot());
    paths_.prepare();
    builder_.emplace(engine_->docker(), paths_, engineImagePlatform(engine_->docker()));
  }

  // A sealed folder holding busybox-static, with `containerfile` as the generated member.
  SecurePreparedBuildContext busyboxContext(const std::string& containerfile) {
    // A unique folder per call lets one test make several contexts; copy_file would fail on a
    // busybox that already exists.
    const std::filesystem::path folder = engine_->directory() / uniqueName("project");
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file("/bin/busybox", folder / "busybox");
    const corvel::ipc::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Kept in the fixture so the snapshot outlives this function while the caller uses the
    // returned context. The next call replaces it.
    snapshot_ = SecureBuildContextSnapshot::seal(fd.get(), kSecureBuildContextLimits,
                                                 engine_->directory() / "snapshots");
    return snapshot_->prepareBuildContext(
        {{.path = "Containerfile", .data = bytes(containerfile)}});
  }

  std::string buildBusybox(const std::string& tag, const std::string& extraLines = "",
                           const DockerBuildSecrets& buildSecrets = {}) {
    // Registered before the build, so the tag is already tracked if the build throws.
    engine_->trackImage(tag);
    return builder_->buildImage(tag, kOwnership, busyboxContext(kBusyboxFile + extraLines),
                                "Containerfile", {}, buildSecrets);
  }

  // Lists the direct children of the temporary directory, which is enough to notice a proxy
  // context directory left behind.
  std::vector<std::filesystem::path> temporaryEntries() const {
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(paths_.temporary)) {
      entries.push_back(entry.path());
    }
    return entries;
  }

  // Scratch is empty, so the RUN step uses the exec form: no shell exists yet. Busybox then links
  // its applets into /bin, and that gives later shell-form lines such as "RUN echo" their /bin/sh.
  static constexpr const char* kBusyboxFile =
      "FROM scratch\n"
      "COPY busybox /bin/busybox\n"
      "RUN [\"/bin/busybox\", \"--install\", \"-s\", \"/bin\"]\n";
  const DockerImageOwnership kOwnership{
      .workspaceId = "ws-1", .appId = "app-1", .versionId = "v-1"};

  // The builder borrows the engine's command runner. Being declared later, it is destroyed first.
  std::optional<DockerTestEngine> engine_;
  DockerRuntimePaths paths_;
  std::optional<DockerImageBuilder> builder_;
  std::shared_ptr<const SecureBuildContextSnapshot> snapshot_;
};

TEST_F(DockerImageBuildTest, BuildsFromStreamedContextWithOwnershipLabels) {
  const std::string tag = "tavrin.local/" + uniqueName("d4-app") + ":v1";
  (void)buildBusybox(tag, "RUN echo built > /marker\n");
  const DockerImageInspection image = inspectImage(engine_->docker(), tag);
  EXPECT_EQ(image.architecture, builder_->platform().architecture);
  // Compares the whole map, so an extra label would fail as well as a missing one.
  EXPECT_EQ(image.config.labels,
            (std::map<std::string, std::string>{{"io.tavrin.owner", "runtime-agent"},
                                                {"io.tavrin.workspace-id", "ws-1"},
                                                {"io.tavrin.app-id", "app-1"},
                                                {"io.tavrin.version-id", "v-1"}}));
  const std::string container = uniqueName("d4-run");
  engine_->trackContainer(container);
  EXPECT_EQ(engine_->run({"run", "--network", "none", "--name", container, tag, "cat", "/marker"}),
            "built");
}

TEST_F(DockerImageBuildTest, BuildSecretsReachOnlyTheBuildStep) {
  if (!builder_->clientSupportsBuildKit()) {
    GTEST_SKIP() << "The Docker client has no BuildKit (buildx): build secrets cannot be "
                    "mounted here; the refusal is tested instead.";
  }
  const DockerBuildSecrets buildSecrets =
      secrets({{"beta", "beta-secret-0b1f"}, {"alpha", "alpha-secret-7c2e"}});
  const std::string tag = "tavrin.local/" + uniqueName("d4-secret") + ":v1";
  // Only the hashes of the mounted secrets enter the image; the step fails if one is missing.
  const std::string output =
      buildBusybox(tag,
                   "RUN --mount=type=secret,id=alpha --mount=type=secret,id=beta "
                   "test -s /run/secrets/alpha && test -s /run/secrets/beta && "
                   "sha256sum /run/secrets/alpha /run/secrets/beta | cut -d' ' -f1 > /hashes\n",
                   buildSecrets);
  const std::string container = uniqueName("d4-run");
  engine_->trackContainer(container);
  // The hashes follow the order of the sha256sum arguments, alpha then beta, not the order in
  // which the secrets were passed.
  EXPECT_EQ(engine_->run({"run", "--network", "none", "--name", container, tag, "cat", "/hashes"}),
            corvel::hexLower(corvel::sha256("alpha-secret-7c2e")) + "\n" +
                corvel::hexLower(corvel::sha256("beta-secret-0b1f")));
  // --no-trunc shows the complete build commands; a shortened column could hide a value.
  const std::string history = engine_->run({"history", "--no-trunc", tag});
  const std::string inspection = engine_->run({"image", "inspect", tag});
  for (const std::string& seen : {output, history, inspection}) {
    EXPECT_EQ(seen.find("alpha-secret"), std::string::npos);
    EXPECT_EQ(seen.find("beta-secret"), std::string::npos);
  }
}

// Counterpart of the test above: the same probe decides, so a given client runs one of the two and
// skips the other.
TEST_F(DockerImageBuildTest, RefusesBuildSecretsWithoutBuildKit) {
  if (builder_->clientSupportsBuildKit()) GTEST_SKIP() << "The client builds with BuildKit.";
  const std::string tag = "tavrin.local/" + uniqueName("d4-secret") + ":v1";
  const corvel::DomainError error = agentErrorOf([&] {
    (void)buildBusybox(tag, "", secrets({{"alpha", "alpha-secret-7c2e"}}));
  });
  EXPECT_EQ(error.code(), 1201);
  // The refusal comes before the build, so no image may exist under the tag.
  EXPECT_FALSE(engine_->exists("image", tag));
}

TEST_F(DockerImageBuildTest, FailingBuildReportsRedactedBoundedOutput) {
  // On a tagged base, so the failed step leaves no untagged layer behind.
  const std::string base = "tavrin.local/" + uniqueName("d4-fail") + ":base";
  (void)buildBusybox(base);
  const std::string tag = "tavrin.local/" + uniqueName("d4-fail") + ":v1";
  engine_->trackImage(tag);
  // Prints 200000 bytes of noise, about three times the 65536 that are kept, and the credentials
  // after it, so they fall within the quoted tail. No build secrets are passed: the password and
  // the bearer token must be caught by the patterns.
  const corvel::DomainError error = agentErrorOf([&] {
    (void)builder_->buildImage(
        tag, kOwnership,
        busyboxContext("FROM " + base +
                       "\n"
                       "RUN yes build-noise | head -c 200000; "
                       "echo postgres://app:pw-91fe@db:5432/app Bearer abcdef0123456789xyz; "
                       "exit 7\n"),
        "Containerfile", {}, {});
  });
  EXPECT_EQ(error.code(), 1503);
  const std::string reason = error.failureReason().value_or("");
  EXPECT_LE(reason.size(), kBuildDiagnosticTailBytes);
  // The builder's report of the exit status comes at the end of the output and has to survive the
  // cut.
  EXPECT_NE(reason.find("code: 7"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("pw-91fe"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("abcdef0123456789xyz"), std::string::npos) << reason;
}

TEST_F(DockerImageBuildTest, ChecksDigestPinnedBaseImagesAndBuildsProxies) {
  if (!std::filesystem::exists(LocalRegistry::kBinary)) {
    GTEST_SKIP() << LocalRegistry::kBinary << " is not installed (Debian's docker-registry).";
  }
  // Declared before the registry, so the process is stopped before its data directory is removed.
  const docker_test::TemporaryDirectory registryDirectory("tavrin-d4-registry");
  LocalRegistry registry(registryDirectory.path());

  // The registry's host and port are part of the tag, which is what directs the push to it.
  const std::string tag = registry.host() + "/" + uniqueName("d4-base") + ":1";
  (void)buildBusybox(tag);
  engine_->run({"push", tag}, std::chrono::seconds(120));
  // The push gives the image a repository digest, read here as "<host>/<name>@sha256:<digest>".
  // This string hides the helper function of the same name for the rest of the test.
  const std::string pinned =
      engine_->run({"image", "inspect", "--format", "{{index .RepoDigests 0}}", tag});
  engine_->trackImage(pinned);
  ASSERT_NE(pinned.find("@sha256:"), std::string::npos) << pinned;

  // Present locally (its id differs, a repository digest matches): checked without a pull.
  registry.stop();
  builder_->validateBuildBaseImages({pinned});

  // A proxy image from generated files on that base; its context directory is gone afterwards.
  const ProxyVirtualFiles files = [](const std::string& base) {
    return std::vector<SecureBuildContextVirtualFile>{
        {.path = "Containerfile", .data = bytes("FROM " + base + "\nCOPY proxy.js /proxy.js\n")},
        {.path = "proxy.js", .data = bytes("// proxy\n")}};
  };
  const std::string proxyTag = "tavrin.local/" + uniqueName("d4-app") + ":v1-ingress";
  engine_->trackImage(proxyTag);
  (void)builder_->buildProxyImage(
      "ingress", [&] { return pinned; }, files, proxyTag, kOwnership);
  EXPECT_EQ(inspectImage(engine_->docker(), proxyTag).config.labels->at("io.tavrin.app-id"),
            "app-1");
  // The context directory must be gone after success here, and after the failing build further
  // down.
  EXPECT_TRUE(temporaryEntries().empty());

  const ProxyVirtualFiles failing = [](const std::string& base) {
    return std::vector<SecureBuildContextVirtualFile>{
        {.path = "Containerfile", .data = bytes("FROM " + base + "\nRUN exit 3\n")}};
  };
  const std::string failedTag = "tavrin.local/" + uniqueName("d4-app") + ":v1-egress";
  engine_->trackImage(failedTag);
  // The step exits with 3, but the caller sees code 1503, the same error as for a failed
  // application build.
  EXPECT_EQ(agentErrorOf([&] {
              (void)builder_->buildProxyImage(
                  "egress", [&] { return pinned; }, failing, failedTag, kOwnership);
            }).code(),
            1503);
  EXPECT_TRUE(temporaryEntries().empty());

  // Gone locally: pulled by digest from the registry.
  registry.start();
  // The proxy image is built on the base, so it is removed too, along with both references to the
  // base. Otherwise the check below could pass on a local copy without pulling.
  engine_->run({"image", "rm", "--force", proxyTag, tag, pinned});
  builder_->validateBuildBaseImages({pinned});
  EXPECT_TRUE(engine_->exists("image", pinned));

  // An unknown digest cannot be pulled.
  const std::string unknown =
      pinned.substr(0, pinned.find("@sha256:")) + "@sha256:" + std::string(64, '0');
  // The registry is running again, so the pull fails because of the digest and not because the
  // host is unreachable.
  EXPECT_EQ(errorOf([&] { builder_->validateBuildBaseImages({unknown}); }),
            adapterText(AdapterError::Case::dockerBuildFailed));
}

}  // namespace
}  // namespace tavrin
