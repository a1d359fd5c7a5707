/*
 * Searches a folder tree for names of environment variables that look like database addresses.
 * inspect() resolves the root and starts a Walk, which goes through the directories and hands
 * regular files to visitFile(). That filters by name and size, reads the file and gives its text
 * to matchesIn(), where the regular expressions run and isConnectionURLName() decides which names
 * count. The Walk carries the running totals and all matches, and inspect() finally reduces these
 * to one place per name.
 */
#include "cli/controlcore/database_variable_inspector.h"

// Has to stand before pcre2.h, which uses it to map the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <pcre2.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <memory>
#include <system_error>

#include "cli/controlcore/folder_files.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Compared exactly and at every depth below the root: "build" is passed over, "Build" is walked.
constexpr std::string_view kSkippedDirectories[] = {
    ".git",   "node_modules", ".next", "dist",        "build",  "target",
    ".venv",  "venv",         "env",   "__pycache__", ".cache", "cache",
    "caches", "vendor",       "Pods",  "DerivedData", ".turbo", ".gradle"};
// Lower case and without the dot, the form visitFile() brings an extension into.
constexpr std::string_view kSourceExtensions[] = {"js", "jsx", "ts", "tsx", "mjs", "cjs",
                                                  "py", "rs",  "go", "rb",  "php"};
constexpr std::string_view kEnvironmentExamples[] = {".env.example", ".env.sample",
                                                     ".env.template"};
constexpr std::string_view kExcludedPrefixes[] = {"NEXT_PUBLIC_", "VITE_", "REACT_APP_",
                                                  "NUXT_PUBLIC_", "PUBLIC_"};
// Of these only DBURL depends on the list; the others would also pass the rules in
// isConnectionURLName().
constexpr std::string_view kAlwaysCounted[] = {"DATABASE_URL", "DB_URL", "DBURL", "POSTGRES_URL",
                                               "POSTGRES_DSN"};

// Patterns 1 to 8 for every file, 9 for environment example files only; group 1 is the name.
constexpr std::string_view kPatterns[] = {
    R"(process\.env\.([A-Za-z_][A-Za-z0-9_]*))",
    R"(process\.env\[['"]([A-Za-z_][A-Za-z0-9_]*)['"]\])",
    R"(os\.getenv\(\s*['"]([A-Za-z_][A-Za-z0-9_]*)['"])",
    R"(os\.environ(?:\.get)?\[?\(?\s*['"]([A-Za-z_][A-Za-z0-9_]*)['"])",
    R"(std::env::var\(\s*['"]([A-Za-z_][A-Za-z0-9_]*)['"])",
    R"(os\.Getenv\(\s*['"]([A-Za-z_][A-Za-z0-9_]*)['"])",
    R"(ENV(?:\.fetch)?\[?\(?\s*['"]([A-Za-z_][A-Za-z0-9_]*)['"])",
    R"(getenv\(\s*['"]([A-Za-z_][A-Za-z0-9_]*)['"])",
    R"(^\s*([A-Za-z_][A-Za-z0-9_]*)\s*=)",
};
// Both the index of the last pattern and the number of patterns used for ordinary files, so the
// assignment pattern must stay at the end.
constexpr std::size_t kExamplePattern = 8;

template <std::size_t N>
bool contains(const std::string_view (&list)[N], std::string_view value) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// Owns both PCRE2 objects and is held by unique_ptr, because a copy would free them twice. The
// free functions accept null, which covers a failed compile.
struct Pattern {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Pattern() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

// Compiled once; a pattern that does not compile stays null and is skipped.
const std::array<std::unique_ptr<Pattern>, std::size(kPatterns)>& patterns() {
  static const auto compiled = [] {
    std::array<std::unique_ptr<Pattern>, std::size(kPatterns)> out;
    for (std::size_t i = 0; i < std::size(kPatterns); ++i) {
      pcre2_compile_context* compileContext = pcre2_compile_context_create(nullptr);
      // "^" after any line terminator, and \s for all white space, line breaks included.
      pcre2_set_newline(compileContext, PCRE2_NEWLINE_ANY);
      int error = 0;
      PCRE2_SIZE offset = 0;
      auto pattern = std::make_unique<Pattern>();
      // PCRE2_UTF makes the matcher rely on valid UTF-8, a condition visitFile() checks before any
      // search.
      pattern->code =
          pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPatterns[i].data()), kPatterns[i].size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_MULTILINE, &error, &offset, compileContext);
      pcre2_compile_context_free(compileContext);
      // The slot stays null and is not closed up, so the positions still agree with
      // kExamplePattern.
      if (pattern->code == nullptr) continue;
      pattern->context = pcre2_match_context_create(nullptr);
      // Bounds backtracking on awkward text. Beyond it the match returns an error, and matchesIn()
      // goes on to the next pattern.
      pcre2_set_match_limit(pattern->context, 10'000'000);
      out[i] = std::move(pattern);
    }
    return out;
  }();
  return compiled;
}

