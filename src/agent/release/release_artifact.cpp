// The artifact of a runtime-plan release: its build from the sealed folder with inputs checked
// against the plan, its proxy images, and the image inspection with its violation codes.
#include "agent/release/release_artifact.h"

#include <algorithm>
#include <charconv>

#include "agent/deploy/managed_build_plan.h"
#include "agent/deploy/managed_project.h"
#include "agent/deploy/runtime_plan_author.h"
#include "agent/docker/docker_inspection_queries.h"
#include "agent/docker/docker_release_support.h"
#include "agent/release/release_internal.h"
#include "shared/foundation/unicode.h"

namespace tavrin {

using namespace release_detail;

namespace {

// The most that is read of a custom container file: 1 MiB.
constexpr std::int64_t kMaximumContainerfileBytes = 1048576;

// The bytes are taken as unsigned, since with a signed char the UTF-8 bytes from 0x80 up would be
// negative and count as below 0x20.
bool holdsControlCharacter(std::string_view text) {
  return std::ranges::any_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Accepts a whole decimal number from 1 to 65535: "1000" passes; "0", "", "10a" and "70000" do
// not.
bool isUserPart(std::string_view part) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  return error == std::errc() && end == part.data() + part.size() && !part.empty() &&
         part.front() != '+' && value >= 1 && value <= 65535;
}

// Every distinct token of the container file that pins an image by digest, ascending.
std::vector<std::string> pinnedReferences(std::string_view text) {
  std::vector<std::string> references;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t start = text.find_first_not_of(" \t\r\n", position);
    if (start == std::string_view::npos) break;
    // The last token may end with the text; npos is then cut down to the text's size.
    const std::size_t end = std::min(text.find_first_of(" \t\r\n", start), text.size());
    const std::string_view token = text.substr(start, end - start);
    // Of "FROM name@sha256:... AS build" only the second token has a digest and is kept.
    if (RuntimePlanAuthor::imageReferenceDigest(token)) references.emplace_back(token);
    position = end;
  }
  std::ranges::sort(references);
  // unique drops only neighbouring duplicates, so it depends on the sort above.
  references.erase(std::unique(references.begin(), references.end()), references.end());
  return references;
}

std::vector<std::string> referenceDigests(const std::vector<std::string>& references) {
  std::vector<std::string> digests;
  for (const auto& reference : references) {
    const auto digest = RuntimePlanAuthor::imageReferenceDigest(reference);
    if (!digest) throw AdapterError(AdapterError::Case::invalidPlanBuild);
    digests.push_back(*digest);
  }
  // Sorted again because the order of names is not the order of digests. Duplicates stay: two
  // names with one digest give two entries.
  std::ranges::sort(digests);
  return digests;
}

// Leaves out secrets of other scopes, so a runtime secret handed to a build makes the comparison
// in buildRuntimePlanArtifact fail.
std::set<std::string> buildSecretNames(const corvel::RuntimePlanV1& plan) {
  std::set<std::string> names;
  for (const auto& secret : plan.secrets) {
    if (secret.scope == corvel::RuntimeSecretScopeV1::build) names.insert(secret.name);
  }
  return names;
}

}  // namespace

std::shared_ptr<const ManagedBuildCatalogProviding> runtimePlanCatalog(
    const DockerRuntimeController& controller) {
  // A catalog set in the hooks wins; otherwise each call makes a new built-in provider.
  if (controller.hooks().managedBuildCatalog) return controller.hooks().managedBuildCatalog;
  return std::make_shared<const BuiltInManagedBuildCatalogProvider>();
}

