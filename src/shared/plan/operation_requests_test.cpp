/*
 * Tests the operation requests in three layers: the request hashes, validate(), and the JSON form.
 * The hash tests pin fixed values, rebuild one hash from its raw bytes and compare neighbouring
 * requests. The validation tests start from a valid request built by a helper, change one thing
 * per table row and let expectValidation compare the reported field, making the hash again where
 * the row asks for it. The JSON tests compare encoded objects with literals, read them back and
 * check which malformed inputs are refused. Helpers return fresh values, so no test depends on
 * another.
 */
#include "shared/plan/operation_requests.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "shared/foundation/domain_tags.h"
#include "shared/foundation/encoding.h"
#include "shared/plan/plan_test_support.h"
#include "shared/plan/request_hashing.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using test::failingField;
using test::shopPlan;

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold. The helper below skips the first seven characters, the length of
// "sha256:", so only the digits change; the result names the same digest in other bytes and must
// be refused, as hashes are compared as text.
std::string uppercased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "sha256:" kept, the hex digits in upper case.
std::string upperHex(const std::string& hash) { return "sha256:" + uppercased(hash.substr(7)); }

// Has the shape of a real hash, the prefix and 64 hex digits (twice 32), but belongs to no plan.
// That is enough where a hash is only an input string. The explicit std::string gives the first
// plus an object to work on, since two literals cannot be added.
const std::string kPlanHash = "sha256:" + std::string("0123456789abcdef0123456789abcdef") +
                              "0123456789abcdef0123456789abcdef";

// Hashes of fixed requests. Every program computes these same values: a change here breaks
// every recorded idempotency key.
TEST(RuntimeOperationRequestHashes, ArePinnedPerPurpose) {
  // The two rollback rows share key and application and differ only in the target, and the backup
  // rows share key, application and datastore, so each pair also shows that the remaining
  // difference reaches the hash.
  const struct {
    const char* purpose;
    std::string hash;
    const char* expected;
  } cases[] = {
      {"begin deployment",
       RuntimeBeginDeploymentRequestV1::makeRequestHash("cli-deploy-7f3a", kPlanHash),
       "sha256:fb226bad17ce2b78d50453639f84032687f0f0c7bbe33d63d8a8ac75b4f787d9"},
      {"rollback to the previous release",
       RuntimeRollbackApplicationRequestV1::makeRequestHash("rollback-1", "rt/shop", std::nullopt),
       "sha256:52ed06668fe99147f73837b2e94150cb0c34f72a57b17203dd4ecaee96d80f94"},
      {"rollback to a named release",
       RuntimeRollbackApplicationRequestV1::makeRequestHash("rollback-1", "rt/shop", "release:41"),
       "sha256:f234ca90fe7ba2f934be3564a3a35d580693966f59e29c5327753cd7b8da741e"},
      {"link publication",
       RuntimePublicationLinkRequestV1::makeRequestHash(
           "link-1", "rt/shop", "release:42", "route.7", "https://shop.example.com/checkout"),
       "sha256:bedf05a77421355bef250cc3973634e7454b7b6b4f1f78dd90ead6385b399314"},
      {"unlink publication",
       RuntimePublicationUnlinkRequestV1::makeRequestHash("unlink-1", "rt/shop", "route.7"),
       "sha256:d65fc835a9a1b10b624353a2d791de9596a36b3b38abf1eb978a082c311ce0e8"},
      {"create backup",
       RuntimeCreateBackupRequestV1::makeRequestHash("backup-1", "rt/shop", "ds/main"),
       "sha256:eddae8d284c3390bc6a07b224c5286c5f84c2e330ecd51f1326ae8d67e45f3e0"},
      {"restore backup",
       RuntimeRestoreBackupRequestV1::makeRequestHash("backup-1", "rt/shop", "ds/main",
                                                      "backup:2025-01-01"),
       "sha256:c5fdc076395a32757cb047956136d3970460073a8a0d994305d48fae980bc6d5"},
  };
  for (const auto& c : cases) {
    // Names the row in the failure message; without it, a mismatch would show two hashes and not
    // which purpose they belong to.
    SCOPED_TRACE(c.purpose);
    EXPECT_EQ(c.hash, c.expected);
  }
}

// Rebuilds the hashed bytes by hand, independently of the material type and the encoder. If a
// pinned value above changes, this test helps to tell whether the framing or the input moved.
TEST(RuntimeOperationRequestHashes, HashTheTagAZeroByteAndTheSortedMaterial) {
  std::string bytes(DomainTags::kPublicationUnlinkRequest);
  // Appended as a character. Appending the literal "\0" instead would add nothing, because a C
  // string ends at its first zero byte.
  bytes += '\0';
  // Compact, with keys in ascending order: "idempotency_key" comes first, then "route_binding_id"
  // before "runtime_application_id", because 'o' sorts before 'u'. The call below passes the
  // application "a" before the binding "b", so the order in the text is the sorted one and not
  // that of the arguments. The slash in "k/1" stays unescaped.
  bytes += R"({"idempotency_key":"k/1","route_binding_id":"b","runtime_application_id":"a"})";
  EXPECT_EQ(RuntimePublicationUnlinkRequestV1::makeRequestHash("k/1", "a", "b"),
            sha256Digest(bytes));
}

