/*
 * Decides from a project's package.json and lockfiles how to build it. The manifest is parsed once
 * into plain fields; from these the framework, the package manager and the Node major are chosen
 * independently, and the manager's version comes last, once the base image is known. Each choice
 * follows a fixed order of preference, so equal input gives an equal answer. Input that cannot be
 * served ends in a failure with a code. Engine ranges are compared by major version, with minor
 * parts playing a role for strict bounds alone.
 */
#include "agent/deploy/managed_detection.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "shared/foundation/unicode.h"

namespace tavrin {
namespace {

using corvel::Json;

// Marked as not returning, so functions with a result can end in a call to it.
[[noreturn]] void fail(std::string code, std::string detail,
                       std::optional<std::string> actionMessage = std::nullopt) {
  throw ManagedFrameworkAdapterFailure(std::move(code), std::move(detail),
                                       std::move(actionMessage));
}

// Splits at `separator` at most once, leaving out empty pieces, which count for nothing: the
// declaration "@pnpm@10.0.0" is still a manager and a version.
std::vector<std::string_view> splitOnceOmittingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != separator) continue;
    if (i > start) pieces.push_back(text.substr(start, i - start));
    start = i + 1;
    // Stopping after the first piece leaves later separators inside the second: "a@b@c" gives "a"
    // and "b@c".
    if (pieces.size() == 1) break;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

// A value that is not a string counts as no declaration, whereas a malformed string throws. "npm"
// on its own gives one piece, so `manager` stays empty and the test below ends before reading
// pieces[1].
std::optional<PackageManagerDeclaration> packageManagerDeclaration(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto pieces = splitOnceOmittingEmpty(value.get_ref<const std::string&>(), '@');
  std::optional<ManagedPackageManager> manager;
  if (pieces.size() == 2) manager = corvel::enumFromRaw<ManagedPackageManager>(pieces[0]);
  if (!manager || !isExactVersion(pieces[1])) {
    fail("package_manager_invalid",
         "packageManager must contain an exact npm, pnpm, or Yarn version");
  }
  return PackageManagerDeclaration{*manager, std::string(pieces[1])};
}

bool isEngineCharacter(char c) {
  static constexpr std::string_view kAllowed = "0123456789vVxX*.<>=^~|- ,\t";
  return kAllowed.find(c) != std::string_view::npos;
}

std::vector<std::string_view> splitOnWhiteSpace(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  // The loop runs one step past the end, which acts as a final separator and delivers the last
  // token. Runs of blanks yield no empty tokens.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ' ' && text[i] != '\t') continue;
    if (i > start) tokens.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return tokens;
}

std::string_view trimmedEngine(std::string_view text) {
  // Engine text holds ASCII only by now; white space and line breaks alike go.
  const auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// `lower` must already be in lower case, since only `text` is folded. Comparing sizes first keeps
// std::equal from reading past the end of `lower`.
bool lowerEquals(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
         });
}

}  // namespace

// Depends on the order of the enumerators: Node frameworks stand up to and including genericNode.
// A new one placed after it would be refused by the Node generator.
bool isNodeFramework(ManagedFramework framework) {
  return static_cast<int>(framework) <= static_cast<int>(ManagedFramework::genericNode);
}

Json parseProjectJson(std::span<const std::uint8_t> bytes) {
  struct TooDeep {};
  try {
    // The parser reports depth 0 for the outermost container, so exactly kMaximumProjectJsonDepth
    // levels are accepted and the next one is refused. Throwing from the callback ends parsing at
    // once, before deeper levels are built; returning false would merely discard the value.
    return Json::parse(bytes.begin(), bytes.end(), [](int depth, Json::parse_event_t event, Json&) {
      if ((event == Json::parse_event_t::object_start ||
           event == Json::parse_event_t::array_start) &&
          depth >= static_cast<int>(kMaximumProjectJsonDepth)) {
        throw TooDeep{};
      }
      return true;
    });
  } catch (const Json::parse_error&) {
    throw corvel::JsonDecodeError(std::string(), "the data is not valid JSON");
  } catch (const TooDeep&) {
    throw corvel::JsonDecodeError(
        std::string(),
        "the data nests deeper than " + std::to_string(kMaximumProjectJsonDepth) + " levels");
  }
}

