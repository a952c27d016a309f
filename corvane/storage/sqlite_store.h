#pragma once
// The service's vector store: one SQLite file `embeddings.db` per category folder, table `items`
// with one row per file (keyed by its full path) holding its name, summary, times, monitored-folder
// id and embedding vector (packed little-endian 32-bit floats).
//
// A store object holds only the file's path; every operation opens its own connection (busy
// time-out 5 s, foreign keys on) and closes it before returning, on every path. Store objects need
// no lock and may be shared between threads: SQLite's file locking orders the writers.
// Every failure is thrown as ServiceError whose text is SQLite's message (or the reason given below).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace corvane {

// Every stored vector of a store: row i of `values` (`dim` floats) is the vector of `ids[i]`.
struct StoredVectors {
  std::vector<std::int64_t> ids;  // ascending
  std::size_t dim = 0;            // 0 when the store is empty
  std::vector<float> values;      // ids.size() * dim floats, row after row
};

// Visits one stored vector (the span is valid only during the call); returns false to stop.
using VectorVisitor = std::function<bool(std::int64_t id, std::span<const float> vector)>;

// What any embedding store offers.
class BaseStorage {
 public:
  virtual ~BaseStorage() = default;

  virtual void create_schema() const = 0;
  virtual std::int64_t upsert_embedding(const std::string& path, const std::string& name,
                                        const std::string& summary, const std::string& modified_at,
                                        std::span<const float> vector) const = 0;
  virtual std::optional<nlohmann::ordered_json> get_by_path(const std::string& path) const = 0;
  virtual bool delete_by_path(const std::string& path) const = 0;
  virtual StoredVectors get_all_vectors() const = 0;
  virtual std::vector<nlohmann::ordered_json> get_items_by_ids(
      const std::vector<std::int64_t>& ids) const = 0;
};

class SQLiteStore : public BaseStorage {
 public:
  // Creates the parent folder of `db_path` (with its parents) and the table and indexes when
  // missing. Fails when the folder cannot be created or the file cannot be opened.
  explicit SQLiteStore(std::filesystem::path db_path);

  const std::filesystem::path& db_path() const { return db_path_; }

  // Creates the table `items` and its two indexes when missing; an existing schema is left as it is.
  void create_schema() const override;

  // Stores `vector` for `path` in one write transaction and returns the item id: a new row for a new
  // path, else the existing row updated in place (its id kept). Concurrent upserts of the same new
  // path never fail one another; the later one's values win.
  // `directory_id`: null stores NULL; any other scalar is stored as given under the column's integer
  // affinity (a JSON number or a text holding one becomes an integer); arrays and objects fail.
  // `metadata`: stored as its JSON text, "{}" when null or empty.
  std::int64_t upsert_embedding(const std::string& path, const std::string& name, const std::string& summary,
                                const std::string& modified_at, std::span<const float> vector,
                                const nlohmann::json& directory_id,
                                const nlohmann::ordered_json& metadata = nullptr) const;
  std::int64_t upsert_embedding(const std::string& path, const std::string& name, const std::string& summary,
                                const std::string& modified_at, std::span<const float> vector) const override;

  // The row of `path` as {"id", "name", "fullPath", "summary", "modifiedAt", "dim", "metadata"};
  // nothing when the path has no row.
  std::optional<nlohmann::ordered_json> get_by_path(const std::string& path) const override;

  // Deletes the row of `path`; true when a row was deleted.
  bool delete_by_path(const std::string& path) const override;

  // Every stored vector, ids ascending, in a matrix reserved once from the file's size. Fails when a
  // vector is missing, its byte length is not a multiple of 4, or two rows differ in width.
  StoredVectors get_all_vectors() const override;

  // Calls `visit` with each id (ascending) and its vector, without building the whole matrix; the
  // span is valid only during the call. Fails as get_all_vectors does, at the offending row.
  void for_each_vector(
      const std::function<void(std::int64_t id, std::span<const float> vector)>& visit) const;

  // The items of `ids` as {"id", "name", "fullPath", "summary", "modifiedAt", "metadata" (parsed
  // JSON, {} when NULL or empty)}, in ascending id order whatever the order of `ids`. Missing ids are
  // left out; repeated ids give one item. No ids: an empty list without touching the file.
  std::vector<nlohmann::ordered_json> get_items_by_ids(const std::vector<std::int64_t>& ids) const override;

 private:
  std::filesystem::path db_path_;
};

// A connection to an existing store file kept open between reads, so that a reader can tell whether
// the stored rows changed since its last read. Never creates the file: a missing file fails the
// construction with SQLite's text. Not thread-safe: one caller at a time, from any thread.
class StoreReadConnection {
 public:
  explicit StoreReadConnection(const std::filesystem::path& db_path);
  ~StoreReadConnection();
  StoreReadConnection(const StoreReadConnection&) = delete;
  StoreReadConnection& operator=(const StoreReadConnection&) = delete;

  // Runs `body` inside one read transaction, so that everything it reads belongs to one committed
  // state. `data_version` is SQLite's data version of this connection: equal to the previous read's
  // exactly when no other connection committed a change in between. Fails with SQLite's text (a
  // locked, corrupt or unreadable file); the transaction is ended on every path.
  void read(const std::function<void(std::int64_t data_version)>& body);

  // Inside `read`: visits every stored vector, ids ascending, until `visit` returns false. Fails as
  // SQLiteStore::get_all_vectors does, at the offending row.
  void for_each_vector(const VectorVisitor& visit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The `lastMonitored` form of a time: local wall-clock "YYYY-MM-DDTHH:MM:SS.ffffff", without the
// fraction and its point when the microseconds are zero.
std::string format_last_monitored(std::chrono::system_clock::time_point when);

}  // namespace corvane
