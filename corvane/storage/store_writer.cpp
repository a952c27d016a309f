#include "corvane/storage/store_writer.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <thread>
#include <utility>

#include "corvane/storage/sqlite_connection.h"

namespace corvane {

namespace fs = std::filesystem;

// The writer's connection and the identity of the file it was opened on.
struct StoreWriter::Db {
  Db(const fs::path& path, std::chrono::milliseconds busy_limit) : conn(path), limit(busy_limit) {
    // Replaces the connection's sleeping busy time-out: the writer never contends with itself, so
    // a lock held elsewhere is short (a reader's scan, the desktop program's delete) and is retried
    // in small steps instead of SQLite's sleeps of up to 100 ms.
    sqlite3_busy_handler(conn.get(), &Db::on_busy, this);
    create_schema_on(conn);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
      device = info.st_dev;
      inode = info.st_ino;
    }
  }

  // True while `path` is still the file this connection writes to.
  bool still_at(const fs::path& path) const {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode;
  }

  static int on_busy(void* self, int attempt) {
    auto* db = static_cast<Db*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (attempt == 0) db->busy_since = now;
    if (now - db->busy_since >= db->limit) return 0;
    if (attempt < 16) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(std::min(1000, 50 * (attempt - 15))));
    }
    return 1;
  }

  Connection conn;
  std::chrono::milliseconds limit;
  std::chrono::steady_clock::time_point busy_since;
  dev_t device = 0;
  ino_t inode = 0;
};

StoreWriter::StoreWriter(fs::path db_path) : StoreWriter(std::move(db_path), Options{}) {}

StoreWriter::StoreWriter(fs::path db_path, Options options)
    : db_path_(std::move(db_path)), options_(std::move(options)) {
  make_parent_folder(db_path_);
  db_ = std::make_unique<Db>(db_path_, options_.busy_limit);
  thread_ = std::thread([this] { run(); });
}

StoreWriter::~StoreWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

std::future<std::int64_t> StoreWriter::submit(StoreUpsert row) {
  Pending pending{std::move(row), {}};
  std::future<std::int64_t> result = pending.done.get_future();
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(pending));
  }
  wake_.notify_one();
  return result;
}

std::int64_t StoreWriter::upsert(StoreUpsert row) {
  return submit(std::move(row)).get();
}

void StoreWriter::run() {
  std::vector<Pending> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything queued is written
      batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
    }
    write_batch(batch);
    batch.clear();
  }
}

void StoreWriter::write_batch(std::vector<Pending>& batch) {
  std::vector<std::optional<std::int64_t>> ids(batch.size());
  std::vector<bool> answered(batch.size(), false);
  try {
    if (db_ && !db_->still_at(db_path_)) db_.reset();  // replaced or removed: open the new file
    if (!db_) {
      make_parent_folder(db_path_);
      db_ = std::make_unique<Db>(db_path_, options_.busy_limit);
    }
    const Connection& conn = db_->conn;
    WriteTransaction tx(conn);
    std::size_t rows = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const StoreUpsert& row = batch[i].row;
      // Each row under a savepoint of its own, so that a row failing alone leaves the others.
      conn.exec("SAVEPOINT item");
      try {
        ids[i] = write_row(conn, row.path, row.name, row.summary, row.modified_at, row.vector,
                           row.directory_id, row.metadata);
        conn.exec("RELEASE item");
        ++rows;
      } catch (const MachineError&) {
        throw;  // a full disk or a lock fails the whole transaction, with its own text
      } catch (const ServiceError&) {
        // SQLite may have rolled the whole transaction back already: nothing of it is kept then.
        if (sqlite3_get_autocommit(conn.get()) != 0) throw;
        batch[i].done.set_exception(std::current_exception());
        answered[i] = true;
        ids[i].reset();
        conn.exec("ROLLBACK TO item");
        conn.exec("RELEASE item");
      }
    }
    if (options_.before_commit) options_.before_commit(rows);
    tx.commit();
  } catch (...) {
    // Nothing of this transaction is stored: every request not yet answered fails with the error.
    const std::exception_ptr error = std::current_exception();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!answered[i]) batch[i].done.set_exception(error);
    }
    return;
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!answered[i]) batch[i].done.set_value(*ids[i]);
  }
}

std::shared_ptr<StoreWriter> StoreWriters::get(const fs::path& db_path) {
  std::lock_guard lock(mutex_);
  auto it = writers_.find(db_path);
  if (it == writers_.end()) it = writers_.emplace(db_path, std::make_shared<StoreWriter>(db_path)).first;
  return it->second;
}

}  // namespace corvane
