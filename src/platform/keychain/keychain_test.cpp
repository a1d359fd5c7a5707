/*
 * Checks the item calls of FileKeychain on real files: results across processes, names and modes
 * on disk, separation of items, damaged files, directories that are not private, injected statuses
 * and argument limits. Most tests add an item through the public calls, then change the files, the
 * directory or the process around it and look at the status of the next call. Child processes open
 * their own FileKeychain on the same directory, so what they see of each other's work comes from
 * the files. Where a helper runs the child, its exit code tells the parent which step failed.
 */
#include "platform/keychain/keychain.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/keychain/keychain_test_support.h"
#include "shared/foundation/encoding.h"

namespace corvel::keychain {
namespace {

using test::inChild;
using FileKeychainTest = test::KeychainTest;

// The one item most tests share. Callers get a fresh query each time, so no test can alter it for
// another.
ItemQuery sessionItem() {
  return {.service = "com.fennbrook.corvel.runtime-agent.session", .account = "device-session"};
}

std::string dataOf(const KeychainItem& item) { return std::string(item.data.view()); }

// Uses lstat so that a link would be judged itself and not its target. A path that cannot be read
// gives 0, which matches none of the modes expected below.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

TEST_F(FileKeychainTest, AddCopyUpdateAndDeleteAcrossTwoProcesses) {
  FileKeychain keychain(directory());
  const ItemAttributes attributes{.label = "Tavrin session",
                                  .accessible = Accessibility::afterFirstUnlockThisDeviceOnly};

  // The item is first written by another process, so the duplicate and the copy that follow depend
  // on what reached the disk.
  EXPECT_EQ(inChild([&] {
              FileKeychain other(directory());
              return other.secItemAdd(sessionItem(), attributes, asBytes("first")) == errSecSuccess
                         ? 0
                         : 1;
            }),
            0);
  EXPECT_EQ(keychain.secItemAdd(sessionItem(), attributes, asBytes("again")), errSecDuplicateItem);

  KeychainItem item;
  ASSERT_EQ(keychain.secItemCopyMatching(sessionItem(), item), errSecSuccess);
  EXPECT_EQ(dataOf(item), "first");
  EXPECT_EQ(item.attributes, attributes);

  const std::string second = "second";
  ASSERT_EQ(keychain.secItemUpdate(sessionItem(), {.data = asBytes(second)}), errSecSuccess);
  // The child has to see both the new data and the old attributes, since the update named the data
  // alone. It then deletes the item, and the parent must notice that without reopening its
  // keychain.
  EXPECT_EQ(inChild([&] {
              FileKeychain other(directory());
              KeychainItem seen;
              if (other.secItemCopyMatching(sessionItem(), seen) != errSecSuccess) return 1;
              if (dataOf(seen) != "second" || !(seen.attributes == attributes)) return 2;
              return other.secItemDelete(sessionItem()) == errSecSuccess ? 0 : 3;
            }),
            0);

  EXPECT_EQ(keychain.secItemCopyMatching(sessionItem(), item), errSecItemNotFound);
  EXPECT_EQ(keychain.secItemUpdate(sessionItem(), {.data = asBytes(second)}), errSecItemNotFound);
  EXPECT_EQ(keychain.secItemDelete(sessionItem()), errSecItemNotFound);
}

TEST_F(FileKeychainTest, NothingStoredReadsAsItemNotFound) {
  FileKeychain keychain(directory());  // its directory does not exist yet
  KeychainItem item;
  // A store that was never written counts as empty, so the answer is "not found" and not
  // errSecNotAvailable.
  EXPECT_EQ(keychain.secItemCopyMatching(sessionItem(), item), errSecItemNotFound);
  EXPECT_EQ(keychain.secItemDelete(sessionItem()), errSecItemNotFound);
  EXPECT_FALSE(std::filesystem::exists(directory()));  // reading makes nothing
}

TEST_F(FileKeychainTest, ItemsArePrivateFilesWhoseNamesCarryNoAccountText) {
  FileKeychain keychain(directory());
  // Used as a path, this account would climb three levels above the store; the check for "escape"
  // at the end looks for that.
  const ItemQuery hostile{.service = "svc", .account = "../../../escape/device-session"};
  const mode_t previous = ::umask(0);  // the modes must not depend on the umask
  // With a zero mask the system strips nothing from the requested modes, so a request wider than
  // 0700 or 0600 would show up below.
  const OSStatus added = keychain.secItemAdd(hostile, {}, asBytes("secret"));
  ::umask(previous);
  // Asserted after the mask is restored, because a failing ASSERT returns from the test and would
  // leave the whole process with a zero mask.
  ASSERT_EQ(added, errSecSuccess);

  EXPECT_EQ(modeOf(directory()), 0700u);
  EXPECT_EQ(modeOf(directory().parent_path()), 0700u);  // keychains/, made here too
  std::vector<std::filesystem::path> items;
  for (const auto& entry : std::filesystem::directory_iterator(directory())) {
    // Names with a leading dot are not counted as items, so the store may keep files of its own
    // beside them.
    if (entry.path().filename().string().front() != '.') items.push_back(entry.path());
  }
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], keychain.itemPathForTest(hostile));
  EXPECT_EQ(modeOf(items[0]), 0600u);
  EXPECT_EQ(items[0].filename().string().find("device-session"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root_ / "escape"));
}

