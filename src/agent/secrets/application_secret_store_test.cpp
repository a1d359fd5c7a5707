/*
 * Exercises the secret store against a file keychain in a temporary directory, so that encoding,
 * lookup and rollback run through the production item store. The fixture hands the store a
 * counting wrapper around that item store; the wrapper tallies reads, writes and deletes and can
 * make a chosen write or delete fail. Tests persist values, then look at three things: the error
 * raised, the shared counters, and the keychain itself, queried past the store. The account name
 * is derived by a static function and is tested without a keychain.
 */
#include "agent/secrets/application_secret_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "agent/secrets/agent_login_keychain_query.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

namespace keychain = corvel::keychain;
using corvel::RuntimeSecretReferenceV1;
using corvel::RuntimeSecretScopeV1;
using corvel::SecretBytes;
using Case = RuntimeApplicationSecretStoreError::Case;

// The item store writes under this service and stored() searches under it, so both must use the
// same constant or every lookup would miss.
constexpr const char* kService = "com.fennbrook.corvel.runtime-secrets.v1.test-profile";
// Colon, hyphen, underscore and slash are all accepted in an application identifier; the rejected
// examples further down use a space, no bytes at all, or 129 bytes.
constexpr const char* kApp = "app_01:web-1/main";

RuntimeSecretReferenceV1 reference(RuntimeSecretScopeV1 scope, std::string name,
                                   std::string version = "v1") {
  return {.name = std::move(name), .scope = scope, .version = std::move(version)};
}
RuntimeSecretReferenceV1 build(std::string name, std::string version = "v1") {
  return reference(RuntimeSecretScopeV1::build, std::move(name), std::move(version));
}
RuntimeSecretReferenceV1 runtime(std::string name, std::string version = "v1") {
  return reference(RuntimeSecretScopeV1::runtime, std::move(name), std::move(version));
}

// Takes text as std::string, so a literal with an embedded zero byte would be cut at that byte
// before it got here. Such a value has to be built by hand with an explicit length.
RuntimeApplicationSecretValues values(
    std::initializer_list<std::pair<std::string, std::string>> entries) {
  RuntimeApplicationSecretValues result;
  for (const auto& [name, value] : entries)
    result.emplace(name, SecretBytes(std::string_view(value)));
  return result;
}

// A type unrelated to the store's own errors, so catching exactly this one shows that a failed
// commit passes up unwrapped. storeErrorOf does not catch it.
class CommitFailed : public std::runtime_error {
 public:
  CommitFailed() : std::runtime_error("journal refused the operation") {}
};

// The production item store, counting what it does and able to arm the keychain layer's own
// failure injection just before a chosen write or delete.
class CountingItemStore final : public RuntimeApplicationSecretItemStoring {
 public:
  // Kept outside the item store because the secret store takes ownership of that object; the
  // fixture holds the counters and the item store only refers to them. Assigning to the fixture's
  // copy therefore takes effect at once.
  struct Counters {
    int reads = 0;
    int writes = 0;
    int removes = 0;
    int failWriteNumber = 0;   // 1-based; 0: none
    int failRemoveNumber = 0;  // 1-based; 0: none
  };

  CountingItemStore(keychain::Keychain& chain, Counters& counters)
      : chain_(chain), inner_(chain, kService), counters_(counters) {}

  std::optional<SecretBytes> read(const std::string& account) override {
    ++counters_.reads;
    return inner_.read(account);
  }
  void write(std::span<const std::uint8_t> value, const std::string& account) override {
    // The count goes up before the comparison, so the first write is number 1 and a setting of 0
    // never matches. A write that fails is counted as well.
    if (++counters_.writes == counters_.failWriteNumber) {
      chain_.failNextCallForTest(keychain::KeychainCall::secItemAdd, keychain::errSecIO);
    }
    inner_.write(value, account);
  }
  void remove(const std::string& account) override {
    // Equality, not a threshold: just one delete fails and the later ones go through, which lets a
    // test see whether a rollback carries on after a failure.
    if (++counters_.removes == counters_.failRemoveNumber) {
      chain_.failNextCallForTest(keychain::KeychainCall::secItemDelete, keychain::errSecIO);
    }
    inner_.remove(account);
  }

