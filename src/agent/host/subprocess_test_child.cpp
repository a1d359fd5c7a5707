// A small tool for the runner's tests: each role is one behaviour of a real program (exits,
// signals, echoes, floods, hangs, daemonises) so the tests can watch the runner deal with it.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

extern char** environ;

namespace {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) std::_Exit(70);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string readAll(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) std::_Exit(71);
    if (count == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
}

int number(const char* text) { return std::atoi(text); }

// Creates `path` once the role is ready to be stopped: the test waits for it.
void markReady(const char* path) {
  std::ofstream marker(path);
  marker << ::getpid();
}

// echo FD TIMES trim|keep: the bytes of FD (without one trailing line feed for "trim") TIMES
// times on standard output, each followed by "|", and once on standard error.
int echo(int argc, char** argv) {
  if (argc < 5) return 64;
  std::string bytes = readAll(number(argv[2]));
  if (std::string_view(argv[4]) == "trim" && !bytes.empty() && bytes.back() == '\n') {
    bytes.pop_back();
  }
  for (int i = 0; i < number(argv[3]); ++i) writeAll(1, bytes + "|");
  writeAll(2, bytes);
  return 0;
}

// hex FD: the bytes of FD, as lower-case hex, then whether a second read also saw the end.
int hex(int argc, char** argv) {
  if (argc < 3) return 64;
  const int fd = number(argv[2]);
  const std::string bytes = readAll(fd);
  std::string out;
  for (unsigned char c : bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  char probe;
  out += ::read(fd, &probe, 1) == 0 ? " eof" : " more";
  writeAll(1, out);
  return 0;
}

// count FD: how many bytes FD delivered and their FNV-1a hash.
int count(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string bytes = readAll(number(argv[2]));
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : bytes) hash = (hash ^ c) * 16777619u;
  writeAll(1, std::to_string(bytes.size()) + " " + std::to_string(hash));
  return 0;
}

// fds: the open descriptors, ascending, space-separated (the listing's own one left out).
int fds() {
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return 72;
  std::set<int> open;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = number(entry->d_name);
    if (fd != ::dirfd(directory)) open.insert(fd);
  }
  ::closedir(directory);
  std::string out;
  for (int fd : open) out += (out.empty() ? "" : " ") + std::to_string(fd);
  writeAll(1, out);
  return 0;
}

int environment() {
  for (char** entry = environ; *entry != nullptr; ++entry) writeAll(1, std::string(*entry) + "\n");
  return 0;
}

int workingDirectory() {
  char buffer[4096];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return 73;
  writeAll(1, buffer);
  return 0;
}

// signals: the blocked and ignored signal sets, as the kernel reports them.
int signalState() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) writeAll(1, line + "\n");
  }
  return 0;
}

// flood BYTES FD: BYTES bytes of a counting pattern (byte i is i % 251) in uneven writes.
int flood(int argc, char** argv) {
  if (argc < 4) return 64;
  const long long total = std::atoll(argv[2]);
  const int fd = number(argv[3]);
  std::string block;
  long long sent = 0;
  while (sent < total) {
    const long long size = std::min<long long>(100003, total - sent);
    block.resize(static_cast<std::size_t>(size));
    for (long long i = 0; i < size; ++i) block[i] = static_cast<char>((sent + i) % 251);
    writeAll(fd, block);
    sent += size;
  }
  return 0;
}

// hang MARKER [ignore-term]: waits forever, once ready to be stopped (marker, then "ready" on
// standard output).
int hang(int argc, char** argv) {
  if (argc < 3) return 64;
  if (argc > 3 && std::string_view(argv[3]) == "ignore-term") ::signal(SIGTERM, SIG_IGN);
  markReady(argv[2]);
  writeAll(1, "ready");
  for (;;) ::pause();
}

// grandchild: leaves a child behind that holds standard output and error open, prints that
// child's pid on standard error and exits. The child dies of its alarm if no one kills it.
int grandchild() {
  const pid_t child = ::fork();
  if (child < 0) return 74;
  if (child == 0) {
    ::alarm(60);
    for (;;) ::pause();
  }
  writeAll(1, "parent done");
  writeAll(2, std::to_string(child));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string_view role = argv[1];
  if (role == "exit") return argc > 2 ? number(argv[2]) : 0;
  if (role == "signal") {
    ::raise(argc > 2 ? number(argv[2]) : SIGKILL);
    return 75;
  }
  if (role == "echo") return echo(argc, argv);
  if (role == "hex") return hex(argc, argv);
  if (role == "count") return count(argc, argv);
  if (role == "fds") return fds();
  if (role == "env") return environment();
  if (role == "cwd") return workingDirectory();
  if (role == "signals") return signalState();
  if (role == "flood") return flood(argc, argv);
  if (role == "hang") return hang(argc, argv);
  if (role == "grandchild") return grandchild();
  return 64;
}
