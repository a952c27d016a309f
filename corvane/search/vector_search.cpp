/*
 * Scores a query vector against every vector in a folder's store and returns the best top_k pairs
 * of id and score, highest first. search uses the in-memory copy from StoreVectorCache when
 * current() returns one. Otherwise it reads the store row by row through for_each_vector. Both
 * paths share the score_row lambda, dot_product and rank_scores, so the scoring and ranking code
 * is the same for both.
 */
#include "corvane/search/vector_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>

#include "corvane/core/errors.h"

namespace corvane {

namespace {

// Four floats handled as one value: one SSE register on the baseline x86-64 target.
using Float4 = float __attribute__((vector_size(16)));

// memcpy instead of a direct Float4 load, so that p needs no 16-byte alignment.
Float4 load4(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// Takes 16 floats per pass into four accumulators, then 4 at a time into acc0, then single floats.
// For example, n=768 runs 48 full passes with no tail, while n=7 skips the main loop and does one
// group of four and three single floats.
float dot_product(const float* a, const float* b, std::size_t n) {
  // Four independent partial sums keep the adds from waiting on one another.
  Float4 acc0 = {}, acc1 = {}, acc2 = {}, acc3 = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    acc0 += load4(a + i) * load4(b + i);
    acc1 += load4(a + i + 4) * load4(b + i + 4);
    acc2 += load4(a + i + 8) * load4(b + i + 8);
    acc3 += load4(a + i + 12) * load4(b + i + 12);
  }
  for (; i + 4 <= n; i += 4) acc0 += load4(a + i) * load4(b + i);
  const Float4 acc = (acc0 + acc1) + (acc2 + acc3);
  // The lanes are added in a fixed order, so the same inputs give bit-identical sums on both
  // search paths.
  float sum = (acc[0] + acc[2]) + (acc[1] + acc[3]);
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// k is 0 when top_k is 0 or less, which gives an empty result, and it is capped at the number of
// scores. In the ordering, non-NaN scores come before NaN, higher scores first, and ties go to the
// lower position, which keeps the ordering strict for nth_element and sort. Example: scores {0.5,
// NaN, 0.5, 0.9} with top_k 3 gives positions [3, 0, 2].
std::vector<std::size_t> rank_scores(std::span<const float> scores, int top_k) {
  const std::size_t k = top_k <= 0 ? 0 : std::min(scores.size(), static_cast<std::size_t>(top_k));
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto better = [&scores](std::size_t a, std::size_t b) {
    const float sa = scores[a];
    const float sb = scores[b];
    const bool nan_a = std::isnan(sa);
    const bool nan_b = std::isnan(sb);
    if (nan_a != nan_b) return nan_b;
    if (!nan_a && sa != sb) return sa > sb;
    return a < b;
  };
  if (k < order.size()) {
    // nth_element moves the k best to the front in any order, so only those k are sorted
    // afterwards.
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(), better);
    order.resize(k);
  }
  std::sort(order.begin(), order.end(), better);
  return order;
}

// engine is ignored. A null budget gives this object a new budget of its own with the default cap,
// shared with no other object.
VectorSearch::VectorSearch(std::filesystem::path storage_dir, const std::string& /*engine*/, bool normalize,
                           std::shared_ptr<VectorMemoryBudget> budget)
    : storage_dir_(std::move(storage_dir)),
      normalize_(normalize),
      sqlite_store_(storage_dir_ / "embeddings.db"),
      vectors_(std::make_unique<StoreVectorCache>(
          sqlite_store_.db_path(), budget ? std::move(budget) : std::make_shared<VectorMemoryBudget>())) {}

std::string VectorSearch::get_engine_used() const {
  return "sqlite";
}

std::vector<std::pair<std::int64_t, float>> VectorSearch::search(std::span<const float> query_vector,
                                                                 int top_k) const {
  const std::size_t width = query_vector.size();
  const float query_norm = std::sqrt(dot_product(query_vector.data(), query_vector.data(), width));

  // With normalize_ true the raw dot product is the score. Otherwise it is the cosine, and the
  // 1e-08f in the denominator makes a zero-length row or query score 0 instead of dividing by
  // zero.
  const auto score_row = [&](const float* row) {
    float score = dot_product(row, query_vector.data(), width);
    if (!normalize_) {
      const float row_norm = std::sqrt(dot_product(row, row, width));
      score = score / (row_norm * query_norm + 1e-08f);
    }
    return score;
  };
  const auto width_error = [width](std::size_t stored) {
    return ServiceError(
        fmt::format("Query vector has {} values but the stored vectors have {}", width, stored));
  };

  std::vector<float> scores;
  if (const std::shared_ptr<const VectorCopy> copy = vectors_->current()) {
    const std::size_t rows = copy->ids.size();
    // An empty store returns no hits before the width check, so a query of any width is accepted.
    if (rows == 0) return {};
    if (copy->dim != width) throw width_error(copy->dim);
    scores.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) scores[r] = score_row(copy->values.data() + r * width);
    std::vector<std::pair<std::int64_t, float>> results;
    for (const std::size_t pos : rank_scores(scores, top_k))
      results.emplace_back(copy->ids[pos], scores[pos]);
    return results;
  }

  // Too large to keep in memory: read from the file row by row.
  std::vector<std::int64_t> ids;
  // A width mismatch is reported after the whole store was read, so that a store whose own rows
  // disagree fails with that error first.
  std::optional<std::size_t> mismatch;
  sqlite_store_.for_each_vector([&](std::int64_t id, std::span<const float> row) {
    // Only the first mismatching width is kept; later rows are skipped.
    if (mismatch) return;
    if (row.size() != width) {
      mismatch = row.size();
      return;
    }
    ids.push_back(id);
    scores.push_back(score_row(row.data()));
  });
  if (mismatch) throw width_error(*mismatch);

  std::vector<std::pair<std::int64_t, float>> results;
  for (const std::size_t pos : rank_scores(scores, top_k)) results.emplace_back(ids[pos], scores[pos]);
  return results;
}

}  // namespace corvane
