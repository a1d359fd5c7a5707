/*
 * Pins down which combinations of kind, size and digest are valid, and the exact JSON form of the
 * metadata. Validation faults and decoding faults are tested apart because they raise different
 * exception types.
 */
#include "shared/database/credential_transfer.h"

#include <gtest/gtest.h>

#include "shared/plan/validation.h"

namespace corvel {
namespace {

using Kind = RuntimeDatabaseCredentialTransferKindV2;
using Metadata = RuntimeDatabaseCredentialTransferMetadataV2;

const std::string kDigest =
    "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(RuntimeDatabaseCredentialTransferMetadataV2, NoneIsTheEmptyValidTransfer) {
  EXPECT_EQ(Metadata::none, (Metadata{Kind::none, 0, std::nullopt}));
  EXPECT_NO_THROW(Metadata::none.validate());
}

TEST(RuntimeDatabaseCredentialTransferMetadataV2, ValidatesTheFieldsAgainstTheKind) {
  std::string upper = kDigest;
  // Index 7 is the first digit after the seven characters of "sha256:", so the prefix stays intact
  // and only the digit's case is wrong.
  upper[7] = 'E';
  // A full digest has 71 characters, 7 of prefix and 64 of digits, so cutting it to 70 drops one
  // digit. The sizes 0, 1, 65536 and 65537 stand on either side of both limits.
  const struct {
    const char* why;
    Metadata metadata;
    bool valid;
  } cases[] = {
      {"envelope of one byte", {Kind::externalPostgres, 1, kDigest}, true},
      {"envelope at the limit", {Kind::externalPostgres, 65536, kDigest}, true},
      {"envelope of no bytes", {Kind::externalPostgres, 0, kDigest}, false},
      {"envelope past the limit", {Kind::externalPostgres, 65537, kDigest}, false},
      {"envelope without digest", {Kind::externalPostgres, 67, std::nullopt}, false},
      {"upper-case digest", {Kind::externalPostgres, 67, upper}, false},
      {"short digest", {Kind::externalPostgres, 67, kDigest.substr(0, 70)}, false},
      {"long digest", {Kind::externalPostgres, 67, kDigest + "0"}, false},
      {"other algorithm", {Kind::externalPostgres, 67, "sha512:" + kDigest.substr(7)}, false},
      {"none with bytes", {Kind::none, 1, std::nullopt}, false},
      {"none with digest", {Kind::none, 0, kDigest}, false},
      {"none with empty digest", {Kind::none, 0, ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.valid) {
      EXPECT_NO_THROW(c.metadata.validate());
      // Skips the block below, which reports a failure when nothing is thrown.
      continue;
    }
    try {
      c.metadata.validate();
      ADD_FAILURE() << "validated";
    } catch (const RuntimePlanValidationError& error) {
      EXPECT_EQ(error.field(), "database_credential_transfer");
    }
  }
}

TEST(RuntimeDatabaseCredentialTransferMetadataV2, UsesSnakeCaseKeysAndRawKindNames) {
  Metadata metadata{Kind::externalPostgres, 67, kDigest};
  Json encoded = encodeJson(metadata);
  EXPECT_EQ(encoded, Json::parse(R"({"kind":"external_postgres","payload_bytes":67,)"
                                 R"("payload_sha256":")" +
                                 kDigest + "\"}"));
  EXPECT_EQ(decodeJson<Metadata>(encoded), metadata);

  // Compares the text itself, which shows that the missing digest leaves no key behind.
  EXPECT_EQ(corvelEncode(Metadata::none), R"({"kind":"none","payload_bytes":0})");
  EXPECT_EQ(corvelDecode<Metadata>(R"({"kind":"none","payload_bytes":0,"payload_sha256":null})"),
            Metadata::none);

  // In turn: the enumerator's spelling in place of "external_postgres", a missing size, a negative
  // size for an unsigned field, and a missing kind.
  const char* refused[] = {
      R"({"kind":"externalPostgres","payload_bytes":1})",
      R"({"kind":"none"})",
      R"({"kind":"none","payload_bytes":-1})",
      R"({"payload_bytes":0})",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_THROW(corvelDecode<Metadata>(text), JsonDecodeError);
  }
}

}  // namespace
}  // namespace corvel
