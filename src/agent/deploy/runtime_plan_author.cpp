/*
 * Authors a runtime plan from a draft and a project folder. The descriptor overloads check the
 * draft, seal the folder and hand the snapshot to the snapshot overload, where the framework
 * adapter proposes a build. That proposal must pass the release command check and the context
 * limits before its evidence is turned into the plan's build section. The version-2 path wraps the
 * base plan with its database attachments and hashes the whole. Failures leave by exception, and
 * much of the code relies on that: an optional is dereferenced right after a refusal that does not
 * return.
 */
#include "agent/deploy/runtime_plan_author.h"

#include <algorithm>

#include "agent/deploy/bounded_pattern.h"
#include "agent/deploy/managed_project.h"
#include "agent/deploy/project_text.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/unicode.h"

namespace tavrin {
namespace {

using corvel::RuntimeAgentErrorCode;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;

// 1 MiB (1024 * 1024), the bound for each single project file read here.
constexpr std::int64_t kMaximumProjectFileBytes = 1048576;
// Taken from the plan's own digest record, so the author refuses a longer list before it builds
// that record.
constexpr std::size_t kMaximumPinnedDigests =
    corvel::RuntimePlatformDigestsV1::maximumBaseImageDigests;

corvel::DomainError authoringError(RuntimePlanAuthoringError::Case errorCase) {
  switch (errorCase) {
    case RuntimePlanAuthoringError::Case::incompatibleProject:
      return RuntimeAgentErrors::nsError(
          RuntimeAgentErrorCode::buildContextRejected,
          "Tavrin could not derive a supported immutable build plan for this project.");
    case RuntimePlanAuthoringError::Case::incompleteBuildEvidence:
      return RuntimeAgentErrors::nsError(
          RuntimeAgentErrorCode::policyViolation,
          "Tavrin refused a build plan with incomplete immutable image evidence.");
  }
  // Reached only for a value outside the enumeration, since both cases return above.
  return RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::internalFailure,
                                     "Tavrin could not author the runtime plan.");
}

// The attribute matters: callers dereference optionals directly after a failed check has called
// this.
[[noreturn]] void refuse(RuntimePlanAuthoringError::Case errorCase) {
  throw RuntimePlanAuthoringError(errorCase);
}

[[noreturn]] void releaseCommandMissing(std::string reason) {
  throw RuntimeAgentErrors::semanticError(
      "release.command_missing", "release",
      "The declared release command is not present in the production image inputs.",
      std::move(reason), "edit_project", /*retryable=*/false, std::nullopt);
}

// Built on first use and then shared. The lookahead keeps a longer run of hex digits from matching
// by its first 64: 65 lower-case digits after the marker give no match.
const BoundedPattern& pinnedDigestPattern() {
  static const BoundedPattern pattern("@sha256:([0-9a-f]{64})(?=[^0-9a-f]|$)");
  return pattern;
}

// A view, not a copy: the bytes must outlive every use of the result.
std::string_view textOf(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The last component of a path as a file name is read: trailing slashes do not count.
std::string_view lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above keeps a lone slash, which would otherwise give an empty name here.
  // "/usr/bin/npm/" gives "npm", and a name without a slash is returned whole.
  if (path == "/") return path;
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A missing key and a value of another kind both become an empty object, so callers can ask for a
// member without checking first and simply find none.
corvel::Json objectUnder(const corvel::Json& document, const char* key) {
  const auto found = document.find(key);
  return found != document.end() && found->is_object() ? *found : corvel::Json::object();
}

// These frameworks are built from a generated container file, so buildPlan proves them by that
// file's digests instead of by the build catalog.
bool isManagedContainerFramework(ManagedFramework framework) {
  return framework == ManagedFramework::fastapiPython || framework == ManagedFramework::rust;
}

}  // namespace

// The case is kept beside the agent error so that callers can tell the refusals apart without
// reading the message.
RuntimePlanAuthoringError::RuntimePlanAuthoringError(Case errorCase)
    : DomainError(authoringError(errorCase)), case_(errorCase) {}

RuntimePlanAuthor::RuntimePlanAuthor(
    std::shared_ptr<const ManagedFrameworkAdapting> frameworkAdapter,
    std::shared_ptr<const ManagedBuildCatalogProviding> catalogProvider,
    std::filesystem::path snapshotDirectory)
    : frameworkAdapter_(std::move(frameworkAdapter)),
      catalogProvider_(std::move(catalogProvider)),
      snapshotDirectory_(std::move(snapshotDirectory)) {}

// The adapter and the author share one provider, because buildPlan loads the catalog again and
// compares it with the one the adapter reported. The pointer is copied into the adapter before it
// is moved into the author.
RuntimePlanAuthor RuntimePlanAuthor::production() {
  auto catalog = std::make_shared<const BuiltInManagedBuildCatalogProvider>();
  auto adapter = std::make_shared<const ProductionManagedFrameworkAdapter>(catalog);
  return RuntimePlanAuthor(std::move(adapter), std::move(catalog));
}

corvel::RuntimePlanAuthoringResultV1 RuntimePlanAuthor::author(
    const corvel::RuntimePlanAuthoringRequestV1& request,
    const SecureBuildContextSnapshot& source) const {
  const corvel::RuntimePlanDraftV1& draft = request.draft;
  draft.validate();
  const std::vector<std::string> buildSecretNames = draft.buildSecretNames();

  // Borrows the snapshot for this call only; nothing that leaves the function refers to it.
  const SealedProjectInspector project(source);
  ManagedBuildPlan plan;
  try {
    plan = frameworkAdapter_->plan(project, buildSecretNames, draft.service);
  } catch (const ManagedFrameworkAdapterFailure& failure) {
    // Only the adapter's own refusal is translated. Any other exception from planning passes
    // through as it is.
    throw semanticManagedBuildError(failure);
  }
  // A reference into the plan, which is read again for the result's codes at the end, so the plan
  // must stay alive and must not be moved from.
  const ManagedBuildCompatibilityReport& report = plan.compatibility;
  // A compatible report without a container file digest is refused too, since the digest is
  // dereferenced below.
  if (report.status == ManagedBuildCompatibilityStatus::incompatible ||
      !report.containerfileDigest) {
    refuse(RuntimePlanAuthoringError::Case::incompatibleProject);
  }
  validateReleaseEvidence(draft.releaseTask, report, project);
  // Proves that the folder and the generated files fit the limits; the context is not kept.
  (void)source.prepareBuildContext(plan.files);
  corvel::RuntimeBuildPlanV1 build = buildPlan(plan, *report.containerfileDigest, project);

  // Only a custom container file passes on a detected port; for the other frameworks planFromDraft
  // receives none.
  const bool customContainerfile = report.framework == ManagedFramework::customContainerfile;
  // The archive digest binds the plan to the exact sealed content that was inspected, not to the
  // folder as it may be later.
  corvel::RuntimePlanV1 authored =
      corvel::planFromDraft(draft, source.report().archiveDigest, std::move(build),
                            customContainerfile ? report.detectedPort : std::nullopt);
  return corvel::RuntimePlanAuthoringResultV1::authored(std::move(authored), report.codes);
}

corvel::RuntimePlanAuthoringResultV1 RuntimePlanAuthor::author(
    const corvel::RuntimePlanAuthoringRequestV1& request, int directoryFileDescriptor) const {
  // The snapshot overload validates again, but checking here makes an invalid draft fail before
  // the whole folder is archived.
  request.draft.validate();
  const auto snapshot = seal(directoryFileDescriptor);
  return author(request, *snapshot);
}

corvel::RuntimePlanAuthoringResultV2 RuntimePlanAuthor::author(
    const corvel::RuntimePlanAuthoringRequestV2& request, int directoryFileDescriptor) const {
  const corvel::RuntimePlanDraftV2& draft = request.draft;
  draft.validate();
  // The base draft is checked before sealing for the same reason as in the version-1 overload.
  draft.baseDraft.validate();
  const auto snapshot = seal(directoryFileDescriptor);
  corvel::RuntimePlanAuthoringResultV1 base = author({.draft = draft.baseDraft}, *snapshot);

  corvel::RuntimePlanAuthoringResultV2 result;
  result.plan = {.schema = std::string(corvel::RuntimePlanV2::schemaIdentifier),
                 .basePlan = std::move(base.plan),
                 .databaseAttachments = draft.databaseAttachments};
  // The hash is taken once the plan is complete, with its schema, base plan and attachments. A
  // later change to any of them would leave the hash stale.
  result.planHash = result.plan.planHash();
  result.compatibilityCodes = std::move(base.compatibilityCodes);
  result.validate();
  return result;
}

std::shared_ptr<const SecureBuildContextSnapshot> RuntimePlanAuthor::seal(
    int directoryFileDescriptor) const {
  if (directoryFileDescriptor < 0) refuse(RuntimePlanAuthoringError::Case::incompatibleProject);
  return SecureBuildContextSnapshot::seal(directoryFileDescriptor, kSecureBuildContextLimits,
                                          snapshotDirectory_);
}

// Builds one of three shapes: a custom container file, a generated container file, or a managed
// JavaScript build checked against the catalog. The first two share the customDocker kind and
// differ in runtime policy: imageDeclared for the project's own file, managedHardened for a
// generated one.
corvel::RuntimeBuildPlanV1 RuntimePlanAuthor::buildPlan(
    const ManagedBuildPlan& plan, const std::string& containerfileDigest,
    const ManagedProjectInspecting& project) const {
  using corvel::RuntimeBuildKindV1;
  const ManagedBuildCompatibilityReport& report = plan.compatibility;
  if (!report.framework) refuse(RuntimePlanAuthoringError::Case::incompleteBuildEvidence);
  const ManagedFramework framework = *report.framework;
  const corvel::RuntimePlatformV1 platform = managedBuildPlatform();

  if (framework == ManagedFramework::customContainerfile) {
    const auto containerfile = project.readOptional("Containerfile", kMaximumProjectFileBytes);
    const auto dockerfile = project.readOptional("Dockerfile", kMaximumProjectFileBytes);
    if (!dockerfile && !containerfile) refuse(RuntimePlanAuthoringError::Case::incompatibleProject);
    // With both files present, Dockerfile wins, and the name recorded below follows the same
    // choice. The reference points into one of the two locals, so neither may be moved from while
    // it is in use.
    const auto& text = dockerfile ? *dockerfile : *containerfile;
    std::vector<std::string> digests = containerfileImageDigests(text);
    // Only the upper bound is checked for a project's own file, while a generated file must also
    // pin at least one image.
    if (digests.size() > kMaximumPinnedDigests) {
      refuse(RuntimePlanAuthoringError::Case::incompleteBuildEvidence);
    }
    return {.kind = RuntimeBuildKindV1::customDocker,
            .managedJavaScript = std::nullopt,
            .customDocker =
                corvel::RuntimeCustomDockerBuildV1{
                    .containerfile = dockerfile ? corvel::RuntimeContainerfileNameV1::dockerfile
                                                : corvel::RuntimeContainerfileNameV1::containerfile,
                    .runtimePolicy = corvel::RuntimeCustomDockerRuntimePolicyV1::imageDeclared,
                    .managedFramework = std::nullopt},
            .platformDigests = {.platform = platform,
                                .buildCatalogSHA256 = std::nullopt,
                                .containerfileSHA256 = containerfileDigest,
                                .baseImageSHA256 = std::move(digests)}};
  }

  if (isManagedContainerFramework(framework)) {
    const auto evidenceMissing = [] {
      refuse(RuntimePlanAuthoringError::Case::incompleteBuildEvidence);
    };
    // The adapter must have produced exactly one file under this name. The size test comes first
    // because front() on an empty list is undefined.
    if (plan.files.size() != 1 || plan.files.front().path != "Containerfile") evidenceMissing();
    const auto& containerfile = plan.files.front().data;
    // The reported digest is what the plan records, so it must be that of the bytes actually
    // generated.
    if (corvel::sha256Digest(containerfile) != containerfileDigest) evidenceMissing();
    std::vector<std::string> digests = containerfileImageDigests(containerfile);
    if (digests.empty() || digests.size() > kMaximumPinnedDigests) evidenceMissing();
    std::vector<std::string> named;
    for (const auto& reference : plan.images) {
      if (auto digest = imageReferenceDigest(reference)) named.push_back(std::move(*digest));
    }
    // The digests found in the file are already ascending, so sorting these makes the comparison
    // independent of the order in which the adapter listed its images. The file must pin exactly
    // what the adapter says it uses, nothing more or less.
    std::sort(named.begin(), named.end());
    if (named != digests) evidenceMissing();
    return {.kind = RuntimeBuildKindV1::customDocker,
            .managedJavaScript = std::nullopt,
            .customDocker =
                corvel::RuntimeCustomDockerBuildV1{
                    .containerfile = corvel::RuntimeContainerfileNameV1::containerfile,
                    .runtimePolicy = corvel::RuntimeCustomDockerRuntimePolicyV1::managedHardened,
                    .managedFramework =
                        framework == ManagedFramework::rust
                            ? corvel::RuntimeManagedContainerFrameworkV1::rust
                            : corvel::RuntimeManagedContainerFrameworkV1::fastapiPython},
            .platformDigests = {.platform = platform,
                                .buildCatalogSHA256 = std::nullopt,
                                .containerfileSHA256 = containerfileDigest,
                                .baseImageSHA256 = std::move(digests)}};
  }

  // The JavaScript frameworks.
  const auto evidenceMissing = [] {
    refuse(RuntimePlanAuthoringError::Case::incompleteBuildEvidence);
  };
  // Converts between two enumerations by their raw values. A framework without a counterpart in
  // the plan's enumeration gives nothing and is refused.
  const auto managedFramework =
      corvel::enumFromRaw<corvel::RuntimeManagedFrameworkV1>(corvel::rawValue(framework));
  // The package manager must be tested here, before the next statement dereferences it.
  if (!managedFramework || !report.nodeMajor || !report.packageManager) evidenceMissing();
  const auto packageManager = corvel::enumFromRaw<corvel::RuntimePackageManagerV1>(
      corvel::rawValue(*report.packageManager));
  if (!packageManager || !report.packageManagerVersion || !report.catalogDigest ||
      !report.baseImageReference) {
    evidenceMissing();
  }
  const auto baseDigest = imageReferenceDigest(*report.baseImageReference);
  if (!baseDigest) evidenceMissing();
  const ManagedBuildBaseImageCatalog catalog = catalogProvider_->load();
  const ManagedBuildBaseImage& image = catalog.image(*report.nodeMajor);
  // The catalog is loaded afresh, so this catches one that differs from what the adapter used.
  // Both the catalog digest and the image reference for this Node major must agree before the
  // catalog version is written into the plan.
  if (catalog.digest() != *report.catalogDigest || image.reference != *report.baseImageReference) {
    evidenceMissing();
  }
  return {.kind = RuntimeBuildKindV1::managedJavaScript,
          .managedJavaScript =
              corvel::RuntimeManagedJavaScriptBuildV1{
                  .framework = *managedFramework,
                  .nodeMajor = *report.nodeMajor,
                  .packageManager = *packageManager,
                  .packageManagerVersion = *report.packageManagerVersion,
                  .catalogVersion = catalog.catalogVersion(),
                  .baseImageReference = *report.baseImageReference},
          .customDocker = std::nullopt,
          .platformDigests = {.platform = platform,
                              .buildCatalogSHA256 = *report.catalogDigest,
                              .containerfileSHA256 = containerfileDigest,
                              .baseImageSHA256 = {*baseDigest}}};
}

// Checks that a declared release command can be found in what the project ships, as far as the
// files show it. Node projects are checked by script name and migration package, FastAPI projects
// by their Alembic requirement. Other frameworks and unrecognised commands pass unchecked.
void RuntimePlanAuthor::validateReleaseEvidence(
    const std::optional<corvel::RuntimeReleaseTaskV1>& releaseTask,
    const ManagedBuildCompatibilityReport& compatibility,
    const ManagedProjectInspecting& project) const {
  // A missing framework passes here but not the whole call, because buildPlan refuses it
  // afterwards.
  if (!releaseTask || releaseTask->arguments.empty() || !compatibility.framework) return;
  const ManagedFramework framework = *compatibility.framework;
  const std::vector<std::string>& arguments = releaseTask->arguments;

  if (isNodeFramework(framework)) {
    const auto bytes = project.readOptional("package.json", kMaximumProjectFileBytes);
    if (!bytes) releaseCommandMissing(arguments.front());
    const corvel::Json document = parseProjectJson(*bytes);
    if (!document.is_object()) releaseCommandMissing(arguments.front());
    const corvel::Json scripts = objectUnder(document, "scripts");
    const corvel::Json dependencies = objectUnder(document, "dependencies");

    // Path and case are ignored, so "/usr/local/bin/npm" is treated as "npm".
    const std::string executable = corvel::lowercased(lastPathComponent(arguments.front()));
    if (executable == "npm" || executable == "pnpm" || executable == "yarn") {
      const auto run = std::find(arguments.begin(), arguments.end(), "run");
      // For "npm run migrate" the word after the first "run" must be a key of scripts. A command
      // without "run", or with nothing after it, passes this test.
      if (run != arguments.end() && run + 1 != arguments.end() && !scripts.contains(*(run + 1))) {
        releaseCommandMissing(*(run + 1));
      }
    }
    std::string tool;
    if (executable == "npx" || executable == "pnpx") {
      // A bare npx names no tool, and reading the second argument would go past the end.
      if (arguments.size() == 1) return;
      tool = arguments[1];
    } else {
      tool = executable;
    }
    // Only the migration tools are known to need their package in the image; any other tool,
    // through npx or not, is not checked.
    if (tool != "prisma" && tool != "drizzle-kit") return;
    // Only "dependencies" is consulted, so a tool listed solely under devDependencies is refused.
    // For "npx prisma migrate deploy" the key looked up is "prisma".
    if (!dependencies.contains(tool))
      releaseCommandMissing(tool + " must be a production dependency");
    return;
  }

  if (framework != ManagedFramework::fastapiPython) return;
  const std::string first = corvel::lowercased(arguments.front());
  const std::string program = corvel::lowercased(lastPathComponent(arguments.front()));
  // Accepts a direct call such as "/venv/bin/alembic upgrade head" and the module form "python -m
  // alembic". The length test must precede the indexed reads.
  const bool runsAlembic =
      first.ends_with("alembic") ||
      (arguments.size() >= 3 && (program == "python" || program == "python3") &&
       arguments[1] == "-m" && arguments[2] == "alembic");
  if (!runsAlembic) return;
  // The lock file decides alone when it exists; requirements.txt is read only in its absence.
  auto requirements = project.readOptional("requirements.lock", kMaximumProjectFileBytes);
  if (!requirements)
    requirements = project.readOptional("requirements.txt", kMaximumProjectFileBytes);
  // With neither file the text is empty, the loop finds no line and the command is refused. The
  // string needs a name because the lines are views into it.
  const std::string text = requirements ? repairedUtf8(textOf(*requirements)) : std::string();
  for (const std::string_view line : splitLines(text)) {
    // ASCII lower case suffices: no other letter lower-cases into "alembic==".
    std::string trimmed(trimSpacesAndTabs(line));
    // Bytes of multi-byte characters lie outside A to Z and stay unchanged.
    for (char& c : trimmed) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    // The prefix demands an exact pin: "Alembic==" followed by a version passes, while "alembic>="
    // or a bare "alembic" does not.
    if (trimmed.starts_with("alembic==")) return;
  }
  releaseCommandMissing("Alembic must be an exact production requirement");
}

std::vector<std::string> RuntimePlanAuthor::containerfileImageDigests(
    std::span<const std::uint8_t> bytes) {
  const std::string_view text = textOf(bytes);
  // For a generated container file the empty result leads to a refusal in buildPlan.
  if (!corvel::isValidUtf8(text)) return {};
  std::vector<std::string> digests;
  for (const auto& captures : pinnedDigestPattern().allMatches(text, "the container file")) {
    // The match's "@" is left out, giving the same form as imageReferenceDigest, so buildPlan can
    // compare the two lists as strings.
    digests.push_back("sha256:" + captures.at(0).value());
  }
  std::sort(digests.begin(), digests.end());
  // unique removes only adjacent repeats, so it needs the sort before it. Two stages on the same
  // pinned image yield one digest.
  digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
  return digests;
}

std::optional<std::string> RuntimePlanAuthor::imageReferenceDigest(std::string_view reference) {
  static constexpr std::string_view kMarker = "@sha256:";
  const std::size_t marker = reference.rfind(kMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const std::string_view hex = reference.substr(marker + kMarker.size());
  const bool lowerHex = std::all_of(hex.begin(), hex.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  // Everything after the marker must be the digest, so 64 digits followed by any suffix give none.
  // The length test also rejects an empty remainder, for which all_of is true.
  if (hex.size() != 64 || !lowerHex) return std::nullopt;
  return "sha256:" + std::string(hex);
}

// Sorts adapter codes into three agent errors, each marked as not retryable and carrying the
// adapter's detail. Codes not named here fall through to the general source error, so a new
// adapter code is reported as a project problem unless it is added above.
corvel::DomainError RuntimePlanAuthor::semanticManagedBuildError(
    const ManagedFrameworkAdapterFailure& failure) {
  const std::string& code = failure.code();
  if (code == "node_engine_unsupported") {
    return RuntimeAgentErrors::semanticError(
        "app.build.node_runtime_unsupported", "inspect",
        "The project requires a Node runtime that is not available in this Tavrin build.",
        failure.detail(), "edit_project", /*retryable=*/false, failure.actionMessage());
  }
  // These failures concern the catalog or the adapter, not the project, so the suggested action is
  // "none" instead of "edit_project".
  if (code == "managed_base_image_missing" || code == "managed_catalog_invalid" ||
      code == "managed_catalog_unavailable" || code == "managed_catalog_signature_invalid" ||
      code == "adapter_internal_error") {
    return RuntimeAgentErrors::semanticError(
        "app.build.catalog_unavailable", "build",
        "Tavrin's signed managed-build catalog cannot satisfy this build.", failure.detail(),
        "none", /*retryable=*/false, std::nullopt);
  }
  return RuntimeAgentErrors::semanticError(
      "app.source.unsupported", "inspect",
      "Tavrin found a project configuration that must be corrected before building.",
      failure.detail(), "edit_project", /*retryable=*/false,
      "Correct the project configuration described in diagnostics, verify the production "
      "contract, and retry the same deploy.");
}

}  // namespace tavrin