PackageManifest PackageManifest::fromData(std::span<const std::uint8_t> data) {
  const Json document = parseProjectJson(data);
  if (!document.is_object()) fail("package_manifest_invalid", "package.json must be a JSON object");
  PackageManifest manifest;
  // Sections are merged in this order and a later one replaces an earlier entry: a package under
  // dependencies as "18" and peerDependencies as "19" ends up as "19". A section that is missing
  // or not an object is skipped.
  for (const char* section : {"dependencies", "devDependencies", "peerDependencies"}) {
    const auto found = document.find(section);
    if (found == document.end() || !found->is_object()) continue;
    for (const auto& [name, version] : found->items()) {
      if (!version.is_string()) {
        fail("package_manifest_invalid", "dependency versions must be strings");
      }
      manifest.dependencies.insert_or_assign(name, version.get<std::string>());
    }
  }
  if (const auto scripts = document.find("scripts");
      scripts != document.end() && scripts->is_object()) {
    // All or nothing: one script that is not a string leaves the whole map empty, as if no scripts
    // were declared. A project that depends on its start script is then refused by
    // `detectFramework`.
    const bool allStrings = std::all_of(scripts->begin(), scripts->end(),
                                        [](const Json& value) { return value.is_string(); });
    if (allStrings) {
      for (const auto& [name, command] : scripts->items()) {
        manifest.scripts.emplace(name, command.get<std::string>());
      }
    }
  }
  if (const auto engines = document.find("engines");
      engines != document.end() && engines->is_object()) {
    // A node value that is not a string is treated as absent, which later selects the lowest
    // available major.
    if (const auto node = engines->find("node"); node != engines->end() && node->is_string()) {
      manifest.nodeEngine = node->get<std::string>();
    }
  }
  if (const auto declared = document.find("packageManager"); declared != document.end()) {
    manifest.packageManager = packageManagerDeclaration(*declared);
  }
  return manifest;
}

// The order carries meaning, because projects often list several of these packages. More specific
// frameworks come before the plain Vite pairs, as many of them bring Vite along, and a start
// script is the last resort. SvelteKit and Astro without their Node adapter fail right away rather
// than falling through to a weaker match.
ManagedFramework detectFramework(const PackageManifest& manifest) {
  if (manifest.has("vinext")) return ManagedFramework::vinext;
  if (manifest.has("next")) return ManagedFramework::nextjs;
  if (manifest.has("nuxt")) return ManagedFramework::nuxt;
  if (manifest.has("@sveltejs/kit")) {
    if (manifest.has("@sveltejs/adapter-node")) return ManagedFramework::svelteKit;
    fail("sveltekit_adapter_required",
         "SvelteKit requires @sveltejs/adapter-node for a non-root server build");
  }
  if (manifest.has("astro")) {
    if (manifest.has("@astrojs/node")) return ManagedFramework::astro;
    fail("astro_adapter_required", "Astro requires @astrojs/node in standalone mode");
  }
  if (manifest.has("vite") && manifest.has("react")) return ManagedFramework::viteReact;
  if (manifest.has("vite") && manifest.has("vue")) return ManagedFramework::viteVue;
  if (manifest.scripts.contains("start")) return ManagedFramework::genericNode;
  fail("node_start_script_required",
       "generic Node projects require an explicit package.json start script");
}

