/*
 * Writes small project folders to disk, plans them through one adapter over the test catalog, and
 * compares the plan or the refusal text with fixed expectations. Refusals are compared as "code:
 * message" strings, with "none" standing for a plan that succeeded. Within a test, files stay in
 * the folder until they are overwritten or removed, so many expectations depend on what earlier
 * steps left behind. Taken together, the tests pin the selection order: a project's own container
 * file, then Cargo, then Python requirements, then package.json.
 */
#include "agent/deploy/managed_build_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/deploy/deploy_test_support.h"
#include "agent/deploy/managed_containerfile.h"
#include "agent/deploy/managed_support_programs.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

using deploy_test::bytes;
using deploy_test::failureOf;
using deploy_test::text;

// Sets just the two fields that planning reads; the rest keep their defaults and cannot influence
// a result.
corvel::RuntimeApplicationServiceV1 service(
    std::uint16_t port = 8080,
    std::optional<std::vector<std::string>> startCommand = std::nullopt) {
  corvel::RuntimeApplicationServiceV1 value;
  value.internalPort = port;
  value.startCommand = std::move(startCommand);
  return value;
}

// Keeps the order of the plan's files, so comparing the result pins their sequence as well as
// their names.
std::vector<std::string> paths(const ManagedBuildPlan& plan) {
  std::vector<std::string> out;
  for (const auto& file : plan.files) out.push_back(file.path);
  return out;
}

// Each call to plan() asks for project() again, which lets a test change the folder between two
// calls and see the effect in the second.
class ManagedBuildPlanTest : public deploy_test::DeployProjectTest {
 protected:
  ManagedBuildPlan plan(const std::vector<std::string>& secrets = {},
                        const corvel::RuntimeApplicationServiceV1& application = service()) {
    return adapter_.plan(project(), secrets, application);
  }
  // Returns "none" when planning succeeds, so an unexpected success shows up as a text mismatch.
  std::string planFailure(const std::vector<std::string>& secrets = {},
                          const corvel::RuntimeApplicationServiceV1& application = service()) {
    return failureOf([&] { (void)plan(secrets, application); });
  }
  // Relies on the container file being the first generated file. A plan for a project's own
  // container file generates none, and at() then throws instead of reading past the end.
  std::string containerfile(const ManagedBuildPlan& built) { return text(built.files.at(0).data); }

  // The platform is left at its default, so expectations take the architecture code from
  // machineArchitecture() and not from a literal.
  ProductionManagedFrameworkAdapter adapter_{deploy_test::catalogProvider()};
};

// The folder is empty throughout. Were the project examined first, these calls would report
// unsupported_project, so the secret-name refusal proves the order of the checks.
TEST_F(ManagedBuildPlanTest, BuildSecretNamesMustBeCanonicalBeforeAnythingIsRead) {
  // In turn: descending order, a duplicate, nine names against the maximum of eight, a hyphen, a
  // quote and an empty name.
  const std::vector<std::vector<std::string>> refused = {
      {"B", "A"}, {"A", "A"}, {"S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8", "S9"},
      {"A-B"},    {"A'"},     {""},
  };
  for (const auto& names : refused) {
    EXPECT_EQ(planFailure(names),
              "build_secret_policy_invalid: build secret names are not canonical");
  }
  // The counterpart to the loop: an empty list of names is acceptable, and planning goes on to
  // find that the folder holds nothing to build.
  EXPECT_EQ(planFailure({}),
            "unsupported_project: no custom Containerfile or package.json was found");
}

