#include "agent/host/ustar_writer.h"

#include <poll.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "agent/host/build_context_records.h"
#include "shared/foundation/encoding.h"

namespace tavrin {

namespace {

constexpr std::size_t kNameOffset = 0, kNameLength = 100;
constexpr std::size_t kModeOffset = 100, kIdLength = 8;
constexpr std::size_t kUidOffset = 108, kGidOffset = 116;
constexpr std::size_t kSizeOffset = 124, kNumberLength = 12;
constexpr std::size_t kMtimeOffset = 136;
constexpr std::size_t kChecksumOffset = 148, kChecksumLength = 8;
constexpr std::size_t kTypeOffset = 156;
constexpr std::size_t kLinkNameOffset = 157;
constexpr std::size_t kMagicOffset = 257, kVersionOffset = 263;
constexpr std::size_t kPrefixOffset = 345, kPrefixLength = 155;
constexpr std::size_t kMaximumPathBytes = 256;

SecureBuildContextFailure unsupportedPath(std::string_view path) {
  return SecureBuildContextFailure(SecureBuildContextFailureCode::unsupportedUSTARPath,
                                   std::string(path),
                                   "relative path cannot be represented by USTAR");
}

void putText(std::string_view text, USTARHeaderBlock& header, std::size_t offset,
             std::size_t length) {
  if (text.size() > length) {
    throw SecureBuildContextFailure(SecureBuildContextFailureCode::unsupportedUSTARPath, "",
                                    "text value cannot be represented by USTAR");
  }
  std::copy(text.begin(), text.end(), header.begin() + static_cast<std::ptrdiff_t>(offset));
}

constexpr std::uint8_t kEndMarkers[kUSTAREndMarkerBytes] = {};

}  // namespace

std::optional<USTAREntryType> ustarEntryTypeFromByte(std::uint8_t byte) {
  for (auto type :
       {USTAREntryType::regular, USTAREntryType::symbolicLink, USTAREntryType::directory}) {
    if (static_cast<std::uint8_t>(type) == byte) return type;
  }
  return std::nullopt;
}

namespace USTARHeader {

SplitPath splitPath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.size() > kMaximumPathBytes) {
    throw unsupportedPath(path);
  }
  if (path.size() <= kNameLength) return {std::string(path), ""};
  // "/" never occurs inside a multi-byte UTF-8 sequence, so scanning bytes finds every split.
  for (std::size_t slash = path.size(); slash-- > 0;) {
    if (path[slash] != '/') continue;
    std::string_view prefix = path.substr(0, slash);
    std::string_view name = path.substr(slash + 1);
    if (!prefix.empty() && prefix.size() <= kPrefixLength && !name.empty() &&
        name.size() <= kNameLength) {
      return {std::string(name), std::string(prefix)};
    }
  }
  throw unsupportedPath(path);
}

void putOctal(std::uint64_t value, USTARHeaderBlock& header, std::size_t offset,
              std::size_t length) {
  char digits[24];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  } while (value != 0);
  if (count + 1 > length || offset + length > header.size()) {
    throw SecureBuildContextFailure(SecureBuildContextFailureCode::unsupportedUSTARPath, "",
                                    "numeric value cannot be represented by USTAR");
  }
  std::size_t at = offset;
  for (std::size_t pad = length - 1 - count; pad > 0; --pad) header[at++] = '0';
  while (count > 0) header[at++] = static_cast<std::uint8_t>(digits[--count]);
  header[at] = 0;
}

USTARHeaderBlock make(std::string_view path, std::uint32_t mode, std::uint64_t size,
                      USTAREntryType type, std::optional<std::string_view> linkTarget) {
  SplitPath split = splitPath(path);
  USTARHeaderBlock header{};
  putText(split.name, header, kNameOffset, kNameLength);
  putOctal(mode, header, kModeOffset, kIdLength);
  putOctal(0, header, kUidOffset, kIdLength);
  putOctal(0, header, kGidOffset, kIdLength);
  putOctal(size, header, kSizeOffset, kNumberLength);
  putOctal(0, header, kMtimeOffset, kNumberLength);
  std::fill_n(header.begin() + kChecksumOffset, kChecksumLength, static_cast<std::uint8_t>(' '));
  header[kTypeOffset] = static_cast<std::uint8_t>(type);
  if (linkTarget) putText(*linkTarget, header, kLinkNameOffset, kNameLength);
  putText(std::string_view("ustar\0", 6), header, kMagicOffset, 6);
  putText("00", header, kVersionOffset, 2);
  if (!split.prefix.empty()) putText(split.prefix, header, kPrefixOffset, kPrefixLength);

  std::uint64_t sum = 0;
  for (std::uint8_t byte : header) sum += byte;
  // Six digits, NUL, space: at most 512 * 255 = 0376000, which always fits.
  putOctal(sum, header, kChecksumOffset, 7);
  header[kChecksumOffset + 7] = ' ';
  return header;
}

}  // namespace USTARHeader

