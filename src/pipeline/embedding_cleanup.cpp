#include "pipeline/embedding_cleanup.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <system_error>

#include "db/file_db.h"
#include "utils/data_dir.h"
#include "utils/logging.h"
#include "utils/paths.h"

namespace mf {
namespace {

// Runs `sql` with `bind` on the store in `store_dir`; answers the rows changed, or -1 when the store
// is missing. Failures are logged at WARN and answer 0.
template <class Bind>
long long delete_rows(const std::filesystem::path& store_dir, const char* sql, Bind bind) {
  const std::filesystem::path db_path = store_dir / "embeddings.db";
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(db_path, ignored)) return -1;
  sqlite3* db = nullptr;
  long long changed = 0;
  std::string error;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    error = db != nullptr ? sqlite3_errmsg(db) : "cannot open";
  } else {
    sqlite3_busy_timeout(db, kStoreBusyTimeoutMs);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db);
    } else {
      bind(stmt);
      if (sqlite3_step(stmt) == SQLITE_DONE) {
        changed = sqlite3_changes64(db);
      } else {
        error = sqlite3_errmsg(db);
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db);
  if (!error.empty()) {
    log::warn(fmt::format("[cleanup] could not delete from {}: {}", db_path.string(), error));
    return 0;
  }
  return changed;
}

// The path as the service stores it: doubled separators, "." parts and a trailing separator dropped.
std::string service_path_form(std::string_view path) {
  std::string out;
  for (std::string_view part : path_components(path)) {
    if (part == "/") {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(part);
  }
  return out.empty() ? std::string(path) : out;
}

}  // namespace

void remove_directory_embeddings(const std::filesystem::path& data_dir, std::int64_t directory_id) {
  log::debug(fmt::format("[cleanup] Removing embeddings for directory_id={}", directory_id));
  for (std::string_view name : kCategoryStoreDirs) {
    const auto store = data_dir / kEmbeddingsDirName / name;
    const long long deleted =
        delete_rows(store, "DELETE FROM items WHERE directory_id = ?1",
                    [&](sqlite3_stmt* stmt) { sqlite3_bind_int64(stmt, 1, directory_id); });
    if (deleted > 0)
      log::debug(fmt::format("[cleanup] Deleted {} embeddings from {}", deleted, "embeddings.db"));
  }
}

void remove_directory_embeddings(std::int64_t directory_id) {
  remove_directory_embeddings(app_data_dir(), directory_id);
}

void prune_dropped_folders(FileDb& db, const std::vector<std::string>& folders,
                           const std::filesystem::path& data_dir) {
  auto stored = db.list_directories();
  if (!stored) return;
  for (const DirectoryRecord& record : *stored) {
    if (std::find(folders.begin(), folders.end(), record.path) == folders.end())
      remove_directory_embeddings(data_dir, record.id);
  }
}

void remove_file_embeddings(const std::filesystem::path& data_dir, std::string_view file_path) {
  const std::string normal = service_path_form(file_path);
  for (std::string_view name : kCategoryStoreDirs) {
    const auto store = data_dir / kEmbeddingsDirName / name;
    const long long deleted =
        delete_rows(store, "DELETE FROM items WHERE fullPath IN (?1, ?2)", [&](sqlite3_stmt* stmt) {
          sqlite3_bind_text64(stmt, 1, file_path.data(), file_path.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          sqlite3_bind_text64(stmt, 2, normal.data(), normal.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        });
    if (deleted > 0) log::debug(fmt::format("[cleanup] Deleted the vector of {} from {}", file_path, name));
  }
}

}  // namespace mf
