/*
 * Turns the text of an ignore file into an ordered list of regular expressions and decides with
 * them which paths are left out. Loading checks the file before, at and after opening and hands
 * the text to the parser, which makes at most one rule per line. Each line is trimmed, stripped of
 * its markers, cleaned as a path, translated from glob to expression and compiled. The later rule
 * wins when several match. A second, fixed policy judges path components by name alone and takes
 * no account of the ignore rules.
 */
#include "agent/host/ignore_rules.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "agent/host/build_context_records.h"
#include "platform/ipc/unique_fd.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/unicode.h"

namespace tavrin {

// These counts tie the lists in the header to this file: adding or removing an entry fails to
// compile until the number here is changed as well.
static_assert(std::size(ProtectedSourcePolicy::excludedDirectories) == 47);
static_assert(std::size(ProtectedSourcePolicy::excludedNames) == 32);
static_assert(std::size(ProtectedSourcePolicy::credentialSuffixes) == 11);
static_assert(std::size(ProtectedSourcePolicy::databaseSuffixes) == 9);

namespace {

// Also the most by which the text can overshoot its byte limit before load() stops reading.
constexpr std::size_t kReadChunkBytes = 16384;

SecureBuildContextFailure ignoreFileFailure(SecureBuildContextFailureCode code,
                                            std::string detail) {
  return SecureBuildContextFailure(code, std::string(kDockerignoreFileName), std::move(detail));
}

SecureBuildContextFailure lineFailure(std::int64_t lineNumber, std::string_view what) {
  return ignoreFileFailure(SecureBuildContextFailureCode::invalidDockerignore,
                           "line " + std::to_string(lineNumber) + " " + std::string(what));
}

// Tab and the space separators (general category Zs); line breaks are not trimmed.
constexpr std::string_view kBlanks[] = {
    "\t",     " ",      "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
    "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000",
};

// Repeats until a full pass removes nothing, because blanks of different kinds can be mixed. With
// a no-break space, a tab, "src" and a space, the first pass drops the outer two, the second drops
// the tab and the third finds nothing. Blanks are compared as whole UTF-8 sequences.
std::string_view trimBlanks(std::string_view text) {
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::string_view blank : kBlanks) {
      if (text.starts_with(blank)) {
        text.remove_prefix(blank.size());
        trimmed = true;
      }
      if (text.ends_with(blank)) {
        text.remove_suffix(blank.size());
        trimmed = true;
      }
    }
  }
  return text;
}

// Outside a class only these are special to the engine; "/" and the bytes of multi-byte
// characters stand for themselves.
void appendLiteral(std::string& out, char c) {
  if (std::string_view("\\.^$|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
  out += c;
}

// The change time is compared too, since it moves even when a writer puts the modification time
// back. The link count is left to the caller below.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool isUnchangedSingleLinkRegular(const struct stat& seen, const struct stat& now) {
  return sameFile(seen, now) && now.st_nlink == 1 && S_ISREG(now.st_mode);
}

}  // namespace

DockerIgnoreRule::DockerIgnoreRule(bool isNegated, std::string expression,
                                   std::shared_ptr<const re2::RE2> re)
    : isNegated_(isNegated), expression_(std::move(expression)), compiled_(std::move(re)) {}

std::optional<DockerIgnoreRule> DockerIgnoreRule::fromLine(std::string_view line,
                                                           std::int64_t lineNumber) {
  // For example "!  /logs/ " becomes a negated rule for "logs": trim, take off the "!", trim
  // again, then clean the slashes away.
  std::string_view pattern = trimBlanks(line);
  if (pattern.empty()) return std::nullopt;
  // The backslash is dropped and the "#" stays as an ordinary character. The same is done for "\!"
  // below, so a name may begin with either marker.
  if (pattern.starts_with("\\#")) {
    pattern.remove_prefix(1);
  } else if (pattern.starts_with('#')) {
    return std::nullopt;
  }
  bool negated = false;
  if (pattern.starts_with("\\!")) {
    pattern.remove_prefix(1);
  } else if (pattern.starts_with('!')) {
    pattern.remove_prefix(1);
    negated = true;
  }

  std::string cleaned = lexicallyClean(trimBlanks(pattern), lineNumber);
  // Nothing is left of lines such as "!", "/" or "./", so they give no rule instead of one that
  // matches everything.
  if (cleaned.empty() || cleaned == ".") return std::nullopt;
  // The cast matters where char is signed: bytes of multi-byte characters would be negative there
  // and count as control characters.
  if (std::any_of(cleaned.begin(), cleaned.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; })) {
    throw lineFailure(lineNumber, "contains unsafe characters");
  }

  std::optional<std::string> body = globRegex(cleaned);
  if (!body) throw lineFailure(lineNumber, "contains an invalid pattern");
  // With a "/" the pattern is anchored at the root; without, it matches whole components at
  // any depth. Either way a match covers everything beneath it.
  std::string expression = cleaned.find('/') != std::string::npos ? "^" : "(?:^|/)";
  expression += *body;
  expression += "(?:$|/.*$)";

  RE2::Options options;
  options.set_log_errors(false);
  auto compiled = std::make_shared<const RE2>(expression, options);
  // Some patterns pass the translation and are refused only by the engine, such as the reversed
  // range "[z-a]". Logging is off because the exception already reports this.
  if (!compiled->ok()) throw lineFailure(lineNumber, "could not be compiled");
  return DockerIgnoreRule(negated, std::move(expression), std::move(compiled));
}

