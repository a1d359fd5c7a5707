// The deploy's environment values: name conflicts, versions, scopes, standard input and the
// process environment.
#include "cli/deploy/deploy_secrets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "cli/clikit/cli_error.h"
#include "shared/plan/validation.h"

namespace tavrin {
namespace {

using corvel::RuntimeSecretScopeV1;
using Scope = TavrinManifest::ValueScope;

// Gives back a copy, since the caught object ends with its handler. Any other exception type
// passes through, and a call that throws nothing ends in the runtime_error, so both fail the test
// instead of yielding a default error.
CLIError cliErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const CLIError& error) {
    return error;
  }
  throw std::runtime_error("no CLIError");
}

// A pipe whose write end held `text` and is closed.
class Input {
 public:
  // The whole text is written before anyone reads, so it must fit the pipe's buffer or the
  // constructor would block. With the write end closed, a reader gets end-of-file after the text
  // instead of waiting.
  explicit Input(std::string_view text) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read_ = fds[0];
    if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("write");
    }
    ::close(fds[1]);
  }
  ~Input() { ::close(read_); }
  int fd() const { return read_; }

 private:
  int read_ = -1;
};

// A terminal: the controlling side of a new pseudo-terminal.
class Terminal {
 public:
  Terminal() {
    // O_NOCTTY, here and on the slave, keeps the new pair from becoming the test process's own
    // controlling terminal.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      throw std::runtime_error("pty");
    }
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave_ < 0) throw std::runtime_error("pty slave");
  }
  ~Terminal() {
    ::close(slave_);
    ::close(master_);
  }
  // The slave is the side handed out, so the code under test sees a descriptor that is a terminal.
  int fd() const { return slave_; }

 private:
  int master_ = -1;
  int slave_ = -1;
};

std::string text(const corvel::SecretBytes& bytes) { return std::string(bytes.view()); }

TavrinManifest manifestWith(std::map<std::string, TavrinManifest::Variable> variables,
                            std::map<std::string, TavrinManifest::Secret> secrets = {}) {
  TavrinManifest manifest;
  manifest.variables = std::move(variables);
  manifest.secrets = std::move(secrets);
  return manifest;
}

TEST(DeploySecretMaterial, NameConflictsComeFirstInTheirOrder) {
  struct Case {
    std::optional<std::string> database;
    std::vector<std::string> env;
    std::string code;
    std::string message;
  };
  // SHARED is both a variable and a secret, so every case below also holds that conflict. The
  // first two therefore show that the database check comes before it. The third shows it coming
  // before the --env check, because B_VAR is declared too but only SHARED is reported.
  const auto manifest = manifestWith({{"B_VAR", {"x", Scope::runtime}}, {"SHARED", {"x", Scope::runtime}}},
                                     {{"A_SECRET", {"env", Scope::runtime}}, {"SHARED", {"env", Scope::runtime}}});
  const std::vector<Case> cases = {
      {"A_SECRET", {"B_VAR"}, "database_variable_conflict",
       "A_SECRET is managed by the database attachment and cannot also be declared as a variable "
       "or secret."},
      {"DB_URL", {"DB_URL"}, "database_variable_conflict",
       "DB_URL is managed by the database attachment and cannot also be declared as a variable or "
       "secret."},
      {std::nullopt, {"B_VAR"}, "environment_name_conflict",
       "The same name appears in variables and secrets: SHARED."},
  };
  for (const auto& c : cases) {
    // Both entry points must report the same conflict. No test value is set for the env secrets,
    // so the resolving call has to find the conflict before it looks for values.
    for (bool resume : {true, false}) {
      const CLIError error = cliErrorOf([&] {
        if (resume) {
          TavrinCLI::resumeEnvironmentMaterial(manifest, c.database, c.env);
        } else {
          TavrinCLI::resolveSecretMaterial(manifest, c.database, c.env);
        }
      });
      EXPECT_EQ(error.code, c.code);
      EXPECT_EQ(error.message(), c.message);
      EXPECT_EQ(error.exitCode, TavrinCLI::kExitInvalidInput);
    }
  }
  // Without SHARED the --env check is reached. The message lists the clashing names sorted, not in
  // the order given, and leaves out OTHER, which the manifest does not declare.
  const auto clean = manifestWith({{"B_VAR", {"x", Scope::runtime}}}, {{"A_SECRET", {"env", Scope::runtime}}});
  const CLIError envConflict = cliErrorOf(
      [&] { TavrinCLI::resolveSecretMaterial(clean, std::nullopt, {"B_VAR", "OTHER", "A_SECRET"}); });
  EXPECT_EQ(envConflict.message(),
            "These --env names are already declared in tavrin.yaml: A_SECRET, B_VAR.");
}