 private:
  keychain::Keychain& chain_;
  KeychainRuntimeApplicationSecretItemStore inner_;
  Counters& counters_;
};

class ApplicationSecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "app-secrets-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer, and the path
    // may be read from the string only afterwards. A failure ends SetUp here and the test body is
    // not run.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    chain_.emplace(root_ / "keychain");
    store_.emplace(std::make_unique<CountingItemStore>(*chain_, counters_));
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing. The keychain and the store
    // still exist at this point; they go when the fixture is destroyed.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Asks the keychain directly, so the counters do not move and the store's own view is not relied
  // on. Any status other than success counts as not stored.
  bool stored(const RuntimeSecretReferenceV1& ref, std::string_view app = kApp) {
    keychain::KeychainItem item;
    return chain_->secItemCopyMatching(
               RuntimeAgentLoginKeychainQuery::make(
                   kService, RuntimeApplicationSecretStore::accountName(app, ref)),
               item) == keychain::errSecSuccess;
  }

  // Declaration order matters: members are destroyed in reverse, so the store, whose item store
  // refers to both the keychain and the counters, goes before either of them.
  std::filesystem::path root_;
  std::optional<keychain::FileKeychain> chain_;
  CountingItemStore::Counters counters_;
  std::optional<RuntimeApplicationSecretStore> store_;
};

// Returns none when the call finishes normally. Exceptions of other types pass through and fail
// the test, so they cannot be mistaken for a store error.
template <class Call>
std::optional<RuntimeApplicationSecretStoreError> storeErrorOf(Call&& call) {
  try {
    call();
  } catch (const RuntimeApplicationSecretStoreError& error) {
    return error;
  }
  return std::nullopt;
}

TEST_F(ApplicationSecretStoreTest, PersistsResolvesAndAcceptsTheSameValuesAgain) {
  // The runtime scope allows an empty value, while a build value needs at least 8 bytes; the token
  // used here has 13.
  const std::vector refs = {build("NPM_TOKEN"), runtime("API_KEY"), runtime("EMPTY_ONE")};
  const auto buildValues = values({{"NPM_TOKEN", "npm-token-123"}});
  const auto runtimeValues = values({{"API_KEY", "key:with=symbols"}, {"EMPTY_ONE", ""}});

  // This commit returns a value and the later one returns nothing, so both branches of
  // persistAtomically run. The 1 is the commit's own result handed back.
  int commits = 0;
  EXPECT_EQ(
      store_->persistAtomically(kApp, refs, buildValues, runtimeValues, [&] { return ++commits; }),
      1);
  EXPECT_EQ(counters_.writes, 3);

  auto resolved = store_->resolve(kApp, refs);
  EXPECT_EQ(resolved.build.at("NPM_TOKEN").view(), "npm-token-123");
  EXPECT_EQ(resolved.runtime.at("API_KEY").view(), "key:with=symbols");
  EXPECT_TRUE(resolved.runtime.at("EMPTY_ONE").empty());
  RuntimeResolvedApplicationSecrets::zeroize(resolved.runtime);
  EXPECT_TRUE(resolved.runtime.empty());

  // Storing a version again with the same value writes nothing and still commits.
  store_->persistAtomically(kApp, refs, buildValues, runtimeValues, [&] { ++commits; });
  // Still 3: each version was found with equal bytes, so no item was written again, yet the commit
  // ran a second time.
  EXPECT_EQ(counters_.writes, 3);
  EXPECT_EQ(commits, 2);

  // The item is the keychain item the agent's other stores expect: label, accessibility, local.
  keychain::KeychainItem item;
  ASSERT_EQ(chain_->secItemCopyMatching(
                RuntimeAgentLoginKeychainQuery::make(
                    kService, RuntimeApplicationSecretStore::accountName(kApp, refs[1])),
                item),
            keychain::errSecSuccess);
  EXPECT_EQ(item.attributes.label, "Tavrin isolated application secret");
  EXPECT_EQ(item.attributes.accessible, keychain::Accessibility::afterFirstUnlockThisDeviceOnly);
  EXPECT_EQ(item.data.view(), "key:with=symbols");
  EXPECT_FALSE(RuntimeAgentLoginKeychainQuery::make("s", "a").synchronizable);

  // An empty reference list is a valid request and gives empty maps, not an error.
  EXPECT_TRUE(store_->resolve(kApp, {}).build.empty());
}

