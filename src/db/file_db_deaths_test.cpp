// The file database's count of service deaths per file and the look-up of files below a folder.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/file_db.h"
#include "tests/support/result_assert.h"
#include "tests/support/temp_dir.h"

namespace mf {
namespace {

using test::TempDir;

// Fills only the path, name, type and fingerprint. The fingerprint is the field that decides
// whether an upsert keeps or clears the stored death count.
FileUpsert file(const std::string& path, std::optional<std::string> fingerprint) {
  FileUpsert f;
  f.file_path = path;
  f.file_name = "x";
  f.file_type = "txt";
  f.fingerprint = std::move(fingerprint);
  return f;
}

// Traces the count. A path with no row reports 0. Two deaths on /a give 1, then 2. A re-upsert
// with the same fp1 keeps 2. An upsert with fp2 resets it to 0, and the next death counts 1.
// mark_processed clears it to 0 again.
TEST(ServiceDeaths, CountUntilSuccessOrAChangedFingerprint) {
  TempDir tmp;
  auto db = *FileDb::open(tmp / "job_log.db");
  EXPECT_EQ(*db.record_service_death("/none"), 0);  // no row, nothing counted
  ASSERT_OK(db.upsert_file(file("/a", "fp1")));
  EXPECT_EQ(*db.record_service_death("/a"), 1);
  EXPECT_EQ(*db.record_service_death("/a"), 2);
  ASSERT_OK(db.upsert_file(file("/a", "fp1")));  // same content: the count stays
  EXPECT_EQ(*db.service_deaths("/a"), 2);
  ASSERT_OK(db.upsert_file(file("/a", "fp2")));  // changed on disk: a fresh start
  EXPECT_EQ(*db.service_deaths("/a"), 0);
  EXPECT_EQ(*db.record_service_death("/a"), 1);
  ASSERT_OK(db.mark_processed("/a"));
  EXPECT_EQ(*db.service_deaths("/a"), 0);
}

TEST(ServiceDeaths, AnOlderDatabaseGainsTheColumn) {
  TempDir tmp;
  {
    // The inner scope closes this FileDb, so the raw connection below is the only one that changes
    // the file.
    auto db = *FileDb::open(tmp / "job_log.db");
    ASSERT_OK(db.upsert_file(file("/kept", "fp")));
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((tmp / "job_log.db").c_str(), &raw), SQLITE_OK);
  // Drops the column by hand, so the reopen has to add it back while the /kept row survives.
  ASSERT_EQ(sqlite3_exec(raw, "ALTER TABLE files DROP COLUMN service_deaths", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  auto reopened = FileDb::open(tmp / "job_log.db");
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_TRUE((*reopened->get_file_by_path("/kept")).has_value());
  EXPECT_EQ(*reopened->record_service_death("/kept"), 1);
}

// Of the six paths, only /d/a and /d/sub/b lie below /d. The paths /d0, /d-x and /dd share its
// text but not a whole component. A trailing slash gives the same list, and an unknown folder
// gives an empty one.
TEST(FilePathsUnder, ListsWholeComponentsOnly) {
  TempDir tmp;
  auto db = *FileDb::open(tmp / "job_log.db");
  for (const char* p : {"/d/a", "/d/sub/b", "/d0/c", "/d-x/e", "/dd/f", "/e/g"})
    ASSERT_OK(db.upsert_file(file(p, "x")));
  auto under = *db.file_paths_under("/d");
  // Sorted first, because the order of the returned paths is not what is checked.
  std::sort(under.begin(), under.end());
  EXPECT_EQ(under, (std::vector<std::string>{"/d/a", "/d/sub/b"}));
  EXPECT_EQ(*db.file_paths_under("/d/"), under);
  EXPECT_TRUE(db.file_paths_under("/nothing")->empty());
}

}  // namespace
}  // namespace mf
