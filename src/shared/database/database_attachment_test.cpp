#include "shared/database/database_attachment.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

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

}  // namespace
}  // namespace corvel