DetectedPackageManager detectPackageManager(const ManagedProjectInspecting& inspector,
                                            const PackageManifest& manifest) {
  // Two file names stand for npm, and files are counted rather than managers, so package-lock.json
  // next to npm-shrinkwrap.json is already a conflict.
  static constexpr std::pair<std::string_view, ManagedPackageManager> kLockfiles[] = {
      {"package-lock.json", ManagedPackageManager::npm},
      {"npm-shrinkwrap.json", ManagedPackageManager::npm},
      {"pnpm-lock.yaml", ManagedPackageManager::pnpm},
      {"yarn.lock", ManagedPackageManager::yarn},
  };
  std::vector<ManagedPackageManager> present;
  for (const auto& [name, manager] : kLockfiles) {
    if (inspector.existsRegularFile(name)) present.push_back(manager);
  }
  if (present.size() > 1) {
    fail("conflicting_lockfiles", "multiple package-manager lockfiles are present");
  }
  const auto& declared = manifest.packageManager;
  if (present.size() == 1) {
    if (declared && declared->manager != present.front()) {
      fail("package_manager_mismatch", "packageManager does not match the selected lockfile");
    }
    // The second value records whether a lockfile was found. A declaration for another manager has
    // been refused just above.
    return {present.front(), true};
  }
  // Without a lockfile npm is the one manager accepted, whether it was declared or is the
  // fallback.
  if (declared && declared->manager != ManagedPackageManager::npm) {
    fail("lockfile_required", "pnpm and Yarn managed builds require their matching lockfile");
  }
  return {ManagedPackageManager::npm, false};
}

std::int64_t detectNodeMajor(const std::optional<std::string>& nodeEngine,
                             const std::vector<std::int64_t>& supportedMajors) {
  // The set sorts and removes duplicates, so {24, 22, 22} becomes 22, 24 and the search below goes
  // from the lowest major up.
  const std::set<std::int64_t> distinct(supportedMajors.begin(), supportedMajors.end());
  const std::vector<std::int64_t> candidates(distinct.begin(), distinct.end());
  if (candidates.empty()) {
    fail("managed_catalog_invalid", "the signed managed-build catalog contains no Node runtimes");
  }
  // Unicode white space at the ends goes first; what remains must be plain ASCII range text.
  const std::string trimmed = nodeEngine ? corvel::trimWhiteSpace(*nodeEngine) : std::string();
  const std::string_view range = trimmedEngine(trimmed);
  // No range, or one of white space alone, accepts every runtime, and the lowest is taken.
  if (range.empty()) return candidates.front();
  if (range.size() > 128 || !std::all_of(range.begin(), range.end(), isEngineCharacter)) {
    fail("node_engine_invalid", "engines.node must be a bounded semantic-version range");
  }
  // Candidates form the outer loop, so the lowest supported major wins whatever the order of the
  // alternatives: "24 || 22" gives 22 when both are available.
  for (const std::int64_t candidate : candidates) {
    std::string_view rest = range;
    for (;;) {
      const std::size_t bar = rest.find("||");
      if (nodeEngineClause(rest.substr(0, bar), candidate)) return candidate;
      // Must come before the removal below: with no "||" left, `bar` is npos and adding 2 to it
      // would wrap. An empty alternative, as at the end of "20||", matches nothing.
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 2);
    }
  }
  std::string majors;
  for (const std::int64_t candidate : candidates) {
    if (!majors.empty()) majors += " or ";
    majors += std::to_string(candidate);
  }
  fail("node_engine_unsupported",
       "package.json requests Node " + std::string(range) +
           ", but the signed managed-build catalog currently provides Node " + majors,
       "Use an engines.node range compatible with Node " + majors +
           ", or add a standard Dockerfile with the exact Node runtime the project requires, "
           "then retry the same deploy.");
}

bool nodeEngineClause(std::string_view clause, std::int64_t candidate) {
  std::string text(trimmedEngine(clause));
  if (text.empty()) return false;
  // Commas become blanks, so both separate conditions that must hold together: ">=20,<23" accepts
  // 22 because each token does.
  std::replace(text.begin(), text.end(), ',', ' ');
  const auto tokens = splitOnWhiteSpace(text);
  // Bounds count by major and both ends belong to the range, so "20.5 - 22.1" accepts 20, 21 and
  // 22. If a bound has no readable major, control passes to the token check, where the lone "-"
  // has no major either and the clause fails.
  if (tokens.size() == 3 && tokens[1] == "-") {
    const auto lower = nodeMajor(tokens[0]);
    const auto upper = nodeMajor(tokens[2]);
    // A range whose bounds are reversed allows no candidate.
    if (lower && upper) return *lower <= candidate && candidate <= *upper;
  }
  // Needed because std::all_of is true for an empty list: the clause "," turns into a single blank
  // and would otherwise accept every candidate.
  if (tokens.empty()) return false;
  return std::all_of(tokens.begin(), tokens.end(),
                     [&](std::string_view token) { return nodeEngineToken(token, candidate); });
}

