/*
 * Keeps the inventory of scanned folders and their files in a SQLite database. open creates or
 * upgrades the schema; then each method runs one or a few prepared statements through Impl. Impl
 * owns the connection and a small most-recently-used cache of prepared statements. Each call
 * borrows a cached statement through a Statement, which binds parameters, steps, reads typed
 * columns, and resets the statement when it goes out of scope so the next borrower finds it
 * unbound. Failures come back as Results carrying SQLite's message, and last_failure_kind
 * classifies the connection's latest error.
 */
#include "db/file_db.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <initializer_list>
#include <list>
#include <utility>

#include "common/time_stamp.h"
#include "utils/paths.h"

namespace mf {
namespace {

// Bound on cached prepared statements; adding a 17th finalizes the least recently used one.
constexpr std::size_t kStatementCacheSize = 16;

// Creates tables and indexes only when absent, so it runs on every open. The four columns in
// kAddedFileColumns are not declared here, so ALTER TABLE always adds them, whether the database
// is new or old.
constexpr const char* kSchema = R"(CREATE TABLE IF NOT EXISTS directories (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                path TEXT NOT NULL UNIQUE,
                file_count INTEGER DEFAULT 0
            );

            CREATE TABLE IF NOT EXISTS files (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                file_path TEXT NOT NULL UNIQUE,
                file_name TEXT,
                file_type TEXT,
                file_category TEXT,
                mime_type TEXT,
                file_size INTEGER,
                modified_time INTEGER,
                fingerprint TEXT,
                content_hash TEXT,
                directory_id INTEGER,
                status TEXT NOT NULL DEFAULT 'pending',
                error TEXT,
                detection_method TEXT,
                created_at TEXT NOT NULL,
                updated_at TEXT,
                FOREIGN KEY (directory_id) REFERENCES directories(id)
            );

            CREATE INDEX IF NOT EXISTS idx_files_path ON files(file_path);
            CREATE INDEX IF NOT EXISTS idx_files_directory ON files(directory_id);
            CREATE INDEX IF NOT EXISTS idx_files_status ON files(status);
            CREATE INDEX IF NOT EXISTS idx_files_content_hash ON files(content_hash);)";

// ?13 fills both created_at and updated_at on insert, and on conflict created_at keeps its stored
// value. service_deaths keeps its count only while the stored fingerprint IS the new one (IS
// treats two NULLs as equal); otherwise it restarts at 0.
constexpr const char* kUpsertFile =
    R"(INSERT INTO files (file_path, file_name, file_type, file_category, mime_type,
                               file_size, modified_time, fingerprint, content_hash,
                               directory_id, status, detection_method, created_at, updated_at,
                               modified_time_ns, inode, change_time_ns)
             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13, ?14, ?15, ?16)
             ON CONFLICT(file_path) DO UPDATE SET
                file_name = excluded.file_name,
                file_type = excluded.file_type,
                file_category = excluded.file_category,
                mime_type = excluded.mime_type,
                file_size = excluded.file_size,
                modified_time = excluded.modified_time,
                fingerprint = excluded.fingerprint,
                content_hash = excluded.content_hash,
                directory_id = excluded.directory_id,
                status = excluded.status,
                service_deaths = CASE WHEN files.fingerprint IS excluded.fingerprint
                                      THEN files.service_deaths ELSE 0 END,
                detection_method = excluded.detection_method,
                updated_at = excluded.updated_at,
                modified_time_ns = excluded.modified_time_ns,
                inode = excluded.inode,
                change_time_ns = excluded.change_time_ns)";

// read_file_record reads columns by index, so the column order here and in kFilesInDirectory must
// stay identical.
constexpr const char* kFileByPath = R"(SELECT id, file_path, file_name, file_type, file_category, mime_type,
                    file_size, modified_time, fingerprint, content_hash, directory_id,
                    status, error, detection_method, modified_time_ns, inode, change_time_ns
             FROM files WHERE file_path = ?1)";

constexpr const char* kFilesInDirectory =
    R"(SELECT id, file_path, file_name, file_type, file_category, mime_type,
                    file_size, modified_time, fingerprint, content_hash, directory_id,
                    status, error, detection_method, modified_time_ns, inode, change_time_ns
             FROM files WHERE directory_id = ?1)";

