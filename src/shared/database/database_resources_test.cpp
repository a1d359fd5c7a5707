/*
 * Checks the validation rules and the JSON form of the database records: resources, status,
 * requests, secret results and replies. Validation cases mostly start from a record that passes,
 * change a copy and compare the field named by the error, where an empty string means that nothing
 * was thrown. Decoding cases work the same way on a JSON document and compare the path in the
 * decode error. Cases that break two rules at once pin the order in which validate() examines the
 * fields. Except for the hostname table, the tables compute their results while they are being
 * built, so the loops below them just compare strings.
 */
#include "shared/database/database_resources.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "shared/database/database_test_support.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using Endpoint = RuntimeExternalPostgresEndpointV2;
using ResourceSpec = RuntimeDatabaseResourceSpecV2;

using test::validationFieldOf;

// The shape that the secret pipe accepts: the prefix and 64 lower-case hex digits, 71 bytes in
// all. The records under test carry a length and a digest but no payload, so the digits need not
// match any content.
const std::string kDigest = "sha256:" + std::string(64, 'a');

TEST(RuntimeExternalPostgresEndpointV2, PublicHostnameSyntax) {
  // A DNS label holds at most 63 bytes. The table tries one label at that limit and one of 64.
  const std::string label63(63, 'a');
  // 253 bytes: three labels of 63 and one of 61, joined by three dots.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
  // Adding one letter to name253 makes its last label 62 bytes, which is still a legal label, so
  // that row fails on the total of 254 bytes alone.
  const struct {
    std::string hostname;
    bool expected;
  } cases[] = {
      {"db.example.com", true},
      {"internal.example.com", true},
      {"10.0.5", true},
      {"1.2.3.4.5", true},
      {label63 + ".com", true},
      {name253, true},
      {name253 + "a", false},
      {std::string(64, 'a') + ".com", false},
      {"Db.example.com", false},
      {"localhost", false},
      {"localhost.localdomain", false},
      {"printer.local", false},
      {"host.docker.internal", false},
      {"anything.internal", false},
      {"10.0.0.5", false},
      {"db.example.com.", false},
      {"db..example.com", false},
      {"-db.example.com", false},
      {"db-.example.com", false},
      {"db_1.example.com", false},
      {"user@db.example.com", false},
      {"db.example.com:5432", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Endpoint::isPublicHostnameSyntax(c.hostname), c.expected) << c.hostname;
  }
}

// The endpoint reports the same field name whichever member is wrong. Each case therefore changes
// a single member of a valid endpoint, or a failure would not show which rule it came from.
TEST(RuntimeExternalPostgresEndpointV2, ValidatesPortAndServerDatabaseName) {
  EXPECT_NO_THROW(test::externalPostgresEndpoint().validate());
  // Every call builds a fresh endpoint, so a change made for one case cannot reach the next.
  const auto with = [](auto change) {
    Endpoint value = test::externalPostgresEndpoint();
    change(value);
    return validationFieldOf([&] { value.validate(); });
  };
  // 63 bytes is the longest database name accepted, which is also PostgreSQL's default limit for
  // identifiers; the loop below starts with 64.
  EXPECT_EQ(with([](Endpoint& e) { e.database = std::string(63, 'd'); }), "");
  // Whitespace is refused in the middle, at the end and at the start. This is stricter than the
  // display name of a resource, which may hold inner spaces.
  for (const auto& invalid : {std::string(64, 'd'), std::string(), std::string("my db"),
                              std::string("db\t"), std::string("\ndb")}) {
    EXPECT_EQ(with([&](Endpoint& e) { e.database = invalid; }), "external_postgres_endpoint")
        << invalid;
  }
  EXPECT_EQ(with([](Endpoint& e) { e.port = 0; }), "external_postgres_endpoint");
  // An address that isPublicHostnameSyntax refuses must make validate() fail as well, even though
  // the other members are good.
  EXPECT_EQ(with([](Endpoint& e) { e.hostname = "10.0.0.5"; }), "external_postgres_endpoint");
}