bool nodeEngineToken(std::string_view token, std::int64_t candidate) {
  // Two-character operators stand first. Otherwise ">=20" would match ">" and leave "=20", which
  // has no readable major.
  static constexpr std::string_view kOperators[] = {">=", "<=", ">", "<", "^", "~", "="};
  std::string_view op = "=";
  for (const std::string_view candidateOperator : kOperators) {
    if (token.starts_with(candidateOperator)) {
      op = candidateOperator;
      token.remove_prefix(candidateOperator.size());
      break;
    }
  }
  if (!token.empty() && (token.front() == 'v' || token.front() == 'V')) token.remove_prefix(1);
  // A bare wildcard accepts every candidate, also behind an operator. It has to be handled before
  // the major is read, as it contains no number.
  if (token == "*" || token == "x" || token == "X") return true;
  const auto major = nodeMajor(token);
  if (!major) return false;

  // The second non-empty "."-separated piece, when there is one.
  std::string_view minor;
  {
    std::string_view rest = token;
    // `index` counts the non-empty pieces, so "22.5.1" yields "5" and plain "22" leaves `minor`
    // empty.
    int index = 0;
    while (!rest.empty()) {
      const std::size_t dot = rest.find('.');
      const std::string_view piece = rest.substr(0, dot);
      if (!piece.empty() && index++ == 1) {
        minor = piece;
        break;
      }
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  const bool concreteMinor = !minor.empty() && !lowerEquals(minor, "x") && minor != "*";

  const std::int64_t m = *major;
  if (op == ">=") return candidate >= m;
  if (op == "<=") return candidate <= m;
  // A strict bound with a minor part cuts through its own major. ">22.3" accepts 22, since later
  // 22 releases satisfy it, but ">22" starts at 23. In the same way "<22.5" accepts 22 and "<22"
  // does not.
  if (op == ">") return candidate > m || (candidate == m && concreteMinor);
  if (op == "<") return candidate < m || (candidate == m && concreteMinor);
  // For these three the major alone decides, so "^22.3", "~22" and "22.x" each accept 22 and
  // nothing else.
  return candidate == m;  // "^", "~" and "="
}

std::optional<std::int64_t> nodeMajor(std::string_view version) {
  std::string_view piece = version.substr(0, version.find('.'));
  bool negative = false;
  // The sign is taken off by hand because std::from_chars accepts no "+". What remains must be
  // digits throughout, so "22.3" gives 22, while "v22", "x" and ".5" give nothing.
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty() ||
      !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // A number too large for 64 bits is reported as unreadable instead of being clamped. The parsed
  // value is not negative, so negating it below cannot overflow.
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return negative ? -value : value;
}

std::string validatePackageManager(ManagedPackageManager manager, const PackageManifest& manifest,
                                   const ManagedBuildBaseImage& base) {
  // The declared version is returned without comparing its manager with `manager`; that agreement
  // is what `detectPackageManager` establishes, so it belongs before this call.
  if (manifest.packageManager) return manifest.packageManager->version;
  switch (manager) {
    case ManagedPackageManager::npm:
      // Returning the image's own version means that `managerCommands` finds no difference and
      // adds no npm install line.
      return base.npmVersion;
    case ManagedPackageManager::pnpm:
      // The first entry serves as the default, so the list must be checked before front(), which
      // is undefined on an empty vector. Yarn follows the same rule.
      if (base.pnpmVersions.empty()) {
        fail("managed_catalog_invalid",
             "the signed Node image does not declare a default pnpm version");
      }
      return base.pnpmVersions.front();
    case ManagedPackageManager::yarn:
      if (base.yarnVersions.empty()) {
        fail("managed_catalog_invalid",
             "the signed Node image does not declare a default Yarn version");
      }
      return base.yarnVersions.front();
  }
  fail("adapter_internal_error", "an invalid package manager reached version selection");
}

}  // namespace tavrin
