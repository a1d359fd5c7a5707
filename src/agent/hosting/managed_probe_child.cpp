// The launcher tests' child: it reports what it inherited (arguments, environment, working
// directory, every open descriptor, what each pipe carried) as one JSON line on its control
// socket, descriptor 9, then acts out the role its first argument names. Its standard output is
// /dev/null, so the socket is its only way to speak.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kReportDescriptor = 9;

// The kernel does not NUL-terminate what readlink writes, so the string is built from the returned
// length. A failed call gives an empty string.
std::string linkTarget(int fd) {
  std::vector<char> buffer(4096);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size() - 1);
  return length < 0 ? std::string() : std::string(buffer.data(), static_cast<std::size_t>(length));
}

// Returns only at end of file, which a pipe reaches once every write end is closed, so the report
// waits until the launcher's writers are done. An error other than EINTR ends the read with what
// has arrived so far.
std::string readToEnd(int fd) {
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return content;
    content.append(buffer, static_cast<std::size_t>(count));
  }
}

std::vector<int> openDescriptors() {
  std::vector<int> descriptors;
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return descriptors;
  // Listing the directory itself takes a descriptor, which then appears in the list. It is left
  // out because the child opened it and did not inherit it.
  const int own = ::dirfd(directory);
  while (const dirent* entry = ::readdir(directory)) {
    // atoi would turn "." and ".." into 0 and report descriptor 0 again.
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) descriptors.push_back(fd);
  }
  ::closedir(directory);
  return descriptors;
}

nlohmann::json report(int argc, char** argv) {
  nlohmann::json out;
  out["argv"] = nlohmann::json::array();
  for (int index = 0; index < argc; ++index) out["argv"].push_back(argv[index]);
  out["env"] = nlohmann::json::array();
  for (char** entry = environ; *entry != nullptr; ++entry) out["env"].push_back(*entry);
  char cwd[4096];
  out["cwd"] = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  out["fds"] = nlohmann::json::object();
  out["payloads"] = nlohmann::json::object();
  for (const int fd : openDescriptors()) {
    struct stat status {};
    ::fstat(fd, &status);
    const std::string key = std::to_string(fd);
    // A socket is only named, never read: its peer stays open, so waiting for end of file would
    // hang.
    if (S_ISSOCK(status.st_mode)) {
      out["fds"][key] = "socket";
    } else if (S_ISFIFO(status.st_mode)) {
      out["fds"][key] = "pipe";
      out["payloads"][key] = readToEnd(fd);
    } else {
      out["fds"][key] = linkTarget(fd);
    }
  }
  // With a null new action, this call and the sigprocmask below only query.
  struct sigaction term {};
  ::sigaction(SIGTERM, nullptr, &term);
  out["sigterm_default"] = term.sa_handler == SIG_DFL;
  sigset_t mask;
  ::sigprocmask(SIG_SETMASK, nullptr, &mask);
  out["sigterm_blocked"] = ::sigismember(&mask, SIGTERM) == 1;
  return out;
}

// A stream socket may accept part of the line, hence the loop. MSG_NOSIGNAL turns a closed peer
// into an error, which drops the rest quietly.
void send(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t count =
        ::send(kReportDescriptor, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (count <= 0) return;
    done += static_cast<std::size_t>(count);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string role = argc > 1 ? argv[1] : "report";
  if (role == "report") {
    send(report(argc, argv).dump() + "\n");
    return 0;
  }
  if (role == "exit") return argc > 2 ? std::atoi(argv[2]) : 0;
  if (role == "ignore-term") {
    ::signal(SIGTERM, SIG_IGN);
    // Sent only after SIGTERM is ignored, so a reader of this line knows that SIGTERM can no
    // longer end the child.
    send("ready\n");
    for (;;) ::pause();
  }
  if (role == "pause") {  // ends only by a signal
    send("ready\n");
    for (;;) ::pause();
  }
  return 64;
}
