/*
 * Turns the words of a deploy command and the folder's tavrin.yaml into one settings record and
 * passes it to the deploy pipeline. validateDeploy resolves each setting in a fixed order: where
 * both sources offer a value, the command-line option wins over the manifest, and the manifest
 * wins over the default. A refused input leaves as a CLIError, so the caller gets complete
 * settings or none. deploy runs that validation on the process's own streams, turns down a
 * resolved database engine, and only then uses the client through runDeploy. installDeployCommand
 * makes the command reachable by name.
 */
#include "cli/deploy/deploy_command.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "cli/clikit/catalogue.h"
#include "cli/clikit/cli_error.h"
#include "cli/clikit/dispatch.h"
#include "cli/clikit/grammar.h"
#include "cli/controlcore/database_variable_inspector.h"
#include "cli/controlcore/strict_yaml.h"
#include "cli/deploy/deploy_events.h"
#include "cli/deploy/deploy_pipeline.h"
#include "shared/foundation/managed_app_address.h"
#include "shared/plan/secret_reference.h"

namespace tavrin::TavrinCLI {
namespace {

using Phase = TavrinCLIDeploymentPhase;

// validateDeploy passes this set to validateOptions before it reads an option, so a new option
// must be added here as well as read there.
const std::set<std::string, std::less<>> kDeployOptions = {
    "--name", "--port",      "--cpu",            "--ram",         "--env",    "--privacy",
    "--database", "--new",   "--confirm-public", "--password-fd", "--address"};

// Leaves by throwing, so code after a failed check may rely on the checked condition without a
// return.
[[noreturn]] void refuse(std::string message) { throw CLIError::invalidInput(std::move(message)); }

// Reads an optional sign and 1 to 10 ASCII digits by hand; empty text, a lone sign, spaces or
// trailing characters give no value. "+3" gives 3 and "3x" gives nothing. "-1" gives -1, so the
// caller has to apply its own lower bound.
std::optional<std::int32_t> passwordDescriptorNumber(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Ten digits are enough for 2147483647, and the cap keeps the 64-bit sum below from overflowing.
  // Leading zeros count towards it, so "00000000003" is rejected.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  // Tested after the sign is applied because the negative range reaches one further: "-2147483648"
  // passes and "2147483648" does not.
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

// Standard input is not looked at, so piping data into the command does not change the answer.
bool standardStreamsAreTerminals() { return ::isatty(1) == 1 && ::isatty(2) == 1; }

// When several inputs are wrong, the order of the checks decides which error the user sees, so
// moving a block changes visible behaviour.
TavrinCLIDeploySettings validateDeploy(const std::vector<std::string>& words, CLIOutputMode mode,
                                       bool terminals, std::ostream& out, std::ostream& err) {
  validateOptions(words, kDeployOptions);
  // Comes before the front() call below, which is undefined on an empty list.
  requirePositionalCount(words, 1);
  TavrinCLIDeploySettings settings;
  settings.projectURL = existingProjectDirectory(positionalValues(words).front());
  settings.newBinding = std::find(words.begin(), words.end(), "--new") != words.end();

  std::vector<std::string> names = optionValues("--env", words);
  // The set drops repeats, so a size difference reveals a name given twice: A, B, A makes three
  // names but two unique ones.
  const std::set<std::string> unique(names.begin(), names.end());
  if (unique.size() != names.size() ||
      !std::all_of(names.begin(), names.end(), [](const auto& n) { return isEnvironmentName(n); })) {
    refuse("Every --env name must be unique and use letters, numbers, or underscores.");
  }
  // Runs after the character check, so the name echoed in this message is known to be letters,
  // digits or underscores.
  for (const auto& name : names) {
    if (corvel::isReservedSecretName(name, corvel::RuntimeSecretScopeV1::runtime)) {
      refuse("--env " + name + " is a name that Tavrin reserves.");
    }
  }
  // Sorting makes the settings independent of option order: B then A gives the same list as A then
  // B.
  std::sort(names.begin(), names.end());
  settings.environmentNames = std::move(names);

  // Derived from the resolved path alone, so repeating a deploy of the same folder gives the same
  // id, even with other options.
  settings.operationId = "deploy-" + digest(settings.projectURL.string()).substr(0, 40);
  // Emitted before the manifest is read, so a manifest error falls inside the inspect phase, while
  // the errors above come before any event. The phase is not completed here, so its start time
  // travels in the settings.
  settings.inspectStartedAt =
      phaseStarted(Phase::inspect, "Inspecting project and validating this Mac",
                   settings.operationId, mode, out, err);

  try {
    settings.manifest = TavrinManifest::loadIfPresent(settings.projectURL);
  } catch (const TavrinManifestError& error) {
    // Only manifest errors are translated and tagged with the phase; other exceptions pass through
    // unchanged.
    CLIError invalid("manifest_invalid", error.what(),
                     "Correct tavrin.yaml, then retry the same deploy command.", kExitInvalidInput);
    invalid.phase = Phase::inspect;
    throw invalid;
  }
  // Points into settings.manifest, so that field must not be reassigned while the pointer is in
  // use. Null means the folder has no manifest.
  const TavrinManifest* manifest = settings.manifest ? &*settings.manifest : nullptr;

  if (manifest && manifest->release &&
      manifest->release->strategy == TavrinManifest::Release::Strategy::command &&
      manifest->release->command) {
    const std::int64_t timeout = manifest->release->timeoutSeconds.value_or(600);
    // Must precede the cast to 16 bits below, which would turn 65537 into 1.
    if (timeout < 1 || timeout > 3600) refuse("release.timeout must be between 1s and 1h.");
    corvel::RuntimeReleaseTaskV1 task{*manifest->release->command,
                                      static_cast<std::uint16_t>(timeout)};
    try {
      task.validate();
    } catch (const std::exception&) {
      refuse("release.command must contain 1 to 64 exact arguments, use at most 32 KiB, and "
             "cannot contain control characters.");
    }
    settings.releaseTask = std::move(task);
  }

  // The first source present wins: option, manifest, then folder name, so /srv/notes becomes
  // "notes". The length check further down covers all three.
  if (auto name = optionString("--name", words)) {
    settings.appName = *name;
  } else if (manifest && manifest->app.name) {
    settings.appName = *manifest->app.name;
  } else {
    settings.appName = settings.projectURL.filename().string();
  }
  if (auto address = optionString("--address", words)) {
    settings.addressSlug = corvel::ManagedAppAddress::normalizedSlug(*address);
    if (!settings.addressSlug) {
      refuse("--address requires 2\u201340 letters, numbers or single hyphens, such as "
             "maplefield.");
    }
  }
  // size() counts bytes, not characters, so a single two-byte letter such as "é" meets the
  // minimum.
  if (settings.appName.size() < 2 || settings.appName.size() > 120) {
    refuse("App name must contain 2 to 120 UTF-8 bytes.");
  }

  if (auto port = optionIntValue("--port", words)) {
    settings.port = *port;
    // Set even when the given port equals the default 3000, so a chosen port can be told from an
    // assumed one.
    settings.portIsExplicit = true;
  } else if (manifest && manifest->app.port) {
    settings.port = *manifest->app.port;
    settings.portIsExplicit = true;
  }
  if (settings.port < 1024 || settings.port > 65535) {
    refuse("app.port must be between 1024 and 65535.");
  }
  if (auto ram = optionIntValue("--ram", words)) {
    settings.memoryMB = *ram;
  } else if (manifest && manifest->app.resources.memoryMiB) {
    settings.memoryMB = *manifest->app.resources.memoryMiB;
  }
  if (settings.memoryMB < 128 || settings.memoryMB > 65536) {
    refuse("app.resources.memory must be between 128 and 65536 MiB.");
  }
  if (auto cpu = optionDoubleValue("--cpu", words)) {
    settings.cpu = *cpu;
  } else if (manifest && manifest->app.resources.cpu) {
    settings.cpu = *manifest->app.resources.cpu;
  }
  // Written as a negated range so that NaN is refused: comparisons with NaN are false, and a test
  // for below 0.1 or above 16 would let it through.
  if (!(settings.cpu >= 0.1 && settings.cpu <= 16.0)) {
    refuse("app.resources.cpu must be between 0.1 and 16.");
  }

  if (auto privacy = optionString("--privacy", words)) {
    settings.requestedPrivacy = *privacy;
  } else if (manifest && manifest->app.privacyMode) {
    settings.requestedPrivacy = *manifest->app.privacyMode;
  }
  // requestedPrivacy stays empty when neither source names a mode, which keeps an explicit
  // "private" distinct from the default.
  settings.effectivePrivacy = settings.requestedPrivacy.value_or("private");
  if (settings.effectivePrivacy != "private" && settings.effectivePrivacy != "public" &&
      settings.effectivePrivacy != "password") {
    refuse("--privacy must be private, public, or password.");
  }
  settings.backendAccessMode = backendAccessMode(settings.effectivePrivacy);

  const std::optional<std::string> passwordFd = optionString("--password-fd", words);
  if (settings.effectivePrivacy == "password") {
    if (!passwordFd) {
      // Falling back to standard error is allowed only in text mode with both streams on
      // terminals; otherwise a one-time password could end up in a redirected file or pipe.
      if (mode != CLIOutputMode::text || !terminals) {
        throw CLIError("secure_password_output_required",
                       "Password access may generate a new password that is shown only once.",
                       "Open a secure file descriptor and retry with --password-fd 3.",
                       kExitInvalidInput);
      }
      settings.passwordDestination =
          CLIPasswordDestination{CLIPasswordDestination::Kind::standardError, -1};
    } else {
      const std::optional<std::int32_t> descriptor = passwordDescriptorNumber(*passwordFd);
      // Numbers 0 to 2 are the standard streams, and negative numbers fail the same test.
      if (!descriptor || *descriptor <= 2) {
        refuse("--password-fd must be an open file descriptor numbered 3 or higher.");
      }
      validatePasswordOutputDescriptor(*descriptor);
      settings.passwordDestination =
          CLIPasswordDestination{CLIPasswordDestination::Kind::fileDescriptor, *descriptor};
    }
  } else if (passwordFd) {
    refuse("--password-fd requires app.privacy.mode: password in tavrin.yaml.");
  }

  // The flag is required even when the mode comes from the manifest, so each public deploy is
  // confirmed on the command line.
  if (settings.effectivePrivacy == "public" &&
      std::find(words.begin(), words.end(), "--confirm-public") == words.end()) {
    throw CLIError("public_confirmation_required",
                   "Public access allows anyone with the URL to open this app.",
                   "Keep app.privacy.mode: public in tavrin.yaml and retry with --confirm-public.",
                   kExitInvalidInput);
  }

  std::optional<std::string> engine = optionString("--database", words);
  // Applied before the manifest fallback, so the alias covers the option only.
  if (engine && *engine == "postgresql") engine = "postgres";
  if (!engine && manifest && manifest->database) engine = manifest->database->engine;
  if (engine) {
    if (*engine != "postgres" && *engine != "sqlite") {
      refuse("Managed databases must use postgres or sqlite.");
    }
    // These limits are tested against the resolved engine, even when it came from the option:
    // --database sqlite is refused if the manifest gives a version.
    if (manifest && manifest->database) {
      const auto& database = *manifest->database;
      if (*engine == "postgres" && database.version && *database.version != "17") {
        refuse("Managed PostgreSQL currently supports version 17.");
      }
      if (*engine == "sqlite" && database.version) {
        refuse("Managed SQLite does not accept a version.");
      }
      if (database.access != "owner") refuse("Managed databases currently support owner access.");
    }
    if (*engine == "postgres") {
      const std::vector<CLIProjectDatabaseVariable> candidates =
          CLIProjectDatabaseVariableInspector::inspect(settings.projectURL);
      // The manifest's variable wins. Otherwise no candidate gives DATABASE_URL, one gives its own
      // name, and two or more stop the command instead of picking one.
      if (manifest && manifest->database) {
        settings.databaseVariable = manifest->database->variable;
      } else if (candidates.size() > 1) {
        std::string joined;
        for (const auto& candidate : candidates) {
          if (!joined.empty()) joined += ", ";
          joined += candidate.name;
        }
        throw CLIError("database_mapping_required",
                       "Tavrin found more than one PostgreSQL connection variable: " + joined +
                           ".",
                       "Set database.variable in tavrin.yaml to one of these exact names.",
                       kExitInvalidInput);
      } else {
        settings.databaseVariable = candidates.empty() ? "DATABASE_URL" : candidates.front().name;
      }
    } else {
      settings.databaseVariable = manifest && manifest->database && !manifest->database->variable.empty()
                                      ? manifest->database->variable
                                      : std::string("DATABASE_PATH");
    }
    settings.databaseEngine = engine;
  }
  return settings;
}

corvel::Json deploy(const std::vector<std::string>& words, RuntimeCLIClient& client,
                    CLIOutputMode mode) {
  const TavrinCLIDeploySettings settings =
      validateDeploy(words, mode, standardStreamsAreTerminals(), std::cout, std::cerr);
  // Comes after full validation, so a mistake in the input is reported ahead of this refusal.
  if (settings.databaseEngine) {
    throw CLIError("database_unavailable",
                   "This build of Tavrin has no managed databases yet; deploy without "
                   "--database and without a database section in tavrin.yaml.",
                   std::nullopt, kExitRefused);
  }
  return runDeploy(settings, client, mode, std::cout, std::cerr, STDIN_FILENO);
}

void installDeployCommand() {
  // The wrapper swaps arguments: the dispatcher passes the mode before the client, deploy takes
  // the client first.
  installCommand("deploy", [](const std::vector<std::string>& words, CLIOutputMode mode,
                              RuntimeCLIClient& client) { return deploy(words, client, mode); });
}

}  // namespace tavrin::TavrinCLI
