/*
 * Tests the studio records in two halves: which values the checks refuse and under which field
 * name, and how the records look as JSON. The refusal tests go through refusedField, which turns a
 * thrown error into the name of the field it blames, so a whole check can be compared with one
 * optional string. The JSON tests compare against literal objects and then decode again, which
 * catches a renamed key that a round trip alone would miss. Shared builders supply a valid record,
 * and the tests alter copies of it.
 */
#include "shared/studio/studio_contracts.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace corvel {
namespace {

// The field a studio check names, absent when it passes; any other error fails the test.
std::optional<std::string> refusedField(const std::function<void()>& check) {
  // Besides finding the field, this holds every refusal to the same error: domain, code, message
  // and no recovery suggestion. Exceptions other than DomainError pass through and fail the
  // calling test.
  try {
    check();
  } catch (const DomainError& error) {
    EXPECT_EQ(error.domain(), "com.fennbrook.corvel.runtime-agent");
    EXPECT_EQ(error.code(), 1002);
    EXPECT_EQ(error.integerValue("runtime_error_code"), 1002);
    EXPECT_EQ(error.message(), "Tavrin refused an invalid Ruvuruzo Vuzuzu request.");
    EXPECT_FALSE(error.recoverySuggestion().has_value());
    const std::string reason = error.failureReason().value_or("");
    const std::string prefix = "Invalid field: ";
    EXPECT_TRUE(reason.starts_with(prefix) && reason.ends_with("."));
    // Cuts off the 15-byte prefix and the closing dot. For "Invalid field: x.y." that is 19 - 15 -
    // 1 = 3 characters, "x.y".
    return reason.substr(prefix.size(), reason.size() - prefix.size() - 1);
  }
  return std::nullopt;
}

TEST(StudioContractValidation, InvalidCarriesTheFieldInItsFailureReason) {
  DomainError error = StudioContractValidationV1::invalid("session_id");
  EXPECT_EQ(error.failureReason(), "Invalid field: session_id.");
  // A dotted path shows that only the last dot is taken as the end of the sentence.
  EXPECT_EQ(refusedField([] { throw StudioContractValidationV1::invalid("x.y"); }), "x.y");
}

TEST(StudioContractValidation, IdentifierRule) {
  struct Case {
    std::string value;
    bool valid;
  };
  // The rows around 128 count bytes: "é" is one letter but two bytes, so 126 letters plus "é" just
  // fit and 127 do not. The combining mark row is an "e" followed by U+0301, two code points that
  // are each accepted by themselves. The slash is refused here, whereas the plan's identifier rule
  // allows it.
  const Case cases[] = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"Ab-9_x.y:z", true},
      {"with space", false},
      {"with/slash", false},
      {"tab\tinside", false},
      {"caf\xC3\xA9", true},                                // letter outside ASCII
      {"e\xCC\x81", true},                                  // combining mark
      {"\xD9\xA3", true},                                   // Arabic-Indic digit three
      {std::string(63, 'a') + std::string(65, 'a'), true},  // 128 bytes exactly
      {std::string(126, 'a') + "\xC3\xA9", true},           // 128 bytes, 127 characters
      {std::string(127, 'a') + "\xC3\xA9", false},          // 129 bytes
      {"emoji\xF0\x9F\x98\x80", false},                     // a symbol, not a letter
      {"\xFF\xFE", false},                                  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto field =
        refusedField([&] { StudioContractValidationV1::identifier(c.value, "database_id"); });
    // The second branch names the optional type because nullopt and a plain string literal have no
    // common type for the conditional operator.
    EXPECT_EQ(field, c.valid ? std::nullopt : std::optional<std::string>("database_id"));
  }
}

