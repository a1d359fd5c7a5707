/*
 * Turns a project folder and its service settings into a build plan: the container file to build,
 * files to add to its context and the base images it names. plan() checks the secret names first,
 * and then the first marker file it finds picks the path. A project's own container file is passed
 * through unchanged, while the Rust, Python and Node paths generate one and fail with a coded
 * error when discovery is not conclusive. The catalog is loaded on the Node path alone. Planning
 * changes no member, so calls do not depend on each other.
 */
#include "agent/deploy/managed_build_plan.h"

#include <algorithm>
#include <charconv>

#include "agent/deploy/bounded_pattern.h"
#include "agent/deploy/managed_containerfile.h"
#include "agent/deploy/managed_support_programs.h"
#include "agent/deploy/project_text.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

constexpr std::string_view kDockerfile = "Dockerfile";
// Serves twice: as a name looked for in the project and as the path of each generated container
// file. The two cannot collide, because a project that has this file never reaches the generators.
constexpr std::string_view kContainerfile = "Containerfile";

[[noreturn]] void fail(std::string code, std::string detail) {
  throw ManagedFrameworkAdapterFailure(std::move(code), std::move(detail));
}

// Matches a whole line in either letter case: "expose 8080/tcp # web" gives 8080. A line with a
// udp port, a variable or several ports does not match. The pattern is compiled once, on first
// use.
const BoundedPattern& exposePattern() {
  static const BoundedPattern pattern(R"((?im)^\s*EXPOSE\s+([0-9]{1,5})(?:/tcp)?\s*(?:#.*)?$)");
  return pattern;
}

// The dot crosses line ends here, so the name may stand several lines below the [[bin]] header,
// for example after a path key. The lazy match stops at the first name it meets.
const BoundedPattern& cargoBinaryPattern() {
  static const BoundedPattern pattern(
      R"re((?ms)\[\[bin\]\].*?^\s*name\s*=\s*"([A-Za-z0-9_-]+)")re");
  return pattern;
}

const BoundedPattern& cargoPackagePattern() {
  static const BoundedPattern pattern(
      R"re((?ms)^\s*\[package\].*?^\s*name\s*=\s*"([A-Za-z0-9_-]+)")re");
  return pattern;
}

// Captures the variable: "app = FastAPI(" gives "app". Leading spaces are allowed, but an
// annotated assignment such as "app: FastAPI = FastAPI(" does not match.
const BoundedPattern& fastapiApplicationPattern() {
  static const BoundedPattern pattern(R"((?m)^\s*([A-Za-z_][A-Za-z0-9_]*)\s*=\s*FastAPI\s*\()");
  return pattern;
}

// The anchors make the whole entry count. "uvicorn[standard]==0.30.1" matches; a ">=" range, an
// environment marker after ";" and an option such as "-r other.txt" do not.
const BoundedPattern& requirementPinPattern() {
  static const BoundedPattern pattern(
      R"(^[A-Za-z0-9_.-]+(?:\[[A-Za-z0-9_,.-]+\])?==[A-Za-z0-9_.+!-]+$)");
  return pattern;
}

// Sorted, distinct, at most eight, and each an environment-variable name: the names are written
// into BuildKit mount options and a shell's export statements.
bool isCanonicalSecretNames(const std::vector<std::string>& names) {
  if (names.size() > ProductionManagedFrameworkAdapter::maximumBuildSecrets) return false;
  if (!std::is_sorted(names.begin(), names.end())) return false;
  // Comparing neighbours finds every duplicate only because the list is known to be sorted by now.
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) return false;
  return std::all_of(names.begin(), names.end(), [](const std::string& name) {
    // The empty check has to come before front() below, which is undefined on an empty string.
    if (name.empty() || name.size() > 128) return false;
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!letter(name.front()) && name.front() != '_') return false;
    return std::all_of(name.begin(), name.end(),
                       [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_'; });
  });
}

std::string architectureCode(const corvel::RuntimePlatformV1& platform) {
  return std::string(corvel::rawValue(platform.architecture));
}

// Looks at the path one component at a time and refuses hidden names and "venv" at any depth, so
// the packages of a virtual environment are not searched. "src/main.py" passes; ".venv/lib/a.py"
// and "tools/venv/a.py" do not.
bool isPythonCandidate(std::string_view path) {
  if (!path.ends_with(".py")) return false;
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    if (component.starts_with('.') || component == "venv") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string asciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return lower;
}

