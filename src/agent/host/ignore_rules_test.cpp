/*
 * Tests that pin down how one ignore-file line becomes an anchored expression, how a list of such
 * rules decides a path, how the file is read from an open folder, and which path components the
 * fixed policy excludes. Refusals go through a helper that turns the thrown failure into a value,
 * which is then compared whole with an expected one. The rule and parsing tests work on strings
 * alone. The file tests use a fixture that makes a fresh temporary folder and lends its descriptor
 * to the loader.
 */
#include "agent/host/ignore_rules.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/host/build_context_records.h"
#include "platform/ipc/unique_fd.h"

namespace tavrin {
namespace {

using Code = SecureBuildContextFailureCode;

// Runs the call and returns a copy of the failure it throws, so a test can compare it with
// EXPECT_EQ. Exceptions of another type pass through and fail the test by themselves.
template <class F>
SecureBuildContextFailure failureOf(F&& call) {
  try {
    call();
  } catch (const SecureBuildContextFailure& failure) {
    return failure;
  }
  // ADD_FAILURE is used because the fatal macros return without a value and so need a void
  // function. The test is marked failed here, and the placeholder below only lets the caller's
  // comparison go on.
  ADD_FAILURE() << "expected a SecureBuildContextFailure";
  return SecureBuildContextFailure(Code::inputOutput, "", "no failure");
}

SecureBuildContextFailure ignoreFailure(Code code, std::string detail) {
  return SecureBuildContextFailure(code, ".dockerignore", std::move(detail));
}

DockerIgnoreRules parseWithStandardLimits(std::string_view text) {
  return DockerIgnoreRules::parse(text, kSecureBuildContextLimits.maximumDockerignoreRules,
                                  kSecureBuildContextLimits.maximumDockerignorePatternBytes);
}

// A pattern with a slash left after cleaning starts with "^" and is tied to the root; one without
// starts with "(?:^|/)" and may begin at any component. "/tmp/" cleans to "tmp", so it takes the
// second form. The common tail makes a match end at a component boundary and also cover whatever
// lies beneath it.
TEST(DockerIgnoreRule, TranslatesGlobsToAnchoredExpressions) {
  const struct {
    std::string_view line, expression;
  } cases[] = {
      {"*.log", R"((?:^|/)[^/]*\.log(?:$|/.*$))"},
      {"**/cache", R"(^(?:.*/)?cache(?:$|/.*$))"},
      {"src/*.log", R"(^src/[^/]*\.log(?:$|/.*$))"},
      {"/tmp/", R"((?:^|/)tmp(?:$|/.*$))"},
      {"a/**", R"(^a/.*(?:$|/.*$))"},
      {"file?.txt", R"((?:^|/)file[^/]\.txt(?:$|/.*$))"},
      {"[!a-c^]x", R"((?:^|/)[^a-c\^]x(?:$|/.*$))"},
      {"a\\*b", R"((?:^|/)a\*b(?:$|/.*$))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto rule = DockerIgnoreRule::fromLine(c.line, 1);
    // Fatal on purpose: the lines below dereference the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->expression(), c.expression);
    EXPECT_FALSE(rule->isNegated());
  }
}

TEST(DockerIgnoreRule, LiteralCharactersMatchOnlyThemselves) {
  for (char c = ' '; c <= '~'; ++c) {
    const std::string literal = std::string("a") + c + "b";
    // The counterexample must differ from the literal, and for 'x' the usual "axb" would be the
    // literal itself.
    const std::string other = c == 'x' ? "ayb" : "axb";
    SCOPED_TRACE(literal);
    // Escaped, every printable character is a literal; unescaped, all but the glob's own.
    auto escaped = DockerIgnoreRule::fromLine(std::string("a\\") + c + "b", 1);
    ASSERT_TRUE(escaped);
    EXPECT_TRUE(escaped->matches(literal));
    EXPECT_FALSE(escaped->matches(other));
    // Unescaped, these five are not plain literals: "a*b" and "a?b" would also match "axb", "a[b"
    // opens a class that never closes, "a\b" escapes the b, and "/" separates components. "]", "!"
    // and "#" stay in the test because they are ordinary in this position.
    if (std::string_view("*?[\\/").find(c) != std::string_view::npos) continue;
    auto plain = DockerIgnoreRule::fromLine(literal, 1);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->matches(literal));
    EXPECT_FALSE(plain->matches(other));
  }
}

TEST(DockerIgnoreRule, LinesWithoutAPatternYieldNoRule) {
  // Three ways to end up without a rule: nothing left after trimming, which includes the
  // ideographic space U+3000; a comment, even when indented; or a pattern that cleans to nothing,
  // as "a/.." does when ".." removes "a". A lone "!" negates nothing and is dropped too.
  for (std::string_view line : {"", "   ", "\t \u3000", "# a comment", "  # indented comment", "!",
                                "! ", "./", "/", "a/..", "./.", "!./"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(DockerIgnoreRule::fromLine(line, 1));
  }
}

TEST(DockerIgnoreRule, EscapedMarkersAndNegation) {
  // The backslash keeps the first character from being read as a marker, then acts as a normal
  // glob escape, so the path must contain the "#" itself.
  auto hash = DockerIgnoreRule::fromLine("\\#tag", 1);
  ASSERT_TRUE(hash);
  EXPECT_FALSE(hash->isNegated());
  EXPECT_TRUE(hash->matches("#tag"));
  EXPECT_FALSE(hash->matches("tag"));

  auto bang = DockerIgnoreRule::fromLine("\\!keep", 1);
  ASSERT_TRUE(bang);
  EXPECT_FALSE(bang->isNegated());
  EXPECT_TRUE(bang->matches("!keep"));
  EXPECT_FALSE(bang->matches("keep"));

  // Space is trimmed around the line, including the no-break space U+00A0 at its end, and again
  // between "!" and the pattern.
  auto negated = DockerIgnoreRule::fromLine(" ! keep\u00A0", 1);
  ASSERT_TRUE(negated);
  EXPECT_TRUE(negated->isNegated());
  EXPECT_TRUE(negated->matches("keep"));
}

TEST(DockerIgnoreRule, CleansPatternsLexically) {
  EXPECT_EQ(DockerIgnoreRule::lexicallyClean("a/../b", 1), "b");
  EXPECT_EQ(DockerIgnoreRule::lexicallyClean("//a/./b//c/", 1), "a/b/c");
  EXPECT_EQ(DockerIgnoreRule::lexicallyClean("a/b/../../c", 1), "c");
  // Each of these has a ".." with nothing left to remove. In "a/../../x" the first ".." takes away
  // "a" and the second would leave the root, although the pattern begins inside it.
  for (std::string_view pattern : {"..", "../x", "a/../../x", "./../x"}) {
    SCOPED_TRACE(pattern);
    EXPECT_EQ(failureOf([&] { (void)DockerIgnoreRule::fromLine(pattern, 7); }),
              ignoreFailure(Code::invalidDockerignore, "line 7 escapes the build-context root"));
  }
}

// The first four patterns fail during glob translation. "[z-a]" is well formed as a glob and is
// refused only when the expression is compiled, hence its different message. The NUL case passes
// its length, 8, because construction from a plain C string would stop at "nul".
TEST(DockerIgnoreRule, RefusesUnsafeAndInvalidPatterns) {
  const struct {
    std::string line, detail;
  } cases[] = {
      {"[].txt", "contains an invalid pattern"},
      {"[a/b].txt", "contains an invalid pattern"},
      {"[abc", "contains an invalid pattern"},
      {"trailing\\", "contains an invalid pattern"},
      {std::string("nul\0byte", 8), "contains unsafe characters"},
      {"bell\a", "contains unsafe characters"},
      {"cr\rin the middle", "contains unsafe characters"},
      {"[z-a]", "could not be compiled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(failureOf([&] { (void)DockerIgnoreRule::fromLine(c.line, 12); }),
              ignoreFailure(Code::invalidDockerignore, "line 12 " + c.detail));
  }
  // A tab inside a pattern is an ordinary character.
  auto tab = DockerIgnoreRule::fromLine("a\tb", 1);
  ASSERT_TRUE(tab);
  EXPECT_TRUE(tab->matches("a\tb"));
}

TEST(DockerIgnoreRules, LastMatchingRuleDecides) {
  const struct {
    std::string_view why, text, path;
    bool ignored;
  } cases[] = {
      {"no rules", "", "anything", false},
      {"suffix at the root", "*.log", "a.log", true},
      {"suffix at depth", "*.log", "src/x/a.log", true},
      {"a match covers what is beneath it", "*.log", "a.log/keep", true},
      {"the suffix must end a component", "*.log", "a.log.d/keep", false},
      {"anchored single star", "src/*.log", "src/a.log", true},
      {"anchored: not below another directory", "src/*.log", "lib/src/a.log", false},
      {"anchored: star does not cross a slash", "src/*.log", "src/x/a.log", false},
      {"double star at the root", "**/cache", "cache", true},
      {"double star at depth", "**/cache", "a/b/cache", true},
      {"double star is not a suffix match", "**/cache", "a/mycache", false},
      {"a name ignores the directory", "tmp", "tmp", true},
      {"and what is beneath it", "tmp", "tmp/a/b.txt", true},
      {"and the name at depth", "tmp", "src/tmp", true},
      {"but not a longer name", "tmp", "tmpfile", false},
      {"a leading slash still matches at depth", "/tmp", "src/tmp", true},
      {"a negation after the rule re-includes", "tmp\n!tmp/keep.txt", "tmp/keep.txt", false},
      {"a negation leaves the rest ignored", "tmp\n!tmp/keep.txt", "tmp/other.txt", true},
      {"a negation before the rule is overridden", "!tmp/keep.txt\ntmp", "tmp/keep.txt", true},
      {"a range", "[a-c].txt", "b.txt", true},
      {"outside the range", "[a-c].txt", "d.txt", false},
      {"a negated class", "[!a].txt", "b.txt", true},
      {"the negated member", "[!a].txt", "a.txt", false},
      {"question mark is one character", "?.txt", "é.txt", true},
      {"question mark is not a slash", "a?b", "a/b", false},
      {"literal dot", "a.txt", "abtxt", false},
      {"case-sensitive", "README", "readme", false},
      {"CRLF lines", "tmp\r\n!tmp/keep.txt\r\n", "tmp/keep.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // For "tmp\n!tmp/keep.txt" the path "tmp/keep.txt" matches both rules, and the later, negated
    // one wins; with the lines swapped, "tmp" comes last and the path is ignored. The "é" row
    // needs matching by character, since that letter takes two bytes in UTF-8.
    EXPECT_EQ(parseWithStandardLimits(c.text).isIgnored(c.path), c.ignored);
  }
}

TEST(DockerIgnoreRules, PathologicalPatternStillFinishes) {
  // Exponential for a backtracking engine; linear here by construction.
  std::string pattern;
  // The path holds no "b", so neither rule can match, and a backtracking engine would try every
  // way of sharing the 3000 letters among the stars before giving up. No time is measured: a slow
  // engine shows up as a test that does not end.
  for (int i = 0; i < 30; ++i) pattern += "**a";
  pattern += "**b";
  auto rules = parseWithStandardLimits(pattern + "\n" + std::string(200, '?') + "*b");
  const std::string path(3000, 'a');
  EXPECT_FALSE(rules.rules().front().matches(path));
  EXPECT_FALSE(rules.isIgnored(path));
}

TEST(DockerIgnoreRules, LineAndRuleLimits) {
  // Exactly 4096 bytes with the "#", so it is accepted. The next check adds one byte and is
  // refused, which shows that comments are measured as well and that blank lines count towards the
  // reported line number.
  const std::string comment4096 = "#" + std::string(4095, 'c');
  EXPECT_EQ(parseWithStandardLimits(comment4096 + "\n" + std::string(4096, 'x')).size(), 1u);
  EXPECT_EQ(failureOf([&] { (void)parseWithStandardLimits("a\n\n#" + std::string(4096, 'c')); }),
            ignoreFailure(Code::limitExceeded, "line 3 exceeds 4096 bytes"));
  // The carriage return of a CRLF line is not part of the line.
  EXPECT_EQ(parseWithStandardLimits(std::string(4096, 'x') + "\r\n").size(), 1u);

  std::string text;
  // 6144 lines but only 2048 rules: comments and blank lines do not use up the rule limit, so a
  // single further pattern is what exceeds it.
  for (int i = 0; i < 2048; ++i) text += "rule" + std::to_string(i) + "\n# comment\n\n";
  EXPECT_EQ(parseWithStandardLimits(text).size(), 2048u);
  EXPECT_EQ(
      failureOf([&] { (void)parseWithStandardLimits(text + "one-more\n"); }),
      ignoreFailure(Code::limitExceeded, "the ignore file contains more than 2048 active rules"));
}

// A project root with an ignore file, opened as a directory descriptor as the builder does.
class DockerIgnoreFile : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::path(testing::TempDir()) / "ignore-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string must be writable and is copied to
    // root_ only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    rootFd_.reset(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(rootFd_);
  }
  void TearDown() override {
    rootFd_.reset();
    std::filesystem::remove_all(root_);
  }

  // Binary mode keeps "\r\n" and malformed bytes exactly as given. The stream closes on return, so
  // the content is on file before a test calls load.
  void writeFile(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  DockerIgnoreRules load(std::uint64_t byteLimit = 1048576) {
    // The loader only borrows the descriptor; rootFd_ keeps ownership and closes it in TearDown.
    return DockerIgnoreRules::load(rootFd_.get(), byteLimit, 2048, 4096);
  }

  std::filesystem::path ignoreFile() const { return root_ / ".dockerignore"; }

  std::filesystem::path root_;
  corvel::ipc::UniqueFd rootFd_;
};

TEST_F(DockerIgnoreFile, MissingFileGivesNoRules) { EXPECT_TRUE(load().empty()); }

TEST_F(DockerIgnoreFile, LoadsRulesInFileOrder) {
  // The last line has no line break and must still become a rule.
  writeFile(ignoreFile(), "# build output\r\nout\r\n\r\n!out/keep\r\n*.tmp");
  DockerIgnoreRules rules = load();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_FALSE(rules.rules()[0].isNegated());
  EXPECT_TRUE(rules.rules()[1].isNegated());
  EXPECT_TRUE(rules.isIgnored("out/x"));
  EXPECT_FALSE(rules.isIgnored("out/keep"));
  EXPECT_TRUE(rules.isIgnored("a/b.tmp"));
}

TEST_F(DockerIgnoreFile, RefusesWhatIsNotOneBoundedRegularFile) {
  const auto refused =
      ignoreFailure(Code::invalidDockerignore,
                    "the ignore file must be a bounded, non-linked regular UTF-8 file");
  const auto target = root_ / "real-ignore";
  writeFile(target, "tmp\n");

  // The target is a valid ignore file, so the refusal can only come from the link itself.
  std::filesystem::create_symlink(target, ignoreFile());
  EXPECT_EQ(failureOf([&] { (void)load(); }), refused) << "symbolic link";
  std::filesystem::remove(ignoreFile());

  std::filesystem::create_directory(ignoreFile());
  EXPECT_EQ(failureOf([&] { (void)load(); }), refused) << "directory";
  std::filesystem::remove(ignoreFile());

  // Both names now share one file whose link count is 2, which is what gets refused; the content
  // is valid.
  std::filesystem::create_hard_link(target, ignoreFile());
  EXPECT_EQ(failureOf([&] { (void)load(); }), refused) << "hard link";
  std::filesystem::remove(ignoreFile());

  // No process writes to this FIFO, so a plain blocking open for reading would wait forever and
  // the test would hang instead of failing.
  ASSERT_EQ(::mkfifo(ignoreFile().c_str(), 0600), 0);
  EXPECT_EQ(failureOf([&] { (void)load(); }), refused) << "FIFO";
  std::filesystem::remove(ignoreFile());

  writeFile(ignoreFile(), "0123456789");
  EXPECT_EQ(failureOf([&] { (void)load(9); }), refused) << "over the byte limit";
  EXPECT_EQ(load(10).size(), 1u) << "at the byte limit";
}

TEST_F(DockerIgnoreFile, RefusesInvalidUtf8AndBadLines) {
  // 0xC3 starts a two-byte sequence, but 0x28 is not a continuation byte. The valid first line
  // does not rescue the file.
  writeFile(ignoreFile(), "ok\n\xC3\x28\n");
  EXPECT_EQ(failureOf([&] { (void)load(); }),
            ignoreFailure(Code::invalidDockerignore, "the ignore file is not valid UTF-8"));

  writeFile(ignoreFile(), "ok\n# fine\n../outside\n");
  EXPECT_EQ(failureOf([&] { (void)load(); }),
            ignoreFailure(Code::invalidDockerignore, "line 3 escapes the build-context root"));
}

// Names are compared whole, so "id_rsa.pub" and ".gitignore" pass, while ".env" is a prefix test
// that also catches ".environment". The Kelvin sign row needs Unicode lowercasing: it becomes
// "keystore.key" and then ends with ".key", which ASCII-only lowercasing would miss.
TEST(ProtectedSourcePolicy, ExcludesProtectedComponentsAtAnyDepth) {
  const struct {
    std::vector<std::string> components;
    bool excluded;
  } cases[] = {
      {{}, false},
      {{".env"}, true},
      {{"config", ".env.production"}, true},
      {{".Env.Local"}, true},
      {{".environment"}, true},
      {{"env"}, false},
      {{"keys", "id_rsa"}, true},
      {{"keys", "id_rsa.pub"}, false},
      {{"App.SQLite"}, true},
      {{"certs", "cert.PEM"}, true},
      {{"ios", "DerivedData", "x"}, true},
      {{"web", "Node_Modules", "react", "index.js"}, true},
      {{"build"}, true},  // a file named like a directory is still excluded
      {{"credentials", "notes.txt"}, true},
      {{"src", "main.c"}, false},
      {{"src", "database.py"}, false},
      {{"data", "app.db-wal"}, true},
      {{"terraform.tfstate.backup"}, true},
      {{"prod.tfstate"}, true},
      {{".github", "workflows", "ci.yml"}, true},
      {{".gitignore"}, false},
      {{"\u212Aeystore.\u212Aey"}, true},  // Kelvin signs lowercase to "k"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.components));
    EXPECT_EQ(ProtectedSourcePolicy::isExcluded(std::span<const std::string>(c.components)),
              c.excluded);
    // The views point into c.components, which outlives them. Both overloads must give the same
    // answer for every row.
    std::vector<std::string_view> views(c.components.begin(), c.components.end());
    EXPECT_EQ(ProtectedSourcePolicy::isExcluded(std::span<const std::string_view>(views)),
              c.excluded);
  }
}

}  // namespace
}  // namespace tavrin
