/*
 * Checks that egress policies, private DNS mappings and the deployment record fields built from
 * them have one exact form, and that input outside the limits is refused. Golden vectors from a
 * JSON file go through the same builders as production input and are compared as canonical text,
 * base64 and hash. The other tests build small inputs by hand, mostly just inside and just outside
 * a limit. Most refusals are compared as one string of code and message, so a test also shows
 * which kind of error was raised. No state is shared between tests beyond constants and helper
 * functions.
 */
#include "agent/deploy/egress/egress_policy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

using corvel::Json;
using corvel::RuntimeEgressModeV1;
using corvel::RuntimeEgressSchemeV1;
using Rule = TavrinCanonicalEgressPolicy::Rule;

// These helpers fix the port that goes with the scheme. Cases that need a wrong pairing, such as
// https on 80, spell out the Rule instead.
Rule https(std::string host) { return {std::move(host), 443, RuntimeEgressSchemeV1::https}; }
Rule http(std::string host) { return {std::move(host), 80, RuntimeEgressSchemeV1::http}; }

// "<code> <message>" of the agent error `call` throws, or "none".
template <class Call>
std::string errorOf(Call&& call) {
  // Only DomainError is turned into text. An exception of another type leaves this function and
  // fails the test, so it cannot pass for a refusal.
  try {
    call();
  } catch (const corvel::DomainError& error) {
    return std::to_string(error.code()) + " " + error.message();
  }
  return "none";
}

// Policy and mapping errors share code 1002, so only the message tells them apart; that is why the
// comparisons use the whole string.
const std::string kInvalidPolicy = "1002 Tavrin refused an invalid runtime egress policy.";
const std::string kInvalidMapping = "1002 Tavrin refused an invalid private database DNS mapping.";
const std::string kInvalidRecord = "1803 The deployment's recorded egress policy is invalid.";

Json goldenVectors() {
  std::ifstream file(std::string(TAVRIN_PROXY_SOURCE_DIR) + "/testdata/egress-golden-vectors.json");
  std::stringstream text;
  text << file.rdbuf();
  return Json::parse(text.str());
}

// --- the documents the egress proxy program must rebuild ------------------------------------

TEST(EgressGoldenVectors, PoliciesHaveTheSharedBytesAndHashes) {
  const Json vectors = goldenVectors();
  // Comparing the tag on its own makes a changed constant visible directly, and not just as a row
  // of hash mismatches.
  EXPECT_EQ(vectors.at("egressPolicyTag"), corvel::DomainTags::kEgressPolicyHash);
  // With an empty array the loop below would pass without having checked a single policy.
  ASSERT_FALSE(vectors.at("policies").empty());
  for (const Json& vector : vectors.at("policies")) {
    SCOPED_TRACE(vector.at("name").get<std::string>());
    const auto policy = TavrinCanonicalEgressPolicy::make(
        corvel::decodeJson<RuntimeEgressModeV1>(vector.at("mode")),
        corvel::decodeJson<std::vector<Rule>>(vector.at("rules")));
    EXPECT_EQ(policy.canonicalJSONData(), vector.at("canonicalJSON").get<std::string>());
    EXPECT_EQ(policy.sha256(), vector.at("sha256").get<std::string>());
    // The vector comparison fixes the order as well as the content: policy first, then hash. The
    // engine tests rely on it when they alter entry 0 as the base64 one.
    EXPECT_EQ(TavrinEgressConfiguration::withPolicy(policy).dockerEnvironment(),
              (std::vector<std::string>{
                  "TAVRIN_EGRESS_POLICY_B64=" + vector.at("base64").get<std::string>(),
                  "TAVRIN_EGRESS_POLICY_SHA256=" + vector.at("sha256").get<std::string>()}));
  }
}

