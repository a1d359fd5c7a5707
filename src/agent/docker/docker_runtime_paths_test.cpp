/*
 * Exercises the runtime directory layout and the deployment record store on a real temporary
 * directory tree, so modes, links and file types are those of the file system. The fixture gives
 * each store test its own root. Tests put files there either through persist or as raw bytes with
 * writeFile, then judge the store by what loadAllRecords returns or throws. Neither way creates
 * directories, so prepare or a load has to come first. Records come from recordNamed, whose fixed
 * fields let a loaded record be compared whole.
 */
#include "agent/docker/docker_runtime_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "agent/docker/docker_deployment_record.h"
#include "agent/docker/docker_engine_test_support.h"
#include "shared/foundation/iso8601.h"

namespace tavrin {
namespace {

using TempDirectory = docker_test::TemporaryDirectory;

using docker_test::agentErrorOf;

// Only the name varies, and updatedAt is a fixed instant instead of the current time, so two calls
// with the same name give equal records. The digest has 64 hex digits because SHA-256 has 256 bits
// at 4 bits per digit.
DockerDeploymentRecord recordNamed(const std::string& providerInstance) {
  DockerDeploymentRecord record;
  record.appId = "app-1";
  record.providerInstance = providerInstance;
  record.containerName = providerInstance;
  record.imageReference = "tavrin.local/app:1";
  record.networkName = "net-1";
  record.state = "running";
  record.versionId = "v1";
  record.ociDigest = "sha256:" + std::string(64, 'a');
  record.resources = corvel::AppResources::defaultWebApp();
  record.internalPort = 8080;
  record.updatedAt = *corvel::CorvelISO8601::parse("2026-01-02T03:04:05Z");
  return record;
}

// Uses lstat so that a symbolic link would report its own mode, not its target's. The mask drops
// the file type bits: 0100600 becomes 0600.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The stream is a temporary, so the file is flushed and closed before chmod runs. The explicit
// chmod is needed because creation obeys the umask: with 022 the file would start as 0644 and a
// load would refuse it for its mode. ASSERT_EQ requires the void return type, and a failure leaves
// only this helper.
void writeFile(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << bytes;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

class DockerRecordStoreTest : public ::testing::Test {
 protected:
  // The "profile" level does not exist yet, so preparing the root also has to create a missing
  // parent.
  DockerRecordStoreTest()
      : paths_(DockerRuntimePaths::forRuntimeRoot(temp_.path() / "profile" / "DockerRuntime")),
        store_(paths_) {}

  std::string encoded(const std::string& providerInstance) {
    return corvel::corvelEncode(recordNamed(providerInstance));
  }

  // The declaration order matters: paths_ is built from temp_, and store_ from paths_.
  TempDirectory temp_;
  DockerRuntimePaths paths_;
  DockerDeploymentRecordStore store_;
};

TEST(DockerRuntimePaths, ProfileRootsFollowLegacyAndProfileLayout) {
  EXPECT_EQ(DockerRuntimePaths::forHostingProfile("/d", "p1", /*usesLegacyStorage=*/true).root,
            "/d/Tavrin/DockerRuntime");
  const auto profile = DockerRuntimePaths::forHostingProfile("/d", "p1", false);
  EXPECT_EQ(profile.root, "/d/Tavrin/HostingProfiles/p1/DockerRuntime");
  EXPECT_EQ(profile.state, profile.root / "deployments");
  EXPECT_EQ(profile.temporary, profile.root / "temporary");
}

TEST_F(DockerRecordStoreTest, EmptyLoadCreatesOwnerOnlyDirectoriesAndNarrowsWiderOnes) {
  EXPECT_TRUE(store_.loadAllRecords().empty());
  // The parent of the root is checked too, because it is created on the way and must not come out
  // wider.
  for (const auto& directory :
       {paths_.root.parent_path(), paths_.root, paths_.state, paths_.temporary}) {
    EXPECT_EQ(modeOf(directory), 0700u) << directory;
  }

  ASSERT_EQ(::chmod(paths_.state.c_str(), 0755), 0);
  EXPECT_TRUE(store_.loadAllRecords().empty());
  EXPECT_EQ(modeOf(paths_.state), 0700u);
}

TEST_F(DockerRecordStoreTest, LoadsByFileNameAndSkipsHiddenAndOtherExtensions) {
  paths_.prepare();
  // Persisted in descending order, so the ascending result below cannot come from creation order.
  store_.persist(recordNamed("b-2"));
  store_.persist(recordNamed("a-1"));
  // None of these three would decode, so a load that succeeds shows they were never taken for
  // records.
  writeFile(paths_.state / ".hidden.json", "garbage");
  writeFile(paths_.state / "notes.txt", "garbage");
  writeFile(paths_.state / "upper.JSON", "garbage");

  const auto records = store_.loadAllRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], recordNamed("a-1"));
  EXPECT_EQ(records[1].providerInstance, "b-2");
}

TEST_F(DockerRecordStoreTest, EveryUntrustworthyRecordFileFailsTheWholeLoad) {
  const struct {
    const char* why;
    std::function<void(const std::filesystem::path& state)> plant;
  } cases[] = {
      {"a directory named .json",
       [](const auto& state) { std::filesystem::create_directory(state / "dir.json"); }},
      {"a symbolic link to a valid record",
       [this](const auto& state) {
         // The target lies outside the state directory, which leaves the link as the only faulty
         // entry there.
         writeFile(temp_.path() / "elsewhere", encoded("linked"));
         std::filesystem::create_symlink(temp_.path() / "elsewhere", state / "linked.json");
       }},
      {"a second hard link",
       [this](const auto& state) {
         writeFile(state / "twice.json", encoded("twice"));
         // The second name is outside the state directory as well; only the link count of 2 gives
         // it away.
         std::filesystem::create_hard_link(state / "twice.json", temp_.path() / "second");
       }},
      {"an empty file", [](const auto& state) { writeFile(state / "empty.json", ""); }},
      {"one byte over 1 MiB",
       [](const auto& state) {
         writeFile(state / "big.json", std::string(kDockerDeploymentRecordMaximumBytes + 1, ' '));
       }},
      {"a record of another provider instance",
       [this](const auto& state) { writeFile(state / "mine.json", encoded("theirs")); }},
      {"a mode other than 0600",
       [this](const auto& state) { writeFile(state / "open.json", encoded("open"), 0644); }},
      {"a missing required key",
       [](const auto& state) { writeFile(state / "bare.json", R"({"appId":"a"})"); }},
      {"not JSON", [](const auto& state) { writeFile(state / "junk.json", "{not json"); }},
      {"a FIFO", [](const auto& state) { ::mkfifo((state / "pipe.json").c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Starts each case from an empty root, so a file planted by an earlier case cannot cause the
    // failure.
    std::filesystem::remove_all(paths_.root);
    paths_.prepare();
    // A valid neighbour shows that one bad file fails the whole call instead of being left out of
    // the result.
    store_.persist(recordNamed("good"));
    c.plant(paths_.state);
    const auto error = agentErrorOf([&] { (void)store_.loadAllRecords(); });
    EXPECT_EQ(error.code(), 1601);
    EXPECT_EQ(error.message(), "Tavrin found an invalid runtime state record.");
    EXPECT_EQ(error.recoverySuggestion(),
              "Leave Docker containers running and export diagnostics before retrying.");
  }
}

TEST_F(DockerRecordStoreTest, RecordOfExactlyOneMebibyteWithUnknownKeyLoadsAndRewritesWithoutIt) {
  paths_.prepare();
  auto json = corvel::encodeJson(recordNamed("full"));
  // The empty value makes base count the key, its quotes and the comma. Each 'x' then adds exactly
  // one byte, as it needs no escaping: a base of 500 would take 1048076 of them to reach 1048576.
  json["futureKey"] = "";
  const std::size_t base = json.dump().size();
  json["futureKey"] = std::string(kDockerDeploymentRecordMaximumBytes - base, 'x');
  ASSERT_EQ(json.dump().size(), kDockerDeploymentRecordMaximumBytes);
  writeFile(paths_.state / "full.json", json.dump());

  auto records = store_.loadAllRecords();
  ASSERT_EQ(records.size(), 1u);
  store_.persist(records[0]);
  std::ifstream in(store_.recordURL("full"));
  const std::string rewritten((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(rewritten.find("futureKey"), std::string::npos);
}

TEST_F(DockerRecordStoreTest, PersistReplacesWholeFileWithOwnerOnlyModeAndNoLeftovers) {
  paths_.prepare();
  auto record = recordNamed("app-1");
  store_.persist(record);
  // Widening the old file shows that its mode is not carried over to the replacement.
  ASSERT_EQ(::chmod(store_.recordURL("app-1").c_str(), 0644), 0);
  record.state = "stopped";
  store_.persist(record);

  EXPECT_EQ(modeOf(store_.recordURL("app-1")), 0600u);
  // A single entry means the temporary file was renamed into place, not left beside the record.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(paths_.state), {}), 1);
  EXPECT_EQ(store_.loadAllRecords(), std::vector{record});

  store_.removeRecord("app-1");
  EXPECT_TRUE(store_.loadAllRecords().empty());
  store_.removeRecord("app-1");  // already gone
}

TEST_F(DockerRecordStoreTest, PersistRefusesAProviderInstanceThatIsNotAName) {
  paths_.prepare();
  for (const char* name : {"../escape", "", "a/b", "-x"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(agentErrorOf([&] { store_.persist(recordNamed(name)); }).code(), 1601);
  }
  // "../escape" taken from root/deployments would have landed here.
  EXPECT_FALSE(std::filesystem::exists(paths_.root / "escape.json"));
}

}  // namespace
}  // namespace tavrin
