/*
 * Checks the store behind `.tavrin/project.json` against real temporary folders, looking at the
 * outcome from outside: raw bytes, permission bits and the kind of error thrown. Fixture tests
 * each get their own directory, so no state passes between them. Some go through save, load and
 * unlink; others plant a document or a link by hand first, so that reading and refusing are tested
 * apart from the store's own writer. The last test lets several child processes save into one
 * folder and compares their reports with what is on disk.
 */
#include "cli/controlcore/project_metadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "cli/controlcore/controlcore_test_support.h"
#include "cli/testing/cli_test_support.h"
#include "shared/foundation/system_error.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
namespace Store = TavrinProjectMetadataStore;
using Kind = TavrinProjectMetadataError::Kind;

constexpr const char* kProject = "prj_0f6d8a0c-4d31-4f61-9d44-0a3b9b1c7e55";

// Binary mode keeps the bytes unaltered for exact comparison. A file that cannot be opened reads
// as an empty string, so a comparison with expected text fails instead of throwing.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// symlink_status looks at a link itself and not at its target. The mask drops the "unknown" marker
// but keeps the set-id and sticky bits, so an equality check also fails on those.
fs::perms modeOf(const fs::path& path) {
  return fs::symlink_status(path).permissions() & fs::perms::mask;
}

// An operation that completes ends in the runtime_error below, and exceptions of other types pass
// straight through. Either way the test fails, so a returned kind proves that the store itself
// refused.
Kind kindOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const TavrinProjectMetadataError& error) {
    return error.kind();
  }
  throw std::runtime_error("no binding error");
}

class ProjectMetadataTest : public ::testing::Test {
 protected:
  fs::path folder() const { return directory_.path(); }
  fs::path document() const { return folder() / ".tavrin" / "project.json"; }
  // Works with or without an existing `.tavrin`, and truncates an earlier document. The temporary
  // stream closes at the end of its statement, so the store sees the complete text on the next
  // call.
  void writeDocument(const std::string& text) {
    fs::create_directories(folder() / ".tavrin");
    std::ofstream(document(), std::ios::binary) << text;
  }

  testing::TemporaryDirectory directory_{"tvpm"};
};

TEST_F(ProjectMetadataTest, AFolderWithoutABindingLoadsNothingAndUnlinksQuietly) {
  // An absent binding is an ordinary empty result for both loaders, not an error; kindOf would
  // throw here.
  EXPECT_FALSE(Store::loadUnscoped(folder()));
  EXPECT_FALSE(Store::load(folder(), "org-1"));
  EXPECT_NO_THROW(Store::unlink(folder()));
}

TEST_F(ProjectMetadataTest, SavesAPrivateDocumentAndReadsItBack) {
  const auto saved = Store::save(folder(), kProject, "org-1", "app-1", /*replaceExisting=*/false);
  EXPECT_EQ(saved, TavrinProjectMetadata::make(kProject, "org-1", "app-1"));
  EXPECT_EQ(Store::load(folder(), "org-1"), saved);
  // Modes 0700 for the directory and 0600 for both files.
  EXPECT_EQ(modeOf(folder() / ".tavrin"), fs::perms::owner_all);
  EXPECT_EQ(modeOf(document()), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(modeOf(folder() / ".tavrin" / ".gitignore"),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(slurp(folder() / ".tavrin" / ".gitignore"), "project.json\n");
  // Compares the whole file byte for byte: keys in ascending order, two spaces of indentation and
  // a closing line feed. Reordering or reformatting the writer's output breaks this even if it
  // still parses.
  EXPECT_EQ(slurp(document()),
            "{\n  \"app_id\": \"app-1\",\n  \"project_id\": \"" + std::string(kProject) +
                "\",\n  \"schema\": \"tavrin.project.v1\",\n  \"workspace_id\": \"org-1\"\n}\n");
  // `.gitignore` lists only `project.json`, so git would offer any leftover file with another name
  // for commit. None starting with `.project-` may remain after a save.
  for (const auto& entry : fs::directory_iterator(folder() / ".tavrin")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".project-")) << entry.path();
  }
}

