/*
 * Implements the SQLite vector store declared in sqlite_store.h. Each SQLiteStore operation opens
 * its own Connection on db_path_ and lets it, its statements and any transaction close at scope
 * exit, so the object carries only the path. Upserts run write_row inside a WriteTransaction: it
 * looks the path up, then updates or inserts, storing the vector as packed little-endian 32-bit
 * floats. Vector reads share scan_vectors, which checks blob type, byte length and a common width;
 * get_all_vectors gathers the rows into one matrix and for_each_vector streams them.
 * StoreReadConnection keeps one connection open and wraps a caller's reads in a transaction that
 * first reads the data version.
 */
#include "corvane/storage/sqlite_store.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <system_error>
#include <utility>

#include "common/json_writer.h"
#include "corvane/core/errors.h"
#include "corvane/storage/sqlite_connection.h"

namespace corvane {

namespace fs = std::filesystem;
namespace {

// fullPath is UNIQUE, so a path has at most one row; IF NOT EXISTS leaves an existing table
// untouched even when its columns differ.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS items ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name TEXT, "
    "fullPath TEXT UNIQUE, "
    "summary TEXT, "
    "modifiedAt TEXT, "
    "lastMonitored TEXT, "
    "directory_id INTEGER, "
    "dim INTEGER, "
    "vector BLOB, "
    "metadata TEXT DEFAULT '{}')";
constexpr const char* kCreatePathIndex = "CREATE INDEX IF NOT EXISTS idx_items_fullPath ON items(fullPath)";
constexpr const char* kCreateDirectoryIndex =
    "CREATE INDEX IF NOT EXISTS idx_items_directory_id ON items(directory_id)";

// The vector's bytes as stored: 32-bit floats, little-endian, packed.
std::string pack_vector(std::span<const float> vector) {
  // Sized in bytes and zero-filled before the copy, e.g. 3 floats give a 12-byte string.
  std::string bytes(vector.size() * sizeof(float), '\0');
  // Checked at compile time, so only one branch is built; on a little-endian machine the in-memory
  // floats already have the stored byte order.
  if constexpr (std::endian::native == std::endian::little) {
    // Skipped for an empty span, whose data pointer may be null.
    if (!vector.empty()) std::memcpy(bytes.data(), vector.data(), bytes.size());
  } else {
    for (std::size_t i = 0; i < vector.size(); ++i) {
      // Each float's bit pattern is byte-swapped, so the stored bytes are the same on any machine.
      const std::uint32_t bits = __builtin_bswap32(std::bit_cast<std::uint32_t>(vector[i]));
      std::memcpy(bytes.data() + i * sizeof(float), &bits, sizeof bits);
    }
  }
  return bytes;
}

// Decodes `count` stored floats into `out`.
void unpack_vector(const unsigned char* bytes, std::size_t count, float* out) {
  // The reverse of pack_vector; `bytes` must hold count * 4 bytes and `out` room for count floats.
  if constexpr (std::endian::native == std::endian::little) {
    if (count != 0) std::memcpy(out, bytes, count * sizeof(float));
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t bits;
      std::memcpy(&bits, bytes + i * sizeof(float), sizeof bits);
      out[i] = std::bit_cast<float>(__builtin_bswap32(bits));
    }
  }
}

std::string metadata_text(const nlohmann::ordered_json& metadata) {
  // Null, an empty object and an empty array are all stored as "{}".
  if (metadata.is_null() || metadata.empty()) return "{}";
  return common::write_json(metadata);
}

nlohmann::ordered_json parse_metadata(const Statement& stmt, int col) {
  const std::string text = stmt.column_text(col);
  // A NULL or empty column reads back as an empty object, since column_text gives "" for NULL.
  if (text.empty()) return nlohmann::ordered_json::object();
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Parse errors are rethrown as ServiceError, so callers see only the store's error types.
    throw ServiceError(fmt::format("Invalid metadata JSON: {}", e.what()));
  }
}

// The item of the current row of a statement selecting id, name, fullPath, summary, modifiedAt,
// then dim when `with_dim`, then metadata; keys in that order.
nlohmann::ordered_json item_record(const Statement& stmt, bool with_dim) {
  nlohmann::ordered_json item = nlohmann::ordered_json::object();
  item["id"] = stmt.column_json(0);
  item["name"] = stmt.column_json(1);
  item["fullPath"] = stmt.column_json(2);
  item["summary"] = stmt.column_json(3);
  item["modifiedAt"] = stmt.column_json(4);
  // The column after modifiedAt depends on the query: with dim, dim is column 5 and metadata
  // column 6; without it, metadata is column 5.
  int col = 5;
  if (with_dim) item["dim"] = stmt.column_json(col++);
  item["metadata"] = parse_metadata(stmt, col);
  return item;
}