// Runs every check instead of stopping at the first, so one image can yield several codes. An
// empty result means the image passed.
std::vector<std::string> runtimePlanArtifactViolations(const DockerImageInspection& image,
                                                       const RuntimePlanExecutionContext& context,
                                                       const RuntimePlanBuildArtifact& artifact,
                                                       const DockerImagePlatform& platform) {
  const corvel::RuntimePlanV1& plan = context.plan;
  std::vector<std::string> codes;
  if (!runtimePlanLabelsMatch(image.config.labels, runtimePlanLabels(context))) {
    codes.emplace_back("artifact_ownership_drift");
  }
  // A malformed digest in the artifact counts as drift and is not compared at all.
  if (!normalizedSHA256(artifact.ociDigest) || !imageInspectionMatches(image, artifact.ociDigest)) {
    codes.emplace_back("artifact_digest_drift");
  }
  if (image.operatingSystem != platform.operatingSystem ||
      image.architecture != platform.architecture) {
    codes.emplace_back("image_platform_mismatch");
  }
  const RuntimePlanApplicationImage application = runtimePlanApplicationImage(image, plan);
  const auto& command = application.command;
  // An image needs a command whose first word is not blank, and no word of it may hold a control
  // character.
  if (command.empty() || corvel::trimWhiteSpace(command.front()).empty() ||
      std::ranges::any_of(command, holdsControlCharacter)) {
    codes.emplace_back("image_entrypoint_unsafe");
  }
  // Only numbers prove a user is not root: a name may map to uid 0 in the image.
  const std::string& user = application.user;
  const std::size_t colon = user.find(':');
  // "1000" and "1000:1000" pass; "app", "1000:0", "1000:" and an empty user do not. Without a
  // colon, substr takes the whole text.
  const bool numericUser =
      isUserPart(std::string_view(user).substr(0, colon)) &&
      (colon == std::string::npos || isUserPart(std::string_view(user).substr(colon + 1)));
  if (!numericUser) codes.emplace_back("image_root_user");
  const auto& volumes = image.config.volumes;
  bool unsafeVolumes = volumes && !volumes->empty();
  // Declared volumes are acceptable only if the plan follows the image's own policy and their
  // destinations can be resolved. The call is made just to see whether it throws.
  if (unsafeVolumes && plan.build.usesImageDeclaredRuntimePolicy()) {
    try {
      (void)imageDeclaredVolumeDestinations(image, {});
      unsafeVolumes = false;
    } catch (const DockerRuntimePlanAdapterError&) {
      unsafeVolumes = true;
    }
  }
  if (unsafeVolumes) codes.emplace_back("image_declared_volume");
  // The database names are always refused, even if the plan has no such secret, and the plan's
  // secrets count in both scopes.
  std::set<std::string> secretNames = {"DATABASE_URL", "PGPASSWORD", "PGPASSFILE"};
  for (const auto& secret : plan.secrets) secretNames.insert(secret.name);
  for (const auto& entry : image.config.environment.value_or(std::vector<std::string>{})) {
    // An entry without "=" is compared whole, as find then returns npos.
    if (secretNames.contains(entry.substr(0, entry.find('=')))) {
      codes.emplace_back("image_secret_environment");
      break;
    }
  }
  std::set<std::int64_t> exposed;
  for (const auto& [key, ignored] : image.config.exposedPorts.value_or(
           std::map<std::string, DockerImageInspection::EmptyObject>{})) {
    if (!key.ends_with("/tcp")) continue;
    std::int64_t port = 0;
    // "8080/tcp" has 8 characters; without the 4 of the suffix, "8080" is parsed. A key that is
    // not fully a number is skipped.
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size() - 4, port);
    if (error == std::errc() && end == key.data() + key.size() - 4) exposed.insert(port);
  }
  // An image that exposes no TCP port passes, as EXPOSE is only a declaration. With 3000 exposed
  // and 8080 planned it fails; with both exposed it passes.
  if (!exposed.empty() && !exposed.contains(plan.service.internalPort)) {
    codes.emplace_back("image_port_mismatch");
  }
  std::ranges::sort(codes);
  return codes;
}

