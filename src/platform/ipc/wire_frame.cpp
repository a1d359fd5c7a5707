/*
 * Turns calls, replies and errors into frames on a stream socket and back, and throws
 * ProtocolViolation for input that breaks the frame rules. sendFrame encodes the header and writes
 * it with selector and body. On the other side readFrom wraps read, which alternates between
 * parsing buffered bytes in takeStaged and fetching more with receiveSome until a frame is
 * complete; the caller then has to take() it before the reader moves on. Descriptors are matched
 * to frames by stream offset, so received_, frameStart_ and arrivals_ have to stay in step. Error
 * bodies have their own JSON encoder and decoder.
 */
#include "platform/ipc/wire_frame.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/ipc/loggable_text.h"
#include "shared/agent/operation_table.h"
#include "shared/foundation/json.h"
#include "shared/foundation/system_error.h"

namespace corvel::ipc {
namespace {

// The two limits are declared in different headers; the build stops if one changes without the
// other.
static_assert(kMaxFrameDescriptors == kMaxOperationDescriptors);

// Writes the lowest byte first whatever the host's byte order: 0x1234 in 2 bytes becomes 34 12.
void putLittleEndian(std::uint8_t* out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t getLittleEndian(const std::uint8_t* in, std::size_t bytes) {
  std::uint64_t value = 0;
  // Each byte is widened before the shift. A plain uint8_t would be promoted to int, which is too
  // narrow for the shifts of up to 56 bits that an 8-byte field needs.
  for (std::size_t i = 0; i < bytes; ++i) value |= std::uint64_t{in[i]} << (8 * i);
  return value;
}

// Bodies grow as their bytes arrive, so that a peer that announces a large frame and stalls
// holds little.
constexpr std::size_t kBodyChunkBytes = 256 * 1024;
// A frame that fits this buffer, with its header, is read with one receive. Larger ones read
// their selector and body straight into the frame.
constexpr std::size_t kStageBytes = 16 * 1024;

// One recvmsg into `parts`, keeping every descriptor that arrives with it. Control space fits
// the most descriptors a call may carry; more than that arrive truncated (MSG_CTRUNC, the kernel
// closes the rest) and break the connection. Returns the bytes received, 0 at the end of the
// stream, nothing when a non-blocking socket has nothing now.
std::optional<std::size_t> receiveSome(int socket, std::span<iovec> parts,
                                       std::vector<UniqueFd>& descriptors, int flags) {
  // The kernel's records are read in place through cmsghdr pointers, so a plain char array needs
  // this alignment.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFrameDescriptors)];
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = parts.size();
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t count = 0;
  do {
    count = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | flags);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    // Kept apart from a count of 0, which means that the peer closed the stream.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    throw SystemError::fromErrno("recvmsg", "service connection");
  }
  // Only noted here and thrown after the loop, so that descriptors in later records are still
  // taken into ownership and closed.
  bool foreignControl = false;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
      foreignControl = true;
      continue;
    }
    // cmsg_len counts the record's own header. On 64-bit Linux a record with two descriptors has
    // length 24, and (24 - 16) / 4 gives 2.
    const std::size_t fds = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < fds; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      descriptors.emplace_back(fd);  // owned before anything can throw
    }
  }
  // Checked after the loop because the descriptors that did arrive are open in this process; by
  // now the caller's vector owns them and closes them as the exception unwinds.
  if ((message.msg_flags & MSG_CTRUNC) != 0) {
    throw ProtocolViolation(
        fmt::format("a frame carried more than {} descriptors", kMaxFrameDescriptors));
  }
  if (foreignControl) throw ProtocolViolation("a frame carried a control message");
  return static_cast<std::size_t>(count);
}

}  // namespace

