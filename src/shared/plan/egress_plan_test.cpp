/*
 * Tests the JSON form of egress plans, the text of the rule keys, and the order in which
 * validate() reports problems. The helpers build rules whose port fits their scheme, so cases that
 * need a mismatch spell the rule out. Since count and order faults share the field "egress.rules",
 * the cases are built to have only one of the two.
 */
#include "shared/plan/egress_plan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shared/plan/plan_test_support.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using Mode = RuntimeEgressModeV1;
using Scheme = RuntimeEgressSchemeV1;
using Rules = std::vector<RuntimeEgressRuleV1>;

using test::failingField;

// Sets the scheme's own port, so such a rule can fail only on its host name or its place in the
// list.
RuntimeEgressRuleV1 https(std::string host) {
  return {.hostname = std::move(host), .port = 443, .scheme = Scheme::https};
}
RuntimeEgressRuleV1 http(std::string host) {
  return {.hostname = std::move(host), .port = 80, .scheme = Scheme::http};
}

// Host names h00, h01, ... in key order.
Rules numberedRules(int count) {
  // Two digits keep the names in text order, as "h09" sorts before "h10". This holds up to 100
  // rules; beyond that "h100" would sort before "h99" and the list would fail on order instead of
  // count.
  Rules rules;
  for (int i = 0; i < count; ++i) {
    char host[8];
    std::snprintf(host, sizeof host, "h%02d", i);
    rules.push_back(https(host));
  }
  return rules;
}

TEST(RuntimeEgressPlanV1, EncodesTheRulesAlsoWhenEmptyAndReadsBack) {
  // An empty rule list is still written as [], because decoding requires the key.
  EXPECT_EQ(encodeJson(RuntimeEgressPlanV1{.mode = Mode::publicHTTPS}),
            Json::parse(R"({"mode":"public_https","rules":[]})"));
  RuntimeEgressPlanV1 plan{.mode = Mode::allowList, .rules = {http("example.com")}};
  Json encoded = encodeJson(plan);
  EXPECT_EQ(encoded, Json::parse(R"({"mode":"allow_list",
      "rules":[{"hostname":"example.com","port":80,"scheme":"http"}]})"));
  EXPECT_EQ(decodeJson<RuntimeEgressPlanV1>(encoded), plan);
}

TEST(RuntimeEgressPlanV1, DecodingRefusesMissingKeysUnknownStringsAndWidePorts) {
  // Covers missing keys, a null list, unknown names and ports that do not fit 16 bits. "denyAll"
  // is the enumerator's spelling, not the wire name "deny_all", and "HTTPS" fails on case alone.
  const char* documents[] = {
      R"({"mode":"deny_all"})",
      R"({"mode":"deny_all","rules":null})",
      R"({"rules":[]})",
      R"({"mode":"denyAll","rules":[]})",
      R"({"mode":"allow_list","rules":[{"hostname":"a.com","port":443,"scheme":"wss"}]})",
      R"({"mode":"allow_list","rules":[{"hostname":"a.com","port":443,"scheme":"HTTPS"}]})",
      R"({"mode":"allow_list","rules":[{"hostname":"a.com","port":65536,"scheme":"https"}]})",
      R"({"mode":"allow_list","rules":[{"hostname":"a.com","port":-443,"scheme":"https"}]})",
      R"({"mode":"allow_list","rules":[{"hostname":"a.com","scheme":"https"}]})",
      R"({"mode":"allow_list","rules":[{"port":443,"scheme":"https"}]})",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    EXPECT_THROW(corvelDecode<RuntimeEgressPlanV1>(document), JsonDecodeError);
  }
}

