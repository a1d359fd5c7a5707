/*
 * Exercises installing and signing, and the command-line tool over them, on real files in a
 * temporary directory. The fixture gives each of its tests a new directory, bundle and key, so
 * none depends on another; a typical test installs, signs, and then compares the returned manifest
 * or the file on disk. The tool's tests reuse that fixture and judge by exit code and captured
 * text. The last test stands apart: it looks at the bundle the build made and skips when there is
 * none.
 */
#include "platform/codesign/bundle_signer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "platform/codesign/code_signature.h"
#include "platform/codesign/codesign_test_support.h"
#include "platform/codesign/codesign_tool.h"
#include "shared/foundation/encoding.h"

namespace corvel::codesign {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// lstat does not follow a link, so a link would give its own inode, not its target's.
ino_t inodeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_ino;
}

class BundleSignerTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(bundle_); }
  fs::path file(const std::string& name, std::string_view content) {
    fs::path path = dir_.path() / name;
    testing::writeFile(path, content, 0755);
    return path;
  }

  // dir_ has to stay above bundle_, whose initializer calls dir_.path(), because members are
  // initialized in the order they are declared.
  TempDir dir_;
  fs::path bundle_ = dir_.path() / "Corvel.app";
  SigningKey key_ = SigningKey::generate();
};

TEST_F(BundleSignerTest, InstallReplacesByRenameSoARunningOldFileKeepsItsBytes) {
  installExecutable(file("old", "old bytes"), bundle_, "Contents/Helpers/tavrin");
  const fs::path target = bundle_ / "Contents/Helpers/tavrin";
  // This descriptor plays the running process: it keeps the old inode in being after its name is
  // gone. That also stops the system from giving the same inode number to the new file, so the
  // inequality below means something.
  int oldFd = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(oldFd, 0);
  ino_t oldInode = inodeOf(target);

  installExecutable(file("new", "new bytes"), bundle_, "Contents/Helpers/tavrin");
  EXPECT_EQ(testing::readFile(target), "new bytes");
  EXPECT_NE(inodeOf(target), oldInode);
  // The zeroed buffer is longer than the 9 bytes of "old bytes", so what pread leaves in it is a
  // terminated string.
  char buffer[16] = {};
  EXPECT_EQ(::pread(oldFd, buffer, sizeof buffer, 0), 9);
  EXPECT_STREQ(buffer, "old bytes");
  ::close(oldFd);
  // The exact mode is expected under any umask, because it is set with fchmod.
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), {}), 1)
      << "no temporary file is left behind";
}