TEST_F(ProjectMetadataTest, AnExistingBindingOfTheWorkspaceWinsUnlessReplaced) {
  Store::save(folder(), kProject, "org-1", "app-1", false);
  const std::string before = slurp(document());
  // Narrows the mode to 0400, so that the 0600 seen below shows that a save repairs permissions
  // even when it keeps the existing document.
  fs::permissions(document(), fs::perms::owner_read);
  // Asks for a different project and app in the same workspace. Without replacement the caller
  // gets the stored record back, so it must use the returned value and not its own arguments.
  const auto kept = Store::save(folder(), "prj_other", "org-1", "app-2", false);
  EXPECT_EQ(kept.appId, "app-1");
  EXPECT_EQ(kept.projectId, kProject);
  EXPECT_EQ(slurp(document()), before);
  EXPECT_EQ(modeOf(document()), fs::perms::owner_read | fs::perms::owner_write);

  // Keeping the existing binding applies within one workspace only; for another workspace the same
  // flag leads to an error, and only replaceExisting gets past it.
  EXPECT_EQ(kindOf([&] { Store::save(folder(), "prj_x", "org-2", "app-3", false); }),
            Kind::workspaceMismatch);
  const auto replaced = Store::save(folder(), "prj_x", "org-2", "app-3", /*replaceExisting=*/true);
  EXPECT_EQ(Store::loadUnscoped(folder()), replaced);

  EXPECT_EQ(kindOf([&] { Store::load(folder(), "org-1"); }), Kind::workspaceMismatch);
  // This block alone would pass if nothing were thrown; the check just above already proves that
  // this load fails. `expected` is the workspace asked for, `actual` the one in the document.
  try {
    Store::load(folder(), "org-1");
  } catch (const TavrinProjectMetadataError& error) {
    EXPECT_EQ(error.expected(), "org-1");
    EXPECT_EQ(error.actual(), "org-2");
    EXPECT_STREQ(error.what(), "This project is linked to a different Tavrin workspace.");
  }
}

TEST_F(ProjectMetadataTest, AnExistingGitignoreIsLeftAsItIs) {
  fs::create_directory(folder() / ".tavrin");
  // The content differs from the store's own "project.json\n", so an overwrite or an append would
  // show.
  std::ofstream(folder() / ".tavrin" / ".gitignore") << "*\n";
  Store::save(folder(), kProject, "org-1", "app-1", false);
  EXPECT_EQ(slurp(folder() / ".tavrin" / ".gitignore"), "*\n");
}

TEST_F(ProjectMetadataTest, AnInvalidIdentifierFailsAfterTheDirectoryIsPrepared) {
  EXPECT_EQ(kindOf([&] { Store::save(folder(), kProject, "org-1", "", false); }),
            Kind::invalidMetadata);
  // A rejected save still leaves a `.tavrin` directory with mode 0700 behind, but no document.
  // Moving validation ahead of the preparation would change this outcome.
  EXPECT_TRUE(fs::is_directory(folder() / ".tavrin"));
  EXPECT_EQ(modeOf(folder() / ".tavrin"), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(document()));
}

