/*
 * Decides whether a backup schedule or recovery key descriptor is acceptable, and maps these
 * records to JSON. Decoding checks presence, type and width, while ranges and the fit between
 * fields are left to validate(), which callers run afterwards. Schedule validation consults the
 * time-zone files of the machine it runs on, so the same schedule can pass on one host and fail on
 * another.
 */
#include "shared/database/backup_schedule_v2.h"

#include <array>
#include <filesystem>
#include <fstream>

#include "shared/foundation/encoding.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

constexpr std::string_view kZoneInfoDirectory = "/usr/share/zoneinfo/";
constexpr std::size_t kMaximumTimeZoneIdentifierBytes = 255;

// The ranges are spelled out so the answer does not depend on the locale. A dot is not in the set,
// which is what rules out "." and ".." segments.
bool isTimeZoneNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '_' || c == '-' || c == '+';
}

// Only plain segments: no "." or ".." that could walk out of the zone directory, no empty one.
bool isSafeZonePath(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > kMaximumTimeZoneIdentifierBytes) return false;
  for (char c : identifier) {
    if (!isTimeZoneNameCharacter(c)) return false;
  }
  std::size_t start = 0;
  // The bound is <= so that a trailing slash is caught: for "Europe/" the second round starts at
  // 7, the size, finds an empty segment and returns false. "Europe/Berlin" yields 0 to 6 and 7 to
  // 13, then start becomes 14 and the loop ends.
  while (start <= identifier.size()) {
    std::size_t end = identifier.find('/', start);
    if (end == std::string_view::npos) end = identifier.size();
    if (end == start) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool isKnownTimeZoneIdentifier(std::string_view identifier) {
  // These two names are accepted without touching the disk, so they work on a machine that has no
  // zone files.
  if (identifier == "UTC" || identifier == "GMT") return true;
  if (!isSafeZonePath(identifier)) return false;
  const std::filesystem::path path = std::string(kZoneInfoDirectory) + std::string(identifier);
  // With an error code the file check reports false for a missing or unreadable path instead of
  // throwing.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  std::ifstream file(path, std::ios::binary);
  std::array<char, 4> magic{};
  file.read(magic.data(), magic.size());
  // Zone files begin with the four bytes "TZif". Other files in that directory, such as text
  // tables, fail here, and a file shorter than four bytes fails the count.
  return file.gcount() == 4 && std::string_view(magic.data(), magic.size()) == "TZif";
}

void RuntimeDatabaseBackupScheduleV2::validate() const {
  RuntimePlanV1Validator::identifier(databaseId, "backup_schedule.database_id");
  // Evaluation stops at the first failed condition, so the zone file is opened only once the
  // revision has passed. All these failures share one field name, so the error does not tell them
  // apart.
  if (revision < 1 || !isKnownTimeZoneIdentifier(timezoneIdentifier) || minute > 59 ||
      localRetentionCount < 1 || localRetentionCount > 365 || remoteRetentionCount < 1 ||
      remoteRetentionCount > 3650) {
    throw RuntimePlanValidationError("backup_schedule");
  }
  // Starts false so that a cadence value matching no case is refused too.
  bool fits = false;
  switch (cadence) {
    case RuntimeBackupCadenceV2::hourly:
      fits = !hour && !weekday;
      break;
    case RuntimeBackupCadenceV2::daily:
      // The presence test must come before the dereference. Hour 0 is valid and differs from an
      // absent hour, because the optional itself is tested and not its value.
      fits = hour && *hour <= 23 && !weekday;
      break;
    case RuntimeBackupCadenceV2::weekly:
      fits = hour && *hour <= 23 && weekday && *weekday >= 1 && *weekday <= 7;
      break;
  }
  if (!fits) throw RuntimePlanValidationError("backup_schedule.cadence");
}

bool sameBackupScheduleConfiguration(const RuntimeDatabaseBackupScheduleV2& a,
                                     const RuntimeDatabaseBackupScheduleV2& b) {
  // The fields are listed by hand, unlike the defaulted operator==, which also compares the run
  // times. A new configuration field has to be added here, or a change to it would go unnoticed.
  return a.databaseId == b.databaseId && a.enabled == b.enabled && a.r2Enabled == b.r2Enabled &&
         a.timezoneIdentifier == b.timezoneIdentifier && a.cadence == b.cadence &&
         a.minute == b.minute && a.hour == b.hour && a.weekday == b.weekday &&
         a.localRetentionCount == b.localRetentionCount &&
         a.remoteRetentionCount == b.remoteRetentionCount && a.revision == b.revision;
}

void to_json(Json& out, const RuntimeDatabaseBackupScheduleV2& value) {
  putField(out, "database_id", value.databaseId);
  putField(out, "enabled", value.enabled);
  putField(out, "r2_enabled", value.r2Enabled);
  putField(out, "timezone_identifier", value.timezoneIdentifier);
  putField(out, "cadence", value.cadence);
  putField(out, "minute", value.minute);
  // An empty optional leaves its key out of the object; no null is written.
  putOptional(out, "hour", value.hour);
  putOptional(out, "weekday", value.weekday);
  putField(out, "local_retention_count", value.localRetentionCount);
  putField(out, "remote_retention_count", value.remoteRetentionCount);
  putField(out, "revision", value.revision);
  putOptional(out, "last_run_at", value.lastRunAt);
  putOptional(out, "next_run_at", value.nextRunAt);
}

void from_json(const Json& in, RuntimeDatabaseBackupScheduleV2& value) {
  value.databaseId = requireField<std::string>(in, "database_id");
  value.enabled = requireField<bool>(in, "enabled");
  value.r2Enabled = fieldOr<bool>(in, "r2_enabled", false);
  value.timezoneIdentifier = requireField<std::string>(in, "timezone_identifier");
  value.cadence = requireField<RuntimeBackupCadenceV2>(in, "cadence");
  // A value such as 256 does not fit eight bits and fails while decoding; 60 fits and is left for
  // validate() to refuse.
  value.minute = requireField<std::uint8_t>(in, "minute");
  value.hour = optionalField<std::uint8_t>(in, "hour");
  value.weekday = optionalField<std::uint8_t>(in, "weekday");
  value.localRetentionCount = requireField<std::uint16_t>(in, "local_retention_count");
  value.remoteRetentionCount = requireField<std::uint16_t>(in, "remote_retention_count");
  value.revision = requireField<std::uint64_t>(in, "revision");
  value.lastRunAt = optionalField<Timestamp>(in, "last_run_at");
  value.nextRunAt = optionalField<Timestamp>(in, "next_run_at");
}

void RuntimeDatabaseBackupScheduleRequestV2::validate() const {
  RuntimePlanV1Validator::identifier(databaseId, "backup_schedule.database_id");
}

void to_json(Json& out, const RuntimeDatabaseBackupScheduleRequestV2& value) {
  putField(out, "database_id", value.databaseId);
}

void from_json(const Json& in, RuntimeDatabaseBackupScheduleRequestV2& value) {
  value.databaseId = requireField<std::string>(in, "database_id");
}

void RuntimeBackupRecoveryKeyDescriptorV2::validate() const {
  // The algorithm name is compared exactly, including case, so "AES-256-GCM" is refused.
  if (!isSha256DigestString(fingerprintSHA256) || wrappingAlgorithm != "aes-256-gcm" ||
      version != 1) {
    throw RuntimePlanValidationError("backup_recovery.descriptor");
  }
}

void to_json(Json& out, const RuntimeBackupRecoveryKeyDescriptorV2& value) {
  putField(out, "fingerprintSHA256", value.fingerprintSHA256);
  putField(out, "wrappingAlgorithm", value.wrappingAlgorithm);
  putField(out, "version", value.version);
}

void from_json(const Json& in, RuntimeBackupRecoveryKeyDescriptorV2& value) {
  value.fingerprintSHA256 = requireField<std::string>(in, "fingerprintSHA256");
  value.wrappingAlgorithm = requireField<std::string>(in, "wrappingAlgorithm");
  value.version = requireField<std::uint16_t>(in, "version");
}

}  // namespace corvel
