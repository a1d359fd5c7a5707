#include "shared/database/database_attachment.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shared/plan/plan_test_support.h"

namespace corvel {
namespace {

using Output = RuntimeDatabaseBindingOutputV2;
using test::failingField;

RuntimeDatabaseAttachmentV2 managedPostgres() {
  RuntimeDatabaseAttachmentV2 attachment;
  attachment.databaseId = "db-1";
  attachment.attachmentId = "att-1";
  attachment.runtimeApplicationId = "app-1";
  attachment.placementDeviceId = "device-1";
  attachment.revision = 2;
  attachment.credentialGeneration = 3;
  attachment.kind = RuntimeDatabaseKindV2::postgres;
  attachment.mode = RuntimeDatabaseModeV2::managed;
  attachment.access = RuntimeDatabaseAccessV2::readWrite;
  attachment.privateHostname = "db-0123.example.internal";
  attachment.environment = {{"DATABASE_URL", RuntimeDatabaseBindingOutputV2::connectionURL},
                            {"PGPASSWORD", RuntimeDatabaseBindingOutputV2::password}};
  return attachment;
}

Json managedPostgresJson() {
  return Json::parse(R"({
    "database_id": "db-1", "attachment_id": "att-1", "runtime_application_id": "app-1",
    "placement_device_id": "device-1", "revision": 2, "credential_generation": 3,
    "kind": "postgres", "mode": "managed", "access": "read_write",
    "private_hostname": "db-0123.example.internal",
    "environment": [{"name": "DATABASE_URL", "output": "connection_url"},
                    {"name": "PGPASSWORD", "output": "password"}]})");
}

TEST(DatabaseAttachment, EncodesEveryKeyAndLeavesAbsentOptionalsOut) {
  Json encoded = encodeJson(managedPostgres());
  EXPECT_EQ(encoded, managedPostgresJson());
  EXPECT_FALSE(encoded.contains("external_hostname"));
  EXPECT_FALSE(encoded.contains("sqlite_path"));
  EXPECT_EQ(decodeJson<RuntimeDatabaseAttachmentV2>(encoded), managedPostgres());
}

TEST(DatabaseAttachment, SqliteAndExternalShapesRoundTrip) {
  auto sqlite = managedPostgres();
  sqlite.kind = RuntimeDatabaseKindV2::sqlite;
  sqlite.access = RuntimeDatabaseAccessV2::owner;
  sqlite.privateHostname.reset();
  sqlite.sqlitePath = "/data/tavrin-databases/app.sqlite";
  sqlite.environment = {{"DB_FILE", RuntimeDatabaseBindingOutputV2::filePath},
                        {"DB_URI", RuntimeDatabaseBindingOutputV2::uri}};
  auto external = managedPostgres();
  external.mode = RuntimeDatabaseModeV2::external;
  external.access = RuntimeDatabaseAccessV2::readOnly;
  external.privateHostname.reset();
  external.externalHostname = "db.example.com";
  external.environment = {{"PGSSLMODE", RuntimeDatabaseBindingOutputV2::tlsMode}};
  for (const auto& attachment : {sqlite, external}) {
    SCOPED_TRACE(corvelEncode(attachment));
    EXPECT_EQ(corvelDecode<RuntimeDatabaseAttachmentV2>(corvelEncode(attachment)), attachment);
  }
}

TEST(DatabaseAttachment, NullOptionalsReadAsAbsentAndUnknownKeysAreIgnored) {
  Json document = managedPostgresJson();
  document["external_hostname"] = nullptr;
  document["sqlite_path"] = nullptr;
  document["extra"] = {{"nested", true}};
  EXPECT_EQ(decodeJson<RuntimeDatabaseAttachmentV2>(document), managedPostgres());
}

TEST(DatabaseAttachment, DecodingFailsOnShape) {
  const struct {
    const char* key;
    Json value;  // null removes the key
  } cases[] = {
      {"database_id", nullptr},
      {"environment", nullptr},
      {"revision", -1},
      {"revision", 1.5},
      {"credential_generation", "3"},
      {"kind", "mysql"},
      {"mode", "Managed"},
      {"access", "readWrite"},  // the case name, not its JSON value
      {"environment", Json::parse(R"([{"name":"X","output":"connectionURL"}])")},
      {"environment", Json::parse(R"([{"output":"host"}])")},
      {"private_hostname", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    Json document = managedPostgresJson();
    if (c.value.is_null()) {
      document.erase(c.key);
    } else {
      document[c.key] = c.value;
    }
    EXPECT_THROW(decodeJson<RuntimeDatabaseAttachmentV2>(document), JsonDecodeError);
  }
}

TEST(DatabaseAttachment, CountersUseTheWholeUnsignedRange) {
  Json document = managedPostgresJson();
  document["revision"] = Json::parse("18446744073709551615");
  EXPECT_EQ(decodeJson<RuntimeDatabaseAttachmentV2>(document).revision, UINT64_MAX);
}

TEST(DatabaseAttachment, EqualityComparesBindingsInOrder) {
  auto reordered = managedPostgres();
  std::swap(reordered.environment[0], reordered.environment[1]);
  EXPECT_NE(reordered, managedPostgres());
  auto otherOutput = managedPostgres();
  otherOutput.environment[1].output = RuntimeDatabaseBindingOutputV2::username;
  EXPECT_NE(otherOutput, managedPostgres());
}

TEST(DatabaseBindingOutput, EveryCaseTravelsAsItsValue) {
  const char* expected[] = {"connection_url", "host",     "port",      "database", "username",
                            "password",       "tls_mode", "file_path", "uri"};
  ASSERT_EQ(std::size(kRuntimeDatabaseBindingOutputV2Names), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i]);
    auto output = kRuntimeDatabaseBindingOutputV2Names[i].first;
    EXPECT_EQ(encodeJson(output), expected[i]);
    EXPECT_EQ(decodeJson<RuntimeDatabaseBindingOutputV2>(Json(expected[i])), output);
  }
}

