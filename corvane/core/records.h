#pragma once
// Records shared by the extractors. File records themselves are insertion-ordered JSON objects
// (nlohmann::ordered_json) whose keys stand in the order the reply must show them.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

using Record = nlohmann::ordered_json;

// What a document reader hands to the record builder.
struct DocumentContents {
  std::string text;                        // the body text; empty when nothing was read
  std::vector<std::string> tables;         // one text per table (rows on separate lines)
  std::optional<std::int64_t> page_count;  // PDFs only
  bool has_tables = false;                 // true when `tables` is not empty (PDFs leave it unset)
};

}  // namespace corvane
