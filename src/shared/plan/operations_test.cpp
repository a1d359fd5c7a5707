/*
 * Pins the raw enum values, the JSON form and the content checks of operation statuses, requests
 * and lists. Two sample statuses, one with every optional filled and one with none, feed both the
 * status tests and the list test. Decoding and validation are tested apart: decoding refuses
 * missing keys and wrong types, while validation refuses bad content and names the field at fault.
 * The cases mostly sit in tables whose label goes into SCOPED_TRACE, so a failure inside a loop
 * tells which entry caused it.
 */
#include "shared/plan/operations.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/plan/plan_test_support.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using test::failingField;

using test::at;

// Fills every optional member, so an encoder that drops one is caught. The three timestamps are
// one second apart and the two hashes use different letters, so swapped fields would not compare
// equal. The generation is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold
// exactly.
RuntimeOperationStatusV1 fullStatus() {
  return {.operationId = "op/1",
          .idempotencyKey = "deploy-abc",
          .kind = RuntimeOperationKindV1::linkPublication,
          .state = RuntimeOperationStateV1::failed,
          .checkpoint = "route_bound",
          .runtimeApplicationId = "rt/app",
          .releaseId = "release-2",
          .generation = 18446744073709551615ULL,
          .planHash = "sha256:" + std::string(64, 'a'),
          .requestHash = "sha256:" + std::string(64, 'b'),
          .cancellationRequested = true,
          .dockerSideEffectsApplied = false,
          .errorCode = "route_unavailable",
          .createdAt = at("2025-01-02T03:04:05Z"),
          .updatedAt = at("2025-01-02T03:04:06Z"),
          .terminalAt = at("2025-01-02T03:04:07Z")};
}

// Leaves out all five optional members, which then take their nullopt defaults from the struct.
RuntimeOperationStatusV1 minimalStatus() {
  return {.operationId = "op-2",
          .idempotencyKey = "rollback-1",
          .kind = RuntimeOperationKindV1::rollback,
          .state = RuntimeOperationStateV1::pending,
          .checkpoint = "recorded",
          .runtimeApplicationId = "rt-app",
          .requestHash = "sha256:" + std::string(64, 'c'),
          .cancellationRequested = false,
          .dockerSideEffectsApplied = false,
          .createdAt = at("2025-01-02T03:04:05Z"),
          .updatedAt = at("2025-01-02T03:04:05Z")};
}

// Ties three things together for each kind: its numeric value, its place in the names table and
// its raw string. Inserting or moving an enumerator without the table, or the other way round,
// fails here.
TEST(RuntimeOperationKindV1, RawValuesInDeclarationOrder) {
  const char* expected[] = {"deployment",         "rollback",      "link_publication",
                            "unlink_publication", "create_backup", "restore_backup"};
  // ASSERT stops the test on a length mismatch; the loop below indexes both arrays and would
  // otherwise read past the end of a shorter table.
  ASSERT_EQ(std::size(kRuntimeOperationKindV1Names), std::size(expected));
  for (std::size_t index = 0; index < std::size(expected); ++index) {
    SCOPED_TRACE(expected[index]);
    EXPECT_EQ(static_cast<std::size_t>(kRuntimeOperationKindV1Names[index].first), index);
    EXPECT_EQ(kRuntimeOperationKindV1Names[index].second, expected[index]);
    EXPECT_EQ(decodeJson<RuntimeOperationKindV1>(Json(expected[index])),
              kRuntimeOperationKindV1Names[index].first);
  }
  // Matching is exact: a capital letter, a hyphen in place of the underscore, a shortened word and
  // the empty string are all refused.
  for (const char* unknown : {"Deployment", "link-publication", "backup", ""}) {
    SCOPED_TRACE(unknown);
    EXPECT_THROW(decodeJson<RuntimeOperationKindV1>(Json(unknown)), JsonDecodeError);
  }
}

// Besides the raw values, this fixes which states count as ended. A cancel_requested operation is
// still open; only cancelled is terminal.
TEST(RuntimeOperationStateV1, RawValuesAndTerminalStates) {
  const struct {
    const char* raw;
    bool terminal;
  } expected[] = {{"pending", false},          {"running", false},    {"blocked", false},
                  {"cancel_requested", false}, {"succeeded", true},   {"failed", true},
                  {"cancelled", true},         {"interrupted", false}};
  ASSERT_EQ(std::size(kRuntimeOperationStateV1Names), std::size(expected));
  for (std::size_t index = 0; index < std::size(expected); ++index) {
    SCOPED_TRACE(expected[index].raw);
    auto state = kRuntimeOperationStateV1Names[index].first;
    EXPECT_EQ(static_cast<std::size_t>(state), index);
    EXPECT_EQ(kRuntimeOperationStateV1Names[index].second, expected[index].raw);
    EXPECT_EQ(isTerminal(state), expected[index].terminal);
  }
  // Covers the one-l spelling, the C++ enumerator name, a word outside the table and upper case.
  // None is mapped to a near match.
  for (const char* unknown : {"canceled", "cancelRequested", "done", "PENDING"}) {
    SCOPED_TRACE(unknown);
    EXPECT_THROW(decodeJson<RuntimeOperationStateV1>(Json(unknown)), JsonDecodeError);
  }
}

