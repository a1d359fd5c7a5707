// The state directory of one devcloud: created owner-only when missing, and locked for the life
// of the process so that two devclouds never share one state file.
#pragma once

#include <filesystem>

namespace corvel::devcloud {

class StateDirectory {
 public:
  /// Throws std::runtime_error when the directory cannot be made or another devcloud holds it.
  explicit StateDirectory(std::filesystem::path path);
  ~StateDirectory();
  StateDirectory(const StateDirectory&) = delete;
  StateDirectory& operator=(const StateDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path databasePath() const { return path_ / "devcloud.sqlite3"; }

 private:
  std::filesystem::path path_;
  int lockFd_ = -1;
};

}  // namespace corvel::devcloud