// The order shows in rows that break several rules. An external SQLite resource also lacks a
// budget and carries an endpoint, both errors under "database.sqlite", yet "database.mode" is
// reported, so the mode is examined before the rules of the engine.
TEST(RuntimeDatabaseResourceSpecV2, ValidatesInOrder) {
  // The record is taken by value, so managedPostgres can serve several rows without keeping a
  // change from an earlier one.
  const auto with = [](ResourceSpec resourceSpec, auto change) {
    change(resourceSpec);
    return validationFieldOf([&] { resourceSpec.validate(); });
  };
  // Managed mode and the 1048576-byte budget stay as the SQLite record set them; the kind and the
  // engine version must change together. The lambda is called on the spot, which lets the finished
  // record be const.
  const auto managedPostgres = [] {
    ResourceSpec resourceSpec = test::sqliteDatabaseResource(1);
    resourceSpec.kind = RuntimeDatabaseKindV2::postgres;
    resourceSpec.engineVersion = "17";
    return resourceSpec;
  }();
  // The budget runs from 1048576 (2^20) to 1099511627776 (2^40) bytes, both included. The plain
  // SQLite record already carries the lower bound, so the first row covers it, and two later rows
  // step one byte outside each end. The last row shows that an error inside the endpoint keeps the
  // endpoint's own field name instead of "database.external_postgres".
  const struct {
    const char* why;
    std::string field;
    std::string expected;
  } cases[] = {
      {"valid sqlite", with(test::sqliteDatabaseResource(1), [](ResourceSpec&) {}), ""},
      {"valid managed postgres", with(managedPostgres, [](ResourceSpec&) {}), ""},
      {"valid external", with(test::externalDatabaseResource(1), [](ResourceSpec&) {}), ""},
      {"largest budget",
       with(test::sqliteDatabaseResource(1),
            [](ResourceSpec& s) { s.storageBudgetBytes = 1099511627776; }),
       ""},
      {"inner spaces in name",
       with(test::sqliteDatabaseResource(1), [](ResourceSpec& s) { s.displayName = "My notes"; }),
       ""},
      {"id of 128",
       with(test::sqliteDatabaseResource(1),
            [](ResourceSpec& s) { s.databaseId = std::string(128, 'd'); }),
       ""},
      {"id of 129",
       with(test::sqliteDatabaseResource(1),
            [](ResourceSpec& s) { s.databaseId = std::string(129, 'd'); }),
       "database.database_id"},
      {"workspace before device",
       with(test::sqliteDatabaseResource(1),
            [](ResourceSpec& s) {
              // Both identifiers are bad here, one by its space and the other by being empty. The
              // workspace is the one reported, so it must be examined first.
              s.workspaceId = "ws 1";
              s.placementDeviceId = "";
            }),
       "database.workspace_id"},
      {"device non-ASCII",
       with(test::sqliteDatabaseResource(1),
            [](ResourceSpec& s) { s.placementDeviceId = "gerät"; }),
       "database.placement_device_id"},
      {"generation 0 before the mode",
       with(test::externalDatabaseResource(1),
            [](ResourceSpec& s) {
              // An external SQLite resource alone gives "database.mode", as a later row shows.
              // With generation 0 added the answer becomes "database", which proves that the
              // generation is examined before the mode.
              s.generation = 0;
              s.kind = RuntimeDatabaseKindV2::sqlite;
            }),
       "database"},
      {"leading space",
       with(test::sqliteDatabaseResource(1), [](ResourceSpec& s) { s.displayName = " Notes"; }),
       "database"},
      {"trailing line feed",
       with(test::sqliteDatabaseResource(1), [](ResourceSpec& s) { s.displayName = "Notes\n"; }),
       "database"},
      {"external sqlite",
       with(test::externalDatabaseResource(1),
            [](ResourceSpec& s) { s.kind = RuntimeDatabaseKindV2::sqlite; }),
       "database.mode"},
      {"budget one below",
       with(test::sqliteDatabaseResource(1),
            [](ResourceSpec& s) { s.storageBudgetBytes = 1048575; }),
       "database.sqlite"},
      {"budget one above",
       with(test::sqliteDatabaseResource(1),
            [](ResourceSpec& s) { s.storageBudgetBytes = 1099511627777; }),
       "database.sqlite"},
      {"no budget",
       with(test::sqliteDatabaseResource(1), [](ResourceSpec& s) { s.storageBudgetBytes.reset(); }),
       "database.sqlite"},
      {"sqlite with endpoint",
       with(test::sqliteDatabaseResource(1),
            [](ResourceSpec& s) { s.externalPostgres = test::externalPostgresEndpoint(); }),
       "database.sqlite"},
      {"postgres 17.2", with(managedPostgres, [](ResourceSpec& s) { s.engineVersion = "17.2"; }),
       "database.postgres"},
      {"external with budget",
       with(test::externalDatabaseResource(1),
            [](ResourceSpec& s) { s.storageBudgetBytes = 1048576; }),
       "database.external_postgres"},
      {"external without endpoint",
       with(test::externalDatabaseResource(1), [](ResourceSpec& s) { s.externalPostgres.reset(); }),
       "database.external_postgres"},
      {"endpoint's own rule",
       with(test::externalDatabaseResource(1),
            [](ResourceSpec& s) { s.externalPostgres->port = 0; }),
       "external_postgres_endpoint"},
  };
  // Several rows expect the same field, so the description is what tells them apart when one
  // fails.
  for (const auto& c : cases) {
    EXPECT_EQ(c.field, c.expected) << c.why;
  }
}