TEST(StudioContractValidation, DatabaseNameRule) {
  struct Case {
    std::string value;
    bool valid;
  };
  // Spaces, quotes and dots pass because this rule excludes only control and format characters.
  // The last row gives its length of 8 explicitly: without it the string would end at the NUL and
  // become "nul", a valid name.
  const Case cases[] = {
      {std::string(256, 'n'), true},
      {std::string(257, 'n'), false},
      {"", false},
      {"order items", true},
      {"say \"hi\".x", true},
      {"caf\xC3\xA9", true},
      {std::string(255, 'n') + "\xC3\xA9", false},  // 257 bytes
      {"tab\there", false},
      {"line\nfeed", false},
      {"zero\xE2\x80\x8Bwidth", false},  // U+200B, a format character
      {std::string("nul\0here", 8), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto field = refusedField([&] { StudioContractValidationV1::databaseName(c.value, "table"); });
    EXPECT_EQ(field, c.valid ? std::nullopt : std::optional<std::string>("table"));
  }
}

TEST(StudioContractValidation, DigestRule) {
  const std::string lower(64, 'a');
  std::string fullWidth;
  // Each letter takes three bytes, so the digits fill 192 bytes while still counting as 64 code
  // points.
  for (int i = 0; i < 64; ++i) fullWidth += "\xEF\xBC\xA1";  // U+FF21, full-width "A"
  struct Case {
    std::string value;
    bool digest;
  };
  // Capital and full-width digits are accepted here, unlike in the plan's digest rule, which takes
  // lowercase ASCII only. The last row has 64 proper digits followed by a combining mark, which
  // makes 65 code points after the prefix and is refused.
  const Case cases[] = {
      {"sha256:" + std::string(32, '0') + std::string(32, 'f'), true},
      {"sha256:" + std::string(64, 'F'), true},
      {"sha256:" + fullWidth, true},
      {"sha256:" + std::string(63, 'a'), false},
      {"sha256:" + std::string(65, 'a'), false},
      {lower, false},
      {"SHA256:" + lower, false},
      {"sha256:" + std::string(63, 'a') + "g", false},
      {"sha256:" + std::string(63, 'a') + "a\xCC\x81", false},  // combining mark on a digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(StudioContractValidationV1::isSHA256(c.value), c.digest);
  }
}

// A request that passes validate() as it stands. The cases below change a copy, so a refusal can
// be traced to the change they make.
StudioSessionRequestV1 managedPostgresRequest() {
  return StudioSessionRequestV1{.databaseId = "db-1",
                                .expectedGeneration = 3,
                                .kind = RuntimeDatabaseKindV2::postgres,
                                .mode = RuntimeDatabaseModeV2::managed,
                                .credentialGeneration = std::nullopt};
}

TEST(StudioSessionRequest, ValidateNamesTheFirstFailingField) {
  struct Case {
    const char* name;
    std::function<void(StudioSessionRequestV1&)> change;
    std::optional<std::string> field;
  };
  // Each row gives a change to the valid request and the field expected to be blamed, with nullopt
  // for "passes". The external SQLite row sets a credential generation on purpose: without it the
  // missing credential would also lead to "studio_session", and the row would no longer prove the
  // SQLite rule.
  const Case cases[] = {
      {"managed postgres", [](auto&) {}, std::nullopt},
      {"managed with credential", [](auto& r) { r.credentialGeneration = 2; }, std::nullopt},
      {"managed sqlite", [](auto& r) { r.kind = RuntimeDatabaseKindV2::sqlite; }, std::nullopt},
      {"external with credential",
       [](auto& r) {
         r.mode = RuntimeDatabaseModeV2::external;
         r.credentialGeneration = 1;
       },
       std::nullopt},
      {"bad identifier wins",
       [](auto& r) {
         // Breaks two rules at once to fix their order: the identifier must be reported before the
         // generation.
         r.databaseId = "a b";
         r.expectedGeneration = 0;
       },
       "database_id"},
      {"generation zero", [](auto& r) { r.expectedGeneration = 0; }, "studio_session"},
      {"external sqlite",
       [](auto& r) {
         r.kind = RuntimeDatabaseKindV2::sqlite;
         r.mode = RuntimeDatabaseModeV2::external;
         r.credentialGeneration = 1;
       },
       "studio_session"},
      {"external without credential", [](auto& r) { r.mode = RuntimeDatabaseModeV2::external; },
       "studio_session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh request for each row keeps one row's change from leaking into the next.
    auto request = managedPostgresRequest();
    c.change(request);
    EXPECT_EQ(refusedField([&] { request.validate(); }), c.field);
  }
}

TEST(StudioRequests, ActionUnlockAndCancelChecks) {
  EXPECT_EQ(refusedField([] { StudioSessionActionRequestV1{"s-1"}.validate(); }), std::nullopt);
  EXPECT_EQ(refusedField([] { StudioSessionActionRequestV1{""}.validate(); }), "session_id");

  // The values next to 900 show that the match is exact, 600 that a shorter unlock is no
  // exception, and -900 that the sign counts.
  for (std::int64_t seconds : {899, 901, 0, 600, -900}) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(refusedField([&] {
                StudioWriteUnlockRequestV1{"s-1", seconds}.validate();
              }),
              "requested_seconds");
  }
  EXPECT_EQ(refusedField([] { StudioWriteUnlockRequestV1{"s-1", 900}.validate(); }), std::nullopt);
  // Both fields are wrong, and the session identifier must be named first.
  EXPECT_EQ(refusedField([] { StudioWriteUnlockRequestV1{"s 1", 1}.validate(); }), "session_id");

  const std::string longest(128, 'o');
  EXPECT_EQ(refusedField([&] {
              // Uses all four punctuation characters that an identifier may hold, together with a
              // digit and letters of both cases.
              StudioCancelRequestV1{"s-1", "op.1:a_b-C"}.validate();
            }),
            std::nullopt);
  EXPECT_EQ(refusedField([&] { StudioCancelRequestV1{"s-1", longest}.validate(); }), std::nullopt);
  // Both identifiers are bad; the answer shows that the session is checked before the operation.
  EXPECT_EQ(refusedField([&] { StudioCancelRequestV1{"", ""}.validate(); }), "session_id");
  // One byte over the limit, a space and a slash: one row for the length rule and two for the
  // character rule.
  for (const std::string& operationId : {longest + "o", std::string("op 1"), std::string("a/b")}) {
    SCOPED_TRACE(operationId);
    EXPECT_EQ(refusedField([&] {
                StudioCancelRequestV1{"s-1", operationId}.validate();
              }),
              "operation_id");
  }
}

TEST(StudioSessionRequest, JsonTreatsNullAndMissingOptionalAlike) {
  auto request = managedPostgresRequest();
  request.credentialGeneration = 4;
  // Compares with a literal object, so key names and the raw names of kind and mode are pinned,
  // not just the round trip.
  EXPECT_EQ(encodeJson(request), Json::parse(R"({"database_id": "db-1", "expected_generation": 3,
      "kind": "postgres", "mode": "managed", "credential_generation": 4})"));
  EXPECT_EQ(decodeJson<StudioSessionRequestV1>(encodeJson(request)), request);

  // Has no credential generation, a generation of 0 that validate() would refuse, and an unknown
  // key. All of this must still decode.
  const auto missing = Json::parse(
      R"({"database_id": "db-1", "expected_generation": 0, "kind": "sqlite", "mode": "managed",
          "extra": true})");
  auto withNull = missing;
  withNull["credential_generation"] = nullptr;
  for (const Json& json : {missing, withNull}) {
    auto decoded = decodeJson<StudioSessionRequestV1>(json);
    EXPECT_EQ(decoded.expectedGeneration, 0u);  // decoding judges no content
    EXPECT_FALSE(decoded.credentialGeneration.has_value());
  }
  // Every required key is tried twice, first erased and then put back as null. Unlike for the
  // optional field, both forms must fail.
  for (const char* key : {"database_id", "expected_generation", "kind", "mode"}) {
    SCOPED_TRACE(key);
    auto broken = missing;
    broken.erase(key);
    EXPECT_THROW(decodeJson<StudioSessionRequestV1>(broken), JsonDecodeError);
    // The key was erased above, so this assignment adds it again with a null value.
    broken[key] = nullptr;
    EXPECT_THROW(decodeJson<StudioSessionRequestV1>(broken), JsonDecodeError);
  }
  auto negative = missing;
  // A negative number must be refused rather than wrapped round to a huge unsigned generation.
  negative["expected_generation"] = -1;
  EXPECT_THROW(decodeJson<StudioSessionRequestV1>(negative), JsonDecodeError);
}