// Each row holds two hashes whose requests differ in one respect, so a member left out of the
// material would show as an equal pair.
TEST(RuntimeOperationRequestHashes, DifferWheneverTheRequestDiffers) {
  using Begin = RuntimeBeginDeploymentRequestV1;
  using Rollback = RuntimeRollbackApplicationRequestV1;
  using Link = RuntimePublicationLinkRequestV1;
  using Create = RuntimeCreateBackupRequestV1;
  using Restore = RuntimeRestoreBackupRequestV1;
  const struct {
    const char* why;
    // Both hashes are computed while the table is built, so an exception from makeRequestHash
    // would end the test before any row is compared.
    std::string first, second;
  } cases[] = {
      {"key of another attempt", Begin::makeRequestHash("deploy-1", kPlanHash),
       Begin::makeRequestHash("deploy-2", kPlanHash)},
      {"another plan hash", Begin::makeRequestHash("deploy-1", kPlanHash),
       Begin::makeRequestHash("deploy-1", "sha256:" + std::string(64, 'e'))},
      {"target absent or present", Rollback::makeRequestHash("k", "a", std::nullopt),
       Rollback::makeRequestHash("k", "a", "r")},
      {"trailing slash of the URL",
       Link::makeRequestHash("k", "a", "r", "b", "https://shop.example.com"),
       Link::makeRequestHash("k", "a", "r", "b", "https://shop.example.com/")},
      {"create and restore of one datastore", Create::makeRequestHash("k", "a", "d"),
       Restore::makeRequestHash("k", "a", "d", "b")},
      // One material under the two backup tags: only the purpose tells them apart.
      {"one backup material under the create and restore tags",
       RuntimeOperationRequestHashV1::hash(
           encodeJson(BackupHashMaterial{.idempotencyKey = "k",
                                         .runtimeApplicationId = "a",
                                         .datastoreId = "d",
                                         .backupId = "b"}),
           DomainTags::kCreateBackupRequest),
       Restore::makeRequestHash("k", "a", "d", "b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_NE(c.first, c.second);
  }
  // The counterpart to the rows above: equal input must give an equal hash. A hash that varied
  // from call to call would satisfy all the inequalities and still be useless for recognising a
  // repeated request.
  EXPECT_EQ(Begin::makeRequestHash("deploy-1", kPlanHash),
            Begin::makeRequestHash("deploy-1", kPlanHash));
}

TEST(RuntimeOperationRequestHashes, PurposeTagsDifferFromEachOtherAndFromThePlanTag) {
  // The plan tag is included because plan hashes must not coincide with request hashes either. A
  // tag added for a new operation has to be added here too, or nothing compares it.
  const std::string_view tags[] = {
      DomainTags::kBeginDeploymentRequest, DomainTags::kRollbackRequest,
      DomainTags::kPublicationLinkRequest, DomainTags::kPublicationUnlinkRequest,
      DomainTags::kCreateBackupRequest,    DomainTags::kRestoreBackupRequest,
      DomainTags::kRuntimePlanV1Hash};
  // Starting j after i compares each pair once and never a tag with itself: seven tags give
  // 6+5+4+3+2+1 = 21 comparisons.
  for (std::size_t i = 0; i < std::size(tags); ++i) {
    for (std::size_t j = i + 1; j < std::size(tags); ++j) EXPECT_NE(tags[i], tags[j]);
  }
}

// One validation table per request kind: a change to a valid request, whether the hash is made
// again afterwards (so that only the changed member is wrong), and the expected outcome.
template <class Request>
struct ValidationCase {
  // Printed through SCOPED_TRACE, so it should say what is special about the row.
  const char* why;
  // Receives a private copy of the valid request and may change it freely.
  std::function<void(Request&)> change;
  // True isolates the changed member, since the hash then fits the altered request. False leaves
  // the old hash in place, which tests that the hash notices the change, or keeps a hash the
  // change itself has put in.
  bool rehash;
  bool valid;
};

// Runs one table against one request type. The callers name the type explicitly because it cannot
// be deduced from a lambda passed as std::function. The rehash function comes from the caller,
// since each request kind hashes different members.
template <class Request>
void expectValidation(const Request& valid, const char* field,
                      std::function<std::string(const Request&)> rehash,
                      std::initializer_list<ValidationCase<Request>> cases) {
  // Checks the starting point first. If the unmodified request were already invalid, the failing
  // rows would pass for the wrong reason.
  EXPECT_EQ(failingField([&] { valid.validate(); }), "valid");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new copy for each row keeps changes from piling up, so the rows can be reordered or
    // removed without affecting each other.
    Request request = valid;
    c.change(request);
    // Has to follow the change; hashing earlier would leave a stale hash and make even the valid
    // rows fail.
    if (c.rehash) request.requestHash = rehash(request);
    // failingField yields "valid" when nothing is thrown and otherwise the field of the error, so
    // one comparison covers both outcomes and also catches an error reported under the wrong name.
    EXPECT_EQ(failingField([&] { request.validate(); }), c.valid ? "valid" : field);
  }
}

// The longest identifier accepted and, below it, the shortest one that is too long. Both consist
// of a permitted letter, so length is the only thing under test.
const std::string k128(128, 'i');
const std::string k129(129, 'i');

// Names a target so that rows can drop or replace it; the absent case is a row of its own.
RuntimeRollbackApplicationRequestV1 validRollback() {
  RuntimeRollbackApplicationRequestV1 request{.idempotencyKey = "rollback-1",
                                              .requestHash = "",
                                              .runtimeApplicationId = "rt/shop",
                                              .targetReleaseId = "release:41"};
  // Filled in last, from the finished members. The empty requestHash above does not matter,
  // because the hash does not cover itself.
  request.requestHash = RuntimeRollbackApplicationRequestV1::makeRequestHash(
      request.idempotencyKey, request.runtimeApplicationId, request.targetReleaseId);
  return request;
}

// Covers each member's own check as well as the hash. Rows marked for rehashing would pass if the
// identifier check were missing, so they prove that check and not the hash comparison.
TEST(RuntimeRollbackApplicationRequestV1, ValidationFailsAsRollbackWhicheverMemberFailed) {
  using R = RuntimeRollbackApplicationRequestV1;
  // The key with every mark has ten characters, "a.b_c:d-e/", followed by 118 letters, which makes
  // exactly 128. It shows that the punctuation is allowed and that the limit is inclusive. The
  // space and the plus are the near misses outside the set.
  expectValidation<R>(
      validRollback(), "rollback",
      [](const R& r) {
        // Passes the optional target as it is, so the row without a target is hashed as absent and
        // not as empty.
        return R::makeRequestHash(r.idempotencyKey, r.runtimeApplicationId, r.targetReleaseId);
      },
      {
          {"no target", [](R& r) { r.targetReleaseId = std::nullopt; }, true, true},
          {"128-character key, every mark",
           [](R& r) { r.idempotencyKey = "a.b_c:d-e/" + std::string(118, 'f'); }, true, true},
          {"129-character key", [](R& r) { r.idempotencyKey = k129; }, true, false},
          {"empty key", [](R& r) { r.idempotencyKey = ""; }, true, false},
          {"application with a space", [](R& r) { r.runtimeApplicationId = "rt shop"; }, true,
           false},
          {"application with a plus", [](R& r) { r.runtimeApplicationId = "rt+shop"; }, true,
           false},
          {"non-ASCII target", [](R& r) { r.targetReleaseId = "r\xC3\xA9lease"; }, true, false},
          {"empty target", [](R& r) { r.targetReleaseId = ""; }, true, false},
          {"target dropped after hashing", [](R& r) { r.targetReleaseId = std::nullopt; }, false,
           false},
          {"application changed after hashing", [](R& r) { r.runtimeApplicationId = "rt/other"; },
           false, false},
          {"upper-case hex", [](R& r) { r.requestHash = upperHex(r.requestHash); }, false, false},
          {"hash of another purpose",
           [](R& r) {
             // The unlink hash also takes three strings, so the target stands in for the route
             // binding. The result is a well-formed hash over this request's own values, made for
             // the wrong purpose. Dereferencing the target is fine because the row starts from
             // validRollback(), which sets one.
             r.requestHash = RuntimePublicationUnlinkRequestV1::makeRequestHash(
                 r.idempotencyKey, r.runtimeApplicationId, *r.targetReleaseId);
           },
           false, false},
      });
}

// Its URL has a path but no query or fragment, so rows can append or replace a part and break one
// rule at a time.
RuntimePublicationLinkRequestV1 validLink() {
  RuntimePublicationLinkRequestV1 request{.idempotencyKey = "link-1",
                                          .requestHash = "",
                                          .runtimeApplicationId = "rt/shop",
                                          .releaseId = "release:42",
                                          .routeBindingId = "route.7",
                                          .publicURL = "https://shop.example.com/checkout"};
  request.requestHash = RuntimePublicationLinkRequestV1::makeRequestHash(
      request.idempotencyKey, request.runtimeApplicationId, request.releaseId,
      request.routeBindingId, request.publicURL);
  return request;
}

// The URL rows are rehashed, so isPublicURL alone decides them. makeRequestHash accepts any UTF-8
// text as the URL, which is why even "shop.example.com" can be hashed and then refused by
// validate().
TEST(RuntimePublicationLinkRequestV1, ValidationFailsAsLinkPublicationWhicheverMemberFailed) {
  using L = RuntimePublicationLinkRequestV1;
  // 25 bytes long, so the boundary rows add 2023 and 2024 letters to reach 2048 and 2049. Taking
  // the length from the string keeps the totals right if the host is changed.
  const std::string prefix = "https://shop.example.com/";
  // The two boundary rows capture prefix by reference, which holds because the table is used up
  // before this call returns. The trailing-slash row is not rehashed: its URL is still acceptable,
  // so only the hash comparison can refuse it.
  expectValidation<L>(
      validLink(), "link_publication",
      [](const L& l) {
        return L::makeRequestHash(l.idempotencyKey, l.runtimeApplicationId, l.releaseId,
                                  l.routeBindingId, l.publicURL);
      },
      {
          {"http with a port", [](L& l) { l.publicURL = "http://shop.example.com:8080"; }, true,
           true},
          {"2048 bytes",
           [&](L& l) { l.publicURL = prefix + std::string(2048 - prefix.size(), 'p'); }, true,
           true},
          {"2049 bytes",
           [&](L& l) { l.publicURL = prefix + std::string(2049 - prefix.size(), 'p'); }, true,
           false},
          {"ftp", [](L& l) { l.publicURL = "ftp://shop.example.com/"; }, true, false},
          {"wss", [](L& l) { l.publicURL = "wss://shop.example.com/"; }, true, false},
          {"upper-case scheme", [](L& l) { l.publicURL = "HTTPS://shop.example.com/"; }, true,
           false},
          {"user", [](L& l) { l.publicURL = "https://me@shop.example.com/"; }, true, false},
          {"user and password", [](L& l) { l.publicURL = "https://me:pw@shop.example.com/"; }, true,
           false},
          {"query", [](L& l) { l.publicURL = "https://shop.example.com/?a=1"; }, true, false},
          {"empty query", [](L& l) { l.publicURL = "https://shop.example.com/?"; }, true, false},
          {"fragment", [](L& l) { l.publicURL = "https://shop.example.com/#top"; }, true, false},
          {"no host", [](L& l) { l.publicURL = "https:///checkout"; }, true, false},
          {"not a URL", [](L& l) { l.publicURL = "shop.example.com"; }, true, false},
          {"empty release", [](L& l) { l.releaseId = ""; }, true, false},
          {"route binding with a space", [](L& l) { l.routeBindingId = "route 7"; }, true, false},
          {"129-character application", [](L& l) { l.runtimeApplicationId = k129; }, true, false},
          {"trailing slash added after hashing", [](L& l) { l.publicURL += "/"; }, false, false},
          {"release changed after hashing", [](L& l) { l.releaseId = "release:43"; }, false, false},
          {"upper-case hex", [](L& l) { l.requestHash = upperHex(l.requestHash); }, false, false},
      });
}

// Uses the same application and binding as validLink() but its own key, as a separate attempt
// would.
RuntimePublicationUnlinkRequestV1 validUnlink() {
  RuntimePublicationUnlinkRequestV1 request{.idempotencyKey = "unlink-1",
                                            .requestHash = "",
                                            .runtimeApplicationId = "rt/shop",
                                            .routeBindingId = "route.7"};
  request.requestHash = RuntimePublicationUnlinkRequestV1::makeRequestHash(
      request.idempotencyKey, request.runtimeApplicationId, request.routeBindingId);
  return request;
}

TEST(RuntimePublicationUnlinkRequestV1, ValidationFailsAsUnlinkPublicationWhicheverMemberFailed) {
  using U = RuntimePublicationUnlinkRequestV1;
  // The non-ASCII application is a zero-width space, three bytes in UTF-8 that show nothing on
  // screen. It has to be valid UTF-8 because the row is rehashed; broken bytes would make the
  // rehash throw before validate() is reached.
  expectValidation<U>(
      validUnlink(), "unlink_publication",
      [](const U& u) {
        return U::makeRequestHash(u.idempotencyKey, u.runtimeApplicationId, u.routeBindingId);
      },
      {
          {"128-character binding", [](U& u) { u.routeBindingId = k128; }, true, true},
          {"empty key", [](U& u) { u.idempotencyKey = ""; }, true, false},
          {"non-ASCII application", [](U& u) { u.runtimeApplicationId = "\xE2\x80\x8B"; }, true,
           false},
          {"129-character binding", [](U& u) { u.routeBindingId = k129; }, true, false},
          {"binding changed after hashing", [](U& u) { u.routeBindingId = "route.8"; }, false,
           false},
          {"upper-case hex", [](U& u) { u.requestHash = upperHex(u.requestHash); }, false, false},
      });
}

// Shares key, application and datastore with validRestore(), so only the purpose and the backup
// separate the two requests.
RuntimeCreateBackupRequestV1 validCreate() {
  RuntimeCreateBackupRequestV1 request{.idempotencyKey = "backup-1",
                                       .requestHash = "",
                                       .runtimeApplicationId = "rt/shop",
                                       .datastoreId = "ds/main"};
  request.requestHash = RuntimeCreateBackupRequestV1::makeRequestHash(
      request.idempotencyKey, request.runtimeApplicationId, request.datastoreId);
  return request;
}

// The backup identifier contains a colon and hyphens, which the identifier rules allow; it is
// treated as an opaque string and not read as a date.
RuntimeRestoreBackupRequestV1 validRestore() {
  RuntimeRestoreBackupRequestV1 request{.idempotencyKey = "backup-1",
                                        .requestHash = "",
                                        .runtimeApplicationId = "rt/shop",
                                        .datastoreId = "ds/main",
                                        .backupId = "backup:2025-01-01"};
  request.requestHash = RuntimeRestoreBackupRequestV1::makeRequestHash(
      request.idempotencyKey, request.runtimeApplicationId, request.datastoreId, request.backupId);
  return request;
}

TEST(RuntimeCreateBackupRequestV1, ValidationFailsAsCreateBackupWhicheverMemberFailed) {
  using C = RuntimeCreateBackupRequestV1;
  // Without a backup member there are three identifiers to break, and each is broken in at least
  // one row.
  expectValidation<C>(
      validCreate(), "create_backup",
      [](const C& c) {
        return C::makeRequestHash(c.idempotencyKey, c.runtimeApplicationId, c.datastoreId);
      },
      {
          {"129-character key", [](C& c) { c.idempotencyKey = k129; }, true, false},
          {"empty application", [](C& c) { c.runtimeApplicationId = ""; }, true, false},
          {"datastore with a space", [](C& c) { c.datastoreId = "ds main"; }, true, false},
          {"non-ASCII datastore", [](C& c) { c.datastoreId = "d\xC3\xA9"; }, true, false},
          {"datastore changed after hashing", [](C& c) { c.datastoreId = "ds/other"; }, false,
           false},
          {"restore hash of the same fields",
           [](C& c) {
             // Everything the two requests share is equal here, and "b" merely fills the extra
             // parameter. Accepting this hash would let a restore hash stand for a create.
             c.requestHash = RuntimeRestoreBackupRequestV1::makeRequestHash(
                 c.idempotencyKey, c.runtimeApplicationId, c.datastoreId, "b");
           },
           false, false},
          {"upper-case hex", [](C& c) { c.requestHash = upperHex(c.requestHash); }, false, false},
      });
}

TEST(RuntimeRestoreBackupRequestV1, ValidationFailsAsRestoreBackupWhicheverMemberFailed) {
  using R = RuntimeRestoreBackupRequestV1;
  // The backup is tested on both sides of the length limit and as empty, since it is the one
  // member that creating does not have.
  expectValidation<R>(
      validRestore(), "restore_backup",
      [](const R& r) {
        return R::makeRequestHash(r.idempotencyKey, r.runtimeApplicationId, r.datastoreId,
                                  r.backupId);
      },
      {
          {"128-character backup", [](R& r) { r.backupId = k128; }, true, true},
          {"129-character backup", [](R& r) { r.backupId = k129; }, true, false},
          {"empty backup", [](R& r) { r.backupId = ""; }, true, false},
          {"key with a space", [](R& r) { r.idempotencyKey = "backup 1"; }, true, false},
          {"non-ASCII datastore", [](R& r) { r.datastoreId = "d\xC3\xA9"; }, true, false},
          {"create hash with the same key",
           [](R& r) {
             // The reverse of the row in the create test: the backup is missing from the hash and
             // the tag is the wrong one, so the request is refused although its identifiers are
             // all valid.
             r.requestHash = RuntimeCreateBackupRequestV1::makeRequestHash(
                 r.idempotencyKey, r.runtimeApplicationId, r.datastoreId);
           },
           false, false},
          {"backup changed after hashing", [](R& r) { r.backupId = "backup:2025-01-02"; }, false,
           false},
          {"upper-case hex", [](R& r) { r.requestHash = upperHex(r.requestHash); }, false, false},
      });
}

// Both queries follow the same rule, one required and one optional identifier, so one table serves
// the two and only the expected field name differs. No rehash is needed because neither carries a
// hash.
TEST(RuntimeOperationQueries, ValidateTheirIdentifiers) {
  const struct {
    std::string application;
    // Used as the release of the report and as the datastore of the status request. nullopt and ""
    // are separate rows because the first is allowed and the second is not.
    std::optional<std::string> other;
    bool valid;
    const char* why;
  } cases[] = {
      {"rt/shop", std::nullopt, true, "no release or datastore named"},
      {"rt/shop", "r:1", true, "named"},
      {"rt/shop", "", false, "named by an empty string"},
      {"rt/shop", "r 1", false, "named with a space"},
      {"", std::nullopt, false, "empty application"},
      {k129, std::nullopt, false, "129-character application"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const RuntimeSecurityReportRequestV1 report{.runtimeApplicationId = c.application,
                                                .releaseId = c.other};
    const RuntimeDatastoreStatusRequestV1 datastore{.runtimeApplicationId = c.application,
                                                    .datastoreId = c.other};
    // Both checks run for each row, so a failure in one query does not hide the result of the
    // other.
    EXPECT_EQ(failingField([&] { report.validate(); }), c.valid ? "valid" : "security_report");
    EXPECT_EQ(failingField([&] { datastore.validate(); }), c.valid ? "valid" : "datastore_status");
  }
}

// Pins the key names and the omission of absent members. The short values such as "h" are not
// valid hashes; encoding does not look at them.
TEST(RuntimeOperationRequestsJson, UseTheirKeysAndLeaveOutAbsentOptionals) {
  const struct {
    const char* record;
    // Encoded while the table is built, so the rows can hold different request types side by side.
    Json encoded;
    const char* expected;
  } cases[] = {
      {"rollback without target",
       encodeJson(RuntimeRollbackApplicationRequestV1{
           .idempotencyKey = "k", .requestHash = "h", .runtimeApplicationId = "a"}),
       R"({"idempotency_key":"k","request_hash":"h","runtime_application_id":"a"})"},
      {"link",
       encodeJson(RuntimePublicationLinkRequestV1{.idempotencyKey = "k",
                                                  .requestHash = "h",
                                                  .runtimeApplicationId = "a",
                                                  .releaseId = "r",
                                                  .routeBindingId = "b",
                                                  .publicURL = "https://x.example/p"}),
       R"({"idempotency_key":"k","request_hash":"h","runtime_application_id":"a",
           "release_id":"r","route_binding_id":"b","public_url":"https://x.example/p"})"},
      {"unlink", encodeJson(validUnlink()),
       R"({"idempotency_key":"unlink-1",
           "request_hash":"sha256:d65fc835a9a1b10b624353a2d791de9596a36b3b38abf1eb978a082c311ce0e8",
           "runtime_application_id":"rt/shop","route_binding_id":"route.7"})"},
      {"create",
       encodeJson(RuntimeCreateBackupRequestV1{.idempotencyKey = "k",
                                               .requestHash = "h",
                                               .runtimeApplicationId = "a",
                                               .datastoreId = "d"}),
       R"({"idempotency_key":"k","request_hash":"h","runtime_application_id":"a",
           "datastore_id":"d"})"},
      {"restore",
       encodeJson(RuntimeRestoreBackupRequestV1{.idempotencyKey = "k",
                                                .requestHash = "h",
                                                .runtimeApplicationId = "a",
                                                .datastoreId = "d",
                                                .backupId = "b"}),
       R"({"idempotency_key":"k","request_hash":"h","runtime_application_id":"a",
           "datastore_id":"d","backup_id":"b"})"},
      {"security report request",
       encodeJson(RuntimeSecurityReportRequestV1{.runtimeApplicationId = "a"}),
       R"({"runtime_application_id":"a"})"},
      {"datastore status request",
       encodeJson(RuntimeDatastoreStatusRequestV1{.runtimeApplicationId = "a", .datastoreId = "d"}),
       R"({"runtime_application_id":"a","datastore_id":"d"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    // Compared as parsed values, so line breaks and indentation in the literals do not count.
    // Equality covers the whole object, so a stray key, or an absent target written as null, would
    // fail.
    EXPECT_EQ(c.encoded, Json::parse(c.expected));
  }
}

