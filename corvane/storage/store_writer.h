#pragma once
// The service's write path to its vector stores.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace corvane {

// One row to store through a StoreWriter: the arguments of SQLiteStore::upsert_embedding.
struct StoreUpsert {
  std::string path;
  std::string name;
  std::string summary;
  std::string modified_at;
  std::vector<float> vector;
  nlohmann::json directory_id;      // null stores NULL
  nlohmann::ordered_json metadata;  // null or empty stores "{}"
};

// The write path of one store file: one long-lived connection, fed through a queue by any number of
// threads and written by one thread of its own. The rows queued while a commit runs are written
// together in the next transaction, so that files finishing at the same time share one commit (and
// its file syncs). A submitted upsert's future becomes ready only after the transaction holding its
// row has committed; a row that fails on its own (a bad `directory_id`) fails only its own request,
// a failed commit fails every request of its transaction (nothing of it is stored), and so does a
// row that fails for the machine (a full disk, a lock: a MachineError), each request with that
// error. The next transaction starts afresh, so the writer goes on once the machine has recovered.
//
// Rows are written as SQLiteStore::upsert_embedding writes them (same statements, same file format,
// SQLite's default rollback journal). The connection never waits on itself; when another connection
// (a reader, the desktop program's delete) holds the file, it retries for up to `busy_limit` in short
// steps, then fails with SQLite's "database is locked". When the file is replaced or removed behind
// its back, the next transaction opens it afresh (creating the folder and schema as the constructor).
class StoreWriter {
 public:
  struct Options {
    std::chrono::milliseconds busy_limit{5000};
    // Called on the writer thread just before each COMMIT with the number of rows in the
    // transaction (tests observe and hold commits through it).
    std::function<void(std::size_t rows)> before_commit;
  };

  // Creates the folder and the schema as SQLiteStore's constructor does and opens the connection;
  // throws ServiceError on failure.
  explicit StoreWriter(std::filesystem::path db_path);
  StoreWriter(std::filesystem::path db_path, Options options);
  // Writes everything still queued, then stops and joins the writer thread.
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  const std::filesystem::path& db_path() const { return db_path_; }

  // Queues one row; the future yields its item id once committed, or the failure as ServiceError.
  std::future<std::int64_t> submit(StoreUpsert row);
  // submit(row).get().
  std::int64_t upsert(StoreUpsert row);

 private:
  struct Pending {
    StoreUpsert row;
    std::promise<std::int64_t> done;
  };
  struct Db;

  void run();
  void write_batch(std::vector<Pending>& batch);

  const std::filesystem::path db_path_;
  const Options options_;
  std::unique_ptr<Db> db_;  // touched by the writer thread only (after construction)

  std::mutex mutex_;  // guards queue_ and stopping_; a leaf lock (nothing else is taken under it)
  std::condition_variable wake_;
  std::deque<Pending> queue_;
  bool stopping_ = false;
  std::thread thread_;  // owned; stopped and joined by the destructor
};

// The writers of the service's stores, one per store file, made on first use and kept for the
// process's life (a handful: one per category folder). Thread-safe.
class StoreWriters {
 public:
  // The writer of `db_path` (taken as given: callers pass normalised folders); a failed
  // construction is thrown and not remembered, so the next call tries again.
  std::shared_ptr<StoreWriter> get(const std::filesystem::path& db_path);

 private:
  std::mutex mutex_;  // guards writers_; never held while a writer's own lock is taken
  std::map<std::filesystem::path, std::shared_ptr<StoreWriter>> writers_;
};

}  // namespace corvane
