/*
 * Finds the process behind a Unix-domain socket and checks that it alone holds the other end.
 * PeerProcess::ofSocket takes the pid from SO_PEERCRED, opens its /proc directory and records a
 * mark of start time and executable, which unchanged() later reads afresh and compares.
 * soleHolderRefusal asks the kernel over netlink for the peer socket's inode, turns it into the
 * text that /proc descriptor links show, and looks for that text first in the peer, then in the
 * user's other processes.
 */
#include "platform/ipc/peer_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "shared/foundation/system_error.h"

namespace corvel::ipc {
namespace {

// Reads to end of file because /proc files do not report their size beforehand. An empty file
// gives an empty string; a read error or more than 8192 bytes gives nothing, so a cut-off text is
// never returned.
std::optional<std::string> readSmallFile(int directory, const char* name) {
  UniqueFd file(::openat(directory, name, O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string text;
  std::array<char, 1024> buffer;
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(count));
    if (text.size() > 8192) return std::nullopt;
  }
}

// Field 22 of /proc/<pid>/stat. The command name in parentheses may hold anything: the fields
// resume after the last ')', with field 3 first.
std::optional<std::uint64_t> startTimeOf(int procDirectory) {
  const auto stat = readSmallFile(procDirectory, "stat");
  if (!stat) return std::nullopt;
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // Fields 3 to 21 are dropped one per pass, so the value is the 20th token after the parenthesis.
  for (int field = 3; field <= 22; ++field) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    // The last token may have no separator after it; npos is then clamped to what remains.
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    if (field == 22) {
      std::uint64_t value = 0;
      const auto [last, error] = std::from_chars(rest.data(), rest.data() + end, value);
      // The number must fill the whole token, so 12x is refused rather than read as 12.
      if (error != std::errc() || last != rest.data() + end) return std::nullopt;
      return value;
    }
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

// Keeps "cannot tell" apart from "no": soleHolderRefusal reports them differently, while
// otherHolders counts only holds.
enum class Holding { holds, doesNotHold, unreadable };

// Whether the descriptor directory `fds` (/proc/<pid>/fd, which it takes) has a descriptor whose
// link reads `target`. Read with getdents64 directly: a scan of every process is a few thousand
// system calls, and fdopendir would add two per process.
Holding holdsSocket(int fds, std::string_view target) {
  // Lets callers pass the result of openat straight in, failure included.
  if (fds < 0) return Holding::unreadable;
  const UniqueFd directory(fds);
  alignas(8) std::array<char, 16384> entries;
  std::array<char, 64> link;
  for (;;) {
    const long count = ::syscall(SYS_getdents64, fds, entries.data(), entries.size());
    if (count < 0) return Holding::unreadable;
    if (count == 0) return Holding::doesNotHold;
    for (long offset = 0; offset < count;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries.data() + offset);
      // Records vary in length, so the step comes from the record itself, and it is taken before
      // the continue below so that skipped entries advance too.
      offset += entry->d_reclen;
      if (entry->d_name[0] == '.') continue;
      // readlinkat adds no terminator, hence the explicit length. A link cut at 64 bytes cannot
      // match by accident: with a 32-bit inode the target has at most 19 characters. A descriptor
      // closed since the listing just fails here and is passed over.
      const ssize_t length = ::readlinkat(fds, entry->d_name, link.data(), link.size());
      if (length > 0 && std::string_view(link.data(), static_cast<std::size_t>(length)) == target) {
        return Holding::holds;
      }
    }
  }
}

// The processes of `uid` other than `except` that hold `target`, among those whose descriptors
// can be read. A process that is not dumpable shows its /proc entries as root's and keeps its
// descriptors to itself; it is not seen here.
std::vector<pid_t> otherHolders(uid_t uid, pid_t except, std::string_view target,
                                const std::vector<pid_t>* only) {
  std::vector<pid_t> holders;
  const auto consider = [&](int proc, pid_t pid) {
    // The descriptor directory belongs to the process's user: one open and one fstat decide.
    const int fds =
        ::openat(proc, fmt::format("{}/fd", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) return;
    struct stat status {};
    if (::fstat(fds, &status) != 0 || status.st_uid != uid) {
      ::close(fds);
      return;
    }
    // holdsSocket owns fds from here on, so only the early return above closes it.
    if (holdsSocket(fds, target) == Holding::holds) holders.push_back(pid);
  };
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return holders;
  if (only != nullptr) {
    // The exception is not applied here: the list comes from an earlier scan that already left
    // that pid out.
    for (pid_t pid : *only) consider(proc.get(), pid);
    return holders;
  }
  // fdopendir takes over its descriptor and closedir closes it, so it gets a duplicate and proc
  // stays usable for the openat calls in consider.
  DIR* listing = ::fdopendir(::fcntl(proc.get(), F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) return holders;
  while (const dirent* entry = ::readdir(listing)) {
    pid_t pid = 0;
    const std::string_view name(entry->d_name);
    const auto [last, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number, which drops entries such as self and sys.
    if (error != std::errc() || last != name.data() + name.size() || pid == except) continue;
    consider(proc.get(), pid);
  }
  ::closedir(listing);
  return holders;
}

}  // namespace

std::optional<ino_t> peerSocketInode(int socket) {
  struct stat own {};
  if (::fstat(socket, &own) != 0) return std::nullopt;
  UniqueFd diagnostics(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diagnostics) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP the kernel looks up just the socket named by udiag_ino, so a single reply
  // is awaited.
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_UNIX;
  query.request.udiag_states = ~0u;
  query.request.udiag_ino = static_cast<std::uint32_t>(own.st_ino);
  query.request.udiag_show = UDIAG_SHOW_PEER;
  query.request.udiag_cookie[0] = query.request.udiag_cookie[1] = ~0u;  // no cookie
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diagnostics.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof query)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) std::array<char, 1024> reply;
  ssize_t length = 0;
  do {
    length = ::recv(diagnostics.get(), reply.data(), reply.size(), 0);
  } while (length < 0 && errno == EINTR);
  if (length <= 0) return std::nullopt;
  auto* message = reinterpret_cast<nlmsghdr*>(reply.data());
  // The bounds test comes first because the other two read the header. An error reply has another
  // message type and ends here as well.
  if (!NLMSG_OK(message, static_cast<unsigned>(length)) ||
      message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      message->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
    return std::nullopt;
  }
  const auto* answer = static_cast<const unix_diag_msg*>(NLMSG_DATA(message));
  // The request carried only 32 bits of the inode; comparing with the full number refuses an
  // answer for a socket that merely shares them.
  if (answer->udiag_ino != own.st_ino) return std::nullopt;
  // Bytes of attributes after the fixed part; RTA_NEXT lowers it at each step and RTA_OK ends the
  // loop when no whole attribute is left.
  int left = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
  for (auto* attribute = reinterpret_cast<const rtattr*>(answer + 1); RTA_OK(attribute, left);
       attribute = RTA_NEXT(attribute, left)) {
    if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
      std::uint32_t inode = 0;
      std::memcpy(&inode, RTA_DATA(attribute), sizeof inode);
      if (inode != 0) return static_cast<ino_t>(inode);
    }
  }
  return std::nullopt;
}

PeerProcess PeerProcess::ofSocket(int socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    throw SystemError::fromErrno("getsockopt SO_PEERCRED", "service connection");
  }
  PeerProcess process;
  process.identity_.pid = credentials.pid;
  process.identity_.uid = credentials.uid;
  process.identity_.gid = credentials.gid;
  // The kernel gives pid 0 for a peer outside this pid namespace. Such a peer keeps its
  // credentials but has no directory or mark, so unchanged() is false.
  if (credentials.pid <= 0) return process;
  process.procDirectory_.reset(
      ::open(fmt::format("/proc/{}", credentials.pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!process.procDirectory_) return process;
  process.mark_ = process.readMark();
  if (process.mark_) process.identity_.startTime = process.mark_->startTime;
  std::array<char, 4096> link;
  const ssize_t linkLength =
      ::readlinkat(process.procDirectory_.get(), "exe", link.data(), link.size());
  // A link that fills the buffer may have been cut short, so the path is left empty rather than
  // wrong.
  if (linkLength > 0 && static_cast<std::size_t>(linkLength) < link.size()) {
    process.identity_.executable = std::string(link.data(), static_cast<std::size_t>(linkLength));
  }
  // Read again: an exec between the two reads would pair one file's path with another's mark.
  if (process.readMark() != process.mark_) process.mark_.reset();
  // A dropped mark leaves the pid and path readable, but unchanged() stays false, as nothing sets
  // the mark again.
  return process;
}

std::optional<PeerProcess::Mark> PeerProcess::readMark() const {
  if (!procDirectory_) return std::nullopt;
  const auto startTime = startTimeOf(procDirectory_.get());
  struct stat executable {};
  // Flags of 0 follow the link, so device and inode are those of the program, not of the /proc
  // entry.
  if (!startTime || ::fstatat(procDirectory_.get(), "exe", &executable, 0) != 0) {
    return std::nullopt;
  }
  return Mark{*startTime, executable.st_dev, executable.st_ino};
}

// Without has_value, two failed reads would compare equal and a vanished peer would pass as
// unchanged.
bool PeerProcess::unchanged() const { return mark_.has_value() && readMark() == mark_; }

std::string PeerProcess::soleHolderRefusal(int socket) const {
  if (!procDirectory_) return "the peer process is gone";
  const auto inode = peerSocketInode(socket);
  if (!inode) return "the other end of the connection is not known to sock_diag";
  const std::string target = fmt::format("socket:[{}]", *inode);
  // Opened through the held directory, not by pid, so a process that reused the pid is not
  // searched instead.
  switch (holdsSocket(::openat(procDirectory_.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                      target)) {
    case Holding::holds:
      break;
    case Holding::doesNotHold:
      return "the peer process does not hold its end of the connection";
    case Holding::unreadable:
      return "the peer process's descriptors cannot be read";
  }
  auto others = otherHolders(identity_.uid, identity_.pid, target, nullptr);
  if (!others.empty()) {
    // A child between fork and exec holds every descriptor for a moment; one that still holds
    // the connection a little later keeps it on purpose.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Only the first finds are examined again: if 50 and 51 held the socket and 51 has dropped it
    // since, just 50 remains.
    others = otherHolders(identity_.uid, identity_.pid, target, &others);
  }
  if (!others.empty()) {
    return fmt::format("pid {} holds the peer's end of the connection too", others.front());
  }
  return {};
}

// The directory and mark are discarded here, so a caller who needs the later checks must keep a
// PeerProcess.
PeerIdentity readPeerIdentity(int socket) { return PeerProcess::ofSocket(socket).identity(); }

}  // namespace corvel::ipc
