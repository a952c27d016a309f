#pragma once
// Brute-force vector search over one category folder's `embeddings.db`. Every query scores every
// vector of the store's current committed state: from an in-memory copy that is checked against the
// file before each query (re-read when anything changed), or, for a store too large for the memory
// budget, read from the file row by row.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvane/search/vector_copy.h"
#include "corvane/storage/sqlite_store.h"

namespace corvane {

// What any search offers: (item id, score) pairs, best score first, at most `top_k` of them.
class BaseSearch {
 public:
  virtual ~BaseSearch() = default;
  virtual std::vector<std::pair<std::int64_t, float>> search(std::span<const float> query_vector,
                                                             int top_k = 20) const = 0;
};

// The search of one folder. `search` may run on several threads at once; they share the folder's
// in-memory copy, which one of them re-reads when the store changed.
class VectorSearch : public BaseSearch {
 public:
  // Opens (creating when missing) the store `embeddings.db` in `storage_dir`; fails as the store's
  // constructor does. `engine` is accepted and not used. The in-memory copy is charged to `budget`
  // (a budget of its own with the default cap when none is given).
  explicit VectorSearch(std::filesystem::path storage_dir, const std::string& engine = "sqlite",
                        bool normalize = true, std::shared_ptr<VectorMemoryBudget> budget = nullptr);

  // Scores every stored vector against `query_vector` in 32-bit floats: the dot product when
  // `normalize` (vectors of unit length), else the cosine dot / (|row| * |query| + 1e-8), so a zero
  // row scores 0. Returns the best `top_k` (id, score) pairs, best first; NaN scores come last and
  // equal scores in ascending id order; a `top_k` of 0 or less gives none, an empty store none.
  // Fails with the store's error, or when the query's width differs from the stored width. A store
  // file deleted, replaced or cut short since the last query is read afresh, and fails this query
  // when it is no readable store any more.
  std::vector<std::pair<std::int64_t, float>> search(std::span<const float> query_vector,
                                                     int top_k = 20) const override;

  // The engine reported in replies: always "sqlite".
  std::string get_engine_used() const;

  const std::filesystem::path& storage_dir() const { return storage_dir_; }
  bool normalize() const { return normalize_; }

 private:
  std::filesystem::path storage_dir_;
  bool normalize_;
  SQLiteStore sqlite_store_;
  std::unique_ptr<StoreVectorCache> vectors_;
};

// Positions of the best `top_k` scores, best first: higher scores before lower, NaN after every
// number, equal scores by ascending position. A `top_k` of 0 or less gives none.
std::vector<std::size_t> rank_scores(std::span<const float> scores, int top_k);

// The dot product of two equally long vectors, summed in 32-bit floats.
float dot_product(const float* a, const float* b, std::size_t n);

}  // namespace corvane