TEST_F(ProjectMetadataTest, ValidatesTheFormatsOfARecord) {
  // The 4 bytes of "prj_" and these 124 make 128, the longest project id accepted; one more "a"
  // makes 129 and is refused.
  const std::string tail127(124, 'a');
  // All three ids pass at 128 bytes and fail at 129. After the prefix, a letter outside ASCII, a
  // hyphen, an underscore and a digit pass, while a space, a dot and a slash do not. The bare
  // prefix is enough for a project id, but an empty workspace id is refused.
  const struct {
    std::string projectId, workspaceId, appId;
    bool valid;
  } cases[] = {
      {"prj_", "w", "a", true},
      {"prj_" + tail127, "w", "a", true},         // 128 bytes
      {"prj_" + tail127 + "a", "w", "a", false},  // 129 bytes
      {"prj_É-_9", "w", "a", true},
      {"prj_a b", "w", "a", false},
      {"prj_a.b", "w", "a", false},
      {"prj_a/b", "w", "a", false},
      {"project", "w", "a", false},
      {kProject, "", "a", false},
      {kProject, std::string(129, 'w'), "a", false},
      {kProject, std::string(128, 'w'), std::string(128, 'a'), true},
      {kProject, "w", std::string(129, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.projectId + " " + c.workspaceId + " " + c.appId);
    const auto record = TavrinProjectMetadata::make(c.projectId, c.workspaceId, c.appId);
    if (c.valid) {
      // Each record is checked against its own workspace id, so a refusal comes from the format
      // and not from a workspace mismatch.
      EXPECT_NO_THROW(record.validate(c.workspaceId));
    } else {
      EXPECT_EQ(kindOf([&] { record.validate(c.workspaceId); }), Kind::invalidMetadata);
    }
  }
  // make takes no schema, so the field is changed afterwards to get an otherwise valid record with
  // a different one.
  auto schema = TavrinProjectMetadata::make(kProject, "w", "a");
  schema.schema = "tavrin.project.v2";
  EXPECT_EQ(kindOf([&] { schema.validate("w"); }), Kind::invalidMetadata);
}

TEST_F(ProjectMetadataTest, RefusesDocumentsThatAreNotABinding) {
  const std::string valid =
      R"({"schema":"tavrin.project.v1","project_id":"prj_a","workspace_id":"w","app_id":"a"})";
  // An unknown field is tolerated: a document with additional keys still loads.
  writeDocument(
      R"({"schema":"tavrin.project.v1","project_id":"prj_a","workspace_id":"w","app_id":"a","later":1})");
  EXPECT_TRUE(Store::loadUnscoped(folder()));

  // Puts the spaces before the closing brace, where JSON allows them: (size - 1) + (16384 - size)
  // + 1 gives exactly 16384 bytes, the largest document accepted.
  const std::string padded =
      valid.substr(0, valid.size() - 1) + std::string(16384 - valid.size(), ' ') + "}";
  ASSERT_EQ(padded.size(), 16384u);
  writeDocument(padded);
  EXPECT_TRUE(Store::loadUnscoped(folder()));
  // A trailing space is valid JSON too, so at 16385 bytes only the size can cause the refusal.
  writeDocument(padded + " ");
  EXPECT_EQ(kindOf([&] { Store::loadUnscoped(folder()); }), Kind::invalidMetadata);

  // In turn: a field left out, another schema, a number where a string belongs, and text that does
  // not parse. All four give the same kind.
  for (const std::string& text : std::vector<std::string>{
           R"({"schema":"tavrin.project.v1","project_id":"prj_a","workspace_id":"w"})",
           R"({"schema":"tavrin.project.v2","project_id":"prj_a","workspace_id":"w","app_id":"a"})",
           R"({"schema":"tavrin.project.v1","project_id":7,"workspace_id":"w","app_id":"a"})",
           "not json"}) {
    SCOPED_TRACE(text);
    writeDocument(text);
    EXPECT_EQ(kindOf([&] { Store::loadUnscoped(folder()); }), Kind::invalidMetadata);
  }
}

TEST_F(ProjectMetadataTest, NeverFollowsALinkInTheBinding) {
  // The target holds a valid document, so a store that followed the link would load it
  // successfully; each refusal below is therefore due to the link.
  testing::TemporaryDirectory elsewhere{"tvel"};
  std::ofstream(elsewhere.path() / "project.json")
      << R"({"schema":"tavrin.project.v1","project_id":"prj_a","workspace_id":"w","app_id":"a"})";

  // .tavrin as a link to a directory.
  fs::permissions(elsewhere.path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
  // Mode 0755 differs from the 0700 that save gives its directory, so a chmod through the link
  // would be visible.
  const auto elsewhereMode = modeOf(elsewhere.path());
  fs::create_directory_symlink(elsewhere.path(), folder() / ".tavrin");
  EXPECT_EQ(kindOf([&] { Store::loadUnscoped(folder()); }), Kind::unsafeMetadataDirectory);
  // replaceExisting permits replacing a binding, not passing through a link.
  EXPECT_EQ(kindOf([&] { Store::save(folder(), kProject, "w", "a", true); }),
            Kind::unsafeMetadataDirectory);
  EXPECT_EQ(kindOf([&] { Store::unlink(folder()); }), Kind::unsafeMetadataDirectory);
  EXPECT_TRUE(fs::exists(elsewhere.path() / "project.json"));
  EXPECT_EQ(modeOf(elsewhere.path()), elsewhereMode);  // no chmod went through the link
  fs::remove(folder() / ".tavrin");

  // project.json as a link to a file.
  fs::create_directory(folder() / ".tavrin");
  // With a real directory and a linked document the kind changes from unsafeMetadataDirectory to
  // invalidMetadata.
  fs::create_symlink(elsewhere.path() / "project.json", document());
  EXPECT_EQ(kindOf([&] { Store::loadUnscoped(folder()); }), Kind::invalidMetadata);
  EXPECT_EQ(kindOf([&] { Store::unlink(folder()); }), Kind::invalidMetadata);
  EXPECT_TRUE(fs::is_symlink(document()));
  const auto before = modeOf(elsewhere.path() / "project.json");
  EXPECT_EQ(kindOf([&] { Store::save(folder(), kProject, "w", "a", false); }),
            Kind::invalidMetadata);
  EXPECT_EQ(modeOf(elsewhere.path() / "project.json"), before);
  // Removes the link, not its target. The plain remove of `.tavrin` that follows needs an empty
  // directory, so it would throw if the refused save had left a file there.
  fs::remove(document());

  // A dangling .tavrin link cannot be created over.
  fs::remove(folder() / ".tavrin");
  fs::create_directory_symlink(folder() / "gone", folder() / ".tavrin");
  EXPECT_EQ(kindOf([&] { Store::save(folder(), kProject, "w", "a", false); }),
            Kind::unsafeMetadataDirectory);
  // Creating the directory through the dangling link would have made this target.
  EXPECT_FALSE(fs::exists(folder() / "gone"));
}

TEST_F(ProjectMetadataTest, TheProjectFolderMustBeARealDirectory) {
  std::ofstream(folder() / "file") << "x";
  // The link leads to a folder that is acceptable by itself, so its refusal comes from being a
  // link.
  fs::create_directory_symlink(folder(), folder() / "link");
  EXPECT_EQ(kindOf([&] { Store::loadUnscoped(folder() / "file"); }), Kind::invalidProjectDirectory);
  EXPECT_EQ(kindOf([&] { Store::save(folder() / "link", kProject, "w", "a", false); }),
            Kind::invalidProjectDirectory);
  // A path that does not exist is reported as a system error; invalidProjectDirectory is for
  // something that exists but is not a real directory.
  EXPECT_THROW(Store::loadUnscoped(folder() / "missing"), corvel::SystemError);
  EXPECT_THROW(Store::save(folder() / "missing", kProject, "w", "a", false), corvel::SystemError);
  // Dot segments are removed as text: "link/.." is the folder itself, not the link's parent.
  EXPECT_NO_THROW(Store::save(folder() / "link" / "..", kProject, "w", "a", false));
  EXPECT_TRUE(fs::exists(document()));
}

TEST_F(ProjectMetadataTest, UnlinkRemovesTheDocumentOnly) {
  Store::save(folder(), kProject, "org-1", "app-1", false);
  Store::unlink(folder());
  EXPECT_FALSE(fs::exists(document()));
  // `.tavrin` stays in place with its `.gitignore`.
  EXPECT_TRUE(fs::exists(folder() / ".tavrin" / ".gitignore"));
}

TEST(TavrinProjectMetadata, TheProjectKeyDependsOnTheProjectIdAlone) {
  const auto one = TavrinProjectMetadata::make(kProject, "org-1", "app-1");
  const auto two = TavrinProjectMetadata::make(kProject, "org-2", "app-2");
  EXPECT_EQ(one.projectKey(), two.projectKey());
  EXPECT_EQ(one.projectKey().size(), 64u);
  EXPECT_EQ(one.projectKey().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(one.projectKey(), TavrinProjectMetadata::make("prj_b", "org-1", "app-1").projectKey());
  // Pins one exact key. A changed derivation could still give 64 lowercase hex digits that depend
  // on the id alone, and would pass the checks above.
  EXPECT_EQ(TavrinProjectMetadata::make("prj_", "w", "a").projectKey(),
            "5d087ce3b650cba0368af72746a4af21096345fecedc29ce730907c69aada889");
}

TEST(TavrinProjectMetadataStore, TheFirstOfSeveralProcessesBindsTheFolder) {
  testing::TemporaryDirectory folder{"tvrace"};
  constexpr int kWriters = 6;
  std::vector<std::string> winners;
  for (const std::string& line :
       controlcore_test::raceChildren("save-binding", kWriters, {folder.path().string()})) {
    winners.push_back(line);
  }
  // Without this count, a child that printed nothing would go unnoticed, as the loop below only
  // compares the lines it gets.
  ASSERT_EQ(winners.size(), static_cast<std::size_t>(kWriters));
  const auto onDisk = Store::loadUnscoped(folder.path());
  ASSERT_TRUE(onDisk);
  // Every process has to report the app id that ended up on disk, including those that lost the
  // race and had asked for another.
  for (const std::string& winner : winners) EXPECT_EQ(winner, onDisk->appId);
  for (const auto& entry : fs::directory_iterator(folder.path() / ".tavrin")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".project-")) << entry.path();
  }
}

}  // namespace
}  // namespace tavrin
