// The automatic backup schedule of one database: when it runs, in which time zone, how many
// backups it keeps, and its revision, which only grows. The agent keeps it in its journal; a
// schedule update carries it inside a mutation request and its hash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/foundation/json.h"

namespace corvel {

enum class RuntimeBackupCadenceV2 { hourly, daily, weekly };

inline constexpr std::pair<RuntimeBackupCadenceV2, std::string_view>
    kRuntimeBackupCadenceV2Names[] = {
        {RuntimeBackupCadenceV2::hourly, "hourly"},
        {RuntimeBackupCadenceV2::daily, "daily"},
        {RuntimeBackupCadenceV2::weekly, "weekly"},
};
constexpr const auto& enumNames(EnumTag<RuntimeBackupCadenceV2>) {
  return kRuntimeBackupCadenceV2Names;
}

struct RuntimeDatabaseBackupScheduleV2 {
  std::string databaseId;
  bool enabled = false;
  bool r2Enabled = false;  // also copy to object storage; absent or null on input reads false
  std::string timezoneIdentifier;
  RuntimeBackupCadenceV2 cadence = RuntimeBackupCadenceV2::daily;
  std::uint8_t minute = 0;
  std::optional<std::uint8_t> hour = std::nullopt;     // daily and weekly only
  std::optional<std::uint8_t> weekday = std::nullopt;  // weekly only: 1 Monday ... 7 Sunday
  std::uint16_t localRetentionCount = 0;
  std::uint16_t remoteRetentionCount = 0;
  std::uint64_t revision = 0;
  std::optional<Timestamp> lastRunAt = std::nullopt;
  std::optional<Timestamp> nextRunAt = std::nullopt;

  /// Throws RuntimePlanValidationError for the first failure: "backup_schedule.database_id";
  /// "backup_schedule" (revision 0, a time zone this machine does not know, minute over 59,
  /// retention counts outside 1-365 and 1-3650); "backup_schedule.cadence" (hour and weekday
  /// that do not fit the cadence). Reads the system's time-zone database.
  void validate() const;

  bool operator==(const RuntimeDatabaseBackupScheduleV2&) const = default;
};

void to_json(Json& out, const RuntimeDatabaseBackupScheduleV2& value);
void from_json(const Json& in, RuntimeDatabaseBackupScheduleV2& value);

/// Whether two schedules configure the same thing: every field but the last and next run times.
[[nodiscard]] bool sameBackupScheduleConfiguration(const RuntimeDatabaseBackupScheduleV2& a,
                                                   const RuntimeDatabaseBackupScheduleV2& b);

/// True for "UTC", "GMT" and the names of the system's time-zone database
/// (/usr/share/zoneinfo), for example "Europe/Berlin". Names that could leave that directory
/// are refused before any file is looked at.
[[nodiscard]] bool isKnownTimeZoneIdentifier(std::string_view identifier);

/// Asks for the backup schedule of one database.
struct RuntimeDatabaseBackupScheduleRequestV2 {
  std::string databaseId;

  /// Identifier rule, else RuntimePlanValidationError("backup_schedule.database_id").
  void validate() const;

  bool operator==(const RuntimeDatabaseBackupScheduleRequestV2&) const = default;
};

void to_json(Json& out, const RuntimeDatabaseBackupScheduleRequestV2& value);
void from_json(const Json& in, RuntimeDatabaseBackupScheduleRequestV2& value);

/// The public description of the key that protects backups. Its JSON keys are camel case
/// ("fingerprintSHA256", "wrappingAlgorithm", "version"), unlike the other records here.
struct RuntimeBackupRecoveryKeyDescriptorV2 {
  std::string fingerprintSHA256;
  std::string wrappingAlgorithm;
  std::uint16_t version = 0;

  /// A "sha256:" fingerprint, "aes-256-gcm" and version 1, else
  /// RuntimePlanValidationError("backup_recovery.descriptor").
  void validate() const;

  bool operator==(const RuntimeBackupRecoveryKeyDescriptorV2&) const = default;
};

void to_json(Json& out, const RuntimeBackupRecoveryKeyDescriptorV2& value);
void from_json(const Json& in, RuntimeBackupRecoveryKeyDescriptorV2& value);

}  // namespace corvel