void bind_directory_id(Statement& stmt, int index, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return stmt.bind_null(index);
    case nlohmann::json::value_t::boolean:
      // Booleans are stored as 1 or 0.
      return stmt.bind_int(index, value.get<bool>() ? 1 : 0);
    case nlohmann::json::value_t::number_integer:
      return stmt.bind_int(index, value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      // SQLite integers are signed 64-bit, so e.g. 2^63 fails here instead of wrapping to a
      // negative id.
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw ServiceError(fmt::format("directory_id too large: {}", n));
      }
      return stmt.bind_int(index, static_cast<std::int64_t>(n));
    }
    case nlohmann::json::value_t::number_float:
      return stmt.bind_double(index, value.get<double>());
    case nlohmann::json::value_t::string:
      // The column's integer affinity turns a text holding a number into that number.
      return stmt.bind_text(index, value.get_ref<const std::string&>());
    // Arrays, objects and discarded values have no column form.
    default:
      throw ServiceError("Unsupported directory_id: " + common::write_json(value));
  }
}

}  // namespace

void make_parent_folder(const fs::path& db_path) {
  // A bare file name has no parent folder, so nothing is created and the file lands in the working
  // directory.
  if (!db_path.has_parent_path()) return;
  std::error_code ec;
  // The error_code overload returns failures for classification instead of throwing; a folder that
  // already exists is not an error.
  fs::create_directories(db_path.parent_path(), ec);
  if (ec) {
    std::string message =
        fmt::format("Cannot create folder {}: {}", db_path.parent_path().string(), ec.message());
    // A full disk or an exceeded quota maps to DiskFullError, as SQLITE_FULL does in
    // throw_sqlite_error.
    if (ec == std::errc::no_space_on_device || ec.value() == EDQUOT) throw DiskFullError(std::move(message));
    if (ec == std::errc::io_error) throw MachineError(std::move(message));
    throw ServiceError(std::move(message));
  }
}

void create_schema_on(const Connection& conn) {
  // The table must exist before the indexes that name it.
  conn.exec(kCreateTable);
  conn.exec(kCreatePathIndex);
  conn.exec(kCreateDirectoryIndex);
}

// The look-up and the write of one upsert, inside the caller's write transaction.
std::int64_t write_row(const Connection& conn, const std::string& path, const std::string& name,
                       const std::string& summary, const std::string& modified_at,
                       std::span<const float> vector, const nlohmann::json& directory_id,
                       const nlohmann::ordered_json& metadata) {
  const std::string bytes = pack_vector(vector);
  const auto dim = static_cast<std::int64_t>(vector.size());
  const std::string meta = metadata_text(metadata);
  // lastMonitored is set to the current time on every write, update or insert.
  const std::string last_monitored = format_last_monitored(std::chrono::system_clock::now());

  std::optional<std::int64_t> existing;
  {
    // The block finalizes the look-up statement before the write statement is prepared.
    Statement find(conn, "SELECT id FROM items WHERE fullPath = ?");
    find.bind_text(1, path);
    if (find.step()) existing = find.column_int(0);
  }

  // The values both statements write, bound from `first` on in column order.
  const auto bind_values = [&](Statement& stmt, int first) {
    // Update binds from 1 (name is 1, metadata 8, the id 9); insert binds path at 1, so these run
    // from 2 to 9.
    stmt.bind_text(first, name);
    stmt.bind_text(first + 1, summary);
    stmt.bind_text(first + 2, modified_at);
    stmt.bind_text(first + 3, last_monitored);
    bind_directory_id(stmt, first + 4, directory_id);
    stmt.bind_int(first + 5, dim);
    stmt.bind_blob(first + 6, bytes);
    stmt.bind_text(first + 7, meta);
  };
  // Updating in place keeps the row's id and its fullPath.
  if (existing) {
    Statement update(conn,
                     "UPDATE items SET name=?, summary=?, modifiedAt=?, lastMonitored=?, directory_id=?, "
                     "dim=?, vector=?, metadata=? WHERE id=?");
    bind_values(update, 1);
    update.bind_int(9, *existing);
    update.run();
    return *existing;
  }
  Statement insert(conn,
                   "INSERT INTO items (fullPath, name, summary, modifiedAt, lastMonitored, directory_id, "
                   "dim, vector, metadata) VALUES (?,?,?,?,?,?,?,?,?)");
  insert.bind_text(1, path);
  bind_values(insert, 2);
  insert.run();
  // id is INTEGER PRIMARY KEY, so the rowid is the item id; the connection belongs to this call
  // alone, so the last insert is this one.
  return sqlite3_last_insert_rowid(conn.get());
}

