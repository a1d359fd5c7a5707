// Secret bytes: a move-only buffer that wipes every byte it ever held (also on growth) and never
// shows its content, and the routines that wipe ordinary buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

class SecretBytes {
 public:
  using value_type = std::uint8_t;

  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> data);
  explicit SecretBytes(std::string_view text);
  ~SecretBytes();

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  /// An explicit copy; copies of secrets are never made by accident.
  SecretBytes clone() const;

  const std::uint8_t* data() const { return data_; }
  std::uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  /// The bytes seen as text, for parsers of envelopes; the view dies with the buffer.
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  void reserve(std::size_t capacity);
  void push_back(std::uint8_t byte);
  void append(std::span<const std::uint8_t> data);
  void append(std::string_view text);
  /// Grows with zero bytes or shrinks (wiping what is cut off).
  void resize(std::size_t size);

  /// Overwrites every byte with zeros and leaves the buffer empty (capacity is kept).
  void wipe();

  /// Constant-time comparison of content.
  bool operator==(const SecretBytes& other) const;

 private:
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/// Tests print a secret as its size only.
void PrintTo(const SecretBytes& secret, std::ostream* out);

/// Overwrites every byte of `buffer` with zeros by a write the compiler may not remove, then
/// leaves it empty. The memory stays allocated, so what held the secret now holds zeros.
void zeroize(std::vector<std::uint8_t>& buffer);
void zeroize(std::string& buffer);
void zeroize(SecretBytes& buffer);

}  // namespace corvel
