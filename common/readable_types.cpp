/*
 * Parses a category table from embedded JSON on first use and keeps it for the life of the
 * process; malformed or incomplete JSON prints the parser's message and aborts.
 * readable_extensions takes the union of the extensions of every type in the entries of one
 * category.
 */
#include "common/readable_types.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace common {
namespace {

// The expected shape is {"categories": [{"category", "label", "types": [{"name", "extensions":
// [...]}]}]}; at() throws on a missing key and get() on a wrong type, both caught below as
// json::exception.
std::vector<ReadableCategory> parse_table() {
  std::vector<ReadableCategory> table;
  try {
    const nlohmann::json document = nlohmann::json::parse(embedded::readable_types_json());
    for (const auto& entry : document.at("categories")) {
      ReadableCategory category;
      category.category = entry.at("category").get<std::string>();
      category.label = entry.at("label").get<std::string>();
      for (const auto& type : entry.at("types")) {
        category.types.push_back(
            {type.at("name").get<std::string>(), type.at("extensions").get<std::vector<std::string>>()});
      }
      table.push_back(std::move(category));
    }
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "readable_types.json: %s\n", e.what());
    // There is no usable table to return, so the process stops.
    std::abort();
  }
  return table;
}

}  // namespace

const std::vector<ReadableCategory>& readable_types() {
  // A function-local static is built once, on first call, and C++ makes that first initialisation
  // thread-safe.
  static const std::vector<ReadableCategory> table = parse_table();
  return table;
}

std::set<std::string> readable_extensions(std::string_view category) {
  std::set<std::string> extensions;
  for (const auto& entry : readable_types()) {
    // Every entry with this category contributes; an unknown category gives an empty set, and the
    // set drops duplicate extensions.
    if (entry.category != category) continue;
    for (const auto& type : entry.types) extensions.insert(type.extensions.begin(), type.extensions.end());
  }
  return extensions;
}

}  // namespace common
