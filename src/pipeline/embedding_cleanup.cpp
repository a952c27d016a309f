/*
 * Deletes embedding rows from the per-category SQLite stores, each through a short connection of
 * its own. The directory and file removers walk kCategoryStoreDirs and pass a DELETE and its
 * binder to delete_rows, which runs it through write_store. write_store opens the file, takes the
 * write lock with BEGIN IMMEDIATE, checks for the `items` table, runs the work and commits. Lock
 * waits at BEGIN and at COMMIT share one deadline, so the whole write is bounded by a single wait.
 * prune_dropped_folders sends each stored folder missing from the given list down the directory
 * path.
 */
#include "pipeline/embedding_cleanup.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "db/file_db.h"
#include "utils/data_dir.h"
#include "utils/logging.h"
#include "utils/paths.h"

namespace mf {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// SQLite's own wait inside one attempt; the loops below wait between attempts.
constexpr int kAttemptBusyMs = 50;
// Pauses between attempts double from here: 5, 10, 20, 40, 80, 160, then stay at 250 ms.
constexpr milliseconds kFirstPause{5};
constexpr milliseconds kLongestPause{250};

// Extended result codes keep the primary code in their low byte, so the mask also catches the BUSY
// and LOCKED variants.
bool busy(int rc) {
  return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
}

// Runs `sql` until it is not busy or `deadline` passes, pausing longer each time; its last code.
int run_until(sqlite3* db, const char* sql, steady_clock::time_point deadline) {
  milliseconds pause = kFirstPause;
  for (;;) {
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    // The deadline is checked only after an attempt, so at least one attempt runs even when the
    // deadline has already passed.
    if (!busy(rc) || steady_clock::now() >= deadline) return rc;
    // The sleep is clipped to the time left plus 1 ms, so the last pause ends just past the
    // deadline and the next check returns.
    std::this_thread::sleep_for(std::min(
        pause, std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now() + milliseconds(1))));
    pause = std::min(pause * 2, kLongestPause);
  }
}

// Runs one statement with `bind`; the rows it changed.
template <class Bind>
Result<long long> run_delete(sqlite3* db, const char* sql, Bind bind) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    std::string error = sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    return fail(std::move(error));
  }
  bind(stmt);
  const int rc = sqlite3_step(stmt);
  // The message is read before the statement is finalized.
  std::string error = rc == SQLITE_DONE ? std::string() : std::string(sqlite3_errmsg(db));
  sqlite3_finalize(stmt);
  if (!error.empty()) return fail(std::move(error));
  // Counts the rows of this connection's most recent DELETE, which is the statement just stepped.
  return static_cast<long long>(sqlite3_changes64(db));
}

// Deletes with `sql` and `bind` from the store in `store_dir`; false (logged at WARN) when the
// store kept its rows. `deleted` gets the rows deleted.
template <class Bind>
bool delete_rows(const std::filesystem::path& store_dir, const char* sql, Bind bind, long long& deleted) {
  const std::filesystem::path db_path = store_dir / "embeddings.db";
  const StoreWrite write =
      write_store(db_path, kStoreWriteWait, [&](sqlite3* db) { return run_delete(db, sql, bind); });
  // A Missing store counts as success with 0 deleted; only Failed makes the call answer false.
  deleted = write.outcome == StoreWrite::Outcome::Done ? write.changed : 0;
  if (write.outcome != StoreWrite::Outcome::Failed) return true;
  log::warn(fmt::format("[cleanup] could not delete from {}: {}", db_path.string(), write.error));
  return false;
}

}  // namespace

Result<bool> store_has_items(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'items'", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    std::string error = sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    return fail(std::move(error));
  }
  const int rc = sqlite3_step(stmt);
  std::string error = rc == SQLITE_ROW || rc == SQLITE_DONE ? std::string() : std::string(sqlite3_errmsg(db));
  sqlite3_finalize(stmt);
  if (!error.empty()) return fail(std::move(error));
  return rc == SQLITE_ROW;
}

