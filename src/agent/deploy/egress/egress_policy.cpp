/*
 * Builds, checks and hashes the canonical egress policy and the private DNS mapping, and turns an
 * egress configuration into its recorded fields and back. Each make() throws at the first broken
 * rule; canonicalJSONData() then gets its bytes through to_json, and sha256() hashes those bytes
 * behind a domain tag. canonicalHostname() is the shared gate for host names: both make()
 * functions demand a name that already equals its result, while fromRuntimePlan() rewrites names
 * first. persisted() goes through make() again before it compares hashes, so a recorded policy
 * meets the same rules as a new one.
 */
#include "agent/deploy/egress/egress_policy.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "shared/agent/agent_errors.h"
#include "shared/foundation/canonical_json.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/unicode.h"
#include "shared/foundation/url.h"

namespace tavrin {
namespace {

using corvel::RuntimeAgentErrorCode;
using corvel::RuntimeEgressModeV1;
using corvel::RuntimeEgressSchemeV1;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;

// Most of these would let the URL parse in canonicalHostname read part of the name as something
// other than the host: "a:80" holds a port, "a/b" a path. Refusing "*" also means a rule cannot
// hold a wildcard.
constexpr std::string_view kForbiddenHostCharacters = "/\\@:#?[]%*";

// Any scheme other than http is held to 443, so http on 443 fails just as https on 80 does.
bool isSchemePortPair(const TavrinCanonicalEgressPolicy::Rule& rule) {
  return rule.scheme == RuntimeEgressSchemeV1::http ? rule.port == 80 : rule.port == 443;
}

// An empty allow list is refused, and so are rules under a mode that takes none; neither is
// silently ignored.
bool isRuleCountValid(RuntimeEgressModeV1 mode, std::size_t count) {
  if (mode == RuntimeEgressModeV1::allowList) {
    return count >= 1 && count <= TavrinCanonicalEgressPolicy::maximumRules;
  }
  return count == 0;
}

// Upper case is left out, so names must be lower-cased before this test.
bool isLabelCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Every label between dots, empty ones included, is 1 to 63 of a-z, 0-9 and "-", with no "-"
// at either end.
bool hasValidLabels(std::string_view name) {
  std::size_t start = 0;
  while (true) {
    // At the last label find() returns npos, which min() turns into name.size(), the loop's end
    // mark. For "a.bc" the labels are [0,1) and [2,4). For "a." the second label starts at the
    // end, is empty and fails.
    const std::size_t end = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, end - start);
    // Must come first: front() and back() are undefined on an empty view.
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), isLabelCharacter)) return false;
    if (end == name.size()) return true;
    start = end + 1;
  }
}

// Works on bytes and ignores the locale; bytes from 0x80 up pass unchanged, so the ASCII test in
// canonicalHostname still sees them.
std::string asciiLowercased(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The tag goes in first, so equal JSON under two domains gives different hashes. `domain` holds a
// zero byte at its end and must stay a view with a length; as a C string it would lose that byte.
std::string domainHash(std::string_view domain, const std::string& canonical) {
  corvel::Sha256 hash;
  hash.update(domain).update(canonical);
  return corvel::sha256DigestString(hash.finish());
}

// The attachment token of an identifier exists only for 1 to 128 bytes of UTF-8 without
// control characters; the mapping only needs to know that it does.
void requireAttachmentToken(const std::string& attachmentId) {
  // size() counts bytes, not characters: 65 two-byte characters make 130 bytes and are refused.
  if (attachmentId.empty() || attachmentId.size() > 128 || !corvel::isValidUtf8(attachmentId) ||
      corvel::holdsControlOrFormat(attachmentId)) {
    throw RuntimeDatabaseSecurityV2Error::invalidIdentity();
  }
}

}  // namespace

// Returns the error and leaves the throw to the caller, which lets canonicalHostname keep this
// function under a short name and call it at each exit.
corvel::DomainError invalidEgressPolicyError() {
  return RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                                     "Tavrin refused an invalid runtime egress policy.");
}

corvel::DomainError invalidPrivateDNSMappingError() {
  return RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                                     "Tavrin refused an invalid private database DNS mapping.");
}

// Has a different code from the two errors above, so a bad record can be told from a bad request.
corvel::DomainError invalidRecordedEgressPolicyError() {
  return RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::imageRejected,
                                     "The deployment's recorded egress policy is invalid.");
}

// --- the policy ---------------------------------------------------------------------------

