#pragma once
// A small least-recently-used cache of search objects, one per category folder, keyed by the text
// of the folder path as the caller passes it (engine and normalize are not part of the key). A
// cached object keeps an in-memory copy of its store's vectors, checked against the file before
// every search, so keeping or dropping it never changes a result. The copies of all objects made by
// one manager share one memory budget.
//
// All operations are thread-safe. Log lines go to "corvane.search.index_manager".

#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane/search/vector_search.h"

namespace corvane {

class IndexManager {
 public:
  // `max_size`: the most search objects kept (0 or less keeps none). `budget`: the memory budget of
  // their vector copies (one with the default cap when none is given).
  explicit IndexManager(int max_size = 5, std::shared_ptr<VectorMemoryBudget> budget = nullptr);

  // The folder's search object, made on a miss (which opens the folder's store, creating it when
  // missing) and then cached, evicting the least recently used entry beyond `max_size`. A hit
  // returns the cached object even when `engine` or `normalize` now differ. A failed creation
  // caches nothing and leaves the cache as it was.
  std::shared_ptr<VectorSearch> get(const std::filesystem::path& storage_dir,
                                    const std::string& engine = "auto", bool normalize = true);

  // Drops the folder's entry; nothing happens (and nothing is logged) when it has none.
  void invalidate(const std::filesystem::path& storage_dir);

  // Drops every entry.
  void clear();

  // The cached keys, least recently used first.
  std::vector<std::string> keys() const;

 private:
  struct Entry {
    std::shared_ptr<VectorSearch> search;
    std::list<std::string>::iterator position;  // in access_order_
  };

  const int max_size_;
  const std::shared_ptr<VectorMemoryBudget> budget_;
  // Guards cache_ and access_order_ together; no other lock is taken while it is held.
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> cache_;
  std::list<std::string> access_order_;  // least recently used first; each key of cache_ once
};

// The server's index cache: an IndexManager sized by the service settings' `index_cache_size`.
class IndexCache {
 public:
  explicit IndexCache(int capacity = 5);

  std::shared_ptr<VectorSearch> get(const std::filesystem::path& folder, const std::string& engine,
                                    bool normalize);
  void invalidate(const std::filesystem::path& folder);
  void clear();
  std::vector<std::string> keys() const;

 private:
  IndexManager manager_;
};

}  // namespace corvane
