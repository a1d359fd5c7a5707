/*
 * Checks observations of databases and attachments and turns them into the canonical bytes that
 * are reported. canonicalData() runs validate(), encodes through to_json and then applies the size
 * limit, so an invalid observation yields no bytes. Decoding goes the other way without
 * validation, which leaves that step to the caller. A physical measurement borrows the encoding of
 * the state observation by converting to and from it.
 */
#include "agent/records/database_observation_records.h"

#include <string>

#include "agent/records/journal_error.h"
#include "agent/records/record_checks.h"
#include "shared/foundation/canonical_json.h"

namespace tavrin {

namespace {

// Compares against ASCII ranges, so the answer doesn't depend on the locale, and bytes of
// multi-byte UTF-8 characters fail whether char is signed or not.
bool isLowerAlphanumeric(char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9');
}

std::vector<std::uint8_t> payloadBytes(const corvel::Json& document, const char* label) {
  std::string text = corvel::canonicalJson(document);
  // The limit applies to the serialized text, so JSON quotes and keys count too; 16384 bytes pass
  // and 16385 are refused.
  if (text.size() > kDatabaseStateObservationPayloadMaximumBytes) {
    throw RuntimeJournalError::boundExceeded(label);
  }
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

bool RuntimeDatabaseStateObservationV2::validWarningCode(std::string_view code) {
  // The emptiness test has to come first, since front() on an empty view is undefined. The first
  // byte follows a stricter rule than the rest: "a_" is valid, "_a" is not.
  if (code.empty() || code.size() > 64 || !isLowerAlphanumeric(code.front())) return false;
  for (char byte : code) {
    if (!isLowerAlphanumeric(byte) && byte != '-' && byte != '.' && byte != '_') return false;
  }
  return true;
}

void RuntimeDatabaseStateObservationV2::validate() const {
  // An absent warning code is skipped, but one that is present and empty is refused. Health and
  // storage size are not restricted here.
  if (!isBoundedIdentifier(databaseId) || generation == 0 ||
      observedState == corvel::RuntimeDatabaseObservedStateV2::deleting ||
      (warningCode && !validWarningCode(*warningCode))) {
    throw RuntimeJournalError::boundExceeded("database_state_observation");
  }
}

std::vector<std::uint8_t> RuntimeDatabaseStateObservationV2::canonicalData() const {
  // Validating first means a bad field is reported under the observation's label, not the
  // payload's.
  validate();
  return payloadBytes(corvel::encodeJson(*this), "database_state_observation_payload");
}

void to_json(corvel::Json& out, const RuntimeDatabaseStateObservationV2& value) {
  out = corvel::Json::object();
  corvel::putField(out, "database_id", value.databaseId);
  corvel::putField(out, "generation", value.generation);
  corvel::putField(out, "observed_state", value.observedState);
  corvel::putField(out, "health", value.health);
  corvel::putOptional(out, "observed_storage_bytes", value.observedStorageBytes);
  corvel::putOptional(out, "warning_code", value.warningCode);
}

// Fields are assigned one by one, so if a later key is refused, value is left partly overwritten.
void from_json(const corvel::Json& in, RuntimeDatabaseStateObservationV2& value) {
  value.databaseId = corvel::requireField<std::string>(in, "database_id");
  value.generation = corvel::requireField<std::uint64_t>(in, "generation");
  value.observedState =
      corvel::requireField<corvel::RuntimeDatabaseObservedStateV2>(in, "observed_state");
  value.health = corvel::requireField<RuntimeDatabaseReportHealthV2>(in, "health");
  value.observedStorageBytes = corvel::optionalField<std::uint64_t>(in, "observed_storage_bytes");
  value.warningCode = corvel::optionalField<std::string>(in, "warning_code");
}

void RuntimeDatabaseAttachmentStateObservationV2::validate() const {
  // Zero is the default of both counters, so an observation whose counters were never filled in is
  // refused.
  if (!isBoundedIdentifier(attachmentId) || attachmentRevision == 0 || credentialGeneration == 0) {
    throw RuntimeJournalError::boundExceeded("database_attachment_state_observation");
  }
}

std::vector<std::uint8_t> RuntimeDatabaseAttachmentStateObservationV2::canonicalData() const {
  validate();
  return payloadBytes(corvel::encodeJson(*this), "database_attachment_state_observation_payload");
}

void to_json(corvel::Json& out, const RuntimeDatabaseAttachmentStateObservationV2& value) {
  out = corvel::Json::object();
  corvel::putField(out, "attachment_id", value.attachmentId);
  corvel::putField(out, "attachment_revision", value.attachmentRevision);
  corvel::putField(out, "credential_generation", value.credentialGeneration);
  corvel::putField(out, "observed_state", value.observedState);
}

void from_json(const corvel::Json& in, RuntimeDatabaseAttachmentStateObservationV2& value) {
  value.attachmentId = corvel::requireField<std::string>(in, "attachment_id");
  value.attachmentRevision = corvel::requireField<std::uint64_t>(in, "attachment_revision");
  value.credentialGeneration = corvel::requireField<std::uint64_t>(in, "credential_generation");
  value.observedState =
      corvel::requireField<RuntimeDatabaseAttachmentReportStateV2>(in, "observed_state");
}

RuntimeDatabaseStateObservationV2 RuntimeManagedDatabasePhysicalObservationV2::stateObservation()
    const {
  return RuntimeDatabaseStateObservationV2{.databaseId = databaseId,
                                           .generation = generation,
                                           .observedState = observedState,
                                           .health = health,
                                           .observedStorageBytes = observedStorageBytes,
                                           .warningCode = warningCode};
}

void to_json(corvel::Json& out, const RuntimeManagedDatabasePhysicalObservationV2& value) {
  // The argument's type selects the state observation's overload, so this doesn't call itself, and
  // both records share one set of keys.
  to_json(out, value.stateObservation());
}

void from_json(const corvel::Json& in, RuntimeManagedDatabasePhysicalObservationV2& value) {
  // Decoding into a local first leaves value untouched if a key is refused.
  RuntimeDatabaseStateObservationV2 fields;
  from_json(in, fields);
  value = RuntimeManagedDatabasePhysicalObservationV2{
      .databaseId = std::move(fields.databaseId),
      .generation = fields.generation,
      .observedState = fields.observedState,
      .health = fields.health,
      .observedStorageBytes = fields.observedStorageBytes,
      .warningCode = std::move(fields.warningCode)};
}

}  // namespace tavrin
