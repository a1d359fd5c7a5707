// The records of the command-line tool's link in ~/.local/bin: which executable inside the
// application bundle it is to point at, and whether it does. The file-system checks (regular
// file, execute permission, signature, directory ownership) are the agent installer's; only the
// lexical part of accepting a path lives here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/foundation/json.h"

namespace corvel {

struct RuntimeCLIExecutableRequest {
  /// The only last component an accepted executable path may have.
  static constexpr std::string_view executableName = "tavrin";
  /// Where the executable sits under the application bundle's directory.
  static constexpr std::string_view bundleRelativePath = "Contents/Helpers/tavrin";

  std::string executablePath;

  bool operator==(const RuntimeCLIExecutableRequest&) const = default;
};

void to_json(Json& out, const RuntimeCLIExecutableRequest& value);
void from_json(const Json& in, RuntimeCLIExecutableRequest& value);

struct RuntimeCLIExecutableStatus {
  /// Where the link sits under the user's home directory.
  static constexpr std::string_view homeRelativeDestination = ".local/bin/tavrin";

  bool installed = false;  // a symbolic link whose target is exactly executablePath
  std::string destinationPath;
  std::string executablePath;  // standardised

  bool operator==(const RuntimeCLIExecutableStatus&) const = default;
};

void to_json(Json& out, const RuntimeCLIExecutableStatus& value);
void from_json(const Json& in, RuntimeCLIExecutableStatus& value);

/// `path` with "." components, empty components and trailing "/" dropped and each ".." taking
/// away the component before it (none above the root), without looking at the file system.
/// Absent unless the result is absolute and ends in `executableName`, or when `path` holds a NUL.
std::optional<std::string> standardizedCLIExecutablePath(std::string_view path);

}  // namespace corvel
