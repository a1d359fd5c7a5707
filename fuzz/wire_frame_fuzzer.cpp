// Frames as a service or a client reads them off a socket, and the error bodies of replies.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "platform/ipc/unique_fd.h"
#include "platform/ipc/wire_frame.h"
#include "shared/foundation/system_error.h"

using namespace corvel::ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= kFrameHeaderBytes) {
    tavrin::fuzz::refusedAs<ProtocolViolation>([&] {
      decodeFrameHeader(std::span<const std::uint8_t, kFrameHeaderBytes>(data, kFrameHeaderBytes));
    });
  }
  tavrin::fuzz::refusedAs<ProtocolViolation>([&] { decodeErrorBody({data, size}); });

  // The whole input as the stream of one connection, read the way the listener reads it.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) std::abort();
  UniqueFd writer(pair[0]), reader(pair[1]);
  const int buffer = 1 << 20;
  ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  for (std::size_t sent = 0; sent < size;) {
    const ssize_t count = ::send(writer.get(), data + sent, size - sent, MSG_NOSIGNAL);
    if (count <= 0) break;  // more than the socket holds: the rest is dropped
    sent += static_cast<std::size_t>(count);
  }
  writer.reset();
  FrameReader frames;
  tavrin::fuzz::refusedAs<ProtocolViolation>([&] {
    for (;;) {
      const auto progress = frames.readFrom(reader.get());
      if (progress != FrameReader::Progress::frame) return;
      const Frame frame = frames.take();
      if (frame.selector.size() != frame.header.selectorLength ||
          frame.body.size() != frame.header.bodyLength) {
        std::abort();
      }
    }
  });
  return 0;
}