TEST(RuntimeOperationRequestsJson, DecodeAndRoundTrip) {
  auto rollback = validRollback();
  // Compares all members through the defaulted operator==, including requestHash, which must come
  // back byte for byte.
  EXPECT_EQ(decodeJson<RuntimeRollbackApplicationRequestV1>(encodeJson(rollback)), rollback);
  // The request hash is now stale, which is harmless here because decoding does not recompute it.
  rollback.targetReleaseId = std::nullopt;
  Json withNull = encodeJson(rollback);
  // The encoder would leave this key out. Adding null by hand shows that the decoder also accepts
  // the other spelling of "absent".
  withNull["target_release_id"] = nullptr;
  // Unknown keys are skipped, so a peer may send additional members without breaking this decoder.
  withNull["unknown"] = "ignored";
  EXPECT_EQ(decodeJson<RuntimeRollbackApplicationRequestV1>(withNull), rollback);

  // The helpers build a new request on each call, so these comparisons also depend on hashing
  // giving the same value twice.
  EXPECT_EQ(decodeJson<RuntimePublicationLinkRequestV1>(encodeJson(validLink())), validLink());
  EXPECT_EQ(decodeJson<RuntimePublicationUnlinkRequestV1>(encodeJson(validUnlink())),
            validUnlink());
  EXPECT_EQ(decodeJson<RuntimeCreateBackupRequestV1>(encodeJson(validCreate())), validCreate());
  EXPECT_EQ(decodeJson<RuntimeRestoreBackupRequestV1>(encodeJson(validRestore())), validRestore());
  // Reads from text rather than from a Json value, and checks the null case for a query.
  EXPECT_EQ(corvelDecode<RuntimeSecurityReportRequestV1>(
                R"({"runtime_application_id":"a","release_id":null})"),
            RuntimeSecurityReportRequestV1{.runtimeApplicationId = "a"});
}

