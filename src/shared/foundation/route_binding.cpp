/*
 * Maps a route binding to and from JSON field by field, without interpreting any state string.
 * Required keys are always written and must be present when read; optional ones are left out when
 * empty, and null or absent reads as empty. The two functions must name the same keys, or a value
 * would be lost on a round trip.
 */
#include "shared/foundation/route_binding.h"

namespace corvel {

void to_json(Json& out, const RouteBinding& value) {
  putField(out, "id", value.id);
  putField(out, "hostname", value.hostname);
  putField(out, "status", value.status);
  putField(out, "production", value.production);
  putField(out, "cloudflare_managed", value.cloudflareManaged);
  putField(out, "domain_status", value.domainStatus);
  // An empty optional writes no key at all, so a generated address encodes to its eight required
  // fields alone.
  putOptional(out, "tls_status", value.tlsStatus);
  putField(out, "readiness_status", value.readinessStatus);
  putField(out, "domain_ownership_verified", value.domainOwnershipVerified);
  putOptional(out, "dns_record_type", value.dnsRecordType);
  putOptional(out, "dns_record_name", value.dnsRecordName);
  putOptional(out, "dns_record_value", value.dnsRecordValue);
  putOptional(out, "last_cloudflare_sync_at", value.lastCloudflareSyncAt);
  putOptional(out, "cloudflare_validation_refresh_at", value.cloudflareValidationRefreshAt);
  putOptional(out, "cloudflare_certificate_authority", value.cloudflareCertificateAuthority);
  putOptional(out, "cloudflare_last_error", value.cloudflareLastError);
}

// Fields are read in order and the first bad one throws, leaving the earlier members already
// assigned. A caller that catches the error should therefore discard the record.
void from_json(const Json& in, RouteBinding& value) {
  value.id = requireField<std::string>(in, "id");
  value.hostname = requireField<std::string>(in, "hostname");
  value.status = requireField<std::string>(in, "status");
  value.production = requireField<bool>(in, "production");
  value.cloudflareManaged = requireField<bool>(in, "cloudflare_managed");
  value.domainStatus = requireField<std::string>(in, "domain_status");
  value.tlsStatus = optionalField<std::string>(in, "tls_status");
  value.readinessStatus = requireField<std::string>(in, "readiness_status");
  value.domainOwnershipVerified = requireField<bool>(in, "domain_ownership_verified");
  value.dnsRecordType = optionalField<std::string>(in, "dns_record_type");
  value.dnsRecordName = optionalField<std::string>(in, "dns_record_name");
  value.dnsRecordValue = optionalField<std::string>(in, "dns_record_value");
  // Read as a point in time rather than text, so an offset in the input is not kept: 08:00+02:00
  // is written back as 06:00Z.
  value.lastCloudflareSyncAt = optionalField<Timestamp>(in, "last_cloudflare_sync_at");
  value.cloudflareValidationRefreshAt =
      optionalField<Timestamp>(in, "cloudflare_validation_refresh_at");
  value.cloudflareCertificateAuthority =
      optionalField<std::string>(in, "cloudflare_certificate_authority");
  value.cloudflareLastError = optionalField<std::string>(in, "cloudflare_last_error");
}

}  // namespace corvel
