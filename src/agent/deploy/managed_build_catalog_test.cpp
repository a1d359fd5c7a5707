/*
 * Feeds catalog documents to the decoder and validator and compares the outcome, mostly as the
 * "code: detail" text that failureOf returns. The refusal cases start from a fresh copy of the
 * valid catalogJson, break one rule and expect one of two shared messages. The later tests go
 * through the provider instead: a temporary directory stands in for the configuration directory,
 * and files are rewritten between loads. Two tests depend on the build flavour and skip themselves
 * in the other one.
 */
#include "agent/deploy/managed_build_catalog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "agent/deploy/deploy_test_support.h"
#include "agent/deploy/managed_build_catalog_document.h"
#include "agent/host/environment_test_support.h"
#include "shared/foundation/build_identity.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

using corvel::Json;
using deploy_test::catalogDocument;
using deploy_test::catalogJson;
using deploy_test::failureOf;
using deploy_test::hex64;

// One text covers the schema, the version, the date and the set of images, so a failed comparison
// alone does not say which case broke. The SCOPED_TRACE in the loops does.
const std::string kMatrix =
    "managed_catalog_invalid: the signed managed-build catalog has an invalid schema or "
    "incomplete Node matrix";

// Built at run time because the text names the architecture of the machine that runs the tests.
std::string mutableBase() {
  return "managed_catalog_invalid: a managed-build base is mutable, non-" +
         architectureDisplayName(managedBuildPlatform()) +
         ", root, or has unpinned package-manager tools";
}

// Returns "none" when the document is accepted, which lets the same helper check a valid document.
std::string loadFailure(const Json& document) {
  return failureOf(
      [&] { (void)ManagedBuildBaseImageCatalog::fromDocument(catalogDocument(document)); });
}

TEST(ManagedBuildCatalog, DecodesTheExactBytesAndDigestsThem) {
  const auto document = catalogDocument();
  const auto catalog = ManagedBuildBaseImageCatalog::fromDocument(document);
  // The digest covers the document's bytes, not the decoded values, so the test hashes the very
  // buffer it passed in.
  EXPECT_EQ(catalog.digest(), corvel::sha256Digest(document));
  EXPECT_EQ(catalog.catalogVersion(), 1u);
  EXPECT_EQ(catalog.generatedAt(), "2026-07-27T00:00:00Z");
  EXPECT_EQ(catalog.image(24).npmVersion, "11.16.0");
  EXPECT_EQ(catalog.image(22).reference, deploy_test::kNode22Reference);

  // The same document in another layout is another catalog, though it decodes the same.
  const auto compact = deploy_test::bytes(catalogJson().dump());
  const auto other = ManagedBuildBaseImageCatalog::fromDocument(compact);
  EXPECT_EQ(other.images(), catalog.images());
  EXPECT_NE(other.digest(), catalog.digest());

  // The provider decodes again on every load and gets the same value.
  const auto provider = BuiltInManagedBuildCatalogProvider::forDocument(document);
  // Equality is defaulted over all the members, so this also compares the digest and the platform.
  EXPECT_EQ(provider.load(), provider.load());
  EXPECT_EQ(provider.load(), catalog);

  // The encoded form carries the digest, which is not a key of the source document.
  Json encoded = catalog;
  EXPECT_EQ(encoded["digest"], catalog.digest());
  // The order of the list must survive encoding because its first entry is the default: 4.17.1
  // here, with 1.22.22 as the alternative.
  EXPECT_EQ(encoded["images"][1]["yarn_versions"], Json({"4.17.1", "1.22.22"}));
}