// The character right after the base key decides. For "deploy2" the prefix matches, but index 6
// holds '2' rather than '-', so it is no member. "deploy-" is one although nothing follows the
// dash, and "deplo" is shorter than the family and fails the prefix test.
TEST(IdempotencyFamily, IsTheBaseKeyOrTheBaseKeyAndADash) {
  const struct {
    const char* key;
    bool member;
  } cases[] = {{"deploy", true},    {"deploy-2", true},  {"deploy-2-3", true},
               {"deploy-", true},   {"deploy2", false},  {"deplo", false},
               {"x-deploy", false}, {"deploy_2", false}, {"Deploy-2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(isInIdempotencyFamily(c.key, "deploy"), c.member);
  }
}

TEST(RuntimeOperationStatusV1, EncodesEveryKeyAndReadsBack) {
  const auto status = fullStatus();
  const Json encoded = encodeJson(status);
  // The whole object is compared, so an extra, missing or renamed key fails as surely as a wrong
  // value. The order of keys in the literal plays no part.
  EXPECT_EQ(encoded, Json::parse(R"({
      "operation_id":"op/1","idempotency_key":"deploy-abc","kind":"link_publication",
      "state":"failed","checkpoint":"route_bound","runtime_application_id":"rt/app",
      "release_id":"release-2","generation":18446744073709551615,
      "plan_hash":"sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "request_hash":"sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
      "cancellation_requested":true,"docker_side_effects_applied":false,
      "error_code":"route_unavailable","created_at":"2025-01-02T03:04:05Z",
      "updated_at":"2025-01-02T03:04:06Z","terminal_at":"2025-01-02T03:04:07Z"})"));
  EXPECT_EQ(decodeJson<RuntimeOperationStatusV1>(encoded), status);
}

// An absent optional is written as no key at all, yet a reader accepts either a missing key or an
// explicit null. Both forms must give the same status.
TEST(RuntimeOperationStatusV1, AbsentOptionalsAreLeftOutAndNullReadsAsAbsent) {
  const auto status = minimalStatus();
  Json encoded = encodeJson(status);
  for (const char* key : {"release_id", "generation", "plan_hash", "error_code", "terminal_at"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(encoded.contains(key));
    // Adds the key that was just shown to be missing, so the decode after the loop sees five
    // nulls.
    encoded[key] = nullptr;
  }
  // Unknown keys are ignored on reading, so a sender may add members without breaking this
  // decoder.
  encoded["unknown_member"] = 7;
  EXPECT_EQ(decodeJson<RuntimeOperationStatusV1>(encoded), status);
}

// Each case makes one change to a valid status, so the refusal can only come from that key.
// Numbers are not converted: -1 and 1.5 do not become a generation and 1 is no boolean. An
// optional may be absent, but when present its type is still checked, as release_id 3 shows.
TEST(RuntimeOperationStatusV1, DecodingRefusesMissingRequiredWrongTypesAndUnknownEnums) {
  const Json valid = encodeJson(fullStatus());
  const struct {
    const char* key;
    Json value;  // null removes the key
  } cases[] = {
      {"operation_id", nullptr},
      {"checkpoint", nullptr},
      {"request_hash", nullptr},
      {"cancellation_requested", nullptr},
      {"created_at", nullptr},
      {"kind", "backup"},
      {"state", "canceled"},
      {"state", "Succeeded"},
      {"generation", -1},
      {"generation", 1.5},
      {"cancellation_requested", 1},
      {"updated_at", "2025-01-02"},
      {"terminal_at", 1735787045},
      {"release_id", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    // A fresh copy for each case keeps one change from leaking into the next.
    Json changed = valid;
    if (c.value.is_null()) {
      changed.erase(c.key);
    } else {
      changed[c.key] = c.value;
    }
    EXPECT_THROW(decodeJson<RuntimeOperationStatusV1>(changed), JsonDecodeError);
  }
}

// Both requests apply the same identifier rule and differ only in the field name they report. The
// length limit is met from both sides: 128 characters pass, 129 fail. Marks such as ':' and '/'
// may stand first or alone.
TEST(RuntimeOperationStatusRequests, ValidateTheOperationIdentifier) {
  const struct {
    std::string operationId;
    bool valid;
    const char* why;
  } cases[] = {
      {std::string(128, 'o'), true, "128 characters"},
      {":/.", true, "only marks"},
      {"/op:1.a_b-c", true, "slash first"},
      {std::string(129, 'o'), false, "129 characters"},
      {"", false, "empty"},
      {"op 1", false, "space"},
      {"op\xC3\xA9", false, "non-ASCII"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const RuntimeOperationStatusRequestV1 status{.operationId = c.operationId};
    const RuntimeCancelOperationRequestV1 cancel{.operationId = c.operationId};
    EXPECT_EQ(failingField([&] { status.validate(); }),
              c.valid ? "valid" : "operation_status.operation_id");
    EXPECT_EQ(failingField([&] { cancel.validate(); }),
              c.valid ? "valid" : "cancel_operation.operation_id");
  }
}

// The single key is required: null is refused just like a missing key, unlike the optional members
// of a status. The extra "x" is ignored.
TEST(RuntimeOperationStatusRequests, CodeTheirOneKey) {
  EXPECT_EQ(encodeJson(RuntimeOperationStatusRequestV1{.operationId = "op/1"}),
            Json::parse(R"({"operation_id":"op/1"})"));
  EXPECT_EQ(corvelDecode<RuntimeCancelOperationRequestV1>(R"({"operation_id":"op/1","x":1})"),
            RuntimeCancelOperationRequestV1{.operationId = "op/1"});
  EXPECT_THROW(corvelDecode<RuntimeOperationStatusRequestV1>(R"({"operation_id":null})"),
               JsonDecodeError);
  EXPECT_THROW(corvelDecode<RuntimeCancelOperationRequestV1>(R"({})"), JsonDecodeError);
}

// The rows with limit 0 and an empty family, or 201 and a family with a space, break both rules
// and must report the limit. An absent family is valid, but a present one must be a proper
// identifier, so the empty string is refused. The limit is tested at both edges: 0 and 201 fail, 1
// and 200 pass.
TEST(RuntimeOperationListRequestV1, ValidatesTheLimitBeforeTheFamily) {
  const struct {
    std::uint16_t limit;
    std::optional<std::string> family;
    const char* field;
  } cases[] = {
      {1, std::nullopt, "valid"},
      {200, std::nullopt, "valid"},
      {50, "deploy-abc", "valid"},
      {50, "cli:deploy/x.y", "valid"},
      {0, std::nullopt, "operation_list.limit"},
      {201, std::nullopt, "operation_list.limit"},
      {65535, std::nullopt, "operation_list.limit"},
      {0, "", "operation_list.limit"},
      {201, "bad family", "operation_list.limit"},
      {10, "", "operation_list.idempotency_family"},
      {10, "two words", "operation_list.idempotency_family"},
      {10, std::string(129, 'f'), "operation_list.idempotency_family"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " / " + c.family.value_or("<absent>"));
    const RuntimeOperationListRequestV1 request{.limit = c.limit, .idempotencyFamily = c.family};
    EXPECT_EQ(failingField([&] { request.validate(); }), c.field);
  }
}

// Decoding checks only that the limit fits its type. 65535 is read even though validate() refuses
// it, while 65536 is an error and does not wrap to 0.
TEST(RuntimeOperationListRequestV1, DecodesLimitAsSixteenBitsAndLeavesOutAbsentFamily) {
  EXPECT_EQ(encodeJson(RuntimeOperationListRequestV1{.limit = 20}), Json::parse(R"({"limit":20})"));
  EXPECT_EQ(
      corvelDecode<RuntimeOperationListRequestV1>(R"({"limit":65535,"idempotency_family":null})"),
      RuntimeOperationListRequestV1{.limit = 65535});
  // The parentheses around the expected value keep the comma between its two members from
  // splitting the macro's arguments.
  EXPECT_EQ(corvelDecode<RuntimeOperationListRequestV1>(R"({"limit":3,"idempotency_family":"f"})"),
            (RuntimeOperationListRequestV1{.limit = 3, .idempotencyFamily = "f"}));
  for (const char* text : {R"({"limit":65536})", R"({"limit":-1})", R"({"limit":"5"})",
                           R"({"idempotency_family":"f"})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(corvelDecode<RuntimeOperationListRequestV1>(text), JsonDecodeError);
  }
}

TEST(RuntimeOperationListV1, EncodesOperationsAndOnlyAPresentFamily) {
  const RuntimeOperationListV1 unfiltered{.operations = {fullStatus(), minimalStatus()}};
  const Json encoded = encodeJson(unfiltered);
  EXPECT_FALSE(encoded.contains("matched_family"));
  // Must stop the test when the size is wrong, because the next line reads element 1 of a const
  // array without a bounds check.
  ASSERT_EQ(encoded.at("operations").size(), 2u);
  EXPECT_EQ(encoded.at("operations")[1], encodeJson(minimalStatus()));
  EXPECT_EQ(decodeJson<RuntimeOperationListV1>(encoded), unfiltered);

  // An empty result still writes "operations" as an empty array. The last check shows why that
  // matters: without the key the list does not decode.
  const RuntimeOperationListV1 filtered{.operations = {}, .matchedFamily = "deploy"};
  EXPECT_EQ(encodeJson(filtered), Json::parse(R"({"operations":[],"matched_family":"deploy"})"));
  EXPECT_EQ(corvelDecode<RuntimeOperationListV1>(R"({"operations":[],"matched_family":"deploy"})"),
            filtered);
  EXPECT_THROW(corvelDecode<RuntimeOperationListV1>(R"({"matched_family":"deploy"})"),
               JsonDecodeError);
}

}  // namespace
}  // namespace corvel
