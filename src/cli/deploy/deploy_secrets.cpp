/*
 * Turns the variables and secrets of tavrin.yaml and the names given with --env into the
 * references and values a deploy needs. Both entry points run checkNames first, so the later steps
 * can rely on a name not being declared in two places. resumeEnvironmentMaterial only describes
 * the environment and reads no secret; resolveSecretMaterial reads the process environment and
 * standard input and passes each value through addValue, which files it by scope. Both finish by
 * sorting build before runtime and then by name, so the result does not depend on the order of
 * collection.
 */
#include "cli/deploy/deploy_secrets.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "cli/clikit/cli_error.h"
#include "cli/deploy/result_contract.h"
#include "shared/agent/secret_envelope.h"
#include "shared/foundation/encoding.h"

namespace tavrin {

using corvel::RuntimeCLIEnvironmentIntentKindV1;
using corvel::RuntimeCLIEnvironmentIntentV1;
using corvel::RuntimeSecretReferenceV1;
using corvel::RuntimeSecretScopeV1;
using Scope = TavrinManifest::ValueScope;

// Drops only the values; the references, the missing entries and the release identity stay usable
// afterwards.
void CLISecretMaterial::wipe() {
  buildValues.clear();  // SecretBytes zeroes itself when destroyed
  runtimeValues.clear();
}

namespace TavrinCLI {

namespace {

constexpr std::string_view kExternalIntentVersion =
    RuntimeCLIEnvironmentIntentV1::externalValidationVersion;

CLIError inputError(std::string code, std::string message, std::string suggestion) {
  return CLIError(std::move(code), std::move(message), std::move(suggestion), kExitInvalidInput);
}

// Expands a manifest scope into the scopes of the references, build first. The switch has no
// default, so compilers can warn when a new scope is added without a case.
std::vector<RuntimeSecretScopeV1> secretScopes(Scope scope) {
  switch (scope) {
    case Scope::build:
      return {RuntimeSecretScopeV1::build};
    case Scope::runtime:
      return {RuntimeSecretScopeV1::runtime};
    case Scope::both:
      break;
  }
  return {RuntimeSecretScopeV1::build, RuntimeSecretScopeV1::runtime};
}

// Joins names for an error message and closes the sentence: A and B give "A, B." in sorted order.
// An empty set would give a lone full stop, so callers check for that first.
std::string joined(const std::set<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text + ".";
}

// Throws on the first kind of conflict found: the database variable against everything else, then
// variables against secrets, then --env names against the manifest. Repeats within envNames are
// not looked for, so the caller has to pass unique names.
void checkNames(const std::optional<TavrinManifest>& manifest,
                const std::optional<std::string>& reservedDatabaseVariable,
                const std::vector<std::string>& envNames) {
  // Stand in for the maps of an absent manifest. They are static const objects of the same types,
  // so the references below bind directly to either side without copying a map.
  static const std::map<std::string, TavrinManifest::Variable> kNoVariables;
  static const std::map<std::string, TavrinManifest::Secret> kNoSecrets;
  const auto& variables = manifest ? manifest->variables : kNoVariables;
  const auto& secrets = manifest ? manifest->secrets : kNoSecrets;
  const auto declared = [&](const std::string& name) {
    return variables.contains(name) || secrets.contains(name);
  };
  if (reservedDatabaseVariable) {
    const std::string& name = *reservedDatabaseVariable;
    if (declared(name) || std::find(envNames.begin(), envNames.end(), name) != envNames.end()) {
      throw inputError("database_variable_conflict",
                       name + " is managed by the database attachment and cannot also be declared "
                              "as a variable or secret.",
                       "Remove the duplicate manifest declaration or --env option.");
    }
  }
  // Collects all clashing names before throwing, so one run reports them all.
  std::set<std::string> both;
  for (const auto& [name, variable] : variables) {
    if (secrets.contains(name)) both.insert(name);
  }
  if (!both.empty()) {
    throw inputError("environment_name_conflict",
                     "The same name appears in variables and secrets: " + joined(both),
                     "Declare each environment name exactly once.");
  }
  std::set<std::string> repeated;
  for (const auto& name : envNames) {
    if (declared(name)) repeated.insert(name);
  }
  if (!repeated.empty()) {
    throw inputError("environment_name_conflict",
                     "These --env names are already declared in tavrin.yaml: " + joined(repeated),
                     "Remove the duplicate --env option or the manifest declaration.");
  }
}

// Build before runtime, then by name.
template <typename Entry>
void sortByScopeAndName(std::vector<Entry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const bool aBuild = a.scope == RuntimeSecretScopeV1::build;
    const bool bBuild = b.scope == RuntimeSecretScopeV1::build;
    // Scope decides first and the name only breaks ties: runtime A and build B sort as B, A.
    if (aBuild != bBuild) return aBuild;
    return a.name < b.name;
  });
}

// Describes a value by name and scope alone; the version stays empty because nothing is known
// about the value.
RuntimeCLIEnvironmentIntentV1 externalIntent(const std::string& name, RuntimeSecretScopeV1 scope) {
  return {.name = name,
          .scope = scope,
          .kind = RuntimeCLIEnvironmentIntentKindV1::external,
          .literalVersion = std::nullopt};
}

// Random on each call, so the version says nothing about the secret and the same value gets a new
// version on the next deploy. Contrast literalVersion, which is derived from the content.
std::string externalValueVersion() {
  return "external-v1-" + corvel::randomUUID(corvel::LetterCase::lower);
}

std::optional<corvel::SecretBytes> environmentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // Only an unset variable counts as missing; one set to an empty string is returned as an empty
  // value.
  if (value == nullptr) return std::nullopt;
  return corvel::SecretBytes(std::string_view(value));
}