// A view without a copy: the bytes must outlive the text taken from them.
std::string_view textOf(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

ProductionManagedFrameworkAdapter::ProductionManagedFrameworkAdapter(
    std::shared_ptr<const ManagedBuildCatalogProviding> catalogProvider,
    corvel::RuntimePlatformV1 platform)
    : catalogProvider_(std::move(catalogProvider)), platform_(platform) {}

ManagedBuildPlan ProductionManagedFrameworkAdapter::plan(
    const ManagedProjectInspector& project, const std::vector<std::string>& buildSecretNames,
    const corvel::RuntimeApplicationServiceV1& service) const {
  // Checked before the project is read, so the rule holds for a custom container file too,
  // although that path does not use the names.
  if (!isCanonicalSecretNames(buildSecretNames)) {
    fail("build_secret_policy_invalid", "build secret names are not canonical");
  }
  // A present Dockerfile decides, usable or not; so does a Containerfile after it.
  for (const std::string_view name : {kDockerfile, kContainerfile}) {
    // The loop order makes a Dockerfile win over a Containerfile. An invalid Dockerfile throws in
    // the validation below and does not fall through to the next name.
    if (const auto containerfile = project.readOptional(name, maximumProjectFileBytes)) {
      validateCustomContainerfile(*containerfile);
      return customPlan(*containerfile, std::string(name),
                        detectedCustomContainerPort(*containerfile));
    }
  }
  // The order of these checks is the precedence between languages: a folder with both Cargo.toml
  // and package.json is built as Rust.
  if (project.existsRegularFile("Cargo.toml")) return rustPlan(project, service, buildSecretNames);
  // Either file is enough to choose Python. When both exist, pythonPlan refuses the project.
  if (project.existsRegularFile("requirements.txt") ||
      project.existsRegularFile("requirements.lock")) {
    return pythonPlan(project, service, buildSecretNames);
  }
  const auto packageJson = project.readOptional("package.json", maximumProjectFileBytes);
  if (!packageJson)
    fail("unsupported_project", "no custom Containerfile or package.json was found");
  return nodePlan(project, *packageJson, service, buildSecretNames);
}

void ProductionManagedFrameworkAdapter::validateCustomContainerfile(
    std::span<const std::uint8_t> containerfile) {
  // Only the size is checked; the instructions are left to the build. The message spells the limit
  // out, so it has to follow the constant.
  if (containerfile.empty() ||
      containerfile.size() > static_cast<std::size_t>(maximumProjectFileBytes)) {
    fail("custom_containerfile_invalid",
         "Dockerfile or Containerfile must contain 1 to 1048576 bytes");
  }
}

// Returns a port only when the matching EXPOSE lines agree. 8080 written twice gives 8080; 8080
// and 9090 give nothing, as does a file without a match.
std::optional<std::uint16_t> ProductionManagedFrameworkAdapter::detectedCustomContainerPort(
    std::span<const std::uint8_t> containerfile) {
  const std::string_view text = textOf(containerfile);
  // Text that is not UTF-8 means an unknown port here, not a failure of the plan.
  if (!corvel::isValidUtf8(text)) return std::nullopt;
  std::optional<std::uint16_t> port;
  for (const auto& captures : exposePattern().allMatches(text, "the container file")) {
    const std::string& digits = captures.at(0).value();
    unsigned value = 0;
    // The pattern allows one to five digits, so the value is at most 99999 and the conversion
    // cannot fail or overflow.
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number beyond the port range is skipped and does not count as a conflict: 70000 next to
    // 8080 still gives 8080.
    if (value > 65535) continue;
    const auto exposed = static_cast<std::uint16_t>(value);
    if (port && *port != exposed) return std::nullopt;
    port = exposed;
  }
  return port;
}

std::string ProductionManagedFrameworkAdapter::digest(std::span<const std::uint8_t> bytes) {
  return corvel::sha256Digest(bytes);
}

// The image list stays empty because the bases are named inside the project's own file. A caller
// that needs them has to find them there.
ManagedBuildPlan ProductionManagedFrameworkAdapter::customPlan(
    std::span<const std::uint8_t> containerfile, std::string containerfilePath,
    std::optional<std::uint16_t> detectedPort) const {
  ManagedBuildCompatibilityReport report;
  report.framework = ManagedFramework::customContainerfile;
  report.containerfileDigest = digest(containerfile);
  report.detectedPort = detectedPort;
  report.codes = {"custom_containerfile", "docker_buildkit", "runtime_isolation_enforced"};
  return {.compatibility = std::move(report),
          .files = {},
          .images = {},
          .containerfilePath = std::move(containerfilePath)};
}

ManagedBuildPlan ProductionManagedFrameworkAdapter::rustPlan(
    const ManagedProjectInspector& project, const corvel::RuntimeApplicationServiceV1& service,
    const std::vector<std::string>& buildSecretNames) const {
  const auto lockRequired = [] {
    fail("rust_lock_required", "Rust managed builds require Cargo.lock");
  };
  // Only the presence of the lock file is checked here; its content is not read.
  if (!project.existsRegularFile("Cargo.lock")) lockRequired();
  const auto manifest = project.readOptional("Cargo.toml", maximumProjectFileBytes);
  // A manifest that cannot be used as text is reported with the same code. The call throws, so the
  // dereference on the next line is reached only with a value.
  if (!manifest || !corvel::isValidUtf8(textOf(*manifest))) lockRequired();
  const std::string_view text = textOf(*manifest);

  std::vector<std::string> binaries;
  for (const auto& captures : cargoBinaryPattern().allMatches(text, "Cargo.toml")) {
    binaries.push_back(captures.at(0).value());
  }
  // Stays empty when no single binary stands out. One [[bin]] table names it; two or more leave
  // the choice to the project.
  std::optional<std::string> binary;
  if (binaries.size() == 1) {
    binary = binaries.front();
  } else if (binaries.empty() && text.find("[workspace]") == std::string_view::npos) {
    // Without a [[bin]] table Cargo names the default binary after the package, so the package
    // name stands in. A workspace is excluded, since its root does not say which member to run.
    const auto package = cargoPackagePattern().allMatches(text, "Cargo.toml");
    if (!package.empty()) binary = package.front().at(0);
  }
  // A declared start command makes an unknown binary acceptable, so the failure needs both to be
  // absent.
  if (!service.startCommand && !binary) {
    fail("rust_binary_ambiguous",
         "Rust discovery did not find one unique binary target; declare app.start.command");
  }
  auto containerfile = rustContainerfile({.declaredStartCommand = service.startCommand,
                                          .binary = binary,
                                          .internalPort = service.internalPort,
                                          .buildSecretNames = buildSecretNames});
  // The Rust bases are constants of this program and not catalog entries, so no catalog digest
  // enters the report.
  return generatedManagedPlan(
      ManagedFramework::rust, std::move(containerfile),
      {std::string(kRustBuildImage), std::string(kRustRuntimeImage)},
      {architectureCode(platform_), "cargo_locked", "docker_desktop_vm_container",
       "managed_adapter", "non_root", "rust"});
}

ManagedBuildPlan ProductionManagedFrameworkAdapter::pythonPlan(
    const ManagedProjectInspector& project, const corvel::RuntimeApplicationServiceV1& service,
    const std::vector<std::string>& buildSecretNames) const {
  const auto lockRequired = [] {
    fail("python_lock_required",
         "FastAPI managed builds require exactly one bounded requirements.lock or "
         "requirements.txt");
  };
  const auto exists = [&](std::string_view name) {
    try {
      return project.existsRegularFile(name);
    } catch (const corvel::CorvelError&) {
      return false;  // a member of another kind counts as no requirements file
    }
  };
  const bool lock = exists("requirements.lock");
  const bool text = exists("requirements.txt");
  // Equal means both or neither. Two requirements files are refused because nothing says which one
  // is the lock.
  if (lock == text) lockRequired();
  const std::string requirementsFile = lock ? "requirements.lock" : "requirements.txt";
  const auto requirements = project.readOptional(requirementsFile, maximumProjectFileBytes);
  if (!requirements || !corvel::isValidUtf8(textOf(*requirements))) lockRequired();

  // The entries are views into the bytes of the requirements file, which stay alive until the
  // function returns.
  std::vector<std::string_view> pins;
  for (const std::string_view line : splitLines(textOf(*requirements))) {
    const std::string_view trimmed = trimSpacesAndTabs(line);
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    pins.push_back(trimmed);
  }
  const auto unpinned = [] {
    fail("python_dependencies_unpinned",
         "FastAPI managed builds require exact package==version entries including FastAPI and "
         "Uvicorn");
  };
  bool fastapi = false;
  bool uvicorn = false;
  for (const std::string_view pin : pins) {
    // One loose entry is enough to refuse the file. "fastapi>=0.110" fails here even when all the
    // others are exact.
    if (!requirementPinPattern().matches(pin, requirementsFile)) unpinned();
    const std::string lower = asciiLower(pin);
    // The comparison ignores case, so "FastAPI==0.110.0" counts. The "==" belongs to the prefix,
    // which keeps "fastapi-utils==0.2.1" from passing for FastAPI itself.
    fastapi = fastapi || lower.starts_with("fastapi==");
    uvicorn = uvicorn || lower.starts_with("uvicorn==");
  }
  if (pins.empty() || !fastapi || !uvicorn) unpinned();

  std::vector<std::string> startCommand;
  // A declared command is taken as it is, and no module is read.
  if (service.startCommand) {
    startCommand = *service.startCommand;
  } else {
    std::vector<std::string> candidates;
    for (const std::string& path : project.regularFilePaths()) {
      if (isPythonCandidate(path)) candidates.push_back(path);
    }
    // Sorting makes the reading order independent of the order in which the project lists its
    // files.
    std::sort(candidates.begin(), candidates.end());
    // The number of modules is limited before any is read, which bounds the work on a large
    // project.
    if (candidates.size() > maximumPythonModules) {
      fail("python_entrypoint_ambiguous",
           "too many Python modules were found; declare app.start.command");
    }
    // The results line up with the candidates by index, and an entry may hold no content.
    const auto modules = project.readRegularFiles(candidates, maximumPythonModuleBytes);
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (!modules[i] || !corvel::isValidUtf8(textOf(*modules[i]))) continue;
      // Turns a path into an import name: "src/api/main.py" loses its three-character suffix and
      // becomes "src.api.main".
      std::string module = candidates[i].substr(0, candidates[i].size() - 3);
      std::replace(module.begin(), module.end(), '/', '.');
      // A package is imported by its folder's name. "api/__init__.py" has become "api.__init__",
      // and dropping the last nine characters leaves "api".
      if (module.ends_with(".__init__")) module.resize(module.size() - 9);
      for (const auto& captures :
           fastapiApplicationPattern().allMatches(textOf(*modules[i]), candidates[i])) {
        // The form uvicorn expects, for example "src.api.main:app".
        entries.push_back(module + ":" + captures.at(0).value());
      }
    }
    // Counts applications and not modules, so two FastAPI objects in one file are as ambiguous as
    // two files.
    if (entries.size() != 1) {
      fail("python_entrypoint_ambiguous",
           "FastAPI discovery did not find one unique ASGI application; declare "
           "app.start.command");
    }
    // By default uvicorn listens on loopback only, which a published container port cannot reach,
    // so it is told to bind to all interfaces.
    startCommand = {"python",         "-m",      "uvicorn", entries.front(),
                    "--host",         "0.0.0.0", "--port",  std::to_string(service.internalPort),
                    "--no-access-log"};
  }
  auto containerfile = fastapiContainerfile({.startCommand = std::move(startCommand),
                                             .requirementsFile = requirementsFile,
                                             .internalPort = service.internalPort,
                                             .buildSecretNames = buildSecretNames});
  return generatedManagedPlan(
      ManagedFramework::fastapiPython, std::move(containerfile), {std::string(kPythonImage)},
      {architectureCode(platform_), "docker_desktop_vm_container", "fastapi", "locked_dependencies",
       "managed_adapter", "non_root", "python"});
}

