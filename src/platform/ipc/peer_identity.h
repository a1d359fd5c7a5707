// Who is at the other end of a connected Unix-domain socket, as the kernel recorded it.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace corvel::ipc {

/// Read once when a connection is made. The pid names the process at that moment; a peer that
/// exits and whose pid is reused is not detected here.
struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  /// /proc/<pid>/exe; empty when it could not be read (the peer already exited, say).
  std::filesystem::path executable;
};

/// SO_PEERCRED of `socket`, then the executable of that pid. Throws SystemError when the
/// credentials cannot be read; a missing executable leaves the path empty.
PeerIdentity readPeerIdentity(int socket);

}  // namespace corvel::ipc