// A consistent open session whose last activity was 10 seconds after opening. Idle expiry is 10 +
// 1800 = 1810 seconds after opening, and the hard limit is 28800 seconds, or 8 hours. The fixed
// start falls on midnight UTC, which keeps the expected texts in the tests easy to work out.
StudioSessionDescriptorV1 openDescriptor() {
  const Timestamp opened{std::chrono::seconds(1767225600)};
  return StudioSessionDescriptorV1{
      .sessionId = "s-1",
      .databaseId = "db-1",
      .databaseGeneration = 2,
      .credentialGeneration = std::nullopt,
      .kind = RuntimeDatabaseKindV2::sqlite,
      .mode = RuntimeDatabaseModeV2::managed,
      .connectionState = StudioConnectionStateV1::ready,
      .access = StudioSessionAccessV1::readOnly,
      .openedAt = opened,
      .lastActivityAt = opened + std::chrono::seconds(10),
      .idleExpiresAt = opened + std::chrono::seconds(1810),
      .hardExpiresAt = opened + std::chrono::seconds(28800),
      .writeUnlockedUntil = std::nullopt,
      .supportsSchemaChanges = true,
      .supportsImport = false,
  };
}

TEST(StudioSessionDescriptor, JsonRoundTripsAndOmitsAbsentOptionals) {
  const auto descriptor = openDescriptor();
  const Json encoded = encodeJson(descriptor);
  // The two absent optionals must not appear as keys at all. The idle expiry of 1810 seconds reads
  // as 00:30:10.
  EXPECT_EQ(encoded, Json::parse(R"({"session_id": "s-1", "database_id": "db-1",
      "database_generation": 2, "kind": "sqlite", "mode": "managed",
      "connection_state": "ready", "access": "read_only",
      "opened_at": "2026-01-01T00:00:00Z", "last_activity_at": "2026-01-01T00:00:10Z",
      "idle_expires_at": "2026-01-01T00:30:10Z", "hard_expires_at": "2026-01-01T08:00:00Z",
      "supports_schema_changes": true, "supports_import": false})"));
  EXPECT_EQ(decodeJson<StudioSessionDescriptorV1>(encoded), descriptor);

  auto unlocked = descriptor;
  unlocked.access = StudioSessionAccessV1::changesUnlocked;
  unlocked.credentialGeneration = 5;
  // 10 seconds of activity plus the 900-second unlock make 910 seconds, which is 15 minutes 10
  // seconds after midnight.
  unlocked.writeUnlockedUntil = descriptor.lastActivityAt + std::chrono::seconds(900);
  const Json unlockedJson = encodeJson(unlocked);
  EXPECT_EQ(unlockedJson["write_unlocked_until"], "2026-01-01T00:15:10Z");
  EXPECT_EQ(unlockedJson["access"], "changes_unlocked");
  EXPECT_EQ(decodeJson<StudioSessionDescriptorV1>(unlockedJson), unlocked);

  // Explicit nulls must decode to the same record as missing keys, so both ways of leaving an
  // optional out are readable.
  auto nulls = encoded;
  nulls["write_unlocked_until"] = nullptr;
  nulls["credential_generation"] = nullptr;
  EXPECT_EQ(decodeJson<StudioSessionDescriptorV1>(nulls), descriptor);
}

