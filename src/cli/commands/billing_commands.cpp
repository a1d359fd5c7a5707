/*
 * Answers the billing subcommands from backend data and stops suspended apps from being run.
 * billingCommand takes a token from the agent client, builds a backend client from it and passes
 * the token's org to each request; the replies become JSON through the dictionary functions and
 * are wrapped in an envelope. Changing the free-tier selection is a read followed by a write that
 * carries the version just read. Opening the portal checks the address the backend returned before
 * a child process gets it. Refusals leave as CLIError, while failing system calls leave as
 * std::system_error.
 */
#include "cli/commands/billing_commands.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "cli/clikit/billing_selectors.h"
#include "cli/clikit/cli_error.h"
#include "cli/clikit/envelopes.h"
#include "cli/controlcore/backend_client.h"
#include "cli/controlcore/runtime_cli_client.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/iso8601.h"
#include "shared/foundation/url.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so the opener inherits
// the full environment of the CLI.
extern char** environ;

namespace tavrin::TavrinCLI {
namespace {

// An absent value is written as null instead of dropping the key, so readers find the same keys in
// each answer.
Json dateOrNull(const std::optional<corvel::Timestamp>& value) {
  return value ? Json(corvel::CorvelISO8601::format(*value)) : Json(nullptr);
}
Json intOrNull(const std::optional<std::int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}
// Starts from an explicit array so that an empty list prints as [] and not as null.
Json strings(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const auto& value : values) out.push_back(value);
  return out;
}

// Absent numbers are treated differently here: a missing included or remaining stays null, meaning
// not stated, while a missing suspended count becomes 0.
Json usageMap(const CLIBillingUsage& usage) {
  return Json{{"included", intOrNull(usage.included)},
              {"used", usage.used},
              {"remaining", intOrNull(usage.remaining)},
              {"over_limit", usage.overLimit},
              {"suspended", usage.suspended.value_or(0)}};
}

// Takes the parser's optional directly, so an address that could not be parsed simply counts as a
// no. The scheme has to equal "https" exactly.
bool httpsWithHost(const std::optional<corvel::Url>& url) {
  return url && url->writtenScheme == "https" && !url->host.empty();
}

// Being noreturn lets billingCommand end in this call without a return value.
[[noreturn]] void invalidCommand() { throw CLIError::invalidCommand(); }

// Without words this only shows the selection; otherwise it replaces it. The current selection is
// needed in each case: as the answer, to resolve selectors, to fill in the kind not mentioned, and
// for its version.
Json selection(const std::vector<std::string>& words, const BackendCLIClient& backend,
               const std::string& orgId) {
  CLIFreeTierSelection current = backend.freeTierSelection(orgId);
  bool automatic = false;
  // Optional lists keep "option not given" apart from "given", which later decides between keeping
  // the current ids and replacing them.
  std::optional<std::vector<std::string>> apps;
  std::optional<std::vector<std::string>> databases;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--automatic") {
      if (automatic) throw CLIError::invalidInput("Use --automatic only once.");
      automatic = true;
    } else if (word == "--app" || word == "--database") {
      // A following option is not taken as the value: "--app --database x" fails with the missing
      // value for --app. A selector that itself begins with two dashes can therefore not be given.
      if (i + 1 >= words.size() || words[i + 1].starts_with("--")) {
        throw CLIError::invalidInput("Missing value for " + word + ".");
      }
      // Binds to the optional itself, so the first use of an option creates its list and later
      // uses append to it.
      auto& list = word == "--app" ? apps : databases;
      if (!list) list.emplace();
      // Advancing i here consumes the value; otherwise the next round would reject it as an
      // unknown option.
      list->push_back(words[++i]);
    } else {
      throw CLIError::invalidInput("Unknown option: " + word);
    }
  }
  if (words.empty()) return freeTierSelectionDictionary(current);
  if (automatic) {
    if (apps || databases) {
      throw CLIError::invalidInput("--automatic cannot be combined with resource selectors.");
    }
    // Automatic mode sends empty id lists, since no resource is named by hand.
    return freeTierSelectionDictionary(
        backend.updateFreeTierSelection(orgId, {}, {}, true, current.version));
  }
  // Several selectors may resolve to the same id, so duplicates are dropped: b, a, b becomes a, b.
  // The sort has to come first because std::unique only removes equal neighbours.
  auto chosen = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  };
  // Naming apps replaces the whole app list but leaves the databases as they are, and the other
  // way round. With apps a and b selected, "--app c" sends only c, plus the current database ids.
  std::vector<std::string> appIds =
      apps ? chosen(resolveAppSelectors(current, *apps)) : current.selectedAppIds;
  std::vector<std::string> databaseIds = databases
                                             ? chosen(resolveDatabaseSelectors(current, *databases))
                                             : current.selectedDatabaseIds;
  // Uses the version of the same read that supplied the kept ids, so the request names the state
  // it was worked out from.
  return freeTierSelectionDictionary(
      backend.updateFreeTierSelection(orgId, appIds, databaseIds, false, current.version));
}

}  // namespace

