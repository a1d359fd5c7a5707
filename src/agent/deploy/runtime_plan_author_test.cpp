/*
 * Checks how a project folder plus a draft becomes an immutable build plan with a hash and
 * compatibility codes, and which exact error each refusal gives. Most tests write files into a
 * temporary project, seal it, run the author and compare the whole plan or a flattened error
 * string. The real adapter over a test catalog is the default; a canned adapter supplies plans
 * that the real one would not produce. Since sealing captures the folder's content, files must be
 * written before the call that authors, and the snapshot digest is read after it. The last groups
 * cover the mapping of adapter failures, digest parsing and the entry points that take a folder
 * descriptor.
 */
#include "agent/deploy/runtime_plan_author.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/deploy/deploy_test_support.h"
#include "agent/deploy/managed_containerfile.h"
#include "shared/agent/agent_errors.h"
#include "shared/database/database_test_support.h"
#include "shared/foundation/encoding.h"
#include "shared/plan/plan_test_support.h"
#include "shared/plan/validation.h"

namespace tavrin {
namespace {

using corvel::DomainError;
using corvel::RuntimePlanAuthoringRequestV1;
using corvel::RuntimePlanDraftV1;
using deploy_test::hex64;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;

/// `test::validDraft()` without a datastore, start command or release task: one build secret
/// (NPM_TOKEN) and two runtime secrets.
RuntimePlanDraftV1 draft() {
  RuntimePlanDraftV1 value = corvel::test::validDraft();
  value.data = {};
  value.service.startCommand.reset();
  value.releaseTask.reset();
  return value;
}

std::string digestOf(char digit) { return "sha256:" + hex64(digit); }

/// "<code> <message>" of the agent error `call` throws, with its semantic code and failure
/// reason when it has them; "none" when it throws nothing.
std::string agentErrorOf(const std::function<void()>& call) {
  // Only DomainError is turned into text. Other exceptions pass through, which lets a test wrap
  // this helper in EXPECT_THROW for a different type, as the name-clash check with
  // SecureBuildContextFailure does.
  try {
    call();
  } catch (const DomainError& error) {
    std::string out = std::to_string(error.code()) + " " + error.message();
    // The optional parts come in a set order, semantic code in brackets and then the reason in
    // parentheses, for example "1404 ... [release.command_missing] (seed)". Because tests compare
    // the whole string, an expected value without these parts also asserts that the error carries
    // neither.
    if (auto semantic = error.stringValue(RuntimeAgentErrors::kSemanticErrorCodeKey)) {
      out += " [" + *semantic + "]";
    }
    if (error.failureReason()) out += " (" + *error.failureReason() + ")";
    return out;
  }
  return "none";
}

// Two refusals are told apart throughout: 1801 when no supported plan can be derived, 1404 when a
// plan exists but its image evidence does not add up. Neither text has a bracketed code or a
// reason, so an error that gained one would fail the comparison.
const std::string kIncompatible =
    "1801 Tavrin could not derive a supported immutable build plan for this project.";
const std::string kIncompleteEvidence =
    "1404 Tavrin refused a build plan with incomplete immutable image evidence.";

// Only the reason varies between release refusals. It is either the bare script name, such as
// "seed", or a sentence about the tool that must be a production dependency.
std::string releaseMissing(const std::string& reason) {
  return "1404 The declared release command is not present in the production image inputs. "
         "[release.command_missing] (" +
         reason + ")";
}

// Stands in for the adapter only where the production one cannot misbehave on demand.
class FixedPlanAdapter final : public ManagedFrameworkAdapting {
 public:
  // The plan is held by value and a copy is returned on each call whatever the arguments are. The
  // sealed folder can therefore change while the plan stays the same, which the lock file test
  // relies on.
  explicit FixedPlanAdapter(ManagedBuildPlan plan) : plan_(std::move(plan)) {}
  ManagedBuildPlan plan(const ManagedProjectInspector&, const std::vector<std::string>&,
                        const corvel::RuntimeApplicationServiceV1&) const override {
    return plan_;
  }

