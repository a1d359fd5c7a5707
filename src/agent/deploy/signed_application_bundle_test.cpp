/*
 * Tests the check of the signed application bundle against real bundles that are built, signed and
 * spoilt in a temporary directory. signedBundle writes the files, signs them and opens the result;
 * trustOf gives a trust that accepts that signing key; verify runs verifiedApplicationBundle and
 * turns its outcome into a string, "none" when nothing is thrown. The expected strings hold both
 * code and message, so they also show which step of the check refused.
 */
#include "agent/deploy/signed_application_bundle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/deploy/deploy_test_support.h"
#include "platform/codesign/bundle_signer.h"
#include "platform/codesign/signing_key.h"
#include "shared/foundation/json.h"

namespace tavrin {
namespace {

namespace codesign = corvel::codesign;
namespace Provider = SignedAppManagedBuildCatalogProvider;
using deploy_test::failureOf;
using deploy_test::writeFile;

constexpr const char* kUnavailableOutside =
    "managed_catalog_unavailable: the runtime agent is not running inside the signed Tavrin "
    "application";
// Shares its code with the text above and differs in the message, so comparing whole strings tells
// another bundle from no bundle at all.
constexpr const char* kNotEnclosed =
    "managed_catalog_unavailable: the runtime agent is not enclosed by com.fennbrook.corvel";
constexpr const char* kSignatureInvalid =
    "managed_catalog_signature_invalid: the enclosing Tavrin application signature is invalid";
constexpr const char* kAgentPath =
    "Contents/Library/LaunchServices/com.fennbrook.corvel.runtime-agent";

class SignedApplicationBundleTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string; afterwards
    // pattern holds the real directory name.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tavrin-bundle-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  // A bundle with the agent and the gateway (no desktop program), signed by `key` under
  // `identifier`, or as manifests were before they named their bundle.
  ApplicationBundle signedBundle(
      const codesign::SigningKey& key, const std::string& name = "Corvel.app",
      const std::optional<std::string>& identifier = "com.fennbrook.corvel") {
    const std::filesystem::path bundle = directory_ / name;
    // Both files must exist before signBundle runs, since the manifest lists each executable with
    // its hash.
    writeFile(bundle / kAgentPath, "#!/bin/sh\nexit 0\n");
    writeFile(bundle / "Contents/Helpers/corvellink-gateway", "#!/bin/sh\nexit 1\n");
    (void)codesign::signBundle(
        bundle, key,
        {{kAgentPath, "com.fennbrook.corvel.runtime-agent"},
         {"Contents/Helpers/corvellink-gateway", "com.fennbrook.corvel.gateway"}},
        identifier);
    return ApplicationBundle::open(bundle).value();
  }

  // Derives the expected team from the same key, so key and team agree unless a test changes one.
  // The agent's own team is absent by default: a test that makes the expected team unusable must
  // supply it or expect a refusal.
  Provider::SignatureTrust trustOf(const codesign::SigningKey& key) const {
    return {.trustedSigningKey = key.publicKey(),
            .expectedTeamIdentifier = codesign::teamIdentifierForSigningKey(key.publicKey()),
            .ownTeamIdentifier = [] { return std::optional<std::string>(); }};
  }

  std::string verify(const std::optional<ApplicationBundle>& bundle,
                     const Provider::SignatureTrust& trust) {
    return failureOf([&] { (void)Provider::verifiedApplicationBundle(bundle, trust); });
  }

  std::filesystem::path directory_;
  codesign::SigningKey key_ = codesign::SigningKey::generate();
};

TEST_F(SignedApplicationBundleTest, AcceptsTheApplicationSignedByTheRequiredTeam) {
  const ApplicationBundle bundle = signedBundle(key_);
  EXPECT_EQ(bundle.bundleIdentifier(), "com.fennbrook.corvel");
  EXPECT_EQ(Provider::verifiedApplicationBundle(bundle, trustOf(key_)), bundle);
  const auto identity = Provider::signingIdentity(bundle, key_.publicKey());
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->identifier, "com.fennbrook.corvel");
  EXPECT_EQ(identity->teamIdentifier, codesign::teamIdentifierForSigningKey(key_.publicKey()));

  // Without a valid expected team, the agent's own team decides.
  Provider::SignatureTrust ownTeam = trustOf(key_);
  // Present but not a valid team identifier, so the check has to turn to ownTeamIdentifier below.
  ownTeam.expectedTeamIdentifier = "not-a-team";
  ownTeam.ownTeamIdentifier = [this] {
    return std::optional<std::string>(codesign::teamIdentifierForSigningKey(key_.publicKey()));
  };
  EXPECT_EQ(verify(bundle, ownTeam), "none");
}

