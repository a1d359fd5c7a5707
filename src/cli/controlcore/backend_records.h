// The answer records of the command-line tool's backend client. They hold data only: one fixed
// snake_case key per field, read strictly (a required key present with its type, an optional one
// absent when missing or null, other keys ignored, a failure anywhere failing the whole answer)
// and written under the same keys with absent optional fields left out. States, modes, kinds and
// statuses are texts kept as received; only the commands compare them.
//
// Addresses (URLs) are kept as the text received, which must parse as a URL. Dates follow the
// shared ISO 8601 rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/foundation/json.h"
#include "shared/foundation/secret_string.h"

namespace tavrin {

using corvel::Json;
using corvel::Timestamp;

/// The answer of calls whose 2xx body is never read.
struct EmptyBackendResponse {
  // With no members to compare, two of these are equal whatever the answers behind them contained.
  bool operator==(const EmptyBackendResponse&) const = default;
};

// An aggregate without constructors: positional initialisers bind in declaration order, so
// swapping two neighbouring strings would still compile and quietly exchange their values. Add or
// move fields with that in mind.
struct CLIControlPlaneApp {
  std::string id;
  std::string orgId;
  std::string name;
  std::string slug;
  std::string accessMode;
  // Missing and null both read as an empty optional and cannot be told apart afterwards. An empty
  // string is different: it is a present value, and it is written back under its key.
  std::optional<std::string> managedHostname = std::nullopt;
  // The defaulted comparison goes member by member in declaration order, so a new field takes part
  // without an edit here. The field's type must itself have ==, otherwise this operator becomes
  // deleted and code comparing two records stops compiling.
  bool operator==(const CLIControlPlaneApp&) const = default;
};

struct CLIControlPlaneRoute {
  std::string id;
  std::string hostname;
  bool operator==(const CLIControlPlaneRoute&) const = default;
};

// The numbers are carried as received; nothing in this struct derives remaining from included and
// used, or overLimit from either. An absent count is not zero: an answer with only used 3 and
// overLimit false leaves included empty, which compares unequal to a record whose included is 0.
struct CLIBillingUsage {
  std::optional<std::int64_t> included = std::nullopt;
  // Plain numbers and flags in these records carry an initialiser because a default-constructed
  // record would otherwise hold indeterminate values in them. Strings and vectors start empty by
  // themselves.
  std::int64_t used = 0;
  std::optional<std::int64_t> remaining = std::nullopt;
  bool overLimit = false;
  std::optional<std::int64_t> suspended = std::nullopt;
  bool operator==(const CLIBillingUsage&) const = default;
};

struct CLIBandwidthUsage {
  Timestamp periodStart;
  Timestamp periodEnd;
  // Byte counts need 64 bits: 2 GiB is 2147483648, already one more than a signed 32-bit integer
  // can hold.
  std::int64_t limitBytes = 0;
  std::int64_t usedBytes = 0;
  std::int64_t remainingBytes = 0;
  double percentUsed = 0;
  std::string enforcementState;
  std::optional<Timestamp> lastMeteredAt = std::nullopt;
  // percentUsed is compared exactly, without tolerance, so values computed along different routes
  // can differ in the last bit: 0.1 + 0.2 does not equal 0.3 as doubles.
  bool operator==(const CLIBandwidthUsage&) const = default;
};

// Apps, databases and custom domains share one usage shape, while bandwidth has its own with a
// period and byte counts. These four are required, so a malformed field inside one of them fails
// the whole summary.
struct CLIBillingSummary {
  std::string plan;
  std::string status;
  std::optional<Timestamp> currentPeriodEnd = std::nullopt;
  CLIBillingUsage apps;
  CLIBillingUsage databases;
  CLIBillingUsage customDomains;
  CLIBandwidthUsage bandwidth;
  bool cliEnabled = false;
  std::string collaborationStatus;
  bool cancelAtPeriodEnd = false;
  bool paymentActionRequired = false;
  std::string effectiveEntitlementState;
  std::optional<Timestamp> paymentGraceStartedAt = std::nullopt;
  std::optional<Timestamp> paymentGraceEndsAt = std::nullopt;
  std::optional<std::string> freeTierSelectionMode = std::nullopt;
  // Three cases have to stay apart: no list at all, a list that is present but empty, and a filled
  // list. Received as [], the optional is engaged around an empty vector and is written back as
  // []; received as null, it is empty and its key is left out. Test the optional before looking at
  // the size.
  std::optional<std::vector<std::string>> freeTierSelectedAppIds = std::nullopt;
  std::optional<std::vector<std::string>> freeTierSelectedDatabaseIds = std::nullopt;
  bool operator==(const CLIBillingSummary&) const = default;
};

struct CLIFreeTierAppCandidate {
  std::string id;
  std::string name;
  bool selected = false;
  bool billingSuspended = false;
  std::vector<std::string> requiredDatabaseIds;
  bool operator==(const CLIFreeTierAppCandidate&) const = default;
};

struct CLIFreeTierDatabaseCandidate {
  std::string id;
  std::string name;
  bool selected = false;
  bool billingSuspended = false;
  std::vector<std::string> requiredBySelectedAppIds;
  bool operator==(const CLIFreeTierDatabaseCandidate&) const = default;
};

// The choice appears twice, as id lists here and as selected flags on the candidates below. The
// struct does not tie the two together, so code that changes an id list leaves the flags as they
// were.
struct CLIFreeTierSelection {
  std::string orgId;
  std::string mode;
  std::int64_t version = 0;
  std::int64_t appLimit = 0;
  std::int64_t databaseLimit = 0;
  std::vector<std::string> selectedAppIds;
  std::vector<std::string> selectedDatabaseIds;
  std::vector<CLIFreeTierAppCandidate> apps;
  std::vector<CLIFreeTierDatabaseCandidate> databases;
  std::optional<Timestamp> effectiveAt = std::nullopt;
  // Vector comparison respects order and duplicates: the ids a, b and b, a make two selections
  // unequal even though they name the same set.
  bool operator==(const CLIFreeTierSelection&) const = default;
};

struct CLIBillingSession {
  std::string checkoutURL;
  // Compared as text, so two spellings of one address, such as differing letter case in the host,
  // count as different.
  bool operator==(const CLIBillingSession&) const = default;
};

struct CLIBillingInvoice {
  std::string invoiceId;
  std::optional<std::string> status = std::nullopt;
  std::optional<std::string> currency = std::nullopt;
  std::optional<std::int64_t> totalCents = std::nullopt;
  std::optional<std::int64_t> amountPaidCents = std::nullopt;
  // An integer, unlike the Timestamp fields of the other records, so the ISO 8601 rule does not
  // apply to it and a date text here fails the answer.
  std::optional<std::int64_t> createdAtEpoch = std::nullopt;
  std::optional<std::string> hostedInvoiceURL = std::nullopt;
  std::optional<std::string> invoicePDFURL = std::nullopt;
  bool operator==(const CLIBillingInvoice&) const = default;
};

/// The invoice answer's wrapper; only the backend client sees it.
struct CLIBillingInvoicesResponse {
  std::vector<CLIBillingInvoice> items;
  bool operator==(const CLIBillingInvoicesResponse&) const = default;
};

struct CLIAppLaunch {
  std::string launchURL;
  Timestamp expiresAt;
  bool operator==(const CLIAppLaunch&) const = default;
};

struct CLIAppAccessActivity {
  std::string id;
  std::string action;
  std::string actorLabel;
  Timestamp occurredAt;
  bool succeeded = false;
  std::optional<std::string> safeReason = std::nullopt;
  bool operator==(const CLIAppAccessActivity&) const = default;
};

struct CLIAppAccessPolicy {
  std::string appId;
  std::string orgId;
  std::string accessMode;
  std::int64_t accessEpoch = 0;
  bool canManage = false;
  std::int64_t sharingContractVersion = 0;
  bool passwordConfigured = false;
  std::optional<Timestamp> passwordUpdatedAt = std::nullopt;
  bool operator==(const CLIAppAccessPolicy&) const = default;
};

struct CLIAppShare {
  std::string id;
  std::string appId;
  std::string email;
  std::string principalKind;
  std::string state;
  std::string deliveryStatus;
  std::optional<std::string> userId = std::nullopt;
  bool operator==(const CLIAppShare&) const = default;
};

struct CLIAppPassword {
  std::string appId;
  /// Held in memory only and shown as "<redacted>" everywhere but where it is written once.
  corvel::SecretString generatedPassword;
  Timestamp generatedAt;
  // Held by value, so CLIAppAccessPolicy must stay defined above this struct. The same holds for
  // the other records nested directly or in an optional.
  CLIAppAccessPolicy accessPolicy;
  bool operator==(const CLIAppPassword&) const = default;
};

struct CLIAppShareBatch {
  std::vector<CLIAppShare> shares;
  bool operator==(const CLIAppShareBatch&) const = default;
};

struct CLIAppTeamGrant {
  std::string id;
  std::string appId;
  std::string teamId;
  std::string teamName;
  std::int64_t memberCount = 0;
  bool operator==(const CLIAppTeamGrant&) const = default;
};

struct CLIOrganizationTeam {
  std::string id;
  std::string orgId;
  std::string name;
  std::int64_t memberCount = 0;
  bool operator==(const CLIOrganizationTeam&) const = default;
};

struct CLIDatabaseSummary {
  std::string id;
  std::string orgId;
  std::optional<std::string> deviceId = std::nullopt;
  std::string name;
  std::string mode;
  std::string engine;
  std::string desiredState;
  std::string observedState;
  std::int64_t generation = 0;
  std::string health;
  std::int64_t attachmentCount = 0;
  // Converting this optional to bool asks whether a value is present, not what it is: an engaged
  // false still passes a bare if. Compare with true or use value_or, and decide deliberately what
  // absence means.
  std::optional<bool> billingSuspended = std::nullopt;
  bool operator==(const CLIDatabaseSummary&) const = default;
};

struct CLIDatabaseEnvironmentBinding {
  std::string environmentKey;
  std::string outputComponent;
  std::string runtimeScope;
  bool operator==(const CLIDatabaseEnvironmentBinding&) const = default;
};

struct CLIDatabaseAttachmentSummary {
  std::string id;
  std::string orgId;
  std::string databaseId;
  std::string appId;
  std::string runtimeApplicationId;
  std::optional<std::string> deviceId = std::nullopt;
  std::string accessLevel;
  std::int64_t attachmentRevision = 0;
  std::int64_t credentialGeneration = 0;
  std::string desiredState;
  std::string observedState;
  std::vector<CLIDatabaseEnvironmentBinding> environment;
  bool operator==(const CLIDatabaseAttachmentSummary&) const = default;
};

struct CLIDatabaseOperationSummary {
  std::string id;
  std::optional<std::string> databaseId = std::nullopt;
  std::optional<std::string> attachmentId = std::nullopt;
  std::string operationKind;
  std::int64_t generation = 0;
  std::string status;
  std::optional<std::string> failureCode = std::nullopt;
  std::optional<std::string> failureDetail = std::nullopt;
  bool operator==(const CLIDatabaseOperationSummary&) const = default;
};

// The operation is required while database and attachment may each be absent, so check those two
// before dereferencing. Absence is accepted but damage is not: a database that is present with a
// wrong field fails the answer just as a missing operation does.
struct CLIDatabaseMutationResponse {
  std::optional<CLIDatabaseSummary> database = std::nullopt;
  std::optional<CLIDatabaseAttachmentSummary> attachment = std::nullopt;
  CLIDatabaseOperationSummary operation;
  bool operator==(const CLIDatabaseMutationResponse&) const = default;
};

struct CLIAppDatabaseDetachResponse {
  std::string appId;
  std::string status;
  std::vector<CLIDatabaseOperationSummary> operations;
  bool operator==(const CLIAppDatabaseDetachResponse&) const = default;
};

struct CLIDatabaseBackupSummary {
  std::string id;
  std::string orgId;
  std::string databaseId;
  std::optional<std::string> deviceId = std::nullopt;
  std::optional<std::string> operationId = std::nullopt;
  std::int64_t databaseGeneration = 0;
  std::string engine;
  std::string status;
  std::optional<std::int64_t> encryptedSizeBytes = std::nullopt;
  std::optional<std::string> encryptedSha256 = std::nullopt;
  bool localAvailable = false;
  bool r2Available = false;
  bool verified = false;
  std::optional<std::string> objectRef = std::nullopt;
  std::optional<Timestamp> startedAt = std::nullopt;
  std::optional<Timestamp> completedAt = std::nullopt;
  bool operator==(const CLIDatabaseBackupSummary&) const = default;
};

struct CLIDatabaseBackupMutationResponse {
  CLIDatabaseBackupSummary backup;
  CLIDatabaseOperationSummary operation;
  bool operator==(const CLIDatabaseBackupMutationResponse&) const = default;
};

// Declares the pair of free functions that convert one record to and from JSON. They must sit in
// the records' own namespace, where argument-dependent lookup finds them from the record type.
// from_json fills an existing object, so the caller needs a record constructed first. The
// expansion ends in its own semicolon, which is why the uses below have none.
#define TAVRIN_BACKEND_RECORD(Record)           \
  void to_json(Json& out, const Record& value); \
  void from_json(const Json& in, Record& value);

// A new record needs a line in this list and a definition of both functions. The macro is
// undefined after the last use, so it does not leak into files that include this header.
TAVRIN_BACKEND_RECORD(EmptyBackendResponse)
TAVRIN_BACKEND_RECORD(CLIControlPlaneApp)
TAVRIN_BACKEND_RECORD(CLIControlPlaneRoute)
TAVRIN_BACKEND_RECORD(CLIBillingUsage)
TAVRIN_BACKEND_RECORD(CLIBandwidthUsage)
TAVRIN_BACKEND_RECORD(CLIBillingSummary)
TAVRIN_BACKEND_RECORD(CLIFreeTierAppCandidate)
TAVRIN_BACKEND_RECORD(CLIFreeTierDatabaseCandidate)
TAVRIN_BACKEND_RECORD(CLIFreeTierSelection)
TAVRIN_BACKEND_RECORD(CLIBillingSession)
TAVRIN_BACKEND_RECORD(CLIBillingInvoice)
TAVRIN_BACKEND_RECORD(CLIBillingInvoicesResponse)
TAVRIN_BACKEND_RECORD(CLIAppLaunch)
TAVRIN_BACKEND_RECORD(CLIAppAccessActivity)
TAVRIN_BACKEND_RECORD(CLIAppAccessPolicy)
TAVRIN_BACKEND_RECORD(CLIAppShare)
TAVRIN_BACKEND_RECORD(CLIAppPassword)
TAVRIN_BACKEND_RECORD(CLIAppShareBatch)
TAVRIN_BACKEND_RECORD(CLIAppTeamGrant)
TAVRIN_BACKEND_RECORD(CLIOrganizationTeam)
TAVRIN_BACKEND_RECORD(CLIDatabaseSummary)
TAVRIN_BACKEND_RECORD(CLIDatabaseEnvironmentBinding)
TAVRIN_BACKEND_RECORD(CLIDatabaseAttachmentSummary)
TAVRIN_BACKEND_RECORD(CLIDatabaseOperationSummary)
TAVRIN_BACKEND_RECORD(CLIDatabaseMutationResponse)
TAVRIN_BACKEND_RECORD(CLIAppDatabaseDetachResponse)
TAVRIN_BACKEND_RECORD(CLIDatabaseBackupSummary)
TAVRIN_BACKEND_RECORD(CLIDatabaseBackupMutationResponse)

#undef TAVRIN_BACKEND_RECORD

}  // namespace tavrin
