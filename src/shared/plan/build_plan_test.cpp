/*
 * Checks the JSON form of build plans, the order in which validation reports broken rules, and the
 * answers callers read from a plan. The helpers build one valid managed plan and one valid custom
 * plan, and the tests alter fresh copies of them. Validation outcomes are compared as text: the
 * path of the failing field, or "valid" when no rule is broken. Decoding and validation are tested
 * apart, because a plan can decode well and still break a rule.
 */
#include "shared/plan/build_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "shared/plan/plan_test_support.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using test::failingField;

// A SHA-256 digest has 64 hex digits. Each constant repeats a different one, so a digest that
// lands in the wrong field shows up in a comparison.
const std::string kBaseDigest = "sha256:" + std::string(64, 'b');
const std::string kOtherDigest = "sha256:" + std::string(64, 'd');
const std::string kCatalogDigest = "sha256:" + std::string(64, 'c');
const std::string kContainerfileDigest = "sha256:" + std::string(64, 'f');
// Built from kBaseDigest, so it must stay below it: constants in one source file are initialised
// in the order they are written.
const std::string kBaseImage = "registry.example.test/library/node:22-slim@" + kBaseDigest;

// Only the catalog digest varies, since a managed plan needs one and a custom plan must not have
// one. The base image list holds exactly the digest that kBaseImage pins, which lets the managed
// plan pass.
RuntimePlatformDigestsV1 platformDigests(std::optional<std::string> catalog) {
  return {.platform = {RuntimePlatformOSV1::linux, RuntimePlatformArchitectureV1::arm64},
          .buildCatalogSHA256 = std::move(catalog),
          .containerfileSHA256 = kContainerfileDigest,
          .baseImageSHA256 = {kBaseDigest}};
}

// Each value differs from the default of its field, so a field lost in encoding or decoding cannot
// go unnoticed in a round trip.
RuntimeManagedJavaScriptBuildV1 managedBlock() {
  return {.framework = RuntimeManagedFrameworkV1::viteReact,
          .nodeMajor = 22,
          .packageManager = RuntimePackageManagerV1::pnpm,
          .packageManagerVersion = "9.12.3",
          .catalogVersion = 3,
          .baseImageReference = kBaseImage};
}

RuntimeBuildPlanV1 managedBuild() {
  return {.kind = RuntimeBuildKindV1::managedJavaScript,
          .managedJavaScript = managedBlock(),
          .platformDigests = platformDigests(kCatalogDigest)};
}

// The default block sets just the container file name, which leaves the policy and the managed
// framework absent.
RuntimeBuildPlanV1 customBuild(RuntimeCustomDockerBuildV1 block = {
                                   .containerfile = RuntimeContainerfileNameV1::dockerfile}) {
  return {.kind = RuntimeBuildKindV1::customDocker,
          .customDocker = block,
          .platformDigests = platformDigests(std::nullopt)};
}

// Searches depth first; for an object the loop visits the values, so a null is found at any level.
bool containsNull(const Json& value) {
  if (value.is_null()) return true;
  if (!value.is_structured()) return false;  // a scalar iterates over itself
  for (const auto& element : value) {
    if (containsNull(element)) return true;
  }
  return false;
}

TEST(RuntimeBuildPlanV1, ManagedBuildEncodesItsKeysOnlyAndReadsBack) {
  const auto build = managedBuild();
  const Json encoded = encodeJson(build);
  // The whole document is spelled out, so a surplus or missing key fails the comparison as surely
  // as a wrong value.
  EXPECT_EQ(encoded, Json::parse(R"({
    "kind": "managed_javascript",
    "managed_javascript": {"framework": "vite_react", "node_major": 22,
      "package_manager": "pnpm", "package_manager_version": "9.12.3", "catalog_version": 3,
      "base_image_reference": ")" +
                                 kBaseImage + R"("},
    "platform_digests": {"platform": {"operating_system": "linux", "architecture": "arm64"},
      "build_catalog_sha256": ")" +
                                 kCatalogDigest + R"(",
      "containerfile_sha256": ")" +
                                 kContainerfileDigest + R"(",
      "base_image_sha256": [")" + kBaseDigest +
                                 R"("]}
  })"));
  // An absent block leaves its key out altogether; it is not written as null.
  EXPECT_FALSE(encoded.contains("custom_docker"));
  EXPECT_FALSE(containsNull(encoded));
  EXPECT_EQ(decodeJson<RuntimeBuildPlanV1>(encoded), build);
}