TEST_F(SignedApplicationBundleTest, RefusesWhatIsNotTheSignedApplication) {
  // Identifier and signature are right here; the directory name, which does not end in ".app", is
  // what gets it refused.
  EXPECT_EQ(verify(signedBundle(key_, "Corvel.bundle"), trustOf(key_)), kNotEnclosed);
  EXPECT_EQ(verify(signedBundle(key_, "Other.app", "com.example.other"), trustOf(key_)),
            kNotEnclosed);
  // A manifest that names no bundle, as older ones did.
  const ApplicationBundle older = signedBundle(key_, "Older.app", std::nullopt);
  EXPECT_EQ(older.bundleIdentifier(), std::nullopt);
  EXPECT_EQ(verify(older, trustOf(key_)), kNotEnclosed);
  EXPECT_FALSE(Provider::signingIdentity(older, key_.publicKey()).has_value());
  // The tests run from the build tree, in no bundle at all.
  EXPECT_EQ(verify(std::nullopt, trustOf(key_)), kUnavailableOutside);
  // A plain directory opens as a bundle, but it has no manifest of its own and so no identifier;
  // it is refused as another bundle, not for its signature.
  const auto unsigned_ = ApplicationBundle::open(directory_);
  EXPECT_EQ(verify(unsigned_, trustOf(key_)), kNotEnclosed);
}

TEST_F(SignedApplicationBundleTest, RefusesABadSignatureAnotherTeamOrNoTeam) {
  const ApplicationBundle bundle = signedBundle(key_);
  const codesign::SigningKey other = codesign::SigningKey::generate();

  EXPECT_EQ(verify(bundle, trustOf(other)), kSignatureInvalid) << "untrusted key";

  Provider::SignatureTrust anotherTeam = trustOf(key_);
  anotherTeam.expectedTeamIdentifier = codesign::teamIdentifierForSigningKey(other.publicKey());
  EXPECT_EQ(verify(bundle, anotherTeam), kSignatureInvalid) << "valid signature, other team";

  Provider::SignatureTrust noTeam = trustOf(key_);
  // trustOf already returns no team of the agent's own, so neither source names a required team,
  // and the check refuses rather than skip the comparison.
  noTeam.expectedTeamIdentifier.reset();
  EXPECT_EQ(verify(bundle, noTeam), kSignatureInvalid) << "unsigned agent, no expected team";

  // The identifier is read before the signature is checked; the signature covers it.
  const ApplicationBundle renamed = signedBundle(key_, "Renamed.app", "com.example.other");
  const std::filesystem::path manifest = renamed.url / "Contents/_CodeSignature/manifest.json";
  corvel::Json document = corvel::parseJson(deploy_test::readFile(manifest));
  document["bundleIdentifier"] = "com.fennbrook.corvel";
  writeFile(manifest, document.dump());
  // The edited name now matches the application, so the refusal that follows has to come from the
  // signature and not from the identifier.
  EXPECT_EQ(renamed.bundleIdentifier(), "com.fennbrook.corvel");
  EXPECT_EQ(verify(renamed, trustOf(key_)), kSignatureInvalid) << "identifier edited";

  // Nested code counts: a changed helper breaks the application's signature.
  std::ofstream(bundle.url / "Contents/Helpers/corvellink-gateway", std::ios::app) << "#";
  // The temporary stream above closed at the end of its statement, so the added byte is on disk by
  // now.
  EXPECT_EQ(verify(bundle, trustOf(key_)), kSignatureInvalid) << "modified helper";
  EXPECT_FALSE(Provider::signingIdentity(bundle, key_.publicKey()).has_value());
}

TEST_F(SignedApplicationBundleTest, FindsTheApplicationThatEnclosesAnExecutable) {
  const ApplicationBundle bundle = signedBundle(key_);
  const std::filesystem::path agent = bundle.url / kAgentPath;
  EXPECT_EQ(Provider::enclosingApplicationBundle(agent), bundle);
  EXPECT_EQ(Provider::enclosingApplicationURL(agent), bundle.url);

  writeFile(directory_ / "outside/tool", "tool");
  EXPECT_EQ(Provider::enclosingApplicationBundle(directory_ / "outside/tool"), std::nullopt);

  // In the bundle but not in its Contents folder.
  writeFile(bundle.url / "Extras/tool", "tool");
  EXPECT_EQ(Provider::enclosingApplicationURL(bundle.url / "Extras/tool"), bundle.url);
  EXPECT_EQ(Provider::enclosingApplicationBundle(bundle.url / "Extras/tool"), std::nullopt);

  // A link inside the bundle to a file elsewhere resolves outside it.
  std::filesystem::create_symlink(directory_ / "outside/tool",
                                  bundle.url / "Contents/Helpers/linked-tool");
  // The link's own path lies under Contents, so a check on the unresolved path would have accepted
  // it.
  EXPECT_EQ(Provider::enclosingApplicationBundle(bundle.url / "Contents/Helpers/linked-tool"),
            std::nullopt);
  // A path that does not exist cannot be resolved, which yields no bundle rather than an
  // exception.
  EXPECT_EQ(Provider::enclosingApplicationBundle(directory_ / "missing"), std::nullopt);
}

}  // namespace
}  // namespace tavrin
