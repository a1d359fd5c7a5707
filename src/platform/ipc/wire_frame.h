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
#include <deque>
#include <limits>
#include <memory>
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

/// Reads frames as their bytes arrive, from a blocking or a non-blocking socket, one per
/// connection, used by one thread. With read-ahead (the default) a frame that fits the reader's
/// buffer takes one receive, and that receive may bring the first bytes of the frames after it:
/// they wait in the buffer for the next readFrom(). Without it the reader never reads past the
/// frame in progress: the header first, with control space for the descriptors, then the
/// selector and the body together. A large frame's selector and body are read straight into
/// the frame either way, the body growing as it arrives.
///
/// Descriptors belong to the frame whose first byte came with them. The kernel ends a receive
/// after the message that carried descriptors, so they belong to the frame that holds the last
/// byte of the receive that brought them; descriptors that came later in a frame are a protocol
/// violation.
class FrameReader {
 public:
  enum class Progress {
    frame,     // a frame is complete: take() it
    needMore,  // a non-blocking socket holds nothing more for now
    ended,     // a clean end of stream between frames
  };
  enum class ReadAhead { no, yes };

  explicit FrameReader(ReadAhead readAhead = ReadAhead::yes);
  FrameReader(FrameReader&&) noexcept;
  FrameReader& operator=(FrameReader&&) noexcept;
  ~FrameReader();

  /// Reads what `socket` holds (receiving with `receiveFlags`: MSG_DONTWAIT reads a blocking
  /// socket without waiting), up to the end of the current frame, and `needMore` once it has
  /// read `budget` bytes (so that one peer's large frames leave others their turn). Throws
  /// ProtocolViolation for a broken frame (an end inside a frame included) and SystemError when
  /// recvmsg fails; every descriptor received is closed on every path.
  Progress readFrom(int socket, std::size_t budget = SIZE_MAX, int receiveFlags = 0);
  /// The completed frame; the reader starts on the next one.
  Frame take();
  /// True from the first byte of a frame that the reader took up until it is taken.
  bool inFrame() const { return headerReceived_ > 0; }
  /// True when bytes read ahead wait in the buffer: readFrom() goes on with them before it
  /// receives, so a caller that waits for the socket's readiness must not wait for these.
  bool hasReadAhead() const { return stageEnd_ > stageBegin_; }
  /// True when the last receive brought less than it asked for: the socket held nothing more
  /// then (or the rest waits behind a message with descriptors). A caller that waits for
  /// level-triggered readiness may wait now instead of receiving again only to learn that there
  /// is nothing.
  bool lastReceiveWasShort() const { return lastReceiveShort_; }

 private:
  // The descriptors of one receive, and the stream offsets of the bytes it brought.
  struct Arrival {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::vector<UniqueFd> descriptors;
  };

  Progress read(int socket, std::size_t budget, int receiveFlags);
  void takeStaged();
  void headerComplete();
  void checkLateDescriptors() const;
  bool frameComplete() const;
  std::size_t frameLength() const;
  void discard();

  ReadAhead readAhead_;
  std::array<std::uint8_t, kFrameHeaderBytes> header_{};
  std::size_t headerReceived_ = 0;
  bool headerDecoded_ = false;
  std::size_t selectorReceived_ = 0;
  std::size_t bodyReceived_ = 0;
  std::uint64_t frameStart_ = 0;  // stream offset of the frame's first byte
  Frame frame_;

  std::unique_ptr<std::uint8_t[]> stage_;  // made on first use
  std::size_t stageBegin_ = 0;
  std::size_t stageEnd_ = 0;
  std::uint64_t received_ = 0;  // bytes received so far: the stream offset of the next one
  std::deque<Arrival> arrivals_;  // descriptors not yet given to a frame
  bool lastReceiveShort_ = false;
};

/// Reads one frame from a blocking socket. Returns nothing at a clean end of stream between
/// frames; throws as FrameReader::readFrom does.
std::optional<Frame> receiveFrame(int socket);

/// The body of a replyError frame: JSON of domain, code and user info (values keep their kind).
std::vector<std::uint8_t> encodeErrorBody(const DomainError& error);
/// Throws ProtocolViolation when the body is not such an error.
DomainError decodeErrorBody(std::span<const std::uint8_t> body);

}  // namespace corvel::ipc
