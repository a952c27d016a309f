#include "filters/listed_name.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fat_drive.h"
#include "tests/support/in_child.h"
#include "tests/support/temp_dir.h"

namespace mf {
namespace {

using test::TempDir;

void write_file(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  test::write_bytes(path, "a few words in a file");
}

struct Listed {
  std::string path;  // below the root
  bool listed;
};

// A folder that tells case apart: each spelling is a file of its own, and a spelling that is not
// there is not this function's question. A link to a folder on the way is not a folder of the walks.
TEST(ListedAsNamed, AFolderThatTellsCaseApartListsEverySpellingItHolds) {
  TempDir tmp;
  const std::string root = (tmp / "docs").string();
  for (const char* name : {"/notes.txt", "/Notes.txt", "/Sub/a.txt", "/sub/b.txt", "/2024/1234"})
    write_file(root + name);
  // Links: to a file, which the walks offer under its own name, and to a folder, which they never
  // go through.
  write_file((tmp / "elsewhere" / "a.txt").string());
  std::filesystem::create_symlink(root + "/notes.txt", root + "/Sub/link.txt");
  std::filesystem::create_directory_symlink(tmp / "elsewhere", root + "/Sub/linked");
  for (const Listed& c : std::vector<Listed>{{"/notes.txt", true},
                                             {"/Notes.txt", true},
                                             {"/Sub/a.txt", true},
                                             {"/sub/b.txt", true},
                                             {"/2024/1234", true},
                                             {"/Sub/link.txt", true},
                                             {"/Sub/linked/a.txt", false}}) {
    EXPECT_EQ(listed_as_named(root + c.path, root), c.listed) << c.path;
  }
}

// On a drive that ignores case, every spelling of a name finds the file, and only the one its folder
// lists counts: for the file's own name and for each folder below the root, but not above it.
class ListedOnAFatDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    drive.emplace(tmp / "fat.img");
    if (!drive->ok()) GTEST_SKIP() << "no FAT drive here: " << drive->error();
    std::filesystem::create_directories(point);
    if (!drive->mount(point))
      GTEST_SKIP() << "cannot mount a FAT drive through FUSE here: " << drive->error();
  }

  TempDir tmp;
  const std::string point = (tmp / "usb").string();
  std::optional<test::FatDrive> drive;
};

TEST_F(ListedOnAFatDrive, OnlyTheSpellingTheFolderListsIsListed) {
  write_file(point + "/notes-today.txt");
  write_file(point + "/Docs/Sub/a.txt");
  std::filesystem::rename(point + "/notes-today.txt", point + "/Notes-Today.txt");
  ASSERT_TRUE(drive->unmount(point)) << std::strerror(errno);
  ASSERT_TRUE(drive->rename_unmounted("/Docs/Sub", "/Docs/SUB")) << drive->error();
  ASSERT_TRUE(drive->mount(point)) << drive->error();
  // Every spelling looks up.
  struct stat info {};
  for (const char* name : {"/notes-today.txt", "/NOTES-TODAY.TXT", "/Docs/Sub/a.txt", "/docs/sub/A.TXT"})
    ASSERT_EQ(::stat((point + name).c_str(), &info), 0) << name;

  for (const Listed& c : std::vector<Listed>{{"/Notes-Today.txt", true},
                                             {"/notes-today.txt", false},
                                             {"/NOTES-TODAY.TXT", false},
                                             {"/Docs/SUB/a.txt", true},
                                             {"/Docs/SUB", true},
                                             {"/Docs/Sub/a.txt", false},
                                             {"/Docs/Sub", false},
                                             {"/docs/SUB/a.txt", false},
                                             {"/Docs/SUB/A.txt", false}}) {
    EXPECT_EQ(listed_as_named(point + c.path, point), c.listed) << c.path;
  }
  // Above the root nothing is judged: a monitored folder given in another case keeps its files.
  EXPECT_TRUE(listed_as_named(point + "/Docs/SUB/a.txt", point + "/DOCS"));
  EXPECT_TRUE(listed_as_named(point + "/DOCS/SUB/a.txt", point + "/DOCS"));
  EXPECT_FALSE(listed_as_named(point + "/DOCS/Sub/a.txt", point + "/DOCS"));
  // A path outside the root, or no root: nothing is judged.
  EXPECT_TRUE(listed_as_named(point + "/notes-today.txt", (tmp / "elsewhere").string()));
  EXPECT_TRUE(listed_as_named(point + "/notes-today.txt", ""));
}

// Which spelling a folder lists is read from its listing; a folder whose listing cannot be read
// (searchable, not readable) cannot tell, and unreadable is not gone. Here the other spelling alone
// is there. Run as an ordinary user, whom the folder's mode binds.
TEST(ListedAsNamed, AFolderThatCannotBeListedCountsAsListingTheName) {
  if (const std::string why = test::cannot_run_as_ordinary_user(); !why.empty()) GTEST_SKIP() << why;
  TempDir tmp;
  const std::string root = (tmp / "docs").string();
  write_file(root + "/open/NOTES.TXT");
  write_file(root + "/closed/NOTES.TXT");
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  test::ModeRestored restored(root + "/closed");
  ASSERT_EQ(::chmod((root + "/closed").c_str(), 0311), 0);
  MF_EXPECT_AS_ORDINARY_USER({
    EXPECT_FALSE(listed_as_named(root + "/open/notes.txt", root));
    EXPECT_TRUE(listed_as_named(root + "/closed/notes.txt", root));
  });
}

}  // namespace
}  // namespace mf