TEST(DeploySecretMaterial, VariablesKeepTheirVersionSecretsGetANewOneEachRun) {
  ::setenv("TVTEST_TOKEN", "token-value-1", 1);
  // SITE has both scopes and gives two references, the token gives one: three in all, with
  // variables before secrets and build before runtime.
  const auto manifest = manifestWith({{"SITE", {"example-site", Scope::both}}},
                                     {{"TVTEST_TOKEN", {"env", Scope::runtime}}});
  auto first = TavrinCLI::resolveSecretMaterial(manifest, std::nullopt, {});
  auto second = TavrinCLI::resolveSecretMaterial(manifest, std::nullopt, {});
  ::unsetenv("TVTEST_TOKEN");

  ASSERT_EQ(first.references.size(), 3u);
  const std::string literal = TavrinCLI::literalVersion("example-site");
  // The prefix "literal-v1-" has 11 characters, and 11 + 24 hex digits = 35.
  EXPECT_EQ(literal.size(), 35u);
  EXPECT_EQ(first.references[0].name, "SITE");
  EXPECT_EQ(first.references[0].scope, RuntimeSecretScopeV1::build);
  EXPECT_EQ(first.references[1].name, "SITE");
  EXPECT_EQ(first.references[1].scope, RuntimeSecretScopeV1::runtime);
  EXPECT_EQ(first.references[0].version, literal);
  EXPECT_EQ(first.references[1].version, literal);
  EXPECT_EQ(second.references[0].version, literal);
  // Thirty-six characters of hex digits and hyphens, the length of a UUID in text form.
  EXPECT_TRUE(std::regex_match(first.references[2].version,
                               std::regex("external-v1-[0-9a-f-]{36}")));
  // The token's value is the same in both runs, yet its version differs, and the release identity
  // differs with it. A literal's version depends on the value alone.
  EXPECT_NE(first.references[2].version, second.references[2].version);
  EXPECT_NE(first.releaseIdentity, second.releaseIdentity);
  EXPECT_EQ(text(first.buildValues.at("SITE")), "example-site");
  EXPECT_EQ(text(first.runtimeValues.at("SITE")), "example-site");
  EXPECT_EQ(text(first.runtimeValues.at("TVTEST_TOKEN")), "token-value-1");
  EXPECT_FALSE(first.buildValues.contains("TVTEST_TOKEN"));
  EXPECT_TRUE(first.requestsSecretReuse);

  // The token is unset by now, so this call succeeds only if it reads no value. Its external
  // version is a fixed word instead of a random one.
  const auto resume = TavrinCLI::resumeEnvironmentMaterial(manifest, std::nullopt, {});
  ASSERT_EQ(resume.references.size(), 3u);
  EXPECT_EQ(resume.references[2].version, "external-resume-intent-v1");
  EXPECT_EQ(resume.environment[0].literalVersion, literal);
  EXPECT_EQ(resume.environment[2].kind, corvel::RuntimeCLIEnvironmentIntentKindV1::external);
}

TEST(DeploySecretMaterial, BuildValuesNeedEightBytes) {
  // Seven bytes is one below the limit. Scope both is enough to trigger it, because the value
  // would also go to the build.
  const auto shortBoth = manifestWith({{"SEVEN", {"1234567", Scope::both}}});
  EXPECT_EQ(cliErrorOf([&] { TavrinCLI::resolveSecretMaterial(shortBoth, std::nullopt, {}); }).message(),
            "Build-time value SEVEN must contain at least 8 bytes.");
  // The same seven bytes pass when only the runtime gets them.
  const auto shortRuntime = manifestWith({{"SEVEN", {"1234567", Scope::runtime}}});
  EXPECT_EQ(TavrinCLI::resolveSecretMaterial(shortRuntime, std::nullopt, {}).runtimeValues.size(), 1u);
}