TEST(EgressGoldenVectors, PrivateDNSMappingsHaveTheSharedBytesAndHashes) {
  const Json vectors = goldenVectors();
  EXPECT_EQ(vectors.at("privateDNSMappingTag"), corvel::DomainTags::kPrivateDNSMappingV2Hash);
  for (const Json& vector : vectors.at("privateDNSMappings")) {
    SCOPED_TRACE(vector.at("name").get<std::string>());
    const auto mapping = TavrinCanonicalPrivateDNSMappingV2::make(
        corvel::decodeJson<std::vector<RuntimeDatabasePrivateDNSRecordV2>>(vector.at("input")));
    EXPECT_EQ(mapping.canonicalJSONData(), vector.at("canonicalJSON").get<std::string>());
    // The encoding is done here over the exact canonical bytes, in the same way as the
    // transparent-mode engine test fills TAVRIN_PRIVATE_DNS_B64.
    EXPECT_EQ(corvel::base64Encode(corvel::asBytes(mapping.canonicalJSONData())),
              vector.at("base64").get<std::string>());
    EXPECT_EQ(mapping.sha256(), vector.at("sha256").get<std::string>());
  }
}

TEST(EgressGoldenVectors, HostNamesCanonicaliseAsTheProxyExpects) {
  for (const Json& vector : goldenVectors().at("hostnames")) {
    const std::string input = vector.at("input").get<std::string>();
    // Dumping the name as JSON quotes and escapes it, so blanks or control characters stay visible
    // in a failure message.
    SCOPED_TRACE(Json(input).dump());
    // A null canonical form marks a name that must be refused, and the refusal is the policy's
    // error.
    if (vector.at("canonical").is_null()) {
      EXPECT_EQ(errorOf([&] { TavrinCanonicalEgressPolicy::canonicalHostname(input); }),
                kInvalidPolicy);
    } else {
      EXPECT_EQ(TavrinCanonicalEgressPolicy::canonicalHostname(input),
                vector.at("canonical").get<std::string>());
    }
  }
}

TEST(TavrinCanonicalEgressPolicy, DenyAllIsTheBareObject) {
  const auto policy = TavrinCanonicalEgressPolicy::make(RuntimeEgressModeV1::denyAll, {});
  // The keys stand in alphabetical order without white space, and an empty rule list is still
  // written as []. A change in any of this would change the hash too.
  EXPECT_EQ(policy.canonicalJSONData(),
            R"({"mode":"deny_all","rules":[],"schema":"tavrin.egress-policy.v1"})");
  EXPECT_EQ(policy.schema, "tavrin.egress-policy.v1");
}

// --- policy invariants ------------------------------------------------------------------------

