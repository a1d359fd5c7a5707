// Secret text carried inside a record (an enrolment token, an access token): held in a buffer
// that wipes itself, written to and read from JSON as a plain string, and shown everywhere else
// as "<redacted>", so a record that holds one can be printed or logged without leaking it.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "shared/foundation/json.h"
#include "shared/foundation/secret_bytes.h"

namespace corvel {

class SecretString {
 public:
  /// The only text form of a secret string.
  static constexpr std::string_view redacted = "<redacted>";

  SecretString() = default;
  explicit SecretString(std::string_view text) : bytes_(text) {}
  ~SecretString() { zeroize(bytes_); }

  // Copyable so that the records holding one stay plain values; every copy wipes itself.
  SecretString(const SecretString& other) : bytes_(other.bytes_.clone()) {}
  SecretString& operator=(const SecretString& other) {
    if (this != &other) bytes_ = other.bytes_.clone();
    return *this;
  }
  SecretString(SecretString&& other) noexcept = default;
  SecretString& operator=(SecretString&& other) noexcept = default;

  /// The secret itself; the view dies with this object. Call only where the text is sent.
  std::string_view reveal() const { return bytes_.view(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  /// Constant-time comparison of content.
  bool operator==(const SecretString& other) const { return bytes_ == other.bytes_; }

 private:
  SecretBytes bytes_;
};

inline std::ostream& operator<<(std::ostream& out, const SecretString&) {
  return out << SecretString::redacted;
}

inline void PrintTo(const SecretString&, std::ostream* out) { *out << SecretString::redacted; }

inline void to_json(Json& out, const SecretString& value) { out = std::string(value.reveal()); }

inline void from_json(const Json& in, SecretString& value) {
  std::string text = decodeJson<std::string>(in);
  value = SecretString(text);
  zeroize(text);
}

}  // namespace corvel
