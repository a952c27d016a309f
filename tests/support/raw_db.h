#pragma once
// Test support: raw SQL access to an SQLite file (an embeddings.db, a file database),
// independent of the code under test.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace mf::test {

// A plain connection to a database file for checking and altering it behind the store's back.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_busy_timeout(db_, 5000);
  }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  ~RawDb() { sqlite3_close(db_); }

  sqlite3* get() const { return db_; }

  void exec(const std::string& sql) const {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string text = error != nullptr ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(text + " in " + sql);
    }
  }

  // Every row of `sql` as texts (NULL as "<null>"), columns joined by "|".
  std::vector<std::string> rows(const std::string& sql) const {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    std::vector<std::string> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string line;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        if (c != 0) line += "|";
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        line += text != nullptr ? std::string(text, sqlite3_column_bytes(stmt, c)) : "<null>";
      }
      out.push_back(line);
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // The single value of `sql` as text ("" when no row).
  std::string value(const std::string& sql) const {
    const auto all = rows(sql);
    return all.empty() ? std::string() : all.front();
  }

  // The raw bytes of one blob column value.
  std::string blob(const std::string& sql) const {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    std::string out;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
      out.assign(bytes == nullptr ? "" : bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The `fullPath` of every row of a store's `items`, sorted. A store that cannot be read fails the
// test (and reads as empty), so a check that rows are gone never passes without looking.
inline std::vector<std::string> stored_paths(const std::filesystem::path& db_file) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_prepare_v2(db, "SELECT fullPath FROM items ORDER BY fullPath", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) {
    ADD_FAILURE() << "the store " << db_file << " cannot be read: " << sqlite3_errstr(rc);
    out.clear();
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// Writes the row of `path` into the document store under `data_dir` as the service would, with
// `summary` as what it was made from.
inline void write_document_row(const std::filesystem::path& data_dir, const std::string& path,
                               std::int64_t directory_id, const std::string& summary) {
  std::filesystem::create_directories(data_dir / "Embeddings/doc_embedding");
  RawDb store(data_dir / "Embeddings/doc_embedding/embeddings.db");
  store.exec(
      "CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY, fullPath TEXT UNIQUE, directory_id INTEGER, "
      "summary TEXT)");
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(store.get(),
                         "INSERT OR REPLACE INTO items (fullPath, directory_id, summary) VALUES (?1, ?2, ?3)",
                         -1, &stmt, nullptr),
      SQLITE_OK);
  sqlite3_bind_text(stmt, 1, path.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt, 2, directory_id);
  sqlite3_bind_text(stmt, 3, summary.c_str(), -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
}

}  // namespace mf::test
