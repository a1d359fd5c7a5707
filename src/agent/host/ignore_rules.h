// The two filters between a project folder and a build context: the folder's own ignore file,
// which the user controls, and the fixed protected-source policy, which nothing overrides
// (version-control metadata, caches, editor state, credentials, keys, databases, env files).
// Ignore patterns come from users' folders, so they are matched by a linear-time engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}  // namespace re2

namespace tavrin {

/// The ignore file's name; only the one at the context root is read.
inline constexpr std::string_view kDockerignoreFileName = ".dockerignore";

/// One active line of the ignore file. Immutable; copies share the compiled expression, which
/// may be matched from any thread.
class DockerIgnoreRule {
 public:
  /// The rule of one line (without its line break; `lineNumber` counts from 1), or none for a
  /// blank line, a comment, or a pattern that cleans to nothing. Throws SecureBuildContextFailure
  /// (invalidDockerignore, ".dockerignore") for a pattern that escapes the root, holds control
  /// characters, is not a valid glob or does not compile.
  [[nodiscard]] static std::optional<DockerIgnoreRule> fromLine(std::string_view line,
                                                                std::int64_t lineNumber);

  /// The pattern with empty and "." pieces dropped and ".." applied; throws
  /// SecureBuildContextFailure (invalidDockerignore) when ".." would leave the root.
  [[nodiscard]] static std::string lexicallyClean(std::string_view pattern,
                                                  std::int64_t lineNumber);

  /// The expression body of a cleaned glob; absent for an unterminated, empty or "/"-holding
  /// character class and for a trailing lone backslash.
  [[nodiscard]] static std::optional<std::string> globRegex(std::string_view pattern);

  /// True: a match re-includes the path.
  bool isNegated() const { return isNegated_; }
  /// The full expression, anchors included, e.g. "(?:^|/)[^/]*\.log(?:$|/.*$)".
  const std::string& expression() const { return expression_; }

  /// Whether the expression occurs in `relativePath` (components joined with "/", no leading
  /// "./", no trailing "/").
  [[nodiscard]] bool matches(std::string_view relativePath) const;

 private:
  DockerIgnoreRule(bool isNegated, std::string expression, std::shared_ptr<const re2::RE2> re);

  bool isNegated_;
  std::string expression_;
  std::shared_ptr<const re2::RE2> compiled_;
};

/// The ignore file's rules in file order; empty when the folder has none.
class DockerIgnoreRules {
 public:
  DockerIgnoreRules() = default;
  explicit DockerIgnoreRules(std::vector<DockerIgnoreRule> rules) : rules_(std::move(rules)) {}

  /// Reads ".dockerignore" relative to the open root directory `rootDescriptor` (which stays the
  /// caller's), without following links, checking that it is one unchanged, single-link regular
  /// file of at most `byteLimit` bytes of UTF-8 with lines of at most `patternByteLimit` bytes
  /// and at most `ruleLimit` active rules. A missing file gives no rules. Throws
  /// SecureBuildContextFailure (relative path ".dockerignore") for every refusal; no partial
  /// list is ever returned. Blocks on file reads.
  [[nodiscard]] static DockerIgnoreRules load(int rootDescriptor, std::uint64_t byteLimit,
                                              std::int64_t ruleLimit,
                                              std::int64_t patternByteLimit);

  /// Parses ignore-file text already read and checked as UTF-8, with the line and rule limits.
  [[nodiscard]] static DockerIgnoreRules parse(std::string_view text, std::int64_t ruleLimit,
                                               std::int64_t patternByteLimit);

  /// The last matching rule decides: ignored unless it is negated. No match: not ignored.
  [[nodiscard]] bool isIgnored(std::string_view relativePath) const;

  const std::vector<DockerIgnoreRule>& rules() const { return rules_; }
  bool empty() const { return rules_.empty(); }
  std::size_t size() const { return rules_.size(); }

 private:
  std::vector<DockerIgnoreRule> rules_;
};

/// The fixed policy of what never enters a build context. Every list is lowercase; a path
/// component is lowercased before it is compared. Both name lists apply to components of every
/// kind: a file named "build" and a directory named "credentials" are both excluded.
namespace ProtectedSourcePolicy {

inline constexpr std::string_view excludedDirectories[] = {
    ".angular",    ".aws",          ".azure",
    ".bzr",        ".cache",        ".docker",
    ".firebase",   ".git",          ".github",
    ".gitlab",     ".gnupg",        ".gradle",
    ".hg",         ".idea",         ".kube",
    ".tavrin",     ".m2",           ".next",
    ".npm",        ".npm-cache",    ".nuxt",
    ".output",     ".parcel-cache", ".pijul",
    ".pnpm-store", ".pytest_cache", ".serverless",
    ".ssh",        ".svn",          ".svelte-kit",
    ".terraform",  ".tox",          ".turbo",
    ".venv",       ".vercel",       ".vite",
    ".vscode",     "__pycache__",   "bower_components",
    "build",       "coverage",      "cvs",
    "deriveddata", "dist",          "node_modules",
    "target",      "venv",
};

inline constexpr std::string_view excludedNames[] = {
    ".dockercfg",
    ".ds_store",
    ".eslintcache",
    ".git-credentials",
    ".gitcookies",
    ".npmrc",
    ".netrc",
    ".pypirc",
    ".stylelintcache",
    ".terraformrc",
    ".vault-token",
    ".yarnrc",
    ".yarnrc.yml",
    "application_default_credentials.json",
    "auth.json",
    "client-secret.json",
    "client_secret.json",
    "credentials",
    "credentials.json",
    "credentials.toml",
    "docker-config.json",
    "id_dsa",
    "id_ecdsa",
    "id_ed25519",
    "id_rsa",
    "known_hosts",
    "secrets.json",
    "secrets.yaml",
    "secrets.yml",
    "service-account.json",
    "service_account.json",
    "terraform.tfstate.backup",
};

inline constexpr std::string_view credentialSuffixes[] = {
    ".jks", ".key",    ".keystore", ".p12", ".p8",      ".pem",
    ".pfx", ".pkcs12", ".pkcs8",    ".ppk", ".tfstate",
};

inline constexpr std::string_view databaseSuffixes[] = {
    ".db",         ".db-shm",  ".db-wal",      ".sqlite",      ".sqlite-shm",
    ".sqlite-wal", ".sqlite3", ".sqlite3-shm", ".sqlite3-wal",
};

/// True when one component is protected: it begins with ".env", is one of the two name lists,
/// or ends with a credential or database suffix.
[[nodiscard]] bool isExcludedComponent(std::string_view component);

/// True when any component is protected; an empty list is not.
[[nodiscard]] bool isExcluded(std::span<const std::string> components);
[[nodiscard]] bool isExcluded(std::span<const std::string_view> components);

}  // namespace ProtectedSourcePolicy

}  // namespace tavrin
