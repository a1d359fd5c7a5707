/*
 * Turns the selectors a user typed into identifiers by exact comparison against the candidates of
 * a free-tier selection. Both public functions pass their own candidate list and a noun to one
 * template, and that noun forms the error codes and messages, so apps and databases fail in the
 * same shape.
 */
#include "cli/clikit/billing_selectors.h"

#include "cli/clikit/cli_error.h"

namespace tavrin::TavrinCLI {
namespace {

template <class Candidate>
std::vector<std::string> resolve(const std::vector<Candidate>& candidates,
                                 const std::vector<std::string>& selectors, std::string_view noun) {
  std::vector<std::string> ids;
  for (const std::string& selector : selectors) {
    std::vector<const Candidate*> kept;
    for (const Candidate& candidate : candidates) {
      // One test covers both fields, so a candidate whose identifier equals its name is kept once.
      // An identifier gets no precedence: a selector equal to one candidate's identifier and
      // another's name keeps two.
      if (candidate.id == selector || candidate.name == selector) kept.push_back(&candidate);
    }
    if (kept.size() == 1) {
      ids.push_back(kept.front()->id);
      continue;
    }
    const std::string kind(noun);
    if (kept.empty()) {
      throw CLIError(kind + "_not_found", "No " + kind + " matches '" + selector + "'.",
                     "Run: tavrin billing selection", kExitNotFound);
    }
    throw CLIError(
        kind + "_selector_ambiguous",
        "More than one " + kind + " exactly matches '" + selector + "'. Use its stable ID.",
        "Run: tavrin billing selection", kExitNotFound);
  }
  // Repeated selectors yield repeated identifiers, and an empty list yields an empty result.
  return ids;
}

}  // namespace

std::vector<std::string> resolveAppSelectors(const CLIFreeTierSelection& selection,
                                             const std::vector<std::string>& selectors) {
  return resolve(selection.apps, selectors, "app");
}

std::vector<std::string> resolveDatabaseSelectors(const CLIFreeTierSelection& selection,
                                                  const std::vector<std::string>& selectors) {
  return resolve(selection.databases, selectors, "database");
}

}  // namespace tavrin::TavrinCLI
