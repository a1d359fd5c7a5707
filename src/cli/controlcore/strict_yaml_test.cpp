/*
 * Checks the parser by comparing its trees with nodes built by hand, and its refusals with the
 * expected line and text. Node equality includes the line, so each expected tree also pins where
 * its nodes begin. Later tests cover carriage returns, the nesting bound, the numeric readers and
 * the wording of the error. The expected line numbers are counted by hand from the source strings,
 * so inserting a source line shifts all those after it.
 */
#include "cli/controlcore/strict_yaml.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrin {
namespace {

using Node = StrictYAMLNode;

Node parse(std::string_view source) { return StrictYAMLParser(source).parse(); }

Node scalar(std::string text, std::int64_t line) { return Node::scalar(std::move(text), line); }

// Throws for an absent key, so the test fails with the key's name instead of dereferencing null.
// The reference points into `mapping`, which must outlive it.
const Node& at(const Node& mapping, std::string_view key) {
  const Node* node = mapping.find(key);
  if (node == nullptr) throw std::runtime_error("no key " + std::string(key));
  return *node;
}

// Each row holds a source and the error it must cause; an absent line means the message names
// none. A missing nested value is reported on the line of its key or dash, not on the line after
// it.
TEST(StrictYAMLParser, RefusesWhatTheSubsetDoesNotHoldNamingTheLine) {
  const struct {
    const char* source;
    std::optional<std::int64_t> line;
    const char* message;
  } cases[] = {
      {"a: 1\nb:\t2\n", 2, "Tabs are not allowed; use spaces."},
      {"a: 1\n# x \"\t\"\n", 2, "Tabs are not allowed; use spaces."},
      {"a: 1\n   # comment\n", 2, "Indentation must use multiples of two spaces."},
      {"a: 1\n&anchor b\n", 2, "YAML aliases, anchors, and tags are not supported."},
      {"\n# only\n---\n...\n", std::nullopt, "The manifest is empty."},
      {"  a: 1\n", 1, "The document must start at column one."},
      {"a: 1\n  b: 2\n", 2, "Invalid indentation."},
      {"a:\n", 1, "a needs an indented value."},
      {"a:\n      b: 1\n", 1, "a needs an indented value."},
      {"a:\n- x\n", 1, "a needs an indented value."},
      {"a: 1\njust text\n", 2, "Expected key: value."},
      {"a b: 1\n", 1, "Invalid mapping key."},
      {": 1\n", 1, "Invalid mapping key."},
      {"a: 1\na: 2\n", 2, "Duplicate field: a."},
      {"l:\n  - k: 1\n    k: 2\n", 3, "Duplicate field: k."},
      {"l:\n  -\n  - x\n", 2, "List item needs an indented value."},
      {"l:\n  - npm run start:dev\n", 2, "Invalid mapping key."},
      {"a: [x, y\n", 1, "Inline list is missing ]."},
      {"a: [x, y,]\n", 1, "Invalid inline list."},
      {"a: [,x]\n", 1, "Inline list contains an empty item."},
      {"a: [x,,y]\n", 1, "Inline list contains an empty item."},
      {"a: ['x, y]\n", 1, "Invalid inline list."},
      {"a: \"abc\n", 1, "Unterminated quoted value."},
      {"a: \"\n", 1, "Unterminated quoted value."},
      {"a: \"x\" \"y\"\n", 1, "Invalid double-quoted value."},
      {"a: \"\\q\"\n", 1, "Invalid double-quoted value."},
      {"a: {}\n", 1, "Unsupported YAML syntax."},
      {"a: |\n", 1, "Unsupported YAML syntax."},
      {"a: >\n", 1, "Unsupported YAML syntax."},
      {"a: x&y\n", 1, "Unsupported YAML syntax."},
      {"a: *ref\n", 1, "Unsupported YAML syntax."},
      {"a:\nb: 1\n", 1, "a needs an indented value."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    try {
      parse(c.source);
      // Records the failure without leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << "parsed";
    } catch (const TavrinManifestError& error) {
      EXPECT_EQ(error.line(), c.line);
      EXPECT_EQ(error.text(), c.message);
    }
  }
}

TEST(StrictYAMLParser, ReadsScalarsCommentsAndQuotesAsWritten) {
  const Node root = parse(
      "name: web # the app\n"
      "tag: web#1\n"
      "quoted: 'a # b'\n"
      "# a comment line\n"
      "port:8080\n"
      "url: http://x:1/y\n"
      "single: 'it''s'\n"
      "double: \"a\\tb\"\n"
      "bang: !plain\n"
      "ampersand: \"a&b\"\n"
      "flow: {a: b\n"
      "---\n"
      "truth: true\n");
  EXPECT_EQ(at(root, "name"), scalar("web", 1));
  EXPECT_EQ(at(root, "tag"), scalar("web#1", 2));
  EXPECT_EQ(at(root, "quoted"), scalar("a # b", 3));
  EXPECT_EQ(at(root, "port"), scalar("8080", 5));
  EXPECT_EQ(at(root, "url"), scalar("http://x:1/y", 6));
  EXPECT_EQ(at(root, "single"), scalar("it's", 7));
  EXPECT_EQ(at(root, "double"), scalar("a\tb", 8));
  EXPECT_EQ(at(root, "bang"), scalar("!plain", 9));
  EXPECT_EQ(at(root, "ampersand"), scalar("a&b", 10));
  // Only an exact "{}" is refused; other text beginning with a brace is kept as plain text.
  EXPECT_EQ(at(root, "flow"), scalar("{a: b", 11));
  EXPECT_EQ(at(root, "truth"), scalar("true", 13));
}

TEST(StrictYAMLParser, ReadsSequencesMappingsAndInlineListsWithTheirLines) {
  const Node root = parse(
      "list:\n"
      "  - start:dev\n"
      "  -  spaced\n"
      "  - 'npm run start:dev'\n"
      "  - name: a\n"
      "    port: 1\n"
      "  - name:\n"
      "      first: x\n"
      "    extra: y\n"
      "  -\n"
      "    nested: z\n"
      "inline: [npm, 'a, b', \"start\"]\n"
      "empty: [ ]\n"
      "nested: [[x]]\n");
  const Node& list = at(root, "list");
  ASSERT_EQ(list.kind(), Node::Kind::sequence);
  EXPECT_EQ(list.line(), 2);
  const auto& items = list.items();
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0], Node::mapping({{"start", scalar("dev", 2)}}, 2));
  // One space after the dash belongs to the marker; the second stays in the text.
  EXPECT_EQ(items[1], scalar(" spaced", 3));
  EXPECT_EQ(items[2], scalar("npm run start:dev", 4));
  EXPECT_EQ(items[3], Node::mapping({{"name", scalar("a", 5)}, {"port", scalar("1", 6)}}, 5));
  EXPECT_EQ(items[4], Node::mapping({{"name", Node::mapping({{"first", scalar("x", 8)}}, 8)},
                                     {"extra", scalar("y", 9)}},
                                    7));
  EXPECT_EQ(items[5], Node::mapping({{"nested", scalar("z", 11)}}, 11));
  EXPECT_EQ(at(root, "inline"),
            Node::sequence({scalar("npm", 12), scalar("a, b", 12), scalar("start", 12)}, 12));
  EXPECT_EQ(at(root, "empty"), Node::sequence({}, 13));
  EXPECT_EQ(at(root, "nested"), Node::sequence({Node::sequence({scalar("x", 14)}, 14)}, 14));
}

