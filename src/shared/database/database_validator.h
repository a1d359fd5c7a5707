// Environment-name rules of database attachments: which names may carry a database's connection
// values into an application, and which the platform keeps for itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvel {

/// Pure functions: safe on any thread.
namespace RuntimeDatabaseV2Validator {

inline constexpr std::size_t maximumEnvironmentNameBytes = 128;

/// Names the platform sets or relies on in every container; a database binding may not take them.
inline constexpr std::string_view platformReservedEnvironmentNamePrefixes[] = {"TAVRIN_", "LD_",
                                                                               "DYLD_"};
inline constexpr std::string_view platformReservedEnvironmentNames[] = {
    "PATH",       "HOME",        "HOSTNAME",  "USER",     "LOGNAME",           "SHELL",
    "TERM",       "TMPDIR",      "IFS",       "ENV",      "BASH_ENV",          "PORT",
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "NODE_USE_ENV_PROXY"};

/// Throws RuntimePlanValidationError(field) unless `name` is 1-128 bytes, an ASCII letter or "_"
/// first, then ASCII letters, digits or "_".
void environmentName(std::string_view name, const std::string& field);

/// True when the upper-case form of `name` begins with a reserved prefix or is a reserved name.
/// The upper-case form is the full Unicode one, so "ıfs" or "tavrın_x" count as reserved too.
bool isPlatformReservedEnvironmentName(std::string_view name);

}  // namespace RuntimeDatabaseV2Validator
}  // namespace corvel
