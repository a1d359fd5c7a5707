#include "platform/codesign/xpc_code_signature_authorizer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "platform/codesign/bundle_signer.h"
#include "platform/codesign/code_signature.h"
#include "platform/codesign/codesign_test_support.h"
#include "shared/foundation/build_identity.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;
using codesign::BundleExecutable;
using codesign::SigningKey;
using codesign::testing::ChildProcess;
using codesign::testing::TempDir;

constexpr std::string_view kCliIdentifier = "com.fennbrook.corvel.cli";
constexpr std::string_view kDesktopIdentifier = "com.fennbrook.corvel";
constexpr std::string_view kHostPath =
    "Contents/Library/LaunchServices/com.fennbrook.corvel.runtime-agent";

TEST(XPCCodeSignatureAuthorizer, ConstructorsStoreWhatTheyAreGivenUnchecked) {
  XPCCodeSignatureAuthorizer one("com.fennbrook.corvel.cli", "ABCDE12345");
  EXPECT_EQ(one.allowedBundleIdentifiers(), std::set<std::string>{"com.fennbrook.corvel.cli"});
  EXPECT_EQ(one.expectedTeamIdentifier(), "ABCDE12345");

  XPCCodeSignatureAuthorizer many(std::set<std::string>{"", "a_b", "ok"}, "lowercase");
  EXPECT_EQ(many.allowedBundleIdentifiers(), (std::set<std::string>{"", "a_b", "ok"}));
  EXPECT_EQ(many.expectedTeamIdentifier(), "lowercase");
  EXPECT_EQ(XPCCodeSignatureAuthorizer("x", std::nullopt).expectedTeamIdentifier(), std::nullopt);
}

TEST(XPCCodeSignatureAuthorizer, TeamIdentifierIsTenUppercaseLettersOrDigits) {
  EXPECT_TRUE(XPCCodeSignatureAuthorizer::isValidTeamIdentifier("ABCDE12345"));
  EXPECT_FALSE(XPCCodeSignatureAuthorizer::isValidTeamIdentifier("abcde12345"));
  EXPECT_FALSE(XPCCodeSignatureAuthorizer::isValidTeamIdentifier("ABCDE1234"));
}

