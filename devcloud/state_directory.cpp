/*
 * Creates the directory if needed and takes an exclusive lock on a file inside it, held through an
 * open descriptor until the destructor closes it.
 */
#include "devcloud/state_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace corvel::devcloud {
namespace {

[[noreturn]] void failErrno(const std::string& call, const std::filesystem::path& subject) {
  throw std::runtime_error(call + " " + subject.string() + ": " + std::strerror(errno));
}

}  // namespace

StateDirectory::StateDirectory(std::filesystem::path path) : path_(std::move(path)) {
  // An existing path is fine at this point; the stat below rejects one that is not a directory.
  if (::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) failErrno("mkdir", path_);
  struct stat info;
  if (::stat(path_.c_str(), &info) != 0) failErrno("stat", path_);
  if (!S_ISDIR(info.st_mode)) throw std::runtime_error(path_.string() + " is not a directory");
  auto lockPath = path_ / "devcloud.lock";
  lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0) failErrno("open", lockPath);
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close may overwrite errno. The descriptor is closed here since the destructor
    // does not run when the constructor throws.
    int error = errno;
    ::close(lockFd_);
    lockFd_ = -1;
    if (error == EWOULDBLOCK) {
      throw std::runtime_error("another devcloud is using " + path_.string());
    }
    errno = error;
    failErrno("flock", lockPath);
  }
}

StateDirectory::~StateDirectory() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

}  // namespace corvel::devcloud
