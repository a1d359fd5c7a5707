/*
 * Checks that the backend's JSON records decode strictly and encode back under the same keys.
 * Complete valid objects stand at the top as fixtures. A case takes one of them, or a short
 * literal, usually spoils a single key and passes the text to decodes() for a yes or no, or to
 * decode() when the values themselves matter. One bad value anywhere, even inside an optional or a
 * list element, must fail the whole record, while extra keys and absent optional ones pass. The
 * last test goes the other way, from structs to JSON, and checks that comparison reaches nested
 * fields.
 */
#include "cli/controlcore/backend_records.h"

#include <gtest/gtest.h>

#include <functional>

#include "shared/foundation/iso8601.h"

namespace tavrin {
namespace {

// Whether `text` decodes as T, the way the request core reads a successful answer.
template <class T>
bool decodes(const std::string& text) {
  // Only a JsonDecodeError counts as a refusal. Another exception type leaves this function and
  // fails the test, so a mistake of a different kind cannot pass for an expected false.
  try {
    (void)corvel::decodeJson<T>(Json::parse(text));
    return true;
  } catch (const corvel::JsonDecodeError&) {
    return false;
  }
}

template <class T>
T decode(const std::string& text) {
  // Lets the decode error through, so a test can catch it and look at its text.
  return corvel::decodeJson<T>(Json::parse(text));
}

// A record as JSON with one key replaced (or removed, for a null `value` with `remove`).
std::string with(const Json& base, const std::string& key, const Json& value, bool remove = false) {
  // Works on a copy because the fixtures are shared by many cases, and a change to one would leak
  // into the next.
  Json copy = base;
  // Removing and setting null are different inputs: with(app, "name", nullptr) sends "name":null,
  // while the removing form sends no such key at all. Only keys of the outermost object can be
  // reached; nested ones are edited by hand in the cases below.
  if (remove) {
    copy.erase(key);
  } else {
    copy[key] = value;
  }
  return copy.dump();
}

// Holds just what an operation needs: the case "mutation with only the operation" decodes it as it
// stands and expects success.
const Json kOperation = {
    {"id", "op-1"}, {"generation", 1}, {"status", "queued"}, {"operation_kind", "create"}};
// Must stay free of optional keys, since "database without optional keys" decodes it unchanged.
// Cases that spoil one key also rely on the rest being valid, or they would fail for the wrong
// reason.
const Json kDatabase = {{"id", "db-1"},
                        {"name", "notes"},
                        {"mode", "managed"},
                        {"engine", "postgres"},
                        {"generation", 2},
                        {"health", "healthy"},
                        {"org_id", "org-1"},
                        {"desired_state", "running"},
                        {"observed_state", "ready"},
                        {"attachment_count", 0}};
// Serves for apps, databases and custom_domains alike in kSummary. It and kBandwidth have to be
// defined before kSummary, because these objects are built at start-up in the order written and
// kSummary copies both.
const Json kUsage = {{"used", 1}, {"over_limit", false}};
// percent_used is a whole number here on purpose of no case but is read as floating point. It is
// also taken as sent and not worked out: 1 of 10 bytes used with 50 still decodes to 50.0.
const Json kBandwidth = {{"period_start", "2025-01-01T00:00:00Z"},
                         {"period_end", "2025-02-01T00:00:00Z"},
                         {"limit_bytes", 10},
                         {"used_bytes", 1},
                         {"remaining_bytes", 9},
                         {"percent_used", 50},
                         {"enforcement_state", "ok"}};
// Again only required keys, as "summary without optional keys" shows. The bandwidth object sits
// one level down, so a bad date inside it tests that a nested failure reaches the top.
const Json kSummary = {{"plan", "free"},
                       {"status", "active"},
                       {"apps", kUsage},
                       {"databases", kUsage},
                       {"custom_domains", kUsage},
                       {"bandwidth", kBandwidth},
                       {"cli_enabled", true},
                       {"collaboration_status", "solo"},
                       {"stripe_cancel_at_period_end", false},
                       {"payment_action_required", false},
                       {"effective_entitlement_state", "free"}};
// Used both alone and as the access_policy inside a password record, so the same strictness is
// checked at both depths.
const Json kPolicy = {{"app_id", "a"},
                      {"org_id", "o"},
                      {"access_mode", "private"},
                      {"access_epoch", 1},
                      {"can_manage", true},
                      {"sharing_contract_version", 2},
                      {"password_configured", false}};

TEST(BackendRecords, DecodeStrictlyAndAsAWhole) {
  const Json attachment = {{"id", "att-1"},
                           {"environment", Json::array()},
                           {"org_id", "o"},
                           {"database_id", "db"},
                           {"app_id", "a"},
                           {"runtime_application_id", "r"},
                           {"access_level", "owner"},
                           {"attachment_revision", 1},
                           {"credential_generation", 1},
                           {"desired_state", "attached"},
                           {"observed_state", "attached"}};
  const Json app = {
      {"id", "a"}, {"name", "n"}, {"slug", "s"}, {"org_id", "o"}, {"access_mode", "m"}};
  // Each decode is wrapped in a function so that it runs inside the loop, under the trace that
  // names its case, and not while the table is being built. The lambdas hold `app` and
  // `attachment` by reference, which works because both outlive the loop.
  const struct {
    const char* why;
    std::function<bool()> decoded;
    bool expected;
  } cases[] = {
      {"app with extra keys", [&] { return decodes<CLIControlPlaneApp>(with(app, "x", 1)); }, true},
      {"app without slug", [&] { return decodes<CLIControlPlaneApp>(with(app, "slug", {}, true)); },
       false},
      {"app with a null required key",
       [&] { return decodes<CLIControlPlaneApp>(with(app, "name", nullptr)); }, false},
      {"app with a numeric hostname",
       [&] { return decodes<CLIControlPlaneApp>(with(app, "managed_hostname", 1)); }, false},
      {"route with a numeric hostname",
       [] { return decodes<CLIControlPlaneRoute>(R"({"id":"r","hostname":1})"); }, false},
      {"database without optional keys",
       [&] { return decodes<CLIDatabaseSummary>(kDatabase.dump()); }, true},
      {"database generation 2.5",
       [&] { return decodes<CLIDatabaseSummary>(with(kDatabase, "generation", 2.5)); }, false},
      {"database generation as text",
       [&] { return decodes<CLIDatabaseSummary>(with(kDatabase, "generation", "2")); }, false},
      {"database flag as a number",
       [&] { return decodes<CLIDatabaseSummary>(with(kDatabase, "billing_suspended", 1)); }, false},
      {"database count null",
       [&] { return decodes<CLIDatabaseSummary>(with(kDatabase, "attachment_count", nullptr)); },
       false},
      {"mutation with only the operation",
       [&] {
         // The database and attachment keys are absent here, which is allowed; only the operation
         // is required.
         return decodes<CLIDatabaseMutationResponse>(Json{{"operation", kOperation}}.dump());
       },
       true},
      {"mutation without an operation",
       [&] {
         // A valid optional part does not make up for the missing required one.
         return decodes<CLIDatabaseMutationResponse>(Json{{"database", kDatabase}}.dump());
       },
       false},
      {"mutation whose optional database is broken",
       [&] {
         Json database = kDatabase;
         // Optional means that the key may be absent, not that a bad value is dropped. With
         // "health" gone the database cannot be read, and the response fails although its
         // operation is valid.
         database.erase("health");
         return decodes<CLIDatabaseMutationResponse>(
             Json{{"operation", kOperation}, {"database", database}}.dump());
       },
       false},
      {"attachment list with one broken element",
       [&] {
         // The broken element stands between two good ones, so a decoder that skipped it and
         // returned two records, or stopped early with one, would be noticed. with() returns text,
         // hence the parse that turns it back into an object.
         return decodes<std::vector<CLIDatabaseAttachmentSummary>>(
             Json::array(
                 {attachment, Json::parse(with(attachment, "access_level", {}, true)), attachment})
                 .dump());
       },
       false},
      {"attachment without environment",
       [&] {
         // The empty array in `attachment` meets the requirement; leaving the key out does not.
         return decodes<CLIDatabaseAttachmentSummary>(with(attachment, "environment", {}, true));
       },
       false},
      {"summary without optional keys", [&] { return decodes<CLIBillingSummary>(kSummary.dump()); },
       true},
      {"summary without cli_enabled",
       [&] { return decodes<CLIBillingSummary>(with(kSummary, "cli_enabled", {}, true)); }, false},
      {"summary with a date without time",
       [&] {
         Json summary = kSummary;
         // The value is still text, so its type fits; the date reader refuses it for having no
         // time part.
         summary["bandwidth"]["period_start"] = "2025-01-01";
         return decodes<CLIBillingSummary>(summary.dump());
       },
       false},
      {"limit bytes 4.5",
       [&] { return decodes<CLIBandwidthUsage>(with(kBandwidth, "limit_bytes", 4.5)); }, false},
      {"invoices without items", [] { return decodes<CLIBillingInvoicesResponse>("{}"); }, false},
      {"invoice with only its id",
       [] { return decodes<CLIBillingInvoice>(R"({"invoice_id":"i"})"); }, true},
      {"portal session with a numeric address",
       [] { return decodes<CLIBillingSession>(R"({"checkout_url":5})"); }, false},
      {"portal session of another scheme",
       [] { return decodes<CLIBillingSession>(R"({"checkout_url":"ftp://x/y"})"); }, true},
      {"launch with an empty address",
       [] {
         // The expiry is valid, so the refusal comes from the empty address alone. The session
         // case above shows that an unusual scheme, by contrast, is let through when decoding.
         return decodes<CLIAppLaunch>(R"({"launch_url":"","expires_at":"2025-01-01T00:00:00Z"})");
       },
       false},
      {"launch with a numeric expiry",
       [] { return decodes<CLIAppLaunch>(R"({"launch_url":"https://x/","expires_at":5})"); },
       false},
      {"policy epoch as text",
       [&] { return decodes<CLIAppAccessPolicy>(with(kPolicy, "access_epoch", "1")); }, false},
      {"policy flag as a number",
       [&] { return decodes<CLIAppAccessPolicy>(with(kPolicy, "can_manage", 1)); }, false},
      {"password with a broken policy",
       [&] {
         // Three of the four values are fine; the policy lacks its contract version, and that
         // fails the password record around it.
         return decodes<CLIAppPassword>(Json{
             {"app_id", "a"},
             {"generated_password", "p"},
             {"generated_at", "2025-01-01T00:00:00Z"},
             {"access_policy", Json::parse(with(kPolicy, "sharing_contract_version", {}, true))}}
                                            .dump());
       },
       false},
      {"share batch without shares", [] { return decodes<CLIAppShareBatch>("{}"); }, false},
      {"team list element without a member count",
       [] {
         // One incomplete element is enough to fail the list, even when it is the only one.
         return decodes<std::vector<CLIOrganizationTeam>>(
             R"([{"id":"t","name":"n","org_id":"o"}])");
       },
       false},
      {"free tier database candidate without its list",
       [] {
         // The candidate inside "databases" is the broken part. Its failure has to travel up
         // through the list to the whole selection.
         return decodes<CLIFreeTierSelection>(
             R"({"mode":"m","version":1,"apps":[],"org_id":"o","app_limit":1,"database_limit":1,"selected_app_ids":[],"selected_database_ids":[],
           "databases":[{"id":"d","name":"n","selected":true,"billing_suspended":false}]})");
       },
       false},
      {"backup with a word for a date",
       [] {
         // "soon" has the right JSON type, so this reaches the date reader and fails there.
         return decodes<CLIDatabaseBackupSummary>(
             R"({"id":"b","engine":"e","status":"s","verified":true,"org_id":"o","database_id":"d","database_generation":1,"local_available":true,"r2_available":false,"started_at":"soon"})");
       },
       false},
  };
  for (const auto& c : cases) {
    // All cases share one expectation, so without this text a failure would not tell which case it
    // was. EXPECT lets the remaining cases run after a failure.
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.decoded(), c.expected);
  }
}

TEST(BackendRecords, ReadValuesAsReceived) {
  EXPECT_EQ(decode<CLIBandwidthUsage>(kBandwidth.dump()).percentUsed, 50.0);
  // The value has a space on each side and a single fraction digit. Both are accepted, and .5
  // means half a second, so it equals .500 and not 5 milliseconds.
  const auto metered =
      decode<CLIBandwidthUsage>(with(kBandwidth, "last_metered_at", " 2025-01-01T10:00:00.5Z "));
  EXPECT_EQ(metered.lastMeteredAt, corvel::CorvelISO8601::parse("2025-01-01T10:00:00.500Z"));
  // Six fraction digits are accepted as well. Only the presence of the date is checked, not its
  // precision, and an explicit null device_id reads as absent.
  const auto backup = decode<CLIDatabaseBackupSummary>(
      R"({"id":"b","engine":"e","status":"s","verified":true,"org_id":"o","database_id":"d","database_generation":1,"local_available":true,"r2_available":false,"started_at":"2025-01-01T10:00:00.123456Z","device_id":null})");
  EXPECT_TRUE(backup.startedAt);
  EXPECT_FALSE(backup.deviceId);
  // The first share sends user_id as null and the second leaves it out; both must end up without a
  // value. "Active" keeps its capital, so states are not folded to one case.
  const auto shares = decode<std::vector<CLIAppShare>>(
      R"([{"id":"1","app_id":"a","email":"e","principal_kind":"k","state":"Active","delivery_status":"d","user_id":null},
          {"id":"2","app_id":"a","email":"e","principal_kind":"k","state":"pending","delivery_status":"d"}])");
  EXPECT_EQ(shares[0].state, "Active");
  EXPECT_FALSE(shares[0].userId);
  EXPECT_FALSE(shares[1].userId);
  try {
    decode<CLIBillingSummary>([] {
      Json summary = kSummary;
      summary["bandwidth"]["period_start"] = "2025-01-01";
      return summary.dump();
    }());
    // Reached only if the bad date was accepted.
    FAIL();
  } catch (const corvel::JsonDecodeError& error) {
    // The error carries the offending text, here from a date one level down in the bandwidth
    // object.
    EXPECT_EQ(error.detail(), "invalid ISO 8601 date: 2025-01-01");
  }
}

TEST(BackendRecords, EncodeUnderTheSameKeysLeavingAbsentFieldsOut) {
  // Gives the keys in the order the JSON object yields them, which is alphabetical and not the
  // order of the struct's fields. The expected lists are sorted for that reason.
  const auto keys = [](const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
  };
  EXPECT_EQ(keys(corvel::encodeJson(CLIControlPlaneApp{"a", "o", "n", "s", "m"})),
            (std::vector<std::string>{"access_mode", "id", "name", "org_id", "slug"}));
  // over_limit is not set here yet it is written: a plain field goes out with its default, and
  // only an empty optional is left out.
  EXPECT_EQ(keys(corvel::encodeJson(CLIBillingUsage{.used = 1})),
            (std::vector<std::string>{"over_limit", "used"}));
  // The two ids that kOperation lacks are set this time, so they appear and the result has six
  // keys.
  EXPECT_EQ(keys(corvel::encodeJson(CLIDatabaseOperationSummary{.id = "o",
                                                                .databaseId = "d",
                                                                .attachmentId = "a",
                                                                .operationKind = "k",
                                                                .generation = 1,
                                                                .status = "s"})),
            (std::vector<std::string>{"attachment_id", "database_id", "generation", "id",
                                      "operation_kind", "status"}));
  // A default share still writes its six plain fields, the same six keys as the second share in
  // the test above; user_id is empty and stays out.
  EXPECT_EQ(keys(corvel::encodeJson(CLIAppShare{})).size(), 6u);
  // The values differ in the last field only. The parentheses around the braces keep the macro
  // from splitting its arguments at the commas.
  EXPECT_NE(CLIControlPlaneApp({"a", "o", "n", "s", "m"}),
            CLIControlPlaneApp({"a", "o", "n", "s", "x"}));
  auto first = decode<CLIDatabaseMutationResponse>(Json{{"operation", kOperation}}.dump());
  auto second = first;
  second.attachment = CLIDatabaseAttachmentSummary{};
  second.attachment->environment.push_back({"A", "url", "runtime"});
  // Copying and then changing one field deep inside the list checks two things: the comparison
  // goes down into the optional and its list, and the copy is independent, since shared data would
  // change in both and compare equal.
  auto third = second;
  third.attachment->environment[0].outputComponent = "host";
  EXPECT_NE(second, third);
}

}  // namespace
}  // namespace tavrin
