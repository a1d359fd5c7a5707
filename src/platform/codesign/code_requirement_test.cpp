#include "platform/codesign/code_requirement.h"

#include <gtest/gtest.h>

namespace corvel::codesign {
namespace {

TEST(CodeRequirementText, SortsIdentifiersAndWritesTheExactForm) {
  const struct {
    std::vector<std::string> identifiers;
    std::string team;
    std::string text;
  } cases[] = {
      {{"X"},
       "T",
       R"(anchor apple generic and (identifier "X") and certificate leaf[subject.OU] = "T")"},
      {{"com.fennbrook.corvel.cli", "com.fennbrook.corvel"},
       "ABCDE12345",
       R"(anchor apple generic and (identifier "com.fennbrook.corvel" or identifier "com.fennbrook.corvel.cli") and certificate leaf[subject.OU] = "ABCDE12345")"},
      {{"b", "c", "a"},
       "T",
       R"(anchor apple generic and (identifier "a" or identifier "b" or identifier "c") and certificate leaf[subject.OU] = "T")"},
      {{"a", "B"},
       "T",
       R"(anchor apple generic and (identifier "B" or identifier "a") and certificate leaf[subject.OU] = "T")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(codeRequirementText(c.identifiers, c.team), c.text);
    auto reversed = c.identifiers;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(codeRequirementText(reversed, c.team), c.text);
  }
}

TEST(CodeRequirement, CompilesWhatTheTextBuilderWrites) {
  auto requirement = CodeRequirement::compile(
      codeRequirementText({"com.fennbrook.corvel.cli", "com.fennbrook.corvel"}, "ABCDE12345"));
  ASSERT_TRUE(requirement);
  EXPECT_EQ(requirement->identifiers(),
            (std::vector<std::string>{"com.fennbrook.corvel", "com.fennbrook.corvel.cli"}));
  EXPECT_EQ(requirement->teamIdentifier(), "ABCDE12345");
}

TEST(CodeRequirement, RefusesEverythingOutsideTheGrammar) {
  const struct {
    std::string_view text, why;
  } cases[] = {
      {"", "empty"},
      {R"(anchor apple generic and () and certificate leaf[subject.OU] = "T")", "no clause"},
      {R"(anchor apple generic and (identifier "") and certificate leaf[subject.OU] = "T")",
       "empty identifier"},
      {R"(anchor apple generic and (identifier "a_b") and certificate leaf[subject.OU] = "T")",
       "underscore"},
      {R"(anchor apple generic and (identifier "a b") and certificate leaf[subject.OU] = "T")",
       "space inside the quotes"},
      {R"(anchor apple generic and (identifier X) and certificate leaf[subject.OU] = "T")",
       "unquoted identifier"},
      {R"(anchor apple generic and (identifier "X" or ) and certificate leaf[subject.OU] = "T")",
       "dangling or"},
      {R"(anchor apple generic and (identifier "X"  or identifier "Y") and certificate leaf[subject.OU] = "T")",
       "two spaces"},
      {R"(anchor apple generic and (identifier "X" and identifier "Y") and certificate leaf[subject.OU] = "T")",
       "and between identifiers"},
      {R"(anchor apple generic and identifier "X" and certificate leaf[subject.OU] = "T")",
       "no parentheses"},
      {R"( anchor apple generic and (identifier "X") and certificate leaf[subject.OU] = "T")",
       "leading space"},
      {R"(anchor apple generic and (identifier "X") and certificate leaf[subject.OU] = "T" )",
       "trailing space"},
      {"anchor apple generic and (identifier \"X\") and certificate leaf[subject.OU] = \"T\"\n",
       "trailing newline"},
      {R"(anchor apple generic and (identifier "X") and certificate leaf[subject.OU] = "T" or anchor apple)",
       "trailing clause"},
      {R"(Anchor apple generic and (identifier "X") and certificate leaf[subject.OU] = "T")",
       "capital letter"},
      {R"(anchor apple and (identifier "X") and certificate leaf[subject.OU] = "T")",
       "anchor apple without generic"},
      {R"(anchor apple generic and (identifier "X") and certificate leaf[subject.CN] = "T")",
       "another certificate field"},
      {R"(anchor apple generic and (identifier "X") and certificate leaf[subject.OU] = "")",
       "empty team"},
      {R"(anchor apple generic and (identifier "X") and certificate leaf[subject.OU] = "T)",
       "unterminated team"},
      {R"(anchor apple generic and (identifier "X"))", "no team clause"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(CodeRequirement::compile(c.text));
  }
}

TEST(CodeRequirement, HoldsOnlyForAListedIdentifierOfTheTeamSignedByTheTrustedKey) {
  const Ed25519PublicKey trusted{1};
  const Ed25519PublicKey other{2};
  auto requirement = CodeRequirement::compile(codeRequirementText({"a.cli", "a.desktop"}, "TEAM"));
  ASSERT_TRUE(requirement);
  auto identity = [](std::string identifier, std::string team, const Ed25519PublicKey& key) {
    return CodeIdentity{std::move(identifier), std::move(team), key, "", {}, ""};
  };
  const struct {
    CodeIdentity identity;
    bool satisfied;
    std::string_view why;
  } cases[] = {
      {identity("a.cli", "TEAM", trusted), true, "first identifier"},
      {identity("a.desktop", "TEAM", trusted), true, "second identifier"},
      {identity("a.agent", "TEAM", trusted), false, "identifier not listed"},
      {identity("A.CLI", "TEAM", trusted), false, "identifier in another case"},
      {identity("a.cli", "OTHER", trusted), false, "another team"},
      {identity("a.cli", "TEAM", other), false, "another signing key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(requirement->isSatisfiedBy(c.identity, trusted), c.satisfied);
  }
}

}  // namespace
}  // namespace corvel::codesign
