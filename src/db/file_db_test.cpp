#include "db/file_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/result_assert.h"
#include "tests/support/temp_dir.h"

namespace mf {

struct FileDbTestAccess {
  static sqlite3* connection(FileDb& db) { return db.connection(); }
};

namespace {

using test::TempDir;
using test::write_bytes;

// Runs SQL on the database's own connection; SQLite's message on failure, "" on success.
std::string exec(FileDb& db, const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(FileDbTestAccess::connection(db), sql.c_str(), nullptr, nullptr, &message);
  // A failure that comes without a message still returns a non-empty text, so callers can compare
  // with "" to test for success.
  std::string out = rc == SQLITE_OK ? "" : (message != nullptr ? message : "error");
  // sqlite3_free accepts a null pointer, so the message is released on both paths after being
  // copied into out.
  sqlite3_free(message);
  return out;
}

// The single text value of a query on the database's own connection (NULL reads "NULL").
std::string scalar(FileDb& db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(FileDbTestAccess::connection(db), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sql;
  // "NO ROW", "NULL" and the empty text stay three different results, so a missing row is never
  // mistaken for an empty value.
  std::string out = "NO ROW";
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    out = text == nullptr ? "NULL" : reinterpret_cast<const char*>(text);
  }
  sqlite3_finalize(stmt);
  return out;
}

// Every field gets a fixed, non-empty value, so tests can check each one is stored and read back.
// Only the path, the folder id and the status vary.
FileUpsert file(std::string path, std::optional<std::int64_t> directory_id,
                FileStatus status = FileStatus::Pending) {
  FileUpsert f;
  f.file_path = std::move(path);
  f.file_name = "x.pdf";
  f.file_type = "pdf";
  f.file_category = "document";
  f.mime_type = "application/pdf";
  f.file_size = 1234;
  f.modified_time = 1700000000;
  f.fingerprint = "fp";
  f.directory_id = directory_id;
  f.status = status;
  f.detection_method = "extension";
  return f;
}

class FileDbTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so db() is never reached on an empty
  // optional.
  void SetUp() override {
    auto opened = FileDb::open(tmp_ / "job_log.db");
    ASSERT_OK(opened);
    // Held in an optional so a test can reset() it to close the database and then open the same
    // file again.
    db_.emplace(std::move(*opened));
  }

  // sync_directories takes the whole wanted list, so the fixture passes every folder added so far
  // in folders_. Passing only the new folder would remove the earlier ones together with their
  // files.
  std::int64_t add_folder(const std::string& path) {
    auto sync = db().sync_directories(folders_ = with(folders_, path));
    EXPECT_OK(sync);
    auto id = db().directory_id_for_path(path);
    EXPECT_OK(id) << path;
    EXPECT_TRUE(id.ok() && id->has_value()) << path;
    return id->value_or(-1);
  }

  // Takes the list by value, so add_folder can assign the grown copy straight back to folders_.
  static std::vector<std::string> with(std::vector<std::string> list, const std::string& path) {
    list.push_back(path);
    return list;
  }

  FileDb& db() { return *db_; }

