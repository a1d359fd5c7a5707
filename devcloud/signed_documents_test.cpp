// The byte layouts devcloud signs, checked against texts written out by hand from the layouts
// the clients rebuild: if the shared canonical writer or the payload builder drifted, clients
// and devcloud would disagree while each side alone still looked right.
#include "devcloud/signed_documents.h"

#include <gtest/gtest.h>

#include "devcloud/crypto.h"
#include "shared/foundation/canonical_json.h"
#include "shared/foundation/encoding.h"

namespace corvel::devcloud {
namespace {

// Each digest has the full length of 64 hex digits and repeats a different one, so a payload that
// swapped two of the fields would not match.
const std::string kPlan = "sha256:" + std::string(64, 'a');
const std::string kSource = "sha256:" + std::string(64, 'b');
const std::string kArtifact = "sha256:" + std::string(64, 'c');

// A complete V1 answer, which the V2 test also takes as its starting point. It carries fields that
// the payload must leave out, such as status, signature and created_at, so the byte comparison
// catches any that leak in.
Json capsuleAnswerV1() {
  return Json{
      {"id", "cap-1"},
      {"org_id", "org-1"},
      {"app_id", "app-1"},
      {"device_id", "dev-other"},  // not signed: the requesting device is
      {"version_id", "rel-1"},
      {"artifact_digest", kArtifact},
      {"internal_port", 3000},
      {"resources", {{"memory_mb", 512}, {"cpu_cores", 0.5}}},
      {"cpu_millicores", 500},
      {"network", {{"lan_access", false}, {"inbound", "edge_only"}, {"egress", "shielded"}}},
      {"continuity", {{"activation_model", "generation_cas"}, {"sqlite_writer_fencing", true}}},
      {"signature", "not signed"},
      {"status", "active"},
      {"contract_version", 1},
      {"plan_schema_version", "tavrin.runtime-plan.v1"},
      {"plan_hash", kPlan},
      {"source_digest", kSource},
      {"runtime_kind", "docker"},
      {"datastore_kind", "sqlite"},
      {"signature_key_id", "release-1"},
      {"created_at", "2025-01-01T00:00:00Z"}};
}

TEST(CapsuleSignedPayload, V1BytesAreTheSortedDocumentTheAgentRebuilds) {
  // The expected text is assembled by hand, without the canonical writer, so an error in the
  // writer cannot cancel itself out. Note that cpu_millicores sits at the top level of the answer
  // but inside resources here, where it sorts before memory_mb.
  std::string expected =
      R"({"app_id":"app-1","artifact_digest":")" + kArtifact +
      R"(","capsule_id":"cap-1","continuity":{"activation_model":"generation_cas",)"
      R"("sqlite_writer_fencing":true},"datastore_kind":"sqlite","device_id":"dev-1",)"
      R"("internal_port":3000,"manifest":{"device_id":"dev-1","source":"signed-runtime-agent"},)"
      R"("network":{"egress":"shielded","inbound":"edge_only","lan_access":false},"org_id":"org-1",)"
      R"("plan_hash":")" +
      kPlan +
      R"(","plan_schema_version":"tavrin.runtime-plan.v1","resources":{"cpu_millicores":500,)"
      R"("memory_mb":512},"runtime_kind":"docker","schema":"tavrin.app-capsule.v1",)"
      R"("signature_key_id":"release-1","source_digest":")" +
      kSource + R"(","version_id":"rel-1"})";
  // The answer says dev-other, but both device_id values in the expected text are the dev-1 passed
  // as the argument.
  EXPECT_EQ(canonicalBytes(capsuleSignedPayload(capsuleAnswerV1(), "dev-1")), expected);
}

TEST(CapsuleSignedPayload, CpuComesFromTheTopLevelAndExtraFieldsAreNeverCovered) {
  Json answer = capsuleAnswerV1();
  // If the payload derived its CPU figure from cpu_cores, 9.0 would turn the signed 500 millicores
  // into 9000.
  answer["resources"]["cpu_cores"] = 9.0;
  answer["unknown_extra"] = "x";
  answer["status"] = "retired";
  std::string bytes = canonicalBytes(capsuleSignedPayload(answer, "dev-1"));
  // Three fields differ between the two answers and the bytes must still be equal, so none of the
  // three is covered by the signature.
  EXPECT_EQ(bytes, canonicalBytes(capsuleSignedPayload(capsuleAnswerV1(), "dev-1")));
  EXPECT_NE(bytes.find(R"("resources":{"cpu_millicores":500,"memory_mb":512})"), std::string::npos);
}

