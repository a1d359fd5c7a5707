// The tool's link on real files: test bundles signed with the build's development key (the key
// this build trusts), others signed with a key of their own, and executables in no bundle.
#include "agent/cli_access/cli_executable_installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/codesign/bundle_signer.h"
#include "platform/codesign/signing_key.h"
#include "shared/foundation/error.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using corvel::codesign::SigningKey;

// Spelled out here and not taken from the installer's constants, so a change of the bundle layout
// there makes these tests fail.
constexpr std::string_view kTool = "Contents/Helpers/tavrin";
constexpr std::string_view kAgent =
    "Contents/Library/LaunchServices/com.fennbrook.corvel.runtime-agent";

// The stream is a temporary that closes at the end of its statement, so the content is written
// before the mode is set. chmod gives the exact mode whatever the umask is.
void writeExecutable(const fs::path& path, std::string_view content, mode_t mode = 0755) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
  ::chmod(path.c_str(), mode);
}

// Returns the message of what `work` threw, or "" when it threw nothing. In that case *code keeps
// the caller's value, which is why the tests set it to 0 first; -1 marks an exception that is not
// a DomainError.
std::string errorOf(const std::function<void()>& work, std::int64_t* code = nullptr) {
  try {
    work();
  } catch (const corvel::DomainError& error) {
    if (code) *code = error.code();
    return error.message();
  } catch (const std::exception& error) {
    if (code) *code = -1;
    return error.what();
  }
  return "";
}

class CLIExecutableInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern must be a writable string, and root_ is
    // read from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "cli-installer-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    fs::create_directories(home_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The key file is read at the first call and then shared by the later tests of the process.
  static const SigningKey& developmentKey() {
    static SigningKey key = SigningKey::fromPemFile(fs::path(CLI_ACCESS_DEV_KEYS_DIR) / "signing-key.pem");
    return key;
  }
  bool haveDevelopmentKey() const { return !std::string_view(CLI_ACCESS_DEV_KEYS_DIR).empty(); }

  /// A bundle with the tool and the agent, signed by `key` with the tool under `toolIdentifier`.
  fs::path makeBundle(const std::string& name, const SigningKey& key,
                      const std::string& toolIdentifier = "com.fennbrook.corvel.cli") {
    const fs::path bundle = root_ / name;
    writeExecutable(bundle / kTool, "#!/bin/sh\necho tool " + name + "\n");
    writeExecutable(bundle / kAgent, "#!/bin/sh\necho agent\n");
    // Signing comes after both files are written, because the signature covers their bytes; a test
    // that wants a broken bundle changes a file afterwards.
    corvel::codesign::signBundle(
        bundle, key,
        {{std::string(kTool), toolIdentifier},
         {std::string(kAgent), std::string(RuntimeCLIExecutableInstaller::kAgentExecutableName)}});
    return bundle;
  }

  // A fresh installer for each call shows that the outcome depends on the disk alone, not on an
  // earlier call.
  RuntimeCLIExecutableInstaller installer() const {
    return RuntimeCLIExecutableInstaller(home_, &RuntimeCLIExecutableInstaller::verifyBuildSignature);
  }
  // Written out independently of linkPath(), so the tests also pin the destination.
  fs::path link() const { return home_ / ".local/bin/tavrin"; }

  fs::path root_;
  fs::path home_;
};

// Has to be a macro: GTEST_SKIP returns from the function it stands in, and inside a helper it
// would leave only the helper.
#define REQUIRE_DEV_KEY() \
  if (!haveDevelopmentKey()) GTEST_SKIP() << "this build was given its keys"