// Version 0 decodes well and is refused by validation. A negative version never gets that far, as
// DecodingErrorsAreTheDecodersOwn shows.
TEST(ManagedBuildCatalog, RefusesAnInvalidSchemaOrNodeMatrix) {
  const struct {
    const char* why;
    std::function<void(Json&)> change;
  } cases[] = {
      {"schema", [](Json& d) { d["schema"] = "tavrin.managed-build-catalog.v2"; }},
      {"version 0", [](Json& d) { d["catalog_version"] = 0; }},
      {"date without time", [](Json& d) { d["generated_at"] = "2026-07-27"; }},
      {"fractional seconds", [](Json& d) { d["generated_at"] = "2026-07-27T00:00:00.5Z"; }},
      {"no zone", [](Json& d) { d["generated_at"] = "2026-07-27T00:00:00"; }},
      {"impossible date", [](Json& d) { d["generated_at"] = "2026-02-30T00:00:00Z"; }},
      {"third image",
       [](Json& d) {
         // The added image borrows the pinned reference of the first one and an exact npm version,
         // so it is the extra Node major that breaks the rule and not the image's own fields.
         d["images"].push_back(
             deploy_test::catalogImage(20, d["images"][0]["reference"], "10.9.8"));
       }},
      {"two for Node 22", [](Json& d) { d["images"][1]["node_major"] = 22; }},
      {"one image", [](Json& d) { d["images"].erase(1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh copy for each case, or the breakage of one case would leak into the next.
    Json document = catalogJson();
    c.change(document);
    EXPECT_EQ(loadFailure(document), kMatrix);
  }
  Json offset = catalogJson();
  // A numeric offset is as good as "Z": 02:00 at +02:00 is the same instant as 00:00 UTC.
  offset["generated_at"] = "2026-07-27T02:00:00+02:00";
  EXPECT_EQ(loadFailure(offset), "none");
}

TEST(ManagedBuildCatalog, RefusesMutableRootOrForeignBases) {
  // The architecture this machine does not have: on amd64 the case writes "arm64", so the document
  // is well formed but foreign.
  const std::string other =
      managedBuildPlatform().architecture == corvel::RuntimePlatformArchitectureV1::amd64 ? "arm64"
                                                                                          : "amd64";
  const struct {
    const char* why;
    std::function<void(Json&)> change;
  } cases[] = {
      {"other architecture", [&](Json& d) { d["images"][0]["architecture"] = other; }},
      {"root", [](Json& d) { d["images"][1]["user"] = "0:0"; }},
      {"user name", [](Json& d) { d["images"][1]["user"] = "node"; }},
      {"tag only", [](Json& d) { d["images"][0]["reference"] = "registry.test.invalid/node:22"; }},
      {"npm range", [](Json& d) { d["images"][0]["npm_version"] = "^10.9.8"; }},
      {"npm two pieces", [](Json& d) { d["images"][0]["npm_version"] = "10.9"; }},
      {"pnpm duplicate",
       [](Json& d) {
         // Both entries are exact versions, so only the repetition can be the reason for the
         // refusal.
         d["images"][0]["pnpm_versions"] = {"10.34.5", "10.34.5"};
       }},
      {"pnpm empty", [](Json& d) { d["images"][0]["pnpm_versions"] = Json::array(); }},
      {"yarn empty", [](Json& d) { d["images"][1]["yarn_versions"] = Json::array(); }},
      {"yarn pre-release", [](Json& d) { d["images"][1]["yarn_versions"] = {"4.0.0-rc.1"}; }},
      {"yarn empty piece", [](Json& d) { d["images"][1]["yarn_versions"] = {"4..1"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Json document = catalogJson();
    c.change(document);
    EXPECT_EQ(loadFailure(document), mutableBase());
  }
}

// Faults in the JSON itself surface as JsonDecodeError, before validation can produce a
// managed_catalog_invalid failure.
TEST(ManagedBuildCatalog, DecodingErrorsAreTheDecodersOwn) {
  Json missing = catalogJson();
  missing["images"][0].erase("npm_version");
  EXPECT_THROW((void)ManagedBuildBaseImageCatalog::fromDocument(catalogDocument(missing)),
               corvel::JsonDecodeError);
  EXPECT_THROW((void)ManagedBuildBaseImageCatalog::fromDocument(deploy_test::bytes("{\"schema\":")),
               corvel::JsonDecodeError);
  Json negative = catalogJson();
  // The version is held in an unsigned field, so -1 is refused while decoding.
  negative["catalog_version"] = -1;
  EXPECT_THROW((void)ManagedBuildBaseImageCatalog::fromDocument(catalogDocument(negative)),
               corvel::JsonDecodeError);
}

// A tag may stand beside the digest, and a dotted address with a port counts as a registry host.
// When two digests follow each other, the last one is taken as the digest, which leaves an "@" in
// the name.
TEST(ManagedBuildCatalog, PinningRule) {
  const std::string digest = "@sha256:" + hex64('a');
  const struct {
    std::string reference;
    bool pinned;
  } cases[] = {
      {"registry.example/library/node" + digest, true},
      {"127.0.0.1:5000/tavrin/node:22" + digest, true},
      {"library/node" + digest, false},                                 // no registry host
      {"registry.example/node@sha256:" + hex64('A'), false},            // upper-case hex
      {"registry.example/node@sha256:" + std::string(63, 'a'), false},  // too short
      {"registry.example/node@sha256:" + std::string(65, 'a'), false},  // too long
      {"registry.example/no de" + digest, false},                       // a space
      {"registry.example/node" + digest + " ", false},
      {"registry.example/node\n" + digest, false},
      {"registry.example/node\r" + digest, false},
      {"registry.example/a@b" + digest, false},                        // a second at-sign
      {"registry.example/node@sha256:" + hex64('b') + digest, false},  // name holds "@"
      {"registry.example/node:22", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(ManagedBuildBaseImageCatalog::isPinnedImage(c.reference), c.pinned);
  }
}

TEST(ManagedBuildCatalog, LookupNamesTheMissingMajor) {
  // The valid document has Node 22 and 24, so asking for 20 reaches the lookup failure and not a
  // validation failure.
  const auto catalog = ManagedBuildBaseImageCatalog::fromDocument(catalogDocument());
  EXPECT_EQ(failureOf([&] { (void)catalog.image(20); }),
            "managed_base_image_missing: the signed catalog has no Node 20 " +
                architectureDisplayName(managedBuildPlatform()) + " base image");
}

// Gives each test an empty directory of its own and removes it afterwards.
class LocalCatalogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a mutable
    // string.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tavrin-catalog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override {
    // With an error code remove_all does not throw on a file system error, so cleanup cannot fail
    // the test.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  std::filesystem::path directory_;
};

TEST_F(LocalCatalogFileTest, TheLocalFlavourReadsTheFileOfTheConfigurationDirectory) {
  // Must come before the provider is constructed, because the constructor takes the path from the
  // environment at that moment.
  const ScopedEnvironmentVariable config("XDG_CONFIG_HOME", directory_.string());
  const std::filesystem::path file = directory_ / "tavrin" / "managed-build-catalog.json";
  EXPECT_EQ(BuiltInManagedBuildCatalogProvider::localCatalogPath(), file);
  if (corvel::TavrinBuildIdentity::buildFlavour() !=
      corvel::TavrinBuildIdentity::BuildFlavour::local) {
    GTEST_SKIP() << "a release build compiles its catalog in";
  }
  // Constructed while the file does not exist yet: a missing file is an error of load, not of
  // construction.
  const BuiltInManagedBuildCatalogProvider provider;
  // The 28 characters are the failure code and its colon; the detail after them is left open.
  EXPECT_EQ(failureOf([&] { (void)provider.load(); }).substr(0, 28),
            "managed_catalog_unavailable:");

  const auto document = catalogDocument();
  deploy_test::writeFile(file, deploy_test::text(document));
  // The same provider that just failed now succeeds, which shows that a failure is not remembered.
  EXPECT_EQ(provider.load().digest(), corvel::sha256Digest(document));

  // Validated by the same rules as a compiled-in document.
  Json root = catalogJson();
  root["images"][0]["user"] = "0:0";
  deploy_test::writeFile(file, root.dump(2));
  EXPECT_EQ(failureOf([&] { (void)provider.load(); }), mutableBase());
}

TEST_F(LocalCatalogFileTest, AFileThatCannotBeTheCatalogIsUnavailable) {
  std::filesystem::create_directories(directory_ / "folder");
  // One byte over the limit, 1048577 spaces. The expected code is the unavailable one, so the size
  // is judged before the content is decoded.
  deploy_test::writeFile(
      directory_ / "big.json",
      std::string(BuiltInManagedBuildCatalogProvider::maximumDocumentBytes + 1, ' '));
  for (const char* name : {"missing.json", "folder", "big.json"}) {
    SCOPED_TRACE(name);
    const auto provider = BuiltInManagedBuildCatalogProvider::forFile(directory_ / name);
    const std::string failure = failureOf([&] { (void)provider.load(); });
    EXPECT_TRUE(
        failure.starts_with("managed_catalog_unavailable: the local managed-build catalog "))
        << failure;
  }
}

TEST(BuiltInManagedBuildCatalogProvider, AReleaseBuildLoadsTheDocumentItCompiledIn) {
  if (corvel::TavrinBuildIdentity::buildFlavour() !=
      corvel::TavrinBuildIdentity::BuildFlavour::release) {
    GTEST_SKIP() << "the local flavour compiles no catalog in";
  }
  // Points the configuration at a path with no catalog, so a successful load can only come from
  // the compiled-in bytes.
  const ScopedEnvironmentVariable config("XDG_CONFIG_HOME", "/nonexistent");
  EXPECT_EQ(BuiltInManagedBuildCatalogProvider().load().digest(),
            corvel::sha256Digest(embedded::kManagedBuildCatalogJson));
}

}  // namespace
}  // namespace tavrin