// Marking a file processed also clears its stored error and its service death count.
constexpr const char* kMarkProcessed =
    "UPDATE files SET status = 'processed', error = NULL, service_deaths = 0, updated_at = ?2 WHERE "
    "file_path = ?1";
// Columns added to older databases when missing: deaths of the service while the file's request was
// in flight, and the file's stamp at full precision.
constexpr const char* kHasFilesColumn = "SELECT COUNT(*) > 0 FROM pragma_table_info('files') WHERE name = ?1";
struct AddedColumn {
  const char* name;
  const char* add;
};
constexpr AddedColumn kAddedFileColumns[] = {
    {"service_deaths", "ALTER TABLE files ADD COLUMN service_deaths INTEGER NOT NULL DEFAULT 0"},
    {"modified_time_ns", "ALTER TABLE files ADD COLUMN modified_time_ns INTEGER"},
    {"inode", "ALTER TABLE files ADD COLUMN inode INTEGER"},
    {"change_time_ns", "ALTER TABLE files ADD COLUMN change_time_ns INTEGER"},
};
constexpr const char* kSetFileVersion =
    R"(UPDATE files SET file_size = ?2, modified_time = ?3, modified_time_ns = ?4, inode = ?5,
                        change_time_ns = ?6, fingerprint = ?7, updated_at = ?8
             WHERE file_path = ?1)";
// RETURNING yields the new count from the same statement; a path without a row returns no row.
constexpr const char* kRecordServiceDeath =
    "UPDATE files SET service_deaths = service_deaths + 1, updated_at = ?2 WHERE file_path = ?1 "
    "RETURNING service_deaths";
// Every path that begins with "<folder>/": from "<folder>/" up to, not including, "<folder>0".
constexpr const char* kFilePathsUnder =
    "SELECT file_path FROM files WHERE file_path >= ?1 AND file_path < ?2";
constexpr const char* kAllFilePaths = "SELECT file_path FROM files";
constexpr const char* kServiceDeaths = "SELECT service_deaths FROM files WHERE file_path = ?1";
constexpr const char* kMarkFailed =
    "UPDATE files SET status = 'failed', error = ?2, updated_at = ?3 WHERE file_path = ?1";
constexpr const char* kSetContentHash =
    "UPDATE files SET content_hash = ?2, updated_at = ?3 WHERE file_path = ?1";
constexpr const char* kDeleteFile = "DELETE FROM files WHERE file_path = ?1";
constexpr const char* kDirectoryIdForPath = "SELECT id FROM directories WHERE path = ?1";
constexpr const char* kDirectoryExists = "SELECT COUNT(*) > 0 FROM directories WHERE id = ?1";
constexpr const char* kDirectoryPathsById = "SELECT id, path FROM directories ORDER BY id";
constexpr const char* kListDirectories = "SELECT id, path, file_count FROM directories";
constexpr const char* kDeleteDirectoryFiles =
    "DELETE FROM files WHERE directory_id IN (SELECT id FROM directories WHERE path = ?1)";
constexpr const char* kDeleteDirectory = "DELETE FROM directories WHERE path = ?1";
constexpr const char* kDirectoryPathExists = "SELECT COUNT(*) > 0 FROM directories WHERE path = ?1";
constexpr const char* kInsertDirectory = "INSERT INTO directories (path) VALUES (?1)";
constexpr const char* kDirectoryPaths = "SELECT path FROM directories";

