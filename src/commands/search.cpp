/*
 * Maps the page's file filter either to one category store folder or to a merged search over all
 * of them. The service-bound overload checks the client, wraps its query request as a StoreQuery
 * and hands off to the generic search_embeddings. That function calls run_embedding_search once
 * per store, which answers with an empty list for a store folder that does not exist. A merge
 * appends the lists in merged_search_order, stable-sorts them by result_score and trims them to
 * top-k.
 */
#include "commands/search.h"

#include <algorithm>
#include <system_error>

#include "integration/service_requests.h"
#include "integration/unified_server.h"
#include "utils/data_dir.h"

namespace mf {

// Built once, on the first call, as a function-local static and then only read; its order matters
// because the stable sort keeps it among equal scores.
const std::vector<std::string_view>& merged_search_order() {
  static const std::vector<std::string_view> order = {"doc_embedding", "image_embedding", "video_embedding",
                                                      "sheet_embedding", "pres_embedding"};
  return order;
}

std::optional<std::string_view> store_for_filter(std::string_view filter) {
  std::string lower(filter);
  // Lowers ASCII letters only; every other byte is compared as it is.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Word {
    std::string_view singular;
    std::string_view store;
  };
  static constexpr Word kWords[] = {
      {"document", "doc_embedding"},      {"image", "image_embedding"},       {"video", "video_embedding"},
      {"spreadsheet", "sheet_embedding"}, {"presentation", "pres_embedding"},
  };
  for (const Word& word : kWords) {
    // Accepts the singular or the singular plus one trailing s: "Images" lowers to "images",
    // length 6 = 5 + 1, ends in s and starts with "image", so it maps to image_embedding;
    // "imagess" and " images" match nothing.
    if (lower == word.singular ||
        (lower.size() == word.singular.size() + 1 && lower.back() == 's' &&
         std::string_view(lower).substr(0, word.singular.size()) == word.singular)) {
      return word.store;
    }
  }
  return std::nullopt;
}

double result_score(const nlohmann::json& item) {
  if (!item.is_object()) return 0.0;
  const auto it = item.find("score");
  if (it == item.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

Result<std::vector<nlohmann::json>> run_embedding_search(const StoreQuery& query_store,
                                                         const std::filesystem::path& store_dir,
                                                         std::string_view query, std::uint32_t top_k) {
  std::error_code ec;
  // The error_code overload does not throw; a status error counts as a missing folder and also
  // gives an empty list.
  if (!std::filesystem::exists(std::filesystem::status(store_dir, ec))) {
    return std::vector<nlohmann::json>();  // no store yet: nothing to ask
  }
  return query_store(store_dir, query, top_k);
}

Result<std::vector<nlohmann::json>> search_embeddings(const StoreQuery& query_store,
                                                      const std::filesystem::path& embeddings_root,
                                                      std::string_view query,
                                                      std::optional<std::uint32_t> top_k,
                                                      std::optional<std::string_view> file_filter) {
  const std::uint32_t k = top_k.value_or(kDefaultTopK);
  const std::string_view filter = file_filter.value_or(kAnyFilter);

  if (const auto store = store_for_filter(filter)) {
    return run_embedding_search(query_store, embeddings_root / *store, query, k);
  }

  std::vector<nlohmann::json> merged;
  for (std::string_view store : merged_search_order()) {
    auto found = run_embedding_search(query_store, embeddings_root / store, query, k);
    if (!found) continue;  // a failing store is skipped without a word
    for (auto& item : *found) merged.push_back(std::move(item));
  }
  // Each store was asked for k items, so up to five times k can arrive; with k = 2, doc scores 0.9
  // and 0.3 and an image score of 0.5 sort to 0.9, 0.5, 0.3 and are cut to 0.9, 0.5.
  if (merged.size() >= 2) {
    std::stable_sort(merged.begin(), merged.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
      return result_score(a) > result_score(b);
    });
  }
  // A top_k of 0 empties the merged list, since every size is at least 0.
  if (merged.size() >= k) merged.resize(k);
  return merged;
}

Result<std::vector<nlohmann::json>> search_embeddings(const std::shared_ptr<UnifiedServerClient>& server,
                                                      std::string_view query,
                                                      std::optional<std::uint32_t> top_k,
                                                      std::optional<std::string_view> file_filter) {
  // A service that cannot answer fails the search with its reason, instead of every store being
  // skipped into an empty list.
  if (server && !server->is_available()) return fail(server->unavailable_reason());
  // Captures server by reference, which holds because the lambda runs only inside the call below.
  // With a null client each existing store fails with "Server not started": a filtered search
  // returns that failure, while a merged search skips them all and returns an empty list.
  const StoreQuery query_store = [&server](const std::filesystem::path& store_dir, std::string_view text,
                                           std::uint32_t k) -> Result<std::vector<nlohmann::json>> {
    if (!server) return fail("Server not started");
    return request_query(*server, store_dir, std::string(text), k);
  };
  return search_embeddings(query_store, app_data_dir() / kEmbeddingsDirName, query, top_k, file_filter);
}

}  // namespace mf