TEST(RuntimeOperationRequestsJson, DecodingRefusesMissingKeysWrongTypesAndNonURLs) {
  // The valid base for the link rows. They capture it by reference and change copies, so it is
  // still intact when the code after the loop reuses it.
  Json link = encodeJson(validLink());
  const struct {
    const char* why;
    // Only wrapped here and called later inside EXPECT_THROW; decoding while building the table
    // would throw outside the assertion.
    std::function<void()> decode;
  } cases[] = {
      {"link URL that does not parse",
       [&] {
         Json changed = link;
         changed["public_url"] = "not a url";
         decodeJson<RuntimePublicationLinkRequestV1>(changed);
       }},
      {"link URL as a number",
       [&] {
         Json changed = link;
         // A number is refused for its type before any parsing as a URL is tried.
         changed["public_url"] = 5;
         decodeJson<RuntimePublicationLinkRequestV1>(changed);
       }},
      {"link without release",
       [&] {
         Json changed = link;
         // Removes one required key and leaves the rest valid, so the exception can only come from
         // the missing release.
         changed.erase("release_id");
         decodeJson<RuntimePublicationLinkRequestV1>(changed);
       }},
      {"rollback without request hash",
       [] {
         corvelDecode<RuntimeRollbackApplicationRequestV1>(
             R"({"idempotency_key":"k","runtime_application_id":"a"})");
       }},
      {"restore without backup",
       [] {
         corvelDecode<RuntimeRestoreBackupRequestV1>(
             R"({"idempotency_key":"k","request_hash":"h","runtime_application_id":"a",
                 "datastore_id":"d"})");
       }},
      {"create with a null datastore",
       [] {
         // Null counts as missing for a required member, whereas for an optional one it is read as
         // absent.
         corvelDecode<RuntimeCreateBackupRequestV1>(
             R"({"idempotency_key":"k","request_hash":"h","runtime_application_id":"a",
                 "datastore_id":null})");
       }},
      {"datastore status request with a numeric datastore",
       [] {
         // Optional means that the key may be left out, not that any value will do: a number is an
         // error and is not quietly read as absent.
         corvelDecode<RuntimeDatastoreStatusRequestV1>(
             R"({"runtime_application_id":"a","datastore_id":4})");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_THROW(c.decode(), JsonDecodeError);
  }
  // Decoding checks shapes only: an invalid but well-formed request reads back.
  link["release_id"] = "";
  // The changed release no longer fits the request hash either, yet decoding succeeds; both faults
  // are for validate() to report.
  EXPECT_EQ(decodeJson<RuntimePublicationLinkRequestV1>(link).releaseId, "");
}

