// The project-directory deployment on the test engine: a project folder with its own Dockerfile
// on the local Node 22 base image, serving HTTP with busybox, deployed with a build and a
// runtime secret, reached through its real ingress proxy on the loopback port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/deploy/egress/egress_policy.h"
#include "agent/deploy/managed_build_catalog.h"
#include "agent/deploy/managed_build_plan.h"
#include "agent/docker/docker_deployment_test_support.h"
#include "agent/docker/docker_foundation.h"
#include "agent/docker/docker_health_wait.h"
#include "platform/ipc/unique_fd.h"
#include "shared/agent/secret_envelope.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/json.h"

namespace tavrin {
namespace {

using docker_test::errorOf;
using docker_test::TemporaryDirectory;
using docker_test::uniqueName;

// The variable gives the path of one catalog file that is used twice: node22Image() picks the base
// image from it, and the controller's hooks build their catalog provider from it. Both must see
// the same file, or the project would build on an image the controller does not list.
constexpr const char* kCatalogVariable = "TAVRIN_TEST_MANAGED_BUILD_CATALOG";

// The local Node 22 image the project builds on; absent without a catalog.
std::optional<std::string> node22Image() {
  const char* path = std::getenv(kCatalogVariable);
  // An unset or empty variable, an unreadable file, malformed text and a catalog without "images"
  // all end in nullopt, which SetUp turns into a skip instead of a failure.
  if (path == nullptr || path[0] == '\0') return std::nullopt;
  std::ifstream file(path);
  if (!file) return std::nullopt;
  // With exceptions off, malformed text parses to a discarded value. That value is not an object,
  // so the next check covers it.
  const auto catalog = corvel::Json::parse(file, nullptr, /*allow_exceptions=*/false);
  if (!catalog.is_object() || !catalog.contains("images")) return std::nullopt;
  for (const auto& image : catalog.at("images")) {
    // An entry without "node_major" counts as 0 and is passed over, and the first entry with 22
    // wins. Such an entry must have a "reference", since at() throws without one.
    if (image.value("node_major", 0) == 22) return image.at("reference").get<std::string>();
  }
  return std::nullopt;
}

// What a secret value looks like: unique, so finding it anywhere means it leaked there.
std::string secretValue(std::string_view prefix) { return uniqueName(prefix) + "-Zq9"; }

// One HTTP GET on the loopback port: the body of a 200 answer, or "" for anything else.
std::string getBody(std::int64_t port, const std::string& path) {
  // A failed socket() gives -1, which makes connect() fail below, so that case also returns "".
  // The guard holds the descriptor across the early returns.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  corvel::ipc::UniqueFd socket(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "";
  // The limit applies to each recv() and not to the whole answer. It is set after connect(), so it
  // does not cover connecting.
  timeval timeout{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // "Connection: close" asks the server to end the stream after its answer. The read loop depends
  // on that, because it does not look at any length header.
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return; without it SIGPIPE
  // could end the whole test process.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return "";
  std::string answer;
  char buffer[4096];
  // Zero means the peer closed and a negative value an error or time-out. Both end the loop, and
  // whatever arrived so far is judged below.
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, got);
  if (!answer.starts_with("HTTP/1.1 200")) return "";
  const auto body = answer.find("\r\n\r\n");
  // The separator is four bytes long. In "HTTP/1.1 200 OK\r\n\r\nbuilt\n" it is found at 15, so
  // the body starts at 19 and is "built\n". The bytes are returned as sent, with no transfer
  // encoding undone.
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

// Fixture that owns the base image reference and the controller under test. A test first calls
// named() to fix and track the object names, then project() to write a folder, then deploy(), and
// checks the end state with expectNothingLeft().
class ClassicDeploymentTest : public docker_test::DockerEngineTest {
 protected:
  void SetUp() override {
    DockerEngineTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here
    // before any more setup runs.
    if (IsSkipped()) return;
    const auto base = node22Image();
    if (!base) {
      GTEST_SKIP() << kCatalogVariable
                   << " names no catalog with a Node 22 image (scripts/base-images writes it; "
                      "scripts/test sets the variable).";
    }
    base_ = *base;
    auto hooks = docker_test::quickHooks();
    // The variable cannot be null here, because node22Image() has just found an image through it.
    hooks.managedBuildCatalog = std::make_shared<const BuiltInManagedBuildCatalogProvider>(
        BuiltInManagedBuildCatalogProvider::forFile(std::getenv(kCatalogVariable)));
    // The adapter is built from the provider stored in the hooks, so the catalog has to be
    // assigned first. Both then share one provider object.
    hooks.frameworkAdapter =
        std::make_shared<const ProductionManagedFrameworkAdapter>(hooks.managedBuildCatalog);
    bed_.emplace(engine(), hooks);
  }

  DockerRuntimeController& controller() { return bed_->controller(); }

  // A project folder serving /index.html ("built", written only when the build secret is right)
  // and /secret (the runtime secret as the running process sees it) on port 8080.
  std::filesystem::path project(const std::string& buildSecret, std::string_view command = "") {
    // Each call makes a new folder, so a test can write the project again for a second attempt
    // without touching the first.
    const auto folder = engine().directory() / uniqueName("project");
    std::filesystem::create_directories(folder);
    // The host's busybox supplies the web server, the digest tool and the shell of the build step.
    // It must exist on the host, as copy_file throws otherwise, and it must be able to run inside
    // the base image.
    std::filesystem::copy_file("/bin/busybox", folder / "busybox");
    // The command ends up inside a JSON string in CMD, so its quotes must arrive here already
    // escaped, and a caller's own command must follow the same rule. Files are copied to /tmp/www
    // because the process runs as user 10001 and cannot write to the directory root made during
    // the build. printf adds no newline, so /secret holds exactly the value.
    const std::string serve =
        command.empty()
            ? "mkdir -p /tmp/www && cp /opt/demo/www/index.html /tmp/www/ && printf %s "
              "\\\"$APP_SECRET\\\" > /tmp/www/secret && exec /opt/demo/busybox httpd -f -p 8080 "
              "-h /tmp/www"
            : std::string(command);
    // The build step hashes the mounted secret and keeps the first 64 characters, the hex digest
    // without the file name after it. If it differs from the digest written here, test fails, the
    // && chain stops and the RUN step breaks the build. Root is needed to create /opt/demo/www;
    // the user is switched only afterwards.
    docker_test::DockerTestEngine::writeFile(
        folder / "Dockerfile",
        "FROM " + base_ +
            "\n"
            "USER 0:0\n"
            "COPY busybox /opt/demo/busybox\n"
            // The file names the secret only by its digest, so the image's history cannot
            // show the value.
            "RUN --mount=type=secret,id=BUILD_TOKEN,required=true /opt/demo/busybox sh -c "
            "'test \"$(/opt/demo/busybox sha256sum < /run/secrets/BUILD_TOKEN | "
            "/opt/demo/busybox cut -c1-64)\" = \"" +
            corvel::hexLower(corvel::sha256(buildSecret)) +
            "\" && mkdir -p /opt/demo/www && echo built > /opt/demo/www/index.html'\n"
            "USER 10001:10001\n"
            "EXPOSE 8080\n"
            "CMD [\"/bin/sh\", \"-c\", \"" +
            serve + "\"]\n");
    return folder;
  }

  // Each new value gets its own app and version ids from the default initializers, so deployments
  // in one run do not share names. The remaining fields stay empty until named() derives them.
  struct Deployment {
    std::string appId = uniqueName("app");
    std::string versionId = uniqueName("v");
    std::string base;
    std::vector<std::string> containers, networks, images;
    std::string volume;
  };

  // The names the agent will give the deployment's objects, tracked for removal up front.
  Deployment named() {
    Deployment deployment;
    const std::string a = objectComponent(deployment.appId);
    const std::string v = objectComponent(deployment.versionId);
    // These strings must match the names the controller derives, because tracking, the existence
    // checks and the record lookup all go by them. Components a and v give the container
    // "tavrin-a-v", its proxy "tavrin-a-v-ingress" and the network "tavrin-a-v-net".
    deployment.base = "tavrin-" + a + "-" + v;
    deployment.containers = {deployment.base, deployment.base + "-ingress",
                             deployment.base + "-egress"};
    deployment.networks = {deployment.base + "-net", deployment.base + "-ingress-net",
                           deployment.base + "-egress-net"};
    // The suffixes extend the tag and not the repository, as in "tavrin.local/a:v-ingress". The
    // application's own image stays first, since the secret checks read images[0].
    const std::string image = "tavrin.local/" + a + ":" + v;
    deployment.images = {image, image + "-ingress", image + "-egress"};
    deployment.volume = deployment.base + "-secrets";
    for (const auto& name : deployment.containers) engine().trackContainer(name);
    for (const auto& name : deployment.networks) engine().trackNetwork(name);
    for (const auto& name : deployment.images) engine().trackImage(name);
    engine().trackVolume(deployment.volume);
    return deployment;
  }

  corvel::RuntimeDeployProjectResult deploy(const Deployment& deployment,
                                            const std::filesystem::path& folder,
                                            const std::string& buildSecret,
                                            const std::string& runtimeSecret) {
    corvel::SecretEnvelopeSecrets build;
    // This name must equal the id of the secret mount in the Dockerfile, which is marked as
    // required. Likewise APP_SECRET below is the variable that the serve command reads.
    build.emplace("BUILD_TOKEN", corvel::SecretBytes(std::string_view(buildSecret)));
    corvel::SecretEnvelopeSecrets runtime;
    runtime.emplace("APP_SECRET", corvel::SecretBytes(std::string_view(runtimeSecret)));
    // Encoding yields the envelope bytes and their metadata. The request carries only counts,
    // sizes and digests, while the bytes travel as separate arguments of the call.
    const auto buildEnvelope = corvel::BuildSecretEnvelopeV1::encode(build);
    const auto runtimeEnvelope = corvel::RuntimeSecretEnvelopeV1::encode(runtime);
    corvel::RuntimeDeployProjectRequest request;
    request.workspaceId = "ws-test";
    request.appId = deployment.appId;
    request.appName = "Demo";
    request.versionId = deployment.versionId;
    request.internalPort = 3000;  // a custom image's one exposed port wins
    request.resources = {.memoryMB = 256, .cpuCores = 0.5, .diskGB = 1};
    request.buildSecretCount = buildEnvelope.metadata.count;
    request.buildSecretPayloadBytes = buildEnvelope.metadata.payloadBytes;
    request.buildSecretNamesSHA256 = buildEnvelope.metadata.namesSHA256;
    request.runtimeSecretCount = runtimeEnvelope.metadata.count;
    request.runtimeSecretPayloadBytes = runtimeEnvelope.metadata.payloadBytes;
    request.runtimeSecretPayloadSHA256 = runtimeEnvelope.metadata.payloadSHA256;
    request.runtimeSecretNamesSHA256 = runtimeEnvelope.metadata.namesSHA256;
    request.localRecordId = "local-1";
    // The controller gets the folder as an open descriptor and not as a path. The guard and both
    // envelopes are locals that live until the call has returned.
    corvel::ipc::UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return controller().deployProjectDirectory(request, TavrinEgressConfiguration::legacyPublic(),
                                               directory.get(), buildEnvelope.envelope.bytes(),
                                               runtimeEnvelope.envelope.bytes());
  }

  void expectNothingLeft(const Deployment& deployment) {
    for (const auto& name : deployment.containers) {
      EXPECT_FALSE(engine().exists("container", name)) << name;
    }
    for (const auto& name : deployment.networks)
      EXPECT_FALSE(engine().exists("network", name)) << name;
    for (const auto& name : deployment.images) EXPECT_FALSE(engine().exists("image", name)) << name;
    EXPECT_FALSE(engine().exists("volume", deployment.volume));
    // This asks for no records at all, not just none for this deployment, so it cannot be used
    // while another deployment of the same bed is live.
    EXPECT_TRUE(controller().loadAllRecords().empty());
    EXPECT_FALSE(controller().hasActiveOperation(deployment.appId));
  }

  std::string base_;
  std::optional<docker_test::ControllerTestBed> bed_;
};

// One deployment passes through all phases in order: deploy, fetch, search for the secrets, refuse
// a repeat, delete. The middle phases need it running, so deletion comes last.
TEST_F(ClassicDeploymentTest, DeploysAProjectFolderBehindItsProxiesAndKeepsTheSecretInside) {
  const auto deployment = named();
  const auto buildSecret = secretValue("build");
  const auto runtimeSecret = secretValue("runtime");
  corvel::RuntimeDeployProjectResult result;
  try {
    result = deploy(deployment, project(buildSecret), buildSecret, runtimeSecret);
  } catch (const corvel::CorvelError& error) {
    FAIL() << error.what() << " " << error.failureReason().value_or("");
  }
  EXPECT_EQ(result.runtimeBackend, "docker_desktop");
  EXPECT_EQ(result.appId, deployment.appId);
  // The identifiers are plain prefixes on the request's ids: app id "demo" gives
  // "local-docker-demo", and version id "v1" gives the capsule "docker-v1".
  EXPECT_EQ(result.routeBindingId, "local-docker-" + deployment.appId);
  EXPECT_EQ(result.capsuleId, "docker-" + deployment.versionId);
  EXPECT_EQ(result.generation, 1u);
  EXPECT_EQ(result.providerInstance, deployment.base);
  EXPECT_EQ(result.providerInstanceId, deployment.base);
  EXPECT_EQ(result.runtimeApplicationId, deployment.appId);
  EXPECT_EQ(result.releaseId, deployment.versionId);
  EXPECT_EQ(result.localRecordId, "local-1");
  EXPECT_TRUE(controller().hostingState().active);

  // Through the ingress proxy on the loopback port to the application's one exposed port.
  const auto record = controller().ownedRecord(deployment.base);
  // This has to be an ASSERT, because the lines below dereference the port.
  ASSERT_TRUE(record.localPort);
  EXPECT_EQ(result.publicURL, "http://127.0.0.1:" + std::to_string(*record.localPort) + "/");
  // The page exists only if the build step accepted the secret, so this also shows that the build
  // secret reached the build. The newline comes from echo.
  EXPECT_EQ(getBody(*record.localPort, "/index.html"), "built\n");
  EXPECT_EQ(getBody(*record.localPort, "/secret"), runtimeSecret);
  // The request asked for 3000; the record shows the 8080 of the Dockerfile's EXPOSE line.
  EXPECT_EQ(record.internalPort, 8080);
  EXPECT_EQ(record.framework, "custom_containerfile");
  EXPECT_EQ(record.securityProfileVersion, 5);
  EXPECT_EQ(record.egressPolicyMode, "legacy_public");
  EXPECT_EQ(record.runtimeSecretsVolumeName, deployment.volume);
  EXPECT_EQ(record.state, "running");
  EXPECT_NO_THROW(controller().validateRecordedSecurityProfile(record, *record.localPort));

  // Neither secret is in any object's configuration, any process's arguments or the record.
  for (const auto& name : deployment.containers) {
    // The inspection lists a container's environment and command line, so a secret passed in
    // either way would show up here.
    const auto inspection = engine().run({"inspect", name});
    EXPECT_EQ(inspection.find(runtimeSecret), std::string::npos) << name;
    EXPECT_EQ(inspection.find(buildSecret), std::string::npos) << name;
  }
  // Without --no-trunc the history shortens long commands, and a value beyond the cut would go
  // unnoticed.
  const auto image = engine().run({"image", "inspect", deployment.images[0]}) +
                     engine().run({"image", "history", "--no-trunc", deployment.images[0]});
  EXPECT_EQ(image.find(buildSecret), std::string::npos);
  EXPECT_EQ(image.find(runtimeSecret), std::string::npos);
  const auto arguments = engine().run(
      {"exec", deployment.base, "/opt/demo/busybox", "sh", "-c",
       "for f in /proc/[0-9]*/cmdline; do /opt/demo/busybox tr '\\0' ' ' < $f; echo; done"});
  // Finding the web server shows that the listing worked. Empty output would otherwise let the
  // next check pass without having looked at anything.
  EXPECT_NE(arguments.find("httpd"), std::string::npos) << arguments;
  EXPECT_EQ(arguments.find(runtimeSecret), std::string::npos) << arguments;
  std::ifstream file(controller().recordStore().recordURL(deployment.base));
  const std::string stored((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
  // A file that could not be opened also reads as empty, and the two searches below would then
  // prove nothing.
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(stored.find(runtimeSecret), std::string::npos);
  EXPECT_EQ(stored.find(buildSecret), std::string::npos);

  // The same application version again would address these very objects: refused, untouched.
  EXPECT_EQ(errorOf([&] { (void)deploy(deployment, project(buildSecret), buildSecret, "x"); }),
            "1004 Tavrin already has a deployment of this application version.");
  // The refused attempt carried "x" as its runtime secret, so still getting the first value shows
  // that the running application was not replaced.
  EXPECT_EQ(getBody(*record.localPort, "/secret"), runtimeSecret);

  // Deleting it removes every object and the record.
  const auto deleted = controller().deleteDeployment({.providerInstance = deployment.base});
  EXPECT_EQ(deleted.deployment.state, "deleted");
  expectNothingLeft(deployment);
}

// The two blocks fail at different stages, the first during the image build and the second after
// the container has started. Each uses fresh names and ends with the same check for leftovers.
TEST_F(ClassicDeploymentTest, FailedAttemptsLeaveNothingBehind) {
  const auto secret = secretValue("build");
  {
    // The build refuses a wrong build secret: the image step fails, nothing else was made.
    const auto deployment = named();
    // The mismatch is made from the project's side: the Dockerfile holds the digest of
    // "another-value", while the deployment passes the other secret.
    const auto error = docker_test::agentErrorOf(
        [&] { (void)deploy(deployment, project("another-value"), secret, "runtime-value"); });
    EXPECT_EQ(error.code(), 1503);
    // The reason carries Docker's build output, which must not repeat the secret. A missing reason
    // passes as well.
    EXPECT_EQ(error.failureReason().value_or("").find(secret), std::string::npos);
    expectNothingLeft(deployment);
  }
  {
    // An application that never answers: every network, proxy, volume and image goes again.
    auto hooks = docker_test::quickHooks();
    hooks.waits.localHealth = {std::chrono::milliseconds(500), std::chrono::milliseconds(100), 5};
    // These hooks start again from quickHooks(), so the catalog and the adapter have to be set
    // once more, as in SetUp.
    hooks.managedBuildCatalog = std::make_shared<const BuiltInManagedBuildCatalogProvider>(
        BuiltInManagedBuildCatalogProvider::forFile(std::getenv(kCatalogVariable)));
    hooks.frameworkAdapter =
        std::make_shared<const ProductionManagedFrameworkAdapter>(hooks.managedBuildCatalog);
    bed_->restart(hooks);
    const auto deployment = named();
    // The build secret is right this time, so the image builds. The sleeping process keeps the
    // container up without listening on 8080, which makes the health wait fail and not the start.
    EXPECT_EQ(errorOf([&] {
                (void)deploy(deployment, project(secret, "exec sleep 600"), secret,
                             "runtime-value");
              }),
              "1313 The container started but did not answer on its configured port.");
    expectNothingLeft(deployment);
  }
}

}  // namespace
}  // namespace tavrin