TEST_F(BundleSignerTest, InstallRefusesUnsafePathsAndLinksInTheBundle) {
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directories(bundle_ / "Contents");
  // The link leads to a real directory outside the bundle, so a copy that followed it would
  // succeed and leave a file there.
  fs::create_directory_symlink(dir_.path() / "elsewhere", bundle_ / "Contents/Linked");
  const fs::path source = file("program", "bytes");
  for (std::string_view path :
       {"Contents/../escape", "../escape", "MacOS/corvel-desktop", "Contents/_CodeSignature/x",
        "Contents//double", "Contents/Linked/program", "/Contents/absolute"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(installExecutable(source, bundle_, std::string(path)), CodeSigningError);
  }
  // The throw alone would not show that nothing was written through the link first.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));
}

TEST_F(BundleSignerTest, ListsExecutablesSortedWithHashesAndTheKeysTeam) {
  installExecutable(file("a", "desktop"), bundle_, "Contents/MacOS/corvel-desktop");
  installExecutable(file("b", "cli"), bundle_, "Contents/Helpers/tavrin");
  // The desktop program is passed first but expected second, since "Contents/Helpers" sorts before
  // "Contents/MacOS".
  CodeSignatureManifest manifest =
      signBundle(bundle_, key_,
                 {{"Contents/MacOS/corvel-desktop", "com.fennbrook.corvel"},
                  {"Contents/Helpers/tavrin", "com.fennbrook.corvel.cli"}});

  const std::string team = teamIdentifierForSigningKey(key_.publicKey());
  const std::vector<SignedExecutable> expected = {
      {"Contents/Helpers/tavrin", "com.fennbrook.corvel.cli", sha256Digest("cli"), team},
      {"Contents/MacOS/corvel-desktop", "com.fennbrook.corvel", sha256Digest("desktop"), team}};
  EXPECT_EQ(manifest.executables, expected);
  // Reading the file back shows that disk and return value agree, the signature included.
  ManifestReading reading = readManifest(testing::readFile(bundle_ / kManifestRelativePath));
  ASSERT_TRUE(reading.manifest);
  EXPECT_EQ(reading.manifest->executables, expected);
  EXPECT_EQ(reading.manifest->signingPublicKey, key_.publicKey());
  EXPECT_EQ(reading.manifest->signature, manifest.signature);
}

TEST_F(BundleSignerTest, SigningAgainAfterAnUpdateMakesTheNewBytesTheSignedOnes) {
  installExecutable(file("v1", "version 1"), bundle_, "Contents/Helpers/tavrin");
  signBundle(bundle_, key_, {{"Contents/Helpers/tavrin", "com.fennbrook.corvel.cli"}});
  installExecutable(file("v2", "version 2"), bundle_, "Contents/Helpers/tavrin");
  const fs::path target = bundle_ / "Contents/Helpers/tavrin";
  // The new bytes now stand beside a manifest that holds the hash of "version 1", so the check has
  // to fail until the bundle is signed again.
  EXPECT_EQ(checkStaticCode(target, key_.publicKey()).status, CodeSignatureStatus::hashMismatch);

  signBundle(bundle_, key_, {{"Contents/Helpers/tavrin", "com.fennbrook.corvel.cli"}});
  CodeSignatureCheck result = checkStaticCode(target, key_.publicKey());
  ASSERT_TRUE(result.identity);
  EXPECT_EQ(result.identity->sha256, sha256Digest("version 2"));
}

TEST_F(BundleSignerTest, RefusesToSignWhatItCannotVouchForAndKeepsTheOldManifest) {
  installExecutable(file("cli", "cli"), bundle_, "Contents/Helpers/tavrin");
  signBundle(bundle_, key_, {{"Contents/Helpers/tavrin", "com.fennbrook.corvel.cli"}});
  const std::string before = testing::readFile(bundle_ / kManifestRelativePath);
  // The link points at a program that can be signed under its own path, so its case below can fail
  // only for being a link.
  fs::create_symlink(bundle_ / "Contents/Helpers/tavrin", bundle_ / "Contents/Helpers/link");
  fs::create_directories(bundle_ / "Contents/Helpers/directory");

  // Each case is meant to break one rule and keep the others. The duplicate uses two different
  // identifiers to show that the path alone counts.
  const struct {
    std::string_view why;
    std::vector<BundleExecutable> executables;
  } cases[] = {
      {"path outside Contents", {{"Helpers/tavrin", "x"}}},
      {"path with ..", {{"Contents/Helpers/../Helpers/tavrin", "x"}}},
      {"path of the manifest", {{std::string(kManifestRelativePath), "x"}}},
      {"empty identifier", {{"Contents/Helpers/tavrin", ""}}},
      {"identifier with an underscore", {{"Contents/Helpers/tavrin", "com.fennbrook_corvel"}}},
      {"identifier with a space", {{"Contents/Helpers/tavrin", "com fennbrook"}}},
      {"path listed twice", {{"Contents/Helpers/tavrin", "a"}, {"Contents/Helpers/tavrin", "b"}}},
      {"missing executable", {{"Contents/Helpers/missing", "x"}}},
      {"link", {{"Contents/Helpers/link", "x"}}},
      {"directory", {{"Contents/Helpers/directory", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_THROW(signBundle(bundle_, key_, c.executables), CodeSigningError);
    // Compared after every case, so the trace names the one that touched the manifest.
    EXPECT_EQ(testing::readFile(bundle_ / kManifestRelativePath), before);
  }
}

class CodesignToolTest : public BundleSignerTest {
 protected:
  int runTool(std::vector<std::string> arguments) {
    // The views borrow from arguments, which lives until the call returns.
    std::vector<std::string_view> views(arguments.begin(), arguments.end());
    // Both streams are emptied before each run so that a test sees the text of its last run only.
    out_.str("");
    err_.str("");
    return runCodesignTool(views, out_, err_);
  }
  std::ostringstream out_, err_;
};

TEST_F(CodesignToolTest, InstallsSignsAndVerifiesABundle) {
  fs::path keyFile = testing::writeKeyFile(key_, dir_.path() / "key.pem");
  fs::path program = file("program", "program bytes");
  const std::string bundle = bundle_.string();
  const std::string keyBase64 = testing::base64Key(key_.publicKey());
  ASSERT_EQ(runTool({"install", program.string(), bundle, "Contents/Helpers/tavrin"}), 0)
      << err_.str();
  // The expected key has to be given because the tool otherwise expects the build's key, and key_
  // is freshly generated.
  ASSERT_EQ(
      runTool({"sign", "--key", keyFile.string(), "--bundle", bundle, "--expect-public-key",
               keyBase64, "--executable", "Contents/Helpers/tavrin=com.fennbrook.corvel.cli"}),
      0)
      << err_.str();

  const std::string target = (bundle_ / "Contents/Helpers/tavrin").string();
  EXPECT_EQ(runTool({"verify", "--trusted-key", keyBase64, target}), 0);
  EXPECT_EQ(out_.str(), target + ": com.fennbrook.corvel.cli " +
                            teamIdentifierForSigningKey(key_.publicKey()) + "\n");
  // Without --trusted-key the build's key is the one trusted. The refusal exits with 1 and is
  // reported on out_, not err_.
  EXPECT_EQ(runTool({"verify", target}), 1) << "the build's key did not sign it";
  EXPECT_EQ(out_.str(), target + ": refused (signed by an untrusted key)\n");
}

TEST_F(CodesignToolTest, SignsOnlyWithTheKeyTheBuildTrusts) {
  fs::path keyFile = testing::writeKeyFile(key_, dir_.path() / "key.pem");
  installExecutable(file("program", "bytes"), bundle_, "Contents/Helpers/tavrin");
  const std::vector<std::string> sign = {"sign",
                                         "--key",
                                         keyFile.string(),
                                         "--bundle",
                                         bundle_.string(),
                                         "--executable",
                                         "Contents/Helpers/tavrin=com.fennbrook.corvel.cli"};
  // Exit code 1 sets a refused signing apart from a usage error, which gives 2.
  EXPECT_EQ(runTool(sign), 1) << "by default the expected key is the build's";
  auto withOtherKey = sign;
  withOtherKey.insert(withOtherKey.end(), {"--expect-public-key",
                                           testing::base64Key(SigningKey::generate().publicKey())});
  EXPECT_EQ(runTool(withOtherKey), 1);
  // No manifest existed before, and neither refused run may leave one behind.
  EXPECT_FALSE(fs::exists(bundle_ / kManifestRelativePath));
}

TEST_F(CodesignToolTest, AnswersUsageErrorsWithTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"install", "only-one"},
      {"sign", "--bundle", "x"},
      {"sign", "--key"},
      {"sign", "--key", "k", "--bundle", "b", "--executable", "no-identifier"},
      {"sign", "--key", "k", "--bundle", "b", "--expect-public-key", "short"},
      {"verify"},
      {"verify", "--trusted-key", "AAAA", "path"},
  };
  // Some cases are wrong in a single value: "no-identifier" lacks the "=" part, and "AAAA" decodes
  // to 3 bytes where an Ed25519 public key has 32.
  for (const auto& arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    EXPECT_EQ(runTool(arguments), 2);
    EXPECT_NE(err_.str().find("usage: corvel-codesign"), std::string::npos);
  }
}

TEST(BuildBundle, IsSignedWithTheKeyTheBuildTrusts) {
  const fs::path manifestPath = CORVEL_BUNDLE_MANIFEST;
  if (!fs::exists(manifestPath)) GTEST_SKIP() << "the build has not assembled Corvel.app";
  ManifestReading reading = readManifest(testing::readFile(manifestPath));
  // This has to be an ASSERT, since the lines after it dereference the manifest.
  ASSERT_TRUE(reading.manifest) << describeCodeSignatureStatus(reading.status);
  EXPECT_EQ(reading.manifest->signingPublicKey, buildTrustedSigningKey());
  // Three steps up drop the file name and two directories, leaving the bundle that the manifest's
  // relative paths are joined to.
  const fs::path bundle = manifestPath.parent_path().parent_path().parent_path();
  for (const SignedExecutable& entry : reading.manifest->executables) {
    SCOPED_TRACE(entry.path);
    EXPECT_TRUE(checkStaticCode(bundle / entry.path, buildTrustedSigningKey()).valid());
  }
}

}  // namespace
}  // namespace corvel::codesign
