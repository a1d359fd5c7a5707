// Request paths built from fixed text and identifiers. An identifier that came from outside (a
// plan, the journal, the backend, a client) becomes exactly one path segment: it must pass the
// identifier policy, so it can never hold "/", "?", "#" or be a dot segment, and it is
// percent-encoded on top of that. Nothing is sent when a segment is refused.
#pragma once

#include <string>
#include <string_view>

#include "shared/foundation/error.h"

namespace corvel::http {

/// An identifier that cannot stand as one path segment. Names no value (it may be a secret's
/// neighbour in a log line).
class UnsafePathSegment : public CorvelError {
 public:
  UnsafePathSegment();
};

/// `segment` with every byte outside the RFC 3986 unreserved set written as %XX (upper hex).
std::string percentEncodePathSegment(std::string_view segment);

/// A relative request path: segments joined with "/", no leading or trailing slash.
class RequestPath {
 public:
  RequestPath() = default;
  /// Fixed text of this program; its "/" separate segments.
  explicit RequestPath(std::string_view literalText) { literal(literalText); }

  /// Appends fixed text of this program ("personal-cloud/devices/register").
  RequestPath& literal(std::string_view text);
  /// Appends one segment from outside. Throws UnsafePathSegment unless it passes the
  /// identifier policy (1 to 128 bytes of letters, digits, "_", ".", ":", "-", starting with a
  /// letter or digit).
  RequestPath& identifier(std::string_view value);

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

/// `base` (an absolute URL without query or fragment) with `path` appended after one "/".
std::string appendRequestPath(std::string_view base, const RequestPath& path);

}  // namespace corvel::http