// Works on the text alone and does not look at the file system. "a/./b//../c" becomes "a/c": "."
// and the empty piece are skipped, and ".." takes "b" off the stack. "a/../.." finds the stack
// empty and throws.
std::string DockerIgnoreRule::lexicallyClean(std::string_view pattern, std::int64_t lineNumber) {
  std::vector<std::string_view> stack;
  while (!pattern.empty()) {
    std::size_t slash = pattern.find('/');
    std::string_view piece = pattern.substr(0, slash);
    // Without a slash the last piece is the whole rest, so everything is removed and the loop
    // ends.
    pattern.remove_prefix(slash == std::string_view::npos ? pattern.size() : slash + 1);
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (stack.empty()) throw lineFailure(lineNumber, "escapes the build-context root");
      stack.pop_back();
      continue;
    }
    stack.push_back(piece);
  }
  std::string cleaned;
  for (std::string_view piece : stack) {
    if (!cleaned.empty()) cleaned += '/';
    cleaned += piece;
  }
  return cleaned;
}

// Translates one glob byte by byte and returns nullopt when it is malformed, which the caller
// reports with the line number. A single "*" and "?" do not cross a "/"; two or more stars do.
std::optional<std::string> DockerIgnoreRule::globRegex(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if (c == '*') {
      std::size_t run = 0;
      while (i + run < pattern.size() && pattern[i + run] == '*') ++run;
      i += run;
      if (run == 1) {
        out += "[^/]*";
      } else if (i < pattern.size() && pattern[i] == '/') {
        out += "(?:.*/)?";
        ++i;
      } else {
        out += ".*";
      }
    } else if (c == '?') {
      out += "[^/]";
      ++i;
    } else if (c == '[') {
      // The first "]" closes the class, so it cannot be a member: "[]a]" has empty content and is
      // refused.
      std::size_t close = pattern.find(']', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view content = pattern.substr(i + 1, close - i - 1);
      if (content.empty() || content.find('/') != std::string_view::npos) return std::nullopt;
      out += '[';
      if (content.front() == '!') {
        out += '^';
        content.remove_prefix(1);
      }
      // "-" is passed on unescaped so that ranges work: "[!a-c]" becomes "[^a-c]". A "^" is
      // escaped, so "[^a]" matches a caret or an "a" and does not negate.
      for (char member : content) {
        if (member == '\\' || member == ']' || member == '^') out += '\\';
        out += member;
      }
      out += ']';
      i = close + 1;
    } else if (c == '\\') {
      // A backslash at the very end has nothing to escape.
      if (i + 1 == pattern.size()) return std::nullopt;
      appendLiteral(out, pattern[i + 1]);
      i += 2;
    } else {
      appendLiteral(out, c);
      ++i;
    }
  }
  return out;
}

bool DockerIgnoreRule::matches(std::string_view relativePath) const {
  // A partial match is enough because the expression brings its own anchors; the form for patterns
  // without a slash has to find its place in the middle of a path.
  return RE2::PartialMatch(relativePath, *compiled_);
}

DockerIgnoreRules DockerIgnoreRules::parse(std::string_view text, std::int64_t ruleLimit,
                                           std::int64_t patternByteLimit) {
  std::vector<DockerIgnoreRule> rules;
  std::int64_t lineNumber = 0;
  // Runs once more after the last line feed, so "a\n" counts as two lines; the empty second one
  // gives no rule.
  for (bool more = true; more;) {
    std::size_t end = text.find('\n');
    more = end != std::string_view::npos;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(more ? end + 1 : text.size());
    ++lineNumber;
    // Removed before the length check, so files with CRLF line ends get the same limit as others.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Applies to comments and blank lines too. A negative limit refuses every line, and testing it
    // first keeps the cast from turning it into a huge number.
    if (patternByteLimit < 0 || line.size() > static_cast<std::uint64_t>(patternByteLimit)) {
      throw ignoreFileFailure(SecureBuildContextFailureCode::limitExceeded,
                              "line " + std::to_string(lineNumber) + " exceeds " +
                                  std::to_string(patternByteLimit) + " bytes");
    }
    std::optional<DockerIgnoreRule> rule = DockerIgnoreRule::fromLine(line, lineNumber);
    if (!rule) continue;
    // Tested before adding, so exactly ruleLimit rules are accepted and the next active one
    // throws. Lines that give no rule are not counted.
    if (static_cast<std::int64_t>(rules.size()) >= ruleLimit) {
      throw ignoreFileFailure(
          SecureBuildContextFailureCode::limitExceeded,
          "the ignore file contains more than " + std::to_string(ruleLimit) + " active rules");
    }
    rules.push_back(std::move(*rule));
  }
  return DockerIgnoreRules(std::move(rules));
}