// Names SQLite's storage classes in column type errors; any other code, including SQLITE_NULL,
// reads as "Null".
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// A prepared statement lent out of the cache: bound, stepped, and reset when it goes away.
class Statement {
 public:
  // Borrows a statement owned by the Impl cache; db_ is kept only to read the connection's error
  // message.
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // Resetting and clearing the bindings returns the cached statement to its unbound state, so a
  // later borrower never sees old parameters or a half-read result.
  ~Statement() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the viewed text may end right after
  // binding.
  void bind(int index, std::string_view text) {
    // A null pointer would bind NULL: an empty view still binds the empty text.
    sqlite3_bind_text64(stmt_, index, text.data() == nullptr ? "" : text.data(), text.size(),
                        SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  void bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  // The optional overloads bind NULL for an empty optional, keeping a missing value distinct from
  // an empty text or a zero.
  void bind(int index, const std::optional<std::string>& text) {
    if (text) {
      bind(index, std::string_view(*text));
    } else {
      sqlite3_bind_null(stmt_, index);
    }
  }
  void bind(int index, std::optional<std::int64_t> value) {
    if (value) {
      bind(index, *value);
    } else {
      sqlite3_bind_null(stmt_, index);
    }
  }

  // Steps once: true with a row, false when done, or SQLite's message.
  Result<bool> step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Any other code is an error, and its message is read from the connection, which holds the
    // latest failure.
    return fail(sqlite3_errmsg(db_));
  }

  // Runs a statement that returns no rows.
  Result<void> run() {
    MF_TRY(step());
    return {};
  }

  // Column readers: a stored value of another type fails with SQLite's conversion error text.
  Result<std::int64_t> integer(int column) {
    // A wrong stored type fails instead of converting; e.g. Text at column 0 of the file query
    // gives "Invalid column type Text at index: 0, name: id".
    if (auto bad = expect(column, SQLITE_INTEGER, false)) return fail(std::move(*bad));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
  }
  Result<std::optional<std::int64_t>> optional_integer(int column) {
    if (auto bad = expect(column, SQLITE_INTEGER, true)) return fail(std::move(*bad));
    // Only the optional readers accept NULL, and they turn it into an empty optional.
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{sqlite3_column_int64(stmt_, column)};
  }
  Result<std::string> text(int column) {
    if (auto bad = expect(column, SQLITE_TEXT, false)) return fail(std::move(*bad));
    return column_text(column);
  }
  Result<std::optional<std::string>> optional_text(int column) {
    if (auto bad = expect(column, SQLITE_TEXT, true)) return fail(std::move(*bad));
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>{};
    return std::optional<std::string>{column_text(column)};
  }

 private:
  // Returns nothing when the stored type matches, or when NULL is allowed and present; otherwise
  // it returns the error text.
  std::optional<std::string> expect(int column, int type, bool null_allowed) {
    const int actual = sqlite3_column_type(stmt_, column);
    if (actual == type || (null_allowed && actual == SQLITE_NULL)) return std::nullopt;
    return fmt::format("Invalid column type {} at index: {}, name: {}", type_name(actual), column,
                       sqlite3_column_name(stmt_, column));
  }
  // The text pointer is fetched before the byte count, so the count describes that same text. A
  // NULL pointer becomes an empty string, and the length keeps any embedded zero bytes.
  std::string column_text(int column) {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return std::string(data == nullptr ? "" : data,
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Reads a row of the single-file query (columns in the order of FileRecord).
Result<FileRecord> read_file_record(Statement& row) {
  FileRecord record;
  // id and file_path must be non-null in every row; the other columns may be NULL and become empty
  // optionals.
  MF_TRY_ASSIGN(record.id, row.integer(0));
  MF_TRY_ASSIGN(record.file_path, row.text(1));
  struct TextColumn {
    int column;
    std::optional<std::string> FileRecord::*field;
  };
  // Each pair of column index and member pointer reads a nullable text column into its field, and
  // the first failing column ends the read.
  for (const auto& [column, field] :
       {TextColumn{2, &FileRecord::file_name}, TextColumn{3, &FileRecord::file_type},
        TextColumn{4, &FileRecord::file_category}, TextColumn{5, &FileRecord::mime_type},
        TextColumn{8, &FileRecord::fingerprint}, TextColumn{9, &FileRecord::content_hash},
        TextColumn{12, &FileRecord::error}, TextColumn{13, &FileRecord::detection_method}}) {
    MF_TRY_ASSIGN(record.*field, row.optional_text(column));
  }
  struct IntegerColumn {
    int column;
    std::optional<std::int64_t> FileRecord::*field;
  };
  for (const auto& [column, field] :
       {IntegerColumn{6, &FileRecord::file_size}, IntegerColumn{7, &FileRecord::modified_time},
        IntegerColumn{10, &FileRecord::directory_id}, IntegerColumn{14, &FileRecord::modified_time_ns},
        IntegerColumn{15, &FileRecord::inode}, IntegerColumn{16, &FileRecord::change_time_ns}}) {
    MF_TRY_ASSIGN(record.*field, row.optional_integer(column));
  }
  // status is required text; an unknown value maps to Pending through file_status_from_text.
  MF_TRY_ASSIGN(const std::string status, row.text(11));
  record.status = file_status_from_text(status);
  return record;
}

}  // namespace

// Owns the connection and every cached statement; destruction finalizes the statements before
// closing the connection.
struct FileDb::Impl {
  sqlite3* db = nullptr;
  // Prepared statements by SQL text, most recently used first; at most kStatementCacheSize.
  std::list<std::pair<std::string, sqlite3_stmt*>> cache;

  ~Impl() {
    for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
    if (db != nullptr) sqlite3_close_v2(db);
  }

  // The cache is searched by SQL text. A hit moves its entry to the front; a miss prepares the
  // statement, inserts it at the front and evicts from the back once past the limit.
  Result<sqlite3_stmt*> prepare(const char* sql) {
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->first == sql) {
        cache.splice(cache.begin(), cache, it);
        return it->second;
      }
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      // Finalizing a null statement does nothing, so this call holds whether or not prepare left a
      // statement behind.
      sqlite3_finalize(stmt);
      return fail(sqlite3_errmsg(db));
    }
    cache.emplace_front(sql, stmt);
    if (cache.size() > kStatementCacheSize) {
      sqlite3_finalize(cache.back().second);
      cache.pop_back();
    }
    return stmt;
  }

  // Runs a statement that returns no rows with the texts bound to ?1, ?2, ... in order.
  Result<void> run_with_texts(const char* sql, std::initializer_list<std::string_view> texts) {
    MF_TRY_ASSIGN(auto stmt, prepare(sql));
    Statement statement(db, stmt);
    int index = 0;
    // Placeholders are numbered from 1, so the first text binds ?1; e.g. kMarkFailed gets path,
    // error and time as ?1, ?2, ?3.
    for (const std::string_view text : texts) statement.bind(++index, text);
    return statement.run();
  }

  // The first column of the single row of a COUNT(*) > 0 query with one parameter.
  template <class Value>
  Result<bool> exists(const char* sql, Value value) {
    MF_TRY_ASSIGN(auto stmt, prepare(sql));
    Statement statement(db, stmt);
    statement.bind(1, value);
    MF_TRY_ASSIGN(const bool row, statement.step());
    // A query that yields no row reads as false.
    if (!row) return false;
    MF_TRY_ASSIGN(const std::int64_t truth, statement.integer(0));
    return truth != 0;
  }

  // Files are deleted first, then the folder row: with foreign keys on, deleting a directory still
  // referenced by files would fail.
  Result<void> remove_directory(std::string_view path) {
    if (auto files = run_with_texts(kDeleteDirectoryFiles, {path}); !files) return files;
    return run_with_texts(kDeleteDirectory, {path});
  }

  // Runs a query and reads every row with `read`.
  template <class Record, class Bind, class Read>
  Result<std::vector<Record>> rows(const char* sql, Bind bind, Read read) {
    MF_TRY_ASSIGN(auto stmt, prepare(sql));
    Statement statement(db, stmt);
    // `bind` fills the parameters and `read` turns the current row into a Record. The first
    // failing step or read returns its error, and the rows read so far are dropped.
    bind(statement);
    std::vector<Record> out;
    for (;;) {
      MF_TRY_ASSIGN(const bool row, statement.step());
      if (!row) return out;
      MF_TRY_ASSIGN(Record record, read(statement));
      out.push_back(std::move(record));
    }
  }
};

// The text stored in the status column; any value outside the three named ones also writes
// "pending".
std::string_view file_status_text(FileStatus status) {
  switch (status) {
    case FileStatus::Processed:
      return "processed";
    case FileStatus::Failed:
      return "failed";
    case FileStatus::Pending:
      break;
  }
  return "pending";
}

FileStatus file_status_from_text(std::string_view text) {
  // Both "processed" and "embedded" read as Processed; any text not listed, including an empty
  // one, reads as Pending.
  if (text == "processed" || text == "embedded") return FileStatus::Processed;
  if (text == "failed") return FileStatus::Failed;
  return FileStatus::Pending;
}

FileDb::FileDb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileDb::FileDb(FileDb&&) noexcept = default;
FileDb& FileDb::operator=(FileDb&&) noexcept = default;
FileDb::~FileDb() = default;

Result<FileDb> FileDb::open(const std::filesystem::path& path) {
  // Only a regular file is opened: a FIFO would hold the open forever, a folder or a device is
  // never an inventory.
  struct stat st {};
  // A path that does not exist yet passes, since stat fails, and SQLite creates the file below.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail("not a regular file");
  auto impl = std::make_unique<Impl>();
  // NOMUTEX gives the connection no locking of its own, so two threads must not use it at once;
  // the URI flag lets a "file:" path carry options.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &impl->db, flags, nullptr);
  // Returning here drops impl, whose destructor closes any handle that sqlite3_open_v2 left
  // behind.
  if (rc != SQLITE_OK) return fail(impl->db != nullptr ? sqlite3_errmsg(impl->db) : sqlite3_errstr(rc));
  // The schema is read before anything is written, so that a damaged file fails here untouched
  // (switching to WAL would already rewrite its header).
  if (sqlite3_exec(impl->db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(sqlite3_errmsg(impl->db));
  // SQLite as built here does not enforce foreign keys unless asked, per connection. In WAL mode,
  // synchronous NORMAL syncs the log at checkpoints instead of at every commit: each file's status
  // writes cost no file sync of their own, and the file stays consistent whatever happens; a power
  // cut may forget the last statuses, which the next scan finds again.
  for (const char* batch :
       {"PRAGMA foreign_keys = ON;",
        "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = 5000;", kSchema}) {
    if (sqlite3_exec(impl->db, batch, nullptr, nullptr, nullptr) != SQLITE_OK)
      return fail(sqlite3_errmsg(impl->db));
  }
  for (const AddedColumn& column : kAddedFileColumns) {
    MF_TRY_ASSIGN(const bool has_column, impl->exists(kHasFilesColumn, std::string_view(column.name)));
    if (!has_column && sqlite3_exec(impl->db, column.add, nullptr, nullptr, nullptr) != SQLITE_OK)
      return fail(sqlite3_errmsg(impl->db));
  }
  return FileDb(std::move(impl));
}

// Binds values in the order of kUpsertFile's placeholders. The current UTC time at ?13 serves as
// both created_at and updated_at, and the conflict branch keeps the first created_at.
Result<void> FileDb::upsert_file(const FileUpsert& file) {
  MF_TRY_ASSIGN(auto stmt, impl_->prepare(kUpsertFile));
  Statement statement(impl_->db, stmt);
  statement.bind(1, std::string_view(file.file_path));
  statement.bind(2, std::string_view(file.file_name));
  statement.bind(3, std::string_view(file.file_type));
  statement.bind(4, file.file_category);
  statement.bind(5, file.mime_type);
  statement.bind(6, file.file_size);
  statement.bind(7, file.modified_time);
  statement.bind(8, file.fingerprint);
  statement.bind(9, file.content_hash);
  statement.bind(10, file.directory_id);
  statement.bind(11, file_status_text(file.status));
  statement.bind(12, file.detection_method);
  statement.bind(13, std::string_view(common::utc_now_rfc3339()));
  statement.bind(14, file.modified_time_ns);
  statement.bind(15, file.inode);
  statement.bind(16, file.change_time_ns);
  return statement.run();
}

// Stores a new stat stamp and fingerprint on an existing row; a path without a row changes nothing
// and still succeeds.
Result<void> FileDb::set_file_version(std::string_view file_path, const FileVersion& version) {
  MF_TRY_ASSIGN(auto stmt, impl_->prepare(kSetFileVersion));
  Statement statement(impl_->db, stmt);
  statement.bind(1, file_path);
  statement.bind(2, version.file_size);
  statement.bind(3, version.modified_time);
  statement.bind(4, version.modified_time_ns);
  statement.bind(5, version.inode);
  statement.bind(6, version.change_time_ns);
  statement.bind(7, version.fingerprint);
  statement.bind(8, std::string_view(common::utc_now_rfc3339()));
  return statement.run();
}

// file_path is UNIQUE, so at most one row comes back, and none gives an empty optional.
Result<std::optional<FileRecord>> FileDb::get_file_by_path(std::string_view file_path) {
  MF_TRY_ASSIGN(auto found, impl_->rows<FileRecord>(
                                kFileByPath, [&](Statement& s) { s.bind(1, file_path); }, read_file_record));
  if (found.empty()) return std::optional<FileRecord>{};
  return std::optional<FileRecord>{std::move(found.front())};
}

Result<void> FileDb::mark_processed(std::string_view file_path) {
  const std::string now = common::utc_now_rfc3339();
  return impl_->run_with_texts(kMarkProcessed, {file_path, now});
}

Result<void> FileDb::mark_failed(std::string_view file_path, std::string_view error) {
  const std::string now = common::utc_now_rfc3339();
  return impl_->run_with_texts(kMarkFailed, {file_path, error, now});
}

Result<void> FileDb::set_content_hash(std::string_view file_path, std::string_view content_hash) {
  const std::string now = common::utc_now_rfc3339();
  return impl_->run_with_texts(kSetContentHash, {file_path, content_hash, now});
}

// Builds the half-open range [low, high) of paths that start with the folder and a slash. For
// "/a/b/", low is "/a/b/" and high is "/a/b0", since '0' follows '/'. The folder's own row and
// siblings such as "/a/bc" fall outside.
Result<std::vector<std::string>> FileDb::file_paths_under(std::string_view folder_path) {
  std::string low(folder_path);
  while (low.size() > 1 && low.back() == '/') low.pop_back();
  if (low != "/") low.push_back('/');
  std::string high = low;
  high.back() = static_cast<char>('/' + 1);
  return impl_->rows<std::string>(
      kFilePathsUnder,
      [&](Statement& s) {
        s.bind(1, std::string_view(low));
        s.bind(2, std::string_view(high));
      },
      [](Statement& s) { return s.text(0); });
}

Result<std::vector<std::string>> FileDb::all_file_paths() {
  return impl_->rows<std::string>(
      kAllFilePaths, [](Statement&) {}, [](Statement& s) { return s.text(0); });
}

// The increment and its read happen in one statement; a path without a row yields 0, the same as a
// file with no deaths.
Result<std::int64_t> FileDb::record_service_death(std::string_view file_path) {
  const std::string now = common::utc_now_rfc3339();
  MF_TRY_ASSIGN(const auto counts, impl_->rows<std::int64_t>(
                                       kRecordServiceDeath,
                                       [&](Statement& s) {
                                         s.bind(1, file_path);
                                         s.bind(2, std::string_view(now));
                                       },
                                       [](Statement& s) { return s.integer(0); }));
  return counts.empty() ? std::int64_t{0} : counts.front();
}

// A path without a row reads as 0 deaths.
Result<std::int64_t> FileDb::service_deaths(std::string_view file_path) {
  MF_TRY_ASSIGN(const auto counts, impl_->rows<std::int64_t>(
                                       kServiceDeaths, [&](Statement& s) { s.bind(1, file_path); },
                                       [](Statement& s) { return s.integer(0); }));
  return counts.empty() ? std::int64_t{0} : counts.front();
}

Result<void> FileDb::delete_file(std::string_view file_path) {
  return impl_->run_with_texts(kDeleteFile, {file_path});
}

Result<std::optional<std::int64_t>> FileDb::directory_id_for_path(std::string_view folder_path) {
  MF_TRY_ASSIGN(auto ids, impl_->rows<std::int64_t>(
                              kDirectoryIdForPath, [&](Statement& s) { s.bind(1, folder_path); },
                              [](Statement& s) { return s.integer(0); }));
  if (ids.empty()) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{ids.front()};
}

// An empty id, or any query error, counts as not existing.
bool FileDb::directory_exists(std::optional<std::int64_t> directory_id) {
  if (!directory_id) return false;
  auto found = impl_->exists(kDirectoryExists, *directory_id);
  return found.ok() && *found;
}

// Picks the stored folder with the longest path that contains the file, as path_within judges; for
// folders "/a" and "/a/b", "/a/b/c.txt" belongs to "/a/b". Among equal lengths the lowest id wins,
// because rows come in id order and only a strictly longer path replaces the choice.
Result<std::optional<std::int64_t>> FileDb::directory_for_file(std::string_view file_path) {
  MF_TRY_ASSIGN(const auto folders, impl_->rows<DirectoryRecord>(
                                        kDirectoryPathsById, [](Statement&) {},
                                        [](Statement& s) -> Result<DirectoryRecord> {
                                          MF_TRY_ASSIGN(const std::int64_t id, s.integer(0));
                                          MF_TRY_ASSIGN(std::string path, s.text(1));
                                          return DirectoryRecord{id, std::move(path), std::nullopt};
                                        }));
  const DirectoryRecord* best = nullptr;
  for (const auto& folder : folders) {
    if (path_within(file_path, folder.path) && (best == nullptr || folder.path.size() > best->path.size())) {
      best = &folder;
    }
  }
  if (best == nullptr) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{best->id};
}

Result<std::vector<DirectoryRecord>> FileDb::list_directories() {
  return impl_->rows<DirectoryRecord>(
      kListDirectories, [](Statement&) {},
      [](Statement& s) -> Result<DirectoryRecord> {
        MF_TRY_ASSIGN(const std::int64_t id, s.integer(0));
        MF_TRY_ASSIGN(std::string path, s.text(1));
        // file_count may be NULL, and is then an empty optional.
        MF_TRY_ASSIGN(const std::optional<std::int64_t> count, s.optional_integer(2));
        return DirectoryRecord{id, std::move(path), count};
      });
}

Result<std::vector<FileRecord>> FileDb::files_in_directory(std::int64_t directory_id) {
  return impl_->rows<FileRecord>(
      kFilesInDirectory, [&](Statement& s) { s.bind(1, directory_id); }, read_file_record);
}

Result<void> FileDb::remove_directory(std::string_view folder_path) {
  return impl_->remove_directory(folder_path);
}

// Inserts each wanted path not yet stored, then removes every stored folder absent from `wanted`,
// together with its files. A duplicate in `wanted` is inserted and reported once, because its
// second occurrence finds the row.
Result<DirectorySync> FileDb::sync_directories(const std::vector<std::string>& wanted) {
  DirectorySync sync;
  for (const auto& path : wanted) {
    MF_TRY_ASSIGN(const bool stored, impl_->exists(kDirectoryPathExists, std::string_view(path)));
    if (stored) continue;
    MF_TRY(impl_->run_with_texts(kInsertDirectory, {path}));
    sync.added.push_back(path);
  }
  // The stored list is read after the inserts, so the rows just added are matched against `wanted`
  // and kept.
  MF_TRY_ASSIGN(auto stored_paths,
                impl_->rows<std::string>(
                    kDirectoryPaths, [](Statement&) {}, [](Statement& s) { return s.text(0); }));
  for (auto& path : stored_paths) {
    if (std::find(wanted.begin(), wanted.end(), path) != wanted.end()) continue;
    MF_TRY(impl_->remove_directory(path));
    sync.removed.push_back(std::move(path));
  }
  return sync;
}

// Masks the extended result code down to its primary code, so e.g. SQLITE_IOERR_WRITE counts as
// IOERR. It reads the connection's latest error, so it must be called before another statement
// runs.
FileDb::FailureKind FileDb::last_failure_kind() {
  switch (sqlite3_errcode(impl_->db) & 0xff) {
    case SQLITE_FULL:
      return FailureKind::DiskFull;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
      return FailureKind::Machine;
    default:
      return FailureKind::Other;
  }
}

// The raw handle stays owned by Impl and is closed with it.
sqlite3* FileDb::connection() {
  return impl_->db;
}

}  // namespace mf
