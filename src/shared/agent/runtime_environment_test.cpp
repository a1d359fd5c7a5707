/*
 * Tests the rules, check order and JSON form of the environment records, and the size check on a
 * mutation's value. Most rule tests start from a valid record, break one or more parts of it and
 * compare the reported field with the expected one, where "valid" stands for no error. Cases that
 * break several parts at once pin down which check runs first. The JSON tests show that decoding
 * depends on keys and types but not on the validation rules.
 */
#include "shared/agent/runtime_environment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "shared/agent/agent_errors.h"
#include "shared/plan/plan_test_support.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using Action = RuntimeEnvironmentMutationActionV1;
using Scope = RuntimeSecretScopeV1;

using test::failingField;

// The default version lets a test name only what it cares about; the scope is runtime, which both
// validated lists require.
RuntimeSecretReferenceV1 runtimeReference(std::string name, std::string version = "v1") {
  return {.name = std::move(name), .scope = Scope::runtime, .version = std::move(version)};
}

// `count` runtime references with distinct names in ascending order.
std::vector<RuntimeSecretReferenceV1> sortedReferences(int count) {
  std::vector<RuntimeSecretReferenceV1> out;
  for (int i = 0; i < count; ++i) {
    char name[16];
    // Two digits keep byte order equal to numeric order for up to 100 names. Beyond that VAR_100
    // would sort before VAR_11 and the list would no longer be ascending.
    std::snprintf(name, sizeof name, "VAR_%02d", i);
    out.push_back(runtimeReference(name));
  }
  return out;
}

// The two names are in byte order, API_TOKEN before SENTRY_DSN, so swapping them is enough to make
// the list unsorted.
RuntimeEnvironmentListV1 validList() {
  return {.runtimeApplicationId = "rt-app",
          .providerInstanceId = "provider-1",
          .references = {runtimeReference("API_TOKEN"), runtimeReference("SENTRY_DSN", "v2")}};
}

// The replacement identity repeats the request's application id, as validation demands. The name
// being set is absent from the expected references, which is allowed: validate() does not compare
// the two.
RuntimeEnvironmentMutationRequestV1 validMutation() {
  return {.idempotencyKey = "change-1",
          .runtimeApplicationId = "rt-app",
          .providerInstanceId = "provider-1",
          .replacementIdentity = {.localRecordId = "local-1",
                                  .controlPlaneAppId = std::nullopt,
                                  .controlPlaneCapsuleId = std::nullopt,
                                  .runtimeApplicationId = "rt-app",
                                  .releaseId = "release-2"},
          .expectedRuntimeReferences = {runtimeReference("API_TOKEN")},
          .action = Action::set,
          .name = "SENTRY_DSN",
          .valueBytes = 12};
}