TEST_F(FileKeychainTest, ItemsAreKeyedByClassServiceAccountAndStore) {
  FileKeychain agent(directory());
  FileKeychain desktop(userKeychainDirectory(kDesktopKeychainNamespace));
  const ItemQuery base{.service = "svc", .account = "acct"};
  ASSERT_EQ(agent.secItemAdd(base, {}, asBytes("base")), errSecSuccess);

  // Each query differs from the base item in one respect. "svca" with "cct" joins to the same
  // "svcacct" as "svc" with "acct", so a file name made from the plain joined text would collide.
  const struct {
    std::string_view why;
    Keychain& keychain;
    ItemQuery query;
  } cases[] = {
      {"other account", agent, {.service = "svc", .account = "acct2"}},
      {"other service", agent, {.service = "svc2", .account = "acct"}},
      {"service and account run together differently",
       agent,
       {.service = "svca", .account = "cct"}},
      {"the desktop's store", desktop, base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    KeychainItem item;
    EXPECT_EQ(c.keychain.secItemCopyMatching(c.query, item), errSecItemNotFound);
    // The stored data is the case's own description, so a read that landed on another case's item
    // would return the wrong text.
    EXPECT_EQ(c.keychain.secItemAdd(c.query, {}, asBytes(c.why)), errSecSuccess);
    ASSERT_EQ(c.keychain.secItemCopyMatching(c.query, item), errSecSuccess);
    EXPECT_EQ(dataOf(item), c.why);
  }
  // Read last, after the other items were added, to show that none of them replaced the base item.
  KeychainItem item;
  ASSERT_EQ(agent.secItemCopyMatching(base, item), errSecSuccess);
  EXPECT_EQ(dataOf(item), "base");
}

TEST_F(FileKeychainTest, AnUpdateChangesOnlyWhatItNames) {
  FileKeychain keychain(directory());
  ASSERT_EQ(keychain.secItemAdd(sessionItem(), {.label = "old"}, asBytes("data")), errSecSuccess);
  // Names just the accessibility, so the label "old" and the data must come back as they were
  // added.
  ASSERT_EQ(keychain.secItemUpdate(sessionItem(), {.accessible = Accessibility::whenUnlocked}),
            errSecSuccess);
  KeychainItem item;
  ASSERT_EQ(keychain.secItemCopyMatching(sessionItem(), item), errSecSuccess);
  EXPECT_EQ(dataOf(item), "data");
  EXPECT_EQ(item.attributes,
            (ItemAttributes{.label = "old", .accessible = Accessibility::whenUnlocked}));
}

TEST_F(FileKeychainTest, ReadersAndAKilledWriterSeeTheOldOrTheNewItemNeverAMix) {
  FileKeychain keychain(directory());
  // Each value is 262144 copies of one letter, so a file holding part of one and part of the
  // other, or a shortened one, equals neither.
  const std::string a(256 * 1024, 'a');
  const std::string b(256 * 1024, 'b');
  ASSERT_EQ(keychain.secItemAdd(sessionItem(), {}, asBytes(a)), errSecSuccess);
  // The number passed in labels the failure message; -1 stands for the read made after the writer
  // was killed.
  auto holdsAOrB = [&](int read) {
    KeychainItem item;
    const OSStatus status = keychain.secItemCopyMatching(sessionItem(), item);
    if (status == errSecSuccess && (dataOf(item) == a || dataOf(item) == b)) return true;
    ADD_FAILURE() << "read " << read << ": status " << status << ", " << item.data.size()
                  << " bytes";
    return false;
  };

  // The number of reads before the kill grows from 20 to 160, which spreads the moment of death
  // over different points of the writer's work.
  for (int round = 1; round <= 8; ++round) {
    SCOPED_TRACE(round);
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(progress[0]);
      FileKeychain writer(directory());
      // Runs until it is killed. Even updates write b and odd ones a, so consecutive updates
      // change the content.
      for (int update = 0;; ++update) {
        const std::string& next = update % 2 == 0 ? b : a;
        if (writer.secItemUpdate(sessionItem(), {.data = asBytes(next)}) != errSecSuccess) {
          // _Exit ends the forked child at once, without running exit handlers or returning into
          // the test runner it inherited.
          std::_Exit(1);
        }
        // One byte after the first finished update tells the parent that the writer is at work, so
        // its reads overlap with later updates.
        if (update == 0 && ::write(progress[1], "u", 1) != 1) std::_Exit(2);
      }
    }
    ::close(progress[1]);
    // The parent has closed its own write end, so if the child dies before reporting, this read
    // returns 0 and the test fails instead of hanging.
    char started = 0;
    ASSERT_EQ(::read(progress[0], &started, 1), 1);
    ::close(progress[0]);
    // Reads race the writer, then the writer dies wherever it is.
    for (int read = 0; read < 20 * round; ++read) {
      // One bad read ends the loop, which avoids a failure message for each remaining read.
      if (!holdsAOrB(read)) break;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A writer that left through one of its own exit codes was not killed by a signal, and the
    // round would then have proved nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: " << status;
    EXPECT_TRUE(holdsAOrB(-1));
  }

  // Leftover temporary files are removed by the next write, so one more update must succeed before
  // the directory is searched for them.
  ASSERT_EQ(keychain.secItemUpdate(sessionItem(), {.data = asBytes("after")}), errSecSuccess);
  for (const auto& entry : std::filesystem::directory_iterator(directory())) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();  // cleaned up
  }
}

