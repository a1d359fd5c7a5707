// The binding registry on real folders: the document's form and permissions, the binding rules,
// concurrent writers in other processes, and the change notification seen by an observer.
#include "agent/cli_access/cli_project_binding_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>

#include "shared/foundation/error.h"
#include "shared/foundation/iso8601.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using corvel::RuntimeCLIProjectBindingRequest;
using corvel::RuntimeCLIProjectBindRequest;
using namespace std::chrono_literals;

// Sixty-three letters and one digit make a valid key of 64 lower-case hexadecimal digits. kKeyA
// sorts before kKeyB, which the ordering test depends on.
const std::string kKeyA = std::string(63, 'a') + "1";
const std::string kKeyB = std::string(63, 'b') + "2";

// Reads the entry itself, not the target of a symbolic link. The mask keeps the permission, set-id
// and sticky bits and drops the file type. A path that cannot be read gives 0, which matches
// neither 0600 nor 0700.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Tells whether the document was saved between two calls: a save renames a new file over the old
// one, and since both exist until the rename, their inode numbers differ. An equal number means
// that nothing was written.
ino_t inodeOf(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

/// The failure reason of an error of the registry ("" when `work` succeeds).
std::string reasonOf(const std::function<void()>& work) {
  // Only DomainError is turned into a reason; an exception of another type escapes and fails the
  // test.
  try {
    work();
  } catch (const corvel::DomainError& error) {
    // A wrong code is reported without ending the function, so the caller still gets the reason to
    // compare.
    EXPECT_EQ(error.code(), 1999);
    return error.failureReason().value_or("");
  }
  return "";
}

// The two texts are compared whole. They tell a request refused for its own content from a
// document that cannot be used.
const std::string kInvalidRequest = "The CLI project binding request is invalid.";
const std::string kInvalidRegistry = "The active CLI project binding registry is invalid.";

// Counts notifications under a mutex, so the handler may run on another thread than the test. The
// handler keeps a pointer to the counter, which must therefore outlive the observer that calls it.
class Counter {
 public:
  std::function<void()> handler() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++calls_;
      changed_.notify_all();
    };
  }
  // The number is the total since the counter was made, not since the last wait, so a notification
  // that arrives before the call still counts. Gives false after ten seconds.
  bool waitFor(int calls) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return calls_ >= calls; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
};

// Gives each test its own temporary root, which holds both the application support folder and the
// runtime directory, so tests share no document.
class CLIProjectBindingRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string;
    // afterwards it holds the path of the new directory.
    std::string pattern = (fs::temp_directory_path() / "cli-bindings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "runtime");
    // The XDG rules ask for a runtime directory that only its owner can use, hence mode 0700.
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    // The overload with an error code does not throw, so a failed clean-up cannot end the test
    // run.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  RuntimeHostingProfileContext context(const std::string& profileId = "profile-1") const {
    return {.profileId = profileId, .usesLegacyStorage = false, .applicationSupportRoot = root_ / "support"};
  }
  // Opens the real document, and creates it when missing, on each call. The clock is fixed and has
  // a fraction of a second, so timestamps can be compared exactly and the cut to whole seconds
  // shows.
  RuntimeCLIProjectBindingRegistry registry(const std::string& profileId = "profile-1") const {
    return RuntimeCLIProjectBindingRegistry(context(profileId), [] {
      return *corvel::CorvelISO8601::parse("2026-02-03T04:05:06.789Z");
    });
  }
  fs::path document(const std::string& profileId = "profile-1") const {
    return root_ / "support/Tavrin/HostingProfiles" / profileId / "cli-project-bindings.json";
  }
  // A document that cannot be opened reads as an empty string.
  std::string documentText() const {
    std::ifstream in(document());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Overwrites the document in place, past the registry's lock and its rename. The folder must
  // exist already, so a test makes a registry first.
  void writeDocument(std::string_view text) const { std::ofstream(document()) << text; }

  // Builds all three identifiers from the suffix, so requests with different suffixes have none in
  // common and can be stored side by side.
  static RuntimeCLIProjectBindRequest bindRequest(const std::string& key, const std::string& suffix) {
    return {.projectKey = key,
            .localRecordId = "local-" + suffix,
            .controlPlaneAppId = "app-" + suffix,
            .runtimeApplicationId = "runtime-" + suffix,
            .displayName = "Shop " + suffix};
  }

  fs::path root_;
};