// Checks plan, source, secrets, platform and build recipe before Docker builds anything, so a
// mismatch leaves no image behind. The image is then read back to learn its digest.
RuntimePlanBuildArtifact DockerRuntimeController::buildRuntimePlanArtifact(
    const RuntimePlanExecutionContext& context, const SecureBuildContextSnapshot& source,
    const DockerBuildSecrets& buildSecrets) {
  requireSafeRuntimePlanIdentities(context, AdapterError::Case::invalidPlanBuild);
  const corvel::RuntimePlanV1& plan = context.plan;
  std::string planHash;
  try {
    planHash = plan.planHash();
  } catch (const corvel::CorvelError&) {
    throw AdapterError(AdapterError::Case::invalidPlanBuild);
  }
  // The hash is computed afresh, so a plan altered after the context was made is refused.
  if (planHash != context.planHash) throw AdapterError(AdapterError::Case::invalidPlanBuild);
  if (source.report().archiveDigest != plan.sourceSHA256) {
    throw AdapterError(AdapterError::Case::invalidPlanBuild);
  }
  std::set<std::string> givenSecrets;
  for (const auto& [name, value] : buildSecrets) givenSecrets.insert(name);
  // The sets must be equal: a surplus secret is refused just like a missing one.
  if (givenSecrets != buildSecretNames(plan)) {
    throw AdapterError(AdapterError::Case::invalidPlanBuild);
  }

  const DockerImagePlatform platform = engineImagePlatform(docker_);
  const auto& digests = plan.build.platformDigests;
  if (digests.platform.engineName() != platform.text()) {
    throw AdapterError(AdapterError::Case::invalidPlanBuild);
  }
  // The build the agent would make of this folder today must be the plan's build.
  const auto catalog = runtimePlanCatalog(*this);
  const ProductionManagedFrameworkAdapter adapter(catalog, digests.platform);
  const SealedProjectInspector inspector(source);
  ManagedBuildPlan build;
  try {
    build =
        adapter.plan(inspector, std::vector<std::string>(givenSecrets.begin(), givenSecrets.end()),
                     plan.service);
  } catch (const ManagedFrameworkAdapterFailure&) {
    throw AdapterError(AdapterError::Case::invalidPlanBuild);
  }
  const bool custom = build.compatibility.framework == ManagedFramework::customContainerfile;
  std::vector<std::string> baseImages = build.images;
  // For a custom container file the base images come from its own text, so the pins compared below
  // are those the file names.
  if (custom) {
    const auto containerfile =
        inspector.readOptional(build.containerfilePath, kMaximumContainerfileBytes);
    if (!containerfile) throw AdapterError(AdapterError::Case::invalidPlanBuild);
    baseImages = pinnedReferences(std::string_view(
        reinterpret_cast<const char*>(containerfile->data()), containerfile->size()));
  }
  std::ranges::sort(baseImages);
  // The kind is tested first because customDocker is read only for that kind. A custom plan that
  // names a managed framework counts as managed here.
  const bool customPlan = plan.build.kind == corvel::RuntimeBuildKindV1::customDocker &&
                          !plan.build.customDocker->managedFramework;
  // Digest lists are compared element by element, so the plan's must be ascending too. The catalog
  // digest is compared only if the plan records one.
  if (custom != customPlan ||
      build.compatibility.containerfileDigest != digests.containerfileSHA256 ||
      referenceDigests(baseImages) != digests.baseImageSHA256 ||
      (digests.buildCatalogSHA256 &&
       build.compatibility.catalogDigest != digests.buildCatalogSHA256)) {
    throw AdapterError(AdapterError::Case::invalidPlanBuild);
  }

  // Name and labels derive from the context alone, which lets the removal of a prepared image find
  // it again later.
  const RuntimePlanObjectNames names = runtimePlanObjectNames(context);
  const DockerLabels labels = runtimePlanLabels(context);
  const DockerImageBuilder builder(docker_, paths_, platform);
  try {
    (void)builder.buildImage(names.artifactImage,
                             {.workspaceId = plan.workspaceId,
                              .appId = plan.identity.runtimeApplicationId,
                              .versionId = plan.identity.releaseId},
                             source.prepareBuildContext(build.files), build.containerfilePath,
                             baseImages, buildSecrets, labels);
  } catch (const DockerRuntimePlanAdapterError&) {
    throw;
  } catch (const corvel::CorvelError& error) {
    // Keeps the failure reason as the error's detail, or the message when there is no reason.
    throw AdapterError(AdapterError::Case::dockerBuildFailed,
                       error.failureReason().value_or(error.message()));
  }
  DockerImageInspection image;
  try {
    image = inspectImage(docker_, names.artifactImage);
  } catch (const corvel::CorvelError&) {
    throw AdapterError(AdapterError::Case::imageMissing);
  }
  // This id becomes the artifact's digest, which the later inspection compares with the image, so
  // an id that is no SHA-256 cannot be accepted.
  const auto digest = normalizedSHA256(image.id);
  if (!digest) throw AdapterError(AdapterError::Case::imageDrift);
  return {.reference = names.artifactImage,
          .ociDigest = *digest,
          .resources = {{.resourceId = names.artifactImage,
                         .kind = RuntimeOwnedResourceKind::image,
                         .providerId = *digest}}};
}