TEST(DeploySecretMaterial, StandardInputIsReadOnlyForOnePipedSecret) {
  const auto one = manifestWith({}, {{"DEPLOY_KEY", {"stdin", Scope::runtime}}});
  {
    // All trailing line endings are removed, not just one: six bytes go in and "abc" remains.
    Input input("abc\r\n\n");
    auto material = TavrinCLI::resolveSecretMaterial(one, std::nullopt, {}, input.fd());
    EXPECT_EQ(text(material.runtimeValues.at("DEPLOY_KEY")), "abc");
    EXPECT_TRUE(material.missingExternal.empty());
  }
  {
    Terminal terminal;  // nothing is read from a terminal
    // A secret that cannot be read from a terminal is no error. It is listed as missing once per
    // scope, build first, and gets neither a reference nor a value.
    const auto both = manifestWith({}, {{"DEPLOY_KEY", {"stdin", Scope::both}}});
    auto material = TavrinCLI::resolveSecretMaterial(both, std::nullopt, {}, terminal.fd());
    ASSERT_EQ(material.missingExternal.size(), 2u);
    EXPECT_EQ(material.missingExternal[0].scope, RuntimeSecretScopeV1::build);
    EXPECT_EQ(material.missingExternal[1].scope, RuntimeSecretScopeV1::runtime);
    EXPECT_TRUE(material.references.empty());
    EXPECT_TRUE(material.buildValues.empty() && material.runtimeValues.empty());
    EXPECT_TRUE(material.requestsSecretReuse);
  }
  {
    // Only line endings arrive, so the trimmed value is empty. The input is a pipe, so this counts
    // as a value that is too short and not as a missing one.
    Input input("\r\n\n");
    const auto build = manifestWith({}, {{"DEPLOY_KEY", {"stdin", Scope::build}}});
    EXPECT_EQ(cliErrorOf([&] { TavrinCLI::resolveSecretMaterial(build, std::nullopt, {}, input.fd()); }).code,
              "build_value_too_short");
  }
  {
    Input input("left unread");
    const auto two = manifestWith({}, {{"A_KEY", {"stdin", Scope::runtime}},
                                       {"B_KEY", {"stdin", Scope::runtime}}});
    EXPECT_EQ(cliErrorOf([&] { TavrinCLI::resolveSecretMaterial(two, std::nullopt, {}, input.fd()); }).code,
              "stdin_secret_ambiguous");
    // The write end is closed, so a drained pipe would return 0 here. Getting one byte shows that
    // the ambiguity was refused before reading.
    char byte = 0;
    EXPECT_EQ(::read(input.fd(), &byte, 1), 1);  // nothing was read
  }
}

TEST(DeploySecretMaterial, EnvironmentValuesMustBeSet) {
  ::unsetenv("TVTEST_ABSENT");
  const auto manifest = manifestWith({}, {{"TVTEST_ABSENT", {"env", Scope::runtime}}});
  const CLIError fromManifest =
      cliErrorOf([&] { TavrinCLI::resolveSecretMaterial(manifest, std::nullopt, {}); });
  EXPECT_EQ(fromManifest.code, "secret_source_missing");
  EXPECT_EQ(fromManifest.message(), "The environment variable TVTEST_ABSENT is required by tavrin.yaml.");
  // The same absent variable asked for without a manifest: the message now names --env as the
  // source that requires it.
  const CLIError fromOption =
      cliErrorOf([&] { TavrinCLI::resolveSecretMaterial(std::nullopt, std::nullopt, {"TVTEST_ABSENT"}); });
  EXPECT_EQ(fromOption.message(), "The environment variable TVTEST_ABSENT is required by --env.");
  EXPECT_EQ(fromOption.suggestion, "Set TVTEST_ABSENT for this command and retry.");
}

TEST(DeploySecretMaterial, NothingDeclaredAndReservedNames) {
  // The descriptor is passed although no secret is declared, and the read at the end checks that
  // its text is still there.
  Input input("never read");
  auto empty = TavrinCLI::resolveSecretMaterial(std::nullopt, std::nullopt, {}, input.fd());
  EXPECT_TRUE(empty.references.empty() && empty.buildValues.empty() && empty.runtimeValues.empty());
  // With nothing declared the identity is a fixed word, so it does not change from run to run as
  // it does with external secrets.
  EXPECT_EQ(empty.releaseIdentity, "none");
  EXPECT_FALSE(empty.requestsSecretReuse);
  char byte = 0;
  EXPECT_EQ(::read(input.fd(), &byte, 1), 1);

  // PATH passes the name checks; the shared reference rules refuse it.
  EXPECT_THROW(TavrinCLI::resumeEnvironmentMaterial(std::nullopt, std::nullopt, {"PATH"}),
               corvel::RuntimePlanValidationError);
}

}  // namespace
}  // namespace tavrin