TEST_F(CLIProjectBindingRegistryTest, CreationWritesAPrivateEmptyDocument) {
  auto made = registry();
  EXPECT_EQ(made.registryURL(), document());
  // The text is compared exactly: compact JSON with the object keys in alphabetical order and no
  // line break at the end.
  EXPECT_EQ(documentText(), R"({"bindings":[],"schema":"tavrin.cli-project-bindings.v1"})");
  EXPECT_EQ(modeOf(document()), 0600u);
  EXPECT_EQ(modeOf(document().parent_path()), 0700u);

  // Permissions opened meanwhile are closed again by the next save.
  fs::permissions(document().parent_path(), fs::perms::all);
  // Mode 0777 differs from both expected modes, so a save that left the permissions alone would
  // fail the checks below.
  fs::permissions(document(), fs::perms::all);
  made.resolve({kKeyA, "Shop"});
  EXPECT_EQ(modeOf(document()), 0600u);
  EXPECT_EQ(modeOf(document().parent_path()), 0700u);

  // Joined to the profiles folder, this identifier would name a directory beside HostingProfiles
  // instead of one inside it.
  EXPECT_EQ(reasonOf([&] { registry("../escape"); }), kInvalidRegistry);
}

TEST_F(CLIProjectBindingRegistryTest, ResolveStoresTheProposalOnceAndKeepsIt) {
  auto bindings = registry();
  // Taken before anything is stored, so its equality with the resolved binding below shows that
  // the identifiers follow from the profile and the request and are not random.
  const auto proposal = bindings.proposed({kKeyB, "Shop"});
  EXPECT_EQ(documentText(), R"({"bindings":[],"schema":"tavrin.cli-project-bindings.v1"})")
      << "a proposal stores nothing";
  EXPECT_TRUE(proposal.localRecordId.starts_with("local-cli-"));
  EXPECT_TRUE(proposal.controlPlaneAppId.starts_with("app-cli-"));
  EXPECT_TRUE(proposal.runtimeApplicationId.starts_with("runtime-cli-"));
  // The clock says 04:05:06.789; the fraction is dropped, not rounded up to 07.
  EXPECT_EQ(proposal.createdAt, *corvel::CorvelISO8601::parse("2026-02-03T04:05:06Z"));
  EXPECT_EQ(proposal.updatedAt, proposal.createdAt);

  const auto resolved = bindings.resolve({kKeyB, "Shop"});
  EXPECT_EQ(resolved, proposal);
  const ino_t written = inodeOf(document());
  EXPECT_EQ(bindings.resolve({kKeyB, "Renamed"}), resolved) << "the display name is not updated";
  EXPECT_EQ(inodeOf(document()), written) << "nothing is written the second time";
  EXPECT_EQ(bindings.existing(kKeyB), resolved);
  EXPECT_EQ(registry().existing(kKeyB), resolved) << "a new registry reads the same document";

  // Another profile derives other identifiers for the same key.
  const auto elsewhere = registry("profile-2").resolve({kKeyB, "Shop"});
  // The profile takes part in the derivation, so the same folder bound under two profiles does not
  // share an application.
  EXPECT_NE(elsewhere.runtimeApplicationId, resolved.runtimeApplicationId);
  EXPECT_NE(elsewhere.controlPlaneAppId, resolved.controlPlaneAppId);

  // After a key starting with "b", one starting with "a" is listed first.
  bindings.resolve({kKeyA, "Other"});
  const corvel::Json stored = corvel::Json::parse(documentText());
  ASSERT_EQ(stored["bindings"].size(), 2u);
  EXPECT_EQ(stored["bindings"][0]["projectKey"], kKeyA);
  EXPECT_EQ(stored["bindings"][1]["projectKey"], kKeyB);
  EXPECT_EQ(stored["bindings"][1]["createdAt"], "2026-02-03T04:05:06Z");
}