std::string format_last_monitored(std::chrono::system_clock::time_point when) {
  // floor rounds times before the epoch downward, so the fraction fix below always sees a
  // whole-second split of the right sign.
  const auto micros = std::chrono::floor<std::chrono::microseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::int64_t fraction = micros % 1'000'000;
  // E.g. -1,500,000 µs gives seconds -1 and fraction -500,000, corrected to seconds -2 and
  // fraction 500,000.
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  std::tm tm{};
  // Converts to the local time zone; localtime_r writes into `tm` instead of a shared buffer.
  localtime_r(&seconds, &tm);
  char buf[32];
  // The 19-character text fits in 32 bytes; strftime returns 0 when it does not fit.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string text(buf, n);
  // E.g. a fraction of 1234 µs appends ".001234".
  if (fraction != 0) text += fmt::format(".{:06d}", fraction);
  return text;
}

SQLiteStore::SQLiteStore(fs::path db_path) : db_path_(std::move(db_path)) {
  // The folder comes first, since creating the file needs it.
  make_parent_folder(db_path_);
  create_schema();
}

void SQLiteStore::create_schema() const {
  // Opened with create on, so a missing file is made here.
  Connection conn(db_path_);
  create_schema_on(conn);
}

std::int64_t SQLiteStore::upsert_embedding(const std::string& path, const std::string& name,
                                           const std::string& summary, const std::string& modified_at,
                                           std::span<const float> vector) const {
  // A null directory_id and the default null metadata store NULL and "{}".
  return upsert_embedding(path, name, summary, modified_at, vector, nullptr);
}

std::int64_t SQLiteStore::upsert_embedding(const std::string& path, const std::string& name,
                                           const std::string& summary, const std::string& modified_at,
                                           std::span<const float> vector, const nlohmann::json& directory_id,
                                           const nlohmann::ordered_json& metadata) const {
  Connection conn(db_path_);
  // The look-up and the write form one transaction, so two writers of the same new path cannot
  // both insert: the later one waits, then finds and updates the earlier one's row.
  WriteTransaction tx(conn);
  // On a throw, tx is destroyed before conn and rolls the write back while the connection is still
  // open.
  const std::int64_t item_id =
      write_row(conn, path, name, summary, modified_at, vector, directory_id, metadata);
  // Reached only when write_row returned; otherwise nothing of the upsert stays.
  tx.commit();
  return item_id;
}

std::optional<nlohmann::ordered_json> SQLiteStore::get_by_path(const std::string& path) const {
  Connection conn(db_path_);
  Statement stmt(
      conn, "SELECT id, name, fullPath, summary, modifiedAt, dim, metadata FROM items WHERE fullPath = ?");
  stmt.bind_text(1, path);
  // No row for the path gives nothing.
  if (!stmt.step()) return std::nullopt;
  return item_record(stmt, true);
}

bool SQLiteStore::delete_by_path(const std::string& path) const {
  Connection conn(db_path_);
  // BEGIN IMMEDIATE takes the write lock before the delete, so a busy file waits up to the busy
  // time-out here.
  WriteTransaction tx(conn);
  Statement stmt(conn, "DELETE FROM items WHERE fullPath = ?");
  stmt.bind_text(1, path);
  stmt.run();
  // Counts the rows changed by this connection's last statement; with unique paths that is 0 or 1.
  const bool deleted = sqlite3_changes(conn.get()) > 0;
  tx.commit();
  return deleted;
}

namespace {

// Visits every stored vector of `conn`, ids ascending, until `visit` returns false. Only the id and
// the vector are read: the blob's length alone gives the width.
void scan_vectors(const Connection& conn, const VectorVisitor& visit) {
  // ORDER BY id gives the ascending ids the visitors and StoredVectors promise.
  Statement stmt(conn, "SELECT id, vector FROM items ORDER BY id");
  // One buffer serves every row, so a visitor's span is overwritten by the next row.
  std::vector<float> row;
  std::optional<std::size_t> width;
  while (stmt.step()) {
    const std::int64_t id = stmt.column_int(0);
    // A NULL vector fails here; an empty vector is stored as an empty blob and passes with width
    // 0.
    if (sqlite3_column_type(stmt.get(), 1) != SQLITE_BLOB) {
      throw ServiceError(fmt::format("Stored vector of item {} is not a blob", id));
    }
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt.get(), 1));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 1));
    // E.g. 10 bytes fail, 12 bytes give 3 floats.
    if (size % sizeof(float) != 0) {
      throw ServiceError(fmt::format("Stored vector of item {} has {} bytes, not a multiple of 4", id, size));
    }
    const std::size_t count = size / sizeof(float);
    // The first row fixes the width that every later row must match.
    if (!width) {
      width = count;
      row.resize(count);
    } else if (count != *width) {
      throw ServiceError(fmt::format(
          "Stored vectors differ in width: item {} has {} values, earlier items {}", id, count, *width));
    }
    unpack_vector(bytes, count, row.data());
    // Returning ends the scan early; the statement is finalized on the way out.
    if (!visit(id, row)) return;
  }
}