TEST_F(ManagedBuildPlanTest, AProjectsOwnContainerFileComesFirst) {
  write("Dockerfile", "FROM scratch\nEXPOSE 9000\n");
  write("Containerfile", "FROM scratch\n");
  write("package.json", R"({"scripts":{"start":"node ."}})");
  write("Cargo.toml", "[package]\nname = \"x\"\n");
  ManagedBuildPlan built = plan();
  EXPECT_EQ(built.containerfilePath, "Dockerfile");
  EXPECT_EQ(built.compatibility.framework, ManagedFramework::customContainerfile);
  EXPECT_EQ(built.compatibility.detectedPort, 9000);
  // The digest covers the file's exact bytes, including the final newline.
  EXPECT_EQ(built.compatibility.containerfileDigest,
            corvel::sha256Digest(std::string_view("FROM scratch\nEXPOSE 9000\n")));
  EXPECT_EQ(built.compatibility.codes,
            (std::vector<std::string>{"custom_containerfile", "docker_buildkit",
                                      "runtime_isolation_enforced"}));
  // The container file is already in the project, so there is nothing for the caller to add to the
  // build context.
  EXPECT_TRUE(built.files.empty());
  EXPECT_TRUE(built.images.empty());
  EXPECT_EQ(built.compatibility.nodeMajor, std::nullopt);

  std::filesystem::remove(path("Dockerfile"));
  // Cargo.toml and package.json are still present, so the second container file name also ranks
  // above the managed families.
  EXPECT_EQ(plan().containerfilePath, "Containerfile");

  // A present Dockerfile decides even when it cannot be used.
  write("Dockerfile", "");
  // The valid Containerfile is still in the folder, so this refusal also shows that there is no
  // fallback to it.
  EXPECT_EQ(planFailure(),
            "custom_containerfile_invalid: Dockerfile or Containerfile must contain "
            "1 to 1048576 bytes");
}

TEST(DetectedCustomContainerPort, OnlyOneDistinctPlainTcpPort) {
  // Repeats of one port collapse, and letter case, indentation, "/tcp", a trailing comment and
  // CRLF endings are tolerated. 70000 exceeds 65535 and is ignored, so followed by 8080 it yields
  // 8080. Two ports on one line, UDP, and EXPOSE in the middle of another instruction do not
  // count. The last case holds a valid port, but one byte that is not UTF-8 makes the whole file
  // yield nothing.
  const struct {
    const char* file;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"EXPOSE 3000\n  expose 3000/tcp # web\n", 3000},
      {"EXPOSE 3000\nEXPOSE 8080\n", std::nullopt},
      {"EXPOSE 70000\n", std::nullopt},
      {"EXPOSE 70000\nEXPOSE 8080\n", 8080},
      {"EXPOSE 3000 8080\n", std::nullopt},
      {"EXPOSE 53/udp\n", std::nullopt},
      {"FROM x\r\nEXPOSE 5000\r\nCMD y\r\n", 5000},
      {"RUN echo EXPOSE 4000\n", std::nullopt},
      {"FROM x\n", std::nullopt},
      {"EXPOSE 3000\n\xff\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(ProductionManagedFrameworkAdapter::detectedCustomContainerPort(bytes(c.file)),
              c.port);
  }
}

// Nothing is removed between the two plans, so each later manifest has to win against those
// already there. An empty Cargo.lock is enough, as its presence is what counts here.
TEST_F(ManagedBuildPlanTest, CargoAndRequirementsGoBeforePackageJson) {
  write("package.json", R"({"scripts":{"start":"node ."}})");
  write("requirements.txt", "fastapi==0.115.0\nuvicorn==0.30.0\n");
  write("main.py", "from fastapi import FastAPI\napp = FastAPI()\n");
  EXPECT_EQ(plan().compatibility.framework, ManagedFramework::fastapiPython);
  write("Cargo.toml", "[package]\nname = \"server\"\n");
  write("Cargo.lock", "");
  EXPECT_EQ(plan().compatibility.framework, ManagedFramework::rust);
}