StoreWrite write_store(const std::filesystem::path& db_path, std::chrono::milliseconds wait,
                       const std::function<Result<long long>(sqlite3*)>& work) {
  StoreWrite write;
  std::error_code ignored;
  // Any error from the check also counts as Missing, and the open below never creates a file.
  if (!std::filesystem::is_regular_file(db_path, ignored)) {
    write.outcome = StoreWrite::Outcome::Missing;
    return write;
  }
  const auto deadline = steady_clock::now() + wait;
  sqlite3* db = nullptr;
  // Closes the connection, which may still be null, and returns the write as Failed.
  const auto failed = [&](std::string error) {
    sqlite3_close_v2(db);
    write.outcome = StoreWrite::Outcome::Failed;
    write.error = std::move(error);
    return write;
  };
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    // A failed open can still leave a handle, which holds the error text; `failed` closes it.
    return failed(db != nullptr ? sqlite3_errmsg(db) : "cannot open");
  }
  sqlite3_busy_timeout(db, kAttemptBusyMs);
  // The write lock first: a transaction that only read so far would have to upgrade its lock
  // beside the service's writer, which SQLite refuses at once instead of waiting.
  if (run_until(db, "BEGIN IMMEDIATE", deadline) != SQLITE_OK) return failed(sqlite3_errmsg(db));
  // Starting at 0 lets a store without the table commit and report Done with nothing changed.
  Result<long long> changed = 0;
  const Result<bool> has_items = store_has_items(db);
  if (!has_items) {
    changed = fail(has_items.error());
  } else if (*has_items) {
    changed = work(db);
  }
  if (!changed) {
    // The result of the rollback is not checked; `failed` closes the connection either way.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return failed(changed.error());
  }
  // COMMIT waits for readers to finish; the transaction stays open while it is busy.
  if (run_until(db, "COMMIT", deadline) != SQLITE_OK) {
    std::string error = sqlite3_errmsg(db);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return failed(std::move(error));
  }
  sqlite3_close_v2(db);
  write.changed = *changed;
  return write;
}

std::string service_path_form(std::string_view path) {
  std::vector<std::string_view> parts = path_components(path);
  if (parts.empty()) return std::string(path);
  // A leading "/" component is taken out before joining and put back as a prefix, so the result
  // does not start with "//".
  const bool rooted = parts.front() == "/";
  if (rooted) parts.erase(parts.begin());
  return fmt::format("{}{}", rooted ? "/" : "", fmt::join(parts, "/"));
}

bool remove_directory_embeddings(const std::filesystem::path& data_dir, std::int64_t directory_id) {
  log::debug(fmt::format("[cleanup] Removing embeddings for directory_id={}", directory_id));
  bool all = true;
  // Every store is tried even after one fails, so one locked store does not stop the deletes in
  // the others.
  for (std::string_view name : kCategoryStoreDirs) {
    const auto store = data_dir / kEmbeddingsDirName / name;
    long long deleted = 0;
    all &= delete_rows(
        store, "DELETE FROM items WHERE directory_id = ?1",
        [&](sqlite3_stmt* stmt) { sqlite3_bind_int64(stmt, 1, directory_id); }, deleted);
    if (deleted > 0)
      log::debug(fmt::format("[cleanup] Deleted {} embeddings from {}", deleted, "embeddings.db"));
  }
  return all;
}

bool remove_directory_embeddings(std::int64_t directory_id) {
  return remove_directory_embeddings(app_data_dir(), directory_id);
}

bool prune_dropped_folders(FileDb& db, const std::vector<std::string>& folders,
                           const std::filesystem::path& data_dir) {
  auto stored = db.list_directories();
  // A folder list that cannot be read prunes nothing and still answers true.
  if (!stored) return true;
  bool all = true;
  for (const DirectoryRecord& record : *stored) {
    // Paths are compared byte for byte, so another spelling of the same folder counts as dropped.
    if (std::find(folders.begin(), folders.end(), record.path) == folders.end())
      all &= remove_directory_embeddings(data_dir, record.id);
  }
  return all;
}

bool remove_file_embeddings(const std::filesystem::path& data_dir, std::string_view file_path) {
  // Both spellings are bound so a row stored under either one is deleted; when they are equal, IN
  // matches a single value.
  const std::string normal = service_path_form(file_path);
  bool all = true;
  for (std::string_view name : kCategoryStoreDirs) {
    const auto store = data_dir / kEmbeddingsDirName / name;
    long long deleted = 0;
    all &= delete_rows(
        store, "DELETE FROM items WHERE fullPath IN (?1, ?2)",
        [&](sqlite3_stmt* stmt) {
          // Passing the length means the view need not end in a null byte, and SQLITE_TRANSIENT
          // makes SQLite copy the text before the call returns.
          sqlite3_bind_text64(stmt, 1, file_path.data(), file_path.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          sqlite3_bind_text64(stmt, 2, normal.data(), normal.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        },
        deleted);
    if (deleted > 0) log::debug(fmt::format("[cleanup] Deleted the vector of {} from {}", file_path, name));
  }
  return all;
}

}  // namespace mf