// Reads every stored vector of `conn` into one matrix. `file_size` (the file's size in bytes, 0 when
// unknown) bounds the row count, so the matrix is reserved once instead of growing.
StoredVectors read_all_vectors(const Connection& conn, std::uintmax_t file_size) {
  StoredVectors out;
  scan_vectors(conn, [&out, file_size](std::int64_t id, std::span<const float> vector) {
    // The first row sets dim and makes the one reservation.
    if (out.ids.empty()) {
      out.dim = vector.size();
      if (file_size > 0) {
        // Each row's blob takes at least its own bytes in the file.
        const std::size_t rows = file_size / (sizeof(float) * std::max<std::size_t>(out.dim, 1)) + 1;
        out.ids.reserve(rows);
        out.values.reserve(rows * out.dim);
      }
    }
    // Rows arrive in scan order, so ids stay ascending and row i of values belongs to ids[i].
    out.ids.push_back(id);
    out.values.insert(out.values.end(), vector.begin(), vector.end());
    return true;
  });
  return out;
}

}  // namespace

void SQLiteStore::for_each_vector(
    const std::function<void(std::int64_t id, std::span<const float> vector)>& visit) const {
  Connection conn(db_path_);
  // The caller's visitor returns nothing, so every row is visited.
  scan_vectors(conn, [&visit](std::int64_t id, std::span<const float> vector) {
    visit(id, vector);
    return true;
  });
}

StoredVectors SQLiteStore::get_all_vectors() const {
  std::error_code ec;
  // Measured before the connection opens; a failed size gives 0 and no reservation.
  const std::uintmax_t size = fs::file_size(db_path_, ec);
  Connection conn(db_path_);
  return read_all_vectors(conn, ec ? 0 : size);
}

struct StoreReadConnection::Impl {
  // create is off, so a missing file fails the construction instead of making an empty store.
  explicit Impl(const fs::path& path) : conn(path, false) {}
  Connection conn;
};

StoreReadConnection::StoreReadConnection(const fs::path& db_path) : impl_(std::make_unique<Impl>(db_path)) {}

StoreReadConnection::~StoreReadConnection() = default;

void StoreReadConnection::read(const std::function<void(std::int64_t data_version)>& body) {
  const Connection& conn = impl_->conn;
  // A deferred BEGIN takes no lock until the first read below.
  conn.exec("BEGIN");
  try {
    std::int64_t version = 0;
    {
      // The first read of the transaction: it takes the shared lock, so the version and every row
      // read afterwards belong to the same committed state.
      Statement stmt(conn, "PRAGMA data_version");
      if (stmt.step()) version = stmt.column_int(0);
    }
    body(version);
  } catch (...) {
    // The rollback's own result is ignored so that the body's exception is the one rethrown.
    sqlite3_exec(conn.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  // Ends the read transaction and releases its lock; a failing COMMIT throws through exec.
  conn.exec("COMMIT");
}

void StoreReadConnection::for_each_vector(const VectorVisitor& visit) const {
  // Starts no transaction of its own: inside read it uses read's, outside it each statement
  // commits by itself.
  scan_vectors(impl_->conn, visit);
}

std::vector<nlohmann::ordered_json> SQLiteStore::get_items_by_ids(
    const std::vector<std::int64_t>& ids) const {
  std::vector<nlohmann::ordered_json> items;
  // Returns before any connection is opened, so the file is not touched.
  if (ids.empty()) return items;

  // Sorted and unique, so that the look-up can be cut into batches below SQLite's limit on bound
  // values and still give one item per id in ascending id order.
  std::vector<std::int64_t> wanted = ids;
  // E.g. {5, 2, 5} becomes {2, 5} after sorting and removing repeats.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

  Connection conn(db_path_);
  const auto batch =
      static_cast<std::size_t>(std::max(1, sqlite3_limit(conn.get(), SQLITE_LIMIT_VARIABLE_NUMBER, -1)));
  for (std::size_t start = 0; start < wanted.size(); start += batch) {
    // E.g. with a limit of 999 and 1,500 ids, the batches hold 999 and 501 ids.
    const std::size_t count = std::min(batch, wanted.size() - start);
    std::string sql = "SELECT id, name, fullPath, summary, modifiedAt, metadata FROM items WHERE id IN (";
    for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ",?";
    sql += ") ORDER BY id";
    // Each batch holds ids above the previous batch's, so appending the batches keeps the whole
    // list ascending.
    Statement stmt(conn, sql);
    for (std::size_t i = 0; i < count; ++i) stmt.bind_int(static_cast<int>(i + 1), wanted[start + i]);
    while (stmt.step()) {
      // Without dim, so metadata is column 5.
      items.push_back(item_record(stmt, false));
    }
  }
  return items;
}

}  // namespace corvane