TEST(RuntimeBuildPlanV1, CustomBuildWritesOnlyWhatIsPresent) {
  Json encoded = encodeJson(customBuild());
  // The policy is absent from the default block, so the container file name is the only key
  // expected.
  EXPECT_EQ(encoded["custom_docker"], Json::parse(R"({"containerfile": "Dockerfile"})"));
  EXPECT_FALSE(encoded.contains("managed_javascript"));
  EXPECT_FALSE(encoded["platform_digests"].contains("build_catalog_sha256"));

  // Here all three fields are set, so each optional key is written and read back once.
  const auto full =
      customBuild({.containerfile = RuntimeContainerfileNameV1::containerfile,
                   .runtimePolicy = RuntimeCustomDockerRuntimePolicyV1::managedHardened,
                   .managedFramework = RuntimeManagedContainerFrameworkV1::fastapiPython});
  encoded = encodeJson(full);
  EXPECT_EQ(encoded["custom_docker"], Json::parse(R"({"containerfile": "Containerfile",
      "runtime_policy": "managed_hardened", "managed_framework": "fastapi_python"})"));
  EXPECT_EQ(decodeJson<RuntimeBuildPlanV1>(encoded), full);

  // Written by hand, because the encoder leaves absent values out and so never yields these nulls.
  encoded["custom_docker"]["runtime_policy"] = nullptr;
  encoded["managed_javascript"] = nullptr;
  // A key the decoder does not know must be passed over without an error.
  encoded["unknown"] = {{"x", 1}};
  auto decoded = decodeJson<RuntimeBuildPlanV1>(encoded);
  // A null reads the same as a missing key.
  EXPECT_EQ(decoded.customDocker->runtimePolicy, std::nullopt);
  EXPECT_EQ(decoded.managedJavaScript, std::nullopt);
}

