// Managed builds on a real engine: a folder of each kind that can be built here is authored into
// a plan, its generated container file is built against the local base images of
// scripts/base-images, and the image is started and answers HTTP. Needs TAVRIN_TEST_DOCKER_HOST
// and TAVRIN_TEST_MANAGED_BUILD_CATALOG (scripts/test sets both); skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/deploy/deploy_test_support.h"
#include "agent/deploy/runtime_plan_author.h"
#include "agent/docker/docker_engine_test_support.h"
#include "agent/docker/docker_health_wait.h"
#include "agent/docker/docker_image_build.h"
#include "agent/docker/docker_inspection_queries.h"
#include "shared/plan/plan_test_support.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using docker_test::DockerTestEngine;
using docker_test::uniqueName;

constexpr const char* kCatalogVariable = "TAVRIN_TEST_MANAGED_BUILD_CATALOG";
// The port inside the container. The custom Dockerfile and its server.js spell out the same 8080,
// so they have to change together with this value.
constexpr std::uint16_t kPort = 8080;

// Each test writes a project folder, calls buildAndStart and then checks the authored plan and the
// HTTP answer of the running container.
class ManagedBuildEngineTest : public deploy_test::DeployProjectTest {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_TEST_DOCKER_ENGINE();
    const char* catalog = std::getenv(kCatalogVariable);
    // An empty variable counts as unset. The skip returns from SetUp, so none of the set-up below
    // runs and the optional members stay empty.
    if (catalog == nullptr || catalog[0] == '\0') {
      GTEST_SKIP() << kCatalogVariable
                   << " is unset: no local base images to build on (scripts/base-images makes "
                      "them; scripts/test sets it).";
    }
    DeployProjectTest::SetUp();
    // The adapter and the plan author share this one provider, so both read the same catalog file.
    catalog_ = std::make_shared<const BuiltInManagedBuildCatalogProvider>(
        BuiltInManagedBuildCatalogProvider::forFile(catalog));
    adapter_ = std::make_shared<const ProductionManagedFrameworkAdapter>(catalog_);
    // Held in an optional so that it is constructed only after the skip checks have passed.
    engine_.emplace();
    paths_ = DockerRuntimePaths::forRuntimeRoot(engine_->runtimeRoot());
    // The paths are derived from the engine's runtime root and prepared before the builder
    // receives them.
    paths_.prepare();
    builder_.emplace(engine_->docker(), paths_, engineImagePlatform(engine_->docker()));
  }

  // Starts from the shared valid draft and takes out the data, the release task and the start
  // command. With no start command declared, the adapter has to discover one from the project.
  corvel::RuntimePlanDraftV1 draft(std::vector<corvel::RuntimeSecretReferenceV1> secrets = {}) {
    corvel::RuntimePlanDraftV1 value = corvel::test::validDraft();
    value.data = {};
    value.releaseTask.reset();
    value.service.startCommand.reset();
    value.service.internalPort = kPort;
    value.secrets = std::move(secrets);
    return value;
  }

  // Authors the plan, builds what it names as release execution does (the adapter asked again
  // for the generated files), starts the image and waits until it answers on a loopback port.
  int buildAndStart(const corvel::RuntimePlanDraftV1& value,
                    const DockerBuildSecrets& secrets = {}) {
    const RuntimePlanAuthor author(adapter_, catalog_, snapshotDirectory());
    // The tests write their files before this call. The one snapshot then serves both the
    // authoring and the build context, so the plan and the image come from the same content.
    const auto& snapshot = seal();
    plan_ = author.author({value}, snapshot).plan;
    // Asks with the service of the authored plan, not of the draft, since authoring may have
    // changed it: a draft port of 3000 can have become the exposed 8080.
    const ManagedBuildPlan build =
        adapter_->plan(*inspector_, value.buildSecretNames(), plan_.service);
    std::vector<std::string> baseImages = build.images;
    // A custom container file yields a plan without images, so the base that its FROM line names
    // is supplied here.
    if (build.compatibility.framework == ManagedFramework::customContainerfile) {
      baseImages = {catalog_->load().image(22).reference};
    }
    const std::string tag = "tavrin.local/" + uniqueName("deploy-build") + ":v1";
    // Registered before the build starts, so the tag is already known to the engine helper if the
    // build throws. The container below is registered before its start for the same reason.
    engine_->trackImage(tag);
    output_ = builder_->buildImage(
        tag, {.workspaceId = "ws-1", .appId = "app-1", .versionId = "v-1"},
        snapshot.prepareBuildContext(build.files), build.containerfilePath, baseImages, secrets);
    const std::string container = uniqueName("deploy-run");
    const int port = docker_test::freeLoopbackPort();
    engine_->trackContainer(container);
    // Publishes on the loopback address only, from the free host port to the port the plan settled
    // on.
    engine_->run(
        {"run", "--detach", "--name", container, "--publish",
         "127.0.0.1:" + std::to_string(port) + ":" + std::to_string(plan_.service.internalPort),
         tag});
    // The pauses alone add up to about a minute (240 times 250 ms), and a probe may take up to 2 s
    // on top.
    waitForLocalHealth(port, {}, {}, {.probeTimeout = 2s, .pause = 250ms, .maximumProbes = 240});
    return port;
  }

  std::shared_ptr<const BuiltInManagedBuildCatalogProvider> catalog_;
  std::shared_ptr<const ProductionManagedFrameworkAdapter> adapter_;
  std::optional<DockerTestEngine> engine_;
  DockerRuntimePaths paths_;
  // Declared after the engine, so it is destroyed before it.
  std::optional<DockerImageBuilder> builder_;
  corvel::RuntimePlanV1 plan_;
  // Keeps what the build printed, so that a test can search it for a secret value.
  std::string output_;
};

