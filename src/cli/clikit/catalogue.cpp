/*
 * Answers questions about the tool from fixed tables and build-time constants, with the token's
 * scopes or a status report passed in by the caller. Two tables drive most of it: one of top-level
 * words, joined or looped over to write completion scripts, and one of full command names,
 * filtered by scope. Results are returned as JSON or plain strings, and bad input or an unready
 * machine is reported by throwing CLIError. No state is kept between calls.
 */
#include "cli/clikit/catalogue.h"

#include "cli/clikit/cli_error.h"
#include "cli/clikit/envelopes.h"
#include "shared/agent/operation_table.h"
#include "shared/database/plan_v2.h"
#include "shared/foundation/encoding.h"

#ifndef TAVRIN_CLI_VERSION
// Used only when the build defines no version of its own; a definition given by the build wins.
#define TAVRIN_CLI_VERSION "0.1.0"
#endif
#ifndef TAVRIN_CLI_BUILD
#define TAVRIN_CLI_BUILD "development"
#endif

namespace tavrin::TavrinCLI {
namespace {

// The order here is the order in the scripts. A new top-level command must be added both here and
// to kCatalogue, because neither table is derived from the other.
constexpr std::string_view kCompletionWords[] = {
    "help",   "version", "completion", "whoami",   "status",  "doctor",   "capabilities",
    "deploy", "list",    "show",       "start",    "stop",    "rollback", "logs",
    "env",    "scale",   "domain",     "database", "billing", "address",  "delete"};

// Names are full commands, and advertisedCommands gates them by prefix up to the space. A new
// "billing " or "address " entry therefore falls under the read scope of its group at once, while
// an entry in another group is offered to everyone.
constexpr std::string_view kCatalogue[] = {"help",
                                           "version",
                                           "whoami",
                                           "status",
                                           "doctor",
                                           "capabilities",
                                           "deploy",
                                           "list",
                                           "show",
                                           "start",
                                           "stop",
                                           "rollback",
                                           "logs",
                                           "env list",
                                           "env set",
                                           "env unset",
                                           "scale",
                                           "domain list",
                                           "domain add",
                                           "domain check",
                                           "domain remove",
                                           "address get",
                                           "address check",
                                           "address set",
                                           "database list",
                                           "database show",
                                           "database create",
                                           "database attach",
                                           "database detach",
                                           "database start",
                                           "database stop",
                                           "database delete",
                                           "billing status",
                                           "billing selection",
                                           "billing invoices",
                                           "billing open",
                                           "delete"};

constexpr std::string_view kDomainsRead = "personal_cloud:domains:read";
constexpr std::string_view kDomainsManage = "personal_cloud:domains:manage";
constexpr std::string_view kBillingRead = "personal_cloud:billing:read";
constexpr std::string_view kBillingManage = "personal_cloud:billing:manage";

std::string joinedWords() {
  std::string out;
  for (std::string_view word : kCompletionWords) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Any shell other than zsh or bash gets the fish script, so the caller must have checked the name
// first, as completionCommand does.
std::string scriptFor(std::string_view shell) {
  if (shell == "zsh") {
    return "#compdef tavrin\n_arguments '1:command:(" + joinedWords() + ")' '*::argument:->args'\n";
  }
  if (shell == "bash") {
    return "_tavrin_complete() { COMPREPLY=( $(compgen -W '" + joinedWords() +
           "' -- \"${COMP_WORDS[COMP_CWORD]}\") ); }\ncomplete -F _tavrin_complete tavrin\n";
  }
  std::string out;
  for (std::string_view word : kCompletionWords) {
    // The fish script holds one complete line per word, whereas the other two scripts carry the
    // whole list in one string.
    out += "complete -c tavrin -f -n '__fish_use_subcommand' -a '" + std::string(word) + "'\n";
  }
  return out;
}

}  // namespace

std::span<const std::string_view> completionWords() { return kCompletionWords; }

Json completionCommand(std::span<const std::string> words) {
  // The count is checked before front() is called, which would be undefined on an empty span.
  if (words.size() != 1) throw CLIError::invalidCommand();
  const std::string& shell = words.front();
  if (shell != "zsh" && shell != "bash" && shell != "fish") {
    throw CLIError::invalidInput("completion shell must be zsh, bash, or fish.");
  }
  return envelope("completion", Json{{"shell", shell}, {"script", scriptFor(shell)}});
}

// Starts from the whole catalogue and skips what is closed, so an empty scope set still yields the
// ungated commands. "domain " names are not gated here, although the address commands use the
// domains scopes.
std::vector<std::string> advertisedCommands(const std::set<std::string, std::less<>>& scopes,
                                            bool addressesAvailable) {
  std::vector<std::string> offered;
  for (std::string_view name : kCatalogue) {
    if (name.starts_with("address ")) {
      // Without managed addresses no scope opens this group. The read scope is needed even for
      // "address set", which then also needs the manage scope.
      if (!addressesAvailable || !scopes.contains(kDomainsRead)) continue;
      if (name == "address set" && !scopes.contains(kDomainsManage)) continue;
    } else if (name.starts_with("billing ")) {
      if (!scopes.contains(kBillingRead)) continue;
      // These two need both billing scopes, since the read test above has already skipped them
      // when that scope is absent.
      if ((name == "billing open" || name == "billing selection") &&
          !scopes.contains(kBillingManage)) {
        continue;
      }
    }
    offered.emplace_back(name);
  }
  return offered;
}

// Chosen by the preprocessor for the target being compiled, so it describes this binary and not
// necessarily the processor it runs on.
std::string_view buildArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

Json versionDictionary() {
  return Json{{"version", TAVRIN_CLI_VERSION},
              {"build", TAVRIN_CLI_BUILD},
              {"xpc_protocol", corvel::RuntimeAgentMachService::protocolVersion},
              {"manifest_version", 2},
              {"runtime_plan", std::string(corvel::RuntimePlanV2::schemaIdentifier)},
              {"architecture", std::string(buildArchitecture())}};
}

Json doctorReport(const Json& status) {
  // A missing key, a value that is not a string and a different spelling such as "Ready" all count
  // as not ready. The type test must come before get, which throws on a value of another type.
  const auto ready = [&](std::string_view key) {
    const auto it = status.find(key);
    return it != status.end() && it->is_string() && it->get<std::string>() == "ready";
  };
  if (ready("runtime") && ready("deployment")) return envelope("doctor", status);
  // The status travels along as the error's data, so a caller can still show the blockers after
  // the failure.
  throw CLIError("runtime_not_ready", "This Mac is not ready to deploy applications.",
                 "Open Tavrin and resolve the reported runtime blockers.", kExitNotAuthorised,
                 status);
}

std::string digest(std::string_view text) { return corvel::hexLower(corvel::sha256(text)); }

}  // namespace tavrin::TavrinCLI
