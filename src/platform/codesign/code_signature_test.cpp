#include "platform/codesign/code_signature.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/codesign/bundle_signer.h"
#include "platform/codesign/code_signature_manifest.h"
#include "platform/codesign/codesign_test_support.h"
#include "shared/foundation/encoding.h"

namespace corvel::codesign {
namespace {

namespace fs = std::filesystem;
using enum CodeSignatureStatus;
using testing::ChildProcess;
using testing::TempDir;

constexpr std::string_view kCli = "Contents/Helpers/tavrin";
constexpr std::string_view kDesktop = "Contents/MacOS/corvel-desktop";
constexpr std::string_view kCliIdentifier = "com.fennbrook.corvel.cli";
constexpr std::string_view kDesktopIdentifier = "com.fennbrook.corvel";

class CodeSignatureTest : public ::testing::Test {
 protected:
  // A bundle holding two copies of the test peer, signed by `signer`.
  fs::path makeSignedBundle(const std::string& name, const SigningKey& signer) {
    fs::path bundle = dir_.path() / name;
    fs::create_directories(bundle);
    installExecutable(testing::testPeerProgram(), bundle, std::string(kCli));
    installExecutable(testing::testPeerProgram(), bundle, std::string(kDesktop));
    resign(bundle, signer);
    return bundle;
  }
  void resign(const fs::path& bundle, const SigningKey& signer) {
    signBundle(bundle, signer,
               {{std::string(kCli), std::string(kCliIdentifier)},
                {std::string(kDesktop), std::string(kDesktopIdentifier)}});
  }
  // Writes a manifest of the given entries, signed by the trusted key but checked by nothing.
  void writeManifest(const fs::path& bundle, const std::vector<SignedExecutable>& entries) {
    Json document = signManifestDocument(unsignedManifestDocument(key_.publicKey(), entries), key_);
    testing::writeFile(bundle / kManifestRelativePath, document.dump());
  }
  SignedExecutable entryFor(const fs::path& bundle, std::string_view path) {
    return {std::string(path), "x", sha256Digest(testing::readFile(bundle / path)), team()};
  }
  std::string team() const { return teamIdentifierForSigningKey(key_.publicKey()); }
  CodeSignatureCheck check(const fs::path& path) const {
    return checkStaticCode(path, key_.publicKey());
  }