// Writes field by field at fixed offsets, so neither the struct's padding nor the host's byte
// order reaches the wire. The offsets must match those in decodeFrameHeader.
std::array<std::uint8_t, kFrameHeaderBytes> encodeFrameHeader(const FrameHeader& header) {
  std::array<std::uint8_t, kFrameHeaderBytes> bytes{};
  putLittleEndian(bytes.data() + 0, header.magic, 4);
  putLittleEndian(bytes.data() + 4, header.version, 2);
  putLittleEndian(bytes.data() + 6, static_cast<std::uint16_t>(header.type), 2);
  putLittleEndian(bytes.data() + 8, header.callId, 8);
  putLittleEndian(bytes.data() + 16, header.selectorLength, 4);
  putLittleEndian(bytes.data() + 20, header.bodyLength, 4);
  putLittleEndian(bytes.data() + 24, header.descriptorCount, 4);
  return bytes;
}

// Reads the fields first, then checks them from the general to the particular: magic and version,
// type, limits, and last what each type may carry. The lengths are bounded before a caller
// allocates by them, so a frame is at most 28 + 256 + 2097152 = 2097436 bytes.
FrameHeader decodeFrameHeader(std::span<const std::uint8_t, kFrameHeaderBytes> bytes) {
  FrameHeader header;
  header.magic = static_cast<std::uint32_t>(getLittleEndian(bytes.data() + 0, 4));
  header.version = static_cast<std::uint16_t>(getLittleEndian(bytes.data() + 4, 2));
  const auto type = static_cast<std::uint16_t>(getLittleEndian(bytes.data() + 6, 2));
  header.callId = getLittleEndian(bytes.data() + 8, 8);
  header.selectorLength = static_cast<std::uint32_t>(getLittleEndian(bytes.data() + 16, 4));
  header.bodyLength = static_cast<std::uint32_t>(getLittleEndian(bytes.data() + 20, 4));
  header.descriptorCount = static_cast<std::uint32_t>(getLittleEndian(bytes.data() + 24, 4));

  if (header.magic != kFrameMagic) throw ProtocolViolation("a frame without the frame magic");
  if (header.version != kFrameVersion) {
    throw ProtocolViolation(fmt::format("a frame of version {}", header.version));
  }
  // The range test relies on the FrameType values being contiguous from call to hello. A new type
  // outside that range is refused until this test is changed, and one inside it needs a case in
  // the switch below.
  if (type < static_cast<std::uint16_t>(FrameType::call) ||
      type > static_cast<std::uint16_t>(FrameType::hello)) {
    throw ProtocolViolation(fmt::format("a frame of unknown type {}", type));
  }
  // Converted only after the range test, so header.type holds a named enumerator when the switch
  // runs.
  header.type = static_cast<FrameType>(type);
  if (header.bodyLength > kMaxFrameBodyBytes) {
    throw ProtocolViolation(fmt::format("a frame body of {} bytes (the limit is {})",
                                        header.bodyLength, kMaxFrameBodyBytes));
  }
  if (header.selectorLength > kMaxSelectorBytes) {
    throw ProtocolViolation(fmt::format("a selector of {} bytes", header.selectorLength));
  }
  if (header.descriptorCount > kMaxFrameDescriptors) {
    throw ProtocolViolation(
        fmt::format("a frame announcing {} descriptors", header.descriptorCount));
  }
  switch (header.type) {
    case FrameType::call:
      // Call id 0 is reserved for hello, so a call that used it could not be told apart by its
      // reply.
      if (header.callId == 0 || header.selectorLength == 0) {
        throw ProtocolViolation("a call without call id or selector");
      }
      break;
    case FrameType::replyData:
    case FrameType::replyError:
      if (header.callId == 0 || header.selectorLength != 0 || header.descriptorCount != 0) {
        throw ProtocolViolation("a reply with a selector, descriptors or no call id");
      }
      break;
    case FrameType::hello:
      if (header.callId != 0 || header.selectorLength != 0 || header.bodyLength != 0 ||
          header.descriptorCount != 0) {
        throw ProtocolViolation("a hello with content");
      }
      break;
  }
  return header;
}

