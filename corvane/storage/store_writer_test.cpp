#include "corvane/storage/store_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <vector>

#include "corvane/core/errors.h"
#include "corvane/storage/sqlite_store.h"
#include "tests/support/in_child.h"
#include "tests/support/raw_db.h"
#include "tests/support/small_fs.h"
#include "tests/support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using mf::test::RawDb;
using mf::test::TempDir;
using namespace std::chrono_literals;

StoreUpsert row_of(const std::string& path, nlohmann::json directory_id = 1) {
  return StoreUpsert{path,
                     fs::path(path).filename().string(),
                     "summary",
                     "2025-01-02T03:04:05Z",
                     std::vector<float>{0.5f, -1.0f, 2.0f},
                     std::move(directory_id),
                     nullptr};
}

// Holds every commit of a writer at its start until released, and records each transaction's row
// count, so a test can queue rows while a commit is pending.
class CommitGate {
 public:
  std::function<void(std::size_t)> hook() {
    return [this](std::size_t rows) {
      std::unique_lock lock(mutex_);
      sizes_.push_back(rows);
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    };
  }
  // Waits (60 s at most, against hangs) until `count` commits have reached the gate.
  bool reached(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return sizes_.size() >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::size_t> sizes() {
    std::lock_guard lock(mutex_);
    return sizes_;
  }

 private:
  std::mutex mutex_;  // guards sizes_ and open_
  std::condition_variable changed_;
  std::vector<std::size_t> sizes_;
  bool open_ = false;
};

bool ready(const std::future<std::int64_t>& f) {
  return f.wait_for(0s) == std::future_status::ready;
}

std::string failure_of(std::future<std::int64_t>& f) {
  try {
    f.get();
  } catch (const ServiceError& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(StoreWriter, AnswersOnlyAfterTheRowIsCommitted) {
  TempDir tmp;
  const fs::path db = tmp.path() / "document" / "embeddings.db";
  CommitGate gate;
  StoreWriter writer(db, {5000ms, gate.hook()});
  ASSERT_TRUE(fs::is_regular_file(db));

  auto first = writer.submit(row_of("/docs/a.txt"));
  ASSERT_TRUE(gate.reached(1));
  // The row is written but not committed: no answer yet, and another connection does not see it.
  EXPECT_FALSE(ready(first));
  RawDb raw(db);
  EXPECT_EQ(raw.value("SELECT count(*) FROM items"), "0");

  gate.release();
  const std::int64_t id = first.get();
  EXPECT_EQ(raw.rows("SELECT id, fullPath, name, directory_id, dim, length(vector) FROM items"),
            (std::vector<std::string>{std::to_string(id) + "|/docs/a.txt|a.txt|1|3|12"}));
}

TEST(StoreWriter, FilesFinishedTogetherShareOneCommit) {
  TempDir tmp;
  const fs::path db = tmp.path() / "embeddings.db";
  CommitGate gate;
  StoreWriter writer(db, {5000ms, gate.hook()});

  auto first = writer.submit(row_of("/docs/first.txt"));
  ASSERT_TRUE(gate.reached(1));
  // Queued while the first commit is pending: one transaction for all of them, a bad row among them
  // failing alone (an array is no folder id).
  std::vector<std::future<std::int64_t>> more;
  for (const char* path : {"/docs/b.txt", "/docs/c.txt", "/docs/d.txt"})
    more.push_back(writer.submit(row_of(path)));
  auto bad = writer.submit(row_of("/docs/bad.txt", nlohmann::json::array({1, 2})));
  auto again = writer.submit(row_of("/docs/b.txt", 7));  // the same path twice: one row, the later values
  gate.release();

  std::set<std::int64_t> ids{first.get()};
  for (auto& f : more) ids.insert(f.get());
  EXPECT_EQ(ids.size(), 4U);
  EXPECT_EQ(again.get(), *std::next(ids.begin()));
  EXPECT_NE(failure_of(bad).find("Unsupported directory_id"), std::string::npos);
  EXPECT_EQ(gate.sizes(), (std::vector<std::size_t>{1, 4}));

  RawDb raw(db);
  EXPECT_EQ(
      raw.rows("SELECT fullPath, directory_id FROM items ORDER BY id"),
      (std::vector<std::string>{"/docs/first.txt|1", "/docs/b.txt|7", "/docs/c.txt|1", "/docs/d.txt|1"}));
}

TEST(StoreWriter, AFailedCommitFailsEveryRequestOfItsTransaction) {
  TempDir tmp;
  const fs::path db = tmp.path() / "embeddings.db";
  CommitGate gate;
  // No waiting for other connections: a reader holding the file fails the commit at once.
  StoreWriter writer(db, {0ms, gate.hook()});

  auto first = writer.submit(row_of("/docs/a.txt"));
  ASSERT_TRUE(gate.reached(1));
  auto second = writer.submit(row_of("/docs/b.txt"));
  auto third = writer.submit(row_of("/docs/c.txt"));
  auto reader = std::make_unique<RawDb>(db);
  reader->exec("BEGIN");
  EXPECT_EQ(reader->value("SELECT count(*) FROM items"), "0");  // holds the shared lock until COMMIT
  gate.release();

  EXPECT_EQ(failure_of(first), "database is locked");
  EXPECT_EQ(failure_of(second), "database is locked");
  EXPECT_EQ(failure_of(third), "database is locked");
  EXPECT_EQ(gate.sizes(), (std::vector<std::size_t>{1, 2}));
  reader->exec("COMMIT");
  reader.reset();

  // Nothing of the failed transactions was stored, and the writer goes on.
  writer.upsert(row_of("/docs/d.txt"));
  RawDb raw(db);
  EXPECT_EQ(raw.rows("SELECT fullPath FROM items"), (std::vector<std::string>{"/docs/d.txt"}));
}

// A store on a file system that fills up: every request of a transaction that ran out of room
// fails with SQLite's own error, marked as a failure of the machine, and once there is room
// again the same writer stores them all.
TEST(StoreWriter, AFullDiskFailsItsRequestsWithTheRealErrorAndTheWriterGoesOn) {
  TempDir dir;
  mf::test::SmallFs small(dir.path(), 96 * 1024);
  if (!small.ok()) GTEST_SKIP() << "cannot mount a small file system here: " << small.error();
  StoreWriter writer(dir / "embeddings.db");
  constexpr int kRows = 120;
  std::vector<std::future<std::int64_t>> results;
  for (int i = 0; i < kRows; ++i) {
    StoreUpsert row = row_of("/docs/f" + std::to_string(i) + ".txt");
    row.vector.assign(1024, static_cast<float>(i));  // 4 KiB a row
    row.summary.assign(400, 'a' + static_cast<char>(i % 26));
    results.push_back(writer.submit(std::move(row)));
  }
  std::vector<int> failed;
  for (int i = 0; i < kRows; ++i) {
    try {
      results[i].get();
    } catch (const MachineError& e) {
      EXPECT_EQ(std::string(e.what()), "database or disk is full") << "row " << i;
      failed.push_back(i);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "row " << i << " failed with " << e.what();
      failed.push_back(i);
    }
  }
  ASSERT_FALSE(failed.empty()) << "the file system never filled";
  ASSERT_TRUE(small.resize(16 * 1024 * 1024));
  for (const int i : failed) {
    StoreUpsert row = row_of("/docs/f" + std::to_string(i) + ".txt");
    row.vector.assign(1024, static_cast<float>(i));
    EXPECT_GT(writer.upsert(std::move(row)), 0) << "row " << i;
  }
  EXPECT_EQ(RawDb(dir / "embeddings.db").value("SELECT count(*) FROM items"), std::to_string(kRows));
  EXPECT_EQ(RawDb(dir / "embeddings.db").value("PRAGMA integrity_check"), "ok");
}

// A write that fails for the machine in the middle of a transaction (here a file-size limit that the
// rollback journal reaches, in a child process): SQLite rolls the whole transaction back, and every
// request of it fails with that error (none with a lost savepoint); with the limit gone the writer
// stores them all.
TEST(StoreWriter, AWriteErrorInsideATransactionFailsEachRequestWithIt) {
  TempDir dir;
  MF_EXPECT_IN_CHILD({
    ::signal(SIGXFSZ, SIG_IGN);
    CommitGate gate;
    StoreWriter writer(dir / "embeddings.db", {5000ms, gate.hook()});
    const auto row = [](int i, float value) {
      StoreUpsert upsert = row_of("/docs/f" + std::to_string(i) + ".txt");
      upsert.vector.assign(1024, value);  // 4 KiB a row
      return upsert;
    };
    constexpr int kRows = 40;
    gate.release();
    for (int i = 0; i < kRows; ++i) writer.upsert(row(i, 1.0f));
    // One transaction rewrites every row: its journal outgrows the limit on the way.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit small{32 * 1024, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<std::future<std::int64_t>> results;
    for (int i = 0; i < kRows; ++i) results.push_back(writer.submit(row(i, 2.0f)));
    std::set<std::string> errors;
    for (auto& result : results) {
      try {
        result.get();
        ADD_FAILURE() << "a row was stored beyond the limit";
      } catch (const MachineError& e) {
        errors.insert(e.what());
      } catch (const std::exception& e) {
        ADD_FAILURE() << "failed with " << e.what();
      }
    }
    EXPECT_EQ(errors, std::set<std::string>{"disk I/O error"});
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    for (int i = 0; i < kRows; ++i) EXPECT_GT(writer.upsert(row(i, 2.0f)), 0);
    EXPECT_EQ(RawDb(dir / "embeddings.db").value("SELECT count(*) FROM items"), std::to_string(kRows));
  });
}

TEST(StoreWriter, WritesToTheNewFileWhenTheStoreWasRemoved) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "document";
  StoreWriter writer(folder / "embeddings.db");
  writer.upsert(row_of("/docs/a.txt"));
  fs::remove_all(folder);

  writer.upsert(row_of("/docs/b.txt"));
  ASSERT_TRUE(fs::is_regular_file(folder / "embeddings.db"));
  RawDb raw(folder / "embeddings.db");
  EXPECT_EQ(raw.rows("SELECT fullPath FROM items"), (std::vector<std::string>{"/docs/b.txt"}));
}

TEST(StoreWriter, StoppingWritesEverythingQueued) {
  TempDir tmp;
  const fs::path db = tmp.path() / "embeddings.db";
  std::vector<std::future<std::int64_t>> results;
  {
    StoreWriter writer(db);
    for (int i = 0; i < 20; ++i) results.push_back(writer.submit(row_of("/docs/" + std::to_string(i))));
  }
  for (auto& f : results) {
    ASSERT_TRUE(ready(f));
    EXPECT_GT(f.get(), 0);
  }
  RawDb raw(db);
  EXPECT_EQ(raw.value("SELECT count(*) FROM items"), "20");
}

TEST(StoreWriters, OneWriterPerStoreFile) {
  TempDir tmp;
  StoreWriters writers;
  const auto a = writers.get(tmp.path() / "a" / "embeddings.db");
  EXPECT_EQ(writers.get(tmp.path() / "a" / "embeddings.db"), a);
  EXPECT_NE(writers.get(tmp.path() / "b" / "embeddings.db"), a);
  // A store that cannot be made fails the call and is tried again next time.
  const fs::path blocked = tmp.path() / "file";
  std::ofstream(blocked) << "x";
  EXPECT_THROW(writers.get(blocked / "embeddings.db"), ServiceError);
}

}  // namespace
}  // namespace corvane