TEST_F(ManagedBuildPlanTest, RustBuildsTheOneBinaryTarget) {
  write("Cargo.lock", "# lock\n");
  // The package is "server" and the target "api", so the result shows which name was used. Placing
  // path before name checks that the name need not directly follow the section header.
  write("Cargo.toml",
        "[package]\nname = \"server\"\nversion = \"0.1.0\"\n\n[[bin]]\npath = \"src/main.rs\"\n"
        "name = \"api\"\n");
  const ManagedBuildPlan built = plan({"CARGO_TOKEN"});
  const std::string file = containerfile(built);
  EXPECT_EQ(built.compatibility.framework, ManagedFramework::rust);
  EXPECT_NE(file.find("COPY --from=builder /build/target/release/api /usr/local/bin/api\n"),
            std::string::npos);
  EXPECT_TRUE(file.ends_with("CMD [\"/usr/local/bin/api\"]\n"));
  EXPECT_NE(file.find("--mount=type=secret,id=CARGO_TOKEN"), std::string::npos);
  // The order follows the reference strings and not the build stages, which puts the runtime image
  // before the build image.
  EXPECT_EQ(built.images, (std::vector<std::string>{std::string(kRustRuntimeImage),
                                                    std::string(kRustBuildImage)}));
  EXPECT_EQ(paths(built), std::vector<std::string>{"Containerfile"});
  EXPECT_EQ(built.compatibility.containerfileDigest, corvel::sha256Digest(built.files[0].data));
  std::vector<std::string> codes = {deploy_test::machineArchitecture(),
                                    "cargo_locked",
                                    "docker_desktop_vm_container",
                                    "managed_adapter",
                                    "non_root",
                                    "rust"};
  // The architecture code differs between machines and so does its sorted position; sorting the
  // expectation keeps the comparison valid on each of them.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(built.compatibility.codes, codes);

  // Without [[bin]], the package's own name.
  write("Cargo.toml", "[package]\nname = \"server\"\n");
  EXPECT_TRUE(containerfile(plan()).ends_with("CMD [\"/usr/local/bin/server\"]\n"));

  // A declared command runs from the whole release directory.
  const ManagedBuildPlan declared =
      plan({}, service(8080, std::vector<std::string>{"/app/bin/server", "-v"}));
  // The copy destination is the directory of the command's first argument: "/app/bin/server" gives
  // "/app/bin".
  EXPECT_NE(containerfile(declared).find("COPY --from=builder /build/target/release /app/bin\n"),
            std::string::npos);
  EXPECT_TRUE(containerfile(declared).ends_with("CMD [\"/app/bin/server\",\"-v\"]\n"));
}

TEST_F(ManagedBuildPlanTest, RustRefusesWithoutLockOrUniqueBinary) {
  const std::string ambiguous =
      "rust_binary_ambiguous: Rust discovery did not find one unique binary target; declare "
      "app.start.command";
  write("Cargo.toml", "[package]\nname = \"server\"\n");
  EXPECT_EQ(planFailure(), "rust_lock_required: Rust managed builds require Cargo.lock");
  write("Cargo.lock", "");
  write("Cargo.toml", "[package]\nname = \"s\"\n[[bin]]\nname = \"a\"\n[[bin]]\nname = \"b\"\n");
  // With two targets, the package name is not used to break the tie.
  EXPECT_EQ(planFailure(), ambiguous);
  write("Cargo.toml", "[workspace]\nmembers = [\"api\"]\n[package]\nname = \"root\"\n");
  // A workspace root is refused even though it has a package name, since its members may hold
  // binaries too.
  EXPECT_EQ(planFailure(), ambiguous);
  write("Cargo.toml", "[package]\nname = \"bad name\"\n");
  // A name containing a space is not accepted as a binary name, which leaves no candidate.
  EXPECT_EQ(planFailure(), ambiguous);
  // A declared start command needs no discovery.
  EXPECT_EQ(
      failureOf([&] { (void)plan({}, service(8080, std::vector<std::string>{"/app/bin/x"})); }),
      "none");
  write("Cargo.toml", "\xff\xfe");
  // Cargo.lock is still present; what triggers the refusal is a manifest that is not valid UTF-8,
  // which shares its text with the missing lock.
  EXPECT_EQ(planFailure(), "rust_lock_required: Rust managed builds require Cargo.lock");
  // Every section header starts a lazy scan to the end: the match limit ends it.
  std::string hostile;
  while (hostile.size() < 1000000) hostile += "[[bin]]\nname = \"\n";
  // Each repeat is 17 bytes, so the text stops just past 1,000,000 bytes. That stays below the
  // 1,048,576-byte file limit, and the matching limit is what gets exercised.
  write("Cargo.toml", hostile);
  EXPECT_EQ(planFailure(),
            "project_metadata_invalid: Cargo.toml could not be inspected within "
            "the pattern matching limit");
  // An ordinary manifest of the same size is read to the end.
  std::string large = "[package]\nname = \"large\"\n[dependencies]\n";
  for (int i = 0; large.size() < 1000000; ++i) large += "dep" + std::to_string(i) + " = \"1.0\"\n";
  // The only target sits at the very end. Had reading stopped early, the command would name
  // "large" or planning would fail.
  write("Cargo.toml", large + "[[bin]]\nname = \"api\"\n");
  EXPECT_TRUE(containerfile(plan()).ends_with("CMD [\"/usr/local/bin/api\"]\n"));
}

