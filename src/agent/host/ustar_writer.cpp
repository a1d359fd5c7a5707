#include "agent/host/ustar_writer.h"

#include <algorithm>
#include <limits>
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

USTARArchiveEmitter::USTARArchiveEmitter(std::uint64_t maximumBytes, Writer writer)
    : maximumBytes_(maximumBytes),
      writer_(std::move(writer)),
      hasher_(std::make_unique<corvel::Sha256>()) {}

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
  hasher_->update(chunk);
  byteCount_ += length;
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
  finalizedDigest_ = corvel::sha256DigestString(hasher_->finish());
}

}  // namespace tavrin
