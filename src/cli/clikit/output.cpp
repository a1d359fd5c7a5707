/*
 * Turns a command's result or failure into output for the chosen mode. The JSON modes write one
 * serialized envelope on a line, while text mode goes by the result's command and the shape of its
 * data to print help, a script, log lines, a table, key and value lines or a plain "Done".
 * Failures are named by commandName, and deploy gets its envelope from a different builder than
 * the other commands. Secrets are kept in one process-wide list behind a mutex, and emitError
 * copies that list on entry, so a value has to be remembered before the failure is written.
 */
#include "cli/clikit/output.h"

#include <mutex>

#include "cli/clikit/envelopes.h"
#include "cli/clikit/grammar.h"
#include "cli/controlcore/result_envelope.h"

namespace tavrin::TavrinCLI {
namespace {

struct Column {
  std::string_view header;
  std::string_view key;
};

// Spellings that mean the same command share one layout, so "app list" and "list" print the same
// columns.
struct Layout {
  std::vector<std::string_view> commands;
  std::vector<Column> columns;
};

const std::vector<Layout>& layouts() {
  static const std::vector<Layout> table = {
      {{"app list", "list"}, {{"NAME", "name"}, {"STATE", "state"}, {"URL", "public_url"}}},
      {{"app deployments"},
       {{"UPDATED", "updated_at"}, {"STATE", "state"}, {"RELEASE", "release_id"}}},
      {{"db list", "database list"},
       {{"NAME", "name"}, {"ENGINE", "engine"}, {"STATE", "observed_state"}}},
      {{"billing invoices"},
       {{"INVOICE", "id"},
        {"STATUS", "status"},
        {"TOTAL", "total_cents"},
        {"CURRENCY", "currency"}}},
      {{"app access activity"},
       {{"WHEN", "occurred_at"}, {"ACTION", "action"}, {"ACTOR", "actor"}}},
      {{"app domain list", "domain list"},
       {{"HOSTNAME", "hostname"}, {"STATUS", "status"}, {"TLS", "tls_status"}}},
      {{"app share list"}, {{"KIND", "kind"}, {"IDENTITY", "email"}, {"STATE", "state"}}},
  };
  return table;
}

const std::vector<Column>& columnsFor(std::string_view command) {
  // Serves commands that have no layout of their own, so their lists still print as rows.
  static const std::vector<Column> fallback = {{"ID", "id"}, {"NAME", "name"}, {"STATE", "state"}};
  for (const Layout& layout : layouts()) {
    for (std::string_view name : layout.commands) {
      if (name == command) return layout.columns;
    }
  }
  return fallback;
}

// A value as plain text: strings without quotes, numbers in decimal, booleans as words, other
// values in their compact JSON form.
std::string plainText(const Json& value, std::string_view trueWord, std::string_view falseWord) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return std::string(value.get<bool>() ? trueWord : falseWord);
  return TavrinCLIResultV2::serialize(value);
}

bool isListOfRecords(const Json& value) {
  if (!value.is_array()) return false;
  // An empty array passes, because all_of is true without elements. It then prints "No results."
  // through emitTable, or nothing at all for the logs commands.
  return std::all_of(value.begin(), value.end(), [](const Json& row) { return row.is_object(); });
}

std::string stringOr(const Json& record, std::string_view key, std::string_view fallback) {
  auto it = record.find(key);
  // A value of another type counts as absent, so a null timestamp prints as the fallback and get
  // is never called on a non-string.
  if (it == record.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<corvel::SecretBytes>& registry() {
  static std::vector<corvel::SecretBytes> values;  // Guarded by registryMutex().
  return values;
}

bool isValueOptionWord(std::string_view word) {
  // A flag takes no value, so counting one as a value option would make commandName swallow the
  // command word after it.
  return word.starts_with("--") && !isFlagOption(word) && word != "--json" &&
         word != "--stream-json" && word != "--help" && word != "--version";
}

}  // namespace

void emit(const Json& result, CLIOutputMode mode, std::ostream& out) {
  if (mode != CLIOutputMode::text) {
    out << TavrinCLIResultV2::serialize(result) << '\n';
    out.flush();
    return;
  }
  const auto commandIt = result.find("command");
  const std::string command =
      commandIt != result.end() && commandIt->is_string() ? commandIt->get<std::string>() : "";
  const auto dataIt = result.find("data");
  const Json data = dataIt != result.end() ? *dataIt : Json(nullptr);

  // Order matters here: help and completion data are objects too, and would print as key and value
  // lines if the general object branch came first.
  if (command == "help" && data.is_object() && data.contains("text") && data["text"].is_string()) {
    out << data["text"].get<std::string>() << '\n';
  } else if (command == "completion" && data.is_object() && data.contains("script") &&
             data["script"].is_string()) {
    // The script goes out exactly as it is, without an added line end.
    out << data["script"].get<std::string>();
  } else if ((command == "app logs" || command == "logs") && isListOfRecords(data)) {
    for (const Json& line : data) {
      out << stringOr(line, "timestamp", "-") << '\t' << stringOr(line, "stream", "log") << '\t'
          << stringOr(line, "message", "") << '\n';
    }
  } else if (isListOfRecords(data)) {
    emitTable(command, data, out);
  } else if (data.is_object()) {
    for (const auto& [key, value] : data.items()) {  // ascending key order
      if (value.is_null()) continue;
      out << key << ": " << plainText(value, "true", "false") << '\n';
    }
  } else {
    out << "Done\n";
  }
  out.flush();
}

void emitTable(std::string_view command, const Json& rows, std::ostream& out) {
  if (!rows.is_array() || rows.empty()) {
    out << "No results.\n";
    return;
  }
  const auto& columns = columnsFor(command);
  for (std::size_t i = 0; i < columns.size(); ++i) out << (i ? "\t" : "") << columns[i].header;
  out << '\n';
  for (const Json& row : rows) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) out << '\t';
      const auto it = row.is_object() ? row.find(columns[i].key) : row.end();
      // Absent and null fields become a dash so that later columns keep their place. An empty
      // string is printed as it is and leaves an empty cell.
      if (!row.is_object() || it == row.end() || it->is_null()) {
        out << '-';
      } else {
        out << plainText(*it, "yes", "no");
      }
    }
    out << '\n';
  }
}