TEST_F(ManagedBuildPlanTest, FastAPIDiscoversTheOneApplication) {
  // Mixed case, a CRLF ending, a comment, a blank line and surrounding spaces must all be
  // tolerated without hiding a pin.
  write("requirements.lock",
        "# pinned\r\nFastAPI==0.115.0\n\n  uvicorn==0.30.0 \npydantic==2.9.2\n");
  write("app/__init__.py", "");
  write("app/main.py", "from fastapi import FastAPI\n\napi = FastAPI(title=\"x\")\n");
  // This file and the next would each add a second application; discovery stays unique only
  // because the venv and dot directories are skipped.
  write("venv/lib/site.py", "app = FastAPI()\n");
  write(".hidden/tool.py", "app = FastAPI()\n");
  // Mentions FastAPI without assigning a direct FastAPI(...) call, so it must not count as an
  // application.
  write("tests/conftest.py", "client = make(FastAPI)\n");
  const ManagedBuildPlan built = plan({}, service(8000));
  const std::string file = containerfile(built);
  // The path app/main.py becomes the module "app.main", and the assigned variable supplies ":api".
  // The port is the service's internalPort, 8000.
  EXPECT_TRUE(file.ends_with(
      "CMD [\"python\",\"-m\",\"uvicorn\",\"app.main:api\",\"--host\",\"0.0.0.0\",\"--port\","
      "\"8000\",\"--no-access-log\"]\n"))
      << file;
  EXPECT_NE(file.find("--no-cache-dir -r requirements.lock\n"), std::string::npos);
  EXPECT_EQ(built.images, std::vector<std::string>{std::string(kPythonImage)});
  EXPECT_EQ(built.compatibility.framework, ManagedFramework::fastapiPython);
  EXPECT_EQ(built.compatibility.codes.size(), 7u);

  // A package whose __init__ creates one as well is ambiguous.
  write("app/__init__.py", "app = FastAPI()\n");
  EXPECT_EQ(planFailure(),
            "python_entrypoint_ambiguous: FastAPI discovery did not find one unique "
            "ASGI application; declare app.start.command");
  std::filesystem::remove(path("app/main.py"));
  // With main.py gone, the package's own file is the single match. It is addressed as "app", not
  // "app.__init__".
  EXPECT_TRUE(containerfile(plan()).find("\"app:app\"") != std::string::npos);
}