// The host name of attachment "abc": SHA-256("abc") begins ba7816bf8f01cfea414140de.
constexpr const char* kAbcPrivateHostname = "db-ba7816bf8f01cfea414140de.db.tavrin.internal";

RuntimeDatabaseAttachmentV2 validManagedPostgres() {
  RuntimeDatabaseAttachmentV2 attachment = managedPostgres();
  attachment.attachmentId = "abc";
  attachment.privateHostname = kAbcPrivateHostname;
  return attachment;
}

RuntimeDatabaseAttachmentV2 validSQLite() {
  RuntimeDatabaseAttachmentV2 attachment = managedPostgres();
  attachment.kind = RuntimeDatabaseKindV2::sqlite;
  attachment.access = RuntimeDatabaseAccessV2::owner;
  attachment.privateHostname.reset();
  attachment.sqlitePath = "/data/tavrin-databases/ba7816bf8f01cfea414140de/tavrin.sqlite";
  attachment.environment = {{"DB_FILE", Output::filePath}, {"DB_URI", Output::uri}};
  return attachment;
}

RuntimeDatabaseAttachmentV2 validExternal() {
  RuntimeDatabaseAttachmentV2 attachment = managedPostgres();
  attachment.mode = RuntimeDatabaseModeV2::external;
  attachment.access = RuntimeDatabaseAccessV2::readOnly;
  attachment.privateHostname.reset();
  attachment.externalHostname = "db.example.com";
  attachment.environment = {{"DATABASE_URL", Output::connectionURL},
                            {"PGSSLMODE", Output::tlsMode}};
  return attachment;
}

TEST(DatabaseAttachmentValidation, EveryShapeIsValidWithAndWithoutBindings) {
  for (auto attachment : {validManagedPostgres(), validSQLite(), validExternal()}) {
    SCOPED_TRACE(corvelEncode(attachment));
    EXPECT_EQ(failingField(attachment), "valid");
    attachment.environment.clear();
    EXPECT_EQ(failingField(attachment), "valid");
  }
  auto bare = validSQLite();
  bare.sqlitePath = "/data/tavrin-databases/.sqlite";  // nothing between prefix and suffix
  EXPECT_EQ(failingField(bare), "valid");
  auto lastRevision = validManagedPostgres();
  lastRevision.revision = UINT64_MAX;
  EXPECT_EQ(failingField(lastRevision), "valid");
}

