#pragma once
// The file types the document service reads, by category: one table (readable_types.json, compiled
// into both programs) that the service's extractors accept and the page's supported-types overlay
// lists, so that nothing the service refuses is ever offered. Parsed once on first use; read-only
// afterwards; any thread.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace common {

struct ReadableType {
  std::string name;                     // as shown, e.g. "JPG"
  std::vector<std::string> extensions;  // lower-case with the dot, e.g. ".jpg", ".jpeg"
};

struct ReadableCategory {
  std::string category;  // "document", "image", "spreadsheet", "presentation"
  std::string label;     // as shown, e.g. "Documents"
  std::vector<ReadableType> types;
};

// The table in its order. A table that does not parse is a programming error that ends the program.
const std::vector<ReadableCategory>& readable_types();

// Every extension of `category`'s types; empty for a category the table does not hold.
std::set<std::string> readable_extensions(std::string_view category);

namespace embedded {
std::string_view readable_types_json();  // readable_types.json
}

}  // namespace common