// Covers the identifier rule through the list request, the smallest record that uses it. Both
// sides of the length limit are tried, as is each punctuation mark except the hyphen's neighbours
// in other alphabets: non-ASCII letters are refused byte by byte.
TEST(RuntimeEnvironmentIdentifier, NeedsALetterOrDigitFirst) {
  const struct {
    std::string value;
    bool valid;
    const char* why;
  } cases[] = {
      {"a_b.c:d-e/f", true, "every allowed character"},
      {"9app", true, "digit first"},
      {std::string(128, 'a'), true, "128 bytes"},
      {std::string(129, 'a'), false, "129 bytes"},
      {"", false, "empty"},
      {"_app", false, "underscore first"},
      {"-app", false, "hyphen first"},
      {".app", false, "dot first"},
      {":app", false, "colon first"},
      {"/app", false, "slash first"},
      {"my app", false, "space"},
      {"caf\xc3\xa9", false, "non-ASCII letter"},
      {"\xc3\xa9t\xc3\xa9", false, "non-ASCII letter first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const char* expected = c.valid ? "valid" : "runtime_environment";
    // Each value is tried in one field while the other stays valid. Both failures give the same
    // field name, so a single record with two bad ids could not show that each id is checked.
    RuntimeEnvironmentListRequestV1 application{.runtimeApplicationId = c.value,
                                                .providerInstanceId = "provider-1"};
    EXPECT_EQ(failingField([&] { application.validate(); }), expected);
    RuntimeEnvironmentListRequestV1 provider{.runtimeApplicationId = "rt-app",
                                             .providerInstanceId = c.value};
    EXPECT_EQ(failingField([&] { provider.validate(); }), expected);
  }
}

// The limit cases use sorted, distinct names, so that 65 references can fail for their number
// alone.
TEST(RuntimeEnvironmentListV1, ValidationChecksTheListBeforeEachReference) {
  const struct {
    const char* why;
    std::function<void(RuntimeEnvironmentListV1&)> change;
    const char* field;
  } cases[] = {
      {"valid", [](auto&) {}, "valid"},
      {"empty list", [](auto& l) { l.references.clear(); }, "valid"},
      {"64 references", [](auto& l) { l.references = sortedReferences(64); }, "valid"},
      {"65 references", [](auto& l) { l.references = sortedReferences(65); },
       "runtime_environment.references"},
      {"bad application id", [](auto& l) { l.runtimeApplicationId = "_x"; }, "runtime_environment"},
      {"bad provider id", [](auto& l) { l.providerInstanceId = ""; }, "runtime_environment"},
      {"build scope", [](auto& l) { l.references[1].scope = Scope::build; },
       "runtime_environment.references"},
      {"unsorted", [](auto& l) { std::swap(l.references[0], l.references[1]); },
       "runtime_environment.references"},
      {"duplicate name with another version",
       [](auto& l) {
         // Equal names pass the sort check, so this case reaches the uniqueness check, which
         // ignores the differing versions.
         l.references = {runtimeReference("A", "v1"), runtimeReference("A", "v2")};
       },
       "runtime_environment.references"},
      {"reserved name", [](auto& l) { l.references[0].name = "PATH"; }, "secrets.name"},
      {"bad version", [](auto& l) { l.references[1].version = "a b"; }, "secrets.version"},
      {"unsorted beats a bad reference",
       [](auto& l) {
         // Two faults at once: A after B breaks the order, and A's empty version would fail its
         // own check. The list's field is expected because single references are checked last.
         l.references = {runtimeReference("B"), runtimeReference("A", "")};
       },
       "runtime_environment.references"},
      {"identifiers before the list",
       [](auto& l) {
         // Both faults are reported by validate() itself but under different fields, so the result
         // shows that the identifiers come first.
         l.providerInstanceId = "";
         l.references = sortedReferences(65);
       },
       "runtime_environment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh list for each case keeps one case's change from reaching the next.
    auto list = validList();
    c.change(list);
    EXPECT_EQ(failingField([&] { list.validate(); }), c.field);
  }
}

// Follows the sequence in validate(): idempotency key, identifiers, replacement identity, name,
// identity match, expected references, value size, then each reference's own rules. Moving a check
// there can change the field that a case with several faults reports.
TEST(RuntimeEnvironmentMutationRequestV1, ValidationFollowsItsOrder) {
  const struct {
    const char* why;
    std::function<void(RuntimeEnvironmentMutationRequestV1&)> change;
    const char* field;
  } cases[] = {
      {"valid set", [](auto&) {}, "valid"},
      {"valid unset",
       [](auto& r) {
         // Both fields must change together: the starting request announces 12 bytes, which an
         // unset may not have.
         r.action = Action::unset;
         r.valueBytes = 0;
       },
       "valid"},
      {"no expected references", [](auto& r) { r.expectedRuntimeReferences.clear(); }, "valid"},
      {"64 expected", [](auto& r) { r.expectedRuntimeReferences = sortedReferences(64); }, "valid"},
      {"smallest value", [](auto& r) { r.valueBytes = 1; }, "valid"},
      {"largest value", [](auto& r) { r.valueBytes = 65536; }, "valid"},
      {"empty idempotency key, everything else broken too",
       [](auto& r) {
         // Later checks would refuse each of these other values too, so the expected field can
         // only come from the key being checked first.
         r.idempotencyKey = "";
         r.runtimeApplicationId = "";
         r.replacementIdentity.releaseId = "";
         r.name = "PATH";
         r.valueBytes = 0;
       },
       "runtime_environment.idempotency_key"},
      {"idempotency key with a leading slash", [](auto& r) { r.idempotencyKey = "/k"; },
       "runtime_environment.idempotency_key"},
      {"bad application id", [](auto& r) { r.runtimeApplicationId = "-rt-app"; },
       "runtime_environment"},
      {"bad provider id", [](auto& r) { r.providerInstanceId = "a b"; }, "runtime_environment"},
      {"bad replacement identity",
       [](auto& r) {
         // The identity and the name both have errors of their own; the identity's is expected
         // because it is validated before the name.
         r.replacementIdentity.releaseId = "";
         r.name = "PATH";
       },
       "identity.release_id"},
      {"optional identity value", [](auto& r) { r.replacementIdentity.controlPlaneAppId = ""; },
       "identity.control_plane_app_id"},
      {"name breaks the name rule", [](auto& r) { r.name = "9LIVES"; }, "secrets.name"},
      {"reserved prefix", [](auto& r) { r.name = "tavrin_token"; }, "secrets.name"},
      {"runtime-controlled name", [](auto& r) { r.name = "Port"; }, "secrets.name"},
      {"name before the identity match",
       [](auto& r) {
         // The mismatched application id is well formed, so the identity passes its own validation
         // and the empty name is reported before the two ids are compared.
         r.name = "";
         r.replacementIdentity.runtimeApplicationId = "other-app";
       },
       "secrets.name"},
      {"identity of another application",
       [](auto& r) { r.replacementIdentity.runtimeApplicationId = "other-app"; },
       "runtime_environment"},
      {"65 expected", [](auto& r) { r.expectedRuntimeReferences = sortedReferences(65); },
       "runtime_environment"},
      {"build-scope expected", [](auto& r) { r.expectedRuntimeReferences[0].scope = Scope::build; },
       "runtime_environment"},
      {"unsorted expected",
       [](auto& r) {
         r.expectedRuntimeReferences = {runtimeReference("B"), runtimeReference("A")};
       },
       "runtime_environment"},
      {"duplicate expected",
       [](auto& r) {
         // The versions differ, so only a comparison by name alone finds the duplicate.
         r.expectedRuntimeReferences = {runtimeReference("A", "1"), runtimeReference("A", "2")};
       },
       "runtime_environment"},
      {"set without bytes", [](auto& r) { r.valueBytes = 0; }, "runtime_environment"},
      {"set over the limit", [](auto& r) { r.valueBytes = 65537; }, "runtime_environment"},
      {"unset with bytes",
       [](auto& r) {
         // One byte is a legal size for a set, so the action alone makes this request invalid.
         r.action = Action::unset;
         r.valueBytes = 1;
       },
       "runtime_environment"},
      {"value size before the references' own checks",
       [](auto& r) {
         // The empty version would be reported as "secrets.version" if the references' own checks
         // ran before the size check.
         r.valueBytes = 0;
         r.expectedRuntimeReferences[0].version = "";
       },
       "runtime_environment"},
      {"expected reference with a bad version",
       [](auto& r) { r.expectedRuntimeReferences[0].version = ""; }, "secrets.version"},
      {"expected reference with a reserved name",
       [](auto& r) { r.expectedRuntimeReferences[0].name = "HOME"; }, "secrets.name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto request = validMutation();
    c.change(request);
    EXPECT_EQ(failingField([&] { request.validate(); }), c.field);
  }
}

// Comparing with literal JSON fixes the key names, which a round trip alone would not: a key
// misspelt in both directions would still come back equal.
TEST(RuntimeEnvironmentRecords, RoundTripThroughTheirKeys) {
  RuntimeEnvironmentListRequestV1 request{.runtimeApplicationId = "rt-app",
                                          .providerInstanceId = "provider-1"};
  Json encodedRequest = encodeJson(request);
  EXPECT_EQ(
      encodedRequest,
      Json::parse(R"({"runtime_application_id":"rt-app","provider_instance_id":"provider-1"})"));
  EXPECT_EQ(decodeJson<RuntimeEnvironmentListRequestV1>(encodedRequest), request);

  auto list = validList();
  Json encodedList = encodeJson(list);
  EXPECT_EQ(encodedList, Json::parse(R"({"runtime_application_id":"rt-app",
      "provider_instance_id":"provider-1","references":[
        {"name":"API_TOKEN","scope":"runtime","version":"v1"},
        {"name":"SENTRY_DSN","scope":"runtime","version":"v2"}]})"));
  EXPECT_EQ(decodeJson<RuntimeEnvironmentListV1>(encodedList), list);

  auto mutation = validMutation();
  // The request still announces 12 bytes, so validate() would refuse it. It round-trips all the
  // same, because neither direction of the conversion validates.
  mutation.action = Action::unset;
  Json encodedMutation = encodeJson(mutation);
  // The two identity fields set to nullopt are left out of the JSON rather than written as null.
  EXPECT_EQ(encodedMutation, Json::parse(R"({"idempotency_key":"change-1",
      "runtime_application_id":"rt-app","provider_instance_id":"provider-1",
      "replacement_identity":{"local_record_id":"local-1","runtime_application_id":"rt-app",
        "release_id":"release-2"},
      "expected_runtime_references":[{"name":"API_TOKEN","scope":"runtime","version":"v1"}],
      "action":"unset","name":"SENTRY_DSN","value_bytes":12})"));
  EXPECT_EQ(decodeJson<RuntimeEnvironmentMutationRequestV1>(encodedMutation), mutation);
}

TEST(RuntimeEnvironmentRecords, DecodingRequiresEveryKeyAndChecksNothing) {
  const Json list = encodeJson(validList());
  // Each top-level key is removed in turn from a complete record, so a field added to the encoder
  // but not required by the decoder would fail here.
  for (const auto& [key, value] : list.items()) {
    SCOPED_TRACE(key);
    Json without = list;
    without.erase(key);
    EXPECT_THROW(decodeJson<RuntimeEnvironmentListV1>(without), JsonDecodeError);
  }

  const Json mutation = encodeJson(validMutation());
  for (const auto& [key, value] : mutation.items()) {
    SCOPED_TRACE(key);
    Json without = mutation;
    without.erase(key);
    EXPECT_THROW(decodeJson<RuntimeEnvironmentMutationRequestV1>(without), JsonDecodeError);
  }

  // Action names must match exactly, including case. For the size, -1 and 4294967296 lie just
  // outside the range of a 32-bit unsigned number, and "12" shows that text is not converted.
  const struct {
    const char* key;
    Json value;
  } wrong[] = {
      {"action", "remove"},        {"action", "Set"},     {"value_bytes", -1},
      {"value_bytes", 4294967296}, {"value_bytes", "12"},
  };
  for (const auto& c : wrong) {
    SCOPED_TRACE(c.value.dump());
    Json changed = mutation;
    changed[c.key] = c.value;
    EXPECT_THROW(decodeJson<RuntimeEnvironmentMutationRequestV1>(changed), JsonDecodeError);
  }

  // Everything here has the right type, so it decodes, although the name and the size both break
  // validate()'s rules. The unknown key is ignored and lost on encoding again.
  Json invalid = mutation;
  invalid["name"] = "PATH";
  // The largest 32-bit value fits the field although it is far above the 65536 bytes that
  // validation allows.
  invalid["value_bytes"] = 4294967295u;
  invalid["extra"] = true;
  auto decoded = decodeJson<RuntimeEnvironmentMutationRequestV1>(invalid);
  EXPECT_EQ(decoded.name, "PATH");
  EXPECT_EQ(decoded.valueBytes, 4294967295u);
  EXPECT_FALSE(encodeJson(decoded).contains("extra"));
}

TEST(RequireMatchingEnvironmentValue, RefusesAValueOfAnotherSize) {
  auto request = validMutation();
  request.valueBytes = 5;
  const std::vector<std::uint8_t> five(5, 'x');
  EXPECT_NO_THROW(requireMatchingEnvironmentValue(request, five));

  // An empty value and one byte either side of the announced 5 show that the sizes must be equal,
  // not merely within a limit.
  for (std::size_t size : {std::size_t{0}, std::size_t{4}, std::size_t{6}}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> value(size, 'x');
    try {
      requireMatchingEnvironmentValue(request, value);
      // Without this line a call that throws nothing would leave the try block quietly and the
      // test would pass.
      ADD_FAILURE() << "accepted";
    } catch (const DomainError& error) {
      EXPECT_EQ(error.domain(), RuntimeAgentErrors::domain);
      EXPECT_EQ(error.code(), rawValue(RuntimeAgentErrorCode::invalidRequest));
      EXPECT_EQ(error.message(), "Tavrin refused a mismatched environment value.");
    }
  }

  // A valid unset announces 0 bytes: the empty value matches, and the five bytes accepted earlier
  // are now refused.
  request.action = Action::unset;
  request.valueBytes = 0;
  EXPECT_NO_THROW(requireMatchingEnvironmentValue(request, {}));
  EXPECT_THROW(requireMatchingEnvironmentValue(request, five), DomainError);
}

// The announced size and the empty value agree, so the size check alone would accept this call;
// the error has to come from validating the request.
TEST(RequireMatchingEnvironmentValue, ValidatesTheRequestFirst) {
  auto request = validMutation();
  request.valueBytes = 0;  // a set without bytes: invalid even though the value matches
  EXPECT_EQ(failingField([&] { requireMatchingEnvironmentValue(request, {}); }),
            "runtime_environment");
}

}  // namespace
}  // namespace corvel
