// The frames that travel on a service connection. A frame is a fixed 28-byte header, then the
// selector, then the body; descriptors ride as SCM_RIGHTS on the sendmsg that carries the header.
//
//   offset size  field            (little-endian)
//   0      4     magic            the bytes "CVIP"
//   4      2     version          1
//   6      2     type             FrameType
//   8      8     call id          chosen by the client, echoed by the reply; 0 for hello
//   16     4     selector length  0..256, calls only
//   20     4     body length      0..2 MiB
//   24     4     descriptor count 0..3, calls only
//
// Everything a peer sends is checked here; a frame that breaks a rule is a protocol violation
// and the connection that carried it is closed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ipc/unique_fd.h"
#include "shared/foundation/error.h"

namespace corvel::ipc {

inline constexpr std::uint32_t kFrameMagic = 0x50495643;  // "CVIP" in little-endian order
inline constexpr std::uint16_t kFrameVersion = 1;
inline constexpr std::size_t kFrameHeaderBytes = 28;
inline constexpr std::size_t kMaxSelectorBytes = 256;
/// Above the request codec's 1 MiB, so that the codec's own size errors reach the caller.
inline constexpr std::size_t kMaxFrameBodyBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxFrameDescriptors = 3;

enum class FrameType : std::uint16_t {
  call = 1,        // client to service: selector, request bytes, descriptors
  replyData = 2,   // service to client: the reply bytes
  replyError = 3,  // service to client: an encoded DomainError
  hello = 4,       // service to client, first frame: the peer check accepted this client
};

struct FrameHeader {
  std::uint32_t magic = kFrameMagic;
  std::uint16_t version = kFrameVersion;
  FrameType type = FrameType::call;
  std::uint64_t callId = 0;
  std::uint32_t selectorLength = 0;
  std::uint32_t bodyLength = 0;
  std::uint32_t descriptorCount = 0;
};

struct Frame {
  FrameHeader header;
  std::string selector;
  std::vector<std::uint8_t> body;
  std::vector<UniqueFd> descriptors;  // close-on-exec, owned from the moment they arrived
};

/// A peer broke the frame rules; the connection must be closed.
class ProtocolViolation : public CorvelError {
 public:
  explicit ProtocolViolation(std::string what) : CorvelError(std::move(what)) {}
};

std::array<std::uint8_t, kFrameHeaderBytes> encodeFrameHeader(const FrameHeader& header);
/// Throws ProtocolViolation for a wrong magic, version, type or a length over its limit.
FrameHeader decodeFrameHeader(std::span<const std::uint8_t, kFrameHeaderBytes> bytes);

struct SendResult {
  int error = 0;              // errno of the failed sendmsg, 0 when all was sent
  std::size_t bytesSent = 0;  // how much of the frame went out before it failed
};

/// Writes one frame; the header's lengths and descriptor count are taken from the arguments.
/// Blocks until everything is written or the socket fails (MSG_NOSIGNAL: no SIGPIPE). Checks
/// nothing against the limits: the receiver does. The caller serialises writers of one socket.
[[nodiscard]] SendResult sendFrame(int socket, FrameType type, std::uint64_t callId,
                                   std::string_view selector, std::span<const std::uint8_t> body,
                                   std::span<const int> descriptors = {});

/// Reads frames as their bytes arrive, from a blocking or a non-blocking socket: the header with
/// control space for the descriptors, then the selector and the body together, each with as few
/// receives as the bytes that have arrived allow. One per connection, used by one thread.
class FrameReader {
 public:
  enum class Progress {
    frame,     // a frame is complete: take() it
    needMore,  // a non-blocking socket holds nothing more for now
    ended,     // a clean end of stream between frames
  };

  /// Reads what `socket` holds, up to the end of the current frame, and `needMore` once it has
  /// read `budget` bytes (so that one peer's large frames leave others their turn). Throws
  /// ProtocolViolation for a broken frame (an end inside a frame included) and SystemError when
  /// recvmsg fails; every descriptor received is closed on every path.
  Progress readFrom(int socket, std::size_t budget = SIZE_MAX);
  /// The completed frame; the reader starts on the next one.
  Frame take();
  /// True from the first byte of a frame until it is taken.
  bool inFrame() const { return headerReceived_ > 0; }

 private:
  std::array<std::uint8_t, kFrameHeaderBytes> header_{};
  std::size_t headerReceived_ = 0;
  bool headerDecoded_ = false;
  std::size_t selectorReceived_ = 0;
  std::size_t bodyReceived_ = 0;
  Frame frame_;
};

/// Reads one frame from a blocking socket. Returns nothing at a clean end of stream between
/// frames; throws as FrameReader::readFrom does.
std::optional<Frame> receiveFrame(int socket);

/// The body of a replyError frame: JSON of domain, code and user info (values keep their kind).
std::vector<std::uint8_t> encodeErrorBody(const DomainError& error);
/// Throws ProtocolViolation when the body is not such an error.
DomainError decodeErrorBody(std::span<const std::uint8_t> body);

}  // namespace corvel::ipc
