#pragma once
// Benchmarks' stores: rows of given vectors written into a store's `items` in one transaction.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "corvane/storage/sqlite_store.h"

namespace bench {

// Writes `rows` vectors of `dim` floats (row after row in `matrix`) into the store of `folder`,
// named file-N.txt under `path_prefix`.
inline void write_store_rows(const std::filesystem::path& folder, const float* matrix, std::size_t rows,
                             std::size_t dim, const std::string& path_prefix) {
  const corvane::SQLiteStore store(folder / "embeddings.db");  // creates the schema
  sqlite3* db = nullptr;
  sqlite3_open(store.db_path().c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO items (name, fullPath, summary, modifiedAt, lastMonitored, directory_id, "
                     "dim, vector, metadata) VALUES (?, ?, 'summary', '', '', 1, ?, ?, '{}')",
                     -1, &stmt, nullptr);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::string name = "file-" + std::to_string(r) + ".txt";
    const std::string path = path_prefix + name;
    sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 3, static_cast<std::int64_t>(dim));
    sqlite3_bind_blob(stmt, 4, matrix + r * dim, static_cast<int>(dim * sizeof(float)), SQLITE_STATIC);
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

}  // namespace bench