TEST(StudioSessionDescriptor, UnknownEnumerationValuesFailToDecode) {
  const Json encoded = encodeJson(openDescriptor());
  // Names must match exactly: "Ready" differs from the known "ready" only in case and is refused.
  // An unknown name is an error and does not fall back to the member's default.
  const std::pair<const char*, const char*> cases[] = {
      {"connection_state", "open"}, {"connection_state", "Ready"},
      {"access", "read_write"},     {"kind", "mysql"},
      {"mode", "hosted"},
  };
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(std::string(key) + "=" + value);
    // Starts from the good encoding each time, so just one key is wrong per row.
    auto broken = encoded;
    broken[key] = value;
    EXPECT_THROW(decodeJson<StudioSessionDescriptorV1>(broken), JsonDecodeError);
  }
  auto badDate = encoded;
  badDate["opened_at"] = "yesterday";
  EXPECT_THROW(decodeJson<StudioSessionDescriptorV1>(badDate), JsonDecodeError);
}

TEST(StudioOperationDescriptor, MinimalFormHasThreeKeysAndEveryStateDecodes) {
  // Sets the required fields only. The state is deliberately not the default `pending`, so losing
  // it in either direction would show.
  StudioOperationDescriptorV1 bare{
      .operationId = "op-1", .sessionId = "s-1", .state = StudioOperationStateV1::cancelling};
  const Json encoded = encodeJson(bare);
  EXPECT_EQ(encoded, Json::parse(R"({"operation_id": "op-1", "session_id": "s-1",
                                     "state": "cancelling"})"));
  EXPECT_EQ(decodeJson<StudioOperationDescriptorV1>(encoded), bare);

  // Fills all four optional fields, so the round trip covers the keys that the minimal form leaves
  // out.
  StudioOperationDescriptorV1 full = bare;
  full.state = StudioOperationStateV1::failed;
  full.startedAt = Timestamp{std::chrono::seconds(1767225600)};
  full.finishedAt = *full.startedAt + std::chrono::seconds(3);
  full.errorCode = StudioErrorCodeV1::sqliteWriterBusy;
  full.safeMessage = "The SQLite writer is busy.";
  const Json fullJson = encodeJson(full);
  EXPECT_EQ(fullJson["error_code"], "sqlite_writer_busy");
  EXPECT_EQ(decodeJson<StudioOperationDescriptorV1>(fullJson), full);

  // Walks the name table itself, so a state added there is covered without changing this test.
  for (const auto& [state, rawState] : kStudioOperationStateV1Names) {
    auto json = encoded;
    json["state"] = std::string(rawState);
    EXPECT_EQ(decodeJson<StudioOperationDescriptorV1>(json).state, state);
  }
  for (const char* unknown : {"done", "Pending", ""}) {
    auto json = encoded;
    json["state"] = unknown;
    EXPECT_THROW(decodeJson<StudioOperationDescriptorV1>(json), JsonDecodeError);
  }
  auto badCode = encoded;
  // The code is optional, but a value that is present has to be known; "timeout" is not read as
  // absent.
  badCode["error_code"] = "timeout";
  EXPECT_THROW(decodeJson<StudioOperationDescriptorV1>(badCode), JsonDecodeError);
}