TEST_F(ManagedBuildEngineTest, BuildsAProjectsOwnDockerfileOnTheNode22Base) {
  // Read from the catalog and not written out, so the FROM line names an image that the local
  // catalog offers.
  const std::string base = catalog_->load().image(22).reference;
  write("Dockerfile", "FROM " + base +
                          "\nWORKDIR /app\nCOPY server.js ./\nUSER 10001:10001\n"
                          "EXPOSE 8080\nCMD [\"node\", \"/app/server.js\"]\n");
  write("server.js",
        "require('http').createServer((q, s) => s.end('custom ' + process.version + ' ' + "
        "process.getuid())).listen(8080);\n");
  corvel::RuntimePlanDraftV1 value = draft();
  value.service.internalPort = 3000;  // the exposed port takes its place
  const int port = buildAndStart(value);
  EXPECT_EQ(plan_.service.internalPort, kPort);
  // The plan must record the digest of the image in the FROM line. The optional can be
  // dereferenced because a validated catalog holds only references with a digest.
  EXPECT_EQ(plan_.build.platformDigests.baseImageSHA256,
            std::vector<std::string>{*RuntimePlanAuthor::imageReferenceDigest(base)});
  // The server answers with its Node version and its user id, so the body reads like "custom
  // v22.x.y 10001" when the base and the user are right.
  const std::string answer = docker_test::loopbackGet(port, "/");
  EXPECT_NE(answer.find("custom v22."), std::string::npos) << answer;
  EXPECT_NE(answer.find(" 10001"), std::string::npos) << answer;
}

TEST_F(ManagedBuildEngineTest, ServesAViteStaticSiteWithTheStaticServer) {
  // There is a build script but no start script and no lock file, so serving the result depends on
  // the static server that the adapter adds.
  write("package.json", R"({"name":"site","private":true,"scripts":{"build":"vite build"},
  "dependencies":{"react":"18.3.1"},"devDependencies":{"vite":"5.4.11"}})");
  write("index.html", "<!doctype html>\n<title>Tavrin static</title>\n<p>static-site-ok</p>\n");
  const int port = buildAndStart(draft());
  // An assertion and not an expectation, because the next line dereferences the value.
  ASSERT_TRUE(plan_.build.managedJavaScript.has_value());
  EXPECT_EQ(plan_.build.managedJavaScript->framework, corvel::RuntimeManagedFrameworkV1::viteReact);
  const std::string index = docker_test::loopbackGet(port, "/");
  EXPECT_NE(index.find("static-site-ok"), std::string::npos) << index;
  // The returned text includes the response headers, so the content type can be searched for in
  // the same string as the page.
  EXPECT_NE(index.find("text/html; charset=utf-8"), std::string::npos) << index;
  EXPECT_NE(index.find("X-Content-Type-Options: nosniff"), std::string::npos) << index;
  // A route of the single-page application gets the index page, never a file outside dist.
  EXPECT_NE(docker_test::loopbackGet(port, "/orders/42").find("static-site-ok"), std::string::npos);
  EXPECT_NE(docker_test::loopbackGet(port, "/../../etc/passwd").find("static-site-ok"),
            std::string::npos);
}

TEST_F(ManagedBuildEngineTest, InstallsARegistryDependencyFromTheLockFile) {
  write("package.json", R"({"name":"app","version":"1.0.0","private":true,
  "scripts":{"start":"node server.js"},"dependencies":{"ms":"2.1.3"}})");
  // The lock agrees with package.json on version 2.1.3; npm refuses a frozen install when the two
  // disagree.
  write("package-lock.json", R"({
  "name": "app",
  "version": "1.0.0",
  "lockfileVersion": 3,
  "requires": true,
  "packages": {
    "": {"name": "app", "version": "1.0.0", "dependencies": {"ms": "2.1.3"}},
    "node_modules/ms": {
      "version": "2.1.3",
      "resolved": "https://registry.npmjs.org/ms/-/ms-2.1.3.tgz",
      "integrity": "sha512-6FlzubTLZG3J2a/NVCAleEhjzq5oxgHyaCU9yYXvcLsvoVaHJq/s5xXI6/XXP6tz7R9xAOtHnSO/tXtF3WRTlA=="
    }
  }
}
)");
  // One answer proves several things at once: the dependency works (60000 ms prints as "1m"), the
  // user id, NODE_ENV, the port from the environment, and whether the build secret is visible at
  // run time.
  write("server.js",
        "const ms = require('ms');\n"
        "require('http').createServer((q, s) => s.end('waited ' + ms(60000) + ' as ' + "
        "process.getuid() + ' ' + process.env.NODE_ENV + ' ' + (process.env.BUILD_LABEL || "
        "'no-secret')))"
        ".listen(Number(process.env.PORT));\n");
  DockerBuildSecrets secrets;
  secrets.emplace("BUILD_LABEL", corvel::SecretBytes(std::string_view("label-7f3a")));
  // The draft carries only the secret's name; its value goes to the builder alone.
  const int port =
      buildAndStart(draft({corvel::test::secret(corvel::test::kBuild, "BUILD_LABEL")}), secrets);
  EXPECT_EQ(plan_.build.managedJavaScript->framework,
            corvel::RuntimeManagedFrameworkV1::genericNode);
  const std::string answer = docker_test::loopbackGet(port, "/");
  // The secret reached the install step only; the running app never sees it.
  EXPECT_NE(answer.find("waited 1m as 10001 production no-secret"), std::string::npos) << answer;
  // The value must not show up in the build output either.
  EXPECT_EQ(output_.find("label-7f3a"), std::string::npos);
}

}  // namespace
}  // namespace tavrin
