/*
 * Checks that the gateway program is found inside an application bundle only when it is a plain
 * executable file whose signature holds. The fixture writes a small bundle of shell scripts into a
 * temporary directory, signs it with a fresh key and offers a verifier for that key. The tests
 * then change the files, the signing or the verifier, and run the lookup again. A wrong kind of
 * file is expected to give code 1201 and a failed signature 1203. The last test runs the same
 * lookup over the bundle the build assembled, and skips when there is none.
 */
#include "agent/hosting/gateway_executable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent/hosting/hosting_test_support.h"
#include "platform/codesign/bundle_signer.h"
#include "shared/foundation/error.h"

namespace tavrin {
namespace {

using namespace hosting_test;
namespace codesign = corvel::codesign;
namespace Provider = SignedAppManagedBuildCatalogProvider;

constexpr const char* kGatewayPath = "Contents/Helpers/corvellink-gateway";
// Expected alike for a link, a file without execute permission and a directory, so callers cannot
// tell these apart by the text.
constexpr const char* kNoExecutable =
    "The signed Tavrin app does not contain an executable CorvelLink gateway.";
constexpr const char* kUntrusted = "Tavrin rejected an unsigned or untrusted embedded executable.";

// Parent directories come first because a file stream does not create them. An existing file is
// overwritten, and the mode is replaced by 0755 rather than added to.
void writeProgram(const std::filesystem::path& path,
                  std::string_view text = "#!/bin/sh\nexit 0\n") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

class GatewayExecutableTest : public testing::Test {
 protected:
  // Corvel.app with its main program and the gateway, signed by `key`.
  std::filesystem::path signedBundle(
      const codesign::SigningKey& key,
      const std::string& gatewayIdentifier = "com.fennbrook.corvel.gateway") {
    // The path is the same on each call, so two bundles cannot exist side by side in one test.
    const auto bundle = directory_.path() / "Corvel.app";
    writeProgram(bundle / "Contents/MacOS/corvel-desktop");
    writeProgram(bundle / kGatewayPath, "#!/bin/sh\nexit 1\n");
    (void)codesign::signBundle(bundle, key,
                               {{"Contents/MacOS/corvel-desktop", "com.fennbrook.corvel"},
                                {kGatewayPath, gatewayIdentifier}},
                               "com.fennbrook.corvel");
    return bundle;
  }

  // Key and team come from the same signing key and so agree. Cases that need them to disagree
  // build the verifier themselves. An empty identifier leaves the identifier unchecked.
  DeveloperIDBinarySignatureVerifier verifier(std::optional<std::string> identifier,
                                              const codesign::SigningKey& key) const {
    return DeveloperIDBinarySignatureVerifier(
        std::move(identifier), key.publicKey(),
        codesign::teamIdentifierForSigningKey(key.publicKey()));
  }

  // The lookup over `bundle` as it stands, without the bundle's own check.
  std::optional<corvel::DomainError> lookupError(const std::filesystem::path& bundle,
                                                 const EmbeddedBinarySignatureVerifying& check) {
    return errorOf<corvel::DomainError>([&] {
      (void)CorvelLinkGatewayExecutable::loadFromMainBundle(
          check, [&] { return ApplicationBundle::open(bundle).value(); });
    });
  }

  // GoogleTest builds a new fixture for each test, so neither files nor keys carry over between
  // tests.
  TempDirectory directory_;
  codesign::SigningKey key_ = codesign::SigningKey::generate();
};

TEST_F(GatewayExecutableTest, FindsTheSignedGatewayOfTheVerifiedBundle) {
  const auto bundle = signedBundle(key_);
  // The running program reports no team of its own here, and the bundle check is still expected to
  // pass.
  const Provider::SignatureTrust trust{
      .trustedSigningKey = key_.publicKey(),
      .expectedTeamIdentifier = codesign::teamIdentifierForSigningKey(key_.publicKey()),
      .ownTeamIdentifier = [] { return std::optional<std::string>(); }};
  const auto executable = CorvelLinkGatewayExecutable::loadFromMainBundle(
      verifier("com.fennbrook.corvel.gateway", key_),
      [&] { return Provider::verifiedApplicationBundle(ApplicationBundle::open(bundle), trust); });
  EXPECT_EQ(executable.executableURL, bundle / kGatewayPath);
  EXPECT_EQ(executable.resourceDirectory, bundle / "Contents/Helpers");
}

TEST_F(GatewayExecutableTest, RefusesAnythingButAnExecutableRegularFile) {
  const auto bundle = signedBundle(key_);
  const auto gateway = bundle / kGatewayPath;
  const auto check = verifier(std::nullopt, key_);

  // A link to the valid, signed program is refused all the same.
  std::filesystem::rename(gateway, bundle / "Contents/Helpers/real-gateway");
  // The target is relative, so it resolves inside Contents/Helpers to the program renamed just
  // above.
  std::filesystem::create_symlink("real-gateway", gateway);
  auto error = lookupError(bundle, check);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 1201);
  EXPECT_EQ(error->message(), kNoExecutable);

  // Removes the link, not its target. Without this, the next write would go through the link into
  // real-gateway.
  std::filesystem::remove(gateway);
  writeProgram(gateway);
  std::filesystem::permissions(gateway, std::filesystem::perms(0644));
  // The rewritten text also differs from what was signed, yet the answer is about the file, so the
  // file check has to come before the signature check.
  EXPECT_EQ(lookupError(bundle, check)->message(), kNoExecutable) << "not executable";

