// The managed public address of an application (one label under the service's base domain) and
// the two records exchanged with the backend to check and change it. The base domain always
// arrives in the record; none is built in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/foundation/json.h"
#include "shared/foundation/url.h"

namespace corvel {

struct ManagedAppAddress {
  std::string appId;
  std::string baseDomain;
  std::optional<std::string> hostname = std::nullopt;  // absent while no address is assigned
  std::int64_t revision = 0;
  std::optional<std::string> routeBindingId = std::nullopt;
  std::optional<std::string> routeStatus = std::nullopt;  // passed through unchanged

  /// The host name without "." + base domain (compared case-sensitively); absent when there is
  /// no host name or it lies under another domain.
  std::optional<std::string> slug() const;

  /// https://<hostname>/, present only when the record is well formed: a non-negative revision,
  /// lower-case base domain and host name, and exactly one valid DNS label before the base domain.
  std::optional<Url> publicURL() const;

  /// The slug to send for what the user typed: trimmed, lower-cased, 2 to 40 of a-z, 0-9 and
  /// single inner hyphens. Absent when the text is not acceptable.
  static std::optional<std::string> normalizedSlug(std::string_view text);

  bool operator==(const ManagedAppAddress&) const = default;
};

void to_json(Json& out, const ManagedAppAddress& value);
void from_json(const Json& in, ManagedAppAddress& value);

/// The backend's answer to whether a slug is free for an application.
struct ManagedAppAddressAvailability {
  std::string hostname;
  bool available = false;
  std::vector<std::string> suggestions;

  bool operator==(const ManagedAppAddressAvailability&) const = default;
};

void to_json(Json& out, const ManagedAppAddressAvailability& value);
void from_json(const Json& in, ManagedAppAddressAvailability& value);

/// The body of a request that changes an application's slug.
struct ManagedAppAddressChange {
  std::string slug;  // as produced by ManagedAppAddress::normalizedSlug
  std::int64_t expectedRevision = 0;

  bool operator==(const ManagedAppAddressChange&) const = default;
};

void to_json(Json& out, const ManagedAppAddressChange& value);
void from_json(const Json& in, ManagedAppAddressChange& value);

}  // namespace corvel
