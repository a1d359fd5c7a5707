/*
 * Derives a slug or a public URL from an address record, normalises typed slugs and maps the
 * records to and from JSON. `slug()` merely strips the base domain, while `publicURL()` repeats
 * that split, checks the label and then compares the parsed URL with what went into it. Typed
 * slugs follow a narrower rule than the labels of a public URL: 2 to 40 characters against 1 to
 * 63. A value that breaks these rules gives an absent result, whereas the JSON readers throw.
 */
#include "shared/foundation/managed_app_address.h"

#include <algorithm>

#include "shared/foundation/unicode.h"

namespace corvel {
namespace {

// Tests single bytes, so every byte of a multi-byte UTF-8 character fails, as do capitals and
// dots.
bool isSlugCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// True for empty text as well, which is why `publicURL()` tests for an empty base domain
// separately.
bool isLowerCase(std::string_view text) { return lowercased(text) == text; }

/// The text before "." + baseDomain, absent when `hostname` does not end with it.
std::optional<std::string> labelUnder(std::string_view hostname, std::string_view baseDomain) {
  // The dot belongs to the suffix; without it "shopapps.example.net" would count as lying under
  // "apps.example.net".
  const std::string suffix = "." + std::string(baseDomain);
  if (!hostname.ends_with(suffix)) return std::nullopt;
  // The result may be empty or hold dots, as in "a.b"; a caller that needs exactly one label must
  // check for that.
  return std::string(hostname.substr(0, hostname.size() - suffix.size()));
}

}  // namespace

std::optional<std::string> ManagedAppAddress::slug() const {
  if (!hostname) return std::nullopt;
  return labelUnder(*hostname, baseDomain);
}

std::optional<Url> ManagedAppAddress::publicURL() const {
  if (revision < 0) return std::nullopt;
  // With an empty base domain the suffix would be a lone ".", and "shop." would pass with the
  // label "shop".
  if (baseDomain.empty() || !isLowerCase(baseDomain)) return std::nullopt;
  if (!hostname || !isLowerCase(*hostname)) return std::nullopt;
  auto label = labelUnder(*hostname, baseDomain);
  // 63 characters is the DNS limit for one label. The empty test also has to come before `front()`
  // and `back()` below.
  if (!label || label->empty() || label->size() > 63) return std::nullopt;
  if (label->front() == '-' || label->back() == '-') return std::nullopt;
  // A dot is not a slug character, so this also refuses more than one label before the base
  // domain.
  if (!std::all_of(label->begin(), label->end(), isSlugCharacter)) return std::nullopt;

  // The base domain is data from the backend: whatever it smuggles in (a port, a path, a user)
  // shows up in the parsed parts and is refused here.
  auto url = parseUrl("https://" + *hostname + "/");
  if (!url) return std::nullopt;
  // The checks above look only at the base domain's case and emptiness. With "example.net:8443"
  // the label is still a plain "shop", so refusing the port is left to the parse and this
  // comparison.
  if (url->host != *hostname || url->user || url->password || url->port || url->path != "/" ||
      url->query || url->fragment) {
    return std::nullopt;
  }
  return url;
}

std::optional<std::string> ManagedAppAddress::normalizedSlug(std::string_view text) {
  // Trimming comes before the length test, so " a " counts as one character and is refused.
  std::string slug = lowercased(trimWhiteSpace(text));
  if (slug.size() < 2 || slug.size() > 40) return std::nullopt;
  if (slug.front() == '-' || slug.back() == '-') return std::nullopt;
  // This also keeps out punycode labels, which start with "xn--".
  if (slug.find("--") != std::string::npos) return std::nullopt;
  if (!std::all_of(slug.begin(), slug.end(), isSlugCharacter)) return std::nullopt;
  return slug;
}

void to_json(Json& out, const ManagedAppAddress& value) {
  putField(out, "app_id", value.appId);
  putField(out, "base_domain", value.baseDomain);
  putOptional(out, "hostname", value.hostname);
  putField(out, "revision", value.revision);
  putOptional(out, "route_binding_id", value.routeBindingId);
  putOptional(out, "route_status", value.routeStatus);
}

void from_json(const Json& in, ManagedAppAddress& value) {
  value.appId = requireField<std::string>(in, "app_id");
  value.baseDomain = requireField<std::string>(in, "base_domain");
  value.hostname = optionalField<std::string>(in, "hostname");
  // A negative revision decodes without error; `publicURL()` is where it is refused.
  value.revision = requireField<std::int64_t>(in, "revision");
  value.routeBindingId = optionalField<std::string>(in, "route_binding_id");
  value.routeStatus = optionalField<std::string>(in, "route_status");
}

void to_json(Json& out, const ManagedAppAddressAvailability& value) {
  putField(out, "hostname", value.hostname);
  putField(out, "available", value.available);
  putField(out, "suggestions", value.suggestions);
}

void from_json(const Json& in, ManagedAppAddressAvailability& value) {
  value.hostname = requireField<std::string>(in, "hostname");
  value.available = requireField<bool>(in, "available");
  // The list may be empty, but the key must be present.
  value.suggestions = requireField<std::vector<std::string>>(in, "suggestions");
}

void to_json(Json& out, const ManagedAppAddressChange& value) {
  putField(out, "slug", value.slug);
  putField(out, "expected_revision", value.expectedRevision);
}

void from_json(const Json& in, ManagedAppAddressChange& value) {
  // Taken as it stands: decoding does not run `normalizedSlug`.
  value.slug = requireField<std::string>(in, "slug");
  value.expectedRevision = requireField<std::int64_t>(in, "expected_revision");
}

}  // namespace corvel