 private:
  ManagedBuildPlan plan_;
};

class RuntimePlanAuthorTest : public deploy_test::DeployProjectTest {
 protected:
  // Without an argument the adapter is built over the same catalog_ the author receives. The two
  // have to agree, because an author holding a different catalog refuses the adapter's JavaScript
  // plan.
  RuntimePlanAuthor author(std::shared_ptr<const ManagedFrameworkAdapting> adapter = nullptr) {
    return RuntimePlanAuthor(
        adapter ? adapter : std::make_shared<const ProductionManagedFrameworkAdapter>(catalog_),
        catalog_, snapshotDirectory());
  }
  // The folder is sealed anew on each call, so a test can rewrite files and author again.
  // Exceptions are not caught here, which suits tests that expect a particular type.
  corvel::RuntimePlanAuthoringResultV1 authored(const RuntimePlanDraftV1& value = draft()) {
    return author().author(RuntimePlanAuthoringRequestV1{value}, seal());
  }
  // Sealing happens inside the lambda, so a DomainError raised while sealing is reported as text
  // too. The lambda runs once, which is why moving the adapter out of the captured parameter is
  // fine.
  std::string authoringError(const RuntimePlanDraftV1& value = draft(),
                             std::shared_ptr<const ManagedFrameworkAdapting> adapter = nullptr) {
    return agentErrorOf([&] {
      (void)author(std::move(adapter)).author(RuntimePlanAuthoringRequestV1{value}, seal());
    });
  }

