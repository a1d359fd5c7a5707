// Finds, by reading a project's source files and environment example files, the environment
// variables through which its code reads a database connection address. Purely textual: nothing
// is parsed or run, matches in comments count, nothing is written, and nothing fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shared/foundation/json.h"

namespace tavrin {

struct CLIProjectDatabaseVariable {
  std::string name;          // as written, case kept
  std::string relativeFile;  // "/" between components, no leading "/"
  std::int64_t line = 0;     // one-based line where the match begins

  bool operator==(const CLIProjectDatabaseVariable&) const = default;
};

/// Keys "name", "relativeFile" and "line".
void to_json(corvel::Json& out, const CLIProjectDatabaseVariable& value);
void from_json(const corvel::Json& in, CLIProjectDatabaseVariable& value);

namespace CLIProjectDatabaseVariableInspector {

inline constexpr std::size_t kMaximumFilesRead = 2000;
inline constexpr std::size_t kMaximumTotalBytes = 20 * 1024 * 1024;
inline constexpr std::size_t kMaximumFileBytes = 1024 * 1024;

/// One record per distinct name (the smallest file, then line, among its matches), sorted by
/// name. Runs on the caller's thread; never fails.
std::vector<CLIProjectDatabaseVariable> inspect(const std::filesystem::path& root);

/// The records of every counted match in `text`, in pattern order and text order.
std::vector<CLIProjectDatabaseVariable> matchesIn(std::string_view text,
                                                  std::string_view relativeFile,
                                                  bool environmentExample);

/// Whether `name` denotes a database connection address.
bool isConnectionURLName(std::string_view name);

}  // namespace CLIProjectDatabaseVariableInspector
}  // namespace tavrin
