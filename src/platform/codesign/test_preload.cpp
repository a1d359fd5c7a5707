// A library that the peer-check tests preload into signed programs, the way an attacker would.
// It rubs the loader variables out of the process's own copy of its environment, so that only
// the mapping of the library itself gives it away.
#include <cstring>

extern char** environ;

namespace {

__attribute__((constructor)) void hideFromTheEnvironment() {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "LD_", 3) == 0) (*entry)[0] = 'X';  // "XD_PRELOAD=..."
  }
}

}  // namespace
