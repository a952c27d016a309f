#include "pipeline/store_healer.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sqlite3.h>

#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "common/utf8.h"
#include "db/file_db.h"
#include "pipeline/embedding_cleanup.h"
#include "utils/app_handle.h"
#include "utils/data_dir.h"
#include "utils/logging.h"

namespace mf {
namespace {

// A store row as a pass saw it.
struct SeenRow {
  std::int64_t id = 0;
  std::string path;
  std::optional<std::string> written;  // lastMonitored
};

// How long a pass waits to read a store that a writer holds, and the rows it reads at a time.
constexpr int kReadBusyMs = 5000;
constexpr std::size_t kReadChunkRows = 1000;

// Every row of the store file (empty when it has no `items` table); failure with SQLite's text.
Result<std::vector<SeenRow>> read_store_rows(const std::filesystem::path& db_path) {
  sqlite3* db = nullptr;
  std::vector<SeenRow> rows;
  std::string error;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    error = db != nullptr ? sqlite3_errmsg(db) : "cannot open";
  } else {
    sqlite3_busy_timeout(db, kReadBusyMs);
    const Result<bool> has_items = store_has_items(db);
    if (!has_items) error = has_items.error();
    // A few rows per statement, each its own short read: a big store never holds the service's
    // commits back for long.
    sqlite3_stmt* stmt = nullptr;
    if (error.empty() && *has_items &&
        sqlite3_prepare_v2(db,
                           "SELECT id, fullPath, lastMonitored FROM items WHERE id > ?1 ORDER BY id LIMIT ?2",
                           -1, &stmt, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db);
    }
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    for (bool more = stmt != nullptr && error.empty(); more;) {
      sqlite3_reset(stmt);
      sqlite3_bind_int64(stmt, 1, after);
      sqlite3_bind_int64(stmt, 2, static_cast<std::int64_t>(kReadChunkRows));
      std::size_t read = 0;
      int rc = SQLITE_ROW;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        SeenRow row;
        row.id = sqlite3_column_int64(stmt, 0);
        const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
        if (path != nullptr) row.path.assign(path, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)));
        const auto* written = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
        if (written != nullptr)
          row.written.emplace(written, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 2)));
        after = row.id;
        rows.push_back(std::move(row));
        ++read;
      }
      if (rc != SQLITE_DONE) error = sqlite3_errmsg(db);
      more = error.empty() && read == kReadChunkRows;
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db);
  if (!error.empty()) return fail(std::move(error));
  return rows;
}

// Removes `rows` (by id, each only while it still has the write time the pass saw) in one
// transaction; the rows removed.
StoreWrite remove_rows(const std::filesystem::path& db_path, const std::vector<const SeenRow*>& rows) {
  return write_store(db_path, kStoreWriteWait, [&](sqlite3* db) -> Result<long long> {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "DELETE FROM items WHERE id = ?1 AND lastMonitored IS ?2", -1, &stmt,
                           nullptr) != SQLITE_OK) {
      std::string error = sqlite3_errmsg(db);
      sqlite3_finalize(stmt);
      return fail(std::move(error));
    }
    long long removed = 0;
    for (const SeenRow* row : rows) {
      sqlite3_reset(stmt);
      sqlite3_bind_int64(stmt, 1, row->id);
      if (row->written) {
        sqlite3_bind_text64(stmt, 2, row->written->data(), row->written->size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8);
      } else {
        sqlite3_bind_null(stmt, 2);
      }
      if (sqlite3_step(stmt) != SQLITE_DONE) {
        std::string error = sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
        return fail(std::move(error));
      }
      removed += sqlite3_changes64(db);
    }
    sqlite3_finalize(stmt);
    return removed;
  });
}

}  // namespace

StoreHealer::StoreHealer(std::shared_ptr<Locked<FileDb>> file_db, std::filesystem::path data_dir)
    : file_db_(std::move(file_db)), data_dir_(std::move(data_dir)) {}

StoreHealer::~StoreHealer() {
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StoreHealer::request() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_.load()) return;
    requested_ = true;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] {
          ::pthread_setname_np(::pthread_self(), "store-heal");
          run();
        });
      } catch (const std::system_error& error) {
        stop_program(fmt::format("cannot start the store healing: {}", error.what()));
      }
    }
  }
  wake_.notify_all();
}

void StoreHealer::run() {
  std::unique_lock lock(mutex_);
  std::chrono::milliseconds pause = kFirstHealRetry;
  bool retrying = false;  // a pass failed; the next runs at retry_at
  std::chrono::steady_clock::time_point retry_at{};
  for (;;) {
    if (retrying) {
      wake_.wait_until(lock, retry_at, [&] { return stopping_.load(); });
    } else {
      wake_.wait(lock, [&] { return stopping_.load() || requested_; });
    }
    if (stopping_.load()) return;
    requested_ = false;
    lock.unlock();
    const bool healed = heal_now();
    lock.lock();
    retrying = !healed;
    if (healed) {
      pause = kFirstHealRetry;
    } else {
      retry_at = std::chrono::steady_clock::now() + pause;
      pause = std::min(pause * 2, kLongestHealRetry);
    }
  }
}

bool StoreHealer::heal_now() {
  bool complete = true;
  // The rows first, the records after: a row seen here whose file has a record later is kept.
  std::vector<std::pair<std::filesystem::path, std::vector<SeenRow>>> stores;
  for (std::string_view name : kCategoryStoreDirs) {
    const auto db_path = data_dir_ / kEmbeddingsDirName / name / "embeddings.db";
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(db_path, ignored)) continue;
    auto rows = read_store_rows(db_path);
    if (!rows) {
      log::warn(fmt::format("[cleanup] could not read {}: {}", db_path.string(), rows.error()));
      complete = false;
      continue;
    }
    if (!rows->empty()) stores.emplace_back(db_path, std::move(*rows));
  }
  if (!stores.empty()) {
    std::unordered_set<std::string> indexed;
    {
      auto db = file_db_->lock();
      auto paths = db->all_file_paths();
      if (!paths) {
        log::warn(fmt::format("[cleanup] could not read the stored files: {}", paths.error()));
        return false;
      }
      db.unlock();
      for (const std::string& path : *paths) {
        indexed.insert(service_path_form(common::repair_utf8(path)));
        indexed.insert(service_path_form(path));
        indexed.insert(path);
      }
    }
    for (const auto& [db_path, rows] : stores) {
      std::vector<const SeenRow*> orphans;
      for (const SeenRow& row : rows) {
        if (!indexed.contains(row.path)) orphans.push_back(&row);
      }
      long long removed = 0;
      for (std::size_t at = 0; at < orphans.size(); at += kHealBatchRows) {
        if (stopping_.load()) return false;
        const std::vector<const SeenRow*> batch(
            orphans.begin() + static_cast<std::ptrdiff_t>(at),
            orphans.begin() + static_cast<std::ptrdiff_t>(std::min(orphans.size(), at + kHealBatchRows)));
        const StoreWrite write = remove_rows(db_path, batch);
        if (write.outcome == StoreWrite::Outcome::Failed) {
          log::warn(fmt::format("[cleanup] could not delete from {}: {}", db_path.string(), write.error));
          complete = false;
          break;
        }
        removed += write.changed;
      }
      if (removed > 0) {
        log::info(fmt::format("[cleanup] Removed {} vector(s) of files that are no longer indexed from {}",
                              removed, db_path.string()));
      }
    }
  }
  if (complete) completed_.fetch_add(1);
  return complete;
}

}  // namespace mf