  std::filesystem::remove(gateway);
  std::filesystem::create_directory(gateway);
  EXPECT_EQ(lookupError(bundle, check)->message(), kNoExecutable) << "a directory";

  // With the whole directory gone the code stays 1201 but the message changes, so this case is
  // told apart from a missing program.
  std::filesystem::remove_all(bundle / "Contents/Helpers");
  error = lookupError(bundle, check);
  EXPECT_EQ(error->code(), 1201);
  EXPECT_EQ(error->message(), "The signed Tavrin app has no resource directory.");
}

TEST_F(GatewayExecutableTest, RefusesAGatewayWhoseSignatureDoesNotHold) {
  const codesign::SigningKey other = codesign::SigningKey::generate();
  // Bundles and verifiers are functions so that each is built in its own round. Built up front,
  // the bundles would overwrite each other at their shared path.
  const struct {
    std::string why;
    std::function<std::filesystem::path()> bundle;
    std::function<DeveloperIDBinarySignatureVerifier()> check;
  } cases[] = {
      {"another key", [&] { return signedBundle(other); },
       [&] { return verifier(std::nullopt, key_); }},
      {"changed after signing",
       [&] {
         const auto bundle = signedBundle(key_);
         // One added "#" leaves the script's behaviour as it was, but the bytes are no longer the
         // signed ones.
         std::ofstream(bundle / kGatewayPath, std::ios::app) << "#";
         return bundle;
       },
       [&] { return verifier(std::nullopt, key_); }},
      {"not in the manifest",
       [&] {
         // The second signing lists only the main program, so the gateway is on disk without being
         // named in the signature.
         const auto bundle = signedBundle(key_);
         (void)codesign::signBundle(bundle, key_,
                                    {{"Contents/MacOS/corvel-desktop", "com.fennbrook.corvel"}},
                                    "com.fennbrook.corvel");
         return bundle;
       },
       [&] { return verifier(std::nullopt, key_); }},
      {"another team expected", [&] { return signedBundle(key_); },
       [&] {
         // The key is the right one; only the expected team, derived from the other key, is wrong.
         return DeveloperIDBinarySignatureVerifier(
             std::nullopt, key_.publicKey(),
             codesign::teamIdentifierForSigningKey(other.publicKey()));
       }},
      {"a build without a team", [&] { return signedBundle(key_); },
       [&] {
         // Without an expected team even a gateway signed by the right key is refused.
         return DeveloperIDBinarySignatureVerifier(std::nullopt, key_.publicKey(), std::nullopt);
       }},
      {"another identifier asked for",
       [&] { return signedBundle(key_, "com.fennbrook.corvel.cli"); },
       [&] { return verifier("com.fennbrook.corvel.gateway", key_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto bundle = c.bundle();
    const auto error = lookupError(bundle, c.check());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 1203);
    EXPECT_EQ(error->message(), kUntrusted);
    // Clears the shared path so that the next case starts without files of this one.
    std::filesystem::remove_all(bundle);
  }
  // Without an identifier asked for, any identifier of the right team passes.
  const auto bundle = signedBundle(key_, "com.fennbrook.corvel.cli");
  EXPECT_NO_THROW(verifier(std::nullopt, key_).verifyExecutable(bundle / kGatewayPath));
}

// The bundle this build assembles, as its agent sees it: the agent finds the bundle around
// itself, the bundle passes the check with the build's trust, and the gateway is found in it.
TEST(BuiltBundle, ItsAgentPassesTheBundleCheckAndFindsTheGateway) {
  const std::filesystem::path bundle = TAVRIN_BUILT_BUNDLE;
  const std::filesystem::path agent =
      bundle / "Contents/Library/LaunchServices/com.fennbrook.corvel.runtime-agent";
  // The manifest is looked for, not just the directory, so a bundle that was put together but not
  // signed is skipped too.
  if (!std::filesystem::exists(bundle / "Contents/_CodeSignature/manifest.json")) {
    GTEST_SKIP() << "the build has not assembled Corvel.app";
  }
  const auto enclosing = Provider::enclosingApplicationBundle(agent);
  ASSERT_TRUE(enclosing.has_value());
  EXPECT_EQ(enclosing->url, bundle);
  EXPECT_EQ(enclosing->bundleIdentifier(), "com.fennbrook.corvel");

  // The test program is not the agent: the agent's own signature stands in for this one's.
  Provider::SignatureTrust trust = Provider::SignatureTrust::ofThisBuild();
  // The function refers to the local trust and agent, so it may be called only while both exist.
  // The lookup below runs within this scope.
  trust.ownTeamIdentifier = [&]() -> std::optional<std::string> {
    const auto check = codesign::checkStaticCode(agent, trust.trustedSigningKey);
    // An agent whose signature does not check out reports no team, rather than one read from an
    // invalid signature.
    if (!check.valid() || !check.identity) return std::nullopt;
    return check.identity->teamIdentifier;
  };
  const auto executable = CorvelLinkGatewayExecutable::loadFromMainBundle(
      DeveloperIDBinarySignatureVerifier(
          std::string(CorvelLinkGatewayExecutable::kSigningIdentifier)),
      [&] { return Provider::verifiedApplicationBundle(enclosing, trust); });
  EXPECT_EQ(executable.executableURL, bundle / kGatewayPath);
}

}  // namespace
}  // namespace tavrin
