/*
 * Pins the exact output of the catalogue functions: script text, command counts, version fields
 * and error codes. The counts tie the tests to the tables, so adding or removing a command means
 * changing the numbers here too. Failures are examined through a helper that turns a thrown
 * CLIError into a value whose fields can be compared.
 */
#include "cli/clikit/catalogue.h"

#include <gtest/gtest.h>

#include "cli/clikit/cli_error.h"

namespace tavrin::TavrinCLI {
namespace {

using Scopes = std::set<std::string, std::less<>>;

// Returns a copy of the error, so its fields outlive the handler. An exception of another type
// passes straight through, and a call that throws nothing raises runtime_error, so either case
// fails the test.
CLIError errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const CLIError& error) {
    return error;
  }
  throw std::runtime_error("no CLIError");
}

TEST(Catalogue, WritesTheThreeCompletionScripts) {
  const std::string words =
      "help version completion whoami status doctor capabilities deploy list show start stop "
      "rollback logs env scale domain database billing address delete";
  EXPECT_EQ(completionCommand(std::vector<std::string>{"zsh"})["data"]["script"],
            "#compdef tavrin\n_arguments '1:command:(" + words + ")' '*::argument:->args'\n");
  EXPECT_EQ(completionCommand(std::vector<std::string>{"bash"})["data"]["script"],
            "_tavrin_complete() { COMPREPLY=( $(compgen -W '" + words +
                "' -- \"${COMP_WORDS[COMP_CWORD]}\") ); }\ncomplete -F _tavrin_complete tavrin\n");
  const Json fish = completionCommand(std::vector<std::string>{"fish"});
  EXPECT_EQ(fish["data"]["shell"], "fish");
  const std::string script = fish["data"]["script"];
  // One line for each of the 21 completion words, each ended by a newline.
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 21);
  EXPECT_TRUE(script.starts_with("complete -c tavrin -f -n '__fish_use_subcommand' -a 'help'\n"));
  EXPECT_TRUE(script.ends_with("-a 'delete'\n"));

  // The number of words is judged before the shell's name, so "zsh" followed by anything else is
  // an invalid command and not an invalid shell.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{}, std::vector<std::string>{"zsh", "bash"},
        std::vector<std::string>{"zsh", "--x"}}) {
    EXPECT_EQ(errorOf([&] { completionCommand(words); }).code, "invalid_command");
  }
  // Shell names are compared with case, so "Zsh" is refused.
  const CLIError shell = errorOf([] { completionCommand(std::vector<std::string>{"Zsh"}); });
  EXPECT_EQ(shell.code, "invalid_input");
  EXPECT_EQ(shell.message(), "completion shell must be zsh, bash, or fish.");
}

TEST(Catalogue, AdvertisesWhatTheScopesOpen) {
  const auto always = advertisedCommands({}, /*addressesAvailable=*/true);
  // The catalogue has 37 names; without scopes the 3 address and 4 billing commands drop out,
  // which leaves 30.
  EXPECT_EQ(always.size(), 30u);
  EXPECT_EQ(always.front(), "help");
  EXPECT_EQ(always.back(), "delete");
  const auto has = [](const std::vector<std::string>& commands, std::string_view name) {
    return std::find(commands.begin(), commands.end(), name) != commands.end();
  };
  const Scopes domains{"personal_cloud:domains:read", "personal_cloud:domains:manage"};
  // Holding both domains scopes does not help while managed addresses are unavailable.
  EXPECT_FALSE(has(advertisedCommands(domains, false), "address get"));
  const auto readOnly = advertisedCommands({"personal_cloud:domains:read"}, true);
  EXPECT_TRUE(has(readOnly, "address get"));
  EXPECT_TRUE(has(readOnly, "address check"));
  EXPECT_FALSE(has(readOnly, "address set"));
  EXPECT_TRUE(has(advertisedCommands(domains, true), "address set"));
  const auto billing = advertisedCommands({"personal_cloud:billing:read"}, false);
  EXPECT_TRUE(has(billing, "billing status"));
  EXPECT_TRUE(has(billing, "billing invoices"));
  EXPECT_FALSE(has(billing, "billing open"));
  EXPECT_FALSE(has(billing, "billing selection"));
  // The manage scope alone opens nothing in billing, because the read scope is tested first.
  EXPECT_FALSE(has(advertisedCommands({"personal_cloud:billing:manage"}, false), "billing open"));
  // With all four scopes and addresses available nothing is skipped, so the full 37 names come
  // back.
  EXPECT_EQ(advertisedCommands({"personal_cloud:domains:read", "personal_cloud:domains:manage",
                                "personal_cloud:billing:read", "personal_cloud:billing:manage"},
                               true)
                .size(),
            37u);
}

TEST(Catalogue, ReportsTheVersionAndTheDoctorsVerdict) {
  const Json version = versionDictionary();
  // The protocol number is written out here, so raising it in the shared code fails this test
  // until the expectation is changed as well.
  EXPECT_EQ(version["xpc_protocol"], 12);
  EXPECT_EQ(version["manifest_version"], 2);
  EXPECT_EQ(version["runtime_plan"], "tavrin.runtime-plan.v2");
#if defined(__x86_64__)
  EXPECT_EQ(version["architecture"], "amd64");
#endif
  // The exact size catches a field added to the record without a matching expectation.
  EXPECT_EQ(version.size(), 6u);

  const Json ready{{"runtime", "ready"}, {"deployment", "ready"}, {"blockers", Json::array()}};
  EXPECT_EQ(doctorReport(ready)["data"], ready);
  // Three ways of not being ready: one part blocked, a value in the wrong case, and both keys
  // missing. Each must return the status unchanged as the error's data.
  for (const Json& status :
       {Json{{"runtime", "ready"}, {"deployment", "blocked"}, {"blockers", {1}}},
        Json{{"runtime", "Ready"}, {"deployment", "ready"}}, Json::object()}) {
    const CLIError error = errorOf([&] { doctorReport(status); });
    EXPECT_EQ(error.code, "runtime_not_ready");
    EXPECT_EQ(error.exitCode, 3);
    EXPECT_EQ(error.data, status);
    EXPECT_EQ(error.suggestion, "Open Tavrin and resolve the reported runtime blockers.");
  }
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The letter is outside ASCII and takes two bytes in UTF-8, so this value holds only if the
  // digest runs over those bytes.
  EXPECT_EQ(digest("é"), "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c");
}

}  // namespace
}  // namespace tavrin::TavrinCLI