DockerIgnoreRules DockerIgnoreRules::load(int rootDescriptor, std::uint64_t byteLimit,
                                          std::int64_t ruleLimit, std::int64_t patternByteLimit) {
  const std::string name(kDockerignoreFileName);
  auto refused = [] {
    return ignoreFileFailure(SecureBuildContextFailureCode::invalidDockerignore,
                             "the ignore file must be a bounded, non-linked regular UTF-8 file");
  };
  struct stat inspected {};
  if (::fstatat(rootDescriptor, name.c_str(), &inspected, AT_SYMLINK_NOFOLLOW) != 0) {
    // No ignore file simply means no rules. Any other error is refused, so that an unreadable file
    // is not mistaken for a missing one.
    if (errno == ENOENT) return {};
    throw refused();
  }
  if (!S_ISREG(inspected.st_mode) || inspected.st_nlink != 1 ||
      static_cast<std::uint64_t>(inspected.st_size) > byteLimit) {
    throw refused();
  }

  // The name may lead to something else by now. O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK
  // keeps the open from hanging on a FIFO.
  corvel::ipc::UniqueFd file(
      ::openat(rootDescriptor, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file) {
    throw ignoreFileFailure(SecureBuildContextFailureCode::invalidDockerignore,
                            "the ignore file could not be opened safely");
  }
  struct stat opened {};
  // Ties the open descriptor to the file inspected above: same inode, size and times, and still a
  // single link.
  if (::fstat(file.get(), &opened) != 0 || !isUnchangedSingleLinkRegular(inspected, opened)) {
    throw ignoreFileFailure(SecureBuildContextFailureCode::fileChanged,
                            "the ignore file changed while it was being opened");
  }

  std::string text;
  text.reserve(static_cast<std::size_t>(inspected.st_size));
  char buffer[kReadChunkBytes];
  for (;;) {
    ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw ignoreFileFailure(SecureBuildContextFailureCode::invalidDockerignore,
                              "the ignore file could not be read");
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
    // The size was checked before opening, but the file can grow while it is read, so the bytes
    // actually received are counted as well.
    if (text.size() > byteLimit) {
      throw ignoreFileFailure(SecureBuildContextFailureCode::limitExceeded,
                              "the ignore file exceeds " + std::to_string(byteLimit) + " bytes");
    }
  }

  struct stat afterRead {};
  // Compared with the first inspection, so one check covers the whole span from there to the end
  // of the read.
  if (::fstat(file.get(), &afterRead) != 0 || !isUnchangedSingleLinkRegular(inspected, afterRead)) {
    throw ignoreFileFailure(SecureBuildContextFailureCode::fileChanged,
                            "the ignore file was modified while it was being read");
  }
  file.reset();

  // Checked on the complete text, because a multi-byte character can be split between two chunks.
  if (!corvel::isValidUtf8(text)) {
    throw ignoreFileFailure(SecureBuildContextFailureCode::invalidDockerignore,
                            "the ignore file is not valid UTF-8");
  }
  return parse(text, ruleLimit, patternByteLimit);
}

// Every rule is tried and the last match decides. With "*.log" followed by "!keep.log", "keep.log"
// is first ignored and then kept, while "x.log" stays ignored. A path that nothing matches is
// kept.
bool DockerIgnoreRules::isIgnored(std::string_view relativePath) const {
  bool ignored = false;
  for (const DockerIgnoreRule& rule : rules_) {
    if (rule.matches(relativePath)) ignored = !rule.isNegated();
  }
  return ignored;
}

namespace ProtectedSourcePolicy {

bool isExcludedComponent(std::string_view component) {
  // The lowered copy must outlive the view and the lambdas that use it. Since the name is
  // lowercased and the list entries are not, an entry with a capital letter would not match.
  const std::string lowered = corvel::lowercased(component);
  const std::string_view name = lowered;
  auto equalsAny = [name](std::span<const std::string_view> list) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  auto endsWithAny = [name](std::span<const std::string_view> list) {
    return std::any_of(list.begin(), list.end(),
                       [name](std::string_view suffix) { return name.ends_with(suffix); });
  };
  // The first test is a prefix match, so ".env.local" and ".envrc" are covered along with ".env".
  // Directories and names must match in full, the other two lists by their ending.
  return name.starts_with(".env") || equalsAny(excludedDirectories) || equalsAny(excludedNames) ||
         endsWithAny(credentialSuffixes) || endsWithAny(databaseSuffixes);
}

// One excluded component is enough, so everything beneath an excluded directory is excluded with
// it.
bool isExcluded(std::span<const std::string> components) {
  return std::any_of(components.begin(), components.end(),
                     [](const std::string& component) { return isExcludedComponent(component); });
}

bool isExcluded(std::span<const std::string_view> components) {
  return std::any_of(components.begin(), components.end(), isExcludedComponent);
}

}  // namespace ProtectedSourcePolicy

}  // namespace tavrin