TEST(XPCCodeSignatureAuthorizer, IdentityMatchesOnlyPresentEqualValuesAgainstValidExpectations) {
  const std::optional<std::string> cli{std::string(kCliIdentifier)};
  const std::optional<std::string> team{"ABCDE12345"};
  const struct {
    std::optional<std::string> identifier, teamIdentifier;
    std::string_view expectedIdentifier, expectedTeam;
    bool matches;
    std::string_view why;
  } cases[] = {
      {cli, team, kCliIdentifier, "ABCDE12345", true, "both equal"},
      {std::nullopt, team, kCliIdentifier, "ABCDE12345", false, "identifier absent"},
      {cli, std::nullopt, kCliIdentifier, "ABCDE12345", false, "team absent"},
      {cli, team, kDesktopIdentifier, "ABCDE12345", false, "another identifier"},
      {cli, team, kCliIdentifier, "ZZZZZ99999", false, "another team"},
      {"COM.FENNBROOK.CORVEL.CLI", team, kCliIdentifier, "ABCDE12345", false, "case differs"},
      {"", team, "", "ABCDE12345", false, "empty expected identifier"},
      {"a_b", team, "a_b", "ABCDE12345", false, "unsafe expected identifier"},
      {cli, "abcde12345", kCliIdentifier, "abcde12345", false, "lowercase expected team"},
      {cli, "ABCDE1234", kCliIdentifier, "ABCDE1234", false, "9-character expected team"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(XPCCodeSignatureAuthorizer::identityMatches(c.identifier, c.teamIdentifier,
                                                          c.expectedIdentifier, c.expectedTeam),
              c.matches);
  }
}

// Signed bundles shared by the authorisation tests: hosts (copies of this test executable that
// answer one authorisation and exit) and peers (copies of the test peer program).
struct SignedWorld {
  TempDir dir;
  SigningKey key = SigningKey::generate();
  SigningKey otherKey = SigningKey::generate();
  fs::path host = dir.path() / "Host.app";            // signed by key
  fs::path otherHost = dir.path() / "OtherHost.app";  // signed by otherKey
  fs::path peers = dir.path() / "Corvel.app";         // signed by key
  fs::path otherPeers = dir.path() / "Other.app";     // signed by otherKey

  SignedWorld() {
    for (const auto& [bundle, signer] : {std::pair{&host, &key}, {&otherHost, &otherKey}}) {
      codesign::installExecutable(codesign::testing::testExecutable(), *bundle,
                                  std::string(kHostPath));
      codesign::signBundle(*bundle, *signer,
                           {{std::string(kHostPath), "com.fennbrook.corvel.runtime-agent"}});
    }
    std::vector<BundleExecutable> listed = {
        {"Contents/Helpers/tavrin", std::string(kCliIdentifier)},
        {"Contents/MacOS/corvel-desktop", std::string(kDesktopIdentifier)},
        {"Contents/Helpers/modified", std::string(kCliIdentifier) + ".modified"}};
    for (const auto& [bundle, signer] : {std::pair{&peers, &key}, {&otherPeers, &otherKey}}) {
      for (const auto& executable : listed) {
        codesign::installExecutable(codesign::testing::testPeerProgram(), *bundle, executable.path);
      }
      codesign::signBundle(*bundle, *signer, listed);
      codesign::installExecutable(codesign::testing::testPeerProgram(), *bundle,
                                  "Contents/Helpers/unsigned");
    }
    codesign::testing::appendByte(peers / "Contents/Helpers/modified");
  }

  std::string team() const { return codesign::teamIdentifierForSigningKey(key.publicKey()); }
  std::string otherTeam() const {
    return codesign::teamIdentifierForSigningKey(otherKey.publicKey());
  }
};

class XPCCodeSignatureAuthorizerSignedTest : public ::testing::Test {
 protected:
  // Made by the first test that runs, so that a failure to make it fails that test.
  void SetUp() override {
    if (!world_) world_ = std::make_unique<SignedWorld>();
  }
  static void TearDownTestSuite() { world_.reset(); }

  struct Host {
    fs::path bundle;
    std::optional<codesign::Ed25519PublicKey> trustedKey;  // absent: the build's key
  };
  // Runs a signed host that authorises `pid`: true or false, as the host answered.
  static std::optional<bool> authorizeFrom(const Host& host, const std::set<std::string>& ids,
                                           const std::optional<std::string>& team, pid_t pid) {
    std::vector<std::string> arguments{"pid=" + std::to_string(pid)};
    if (team) arguments.push_back("team=" + *team);
    if (host.trustedKey)
      arguments.push_back("key=" + codesign::testing::base64Key(*host.trustedKey));
    for (const auto& id : ids) arguments.push_back("id=" + id);
    ChildProcess child(
        {host.bundle / kHostPath, arguments, {"CORVEL_TEST_CHILD=authorize"}, std::nullopt});
    std::optional<int> exit = child.waitForExit();
    if (!exit || *exit > 1) return std::nullopt;
    return *exit == 0;
  }
  static Host signedHost() { return {world_->host, world_->key.publicKey()}; }

  static std::unique_ptr<ChildProcess> startPeer(const fs::path& executable) {
    auto child = std::make_unique<ChildProcess>(
        codesign::testing::SpawnOptions{executable, {}, {}, std::nullopt});
    EXPECT_TRUE(child->waitForLine("ready"));
    return child;
  }

  static inline std::unique_ptr<SignedWorld> world_;
};

TEST_F(XPCCodeSignatureAuthorizerSignedTest, SignedHostAcceptsOnlyExpectedPeersOfItsTeam) {
  const SignedWorld& w = *world_;
  auto cli = startPeer(w.peers / "Contents/Helpers/tavrin");
  auto desktop = startPeer(w.peers / "Contents/MacOS/corvel-desktop");
  auto unsignedPeer = startPeer(w.peers / "Contents/Helpers/unsigned");
  auto modified = startPeer(w.peers / "Contents/Helpers/modified");
  auto otherTeamCli = startPeer(w.otherPeers / "Contents/Helpers/tavrin");
  pid_t gone = 0;
  {
    auto exited = startPeer(w.peers / "Contents/Helpers/tavrin");
    gone = exited->pid();
    exited->closeInput();
    ASSERT_EQ(exited->waitForExit(), 0);
  }

  const std::string cliId(kCliIdentifier), desktopId(kDesktopIdentifier);
  const struct {
    std::string_view why;
    std::set<std::string> ids;
    std::optional<std::string> team;
    pid_t peer;
    bool allowed;
  } cases[] = {
      {"expected identifier and team", {cliId}, w.team(), cli->pid(), true},
      {"one of two identifiers", {cliId, desktopId}, w.team(), desktop->pid(), true},
      {"another identifier", {cliId}, w.team(), desktop->pid(), false},
      {"expected identifier, another team", {cliId}, w.team(), otherTeamCli->pid(), false},
      {"unsigned peer", {cliId, desktopId}, w.team(), unsignedPeer->pid(), false},
      {"peer modified after signing", {cliId + ".modified"}, w.team(), modified->pid(), false},
      {"peer gone", {cliId}, w.team(), gone, false},
      {"empty identifier among the allowed", {cliId, ""}, w.team(), cli->pid(), false},
      {"identifier with an underscore",
       {cliId, "com.fennbrook_corvel"},
       w.team(),
       cli->pid(),
       false},
      {"identifier with a space", {cliId, "com fennbrook"}, w.team(), cli->pid(), false},
      {"no allowed identifier", {}, w.team(), cli->pid(), false},
      {"no team", {cliId}, std::nullopt, cli->pid(), false},
      {"lowercase team",
       {cliId},
       [&] {
         std::string lower = w.team();
         for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         return lower;
       }(),
       cli->pid(),
       false},
      {"9-character team", {cliId}, w.team().substr(0, 9), cli->pid(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(authorizeFrom(signedHost(), c.ids, c.team, c.peer), c.allowed);
  }
}

TEST_F(XPCCodeSignatureAuthorizerSignedTest, HostNotSignedByTheExpectedTeamRefusesEveryPeer) {
  const SignedWorld& w = *world_;
  auto otherTeamCli = startPeer(w.otherPeers / "Contents/Helpers/tavrin");
  const std::set<std::string> ids{std::string(kCliIdentifier)};
  // Same trust, team and peer; only the host's own signature differs.
  EXPECT_EQ(
      authorizeFrom({w.otherHost, w.otherKey.publicKey()}, ids, w.otherTeam(), otherTeamCli->pid()),
      true);
  EXPECT_EQ(
      authorizeFrom({w.host, w.otherKey.publicKey()}, ids, w.otherTeam(), otherTeamCli->pid()),
      false);
}

TEST_F(XPCCodeSignatureAuthorizerSignedTest, UnsignedProcessRefusesEveryPeer) {
  const SignedWorld& w = *world_;
  auto cli = startPeer(w.peers / "Contents/Helpers/tavrin");
  const std::set<std::string> ids{std::string(kCliIdentifier)};
  ASSERT_EQ(authorizeFrom(signedHost(), ids, w.team(), cli->pid()), true);

  // This test executable runs from the build tree, in no signed bundle.
  auto authorizer =
      XPCCodeSignatureAuthorizer::withTrustedSigningKeyForTest(ids, w.team(), w.key.publicKey());
  EXPECT_FALSE(authorizer.authorize(cli->pid()));
  EXPECT_FALSE(authorizer.authorize(::getpid()));
}

TEST_F(XPCCodeSignatureAuthorizerSignedTest, RefusalsNameTheCheckAndStrangersCostNoHashing) {
  const SignedWorld& w = *world_;
  auto stranger = startPeer(codesign::testing::testPeerProgram());  // in no bundle
  auto desktop = startPeer(w.peers / "Contents/MacOS/corvel-desktop");
  auto cli = startPeer(w.peers / "Contents/Helpers/tavrin");
  auto injected = std::make_unique<ChildProcess>(codesign::testing::SpawnOptions{
      w.peers / "Contents/Helpers/tavrin",
      {},
      {"LD_PRELOAD=" + codesign::testing::systemCLibrary().string()},
      std::nullopt});
  ASSERT_TRUE(injected->waitForLine("ready"));
  // In this (unsigned) test process: the peer is judged first, this process last.
  auto authorizer = XPCCodeSignatureAuthorizer::withTrustedSigningKeyForTest(
      {std::string(kCliIdentifier)}, w.team(), w.key.publicKey());

  const std::uint64_t digests = codesign::executableDigestsComputed();
  for (int attempt = 0; attempt < 20; ++attempt) {
    EXPECT_EQ(authorizer.check(stranger->pid()).refusal, "peer signature: not signed");
  }
  EXPECT_EQ(codesign::executableDigestsComputed(), digests);

  EXPECT_EQ(
      authorizer.check(desktop->pid()).refusal,
      "peer signed as com.fennbrook.corvel of team " + w.team() + ", not an allowed identity");
  EXPECT_EQ(authorizer.check(injected->pid()).refusal,
            "peer code: dynamic loader injection in its environment");
  const PeerAuthorization signedPeer = authorizer.check(cli->pid());
  EXPECT_FALSE(signedPeer.allowed);
  EXPECT_EQ(signedPeer.refusal, "this process's signature: not signed");
}

TEST_F(XPCCodeSignatureAuthorizerSignedTest, BuildKeyAndTeamAuthoriseBundlesTheBuildSigned) {
  const fs::path keys = CORVEL_CODESIGN_DEV_KEYS_DIR;
  if (keys.empty()) GTEST_SKIP() << "this build has no development signing key";
  auto team = TavrinBuildIdentity::expectedTeamIdentifier();
  ASSERT_TRUE(team);
  SigningKey buildKey = SigningKey::fromPemFile(keys / "signing-key.pem");
  TempDir dir;
  fs::path host = dir.path() / "Host.app", peers = dir.path() / "Corvel.app";
  codesign::installExecutable(codesign::testing::testExecutable(), host, std::string(kHostPath));
  codesign::signBundle(host, buildKey,
                       {{std::string(kHostPath), "com.fennbrook.corvel.runtime-agent"}});
  codesign::installExecutable(codesign::testing::testPeerProgram(), peers,
                              "Contents/Helpers/tavrin");
  codesign::signBundle(peers, buildKey, {{"Contents/Helpers/tavrin", std::string(kCliIdentifier)}});

  auto cli = startPeer(peers / "Contents/Helpers/tavrin");
  auto testKeyPeer = startPeer(world_->peers / "Contents/Helpers/tavrin");
  EXPECT_EQ(authorizeFrom({host, std::nullopt}, {std::string(kCliIdentifier)}, *team, cli->pid()),
            true);
  EXPECT_EQ(
      authorizeFrom({host, std::nullopt}, {std::string(kCliIdentifier)}, *team, testKeyPeer->pid()),
      false);
}

}  // namespace
}  // namespace corvel
