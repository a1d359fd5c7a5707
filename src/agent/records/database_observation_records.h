// What the agent observes of its databases and attachments and tells the backend: the observation
// records with their canonical payload, the queued reports the journal hands out, the candidates
// of the periodic observer and the physical measurement of a managed database. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/records/database_plan_activation_records.h"
#include "shared/database/database_attachment.h"
#include "shared/database/database_resources.h"
#include "shared/foundation/json.h"

namespace tavrin {

/// Canonical payloads of observations are at most this long; the journal refuses longer ones.
inline constexpr std::size_t kDatabaseStateObservationPayloadMaximumBytes = 16384;

/// The health that a database state report carries.
enum class RuntimeDatabaseReportHealthV2 { unknown, healthy, degraded, failed };

inline constexpr std::pair<RuntimeDatabaseReportHealthV2, std::string_view>
    kRuntimeDatabaseReportHealthV2Names[] = {
        {RuntimeDatabaseReportHealthV2::unknown, "unknown"},
        {RuntimeDatabaseReportHealthV2::healthy, "healthy"},
        {RuntimeDatabaseReportHealthV2::degraded, "degraded"},
        {RuntimeDatabaseReportHealthV2::failed, "failed"},
};
constexpr const auto& enumNames(corvel::EnumTag<RuntimeDatabaseReportHealthV2>) {
  return kRuntimeDatabaseReportHealthV2Names;
}

/// The state an attachment report carries. The journal stores "attached" as "ready".
enum class RuntimeDatabaseAttachmentReportStateV2 { pending, attached, degraded, failed, detached };

inline constexpr std::pair<RuntimeDatabaseAttachmentReportStateV2, std::string_view>
    kRuntimeDatabaseAttachmentReportStateV2Names[] = {
        {RuntimeDatabaseAttachmentReportStateV2::pending, "pending"},
        {RuntimeDatabaseAttachmentReportStateV2::attached, "attached"},
        {RuntimeDatabaseAttachmentReportStateV2::degraded, "degraded"},
        {RuntimeDatabaseAttachmentReportStateV2::failed, "failed"},
        {RuntimeDatabaseAttachmentReportStateV2::detached, "detached"},
};
constexpr const auto& enumNames(corvel::EnumTag<RuntimeDatabaseAttachmentReportStateV2>) {
  return kRuntimeDatabaseAttachmentReportStateV2Names;
}

/// One observation of a database at one generation.
struct RuntimeDatabaseStateObservationV2 {
  std::string databaseId;
  std::uint64_t generation = 0;
  corvel::RuntimeDatabaseObservedStateV2 observedState =
      corvel::RuntimeDatabaseObservedStateV2::provisioning;
  RuntimeDatabaseReportHealthV2 health = RuntimeDatabaseReportHealthV2::unknown;
  std::optional<std::uint64_t> observedStorageBytes = std::nullopt;
  std::optional<std::string> warningCode = std::nullopt;

  /// 1-64 bytes, a lower-case ASCII letter or digit first, then only lower-case letters, digits,
  /// "-", "." and "_".
  static bool validWarningCode(std::string_view code);

  /// Bounded identifier, generation above 0, observed state not "deleting", warning code valid
  /// when present; else boundExceeded("database_state_observation").
  void validate() const;

  /// Validates, then the sorted-key JSON; longer than 16384 bytes is
  /// boundExceeded("database_state_observation_payload"). The same observation always gives the
  /// same bytes.
  std::vector<std::uint8_t> canonicalData() const;

  bool operator==(const RuntimeDatabaseStateObservationV2&) const = default;
};

/// Keys "database_id", "generation", "observed_state", "health", "observed_storage_bytes",
/// "warning_code"; absent optionals are left out. Decoding does not validate.
void to_json(corvel::Json& out, const RuntimeDatabaseStateObservationV2& value);
void from_json(const corvel::Json& in, RuntimeDatabaseStateObservationV2& value);

/// One observation of an attachment at one revision and credential generation.
struct RuntimeDatabaseAttachmentStateObservationV2 {
  std::string attachmentId;
  std::uint64_t attachmentRevision = 0;
  std::uint64_t credentialGeneration = 0;
  RuntimeDatabaseAttachmentReportStateV2 observedState =
      RuntimeDatabaseAttachmentReportStateV2::pending;

  /// Bounded identifier, revision and credential generation above 0; else
  /// boundExceeded("database_attachment_state_observation").
  void validate() const;

  /// Validates, then the sorted-key JSON; longer than 16384 bytes is
  /// boundExceeded("database_attachment_state_observation_payload").
  std::vector<std::uint8_t> canonicalData() const;

  bool operator==(const RuntimeDatabaseAttachmentStateObservationV2&) const = default;
};

/// Keys "attachment_id", "attachment_revision", "credential_generation", "observed_state".
/// Decoding does not validate.
void to_json(corvel::Json& out, const RuntimeDatabaseAttachmentStateObservationV2& value);
void from_json(const corvel::Json& in, RuntimeDatabaseAttachmentStateObservationV2& value);

/// A queued database report: its number in the database's stream (never 0) and its observation.
struct RuntimeDatabaseQueuedStateReportV2 {
  std::uint64_t sequence = 0;
  RuntimeDatabaseStateObservationV2 observation;

  bool operator==(const RuntimeDatabaseQueuedStateReportV2&) const = default;
};

/// A queued attachment report: its number in the attachment's stream and its observation.
struct RuntimeDatabaseQueuedAttachmentStateReportV2 {
  std::uint64_t sequence = 0;
  RuntimeDatabaseAttachmentStateObservationV2 observation;

  bool operator==(const RuntimeDatabaseQueuedAttachmentStateReportV2&) const = default;
};

/// An attachment the periodic observer should look at, with the report state its stored desired
/// and observed states call for and the activation context of the application's active release
/// (absent without an active release).
struct RuntimeDatabaseAttachmentObservationCandidateV2 {
  corvel::RuntimeDatabaseStatusV2 database;
  corvel::RuntimeDatabaseAttachmentV2 attachment;
  RuntimeDatabaseAttachmentReportStateV2 observedState =
      RuntimeDatabaseAttachmentReportStateV2::pending;
  std::optional<RuntimeDatabasePlanActivationContextV2> activationContext = std::nullopt;

  bool operator==(const RuntimeDatabaseAttachmentObservationCandidateV2&) const = default;
};

/// What the datastore side measures of a managed database: the fields of a state observation.
struct RuntimeManagedDatabasePhysicalObservationV2 {
  std::string databaseId;
  std::uint64_t generation = 0;
  corvel::RuntimeDatabaseObservedStateV2 observedState =
      corvel::RuntimeDatabaseObservedStateV2::provisioning;
  RuntimeDatabaseReportHealthV2 health = RuntimeDatabaseReportHealthV2::unknown;
  std::optional<std::uint64_t> observedStorageBytes = std::nullopt;
  std::optional<std::string> warningCode = std::nullopt;

  /// The same fields as a state observation (not validated).
  RuntimeDatabaseStateObservationV2 stateObservation() const;

  bool operator==(const RuntimeManagedDatabasePhysicalObservationV2&) const = default;
};

/// The keys of the state observation.
void to_json(corvel::Json& out, const RuntimeManagedDatabasePhysicalObservationV2& value);
void from_json(const corvel::Json& in, RuntimeManagedDatabasePhysicalObservationV2& value);

}  // namespace tavrin
