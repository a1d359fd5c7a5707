/*
 * Checks the generated container files in two ways: whole files against golden files on disk, and
 * single properties such as the last lines, the failures and the quoting. Inputs come from one
 * helper with common defaults, which a test then changes for its case. Golden files hold
 * placeholders for program digests, and these are filled in before comparing. A last test compares
 * the embedded support programs with their source files.
 */
#include "agent/deploy/managed_containerfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/deploy/deploy_test_support.h"
#include "agent/deploy/managed_support_programs.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

using deploy_test::failureOf;
using deploy_test::readFile;
using deploy_test::text;

const std::filesystem::path kTestData = TAVRIN_DEPLOY_TESTDATA;
const corvel::RuntimePlatformV1 kAmd64{corvel::RuntimePlatformOSV1::linux,
                                       corvel::RuntimePlatformArchitectureV1::amd64};
const std::string kCatalogDigest = "sha256:" + deploy_test::hex64('c');

// The support programs' digests stand in the golden files as placeholders, so the files do not
// change with every edit of a program; the digests themselves are checked on their own.
struct Placeholder {
  std::string name;
  std::string value;
};

// The vinext digest is computed here again, in the order the generator uses, instead of being
// taken from it. A changed order on one side alone would show up as a mismatch in the vinext
// golden file.
std::vector<Placeholder> placeholders() {
  corvel::Sha256 vinext;
  vinext.update(ManagedVinextAdapter::prepare());
  vinext.update(ManagedVinextAdapter::config());
  vinext.update(ManagedVinextAdapter::start());
  return {{"@NPM_PLATFORM_DIGEST@", corvel::sha256Digest(ManagedNPMPlatformDependencies::script())},
          {"@VINEXT_DIGEST@", corvel::sha256DigestString(vinext.finish())}};
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again and the loop ends. `from` must not be empty, as an empty string is found at
  // every position.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Compares byte for byte with testdata/<name>; TAVRIN_UPDATE_GOLDEN=1 rewrites the file instead.
void expectGolden(const std::string& name, const std::vector<std::uint8_t>& generated) {
  const std::filesystem::path file = kTestData / name;
  std::string actual = text(generated);
  // In update mode the digests are turned into placeholders before writing. The run then continues
  // with the normal comparison, so a file just written must still expand back to the generated
  // bytes.
  if (std::getenv("TAVRIN_UPDATE_GOLDEN") != nullptr) {
    std::string withPlaceholders = actual;
    for (const auto& p : placeholders())
      withPlaceholders = replaced(withPlaceholders, p.value, p.name);
    deploy_test::writeFile(file, withPlaceholders);
  }
  std::string expected = readFile(file);
  // An empty golden file counts as missing. The assertion leaves this helper only, so the calling
  // test goes on to its next file.
  ASSERT_FALSE(expected.empty()) << "missing golden file " << file;
  // Placeholders are expanded on the expected side and the generated text is left alone, so a
  // wrong digest in it fails the comparison.
  for (const auto& p : placeholders()) expected = replaced(expected, p.name, p.value);
  EXPECT_EQ(actual, expected) << name;
}

// The npm version matters to the tests: inputs asking for npm 10.9.8 get no tool line, and another
// npm version adds one.
ManagedBuildBaseImage base22() {
  return {.nodeMajor = 22,
          .reference = deploy_test::kNode22Reference,
          .architecture = "amd64",
          .user = "10001:10001",
          .npmVersion = "10.9.8",
          .pnpmVersions = {"10.34.5"},
          .yarnVersions = {"4.17.1"}};
}

// The defaults include a build script, which most frameworks require, and no secrets, so RUN lines
// stay unwrapped unless a test adds names.
NodeContainerfileInputs nodeInputs(ManagedFramework framework, ManagedPackageManager manager,
                                   std::string version, bool frozen) {
  return {.framework = framework,
          .packageManager = manager,
          .packageManagerVersion = std::move(version),
          .usesFrozenLockfile = frozen,
          .base = base22(),
          .catalogDigest = kCatalogDigest,
          .scripts = {{"build", "tool build"}, {"start", "tool start"}},
          .buildSecretNames = {},
          .internalPort = 3000,
          .platform = kAmd64};
}

TEST(GeneratedContainerfile, NodeFamiliesMatchTheirGoldenFiles) {
  expectGolden(
      "nextjs-npm-locked.Containerfile",
      generateContainerfile(nodeInputs(ManagedFramework::nextjs, ManagedPackageManager::npm,
                                       "10.9.8", /*frozen=*/true)));

  // Covers several branches at once: 11.6.2 differs from the base's npm and adds a tool line, the
  // missing build script drops the build step, the unfrozen install leaves out the platform
  // script, and two names exercise the secret wrapper.
  NodeContainerfileInputs generic =
      nodeInputs(ManagedFramework::genericNode, ManagedPackageManager::npm, "11.6.2", false);
  generic.scripts = {{"start", "node server.js"}};
  generic.buildSecretNames = {"A", "B"};
  generic.internalPort = 8080;
  expectGolden("generic-node-npm-secrets.Containerfile", generateContainerfile(generic));

  expectGolden("vite-react-pnpm.Containerfile",
               generateContainerfile(nodeInputs(ManagedFramework::viteReact,
                                                ManagedPackageManager::pnpm, "10.34.5", true)));

  // Version 4.17.1 selects the newer Yarn commands and, with vinext, the linker setting. The
  // scripts are cleared to show that vinext is built without a listed build script.
  NodeContainerfileInputs vinext =
      nodeInputs(ManagedFramework::vinext, ManagedPackageManager::yarn, "4.17.1", true);
  vinext.scripts.clear();
  vinext.buildSecretNames = {"NPM_TOKEN"};
  expectGolden("vinext-yarn-berry.Containerfile", generateContainerfile(vinext));

  // The counterpart with major 1, which takes the classic install and prune commands.
  expectGolden("nuxt-yarn-classic.Containerfile",
               generateContainerfile(nodeInputs(ManagedFramework::nuxt, ManagedPackageManager::yarn,
                                                "1.22.22", true)));
}

TEST(GeneratedContainerfile, RustAndFastAPIMatchTheirGoldenFiles) {
  expectGolden("rust-binary.Containerfile", rustContainerfile({.declaredStartCommand = std::nullopt,
                                                               .binary = "api",
                                                               .internalPort = 8080,
                                                               .buildSecretNames = {}}));
  // Both a command and a binary are given, so the file shows that the command takes precedence and
  // "ignored" does not appear.
  expectGolden("rust-declared.Containerfile",
               rustContainerfile(
                   {.declaredStartCommand = std::vector<std::string>{"/app/bin/api", "--serve"},
                    .binary = "ignored",
                    .internalPort = 3000,
                    .buildSecretNames = {"CARGO_TOKEN"}}));
  expectGolden(
      "fastapi.Containerfile",
      fastapiContainerfile({.startCommand = {"python", "-m", "uvicorn", "app.main:api", "--host",
                                             "0.0.0.0", "--port", "8000", "--no-access-log"},
                            .requirementsFile = "requirements.lock",
                            .internalPort = 8000,
                            .buildSecretNames = {"PIP_INDEX_URL"}}));
}

TEST(GeneratedContainerfile, IsDeterministicAndEndsWithOneLineFeed) {
  const auto inputs =
      nodeInputs(ManagedFramework::astro, ManagedPackageManager::npm, "10.9.8", true);
  const auto first = generateContainerfile(inputs);
  EXPECT_EQ(first, generateContainerfile(inputs));
  // Guards the index below, which would wrap around for a file of fewer than two bytes.
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first.back(), '\n');
  EXPECT_NE(first[first.size() - 2], '\n');
}