TEST(CapsuleSignedPayload, V2PlacesBindingsAfterContinuityAndRuntimeApplicationBeforeKind) {
  // The extra pair of braces around environment makes it an array holding one object, as the
  // expected text below shows with its square brackets.
  Json contract = {{"access_level", "owner"},
                   {"attachment_id", "att-1"},
                   {"attachment_revision", 1},
                   {"credential_generation", 1},
                   {"database_id", "db-1"},
                   {"device_id", "dev-1"},
                   {"environment",
                    {{{"environment_key", "DATABASE_URL"},
                      {"output_component", "connection_url"},
                      {"runtime_scope", "runtime"}}}},
                   {"runtime_application_id", "rta-1"}};
  // Starts from the V1 answer and changes only what V2 needs; contract_version is the field that
  // switches the payload builder.
  Json answer = capsuleAnswerV1();
  answer["contract_version"] = 2;
  answer["plan_schema_version"] = "tavrin.runtime-plan.v2";
  answer["datastore_kind"] = "none";
  answer["continuity"]["sqlite_writer_fencing"] = false;
  answer["runtime_application_id"] = "rta-1";
  answer["database_bindings"] = Json::array({contract});
  // The hash is taken from the array already stored in the answer, so the bindings must be set
  // first.
  answer["database_bindings_hash"] = databaseBindingsHash(answer["database_bindings"]);
  std::string bytes = canonicalBytes(capsuleSignedPayload(answer, "dev-1"));
  std::string contractText =
      R"({"access_level":"owner","attachment_id":"att-1","attachment_revision":1,)"
      R"("credential_generation":1,"database_id":"db-1","device_id":"dev-1","environment":)"
      R"([{"environment_key":"DATABASE_URL","output_component":"connection_url",)"
      R"("runtime_scope":"runtime"}],"runtime_application_id":"rta-1"})";
  // The hash covers the array, so the brackets belong to the hashed text even when there is a
  // single contract.
  std::string hash = sha256Digest("[" + contractText + "]");
  EXPECT_EQ(answer["database_bindings_hash"], hash);
  // The fragment runs from the end of continuity into datastore_kind, so it also proves that
  // nothing stands between them. Sorting gives this order: database_bindings is a prefix of
  // database_bindings_hash and comes first, and both precede datastore_kind because "b" sorts
  // before "s" after "data".
  std::string expectedMiddle = R"("sqlite_writer_fencing":false},"database_bindings":[)" +
                               contractText + R"(],"database_bindings_hash":")" + hash +
                               R"(","datastore_kind":"none",)";
  EXPECT_NE(bytes.find(expectedMiddle), std::string::npos) << bytes;
  // After the common "runtime_" the letter "a" sorts before "k", which puts the application id
  // ahead of the kind.
  EXPECT_NE(bytes.find(R"("runtime_application_id":"rta-1","runtime_kind":"docker",)"
                       R"("schema":"tavrin.app-capsule.v2")"),
            std::string::npos)
      << bytes;
}

