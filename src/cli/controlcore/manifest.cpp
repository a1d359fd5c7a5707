/*
 * Turns the text of tavrin.yaml into a validated record, or throws on the first rule it breaks.
 * loadIfPresent finds and checks the file through descriptors, reads it within a size bound and
 * hands the text to decode. That parses the YAML into a tree and walks it section by section: the
 * helpers check the kind of a node, the decode functions check one section each, and the
 * manifest_text functions parse single values. Rules that span sections come last, when both sides
 * are known. The order of the checks decides which message a file with several mistakes gets.
 */
#include "cli/controlcore/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <set>

#include "cli/controlcore/folder_files.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/system_error.h"
#include "shared/foundation/unicode.h"

namespace tavrin {
namespace {

using Node = StrictYAMLNode;
using Kind = StrictYAMLNode::Kind;

// Used for broken rules, which carry no line number. A node of the wrong kind goes through
// typeError instead, and that error does name a line.
[[noreturn]] void fail(std::string message) {
  throw TavrinManifestError(std::nullopt, std::move(message));
}

constexpr std::string_view kFileMessage =
    "tavrin.yaml must be a regular file smaller than 256 KiB.";

// Returns the node it was given, so a caller can check the kind and go on with the same node in
// one expression. `path` only serves the message.
const Node& mappingAt(const Node& node, std::string_view path) {
  if (node.kind() != Kind::mapping) throw node.typeError(path, "a mapping");
  return node;
}

const std::string& valueAt(const Node& node, std::string_view path) {
  if (node.kind() != Kind::scalar) throw node.typeError(path, "a value");
  return node.text();
}

const Node& listAt(const Node& node, std::string_view path) {
  if (node.kind() != Kind::sequence) throw node.typeError(path, "a list");
  return node;
}

std::string join(std::string_view a, std::string_view b) {
  return std::string(a) + "." + std::string(b);
}

// Multiplies a parsed count by its unit, refusing what leaves 64 bits.
std::optional<std::int64_t> scaled(std::string_view digits, std::int64_t unit) {
  // Expects digits only and a unit of at least 1; the callers check both before they call.
  std::int64_t value = 0;
  for (char c : digits) {
    const int digit = c - '0';
    // Tests before multiplying, because signed overflow is undefined. The largest value is
    // 9223372036854775807: after 922337203685477580 a final 7 still fits, and a final 8 is
    // refused.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // The same precaution for the unit: dividing the maximum tells whether the product fits without
  // computing it.
  if (value > std::numeric_limits<std::int64_t>::max() / unit) return std::nullopt;
  return value * unit;
}

// An absent node gives no command, which differs from an empty list: `command: []` is refused.
// `field` is the full dotted path, since app.start and release share this function.
std::optional<std::vector<std::string>> decodeCommand(const Node* node, const std::string& field) {
  if (node == nullptr) return std::nullopt;
  const Node& list = listAt(*node, field);
  std::vector<std::string> arguments;
  // The kinds of all the items are checked before any bound, so a nested list or mapping is
  // reported with its line rather than as a bad argument.
  for (const Node& item : list.items()) arguments.push_back(valueAt(item, field + "[]"));
  std::size_t total = 0;
  // The limits are 64 arguments, none of them empty, and 32768 bytes in total. Sizes count UTF-8
  // bytes, not characters, and no room is added for separators.
  bool bounded = !arguments.empty() && arguments.size() <= 64;
  for (const std::string& argument : arguments) {
    total += argument.size();
    if (argument.empty() || corvel::holdsControlOrFormat(argument)) bounded = false;
  }
  if (!bounded || total > 32768) {
    fail(field + " must contain 1 to 64 bounded exact arguments without control characters.");
  }
  return arguments;
}

// Without a health section there is no health check at all; the defaults below apply only once the
// section exists, and then `path` is required.
std::optional<TavrinManifest::App::Health> decodeHealth(const Node* node) {
  if (node == nullptr) return std::nullopt;
  const Node& health = mappingAt(*node, "app.health");
  health.requireOnly(
      {"path", "initial_delay", "interval", "timeout", "failure_threshold", "success_status"});
  TavrinManifest::App::Health out;
  out.path = valueAt(health.required("path"), "app.health.path");
  // The emptiness test must come before front(), which is undefined on an empty string. The length
  // limit of 256 is in bytes.
  const bool pathOk = !out.path.empty() && out.path.size() <= 256 && out.path.front() == '/' &&
                      out.path.find_first_of("?#") == std::string::npos &&
                      !corvel::holdsControlOrFormat(out.path);
  if (!pathOk) fail("app.health.path must be an absolute HTTP path without a query or fragment.");
  // Gives the fallback only when the key is absent. A key that is present must parse, so an empty
  // duration is an error and not a default.
  const auto duration = [&](std::string_view key, std::int64_t fallback) {
    const Node* value = health.find(key);
    if (value == nullptr) return fallback;
    return manifest_text::parseDuration(valueAt(*value, join("app.health", key)));
  };
  out.initialDelaySeconds = duration("initial_delay", 5);
  out.intervalSeconds = duration("interval", 2);
  out.timeoutSeconds = duration("timeout", 2);
  if (const Node* threshold = health.find("failure_threshold")) {
    out.failureThreshold = threshold->integer("app.health.failure_threshold");
  }
  // The initial delay has no lower test because parseDuration gives at least 1. The timeout may
  // not be longer than the interval, and this also holds for defaults: `interval: 1s` alone is
  // refused, as the default timeout of 2 exceeds it, and needs `timeout: 1s` beside it.
  const bool inBounds = out.initialDelaySeconds <= 300 && out.intervalSeconds >= 1 &&
                        out.intervalSeconds <= 300 && out.timeoutSeconds >= 1 &&
                        out.timeoutSeconds <= out.intervalSeconds && out.failureThreshold >= 1 &&
                        out.failureThreshold <= 100;
  if (!inBounds) fail("app.health timing or failure_threshold is outside the supported bounds.");
  // Without this key the record keeps its own range, 200 to 399.
  if (const Node* status = health.find("success_status")) {
    auto [lower, upper] =
        manifest_text::parseStatusRange(valueAt(*status, "app.health.success_status"));
    out.successStatusLowerBound = lower;
    out.successStatusUpperBound = upper;
  }
  return out;
}

std::optional<TavrinManifest::Database> decodeDatabase(const Node* node) {
  if (node == nullptr) return std::nullopt;
  const Node& database = mappingAt(*node, "database");
  database.requireOnly({"name", "engine", "version", "variable", "access"});
  TavrinManifest::Database out;
  // Read first, because the rules for the version and the default variable name depend on the
  // engine.
  out.engine = valueAt(database.required("engine"), "database.engine");
  if (out.engine != "postgres" && out.engine != "sqlite") {
    fail("database.engine must be postgres or sqlite.");
  }
  if (const Node* version = database.find("version")) {
    const std::string& text = valueAt(*version, "database.version");
    // Any version is refused for SQLite, whatever its text, so this test has to precede the one
    // for 17.
    if (out.engine == "sqlite") fail("Managed SQLite does not accept a version.");
    // Compared as text, so `17` and `"17"` both pass while `17.0` does not. When the key is absent
    // the record keeps no version; 17 is not filled in.
    if (text != "17") fail("Managed PostgreSQL currently supports version 17.");
    out.version = text;
  }
  if (const Node* access = database.find("access")) {
    out.access = valueAt(*access, "database.access");
    if (out.access != "owner") fail("Managed databases currently support owner access.");
  }
  out.name = valueAt(database.required("name"), "database.name");
  if (const Node* variable = database.find("variable")) {
    out.variable = valueAt(*variable, "database.variable");
  } else {
    // The default name follows the engine: SQLite gets a path variable, PostgreSQL a URL variable.
    out.variable = out.engine == "sqlite" ? "DATABASE_PATH" : "DATABASE_URL";
  }
  return out;
}

// An absent scope means runtime. Variables and secrets share this function, so `path` is what
// makes the message point at the right entry.
TavrinManifest::ValueScope scope(const Node* node, const std::string& path) {
  if (node == nullptr) return TavrinManifest::ValueScope::runtime;
  auto scope = corvel::enumFromRaw<TavrinManifest::ValueScope>(valueAt(*node, path));
  if (!scope) fail(path + " must be build, runtime, or both.");
  return *scope;
}

// Shared by variables and secrets: it checks the name of each entry and leaves the body to
// `transform`, which also gets the dotted path of the entry, such as variables.FOO. An absent
// section gives an empty map.
template <class Record, class Transform>
std::map<std::string, Record> decodeNamedValues(const Node* node, const std::string& field,
                                                Transform transform) {
  std::map<std::string, Record> out;
  if (node == nullptr) return out;
  // Entries are kept in ascending byte order, which for UTF-8 is the order of scalar values.
  for (const StrictYAMLEntry& entry : mappingAt(*node, field).entries()) {
    // The name is checked before the body of the same entry, but an earlier entry is decoded
    // completely before a later name is looked at.
    if (!manifest_text::isEnvironmentName(entry.key)) {
      fail(field + " contains an invalid environment name.");
    }
    out.emplace(entry.key, transform(entry.node, join(field, entry.key)));
  }
  return out;
}

TavrinManifest::Variable decodeVariable(const Node& node, const std::string& path) {
  const Node& variable = mappingAt(node, path);
  variable.requireOnly({"value", "scope"});
  TavrinManifest::Variable out;
  // Must be present but may be empty: `value: ''` sets a variable to the empty string.
  out.value = valueAt(variable.required("value"), join(path, "value"));
  out.scope = scope(variable.find("scope"), join(path, "scope"));
  return out;
}

TavrinManifest::Secret decodeSecret(const Node& node, const std::string& path) {
  const Node& secret = mappingAt(node, path);
  secret.requireOnly({"from", "scope"});
  TavrinManifest::Secret out;
  const std::string fromPath = join(path, "from");
  // This holds where the secret is to come from, not the secret itself, so only the two source
  // words are accepted.
  out.source = valueAt(secret.required("from"), fromPath);
  if (out.source != "env" && out.source != "stdin") fail(fromPath + " must be env or stdin.");
  out.scope = scope(secret.find("scope"), join(path, "scope"));
  return out;
}

std::optional<TavrinManifest::Release> decodeRelease(const Node* node) {
  if (node == nullptr) return std::nullopt;
  const Node& release = mappingAt(*node, "release");
  release.requireOnly({"strategy", "command", "timeout"});
  TavrinManifest::Release out;
  auto strategy = corvel::enumFromRaw<TavrinManifest::Release::Strategy>(
      valueAt(release.required("strategy"), "release.strategy"));
  if (!strategy) fail("release.strategy must be none or command.");
  out.strategy = *strategy;
  // Decoded before the strategy is compared with it, so a malformed command is reported as such
  // even under strategy none.
  out.command = decodeCommand(release.find("command"), "release.command");
  if (const Node* timeout = release.find("timeout")) {
    out.timeoutSeconds = manifest_text::parseDuration(valueAt(*timeout, "release.timeout"));
  }
  // The two tests keep strategy and fields consistent: `command` comes with a command, and `none`
  // with neither command nor timeout. A timeout stays optional under `command` and is then left
  // absent.
  if (out.strategy == TavrinManifest::Release::Strategy::command && !out.command) {
    fail("release.strategy command requires release.command.");
  }
  if (out.strategy == TavrinManifest::Release::Strategy::none &&
      (out.command || out.timeoutSeconds)) {
    fail("release.strategy none does not accept command or timeout.");
  }
  return out;
}

bool hasDuplicates(const std::vector<std::string>& values) {
  std::set<std::string> seen;
  for (const auto& value : values) {
    // insert reports false in `second` when the value was there already. Values are compared byte
    // for byte, so `A` and `a` count as different.
    if (!seen.insert(value).second) return true;
  }
  return false;
}

}  // namespace

namespace manifest_text {

std::int64_t parseDuration(std::string_view text) {
  constexpr std::string_view message = "Duration must use s, m, or h, for example 10m.";
  // Ensures at least one character before the unit, so that digits.front() below is defined.
  if (text.size() < 2) fail(std::string(message));
  const char unit = text.back();
  const std::string_view digits = text.substr(0, text.size() - 1);
  // The first digit must be 1 to 9, which refuses zero (`0s`) as well as leading zeros (`05s`).
  // Every result is therefore at least 1.
  const bool shaped =
      (unit == 's' || unit == 'm' || unit == 'h') && digits.front() >= '1' &&
      digits.front() <= '9' &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!shaped) fail(std::string(message));
  // `10m` gives 10 * 60 = 600 and `2h` gives 2 * 3600 = 7200. A number too large for 64 bits gets
  // the same message as a malformed one.
  auto seconds = scaled(digits, unit == 's' ? 1 : unit == 'm' ? 60 : 3600);
  if (!seconds) fail(std::string(message));
  return *seconds;
}

std::int64_t parseMemory(std::string_view text) {
  constexpr std::string_view message = "Memory must use MiB or GiB, for example 512MiB.";
  // Zero stands for an unknown suffix. It leads to empty digits and so to the failure below, which
  // keeps a zero unit away from the division in scaled.
  std::int64_t unit = 0;
  if (text.ends_with("MiB")) unit = 1;
  if (text.ends_with("GiB")) unit = 1024;
  const std::string_view digits = unit == 0 ? std::string_view() : text.substr(0, text.size() - 3);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    fail(std::string(message));
  }
  // The result is in MiB, so `2GiB` gives 2 * 1024 = 2048. Unlike a duration, zero and leading
  // zeros are accepted: `0MiB` gives 0.
  auto mebibytes = scaled(digits, unit);
  if (!mebibytes) fail(std::string(message));
  return *mebibytes;
}

std::pair<std::int64_t, std::int64_t> parseStatusRange(std::string_view text) {
  constexpr std::string_view message =
      "app.health.success_status must be an HTTP range such as 200-399.";
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Splits at every hyphen rather than only the first, so that `200-300-400` gives three parts and
  // fails the count below. `200` gives one part and fails too, and `-200` fails for its empty
  // first part.
  for (std::size_t at = text.find('-'); at != std::string_view::npos; at = text.find('-', start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) fail(std::string(message));
  auto lower = parseDecimalInteger(parts[0]);
  auto upper = parseDecimalInteger(parts[1]);
  // The upper bound needs no test against 100, because it may not lie below the lower one. Both
  // ends are inclusive and may be equal, as in `200-200`.
  if (!lower || !upper || *lower < 100 || *lower > 599 || *upper < *lower || *upper > 599) {
    fail(std::string(message));
  }
  return {*lower, *upper};
}

bool isEnvironmentName(std::string_view name) {
  // Malformed UTF-8 is refused before the conversion, so the checks below see the real characters
  // of the name.
  if (name.empty() || !corvel::isValidUtf8(name)) return false;
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  UErrorCode status = U_ZERO_ERROR;
  // The iterator walks user-perceived characters, so a base letter followed by a combining accent
  // is one step. The root locale keeps the result independent of the user's settings.
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // If ICU cannot supply the iterator, no name is accepted; the caller then reports an invalid
  // name.
  if (U_FAILURE(status)) return false;
  characters->setText(text);
  bool first = true;
  for (std::int32_t start = characters->first(), end = characters->next();
       end != icu::BreakIterator::DONE; start = end, end = characters->next()) {
    // A character is judged by its first scalar; marks that combine with it come along.
    const UChar32 scalar = text.char32At(start);
    const bool letter = u_hasBinaryProperty(scalar, UCHAR_ALPHABETIC);
    const bool number = u_getIntPropertyValue(scalar, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    // A number is refused only in first place: `A1` passes, `1FOO` does not. A hyphen is refused
    // anywhere.
    const bool accepted = scalar == U'_' || letter || (!first && number);
    if (!accepted) return false;
    first = false;
  }
  return true;
}

}  // namespace manifest_text

TavrinManifest TavrinManifest::decode(std::string_view text) {
  // The nodes below are references and pointers into this tree, so it has to live until the
  // decoding ends.
  const Node root = StrictYAMLParser(text).parse();
  const Node& document = mappingAt(root, "document");
  // Unknown fields are refused before the version is looked at, so a misspelt top-level key is
  // what gets reported, even in a version 1 file.
  document.requireOnly({"version", "app", "database", "variables", "secrets", "release"});
  TavrinManifest manifest;
  manifest.version = document.required("version").integer("version");
  if (manifest.version != 2) {
    fail("Only tavrin.yaml version 2 is supported; replace the pre-release version 1 manifest.");
  }

  // Stands in for an absent `app`, so the lookups below need no special case. It has to be a named
  // object because `app` may refer to it until the end of the function.
  const Node emptyApp = Node::mapping({}, 0);
  const Node& app = document.find("app") ? mappingAt(*document.find("app"), "app") : emptyApp;
  app.requireOnly({"name", "port", "start", "health", "resources", "privacy"});
  if (const Node* start = app.find("start")) {
    mappingAt(*start, "app.start").requireOnly({"command"});
    manifest.app.start.command = decodeCommand(start->find("command"), "app.start.command");
  }
  manifest.app.health = decodeHealth(app.find("health"));
  const Node* resources = app.find("resources");
  // The field names of resources and privacy are checked here, before any of their values or the
  // port is read. An unknown field in them is thus reported ahead of a bad port.
  if (resources != nullptr) mappingAt(*resources, "app.resources").requireOnly({"memory", "cpu"});
  const Node* privacy = app.find("privacy");
  if (privacy != nullptr)
    mappingAt(*privacy, "app.privacy").requireOnly({"mode", "people", "teams"});

  if (const Node* name = app.find("name")) manifest.app.name = valueAt(*name, "app.name");
  if (const Node* port = app.find("port")) manifest.app.port = port->integer("app.port");
  if (resources != nullptr) {
    if (const Node* memory = resources->find("memory")) {
      manifest.app.resources.memoryMiB =
          manifest_text::parseMemory(valueAt(*memory, "app.resources.memory"));
    }
    if (const Node* cpu = resources->find("cpu")) {
      manifest.app.resources.cpu = cpu->number("app.resources.cpu");
    }
  }
  if (privacy != nullptr) {
    if (const Node* mode = privacy->find("mode")) {
      manifest.app.privacyMode = valueAt(*mode, "app.privacy.mode");
    }
    // An absent list and an empty one give the same result, an empty vector. The rules below
    // therefore test for emptiness and not for presence.
    const auto names = [&](std::string_view key) {
      std::vector<std::string> out;
      const Node* list = privacy->find(key);
      if (list == nullptr) return out;
      const std::string path = join("app.privacy", key);
      for (const Node& item : listAt(*list, path).items())
        out.push_back(valueAt(item, path + "[]"));
      return out;
    };
    manifest.app.privacyPeople = names("people");
    manifest.app.privacyTeams = names("teams");
  }

  // The rules on port and privacy begin only after the whole app section has been read, so a value
  // of the wrong kind is reported before one out of range. An absent port stays absent.
  if (manifest.app.port && (*manifest.app.port < 1024 || *manifest.app.port > 65535)) {
    fail("app.port must be between 1024 and 65535.");
  }
  const auto& people = manifest.app.privacyPeople;
  const auto& teams = manifest.app.privacyTeams;
  // Each list is checked by itself; the same text may appear once in people and once in teams.
  if (hasDuplicates(people) || hasDuplicates(teams)) {
    fail("Privacy people and teams must not contain duplicates.");
  }
  static constexpr std::string_view kModes[] = {"private", "people", "password", "workspace",
                                                "public"};
  const auto& mode = manifest.app.privacyMode;
  // An absent mode is accepted and stays absent in the record; no default is filled in here.
  if (mode && std::find(std::begin(kModes), std::end(kModes), *mode) == std::end(kModes)) {
    fail("app.privacy.mode must be private, people, password, workspace, or public.");
  }
  // The limit covers both lists together: 26 people and 25 teams make 51 and are refused.
  if (people.size() + teams.size() > 50) fail("Privacy may select at most 50 people and teams.");
  if (mode == "people" && people.empty() && teams.empty()) {
    fail("People privacy requires at least one person or team.");
  }
  // An absent mode compares unequal to "people", so listing people without any mode is refused
  // here too.
  if (mode != "people" && (!people.empty() || !teams.empty())) {
    fail("Privacy people and teams require mode: people.");
  }

  manifest.database = decodeDatabase(document.find("database"));
  manifest.variables =
      decodeNamedValues<Variable>(document.find("variables"), "variables", decodeVariable);
  manifest.secrets = decodeNamedValues<Secret>(document.find("secrets"), "secrets", decodeSecret);
  manifest.release = decodeRelease(document.find("release"));

  // These rules tie three sections together and so wait until all are decoded. A release section
  // must exist even when nothing is to run, with strategy none, and the health path must not be
  // the root page.
  if (manifest.database) {
    if (!manifest.release) fail("A database requires release.strategy: none or command.");
    if (!manifest.app.health || manifest.app.health->path == "/") {
      fail("A database requires a dedicated app.health.path other than /.");
    }
  }
  manifest.version = 2;
  return manifest;
}

std::optional<TavrinManifest> TavrinManifest::loadIfPresent(const std::filesystem::path& folder) {
  using folder_files::UniqueFd;
  const std::filesystem::path file = folder / kFileName;
  // The folder itself may be reached through a link; the refusal of links applies to the entry
  // below it.
  UniqueFd directory(folder_files::openDirectory(folder, /*followFinalLink=*/true));
  if (!directory) throw corvel::SystemError::fromErrno("open", folder.string());

  int error = 0;
  // Looks at the entry itself, so that a link can be told from a file. Only ENOENT means that
  // there is no manifest; any other error is thrown, so an unreadable manifest is not taken for a
  // missing one.
  auto entry = folder_files::statAt(directory.get(), kFileName, /*followLink=*/false, error);
  if (!entry) {
    if (error == ENOENT) return std::nullopt;
    throw corvel::SystemError("stat", file.string(), error);
  }
  if (S_ISLNK(entry->st_mode)) {
    // Present means that the link leads somewhere; a link is refused either way.
    if (!folder_files::statAt(directory.get(), kFileName, /*followLink=*/true, error)) {
      if (error == ENOENT) return std::nullopt;
      throw corvel::SystemError("stat", file.string(), error);
    }
    fail(std::string(kFileMessage));
  }
  // A directory or FIFO is refused here, before anything is opened.
  if (!S_ISREG(entry->st_mode)) fail(std::string(kFileMessage));

  UniqueFd opened(folder_files::openFileAt(directory.get(), kFileName));
  if (!opened) {
    // Saved at once, because later calls may change errno before the comparisons are done.
    const int openError = errno;
    // The file was removed after the stat, which counts as having no manifest.
    if (openError == ENOENT) return std::nullopt;
    if (openError == ELOOP) fail(std::string(kFileMessage));  // replaced by a link meanwhile
    throw corvel::SystemError("open", file.string(), openError);
  }
  // The earlier check was on the name, which may lead to another file by now. This one is on the
  // descriptor that will be read, so its answer holds for the bytes below.
  struct stat status {};
  if (::fstat(opened.get(), &status) != 0)
    throw corvel::SystemError::fromErrno("fstat", file.string());
  if (!S_ISREG(status.st_mode) || static_cast<std::size_t>(status.st_size) >= kMaximumFileBytes) {
    fail(std::string(kFileMessage));
  }
  // The limit is one less than the maximum, as the file must be smaller than it: 262143 bytes pass
  // and 262144 are too many. The size from fstat alone does not suffice, since the file can still
  // grow.
  const auto read = folder_files::readBounded(opened.get(), kMaximumFileBytes - 1, file.string());
  if (read.exceeded) fail(std::string(kFileMessage));  // it grew while being read
  // Checked on the whole text before parsing, so that bad bytes get this message and not a syntax
  // error.
  if (!corvel::isValidUtf8(read.bytes)) fail("tavrin.yaml must be valid UTF-8.");
  return decode(read.bytes);
}

}  // namespace tavrin