TEST(RuntimeSecurityReportV1, EncodesPresentMembersOnly) {
  // The report of an agent that could not inspect: it names the blocker and carries no digest.
  const RuntimeSecurityReportV1 pending{
      .runtimeApplicationId = "rt/shop",
      .releaseId = "release:42",
      .inspectionAvailable = false,
      .violationCodes = {},
      .blocker = RuntimeOperationBlockers::dockerSideEffectsNotIntegrated()};
  const Json encoded = encodeJson(pending);
  // The empty list of violations is written while the missing digest is not. The message is
  // spelled out in full, so a change to the constant's wording shows up here.
  EXPECT_EQ(encoded, Json::parse(R"({"runtime_application_id":"rt/shop","release_id":"release:42",
      "inspection_available":false,"violation_codes":[],
      "blocker":{"code":"docker_side_effects_not_integrated","message":"The durable runtime journal is available, but Docker side effects are not connected to this v3 operation yet."}})"));
  EXPECT_EQ(decodeJson<RuntimeSecurityReportV1>(encoded), pending);

  // The opposite case, with a digest and no blocker. kPlanHash serves only as a string in digest
  // form, and the two codes are in ascending order, so their order has to survive the round trip.
  const RuntimeSecurityReportV1 passed{.runtimeApplicationId = "rt/shop",
                                       .releaseId = "release:42",
                                       .inspectionAvailable = true,
                                       .inspectedArtifactDigest = kPlanHash,
                                       .violationCodes = {"a_code", "b_code"}};
  EXPECT_EQ(decodeJson<RuntimeSecurityReportV1>(encodeJson(passed)), passed);
  // Leaves out only violation_codes among the required keys. An incomplete report must fail, as it
  // could otherwise be read as one without violations.
  EXPECT_THROW(corvelDecode<RuntimeSecurityReportV1>(
                   R"({"runtime_application_id":"a","inspection_available":true})"),
               JsonDecodeError);
}