/// The helper thread and the ring it hashes from. The emitter's thread places each written
/// chunk at the ring's end and publishes what it placed in batches; the helper hashes up to the
/// published mark and hands the room back. Bytes are placed only once the writer has taken
/// them, so the digest covers exactly what was written, in order.
class USTARArchiveEmitter::Hashing {
 public:
  Hashing() : ring_(std::make_unique<std::uint8_t[]>(kRingBytes)), helper_([this] { run(); }) {}

  ~Hashing() {
    if (!helper_.joinable()) return;
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      abandoned_ = true;
    }
    helperWake_.notify_one();
    helper_.join();
  }

  Hashing(const Hashing&) = delete;
  Hashing& operator=(const Hashing&) = delete;

  std::span<std::uint8_t> room(std::size_t maximumBytes) {
    const std::size_t offset = placed_ % kRingBytes;
    const std::size_t length = std::min(maximumBytes, kRingBytes - offset);
    waitForRoom(length);
    reserved_ = length;
    return {ring_.get() + offset, length};
  }

  void add(std::span<const std::uint8_t> chunk) {
    if (chunk.empty() || finished_) return;
    if (chunk.data() == ring_.get() + placed_ % kRingBytes && chunk.size() <= reserved_) {
      // Read into room() and written from there: already in place.
      placed_ += chunk.size();
      reserved_ -= chunk.size();
    } else {
      reserved_ = 0;
      while (!chunk.empty()) {
        const std::span<std::uint8_t> space = room(chunk.size());
        // A part of an earlier room may lie just behind: move, do not copy.
        std::memmove(space.data(), chunk.data(), space.size());
        placed_ += space.size();
        chunk = chunk.subspan(space.size());
        if (placed_ - published_ >= kBatchBytes) publish();
      }
      reserved_ = 0;
    }
    if (placed_ - published_ >= kBatchBytes) publish();
  }

  corvel::Sha256Hash finish() {
    {
      const std::lock_guard lock(mutex_);
      shared_.published = placed_;
      stopping_ = true;
    }
    helperWake_.notify_one();
    helper_.join();
    finished_ = true;
    knownHashed_ = placed_;  // no helper to wait for: room() hands out the ring as it is
    return hasher_.finish();
  }

 private:
  // Room for the writes of a few milliseconds: on a busy machine the helper may wait that long
  // for a processor, and a smaller ring then stalls the writes.
  static constexpr std::size_t kRingBytes = std::size_t{4} << 20;
  // Published and hashed at a time: a quarter of the ring keeps both threads busy, and the
  // helper, which is faster, waits (and is woken) once per batch rather than once per chunk.
  static constexpr std::size_t kBatchBytes = kRingBytes / 4;

  void publish() {
    const std::lock_guard lock(mutex_);
    shared_.published = published_ = placed_;
    knownHashed_ = shared_.hashed;
    if (shared_.helperWaiting) helperWake_.notify_one();
  }

  void waitForRoom(std::size_t length) {
    if (placed_ + length - knownHashed_ <= kRingBytes) return;
    std::unique_lock lock(mutex_);
    // Whatever is placed goes to the helper first, or it might have nothing to free.
    shared_.published = published_ = placed_;
    if (shared_.helperWaiting) helperWake_.notify_one();
    shared_.producerWaiting = true;
    producerWake_.wait(lock, [&] { return placed_ + length - shared_.hashed <= kRingBytes; });
    shared_.producerWaiting = false;
    knownHashed_ = shared_.hashed;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      shared_.helperWaiting = true;
      helperWake_.wait(lock, [&] { return shared_.hashed != shared_.published || stopping_; });
      shared_.helperWaiting = false;
      if (abandoned_ || shared_.hashed == shared_.published) return;
      const std::uint64_t from = shared_.hashed;
      const std::size_t offset = from % kRingBytes;
      const std::size_t length = static_cast<std::size_t>(
          std::min<std::uint64_t>({shared_.published - from, kRingBytes - offset, kBatchBytes}));
      lock.unlock();
      hasher_.update(std::span<const std::uint8_t>(ring_.get() + offset, length));
      lock.lock();
      shared_.hashed += length;
      if (shared_.producerWaiting) producerWake_.notify_one();
    }
  }

  std::unique_ptr<std::uint8_t[]> ring_;
  corvel::Sha256 hasher_;  // the helper's until it is joined

  // The emitter's thread only.
  std::uint64_t placed_ = 0;       // bytes placed in the ring
  std::uint64_t published_ = 0;    // its copy of shared_.published
  std::uint64_t knownHashed_ = 0;  // shared_.hashed when last seen, never ahead of it
  std::size_t reserved_ = 0;       // room still given out at placed_
  bool finished_ = false;

  std::mutex mutex_;
  std::condition_variable helperWake_;
  std::condition_variable producerWake_;
  struct {
    std::uint64_t published = 0;  // bytes the helper may hash
    std::uint64_t hashed = 0;     // bytes hashed, whose room is free again
    bool helperWaiting = false;
    bool producerWaiting = false;
  } shared_;                // under mutex_
  bool stopping_ = false;   // under mutex_: hash what is published, then end
  bool abandoned_ = false;  // under mutex_: end now

  std::thread helper_;  // last: starts once everything above exists
};