// Works on a selection already read and makes no call. A record without a backend app passes, and
// so does an app the selection does not list.
void assertAppNotBillingSuspended(const corvel::RuntimeDeploymentSummary& record,
                                  const CLIFreeTierSelection& selection) {
  if (!record.controlPlaneAppId) return;
  for (const auto& candidate : selection.apps) {
    if (candidate.id != *record.controlPlaneAppId) continue;
    if (candidate.billingSuspended) {
      throw CLIError("billing_suspended",
                     "This app is preserved but suspended by the Free plan resource selection.",
                     "Run: tavrin billing selection", kExitRefused,
                     Json{{"app_id", *record.controlPlaneAppId}});
    }
    // The first entry with this id decides; a later duplicate is not looked at.
    return;
  }
}

void assertAppNotBillingSuspended(const corvel::RuntimeDeploymentSummary& record,
                                  RuntimeCLIClient& client) {
  if (!record.controlPlaneAppId) return;
  auto token = client.accessToken();
  BackendCLIClient backend(token);
  assertAppNotBillingSuspended(record, backend.freeTierSelection(token.orgId));
}

// Dates that are not set become null, but id lists that are not set become empty arrays, so the
// output does not tell an absent list from an empty one.
Json billingSummaryDictionary(const CLIBillingSummary& summary) {
  const auto& bandwidth = summary.bandwidth;
  return Json{
      {"plan", summary.plan},
      {"status", summary.status},
      {"current_period_end", dateOrNull(summary.currentPeriodEnd)},
      {"apps", usageMap(summary.apps)},
      {"databases", usageMap(summary.databases)},
      {"custom_domains", usageMap(summary.customDomains)},
      {"bandwidth",
       {{"period_start", corvel::CorvelISO8601::format(bandwidth.periodStart)},
        {"period_end", corvel::CorvelISO8601::format(bandwidth.periodEnd)},
        {"limit_bytes", bandwidth.limitBytes},
        {"used_bytes", bandwidth.usedBytes},
        {"remaining_bytes", bandwidth.remainingBytes},
        {"percent_used", bandwidth.percentUsed},
        {"enforcement_state", bandwidth.enforcementState},
        {"last_metered_at", dateOrNull(bandwidth.lastMeteredAt)}}},
      {"cli_enabled", summary.cliEnabled},
      {"collaboration_status", summary.collaborationStatus},
      {"cancel_at_period_end", summary.cancelAtPeriodEnd},
      {"payment_action_required", summary.paymentActionRequired},
      {"effective_entitlement_state", summary.effectiveEntitlementState},
      {"payment_grace_started_at", dateOrNull(summary.paymentGraceStartedAt)},
      {"payment_grace_ends_at", dateOrNull(summary.paymentGraceEndsAt)},
      {"free_tier_selection_mode", jsonValue(summary.freeTierSelectionMode)},
      {"free_tier_selected_app_ids",
       strings(summary.freeTierSelectedAppIds.value_or(std::vector<std::string>{}))},
      {"free_tier_selected_database_ids",
       strings(summary.freeTierSelectedDatabaseIds.value_or(std::vector<std::string>{}))}};
}