// Both line feeds follow a carriage return, so neither ends a line. Trimming leaves these
// characters alone, and the first value therefore runs to the end of the source.
TEST(StrictYAMLParser, TakesCarriageReturnLineFeedAsOneCharacterSoSuchAFileIsOneLine) {
  const Node root = parse("a: 1\r\nb: 2\r\n");
  ASSERT_EQ(root.entries().size(), 1u);
  EXPECT_EQ(at(root, "a"), scalar("1\r\nb: 2\r\n", 1));
}

TEST(StrictYAMLParser, RefusesNestingBeyondItsBound) {
  std::string deep = "a: ";
  // The outermost list has depth 0 and each bracket adds one, so 100 brackets pass the limit of 64
  // well before x is reached.
  for (int i = 0; i < 100; ++i) deep += "[";
  deep += "x";
  for (int i = 0; i < 100; ++i) deep += "]";
  try {
    parse(deep);
    FAIL() << "parsed";
  } catch (const TavrinManifestError& error) {
    EXPECT_EQ(error.text(), "The manifest nests too deeply.");
  }
}

TEST(StrictYAMLNode, ReadsIntegersAndNumbersStrictly) {
  // An absent value means the reader must refuse the text. The two readers differ on purpose in
  // rows such as "2.0" and "0x10", which are numbers but not integers. 9223372036854775808 is one
  // too large for the integer but exact as a double.
  const struct {
    const char* text;
    std::optional<std::int64_t> integer;
    std::optional<double> number;
  } cases[] = {
      {"42", 42, 42.0},
      {"+7", 7, 7.0},
      {"-9223372036854775808", INT64_MIN, -9223372036854775808.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808.0},
      {"007", 7, 7.0},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"2.0", std::nullopt, 2.0},
      {"0x10", std::nullopt, 16.0},
      {"1e3", std::nullopt, 1000.0},
      {"inf", std::nullopt, std::nullopt},
      {"nan", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Node node = scalar(c.text, 3);
    if (c.integer) {
      EXPECT_EQ(node.integer("p"), *c.integer);
    } else {
      try {
        node.integer("p");
        ADD_FAILURE() << "read an integer";
      } catch (const TavrinManifestError& error) {
        EXPECT_EQ(error, TavrinManifestError(3, "p must be an integer."));
      }
    }
    if (c.number) {
      EXPECT_EQ(node.number("p"), *c.number);
    } else {
      EXPECT_THROW(node.number("p"), TavrinManifestError);
    }
  }
  // Equality of errors compares only line and text, so the prefixed message is checked separately.
  EXPECT_EQ(TavrinManifestError(4, "x").what(), std::string("tavrin.yaml line 4: x"));
  EXPECT_EQ(TavrinManifestError(std::nullopt, "x").what(), std::string("tavrin.yaml: x"));
  try {
    // A sequence must be refused for its kind before its empty text is read as a number.
    Node::sequence({}, 5).integer("p");
    FAIL();
  } catch (const TavrinManifestError& error) {
    EXPECT_EQ(error, TavrinManifestError(5, "p must be a value."));
  }
}

}  // namespace
}  // namespace tavrin