TEST_F(CLIProjectBindingRegistryTest, BindKeepsTheFirstIdentifiersAndRefusesTakenApplications) {
  auto bindings = registry();
  const auto first = bindings.bind(bindRequest(kKeyA, "1"));
  EXPECT_EQ(first.controlPlaneAppId, "app-1");
  auto renamed = bindRequest(kKeyA, "1");
  renamed.displayName = "Another name";
  EXPECT_EQ(bindings.bind(renamed), first) << "same identifiers: the stored binding";

  const std::string before = documentText();
  // Each change alters one identifier and leaves the other two equal, so a comparison that skipped
  // one of the three would be noticed.
  for (const auto& change : std::vector<std::function<void(RuntimeCLIProjectBindRequest&)>>{
           [](auto& r) { r.localRecordId = "local-9"; },
           [](auto& r) { r.controlPlaneAppId = "app-9"; },
           [](auto& r) { r.runtimeApplicationId = "runtime-9"; },
       }) {
    // A fresh request for each change keeps the changes from adding up.
    auto request = bindRequest(kKeyA, "1");
    change(request);
    EXPECT_EQ(reasonOf([&] { bindings.bind(request); }), kInvalidRequest);
  }
  // Each of these two requests takes a single identifier from the binding of kKeyA and is
  // otherwise new, so the two uniqueness checks are tested apart.
  auto takenRuntime = bindRequest(kKeyB, "2");
  takenRuntime.runtimeApplicationId = "runtime-1";
  auto takenApp = bindRequest(kKeyB, "2");
  takenApp.controlPlaneAppId = "app-1";
  EXPECT_EQ(reasonOf([&] { bindings.bind(takenRuntime); }), kInvalidRequest);
  EXPECT_EQ(reasonOf([&] { bindings.bind(takenApp); }), kInvalidRequest);
  EXPECT_EQ(documentText(), before) << "a refused bind changes nothing";

  EXPECT_EQ(bindings.bind(bindRequest(kKeyB, "2")).runtimeApplicationId, "runtime-2");
  const ino_t written = inodeOf(document());
  // The key is well formed but not stored, so the answer is an empty result and not
  // invalidRequest.
  EXPECT_FALSE(bindings.remove({std::string(64, 'c')}).has_value());
  EXPECT_EQ(inodeOf(document()), written) << "removing an unknown key writes nothing";
  EXPECT_EQ(bindings.remove({kKeyA}), first);
  EXPECT_FALSE(bindings.existing(kKeyA).has_value());
  EXPECT_TRUE(bindings.existing(kKeyB).has_value());
}

