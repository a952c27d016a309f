#pragma once
// The search behind the page's search box: which category stores are asked for a filter, in which
// order, and how their answers are merged. The similarity search itself is the document service's;
// the stores are reached through a narrow query function so that the merge can be driven without
// a service. Keeps no state; several searches may run at once on different threads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace mf {

class UnifiedServerClient;

// The number of results when the page gives none, and the filter that searches every store.
inline constexpr std::uint32_t kDefaultTopK = 20;
inline constexpr std::string_view kAnyFilter = "any";

// Asks the service to search the store in `store_dir` for `query`, best `top_k` first: the result
// items as the service returned them, or the failure text.
using StoreQuery = std::function<Result<std::vector<nlohmann::json>>(
    const std::filesystem::path& store_dir, std::string_view query, std::uint32_t top_k)>;

// The names of the category stores under `Embeddings`, in the order a merged search asks them:
// doc_embedding, image_embedding, video_embedding, sheet_embedding, pres_embedding.
const std::vector<std::string_view>& merged_search_order();

// The store that a filter names ("document(s)", "image(s)", "video(s)", "spreadsheet(s)",
// "presentation(s)", compared after ASCII lower-casing, whole text, no trimming); none for any other
// text, which searches every store.
std::optional<std::string_view> store_for_filter(std::string_view filter);

// The score an item is ordered by: its member "score" when the item is an object and that member is
// a number; 0.0 otherwise.
double result_score(const nlohmann::json& item);

// One store: an empty list without asking the service when `store_dir` does not exist, else the
// outcome of `query_store`.
Result<std::vector<nlohmann::json>> run_embedding_search(const StoreQuery& query_store,
                                                         const std::filesystem::path& store_dir,
                                                         std::string_view query, std::uint32_t top_k);

// The search: for a filter naming one store, that store's outcome unchanged (its failure is the
// search's failure). Otherwise every store in `merged_search_order`, one after the other, failing
// ones skipped; the lists appended, ordered by score (highest first, stable) and cut to `top_k`;
// never fails then. `embeddings_root` is the folder that holds the store folders.
Result<std::vector<nlohmann::json>> search_embeddings(const StoreQuery& query_store,
                                                      const std::filesystem::path& embeddings_root,
                                                      std::string_view query,
                                                      std::optional<std::uint32_t> top_k,
                                                      std::optional<std::string_view> file_filter);

// The search on the application data directory's stores through the service client's query request.
// Fails with the service's reason while it is in its error state (see ServiceStatusSource).
Result<std::vector<nlohmann::json>> search_embeddings(const std::shared_ptr<UnifiedServerClient>& server,
                                                      std::string_view query,
                                                      std::optional<std::uint32_t> top_k,
                                                      std::optional<std::string_view> file_filter);

}  // namespace mf