TEST_F(FileKeychainTest, ADamagedItemReadsAsDecodeError) {
  FileKeychain keychain(directory());
  ASSERT_EQ(keychain.secItemAdd(sessionItem(), {}, asBytes("payload")), errSecSuccess);
  const auto path = keychain.itemPathForTest(sessionItem());
  const auto size = std::filesystem::file_size(path);

  {
    // Overwrites one byte in the middle and keeps the length, so a size check alone would not
    // notice. The inner block closes the file, which flushes the byte before the item is read.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(size / 2));
    file.put('\xff');
  }
  KeychainItem item;
  EXPECT_EQ(keychain.secItemCopyMatching(sessionItem(), item), errSecDecode);
  // Second kind of damage: the file loses its second half.
  std::filesystem::resize_file(path, size / 2);
  EXPECT_EQ(keychain.secItemCopyMatching(sessionItem(), item), errSecDecode);
  EXPECT_EQ(keychain.secItemDelete(sessionItem()), errSecSuccess);  // a damaged item can be removed
}

TEST_F(FileKeychainTest, AStoreDirectoryThatIsNotPrivateIsNotUsed) {
  FileKeychain keychain(directory());
  ASSERT_EQ(keychain.secItemAdd(sessionItem(), {}, asBytes("x")), errSecSuccess);
  KeychainItem item;

  // The mode becomes 0700 + 0040 + 0010 = 0750. Access for the group is enough to have both the
  // read and the write refused.
  std::filesystem::permissions(directory(), std::filesystem::perms::owner_all |
                                                std::filesystem::perms::group_read |
                                                std::filesystem::perms::group_exec);
  EXPECT_EQ(keychain.secItemCopyMatching(sessionItem(), item), errSecNotAvailable);
  EXPECT_EQ(keychain.secItemAdd({.service = "other"}, {}, asBytes("x")), errSecNotAvailable);
  // Made private again first, so that the link is the one remaining reason for the next refusal.
  std::filesystem::permissions(directory(), std::filesystem::perms::owner_all);

  const auto linked = root_ / "linked";
  std::filesystem::create_directory_symlink(directory(), linked);
  FileKeychain throughLink(linked);
  EXPECT_EQ(throughLink.secItemCopyMatching(sessionItem(), item), errSecNotAvailable);
}