  TempDir dir_;
  SigningKey key_ = SigningKey::generate();
};

TEST_F(CodeSignatureTest, SignedExecutablesCarryTheirIdentifierAndTheKeysTeam) {
  fs::path bundle = makeSignedBundle("Corvel.app", key_);
  for (auto [path, identifier] :
       {std::pair{kCli, kCliIdentifier}, {kDesktop, kDesktopIdentifier}}) {
    SCOPED_TRACE(path);
    CodeSignatureCheck result = check(bundle / path);
    ASSERT_EQ(result.status, valid);
    ASSERT_TRUE(result.identity);
    EXPECT_EQ(result.identity->identifier, identifier);
    EXPECT_EQ(result.identity->teamIdentifier, team());
    EXPECT_EQ(result.identity->signingPublicKey, key_.publicKey());
    EXPECT_EQ(result.identity->sha256, sha256Digest(testing::readFile(bundle / path)));
    EXPECT_EQ(result.identity->bundlePath, bundle);
    EXPECT_EQ(result.identity->relativePath, path);
  }
}

TEST_F(CodeSignatureTest, RefusesEverythingButTheSignedFileAtItsPlace) {
  SigningKey otherKey = SigningKey::generate();
  const struct {
    std::string_view why;
    // Changes a freshly signed bundle; returns the path to check.
    std::function<fs::path(const fs::path& bundle)> change;
    CodeSignatureStatus expected;
  } cases[] = {
      {"modified after signing",
       [](const fs::path& b) {
         testing::appendByte(b / kCli);
         return b / kCli;
       },
       hashMismatch},
      {"unsigned copy inside the bundle",
       [](const fs::path& b) {
         installExecutable(testing::testPeerProgram(), b, "Contents/Helpers/extra");
         return b / "Contents/Helpers/extra";
       },
       notSigned},
      {"signed bytes outside any bundle",
       [](const fs::path& b) {
         fs::copy_file(b / kCli, b.parent_path() / "loose");
         return b.parent_path() / "loose";
       },
       notSigned},
      {"signed bytes in a bundle without a manifest",
       [](const fs::path& b) {
         fs::create_directories(b.parent_path() / "Copy.app/Contents/Helpers");
         fs::copy_file(b / kCli, b.parent_path() / "Copy.app" / kCli);
         return b.parent_path() / "Copy.app" / kCli;
       },
       notSigned},
      {"path through ..", [](const fs::path& b) { return b / "Contents/MacOS/../Helpers/tavrin"; },
       unsafePath},
      {"executable is a link to a signed one",
       [](const fs::path& b) {
         fs::remove(b / kCli);
         fs::create_symlink(b / kDesktop, b / kCli);
         return b / kCli;
       },
       unsafePath},
      {"directory on the way is a link",
       [](const fs::path& b) {
         fs::rename(b / "Contents/Helpers", b.parent_path() / "helpers");
         fs::create_directory_symlink(b.parent_path() / "helpers", b / "Contents/Helpers");
         return b / kCli;
       },
       unsafePath},
      {"executable is a FIFO",
       [](const fs::path& b) {
         fs::remove(b / kCli);
         EXPECT_EQ(::mkfifo((b / kCli).c_str(), 0644), 0);
         return b / kCli;
       },
       unsafePath},
      {"manifest is a link",
       [](const fs::path& b) {
         fs::rename(b / kManifestRelativePath, b.parent_path() / "manifest.json");
         fs::create_symlink(b.parent_path() / "manifest.json", b / kManifestRelativePath);
         return b / kCli;
       },
       unsafePath},
      {"manifest directory is a link",
       [](const fs::path& b) {
         fs::rename(b / kManifestDirectory, b.parent_path() / "signature");
         fs::create_directory_symlink(b.parent_path() / "signature", b / kManifestDirectory);
         return b / kCli;
       },
       unsafePath},
      {"manifest removed",
       [](const fs::path& b) {
         fs::remove(b / kManifestRelativePath);
         return b / kCli;
       },
       notSigned},
      {"manifest edited after signing",
       [](const fs::path& b) {
         Json document = parseJson(testing::readFile(b / kManifestRelativePath));
         for (Json& entry : document["executables"]) entry["identifier"] = "com.fennbrook.corvel";
         testing::writeFile(b / kManifestRelativePath, document.dump());
         return b / kCli;
       },
       badSignature},
      {"manifest key swapped for another",
       [&](const fs::path& b) {
         Json document = parseJson(testing::readFile(b / kManifestRelativePath));
         document["signingPublicKey"] = testing::base64Key(otherKey.publicKey());
         testing::writeFile(b / kManifestRelativePath, document.dump());
         return b / kCli;
       },
       malformedManifest},  // its entries name the first key's team
      {"signed by another key",
       [&](const fs::path& b) {
         resign(b, otherKey);
         return b / kCli;
       },
       untrustedKey},
      {"not a manifest",
       [](const fs::path& b) {
         testing::writeFile(b / kManifestRelativePath, "{\"format\": \"other\"}");
         return b / kCli;
       },
       malformedManifest},
      {"signed manifest with a value nested 21,000 arrays deep",
       [](const fs::path& b) {
         // Read before its signature is verified, for every peer: the canonical writer used to
         // recurse into it and overflow the stack.
         std::string text = testing::readFile(b / kManifestRelativePath);
         text.insert(1, "\"pad\":" + std::string(21'000, '[') + std::string(21'000, ']') + ",");
         testing::writeFile(b / kManifestRelativePath, text);
         return b / kCli;
       },
       malformedManifest},
      {"not JSON",
       [](const fs::path& b) {
         testing::writeFile(b / kManifestRelativePath, "manifest");
         return b / kCli;
       },
       malformedManifest},
      {"signed entry that traverses out of the bundle",
       [&](const fs::path& b) {
         writeManifest(b, {entryFor(b, kCli),
                           {"Contents/../../loose", "x", entryFor(b, kCli).sha256, team()}});
         return b / kCli;
       },
       unsafePath},
      {"signed entry naming the manifest",
       [&](const fs::path& b) {
         writeManifest(b, {entryFor(b, kCli), entryFor(b, kManifestRelativePath)});
         return b / kCli;
       },
       unsafePath},
      {"signed entry of another team",
       [&](const fs::path& b) {
         SignedExecutable entry = entryFor(b, kCli);
         entry.teamIdentifier = "AAAAAAAAAA";
         writeManifest(b, {entry});
         return b / kCli;
       },
       malformedManifest},
      {"signed entry listed twice",
       [&](const fs::path& b) {
         writeManifest(b, {entryFor(b, kCli), entryFor(b, kCli)});
         return b / kCli;
       },
       malformedManifest},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::path bundle = makeSignedBundle("Case" + std::to_string(index++) + ".app", key_);
    fs::path target = c.change(bundle);
    CodeSignatureCheck result = check(target);
    EXPECT_EQ(result.status, c.expected);
    EXPECT_FALSE(result.identity);
  }
}

TEST_F(CodeSignatureTest, AnotherKeyIsAnotherTeamAndTrustedOnlyWhenNamed) {
  SigningKey otherKey = SigningKey::generate();
  fs::path bundle = makeSignedBundle("Other.app", otherKey);
  EXPECT_EQ(check(bundle / kCli).status, untrustedKey);

  CodeSignatureCheck trusted = checkStaticCode(bundle / kCli, otherKey.publicKey());
  ASSERT_TRUE(trusted.identity);
  EXPECT_EQ(trusted.identity->teamIdentifier, teamIdentifierForSigningKey(otherKey.publicKey()));
  EXPECT_NE(trusted.identity->teamIdentifier, team());
}

class RunningCodeTest : public CodeSignatureTest {
 protected:
  void SetUp() override { bundle_ = makeSignedBundle("Corvel.app", key_); }
  testing::SpawnOptions run(std::string_view path, std::vector<std::string> arguments = {}) {
    return {bundle_ / path, std::move(arguments), {}, std::nullopt};
  }
  fs::path bundle_;
};

TEST_F(RunningCodeTest, VerifiesTheExecutableOfARunningProcess) {
  ChildProcess child(run(kCli));
  ASSERT_TRUE(child.waitForLine("ready"));

  RunningCode code = RunningCode::forProcess(child.pid());
  ASSERT_EQ(code.lookupStatus(), valid);
  EXPECT_EQ(code.executablePath(), bundle_ / kCli);
  CodeSignatureCheck result = code.checkValidity(key_.publicKey());
  ASSERT_TRUE(result.identity) << describeCodeSignatureStatus(result.status);
  EXPECT_EQ(result.identity->identifier, kCliIdentifier);
  EXPECT_EQ(result.identity->teamIdentifier, team());

  SigningKey otherKey = SigningKey::generate();
  EXPECT_EQ(code.checkValidity(otherKey.publicKey()).status, untrustedKey);
}

TEST_F(RunningCodeTest, RefusesAProcessWhoseExecutableWasReplacedWhileRunning) {
  ChildProcess child(run(kCli));
  ASSERT_TRUE(child.waitForLine("ready"));
  RunningCode locatedBefore = RunningCode::forProcess(child.pid());
  ASSERT_TRUE(locatedBefore.located());

  // Another program, validly signed, now sits at the path the process was started from.
  fs::path other = dir_.path() / "other";
  fs::copy_file(testing::testPeerProgram(), other);
  testing::appendByte(other);
  installExecutable(other, bundle_, std::string(kCli));
  resign(bundle_, key_);
  ASSERT_TRUE(check(bundle_ / kCli).valid());

  EXPECT_EQ(locatedBefore.checkValidity(key_.publicKey()).status, executableReplaced);
  RunningCode locatedAfter = RunningCode::forProcess(child.pid());
  EXPECT_EQ(locatedAfter.lookupStatus(), executableReplaced);
  EXPECT_EQ(locatedAfter.checkValidity(key_.publicKey()).status, executableReplaced);
}

TEST_F(RunningCodeTest, RefusesAProcessRunningBytesThatAreNotTheSignedOnes) {
  testing::appendByte(bundle_ / kCli);
  ChildProcess child(run(kCli));
  ASSERT_TRUE(child.waitForLine("ready"));
  EXPECT_EQ(RunningCode::forProcess(child.pid()).checkValidity(key_.publicKey()).status,
            hashMismatch);
}

TEST_F(RunningCodeTest, RefusesAProcessThatExecsOtherCodeAfterItWasLocated) {
  fs::path unsignedProgram = dir_.path() / "unsigned";
  fs::copy_file(testing::testPeerProgram(), unsignedProgram);
  ChildProcess child(run(kCli, {unsignedProgram.string()}));
  ASSERT_TRUE(child.waitForLine("ready"));
  RunningCode code = RunningCode::forProcess(child.pid());
  ASSERT_TRUE(code.located());

  ASSERT_TRUE(child.send("x"));
  ASSERT_TRUE(child.waitForLine("ready"));  // now the unsigned program, same pid
  EXPECT_EQ(code.checkValidity(key_.publicKey()).status, processChanged);
  EXPECT_EQ(RunningCode::forProcess(child.pid()).checkValidity(key_.publicKey()).status, notSigned);
}

TEST_F(RunningCodeTest, RefusesAProcessThatIsGone) {
  {
    SCOPED_TRACE("exited and reaped");
    ChildProcess child(run(kCli));
    ASSERT_TRUE(child.waitForLine("ready"));
    pid_t pid = child.pid();
    child.closeInput();
    ASSERT_EQ(child.waitForExit(), 0);
    EXPECT_EQ(RunningCode::forProcess(pid).lookupStatus(), processGone);
  }
  {
    SCOPED_TRACE("exited, not yet reaped");
    ChildProcess child(run(kCli));
    ASSERT_TRUE(child.waitForLine("ready"));
    child.closeInput();
    ASSERT_TRUE(child.waitUntilExited());
    EXPECT_EQ(RunningCode::forProcess(child.pid()).lookupStatus(), processGone);
  }
  {
    SCOPED_TRACE("exited after it was located");
    ChildProcess child(run(kCli));
    ASSERT_TRUE(child.waitForLine("ready"));
    RunningCode code = RunningCode::forProcess(child.pid());
    ASSERT_TRUE(code.located());
    child.closeInput();
    ASSERT_EQ(child.waitForExit(), 0);
    CodeSignatureCheck result = code.checkValidity(key_.publicKey());
    EXPECT_EQ(result.status, processGone);
    EXPECT_FALSE(result.identity);
  }
  for (pid_t pid : {0, -1}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(RunningCode::forProcess(pid).checkValidity(key_.publicKey()).status, processGone);
  }
}

TEST_F(RunningCodeTest, RefusesAProcessOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  // The other user must be able to reach and run the signed program.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    if (entry.is_directory()) fs::permissions(entry.path(), fs::perms(0755));
  }
  fs::permissions(dir_.path(), fs::perms(0755));
  testing::SpawnOptions options = run(kCli);
  options.userId = 65534;
  ChildProcess child(options);
  ASSERT_TRUE(child.waitForLine("ready"));
  RunningCode code = RunningCode::forProcess(child.pid());
  EXPECT_EQ(code.lookupStatus(), foreignUser);
  EXPECT_EQ(code.checkValidity(key_.publicKey()).status, foreignUser);
}

TEST_F(RunningCodeTest, AnExecutableIsHashedOnceUntilItChanges) {
  ChildProcess first(run(kCli));
  ChildProcess second(run(kCli));
  ASSERT_TRUE(first.waitForLine("ready"));
  ASSERT_TRUE(second.waitForLine("ready"));
  const std::uint64_t before = executableDigestsComputed();
  RunningCode code = RunningCode::forProcess(first.pid());
  EXPECT_TRUE(code.checkValidity(key_.publicKey()).valid());
  EXPECT_EQ(executableDigestsComputed(), before + 1);
  // The same file again, in the same process and in another one.
  EXPECT_TRUE(code.checkValidity(key_.publicKey()).valid());
  EXPECT_TRUE(RunningCode::forProcess(second.pid()).checkValidity(key_.publicKey()).valid());
  EXPECT_EQ(executableDigestsComputed(), before + 1);
  // An executable in no bundle is refused before anything is read.
  EXPECT_EQ(RunningCode::self().checkValidity(key_.publicKey()).status, notSigned);
  EXPECT_EQ(executableDigestsComputed(), before + 1);

  // Bytes changed in place with the size kept and the modification time set back are read
  // again: the change time is part of what the digest is kept by.
  const fs::path desktop = bundle_ / kDesktop;
  ASSERT_TRUE(check(desktop).valid());
  EXPECT_EQ(executableDigestsComputed(), before + 2);
  struct stat original {};
  ASSERT_EQ(::stat(desktop.c_str(), &original), 0);
  {
    std::string bytes = testing::readFile(desktop);
    bytes[bytes.size() / 2] ^= 1;
    testing::writeFile(desktop, bytes, 0755);
  }
  const timespec times[2] = {original.st_atim, original.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, desktop.c_str(), times, 0), 0);
  EXPECT_EQ(check(desktop).status, hashMismatch);
  EXPECT_EQ(executableDigestsComputed(), before + 3);
}

TEST_F(RunningCodeTest, RefusesAProcessThatLoadsCodeItWasNotSignedWith) {
  // Outside any directory only root can change, as a library of the user's would be.
  const fs::path injected = dir_.path() / "libinjected.so";
  fs::copy_file(testing::testPreloadLibrary(), injected);
  const std::string cLibrary = testing::systemCLibrary().string();
  ASSERT_FALSE(cLibrary.empty());
  const struct {
    std::string_view why;
    std::vector<std::string> environment;
    CodeSignatureStatus expected;
  } cases[] = {
      {"nothing injected", {}, valid},
      {"an empty preload list", {"LD_PRELOAD="}, valid},
      {"a preloaded system library", {"LD_PRELOAD=" + cLibrary}, loaderInjection},
      {"an audit library", {"LD_AUDIT=" + cLibrary}, loaderInjection},
      {"a library search path", {"LD_LIBRARY_PATH=" + dir_.path().string()}, loaderInjection},
      {"a preloaded library that rubs itself out of the environment",
       {"LD_PRELOAD=" + injected.string()},
       foreignCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ChildProcess child({bundle_ / kCli, {}, c.environment, std::nullopt});
    ASSERT_TRUE(child.waitForLine("ready"));
    RunningCode code = RunningCode::forProcess(child.pid());
    // The signature alone does not see any of it.
    EXPECT_TRUE(code.checkValidity(key_.publicKey()).valid());
    EXPECT_EQ(code.checkLoadedCode(), c.expected);
  }
}

TEST(RunningCode, ThisUnsignedTestProcessIsLocatedButNotSigned) {
  RunningCode self = RunningCode::self();
  ASSERT_TRUE(self.located());
  EXPECT_EQ(self.pid(), ::getpid());
  EXPECT_EQ(self.executablePath(), testing::testExecutable());
  EXPECT_EQ(self.checkValidity(buildTrustedSigningKey()).status, notSigned);
}

}  // namespace
}  // namespace corvel::codesign