corvel::SecretBytes readToEnd(int fd) {
  corvel::SecretBytes buffer;
  std::uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal can interrupt the read before any data arrives; that is not the end of the input,
    // so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) buffer.push_back(chunk[i]);
  }
  std::fill(std::begin(chunk), std::end(chunk), 0);
  // Drops the line ending that tools such as echo add. Every trailing CR and LF goes, so the 5
  // bytes of "abc\r\n" become 3, while line breaks inside the value stay.
  std::size_t size = buffer.size();
  while (size > 0 && (buffer.data()[size - 1] == '\n' || buffer.data()[size - 1] == '\r')) --size;
  if (size == buffer.size()) return buffer;
  corvel::SecretBytes trimmed(buffer.bytes().first(size));
  // The buffer still holds the full value after the shorter copy is made, so it is zeroed at once.
  corvel::RuntimeSecretEnvelopeV1::zeroize(buffer);
  return trimmed;
}

}  // namespace

// Depends only on the value: an unchanged variable keeps its version between runs and a changed
// one gets a new one. That lets the resume path recompute the version that resolving assigned.
std::string literalVersion(std::string_view value) {
  const auto digest = corvel::sha256(value);
  return std::string(RuntimeCLIEnvironmentIntentV1::literalVersionPrefix) +
         corvel::hexLower(digest).substr(0, RuntimeCLIEnvironmentIntentV1::literalVersionHexDigits);
}

// Files one value under its scopes. With scope both it adds two references that share the version
// and stores a separate clone in each map, so the caller's value is left untouched.
void addValue(const std::string& name, const corvel::SecretBytes& value, Scope scope,
              const std::string& version, std::vector<RuntimeSecretReferenceV1>& references,
              CLISecretValues& buildValues, CLISecretValues& runtimeValues) {
  // Checked before anything is stored, so a rejected value leaves the lists and maps as they were.
  // Seven bytes are refused and eight pass when the build sees the value; a runtime-only value has
  // no minimum.
  if (scope != Scope::runtime && value.size() < 8) {
    throw inputError("build_value_too_short",
                     "Build-time value " + name + " must contain at least 8 bytes.",
                     "Use scope: runtime if the value is not needed while building.");
  }
  if (scope != Scope::runtime) {
    references.push_back({name, RuntimeSecretScopeV1::build, version});
    buildValues.insert_or_assign(name, value.clone());
  }
  if (scope != Scope::build) {
    references.push_back({name, RuntimeSecretScopeV1::runtime, version});
    runtimeValues.insert_or_assign(name, value.clone());
  }
}

// Describes the same names as resolveSecretMaterial without touching their values. Literals get
// their content version, while secrets and --env names get the fixed external version in place of
// a random one that could not be reproduced.
CLIResumeEnvironmentMaterial resumeEnvironmentMaterial(
    const std::optional<TavrinManifest>& manifest,
    const std::optional<std::string>& reservedDatabaseVariable,
    const std::vector<std::string>& additionalRuntimeSecrets) {
  checkNames(manifest, reservedDatabaseVariable, additionalRuntimeSecrets);
  CLIResumeEnvironmentMaterial material;
  if (manifest) {
    for (const auto& [name, variable] : manifest->variables) {
      // Computed once per variable, so its build and runtime entries carry the same version.
      const std::string version = literalVersion(variable.value);
      for (const auto scope : secretScopes(variable.scope)) {
        material.environment.push_back(
            {.name = name, .scope = scope, .kind = RuntimeCLIEnvironmentIntentKindV1::literal,
             .literalVersion = version});
        material.references.push_back({name, scope, version});
      }
    }
    for (const auto& [name, secret] : manifest->secrets) {
      for (const auto scope : secretScopes(secret.scope)) {
        material.environment.push_back(externalIntent(name, scope));
        material.references.push_back({name, scope, std::string(kExternalIntentVersion)});
      }
    }
  }
  for (const auto& name : additionalRuntimeSecrets) {
    material.environment.push_back(externalIntent(name, RuntimeSecretScopeV1::runtime));
    material.references.push_back(
        {name, RuntimeSecretScopeV1::runtime, std::string(kExternalIntentVersion)});
  }
  sortByScopeAndName(material.environment);
  sortByScopeAndName(material.references);
  // Validation runs over the finished lists, so manifest entries and --env names pass the same
  // checks before anything is returned.
  for (const auto& intent : material.environment) intent.validate();
  for (const auto& reference : material.references) reference.validate();
  return material;
}