TEST_F(ManagedBuildPlanTest, FastAPINeedsExactlyOnePinnedRequirementsFile) {
  const std::string unpinned =
      "python_dependencies_unpinned: FastAPI managed builds require exact package==version "
      "entries including FastAPI and Uvicorn";
  write("main.py", "app = FastAPI()\n");
  write("requirements.txt", "fastapi>=0.115.0\nuvicorn==0.30.0\n");
  // Uvicorn is pinned correctly here, so the range on FastAPI alone causes the refusal.
  EXPECT_EQ(planFailure(), unpinned);
  write("requirements.txt", "fastapi==0.115.0\nuvicorn[standard]==0.30.0\n");
  EXPECT_EQ(planFailure(), unpinned) << "an extra-qualified pin is no uvicorn pin";
  write("requirements.txt", "# nothing\n\n");
  EXPECT_EQ(planFailure(), unpinned);
  write("requirements.txt", "fastapi==0.115.0\nuvicorn==0.30.0\n");
  EXPECT_EQ(planFailure(), "none");
  write("requirements.lock", "fastapi==0.115.0\nuvicorn==0.30.0\n");
  // Both files are valid and identical, yet having two is refused and neither is preferred.
  EXPECT_EQ(planFailure(),
            "python_lock_required: FastAPI managed builds require exactly one "
            "bounded requirements.lock or requirements.txt");
}

TEST_F(ManagedBuildPlanTest, FastAPIBoundsItsDiscovery) {
  write("requirements.txt", "fastapi==0.115.0\nuvicorn==0.30.0\n");
  // The inclusive bound creates 129 modules, one more than the maximum of 128. Empty modules count
  // as well.
  for (int i = 0; i <= 128; ++i) write("m/mod" + std::to_string(i) + ".py", "");
  EXPECT_EQ(planFailure(),
            "python_entrypoint_ambiguous: too many Python modules were found; "
            "declare app.start.command");
  // Removed so that the module count cannot cause the next refusal, which is about the size of one
  // file: 262,145 bytes, one over the limit.
  std::filesystem::remove_all(path("m"));
  write("big.py",
        std::string(ProductionManagedFrameworkAdapter::maximumPythonModuleBytes + 1, '#'));
  EXPECT_EQ(planFailure(),
            "project_metadata_invalid: big.py must be a bounded regular file in the "
            "sealed source snapshot");
  // A declared start command reads no module at all.
  EXPECT_EQ(failureOf([&] {
              (void)plan({}, service(8000, std::vector<std::string>{"uvicorn", "main:app"}));
            }),
            "none");
}