TEST(RuntimeDatastoreStatusV1, NoDatastoreHoldsOnlyFourKeysAndUnknownKindsFail) {
  // "none" is a kind of its own, so an application without a datastore still gets a complete
  // answer.
  const RuntimeDatastoreStatusV1 none{.runtimeApplicationId = "rt/shop",
                                      .kind = RuntimeDataKindV1::none,
                                      .state = "none",
                                      .providerReady = true};
  EXPECT_EQ(encodeJson(none), Json::parse(R"({"runtime_application_id":"rt/shop","kind":"none",
      "state":"none","provider_ready":true})"));

  // Sets all the members, so the round trip below covers each optional. The storage size is 2 to
  // the power of 30, one gibibyte.
  const RuntimeDatastoreStatusV1 postgres{
      .runtimeApplicationId = "rt/shop",
      .datastoreId = "ds/main",
      .kind = RuntimeDataKindV1::postgres,
      .state = "ready",
      .requestedStorageBytes = 1073741824,
      .providerReady = false,
      .latestBackupId = "backup:2025-01-01",
      .blocker = RuntimeOperationBlockers::dockerSideEffectsNotIntegrated()};
  Json encoded = encodeJson(postgres);
  // Kinds travel as lower-case names, not as numbers, so the order of the enumeration does not
  // show in the JSON.
  EXPECT_EQ(encoded.at("kind"), "postgres");
  EXPECT_EQ(decodeJson<RuntimeDatastoreStatusV1>(encoded), postgres);

  // An unknown kind, a known one in the wrong case, and an empty name. Each replaces the kind in
  // an object that decoded correctly just before, so nothing else can cause the error.
  for (const char* kind : {"mysql", "Postgres", ""}) {
    SCOPED_TRACE(kind);
    encoded["kind"] = kind;
    EXPECT_THROW(decodeJson<RuntimeDatastoreStatusV1>(encoded), JsonDecodeError);
  }
}