CLISecretMaterial resolveSecretMaterial(const std::optional<TavrinManifest>& manifest,
                                        const std::optional<std::string>& reservedDatabaseVariable,
                                        const std::vector<std::string>& additionalRuntimeSecrets,
                                        int standardInput) {
  checkNames(manifest, reservedDatabaseVariable, additionalRuntimeSecrets);
  CLISecretMaterial material;
  std::optional<corvel::SecretBytes> stdinValue;
  // Zeroes the standard input value on every way out, including the throws below. It holds a
  // reference to the optional, so it sees a value that is read later, and being declared after it,
  // it is destroyed first.
  struct Zero {
    std::optional<corvel::SecretBytes>& value;
    ~Zero() {
      if (value) corvel::RuntimeSecretEnvelopeV1::zeroize(*value);
    }
  } zero{stdinValue};

  if (manifest) {
    for (const auto& [name, variable] : manifest->variables) {
      addValue(name, corvel::SecretBytes(std::string_view(variable.value)), variable.scope,
               literalVersion(variable.value), material.references, material.buildValues,
               material.runtimeValues);
    }
    // Counted before any reading: the stream can be consumed only once, so a second secret would
    // find nothing left.
    const auto stdinSecrets = std::count_if(manifest->secrets.begin(), manifest->secrets.end(),
                                            [](const auto& entry) { return entry.second.source == "stdin"; });
    if (stdinSecrets > 1) {
      throw inputError("stdin_secret_ambiguous", "Only one secret can read from stdin per command.",
                       "Use from: env for the other secrets.");
    }
    // A terminal is not read, so the command never sits waiting for typed input; the secret is
    // then listed as missing. Redirected input is read to its end, and an empty stream still
    // counts as a value.
    if (stdinSecrets == 1 && ::isatty(standardInput) == 0) stdinValue = readToEnd(standardInput);
    for (const auto& [name, secret] : manifest->secrets) {
      std::optional<corvel::SecretBytes> value;
      if (secret.source == "env") {
        value = environmentValue(name);
        if (!value) {
          throw inputError("secret_source_missing",
                           "The environment variable " + name + " is required by tavrin.yaml.",
                           "Set " + name + " for this command; Tavrin never reads .env automatically.");
        }
      } else if (!stdinValue) {
        // No value was supplied, so the secret is recorded once per scope, giving two entries for
        // scope both, and the loop moves on without adding a reference.
        for (const auto scope : secretScopes(secret.scope)) {
          material.missingExternal.push_back(externalIntent(name, scope));
        }
        continue;
      }
      // A missing env value has already thrown and a missing stdin value has already moved on, so
      // one of the two is set here. The version is made once per secret and shared by its scopes.
      addValue(name, value ? *value : *stdinValue, secret.scope, externalValueVersion(),
               material.references, material.buildValues, material.runtimeValues);
    }
  }
  // These names have no scope of their own and always go to runtime, so the eight-byte minimum
  // does not apply to them.
  for (const auto& name : additionalRuntimeSecrets) {
    const auto value = environmentValue(name);
    if (!value) {
      throw inputError("secret_source_missing",
                       "The environment variable " + name + " is required by --env.",
                       "Set " + name + " for this command and retry.");
    }
    addValue(name, *value, Scope::runtime, externalValueVersion(), material.references,
             material.buildValues, material.runtimeValues);
  }
  // Must come before the release identity, so that it is computed from an ordered list and not
  // from the order in which entries were gathered.
  sortByScopeAndName(material.references);
  sortByScopeAndName(material.missingExternal);
  material.releaseIdentity = TavrinCLIResultContract::secretReferenceReleaseIdentity(material.references);
  // Plain variables alone do not set this; one manifest secret or one --env name is enough, even
  // when all values were found.
  material.requestsSecretReuse =
      (manifest && !manifest->secrets.empty()) || !additionalRuntimeSecrets.empty();
  return material;
}

}  // namespace TavrinCLI
}  // namespace tavrin
