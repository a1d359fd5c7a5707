// The small rules of the journal's entry points: which texts count as checkpoint names and local
// URLs, what checkpoint evidence must satisfy before it is written, and the checks and encodings
// of stored values. All pure; each failure is a RuntimeJournalError whose payload names the rule.
// The identifier and digest rules that the records follow as well are in record_checks.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records/database_observation_records.h"
#include "agent/records/journal_records.h"
#include "agent/records/record_checks.h"
#include "shared/plan/secret_reference.h"

namespace tavrin {

/// An operation checkpoint name: a bounded identifier of at most 128 bytes.
[[nodiscard]] bool isCheckpointName(std::string_view checkpoint);

/// An http URL to 127.0.0.1, localhost or ::1 with a port and nothing else that could carry a
/// credential or redirect (no user, password, query or fragment), at most 2048 bytes.
[[nodiscard]] bool isPrivateLocalURL(std::string_view url);

/// Throws boundExceeded naming the evidence ("source_evidence", "artifact_evidence", ...) when a
/// piece of checkpoint evidence breaks its rule.
void validateCheckpointEvidence(const RuntimeDeploymentCheckpointEvidence& evidence);

/// The number of upload parts for an encrypted size, at most 10000; both sizes must be above 0.
/// Throws boundExceeded "database_r2_upload" otherwise.
[[nodiscard]] std::uint64_t databaseR2PartCount(std::uint64_t encryptedSize,
                                                std::uint64_t partSize);

/// An event detail: the map as sorted-key JSON, at most 16384 bytes of UTF-8. Throws
/// boundExceeded "event_detail" otherwise.
[[nodiscard]] std::string smallJSON(const std::map<std::string, std::string>& fields);

/// A queued state report's payload (1 to 16384 bytes) and its digest (64 lower-case hex digits of
/// its SHA-256, no prefix). Throws corruptDatabase "state report payload integrity failed".
void validateQueuedStateReportPayload(std::span<const std::uint8_t> payload,
                                      std::string_view digest);

/// Whether an attachment report's observed state may follow its desired state.
[[nodiscard]] bool attachmentReportStateIsCompatible(std::string_view desiredState,
                                                     std::string_view observedReportState);

/// From a database's observed state raw value and whether it is managed (an external one is
/// never reported healthy: the agent does not run it). An unknown state gives unknown.
[[nodiscard]] RuntimeDatabaseReportHealthV2 reportHealth(std::string_view observedState,
                                                         bool managed);

/// True when `date`, written as ISO 8601 and read back, equals `evidenceDate` exactly: the stored
/// date is the whole-second projection of the evidence.
[[nodiscard]] bool preparedArtifactDateProjectionMatches(
    std::chrono::system_clock::time_point date, std::chrono::system_clock::time_point evidenceDate);

/// The secrets of a configuration re-authored without a rebuild: the active build-scope references
/// in order, then every requested one (the active runtime-scope ones are replaced). A requested
/// build-scope reference is invalidTransition (the image would need a rebuild); more than 64 in
/// the result is boundExceeded "database_reconfiguration_secrets".
[[nodiscard]] std::vector<corvel::RuntimeSecretReferenceV1>
databaseReconfigurationSecretReferencesV2(
    const std::vector<corvel::RuntimeSecretReferenceV1>& active,
    const std::vector<corvel::RuntimeSecretReferenceV1>& requested);

}  // namespace tavrin