std::string TavrinCanonicalEgressPolicy::canonicalHostname(std::string_view name) {
  const auto failure = invalidEgressPolicyError;
  const std::optional<std::u32string> scalars = corvel::decodeUtf8(name);
  // White space at either end is refused here, not trimmed away.
  if (!scalars || name.empty() || corvel::trimWhiteSpace(name) != name) throw failure();
  for (char32_t scalar : *scalars) {
    if (corvel::isControlOrFormat(scalar) || corvel::isWhiteSpace(scalar)) throw failure();
    // The bound guards the cast: without it U+012F would narrow to 0x2F and be taken for "/".
    if (scalar < 0x80 &&
        kForbiddenHostCharacters.find(static_cast<char>(scalar)) != std::string_view::npos) {
      throw failure();
    }
  }
  std::string_view rest = name;
  // "example.com." and "example.com" give the same result; "." becomes empty and "a.." still ends
  // in a dot, so both fail below.
  if (rest.ends_with('.')) rest.remove_suffix(1);
  if (rest.empty() || rest.ends_with('.')) throw failure();

  // The name is parsed inside a fixed URL, and every other component must be absent or unchanged,
  // which shows that the whole name was read as the host.
  const std::optional<corvel::Url> url = corvel::parseUrl("http://" + std::string(rest) + "/");
  if (!url || url->scheme != "http" || url->user || url->password || url->port ||
      url->path != "/" || url->query || url->fragment || url->host.empty()) {
    throw failure();
  }
  std::string candidate = asciiLowercased(url->host);
  const bool ascii = std::all_of(candidate.begin(), candidate.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // The length is taken after the final dot is gone, so 253 bytes plus a dot still fit.
  if (!ascii || candidate.size() > 253 || !hasValidLabels(candidate)) throw failure();
  return candidate;
}

TavrinCanonicalEgressPolicy TavrinCanonicalEgressPolicy::make(RuntimeEgressModeV1 mode,
                                                              std::vector<Rule> rules) {
  // Checked first, which also caps the loops below at 32 rules.
  if (!isRuleCountValid(mode, rules.size())) throw invalidEgressPolicyError();
  for (const Rule& rule : rules) {
    if (!isSchemePortPair(rule)) throw invalidEgressPolicyError();
    if (canonicalHostname(rule.hostname) != rule.hostname) throw invalidEgressPolicyError();
  }
  // std::string compares bytes as unsigned: the character order of ASCII keys.
  for (std::size_t index = 1; index < rules.size(); ++index) {
    // Comparing neighbours strictly proves the whole list sorted and free of duplicates, since
    // equal keys fail "<" too.
    if (!(rules[index - 1].key() < rules[index].key())) throw invalidEgressPolicyError();
  }
  TavrinCanonicalEgressPolicy policy;
  policy.mode = mode;
  policy.rules = std::move(rules);
  if (policy.canonicalJSONData().size() > maximumCanonicalJSONBytes) {
    throw invalidEgressPolicyError();
  }
  return policy;
}

TavrinCanonicalEgressPolicy TavrinCanonicalEgressPolicy::fromRuntimePlan(
    const corvel::RuntimeEgressPlanV1& plan) {
  std::vector<Rule> rules;
  rules.reserve(plan.rules.size());
  for (const auto& planRule : plan.rules) {
    if (!isSchemePortPair(planRule)) throw invalidEgressPolicyError();
    // Canonicalising can make two plan rules equal or change their order; make() then refuses the
    // list.
    rules.push_back({canonicalHostname(planRule.hostname), planRule.port, planRule.scheme});
  }
  return make(plan.mode, std::move(rules));
}

std::string TavrinCanonicalEgressPolicy::canonicalJSONData() const {
  // The bytes follow to_json: a field added or renamed there changes every hash, and persisted()
  // would refuse policies recorded earlier.
  return corvel::canonicalJson(corvel::Json(*this));
}

std::string TavrinCanonicalEgressPolicy::sha256() const {
  return domainHash(hashDomain, canonicalJSONData());
}

void to_json(corvel::Json& out, const TavrinCanonicalEgressPolicy& value) {
  out = corvel::Json::object();
  corvel::putField(out, "schema", value.schema);
  corvel::putField(out, "mode", value.mode);
  corvel::putField(out, "rules", value.rules);
}

void from_json(const corvel::Json& in, TavrinCanonicalEgressPolicy& value) {
  corvel::requireObject(in);
  value.schema = corvel::requireField<std::string>(in, "schema");
  value.mode = corvel::requireField<RuntimeEgressModeV1>(in, "mode");
  value.rules = corvel::requireField<std::vector<TavrinCanonicalEgressPolicy::Rule>>(in, "rules");
}

// --- the private DNS mapping ----------------------------------------------------------------

TavrinCanonicalPrivateDNSMappingV2 TavrinCanonicalPrivateDNSMappingV2::make(
    const std::vector<RuntimeDatabasePrivateDNSRecordV2>& records) {
  if (records.empty() || records.size() > maximumRecords) throw invalidPrivateDNSMappingError();
  TavrinCanonicalPrivateDNSMappingV2 mapping;
  mapping.records.reserve(records.size());
  for (const auto& record : records) {
    requireAttachmentToken(record.attachmentId);
    // Two errors are possible: "db_1" makes canonicalHostname throw its own policy error, while
    // "DB.internal" is merely not canonical and gives the mapping error.
    if (TavrinCanonicalEgressPolicy::canonicalHostname(record.hostname) != record.hostname) {
      throw invalidPrivateDNSMappingError();
    }
    if (!isPrivateConnectorIPv4(record.connectorIPv4)) throw invalidPrivateDNSMappingError();
    // The attachment id is checked but not carried over, so it does not affect the hash.
    mapping.records.push_back({record.hostname, record.connectorIPv4});
  }
  // Sorting makes the hash independent of the order of the input, whereas the policy's make()
  // refuses unsorted rules.
  std::sort(mapping.records.begin(), mapping.records.end(),
            [](const Record& left, const Record& right) {
              return std::tie(left.hostname, left.ipv4) < std::tie(right.hostname, right.ipv4);
            });
  for (std::size_t index = 1; index < mapping.records.size(); ++index) {
    // Relies on the sort, which puts equal host names side by side. A repeated name fails even
    // when both addresses are the same.
    if (mapping.records[index - 1].hostname == mapping.records[index].hostname) {
      throw invalidPrivateDNSMappingError();
    }
  }
  if (mapping.canonicalJSONData().size() > maximumCanonicalJSONBytes) {
    throw invalidPrivateDNSMappingError();
  }
  return mapping;
}

std::string TavrinCanonicalPrivateDNSMappingV2::canonicalJSONData() const {
  return corvel::canonicalJson(corvel::Json(*this));
}

std::string TavrinCanonicalPrivateDNSMappingV2::sha256() const {
  return domainHash(hashDomain, canonicalJSONData());
}

void to_json(corvel::Json& out, const TavrinCanonicalPrivateDNSMappingV2::Record& value) {
  out = corvel::Json::object();
  corvel::putField(out, "hostname", value.hostname);
  corvel::putField(out, "ipv4", value.ipv4);
}

void from_json(const corvel::Json& in, TavrinCanonicalPrivateDNSMappingV2::Record& value) {
  corvel::requireObject(in);
  value.hostname = corvel::requireField<std::string>(in, "hostname");
  value.ipv4 = corvel::requireField<std::string>(in, "ipv4");
}

void to_json(corvel::Json& out, const TavrinCanonicalPrivateDNSMappingV2& value) {
  out = corvel::Json::object();
  corvel::putField(out, "records", value.records);
  corvel::putField(out, "schema", value.schema);
}

void from_json(const corvel::Json& in, TavrinCanonicalPrivateDNSMappingV2& value) {
  corvel::requireObject(in);
  value.records =
      corvel::requireField<std::vector<TavrinCanonicalPrivateDNSMappingV2::Record>>(in, "records");
  value.schema = corvel::requireField<std::string>(in, "schema");
}

// --- the recorded configuration --------------------------------------------------------------

bool TavrinEgressConfiguration::usesTransparentHTTPS() const {
  return policy && policy->mode == RuntimeEgressModeV1::publicHTTPS;
}

std::string TavrinEgressConfiguration::recordMode() const {
  if (!policy) return std::string(legacyPublicRecordMode);
  return std::string(corvel::rawValue(policy->mode));
}

std::vector<TavrinCanonicalEgressPolicy::Rule> TavrinEgressConfiguration::recordRules() const {
  // An empty list, not an absent one: persisted() refuses absent rules even for the legacy mode.
  if (!policy) return {};
  return policy->rules;
}

std::optional<std::string> TavrinEgressConfiguration::recordHash() const {
  if (!policy) return std::nullopt;
  return policy->sha256();
}

TavrinEgressConfiguration TavrinEgressConfiguration::persisted(
    const std::optional<std::string>& mode,
    const std::optional<std::vector<TavrinCanonicalEgressPolicy::Rule>>& rules,
    const std::optional<std::string>& sha256) {
  if (!mode || !rules) throw invalidRecordedEgressPolicyError();
  // The legacy name is handled before the enum lookup because it stands for having no policy at
  // all.
  if (*mode == legacyPublicRecordMode) {
    if (!rules->empty() || sha256) throw invalidRecordedEgressPolicyError();
    return legacyPublic();
  }
  const std::optional<RuntimeEgressModeV1> policyMode =
      corvel::enumFromRaw<RuntimeEgressModeV1>(*mode);
  if (!policyMode || !sha256) throw invalidRecordedEgressPolicyError();
  TavrinCanonicalEgressPolicy policy = TavrinCanonicalEgressPolicy::make(*policyMode, *rules);
  // The hash is computed afresh from the mode, the rules and the current schema identifier, so
  // changing that identifier would also make earlier records fail here.
  if (policy.sha256() != *sha256) throw invalidRecordedEgressPolicyError();
  return withPolicy(std::move(policy));
}

std::vector<std::string> TavrinEgressConfiguration::dockerEnvironment() const {
  if (!policy) return {"TAVRIN_EGRESS_LEGACY_PUBLIC=1"};
  // Base64 keeps the JSON's quotes and braces out of the entry. The hash covers the JSON itself,
  // so a reader must decode before comparing.
  return {"TAVRIN_EGRESS_POLICY_B64=" +
              corvel::base64Encode(corvel::asBytes(policy->canonicalJSONData())),
          "TAVRIN_EGRESS_POLICY_SHA256=" + policy->sha256()};
}

}  // namespace tavrin
