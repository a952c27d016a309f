#pragma once
// An in-memory copy of one store's vectors, checked against the file before every use, so that a
// search scans memory instead of reading the whole store from disk on every query, and still sees
// every committed change at once.
//
// The copies of all search objects together stay within a memory budget; a store that does not
// fit in what is left of it is not copied, and its searches read the file row by row as before.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "corvane/storage/sqlite_store.h"

namespace corvane {

// The most bytes that the in-memory copies of stored vectors take together (ids and vectors), by
// default: room for about 170,000 vectors of 768 floats.
inline constexpr std::size_t kVectorMemoryCap = std::size_t{512} << 20;

// Bytes that in-memory copies may hold together. Thread-safe; shared by the copies made with it,
// each of which holds its bytes until it is dropped.
class VectorMemoryBudget {
 public:
  explicit VectorMemoryBudget(std::size_t cap_bytes = kVectorMemoryCap) : cap_(cap_bytes) {}

  // Takes `bytes` when that many are left (true); otherwise takes nothing (false).
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes);

  std::size_t cap() const { return cap_; }
  std::size_t in_use() const { return used_.load(); }
  std::size_t available() const;

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> used_{0};
};

// What identifies the state of a store file from outside SQLite: a file replaced, truncated or
// rewritten in place changes at least one of these.
struct StoreFileState {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const StoreFileState& other) const;
};

// The state of the file at `path`; throws ServiceError with the system's message when it cannot be
// read (a deleted file: "No such file or directory (os error 2)").
StoreFileState store_file_state(const std::filesystem::path& path);

// Every vector of one store as it was at one committed state of its file. Immutable; holds its
// bytes of the budget until destroyed.
struct VectorCopy {
  std::vector<std::int64_t> ids;  // ascending
  std::size_t dim = 0;            // 0 when there are no rows
  std::vector<float> values;      // ids.size() * dim floats, row after row

  StoreFileState file;
  std::int64_t data_version = 0;

  std::shared_ptr<VectorMemoryBudget> budget;
  std::size_t charged = 0;  // bytes of `budget` held

  VectorCopy() = default;
  VectorCopy(const VectorCopy&) = delete;
  VectorCopy& operator=(const VectorCopy&) = delete;
  ~VectorCopy();
};

// Keeps the copy of the store `db_path` up to date. Thread-safe: callers on several threads get the
// same copy; one of them reads the store while the others wait.
class StoreVectorCache {
 public:
  StoreVectorCache(std::filesystem::path db_path, std::shared_ptr<VectorMemoryBudget> budget);
  ~StoreVectorCache();

  // The copy of the store's current committed rows: the kept copy when neither the file (device,
  // inode, size, times) nor SQLite's data version changed since it was read, else a fresh read
  // through a fresh connection. Nothing when the rows do not fit in what is left of the budget;
  // the caller then reads the store row by row. Throws ServiceError when the file is gone or
  // unreadable, or its rows are malformed (the errors of SQLiteStore::get_all_vectors); the kept
  // copy is dropped first, so no later call serves it.
  std::shared_ptr<const VectorCopy> current();

 private:
  std::shared_ptr<const VectorCopy> load(const StoreFileState& state);

  const std::filesystem::path db_path_;
  const std::shared_ptr<VectorMemoryBudget> budget_;

  // Guards everything below; held for a whole check or read of the store. No other lock is taken
  // while it is held.
  std::mutex mutex_;
  std::unique_ptr<StoreReadConnection> connection_;  // open while copy_ is kept
  std::shared_ptr<const VectorCopy> copy_;
  // The file state and the budget left when the rows last did not fit: no new attempt is made
  // until either changes.
  std::optional<StoreFileState> too_big_state_;
  std::size_t too_big_available_ = 0;
};

}  // namespace corvane
