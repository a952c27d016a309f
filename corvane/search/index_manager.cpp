/*
 * A least-recently-used cache of VectorSearch objects, keyed by storage folder and bounded by
 * max_size; every object it creates shares one VectorMemoryBudget. cache_ maps each key to its
 * search object and its node in access_order_, a list running from least to most recently used. A
 * hit moves the node to the end, an insert appends, and eviction removes from the front. All state
 * is guarded by mutex_, but the VectorSearch is built outside it, so two threads may build one for
 * the same folder and the later one gets the object already cached. IndexCache forwards each call
 * to its own IndexManager.
 */
#include "corvane/search/index_manager.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "corvane/config/logging.h"

namespace corvane {
namespace {

const log::Logger& logger() {
  static const log::Logger instance = log::get_logger("corvane.search.index_manager");
  return instance;
}

}  // namespace

// A null budget is replaced by a new default one, so all objects from this manager still share a
// single budget.
IndexManager::IndexManager(int max_size, std::shared_ptr<VectorMemoryBudget> budget)
    : max_size_(max_size), budget_(budget ? std::move(budget) : std::make_shared<VectorMemoryBudget>()) {}

std::shared_ptr<VectorSearch> IndexManager::get(const std::filesystem::path& storage_dir,
                                                const std::string& engine, bool normalize) {
  // The key is the path's text as given, so "data/x" and "data/x/" are separate entries.
  const std::string key = storage_dir.string();
  {
    std::lock_guard lock(mutex_);
    if (const auto it = cache_.find(key); it != cache_.end()) {
      // splice moves the node without copying it, so the iterator stored in the entry stays valid.
      access_order_.splice(access_order_.end(), access_order_, it->second.position);
      return it->second.search;
    }
  }

  // Opening the store touches the file system: done outside the lock.
  auto created = std::make_shared<VectorSearch>(storage_dir, engine, normalize, budget_);

  std::vector<std::string> evicted;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = cache_.find(key); it != cache_.end()) {
      // Another thread cached this folder meanwhile: its object is used, ours dropped.
      access_order_.splice(access_order_.end(), access_order_, it->second.position);
      return it->second.search;
    }
    access_order_.push_back(key);
    cache_.emplace(key, Entry{created, std::prev(access_order_.end())});
    // A negative max_size counts as 0. In that case the new entry is evicted at once but still
    // returned. For example, with a limit of 2 and order A, B, getting C gives A, B, C; the size 3
    // is over 2, so A goes.
    const auto limit = static_cast<std::size_t>(std::max(0, max_size_));
    while (cache_.size() > limit) {
      // Evicted keys are collected so logging happens after the lock is released. Callers still
      // holding an evicted object's shared_ptr keep it alive.
      evicted.push_back(std::move(access_order_.front()));
      access_order_.pop_front();
      cache_.erase(evicted.back());
    }
  }
  for (const auto& old : evicted) logger().info("Evicted index from cache: " + old);
  logger().info("Cached new index: " + key);
  return created;
}

void IndexManager::invalidate(const std::filesystem::path& storage_dir) {
  const std::string key = storage_dir.string();
  {
    std::lock_guard lock(mutex_);
    const auto it = cache_.find(key);
    if (it == cache_.end()) return;
    // The list node is removed through the stored iterator before the map entry that holds it is
    // erased.
    access_order_.erase(it->second.position);
    cache_.erase(it);
  }
  logger().info("Invalidated index: " + key);
}

void IndexManager::clear() {
  {
    std::lock_guard lock(mutex_);
    cache_.clear();
    access_order_.clear();
  }
  logger().info("Cleared all cached indices");
}

std::vector<std::string> IndexManager::keys() const {
  std::lock_guard lock(mutex_);
  // Keys are listed from least to most recently used.
  return {access_order_.begin(), access_order_.end()};
}

// The manager is built from the capacity alone, without a budget argument.
IndexCache::IndexCache(int capacity) : manager_(capacity) {}

std::shared_ptr<VectorSearch> IndexCache::get(const std::filesystem::path& folder, const std::string& engine,
                                              bool normalize) {
  return manager_.get(folder, engine, normalize);
}

void IndexCache::invalidate(const std::filesystem::path& folder) {
  manager_.invalidate(folder);
}

void IndexCache::clear() {
  manager_.clear();
}

std::vector<std::string> IndexCache::keys() const {
  return manager_.keys();
}

}  // namespace corvane
