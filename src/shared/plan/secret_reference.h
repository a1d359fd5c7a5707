// References to secrets by name, scope and version. Values never appear here: a release names
// the secret it uses and the agent supplies the stored value.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "shared/foundation/json.h"

namespace corvel {

enum class RuntimeSecretScopeV1 {
  build,    // available while the release's image is built
  runtime,  // in the environment of the running application
};

inline constexpr std::pair<RuntimeSecretScopeV1, std::string_view> kRuntimeSecretScopeV1Names[] = {
    {RuntimeSecretScopeV1::build, "build"},
    {RuntimeSecretScopeV1::runtime, "runtime"},
};
constexpr const auto& enumNames(EnumTag<RuntimeSecretScopeV1>) {
  return kRuntimeSecretScopeV1Names;
}

// Every name set is compared against the upper-cased name, so no case variant slips through.

/// A secret name may not begin with these.
inline constexpr std::string_view kReservedSecretNamePrefixes[] = {"TAVRIN_", "LD_", "DYLD_"};

/// Names that would change how the application's shell or loader behaves.
inline constexpr std::string_view kReservedSecretNames[] = {
    "PATH", "HOME", "HOSTNAME", "USER", "SHELL", "TERM", "IFS", "ENV", "BASH_ENV",
};

/// Names the agent sets in a running application; build secrets may still use them.
inline constexpr std::string_view kRuntimeControlledSecretNames[] = {
    "PORT", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "NODE_USE_ENV_PROXY",
};

/// Names through which the agent hands a datastore to the application; runtime secrets of a
/// release with a datastore may not use them.
inline constexpr std::string_view kDatastoreReservedSecretNames[] = {
    "DATABASE_URL", "PGDATABASE", "PGHOST", "PGPASSFILE", "PGPASSWORD", "PGPORT", "PGUSER",
};

/// True when the upper-cased `name` may not be a secret of `scope`: a reserved prefix or name,
/// or, for the runtime, a name the agent sets itself.
bool isReservedSecretName(std::string_view name, RuntimeSecretScopeV1 scope);

/// True when the upper-cased `name` is a datastore-reserved name. Meant for names that already
/// passed the environment-name rule, which keeps them ASCII.
bool isDatastoreReservedSecretName(std::string_view name);

struct RuntimeSecretReferenceV1 {
  std::string name;  // the environment variable that supplies the secret
  RuntimeSecretScopeV1 scope = RuntimeSecretScopeV1::runtime;
  std::string version;  // identifier of the stored value

  /// Throws RuntimePlanValidationError with "secrets.name" or "secrets.version" for the first
  /// failing check: name rule, version rule, reserved prefixes, reserved names, and for runtime
  /// scope the runtime-controlled names.
  void validate() const;

  bool operator==(const RuntimeSecretReferenceV1&) const = default;
};

void to_json(Json& out, const RuntimeSecretReferenceV1& value);
void from_json(const Json& in, RuntimeSecretReferenceV1& value);

}  // namespace corvel