TEST(TavrinCanonicalEgressPolicy, RefusesWhatBreaksAnInvariant) {
  // The two-digit index keeps h00 to h32 in ascending byte order. Without the zero, h10 would
  // follow h9 and the list would be refused for its order, hiding whether the count is checked.
  std::vector<Rule> thirtyThree;
  for (int index = 0; index < 33; ++index) {
    thirtyThree.push_back(
        https("h" + std::string(index < 10 ? "0" : "") + std::to_string(index) + ".example.net"));
  }
  // All rows expect the same error, so `why` is what identifies a failing one. The list must
  // ascend strictly, but not simply by host string: a.example.net followed by a.example.net.eu is
  // refused, although the shorter name is a prefix of the longer.
  const struct {
    const char* why;
    RuntimeEgressModeV1 mode;
    std::vector<Rule> rules;
  } cases[] = {
      {"allow_list without rules", RuntimeEgressModeV1::allowList, {}},
      {"allow_list with 33 rules", RuntimeEgressModeV1::allowList, thirtyThree},
      {"deny_all with a rule", RuntimeEgressModeV1::denyAll, {https("a.example.net")}},
      {"public_https with a rule", RuntimeEgressModeV1::publicHTTPS, {https("a.example.net")}},
      {"https on 80",
       RuntimeEgressModeV1::allowList,
       {{"a.example.net", 80, RuntimeEgressSchemeV1::https}}},
      {"http on 443",
       RuntimeEgressModeV1::allowList,
       {{"a.example.net", 443, RuntimeEgressSchemeV1::http}}},
      {"upper case", RuntimeEgressModeV1::allowList, {https("A.example.net")}},
      {"trailing dot", RuntimeEgressModeV1::allowList, {https("a.example.net.")}},
      {"not a name", RuntimeEgressModeV1::allowList, {https("a_b.example.net")}},
      {"two identical rules",
       RuntimeEgressModeV1::allowList,
       {https("a.example.net"), https("a.example.net")}},
      {"descending",
       RuntimeEgressModeV1::allowList,
       {https("b.example.net"), https("a.example.net")}},
      {"https before http",
       RuntimeEgressModeV1::allowList,
       {https("a.example.net"), http("a.example.net")}},
      {"shorter name first",
       RuntimeEgressModeV1::allowList,
       {https("a.example.net"), https("a.example.net.eu")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(errorOf([&] { TavrinCanonicalEgressPolicy::make(c.mode, c.rules); }), kInvalidPolicy);
  }
  // Dropping h32 leaves 32 rules in the same order, which shows that the limit is inclusive and
  // that the longer list failed by its count alone.
  thirtyThree.pop_back();
  EXPECT_EQ(
      TavrinCanonicalEgressPolicy::make(RuntimeEgressModeV1::allowList, thirtyThree).rules.size(),
      32u);
  EXPECT_NO_THROW(TavrinCanonicalEgressPolicy::make(RuntimeEgressModeV1::publicHTTPS, {}));
}

TEST(TavrinCanonicalEgressPolicy, FromAPlanCanonicalisesNamesButNeverReorders) {
  corvel::RuntimeEgressPlanV1 plan;
  plan.mode = RuntimeEgressModeV1::allowList;
  // make refuses upper case and a trailing dot, whereas a plan's names are canonicalised first:
  // "API.Example.net." becomes "api.example.net".
  plan.rules = {https("API.Example.net."), http("b.example.net")};
  const auto policy = TavrinCanonicalEgressPolicy::fromRuntimePlan(plan);
  EXPECT_EQ(policy.rules, (std::vector<Rule>{https("api.example.net"), http("b.example.net")}));

  // "B" sorts before "a" as written, after it once lower-cased: the plan is refused.
  plan.rules = {https("B.example.net"), https("a.example.net")};
  EXPECT_EQ(errorOf([&] { TavrinCanonicalEgressPolicy::fromRuntimePlan(plan); }), kInvalidPolicy);
  // The pairing of scheme and port holds for plans as well; 8443 is refused even with https.
  plan.rules = {{"a.example.net", 8443, RuntimeEgressSchemeV1::https}};
  EXPECT_EQ(errorOf([&] { TavrinCanonicalEgressPolicy::fromRuntimePlan(plan); }), kInvalidPolicy);
}

TEST(TavrinCanonicalEgressPolicy, DecodesWithoutChecks) {
  // The input has a foreign schema, an allow_list without rules and an unknown key, yet it
  // decodes. A decoded policy therefore carries none of the guarantees that make gives.
  const auto decoded = corvel::decodeJson<TavrinCanonicalEgressPolicy>(
      Json::parse(R"({"schema":"x","mode":"allow_list","rules":[],"extra":1})"));
  EXPECT_EQ(decoded.schema, "x");
  EXPECT_TRUE(decoded.rules.empty());
}

// --- private DNS mapping ----------------------------------------------------------------------

RuntimeDatabasePrivateDNSRecordV2 record(std::string host, std::string address,
                                         std::string attachment = "attachment-1") {
  // The record's fields start with the attachment, unlike the parameters of this helper, which put
  // it last so that it can default.
  return {std::move(attachment), std::move(host), std::move(address)};
}

TEST(TavrinCanonicalPrivateDNSMappingV2, AcceptsPrivateConnectorAddressesOnly) {
  for (const char* address :
       {"10.0.0.1", "172.16.0.1", "172.31.255.254", "192.168.0.1", "198.18.0.1", "198.19.255.1"}) {
    EXPECT_NO_THROW(
        TavrinCanonicalPrivateDNSMappingV2::make({record("pg.db.tavrin.internal", address)}))
        << address;
  }
  for (const char* address :
       {"172.32.0.5", "198.20.0.1", "8.8.8.8", "127.0.0.1", "010.0.0.1", "10.0.0"}) {
    EXPECT_EQ(
        errorOf([&] {
          TavrinCanonicalPrivateDNSMappingV2::make({record("pg.db.tavrin.internal", address)});
        }),
        kInvalidMapping)
        << address;
  }
}

TEST(TavrinCanonicalPrivateDNSMappingV2, RefusesBadCountsNamesAndRepeats) {
  // The names run pg0, pg1, up to pg64, so pg10 comes after pg2, which is not byte order. The
  // first 64 are accepted, so a mapping's input need not be sorted as policy rules must be, and
  // records may share an address.
  std::vector<RuntimeDatabasePrivateDNSRecordV2> sixtyFive;
  for (int index = 0; index < 65; ++index) {
    sixtyFive.push_back(record("pg" + std::to_string(index) + ".db.tavrin.internal", "10.0.0.1"));
  }
  // An empty mapping is refused, so a caller without private databases has no mapping to make.
  EXPECT_EQ(errorOf([] { TavrinCanonicalPrivateDNSMappingV2::make({}); }), kInvalidMapping);
  EXPECT_EQ(errorOf([&] { TavrinCanonicalPrivateDNSMappingV2::make(sixtyFive); }), kInvalidMapping);
  sixtyFive.pop_back();
  EXPECT_EQ(TavrinCanonicalPrivateDNSMappingV2::make(sixtyFive).records.size(), 64u);

  // The addresses differ and the host is the same, which shows that a host may occur once only,
  // whatever it points to.
  EXPECT_EQ(
      errorOf([] {
        TavrinCanonicalPrivateDNSMappingV2::make({record("pg.db.tavrin.internal", "10.0.0.2"),
                                                  record("pg.db.tavrin.internal", "10.0.0.1")});
      }),
      kInvalidMapping);
  // A name that canonicalises to something else is the mapping's error; one that cannot be
  // canonicalised at all is the policy's.
  EXPECT_EQ(
      errorOf([] {
        TavrinCanonicalPrivateDNSMappingV2::make({record("PG.db.tavrin.internal", "10.0.0.1")});
      }),
      kInvalidMapping);
  EXPECT_EQ(errorOf([] {
              TavrinCanonicalPrivateDNSMappingV2::make({record("pg..tavrin.internal", "10.0.0.1")});
            }),
            kInvalidPolicy);
}

TEST(TavrinCanonicalPrivateDNSMappingV2, RefusesAnAttachmentWithoutAToken) {
  for (const std::string& attachment :
       {std::string(), std::string(129, 'a'), std::string("a\nb")}) {
    // This error is identified by its case, which errorOf does not report, so the test catches it
    // directly.
    try {
      TavrinCanonicalPrivateDNSMappingV2::make(
          {record("pg.db.tavrin.internal", "10.0.0.1", attachment)});
      // Reached only when make returns normally; without it an accepted attachment would pass
      // unnoticed.
      ADD_FAILURE() << "accepted " << Json(attachment).dump();
    } catch (const RuntimeDatabaseSecurityV2Error& error) {
      EXPECT_EQ(error.errorCase(), RuntimeDatabaseSecurityV2Error::Case::invalidIdentity);
    }
  }
}

TEST(TavrinCanonicalPrivateDNSMappingV2, RefusesACanonicalFormOver16KiB) {
  // 64 names of 253 bytes make about 18 KiB of canonical JSON.
  const std::string labels =
      std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + ".";
  std::vector<RuntimeDatabasePrivateDNSRecordV2> records;
  for (int index = 0; index < 64; ++index) {
    std::string tail = std::to_string(index);
    // The three labels with their dots take 192 bytes and the last label is padded to 61, giving
    // 253. Index 7 has 60 letters before its digit and index 12 has 59 before its two, so the
    // length stays equal and the names differ.
    records.push_back(record(labels + std::string(61 - tail.size(), 'b') + tail, "10.0.0.1"));
  }
  EXPECT_EQ(errorOf([&] { TavrinCanonicalPrivateDNSMappingV2::make(records); }), kInvalidMapping);
  // Fifty of the same records come to about 14 KiB, under the limit, so the refusal above came
  // from the size and not from the long names.
  records.resize(50);
  EXPECT_NO_THROW(TavrinCanonicalPrivateDNSMappingV2::make(records));
}

// --- the deployment record --------------------------------------------------------------------

TEST(TavrinEgressConfiguration, RoundTripsThroughTheRecordFields) {
  const auto legacy = TavrinEgressConfiguration::legacyPublic();
  EXPECT_EQ(legacy.recordMode(), "legacy_public");
  EXPECT_TRUE(legacy.recordRules().empty());
  // Legacy mode has no policy to hash. Its rules are an empty list and not an absent one, a
  // difference that persisted insists on.
  EXPECT_EQ(legacy.recordHash(), std::nullopt);
  EXPECT_EQ(legacy.dockerEnvironment(), std::vector<std::string>{"TAVRIN_EGRESS_LEGACY_PUBLIC=1"});
  EXPECT_FALSE(legacy.usesTransparentHTTPS());
  EXPECT_EQ(TavrinEgressConfiguration::persisted(legacy.recordMode(), legacy.recordRules(),
                                                 legacy.recordHash()),
            legacy);

  // One policy for each mode. The first also shows the accepted order for a single host: http
  // before https.
  for (const auto& policy :
       {TavrinCanonicalEgressPolicy::make(RuntimeEgressModeV1::allowList,
                                          {http("a.example.net"), https("a.example.net")}),
        TavrinCanonicalEgressPolicy::make(RuntimeEgressModeV1::publicHTTPS, {}),
        TavrinCanonicalEgressPolicy::make(RuntimeEgressModeV1::denyAll, {})}) {
    const auto configuration = TavrinEgressConfiguration::withPolicy(policy);
    EXPECT_EQ(configuration.usesTransparentHTTPS(),
              policy.mode == RuntimeEgressModeV1::publicHTTPS);
    EXPECT_EQ(configuration.recordHash(), policy.sha256());
    EXPECT_EQ(
        TavrinEgressConfiguration::persisted(
            configuration.recordMode(), configuration.recordRules(), configuration.recordHash()),
        configuration);
  }
}

TEST(TavrinEgressConfiguration, RefusesRecordFieldsThatDoNotRebuildThePolicy) {
  const auto policy =
      TavrinCanonicalEgressPolicy::make(RuntimeEgressModeV1::allowList, {https("a.example.net")});
  const std::string hash = policy.sha256();
  using Rules = std::optional<std::vector<Rule>>;
  // An absent rule list (nullopt) and an empty one (Rules holding an empty vector) are different
  // inputs here, so the rows spell out which is meant.
  const struct {
    const char* why;
    std::optional<std::string> mode;
    Rules rules;
    std::optional<std::string> hash;
    std::string error;
  } cases[] = {
      {"no mode", std::nullopt, Rules{policy.rules}, hash, kInvalidRecord},
      {"rules absent, not empty", "legacy_public", std::nullopt, std::nullopt, kInvalidRecord},
      {"legacy with a hash", "legacy_public", Rules{std::vector<Rule>{}}, hash, kInvalidRecord},
      {"legacy with rules", "legacy_public", Rules{policy.rules}, std::nullopt, kInvalidRecord},
      {"unknown mode", "open", Rules{policy.rules}, hash, kInvalidRecord},
      {"no hash", "allow_list", Rules{policy.rules}, std::nullopt, kInvalidRecord},
      {"a rule changed, not the hash", "allow_list", Rules{{https("b.example.net")}}, hash,
       kInvalidRecord},
      {"another mode under the hash", "deny_all", Rules{std::vector<Rule>{}}, hash, kInvalidRecord},
      {"a policy that cannot be", "allow_list", Rules{std::vector<Rule>{}}, hash, kInvalidPolicy},
  };
  // The last two rows show the order of the checks. deny_all without rules is a valid policy, so
  // it fails on the hash with the record's error; allow_list without rules cannot be built at all,
  // so the policy's error appears first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(errorOf([&] { TavrinEgressConfiguration::persisted(c.mode, c.rules, c.hash); }),
              c.error);
  }
}

}  // namespace
}  // namespace tavrin
