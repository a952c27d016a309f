#include "corvane/search/vector_copy.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/io_error.h"
#include "corvane/core/errors.h"

namespace corvane {
namespace {

// Rows charged to the budget at a time while a copy is read.
constexpr std::size_t kChargeRows = 1024;

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Asks the kernel to back the reserved room of `values` with huge pages where it can: filling a few
// hundred megabytes then takes a few hundred page faults instead of tens of thousands. Pages are
// still only used as rows fill them.
void prefer_huge_pages(const std::vector<float>& values) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(values.data());
  const std::uintptr_t end = begin + values.capacity() * sizeof(float);
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = end / page * page;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // a hint only
}

}  // namespace

bool VectorMemoryBudget::take(std::size_t bytes) {
  std::size_t used = used_.load();
  do {
    if (bytes > cap_ || used > cap_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

void VectorMemoryBudget::give_back(std::size_t bytes) {
  used_.fetch_sub(bytes);
}

std::size_t VectorMemoryBudget::available() const {
  const std::size_t used = used_.load();
  return used >= cap_ ? 0 : cap_ - used;
}

bool StoreFileState::operator==(const StoreFileState& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         same_time(modified, other.modified) && same_time(changed, other.changed);
}

StoreFileState store_file_state(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw ServiceError(common::io_error_text(errno));
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

VectorCopy::~VectorCopy() {
  if (budget && charged > 0) budget->give_back(charged);
}

StoreVectorCache::StoreVectorCache(std::filesystem::path db_path, std::shared_ptr<VectorMemoryBudget> budget)
    : db_path_(std::move(db_path)), budget_(std::move(budget)) {}

StoreVectorCache::~StoreVectorCache() = default;

std::shared_ptr<const VectorCopy> StoreVectorCache::current() {
  std::lock_guard lock(mutex_);
  const auto drop = [this] {
    copy_.reset();
    connection_.reset();
  };
  StoreFileState state;
  try {
    state = store_file_state(db_path_);
    if (copy_ && copy_->file == state) {
      std::int64_t version = 0;
      connection_->read([&version](std::int64_t data_version) { version = data_version; });
      if (version == copy_->data_version) return copy_;
    }
  } catch (...) {
    drop();
    throw;
  }
  drop();
  if (too_big_state_ && *too_big_state_ == state && budget_->available() <= too_big_available_) {
    return nullptr;
  }
  too_big_state_.reset();
  return load(state);
}

std::shared_ptr<const VectorCopy> StoreVectorCache::load(const StoreFileState& state) {
  // A fresh connection, so that nothing SQLite cached of an earlier file state is used.
  auto connection = std::make_unique<StoreReadConnection>(db_path_);
  auto copy = std::make_shared<VectorCopy>();
  copy->budget = budget_;
  copy->file = state;

  bool fits = true;
  std::size_t row_bytes = 0;
  std::size_t charged_rows = 0;
  connection->read([&](std::int64_t data_version) {
    copy->data_version = data_version;
    connection->for_each_vector([&](std::int64_t id, std::span<const float> vector) {
      if (copy->ids.empty()) {
        copy->dim = vector.size();
        row_bytes = sizeof(std::int64_t) + copy->dim * sizeof(float);
        // Reserved once: each row's blob takes at least its own bytes in the file, and no more rows
        // than the budget allows are kept. Reserved pages are only used as rows fill them.
        const auto file_rows =
            static_cast<std::size_t>(state.size) / (sizeof(float) * std::max<std::size_t>(copy->dim, 1)) + 1;
        const std::size_t rows = std::min(file_rows, budget_->available() / row_bytes + 1);
        copy->ids.reserve(rows);
        copy->values.reserve(rows * copy->dim);
        prefer_huge_pages(copy->values);
      }
      if (copy->ids.size() == charged_rows) {
        if (!budget_->take(kChargeRows * row_bytes)) {
          fits = false;
          return false;
        }
        copy->charged += kChargeRows * row_bytes;
        charged_rows += kChargeRows;
      }
      copy->ids.push_back(id);
      copy->values.insert(copy->values.end(), vector.begin(), vector.end());
      return true;
    });
  });
  if (!fits) {
    too_big_state_ = state;
    too_big_available_ = budget_->available() + copy->charged;
    return nullptr;  // the partial copy gives its bytes back as it goes
  }
  const std::size_t exact = copy->ids.size() * row_bytes;
  budget_->give_back(copy->charged - exact);
  copy->charged = exact;

  connection_ = std::move(connection);
  copy_ = copy;
  return copy_;
}

}  // namespace corvane
