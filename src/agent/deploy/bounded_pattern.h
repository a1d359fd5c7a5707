// The fixed patterns with which managed builds read project files (container files, Cargo
// manifests, Python modules and requirement pins). They need inline flags, lazy quantifiers and
// lookahead, so they run on PCRE2 with a match limit: a hostile file costs bounded work and fails
// the plan instead of stalling it. Compiled once, read-only afterwards: any thread may match.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

/// One compiled pattern. Line anchors follow every Unicode line break, `\s` and `\w` have their
/// Unicode meaning, and the subject must be valid UTF-8 (callers decode first).
class BoundedPattern {
 public:
  /// The capture groups of one match; a group that took no part is absent.
  using Captures = std::vector<std::optional<std::string>>;

  /// Throws std::logic_error for a pattern that does not compile (a programming error).
  explicit BoundedPattern(std::string_view pattern);
  ~BoundedPattern();
  BoundedPattern(const BoundedPattern&) = delete;
  BoundedPattern& operator=(const BoundedPattern&) = delete;

  /// The captures of every match, left to right, without overlap. When the match limit is
  /// reached, throws ManagedFrameworkAdapterFailure "project_metadata_invalid" naming `subject`.
  [[nodiscard]] std::vector<Captures> allMatches(std::string_view text,
                                                 std::string_view subject) const;

  /// Whether the pattern matches somewhere in `text`; the limit fails as above.
  [[nodiscard]] bool matches(std::string_view text, std::string_view subject) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace tavrin
