#include "pipeline/store_healer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/file_db.h"
#include "tests/support/log_recorder.h"
#include "tests/support/raw_db.h"
#include "tests/support/result_assert.h"
#include "tests/support/temp_dir.h"
#include "utils/locked.h"

namespace mf {
namespace {

using test::RawDb;
using test::TempDir;

// A data directory with a file database and a document store of the service's shape.
struct HealRig {
  TempDir tmp;
  std::filesystem::path store_file = tmp / "Embeddings/doc_embedding/embeddings.db";
  std::shared_ptr<Locked<FileDb>> file_db;

  HealRig() {
    std::filesystem::create_directories(store_file.parent_path());
    auto opened = FileDb::open(tmp / "job_log.db");
    if (!opened) throw std::runtime_error(opened.error());
    file_db = std::make_shared<Locked<FileDb>>(std::move(*opened));
    RawDb(store_file)
        .exec(
            "CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, fullPath TEXT UNIQUE, "
            "summary TEXT, modifiedAt TEXT, lastMonitored TEXT, directory_id INTEGER, dim INTEGER, vector "
            "BLOB, metadata TEXT DEFAULT '{}')");
  }

  void record(const std::string& path) {
    FileUpsert upsert;
    upsert.file_path = path;
    upsert.file_name = "f";
    upsert.file_type = "txt";
    ASSERT_OK(file_db->lock()->upsert_file(upsert));
  }

  void vector(const std::string& path, const char* written = "'2026-01-01T00:00:00'") {
    RawDb(store_file)
        .exec("INSERT INTO items (fullPath, lastMonitored) VALUES ('" + path + "', " + written + ")");
  }

  std::vector<std::string> vectors() const {
    return RawDb(store_file).rows("SELECT fullPath FROM items ORDER BY fullPath");
  }
};

// A vector is kept when its path is a record's path as stored or in the service's form; every
// other one goes, whatever its write time. Stores that are missing or have no table are passed by.
TEST(StoreHealer, RemovesExactlyTheVectorsWithoutARecord) {
  HealRig rig;
  rig.record("/data/a.txt");
  rig.record("/data//b.txt");      // the service stores /data/b.txt
  rig.record("/data/./c/d.txt/");  // and /data/c/d.txt
  for (const char* path :
       {"/data/a.txt", "/data/b.txt", "/data/c/d.txt", "/data/gone.txt", "/data/a.txt.bak"})
    rig.vector(path);
  rig.vector("/data/never-written.txt", "NULL");
  std::filesystem::create_directories(rig.tmp / "Embeddings/image_embedding");
  RawDb(rig.tmp / "Embeddings/image_embedding/embeddings.db").exec("CREATE TABLE other (x)");

  test::LogRecorder log;
  StoreHealer healer(rig.file_db, rig.tmp.path());
  EXPECT_TRUE(healer.heal_now());
  EXPECT_EQ(rig.vectors(), (std::vector<std::string>{"/data/a.txt", "/data/b.txt", "/data/c/d.txt"}));
  EXPECT_TRUE(log.contains("Removed 3 vector(s) of files that are no longer indexed from " +
                           rig.store_file.string()));
  EXPECT_EQ(healer.completed_passes(), 1u);
  // Nothing left to do: the next pass changes nothing.
  EXPECT_TRUE(healer.heal_now());
  EXPECT_EQ(rig.vectors().size(), 3u);
}

// A store another connection holds under a write transaction keeps its rows and the pass fails;
// the healer's own thread tries again and finishes once the store is free.
TEST(StoreHealer, APassAStoreRefusedIsTriedAgainOnItsOwn) {
  HealRig rig;
  rig.record("/data/a.txt");
  rig.vector("/data/a.txt");
  rig.vector("/data/gone.txt");
  StoreHealer healer(rig.file_db, rig.tmp.path());
  {
    RawDb holder(rig.store_file);
    holder.exec("BEGIN IMMEDIATE");
    test::LogRecorder log;
    EXPECT_FALSE(healer.heal_now());
    EXPECT_TRUE(log.contains("[cleanup] could not delete from " + rig.store_file.string()));
    EXPECT_EQ(rig.vectors().size(), 2u);
    healer.request();  // asked while the store is still held
    holder.exec("ROLLBACK");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (healer.completed_passes() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(healer.completed_passes(), 1u);
  EXPECT_EQ(rig.vectors(), std::vector<std::string>{"/data/a.txt"});
}

}  // namespace
}  // namespace mf