TEST_F(CLIExecutableInstallerTest, InstallsOnceAndRecognisesItsOwnBuild) {
  REQUIRE_DEV_KEY();
  const fs::path bundle = makeBundle("Corvel.app", developmentKey());
  const fs::path tool = bundle / kTool;
  const auto before = installer().status(tool);
  EXPECT_FALSE(before.installed);
  EXPECT_EQ(before.destinationPath, link().string());
  EXPECT_FALSE(fs::exists(home_ / ".local")) << "status creates nothing";

  // The tool may be named through "." and ".." components; the link holds its plain path.
  const auto installed = installer().install(bundle / "Contents/./Helpers/../Helpers/tavrin");
  EXPECT_TRUE(installed.installed);
  EXPECT_EQ(installed.executablePath, tool.string());
  // read_symlink gives the raw content, so this also shows that the link is absolute.
  EXPECT_EQ(fs::read_symlink(link()), tool);
  // A replacement link is made while the old one still exists, so it would need another inode
  // number; an equal number proves that the link was not replaced.
  struct stat first {};
  ASSERT_EQ(::lstat(link().c_str(), &first), 0);

  EXPECT_TRUE(installer().install(tool).installed);
  struct stat second {};
  ASSERT_EQ(::lstat(link().c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino) << "installing the same tool leaves the link alone";

  EXPECT_TRUE(installer().requireCurrentInstallation(bundle / kAgent).installed);
  // An agent reached through a link to the bundle's agent is the same agent.
  fs::create_symlink(bundle / kAgent, root_ / "agent-link");
  EXPECT_TRUE(installer().requireCurrentInstallation(root_ / "agent-link").installed);

  // A relative link content is read against ~/.local/bin.
  fs::remove(link());
  // The content becomes "../../../Corvel.app/Contents/Helpers/tavrin": three steps up from
  // home/.local/bin lead to root_.
  fs::create_symlink(fs::relative(tool, link().parent_path()), link());
  EXPECT_TRUE(installer().status(tool).installed);
}

TEST_F(CLIExecutableInstallerTest, RefusesEveryExecutableButTheSignedTool) {
  REQUIRE_DEV_KEY();
  // Correctly signed, but by a key this build does not trust.
  const fs::path foreign = makeBundle("Foreign.app", SigningKey::generate()) / kTool;
  // The key is the trusted one; only the tool's signing identifier differs from
  // kSigningIdentifier.
  const fs::path otherIdentifier =
      makeBundle("Gateway.app", developmentKey(), "com.fennbrook.corvel.gateway") / kTool;
  const fs::path tampered = makeBundle("Tampered.app", developmentKey()) / kTool;
  // Appending after the signing changes the bytes that were signed.
  std::ofstream(tampered, std::ios::app) << "# changed\n";
  // The file name and mode are acceptable, so this one gets as far as the signature check and
  // fails there with 1203, not 1111.
  const fs::path loose = root_ / "bin/tavrin";
  writeExecutable(loose, "#!/bin/sh\n");
  // Loses its execute bits after signing. Even root gets a refusal from access(X_OK) when a
  // regular file has no execute bit at all.
  const fs::path plain = makeBundle("Plain.app", developmentKey()) / kTool;
  ::chmod(plain.c_str(), 0644);
  // A regular executable file like the loose one, so the code 1111 can only come from the test of
  // its path.
  const fs::path renamed = root_ / "bin/tavrin-cli";
  writeExecutable(renamed, "#!/bin/sh\n");
  // A directory passes the execute test, so only its kind gets it refused.
  const fs::path directory = root_ / "dir/tavrin";
  fs::create_directories(directory);
  // The target is a properly signed tool; it is the link in its place that is refused.
  const fs::path linked = root_ / "link/tavrin";
  fs::create_directories(linked.parent_path());
  fs::create_symlink(makeBundle("Linked.app", developmentKey()) / kTool, linked);

  const std::string untrusted = "Tavrin rejected an unsigned or untrusted embedded executable.";
  const std::string invalid = "Tavrin refused an invalid embedded CLI executable.";
  // 1111 stands for a refusal before the signature check, 1203 for one by the signature check
  // itself.
  const std::vector<std::tuple<fs::path, std::int64_t, std::string>> cases = {
      {foreign, 1203, untrusted},      {otherIdentifier, 1203, untrusted},
      {tampered, 1203, untrusted},     {loose, 1203, untrusted},
      {plain, 1111, invalid},          {renamed, 1111, invalid},
      {directory, 1111, invalid},      {linked, 1111, invalid},
      {"relative/tavrin", 1111, invalid},
  };
  for (const auto& [path, expectedCode, message] : cases) {
    // Both calls start with the same validation, so each case must give the same error from either
    // of them.
    for (bool install : {false, true}) {
      std::int64_t code = 0;
      EXPECT_EQ(errorOf([&] { install ? installer().install(path) : installer().status(path); },
                        &code),
                message)
          << path;
      EXPECT_EQ(code, expectedCode) << path;
    }
  }
  EXPECT_FALSE(fs::exists(home_ / ".local")) << "a refused tool creates nothing";
}

TEST_F(CLIExecutableInstallerTest, WhatAlreadyStandsAtTheLinkDecides) {
  REQUIRE_DEV_KEY();
  const fs::path current = makeBundle("Corvel.app", developmentKey());
  // Signed with the same key as the current bundle, so its tool passes validation and differs only
  // in place and content.
  const fs::path older = makeBundle("Older Corvel.app", developmentKey());
  fs::create_directories(link().parent_path());

  // A regular file is never overwritten.
  std::ofstream(link()) << "mine";
  EXPECT_EQ(errorOf([&] { installer().install(current / kTool); }),
            "A different file already exists at " + link().string() + ". Move it, then retry.");
  // symlink_status does not follow links, so a link to a regular file would not pass here.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link())));
  fs::remove(link());

  // A dangling link is replaced.
  fs::create_symlink(root_ / "gone/tavrin", link());
  EXPECT_TRUE(installer().install(current / kTool).installed);
  EXPECT_EQ(fs::read_symlink(link()), current / kTool);

  // The tool of another copy of the application: refused by the gate, replaced by install.
  fs::remove(link());
  fs::create_symlink(older / kTool, link());
  std::int64_t code = 0;
  EXPECT_EQ(errorOf([&] { installer().requireCurrentInstallation(current / kAgent); }, &code),
            "The installed Tavrin CLI is from a different Tavrin build.");
  EXPECT_EQ(code, 1112);
  // The same link is right for the older bundle's agent: the answer depends on which agent asks.
  EXPECT_TRUE(installer().requireCurrentInstallation(older / kAgent).installed);
  EXPECT_TRUE(installer().install(current / kTool).installed);
  EXPECT_EQ(fs::read_symlink(link()), current / kTool);
  // Looks after two replacements, the dangling link's and the older tool's, for what they might
  // have left behind.
  for (const auto& entry : fs::directory_iterator(link().parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tavrin-install-"))
        << "no temporary link is left";
  }

  // A link to an unsigned program, or to a program of another name, stays.
  const fs::path unsigned_ = root_ / "bin/tavrin";
  // Has the tool's file name, so it is the signature check that refuses it; "other" already fails
  // on its name.
  writeExecutable(unsigned_, "#!/bin/sh\n");
  const fs::path other = root_ / "bin/other";
  writeExecutable(other, "#!/bin/sh\n");
  for (const fs::path& target : {unsigned_, other}) {
    fs::remove(link());
    fs::create_symlink(target, link());
    // The two targets are refused with different messages, so the test asks only for some error
    // and for an unchanged link.
    EXPECT_NE(errorOf([&] { installer().install(current / kTool); }), "");
    EXPECT_EQ(fs::read_symlink(link()), target);
  }
  fs::remove(link());
  code = 0;
  errorOf([&] { installer().requireCurrentInstallation(current / kAgent); }, &code);
  EXPECT_EQ(code, 1112) << "no link at all";
}

TEST_F(CLIExecutableInstallerTest, RefusesUnsafeInstallationDirectories) {
  REQUIRE_DEV_KEY();
  const fs::path tool = makeBundle("Corvel.app", developmentKey()) / kTool;
  // ~/.local is a real directory of this user, so the refusal below can only concern ~/.local/bin.
  fs::create_directories(home_ / ".local");
  fs::create_directories(root_ / "real-bin");
  fs::create_directory_symlink(root_ / "real-bin", home_ / ".local/bin");
  EXPECT_EQ(errorOf([&] { installer().install(tool); }),
            "Tavrin refused an unsafe CLI installation directory at " +
                (home_ / ".local/bin").string() + ".");
  // Had the directory link been followed, the tool's link would have appeared here.
  EXPECT_TRUE(fs::is_empty(root_ / "real-bin"));

  fs::remove(home_ / ".local/bin");
  // Only root can give a directory to another user, so this part runs for root alone.
  if (::geteuid() == 0) {
    // Owned by another user: refused even though the agent could write there.
    fs::create_directory(home_ / ".local/bin");
    ASSERT_EQ(::chown((home_ / ".local/bin").c_str(), 65534, 65534), 0);
    EXPECT_EQ(errorOf([&] { installer().install(tool); }),
              "Tavrin refused an unsafe CLI installation directory at " +
                  (home_ / ".local/bin").string() + ".");
    // Examined without following links, so even a dangling link left there would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link())));
  }
}

TEST(CLIExecutableInstallerBundle, TheAgentMustBeTheBundlesOwn) {
  const std::string outside = "Tavrin refused a runtime agent outside its signed application.";
  // No fixture is needed: the bundle's place is worked out from the path, and nothing has to exist
  // there.
  EXPECT_EQ(RuntimeCLIExecutableInstaller::embeddedCLIURL(
                "/Applications/Corvel.app/Contents/Library/LaunchServices/"
                "com.fennbrook.corvel.runtime-agent"),
            "/Applications/Corvel.app/Contents/Helpers/tavrin");
  // In order: the wrong directory, the wrong file name, no ".app" ending, a nearest ".app" that
  // lies one level too high, and no bundle at all.
  for (std::string agent : {
           "/Applications/Corvel.app/Contents/MacOS/com.fennbrook.corvel.runtime-agent",
           "/Applications/Corvel.app/Contents/Library/LaunchServices/tavrin-runtime-agent",
           "/Applications/Corvel/Contents/Library/LaunchServices/com.fennbrook.corvel.runtime-agent",
           "/Outer.app/Inner/Contents/Library/LaunchServices/com.fennbrook.corvel.runtime-agent",
           "/usr/bin/tavrin-runtime-agent",
       }) {
    std::int64_t code = 0;
    EXPECT_EQ(errorOf([&] { RuntimeCLIExecutableInstaller::embeddedCLIURL(agent); }, &code),
              outside)
        << agent;
    EXPECT_EQ(code, 1111);
  }
}

}  // namespace
}  // namespace tavrin
