/*
 * Pins down how package.json and the lock files beside it lead to a framework, a package manager
 * with its version and a Node major, down to the exact text of the refusals. Many rules are laid
 * out as tables of cases, with SCOPED_TRACE naming the row that fails. Manifests either come from
 * JSON through the real parser or are filled in directly where dependency names and scripts are
 * enough. Refusals are mostly compared as "code: detail" strings from failureOf, which gives
 * "none" when nothing is thrown.
 */
#include "agent/deploy/managed_detection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/deploy/deploy_test_support.h"

namespace tavrin {
namespace {

using corvel::Json;
using deploy_test::bytes;
using deploy_test::failureOf;

// Goes through JSON text instead of filling the struct, so each manifest has passed the parser and
// its checks.
PackageManifest manifestOf(const Json& document) {
  return PackageManifest::fromData(bytes(document.dump()));
}

TEST(PackageManifest, MergesDependencySectionsAndReadsTheRest) {
  const PackageManifest manifest = manifestOf({
      {"dependencies", {{"next", "15.0.0"}, {"shared", "1.0.0"}}},
      {"devDependencies", {{"typescript", "5.0.0"}, {"shared", "2.0.0"}}},
      {"peerDependencies", {{"react", "19.0.0"}}},
      {"optionalDependencies", {{"ignored", "1.0.0"}}},
      {"scripts", {{"build", "next build"}, {"start", "next start"}}},
      {"engines", {{"node", ">=22"}}},
      {"packageManager", "pnpm@10.34.5"},
  });
  // "shared" stands in two sections and the one merged later, devDependencies, wins with 2.0.0;
  // optionalDependencies is not read.
  EXPECT_EQ(
      manifest.dependencies,
      (std::map<std::string, std::string>{
          {"next", "15.0.0"}, {"react", "19.0.0"}, {"shared", "2.0.0"}, {"typescript", "5.0.0"}}));
  EXPECT_EQ(manifest.scripts.size(), 2u);
  EXPECT_EQ(manifest.nodeEngine, ">=22");
  EXPECT_EQ(manifest.packageManager,
            (PackageManagerDeclaration{ManagedPackageManager::pnpm, "10.34.5"}));

  // Anything but an object of strings is no scripts at all; other shapes are ignored.
  const PackageManifest loose = manifestOf({{"dependencies", "next"},
                                            {"scripts", {{"build", "x"}, {"start", 1}}},
                                            {"engines", {{"node", 22}}},
                                            {"packageManager", 10}});
  EXPECT_TRUE(loose.dependencies.empty());
  // One non-string value drops the whole section, so the valid "build" entry goes with it.
  EXPECT_TRUE(loose.scripts.empty());
  EXPECT_EQ(loose.nodeEngine, std::nullopt);
  EXPECT_EQ(loose.packageManager, std::nullopt);
}

TEST(PackageManifest, RefusesWhatIsNotAManifest) {
  EXPECT_EQ(failureOf([] { (void)manifestOf(Json::array()); }),
            "package_manifest_invalid: package.json must be a JSON object");
  // A section that is not an object is passed over, but an object holding a non-string version is
  // an error.
  EXPECT_EQ(failureOf([] {
              (void)manifestOf({{"devDependencies", {{"vite", 5}}}});
            }),
            "package_manifest_invalid: dependency versions must be strings");
  EXPECT_THROW((void)PackageManifest::fromData(bytes("{\"name\": ")), corvel::JsonDecodeError);
  // 257 nested arrays are one past the bound and otherwise valid JSON, so a decode error can only
  // come from the depth.
  const std::string deep = std::string(kMaximumProjectJsonDepth + 1, '[') +
                           std::string(kMaximumProjectJsonDepth + 1, ']');
  EXPECT_THROW((void)PackageManifest::fromData(bytes(deep)), corvel::JsonDecodeError);
}

// In the table, nullopt marks a string that must be refused. One leading "@" is tolerated, but a
// range, a bare major, a hash suffix, an unknown manager or a capital letter in the name is not.
TEST(PackageManifest, PackageManagerMustBeExact) {
  const struct {
    const char* value;
    std::optional<PackageManagerDeclaration> declared;
  } cases[] = {
      {"npm@10.9.8", PackageManagerDeclaration{ManagedPackageManager::npm, "10.9.8"}},
      {"yarn@4.17.1", PackageManagerDeclaration{ManagedPackageManager::yarn, "4.17.1"}},
      {"@pnpm@10.34.5", PackageManagerDeclaration{ManagedPackageManager::pnpm, "10.34.5"}},
      {"pnpm@10.34.5+sha512.0a1b", std::nullopt},
      {"pnpm@^10.34.5", std::nullopt},
      {"pnpm@10", std::nullopt},
      {"pnpm@@10.34.5", std::nullopt},
      {"pnpm", std::nullopt},
      {"bun@1.2.3", std::nullopt},
      {"Yarn@4.17.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.declared) {
      EXPECT_EQ(manifestOf({{"packageManager", c.value}}).packageManager, c.declared);
    } else {
      EXPECT_EQ(failureOf([&] {
                  (void)manifestOf({{"packageManager", c.value}});
                }),
                "package_manager_invalid: packageManager must contain an exact npm, pnpm, or Yarn "
                "version");
    }
  }
}

// Rows with several matches fix the order: vinext before next, nuxt before vite, react before vue.
// Once a framework matches, its missing adapter is an error and no later rule is tried, so
// SvelteKit without its adapter fails even though Astro is complete in the same row.
TEST(DetectFramework, FirstMatchingRuleWins) {
  const struct {
    std::vector<std::string> dependencies;
    bool startScript;
    std::string expected;
  } cases[] = {
      {{"next", "vinext"}, false, "vinext"},
      {{"next", "react"}, false, "nextjs"},
      {{"nuxt", "vue", "vite"}, false, "nuxt"},
      {{"@sveltejs/kit", "@sveltejs/adapter-node"}, false, "sveltekit"},
      {{"@sveltejs/kit", "astro", "@astrojs/node"},
       false,
       "sveltekit_adapter_required: SvelteKit requires @sveltejs/adapter-node for a non-root "
       "server build"},
      {{"astro", "@astrojs/node"}, false, "astro"},
      {{"astro"}, true, "astro_adapter_required: Astro requires @astrojs/node in standalone mode"},
      {{"vite", "react", "vue"}, false, "vite_react"},
      {{"vite", "vue"}, false, "vite_vue"},
      {{"vite"}, true, "generic_node"},
      {{"express"}, true, "generic_node"},
      {{"express"},
       false,
       "node_start_script_required: generic Node projects require an explicit package.json "
       "start script"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    PackageManifest manifest;
    for (const auto& name : c.dependencies) manifest.dependencies[name] = "1.0.0";
    if (c.startScript) manifest.scripts["start"] = "node server.js";
    std::string detected;
    const std::string failure =
        failureOf([&] { detected = std::string(corvel::rawValue(detectFramework(manifest))); });
    EXPECT_EQ(failure == "none" ? detected : failure, c.expected);
  }
}

// The list of majors is unsorted and holds 24 twice, yet 22 must win wherever the range allows it,
// even when "^24.2.0" is written first. A comparator with a minor differs from a bare major: ">22"
// excludes 22 and gives 24, while ">22.1" still admits 22, since a later 22 release can satisfy
// it.
TEST(DetectNodeMajor, LowestAllowedCatalogMajorWins) {
  const std::vector<std::int64_t> majors = {24, 22, 24};
  const struct {
    std::optional<std::string> engine;
    std::int64_t expected;
  } cases[] = {
      {std::nullopt, 22}, {" \n ", 22},
      {">=22", 22},       {">=24", 24},
      {">22", 24},        {">22.1", 22},
      {"<24", 22},        {"<24.1", 22},
      {"<=22", 22},       {"^24.2.0 || ^22.0.0", 22},
      {"22.x - 24", 22},  {"23 - 24", 24},
      {"v24", 24},        {"*", 22},
      {"~24.1", 24},      {"=22.x", 22},
      {">=22 <24", 22},   {">=23, <25", 24},
      {"24.x", 24},       {"  22  ", 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine.value_or("(none)"));
    EXPECT_EQ(detectNodeMajor(c.engine, majors), c.expected);
  }
}

// The first group allows neither major: "24 - 22" runs backwards, and the space in ">= 22" leaves
// ">=" as a token without a number.
TEST(DetectNodeMajor, RefusesRangesItCannotSatisfyOrRead) {
  const std::vector<std::int64_t> majors = {22, 24};
  for (const char* engine : {"^20", ">=25", ">= 22", "24 - 22", "20 || 26", "-"}) {
    SCOPED_TRACE(engine);
    try {
      (void)detectNodeMajor(engine, majors);
      ADD_FAILURE() << "accepted";
    } catch (const ManagedFrameworkAdapterFailure& failure) {
      EXPECT_EQ(failure.code(), "node_engine_unsupported");
      EXPECT_EQ(failure.detail(), "package.json requests Node " + std::string(engine) +
                                      ", but the signed managed-build catalog currently provides "
                                      "Node 22 or 24");
      EXPECT_EQ(failure.actionMessage(),
                "Use an engines.node range compatible with Node 22 or 24, or add a standard "
                "Dockerfile with the exact Node runtime the project requires, then retry the same "
                "deploy.");
    }
  }
  // Text that is not a range at all gets another code than a range no major meets; a run of 129
  // digits counts as invalid too.
  for (const std::string& engine : {std::string("lts"), std::string("latest"),
                                    std::string("22 && 24"), std::string(129, '2')}) {
    SCOPED_TRACE(engine);
    EXPECT_EQ(failureOf([&] { (void)detectNodeMajor(engine, majors); }),
              "node_engine_invalid: engines.node must be a bounded semantic-version range");
  }
  // With no majors to choose from the catalog is at fault, even though the project states no
  // range.
  EXPECT_EQ(failureOf([] { (void)detectNodeMajor(std::nullopt, {}); }),
            "managed_catalog_invalid: the signed managed-build catalog contains no Node runtimes");
}

TEST(DetectNodeMajor, TokensAndMajors) {
  EXPECT_EQ(nodeMajor("22.1.0"), 22);
  EXPECT_EQ(nodeMajor("+24"), 24);
  EXPECT_EQ(nodeMajor("-1"), -1);
  EXPECT_EQ(nodeMajor(""), std::nullopt);
  EXPECT_EQ(nodeMajor("x.1"), std::nullopt);
  // Too large for std::int64_t, so the result is no value instead of a wrapped one.
  EXPECT_EQ(nodeMajor("99999999999999999999"), std::nullopt);
  EXPECT_TRUE(nodeEngineToken("X", 22));
  EXPECT_TRUE(nodeEngineToken(">=v22", 24));
  // A wildcard minor covers the whole major, so ">24.x" shuts out 24, while ">24.0" admits it
  // through later 24 releases.
  EXPECT_FALSE(nodeEngineToken(">24.x", 24));
  EXPECT_TRUE(nodeEngineToken(">24.0", 24));
  // A clause without tokens allows nothing, although "all tokens must allow" would hold trivially
  // for it.
  EXPECT_FALSE(nodeEngineClause("", 22));
  EXPECT_FALSE(nodeEngineClause(" , ", 22));
}

class DetectPackageManagerTest : public deploy_test::DeployProjectTest {
 protected:
  // Folds result and failure into one string, so a test can expect either "pnpm frozen" or a
  // refusal in the same way.
  std::string detect(const PackageManifest& manifest = {}) {
    std::string result;
    const std::string failure = failureOf([&] {
      const DetectedPackageManager detected = detectPackageManager(project(), manifest);
      result = std::string(corvel::rawValue(detected.manager)) +
               (detected.usesFrozenLockfile ? " frozen" : " unlocked");
    });
    return failure == "none" ? result : failure;
  }
};

TEST_F(DetectPackageManagerTest, TheLockFileDecides) {
  const struct {
    const char* lockfile;
    const char* expected;
  } cases[] = {
      {"package-lock.json", "npm frozen"},
      {"npm-shrinkwrap.json", "npm frozen"},
      {"pnpm-lock.yaml", "pnpm frozen"},
      {"yarn.lock", "yarn frozen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lockfile);
    // The same "{}" goes into each file, YAML or not: the name decides here, not the content.
    write(c.lockfile, "{}");
    EXPECT_EQ(detect(), c.expected);
    // Left in place, it would meet the next row's file as a conflicting lock file.
    std::filesystem::remove(path(c.lockfile));
  }
  EXPECT_EQ(detect(), "npm unlocked");
  EXPECT_EQ(detect(manifestOf({{"packageManager", "npm@10.9.8"}})), "npm unlocked");
}

// The steps build on each other, as each file written stays in the project until it is removed.
TEST_F(DetectPackageManagerTest, RefusesConflictsAndMissingLockFiles) {
  EXPECT_EQ(detect(manifestOf({{"packageManager", "yarn@4.17.1"}})),
            "lockfile_required: pnpm and Yarn managed builds require their matching lockfile");
  write("package-lock.json", "{}");
  EXPECT_EQ(detect(manifestOf({{"packageManager", "pnpm@10.34.5"}})),
            "package_manager_mismatch: packageManager does not match the selected lockfile");
  // Both files belong to npm, yet having two lock files is a conflict in itself.
  write("npm-shrinkwrap.json", "{}");
  EXPECT_EQ(detect(), "conflicting_lockfiles: multiple package-manager lockfiles are present");
  std::filesystem::remove(path("npm-shrinkwrap.json"));
  // A directory with a lock file's name is an error, not an absent file. package-lock.json is
  // still there, so this error has to come ahead of the conflict.
  std::filesystem::create_directory(path("yarn.lock"));
  EXPECT_EQ(failureOf([&] { (void)detectPackageManager(project(), {}); }).substr(0, 25),
            "project_metadata_invalid:");
}

TEST(ValidatePackageManager, DeclaredVersionElseTheImageDefault) {
  const ManagedBuildBaseImage base{.nodeMajor = 22,
                                   .reference = deploy_test::kNode22Reference,
                                   .architecture = deploy_test::machineArchitecture(),
                                   .user = "10001:10001",
                                   .npmVersion = "10.9.8",
                                   .pnpmVersions = {"10.34.5", "9.15.0"},
                                   .yarnVersions = {"1.22.22"}};
  EXPECT_EQ(validatePackageManager(ManagedPackageManager::npm, {}, base), "10.9.8");
  EXPECT_EQ(validatePackageManager(ManagedPackageManager::pnpm, {}, base), "10.34.5");
  EXPECT_EQ(validatePackageManager(ManagedPackageManager::yarn, {}, base), "1.22.22");
  // A declared version is taken as it is, listed in the catalog or not.
  EXPECT_EQ(validatePackageManager(ManagedPackageManager::pnpm,
                                   manifestOf({{"packageManager", "pnpm@8.0.0"}}), base),
            "8.0.0");
  // Differs from base in the Yarn list alone, so nothing else can account for the failure.
  ManagedBuildBaseImage bare = base;
  bare.yarnVersions.clear();
  EXPECT_EQ(failureOf([&] { (void)validatePackageManager(ManagedPackageManager::yarn, {}, bare); }),
            "managed_catalog_invalid: the signed Node image does not declare a default Yarn "
            "version");
}

}  // namespace
}  // namespace tavrin