TEST_F(ApplicationSecretStoreTest, AReusedVersionWithOtherBytesWritesNothing) {
  store_->persistAtomically(kApp, {runtime("API_KEY")}, {}, values({{"API_KEY", "first"}}), [] {});
  bool committed = false;
  const auto error = storeErrorOf([&] {
    // The new name comes before the conflicting one, so a store that wrote while it checked would
    // leave NEW_ONE behind. "first" and "firsT" have equal length and differ only in the last
    // byte, so comparing lengths or a prefix would miss the conflict.
    store_->persistAtomically(kApp, {runtime("NEW_ONE"), runtime("API_KEY")}, {},
                              values({{"NEW_ONE", "new"}, {"API_KEY", "firsT"}}),
                              [&] { committed = true; });
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, RuntimeApplicationSecretStoreError(Case::immutableVersionConflict));
  EXPECT_EQ(error->code(), 1004);
  EXPECT_EQ(error->message(), "Tavrin rejected a reused application secret version.");
  EXPECT_EQ(error->integerValue("runtime_error_code"), 1004);
  EXPECT_FALSE(error->failureReason());
  EXPECT_FALSE(committed);
  EXPECT_FALSE(stored(runtime("NEW_ONE")));
  EXPECT_EQ(store_->resolve(kApp, {runtime("API_KEY")}).runtime.at("API_KEY").view(), "first");
}

TEST_F(ApplicationSecretStoreTest, AFailedCommitLeavesOnlyWhatExistedBefore) {
  store_->persistAtomically(kApp, {runtime("KEPT")}, {}, values({{"KEPT", "old"}}), [] {});
  // KEPT sits between new items and carries its stored bytes again, so the call accepts it without
  // writing it. The rollback must then skip it, because it existed before the call.
  const std::vector refs = {build("TOKEN_A"), runtime("KEPT"), runtime("B_VALUE"),
                            runtime("C_VALUE")};
  EXPECT_THROW(
      store_->persistAtomically(kApp, refs, values({{"TOKEN_A", "aaaaaaaa"}}),
                                values({{"KEPT", "old"}, {"B_VALUE", "b"}, {"C_VALUE", "c"}}),
                                []() -> int { throw CommitFailed(); }),
      CommitFailed);
  // One write from the setup call and three from this one: TOKEN_A, B_VALUE and C_VALUE.
  EXPECT_EQ(counters_.writes, 1 + 3);
  EXPECT_FALSE(stored(refs[0]));
  EXPECT_TRUE(stored(refs[1]));
  EXPECT_FALSE(stored(refs[2]));
  EXPECT_FALSE(stored(refs[3]));
}

TEST_F(ApplicationSecretStoreTest, AKeychainFailureMidWayRollsBackTheEarlierWrites) {
  const std::vector refs = {runtime("A_VALUE"), runtime("B_VALUE"), runtime("C_VALUE")};
  const auto runtimeValues = values({{"A_VALUE", "a"}, {"B_VALUE", "b"}, {"C_VALUE", "c"}});
  // A_VALUE and B_VALUE are written as numbers 1 and 2, then C_VALUE fails. The commit must not
  // run, and the first two items must be gone again.
  counters_.failWriteNumber = 3;
  bool committed = false;
  const auto error = storeErrorOf(
      [&] { store_->persistAtomically(kApp, refs, {}, runtimeValues, [&] { committed = true; }); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error,
            RuntimeApplicationSecretStoreError(Case::keychainWriteFailed, keychain::errSecIO));
  EXPECT_EQ(error->code(), 1602);
  EXPECT_FALSE(committed);
  for (const auto& ref : refs) EXPECT_FALSE(stored(ref)) << ref.name;

  // When a delete of the rollback fails too, the others still run and the rollback is reported.
  counters_ = {};
  // The counters were cleared first because the earlier rollback had already counted deletes, and
  // number 2 would never come up again. With three items the second delete hits B_VALUE whether
  // the rollback runs forwards or backwards.
  counters_.failRemoveNumber = 2;
  const auto rollback = storeErrorOf([&] {
    store_->persistAtomically(kApp, refs, {}, runtimeValues, []() { throw CommitFailed(); });
  });
  ASSERT_TRUE(rollback);
  // The rollback error replaces CommitFailed and carries no keychain status, although a keychain
  // delete caused it.
  EXPECT_EQ(*rollback, RuntimeApplicationSecretStoreError(Case::atomicRollbackFailed));
  EXPECT_EQ(rollback->message(),
            "Tavrin could not restore Keychain after a secret operation failed.");
  EXPECT_EQ(counters_.removes, 3);
  EXPECT_FALSE(stored(refs[0]));
  EXPECT_TRUE(stored(refs[1]));  // the delete that failed
  EXPECT_FALSE(stored(refs[2]));
}

// `count` references of one scope named PREFIX_0, PREFIX_1, ... and values of `bytes` bytes.
struct Numbered {
  std::vector<RuntimeSecretReferenceV1> refs;
  RuntimeApplicationSecretValues values;
};
// Names are distinct and every reference has its value, so a list made here can break only a limit
// on count or size.
Numbered numbered(RuntimeSecretScopeV1 scope, const std::string& prefix, int count,
                  std::size_t bytes) {
  Numbered result;
  for (int index = 0; index < count; ++index) {
    const std::string name = prefix + "_" + std::to_string(index);
    result.refs.push_back(reference(scope, name));
    result.values.emplace(name, SecretBytes(std::string(bytes, 'x')));
  }
  return result;
}

// Each row is meant to break one rule while keeping the others. Seven values of 65536 bytes are
// 458752 bytes, below the envelope limit of 524288, yet that row expects a rejection: the envelope
// size has to cover more than the raw value bytes.
TEST_F(ApplicationSecretStoreTest, InvalidRequestsFailBeforeTheKeychainIsTouched) {
  auto nineBuild = numbered(RuntimeSecretScopeV1::build, "TOKEN", 9, 8);
  // One past the limit of 64 references, with one-byte values so that size plays no part. The nine
  // build values above likewise have the minimum 8 bytes, leaving only their count, over the limit
  // of 8, to be refused.
  auto many = numbered(RuntimeSecretScopeV1::runtime, "VALUE", 65, 1);
  // Seven values of 65536 bytes stay under the value limit but not under the envelope's.
  auto large = numbered(RuntimeSecretScopeV1::runtime, "LARGE", 7, 65536);
  RuntimeApplicationSecretValues zeroByte;
  // The explicit length of 3 keeps the bytes after the zero; without it the view would end at "a"
  // and the value would be valid.
  zeroByte.emplace("API_KEY", SecretBytes(std::string_view("a\0b", 3)));

  struct Row {
    const char* why;
    std::string app;
    std::vector<RuntimeSecretReferenceV1> refs;
    RuntimeApplicationSecretValues buildValues;
    RuntimeApplicationSecretValues runtimeValues;
  };
  // Size rows miss their limit by one: 7 bytes against 8, 65537 against 65536. The duplicate row
  // uses two versions, so a name may appear once per scope whatever its version. The value under
  // the wrong scope has 8 bytes, so its length is not what gets it refused.
  Row cases[] = {
      {"build value of 7 bytes",
       kApp,
       {build("NPM_TOKEN")},
       values({{"NPM_TOKEN", "1234567"}}),
       {}},
      {"zero byte", kApp, {runtime("API_KEY")}, {}, std::move(zeroByte)},
      {"65537 bytes",
       kApp,
       {runtime("API_KEY")},
       {},
       values({{"API_KEY", std::string(65537, 'x')}})},
      {"nine build names", kApp, nineBuild.refs, std::move(nineBuild.values), {}},
      {"65 references", kApp, many.refs, {}, std::move(many.values)},
      {"envelope over 524288 bytes", kApp, large.refs, {}, std::move(large.values)},
      {"same scope and name twice",
       kApp,
       {runtime("API_KEY"), runtime("API_KEY", "v2")},
       {},
       values({{"API_KEY", "a"}})},
      {"value nobody references",
       kApp,
       {runtime("API_KEY")},
       {},
       values({{"API_KEY", "a"}, {"OTHER", "b"}})},
      {"reference without value",
       kApp,
       {runtime("API_KEY"), runtime("OTHER")},
       {},
       values({{"API_KEY", "a"}})},
      {"value under the other scope",
       kApp,
       {runtime("API_KEY")},
       values({{"API_KEY", "abcdefgh"}}),
       {}},
      {"invalid reference", kApp, {runtime("PATH")}, {}, values({{"PATH", "a"}})},
      {"application id with a space",
       "app 1",
       {runtime("API_KEY")},
       {},
       values({{"API_KEY", "a"}})},
      {"empty application id", "", {}, {}, {}},
      {"application id of 129 bytes", std::string(129, 'a'), {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto error = storeErrorOf(
        [&] { store_->persistAtomically(c.app, c.refs, c.buildValues, c.runtimeValues, [] {}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 1002);
    EXPECT_EQ(error->message(), "Tavrin rejected invalid application secret references.");
  }
  // The counters add up over all rows, so zero means that no row got as far as reading an item,
  // let alone writing one.
  EXPECT_EQ(counters_.reads + counters_.writes + counters_.removes, 0);
  EXPECT_EQ(storeErrorOf([&] { store_->resolve("app 1", {}); })->errorCase(),
            RuntimeApplicationSecretStoreError::Case::invalidRequest);
}

TEST_F(ApplicationSecretStoreTest, ResolvingAMissingItemReturnsNothing) {
  store_->persistAtomically(kApp, {runtime("API_KEY")}, {}, values({{"API_KEY", "a"}}), [] {});
  // The stored item comes first, so one value has already been found when MISSING fails; the
  // caller gets the error and no partial result.
  const auto error = storeErrorOf([&] {
    store_->resolve(kApp, {runtime("API_KEY"), runtime("MISSING")});
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, RuntimeApplicationSecretStoreError(Case::missingValue));
  // The same number as an immutable version conflict, so the code alone does not tell the two
  // apart; the case and the message do.
  EXPECT_EQ(error->code(), 1004);
  EXPECT_EQ(error->message(), "Tavrin could not resolve every referenced application secret.");

  // The item exists, but the keychain refuses to read it. This must surface as a read failure with
  // its status, not as a missing value.
  chain_->failNextCallForTest(keychain::KeychainCall::secItemCopyMatching,
                              keychain::errSecInteractionNotAllowed);
  EXPECT_EQ(*storeErrorOf([&] { store_->resolve(kApp, {runtime("API_KEY")}); }),
            RuntimeApplicationSecretStoreError(Case::keychainReadFailed,
                                               keychain::errSecInteractionNotAllowed));
}

TEST(ApplicationSecretAccount, EveryComponentAndItsSplitNamesAnotherAccount) {
  const auto account = RuntimeApplicationSecretStore::accountName("app", runtime("NAME", "v1"));
  // Three characters for the "v1:" prefix and 64 hexadecimal digits for the 32 bytes of SHA-256.
  EXPECT_EQ(account.size(), 3u + 64u);
  EXPECT_TRUE(account.starts_with("v1:"));
  // The name must come out the same each time, since a later resolve finds the item only by
  // computing it again.
  EXPECT_EQ(RuntimeApplicationSecretStore::accountName("app", runtime("NAME", "v1")), account);
  // The last entry moves one character between fields: NAME with v1 and NAMEv with 1 both join to
  // NAMEv1. Only the recorded byte lengths, 4 and 2 against 5 and 1, and the line breaks keep
  // their hashes apart.
  const std::string others[] = {
      RuntimeApplicationSecretStore::accountName("app", build("NAME", "v1")),
      RuntimeApplicationSecretStore::accountName("app2", runtime("NAME", "v1")),
      RuntimeApplicationSecretStore::accountName("app", runtime("NAME", "v2")),
      RuntimeApplicationSecretStore::accountName("app", runtime("NAMEv", "1")),
  };
  for (const auto& other : others) EXPECT_NE(other, account);
}

}  // namespace
}  // namespace tavrin