TEST_F(CLIProjectBindingRegistryTest, RequestsAreCheckedBeforeTheDocumentIsRead) {
  auto bindings = registry();
  writeDocument("not json");  // any read would now fail with invalidRegistry
  // In order: upper-case digits, one character too few, one too many, and the right length with a
  // letter that is not hexadecimal.
  const std::vector<std::string> badKeys = {
      std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"};
  for (const auto& key : badKeys) {
    EXPECT_EQ(reasonOf([&] { bindings.resolve({key, "Shop"}); }), kInvalidRequest) << key;
    EXPECT_EQ(reasonOf([&] { bindings.proposed({key, "Shop"}); }), kInvalidRequest) << key;
    EXPECT_EQ(reasonOf([&] { bindings.remove({key}); }), kInvalidRequest) << key;
    EXPECT_EQ(reasonOf([&] { bindings.existing(key); }), kInvalidRequest) << key;
    EXPECT_EQ(reasonOf([&] { bindings.bind(bindRequest(key, "1")); }), kInvalidRequest) << key;
  }
  // One character over the limit; the last check of this test shows that 120 characters pass.
  EXPECT_EQ(reasonOf([&] { bindings.resolve({kKeyA, std::string(121, 'n')}); }), kInvalidRequest);
  EXPECT_EQ(reasonOf([&] { bindings.resolve({kKeyA, ""}); }), kInvalidRequest);
  auto longId = bindRequest(kKeyA, "1");
  longId.localRecordId = std::string(129, 'l');
  EXPECT_EQ(reasonOf([&] { bindings.bind(longId); }), kInvalidRequest);
  // A valid request now meets the unusable document.
  EXPECT_EQ(reasonOf([&] { bindings.resolve({kKeyA, std::string(120, 'n')}); }), kInvalidRegistry);
}

TEST_F(CLIProjectBindingRegistryTest, AnUnusableDocumentFailsCreationAndEveryOperation) {
  auto bindings = registry();
  bindings.bind(bindRequest(kKeyA, "1"));
  // A valid document with one binding is the base, so each copy below is unusable for one reason
  // only.
  corvel::Json stored = corvel::Json::parse(documentText());
  corvel::Json duplicate = stored;
  // The same project key now appears twice, which breaks the rule that keys are unique.
  duplicate["bindings"].push_back(stored["bindings"][0]);
  corvel::Json otherSchema = stored;
  otherSchema["schema"] = "tavrin.cli-project-bindings.v2";
  corvel::Json oversized = stored;
  // The padding alone is 4194304 characters, the largest size allowed, so the text around it takes
  // the file over the limit.
  oversized["padding"] = std::string(4194304, 'p');
  for (const std::string& text : {duplicate.dump(), otherSchema.dump(), oversized.dump(),
                                  std::string(R"({"schema":"tavrin.cli-project-bindings.v1"})")}) {
    // The registry made at the start is used again here: it reads the file at each operation, so
    // it meets the damage as a new one does.
    writeDocument(text);
    EXPECT_EQ(reasonOf([&] { registry(); }), kInvalidRegistry);
    EXPECT_EQ(reasonOf([&] { bindings.existing(kKeyA); }), kInvalidRegistry);
    EXPECT_EQ(reasonOf([&] { bindings.remove({kKeyA}); }), kInvalidRegistry);
  }
  // Removing the document repairs the registry.
  fs::remove(document());
  // A missing document reads as an empty one, so the earlier binding is gone and no error is
  // raised.
  EXPECT_FALSE(bindings.existing(kKeyA).has_value());
  EXPECT_NO_THROW(registry());
}

TEST_F(CLIProjectBindingRegistryTest, ChangesReachAnObserverInAnotherComponent) {
  auto bindings = registry();
  Counter counter;
  // Made after the registry, so it watches only the three changes below, and after the counter, so
  // it is destroyed before the counter its handler uses.
  corvel::notify::ChangeNotificationObserver observer(
      std::string(RuntimeCLIProjectBindingRegistry::changeNotification), counter.handler());
  // Each change is awaited before the next is made, so two notifications cannot merge into one and
  // leave the count short.
  bindings.resolve({kKeyA, "Shop"});
  EXPECT_TRUE(counter.waitFor(1));
  bindings.bind(bindRequest(kKeyB, "2"));
  EXPECT_TRUE(counter.waitFor(2));
  bindings.remove({kKeyB});
  EXPECT_TRUE(counter.waitFor(3));
}

TEST_F(CLIProjectBindingRegistryTest, TheFirstWriterWinsAcrossProcesses) {
  registry();  // the document exists before the writers start
  constexpr int kWriters = 6;
  int gate[2];
  // The pipe is a starting gate: nothing is written to it, and the children wait for its end of
  // file.
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(gate[1]);
      // The read blocks while any process holds the write end. Each child closes its own copy and
      // the parent closes the last one after the final fork, so all reads then return 0 together.
      char byte;
      while (::read(gate[0], &byte, 1) > 0) {
      }  // every writer starts when the gate closes
      // Bit 0: this writer's resolve created the binding; bit 1: its bind was stored.
      int code = 0;
      try {
        auto mine = registry();
        // resolve returns the stored display name. Writer 3 gets "Shop 3" back only if its own
        // proposal was stored; otherwise it sees the name of the writer that came first.
        if (mine.resolve({kKeyA, "Shop " + std::to_string(writer)}).displayName ==
            "Shop " + std::to_string(writer)) {
          code |= 1;
        }
        try {
          // The writers use different identifiers for the same key, so after the first bind is
          // stored the others are refused.
          mine.bind(bindRequest(kKeyB, std::to_string(writer)));
          code |= 2;
        } catch (const corvel::DomainError&) {
          // another writer's identifiers are stored
        }
      } catch (...) {
        // Replaces the bits collected so far, so an unexpected error cannot pass for a result
        // between 0 and 3.
        code = 4;
      }
      // Ends the child at once. Returning from the test body instead would run TearDown in the
      // child and delete the folder the other writers still use.
      std::_Exit(code);
    }
    children.push_back(child);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  int creators = 0;
  int binders = 0;
  std::string bindWinner;
  for (int writer = 0; writer < kWriters; ++writer) {
    int status = 0;
    ASSERT_EQ(::waitpid(children[writer], &status, 0), children[writer]);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_LT(code, 4) << "writer " << writer << " failed";
    // A writer may win both races: code 3 adds one creator here and one binder below, while code 0
    // adds neither.
    creators += code & 1;
    if (code & 2) {
      ++binders;
      bindWinner = std::to_string(writer);
    }
  }
  EXPECT_EQ(creators, 1) << "one resolve created the binding, the others read it";
  EXPECT_EQ(binders, 1) << "one bind was stored, the others were refused";
  EXPECT_EQ(registry().existing(kKeyB)->runtimeApplicationId, "runtime-" + bindWinner);
  const corvel::Json stored = corvel::Json::parse(documentText());
  // Both keys are present, so no writer's save dropped a binding that another had stored in
  // between.
  ASSERT_EQ(stored["bindings"].size(), 2u);
}

}  // namespace
}  // namespace tavrin
