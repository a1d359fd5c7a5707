// Every process of this test binary gets user directories of its own before any test runs: the
// service object it builds writes its hosting-profile registry, journal and keychain items there,
// never into the user's, and two tests running at once never share them.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace tavrin {
namespace {

class PrivateUserDirectories {
 public:
  PrivateUserDirectories() {
    // Short: socket paths below the runtime directory must stay within an address.
    char pattern[] = "/tmp/tvsv-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    root_ = pattern;
    for (const char* name : {"data", "run", "config", "cache"}) {
      std::filesystem::create_directory(root_ / name);
      ::chmod((root_ / name).c_str(), 0700);
    }
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  }
  ~PrivateUserDirectories() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  PrivateUserDirectories(const PrivateUserDirectories&) = delete;
  PrivateUserDirectories& operator=(const PrivateUserDirectories&) = delete;

 private:
  std::filesystem::path root_;
};

const PrivateUserDirectories directories;

}  // namespace
}  // namespace tavrin