std::string commandName(std::span<const std::string> arguments) {
  std::vector<std::string> words;
  // No name returned below has more than two words, so the scan can stop there and never looks at
  // the values that follow.
  for (std::size_t i = 0; i < arguments.size() && words.size() < 2; ++i) {
    const std::string& word = arguments[i];
    if (word.starts_with("--")) {
      // A value option's value is not a command word ("--output json list" names "list").
      if (isValueOptionWord(word) && i + 1 < arguments.size() &&
          !arguments[i + 1].starts_with("--")) {
        // Skips the option's value too. An option followed by another option, or by nothing, has
        // no value to skip.
        ++i;
      }
      continue;
    }
    words.push_back(word);
  }
  if (words.empty()) return {};
  // These families need their second word to tell commands apart; a family word by itself, such as
  // "domain", is returned alone.
  if ((words[0] == "env" || words[0] == "domain" || words[0] == "database") && words.size() >= 2) {
    return words[0] + " " + words[1];
  }
  return words[0];
}

void emitError(const CLIError& error, CLIOutputMode mode, std::span<const std::string> arguments,
               std::ostream& out, std::ostream& err) {
  const std::vector<corvel::SecretBytes> secrets = secretsForRedaction();
  if (mode == CLIOutputMode::text) {
    err << "Error: " << TavrinCLIResultV2::redacted(error.message(), secrets) << '\n';
    const auto release = error.data.find("release_task");
    if (release != error.data.end() && release->is_object()) {
      for (std::string_view key : {"stdout", "stderr"}) {
        const auto text = release->find(key);
        if (text == release->end() || !text->is_string() ||
            text->get_ref<const std::string&>().empty()) {
          continue;
        }
        const std::string shown = TavrinCLIResultV2::redacted(text->get<std::string>(), secrets);
        err << shown;
        // Keeps the next stream or the suggestion from starting on the same line.
        if (!shown.ends_with('\n')) err << '\n';
      }
    }
    if (error.suggestion) err << TavrinCLIResultV2::redacted(*error.suggestion, secrets) << '\n';
    err.flush();
    return;
  }

  const std::string command = commandName(arguments);
  Json envelope;
  if (command == "deploy") {
    // Phase and action from this classification are only defaults that the error's own values
    // replace, while code and retryable are taken from it directly.
    const TavrinCLISemanticFailure failure = deploySemanticFailure(error);
    TavrinCLIDiagnostics diagnostics = error.diagnostics;
    // An empty reason is left out instead of appearing as an empty diagnostic.
    if (error.failureReason() && !error.failureReason()->empty()) {
      diagnostics["failure_reason"] = *error.failureReason();
    }
    envelope = TavrinCLIResultV2::failureEnvelope(
        "deploy", error.phase.value_or(failure.phase), error.data, failure.code, error.message(),
        failure.retryable, error.action.value_or(failure.action), diagnostics, secrets);
    if (error.retryCommand) {
      // Added after the envelope has been built, so it has to be redacted here by itself.
      envelope["error"]["retry_command"] = TavrinCLIResultV2::redacted(*error.retryCommand, secrets);
    }
  } else {
    // An explicit override decides whether the failure is retryable; without one, only the
    // transient exit code makes it so.
    envelope = TavrinCLIResultContract::failureEnvelope(
        command, error.data, error.code, error.message(),
        error.retryableOverride.value_or(error.exitCode == kExitTransient), error.failureReason(),
        error.suggestion);
  }
  out << TavrinCLIResultV2::serialize(envelope) << '\n';
  out.flush();
}

void rememberSecretForRedaction(std::string_view value) {
  std::lock_guard lock(registryMutex());
  registry().emplace_back(value);
}

std::vector<corvel::SecretBytes> secretsForRedaction() {
  std::lock_guard lock(registryMutex());
  std::vector<corvel::SecretBytes> copies;
  // Cloned while the lock is held, so the caller can use its copies without the mutex.
  for (const auto& value : registry()) copies.push_back(value.clone());
  return copies;
}

}  // namespace tavrin::TavrinCLI
