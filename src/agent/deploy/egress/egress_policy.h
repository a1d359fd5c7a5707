// The two documents through which the agent tells a release's egress proxy what the application
// may reach: the canonical egress policy and the canonical private DNS mapping. Each travels
// with a domain-separated hash over its canonical JSON; the egress proxy program rebuilds the
// same bytes from what it parsed and refuses anything else, so the byte form is a contract
// between the two programs (the shared golden vectors prove it).
//
// Also the egress configuration that a deployment records and re-applies: the unrestricted
// legacy configuration or one canonical policy.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records/database_plan_activation_records.h"
#include "shared/foundation/domain_tags.h"
#include "shared/foundation/error.h"
#include "shared/foundation/json.h"
#include "shared/plan/egress_plan.h"
#include "shared/plan/plan_kinds.h"

namespace tavrin {

/// 1002 "Tavrin refused an invalid runtime egress policy." (message only).
corvel::DomainError invalidEgressPolicyError();
/// 1002 "Tavrin refused an invalid private database DNS mapping." (message only).
corvel::DomainError invalidPrivateDNSMappingError();
/// 1803 "The deployment's recorded egress policy is invalid." (message only).
corvel::DomainError invalidRecordedEgressPolicyError();

/// Values are built only through make/fromRuntimePlan, which enforce the invariants; decoding
/// from JSON checks the shape only.
struct TavrinCanonicalEgressPolicy {
  /// hostname (canonical), port, scheme; key() orders and matches rules.
  using Rule = corvel::RuntimeEgressRuleV1;

  static constexpr std::string_view schemaIdentifier = "tavrin.egress-policy.v1";
  static constexpr std::size_t maximumRules = 32;
  static constexpr std::size_t maximumCanonicalJSONBytes = 16384;
  /// The hash's domain: the tag and its zero byte.
  static constexpr std::string_view hashDomain{corvel::DomainTags::kEgressPolicyHash.data(),
                                               corvel::DomainTags::kEgressPolicyHash.size() + 1};

  std::string schema = std::string(schemaIdentifier);
  corvel::RuntimeEgressModeV1 mode = corvel::RuntimeEgressModeV1::denyAll;
  std::vector<Rule> rules = {};

  /// The canonical form of a host name (trimmed, one final dot dropped, lower-cased ASCII
  /// labels of 1 to 63 characters, at most 253 bytes); invalidEgressPolicyError otherwise.
  static std::string canonicalHostname(std::string_view name);

  /// Checks, in order: the rule count for the mode (allow_list 1 to 32, others none), each
  /// rule's scheme and port (http 80, https 443) and canonical host name, strictly ascending
  /// keys, canonical JSON of at most 16384 bytes. invalidEgressPolicyError otherwise.
  static TavrinCanonicalEgressPolicy make(corvel::RuntimeEgressModeV1 mode,
                                          std::vector<Rule> rules);

  /// The policy of a plan's egress section: each rule's scheme and port checked and host name
  /// canonicalised in the plan's order (never re-sorted), then make().
  static TavrinCanonicalEgressPolicy fromRuntimePlan(const corvel::RuntimeEgressPlanV1& plan);

  /// Keys sorted, no white space: {"mode":..,"rules":[{"hostname":..,"port":..,"scheme":..}],
  /// "schema":..}.
  std::string canonicalJSONData() const;
  /// "sha256:" + hex of SHA-256(tag, zero byte, canonical JSON).
  std::string sha256() const;

  bool operator==(const TavrinCanonicalEgressPolicy&) const = default;
};

void to_json(corvel::Json& out, const TavrinCanonicalEgressPolicy& value);
void from_json(const corvel::Json& in, TavrinCanonicalEgressPolicy& value);

/// The private host names of a release's attached databases and the connector addresses they
/// resolve to. Built only through make(); decoding checks the shape only.
struct TavrinCanonicalPrivateDNSMappingV2 {
  struct Record {
    std::string hostname;  // canonical
    std::string ipv4;      // a private connector address