TEST_F(FileKeychainTest, AnInjectedStatusAnswersTheNextCallOfItsKindOnly) {
  FileKeychain keychain(directory());
  ASSERT_EQ(keychain.secItemAdd(sessionItem(), {}, asBytes("x")), errSecSuccess);
  KeychainItem item;

  // Two entries inject different statuses into the same call, to show that an earlier one does not
  // linger.
  const struct {
    KeychainCall call;
    OSStatus status;
    std::function<OSStatus()> run;
  } cases[] = {
      {KeychainCall::secItemCopyMatching, errSecInteractionNotAllowed,
       [&] { return keychain.secItemCopyMatching(sessionItem(), item); }},
      {KeychainCall::secItemCopyMatching, errSecAuthFailed,
       [&] { return keychain.secItemCopyMatching(sessionItem(), item); }},
      {KeychainCall::secItemUpdate, errSecIO,
       [&] { return keychain.secItemUpdate(sessionItem(), {.label = "l"}); }},
      {KeychainCall::secItemAdd, errSecNotAvailable,
       [&] { return keychain.secItemAdd({.service = "new"}, {}, asBytes("y")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    keychain.failNextCallForTest(c.call, c.status);
    // A delete between injection and use must give its ordinary answer and leave the waiting
    // status in place.
    EXPECT_EQ(keychain.secItemDelete({.service = "absent"}), errSecItemNotFound);  // other kind
    EXPECT_EQ(c.run(), c.status);
    // The second run reaches the store. For the add this also shows that the injected failure
    // stored nothing, since otherwise the answer would be errSecDuplicateItem.
    EXPECT_EQ(c.run(), errSecSuccess);
  }
}

TEST_F(FileKeychainTest, RefusesWhatItCannotKeep) {
  FileKeychain keychain(directory());
  // One byte over the limit, 1048577 in all; the service name below is likewise 4097 bytes against
  // a limit of 4096.
  const std::string huge(kMaxItemDataBytes + 1, 'x');
  const struct {
    std::string_view why;
    ItemQuery query;
    std::string_view data;
  } cases[] = {
      {"synchronisation", {.service = "s", .synchronizable = true}, "x"},
      {"a key item", {.itemClass = ItemClass::key, .applicationTag = {1}}, "x"},
      {"a service too long", {.service = std::string(kMaxItemNameBytes + 1, 's')}, "x"},
      {"data too large", {.service = "s"}, huge},
  };
  // Each case breaks a single rule and the store is empty, so errSecParam can be traced to the
  // rule named in the trace.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(keychain.secItemAdd(c.query, {}, asBytes(c.data)), errSecParam);
  }
}

}  // namespace
}  // namespace corvel::keychain