TEST_F(ManagedBuildPlanTest, NodePlansCarryTheCatalogAndTheirSupportPrograms) {
  // No engines entry and no lock file: the expectations below therefore show the defaults, Node 22
  // with npm.
  write("package.json", R"({"dependencies":{"express":"4.21.0"},"scripts":{"start":"node ."}})");
  ManagedBuildPlan built = plan();
  const auto catalog = deploy_test::catalogProvider()->load();
  const ManagedBuildCompatibilityReport& report = built.compatibility;
  EXPECT_EQ(report.framework, ManagedFramework::genericNode);
  EXPECT_EQ(report.nodeMajor, 22);
  EXPECT_EQ(report.packageManager, ManagedPackageManager::npm);
  EXPECT_EQ(report.packageManagerVersion, "10.9.8");
  EXPECT_EQ(report.catalogDigest, catalog.digest());
  EXPECT_EQ(report.baseImageReference, deploy_test::kNode22Reference);
  EXPECT_EQ(report.containerfileDigest, corvel::sha256Digest(built.files[0].data));
  EXPECT_EQ(report.detectedPort, std::nullopt);
  // These codes are in the order the Node plan emits them, unlike the sorted codes of the Rust
  // plan.
  EXPECT_EQ(report.codes,
            (std::vector<std::string>{"managed_adapter", deploy_test::machineArchitecture(),
                                      "non_root", "docker_desktop_vm_container"}));
  EXPECT_EQ(built.images, std::vector<std::string>{deploy_test::kNode22Reference});
  EXPECT_EQ(paths(built), std::vector<std::string>{"Containerfile"}) << "npm without a lock file";

  write("package-lock.json", "{}");
  // An npm lock file brings in the platform dependency program, placed directly after the
  // container file.
  EXPECT_EQ(paths(plan()), (std::vector<std::string>{"Containerfile", ".tavrin-npm-platform.cjs"}));
  EXPECT_EQ(plan().files[1], ManagedNPMPlatformDependencies::file());

  // Changes two things at once: vinext adds its three programs after the npm one and needs no
  // scripts here, while ">=24" moves the plan to Node 24 and its image.
  write("package.json", R"({"dependencies":{"vinext":"1.0.0"},"engines":{"node":">=24"}})");
  built = plan();
  EXPECT_EQ(paths(built),
            (std::vector<std::string>{"Containerfile", ".tavrin-npm-platform.cjs",
                                      ".tavrin-vinext-prepare.mjs", ".tavrin-vinext-config.mjs",
                                      ".tavrin-vinext-start.mjs"}));
  EXPECT_EQ(built.compatibility.nodeMajor, 24);
  EXPECT_EQ(built.images, std::vector<std::string>{deploy_test::kNode24Reference});

  // The npm lock has to go before the pnpm one is written, so that a single lock file identifies
  // the package manager.
  std::filesystem::remove(path("package-lock.json"));
  write("pnpm-lock.yaml", "lockfileVersion: '9.0'\n");
  write("package.json", R"({"devDependencies":{"vite":"6.0.0","react":"19.0.0"},
                           "scripts":{"build":"vite build"}})");
  built = plan();
  // A Vite build is served by the generated static server, so no start script is needed. The npm
  // platform program is absent because pnpm is in use.
  EXPECT_EQ(paths(built), (std::vector<std::string>{"Containerfile", ".tavrin-static-server.mjs"}));
  EXPECT_EQ(built.compatibility.packageManager, ManagedPackageManager::pnpm);
  EXPECT_EQ(built.compatibility.packageManagerVersion, "10.34.5");
}

TEST_F(ManagedBuildPlanTest, NodeRefusalsPassThrough) {
  write("package.json", R"({"engines":{"node":"^20"},"scripts":{"start":"node ."}})");
  // Compares only the code and its colon, 24 characters, leaving the wording of the message free
  // to change.
  EXPECT_EQ(planFailure().substr(0, 24), "node_engine_unsupported:");
  write("package.json", R"({"dependencies":{"vite":"6.0.0","vue":"3.5.0"}})");
  EXPECT_EQ(planFailure(), "build_script_required: the detected framework requires a build script");
  write("package.json", "[1, 2]");
  EXPECT_EQ(planFailure(), "package_manifest_invalid: package.json must be a JSON object");
  write("package.json", "{");
  // Malformed JSON surfaces as the parser's own exception type and is not turned into an adapter
  // refusal, hence a check on the type and not on the text.
  EXPECT_THROW((void)plan(), corvel::JsonDecodeError);

  // A catalog that cannot be loaded fails the Node plan, and only it.
  const ProductionManagedFrameworkAdapter broken(
      std::make_shared<const BuiltInManagedBuildCatalogProvider>(
          BuiltInManagedBuildCatalogProvider::forFile(base_ / "no-catalog.json")));
  write("package.json", R"({"scripts":{"start":"node ."}})");
  // Creating the adapter with a missing catalog file succeeds; the failure appears only once a
  // Node plan needs the catalog.
  EXPECT_EQ(failureOf([&] { (void)broken.plan(project(), {}, service()); }).substr(0, 28),
            "managed_catalog_unavailable:");
  write("Dockerfile", "FROM scratch\n");
  // The package.json is still there, but the Dockerfile takes precedence and its plan needs no
  // catalog data.
  EXPECT_EQ(failureOf([&] { (void)broken.plan(project(), {}, service()); }), "none");
}

}  // namespace
}  // namespace tavrin