    bool operator==(const Record&) const = default;
  };

  static constexpr std::string_view schemaIdentifier = "tavrin.private-dns.v2";
  static constexpr std::size_t maximumRecords = 64;
  static constexpr std::size_t maximumCanonicalJSONBytes = 16384;
  static constexpr std::string_view hashDomain{
      corvel::DomainTags::kPrivateDNSMappingV2Hash.data(),
      corvel::DomainTags::kPrivateDNSMappingV2Hash.size() + 1};

  std::vector<Record> records = {};
  std::string schema = std::string(schemaIdentifier);

  /// From the database records: 1 to 64; each attachment id must give an attachment token (its
  /// security error passes on), each host name must canonicalise (invalidEgressPolicyError) to
  /// itself, each address must be a private connector IPv4; sorted by host name then address;
  /// no host name twice; canonical JSON of at most 16384 bytes. invalidPrivateDNSMappingError
  /// for the other failures.
  static TavrinCanonicalPrivateDNSMappingV2 make(
      const std::vector<RuntimeDatabasePrivateDNSRecordV2>& records);

  /// {"records":[{"hostname":..,"ipv4":..}],"schema":..}, keys sorted, no white space.
  std::string canonicalJSONData() const;
  std::string sha256() const;

  bool operator==(const TavrinCanonicalPrivateDNSMappingV2&) const = default;
};

void to_json(corvel::Json& out, const TavrinCanonicalPrivateDNSMappingV2::Record& value);
void from_json(const corvel::Json& in, TavrinCanonicalPrivateDNSMappingV2::Record& value);
void to_json(corvel::Json& out, const TavrinCanonicalPrivateDNSMappingV2& value);
void from_json(const corvel::Json& in, TavrinCanonicalPrivateDNSMappingV2& value);

/// What a deployment records and re-applies: the legacy configuration (no policy: any public
/// destination) or one canonical policy.
struct TavrinEgressConfiguration {
  /// The record's mode of the legacy configuration.
  static constexpr std::string_view legacyPublicRecordMode = "legacy_public";

  /// Absent: the legacy public configuration.
  std::optional<TavrinCanonicalEgressPolicy> policy = std::nullopt;

  static TavrinEgressConfiguration legacyPublic() { return {}; }
  static TavrinEgressConfiguration withPolicy(TavrinCanonicalEgressPolicy policy) {
    return {std::move(policy)};
  }

  bool isLegacyPublic() const { return !policy.has_value(); }
  /// True only for a policy in mode "public_https".
  bool usesTransparentHTTPS() const;

  /// The deployment record's egressPolicyMode: "legacy_public" or the policy's mode.
  std::string recordMode() const;
  /// The record's egressPolicyRules: the policy's rules, empty for the legacy configuration.
  std::vector<TavrinCanonicalEgressPolicy::Rule> recordRules() const;
  /// The record's egressPolicySHA256: the policy's hash, absent for the legacy configuration.
  std::optional<std::string> recordHash() const;

  /// Rebuilds the configuration from a deployment record's three egress fields. The policy's
  /// own error passes on; every other mismatch (absent mode or rules, legacy with rules or a
  /// hash, unknown mode, absent or different hash) is invalidRecordedEgressPolicyError.
  static TavrinEgressConfiguration persisted(
      const std::optional<std::string>& mode,
      const std::optional<std::vector<TavrinCanonicalEgressPolicy::Rule>>& rules,
      const std::optional<std::string>& sha256);

  /// The egress proxy's entries for this configuration, each "NAME=value":
  /// "TAVRIN_EGRESS_LEGACY_PUBLIC=1", or the policy's base64 canonical JSON and its hash.
  std::vector<std::string> dockerEnvironment() const;

  bool operator==(const TavrinEgressConfiguration&) const = default;
};

}  // namespace tavrin
