#pragma once
// What a file is, decided from its extension alone against the file type registry compiled into the
// program (file_type_registry.json): its category (document, image, video, spreadsheet,
// presentation), type key, MIME type and whether the system supports it. Nothing reads the file.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace mf {

struct ModelConfig {  // parsed, never read
  std::string name;
  std::string file_name;
  std::string type;
  std::string description;
};

struct TypeConfig {
  std::vector<std::string> extensions;   // ".pdf": a dot and the extension in lower case
  std::vector<std::string> mime_types;   // detection reports the first
  std::vector<std::string> magic_bytes;  // parsed, never read: no detection by content
  std::uint8_t priority = 0;             // parsed, never read
};

struct CategoryConfig {
  bool enabled = false;  // only enabled categories take part in detection
  std::string action;    // action, embedder, embedding_dir, ndjson_file, models: parsed, never read
  std::string embedder;
  std::string embedding_dir;
  std::string ndjson_file;
  std::vector<ModelConfig> models;
  std::map<std::string, TypeConfig, std::less<>> types;  // by type key
};

struct FileTypeRegistry {
  std::map<std::string, CategoryConfig, std::less<>> categories;  // by category name
};

// The result of detection.
struct FileTypeInfo {
  std::string extension;         // "." and the extension in lower case; "" without one (or not UTF-8)
  std::string detection_method;  // "extension" when a type was found, else "unknown"
  std::optional<std::string> category;
  std::optional<std::string> file_type;
  std::optional<std::string> mime_type;  // first of the type's MIME types
  bool supported = false;                // true exactly when a type was found

  friend bool operator==(const FileTypeInfo&, const FileTypeInfo&) = default;
};

// The record in field order, absent fields as null.
nlohmann::ordered_json to_json(const FileTypeInfo& info);

// Parses a registry document. Fails with the parser's message (a missing field, a wrong type, a
// priority outside 0-255, text that is not JSON).
Result<FileTypeRegistry> parse_file_type_registry(std::string_view text);

// The compiled-in registry, parsed on first use (once, thread-safe) and read-only afterwards.
// A document that does not parse stops the program ("Failed to parse file_type_registry.json: ...").
const FileTypeRegistry& file_type_registry();

// Detects the type of `path` (bytes; need not be UTF-8) by its extension. Never fails.
FileTypeInfo detect_file_type(std::string_view path);

// The (category, type key) of an enabled category's type listing `extension` (with its dot, already
// lower-cased); none when no enabled type lists it.
std::optional<std::pair<std::string, std::string>> find_type_by_extension(std::string_view extension);

// The registry's configuration of a type; nullptr when the category or type is unknown.
const TypeConfig* find_type_config(std::string_view category, std::string_view file_type);

}  // namespace mf
