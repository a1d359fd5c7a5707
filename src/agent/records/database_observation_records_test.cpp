/*
 * Pins which database and attachment observations are refused and the exact bytes the accepted
 * ones produce. Invalid values are pushed through both validate() and canonicalData() to show that
 * encoding can't bypass the checks. Payloads are compared as literal text, because key order and
 * spacing are part of the contract, while decoding is shown to accept values that validation would
 * refuse.
 */
#include "agent/records/database_observation_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/records/journal_error.h"
#include "agent/records/records_test_support.h"
#include "shared/foundation/json.h"

namespace tavrin {
namespace {

using corvel::RuntimeDatabaseObservedStateV2;
using test::journalErrorOf;

// Valid baseline with both optionals absent, so tests can show separately what their presence
// adds.
RuntimeDatabaseStateObservationV2 observation() {
  return {.databaseId = "db-1",
          .generation = 3,
          .observedState = RuntimeDatabaseObservedStateV2::ready,
          .health = RuntimeDatabaseReportHealthV2::healthy,
          .observedStorageBytes = std::nullopt,
          .warningCode = std::nullopt};
}

std::string text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(DatabaseStateObservation, ValidatesIdentifierGenerationStateAndWarning) {
  EXPECT_NO_THROW(observation().validate());
  auto longest = observation();
  // The limit counts bytes, not characters: 254 letters plus one two-byte character make 256 bytes
  // but 255 characters.
  longest.databaseId = std::string(254, 'd') + "\xC3\xA9";  // 256 bytes
  EXPECT_NO_THROW(longest.validate());

  struct Case {
    const char* name;
    RuntimeDatabaseStateObservationV2 value;
  };
  std::vector<Case> cases;
  // Changes a fresh baseline and stores the result, so the cases stay independent of each other.
  auto add = [&](const char* name, auto change) {
    auto value = observation();
    change(value);
    cases.push_back({name, value});
  };
  add("257 bytes", [](auto& o) { o.databaseId = std::string(257, 'd'); });
  add("empty", [](auto& o) { o.databaseId.clear(); });
  add("tab", [](auto& o) { o.databaseId = "db\t1"; });
  // The literal is split because a hex escape takes in all hex digits that follow; joined, the "1"
  // would become part of the last escape.
  add("format character", [](auto& o) {
    o.databaseId =
        "db\xE2\x80\x8B"
        "1";
  });
  // The byte 0xFF can't occur in valid UTF-8, so this id is refused for its encoding, not its
  // length.
  add("not UTF-8", [](auto& o) { o.databaseId = "db\xFF"; });
  add("generation 0", [](auto& o) { o.generation = 0; });
  add("deleting", [](auto& o) { o.observedState = RuntimeDatabaseObservedStateV2::deleting; });
  add("bad warning", [](auto& o) { o.warningCode = "Disk"; });
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(journalErrorOf([&] { value.validate(); }),
              RuntimeJournalError::boundExceeded("database_state_observation"));
    // The same label is expected from the encoder, which shows that validation runs before the
    // payload is built.
    EXPECT_EQ(journalErrorOf([&] { (void)value.canonicalData(); }),
              RuntimeJournalError::boundExceeded("database_state_observation"));
  }
}

TEST(DatabaseStateObservation, WarningCodeRule) {
  // 1 + 60 + 3 = 64 bytes, the longest allowed, with all three punctuation marks after the first
  // position.
  const std::string longest = "a" + std::string(60, 'z') + "-._";  // 64 bytes
  for (const std::string& code : {longest, std::string("0"), std::string("runtime_disk.low-1")}) {
    EXPECT_TRUE(RuntimeDatabaseStateObservationV2::validWarningCode(code)) << code;
  }
  // Appending one letter gives 65 bytes. The three marks that are fine later in a code are refused
  // at its start, and the last case shows that non-ASCII letters don't count as letters.
  for (const std::string& code :
       {longest + "a", std::string(), std::string("-a"), std::string(".a"), std::string("_a"),
        std::string("runtime_Disk"), std::string("disk low"), std::string("disk\xC3\xA9")}) {
    EXPECT_FALSE(RuntimeDatabaseStateObservationV2::validWarningCode(code)) << code;
  }
}

TEST(DatabaseStateObservation, CanonicalPayloadIsSortedCompactAndOmitsAbsentValues) {
  auto value = observation();
  // The slash shows that the canonical form writes it plainly and not as an escaped "\/".
  value.databaseId = "db/1";
  EXPECT_EQ(text(value.canonicalData()),
            R"({"database_id":"db/1","generation":3,"health":"healthy","observed_state":"ready"})");

  // Zero is a measurement and must appear in the payload; only an absent value is left out.
  value.observedStorageBytes = 0;
  value.warningCode = "runtime_low";
  EXPECT_EQ(text(value.canonicalData()),
            R"({"database_id":"db/1","generation":3,"health":"healthy","observed_state":"ready",)"
            R"("observed_storage_bytes":0,"warning_code":"runtime_low"})");
  EXPECT_EQ(value.canonicalData(), value.canonicalData());
}

TEST(DatabaseStateObservation, DecodesWithoutValidatingAndRefusesUnknownStates) {
  // An empty id, generation 0 and "deleting" would all fail validate(), yet they decode. A null
  // storage size reads as absent, and the unknown key is ignored.
  const auto decoded = corvel::decodeJson<RuntimeDatabaseStateObservationV2>(corvel::parseJson(
      R"({"database_id":"","generation":0,"observed_state":"deleting","health":"failed",)"
      R"("observed_storage_bytes":null,"extra":1})"));
  EXPECT_EQ(decoded.databaseId, "");
  EXPECT_EQ(decoded.observedState, RuntimeDatabaseObservedStateV2::deleting);
  EXPECT_EQ(decoded.health, RuntimeDatabaseReportHealthV2::failed);
  EXPECT_EQ(decoded.observedStorageBytes, std::nullopt);

  auto full = observation();
  full.observedStorageBytes = 7;
  full.warningCode = "w";
  EXPECT_EQ(corvel::decodeJson<RuntimeDatabaseStateObservationV2>(corvel::encodeJson(full)), full);

  // Each document has one bad value: an unknown health, an unknown state, and a negative
  // generation, which must be refused and not wrap round to a huge unsigned number.
  for (const char* document :
       {R"({"database_id":"d","generation":1,"observed_state":"ready","health":"good"})",
        R"({"database_id":"d","generation":1,"observed_state":"gone","health":"unknown"})",
        R"({"database_id":"d","generation":-1,"observed_state":"ready","health":"unknown"})"}) {
    EXPECT_THROW(
        (void)corvel::decodeJson<RuntimeDatabaseStateObservationV2>(corvel::parseJson(document)),
        corvel::JsonDecodeError)
        << document;
  }
}

TEST(ManagedDatabasePhysicalObservation, CarriesTheObservationFieldsAndKeys) {
  const RuntimeManagedDatabasePhysicalObservationV2 physical{
      .databaseId = "db-1",
      .generation = 2,
      .observedState = RuntimeDatabaseObservedStateV2::degraded,
      .health = RuntimeDatabaseReportHealthV2::degraded,
      .observedStorageBytes = 99,
      .warningCode = "runtime_slow"};
  const auto state = physical.stateObservation();
  EXPECT_EQ(corvel::encodeJson(physical), corvel::encodeJson(state));
  // Decoding the measurement from the state observation's JSON proves that the two formats are
  // interchangeable in this direction too.
  EXPECT_EQ(
      corvel::decodeJson<RuntimeManagedDatabasePhysicalObservationV2>(corvel::encodeJson(state)),
      physical);
}

TEST(DatabaseAttachmentStateObservation, ValidatesAndEncodesCanonically) {
  const RuntimeDatabaseAttachmentStateObservationV2 value{
      .attachmentId = "att/1",
      .attachmentRevision = 2,
      .credentialGeneration = 5,
      .observedState = RuntimeDatabaseAttachmentReportStateV2::attached};
  EXPECT_EQ(text(value.canonicalData()),
            R"({"attachment_id":"att/1","attachment_revision":2,"credential_generation":5,)"
            R"("observed_state":"attached"})");
  EXPECT_EQ(
      corvel::decodeJson<RuntimeDatabaseAttachmentStateObservationV2>(corvel::encodeJson(value)),
      value);

  // Goes through canonicalData() and not validate(), so these cases also prove that the encoder
  // checks its input.
  auto invalid = [&](auto change) {
    auto copy = value;
    change(copy);
    return journalErrorOf([&] { (void)copy.canonicalData(); });
  };
  const auto refused = RuntimeJournalError::boundExceeded("database_attachment_state_observation");
  EXPECT_EQ(invalid([](auto& o) { o.attachmentId.clear(); }), refused);
  EXPECT_EQ(invalid([](auto& o) { o.attachmentId = std::string(257, 'a'); }), refused);
  EXPECT_EQ(invalid([](auto& o) { o.attachmentId = "a\nb"; }), refused);
  EXPECT_EQ(invalid([](auto& o) { o.attachmentRevision = 0; }), refused);
  EXPECT_EQ(invalid([](auto& o) { o.credentialGeneration = 0; }), refused);

  // "ready" is a valid state for a database but not in an attachment report, where the matching
  // word is "attached".
  EXPECT_THROW((void)corvel::decodeJson<RuntimeDatabaseAttachmentStateObservationV2>(
                   corvel::parseJson(R"({"attachment_id":"a","attachment_revision":1,)"
                                     R"("credential_generation":1,"observed_state":"ready"})")),
               corvel::JsonDecodeError);
}

}  // namespace
}  // namespace tavrin