  TempDir tmp_;
  std::optional<FileDb> db_;
  std::vector<std::string> folders_;
};

TEST_F(FileDbTest, OpeningCreatesTheSchemaOnceAndConfiguresTheConnection) {
  // Leaves out SQLite's own tables named sqlite_..., and sorts by name, so the text depends only
  // on the tables and indexes the application creates.
  const std::string schema_query =
      "SELECT group_concat(type || ':' || name, ',') FROM "
      "(SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name)";
  const std::string schema = scalar(db(), schema_query);
  EXPECT_EQ(schema,
            "table:directories,table:files,index:idx_files_content_hash,index:idx_files_directory,"
            "index:idx_files_path,index:idx_files_status");
  EXPECT_EQ(scalar(db(), "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(scalar(db(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(db(), "PRAGMA synchronous"), "1");  // NORMAL: the log is synced at checkpoints
  EXPECT_EQ(scalar(db(), "PRAGMA busy_timeout"), "5000");

  // A folder and a file are stored before the reopen, so the second open runs against a populated
  // file and must keep the row.
  const std::int64_t id = add_folder("/data/a");
  ASSERT_OK(db().upsert_file(file("/data/a/x.pdf", id)));
  // Closes the first connection before the second open, so only one FileDb holds the file.
  db_.reset();
  auto again = FileDb::open(tmp_ / "job_log.db");
  ASSERT_OK(again);
  EXPECT_EQ(scalar(*again, schema_query), schema);
  EXPECT_EQ(scalar(*again, "PRAGMA foreign_keys"), "1");
  auto kept = again->get_file_by_path("/data/a/x.pdf");
  ASSERT_OK(kept);
  EXPECT_TRUE(kept->has_value());
}

TEST(FileDbOpen, FailsWithSqlitesMessageWhereNoFileCanBeCreated) {
  TempDir tmp;
  write_bytes(tmp / "file", "x");
  // The first path has a missing parent folder and the second has a regular file as its parent.
  // Both must fail with SQLite's own message.
  for (const auto& path : {tmp / "missing/job_log.db", tmp / "file/job_log.db"}) {
    auto opened = FileDb::open(path);
    ASSERT_FALSE(opened.ok()) << path;
    EXPECT_EQ(opened.error(), "unable to open database file");
  }
  // The comma operator writes 4096 bytes of 'j' before opening. The file exists but has no SQLite
  // header.
  auto not_a_database = (write_bytes(tmp / "junk.db", std::string(4096, 'j')), FileDb::open(tmp / "junk.db"));
  ASSERT_FALSE(not_a_database.ok());
  EXPECT_EQ(not_a_database.error(), "file is not a database");
}

TEST_F(FileDbTest, ForeignKeysAreEnforced) {
  // Folder 999 does not exist, so the insert breaks the foreign key. A file with no folder at all
  // is accepted.
  auto orphan = db().upsert_file(file("/data/a/x.pdf", 999));
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");
  EXPECT_OK(db().upsert_file(file("/loose/x.pdf", std::nullopt)));

  const std::int64_t id = add_folder("/data/a");
  ASSERT_OK(db().upsert_file(file("/data/a/x.pdf", id)));
  // Deleting a folder that still holds a file is refused, which is why removing a folder has to
  // delete its files first.
  EXPECT_EQ(exec(db(), "DELETE FROM directories WHERE id = " + std::to_string(id)),
            "FOREIGN KEY constraint failed");
}

TEST_F(FileDbTest, UpsertKeepsIdCreatedAtAndError) {
  const std::int64_t id = add_folder("/data/a");
  ASSERT_OK(db().upsert_file(file("/data/a/x.pdf", id)));
  auto first = db().get_file_by_path("/data/a/x.pdf");
  ASSERT_OK(first);
  ASSERT_TRUE(first->has_value());
  // Right after the first insert, updated_at holds the same text as created_at.
  const std::string created = scalar(db(), "SELECT created_at FROM files");
  EXPECT_EQ(scalar(db(), "SELECT updated_at FROM files"), created);

  ASSERT_OK(db().mark_failed("/data/a/x.pdf", "service timed out"));
  // The short sleep lets the new updated_at text differ from created_at.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  FileUpsert changed = file("/data/a/x.pdf", id);
  changed.file_size = 99;
  changed.content_hash = "h";
  changed.mime_type.reset();
  // Upserting the same path keeps one row with the same id and created_at. The status goes back to
  // Pending, but the earlier error text stays. Given fields replace the stored ones, and the reset
  // mime_type is stored as NULL.
  ASSERT_OK(db().upsert_file(changed));

  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM files"), "1");
  EXPECT_EQ(scalar(db(), "SELECT created_at FROM files"), created);
  EXPECT_NE(scalar(db(), "SELECT updated_at FROM files"), created);
  auto second = db().get_file_by_path("/data/a/x.pdf");
  ASSERT_OK(second);
  ASSERT_TRUE(second->has_value());
  const FileRecord& r = **second;
  EXPECT_EQ(r.id, (*first)->id);
  EXPECT_EQ(r.status, FileStatus::Pending);
  EXPECT_EQ(r.error, "service timed out");
  EXPECT_EQ(r.file_size, 99);
  EXPECT_EQ(r.content_hash, "h");
  EXPECT_EQ(r.mime_type, std::nullopt);
  EXPECT_EQ(r.directory_id, id);
  EXPECT_EQ(r.file_name, "x.pdf");
  EXPECT_EQ(r.modified_time, 1700000000);
  EXPECT_EQ(r.detection_method, "extension");
}

TEST_F(FileDbTest, OutcomesAreRecordedPerPath) {
  const std::int64_t id = add_folder("/data/a");
  ASSERT_OK(db().upsert_file(file("/data/a/x.pdf", id)));
  ASSERT_OK(db().mark_failed("/data/a/x.pdf", "broken"));
  EXPECT_EQ((*db().get_file_by_path("/data/a/x.pdf"))->status, FileStatus::Failed);
  EXPECT_EQ(scalar(db(), "SELECT status FROM files"), "failed");
  ASSERT_OK(db().set_content_hash("/data/a/x.pdf", "abc123"));
  // Marking the file processed clears the error and keeps the content hash set just before.
  ASSERT_OK(db().mark_processed("/data/a/x.pdf"));
  auto record = db().get_file_by_path("/data/a/x.pdf");
  ASSERT_OK(record);
  ASSERT_TRUE(record->has_value());
  EXPECT_EQ((*record)->status, FileStatus::Processed);
  EXPECT_EQ((*record)->error, std::nullopt);
  EXPECT_EQ((*record)->content_hash, "abc123");

  // A path without a row changes nothing and is no error.
  EXPECT_OK(db().mark_processed("/data/a/none.pdf"));
  EXPECT_OK(db().mark_failed("/data/a/none.pdf", "x"));
  EXPECT_OK(db().set_content_hash("/data/a/none.pdf", "x"));
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM files"), "1");
  auto none = db().get_file_by_path("/data/a/none.pdf");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  // An empty reason is stored as the empty text, not as NULL.
  ASSERT_OK(db().mark_failed("/data/a/x.pdf", std::string_view()));
  EXPECT_EQ((*db().get_file_by_path("/data/a/x.pdf"))->error, "");

  ASSERT_OK(db().delete_file("/data/a/x.pdf"));
  // Deleting a path that is already gone is no error.
  EXPECT_OK(db().delete_file("/data/a/x.pdf"));
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM files"), "0");
}

TEST(FileStatusText, ReadsBackByTheStoredRule) {
  // Only the exact lowercase words map to Processed or Failed, with "embedded" also read as
  // Processed. Any other text, including other letter case, "" or an unknown word, reads as
  // Pending. Writing produces only the three lowercase words.
  const std::pair<const char*, FileStatus> cases[] = {
      {"pending", FileStatus::Pending},    {"processed", FileStatus::Processed},
      {"embedded", FileStatus::Processed}, {"failed", FileStatus::Failed},
      {"FAILED", FileStatus::Pending},     {"Processed", FileStatus::Pending},
      {"", FileStatus::Pending},           {"queued", FileStatus::Pending},
  };
  for (const auto& [text, status] : cases) EXPECT_EQ(file_status_from_text(text), status) << text;
  EXPECT_EQ(file_status_text(FileStatus::Pending), "pending");
  EXPECT_EQ(file_status_text(FileStatus::Processed), "processed");
  EXPECT_EQ(file_status_text(FileStatus::Failed), "failed");
}

TEST_F(FileDbTest, StoredStatusTextsReadBackByTheRule) {
  ASSERT_OK(db().upsert_file(file("/f/a.pdf", std::nullopt)));
  ASSERT_OK(db().upsert_file(file("/f/b.pdf", std::nullopt)));
  // Plants texts the API never writes, to show that reading applies the same rule to stored rows.
  ASSERT_EQ(exec(db(), "UPDATE files SET status = 'embedded' WHERE file_path = '/f/a.pdf'"), "");
  ASSERT_EQ(exec(db(), "UPDATE files SET status = 'FAILED' WHERE file_path = '/f/b.pdf'"), "");
  EXPECT_EQ((*db().get_file_by_path("/f/a.pdf"))->status, FileStatus::Processed);
  EXPECT_EQ((*db().get_file_by_path("/f/b.pdf"))->status, FileStatus::Pending);
}

TEST_F(FileDbTest, AStoredValueOfTheWrongTypeFailsTheQuery) {
  const std::int64_t id = add_folder("/data/a");
  ASSERT_OK(db().upsert_file(file("/data/a/x.pdf", id)));
  ASSERT_OK(db().upsert_file(file("/data/a/y.pdf", id)));
  // Stores text in an integer column. The read of that row fails with a message naming the column,
  // and files_in_directory fails as a whole instead of skipping the row. The other file still
  // reads.
  ASSERT_EQ(exec(db(), "UPDATE files SET file_size = 'big' WHERE file_path = '/data/a/y.pdf'"), "");
  auto one = db().get_file_by_path("/data/a/y.pdf");
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error(), "Invalid column type Text at index: 6, name: file_size");
  auto all = db().files_in_directory(id);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error(), "Invalid column type Text at index: 6, name: file_size");
  EXPECT_OK(db().get_file_by_path("/data/a/x.pdf"));
}

TEST_F(FileDbTest, DirectoryForFileMatchesWholeComponents) {
  struct Case {
    std::vector<std::string> stored;
    std::string file;
    std::optional<std::string> folder;
  };
  // Each case checks one rule. A match needs whole path components. The deepest stored folder
  // wins, as in /data against /data/a/b. Case counts, and _ and % are taken literally. A stored
  // trailing slash still matches, as does the folder path itself. A relative stored path and an
  // empty list never match.
  const Case cases[] = {
      {{"/data/a", "/data/ab"}, "/data/ab/x.pdf", "/data/ab"},
      {{"/data/ab", "/data/a"}, "/data/a/x.pdf", "/data/a"},
      {{"/data/a"}, "/data/ab/x.pdf", std::nullopt},
      {{"/data/a"}, "/data/a/x.pdf", "/data/a"},
      {{"/data/a"}, "/data/a/deep/er/x.pdf", "/data/a"},
      {{"/data/a"}, "/data/a", "/data/a"},
      {{"/DATA/A"}, "/data/a/x.pdf", std::nullopt},
      {{"/data/a_b"}, "/data/axb/y.pdf", std::nullopt},
      {{"/data/a_b"}, "/data/a_b/y.pdf", "/data/a_b"},
      {{"/data/%"}, "/data/anything/y.pdf", std::nullopt},
      {{"/data/a/"}, "/data/a/x.pdf", "/data/a/"},
      {{"/data", "/data/a/b"}, "/data/a/b/x.pdf", "/data/a/b"},
      {{"/data", "/data/a/b"}, "/data/a/x.pdf", "/data"},
      {{"data/a"}, "/data/a/x.pdf", std::nullopt},
      {{}, "/data/a/x.pdf", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case gets its own database, so folders from earlier cases cannot match.
    TempDir tmp;
    auto opened = FileDb::open(tmp / "job_log.db");
    ASSERT_OK(opened);
    ASSERT_OK(opened->sync_directories(c.stored));
    auto found = opened->directory_for_file(c.file);
    ASSERT_OK(found);
    std::optional<std::int64_t> want;
    // The expected id comes from the exact-text lookup of the folder the case names.
    if (c.folder) want = *opened->directory_id_for_path(*c.folder);
    EXPECT_EQ(*found, want) << c.file << " against " << (c.stored.empty() ? "" : c.stored.front());
  }
}

TEST_F(FileDbTest, DirectoryLookupsUseExactTexts) {
  const std::int64_t id = add_folder("/data/a");
  auto exact = db().directory_id_for_path("/data/a");
  ASSERT_OK(exact);
  EXPECT_EQ(*exact, id);
  // Lookups compare exact texts, so "/data/a/" does not find the folder stored as "/data/a".
  auto slash = db().directory_id_for_path("/data/a/");
  ASSERT_OK(slash);
  EXPECT_EQ(*slash, std::nullopt);
  EXPECT_TRUE(db().directory_exists(id));
  EXPECT_FALSE(db().directory_exists(id + 1));
  EXPECT_FALSE(db().directory_exists(std::nullopt));
}

TEST_F(FileDbTest, SyncDirectoriesAddsAndRemovesWithTheirFiles) {
  ASSERT_OK(db().sync_directories({"/b", "/c"}));
  const std::int64_t b = **db().directory_id_for_path("/b");
  const std::int64_t c = **db().directory_id_for_path("/c");
  ASSERT_OK(db().upsert_file(file("/b/1.pdf", b)));
  ASSERT_OK(db().upsert_file(file("/c/1.pdf", c)));
  ASSERT_OK(db().upsert_file(file("/c/2.pdf", c)));
  ASSERT_OK(db().upsert_file(file("/loose.pdf", std::nullopt)));

  // The duplicate "/a" counts once. The result lists /a as added and /c as removed. /c's two files
  // go with it, while the file with no folder stays.
  auto sync = db().sync_directories({"/a", "/b", "/a"});
  ASSERT_OK(sync);
  EXPECT_EQ(*sync, (DirectorySync{{"/a"}, {"/c"}}));
  EXPECT_EQ(
      scalar(db(),
             "SELECT group_concat(file_path, ',') FROM (SELECT file_path FROM files ORDER BY file_path)"),
      "/b/1.pdf,/loose.pdf");
  EXPECT_EQ(**db().directory_id_for_path("/b"), b);  // kept folders keep their id

  auto again = db().sync_directories({"/a", "/b"});
  ASSERT_OK(again);
  EXPECT_EQ(*again, DirectorySync{});

  // "/b/" is a different text from "/b", so the sync adds it and removes "/b". The new row gets an
  // id above every earlier one.
  auto trailing = db().sync_directories({"/a", "/b/"});
  ASSERT_OK(trailing);
  EXPECT_EQ(*trailing, (DirectorySync{{"/b/"}, {"/b"}}));
  EXPECT_GT(**db().directory_id_for_path("/b/"), c);  // ids are never reused
}

TEST_F(FileDbTest, FolderIdsAreNeverReused) {
  // The service keeps a folder's vectors under its id: a new folder must never take over the id
  // of one that was removed, not even of the newest one, and not after the database is reopened.
  ASSERT_OK(db().sync_directories({"/a", "/b"}));
  const std::int64_t b = **db().directory_id_for_path("/b");
  ASSERT_OK(db().sync_directories({"/a"}));
  ASSERT_OK(db().sync_directories({"/a", "/c"}));
  const std::int64_t c = **db().directory_id_for_path("/c");
  EXPECT_GT(c, b);

  // Removes the newest folder and reopens the file, so the new folder /d must still get an id
  // above c rather than take c's id again.
  ASSERT_OK(db().remove_directory("/c"));
  db_.reset();
  auto reopened = FileDb::open(tmp_ / "job_log.db");
  ASSERT_OK(reopened);
  ASSERT_OK(reopened->sync_directories({"/a", "/d"}));
  EXPECT_GT(**reopened->directory_id_for_path("/d"), c);
}

TEST_F(FileDbTest, SyncWithNoFoldersRemovesEveryFolderAndItsFiles) {
  const std::int64_t a = add_folder("/a");
  const std::int64_t b = add_folder("/b");
  ASSERT_OK(db().upsert_file(file("/a/1.pdf", a)));
  ASSERT_OK(db().upsert_file(file("/b/1.pdf", b)));
  // An empty wanted list removes every stored folder, and their files with them.
  auto sync = db().sync_directories({});
  ASSERT_OK(sync);
  EXPECT_EQ(*sync, (DirectorySync{{}, {"/a", "/b"}}));
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM files"), "0");
  EXPECT_TRUE(db().list_directories()->empty());
}

TEST_F(FileDbTest, RemoveDirectoryDeletesItsFilesFirst) {
  const std::int64_t a = add_folder("/a");
  const std::int64_t b = add_folder("/b");
  ASSERT_OK(db().upsert_file(file("/a/1.pdf", a)));
  ASSERT_OK(db().upsert_file(file("/b/1.pdf", b)));
  ASSERT_OK(db().remove_directory("/a"));
  EXPECT_EQ(*db().directory_id_for_path("/a"), std::nullopt);
  EXPECT_FALSE(db().get_file_by_path("/a/1.pdf")->has_value());
  EXPECT_TRUE(db().get_file_by_path("/b/1.pdf")->has_value());

  // A folder that is not stored deletes nothing.
  EXPECT_OK(db().remove_directory("/nowhere"));
  EXPECT_OK(db().remove_directory("/b/"));
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM directories"), "1");
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM files"), "1");
}

TEST_F(FileDbTest, ListsFoldersWithZeroFileCounts) {
  auto empty = db().list_directories();
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
  const std::int64_t a = add_folder("/a");
  ASSERT_OK(db().upsert_file(file("/a/1.pdf", a)));
  const std::int64_t b = add_folder("/b");
  auto listed = db().list_directories();
  ASSERT_OK(listed);
  // Folders come back in the order they were added. The count field reads 0 even for /a, which
  // holds a file.
  EXPECT_EQ(*listed, (std::vector<DirectoryRecord>{{a, "/a", 0}, {b, "/b", 0}}));
}

TEST_F(FileDbTest, FilesInDirectoryReturnsOnlyThatFolder) {
  const std::int64_t a = add_folder("/a");
  const std::int64_t b = add_folder("/b");
  ASSERT_OK(db().upsert_file(file("/a/1.pdf", a)));
  ASSERT_OK(db().upsert_file(file("/a/2.pdf", a)));
  ASSERT_OK(db().upsert_file(file("/b/1.pdf", b)));
  auto files = db().files_in_directory(a);
  ASSERT_OK(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].file_path, "/a/1.pdf");
  EXPECT_EQ((*files)[1].file_path, "/a/2.pdf");
  // An id that matches no folder gives an empty list, not an error.
  EXPECT_TRUE(db().files_in_directory(b + 100)->empty());
}

TEST_F(FileDbTest, ValuesAreBoundNeverSpliced) {
  // Holds a quote, double quotes, a semicolon, an SQL comment, the LIKE wildcards % and _, and
  // non-ASCII bytes. Every call below must store and match the path exactly as given.
  const std::string odd = "/data/it's \"quoted\"; DROP TABLE files; --%_\xC3\xA9";
  const std::int64_t id = add_folder(odd);
  ASSERT_OK(db().upsert_file(file(odd + "/x.pdf", id)));
  ASSERT_OK(db().mark_failed(odd + "/x.pdf", "it's broken"));
  auto record = db().get_file_by_path(odd + "/x.pdf");
  ASSERT_OK(record);
  ASSERT_TRUE(record->has_value());
  EXPECT_EQ((*record)->error, "it's broken");
  EXPECT_EQ(*db().directory_for_file(odd + "/x.pdf"), id);
  ASSERT_OK(db().remove_directory(odd));
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM files"), "0");
}

TEST_F(FileDbTest, ManyDifferentStatementsOutgrowTheCacheSafely) {
  const std::int64_t id = add_folder("/a");
  // Runs every statement-running method three times over, so each statement is used again after
  // many others have run. The delete of /a/2.pdf names a path with no row, which is no error.
  for (int round = 0; round < 3; ++round) {
    ASSERT_OK(db().upsert_file(file("/a/1.pdf", id)));
    ASSERT_OK(db().mark_failed("/a/1.pdf", "e"));
    ASSERT_OK(db().mark_processed("/a/1.pdf"));
    ASSERT_OK(db().set_content_hash("/a/1.pdf", "h"));
    ASSERT_OK(db().get_file_by_path("/a/1.pdf"));
    ASSERT_OK(db().files_in_directory(id));
    ASSERT_OK(db().directory_id_for_path("/a"));
    ASSERT_OK(db().directory_for_file("/a/1.pdf"));
    ASSERT_OK(db().list_directories());
    EXPECT_TRUE(db().directory_exists(id));
    ASSERT_OK(db().sync_directories({"/a", "/b"}));
    ASSERT_OK(db().remove_directory("/b"));
    ASSERT_OK(db().delete_file("/a/2.pdf"));
  }
  // set_content_hash after mark_processed leaves the status alone, so the last round ends at
  // Processed.
  EXPECT_EQ((*db().get_file_by_path("/a/1.pdf"))->status, FileStatus::Processed);
}

}  // namespace
}  // namespace mf

