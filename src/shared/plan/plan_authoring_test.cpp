/*
 * Tests the authoring exchange: the rules a finished result must meet, how authored() builds one,
 * and the JSON of request and result. The helpers start from one valid plan and derive a matching
 * result or draft from it, so each test breaks just what it is about. Faults in the hash and in
 * the codes share the name "authoring_result", which is why the tables carry a `why` label for the
 * trace.
 */
#include "shared/plan/plan_authoring.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "shared/plan/plan_test_support.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using test::decodeFailurePath;
using test::failingField;

// A small valid plan without control-plane identifiers; the plan's own rules are tested with the
// plan.
RuntimePlanV1 validPlan() {
  RuntimePlanV1 plan = test::smallPlan();
  // Both identifiers are cleared together. The draft made from this plan inherits that, and a
  // later test sets one alone to provoke an error.
  plan.identity.controlPlaneAppId.reset();
  plan.identity.controlPlaneCapsuleId.reset();
  plan.service.internalPort = 8080;
  plan.secrets = {test::secret(test::kRuntime, "API_TOKEN")};
  return plan;
}

// The hash always fits the plan, so only the codes decide whether the result is valid. Nothing is
// checked here, which lets tests pass in broken codes.
RuntimePlanAuthoringResultV1 validResult(std::vector<std::string> codes = {"custom_containerfile",
                                                                           "port.exposed"}) {
  RuntimePlanV1 plan = validPlan();
  // Taken before the plan is moved into the result.
  std::string hash = plan.planHash();
  return {.plan = std::move(plan), .planHash = std::move(hash), .compatibilityCodes = codes};
}

// "code00".."codenn": distinct and ascending.
std::vector<std::string> numberedCodes(int count) {
  // The zero padding keeps the list ascending: without it "code10" would sort before "code2". Two
  // digits are enough up to a count of 100; from there "code100" would follow "code99" out of
  // order.
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    char code[8];
    std::snprintf(code, sizeof code, "code%02d", i);
    out.emplace_back(code);
  }
  return out;
}

// The last hexadecimal digit of a valid hash, changed as `change` says.
std::string alteredHash(const std::function<char(char)>& change) {
  std::string hash = validPlan().planHash();
  hash.back() = change(hash.back());
  return hash;
}