ManagedBuildPlan ProductionManagedFrameworkAdapter::nodePlan(
    const ManagedProjectInspector& project, std::span<const std::uint8_t> packageJson,
    const corvel::RuntimeApplicationServiceV1& service,
    const std::vector<std::string>& buildSecretNames) const {
  const PackageManifest manifest = PackageManifest::fromData(packageJson);
  const ManagedFramework framework = detectFramework(manifest);
  // The framework and the package manager are settled before the catalog is loaded, so a project
  // they refuse fails with its own error even when the catalog is unavailable.
  const DetectedPackageManager manager = detectPackageManager(project, manifest);

  // Loaded once and kept for the whole function: the choice of Node, the base image and the digest
  // all come from the same document, even if the file changes meanwhile.
  const ManagedBuildBaseImageCatalog catalog = catalogProvider_->load();
  std::vector<std::int64_t> majors;
  for (const auto& image : catalog.images()) majors.push_back(image.nodeMajor);
  // The choice is made from the majors the catalog has, together with the engine range of
  // package.json.
  const std::int64_t nodeMajor = detectNodeMajor(manifest.nodeEngine, majors);
  // A reference into the local catalog, valid only as long as that object lives.
  const ManagedBuildBaseImage& base = catalog.image(nodeMajor);
  // Checks the project's package manager against the versions listed for this base and returns the
  // one to use.
  const std::string version = validatePackageManager(manager.manager, manifest, base);

  std::vector<std::uint8_t> containerfile =
      generateContainerfile({.framework = framework,
                             .packageManager = manager.manager,
                             .packageManagerVersion = version,
                             .usesFrozenLockfile = manager.usesFrozenLockfile,
                             .base = base,
                             .catalogDigest = catalog.digest(),
                             .scripts = manifest.scripts,
                             .buildSecretNames = buildSecretNames,
                             .internalPort = service.internalPort,
                             .platform = platform_});

  ManagedBuildCompatibilityReport report;
  report.framework = framework;
  report.nodeMajor = nodeMajor;
  report.packageManager = manager.manager;
  report.packageManagerVersion = version;
  report.catalogDigest = catalog.digest();
  report.baseImageReference = base.reference;
  // Taken before the bytes are moved into the file list below; afterwards the vector no longer
  // holds them.
  report.containerfileDigest = digest(containerfile);
  report.codes = {"managed_adapter", architectureCode(platform_), "non_root",
                  "docker_desktop_vm_container"};

  std::vector<SecureBuildContextVirtualFile> files;
  files.push_back({.path = std::string(kContainerfile), .data = std::move(containerfile)});
  // Added only for npm with a frozen lock file; the other package managers and an unlocked npm
  // install go without it.
  if (manager.manager == ManagedPackageManager::npm && manager.usesFrozenLockfile) {
    files.push_back(ManagedNPMPlatformDependencies::file());
  }
  if (framework == ManagedFramework::vinext) {
    const auto& vinext = ManagedVinextAdapter::files();
    files.insert(files.end(), vinext.begin(), vinext.end());
  }
  // For these two the adapter adds its own server program to the context, as the result of a Vite
  // build is static files.
  if (framework == ManagedFramework::viteReact || framework == ManagedFramework::viteVue) {
    files.push_back(ManagedStaticServer::file());
  }
  // The image list holds exactly the base that was chosen, and the path matches the name of the
  // generated file above.
  return {.compatibility = std::move(report),
          .files = std::move(files),
          .images = {base.reference},
          .containerfilePath = std::string(kContainerfile)};
}

ManagedBuildPlan ProductionManagedFrameworkAdapter::generatedManagedPlan(
    ManagedFramework framework, std::vector<std::uint8_t> containerfile,
    std::vector<std::string> images, std::vector<std::string> codes) const {
  // Sorted so that the plan does not depend on the order in which a caller lists its codes and
  // images.
  std::sort(codes.begin(), codes.end());
  std::sort(images.begin(), images.end());
  ManagedBuildCompatibilityReport report;
  report.framework = framework;
  // The digest has to be computed before the move two statements below empties the vector.
  report.containerfileDigest = digest(containerfile);
  report.codes = std::move(codes);
  std::vector<SecureBuildContextVirtualFile> files;
  files.push_back({.path = std::string(kContainerfile), .data = std::move(containerfile)});
  return {.compatibility = std::move(report),
          .files = std::move(files),
          .images = std::move(images),
          .containerfilePath = std::string(kContainerfile)};
}

}  // namespace tavrin