TEST(DatabaseBindingsHash, EmptyListHashesTheTwoBytesOfAnEmptyArray) {
  // The digest is written out as a literal, so this pins the "sha256:" prefix and the hash
  // function as well as the empty array text.
  EXPECT_EQ(databaseBindingsHash(Json::array()),
            "sha256:4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
}

// The fields are given out of order, also inside the command key, where status is written first
// and must come out last. Sorting therefore has to reach objects nested in arrays.
TEST(KeysetPayload, SortedKeysCompactAndSlashesUnescaped) {
  // The root key signs exactly these bytes (a base64 key holds "/" and "+").
  Json payload = {{"keyset_version", 7},
                  {"root_key_id", "root-1"},
                  {"root_public_key_base64", "ab/c+d=="},
                  {"command_keys",
                   {{{"status", "active"},
                     {"purpose", "command"},
                     {"public_key_base64", "x/y="},
                     {"key_id", "c-1"},
                     {"algorithm", "ed25519"}}}},
                  {"release_keys", Json::array()},
                  {"corvellink_route_keys", Json::array()},
                  {"corvellink_edge_request_keys", Json::array()}};
  EXPECT_EQ(canonicalBytes(payload),
            R"({"command_keys":[{"algorithm":"ed25519","key_id":"c-1","public_key_base64":"x/y=",)"
            R"("purpose":"command","status":"active"}],"corvellink_edge_request_keys":[],)"
            R"("corvellink_route_keys":[],"keyset_version":7,"release_keys":[],)"
            R"("root_key_id":"root-1","root_public_key_base64":"ab/c+d=="})");
}

TEST(RoutePolicyHash, NormalisesMethodsAndHashesTheSixKeyDocument) {
  // The input needs each normalising step: "post" is upper-cased, " GET" is trimmed and then falls
  // together with "GET", and the blanks around live_only are removed.
  Json policy = {{"route_class", " live_only "},
                 {"forward_visitor_ip", false},
                 {"max_body_bytes", 10485760},
                 {"allowed_methods", {"post", " GET", "GET", "HEAD"}},
                 {"expires_at", "2025-01-31T00:00:00Z"}};
  // The schema key does not come from the policy; routePolicyHash adds it as the sixth.
  std::string document =
      R"({"allowed_methods":["GET","HEAD","POST"],"expires_at":"2025-01-31T00:00:00Z",)"
      R"("forward_visitor_ip":false,"max_body_bytes":10485760,"route_class":"live_only",)"
      R"("schema":"tavrin.corvellink-policy.v1"})";
  EXPECT_EQ(routePolicyHash(policy), sha256Digest(document));

  // Each row spoils one field of a policy that is otherwise hashable, so the empty result can be
  // put down to that field. In the second row GET is valid, but the "-" in "X-1" is enough to
  // refuse the whole list.
  const struct {
    const char* key;
    Json value;
    const char* why;
  } unhashable[] = {{"allowed_methods", Json::array(), "no method"},
                    {"allowed_methods", Json::array({"GET", "X-1"}), "a method outside A-Z"},
                    {"route_class", "  ", "blank route class"},
                    {"expires_at", " ", "blank expiry"}};
  for (const auto& c : unhashable) {
    SCOPED_TRACE(c.why);
    // A fresh copy for each row keeps one spoiled field from carrying over into the next case.
    Json broken = policy;
    broken[c.key] = c.value;
    EXPECT_EQ(routePolicyHash(broken), "");
  }
}

TEST(Ed25519, SignsTheRfc8032Vector) {
  // RFC 8032, section 7.1, test 1 (empty message).
  auto hex = [](std::string_view text) {
    Bytes out;
    // Two hex digits make one byte, so the text must have an even length; the 64-digit seed below
    // gives 32 bytes.
    for (std::size_t i = 0; i < text.size(); i += 2) {
      out.push_back(
          static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
  };
  // Ed25519 signatures are deterministic: the same seed and message give the same 64 bytes, which
  // is why the signature can be compared with a fixed text.
  auto pair = Ed25519KeyPair::fromSeed(
      hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  EXPECT_EQ(hexLower(pair.publicKey()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto signature = pair.sign(std::string_view());
  EXPECT_EQ(hexLower(signature),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e"
            "39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519Verify(pair.publicKey(), {}, signature));
  // Flipping the lowest bit turns the first byte from e5 into e4. Verification must report this as
  // false, with the key and message unchanged.
  signature[0] ^= 1;
  EXPECT_FALSE(ed25519Verify(pair.publicKey(), {}, signature));
}

TEST(P256Spki, AcceptsOnlyTheNinetyOneBytePemOfACurvePoint) {
  // 04 || X || Y of the P-256 generator point.
  std::string point =
      "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c"
      "0f9e162bce33576b315ececbb6406837bf51f5";
  // The key is the fixed DER prefix followed by the uncompressed point. The point is 130 hex
  // digits, or 65 bytes, which leaves 26 of the 91 bytes for the prefix.
  Bytes spki(kP256SpkiPrefix.begin(), kP256SpkiPrefix.end());
  for (std::size_t i = 0; i < point.size(); i += 2) {
    spki.push_back(static_cast<std::uint8_t>(std::stoi(point.substr(i, 2), nullptr, 16)));
  }
  std::string pem = p256PemFromSpki(spki);
  // The 27 characters are the 26 of the header line and its newline.
  ASSERT_EQ(pem.substr(0, 27), "-----BEGIN PUBLIC KEY-----\n");
  EXPECT_EQ(p256SpkiFromPem(pem), spki);
  EXPECT_EQ(p256SpkiFromPem(pem + "\n"), spki) << "a final newline is tolerated";

  Bytes offCurve = spki;
  // The last byte is the low end of Y. Changing it while X stays the same leaves the length and
  // structure intact, so only a check of the curve equation can refuse the key.
  offCurve.back() ^= 1;
  // The last two rows reuse the good key bytes, so only the PEM text around or inside them is at
  // fault. The 91 bytes encode to 124 base64 characters, which places the space after the 40th
  // well inside the data.
  const struct {
    std::string pem;
    const char* why;
  } refused[] = {{p256PemFromSpki(offCurve), "a point off the curve"},
                 {p256PemFromSpki(Bytes(spki.begin(), spki.end() - 1)), "90 bytes"},
                 {"-----BEGIN PUBLIC KEY-----\n" + base64Encode(spki) + "\n-----END RSA KEY-----",
                  "another block type"},
                 {"-----BEGIN PUBLIC KEY-----\n" + base64Encode(spki).substr(0, 40) + " " +
                      base64Encode(spki).substr(40) + "\n-----END PUBLIC KEY-----",
                  "a space inside the base64"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    // Refusal is an empty optional and not an exception, whatever the reason.
    EXPECT_EQ(p256SpkiFromPem(c.pem), std::nullopt);
  }
}

}  // namespace
}  // namespace corvel::devcloud
