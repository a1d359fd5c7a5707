/*
 * Pins down the exact bytes behind a request hash and the rule for identifiers. The expected
 * hashes are built from a tag and JSON text written out by hand, so a change in key order,
 * spacing, escaping or framing shows up as a different digest. The materials are compared as
 * canonical text without hashing, which makes a mismatch readable.
 */
#include "shared/plan/request_hashing.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/foundation/canonical_json.h"
#include "shared/foundation/encoding.h"

namespace corvel {
namespace {

namespace RequestHash = RuntimeOperationRequestHashV1;

// Takes the same two steps as a real request hash: to_json builds the object, then the canonical
// writer fixes its text.
std::string canonicalMaterial(const auto& material) { return canonicalJson(encodeJson(material)); }

// The bytes every program hashes: the tag, one zero byte, the JSON text.
std::string expectedHash(std::string_view tag, std::string_view json) {
  std::string bytes(tag);
  // Appended as a single character, because appending the literal "\0" as a C string would add
  // nothing.
  bytes.push_back('\0');
  bytes += json;
  return sha256Digest(bytes);
}

TEST(RuntimeOperationRequestHashV1, IdentifierRule) {
  const struct {
    // A std::string and not a C string, so that the case with a NUL byte keeps all three of its
    // bytes.
    std::string value;
    bool valid;
    const char* why;
  } cases[] = {
      {"a", true, "one letter"},
      {".", true, "a lone dot"},
      {":/.", true, "only marks, the first included"},
      {"Ab9._:-/z", true, "every mark"},
      {std::string(128, 'x'), true, "128 bytes"},
      {std::string(129, 'x'), false, "129 bytes"},
      {"", false, "empty"},
      {"a b", false, "space"},
      {"a+b", false, "plus sign"},
      {"caf\xC3\xA9", false, "non-ASCII letter"},
      {std::string("a\0b", 3), false, "NUL byte"},
      {"a\n", false, "newline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(RequestHash::isIdentifier(c.value), c.valid);
  }
}

TEST(RuntimeOperationRequestHashV1, HashesTagZeroByteAndCanonicalJson) {
  // The keys are given in reverse order, so the expected text below matches only if they are
  // sorted.
  const Json material = {{"z_key", "a/b"}, {"a_key", "x"}};
  const std::string hash = RequestHash::hash(material, "tavrin.test.v1");
  // Keys sorted, no white space, the slash as itself.
  EXPECT_EQ(hash, expectedHash("tavrin.test.v1", R"({"a_key":"x","z_key":"a/b"})"));
  // An escaped slash means the same to a JSON parser but is other bytes, and so another hash. The
  // trailing newline below is refused for the same reason.
  EXPECT_NE(hash, expectedHash("tavrin.test.v1", R"({"a_key":"x","z_key":"a\/b"})"));
  EXPECT_NE(hash, expectedHash("tavrin.test.v1", R"({"a_key":"x","z_key":"a/b"})"
                                                 "\n"));
  EXPECT_TRUE(isSha256DigestString(hash));
  EXPECT_EQ(RequestHash::hash(material, "tavrin.test.v1"), hash);
  // The material is the same and only the tag differs, which is how equal materials of two
  // operations get different hashes.
  EXPECT_NE(RequestHash::hash(material, "tavrin.test.v2"), hash);
}

TEST(RuntimeOperationRequestHashV1, MaterialWithoutCanonicalFormFailsUnchanged) {
  // The bytes FF and FE never occur in UTF-8. Building the material accepts them, and the error is
  // expected only from the hash call.
  const Json material = {{"idempotency_key", "\xFF\xFE"}};
  EXPECT_THROW(RequestHash::hash(material, "tavrin.test.v1"), CanonicalJsonError);
}

TEST(RuntimeOperationHashMaterials, EncodeInKeyOrderWithAbsentOptionalsLeftOut) {
  const struct {
    // Filled while the table is built, so the materials of different types can share one loop over
    // plain text.
    std::string encoded;
    const char* expected;
  } cases[] = {
      {canonicalMaterial(DeploymentHashMaterial{.idempotencyKey = "k", .planHash = "sha256:p"}),
       R"({"idempotency_key":"k","plan_hash":"sha256:p"})"},
      {canonicalMaterial(RollbackHashMaterial{.idempotencyKey = "k", .runtimeApplicationId = "a"}),
       R"({"idempotency_key":"k","runtime_application_id":"a"})"},
      {canonicalMaterial(RollbackHashMaterial{
           .idempotencyKey = "k", .runtimeApplicationId = "a", .targetReleaseId = "r"}),
       R"({"idempotency_key":"k","runtime_application_id":"a","target_release_id":"r"})"},
      {canonicalMaterial(PublicationHashMaterial{.idempotencyKey = "k",
                                                 .runtimeApplicationId = "a",
                                                 .releaseId = "r",
                                                 .routeBindingId = "b",
                                                 .publicURL = "https://x.example/p"}),
       R"({"idempotency_key":"k","public_url":"https://x.example/p","release_id":"r",)"
       R"("route_binding_id":"b","runtime_application_id":"a"})"},
      {canonicalMaterial(UnlinkHashMaterial{
           .idempotencyKey = "k", .runtimeApplicationId = "a", .routeBindingId = "b"}),
       R"({"idempotency_key":"k","route_binding_id":"b","runtime_application_id":"a"})"},
      {canonicalMaterial(BackupHashMaterial{
           .idempotencyKey = "k", .runtimeApplicationId = "a", .datastoreId = "d"}),
       R"({"datastore_id":"d","idempotency_key":"k","runtime_application_id":"a"})"},
      {canonicalMaterial(BackupHashMaterial{.idempotencyKey = "k",
                                            .runtimeApplicationId = "a",
                                            .datastoreId = "d",
                                            .backupId = "b"}),
       R"({"backup_id":"b","datastore_id":"d","idempotency_key":"k",)"
       R"("runtime_application_id":"a"})"},
  };
  for (const auto& c : cases) {
    // The expected text names the case, as it is different in every row.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.encoded, c.expected);
  }
}

}  // namespace
}  // namespace corvel