SendResult sendFrame(int socket, FrameType type, std::uint64_t callId, std::string_view selector,
                     std::span<const std::uint8_t> body, std::span<const int> descriptors) {
  const auto header =
      encodeFrameHeader({.type = type,
                         .callId = callId,
                         .selectorLength = static_cast<std::uint32_t>(selector.size()),
                         .bodyLength = static_cast<std::uint32_t>(body.size()),
                         .descriptorCount = static_cast<std::uint32_t>(descriptors.size())});
  const std::span<const std::uint8_t> parts[] = {
      header,
      {reinterpret_cast<const std::uint8_t*>(selector.data()), selector.size()},
      body,
  };
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();

  // Sized for what the caller passes: a sender may exceed the limit; the receiver refuses it.
  std::vector<char> control(descriptors.empty() ? 0 : CMSG_SPACE(sizeof(int) * descriptors.size()));
  SendResult result;
  // A stream socket may accept only part of the frame, so each round rebuilds the vectors from
  // what is still unsent.
  while (result.bytesSent < total) {
    iovec vectors[3];
    int vectorCount = 0;
    std::size_t skip = result.bytesSent;
    for (const auto& part : parts) {
      // Passes over parts already sent, and empty ones as well. With 30 bytes sent and a 5-byte
      // selector, the 28-byte header leaves skip at 2, so the next send starts at the selector's
      // third byte and goes on with the whole body.
      if (skip >= part.size()) {
        skip -= part.size();
        continue;
      }
      vectors[vectorCount++] = {.iov_base = const_cast<std::uint8_t*>(part.data() + skip),
                                .iov_len = part.size() - skip};
      skip = 0;
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = static_cast<std::size_t>(vectorCount);
    // The descriptors go with the first bytes only; attaching them again after a partial send
    // would deliver them twice. A send interrupted before it wrote anything leaves bytesSent at 0,
    // so the retry attaches them again.
    if (result.bytesSent == 0 && !control.empty()) {
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      cmsghdr* rights = CMSG_FIRSTHDR(&message);
      rights->cmsg_level = SOL_SOCKET;
      rights->cmsg_type = SCM_RIGHTS;
      rights->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
      std::memcpy(CMSG_DATA(rights), descriptors.data(), sizeof(int) * descriptors.size());
    }
    const ssize_t count = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (count < 0) {
      if (errno == EINTR) continue;
      // bytesSent keeps its value, so the caller can tell a frame that never started from one cut
      // off midway, after which the stream is no longer at a frame boundary.
      result.error = errno;
      return result;
    }
    result.bytesSent += static_cast<std::size_t>(count);
  }
  return result;
}

FrameReader::FrameReader(ReadAhead readAhead) : readAhead_(readAhead) {}
FrameReader::FrameReader(FrameReader&&) noexcept = default;
FrameReader& FrameReader::operator=(FrameReader&&) noexcept = default;
FrameReader::~FrameReader() = default;

// Descriptors of a receive in progress are closed by unwinding inside read; discard closes those
// already held by the frame or queued. The counters are not reset, so a reader that has thrown
// must not be read from again.
FrameReader::Progress FrameReader::readFrom(int socket, std::size_t budget, int receiveFlags) {
  try {
    return read(socket, budget, receiveFlags);
  } catch (...) {
    discard();  // the connection ends: nothing it sent stays open here
    throw;
  }
}

void FrameReader::discard() {
  frame_.descriptors.clear();
  arrivals_.clear();
}

// Means something only once the header is decoded; before that both lengths are 0.
std::size_t FrameReader::frameLength() const {
  return kFrameHeaderBytes + frame_.header.selectorLength + frame_.header.bodyLength;
}

// The flag is needed because an empty reader has all counts and lengths at 0, which would
// otherwise compare as a complete frame.
bool FrameReader::frameComplete() const {
  return headerDecoded_ && selectorReceived_ == frame_.selector.size() &&
         bodyReceived_ == frame_.header.bodyLength;
}

// Runs once per frame, when the 28th header byte is in. It sizes the selector, which later code
// uses as the selector's expected length, and settles which descriptors the frame owns.
void FrameReader::headerComplete() {
  frame_.header = decodeFrameHeader(header_);
  headerDecoded_ = true;
  frame_.selector.resize(frame_.header.selectorLength);
  // The receive that brought this frame's first byte brought its descriptors, if that receive
  // ended inside this frame; otherwise they are a later frame's.
  const std::uint64_t frameEnd = frameStart_ + frameLength();
  // Arrivals are queued in stream order, so the front one is enough to look at. A frame that
  // starts at offset 100 with a 5-byte selector and a 10-byte body ends at 143: an arrival ending
  // at 143 is its own, one ending at 150 stays queued for a later frame.
  if (!arrivals_.empty() && arrivals_.front().end <= frameEnd) {
    Arrival arrival = std::move(arrivals_.front());
    arrivals_.pop_front();
    // An arrival may begin before the frame, since one receive can bring the tail of the previous
    // frame too. One that begins after the frame's first byte came too late.
    if (arrival.begin > frameStart_ || arrival.end <= frameStart_) {
      throw ProtocolViolation("descriptors arrived with a frame's selector or body");
    }
    frame_.descriptors = std::move(arrival.descriptors);
  }
  // Refuses a mismatch in either direction, so whoever takes the frame can rely on the header's
  // count.
  if (frame_.descriptors.size() != frame_.header.descriptorCount) {
    throw ProtocolViolation(fmt::format("{} descriptors arrived with a frame announcing {}",
                                        frame_.descriptors.size(),
                                        frame_.header.descriptorCount));
  }
}

// An arrival that ends beyond the current frame is left alone, as it belongs to a frame not yet
// parsed.
void FrameReader::checkLateDescriptors() const {
  // Descriptors whose receive ended inside a frame that had its header already.
  if (headerDecoded_ && !arrivals_.empty() &&
      arrivals_.front().end <= frameStart_ + frameLength()) {
    throw ProtocolViolation("descriptors arrived with a frame's selector or body");
  }
}

void FrameReader::takeStaged() {
  // Stops at the end of the current frame even if more bytes are buffered; those stay for the
  // frame after it.
  while (stageBegin_ < stageEnd_ && !frameComplete()) {
    const std::uint8_t* from = stage_.get() + stageBegin_;
    const std::size_t available = stageEnd_ - stageBegin_;
    if (headerReceived_ < kFrameHeaderBytes) {
      // The unread bytes are the last ones received, so their offset is the total less their
      // number: 100 received with 30 unread means the frame starts at 70.
      if (headerReceived_ == 0) frameStart_ = received_ - available;
      const std::size_t used = std::min(available, kFrameHeaderBytes - headerReceived_);
      std::memcpy(header_.data() + headerReceived_, from, used);
      headerReceived_ += used;
      stageBegin_ += used;
      // Called only after stageBegin_ has moved past the header, and followed by a new round,
      // because available and from no longer describe what is left.
      if (headerReceived_ == kFrameHeaderBytes) headerComplete();
      continue;
    }
    const std::size_t toSelector = std::min(available, frame_.selector.size() - selectorReceived_);
    std::memcpy(frame_.selector.data() + selectorReceived_, from, toSelector);
    selectorReceived_ += toSelector;
    const std::size_t toBody =
        std::min(available - toSelector, frame_.header.bodyLength - bodyReceived_);
    if (toBody > 0) {
      // Only ever grows the body. A direct receive may already have sized it past bodyReceived_,
      // and resizing to the smaller value would be wasted work at best.
      if (frame_.body.size() < bodyReceived_ + toBody) frame_.body.resize(bodyReceived_ + toBody);
      std::memcpy(frame_.body.data() + bodyReceived_, from + toSelector, toBody);
      bodyReceived_ += toBody;
    }
    stageBegin_ += toSelector + toBody;
  }
  // Going back to the start lets the next receive use the whole buffer and keeps hasReadAhead()
  // false.
  if (stageBegin_ == stageEnd_) stageBegin_ = stageEnd_ = 0;
}

// Parses what is buffered before each receive, so a frame already in memory is returned without
// touching the socket, even with a budget of 0. The budget is tested between receives, so the last
// one may exceed it.
FrameReader::Progress FrameReader::read(int socket, std::size_t budget, int receiveFlags) {
  std::size_t taken = 0;
  for (;;) {
    takeStaged();
    if (frameComplete()) {
      // Staged bytes are parsed a round after they arrive, so a late descriptor that came with the
      // end of the header shows up only now.
      checkLateDescriptors();
      return Progress::frame;
    }
    if (taken >= budget) return Progress::needMore;
    // Here the buffer is empty: everything in it went to the frame in progress.
    std::size_t left = kFrameHeaderBytes - headerReceived_;
    if (headerDecoded_) {
      left = frame_.selector.size() - selectorReceived_ + frame_.header.bodyLength - bodyReceived_;
    }
    // Takes a 40000-byte body with a 20-byte selector: the first full receive of 16384 bytes holds
    // the header, the selector and 16336 body bytes. The 23664 left exceed the buffer and go
    // straight into the frame; with a 20000-byte body the 3664 left would be staged and copied.
    const bool intoFrame =
        readAhead_ == ReadAhead::no || (headerDecoded_ && left >= kStageBytes);
    iovec parts[2];
    std::size_t partCount = 1;
    if (!intoFrame) {
      if (!stage_) stage_ = std::make_unique<std::uint8_t[]>(kStageBytes);
      parts[0] = {.iov_base = stage_.get(), .iov_len = kStageBytes};
    } else if (!headerDecoded_) {
      parts[0] = {.iov_base = header_.data() + headerReceived_, .iov_len = left};
    } else {
      const std::size_t chunk = std::min(frame_.header.bodyLength - bodyReceived_, kBodyChunkBytes);
      // The body is sized before its bytes arrive, so bodyReceived_ and not body.size() tells how
      // much is valid. The chunk is capped by what is missing, so the size never passes
      // bodyLength.
      if (frame_.body.size() < bodyReceived_ + chunk) frame_.body.resize(bodyReceived_ + chunk);
      parts[0] = {.iov_base = frame_.selector.data() + selectorReceived_,
                  .iov_len = frame_.selector.size() - selectorReceived_};
      parts[1] = {.iov_base = frame_.body.data() + bodyReceived_, .iov_len = chunk};
      partCount = 2;
    }
    const std::size_t asked = parts[0].iov_len + (partCount == 2 ? parts[1].iov_len : 0);
    std::vector<UniqueFd> descriptors;
    const auto count = receiveSome(socket, {parts, partCount}, descriptors, receiveFlags);
    if (!count) return Progress::needMore;
    // At least one byte was asked for, since a complete frame returned above, so 0 can only mean
    // the end of the stream. It is clean only between frames and with no descriptors waiting for
    // an owner.
    if (*count == 0) {
      if (!inFrame() && arrivals_.empty() && descriptors.empty()) return Progress::ended;
      throw ProtocolViolation(headerDecoded_
                                  ? "the connection ended inside a frame's selector or body"
                                  : "the connection ended inside a frame header");
    }
    if (!descriptors.empty()) {
      // Must run before received_ advances, because begin is the offset of this receive's first
      // byte.
      arrivals_.push_back({.begin = received_,
                           .end = received_ + *count,
                           .descriptors = std::move(descriptors)});
    }
    lastReceiveShort_ = *count < asked;
    if (!intoFrame) {
      stageEnd_ = *count;
      received_ += *count;
    } else if (!headerDecoded_) {
      if (headerReceived_ == 0) frameStart_ = received_;
      received_ += *count;
      headerReceived_ += *count;
      if (headerReceived_ == kFrameHeaderBytes) headerComplete();
    } else {
      received_ += *count;
      // recvmsg fills the vectors in order, so the selector comes first: with 5 selector bytes
      // missing, a receive of 12 gives 5 to it and 7 to the body.
      const std::size_t toSelector = std::min(*count, frame_.selector.size() - selectorReceived_);
      selectorReceived_ += toSelector;
      bodyReceived_ += *count - toSelector;
    }
    checkLateDescriptors();
    taken += *count;
  }
}

// Resets what belongs to the frame and leaves the buffer, received_ and arrivals_ alone: they
// describe the stream, and the next frame's bytes and descriptors may already be in them.
Frame FrameReader::take() {
  Frame frame = std::move(frame_);
  frame_ = Frame();
  header_ = {};
  headerReceived_ = 0;
  headerDecoded_ = false;
  selectorReceived_ = 0;
  bodyReceived_ = 0;
  return frame;
}

std::optional<Frame> receiveFrame(int socket) {
  // The reader dies when this function returns, and bytes read ahead would be lost with it.
  FrameReader reader(FrameReader::ReadAhead::no);  // nothing of the next frame is read
  for (;;) {
    switch (reader.readFrom(socket)) {
      case FrameReader::Progress::frame:
        return reader.take();
      case FrameReader::Progress::ended:
        return std::nullopt;
      case FrameReader::Progress::needMore:
        // A blocking socket says so only when its receive timeout passed.
        throw SystemError("recvmsg", "service connection", EAGAIN);
    }
  }
}

std::vector<std::uint8_t> encodeErrorBody(const DomainError& error) {
  nlohmann::json userInfo = nlohmann::json::object();
  for (const auto& [key, value] : error.userInfo()) {
    // The visit stores the value by its own type, so a boolean stays a boolean in JSON and
    // decodeErrorBody can restore the same kind.
    std::visit([&userInfo, &key = key](const auto& held) { userInfo[key] = held; }, value);
  }
  const nlohmann::json encoded = {
      {"domain", error.domain()}, {"code", error.code()}, {"userInfo", std::move(userInfo)}};
  // Texts that are not UTF-8 (a path, say) are repaired rather than lose the whole error.
  const std::string text = encoded.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return {text.begin(), text.end()};
}

DomainError decodeErrorBody(std::span<const std::uint8_t> body) {
  // The shared reader of peer input: its depth limit holds before anything is built.
  Json parsed;
  try {
    parsed = parseJson(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  } catch (const JsonDecodeError&) {
    throw ProtocolViolation("an error reply that is not a JSON object");
  }
  if (!parsed.is_object()) throw ProtocolViolation("an error reply that is not a JSON object");
  const auto domain = parsed.find("domain");
  const auto code = parsed.find("code");
  const auto info = parsed.find("userInfo");
  // Each find result is compared with end() before it is dereferenced; the order of the tests
  // matters.
  if (domain == parsed.end() || !domain->is_string() || code == parsed.end() ||
      !code->is_number_integer() || info == parsed.end() || !info->is_object()) {
    throw ProtocolViolation("an error reply without domain, integer code and user info");
  }
  // A value above INT64_MAX, such as 9223372036854775808, would turn negative in the conversion to
  // int64_t below.
  if (code->is_number_unsigned() &&
      code->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    throw ProtocolViolation("an error reply whose code does not fit 64 bits");
  }
  UserInfo userInfo;
  for (const auto& [key, value] : info->items()) {
    if (value.is_string()) {
      userInfo.emplace(key, value.get<std::string>());
    } else if (value.is_boolean()) {
      userInfo.emplace(key, value.get<bool>());
    } else if (value.is_number_integer() &&
               !(value.is_number_unsigned() &&
                 value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
      userInfo.emplace(key, value.get<std::int64_t>());
    } else {
      throw ProtocolViolation(
          fmt::format("an error reply whose user info {} is not text, an integer or a boolean",
                      loggableText(key)));
    }
  }
  return DomainError(domain->get<std::string>(), code->get<std::int64_t>(), std::move(userInfo));
}

}  // namespace corvel::ipc
