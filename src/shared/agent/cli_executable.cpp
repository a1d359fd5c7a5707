/*
 * Converts the command-line tool's request and status records to and from JSON, and normalises an
 * executable path purely as text. Decoding requires every field. Neither conversion calls the path
 * function, so a caller that wants the standard form must ask for it separately.
 */
#include "shared/agent/cli_executable.h"

#include <vector>

namespace corvel {

void to_json(Json& out, const RuntimeCLIExecutableRequest& value) {
  putField(out, "executable_path", value.executablePath);
}

void from_json(const Json& in, RuntimeCLIExecutableRequest& value) {
  value.executablePath = requireField<std::string>(in, "executable_path");
}

void to_json(Json& out, const RuntimeCLIExecutableStatus& value) {
  putField(out, "installed", value.installed);
  putField(out, "destination_path", value.destinationPath);
  putField(out, "executable_path", value.executablePath);
}

void from_json(const Json& in, RuntimeCLIExecutableStatus& value) {
  value.installed = requireField<bool>(in, "installed");
  value.destinationPath = requireField<std::string>(in, "destination_path");
  value.executablePath = requireField<std::string>(in, "executable_path");
}

std::optional<std::string> standardizedCLIExecutablePath(std::string_view path) {
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return std::nullopt;
  // The views point into path, so nothing is copied until the result is joined below.
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    // For "/a/b/../tavrin" the list grows to a, b, loses b, then ends as a, tavrin.
    if (component == "..") {
      if (!components.empty()) components.pop_back();
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
    start = end + 1;
  }
  // Emptiness is tested first because back() on an empty vector is undefined; "/" arrives here
  // with no components.
  if (components.empty() || components.back() != RuntimeCLIExecutableRequest::executableName) {
    return std::nullopt;
  }
  std::string out;
  for (auto component : components) {
    out += '/';
    out += component;
  }
  return out;
}

}  // namespace corvel