TEST(RuntimePlanPreviewResultV1, LeavesOutAbsentReleasesAndKeepsEmptyBlockers) {
  // Both releases stay unset, as they would be for an application that has not been deployed
  // before.
  const RuntimePlanPreviewResultV1 result{.planHash = kPlanHash,
                                          .accepted = true,
                                          .nextGeneration = 1,
                                          .dockerSideEffectsAvailable = false,
                                          .blockers = {}};
  const Json encoded = encodeJson(result);
  // The expected text is joined from two raw strings around the hash. The first ends just after
  // the opening quote of the value and the second begins with the closing one; the hash contains
  // only characters that need no escaping.
  EXPECT_EQ(encoded, Json::parse(R"({"plan_hash":")" + kPlanHash + R"(","accepted":true,
      "next_generation":1,"docker_side_effects_available":false,"blockers":[]})"));
  EXPECT_EQ(decodeJson<RuntimePlanPreviewResultV1>(encoded), result);

  // Starts from the same result and fills what was empty, so the optional releases and a non-empty
  // blocker list are read back too.
  RuntimePlanPreviewResultV1 withReleases = result;
  withReleases.activeReleaseId = "release:2";
  withReleases.previousReleaseId = "release:1";
  withReleases.blockers = {{.code = "c", .message = "m"}};
  EXPECT_EQ(decodeJson<RuntimePlanPreviewResultV1>(encodeJson(withReleases)), withReleases);

  // An empty list was accepted above, so this separates "no blockers" from "blockers not
  // reported".
  Json withoutBlockers = encoded;
  withoutBlockers.erase("blockers");
  EXPECT_THROW(decodeJson<RuntimePlanPreviewResultV1>(withoutBlockers), JsonDecodeError);
}

// Differs from shopPlan() in the release alone, which is enough to give another plan hash. It has
// to remain a valid plan, because planHash() validates before hashing and would throw.
RuntimePlanV1 otherPlan() {
  RuntimePlanV1 plan = shopPlan();
  plan.identity.releaseId = "release:43";
  return plan;
}

// Asks the plan itself which field fails, so the tests below can expect the plan's own error
// without repeating its field names.
std::string planField(const RuntimePlanV1& plan) {
  return failingField([&] { plan.validate(); });
}