USTARArchiveEmitter::USTARArchiveEmitter(std::uint64_t maximumBytes, Writer writer)
    : maximumBytes_(maximumBytes),
      writer_(std::move(writer)),
      hashing_(std::make_unique<Hashing>()) {}

USTARArchiveEmitter::~USTARArchiveEmitter() = default;
USTARArchiveEmitter::USTARArchiveEmitter(USTARArchiveEmitter&&) noexcept = default;
USTARArchiveEmitter& USTARArchiveEmitter::operator=(USTARArchiveEmitter&&) noexcept = default;

void USTARArchiveEmitter::write(std::span<const std::uint8_t> chunk, bool reserveEndMarkers) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t length = chunk.size();
  const bool overflows = length > kMax - byteCount_ ||
                         (reserveEndMarkers && byteCount_ + length > kMax - kUSTAREndMarkerBytes);
  if (overflows ||
      byteCount_ + length + (reserveEndMarkers ? kUSTAREndMarkerBytes : 0) > maximumBytes_) {
    throw SecureBuildContextFailure(
        SecureBuildContextFailureCode::limitExceeded, "",
        "canonical archive exceeds " + std::to_string(maximumBytes_) + " bytes");
  }
  writer_(chunk);
  hashing_->add(chunk);
  byteCount_ += length;
}

std::span<std::uint8_t> USTARArchiveEmitter::buffer(std::size_t maximumBytes) {
  return hashing_->room(maximumBytes);
}

void USTARArchiveEmitter::writePadding(std::uint64_t dataBytes) {
  const std::size_t padding = ustarPaddingBytes(dataBytes);
  if (padding > 0) write(std::span(kEndMarkers, padding), true);
}

void USTARArchiveEmitter::finish() {
  if (finalizedDigest_) return;
  // The end blocks take the room that every earlier chunk reserved.
  write(kEndMarkers, false);
  fixDigest();
}

void USTARArchiveEmitter::finishUsingExistingEndMarkers() {
  if (finalizedDigest_) return;
  if (byteCount_ < kUSTAREndMarkerBytes) {
    throw SecureBuildContextFailure(SecureBuildContextFailureCode::inputOutput, "",
                                    "the prepared archive has no USTAR end markers");
  }
  fixDigest();
}

void USTARArchiveEmitter::fixDigest() {
  finalizedDigest_ = corvel::sha256DigestString(hashing_->finish());
}

USTARDescriptorOutput::USTARDescriptorOutput(int fileDescriptor, std::string failureText)
    : fileDescriptor_(fileDescriptor), failureText_(std::move(failureText)) {
  pending_.reserve(kWriteBytes);
}

void USTARDescriptorOutput::write(std::span<const std::uint8_t> chunk) {
  while (!chunk.empty()) {
    const std::size_t room = kWriteBytes - pending_.size();
    if (chunk.size() < room) {
      pending_.insert(pending_.end(), chunk.begin(), chunk.end());
      return;
    }
    // What is gathered and the head of the chunk go out as one write; only a tail is copied.
    writeAll(pending_, chunk.first(room));
    pending_.clear();
    chunk = chunk.subspan(room);
  }
}

void USTARDescriptorOutput::flush() {
  if (pending_.empty()) return;
  writeAll(pending_, {});
  pending_.clear();
}

void USTARDescriptorOutput::writeAll(std::span<const std::uint8_t> first,
                                     std::span<const std::uint8_t> second) {
  iovec parts[2] = {{const_cast<std::uint8_t*>(first.data()), first.size()},
                    {const_cast<std::uint8_t*>(second.data()), second.size()}};
  int next = 0;  // the first part not yet written in full
  while (next < 2) {
    if (parts[next].iov_len == 0) {
      ++next;
      continue;
    }
    const ssize_t n = ::writev(fileDescriptor_, parts + next, 2 - next);
    if (n > 0) {
      for (auto done = static_cast<std::size_t>(n); done > 0 && next < 2;) {
        const std::size_t taken = std::min(done, parts[next].iov_len);
        parts[next].iov_base = static_cast<std::uint8_t*>(parts[next].iov_base) + taken;
        parts[next].iov_len -= taken;
        done -= taken;
        if (parts[next].iov_len == 0) ++next;
      }
      continue;
    }
    const int error = n == 0 ? EIO : errno;
    if (error == EINTR) continue;
    if (error == EAGAIN) {  // a non-blocking descriptor that is full: wait for room
      pollfd waiter{.fd = fileDescriptor_, .events = POLLOUT, .revents = 0};
      if (::poll(&waiter, 1, -1) >= 0 || errno == EINTR) continue;
    }
    char text[256];
    throw SecureBuildContextFailure(SecureBuildContextFailureCode::inputOutput, "",
                                    failureText_ + ::strerror_r(error, text, sizeof text));
  }
}

}  // namespace tavrin
