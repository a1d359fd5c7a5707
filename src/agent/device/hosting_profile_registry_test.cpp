// The hosting-profile registry on real files: the checks of every load, the file's modes, the
// claims, and the account switch, also when the process doing it is killed at a checkpoint.
#include "agent/device/hosting_profile_registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "shared/foundation/iso8601.h"
#include "shared/foundation/system_error.h"

namespace tavrin {
namespace {

using corvel::Json;
using Phase = corvel::RuntimeHostingProfileTransitionPhase;
using Disposition = corvel::RuntimeHostingProfileDisposition;
using Kind = RuntimeHostingProfileRegistryError::Kind;

// Gives each test a temporary directory of its own, with the registry file two levels below it.
// Registry objects made by one test share that file, so a second object stands for a later start
// of the agent.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in the string itself, so the pattern has to be a
    // modifiable local string, and it holds the real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "registry-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    file_ = root_ / "Tavrin" / "HostingProfiles" / "registry.json";
  }
  void TearDown() override {
    // The overload with an error code does not throw on a file system error, so a failed cleanup
    // cannot fail a test that passed.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Each call constructs a new registry on the same path. The fixed clock makes the dates it
  // writes exact, which is why the tests can compare createdAt with a literal.
  RuntimeHostingProfileRegistry registry() { return {file_, root_, [] { return now(); }}; }
  static corvel::Timestamp now() { return *corvel::CorvelISO8601::parse("2025-03-01T12:00:00Z"); }

  Json readFile() {
    std::ifstream in(file_);
    return Json::parse(in);
  }
  void writeFile(const std::string& text) {
    std::ofstream out(file_, std::ios::trunc);
    out << text;
  }
  // Runs the work and returns the kind of the registry error it throws. An exception of another
  // type passes through and fails the test. When nothing is thrown, the recorded failure is what
  // counts, since the value returned then could equal the expected kind.
  static Kind kindOf(const std::function<void()>& work) {
    try {
      work();
    } catch (const RuntimeHostingProfileRegistryError& error) {
      return error.kind();
    }
    ADD_FAILURE() << "no registry error";
    return Kind::invalidRegistry;
  }
  static mode_t modeOf(const std::filesystem::path& path) {
    // Zeroed first, so a path that cannot be examined yields mode 0 and does not match the
    // expected modes.
    struct stat info {};
    ::stat(path.c_str(), &info);
    // The mask drops the file type but keeps the set-id and sticky bits, so a comparison with 0600
    // or 0700 also fails if one of those is set.
    return info.st_mode & 07777;
  }

  static corvel::RuntimeHostingProfileIdentityRequest identity(std::string owner,
                                                               std::string workspace) {
    return {std::move(owner), std::move(workspace), std::nullopt};
  }
  static RuntimeAgentSessionCredentials credentials(std::string owner, std::string org,
                                                    std::string device) {
    // The https URL, the 20-byte token and the expiry date lie within the limits that the
    // credential store's validate sets, where a token needs 16 to 512 bytes.
    return {.backendBaseURL = "https://127.0.0.1/api/v1",
            .orgId = std::move(org),
            .ownerUserId = std::move(owner),
            .deviceId = std::move(device),
            .sessionToken = corvel::SecretString(std::string(20, 't')),
            .sessionExpiresAt = now()};
  }

  std::filesystem::path root_;
  std::filesystem::path file_;
};

TEST_F(RegistryTest, TheFirstConstructionWritesAnUnclaimedLegacyProfilePrivately) {
  auto first = registry();
  Json document = readFile();
  EXPECT_EQ(document["schema"], "tavrin.hosting-profile-registry.v1");
  ASSERT_EQ(document["profiles"].size(), 1u);
  const Json& profile = document["profiles"][0];
  EXPECT_EQ(profile["profileId"].get<std::string>().size(), 44u);
  EXPECT_EQ(profile["usesLegacyStorage"], true);
  EXPECT_EQ(profile["state"], "active");
  EXPECT_FALSE(profile.contains("ownerUserId")) << "absent, never null";
  EXPECT_EQ(profile["createdAt"], "2025-03-01T12:00:00Z");
  EXPECT_FALSE(document.contains("transition"));
  EXPECT_EQ(modeOf(file_), 0600);
  EXPECT_EQ(modeOf(file_.parent_path()), 0700);

  const RuntimeHostingProfileContext context = first.activeContext();
  EXPECT_EQ(context.runtimeRoot(), root_ / "Tavrin" / "DockerRuntime");
  EXPECT_EQ(context.backupRoot(), root_ / "Tavrin" / "DockerRuntimeDatabases");
  // Both sides are parsed and dumped again, so this compares the content of the document and not
  // its exact bytes.
  const std::string before = readFile().dump();
  auto second = registry();  // only checks the file
  EXPECT_EQ(readFile().dump(), before);
  EXPECT_EQ(second.activeContext(), context);
}

// Each case spoils a fresh copy of one good document. The registry is constructed before the file
// is broken, so the refusal must come from the load inside activeContext and not from the
// constructor.
TEST_F(RegistryTest, ALoadRefusesEveryBrokenRuleAndNeverRepairs) {
  auto made = registry();
  const Json good = readFile();
  const std::string id = good["profiles"][0]["profileId"];
  // A valid second profile: its own id, parked, and without legacy storage. Cases add it where a
  // second profile must exist, so that it is not itself the reason for the refusal.
  Json other = good["profiles"][0];
  other["profileId"] = "profile-b";
  other["state"] = "parked";
  other["usesLegacyStorage"] = false;
  // A valid transition from the active profile to profile-b. Cases copy it and change one field,
  // or leave out the target profile.
  Json transition = {{"transitionId", "t-1"},        {"sourceProfileId", id},
                     {"targetProfileId", "profile-b"}, {"phase", "taking_apps_offline"},
                     {"appCount", 0},                {"databaseCount", 0},
                     {"startedAt", "2025-03-01T12:00:00Z"}, {"updatedAt", "2025-03-01T12:00:00Z"}};
  // A case breaks one rule and keeps the others. Those that change the form of an id set
  // activeProfileId to the same text, and the duplicate is parked so that there is still exactly
  // one active profile.
  const struct {
    const char* why;
    std::function<void(Json&)> change;
  } cases[] = {
      {"another schema", [](Json& d) { d["schema"] = "tavrin.hosting-profile-registry.v2"; }},
      {"no profiles", [](Json& d) { d["profiles"] = Json::array(); }},
      {"a duplicate id", [&](Json& d) { Json copy = d["profiles"][0]; copy["state"] = "parked"; d["profiles"].push_back(copy); }},
      {"two active", [&](Json& d) { Json b = other; b["state"] = "active"; d["profiles"].push_back(b); }},
      {"none active", [](Json& d) { d["profiles"][0]["state"] = "parked"; }},
      {"active id names a parked profile", [&](Json& d) { d["profiles"].push_back(other); d["activeProfileId"] = "profile-b"; }},
      {"an id of 129 bytes", [](Json& d) { d["profiles"][0]["profileId"] = std::string(129, 'p'); d["activeProfileId"] = std::string(129, 'p'); }},
      {"an id starting with -", [](Json& d) { d["profiles"][0]["profileId"] = "-p"; d["activeProfileId"] = "-p"; }},
      {"an id with a slash", [](Json& d) { d["profiles"][0]["profileId"] = "a/b"; d["activeProfileId"] = "a/b"; }},
      {"a negative snapshot", [](Json& d) { d["profiles"][0]["resumeSnapshot"]["appCount"] = -1; }},
      {"no snapshot", [](Json& d) { d["profiles"][0].erase("resumeSnapshot"); }},
      {"no resumePending", [](Json& d) { d["profiles"][0].erase("resumePending"); }},
      {"a capitalised state", [](Json& d) { d["profiles"][0]["state"] = "Active"; }},
      {"a phase of parked", [&](Json& d) { d["profiles"].push_back(other); Json t = transition; t["phase"] = "parked"; d["transition"] = t; }},
      {"a transition to itself", [&](Json& d) { d["profiles"].push_back(other); Json t = transition; t["targetProfileId"] = id; d["transition"] = t; }},
      {"a transition to nobody", [&](Json& d) { Json t = transition; d["transition"] = t; }},
      {"a negative transition count", [&](Json& d) { d["profiles"].push_back(other); Json t = transition; t["databaseCount"] = -1; d["transition"] = t; }},
      {"an unsafe transition id", [&](Json& d) { d["profiles"].push_back(other); Json t = transition; t["transitionId"] = "t 1"; d["transition"] = t; }},
      {"a bad date", [](Json& d) { d["profiles"][0]["createdAt"] = "yesterday"; }},
      {"not JSON", [](Json& d) { d = "{"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Json broken = good;
    c.change(broken);
    // The "not JSON" case turns the document into a JSON string holding a single brace. Its raw
    // text is written, because dump would add quotes and make it valid JSON again.
    const std::string text = broken.is_string() ? broken.get<std::string>() : broken.dump();
    writeFile(text);
    EXPECT_EQ(kindOf([&] { made.activeContext(); }), Kind::invalidRegistry);
    // Read as raw bytes, since a parsed comparison would miss a rewrite that changed only the
    // formatting and could not read the case that is not JSON.
    std::ifstream in(file_);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text) << "left as it was";
  }

  // What a valid file may hold: fractions, extra keys, no device, descending order.
  Json fine = good;
  fine["profiles"][0]["createdAt"] = "2025-03-01T12:00:00.123Z";
  fine["profiles"][0]["extra"] = true;
  fine["profiles"].push_back(other);
  // Written second but expected first after the load, so the order in the file does not matter to
  // the registry while the order in memory is by id.
  fine["profiles"][1]["profileId"] = "profile-0";
  writeFile(fine.dump());
  auto document = made.loadDocumentForTest();
  EXPECT_EQ(document.profiles[0].profileId, "profile-0") << "sorted on load";
  // Makes the registry save the document it loaded. The unknown key and the fraction of a second
  // were accepted on reading but do not survive this write.
  made.markResumeComplete();
  Json saved = readFile();
  EXPECT_EQ(saved["profiles"].dump().find("extra"), std::string::npos);
  EXPECT_EQ(saved.dump().find(".123"), std::string::npos);

  // The size bound: exactly 1 MiB is decoded, one byte more is refused unread.
  std::string padded = good.dump();
  // The text goes in before the closing brace. The key, its punctuation and the final quote take 9
  // bytes, so size + 9 + (1048576 - size - 9) is exactly 1048576.
  padded.insert(padded.size() - 1, ",\"pad\":\"" + std::string(1048576 - padded.size() - 9, 'x') + "\"");
  ASSERT_EQ(padded.size(), 1048576u);
  writeFile(padded);
  EXPECT_NO_THROW(made.activeContext());
  // A trailing space is still valid JSON, so the extra byte can be refused only for the size.
  writeFile(padded + " ");
  EXPECT_EQ(kindOf([&] { made.activeContext(); }), Kind::invalidRegistry);
}

// The document is kept between operations; a writer other than the registry must still be
// seen at the next call, however it changes the file.
TEST_F(RegistryTest, AChangeByAnotherWriterIsSeenAtTheNextCall) {
  using Margin = std::chrono::nanoseconds;
  enum class Write { inPlace, replaceFile, replaceDirectory, replaceDirectoryAbove, otherLink };
  // Puts the new text at the registry's path in one of five ways. They differ in what changes on
  // disk: the file's content, the file itself, its directory, or a directory higher up.
  const auto write = [this](Write how, const std::string& text) {
    const std::filesystem::path directory = file_.parent_path();
    switch (how) {
      case Write::inPlace:
        writeFile(text);
        break;
      case Write::replaceFile:
        // The temporary stream is closed at the end of this statement, so the text is complete on
        // disk before the rename puts the file in place.
        std::ofstream(directory / "other.json") << text;
        std::filesystem::rename(directory / "other.json", file_);
        break;
      case Write::replaceDirectory:
        // The old directory and its file live on under another name. A check that looked only at
        // the file first opened would find it unchanged.
        std::filesystem::rename(directory, root_ / "Tavrin" / "Old");
        std::filesystem::create_directory(directory);
        writeFile(text);
        break;
      case Write::replaceDirectoryAbove:
        // Moves the parent away, so neither the old registry file nor the directory holding it is
        // modified; only the path now leads elsewhere.
        std::filesystem::rename(root_ / "Tavrin", root_ / "Old");
        std::filesystem::create_directories(directory);
        writeFile(text);
        break;
      case Write::otherLink:
        // The same file, written in place through a name outside the registry's directory.
        std::filesystem::create_hard_link(file_, root_ / "link.json");
        // Truncating through the second name keeps the inode, and no entry in the registry's
        // directory is added, removed or renamed.
        std::ofstream(root_ / "link.json", std::ios::trunc) << text;
        break;
    }
  };
  // Changes the size as well as the content: 0 to 70000 adds four bytes and false to true takes
  // one away, so the text grows by three.
  const auto changeBoth = [](Json& d) {
    d["profiles"][0]["resumeSnapshot"]["appCount"] = 70000;
    d["profiles"][0]["resumePending"] = true;
  };
  const struct {
    const char* why;
    // Zero lets a document be kept straight after it is read, which makes the change detection
    // itself the thing under test. The first case uses the registry's real margin instead.
    Margin margin;
    Write how;
    std::function<void(Json&)> change;
  } cases[] = {
      // Same size, same inode, just after the read: on a file system with a coarse clock only
      // the settle margin catches this one.
      {"rewritten in place to the same size just after the read",
       RuntimeHostingProfileRegistry::kSettleMargin, Write::inPlace,
       [](Json& d) { d["profiles"][0]["resumeSnapshot"]["appCount"] = 7; }},
      {"replaced by another file", Margin(0), Write::replaceFile,
       [](Json& d) {
         d["profiles"][0]["resumeSnapshot"]["appCount"] = 7;
         d["profiles"][0]["resumePending"] = true;
       }},
      {"rewritten in place to another size", Margin(0), Write::inPlace, changeBoth},
      {"its directory replaced", Margin(0), Write::replaceDirectory, changeBoth},
      {"a directory above it replaced", Margin(0), Write::replaceDirectoryAbove, changeBoth},
      {"rewritten through another link", Margin(0), Write::otherLink, changeBoth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Starts each case from an empty root, because earlier cases leave renamed directories and a
    // hard link whose names would be in the way.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directory(root_);
    auto made = registry();
    made.setSettleMarginForTest(c.margin);
    ASSERT_EQ(made.loadDocumentForTest().profiles[0].resumeSnapshot.appCount, 0);
    // With a zero margin the load just done must have left facts at hand. With the real margin the
    // file is too fresh for that to be required, so the condition passes either way.
    ASSERT_TRUE(made.admissionFactsAtHand().has_value() || c.margin != Margin(0));
    const Json before = readFile();
    Json changed = before;
    c.change(changed);
    if (c.how == Write::inPlace && c.margin != Margin(0)) {
      // Guards the premise of the first case: one digit replaces another, so the size gives no
      // hint of the change.
      ASSERT_EQ(changed.dump().size(), before.dump().size());
    }
    write(c.how, changed.dump());
    // Asked before any method that loads, since a load would pick up the new file and put fresh
    // facts at hand.
    EXPECT_EQ(made.admissionFactsAtHand(), std::nullopt);
    // This call has to read the file again, and so returns the changed value instead of the one
    // kept from the first load.
    EXPECT_EQ(made.activeProfileRequiresResume(), changed["profiles"][0]["resumePending"] == true);
    EXPECT_EQ(made.loadDocumentForTest().profiles[0].resumeSnapshot.appCount,
              changed["profiles"][0]["resumeSnapshot"]["appCount"].get<std::int64_t>());
    // And the document read after the change is kept, then given up at the next change.
    ASSERT_TRUE(made.admissionFactsAtHand().has_value() || c.margin != Margin(0));
    // A second round, now always in place: resumePending goes from true to false, one byte longer.
    // It shows that the detection works again for the document read after the first change.
    if (c.margin == Margin(0)) {
      changed["profiles"][0]["resumePending"] = false;
      writeFile(changed.dump());
      EXPECT_EQ(made.admissionFactsAtHand(), std::nullopt);
      EXPECT_FALSE(made.activeProfileRequiresResume());
    }
  }

  // The registry's own write: the facts at hand follow it at the next read, never before.
  std::filesystem::remove_all(root_);
  // The root is gone as well at this point, so the constructor has to make the whole directory
  // path before it can write the file.
  auto own = registry();
  own.setSettleMarginForTest(Margin(0));
  own.activeContext();
  using Facts = RuntimeHostingProfileRegistry::AdmissionFacts;
  EXPECT_EQ(own.admissionFactsAtHand(), Facts{});
  // Saves a transition. The facts from before the save must not be handed out any more, and the
  // new ones appear only after currentTransition has read the file.
  own.beginSwitch(identity("user-1", "org-1"), 0, 0);
  EXPECT_EQ(own.admissionFactsAtHand(), std::nullopt);
  ASSERT_TRUE(own.currentTransition().has_value());
  EXPECT_EQ(own.admissionFactsAtHand(), (Facts{.accountSwitchInProgress = true}));
}

// Through a symbolic link the path names whatever the link's target is at the moment, so a
// directory above the target being replaced must be seen too.
TEST_F(RegistryTest, AChangeBehindASymbolicLinkOnThePathIsSeenAtTheNextCall) {
  // The registry is given a path through "linked", while the directory replaced later is "above",
  // a name that does not occur in that path.
  const std::filesystem::path real = root_ / "above" / "real";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, root_ / "linked");
  const std::filesystem::path file = root_ / "linked" / "HostingProfiles" / "registry.json";
  // The constructor creates HostingProfiles and the file through the link, so they really lie
  // below above/real.
  RuntimeHostingProfileRegistry made(file, root_, [] { return now(); });
  made.setSettleMarginForTest(std::chrono::nanoseconds(0));
  ASSERT_FALSE(made.activeProfileRequiresResume());
  ASSERT_TRUE(made.admissionFactsAtHand().has_value());

  Json changed = Json::parse(std::ifstream(file));
  changed["profiles"][0]["resumePending"] = true;
  // The link and the directories on the written path stay untouched. Only the place the link
  // resolves to disappears, and the next lines build it anew with a different file.
  std::filesystem::rename(root_ / "above", root_ / "old");
  std::filesystem::create_directories(real / "HostingProfiles");
  std::ofstream(real / "HostingProfiles" / "registry.json") << changed.dump();

  EXPECT_EQ(made.admissionFactsAtHand(), std::nullopt);
  EXPECT_TRUE(made.activeProfileRequiresResume());
}

// A file broken behind the kept document is refused as if nothing were kept, each time, and
// the facts at hand are gone without a read.
TEST_F(RegistryTest, ABrokenFileWrittenBehindTheKeptDocumentIsRefused) {
  auto made = registry();
  made.setSettleMarginForTest(std::chrono::nanoseconds(0));
  const std::string good = readFile().dump();
  made.activeContext();
  ASSERT_TRUE(made.admissionFactsAtHand().has_value());

  Json otherSchema = readFile();
  otherSchema["schema"] = "tavrin.hosting-profile-registry.v2";
  // One text cannot be parsed at all and the other parses but names another schema, so both the
  // parsing and the checks after it are covered.
  for (const std::string& broken : {std::string("{"), otherSchema.dump()}) {
    SCOPED_TRACE(broken);
    writeFile(broken);
    EXPECT_EQ(made.admissionFactsAtHand(), std::nullopt);
    EXPECT_EQ(kindOf([&] { made.activeContext(); }), Kind::invalidRegistry);
    // A second call after the first refusal must fail too, which shows that a failed load does not
    // bring back the document kept earlier.
    EXPECT_EQ(kindOf([&] { made.activeProfileRequiresResume(); }), Kind::invalidRegistry);
    EXPECT_EQ(made.admissionFactsAtHand(), std::nullopt);
  }
  std::filesystem::remove(file_);
  // A missing file is reported as a system error, not a registry error. The constructor writes a
  // first file, but a later load does not create one in its place.
  EXPECT_THROW(made.activeContext(), corvel::SystemError);
  EXPECT_EQ(made.admissionFactsAtHand(), std::nullopt);

  // The same object works again once valid content is back, so a refusal leaves no lasting state
  // in it.
  writeFile(good);
  EXPECT_NO_THROW(made.activeContext());
  EXPECT_TRUE(made.admissionFactsAtHand().has_value());
}

// A claim writes the owner into the profile that has none. Each refused attempt is made first, and
// the file is then checked to be still unclaimed before the attempt that succeeds.
TEST_F(RegistryTest, StatusClaimsAnUnclaimedProfileOnlyForTheRightIdentity) {
  auto made = registry();
  // With credentials of another account: not claimed.
  auto required = made.status(identity("usr-a", "org-a"), credentials("usr-b", "org-b", "dev-b"), 0, 0);
  EXPECT_EQ(required.disposition, Disposition::switchRequired);
  EXPECT_FALSE(required.profileId);
  // Without credentials and with apps hosted: not claimed, the counts passed in are reported.
  required = made.status(identity("usr-a", "org-a"), std::nullopt, 2, 0);
  EXPECT_EQ(required.disposition, Disposition::switchRequired);
  EXPECT_EQ(required.appCount, 2);
  // This query does not claim: for a profile without an owner it returns nothing, and after the
  // claim below it returns a status for the same identity.
  EXPECT_FALSE(made.statusForKnownActiveProfile(identity("usr-a", "org-a"), std::nullopt));
  EXPECT_FALSE(readFile()["profiles"][0].contains("ownerUserId"));

  // No credentials and no apps or databases hosted, so nothing speaks against the claim and the
  // owner is written to the file.
  auto claimed = made.status(identity("usr-a", "org-a"), std::nullopt, 0, 0);
  EXPECT_EQ(claimed.disposition, Disposition::unprepared);
  EXPECT_EQ(readFile()["profiles"][0]["ownerUserId"], "usr-a");
  EXPECT_TRUE(made.statusForKnownActiveProfile(identity("usr-a", "org-a"), std::nullopt));

  // The workspace must not be empty, and 129 bytes are too many, the same length that is refused
  // for a profile id on load.
  for (const auto& bad : {identity("usr-a", ""), identity("usr-a", std::string(129, 'w'))}) {
    EXPECT_EQ(kindOf([&] { made.status(bad, std::nullopt, 0, 0); }), Kind::invalidIdentity);
  }
}

// Walks one switch from usr-a to usr-b and back. The calls must come in order: beginSwitch,
// updateTransition to securingLocalData, completeSwitch, then the account's credentials or
// markActiveReady to end the transition.
TEST_F(RegistryTest, AnAccountSwitchMovesThroughItsCheckpoints) {
  auto made = registry();
  made.status(identity("usr-a", "org-a"), std::nullopt, 0, 0);
  made.reconcileActiveProfile(credentials("usr-a", "org-a", "dev-a"));
  const std::string source = made.activeContext().profileId;

  // The active profile already belongs to this identity, so there is nothing to switch to and the
  // call is refused.
  EXPECT_EQ(kindOf([&] { made.beginSwitch(identity("usr-a", "org-a"), 1, 1); }),
            Kind::transitionConflict);
  const auto begun = made.beginSwitch(identity("usr-b", "org-b"), -3, 1);
  EXPECT_EQ(begun.phase, Phase::takingAppsOffline);
  EXPECT_EQ(begun.appCount, 0) << "raised to 0";
  EXPECT_EQ(modeOf(root_ / "Tavrin" / "HostingProfiles" / begun.targetProfileId), 0700);
  // Only one switch can be under way, so a request for a third account is refused while usr-b's is
  // recorded.
  EXPECT_EQ(kindOf([&] { made.beginSwitch(identity("usr-c", "org-c"), 0, 0); }),
            Kind::transitionConflict);
  EXPECT_TRUE(made.transitionTargets(identity("usr-b", "org-b")));
  // Too early: the phase is still takingAppsOffline, and completing is accepted only after
  // securingLocalData has been recorded.
  EXPECT_EQ(kindOf([&] { made.completeSwitch(); }), Kind::transitionConflict);

  made.updateTransition(Phase::securingLocalData);
  // Makes the target the active profile but keeps the transition, now in connectingAccount, so
  // that an agent restarted here still knows that the account is not connected.
  const auto completed = made.completeSwitch();
  EXPECT_TRUE(completed.reloadAgentRequired);
  EXPECT_EQ(completed.transitionPhase, Phase::connectingAccount);
  EXPECT_EQ(completed.profileId, begun.targetProfileId);
  EXPECT_TRUE(made.currentTransition()) << "still in the file";
  const auto context = made.activeContext();
  EXPECT_FALSE(context.usesLegacyStorage);
  EXPECT_EQ(context.runtimeRoot(),
            root_ / "Tavrin" / "HostingProfiles" / begun.targetProfileId / "DockerRuntime");

  // The wrong device keeps the transition; the right credentials end it.
  made.markActiveReady("usr-b", "org-b", std::string("dev-b"));
  EXPECT_FALSE(made.currentTransition());
  // The profile is now bound to dev-b, so credentials of the same account with another device are
  // refused.
  EXPECT_EQ(kindOf([&] { made.reconcileActiveProfile(credentials("usr-b", "org-b", "dev-x")); }),
            Kind::invalidIdentity);
  const std::string before = readFile().dump();
  made.reconcileActiveProfile(credentials("usr-b", "org-b", "dev-b"));
  EXPECT_EQ(readFile().dump(), before) << "nothing changed, nothing written";

  // Switching back finds the parked profile with resume pending (0/1 counts).
  const auto back = made.beginSwitch(identity("usr-a", "org-a"), 0, 0);
  // The profile parked by the first switch is found by its identity and reused, so no third
  // profile is made for usr-a.
  EXPECT_EQ(back.targetProfileId, source);
  made.updateTransition(Phase::securingLocalData);
  // The first switch stored 0 apps and 1 database for this profile. One database is enough to
  // leave a resume pending.
  EXPECT_EQ(made.completeSwitch().disposition, Disposition::readyToResume);
  EXPECT_TRUE(made.activeProfileRequiresResume());
  // Clears the pending resume, after which the profile counts as the same one again, while its
  // stored counts are kept.
  const auto resumed = made.markResumeComplete();
  EXPECT_EQ(resumed.disposition, Disposition::sameProfile);
  EXPECT_EQ(resumed.databaseCount, 1) << "the snapshot stays";
}

// The switch as the agent drives it, from whatever checkpoint the file records, to its end.
void driveSwitchToTheEnd(RuntimeHostingProfileRegistry& registry) {
  // Each round reads the phase from the registry and takes one step, so the loop can start at any
  // checkpoint and keeps no progress of its own.
  for (;;) {
    const auto transition = registry.currentTransition();
    if (!transition) {
      // Without a transition the switch is either not begun or already finished. It is finished
      // when there are two profiles and the active one does not use the legacy storage.
      if (registry.activeStatus().profileId &&
          registry.loadDocumentForTest().profiles.size() == 2 &&
          registry.activeContext().usesLegacyStorage == false) {
        return;
      }
      // Two apps are passed so that the profile being parked ends up with a resume pending, which
      // the caller checks.
      registry.beginSwitch({"usr-b", "org-b", std::nullopt}, 2, 0);
      continue;
    }
    switch (transition->phase) {
      case Phase::takingAppsOffline:
        registry.updateTransition(Phase::securingLocalData);
        break;
      case Phase::securingLocalData:
        registry.completeSwitch();
        break;
      case Phase::connectingAccount:
        registry.reconcileActiveProfile({.backendBaseURL = "https://h/api/v1",
                                         .orgId = "org-b",
                                         .ownerUserId = "usr-b",
                                         .deviceId = "dev-b",
                                         .sessionToken = corvel::SecretString(std::string(20, 't')),
                                         .sessionExpiresAt = std::chrono::system_clock::now()});
        break;
      default:
        // FAIL returns from the function, so an unexpected phase ends the endless loop instead of
        // repeating it.
        FAIL() << "a phase the registry never writes";
    }
  }
}

TEST_F(RegistryTest, ASwitchKilledAtAnyCheckpointIsFoundAndFinished) {
  {
    auto made = registry();
    made.status(identity("usr-a", "org-a"), std::nullopt, 0, 0);
    made.reconcileActiveProfile(credentials("usr-a", "org-a", "dev-a"));
  }
  // The state before the switch, with usr-a's profile claimed and bound to its device. Every round
  // puts this text back, so the rounds do not build on each other.
  const std::string start = readFile().dump();
  // Save 1 begins the switch, 2 secures local data, 3 completes it, 4 ends it.
  for (int killedAtSave = 1; killedAtSave <= 4; ++killedAtSave) {
    SCOPED_TRACE(killedAtSave);
    writeFile(start);
    // The switch runs in a child process because the kill has to end a whole process, with no
    // destructor or handler getting a chance to tidy up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto doomed = registry();
      int saves = 0;
      doomed.setBeforeSaveHookForTest([&] {
        // The hook runs before the save, so the save with this number does not take place and the
        // file keeps the result of the one before.
        if (++saves == killedAtSave) ::kill(::getpid(), SIGKILL);
      });
      // The child should die inside this call. If it does not, _exit ends it without running the
      // fixture's teardown, which would delete the parent's directory, and the signal check below
      // fails.
      driveSwitchToTheEnd(doomed);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // The file holds the last completed checkpoint, whole; a later agent carries the switch on.
    auto recovered = registry();
    const auto transition = recovered.currentTransition();
    // Indexed by the save that was prevented: killed before save 1 the file has no transition,
    // shown as idle, and killed before save 3 it still says securingLocalData.
    const Phase expected[] = {Phase::idle, Phase::takingAppsOffline, Phase::securingLocalData,
                              Phase::connectingAccount};
    EXPECT_EQ(transition ? transition->phase : Phase::idle, expected[killedAtSave - 1]);
    // The same routine now finishes the switch with a new registry object, starting from whatever
    // phase the killed process left.
    driveSwitchToTheEnd(recovered);
    const auto document = recovered.loadDocumentForTest();
    EXPECT_FALSE(document.transition);
    ASSERT_EQ(document.profiles.size(), 2u) << "the target profile was made once";
    for (const auto& profile : document.profiles) {
      if (profile.usesLegacyStorage) {
        EXPECT_EQ(profile.state, RuntimeHostingProfileLocalState::parked);
        EXPECT_TRUE(profile.resumePending);
      } else {
        EXPECT_EQ(profile.state, RuntimeHostingProfileLocalState::active);
        EXPECT_EQ(profile.deviceId, "dev-b");
      }
    }
    // Looks at the directory after the recovered run, so a temporary file left by the killed child
    // has to be gone by then.
    for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".registry.json."))
          << "a killed writer's temporary file is left: " << entry.path();
    }
  }
}

}  // namespace
}  // namespace tavrin