void DockerRuntimeController::ensureRuntimePlanProxyImage(std::string_view kind,
                                                          const ProxyVirtualFiles& virtualFiles,
                                                          const std::string& imageReference,
                                                          const DockerLabels& labels) {
  // An image already present under this reference with these labels is reused, so repeated calls
  // do not rebuild it.
  if (runtimePlanObjectExists(
          docker_,
          {"image", "inspect", "--format", "{{json .Config.Labels}}", "--", imageReference}, labels,
          DockerMissingMarkers::kImage)) {
    return;
  }
  const auto catalog = runtimePlanCatalog(*this);
  const auto label = [&](std::string_view key) {
    const auto found = labels.find(std::string(key));
    // The build's identifiers are taken from the labels themselves, so the two cannot disagree; a
    // missing label stops the call before the build.
    if (found == labels.end()) throw AdapterError(AdapterError::Case::candidateDrift);
    return found->second;
  };
  // The catalog is loaded inside a callback, so that work waits until the builder asks for the
  // base image.
  const DockerImageBuilder builder(docker_, paths_, engineImagePlatform(docker_));
  (void)builder.buildProxyImage(
      kind, [&] { return catalog->load().image(22).reference; }, virtualFiles, imageReference,
      {.workspaceId = label(DockerOwnershipLabels::kWorkspaceId),
       .appId = label(DockerOwnershipLabels::kAppId),
       .versionId = label(DockerOwnershipLabels::kVersionId)},
      labels);
}

corvel::RuntimeInspectionSummaryV1 DockerRuntimeController::inspectRuntimePlanArtifact(
    const RuntimePlanExecutionContext& context, const RuntimePlanBuildArtifact& artifact) {
  requireSafeRuntimePlanIdentities(context, AdapterError::Case::invalidPlanBuild);
  DockerImageInspection image;
  try {
    image = inspectImage(docker_, artifact.reference);
  } catch (const corvel::CorvelError&) {
    // Any failure to inspect, not just an absent image, is reported as imageMissing.
    throw AdapterError(AdapterError::Case::imageMissing);
  }
  corvel::RuntimeInspectionSummaryV1 summary;
  summary.violationCodes =
      runtimePlanArtifactViolations(image, context, artifact, engineImagePlatform(docker_));
  summary.status = summary.violationCodes.empty() ? corvel::RuntimeInspectionStatusV1::passed
                                                  : corvel::RuntimeInspectionStatusV1::failed;
  // This is the digest the artifact claims, not the one read from the image; if they differ,
  // artifact_digest_drift is among the codes.
  summary.inspectedArtifactDigest = artifact.ociDigest;
  return summary;
}

}  // namespace tavrin