// Shared by the read and both kinds of update, so all of them answer in the same shape.
// Dependencies appear from both sides: the databases an app requires, and the selected apps that
// require a database.
Json freeTierSelectionDictionary(const CLIFreeTierSelection& selection) {
  Json apps = Json::array();
  for (const auto& app : selection.apps) {
    apps.push_back({{"id", app.id},
                    {"name", app.name},
                    {"selected", app.selected},
                    {"billing_suspended", app.billingSuspended},
                    {"required_database_ids", strings(app.requiredDatabaseIds)}});
  }
  Json databases = Json::array();
  for (const auto& database : selection.databases) {
    databases.push_back({{"id", database.id},
                         {"name", database.name},
                         {"selected", database.selected},
                         {"billing_suspended", database.billingSuspended},
                         {"required_by_selected_app_ids", strings(database.requiredBySelectedAppIds)}});
  }
  return Json{{"mode", selection.mode},
              {"version", selection.version},
              {"effective_at", dateOrNull(selection.effectiveAt)},
              {"app_limit", selection.appLimit},
              {"database_limit", selection.databaseLimit},
              {"selected_app_ids", strings(selection.selectedAppIds)},
              {"selected_database_ids", strings(selection.selectedDatabaseIds)},
              {"apps", apps},
              {"databases", databases}};
}

void openInDefaultBrowser(const std::string& address, const std::string& code,
                          const std::string& message, const std::filesystem::path& opener) {
  auto url = corvel::parseUrl(address);
  // The parse result is tested first, which makes reading user and password through it valid.
  if (!httpsWithHost(url) || url->user || url->password) {
    throw CLIError(code, "Tavrin refused an invalid browser URL.", std::nullopt, kExitRefused);
  }
  std::string program = opener.string();
  // The argument array needs writable pointers, hence the local program string. No shell is
  // involved, so characters such as & in the address reach the opener unchanged, and the null
  // marks the end of the array.
  std::vector<char*> argv = {program.data(), url->text.data(), nullptr};
  pid_t child = -1;
  int failed = posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns its error number instead of setting errno, so that result goes into the
  // exception.
  if (failed != 0) throw std::system_error(failed, std::generic_category(), "posix_spawn " + program);
  int status = 0;
  // A signal can interrupt the wait before the child has ended, in which case it is repeated.
  // Waiting also collects the child, so no zombie stays behind.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  // The exit code means something only after a normal exit, so that is tested first. An opener
  // killed by a signal counts as a failure, as does exit code 127, which posix_spawn may produce
  // when the program could not be executed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw CLIError(code, message, "Open Tavrin and use the corresponding Open action.",
                   kExitRefused);
  }
}

Json billingCommand(const std::vector<std::string>& words, RuntimeCLIClient& client,
                    const std::filesystem::path& opener) {
  // Has to come before front() and begin() + 1, neither of which is valid on an empty vector.
  if (words.empty()) invalidCommand();
  auto token = client.accessToken();
  BackendCLIClient backend(token);
  const std::string& sub = words.front();
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  // These three take no further words; selection is left out because it parses its own options.
  if (sub == "status" || sub == "invoices" || sub == "open") {
    if (!rest.empty()) invalidCommand();
  }
  if (sub == "status") {
    return envelope("billing status", billingSummaryDictionary(backend.billingSummary(token.orgId)));
  }
  if (sub == "invoices") {
    Json items = Json::array();
    for (const auto& invoice : backend.billingInvoices(token.orgId)) {
      items.push_back({{"id", invoice.invoiceId},
                       {"status", jsonValue(invoice.status)},
                       {"currency", jsonValue(invoice.currency)},
                       {"total_cents", intOrNull(invoice.totalCents)},
                       {"amount_paid_cents", intOrNull(invoice.amountPaidCents)},
                       {"created_at_epoch", intOrNull(invoice.createdAtEpoch)}});
    }
    return envelope("billing invoices", items);
  }
  if (sub == "open") {
    // Each run makes a new request id, so two runs never share one.
    std::string requestId = "cli-billing-" + corvel::randomUUID(corvel::LetterCase::lower);
    auto session = backend.createBillingPortalSession(token.orgId, requestId);
    // Checked here as well so that a bad address from the backend gets its own code and advice;
    // openInDefaultBrowser would report it as a failure to open.
    if (!httpsWithHost(corvel::parseUrl(session.checkoutURL))) {
      throw CLIError("billing_portal_invalid", "Tavrin refused an invalid billing portal URL.",
                     "Retry after refreshing billing status.", kExitRefused);
    }
    openInDefaultBrowser(session.checkoutURL, "billing_portal_open_failed",
                         "Tavrin could not open the billing portal.", opener);
    // Reached only after the opener exited with 0. The portal address is not part of the answer.
    return envelope("billing open", Json{{"opened", true}});
  }
  if (sub == "selection") return envelope("billing selection", selection(rest, backend, token.orgId));
  invalidCommand();
}

}  // namespace tavrin::TavrinCLI
