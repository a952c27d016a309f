#pragma once
// Healing of the category stores: a vector whose path has no record in the file database belongs to
// a file or folder that left the index, and is removed. This is what makes a delete that could not
// be done at once (a store locked beyond the wait, the program ended in between) happen later: the
// file's record is gone, so its vector is found here. A pass reads each store's paths (from its path
// index, never the vectors), then the stored file paths; for the rows without a record it reads
// their write times, then the records once more, and removes only rows that still lack a record and
// still have that write time: a file indexed meanwhile has its record before its vector, and a row
// the service rewrote meanwhile has a new write time. Passes run on the healer's own thread when asked
// for (at start, after a failed delete) and again, with growing pauses, as long as a pass leaves
// rows it should have removed. Any thread. Lock order: the FileDb lock is never held while a store
// is locked.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "utils/locked.h"
#include "utils/result.h"

namespace mf {

class FileDb;

// Rows removed from one transaction of a pass: the store's lock is held this long at most.
inline constexpr std::size_t kHealBatchRows = 256;
// The pauses before a pass that failed is tried again: the first, doubled each time up to the last.
inline constexpr std::chrono::milliseconds kFirstHealRetry{1000};
inline constexpr std::chrono::milliseconds kLongestHealRetry{60000};

class StoreHealer {
 public:
  StoreHealer(std::shared_ptr<Locked<FileDb>> file_db, std::filesystem::path data_dir);
  StoreHealer(const StoreHealer&) = delete;
  StoreHealer& operator=(const StoreHealer&) = delete;
  // Stops the thread after the batch it is in and joins it.
  ~StoreHealer();

  // Asks for a pass on the healer's thread (started by the first call) and returns at once. A
  // request while a failed pass waits for its retry runs at that retry.
  void request();

  // One pass on the calling thread: true when every store was read and every row without a record
  // removed (missing stores count as done). Failures are logged at WARN.
  bool heal_now();

  // Passes that ended with true, on any thread (tests wait on it).
  std::uint64_t completed_passes() const { return completed_.load(); }

 private:
  void run();
  // Every stored file path as stored, in the service's form and repaired to UTF-8.
  Result<std::unordered_set<std::string>> indexed_paths();

  std::shared_ptr<Locked<FileDb>> file_db_;
  std::filesystem::path data_dir_;
  std::atomic<std::uint64_t> completed_{0};
  std::atomic<bool> stopping_{false};
  // Guards requested_ and thread_; a leaf lock.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  std::thread thread_;
};

}  // namespace mf
