// Who is at the other end of a connected Unix-domain socket, as the kernel recorded it, and the
// checks that bind that process to the connection: it still is the process that was read, and it
// is the only process of its user that holds the connection's other end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/ipc/unique_fd.h"

namespace corvel::ipc {

/// Read once when a connection is made.
struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  /// /proc/<pid>/exe; empty when it could not be read (the peer already exited, say).
  std::filesystem::path executable;
  /// Clock ticks since boot at which the process started; with the pid it names one process.
  std::uint64_t startTime = 0;
};

/// The peer process of a connection, held through its /proc directory so that a pid reused by
/// another process is noticed rather than checked in its place. Move-only.
class PeerProcess {
 public:
  /// SO_PEERCRED of `socket`, then the process behind that pid. Throws SystemError when the
  /// credentials cannot be read; a process already gone leaves the executable empty and
  /// unchanged() false.
  static PeerProcess ofSocket(int socket);

  const PeerIdentity& identity() const { return identity_; }

  /// True when the process still has its start time and still runs the file (device and inode)
  /// it ran when it was read: it neither exited nor executed other code since.
  bool unchanged() const;

  /// Empty when `pid` holds a descriptor of the socket at the other end of `socket` and no
  /// other process of the same user whose descriptors this process can read holds one;
  /// otherwise which of these failed. The other end is found through sock_diag.
  std::string soleHolderRefusal(int socket) const;

 private:
  struct Mark {
    std::uint64_t startTime = 0;
    dev_t executableDevice = 0;
    ino_t executableInode = 0;
    bool operator==(const Mark&) const = default;
  };
  std::optional<Mark> readMark() const;

  PeerIdentity identity_;
  UniqueFd procDirectory_;
  std::optional<Mark> mark_;
};

/// The inode of the socket at the other end of the connected Unix-domain socket `socket`;
/// absent when sock_diag does not know it.
std::optional<ino_t> peerSocketInode(int socket);

/// SO_PEERCRED of `socket` and the executable of that pid (PeerProcess::ofSocket's identity).
PeerIdentity readPeerIdentity(int socket);

}  // namespace corvel::ipc
