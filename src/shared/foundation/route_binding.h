// One public route of an application as the backend reports it: its host name, its state and,
// for a custom domain, the DNS record to create and the progress of validation and certificate
// issuance. State strings are kept exactly as received; the clients interpret them.
#pragma once

#include <optional>
#include <string>

#include "shared/foundation/json.h"

namespace corvel {

struct RouteBinding {
  std::string id;
  std::string hostname;
  std::string status;
  bool production = false;
  bool cloudflareManaged = false;
  std::string domainStatus;
  std::optional<std::string> tlsStatus = std::nullopt;
  std::string readinessStatus;
  bool domainOwnershipVerified = false;
  std::optional<std::string> dnsRecordType = std::nullopt;
  std::optional<std::string> dnsRecordName = std::nullopt;
  std::optional<std::string> dnsRecordValue = std::nullopt;
  std::optional<Timestamp> lastCloudflareSyncAt = std::nullopt;
  std::optional<Timestamp> cloudflareValidationRefreshAt = std::nullopt;
  std::optional<std::string> cloudflareCertificateAuthority = std::nullopt;
  std::optional<std::string> cloudflareLastError = std::nullopt;

  bool operator==(const RouteBinding&) const = default;
};

void to_json(Json& out, const RouteBinding& value);
void from_json(const Json& in, RouteBinding& value);

}  // namespace corvel