  // Shared by the default adapter, the author and the tests that call an adapter directly.
  // GoogleTest builds a new fixture for each test, so no test sees another's provider.
  std::shared_ptr<const BuiltInManagedBuildCatalogProvider> catalog_ =
      deploy_test::catalogProvider();
};

// A container file supplied by the project makes a customDocker plan with the imageDeclared
// policy, no managed framework and no catalog digest. The same base is used in two stages, yet the
// plan lists its digest once.
TEST_F(RuntimePlanAuthorTest, AuthorsAProjectsOwnDockerfile) {
  const std::string base = "registry.example/base@sha256:" + hex64('a');
  const std::string dockerfile =
      "FROM " + base + " AS build\nFROM " + base + "\nEXPOSE 8080\nCMD [\"/app\"]\n";
  write("Dockerfile", dockerfile);
  // A second container file is present on purpose: the plan must name the Dockerfile, and its
  // digest must be that of the Dockerfile's text, so Dockerfile wins when both exist.
  write("Containerfile", "FROM scratch\n");
  write("app", "binary");
  const auto result = authored();

  RuntimePlanDraftV1 expectedDraft = draft();
  // The draft's own port is replaced by the one in EXPOSE 8080, so the expected service is the
  // draft's service with this single change.
  expectedDraft.service.internalPort = 8080;
  // The expected plan is spelled out field by field and compared as a whole, so a field that the
  // author fills differently, or forgets to copy from the draft, shows up here. sourceSHA256 comes
  // from the snapshot that authored() has just sealed, so this must follow that call.
  const corvel::RuntimePlanV1 expected{
      .schema = "tavrin.runtime-plan.v1",
      .workspaceId = expectedDraft.workspaceId,
      .displayName = expectedDraft.displayName,
      .sourceSHA256 = snapshot_->report().archiveDigest,
      .identity = expectedDraft.identity,
      .build = {.kind = corvel::RuntimeBuildKindV1::customDocker,
                .managedJavaScript = std::nullopt,
                .customDocker =
                    corvel::RuntimeCustomDockerBuildV1{
                        .containerfile = corvel::RuntimeContainerfileNameV1::dockerfile,
                        .runtimePolicy = corvel::RuntimeCustomDockerRuntimePolicyV1::imageDeclared,
                        .managedFramework = std::nullopt},
                .platformDigests = {.platform = managedBuildPlatform(),
                                    .buildCatalogSHA256 = std::nullopt,
                                    .containerfileSHA256 = corvel::sha256Digest(dockerfile),
                                    .baseImageSHA256 = {digestOf('a')}}},
      .service = expectedDraft.service,
      .data = expectedDraft.data,
      .egress = expectedDraft.egress,
      .releaseTask = std::nullopt,
      .secrets = expectedDraft.secrets,
      .policyRevision = expectedDraft.policyRevision,
  };
  EXPECT_EQ(result.plan, expected);
  EXPECT_EQ(result.planHash, expected.planHash());
  EXPECT_EQ(result.compatibilityCodes,
            (std::vector<std::string>{"custom_containerfile", "docker_buildkit",
                                      "runtime_isolation_enforced"}));
  // The canonical archive and the plan's canonical form make the hash a constant of the folder.
  if (managedBuildPlatform().architecture == corvel::RuntimePlatformArchitectureV1::amd64) {
    // The platform is one of the plan's fields and so feeds the hash, which is why the constant is
    // checked on one architecture only. A change to the draft, the three files, the archive format
    // or the canonical form will change it, and plans hashed before would no longer match.
    EXPECT_EQ(result.planHash,
              "sha256:fafe6950e22fe7caa1b7d15005e596bd010e79501614aa1d41cfaac275f8245f");
  }
}

TEST_F(RuntimePlanAuthorTest, OnlyAnImplicitDefaultPortGivesWayToTheExposedOne) {
  write("Containerfile", "FROM scratch\nEXPOSE 9000\n");
  // The exposed port 9000 replaces 3000 when the explicit flag is absent or false. It does not
  // replace 3000 when the user chose it, nor 4000 even with the flag false, since only the default
  // value gives way.
  const struct {
    std::uint16_t port;
    std::optional<bool> explicitPort;
    std::uint16_t expected;
  } cases[] = {
      {3000, std::nullopt, 9000}, {3000, false, 9000}, {3000, true, 3000}, {4000, false, 4000}};
  for (const auto& c : cases) {
    RuntimePlanDraftV1 value = draft();
    value.service.internalPort = c.port;
    value.portIsExplicit = c.explicitPort;
    EXPECT_EQ(authored(value).plan.service.internalPort, c.expected);
  }
  const auto result = authored();
  // With no Dockerfile in the folder, Containerfile is the one picked and recorded.
  EXPECT_EQ(result.plan.build.customDocker->containerfile,
            corvel::RuntimeContainerfileNameV1::containerfile);
  EXPECT_TRUE(result.plan.build.platformDigests.baseImageSHA256.empty()) << "no pin is accepted";
}

// Pins are counted as distinct digests and 16 is the highest accepted count. The loop writes
// sixteen different ones, and the repeated '0' digest and the 65-digit reference must not add a
// seventeenth.
TEST_F(RuntimePlanAuthorTest, CountsTheDistinctPinsOfACustomContainerfile) {
  std::string file;
  for (char digit : std::string("0123456789abcdef")) {
    file += "FROM registry.example/i@sha256:" + hex64(digit) + "\n";
  }
  file += "FROM registry.example/i@sha256:" + hex64('0') + "\n";  // the same pin again
  file += "COPY --from=registry.example/i@sha256:" + hex64('1') + "f /x /x\n";  // 65 digits
  // The last reference has no newline after it, so the scan must also cope with a digest that ends
  // together with the file. Its digest is already among the sixteen.
  write("Dockerfile", file + "FROM registry.example/i@sha256:" + hex64('e'));   // at the very end
  EXPECT_EQ(authored().plan.build.platformDigests.baseImageSHA256.size(), 16u);
  // Sixty-three ones followed by a 2 is a digest not seen before. It brings the total to 17, and
  // the author refuses the plan instead of dropping a pin.
  write("Dockerfile", file + "FROM registry.example/i@sha256:" + std::string(63, '1') + "2\n");
  EXPECT_EQ(authoringError(), kIncompleteEvidence);
}

TEST_F(RuntimePlanAuthorTest, AuthorsManagedRustAndFastAPIPlans) {
  // No container file is written here, so the adapter has to generate one. The lock file may be
  // empty for this purpose, but without it a Rust project is refused with rust_lock_required.
  write("Cargo.toml", "[package]\nname = \"api\"\n");
  write("Cargo.lock", "");
  auto result = authored();
  // This reference stays bound to result, so after result is assigned again below it would show
  // the FastAPI plan. The later checks name result directly for that reason.
  const auto& build = result.plan.build;
  // Managed Rust shares the customDocker kind with a project's own Dockerfile. What tells them
  // apart is the managedHardened policy and the managedFramework field, which is empty for a
  // project's own file.
  EXPECT_EQ(build.kind, corvel::RuntimeBuildKindV1::customDocker);
  EXPECT_EQ(build.customDocker->runtimePolicy,
            corvel::RuntimeCustomDockerRuntimePolicyV1::managedHardened);
  EXPECT_EQ(build.customDocker->managedFramework, corvel::RuntimeManagedContainerFrameworkV1::rust);
  EXPECT_EQ(build.customDocker->containerfile, corvel::RuntimeContainerfileNameV1::containerfile);
  // Comparing vectors checks the order as well as the members, and the order is part of what the
  // plan hash covers. The builder and runtime images contribute one digest each.
  EXPECT_EQ(build.platformDigests.baseImageSHA256,
            (std::vector<std::string>{
                "sha256:7b140f374b289a7c2befc338f42ebe6441b7ea838a042bbd5acbfca6ec875818",
                "sha256:af306cfa71d987911a781c37b59d7d67d934f49684058f96cf72079c3626bfe0"}));
  EXPECT_EQ(result.planHash, result.plan.planHash());
  EXPECT_TRUE(std::is_sorted(result.compatibilityCodes.begin(), result.compatibilityCodes.end()));

  // Removing the manifest is enough to stop the folder counting as a Rust project. Cargo.lock
  // stays behind and does not get in the way of recognising FastAPI.
  std::filesystem::remove(path("Cargo.toml"));
  write("requirements.txt", "fastapi==0.115.0\nuvicorn==0.30.0\n");
  write("main.py", "app = FastAPI()\n");
  result = authored();
  EXPECT_EQ(result.plan.build.customDocker->managedFramework,
            corvel::RuntimeManagedContainerFrameworkV1::fastapiPython);
  // FastAPI yields a single base digest where Rust has two.
  EXPECT_EQ(result.plan.build.platformDigests.baseImageSHA256,
            std::vector<std::string>{
                "sha256:6771159cd4fa5d9bba1258caf0b82e6b73458c694d178ad97c5e925c2d0e1a91"});
  EXPECT_EQ(result.compatibilityCodes.size(), 7u);
}

TEST_F(RuntimePlanAuthorTest, AuthorsAManagedJavaScriptPlan) {
  // The engines range "24.x" selects Node major 24, and package-lock.json selects npm. The exact
  // npm version and the base image are not in the project; they come from the catalog.
  write("package.json", R"({"dependencies":{"next":"15.0.0"},"scripts":{"build":"next build"},
                           "engines":{"node":"24.x"}})");
  write("package-lock.json", "{}");
  const auto result = authored();
  const auto catalog = catalog_->load();
  // The adapter is run directly with the draft's build secret name and service to obtain the
  // container file digest to expect. The plans can only be equal if the author hands the adapter
  // the same inputs.
  const ManagedBuildPlan plan =
      ProductionManagedFrameworkAdapter(catalog_).plan(*inspector_, {"NPM_TOKEN"}, draft().service);
  const corvel::RuntimeBuildPlanV1 expected{
      .kind = corvel::RuntimeBuildKindV1::managedJavaScript,
      .managedJavaScript =
          corvel::RuntimeManagedJavaScriptBuildV1{
              .framework = corvel::RuntimeManagedFrameworkV1::nextjs,
              .nodeMajor = 24,
              .packageManager = corvel::RuntimePackageManagerV1::npm,
              .packageManagerVersion = "11.16.0",
              .catalogVersion = 1,
              .baseImageReference = deploy_test::kNode24Reference},
      .customDocker = std::nullopt,
      .platformDigests = {.platform = managedBuildPlatform(),
                          .buildCatalogSHA256 = catalog.digest(),
                          .containerfileSHA256 = *plan.compatibility.containerfileDigest,
                          .baseImageSHA256 = {digestOf('4')}}};
  EXPECT_EQ(result.plan.build, expected);
  EXPECT_EQ(result.plan.sourceSHA256, snapshot_->report().archiveDigest);
  EXPECT_EQ(result.planHash, result.plan.planHash());
  // The build secret reaches the generated file as a BuildKit secret mount identified by its name.
  EXPECT_NE(deploy_test::text(plan.files[0].data).find("--mount=type=secret,id=NPM_TOKEN"),
            std::string::npos);