// The first altered hash turns a final '0' into '1' and anything else into '0', so it is sure to
// differ. The 'F' case shows that the comparison takes account of letter case and that upper-case
// digits never match.
TEST(RuntimePlanAuthoringResultV1, PlanHashMustMatchExactly) {
  const struct {
    const char* why;
    std::string hash;
    const char* expected;
  } cases[] = {
      {"the plan's hash", validPlan().planHash(), "valid"},
      {"one digit differs", alteredHash([](char c) { return c == '0' ? '1' : '0'; }),
       "authoring_result"},
      {"upper-case digit", alteredHash([](char) { return 'F'; }), "authoring_result"},
      {"empty", "", "authoring_result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RuntimePlanAuthoringResultV1 result = validResult();
    result.planHash = c.hash;
    EXPECT_EQ(failingField(result), c.expected);
  }
}

// Limits are met from both sides: 32 and 33 codes, 64 and 65 bytes. The pair "a", "a" counts as
// sorted, so only the separate check for repeats refuses it. Codes are judged as given; a
// descending list is an error and is not reordered.
TEST(RuntimePlanAuthoringResultV1, CompatibilityCodeRules) {
  const struct {
    const char* why;
    std::vector<std::string> codes;
    const char* expected;
  } cases[] = {
      {"one code", {"nextjs"}, "valid"},
      {"empty list", {}, "authoring_result"},
      {"32 codes", numberedCodes(32), "valid"},
      {"33 codes", numberedCodes(33), "authoring_result"},
      {"ascending", {"a", "b"}, "valid"},
      {"descending", {"b", "a"}, "authoring_result"},
      {"duplicate", {"a", "a"}, "authoring_result"},
      {"every allowed character", {"az09_.-"}, "valid"},
      {"upper-case letter", {"Nextjs"}, "authoring_result"},
      {"space", {"next js"}, "authoring_result"},
      {"slash", {"next/js"}, "authoring_result"},
      {"non-ASCII", {"caf\xc3\xa9"}, "authoring_result"},
      {"empty code", {""}, "authoring_result"},
      {"64 bytes", {std::string(64, 'c')}, "valid"},
      {"65 bytes", {std::string(65, 'c')}, "authoring_result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(failingField(validResult(c.codes)), c.expected);
  }
}

// The first result is wrong in three ways, with a bad release identifier, a stale hash and no
// codes. The plan's own field name must win, so that a client learns the actual cause.
TEST(RuntimePlanAuthoringResultV1, PlanErrorsComeBeforeTheHashAndTheCodes) {
  RuntimePlanAuthoringResultV1 result = validResult({});
  result.plan.identity.releaseId = "release 1";  // the stored hash no longer matches either
  EXPECT_EQ(failingField(result), "identity.release_id");
  result.plan = validPlan();
  result.plan.displayName = "Shop Back";
  EXPECT_EQ(failingField(result), "authoring_result");  // hash of another plan
}

// The input is out of order and holds a repeat, both of which validate() would refuse; authored()
// mends them before checking.
TEST(RuntimePlanAuthoringResultV1, AuthoredSortsAndDeduplicatesTheReportCodes) {
  const auto result = RuntimePlanAuthoringResultV1::authored(
      validPlan(), {"port.exposed", "custom", "port.exposed"});
  EXPECT_EQ(result.planHash, validPlan().planHash());
  EXPECT_EQ(result.compatibilityCodes, (std::vector<std::string>{"custom", "port.exposed"}));
  EXPECT_EQ(result.plan, validPlan());
}

// Sorting and removing repeats are the only repairs. The 33 codes are distinct, so none drops out
// and the count stays over the limit. The plan error surfaces under its own name, as hashing
// validates the plan.
TEST(RuntimePlanAuthoringResultV1, AuthoredRefusesWhatValidateRefuses) {
  const struct {
    const char* why;
    std::function<void(RuntimePlanV1&)> change;
    std::vector<std::string> codes;
    const char* expected;
  } cases[] = {
      {"no codes", [](RuntimePlanV1&) {}, {}, "authoring_result"},
      {"malformed code", [](RuntimePlanV1&) {}, {"Custom"}, "authoring_result"},
      {"33 codes", [](RuntimePlanV1&) {}, numberedCodes(33), "authoring_result"},
      {"invalid plan",
       [](RuntimePlanV1& p) { p.schema = "tavrin.runtime-plan-draft.v1"; },
       {"custom"},
       "schema"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RuntimePlanV1 plan = validPlan();
    c.change(plan);
    // Reaching ADD_FAILURE means that nothing was thrown. The catch takes only the validation
    // error, so an exception of another type would also fail the test.
    try {
      RuntimePlanAuthoringResultV1::authored(plan, c.codes);
      ADD_FAILURE() << "formed a result";
    } catch (const RuntimePlanValidationError& error) {
      EXPECT_EQ(error.field(), c.expected);
    }
  }
}

// Writing and reading neither sort nor validate: "z", "a" comes back in the same order, although
// validate() would refuse it.
TEST(RuntimePlanAuthoringResultV1, JsonKeepsEveryFieldAndTheStoredCodeOrder) {
  const RuntimePlanAuthoringResultV1 result = validResult({"z", "a"});  // invalid, still written
  const Json encoded = encodeJson(result);
  std::vector<std::string> keys;
  for (const auto& [key, value] : encoded.items()) keys.push_back(key);
  // A JSON object iterates its keys in sorted order, hence the alphabetical list rather than the
  // order of writing.
  EXPECT_EQ(keys, (std::vector<std::string>{"compatibility_codes", "plan", "plan_hash"}));
  EXPECT_EQ(encoded["compatibility_codes"], Json::parse(R"(["z","a"])"));
  EXPECT_EQ(encoded["plan"], encodeJson(validPlan()));
  EXPECT_EQ(corvelDecode<RuntimePlanAuthoringResultV1>(corvelEncode(result)), result);

  // All three keys are required, and the decode error must point to the one removed.
  for (const char* key : {"plan", "plan_hash", "compatibility_codes"}) {
    SCOPED_TRACE(key);
    Json missing = encoded;
    missing.erase(key);
    EXPECT_EQ(decodeFailurePath<RuntimePlanAuthoringResultV1>(missing), key);
  }
  Json empty = encoded;
  // An empty array is a correct type, so it decodes; refusing it is left to validate(). The extra
  // key is ignored.
  empty["compatibility_codes"] = Json::array();
  empty["extra"] = 1;
  EXPECT_TRUE(decodeJson<RuntimePlanAuthoringResultV1>(empty).compatibilityCodes.empty());
}

// Borrows the parts that a draft shares with a plan and gives it the draft's own schema name. The
// plan's build, source digest and release task are not carried over.
RuntimePlanDraftV1 validDraft() {
  const RuntimePlanV1 plan = validPlan();
  return {.schema = std::string(RuntimePlanDraftV1::schemaIdentifier),
          .workspaceId = plan.workspaceId,
          .displayName = plan.displayName,
          .identity = plan.identity,
          .service = plan.service,
          .data = plan.data,
          .egress = plan.egress,
          .secrets = plan.secrets,
          .policyRevision = plan.policyRevision};
}

// The request adds no prefix of its own: errors appear under the draft's names. A finished plan's
// schema is refused in a draft, and so is a capsule identifier without its application identifier.
TEST(RuntimePlanAuthoringRequestV1, ValidatesExactlyItsDraft) {
  RuntimePlanAuthoringRequestV1 request{.draft = validDraft()};
  EXPECT_EQ(failingField(request), "valid");
  request.draft.schema = std::string(RuntimePlanV1::schemaIdentifier);
  EXPECT_EQ(failingField(request), "draft.schema");
  request.draft = validDraft();
  request.draft.identity.controlPlaneCapsuleId = "capsule-1";
  EXPECT_EQ(failingField(request), "draft.identity.control_plane");
}

TEST(RuntimePlanAuthoringRequestV1, JsonRoundTrip) {
  RuntimePlanAuthoringRequestV1 request{.draft = validDraft()};
  request.draft.portIsExplicit = true;
  const Json encoded = encodeJson(request);
  EXPECT_EQ(encoded, Json({{"draft", encodeJson(request.draft)}}));
  EXPECT_EQ(corvelDecode<RuntimePlanAuthoringRequestV1>(corvelEncode(request)), request);
  // An object that holds "plan" in place of "draft" fails on the missing key; the unknown one is
  // not what gets reported.
  EXPECT_EQ(decodeFailurePath<RuntimePlanAuthoringRequestV1>(parseJson(R"({"plan":{}})")), "draft");
}

}  // namespace
}  // namespace corvel
