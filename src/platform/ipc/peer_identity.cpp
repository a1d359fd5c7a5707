#include "platform/ipc/peer_identity.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <system_error>

#include "shared/foundation/system_error.h"

namespace corvel::ipc {

PeerIdentity readPeerIdentity(int socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    throw SystemError::fromErrno("getsockopt SO_PEERCRED", "service connection");
  }
  PeerIdentity peer;
  peer.pid = credentials.pid;
  peer.uid = credentials.uid;
  peer.gid = credentials.gid;
  std::error_code ignored;  // an unreadable link leaves the path empty for the policy to judge
  peer.executable =
      std::filesystem::read_symlink(fmt::format("/proc/{}/exe", credentials.pid), ignored);
  return peer;
}

}  // namespace corvel::ipc