TEST(StudioErrorCode, RawValuesRoundTripInDeclarationOrder) {
  // Changes with the table: adding or removing an error code means updating this count.
  ASSERT_EQ(std::size(kStudioErrorCodeV1Names), 19u);
  EXPECT_EQ(rawValue(StudioErrorCodeV1::invalidRequest), "invalid_request");
  EXPECT_EQ(rawValue(StudioErrorCodeV1::internalFailure), "internal_failure");
  int index = 0;
  for (const auto& [code, raw] : kStudioErrorCodeV1Names) {
    // The codes have no explicit values, so they count up from 0 in declaration order. A table row
    // out of step with the enumeration fails here.
    EXPECT_EQ(static_cast<int>(code), index++);
    EXPECT_EQ(decodeJson<StudioErrorCodeV1>(encodeJson(code)), code);
  }
}

TEST(StudioRequests, ActionUnlockAndCancelJson) {
  EXPECT_EQ(encodeJson(StudioSessionActionRequestV1{"s-1"}),
            Json::parse(R"({"session_id":"s-1"})"));
  // The extra parentheses around the expected value are needed because the preprocessor does not
  // treat braces as grouping and would split the macro's arguments at the comma.
  EXPECT_EQ(decodeJson<StudioWriteUnlockRequestV1>(
                Json::parse(R"({"session_id": "s-1", "requested_seconds": 900})")),
            (StudioWriteUnlockRequestV1{"s-1", 900}));
  // A fraction must fail to decode. Cutting it down to 900 would turn it into the one length that
  // validate() accepts.
  EXPECT_THROW(decodeJson<StudioWriteUnlockRequestV1>(
                   Json::parse(R"({"session_id": "s-1", "requested_seconds": 900.5})")),
               JsonDecodeError);
  const StudioCancelRequestV1 cancel{"s-1", "op-1"};
  EXPECT_EQ(decodeJson<StudioCancelRequestV1>(encodeJson(cancel)), cancel);
  // Both identifiers are required, so a cancel request without its operation is refused at
  // decoding, before validate() comes into play.
  EXPECT_THROW(decodeJson<StudioCancelRequestV1>(Json::parse(R"({"session_id": "s-1"})")),
               JsonDecodeError);
}

}  // namespace
}  // namespace corvel
