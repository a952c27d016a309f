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

// Opens the store file for reading; its connection, or a failure with SQLite's text.
Result<sqlite3*> open_for_reading(const std::filesystem::path& db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    std::string error = db != nullptr ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close_v2(db);
    return fail(std::move(error));
  }
  sqlite3_busy_timeout(db, kReadBusyMs);
  return db;
}

// The id and path of every row of the store file (none when it has no `items` table), read from
// the path index a thousand rows per statement: the vectors themselves are never read, and each
// statement is a short read of its own, so a big store never holds the service's commits back.
Result<std::vector<SeenRow>> read_store_paths(const std::filesystem::path& db_path) {
  MF_TRY_ASSIGN(sqlite3 * db, open_for_reading(db_path));
  std::vector<SeenRow> rows;
  std::string error;
  const Result<bool> has_items = store_has_items(db);
  if (!has_items) error = has_items.error();
  sqlite3_stmt* stmt = nullptr;
  if (error.empty() && *has_items &&
      sqlite3_prepare_v2(db, "SELECT id, fullPath FROM items WHERE fullPath > ?1 ORDER BY fullPath LIMIT ?2",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
  }
  std::string after;
  for (bool more = stmt != nullptr && error.empty(); more;) {
    sqlite3_reset(stmt);
    sqlite3_bind_text64(stmt, 1, after.data(), after.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    sqlite3_bind_int64(stmt, 2, static_cast<std::int64_t>(kReadChunkRows));
    std::size_t read = 0;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      SeenRow row;
      row.id = sqlite3_column_int64(stmt, 0);
      const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      if (path != nullptr) row.path.assign(path, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)));
      after = row.path;
      rows.push_back(std::move(row));
      ++read;
    }
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(db);
    more = error.empty() && read == kReadChunkRows;
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  if (!error.empty()) return fail(std::move(error));
  return rows;
}

// `rows` that are still in the store file with the same path, each with its write time now.
Result<std::vector<SeenRow>> with_write_times(const std::filesystem::path& db_path,
                                              std::vector<SeenRow> rows) {
  MF_TRY_ASSIGN(sqlite3 * db, open_for_reading(db_path));
  std::vector<SeenRow> found;
  std::string error;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT lastMonitored FROM items WHERE id = ?1 AND fullPath = ?2", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
  }
  for (SeenRow& row : rows) {
    if (!error.empty()) break;
    sqlite3_reset(stmt);
    sqlite3_bind_int64(stmt, 1, row.id);
    sqlite3_bind_text64(stmt, 2, row.path.data(), row.path.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const auto* written = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      if (written != nullptr)
        row.written.emplace(written, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
      found.push_back(std::move(row));
    } else if (rc != SQLITE_DONE) {
      error = sqlite3_errmsg(db);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  if (!error.empty()) return fail(std::move(error));
  return found;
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

Result<std::unordered_set<std::string>> StoreHealer::indexed_paths() {
  auto db = file_db_->lock();
  auto paths = db->all_file_paths();
  db.unlock();
  if (!paths) return fail(paths.error());
  std::unordered_set<std::string> indexed;
  for (const std::string& path : *paths) {
    indexed.insert(service_path_form(common::repair_utf8(path)));
    indexed.insert(service_path_form(path));
    indexed.insert(path);
  }
  return indexed;
}

bool StoreHealer::heal_now() {
  bool complete = true;
  const auto could_not = [&](const std::string& what, const std::string& error) {
    log::warn(fmt::format("[cleanup] could not {}: {}", what, error));
    complete = false;
  };
  // Which rows lack a record: their paths first, the records after.
  std::vector<std::pair<std::filesystem::path, std::vector<SeenRow>>> stores;
  for (std::string_view name : kCategoryStoreDirs) {
    const auto db_path = data_dir_ / kEmbeddingsDirName / name / "embeddings.db";
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(db_path, ignored)) continue;
    auto rows = read_store_paths(db_path);
    if (!rows) {
      could_not("read " + db_path.string(), rows.error());
      continue;
    }
    if (!rows->empty()) stores.emplace_back(db_path, std::move(*rows));
  }
  Result<std::unordered_set<std::string>> indexed = std::unordered_set<std::string>{};
  if (!stores.empty()) indexed = indexed_paths();
  if (!indexed) {
    could_not("read the stored files", indexed.error());
    return false;
  }
  const auto without_record = [&](std::vector<SeenRow>& rows) {
    std::erase_if(rows, [&](const SeenRow& row) { return indexed->contains(row.path); });
  };
  for (auto& [db_path, rows] : stores) {
    without_record(rows);
    if (rows.empty()) continue;
    // The write times of those rows, and then the records once more: a row still without a record
    // was written before that look, and is removed only while it keeps that write time (a file
    // indexed again meanwhile has a new one).
    auto timed = with_write_times(db_path, std::move(rows));
    if (!timed) {
      could_not("read " + db_path.string(), timed.error());
      rows.clear();
      continue;
    }
    rows = std::move(*timed);
  }
  if (!stores.empty()) indexed = indexed_paths();
  if (!indexed) {
    could_not("read the stored files", indexed.error());
    return false;
  }
  for (auto& [db_path, rows] : stores) {
    without_record(rows);
    long long removed = 0;
    for (std::size_t at = 0; at < rows.size(); at += kHealBatchRows) {
      if (stopping_.load()) return false;
      std::vector<const SeenRow*> batch;
      for (std::size_t i = at; i < std::min(rows.size(), at + kHealBatchRows); ++i) batch.push_back(&rows[i]);
      const StoreWrite write = remove_rows(db_path, batch);
      if (write.outcome == StoreWrite::Outcome::Failed) {
        could_not("delete from " + db_path.string(), write.error);
        break;
      }
      removed += write.changed;
    }
    if (removed > 0) {
      log::info(fmt::format("[cleanup] Removed {} vector(s) of files that are no longer indexed from {}",
                            removed, db_path.string()));
    }
  }
  if (complete) completed_.fetch_add(1);
  return complete;
}

}  // namespace mf