TEST(RuntimeDatabaseStatusV2, RoundTripsAndDecodesStrictly) {
  // Leaves both optionals unset and the warning list empty, to show how each kind of absence is
  // encoded. The external database adds a nested endpoint for the path checks below. The time is
  // 2026-01-01T00:00:00Z.
  const RuntimeDatabaseStatusV2 status{.database = test::externalDatabaseResource(1),
                                       .desiredState = RuntimeDatabaseDesiredStateV2::stopped,
                                       .observedState = RuntimeDatabaseObservedStateV2::degraded,
                                       .observedStorageBytes = std::nullopt,
                                       .attachmentCount = 2,
                                       .latestVerifiedBackupId = std::nullopt,
                                       .warningCodes = {},
                                       .updatedAt = Timestamp(std::chrono::seconds(1767225600))};
  const Json encoded = encodeJson(status);
  // Unset optionals are left out of the document, in the status and in the nested resource,
  // instead of being written as null. An empty list is still written as [], and it has to be: the
  // decoder refuses a status without "warning_codes", so omitting it would break the round trip.
  EXPECT_FALSE(encoded.contains("observed_storage_bytes"));
  EXPECT_FALSE(encoded.contains("latest_verified_backup_id"));
  EXPECT_FALSE(encoded.at("database").contains("storage_budget_bytes"));
  EXPECT_EQ(encoded.at("warning_codes"), Json::array());
  EXPECT_EQ(encoded.at("database").at("external_postgres").at("tls_mode"), "verify_full");
  EXPECT_EQ(decodeJson<RuntimeDatabaseStatusV2>(encoded), status);
  // The value comes from the databaseId of the nested resource, which the test factory sets to
  // "db-1".
  EXPECT_EQ(status.id(), "db-1");

  // Gives "ok" or the path of the decode error. Each call edits its own copy of the encoded
  // status, so the cases stay independent. Any other type of exception leaves the lambda and fails
  // the test.
  const auto decodes = [&](auto change) {
    Json document = encoded;
    change(document);
    try {
      (void)decodeJson<RuntimeDatabaseStatusV2>(document);
      return std::string("ok");
    } catch (const JsonDecodeError& error) {
      return error.path();
    }
  };
  // Decoding checks shape and width, not the rules of validate(). Port 0 decodes although the
  // endpoint's validation refuses it, while 65536 and -1 do not fit an unsigned 16-bit number and
  // fail at once. The largest generation is 2^64 - 1, so it must be read without passing through a
  // signed or floating type.
  const struct {
    const char* why;
    std::string path;
    std::string expected;
  } cases[] = {
      {"null optionals and an unknown member", decodes([](Json& d) {
         // The encoder leaves these two members out, but a document that spells them as null must
         // decode too. A member that the status does not know is passed over.
         d["latest_verified_backup_id"] = nullptr;
         d["observed_storage_bytes"] = nullptr;
         d["extra"] = 1;
       }),
       "ok"},
      {"fractional seconds", decodes([](Json& d) { d["updated_at"] = "2026-01-01T00:00:00.123Z"; }),
       "ok"},
      {"largest generation",
       decodes([](Json& d) { d["database"]["generation"] = 18446744073709551615u; }), "ok"},
      {"port 0 decodes", decodes([](Json& d) { d["database"]["external_postgres"]["port"] = 0; }),
       "ok"},
      {"no warning codes", decodes([](Json& d) { d.erase("warning_codes"); }), "warning_codes"},
      {"date with a space", decodes([](Json& d) { d["updated_at"] = "2026-01-01 00:00:00Z"; }),
       "updated_at"},
      {"kind in capitals", decodes([](Json& d) { d["database"]["kind"] = "SQLite"; }),
       "database.kind"},
      {"tls mode with a hyphen",
       decodes([](Json& d) { d["database"]["external_postgres"]["tls_mode"] = "verify-full"; }),
       "database.external_postgres.tls_mode"},
      {"port beyond 16 bits",
       decodes([](Json& d) { d["database"]["external_postgres"]["port"] = 65536; }),
       "database.external_postgres.port"},
      {"negative port", decodes([](Json& d) { d["database"]["external_postgres"]["port"] = -1; }),
       "database.external_postgres.port"},
      {"generation as text", decodes([](Json& d) { d["database"]["generation"] = "1"; }),
       "database.generation"},
      {"unknown observed state", decodes([](Json& d) { d["observed_state"] = "sleeping"; }),
       "observed_state"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.path, c.expected) << c.why;
  }

  // A list fails as a whole at the element that does not decode.
  Json list = {{"databases", {encoded, encoded, encoded}}};
  // The two elements before the broken one are good, so the path has to carry the zero-based index
  // 2 as well as the name of the missing key.
  list["databases"][2].erase("database");
  try {
    (void)decodeJson<RuntimeDatabaseListV2>(list);
    // If the list decoded, the catch block would not run and the test would pass without checking
    // anything.
    ADD_FAILURE() << "a list with a broken status decoded";
  } catch (const JsonDecodeError& error) {
    EXPECT_EQ(error.path(), "databases[2].database");
  }
  EXPECT_TRUE(
      decodeJson<RuntimeDatabaseListV2>(parseJson(R"({"databases":[]})")).databases.empty());
}