TEST(RuntimePlanPreviewRequestV1, RefusesAHashOfAnotherPlanAndPassesOnPlanErrors) {
  const RuntimePlanV1 plan = shopPlan();
  // An ASSERT, because the table below calls planHash() on this plan; were it invalid, that would
  // throw while the table is being built.
  ASSERT_EQ(planField(plan), "valid");
  RuntimePlanV1 invalidPlan = plan;
  invalidPlan.displayName = "";
  // Makes sure the plan really is invalid. Otherwise the last row would expect "valid" and no
  // longer test that plan errors are passed on.
  ASSERT_NE(planField(invalidPlan), "valid");

  const struct {
    const char* why;
    RuntimePlanPreviewRequestV1 request;
    // A std::string, since the last row takes its expected value from planField() at run time.
    std::string field;
  } cases[] = {
      {"its own hash", {.plan = plan, .planHash = plan.planHash()}, "valid"},
      {"hash of another plan",
       {.plan = plan, .planHash = otherPlan().planHash()},
       "preview.plan_hash"},
      {"upper-case hex",
       {.plan = plan, .planHash = upperHex(plan.planHash())},
       "preview.plan_hash"},
      {"empty hash", {.plan = plan, .planHash = ""}, "preview.plan_hash"},
      {"invalid plan", {.plan = invalidPlan, .planHash = ""}, planField(invalidPlan)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(failingField([&] { c.request.validate(); }), c.field);
  }
}

TEST(RuntimePlanPreviewRequestV1, CarriesThePlanAsItsOwnObject) {
  // "sha256:x" is not the hash of this plan; encoding and decoding must carry it unchanged, since
  // only validate() compares.
  const RuntimePlanPreviewRequestV1 request{.plan = shopPlan(), .planHash = "sha256:x"};
  const Json encoded = encodeJson(request);
  // The extra parentheses are required: EXPECT_EQ is a macro, and commas inside braces would be
  // taken as separating its arguments.
  EXPECT_EQ(encoded, (Json{{"plan", encodeJson(shopPlan())}, {"plan_hash", "sha256:x"}}));
  EXPECT_EQ(decodeJson<RuntimePlanPreviewRequestV1>(encoded), request);
  // Without a plan there is nothing to preview, so the missing key fails while decoding and not
  // later in validate().
  EXPECT_THROW(corvelDecode<RuntimePlanPreviewRequestV1>(R"({"plan_hash":"sha256:x"})"),
               JsonDecodeError);
}

// Relies on shopPlan() returning an equal plan on each call, as the plan and its hash come from
// separate ones.
RuntimeBeginDeploymentRequestV1 validBegin() {
  RuntimeBeginDeploymentRequestV1 request{.idempotencyKey = "cli-deploy-7f3a",
                                          .requestHash = "",
                                          .plan = shopPlan(),
                                          .planHash = shopPlan().planHash()};
  // The plan hash has to be in place first, because it is the only way the plan enters the request
  // hash.
  request.requestHash =
      RuntimeBeginDeploymentRequestV1::makeRequestHash(request.idempotencyKey, request.planHash);
  return request;
}

TEST(RuntimeBeginDeploymentRequestV1, ChecksThePlanFirstThenKeyPlanHashAndRequestHash) {
  using B = RuntimeBeginDeploymentRequestV1;
  // The rehash uses the planHash member and not a hash of the plan. In the row with another plan's
  // hash the request hash therefore fits, and only the comparison with the plan fails. The row
  // that changes the plan reaches the same check from the other side. The longest key is ":/."
  // followed by 125 letters, which makes 128 characters.
  expectValidation<B>(
      validBegin(), "begin_deployment",
      [](const B& b) { return B::makeRequestHash(b.idempotencyKey, b.planHash); },
      {
          {"128-character key with every mark",
           [](B& b) { b.idempotencyKey = ":/." + std::string(125, 'k'); }, true, true},
          {"129-character key", [](B& b) { b.idempotencyKey = k129; }, true, false},
          {"empty key", [](B& b) { b.idempotencyKey = ""; }, true, false},
          {"key with a space", [](B& b) { b.idempotencyKey = "cli deploy"; }, true, false},
          {"plan hash of another plan", [](B& b) { b.planHash = otherPlan().planHash(); }, true,
           false},
          {"plan changed after hashing", [](B& b) { b.plan = otherPlan(); }, false, false},
          {"request hash of another attempt",
           [](B& b) { b.requestHash = B::makeRequestHash("cli-deploy-7f3b", b.planHash); }, false,
           false},
          {"upper-case hex", [](B& b) { b.requestHash = upperHex(b.requestHash); }, false, false},
      });

  // The plan's own error wins even when the key is invalid too.
  B invalid = validBegin();
  // Both faults are set at once, and the request hash is stale too, so the reported field depends
  // on the order of the checks alone.
  invalid.plan.identity.releaseId = "";
  invalid.idempotencyKey = "";
  EXPECT_EQ(failingField([&] { invalid.validate(); }), planField(invalid.plan));
  // Guards the line above: if the plan's field were also called "begin_deployment", the equality
  // would not show whose error was reported.
  EXPECT_NE(planField(invalid.plan), "begin_deployment");
}

TEST(RuntimeBeginDeploymentRequestV1, EncodesItsKeysAndReadsBack) {
  const auto request = validBegin();
  const Json encoded = encodeJson(request);
  // The plan is nested as an object beside its hash, so the receiver can compute the plan hash
  // again for itself.
  EXPECT_EQ(encoded, (Json{{"idempotency_key", request.idempotencyKey},
                           {"request_hash", request.requestHash},
                           {"plan", encodeJson(request.plan)},
                           {"plan_hash", request.planHash}}));
  EXPECT_EQ(decodeJson<RuntimeBeginDeploymentRequestV1>(encoded), request);
  // Removes the key from a copy of a valid object. A missing request hash is a decoding error and
  // never reaches validate() as an empty string.
  Json withoutHash = encoded;
  withoutHash.erase("request_hash");
  EXPECT_THROW(decodeJson<RuntimeBeginDeploymentRequestV1>(withoutHash), JsonDecodeError);
}

}  // namespace
}  // namespace corvel
