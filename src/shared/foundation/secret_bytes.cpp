/*
 * Implements the growing byte buffer for secrets and the wiping of ordinary buffers. Its storage
 * is a raw array with one owner, and release() is the single place that frees it, after wiping.
 * Growth, move assignment and destruction all go through there, so old storage is not handed back
 * with its content. Wiping uses OPENSSL_cleanse because a plain memset just before a free may be
 * optimised away.
 */
#include "shared/foundation/secret_bytes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <ostream>

namespace corvel {

SecretBytes::SecretBytes(std::span<const std::uint8_t> data) { append(data); }

SecretBytes::SecretBytes(std::string_view text) { append(text); }

SecretBytes::~SecretBytes() { release(); }

// The source must be emptied, or both destructors would free the same array.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without this check, a self-move would release the storage and then copy back the null pointer.
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

SecretBytes SecretBytes::clone() const { return SecretBytes(bytes()); }

void SecretBytes::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  // Allocated before the old storage is touched, so a failed allocation throws with the content
  // intact.
  auto* grown = new std::uint8_t[capacity];
  if (size_ > 0) std::memcpy(grown, data_, size_);
  // Saved first because release() wipes, and wiping sets size_ to zero.
  std::size_t size = size_;
  release();  // wipes the old storage before it is freed
  data_ = grown;
  size_ = size;
  capacity_ = capacity;
}

void SecretBytes::push_back(std::uint8_t byte) {
  // Doubling keeps repeated appends cheap: an empty buffer grows to 32, 64, then 128 bytes.
  if (size_ == capacity_) reserve(std::max<std::size_t>(32, capacity_ * 2));
  data_[size_++] = byte;
}

void SecretBytes::append(std::span<const std::uint8_t> data) {
  // Also keeps null pointers away from memcpy when both sides are empty.
  if (data.empty()) return;
  if (size_ + data.size() > capacity_) reserve(std::max(size_ + data.size(), capacity_ * 2));
  std::memcpy(data_ + size_, data.data(), data.size());
  size_ += data.size();
}

void SecretBytes::append(std::string_view text) {
  append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                       text.size()));
}

void SecretBytes::resize(std::size_t size) {
  if (size > size_) {
    reserve(size);
    // Needed because new[] leaves the bytes uninitialised.
    std::memset(data_ + size_, 0, size - size_);
  } else if (size < size_) {
    OPENSSL_cleanse(data_ + size, size_ - size);
  }
  size_ = size;
}

void SecretBytes::wipe() {
  // Covers the whole capacity, not just size_, so bytes beyond the current end are cleared too.
  if (data_ != nullptr) OPENSSL_cleanse(data_, capacity_);
  size_ = 0;
}

bool SecretBytes::operator==(const SecretBytes& other) const {
  // Differing lengths return at once; constant time applies to content of equal length.
  if (size_ != other.size_) return false;
  return size_ == 0 || CRYPTO_memcmp(data_, other.data_, size_) == 0;
}

void SecretBytes::release() {
  // Must come before the delete, as it needs the live pointer and capacity_.
  wipe();
  delete[] data_;
  data_ = nullptr;
  capacity_ = 0;
}

void PrintTo(const SecretBytes& secret, std::ostream* out) {
  *out << "<redacted " << secret.size() << " bytes>";
}

void zeroize(std::vector<std::uint8_t>& buffer) {
  if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
  buffer.clear();
}

void zeroize(std::string& buffer) {
  if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
  buffer.clear();
}

void zeroize(SecretBytes& buffer) { buffer.wipe(); }

}  // namespace corvel
