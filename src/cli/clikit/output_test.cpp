/*
 * Checks the exact bytes that results and failures produce in text and JSON modes, and the
 * argument handling that comes before them. Results are built with envelope and written into
 * string streams, so the expected strings show each tab, line end and fallback. The failure tests
 * use separate streams for output and errors to see which one a mode writes to. Secrets remembered
 * in one test stay in the process-wide list for the tests that run after it.
 */
#include "cli/clikit/output.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/clikit/dispatch.h"
#include "cli/clikit/envelopes.h"

namespace tavrin::TavrinCLI {
namespace {

using Words = std::vector<std::string>;

std::string textOf(const Json& result) {
  std::ostringstream out;
  emit(result, CLIOutputMode::text, out);
  return out.str();
}

TEST(Output, WritesResultsInTextMode) {
  EXPECT_EQ(textOf(envelope("help", Json{{"topic", "root"}, {"text", "Usage"}})), "Usage\n");
  EXPECT_EQ(textOf(envelope("completion", Json{{"shell", "zsh"}, {"script", "a\nb\n"}})), "a\nb\n");
  // The second record has a null timestamp, no stream and a numeric message, so its three
  // fallbacks appear: a dash, "log" and an empty message.
  EXPECT_EQ(
      textOf(envelope(
          "logs", Json::array({Json{{"timestamp", "t1"}, {"stream", "stderr"}, {"message", "m"}},
                               Json{{"timestamp", nullptr}, {"message", 5}}}))),
      "t1\tstderr\tm\n-\tlog\t\n");
  EXPECT_EQ(textOf(envelope("list", Json::array())), "No results.\n");
  EXPECT_EQ(textOf(envelope("list", Json::array({Json{{"name", "a"}, {"state", "running"}}}))),
            "NAME\tSTATE\tURL\na\trunning\t-\n");
  // A command without a layout gets the ID, NAME and STATE columns. The number prints in decimal,
  // the empty name stays an empty cell rather than a dash, and true becomes "yes".
  EXPECT_EQ(
      textOf(envelope("app show", Json::array({Json{{"id", 1}, {"name", ""}, {"state", true}}}))),
      "ID\tNAME\tSTATE\n1\t\tyes\n");
  // The absent status becomes a dash, and the total is printed as the stored 1250 cents without
  // conversion.
  EXPECT_EQ(textOf(envelope(
                "billing invoices",
                Json::array({Json{{"id", "in_1"}, {"total_cents", 1250}, {"currency", "eur"}}}))),
            "INVOICE\tSTATUS\tTOTAL\tCURRENCY\nin_1\t-\t1250\teur\n");
  // Keys come out in ascending order whatever the order of insertion, the null is skipped, and the
  // nested array is written as compact JSON.
  EXPECT_EQ(
      textOf(envelope("status", Json{{"b", true}, {"a", "x/y"}, {"n", nullptr}, {"l", {1, "s"}}})),
      "a: x/y\nb: true\nl: [1,\"s\"]\n");
  // A plain string is neither a list of records nor an object, so its content is not printed.
  EXPECT_EQ(textOf(envelope("x", "just text")), "Done\n");

  std::ostringstream json;
  emit(envelope("version", Json{{"url", "https://x/"}}), CLIOutputMode::streamJson, json);
  // The serializer writes each slash as \/ and sorts the keys, so the whole line can be compared
  // as text.
  EXPECT_EQ(
      json.str(),
      "{\"command\":\"version\",\"data\":{\"url\":\"https:\\/\\/x\\/\"},"
      "\"schema_version\":\"tavrin.cli.result.v2\",\"status\":\"succeeded\",\"warnings\":[]}\n");
}

TEST(Output, NamesTheCommandFromItsWords) {
  // The cases cover options before, between and after the command words. In the "env --output text
  // list" case the value "text" is skipped, which leaves "env list"; "address" keeps one word
  // because it is not among the two-word families.
  const struct {
    Words arguments;
    std::string name;
  } cases[] = {
      {{"env", "set", "APP", "NAME", "--stdin"}, "env set"},
      {{"address", "set", "APP", "SLUG", "--json"}, "address"},
      {{}, ""},
      {{"--output", "json", "list"}, "list"},
      {{"env", "--output", "text", "list", "APP"}, "env list"},
      {{"database", "--type", "postgres", "create", "n"}, "database create"},
      {{"deploy", ".", "--new"}, "deploy"},
      {{"domain"}, "domain"},
      {{"--json", "--help"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(commandName(c.arguments), c.name);
  }
}

TEST(Output, WritesFailuresAsEnvelopesOrSentences) {
  CLIError error("release_failed", "The release task failed.", "Fix the task and retry.", 6);
  // The nonempty stdout lacks a line end and gets one; the empty stderr adds no blank line.
  error.data = Json{{"release_task", {{"stdout", "done"}, {"stderr", ""}}}};
  std::ostringstream out, err;
  emitError(error, CLIOutputMode::text, Words{"list"}, out, err);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "Error: The release task failed.\ndone\nFix the task and retry.\n");

  std::ostringstream json, none;
  // Exit code 7 without an override yields a retryable failure; the override further down turns
  // the same error into one that is not.
  CLIError transient("backend_busy", "Busy.", std::nullopt, 7);
  emitError(transient, CLIOutputMode::json, Words{"env", "set", "A", "B"}, json, none);
  EXPECT_EQ(none.str(), "");
  // Both sides are parsed, so the comparison does not depend on key order or slash escaping.
  EXPECT_EQ(
      Json::parse(json.str()),
      Json::parse(R"({"schema_version":"tavrin.cli.result.v2","command":"env set","status":"failed",
              "data":{},"warnings":[],"error":{"code":"backend_busy","message":"Busy.","retryable":true,
              "suggested_command":null}})"));
  transient.retryableOverride = false;
  std::ostringstream overridden;
  emitError(transient, CLIOutputMode::json, Words{"list"}, overridden, none);
  EXPECT_EQ(Json::parse(overridden.str())["error"]["retryable"], false);

  // The empty failure reason must not show up in the envelope. The error sets no phase or action,
  // so "inspect" and "edit_project" come from the deploy classification, which also spells the
  // code "invalid.input".
  CLIError deploy("invalid_input", "Bad folder.", std::nullopt, 2, Json::object(), "");
  std::ostringstream deployOut;
  emitError(deploy, CLIOutputMode::streamJson, Words{"deploy", "."}, deployOut, none);
  const Json envelope = Json::parse(deployOut.str());
  EXPECT_EQ(envelope["command"], "deploy");
  EXPECT_EQ(envelope["phase"], "inspect");
  EXPECT_EQ(envelope["error"],
            (Json{{"code", "invalid.input"},
                  {"message", "Bad folder."},
                  {"retryable", false},
                  {"action", {{"kind", "edit_project"}, {"message", nullptr}}}}));
}

TEST(Output, RedactsTheCommandsSecretsFromFailures) {
  rememberSecretForRedaction("sup3r-secret-value");
  CLIError error("release_failed", "Task printed sup3r-secret-value.", std::nullopt, 6,
                 Json::object(), "postgres://u:pw@h/db");
  // Only the sup3r value was remembered. The bearer token and the password inside the database URL
  // are recognized by their form, so both kinds of redaction are exercised.
  error.data =
      Json{{"release_task", {{"stdout", "Bearer abc.def"}, {"stderr", "sup3r-secret-value\n"}}}};
  error.diagnostics = {{"release_task_stdout", "echo sup3r-secret-value"}};
  std::ostringstream out, err;
  emitError(error, CLIOutputMode::text, Words{"deploy", "."}, out, err);
  EXPECT_EQ(err.str(), "Error: Task printed [REDACTED].\nBearer [REDACTED]\n[REDACTED]\n");
  std::ostringstream json;
  emitError(error, CLIOutputMode::json, Words{"deploy", "."}, json, err);
  const Json diagnostics = Json::parse(json.str())["error"]["diagnostics"];
  // The failure reason joins the diagnostics that the error already carried, and both are
  // redacted.
  EXPECT_EQ(diagnostics, (Json{{"failure_reason", "postgres://u:[REDACTED]@h/db"},
                               {"release_task_stdout", "echo [REDACTED]"}}));
}

TEST(Entry, TakesTheOutputFlagsOutOfTheCommandLine) {
  // Takes the words by value because extractOutputMode removes the flags from them; the returned
  // pair shows the mode and what is left.
  const auto modeOf = [](Words arguments) {
    const CLIOutputMode mode = extractOutputMode(arguments);
    return std::pair(mode, arguments);
  };
  EXPECT_EQ(modeOf({"list", "--output", "text"}), std::pair(CLIOutputMode::text, Words{"list"}));
  EXPECT_EQ(modeOf({"--json", "list"}), std::pair(CLIOutputMode::json, Words{"list"}));
  EXPECT_EQ(modeOf({"list", "--stream-json"}), std::pair(CLIOutputMode::streamJson, Words{"list"}));
  // After a bare "--" the words are left alone, so the mode stays text and --json remains an
  // argument.
  EXPECT_EQ(modeOf({"list", "--", "--json"}),
            std::pair(CLIOutputMode::text, Words{"list", "--", "--json"}));
  const struct {
    Words arguments;
    const char* message;
  } refused[] = {
      {{"--json", "--json", "list"}, "Choose one output mode once."},
      {{"--json", "--output", "text", "list"},
       "Use only one of --stream-json, --json, or --output."},
      {{"list", "--output"}, "Missing value for --output."},
      {{"list", "--output", "stream-json"}, "--output must be text or json."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    Words arguments = c.arguments;
    try {
      extractOutputMode(arguments);
      ADD_FAILURE();
    } catch (const CLIError& error) {
      EXPECT_EQ(error.code, "invalid_input");
      EXPECT_EQ(error.message(), c.message);
      EXPECT_EQ(error.exitCode, 2);
    }
  }
  EXPECT_EQ(normalizeHelpArguments({"deploy", "--help"}), (Words{"help", "deploy"}));
  EXPECT_EQ(normalizeHelpArguments({"env", "set", "--help"}), (Words{"help", "env", "set"}));
  EXPECT_EQ(normalizeHelpArguments({"--help", "deploy"}), (Words{"help"}));
  // The words before --help are kept and "--name" is dropped, but its value "app" stays as a word.
  // What follows --help is cut off, which is why a leading --help leaves only "help".
  EXPECT_EQ(normalizeHelpArguments({"deploy", "--name", "app", "--help", "x"}),
            (Words{"help", "deploy", "app"}));
  EXPECT_EQ(normalizeHelpArguments({"list"}), (Words{"list"}));
}

}  // namespace
}  // namespace tavrin::TavrinCLI
