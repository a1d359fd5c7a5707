// The canonical USTAR form of every build context and sealed folder copy: zero owners and times,
// the caller's modes and order, nothing but 512-byte headers, data, zero padding and two zero
// end blocks, so the same tree always gives the same bytes and digest. The emitter streams;
// no archive is ever held in memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

/// The member kinds an archive may hold; the value is the header's type-flag byte.
enum class USTAREntryType : std::uint8_t {
  regular = '0',
  symbolicLink = '2',
  directory = '5',
};

/// The kind of a type-flag byte; absent for any other byte (hard links, devices, NUL...).
[[nodiscard]] std::optional<USTAREntryType> ustarEntryTypeFromByte(std::uint8_t byte);

inline constexpr std::size_t kUSTARBlockBytes = 512;
/// The two zero blocks that end every archive.
inline constexpr std::size_t kUSTAREndMarkerBytes = 2 * kUSTARBlockBytes;

using USTARHeaderBlock = std::array<std::uint8_t, kUSTARBlockBytes>;

/// Zero bytes that follow `dataBytes` of file data up to the next block boundary.
constexpr std::size_t ustarPaddingBytes(std::uint64_t dataBytes) {
  return static_cast<std::size_t>((kUSTARBlockBytes - dataBytes % kUSTARBlockBytes) %
                                  kUSTARBlockBytes);
}

namespace USTARHeader {

struct SplitPath {
  std::string name;    // at most 100 bytes
  std::string prefix;  // at most 155 bytes, empty when the name holds the whole path

  bool operator==(const SplitPath&) const = default;
};

/// One header block with zero owners, groups and times. Throws SecureBuildContextFailure
/// (unsupportedUSTARPath) when the path, the link target or a number does not fit its field.
[[nodiscard]] USTARHeaderBlock make(std::string_view path, std::uint32_t mode, std::uint64_t size,
                                    USTAREntryType type,
                                    std::optional<std::string_view> linkTarget = std::nullopt);

/// A path of up to 100 bytes is the name whole (slashes included); a longer one splits at the
/// right-most "/" that leaves a name of 1-100 bytes and a prefix of 1-155 bytes. Throws
/// SecureBuildContextFailure (unsupportedUSTARPath, the path) for an empty or absolute path,
/// one above 256 bytes, or one no "/" can split.
[[nodiscard]] SplitPath splitPath(std::string_view path);

/// Writes `value` as zero-padded octal digits and a NUL filling header[offset, offset+length).
/// Throws SecureBuildContextFailure (unsupportedUSTARPath) when the digits do not fit.
void putOctal(std::uint64_t value, USTARHeaderBlock& header, std::size_t offset,
              std::size_t length);

}  // namespace USTARHeader

/// Receives an archive's bytes in order, bounds their total, hashes them and hands them to a
/// writer. One per archive; belongs to the stream that made it and is called on its thread only.
/// The writer runs synchronously inside write(); the hashing runs on a helper thread of the
/// emitter's own, behind the writer, over a fixed ring of the bytes already written (a chunk is
/// copied in unless it was read into the ring through buffer()). The helper ends with finish()
/// or the emitter's destruction, whichever comes first.
class USTARArchiveEmitter {
 public:
  /// Receives each accepted chunk before it is counted; may throw, and its error propagates.
  using Writer = std::function<void(std::span<const std::uint8_t>)>;

  USTARArchiveEmitter(std::uint64_t maximumBytes, Writer writer);
  ~USTARArchiveEmitter();
  USTARArchiveEmitter(USTARArchiveEmitter&&) noexcept;
  USTARArchiveEmitter& operator=(USTARArchiveEmitter&&) noexcept;

  /// Hands `chunk` to the writer, then hashes and counts it. With `reserveEndMarkers` the end
  /// blocks must still fit after it, as every ordinary chunk of a context is written.
  /// Throws SecureBuildContextFailure (limitExceeded) when the bound would be passed, and
  /// whatever the writer throws; in both cases the emitter stays as it was.
  void write(std::span<const std::uint8_t> chunk, bool reserveEndMarkers = true);

  /// Writes the zero padding that follows `dataBytes` of file data (nothing on a boundary).
  void writePadding(std::uint64_t dataBytes);

  /// Room in the emitter's ring for 1 to `maximumBytes` bytes (waiting for the hashing to free
  /// it), for a caller that reads data straight into it: write() of this span, or of its parts
  /// in order, then copies nothing. Valid until a call other than write() of it; empty when
  /// `maximumBytes` is 0.
  [[nodiscard]] std::span<std::uint8_t> buffer(std::size_t maximumBytes);

  /// Writes the end blocks and fixes the digest (waiting for the hashing to catch up); a second
  /// call does nothing.
  void finish();

  /// Fixes the digest of a replayed archive whose end blocks came as ordinary chunks. Throws
  /// SecureBuildContextFailure (inputOutput) when fewer than 1024 bytes were accepted.
  void finishUsingExistingEndMarkers();

  std::uint64_t maximumBytes() const { return maximumBytes_; }
  /// Bytes accepted so far.
  std::uint64_t byteCount() const { return byteCount_; }
  /// "sha256:" and 64 lowercase hex digits once finished; absent before.
  const std::optional<std::string>& finalizedDigest() const { return finalizedDigest_; }

 private:
  void fixDigest();

  class Hashing;

  std::uint64_t maximumBytes_;
  Writer writer_;
  std::unique_ptr<Hashing> hashing_;
  std::optional<std::string> finalizedDigest_;
  std::uint64_t byteCount_ = 0;
};

/// Writes an archive to a descriptor (pipe, socket, file, device) in writes of 64 KiB: small
/// chunks (headers, padding, small files) are gathered and large ones split, so that three small
/// writes per file become a share of one (each write may wake a pipe's reader). Only what is
/// gathered is copied. Waits out a non-blocking descriptor that is full. Throws
/// SecureBuildContextFailure (inputOutput, `failureText` and the system's error text).
class USTARDescriptorOutput {
 public:
  static constexpr std::size_t kWriteBytes = 65536;

  USTARDescriptorOutput(int fileDescriptor, std::string failureText);

  void write(std::span<const std::uint8_t> chunk);
  /// Writes what is gathered: the archive is whole on the descriptor only after this.
  void flush();

 private:
  /// Writes `first` then `second` in full.
  void writeAll(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second);

  int fileDescriptor_;
  std::string failureText_;
  std::vector<std::uint8_t> pending_;  // fewer than kWriteBytes between calls
};

}  // namespace tavrin