TEST(RuntimeEgressRuleV1, KeyPadsThePortToFiveDigits) {
  EXPECT_EQ(http("a.com").key(), "a.com:00080:http");
  EXPECT_EQ(https("a.com").key(), "a.com:00443:https");
  // key() formats whatever port it is given, even one that validate() would refuse for the scheme.
  // 65535 fills all five digits and 7 gets four zeros.
  EXPECT_EQ((RuntimeEgressRuleV1{.hostname = "a", .port = 65535, .scheme = Scheme::http}.key()),
            "a:65535:http");
  EXPECT_EQ((RuntimeEgressRuleV1{.hostname = "a", .port = 7, .scheme = Scheme::https}.key()),
            "a:00007:https");
}

TEST(RuntimeEgressPlanV1, ValidatesCountOrderThenEachRule) {
  // Cases for a single rule's content use keys in ascending order, otherwise the order check would
  // throw first and hide the field under test. The 33 numbered rules are ordered and valid in
  // themselves, so only their count can fail. For one host, http goes before https because "00080"
  // sorts before "00443".
  const struct {
    const char* why;
    Mode mode;
    Rules rules;
    const char* field;
  } cases[] = {
      {"deny all, no rule", Mode::denyAll, {}, "valid"},
      {"public https, no rule", Mode::publicHTTPS, {}, "valid"},
      {"deny all with a rule", Mode::denyAll, {https("a.com")}, "egress.rules"},
      {"public https with a rule", Mode::publicHTTPS, {https("a.com")}, "egress.rules"},
      {"allow list, no rule", Mode::allowList, {}, "egress.rules"},
      {"allow list, 32 rules", Mode::allowList, numberedRules(32), "valid"},
      {"allow list, 33 rules", Mode::allowList, numberedRules(33), "egress.rules"},
      {"http before https of one host", Mode::allowList, {http("a.com"), https("a.com")}, "valid"},
      {"https before http of one host",
       Mode::allowList,
       {https("a.com"), http("a.com")},
       "egress.rules"},
      {"identical rules", Mode::allowList, {https("a.com"), https("a.com")}, "egress.rules"},
      {"descending host names", Mode::allowList, {https("b.com"), https("a.com")}, "egress.rules"},
      // The ":" after the host name takes part: "-", "." and digits sort below it, letters above.
      {"longer name with a hyphen first", Mode::allowList, {https("api-2"), https("api")}, "valid"},
      {"longer name with a dot first", Mode::allowList, {https("api.eu"), https("api")}, "valid"},
      {"longer name with a letter last", Mode::allowList, {https("api"), https("apix")}, "valid"},
      {"longer name with a letter first",
       Mode::allowList,
       {https("apix"), https("api")},
       "egress.rules"},
      {"order is checked before host names",
       Mode::allowList,
       {https("b..com"), https("A.com")},
       "egress.rules"},
      {"upper-case host name",
       Mode::allowList,
       {https("Api.example.com")},
       "egress.rules.hostname"},
      {"trailing dot", Mode::allowList, {https("a.com.")}, "egress.rules.hostname"},
      {"https on 8443",
       Mode::allowList,
       {{.hostname = "a.com", .port = 8443, .scheme = Scheme::https}},
       "egress.rules.port"},
      {"https on 80",
       Mode::allowList,
       {{.hostname = "a.com", .port = 80, .scheme = Scheme::https}},
       "egress.rules.port"},
      {"http on 443",
       Mode::allowList,
       {{.hostname = "a.com", .port = 443, .scheme = Scheme::http}},
       "egress.rules.port"},
      // One rule is checked fully before the next.
      {"bad port before a later bad host",
       Mode::allowList,
       {{.hostname = "a.com", .port = 443, .scheme = Scheme::http}, https("b_.com")},
       "egress.rules.port"},
      {"bad host before a later bad port",
       Mode::allowList,
       {https("a_.com"), {.hostname = "b.com", .port = 443, .scheme = Scheme::http}},
       "egress.rules.hostname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The field alone tells which check threw first, so this also pins the sequence of the checks.
    EXPECT_EQ(failingField(RuntimeEgressPlanV1{.mode = c.mode, .rules = c.rules}), c.field);
  }
}

}  // namespace
}  // namespace corvel