namespace mf {
namespace {

// A database of the first version (no count of service deaths, no full stamp) opens with the
// columns added; its rows read as before, with no stamp, and take one when written.
TEST(FileDbOpen, AnOlderDatabaseGetsTheNewColumnsAndKeepsItsRows) {
  test::TempDir tmp;
  const auto path = tmp / "job_log.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // This schema lacks the death count and the nanosecond, inode and change-time columns. It
    // holds one folder and one processed file.
    const char* old_schema = R"(
      CREATE TABLE directories (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL UNIQUE,
                                file_count INTEGER DEFAULT 0);
      CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, file_path TEXT NOT NULL UNIQUE,
          file_name TEXT, file_type TEXT, file_category TEXT, mime_type TEXT, file_size INTEGER,
          modified_time INTEGER, fingerprint TEXT, content_hash TEXT, directory_id INTEGER,
          status TEXT NOT NULL DEFAULT 'pending', error TEXT, detection_method TEXT,
          created_at TEXT NOT NULL, updated_at TEXT,
          FOREIGN KEY (directory_id) REFERENCES directories(id));
      INSERT INTO directories (path) VALUES ('/docs');
      INSERT INTO files (file_path, file_name, file_size, modified_time, content_hash, directory_id, status,
                         created_at)
          VALUES ('/docs/a.txt', 'a.txt', 40, 1700000000, 'hash', 1, 'processed', '2024-01-01T00:00:00+00:00');)";
    ASSERT_EQ(sqlite3_exec(db, old_schema, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto opened = FileDb::open(path);
  ASSERT_OK(opened);
  auto record = opened->get_file_by_path("/docs/a.txt");
  ASSERT_OK(record);
  ASSERT_TRUE(*record);
  EXPECT_EQ((*record)->status, FileStatus::Processed);
  EXPECT_EQ((*record)->modified_time, 1700000000);
  EXPECT_EQ((*record)->content_hash, "hash");
  // The added columns are NULL for the old row and read back as empty optionals. The death count
  // reads 0.
  EXPECT_FALSE((*record)->modified_time_ns);
  EXPECT_FALSE((*record)->inode);
  EXPECT_FALSE((*record)->change_time_ns);
  EXPECT_EQ(*opened->service_deaths("/docs/a.txt"), 0);

  FileVersion version;
  version.file_size = 41;
  version.modified_time = 1700000001;
  // This is 1700000001 seconds times one billion plus 250,000,000 nanoseconds, so 1700000001.25 s,
  // which agrees with modified_time.
  version.modified_time_ns = 1'700'000'001'250'000'000;
  version.inode = 99;
  version.change_time_ns = 1'700'000'002'000'000'000;
  version.fingerprint = "fp";
  // The version replaces size, times, inode and fingerprint, but leaves the status and the content
  // hash as stored.
  ASSERT_OK(opened->set_file_version("/docs/a.txt", version));
  record = opened->get_file_by_path("/docs/a.txt");
  EXPECT_EQ((*record)->file_size, 41);
  EXPECT_EQ((*record)->modified_time, 1700000001);
  EXPECT_EQ((*record)->modified_time_ns, 1'700'000'001'250'000'000);
  EXPECT_EQ((*record)->inode, 99);
  EXPECT_EQ((*record)->change_time_ns, 1'700'000'002'000'000'000);
  EXPECT_EQ((*record)->fingerprint, "fp");
  EXPECT_EQ((*record)->status, FileStatus::Processed);
  EXPECT_EQ((*record)->content_hash, "hash");
  EXPECT_OK(opened->set_file_version("/docs/none.txt", version));  // no row: nothing changes
}

// Whatever is at the database's path that is no database fails the open with a text, at once (a
// FIFO never holds it), and is left exactly as it was.
TEST(FileDb, SomethingThatIsNoDatabaseFailsTheOpenAndIsLeftUntouched) {
  TempDir tmp;
  std::string header;
  {
    auto made = FileDb::open(tmp / "real.db");
    ASSERT_OK(made);
  }
  // These are the first 100 bytes of a database FileDb just created, the size of SQLite's file
  // header. They are used to build a file that starts well and then holds junk.
  header = test::read_bytes(tmp / "real.db").substr(0, 100);
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::string error;
  };
  const auto text = [](std::string bytes) {
    // Captures the bytes by value, because the maker is called after text has returned.
    return [bytes](const std::filesystem::path& file) { write_bytes(file, bytes); };
  };
  const std::vector<Case> cases = {
      {"garbage", text(std::string(3000, 'g')), "file is not a database"},
      {"a folder", [](const std::filesystem::path& f) { std::filesystem::create_directory(f); },
       "not a regular file"},
      {"a FIFO", [](const std::filesystem::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); },
       "not a regular file"},
      {"junk after a valid header", text(header + std::string(8192, 'j')), "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = tmp / (c.name + ".db");
    c.make(path);
    // symlink_status does not follow links. The type read before and after the open shows nothing
    // was put in place of the path.
    const auto type = std::filesystem::symlink_status(path).type();
    // Only a regular file is read for its bytes. Reading a FIFO would wait for a writer.
    const std::string bytes = type == std::filesystem::file_type::regular ? test::read_bytes(path) : "";
    auto opened = FileDb::open(path);
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().find(c.error), std::string::npos) << opened.error();
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), type);
    if (type == std::filesystem::file_type::regular) {
      EXPECT_EQ(test::read_bytes(path), bytes);
    }
    // A failed open must leave no journal, WAL or shared-memory file next to the path.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      EXPECT_FALSE(std::filesystem::exists(path.string() + suffix)) << suffix;
    }
  }
}

}  // namespace
}  // namespace mf
