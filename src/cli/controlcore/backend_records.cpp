/*
 * Converts backend answers from JSON to the CLI's records and back, with one to_json and from_json
 * pair for each record. The JSON library picks an overload by the record's type, so a record that
 * contains others decodes them by asking for their type, and one bad inner field fails the whole.
 * Reading passes through small helpers that separate required from optional fields and check URLs;
 * writing starts from a new object and checks nothing. A decode that throws leaves its target
 * partly filled, so the target must not be used afterwards.
 */
#include "cli/controlcore/backend_records.h"

#include "shared/foundation/url.h"

namespace tavrin {
namespace {

using corvel::JsonDecodeError;
using corvel::optionalField;
using corvel::putField;
using corvel::putOptional;
using corvel::requireField;

// The type argument decides how the value is converted. Naming a record, or a vector of records,
// leads back into the from_json overloads below, which is how nested answers are read without
// extra code.
template <class T>
T req(const Json& in, std::string_view key) {
  return requireField<T>(in, key);
}

// The counterpart for fields the backend may leave out. The result stays an optional, so a reader
// can tell a missing number from 0 and a missing flag from false.
template <class T>
std::optional<T> opt(const Json& in, std::string_view key) {
  return optionalField<T>(in, key);
}

// Parses the text only to find out whether it is a URL and then returns the text itself, so the
// stored value is exactly what the backend sent and not a rewritten form. A failure names the key,
// which tells the caller which field was wrong.
std::string checkedUrl(std::string text, std::string_view key) {
  if (!corvel::parseUrl(text)) throw JsonDecodeError(std::string(key), "is not a URL");
  return text;
}

// Two things can fail here: the field may be missing, or its text may not be a URL. Both end the
// decode.
std::string reqUrl(const Json& in, std::string_view key) {
  return checkedUrl(req<std::string>(in, key), key);
}

// A missing URL is fine, but one that is present must be valid. Broken text is not turned into an
// empty value; it throws, just as it does for a required field.
std::optional<std::string> optUrl(const Json& in, std::string_view key) {
  auto text = opt<std::string>(in, key);
  // Must return before the check, because the next line dereferences the optional.
  if (!text) return std::nullopt;
  return checkedUrl(std::move(*text), key);
}

}  // namespace

// Writes {} rather than null, so the result is still a JSON object.
void to_json(Json& out, const EmptyBackendResponse&) { out = Json::object(); }
// Reads nothing and therefore accepts any JSON value. It suits calls whose success is shown by the
// status alone.
void from_json(const Json&, EmptyBackendResponse&) {}

// The assignment discards whatever the target held before. Required members go through putField
// and optional ones through putOptional; this split has to match req and opt in the reader, and
// the same holds for the pairs below.
void to_json(Json& out, const CLIControlPlaneApp& value) {
  out = Json::object();
  putField(out, "id", value.id);
  putField(out, "org_id", value.orgId);
  putField(out, "name", value.name);
  putField(out, "slug", value.slug);
  putField(out, "access_mode", value.accessMode);
  putOptional(out, "managed_hostname", value.managedHostname);
}

// Fields are read one after another, and the first failure ends the decode. With {"id":"a"} the id
// is already stored when "name" fails, so the order here decides which key is reported if several
// are missing.
void from_json(const Json& in, CLIControlPlaneApp& value) {
  value.id = req<std::string>(in, "id");
  value.name = req<std::string>(in, "name");
  value.slug = req<std::string>(in, "slug");
  value.orgId = req<std::string>(in, "org_id");
  value.accessMode = req<std::string>(in, "access_mode");
  // The one field an app may lack; the slug, by contrast, is required even though a caller may
  // create an app without giving one.
  value.managedHostname = opt<std::string>(in, "managed_hostname");
}

void to_json(Json& out, const CLIControlPlaneRoute& value) {
  out = Json::object();
  putField(out, "id", value.id);
  putField(out, "hostname", value.hostname);
}

// Takes just two fields and ignores the rest. The route sync answer in the tests has a status and
// several readiness fields as well, which do no harm when this record is read from such an object.
void from_json(const Json& in, CLIControlPlaneRoute& value) {
  value.id = req<std::string>(in, "id");
  value.hostname = req<std::string>(in, "hostname");
}

// Shared by apps, databases and custom domains in the billing summary, so a change here alters
// three parts of that answer.
void to_json(Json& out, const CLIBillingUsage& value) {
  out = Json::object();
  putOptional(out, "included", value.included);
  putField(out, "used", value.used);
  putOptional(out, "remaining", value.remaining);
  putField(out, "over_limit", value.overLimit);
  putOptional(out, "suspended", value.suspended);
}

// The smallest valid input is {"used":0,"over_limit":false}. The other three members then stay
// empty, which means "not told" and must not be shown as zero. The over-limit flag is taken from
// the backend and not worked out from the counts.
void from_json(const Json& in, CLIBillingUsage& value) {
  value.included = opt<std::int64_t>(in, "included");
  value.used = req<std::int64_t>(in, "used");
  value.remaining = opt<std::int64_t>(in, "remaining");
  value.overLimit = req<bool>(in, "over_limit");
  // A number and not a flag, unlike the billing_suspended fields of the database and candidate
  // records.
  value.suspended = opt<std::int64_t>(in, "suspended");
}

// The three byte counts are written as they are held. Nothing checks that used and remaining add
// up to the limit.
void to_json(Json& out, const CLIBandwidthUsage& value) {
  out = Json::object();
  putField(out, "period_start", value.periodStart);
  putField(out, "period_end", value.periodEnd);
  putField(out, "limit_bytes", value.limitBytes);
  putField(out, "used_bytes", value.usedBytes);
  putField(out, "remaining_bytes", value.remainingBytes);
  putField(out, "percent_used", value.percentUsed);
  putField(out, "enforcement_state", value.enforcementState);
  putOptional(out, "last_metered_at", value.lastMeteredAt);
}

void from_json(const Json& in, CLIBandwidthUsage& value) {
  // Period bounds are read as timestamps, so text that is not a valid time fails here and not
  // later when it is displayed.
  value.periodStart = req<Timestamp>(in, "period_start");
  value.periodEnd = req<Timestamp>(in, "period_end");
  // Byte counts need 64 bits: 10 GiB is 10737418240, well past the 4294967295 that 32 bits can
  // hold.
  value.limitBytes = req<std::int64_t>(in, "limit_bytes");
  value.usedBytes = req<std::int64_t>(in, "used_bytes");
  value.remainingBytes = req<std::int64_t>(in, "remaining_bytes");
  // Read as a floating-point number so that fractions survive; a whole number such as 0 is
  // accepted too.
  value.percentUsed = req<double>(in, "percent_used");
  value.enforcementState = req<std::string>(in, "enforcement_state");
  value.lastMeteredAt = opt<Timestamp>(in, "last_metered_at");
}

// Some keys differ from their members: the end of the period and the cancel flag have a "stripe_"
// prefix in JSON. The names must match those in the reader, or a written summary could not be read
// back.
void to_json(Json& out, const CLIBillingSummary& value) {
  out = Json::object();
  putField(out, "plan", value.plan);
  putField(out, "status", value.status);
  putOptional(out, "stripe_current_period_end", value.currentPeriodEnd);
  putField(out, "apps", value.apps);
  putField(out, "databases", value.databases);
  putField(out, "custom_domains", value.customDomains);
  putField(out, "bandwidth", value.bandwidth);
  putField(out, "cli_enabled", value.cliEnabled);
  putField(out, "collaboration_status", value.collaborationStatus);
  putField(out, "stripe_cancel_at_period_end", value.cancelAtPeriodEnd);
  putField(out, "payment_action_required", value.paymentActionRequired);
  putField(out, "effective_entitlement_state", value.effectiveEntitlementState);
  putOptional(out, "payment_grace_started_at", value.paymentGraceStartedAt);
  putOptional(out, "payment_grace_ends_at", value.paymentGraceEndsAt);
  putOptional(out, "free_tier_selection_mode", value.freeTierSelectionMode);
  putOptional(out, "free_tier_selected_app_ids", value.freeTierSelectedAppIds);
  putOptional(out, "free_tier_selected_database_ids", value.freeTierSelectedDatabaseIds);
}

// Three usage records and one bandwidth record are nested here and all four are required. A
// bandwidth object without "period_end" therefore makes the whole summary fail, even if the caller
// wants only the plan.
void from_json(const Json& in, CLIBillingSummary& value) {
  value.plan = req<std::string>(in, "plan");
  value.status = req<std::string>(in, "status");
  value.apps = req<CLIBillingUsage>(in, "apps");
  value.databases = req<CLIBillingUsage>(in, "databases");
  value.bandwidth = req<CLIBandwidthUsage>(in, "bandwidth");
  // Optional, so code that shows a renewal date has to handle a summary without one.
  value.currentPeriodEnd = opt<Timestamp>(in, "stripe_current_period_end");
  value.customDomains = req<CLIBillingUsage>(in, "custom_domains");
  value.cliEnabled = req<bool>(in, "cli_enabled");
  // Kept as plain text, like the other states and modes in these records. A value the CLI does not
  // know still decodes, so code that compares it needs a branch for the unknown.
  value.collaborationStatus = req<std::string>(in, "collaboration_status");
  value.cancelAtPeriodEnd = req<bool>(in, "stripe_cancel_at_period_end");
  value.paymentActionRequired = req<bool>(in, "payment_action_required");
  value.effectiveEntitlementState = req<std::string>(in, "effective_entitlement_state");
  // The start and the end of the grace period are read separately, so one can be present without
  // the other.
  value.paymentGraceStartedAt = opt<Timestamp>(in, "payment_grace_started_at");
  value.paymentGraceEndsAt = opt<Timestamp>(in, "payment_grace_ends_at");
  value.freeTierSelectionMode = opt<std::string>(in, "free_tier_selection_mode");
  // An optional list has three states: missing, present but empty, and filled. An empty list says
  // that nothing is selected, while a missing one says nothing about the selection.
  value.freeTierSelectedAppIds = opt<std::vector<std::string>>(in, "free_tier_selected_app_ids");
  value.freeTierSelectedDatabaseIds =
      opt<std::vector<std::string>>(in, "free_tier_selected_database_ids");
}

// Carries the databases the app depends on; the database candidate below holds the same relation
// from the other side.
void to_json(Json& out, const CLIFreeTierAppCandidate& value) {
  out = Json::object();
  putField(out, "id", value.id);
  putField(out, "name", value.name);
  putField(out, "selected", value.selected);
  putField(out, "billing_suspended", value.billingSuspended);
  putField(out, "required_database_ids", value.requiredDatabaseIds);
}

void from_json(const Json& in, CLIFreeTierAppCandidate& value) {
  value.id = req<std::string>(in, "id");
  value.name = req<std::string>(in, "name");
  value.selected = req<bool>(in, "selected");
  value.billingSuspended = req<bool>(in, "billing_suspended");
  // Required even when the app needs no database: the backend must send [] in that case, because
  // leaving the key out fails the decode.
  value.requiredDatabaseIds = req<std::vector<std::string>>(in, "required_database_ids");
}

void to_json(Json& out, const CLIFreeTierDatabaseCandidate& value) {
  out = Json::object();
  putField(out, "id", value.id);
  putField(out, "name", value.name);
  putField(out, "selected", value.selected);
  putField(out, "billing_suspended", value.billingSuspended);
  putField(out, "required_by_selected_app_ids", value.requiredBySelectedAppIds);
}

// The two sides of the relation are decoded independently, and nothing here compares them. Code
// that changes a selection has to keep apps and their databases in step itself.
void from_json(const Json& in, CLIFreeTierDatabaseCandidate& value) {
  value.id = req<std::string>(in, "id");
  value.name = req<std::string>(in, "name");
  value.selected = req<bool>(in, "selected");
  value.billingSuspended = req<bool>(in, "billing_suspended");
  value.requiredBySelectedAppIds =
      req<std::vector<std::string>>(in, "required_by_selected_app_ids");
}

// Writes both the plain id lists and the full candidate lists. They overlap, since each candidate
// has its own selected flag, and both are written as held.
void to_json(Json& out, const CLIFreeTierSelection& value) {
  out = Json::object();
  putField(out, "org_id", value.orgId);
  putField(out, "mode", value.mode);
  putField(out, "version", value.version);
  putField(out, "app_limit", value.appLimit);
  putField(out, "database_limit", value.databaseLimit);
  putField(out, "selected_app_ids", value.selectedAppIds);
  putField(out, "selected_database_ids", value.selectedDatabaseIds);
  putField(out, "apps", value.apps);
  putField(out, "databases", value.databases);
  putOptional(out, "effective_at", value.effectiveAt);
}

void from_json(const Json& in, CLIFreeTierSelection& value) {
  value.mode = req<std::string>(in, "mode");
  // The number an update sends back as expected_version. It should come from the same answer as
  // the lists, so that the update refers to the state the user saw.
  value.version = req<std::int64_t>(in, "version");
  // Each element goes through the candidate's own reader, so one bad candidate fails the entire
  // selection instead of being skipped.
  value.apps = req<std::vector<CLIFreeTierAppCandidate>>(in, "apps");
  value.databases = req<std::vector<CLIFreeTierDatabaseCandidate>>(in, "databases");
  value.orgId = req<std::string>(in, "org_id");
  value.appLimit = req<std::int64_t>(in, "app_limit");
  value.databaseLimit = req<std::int64_t>(in, "database_limit");
  value.selectedAppIds = req<std::vector<std::string>>(in, "selected_app_ids");
  value.selectedDatabaseIds = req<std::vector<std::string>>(in, "selected_database_ids");
  value.effectiveAt = opt<Timestamp>(in, "effective_at");
}

// The URL is written without a check; only reading validates it.
void to_json(Json& out, const CLIBillingSession& value) {
  out = Json::object();
  putField(out, "checkout_url", value.checkoutURL);
}

// The JSON key is "checkout_url" for the billing portal session too, as the portal test shows.
void from_json(const Json& in, CLIBillingSession& value) {
  value.checkoutURL = reqUrl(in, "checkout_url");
}

// All members but the id are optional, so an invoice can be written before its amounts or links
// are known.
void to_json(Json& out, const CLIBillingInvoice& value) {
  out = Json::object();
  putField(out, "invoice_id", value.invoiceId);
  putOptional(out, "status", value.status);
  putOptional(out, "currency", value.currency);
  putOptional(out, "total_cents", value.totalCents);
  putOptional(out, "amount_paid_cents", value.amountPaidCents);
  putOptional(out, "created_at_epoch", value.createdAtEpoch);
  putOptional(out, "hosted_invoice_url", value.hostedInvoiceURL);
  putOptional(out, "invoice_pdf_url", value.invoicePDFURL);
}

void from_json(const Json& in, CLIBillingInvoice& value) {
  value.status = opt<std::string>(in, "status");
  value.currency = opt<std::string>(in, "currency");
  // The one required field. An invoice such as {"invoice_id":"i"} is valid, and display code must
  // cope with a missing status, currency and total.
  value.invoiceId = req<std::string>(in, "invoice_id");
  // Amounts stay whole numbers of cents, which avoids rounding: 1999 remains exact, whereas 19.99
  // has no exact binary form.
  value.totalCents = opt<std::int64_t>(in, "total_cents");
  value.amountPaidCents = opt<std::int64_t>(in, "amount_paid_cents");
  // A plain integer, unlike the Timestamp fields elsewhere, so it must be converted before it is
  // shown as a date.
  value.createdAtEpoch = opt<std::int64_t>(in, "created_at_epoch");
  // One malformed link fails this invoice and with it the whole list that contains it.
  value.hostedInvoiceURL = optUrl(in, "hosted_invoice_url");
  value.invoicePDFURL = optUrl(in, "invoice_pdf_url");
}

void to_json(Json& out, const CLIBillingInvoicesResponse& value) {
  out = Json::object();
  putField(out, "items", value.items);
}

// The backend wraps the list in an object. {"items":[]} means no invoices, while a bare [] is not
// accepted.
void from_json(const Json& in, CLIBillingInvoicesResponse& value) {
  value.items = req<std::vector<CLIBillingInvoice>>(in, "items");
}

void to_json(Json& out, const CLIAppLaunch& value) {
  out = Json::object();
  putField(out, "launch_url", value.launchURL);
  putField(out, "expires_at", value.expiresAt);
}

// Both fields are required, so a launch link cannot be read without the time at which it stops
// being valid.
void from_json(const Json& in, CLIAppLaunch& value) {
  value.launchURL = reqUrl(in, "launch_url");
  value.expiresAt = req<Timestamp>(in, "expires_at");
}

void to_json(Json& out, const CLIAppAccessActivity& value) {
  out = Json::object();
  putField(out, "id", value.id);
  putField(out, "action", value.action);
  putField(out, "succeeded", value.succeeded);
  putField(out, "actor_label", value.actorLabel);
  putField(out, "occurred_at", value.occurredAt);
  putOptional(out, "safe_reason", value.safeReason);
}

void from_json(const Json& in, CLIAppAccessActivity& value) {
  value.id = req<std::string>(in, "id");
  value.action = req<std::string>(in, "action");
  value.succeeded = req<bool>(in, "succeeded");
  value.actorLabel = req<std::string>(in, "actor_label");
  value.occurredAt = req<Timestamp>(in, "occurred_at");
  // The reason is separate from the succeeded flag: a failed action without a reason still
  // decodes, so a message should not count on having one.
  value.safeReason = opt<std::string>(in, "safe_reason");
}

void to_json(Json& out, const CLIAppAccessPolicy& value) {
  out = Json::object();
  putField(out, "app_id", value.appId);
  putField(out, "org_id", value.orgId);
  putField(out, "access_mode", value.accessMode);
  putField(out, "access_epoch", value.accessEpoch);
  putField(out, "can_manage", value.canManage);
  putField(out, "sharing_contract_version", value.sharingContractVersion);
  putField(out, "password_configured", value.passwordConfigured);
  putOptional(out, "password_updated_at", value.passwordUpdatedAt);
}

// Also runs as part of the password answer, so a field made required here would affect password
// rotation as well as the privacy calls.
void from_json(const Json& in, CLIAppAccessPolicy& value) {
  value.appId = req<std::string>(in, "app_id");
  value.orgId = req<std::string>(in, "org_id");
  value.accessMode = req<std::string>(in, "access_mode");
  // A counter the caller can hand back: the password call sends such a number as
  // expected_access_epoch to name the policy state it was based on.
  value.accessEpoch = req<std::int64_t>(in, "access_epoch");
  value.canManage = req<bool>(in, "can_manage");
  value.sharingContractVersion = req<std::int64_t>(in, "sharing_contract_version");
  value.passwordConfigured = req<bool>(in, "password_configured");
  // Independent of the flag above it. A configured password may come without a time, so the flag
  // and not this field tells whether one is set.
  value.passwordUpdatedAt = opt<Timestamp>(in, "password_updated_at");
}

void to_json(Json& out, const CLIAppShare& value) {
  out = Json::object();
  putField(out, "id", value.id);
  putField(out, "email", value.email);
  putField(out, "state", value.state);
  putField(out, "app_id", value.appId);
  putField(out, "principal_kind", value.principalKind);
  putField(out, "delivery_status", value.deliveryStatus);
  putOptional(out, "user_id", value.userId);
}

// Read from three places: the list of shares, the answer to granting, and the answer to revoking.
// The last explains why revoking a share fails on an empty body.
void from_json(const Json& in, CLIAppShare& value) {
  value.id = req<std::string>(in, "id");
  value.email = req<std::string>(in, "email");
  value.state = req<std::string>(in, "state");
  value.appId = req<std::string>(in, "app_id");
  value.principalKind = req<std::string>(in, "principal_kind");
  value.deliveryStatus = req<std::string>(in, "delivery_status");
  // Optional, so the email and not this id is the field that identifies the recipient in each
  // share.
  value.userId = opt<std::string>(in, "user_id");
}

void to_json(Json& out, const CLIAppPassword& value) {
  out = Json::object();
  putField(out, "app_id", value.appId);
  // The secret uses its own conversion, called by its full name instead of through putField.
  // Indexing creates the key first, and the conversion then fills that entry in place.
  corvel::to_json(out["generated_password"], value.generatedPassword);
  putField(out, "generated_at", value.generatedAt);
  putField(out, "access_policy", value.accessPolicy);
}

void from_json(const Json& in, CLIAppPassword& value) {
  value.appId = req<std::string>(in, "app_id");
  // Goes straight into the secret type, so this record does not hold the password as an ordinary
  // string member.
  value.generatedPassword = req<corvel::SecretString>(in, "generated_password");
  value.generatedAt = req<Timestamp>(in, "generated_at");
  // The policy arrives in the same answer, which spares the caller a second request to learn the
  // state after the rotation.
  value.accessPolicy = req<CLIAppAccessPolicy>(in, "access_policy");
}

void to_json(Json& out, const CLIAppShareBatch& value) {
  out = Json::object();
  putField(out, "shares", value.shares);
}

// Granting returns the shares inside an object, unlike the listing call, which returns a bare
// array of the same records.
void from_json(const Json& in, CLIAppShareBatch& value) {
  value.shares = req<std::vector<CLIAppShare>>(in, "shares");
}

void to_json(Json& out, const CLIAppTeamGrant& value) {
  out = Json::object();
  putField(out, "id", value.id);
  putField(out, "app_id", value.appId);
  putField(out, "team_id", value.teamId);
  putField(out, "team_name", value.teamName);
  putField(out, "member_count", value.memberCount);
}

// The team's name comes with the grant, so a list of grants can be shown without looking up the
// teams.
void from_json(const Json& in, CLIAppTeamGrant& value) {
  value.id = req<std::string>(in, "id");
  value.appId = req<std::string>(in, "app_id");
  value.teamId = req<std::string>(in, "team_id");
  value.teamName = req<std::string>(in, "team_name");
  value.memberCount = req<std::int64_t>(in, "member_count");
}

void to_json(Json& out, const CLIOrganizationTeam& value) {
  out = Json::object();
  putField(out, "id", value.id);
  putField(out, "name", value.name);
  putField(out, "org_id", value.orgId);
  putField(out, "member_count", value.memberCount);
}

// Resembles the team grant, but here "id" is the team itself; in a grant "id" is the grant and the
// team stands in "team_id". Mixing them up would address the wrong thing when a grant is revoked.
void from_json(const Json& in, CLIOrganizationTeam& value) {
  value.id = req<std::string>(in, "id");
  value.name = req<std::string>(in, "name");
  value.orgId = req<std::string>(in, "org_id");
  value.memberCount = req<std::int64_t>(in, "member_count");
}

// Desired and observed state are written separately because they may differ while a change is
// still under way.
void to_json(Json& out, const CLIDatabaseSummary& value) {
  out = Json::object();
  putField(out, "id", value.id);
  putField(out, "name", value.name);
  putField(out, "mode", value.mode);
  putField(out, "engine", value.engine);
  putField(out, "generation", value.generation);
  putField(out, "health", value.health);
  putField(out, "org_id", value.orgId);
  putOptional(out, "device_id", value.deviceId);
  putField(out, "desired_state", value.desiredState);
  putField(out, "observed_state", value.observedState);
  putField(out, "attachment_count", value.attachmentCount);
  putOptional(out, "billing_suspended", value.billingSuspended);
}

// The device is optional while both states are required, so a database without a device can still
// be listed.
void from_json(const Json& in, CLIDatabaseSummary& value) {
  value.id = req<std::string>(in, "id");
  value.name = req<std::string>(in, "name");
  value.mode = req<std::string>(in, "mode");
  value.engine = req<std::string>(in, "engine");
  value.generation = req<std::int64_t>(in, "generation");
  value.health = req<std::string>(in, "health");
  value.orgId = req<std::string>(in, "org_id");
  value.deviceId = opt<std::string>(in, "device_id");
  value.desiredState = req<std::string>(in, "desired_state");
  value.observedState = req<std::string>(in, "observed_state");
  value.attachmentCount = req<std::int64_t>(in, "attachment_count");
  // Empty means that the backend did not say, which is not the same as false. The free-tier
  // candidates require this flag instead.
  value.billingSuspended = opt<bool>(in, "billing_suspended");
}

void to_json(Json& out, const CLIDatabaseEnvironmentBinding& value) {
  out = Json::object();
  putField(out, "environment_key", value.environmentKey);
  putField(out, "output_component", value.outputComponent);
  putField(out, "runtime_scope", value.runtimeScope);
}

// Links one environment variable to one part of the database's connection data. All three fields
// are required, which matches what the client sends when it attaches a database.
void from_json(const Json& in, CLIDatabaseEnvironmentBinding& value) {
  value.environmentKey = req<std::string>(in, "environment_key");
  value.outputComponent = req<std::string>(in, "output_component");
  value.runtimeScope = req<std::string>(in, "runtime_scope");
}

void to_json(Json& out, const CLIDatabaseAttachmentSummary& value) {
  out = Json::object();
  putField(out, "id", value.id);
  putField(out, "environment", value.environment);
  putField(out, "org_id", value.orgId);
  putField(out, "database_id", value.databaseId);
  putField(out, "app_id", value.appId);
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putOptional(out, "device_id", value.deviceId);
  putField(out, "access_level", value.accessLevel);
  putField(out, "attachment_revision", value.attachmentRevision);
  putField(out, "credential_generation", value.credentialGeneration);
  putField(out, "desired_state", value.desiredState);
  putField(out, "observed_state", value.observedState);
}

// Three ids point to other things, namely the database, the app and the runtime application, while
// "id" is the attachment itself. The update and detach calls address this one.
void from_json(const Json& in, CLIDatabaseAttachmentSummary& value) {
  value.id = req<std::string>(in, "id");
  // A list, since one attachment can fill several variables, even though the client's own calls
  // send a single entry.
  value.environment = req<std::vector<CLIDatabaseEnvironmentBinding>>(in, "environment");
  value.orgId = req<std::string>(in, "org_id");
  value.databaseId = req<std::string>(in, "database_id");
  value.appId = req<std::string>(in, "app_id");
  value.runtimeApplicationId = req<std::string>(in, "runtime_application_id");
  value.deviceId = opt<std::string>(in, "device_id");
  value.accessLevel = req<std::string>(in, "access_level");
  // The revision and the credential generation are separate counters; a change in one says nothing
  // about the other.
  value.attachmentRevision = req<std::int64_t>(in, "attachment_revision");
  value.credentialGeneration = req<std::int64_t>(in, "credential_generation");
  value.desiredState = req<std::string>(in, "desired_state");
  value.observedState = req<std::string>(in, "observed_state");
}

void to_json(Json& out, const CLIDatabaseOperationSummary& value) {
  out = Json::object();
  putField(out, "id", value.id);
  putField(out, "generation", value.generation);
  putField(out, "status", value.status);
  putOptional(out, "database_id", value.databaseId);
  putOptional(out, "attachment_id", value.attachmentId);
  putField(out, "operation_kind", value.operationKind);
  putOptional(out, "failure_code", value.failureCode);
  putOptional(out, "failure_detail", value.failureDetail);
}

// The four required fields are the id, the generation, the status and the kind. Database and
// attachment are optional, as an operation may concern only one of them.
void from_json(const Json& in, CLIDatabaseOperationSummary& value) {
  value.id = req<std::string>(in, "id");
  value.generation = req<std::int64_t>(in, "generation");
  value.status = req<std::string>(in, "status");
  value.databaseId = opt<std::string>(in, "database_id");
  value.attachmentId = opt<std::string>(in, "attachment_id");
  value.operationKind = req<std::string>(in, "operation_kind");
  // Code and detail are read independently, so an error message must work with either one missing.
  // The status, not the presence of a code, tells how the operation ended.
  value.failureCode = opt<std::string>(in, "failure_code");
  value.failureDetail = opt<std::string>(in, "failure_detail");
}

void to_json(Json& out, const CLIDatabaseMutationResponse& value) {
  out = Json::object();
  putOptional(out, "database", value.database);
  putOptional(out, "attachment", value.attachment);
  putField(out, "operation", value.operation);
}

// One shape serves creating, changing and deleting databases and attachments. Just the operation
// is certain to be there, so callers should follow the operation and treat the other two as
// extras.
void from_json(const Json& in, CLIDatabaseMutationResponse& value) {
  // If the object is present it has to be complete: being optional excuses its absence, not
  // missing fields inside it.
  value.database = opt<CLIDatabaseSummary>(in, "database");
  value.attachment = opt<CLIDatabaseAttachmentSummary>(in, "attachment");
  value.operation = req<CLIDatabaseOperationSummary>(in, "operation");
}

void to_json(Json& out, const CLIAppDatabaseDetachResponse& value) {
  out = Json::object();
  putField(out, "status", value.status);
  putField(out, "operations", value.operations);
  putField(out, "app_id", value.appId);
}

// Deleting an app can start several database operations, hence a list. It may be empty, as with an
// app that had no databases, but the key must be present.
void from_json(const Json& in, CLIAppDatabaseDetachResponse& value) {
  value.status = req<std::string>(in, "status");
  value.operations = req<std::vector<CLIDatabaseOperationSummary>>(in, "operations");
  value.appId = req<std::string>(in, "app_id");
}

// Where the backup is held is told by two separate flags, written independently, so it can be in
// both places at once.
void to_json(Json& out, const CLIDatabaseBackupSummary& value) {
  out = Json::object();
  putField(out, "id", value.id);
  putField(out, "engine", value.engine);
  putField(out, "status", value.status);
  putField(out, "verified", value.verified);
  putField(out, "org_id", value.orgId);
  putField(out, "database_id", value.databaseId);
  putOptional(out, "device_id", value.deviceId);
  putOptional(out, "operation_id", value.operationId);
  putField(out, "database_generation", value.databaseGeneration);
  putOptional(out, "encrypted_size_bytes", value.encryptedSizeBytes);
  putOptional(out, "encrypted_sha256", value.encryptedSha256);
  putField(out, "local_available", value.localAvailable);
  putField(out, "r2_available", value.r2Available);
  putOptional(out, "object_ref", value.objectRef);
  putOptional(out, "started_at", value.startedAt);
  putOptional(out, "completed_at", value.completedAt);
}

// Size, hash, object reference and times are optional, so a backup that is still running can be
// read before these are known.
void from_json(const Json& in, CLIDatabaseBackupSummary& value) {
  value.id = req<std::string>(in, "id");
  value.engine = req<std::string>(in, "engine");
  value.status = req<std::string>(in, "status");
  value.verified = req<bool>(in, "verified");
  value.orgId = req<std::string>(in, "org_id");
  value.databaseId = req<std::string>(in, "database_id");
  value.deviceId = opt<std::string>(in, "device_id");
  value.operationId = opt<std::string>(in, "operation_id");
  value.databaseGeneration = req<std::int64_t>(in, "database_generation");
  value.encryptedSizeBytes = opt<std::int64_t>(in, "encrypted_size_bytes");
  value.encryptedSha256 = opt<std::string>(in, "encrypted_sha256");
  // Fields are not checked against each other here. Before a restore is offered, the flags and the
  // status should be looked at together, since one alone does not describe the backup.
  value.localAvailable = req<bool>(in, "local_available");
  value.r2Available = req<bool>(in, "r2_available");
  value.objectRef = opt<std::string>(in, "object_ref");
  value.startedAt = opt<Timestamp>(in, "started_at");
  value.completedAt = opt<Timestamp>(in, "completed_at");
}

void to_json(Json& out, const CLIDatabaseBackupMutationResponse& value) {
  out = Json::object();
  putField(out, "backup", value.backup);
  putField(out, "operation", value.operation);
}

// Stricter than the database mutation answer: both the backup and the operation are required. The
// restore call does not use this shape; its sample answer holds an operation alone.
void from_json(const Json& in, CLIDatabaseBackupMutationResponse& value) {
  value.backup = req<CLIDatabaseBackupSummary>(in, "backup");
  value.operation = req<CLIDatabaseOperationSummary>(in, "operation");
}

}  // namespace tavrin