// Each request puts its own name before the field, as in "database_list.workspace_id", so the same
// bad identifier is reported differently by each request type.
TEST(RuntimeDatabaseRequests, ValidateTheirFieldsInOrder) {
  using Transfer = RuntimeDatabaseCredentialTransferMetadataV2;
  const Transfer envelope{RuntimeDatabaseCredentialTransferKindV2::externalPostgres, 100, kDigest};
  // Valid as it stands; the stage cases below each spoil a copy of it.
  const RuntimeDatabaseCredentialStageRequestV2 stage{"db-1", "att-1", 1, envelope};
  // Plain auto drops the const of the captured request, which is what makes the copy editable. The
  // generic parameter of the change lets the cases omit the long type name.
  const auto staged = [&](auto change) {
    auto request = stage;
    change(request);
    return validationFieldOf([&] { request.validate(); });
  };
  const RuntimeDatabaseBindingRevealRequestV2 reveal{"db-1", "att-1", 1,
                                                     RuntimeDatabaseBindingOutputV2::password};
  const auto revealed = [&](auto change) {
    auto request = reveal;
    change(request);
    return validationFieldOf([&] { request.validate(); });
  };
  // The reconcile limit runs from 1 to 25, with 0 and 26 as the nearest refused values. Generation
  // 0 is reported under the bare request name when staging but under its own field when revealing.
  // A stage request without an envelope is also reported under the request's name, not the
  // transfer's.
  const struct {
    const char* why;
    std::string field;
    std::string expected;
  } cases[] = {
      {"list", validationFieldOf([] { RuntimeDatabaseListRequestV2{"ws-1"}.validate(); }), ""},
      {"list workspace", validationFieldOf([] { RuntimeDatabaseListRequestV2{"ws 1"}.validate(); }),
       "database_list.workspace_id"},
      {"status id", validationFieldOf([] { RuntimeDatabaseStatusRequestV2{""}.validate(); }),
       "database_status.database_id"},
      {"reconcile 1", validationFieldOf([] { RuntimeDatabaseReconcileRequestV2{1}.validate(); }),
       ""},
      {"reconcile 25", validationFieldOf([] { RuntimeDatabaseReconcileRequestV2{25}.validate(); }),
       ""},
      {"reconcile 0", validationFieldOf([] { RuntimeDatabaseReconcileRequestV2{0}.validate(); }),
       "database_reconcile.limit"},
      {"reconcile 26", validationFieldOf([] { RuntimeDatabaseReconcileRequestV2{26}.validate(); }),
       "database_reconcile.limit"},
      {"stage", staged([](auto&) {}), ""},
      {"stage attachment before transfer", staged([](auto& r) {
         // The payload of 0 bytes would be an error of the transfer, but the attachment is
         // reported, so the identifiers come before the transfer.
         r.attachmentId = "att 1";
         r.transfer.payloadBytes = 0;
       }),
       "database_credential_stage.attachment_id"},
      {"stage bad transfer before generation", staged([](auto& r) {
         // Generation 0 alone gives "database_credential_stage", as the next row shows. Here the
         // transfer's name comes back, so the transfer is examined before the generation.
         r.transfer.payloadBytes = 0;
         r.credentialGeneration = 0;
       }),
       "database_credential_transfer"},
      {"stage generation 0", staged([](auto& r) { r.credentialGeneration = 0; }),
       "database_credential_stage"},
      {"stage without envelope", staged([](auto& r) { r.transfer = Transfer::none; }),
       "database_credential_stage"},
      {"reveal", revealed([](auto&) {}), ""},
      {"reveal database", revealed([](auto& r) { r.databaseId = ""; }),
       "database_binding_reveal.database_id"},
      {"reveal attachment", revealed([](auto& r) { r.attachmentId = std::string(129, 'a'); }),
       "database_binding_reveal.attachment_id"},
      {"reveal generation 0", revealed([](auto& r) { r.credentialGeneration = 0; }),
       "database_binding_reveal.credential_generation"},
      {"connection database", validationFieldOf([] {
         // The connection id is empty as well, yet the database id is reported, so it is examined
         // first. The next row repairs the database id and thereby reaches the connection id.
         RuntimeDatabaseTemporaryConnectionRevealRequestV2{"db 1", ""}.validate();
       }),
       "temporary_database_connection.database_id"},
      {"connection id", validationFieldOf([] {
         RuntimeDatabaseTemporaryConnectionRevealRequestV2{"db-1", ""}.validate();
       }),
       "temporary_database_connection.local_connection_id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.field, c.expected) << c.why;
  }
}

// Covers the result that describes a secret, and then the temporary connection that contains such
// a result and adds a host, a port and an expiry.
TEST(RuntimeDatabaseSecretPipes, BoundLengthDigestHostAndExpiry) {
  // The inner lambda moves the digest out of the parameter. That works because validationFieldOf
  // calls it exactly once and the parameter is a copy made for this call.
  const auto pipe = [](std::uint64_t bytes, std::string digest) {
    return validationFieldOf([&] {
      RuntimeDatabaseSecretPipeResultV2{bytes, std::move(digest)}.validate();
    });
  };
  // 1 and 65536 bytes are the two ends of the accepted length; 0 and 65537 lie just outside.
  EXPECT_EQ(pipe(1, kDigest), "");
  EXPECT_EQ(pipe(65536, kDigest), "");
  EXPECT_EQ(pipe(0, kDigest), "database_secret_pipe");
  EXPECT_EQ(pipe(65537, kDigest), "database_secret_pipe");
  // The length of 1 byte is valid in these three cases, so the digest alone causes the error:
  // first upper-case digits, then one digit too few, then another algorithm name.
  EXPECT_EQ(pipe(1, "sha256:" + std::string(64, 'A')), "database_secret_pipe");
  EXPECT_EQ(pipe(1, "sha256:" + std::string(63, 'a')), "database_secret_pipe");
  EXPECT_EQ(pipe(1, "sha512:" + std::string(64, 'a')), "database_secret_pipe");

  // validate() receives the current time as an argument, so a fixed instant keeps the expiry cases
  // independent of the clock.
  const Timestamp now(std::chrono::seconds(1767225600));
  // The expiry sits exactly on the upper limit of 1800 seconds, so the unchanged record also tests
  // that this limit is included.
  const RuntimeDatabaseTemporaryConnectionRevealResultV2 result{
      "lc-1", "127.0.0.1", 54321, now + std::chrono::seconds(1800), {32, kDigest}};
  const auto connection = [&](auto change) {
    auto value = result;
    change(value);
    return validationFieldOf([&] { value.validate(now); });
  };
  EXPECT_EQ(connection([](auto&) {}), "");
  // The host must be the literal address: the name is refused even though it usually resolves to
  // the same machine.
  EXPECT_EQ(connection([](auto& r) { r.host = "localhost"; }), "temporary_database_connection");
  EXPECT_EQ(connection([](auto& r) { r.port = 0; }), "temporary_database_connection");
  // An expiry equal to the current time counts as expired. Together with the case of 1801 seconds
  // this bounds it to later than now and at most 1800 seconds ahead.
  EXPECT_EQ(connection([&](auto& r) { r.expiresAt = now; }), "temporary_database_connection");
  EXPECT_EQ(connection([&](auto& r) { r.expiresAt = now + std::chrono::seconds(1801); }),
            "temporary_database_connection");
  // The secret is examined before host and expiry, the identifier before the secret.
  EXPECT_EQ(connection([&](auto& r) {
              r.secret.payloadBytes = 0;
              r.host = "localhost";
              r.expiresAt = now;
            }),
            "database_secret_pipe");
  EXPECT_EQ(connection([](auto& r) {
              r.localConnectionId = "";
              r.secret.payloadBytes = 0;
            }),
            "temporary_database_connection.local_connection_id");

  // The pipe result requires its digest; transfer metadata does not.
  EXPECT_THROW(
      (void)decodeJson<RuntimeDatabaseSecretPipeResultV2>(parseJson(R"({"payload_bytes":1})")),
      JsonDecodeError);
  // The expiry is 1800 seconds after midnight, hence 00:30:00, and a whole second is written
  // without a fraction.
  const Json encoded = encodeJson(result);
  EXPECT_EQ(encoded.at("expires_at"), "2026-01-01T00:30:00Z");
  EXPECT_EQ(decodeJson<RuntimeDatabaseTemporaryConnectionRevealResultV2>(encoded), result);
}

TEST(RuntimeDatabaseReplies, RoundTripWithTheirKeysAndWidths) {
  const RuntimeDatabaseReconcileResultV2 counts{3, 1, 1, 1};
  // Comparing with the literal object pins the key names. A round trip alone would miss a key
  // renamed in both the encoder and the decoder.
  EXPECT_EQ(encodeJson(counts), parseJson(R"({"claimed":3,"succeeded":1,"failed":1,"blocked":1})"));
  EXPECT_EQ(decodeJson<RuntimeDatabaseReconcileResultV2>(encodeJson(counts)), counts);
  const RuntimeDatabaseCredentialStageResultV2 stored{"att-1", 7, true};
  EXPECT_EQ(decodeJson<RuntimeDatabaseCredentialStageResultV2>(encodeJson(stored)), stored);
  const RuntimeDatabaseBindingRevealRequestV2 reveal{"db-1", "att-1", 2,
                                                     RuntimeDatabaseBindingOutputV2::tlsMode};
  // The output is sent as text in snake case, so this spelling is part of the format and not just
  // the name of the enumerator.
  EXPECT_EQ(encodeJson(reveal).at("output"), "tls_mode");
  EXPECT_EQ(decodeJson<RuntimeDatabaseBindingRevealRequestV2>(encodeJson(reveal)), reveal);

  // The limit is a byte: 26 decodes and is refused by validation, 256 does not decode.
  EXPECT_EQ(decodeJson<RuntimeDatabaseReconcileRequestV2>(parseJson(R"({"limit":26})")).limit, 26);
  EXPECT_THROW((void)decodeJson<RuntimeDatabaseReconcileRequestV2>(parseJson(R"({"limit":256})")),
               JsonDecodeError);
}

}  // namespace
}  // namespace corvel