TEST(GeneratedContainerfile, EachFrameworkStartsItsOwnServer) {
  // Version 10.34.5 is passed for npm too. It affects the tool line near the top and not the last
  // two lines, which are what is compared.
  const struct {
    ManagedFramework framework;
    ManagedPackageManager manager;
    const char* start;
  } cases[] = {
      {ManagedFramework::nextjs, ManagedPackageManager::npm,
       R"(CMD ["/usr/local/bin/node","/app/.next/standalone/server.js"])"},
      {ManagedFramework::nuxt, ManagedPackageManager::npm,
       R"(CMD ["/usr/local/bin/node","/app/.output/server/index.mjs"])"},
      {ManagedFramework::svelteKit, ManagedPackageManager::npm,
       R"(CMD ["/usr/local/bin/node","/app/build/index.js"])"},
      {ManagedFramework::astro, ManagedPackageManager::npm,
       R"(CMD ["/usr/local/bin/node","/app/dist/server/entry.mjs"])"},
      {ManagedFramework::genericNode, ManagedPackageManager::pnpm,
       R"(CMD ["/usr/local/bin/pnpm","run","start"])"},
      {ManagedFramework::viteVue, ManagedPackageManager::npm,
       R"(CMD ["/usr/local/bin/node","/app/server.mjs"])"},
      {ManagedFramework::vinext, ManagedPackageManager::npm,
       R"(CMD ["/usr/local/bin/node","/app/.tavrin-vinext-start.mjs"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(corvel::rawValue(c.framework));
    const std::string file =
        text(generateContainerfile(nodeInputs(c.framework, c.manager, "10.34.5", true)));
    // Anchoring at the end proves that CMD is the last line and EXPOSE stands right before it. The
    // leading line feed makes EXPOSE start its own line.
    EXPECT_TRUE(file.ends_with("\nEXPOSE 3000\n" + std::string(c.start) + "\n")) << file;
  }
}

TEST(GeneratedContainerfile, RefusesWhatCannotBeGenerated) {
  auto vite = nodeInputs(ManagedFramework::viteVue, ManagedPackageManager::npm, "10.9.8", false);
  // The scripts are not empty but lack "build", so the refusal depends on that one name.
  vite.scripts = {{"start", "vite preview"}};
  EXPECT_EQ(failureOf([&] { (void)generateContainerfile(vite); }),
            "build_script_required: the detected framework requires a build script");
  // These inputs do have a build script, so the failure can come from the framework alone.
  auto rust = nodeInputs(ManagedFramework::rust, ManagedPackageManager::npm, "10.9.8", false);
  EXPECT_EQ(failureOf([&] { (void)generateContainerfile(rust); }),
            "adapter_internal_error: an invalid framework reached generation");
  // The byte 0xff does not occur in valid UTF-8, so the strict encoder must refuse it.
  EXPECT_EQ(failureOf([] {
              (void)startLine({"/bin/app", "\xff"});
            }),
            "start_command_invalid: the exact start command could not be encoded");
}

TEST(GeneratedContainerfile, ProtectedRunExportsEachSecretInItsOwnShell) {
  EXPECT_EQ(protectedRun("npm ci", {}), "RUN npm ci");
  EXPECT_EQ(protectedRun("npm ci", {"A", "B"}),
            "RUN --mount=type=secret,id=A --mount=type=secret,id=B /bin/sh -eu -c 'export "
            "A=\"$(cat /run/secrets/A)\"; export B=\"$(cat /run/secrets/B)\"; exec npm ci'");
  // Quotes inside an argument are escaped, while slashes and "é" stay as they are.
  EXPECT_EQ(startLine({"/usr/local/bin/api", "--name=\"a b\"", "é"}),
            "CMD [\"/usr/local/bin/api\",\"--name=\\\"a b\\\"\",\"é\"]");
  EXPECT_EQ(npmArchitecture(kAmd64), "x64");
  EXPECT_EQ(npmArchitecture(
                {corvel::RuntimePlatformOSV1::linux, corvel::RuntimePlatformArchitectureV1::arm64}),
            "arm64");
}

TEST(SupportPrograms, AreTheSourceFilesByteForByte) {
  const std::filesystem::path support = kTestData.parent_path() / "support";
  EXPECT_EQ(ManagedStaticServer::program(), readFile(support / "static-server.mjs"));
  EXPECT_EQ(ManagedNPMPlatformDependencies::script(), readFile(support / "npm-platform.cjs"));
  EXPECT_EQ(ManagedVinextAdapter::prepare(), readFile(support / "vinext-prepare.mjs"));
  EXPECT_EQ(ManagedVinextAdapter::config(), readFile(support / "vinext-config.mjs"));
  EXPECT_EQ(ManagedVinextAdapter::start(), readFile(support / "vinext-start.mjs"));
  const auto& vinext = ManagedVinextAdapter::files();
  // An assertion, not an expectation, because the three index accesses below rely on the size.
  ASSERT_EQ(vinext.size(), 3u);
  EXPECT_EQ(vinext[0].path, ".tavrin-vinext-prepare.mjs");
  EXPECT_EQ(vinext[1].path, ".tavrin-vinext-config.mjs");
  EXPECT_EQ(vinext[2].path, ".tavrin-vinext-start.mjs");
  EXPECT_EQ(ManagedNPMPlatformDependencies::file().path, ".tavrin-npm-platform.cjs");
  EXPECT_EQ(ManagedStaticServer::file().path, ".tavrin-static-server.mjs");
}

}  // namespace
}  // namespace tavrin