  // The author's catalog must be the one the adapter planned with.
  corvel::Json other = deploy_test::catalogJson();
  // Only the version number changes. The adapter still plans with the first catalog while the
  // author holds the second, and that difference alone must cause a refusal.
  other["catalog_version"] = 2;
  const RuntimePlanAuthor mismatched(
      std::make_shared<const ProductionManagedFrameworkAdapter>(catalog_),
      deploy_test::catalogProvider(other), snapshotDirectory());
  EXPECT_EQ(agentErrorOf([&] { (void)mismatched.author({draft()}, seal()); }), kIncompleteEvidence);
}

TEST_F(RuntimePlanAuthorTest, RefusesPlansWithoutEvidence) {
  // The file pins exactly two images, the same two that the plan names below, and its digest is
  // taken over these same bytes. Each case then breaks one of these agreements.
  const std::vector<std::uint8_t> containerfile =
      deploy_test::bytes("FROM " + std::string(kRustBuildImage) + " AS builder\nFROM " +
                         std::string(kRustRuntimeImage) + "\n");
  ManagedBuildPlan rust;
  rust.compatibility.framework = ManagedFramework::rust;
  rust.compatibility.containerfileDigest = corvel::sha256Digest(containerfile);
  rust.compatibility.codes = {"rust"};
  rust.files = {{.path = "Containerfile", .data = containerfile}};
  rust.images = {std::string(kRustBuildImage), std::string(kRustRuntimeImage)};
  rust.containerfilePath = "Containerfile";
  write("Cargo.toml", "");
  // Each case changes a fresh copy of the accepted plan, so changes never add up and a refusal can
  // be put down to that one change.
  const auto refusalOf = [&](const std::function<void(ManagedBuildPlan&)>& change) {
    ManagedBuildPlan plan = rust;
    change(plan);
    return authoringError(draft(), std::make_shared<const FixedPlanAdapter>(plan));
  };
  // This control case shows that the unchanged plan is accepted. Without it, a flaw in the base
  // plan could make the refusals below pass for the wrong reason.
  EXPECT_EQ(refusalOf([](ManagedBuildPlan&) {}), "none");
  // The images the plan names and the digests pinned in the file must match in both directions.
  // This case leaves a pin unnamed, and the next one names an image that is not pinned.
  EXPECT_EQ(refusalOf([](ManagedBuildPlan& p) { p.images.pop_back(); }), kIncompleteEvidence)
      << "a pinned image the plan does not name";
  EXPECT_EQ(refusalOf([](ManagedBuildPlan& p) {
              p.images.push_back("registry.example/x@sha256:" + hex64('9'));
            }),
            kIncompleteEvidence)
      << "a named image the file does not pin";
  // The generated file's path no longer equals containerfilePath, so the plan points to a file it
  // does not carry.
  EXPECT_EQ(refusalOf([](ManagedBuildPlan& p) { p.files[0].path = "Dockerfile"; }),
            kIncompleteEvidence);
  // One generated file is the limit here: a second one is refused even when it is empty.
  EXPECT_EQ(
      refusalOf([](ManagedBuildPlan& p) { p.files.push_back({.path = "extra", .data = {}}); }),
      kIncompleteEvidence);
  // A digest that is present but does not fit the file's bytes gives 1404. When the digest is
  // missing altogether, as in a case below, the answer is 1801.
  EXPECT_EQ(
      refusalOf([](ManagedBuildPlan& p) { p.compatibility.containerfileDigest = digestOf('0'); }),
      kIncompleteEvidence);
  // A missing framework counts as incomplete evidence, not as an incompatible project.
  EXPECT_EQ(refusalOf([](ManagedBuildPlan& p) { p.compatibility.framework.reset(); }),
            kIncompleteEvidence);
  // The adapter's own verdict decides here: the evidence is still complete, but an incompatible
  // status turns the answer into 1801.
  EXPECT_EQ(refusalOf([](ManagedBuildPlan& p) {
              p.compatibility.status = ManagedBuildCompatibilityStatus::incompatible;
            }),
            kIncompatible);
  EXPECT_EQ(refusalOf([](ManagedBuildPlan& p) { p.compatibility.containerfileDigest.reset(); }),
            kIncompatible);
  // The folder holds just Cargo.toml, so there is no project container file that a custom build
  // could use.
  EXPECT_EQ(refusalOf([](ManagedBuildPlan& p) {
              p.compatibility.framework = ManagedFramework::customContainerfile;
            }),
            kIncompatible)
      << "a custom build without a container file";
  // The adapter's result must also carry the fields its framework needs. This plan was filled in
  // for Rust, so a JavaScript framework finds no Node version or package manager in it.
  EXPECT_EQ(
      refusalOf([](ManagedBuildPlan& p) { p.compatibility.framework = ManagedFramework::viteVue; }),
      kIncompleteEvidence)
      << "a JavaScript build without its Node fields";

  // Codes come out once each, ascending.
  ManagedBuildPlan unsorted = rust;
  // Four codes go in with "rust" twice and out of order; three come out as arm64, non_root, rust.
  // A stable order matters to callers that compare results.
  unsorted.compatibility.codes = {"rust", "non_root", "rust", "arm64"};
  const auto result =
      author(std::make_shared<const FixedPlanAdapter>(unsorted)).author({draft()}, seal());
  EXPECT_EQ(result.compatibilityCodes, (std::vector<std::string>{"arm64", "non_root", "rust"}));
  // Generated files must fit beside the folder: a member of the same name is refused.
  write("Containerfile", "FROM scratch\n");
  // The plan itself was accepted earlier in this test, so the new Containerfile in the folder is
  // what causes the failure. The exception is not a DomainError and therefore leaves the helper
  // unchanged.
  EXPECT_THROW((void)refusalOf([](ManagedBuildPlan&) {}), SecureBuildContextFailure);
}

TEST_F(RuntimePlanAuthorTest, TheDeclaredReleaseCommandMustBeInTheImageInputs) {
  // The scripts include migrate but not seed, drizzle-kit is a production dependency, and prisma
  // is a development one. The cases below rest on these three facts.
  write("package.json", R"({"scripts":{"start":"node .","migrate":"node migrate.js"},
                           "dependencies":{"drizzle-kit":"0.30.0"},
                           "devDependencies":{"prisma":"6.0.0"}})");
  // A script runner is recognised by its file name in any letter case, so "/usr/local/bin/PNPM"
  // counts as pnpm and "seed" is reported as missing. Prisma is refused through npx and through
  // node_modules/.bin alike. Incomplete commands ("yarn run", "npx") and commands the check does
  // not cover, such as tsx or a plain node script, are accepted, although none of the script files
  // named here exist in the folder.
  const struct {
    std::vector<std::string> arguments;
    std::string expected;
  } cases[] = {
      {{"npm", "run", "migrate"}, "none"},
      {{"/usr/local/bin/PNPM", "run", "seed"}, releaseMissing("seed")},
      {{"yarn", "run"}, "none"},
      {{"npx", "prisma", "migrate", "deploy"},
       releaseMissing("prisma must be a production dependency")},
      {{"npx", "drizzle-kit", "migrate"}, "none"},
      {{"npx"}, "none"},
      {{"node_modules/.bin/prisma", "migrate"},
       releaseMissing("prisma must be a production dependency")},
      {{"pnpx", "tsx", "scripts/migrate.ts"}, "none"},
      {{"node", "migrate.js"}, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    RuntimePlanDraftV1 value = draft();
    value.releaseTask =
        corvel::RuntimeReleaseTaskV1{.arguments = c.arguments, .timeoutSeconds = 60};
    EXPECT_EQ(authoringError(value), c.expected);
  }
}

TEST_F(RuntimePlanAuthorTest, AlembicMustBeAnExactProductionRequirement) {
  write("main.py", "app = FastAPI()\n");
  // The leading spaces and the capital A are deliberate: the requirement must still be recognised
  // as alembic.
  write("requirements.txt", "fastapi==0.115.0\nuvicorn==0.30.0\n  Alembic==1.14.0\n");
  RuntimePlanDraftV1 value = draft();
  value.releaseTask = corvel::RuntimeReleaseTaskV1{
      .arguments = {"python3", "-m", "alembic", "upgrade", "head"}, .timeoutSeconds = 60};
  EXPECT_EQ(authoringError(value), "none");

  const std::string missing = releaseMissing("Alembic must be an exact production requirement");
  // A package whose name merely begins with alembic does not count, so names have to match in
  // full.
  write("requirements.txt", "fastapi==0.115.0\nuvicorn==0.30.0\nalembic-utils==0.8.0\n");
  EXPECT_EQ(authoringError(value), missing);
  // Calling the tool directly is checked as well as running it through "python3 -m". The directory
  // and the letter case of the command make no difference.
  value.releaseTask->arguments = {"/venv/bin/Alembic", "upgrade", "head"};
  EXPECT_EQ(authoringError(value), missing);
  // Python commands that do not run alembic are left alone, even though the requirement is still
  // missing from the folder.
  value.releaseTask->arguments = {"python", "manage.py", "migrate"};
  EXPECT_EQ(authoringError(value), "none");
  // The module name is enough to trigger the check, with no subcommand after it.
  value.releaseTask->arguments = {"python", "-m", "alembic"};
  EXPECT_EQ(authoringError(value), missing);

  // When a lock file exists only it counts. The production adapter refuses a folder with both
  // files, so the plan comes from the folder without the lock file.
  write("requirements.txt", "fastapi==0.115.0\nuvicorn==0.30.0\nalembic==1.14.0\n");
  const auto plan = std::make_shared<const FixedPlanAdapter>(
      ProductionManagedFrameworkAdapter(catalog_).plan(project(), {"NPM_TOKEN"}, value.service));
  // This shows the canned plan is accepted while requirements.txt is the only list. The next
  // refusal can then only come from the lock file, which leaves alembic out.
  EXPECT_EQ(authoringError(value, plan), "none");
  write("requirements.lock", "fastapi==0.115.0\nuvicorn==0.30.0\n");
  EXPECT_EQ(authoringError(value, plan), missing);
}

TEST(SemanticManagedBuildError, MapsAdapterCodesToAgentErrors) {
  // A failure is built from a code, a detail and an optional action message. The detail must reach
  // the error unchanged as its failure reason, and in every case here the error must be marked as
  // not retryable.
  const auto check = [](const ManagedFrameworkAdapterFailure& failure, const char* code,
                        const char* phase, const char* action,
                        std::optional<std::string> actionMessage) {
    SCOPED_TRACE(failure.code());
    const DomainError error = RuntimePlanAuthor::semanticManagedBuildError(failure);
    EXPECT_EQ(error.code(), 1404);
    EXPECT_EQ(error.stringValue(RuntimeAgentErrors::kSemanticErrorCodeKey), code);
    EXPECT_EQ(error.stringValue(RuntimeAgentErrors::kSemanticPhaseKey), phase);
    EXPECT_EQ(error.stringValue(RuntimeAgentErrors::kSemanticActionKey), action);
    EXPECT_EQ(error.booleanValue(RuntimeAgentErrors::kSemanticRetryableKey), false);
    EXPECT_EQ(error.stringValue(RuntimeAgentErrors::kSemanticActionMessageKey), actionMessage);
    EXPECT_EQ(error.failureReason(), failure.detail());
  };
  // The failure brings its own action message, and that one is used instead of the general advice.
  check({"node_engine_unsupported", "package.json requests Node ^20", "Use Node 22."},
        "app.build.node_runtime_unsupported", "inspect", "edit_project", "Use Node 22.");
  // Five different adapter codes collapse into one semantic code. Editing the project would not
  // help with these, so the action is "none", there is no action message and the phase is build,
  // not inspect.
  for (const char* code :
       {"managed_base_image_missing", "managed_catalog_invalid", "managed_catalog_unavailable",
        "managed_catalog_signature_invalid", "adapter_internal_error"}) {
    check({code, "the catalog is gone"}, "app.build.catalog_unavailable", "build", "none",
          std::nullopt);
  }
  // A code without a mapping of its own is treated as a problem in the project's source. As the
  // failure brings no action message, the general advice fills the gap.
  check({"rust_lock_required", "Rust managed builds require Cargo.lock"}, "app.source.unsupported",
        "inspect", "edit_project",
        "Correct the project configuration described in diagnostics, verify the production "
        "contract, and retry the same deploy.");
  // The main message follows from the code alone; the detail "x" does not appear in it.
  EXPECT_EQ(
      RuntimePlanAuthor::semanticManagedBuildError({"node_engine_unsupported", "x"}).message(),
      "The project requires a Node runtime that is not available in this Tavrin build.");
}

TEST(ImageReferenceDigest, TheLastMarkerDecides) {
  const std::string pinned = "registry.example/i@sha256:" + hex64('a');
  EXPECT_EQ(RuntimePlanAuthor::imageReferenceDigest(pinned), digestOf('a'));
  // With two markers in one reference, the digits after the last one are returned: c, not b.
  EXPECT_EQ(RuntimePlanAuthor::imageReferenceDigest("r.example/i@sha256:" + hex64('b') +
                                                    "@sha256:" + hex64('c')),
            digestOf('c'));
  // Uppercase hex digits are refused, not converted, so one digest has one spelling.
  EXPECT_EQ(RuntimePlanAuthor::imageReferenceDigest("r.example/i@sha256:" + hex64('A')),
            std::nullopt);
  // Sixty-five digits give no result. Cutting them to 64 would yield a digest that the reference
  // never named.
  EXPECT_EQ(RuntimePlanAuthor::imageReferenceDigest("r.example/i@sha256:" + hex64('a') + "0"),
            std::nullopt);
  EXPECT_EQ(RuntimePlanAuthor::imageReferenceDigest("r.example/i:latest"), std::nullopt);
  // The pin has the right length, but the byte 0xff can never occur in UTF-8 text. The result is
  // an empty list, not an exception.
  EXPECT_TRUE(RuntimePlanAuthor::containerfileImageDigests(
                  deploy_test::bytes("FROM x@sha256:" + hex64('a') + "\xff"))
                  .empty());
}

TEST_F(RuntimePlanAuthorTest, DescriptorEntriesSealTheFolderThemselves) {
  write("Dockerfile", "FROM scratch\n");
  // The test keeps ownership of this descriptor and passes it to the author twice, so the author
  // must neither close it nor leave it unusable.
  const corvel::ipc::UniqueFd fd = openProject();
  const RuntimePlanAuthor subject = author();
  const auto v1 = subject.author(RuntimePlanAuthoringRequestV1{draft()}, fd.get());
  EXPECT_EQ(v1.planHash, v1.plan.planHash());
  // The author that takes a descriptor makes its own snapshot, so it also has to remove it before
  // returning.
  EXPECT_TRUE(std::filesystem::is_empty(snapshotDirectory())) << "nothing stays behind";

  // A descriptor that cannot be read ends in the general 1801 error, not in a system error.
  EXPECT_EQ(agentErrorOf([&] { (void)subject.author(RuntimePlanAuthoringRequestV1{draft()}, -1); }),
            kIncompatible);
  // Both arguments are bad here, so the type of the exception reveals which one is looked at
  // first.
  RuntimePlanDraftV1 invalid = draft();
  invalid.schema = "tavrin.runtime-plan-draft.v0";
  EXPECT_THROW((void)subject.author(RuntimePlanAuthoringRequestV1{invalid}, -1),
               corvel::RuntimePlanValidationError)
      << "the draft is checked before the descriptor";

  // The second version wraps the same draft and adds database attachments, so its basePlan can be
  // compared with the first result.
  corvel::RuntimePlanDraftV2 v2draft{
      .schema = std::string(corvel::RuntimePlanDraftV2::schemaIdentifier),
      .baseDraft = draft(),
      .databaseAttachments = {corvel::test::externalPostgresAttachment(
          "db-1", "att-1", corvel::RuntimeDatabaseAccessV2::owner)}};
  const auto v2 = subject.author(corvel::RuntimePlanAuthoringRequestV2{v2draft}, fd.get());
  EXPECT_EQ(v2.plan.schema, "tavrin.runtime-plan.v2");
  // Equality also requires the same source digest from two separate seals of the unchanged folder,
  // so archiving must be repeatable. The outer plan still has its own schema and hash.
  EXPECT_EQ(v2.plan.basePlan, v1.plan);
  EXPECT_EQ(v2.plan.databaseAttachments, v2draft.databaseAttachments);
  EXPECT_EQ(v2.planHash, v2.plan.planHash());
  EXPECT_EQ(v2.compatibilityCodes, v1.compatibilityCodes);
  EXPECT_EQ(agentErrorOf(
                [&] { (void)subject.author(corvel::RuntimePlanAuthoringRequestV2{v2draft}, -1); }),
            kIncompatible);
}

TEST_F(RuntimePlanAuthorTest, AdapterRefusalsBecomeSemanticErrors) {
  // No catalog entry satisfies ">=25". The expected text shows the whole path: the adapter's
  // detail, with the requested range and the available versions, ends up in parentheses behind the
  // semantic code.
  write("package.json", R"({"engines":{"node":">=25"},"scripts":{"start":"node ."}})");
  EXPECT_EQ(authoringError(),
            "1404 The project requires a Node runtime that is not available in this Tavrin build. "
            "[app.build.node_runtime_unsupported] (package.json requests Node >=25, but the signed "
            "managed-build catalog currently provides Node 22 or 24)");
  // Broken JSON is not an adapter refusal, so it is not mapped to a semantic error. The test uses
  // authored() so that the exception arrives as thrown.
  write("package.json", "{");
  EXPECT_THROW((void)authored(), corvel::JsonDecodeError) << "the parser's own error";
}

}  // namespace
}  // namespace tavrin