TEST(RuntimeBuildPlanV1, DecodingRefusesUnknownRawValuesAndWrongShapes) {
  // Each case spoils one thing in a valid managed document. Cases that add a custom_docker block
  // still reach its decoder, because both blocks are read whatever the kind. The large Node major
  // is 2^63, one more than a signed 64-bit field can hold.
  const struct {
    const char* why;
    std::function<void(Json&)> change;
  } cases[] = {
      {"lower-case containerfile name",
       [](Json& j) {
         // This is the enumerator's spelling; the raw value is "Dockerfile".
         j["custom_docker"] = {{"containerfile", "dockerfile"}};
       }},
      {"unknown kind", [](Json& j) { j["kind"] = "Managed_JavaScript"; }},
      {"null kind", [](Json& j) { j["kind"] = nullptr; }},
      {"unknown framework", [](Json& j) { j["managed_javascript"]["framework"] = "remix"; }},
      {"framework in another case",
       [](Json& j) { j["managed_javascript"]["framework"] = "SvelteKit"; }},
      {"unknown package manager",
       [](Json& j) { j["managed_javascript"]["package_manager"] = "bun"; }},
      {"unknown policy",
       [](Json& j) {
         // The container file name is valid here, so the policy alone must cause the refusal.
         j["custom_docker"] = {{"containerfile", "Dockerfile"}, {"runtime_policy", "privileged"}};
       }},
      {"unknown managed framework",
       [](Json& j) {
         j["custom_docker"] = {{"containerfile", "Dockerfile"}, {"managed_framework", "go"}};
       }},
      {"node major as text", [](Json& j) { j["managed_javascript"]["node_major"] = "22"; }},
      {"node major beyond 64 bits",
       [](Json& j) { j["managed_javascript"]["node_major"] = 9223372036854775808ULL; }},
      {"negative catalog version",
       [](Json& j) { j["managed_javascript"]["catalog_version"] = -1; }},
      {"fractional catalog version",
       [](Json& j) { j["managed_javascript"]["catalog_version"] = 1.5; }},
      {"base image reference missing",
       [](Json& j) { j["managed_javascript"].erase("base_image_reference"); }},
      {"platform digests missing", [](Json& j) { j.erase("platform_digests"); }},
      {"block not an object", [](Json& j) { j["managed_javascript"] = "nextjs"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Encoded anew for each case, so one change cannot leak into the next.
    Json document = encodeJson(managedBuild());
    c.change(document);
    EXPECT_THROW(decodeJson<RuntimeBuildPlanV1>(document), JsonDecodeError);
  }
}

// Decoding accepts a plan that breaks several rules at once, and validation then names only the
// first of them.
TEST(RuntimeBuildPlanV1, DecodingAcceptsBlocksThatDoNotFitTheKind) {
  Json document = encodeJson(managedBuild());
  document["kind"] = "custom_docker";
  document["custom_docker"] = {{"containerfile", "Containerfile"}};
  document["managed_javascript"]["node_major"] = 18;
  auto decoded = decodeJson<RuntimeBuildPlanV1>(document);
  EXPECT_EQ(decoded.managedJavaScript->nodeMajor, 18);
  // The surplus managed block and the catalog digest both break the kind rule, which is checked
  // before the Node major of 18 would be seen.
  EXPECT_EQ(failingField(decoded), "build.kind");
}

TEST(RuntimeBuildPlanV1, ValidationReportsTheFirstFailingRule) {
  using Policy = RuntimeCustomDockerRuntimePolicyV1;
  // Each row makes its own plan and names the field expected to fail. Rows that break two rules at
  // once fix the order of the checks.
  const struct {
    const char* why;
    std::function<RuntimeBuildPlanV1()> make;
    const char* field;
  } cases[] = {
      {"managed valid", [] { return managedBuild(); }, "valid"},
      {"managed node 18 behind a malformed containerfile digest",
       [] {
         auto b = managedBuild();
         b.managedJavaScript->nodeMajor = 18;
         // The digest is far too short and the Node major is unsupported; the digest is reported
         // because platform digests are validated first.
         b.platformDigests.containerfileSHA256 = "sha256:F";
         return b;
       },
       "build.platform_digests.containerfile_sha256"},
      {"managed without its block",
       [] {
         auto b = managedBuild();
         // With no block there is nothing to validate further, so the kind itself is reported.
         b.managedJavaScript.reset();
         return b;
       },
       "build.kind"},
      {"managed with a custom block too",
       [] {
         auto b = managedBuild();
         // A default custom block is valid on its own, so its mere presence is what fails.
         b.customDocker = RuntimeCustomDockerBuildV1{};
         return b;
       },
       "build.kind"},
      {"version with two parts",
       [] {
         auto b = managedBuild();
         b.managedJavaScript->packageManagerVersion = "9.12";
         return b;
       },
       "build.managed_javascript.package_manager_version"},
      {"version with a leading letter",
       [] {
         auto b = managedBuild();
         b.managedJavaScript->packageManagerVersion = "v9.12.3";
         return b;
       },
       "build.managed_javascript.package_manager_version"},
      {"version with leading zeros",
       [] {
         auto b = managedBuild();
         // Leading zeros pass: the check wants three numbers between dots and is looser here than
         // the semantic versioning standard.
         b.managedJavaScript->packageManagerVersion = "09.012.03";
         return b;
       },
       "valid"},
      {"node major before version",
       [] {
         auto b = managedBuild();
         b.managedJavaScript->nodeMajor = 20;
         // The empty version is wrong too, but the Node major is checked before it.
         b.managedJavaScript->packageManagerVersion = "";
         return b;
       },
       "build.managed_javascript.node_major"},
      {"catalog version 0",
       [] {
         auto b = managedBuild();
         b.managedJavaScript->catalogVersion = 0;
         return b;
       },
       "build.managed_javascript"},
      {"managed without catalog digest",
       [] {
         auto b = managedBuild();
         // Reported under the managed block and not as build.kind, because the kind check for
         // managed builds looks only at which blocks are present.
         b.platformDigests.buildCatalogSHA256.reset();
         return b;
       },
       "build.managed_javascript"},
      {"reference without @sha256:",
       [] {
         auto b = managedBuild();
         // A tag such as ":22" can move to another image, so a reference without a digest pins
         // nothing.
         b.managedJavaScript->baseImageReference = "registry.example.test/node:22";
         return b;
       },
       "build.managed_javascript"},
      {"reference pinning an unlisted digest",
       [] {
         auto b = managedBuild();
         // The digest is well formed, but the platform digests list only kBaseDigest.
         b.managedJavaScript->baseImageReference = "registry.example.test/node@" + kOtherDigest;
         return b;
       },
       "build.managed_javascript"},
      {"listed among several base images",
       [] {
         auto b = managedBuild();
         // One match in the list is enough; further entries do no harm.
         b.platformDigests.baseImageSHA256 = {kBaseDigest, kOtherDigest};
         return b;
       },
       "valid"},
      {"no base images listed",
       [] {
         auto b = managedBuild();
         // The empty list passes the checks on the platform digests themselves and fails only when
         // the pinned digest is looked up in it.
         b.platformDigests.baseImageSHA256.clear();
         return b;
       },
       "build.managed_javascript"},
      {"custom valid", [] { return customBuild(); }, "valid"},
      {"custom image declared",
       [] { return customBuild({.runtimePolicy = Policy::imageDeclared}); }, "valid"},
      {"custom without its block",
       [] {
         auto b = customBuild();
         b.customDocker.reset();
         return b;
       },
       "build.kind"},
      {"custom with a managed block too",
       [] {
         auto b = customBuild();
         // The added block is valid in itself, so the failure comes from having both blocks.
         b.managedJavaScript = managedBlock();
         return b;
       },
       "build.kind"},
      {"custom with a catalog digest",
       [] {
         auto b = customBuild();
         // This digest is well formed, so the kind rule is what refuses it.
         b.platformDigests.buildCatalogSHA256 = kCatalogDigest;
         return b;
       },
       "build.kind"},
      {"custom with a malformed catalog digest",
       [] {
         auto b = customBuild();
         // The same field with a malformed value fails earlier, in the platform digest checks, and
         // so reports another path.
         b.platformDigests.buildCatalogSHA256 = "sha256:";
         return b;
       },
       "build.platform_digests.build_catalog_sha256"},
      {"kind before the managed framework",
       [] {
         // The absent policy breaks the managed framework rule as well, but the catalog digest
         // breaks the kind rule, which comes first.
         auto b = customBuild({.managedFramework = RuntimeManagedContainerFrameworkV1::rust});
         b.platformDigests.buildCatalogSHA256 = kCatalogDigest;
         return b;
       },
       "build.kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(failingField(c.make()), c.field);
  }
}

// Tries all nine pairs of three frameworks and three policies. Five are valid: the three without a
// framework, and the hardened policy with each of the two frameworks.
TEST(RuntimeCustomDockerBuildV1, GeneratedContainerFilesNeedTheHardenedPolicy) {
  using Policy = RuntimeCustomDockerRuntimePolicyV1;
  const std::optional<Policy> policies[] = {std::nullopt, Policy::managedHardened,
                                            Policy::imageDeclared};
  const std::optional<RuntimeManagedContainerFrameworkV1> frameworks[] = {
      std::nullopt, RuntimeManagedContainerFrameworkV1::fastapiPython,
      RuntimeManagedContainerFrameworkV1::rust};
  for (const auto& framework : frameworks) {
    for (const auto& policy : policies) {
      const RuntimeCustomDockerBuildV1 block{.runtimePolicy = policy,
                                             .managedFramework = framework};
      // The block's own JSON names the pair in a failure message.
      SCOPED_TRACE(encodeJson(block).dump());
      // An absent policy does not equal managedHardened, so with a framework set it counts as
      // invalid.
      const bool valid = !framework || policy == Policy::managedHardened;
      // Stays "valid" unless the catch below replaces it with the path from the error.
      std::string field = "valid";
      try {
        block.validate();
      } catch (const RuntimePlanValidationError& error) {
        field = error.field();
      }
      EXPECT_EQ(field, valid ? "valid" : "build.custom_docker.managed_framework");
      // The plan around the block is valid, so validating the whole plan must give the same
      // outcome as validating the block alone.
      EXPECT_EQ(failingField(customBuild(block)), field);
    }
  }
}

TEST(RuntimeBuildPlanV1, NodeMajorIsOneOfTwoValues) {
  // Besides the neighbours of 22 and 24, the list holds -22 and 122, which would pass a check that
  // ignored the sign or compared only the last digits.
  for (std::int64_t major : {-22, 0, 18, 20, 21, 22, 23, 24, 25, 26, 122}) {
    SCOPED_TRACE(major);
    auto build = managedBuild();
    build.managedJavaScript->nodeMajor = major;
    EXPECT_EQ(failingField(build),
              major == 22 || major == 24 ? "valid" : "build.managed_javascript.node_major");
  }
}

TEST(RuntimeBuildPlanV1, FrameworkAndPolicyAsCallersReadThem) {
  using Policy = RuntimeCustomDockerRuntimePolicyV1;
  // Neither this plan nor the next would pass validation; both readers must still give an answer
  // for them.
  auto mismatched = customBuild();
  mismatched.managedJavaScript = managedBlock();  // the framework is reported whatever the kind
  auto managedWithPolicy = managedBuild();
  managedWithPolicy.customDocker =
      RuntimeCustomDockerBuildV1{.runtimePolicy = Policy::imageDeclared};
  // The fastapi row has a framework but no policy, which validate() refuses, yet its framework is
  // reported and its policy does not count as image declared.
  const struct {
    const char* why;
    RuntimeBuildPlanV1 build;
    std::optional<std::string> framework;
    bool imageDeclared;
  } cases[] = {
      {"managed", managedBuild(), "vite_react", false},
      {"custom without policy", customBuild(), std::nullopt, false},
      {"custom hardened", customBuild({.runtimePolicy = Policy::managedHardened}), std::nullopt,
       false},
      {"custom image declared", customBuild({.runtimePolicy = Policy::imageDeclared}), std::nullopt,
       true},
      {"custom rust",
       customBuild({.runtimePolicy = Policy::managedHardened,
                    .managedFramework = RuntimeManagedContainerFrameworkV1::rust}),
       "rust", false},
      {"custom fastapi",
       customBuild({.managedFramework = RuntimeManagedContainerFrameworkV1::fastapiPython}),
       "fastapi_python", false},
      {"custom kind with a managed block", mismatched, "vite_react", false},
      {"managed kind with an image-declared custom block", managedWithPolicy, "vite_react", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.build.frameworkIdentifier(), c.framework);
    EXPECT_EQ(c.build.usesImageDeclaredRuntimePolicy(), c.imageDeclared);
  }
}

// Matching is exact: neither letter case nor surrounding space is forgiven.
TEST(RuntimeBuildEnumerations, RawValuesMatchExactly) {
  EXPECT_EQ(enumFromRaw<RuntimeContainerfileNameV1>("Containerfile"),
            RuntimeContainerfileNameV1::containerfile);
  EXPECT_EQ(enumFromRaw<RuntimeManagedFrameworkV1>("sveltekit"),
            RuntimeManagedFrameworkV1::svelteKit);
  EXPECT_EQ(enumFromRaw<RuntimeContainerfileNameV1>("containerfile"), std::nullopt);
  EXPECT_EQ(enumFromRaw<RuntimeContainerfileNameV1>("Dockerfile "), std::nullopt);
  // An enumerator's own spelling is not accepted where the raw value differs: svelteKit is written
  // "sveltekit" and viteReact is written "vite_react".
  EXPECT_EQ(enumFromRaw<RuntimeManagedFrameworkV1>("svelteKit"), std::nullopt);
  EXPECT_EQ(enumFromRaw<RuntimeManagedFrameworkV1>("viteReact"), std::nullopt);
  EXPECT_EQ(enumFromRaw<RuntimePackageManagerV1>("NPM"), std::nullopt);
  EXPECT_EQ(enumFromRaw<RuntimeCustomDockerRuntimePolicyV1>("managedHardened"), std::nullopt);
  // A prefix of the raw value "fastapi_python" is not enough.
  EXPECT_EQ(enumFromRaw<RuntimeManagedContainerFrameworkV1>("fastapi"), std::nullopt);
}

}  // namespace
}  // namespace corvel