std::string upperCased(std::string_view text) {
  std::string out(text);
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lowerCased(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Walk {
  fs::path root;
  // Ends in "/", so that a root /a/b does not also accept /a/bc. Its length is what gets cut off
  // to form the relative name.
  std::string rootPrefix;
  std::size_t filesRead = 0;
  std::size_t bytesRead = 0;
  std::vector<CLIProjectDatabaseVariable> found;

  // Asked before each file. The walk still lists the remaining directories once a limit is
  // reached, but reads nothing more.
  bool atLimit() const {
    return filesRead >= CLIProjectDatabaseVariableInspector::kMaximumFilesRead ||
           bytesRead >= CLIProjectDatabaseVariableInspector::kMaximumTotalBytes;
  }

  void visitFile(const fs::path& path) {
    std::error_code error;
    if (atLimit()) return;
    const std::string name = path.filename().string();
    const bool example = contains(kEnvironmentExamples, name);
    // Files such as .env and .env.local are never opened, and neither is .env.js in spite of its
    // extension. Only the exact example names get past this.
    if (name.starts_with(".env") && !example) return;
    std::string extension = path.extension().string();
    if (!extension.empty()) extension = lowerCased(extension.substr(1));
    if (!contains(kSourceExtensions, extension) && !example) return;
    const auto reported = fs::file_size(path, error);
    // An unknown size counts as 0 here; the bounded read below still enforces the limit for one
    // file.
    const std::size_t size = error ? 0 : static_cast<std::size_t>(reported);
    if (size > CLIProjectDatabaseVariableInspector::kMaximumFileBytes) return;
    // Passes over a file that does not fit in what is left of the total; a smaller one met later
    // may still fit.
    if (size + bytesRead > CLIProjectDatabaseVariableInspector::kMaximumTotalBytes) return;

    // Resolves links in the path and drops whatever ends up outside the root.
    const fs::path resolved = fs::canonical(path, error);
    if (error || !resolved.string().starts_with(rootPrefix)) return;

    // The path may have changed since it was resolved: O_NOFOLLOW refuses a link in the last
    // place, and O_NONBLOCK keeps a FIFO from blocking the open. The fstat below then checks the
    // opened file itself, not its name.
    folder_files::UniqueFd file(
        ::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return;
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return;
    folder_files::BoundedRead read;
    try {
      read = folder_files::readBounded(
          file.get(), CLIProjectDatabaseVariableInspector::kMaximumFileBytes, resolved.string());
    } catch (const std::exception&) {
      return;
    }
    // The UTF-8 check is required, since matchesIn() tells PCRE2 not to make its own. One bad byte
    // drops the whole file.
    if (read.exceeded || !corvel::isValidUtf8(read.bytes)) return;
    bytesRead += read.bytes.size();
    const std::string relative = resolved.string().substr(rootPrefix.size());
    auto matches = CLIProjectDatabaseVariableInspector::matchesIn(read.bytes, relative, example);
    found.insert(found.end(), std::make_move_iterator(matches.begin()),
                 std::make_move_iterator(matches.end()));
    ++filesRead;
  }

  // Uses its own stack in place of recursion, so deep trees cost no call depth. Entries come in
  // the file system's order, which is why inspect() compares places and does not keep the first
  // one found.
  void walk() {
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
      const fs::path directory = std::move(pending.back());
      pending.pop_back();
      std::error_code error;
      fs::directory_iterator entries(directory, fs::directory_options::skip_permission_denied,
                                     error);
      if (error) continue;
      for (const fs::directory_entry& entry : entries) {
        // Does not follow links, so a linked directory is not entered and cannot form a loop.
        const fs::file_status status = entry.symlink_status(error);
        if (error) continue;
        if (fs::is_directory(status)) {
          // The root itself is not tested, so a project that lives in a folder called "build" is
          // still searched.
          if (!contains(kSkippedDirectories, entry.path().filename().string())) {
            pending.push_back(entry.path());
          }
          continue;
        }
        if (!fs::is_regular_file(status)) continue;  // links, devices, sockets, FIFOs
        visitFile(entry.path());
      }
    }
  }
};

}  // namespace

void to_json(corvel::Json& out, const CLIProjectDatabaseVariable& value) {
  out = corvel::Json::object();
  corvel::putField(out, "name", value.name);
  corvel::putField(out, "relativeFile", value.relativeFile);
  corvel::putField(out, "line", value.line);
}

void from_json(const corvel::Json& in, CLIProjectDatabaseVariable& value) {
  value.name = corvel::requireField<std::string>(in, "name");
  value.relativeFile = corvel::requireField<std::string>(in, "relativeFile");
  value.line = corvel::requireField<std::int64_t>(in, "line");
}

namespace CLIProjectDatabaseVariableInspector {

bool isConnectionURLName(std::string_view name) {
  const std::string upper = upperCased(name);
  // Must come first: NEXT_PUBLIC_DATABASE_URL contains both DATABASE and URL and would pass below.
  for (std::string_view prefix : kExcludedPrefixes) {
    if (upper.starts_with(prefix)) return false;
  }
  if (contains(kAlwaysCounted, upper)) return true;
  const auto has = [&](std::string_view part) { return upper.find(part) != std::string::npos; };
  if (has("DATABASE") && has("URL")) return true;
  if (has("POSTGRES") && (has("URL") || has("DSN"))) return true;
  // DB_ counts only at the start, so DB_READ_DSN passes and MY_DB_URL does not.
  if (upper.starts_with("DB_") && (has("URL") || has("DSN"))) return true;
  return false;
}

// Expects valid UTF-8. One place can give several records: os.getenv('DB_URL') fits both the
// os.getenv pattern and the plain getenv one. inspect() folds such repeats together.
std::vector<CLIProjectDatabaseVariable> matchesIn(std::string_view text,
                                                  std::string_view relativeFile,
                                                  bool environmentExample) {
  std::vector<CLIProjectDatabaseVariable> out;
  const auto& compiled = patterns();
  const std::size_t count = environmentExample ? std::size(kPatterns) : kExamplePattern;
  for (std::size_t i = 0; i < count; ++i) {
    const Pattern* pattern = compiled[i].get();
    if (pattern == nullptr) continue;
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(pattern->code, nullptr);
    PCRE2_SIZE offset = 0;
    while (offset <= text.size()) {
      const int result =
          pcre2_match(pattern->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset,
                      PCRE2_NO_UTF_CHECK, match, pattern->context);
      if (result < 2) break;  // no match, an error, or no group 1
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
      const PCRE2_SIZE start = ovector[0];
      const PCRE2_SIZE end = ovector[1];
      // The offsets come in pairs: 0 and 1 bound the whole match, 2 and 3 the name.
      const std::string_view name = text.substr(ovector[2], ovector[3] - ovector[2]);
      if (isConnectionURLName(name)) {
        // Counts from the start of the whole match, not of the name, and the assignment pattern
        // may take in blank lines before the name.
        const auto lines =
            std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(start), '\n');
        out.push_back(
            {std::string(name), std::string(relativeFile), static_cast<std::int64_t>(lines) + 1});
      }
      // The extra step would keep an empty match from repeating forever.
      offset = end > start ? end : end + 1;
    }
    pcre2_match_data_free(match);
  }
  return out;
}

std::vector<CLIProjectDatabaseVariable> inspect(const std::filesystem::path& root) {
  std::error_code error;
  Walk walk;
  // On failure the path is empty and normalising it does no harm, so the error can be checked
  // afterwards.
  walk.root = fs::canonical(root, error).lexically_normal();
  if (error) return {};
  walk.rootPrefix = walk.root.string();
  if (!walk.rootPrefix.ends_with('/')) walk.rootPrefix += '/';
  walk.walk();

  std::map<std::string, CLIProjectDatabaseVariable> kept;
  for (auto& record : walk.found) {
    auto it = kept.find(record.name);
    if (it == kept.end()) {
      // The key is copied from the name before the record is moved, as the pair builds its first
      // member first.
      kept.emplace(record.name, std::move(record));
      continue;
    }
    const auto& current = it->second;
    if (record.relativeFile < current.relativeFile ||
        (record.relativeFile == current.relativeFile && record.line < current.line)) {
      it->second = std::move(record);
    }
  }
  std::vector<CLIProjectDatabaseVariable> out;
  for (auto& [name, record] : kept) out.push_back(std::move(record));
  return out;  // the map's order: ascending bytes of the name
}

}  // namespace CLIProjectDatabaseVariableInspector
}  // namespace tavrin
