#pragma once
// The SQLite layer under the vector store, shared by its one-shot operations and its writer: a
// connection (busy time-out 5 s, foreign keys on), prepared statements, write transactions, the
// schema, and the write of one row. Every failure is thrown as ServiceError with SQLite's text, a
// MachineError when it is about the machine (see throw_sqlite_error).
// Not thread-safe: one connection per thread at a time.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "corvane/core/errors.h"

namespace corvane {

inline constexpr int kBusyTimeoutMs = 5000;

// Throws `message` as the error of SQLite's result `code`: a DiskFullError for a full disk, a
// MachineError for a locked or busy database, an I/O error or a lack of memory; otherwise a
// ServiceError.
[[noreturn]] inline void throw_sqlite_error(int code, const std::string& message) {
  switch (code & 0xff) {
    case SQLITE_FULL:
      throw DiskFullError(message);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
      throw MachineError(message);
    default:
      throw ServiceError(message);
  }
}

// One open connection; closed when it goes out of scope. Statements made from it must be
// destroyed first (they are always declared after it).
class Connection {
 public:
  // `create`: make the file when it is missing; otherwise a missing file fails the open.
  explicit Connection(const std::filesystem::path& path, bool create = true) {
    // A relative path whose text begins with "file:" would be read as a URI by this SQLite build.
    std::string name = path.string();
    if (name.rfind("file:", 0) == 0) name = "./" + name;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    const int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
      const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throw_sqlite_error(rc, message);
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    exec("PRAGMA foreign_keys=ON");
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { sqlite3_close_v2(db_); }

  sqlite3* get() const { return db_; }

  [[noreturn]] void fail() const { throw_sqlite_error(sqlite3_errcode(db_), sqlite3_errmsg(db_)); }

  void exec(const char* sql) const {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
  }

 private:
  sqlite3* db_ = nullptr;
};

// One prepared statement with its bound values.
class Statement {
 public:
  Statement(const Connection& conn, std::string_view sql) : conn_(conn) {
    if (sqlite3_prepare_v2(conn.get(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK) {
      conn.fail();
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  sqlite3_stmt* get() const { return stmt_; }

  void bind_text(int index, const std::string& text) {
    check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
  }
  void bind_int(int index, std::int64_t value) { check(sqlite3_bind_int64(stmt_, index, value)); }
  void bind_null(int index) { check(sqlite3_bind_null(stmt_, index)); }
  void bind_double(int index, double value) { check(sqlite3_bind_double(stmt_, index, value)); }
  void bind_blob(int index, const std::string& bytes) {
    // A null data pointer would bind NULL; an empty vector must stay an empty blob.
    static const char kEmpty = 0;
    const void* data = bytes.empty() ? static_cast<const void*>(&kEmpty) : bytes.data();
    check(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_STATIC));
  }

  // Advances to the next row: true with a row, false when done.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    conn_.fail();
  }

  // Runs a statement that yields no rows.
  void run() {
    while (step()) {
    }
  }

  std::int64_t column_int(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string column_text(int col) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return text == nullptr ? std::string() : std::string(text, sqlite3_column_bytes(stmt_, col));
  }

  // A column as the JSON value of its stored type (NULL gives null).
  nlohmann::ordered_json column_json(int col) const {
    switch (sqlite3_column_type(stmt_, col)) {
      case SQLITE_INTEGER:
        return column_int(col);
      case SQLITE_FLOAT:
        return sqlite3_column_double(stmt_, col);
      case SQLITE_NULL:
        return nullptr;
      default:
        return column_text(col);
    }
  }

 private:
  void check(int rc) const {
    if (rc != SQLITE_OK) conn_.fail();
  }

  const Connection& conn_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back when left without commit().
class WriteTransaction {
 public:
  explicit WriteTransaction(const Connection& conn) : conn_(conn) { conn_.exec("BEGIN IMMEDIATE"); }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction() {
    if (!committed_) sqlite3_exec(conn_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }

  void commit() {
    conn_.exec("COMMIT");
    committed_ = true;
  }

 private:
  const Connection& conn_;
  bool committed_ = false;
};

// Creates the folder that holds `db_path`; throws when it cannot.
void make_parent_folder(const std::filesystem::path& db_path);

// Creates the `items` table and its indexes on `conn` when missing.
void create_schema_on(const Connection& conn);

// The look-up and the write of one upsert, inside the caller's write transaction; gives the row id.
std::int64_t write_row(const Connection& conn, const std::string& path, const std::string& name,
                       const std::string& summary, const std::string& modified_at,
                       std::span<const float> vector, const nlohmann::json& directory_id,
                       const nlohmann::ordered_json& metadata);

}  // namespace corvane