TEST(DatabaseAttachmentValidation, RefusesTheFirstBrokenRuleByField) {
  using Mutation = std::function<void(RuntimeDatabaseAttachmentV2&)>;
  const auto postgres = [](Mutation m) { return std::pair{validManagedPostgres(), std::move(m)}; };
  const auto sqlite = [](Mutation m) { return std::pair{validSQLite(), std::move(m)}; };
  const auto external = [](Mutation m) { return std::pair{validExternal(), std::move(m)}; };
  const auto bind = [](std::string name, Output output) {
    return [=](RuntimeDatabaseAttachmentV2& a) { a.environment = {{name, output}}; };
  };
  const struct {
    std::pair<RuntimeDatabaseAttachmentV2, Mutation> change;
    const char* field;
  } cases[] = {
      {postgres([](auto& a) { a.databaseId = ""; }), "database_attachments.database_id"},
      {postgres([](auto& a) { a.databaseId = std::string(129, 'd'); }),
       "database_attachments.database_id"},
      // The identifiers come before every other rule, a bad locator included.
      {postgres([](auto& a) { a.attachmentId = "att 1"; }), "database_attachments.attachment_id"},
      {postgres([](auto& a) { a.runtimeApplicationId = "app@1"; }),
       "database_attachments.runtime_application_id"},
      {postgres([](auto& a) { a.placementDeviceId = "d\u00e9vice"; }),
       "database_attachments.placement_device_id"},
      {postgres([](auto& a) { a.revision = 0; }), "database_attachments.revision"},
      {postgres([](auto& a) { a.credentialGeneration = 0; }), "database_attachments.revision"},
      {sqlite([](auto& a) { a.mode = RuntimeDatabaseModeV2::external; }),
       "database_attachments.mode"},
      {sqlite([](auto& a) { a.access = RuntimeDatabaseAccessV2::readOnly; }),
       "database_attachments.sqlite"},
      {sqlite(bind("DATABASE_URL", Output::connectionURL)), "database_attachments.sqlite"},
      {sqlite([](auto& a) { a.privateHostname = kAbcPrivateHostname; }),
       "database_attachments.sqlite"},
      {sqlite([](auto& a) { a.sqlitePath.reset(); }), "database_attachments.sqlite"},
      {sqlite([](auto& a) { a.sqlitePath = "/data/other/app.sqlite"; }),
       "database_attachments.sqlite"},
      {sqlite([](auto& a) { a.sqlitePath = "/data/tavrin-databases/app.db"; }),
       "database_attachments.sqlite"},
      {sqlite([](auto& a) { a.sqlitePath = "/data/tavrin-databases/../app.sqlite"; }),
       "database_attachments.sqlite"},
      {sqlite([](auto& a) { a.sqlitePath = "/data/tavrin-databases//app.sqlite"; }),
       "database_attachments.sqlite"},
      {sqlite([](auto& a) { a.sqlitePath = "/data/tavrin-databases/my app.sqlite"; }),
       "database_attachments.sqlite"},
      {sqlite([](auto& a) { a.sqlitePath = "/data/tavrin-databases/a\tb.sqlite"; }),
       "database_attachments.sqlite"},
      {sqlite([](auto& a) {
         a.sqlitePath = "/data/tavrin-databases/" + std::string(211, 'a') + ".sqlite";  // 241
       }),
       "database_attachments.sqlite"},
      {postgres(bind("PGSSLMODE", Output::tlsMode)), "database_attachments.postgres"},
      {postgres(bind("DB_FILE", Output::filePath)), "database_attachments.postgres"},
      {postgres([](auto& a) { a.privateHostname.reset(); }), "database_attachments.postgres"},
      {postgres([](auto& a) { a.externalHostname = "db.example.com"; }),
       "database_attachments.postgres"},
      // The host name of another attachment, and the right one in upper case.
      {postgres([](auto& a) { a.attachmentId = "abd"; }), "database_attachments.postgres"},
      {postgres(
           [](auto& a) { a.privateHostname = "DB-BA7816BF8F01CFEA414140DE.db.tavrin.internal"; }),
       "database_attachments.postgres"},
      {external(bind("DB_URI", Output::uri)), "database_attachments.external_postgres"},
      {external([](auto& a) { a.externalHostname.reset(); }),
       "database_attachments.external_postgres"},
      {external([](auto& a) { a.sqlitePath = "/data/tavrin-databases/x.sqlite"; }),
       "database_attachments.external_postgres"},
      {postgres([](auto& a) {
         a.environment = {{"B", Output::host}, {"A", Output::port}};
       }),
       "database_attachments.environment"},
      {postgres([](auto& a) {
         a.environment = {{"A", Output::host}, {"A", Output::port}};  // ordered, same name
       }),
       "database_attachments.environment"},
      {postgres([](auto& a) {
         a.environment.assign(65, {"A", Output::host});
         for (std::size_t i = 0; i < a.environment.size(); ++i) {
           a.environment[i].name =
               "V" + std::string(3 - std::to_string(i).size(), '0') + std::to_string(i);
         }
       }),
       "database_attachments.environment"},
      {postgres(bind("1URL", Output::connectionURL)), "database_attachments.environment.name"},
      {postgres(bind("DB-URL", Output::connectionURL)), "database_attachments.environment.name"},
      {postgres(bind("path", Output::connectionURL)), "database_attachments.environment.name"},
      {postgres(bind("tavrin_db", Output::connectionURL)), "database_attachments.environment.name"},
      {postgres(bind("Ld_PRELOAD", Output::connectionURL)),
       "database_attachments.environment.name"},
      {postgres(bind("dyld_x", Output::connectionURL)), "database_attachments.environment.name"},
      {postgres(bind("_", Output::connectionURL)), "valid"},
      {postgres(bind("PORTAL", Output::port)), "valid"},
  };
  for (const auto& c : cases) {
    auto attachment = c.change.first;
    c.change.second(attachment);
    SCOPED_TRACE(corvelEncode(attachment));
    EXPECT_EQ(failingField(attachment), c.field);
  }
}

