/*
 * Exercises the decoding, validation and comparison of backup schedules, and the two smaller
 * records beside them. The schedule tests derive their inputs from dailySchedule(), which is valid
 * as it stands, so a reported field can be traced to the change a case made. Cases that get as far
 * as the time zone need a zone database holding Europe/Berlin on the test machine.
 */
#include "shared/database/backup_schedule_v2.h"

#include <gtest/gtest.h>

#include "shared/plan/validation.h"

namespace corvel {
namespace {

using Schedule = RuntimeDatabaseBackupScheduleV2;

// weekday is left unset because a daily schedule must not have one. Changing the cadence alone
// therefore gives an invalid schedule, and the cases below adjust hour and weekday to match.
Schedule dailySchedule() {
  return {.databaseId = "db-1",
          .enabled = true,
          .r2Enabled = false,
          .timezoneIdentifier = "Europe/Berlin",
          .cadence = RuntimeBackupCadenceV2::daily,
          .minute = 30,
          .hour = 3,
          .localRetentionCount = 7,
          .remoteRetentionCount = 30,
          .revision = 1};
}

// Turns the outcome of validate() into a string that can be compared: the field name of the error,
// or an empty string when nothing was thrown. An exception of another type passes through and
// fails the test.
std::string fieldOf(const Schedule& schedule) {
  try {
    schedule.validate();
  } catch (const RuntimePlanValidationError& error) {
    return error.field();
  }
  return "";
}

TEST(RuntimeDatabaseBackupScheduleV2, DecodesWithoutR2AndAlwaysWritesIt) {
  // The input leaves out r2_enabled, weekday and next_run_at, gives hour as null and adds an
  // unknown key, so one decode covers absent, null and surplus members.
  const Json in = parseJson(
      R"({"database_id":"db-1","enabled":true,"timezone_identifier":"UTC","cadence":"hourly",)"
      R"("minute":5,"hour":null,"local_retention_count":3,"remote_retention_count":4,)"
      R"("revision":2,"last_run_at":"2026-01-01T00:00:00Z","extra":1})");
  const Schedule schedule = decodeJson<Schedule>(in);
  EXPECT_FALSE(schedule.r2Enabled);
  EXPECT_FALSE(schedule.hour.has_value());
  ASSERT_TRUE(schedule.lastRunAt.has_value());
  const Json out = encodeJson(schedule);
  EXPECT_EQ(out.at("r2_enabled"), false);
  // hour came in as null but goes out as a missing key, so the output text may differ from the
  // input while the decoded values stay equal.
  EXPECT_FALSE(out.contains("hour"));
  EXPECT_FALSE(out.contains("next_run_at"));
  EXPECT_EQ(decodeJson<Schedule>(out), schedule);
}

TEST(RuntimeDatabaseBackupScheduleV2, DecodingRefusesValuesOutsideTheirWidthOrEnumeration) {
  Json in = encodeJson(dailySchedule());
  // One more than an unsigned byte can hold; wrapping round to 0 would have produced a valid
  // minute.
  in["minute"] = 256;
  EXPECT_THROW(decodeJson<Schedule>(in), JsonDecodeError);
  in = encodeJson(dailySchedule());
  // Cadence names are matched with their case, and the known name is "daily".
  in["cadence"] = "Daily";
  EXPECT_THROW(decodeJson<Schedule>(in), JsonDecodeError);
  in = encodeJson(dailySchedule());
  in["minute"] = 60;  // decodes; validation refuses it
  EXPECT_EQ(fieldOf(decodeJson<Schedule>(in)), "backup_schedule");
}

TEST(RuntimeDatabaseBackupScheduleV2, ValidatesInOrder) {
  // Returns a changed copy, so each row of the table states only how it departs from the valid
  // daily schedule.
  const auto with = [](auto change) {
    Schedule schedule = dailySchedule();
    change(schedule);
    return schedule;
  };
  using C = RuntimeBackupCadenceV2;
  // Rows sit on both sides of several limits, such as weekday 7 and 8 or hour 23 and 24. An
  // expected field of "" means that the schedule must validate.
  const struct {
    const char* why;
    Schedule schedule;
    std::string field;
  } cases[] = {
      {"valid daily", dailySchedule(), ""},
      {"valid hourly", with([](Schedule& s) {
         s.cadence = C::hourly;
         // The base schedule has hour 3, which an hourly cadence refuses, so it has to be cleared.
         s.hour.reset();
       }),
       ""},
      {"valid weekly Sunday", with([](Schedule& s) {
         s.cadence = C::weekly;
         s.weekday = 7;
         s.hour = 23;
       }),
       ""},
      {"UTC", with([](Schedule& s) { s.timezoneIdentifier = "UTC"; }), ""},
      {"bad database id", with([](Schedule& s) {
         s.databaseId = "db 1";
         // A second fault that would report "backup_schedule"; the expected name shows that the
         // database identifier is checked first.
         s.revision = 0;
       }),
       "backup_schedule.database_id"},
      {"revision 0", with([](Schedule& s) { s.revision = 0; }), "backup_schedule"},
      {"unknown zone", with([](Schedule& s) { s.timezoneIdentifier = "Mars/Olympus"; }),
       "backup_schedule"},
      {"zone outside the database",
       with([](Schedule& s) { s.timezoneIdentifier = "../zoneinfo/UTC"; }), "backup_schedule"},
      {"zone directory", with([](Schedule& s) { s.timezoneIdentifier = "Europe"; }),
       "backup_schedule"},
      {"local retention 0", with([](Schedule& s) { s.localRetentionCount = 0; }),
       "backup_schedule"},
      {"local retention 366", with([](Schedule& s) { s.localRetentionCount = 366; }),
       "backup_schedule"},
      {"remote retention 3651", with([](Schedule& s) { s.remoteRetentionCount = 3651; }),
       "backup_schedule"},
      {"hourly with hour", with([](Schedule& s) { s.cadence = C::hourly; }),
       "backup_schedule.cadence"},
      {"daily with weekday", with([](Schedule& s) { s.weekday = 1; }), "backup_schedule.cadence"},
      {"daily hour 24", with([](Schedule& s) { s.hour = 24; }), "backup_schedule.cadence"},
      {"weekly weekday 0", with([](Schedule& s) {
         s.cadence = C::weekly;
         // The hour 3 of the base schedule still fits a weekly cadence, so the weekday is the one
         // fault here.
         s.weekday = 0;
       }),
       "backup_schedule.cadence"},
      {"weekly weekday 8", with([](Schedule& s) {
         s.cadence = C::weekly;
         s.weekday = 8;
       }),
       "backup_schedule.cadence"},
      {"weekly without hour", with([](Schedule& s) {
         s.cadence = C::weekly;
         s.weekday = 1;
         s.hour.reset();
       }),
       "backup_schedule.cadence"},
  };
  for (const auto& c : cases) {
    // Adds the row's description to a failure message, since the rows share a single assertion.
    SCOPED_TRACE(c.why);
    EXPECT_EQ(fieldOf(c.schedule), c.field);
  }
}

TEST(RuntimeDatabaseBackupScheduleV2, SameConfigurationIgnoresOnlyTheRunTimes) {
  Schedule stored = dailySchedule();
  Schedule other = stored;
  // Both run times differ here, so operator== would call the schedules unequal while the
  // configuration comparison must not.
  other.lastRunAt = Timestamp(std::chrono::seconds(100));
  other.nextRunAt = Timestamp(std::chrono::seconds(200));
  EXPECT_TRUE(sameBackupScheduleConfiguration(stored, other));
  other.r2Enabled = true;
  EXPECT_FALSE(sameBackupScheduleConfiguration(stored, other));
  // Starts again from the stored schedule; otherwise the changed r2Enabled would still cause the
  // difference and the retention count would go untested.
  other = stored;
  other.remoteRetentionCount = 31;
  EXPECT_FALSE(sameBackupScheduleConfiguration(stored, other));
}

TEST(RuntimeBackupRecoveryKeyDescriptorV2, UsesCamelCaseKeysAndValidatesEveryField) {
  const std::string fingerprint =
      "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const RuntimeBackupRecoveryKeyDescriptorV2 descriptor =
      decodeJson<RuntimeBackupRecoveryKeyDescriptorV2>(
          parseJson(R"({"fingerprintSHA256":")" + fingerprint +
                    R"(","wrappingAlgorithm":"aes-256-gcm","version":1})"));
  EXPECT_NO_THROW(descriptor.validate());
  EXPECT_EQ(decodeJson<RuntimeBackupRecoveryKeyDescriptorV2>(encodeJson(descriptor)), descriptor);
  // The same values under snake case keys must fail to decode, which fixes the camel case spelling
  // as part of the format.
  EXPECT_THROW(decodeJson<RuntimeBackupRecoveryKeyDescriptorV2>(
                   parseJson(R"({"fingerprint_sha256":")" + fingerprint +
                             R"(","wrapping_algorithm":"aes-256-gcm","version":1})")),
               JsonDecodeError);

  const auto with = [&](auto change) {
    RuntimeBackupRecoveryKeyDescriptorV2 changed = descriptor;
    change(changed);
    return changed;
  };
  using D = RuntimeBackupRecoveryKeyDescriptorV2;
  // Each descriptor has one fault: a different version, the algorithm in capitals, or a digest
  // with 63 hexadecimal digits in place of 64.
  for (const D& invalid :
       {with([](D& d) { d.version = 2; }), with([](D& d) { d.wrappingAlgorithm = "AES-256-GCM"; }),
        with([](D& d) { d.fingerprintSHA256.pop_back(); })}) {
    EXPECT_THROW(invalid.validate(), RuntimePlanValidationError);
  }
}

TEST(RuntimeDatabaseBackupScheduleRequestV2, ValidatesTheDatabaseId) {
  EXPECT_NO_THROW(RuntimeDatabaseBackupScheduleRequestV2{"db-1"}.validate());
  try {
    RuntimeDatabaseBackupScheduleRequestV2{""}.validate();
    ADD_FAILURE() << "an empty id passed";
  } catch (const RuntimePlanValidationError& error) {
    EXPECT_EQ(error.field(), "backup_schedule.database_id");
  }
}

}  // namespace
}  // namespace corvel