TEST(DatabaseAttachmentValidation, ExternalHostsMustBePublicNames) {
  const struct {
    const char* host;
    bool accepted;
  } cases[] = {
      {"db.example.com", true},
      {"internal.example.com", true},  // internal only as a middle label
      {"10.0.5", true},
      {"1.2.3.4.5", true},
      {"Db.example.com", false},
      {"localhost", false},
      {"localhost.localdomain", false},
      {"db.local", false},
      {"host.docker.internal", false},
      {"db.corp.internal", false},
      {"10.0.0.5", false},
      {"db.example.com.", false},
      {"db..example.com", false},
      {"-db.example.com", false},
      {"db_1.example.com", false},
      {"db.example.com:5432", false},
      {"user@db.example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto attachment = validExternal();
    attachment.externalHostname = c.host;
    EXPECT_EQ(failingField(attachment),
              c.accepted ? "valid" : "database_attachments.external_postgres");
  }
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  for (const auto& [host, accepted] : {std::pair{name253, true}, std::pair{name253 + "b", false},
                                       std::pair{std::string(64, 'a') + ".com", false}}) {
    auto attachment = validExternal();
    attachment.externalHostname = host;
    EXPECT_EQ(failingField(attachment) == "valid", accepted) << host;
  }
}

TEST(DatabaseAttachmentValidation, BindingChecksNameAndReservation) {
  EXPECT_EQ(failingField(RuntimeDatabaseEnvironmentBindingV2{"DATABASE_URL", Output::host}),
            "valid");
  for (const char* name : {"", "HOME", "Tavrin_TOKEN", "A B"}) {
    EXPECT_EQ(failingField(RuntimeDatabaseEnvironmentBindingV2{name, Output::host}),
              "database_attachments.environment.name")
        << name;
  }
}

}  // namespace
}  // namespace corvel
