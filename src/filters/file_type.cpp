/*
 * Detects a file's category and type from its extension alone, using the registry parsed from the
 * embedded JSON. read_category and read_type build the maps through json_read helpers, and
 * file_type_registry parses them once into a function-local static. detect_file_type lower-cases
 * the extension with a Unicode-aware mapping and finds the first enabled type listing it through a
 * lower-cased table built on first use. It then fetches that type through find_type_config to fill
 * the result. Lookups return pointers and references into the static registry, valid for the rest
 * of the program.
 */
#include "filters/file_type.h"

#include <utf8proc.h>

#include <mutex>

#include "common/utf8.h"
#include "registries/embedded.h"
#include "utils/json_read.h"
#include "utils/paths.h"

namespace mf {
namespace {

namespace jr = json_read;

TypeConfig read_type(const nlohmann::json& value) {
  jr::object(value, "a type");
  TypeConfig type;
  type.extensions = jr::texts(value, "extensions");
  type.mime_types = jr::texts(value, "mime_types");
  type.magic_bytes = jr::texts(value, "magic_bytes");
  // 255 is the largest accepted value, as the parser test's message for 256 shows, so the cast to
  // uint8_t does not truncate.
  type.priority = static_cast<std::uint8_t>(jr::unsigned_integer(value, "priority", 255));
  return type;
}

// Every field is required; a missing or mistyped one throws, and parse_document turns that into
// the failure text, such as "missing field `action`".
CategoryConfig read_category(const nlohmann::json& value) {
  jr::object(value, "a category");
  CategoryConfig category;
  category.enabled = jr::boolean(value, "enabled");
  category.action = jr::text(value, "action");
  category.embedder = jr::text(value, "embedder");
  category.embedding_dir = jr::text(value, "embedding_dir");
  category.ndjson_file = jr::text(value, "ndjson_file");
  const auto& models = jr::field(value, "models");
  // models gets its own array check here because it is walked element by element rather than read
  // through a jr helper.
  if (!models.is_array()) throw jr::JsonReadError("invalid type for `models`: expected an array");
  for (const auto& model : models) {
    jr::object(model, "a model");
    category.models.push_back(ModelConfig{jr::text(model, "name"), jr::text(model, "file_name"),
                                          jr::text(model, "type"), jr::text(model, "description")});
  }
  category.types =
      jr::read_map<decltype(CategoryConfig::types)>(jr::field(value, "types"), "a map of types", read_type);
  return category;
}

// Unicode lower-case mapping of a UTF-8 text, with the two context rules that per-character
// mapping misses: U+0130 becomes "i" with a combining dot above, and a capital sigma that ends a
// word becomes the final sigma.
bool is_cased(char32_t c) {
  // Cased means general category Lu, Ll or Lt; used to look for letters on either side of a
  // capital sigma.
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LL ||
         category == UTF8PROC_CATEGORY_LT;
}

// Marks, format characters, modifier letters and modifier symbols, plus the listed apostrophe,
// period and colon forms, are skipped when searching for a cased neighbour.
bool is_case_ignorable(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return c == U'\'' || c == U'.' || c == U':' || c == 0xB7 || c == 0x2018 || c == 0x2019 || c == 0x2024 ||
             c == 0xFE52 || c == 0xFF07 || c == 0xFF0E;
  }
}

std::string lower_case(std::string_view text) {
  // detect_file_type checks UTF-8 validity before calling, so the text decodes in full there.
  const std::u32string chars = common::to_u32(text);
  // True when, skipping case-ignorable characters from `i` in direction `step`, a cased one follows.
  auto cased_beside = [&](std::size_t i, int step) {
    // Starts one step away from i, so i itself is never examined, and stops at either end;
    // reaching an end with no non-ignorable character counts as not cased.
    for (std::ptrdiff_t k = static_cast<std::ptrdiff_t>(i) + step;
         k >= 0 && k < static_cast<std::ptrdiff_t>(chars.size()); k += step) {
      if (!is_case_ignorable(chars[static_cast<std::size_t>(k)]))
        return is_cased(chars[static_cast<std::size_t>(k)]);
    }
    return false;
  };
  std::string out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    // U+0130 becomes "i" followed by U+0307 (bytes CC 87), two code points, which the one-to-one
    // mapping below cannot produce.
    if (c == 0x130) {
      out += "i\xCC\x87";
    } else if (c == 0x3A3 && cased_beside(i, -1) && !cased_beside(i, +1)) {
      common::append_utf8(out, 0x3C2);
    } else {
      // Every other code point maps to exactly one code point.
      common::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const FileTypeInfo& info) {
  // Absent optionals become JSON null, so all six keys are always present.
  auto optional = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  // ordered_json keeps insertion order, which is what fixes the serialised field order.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["extension"] = info.extension;
  out["detection_method"] = info.detection_method;
  out["category"] = optional(info.category);
  out["file_type"] = optional(info.file_type);
  out["mime_type"] = optional(info.mime_type);
  out["supported"] = info.supported;
  return out;
}

Result<FileTypeRegistry> parse_file_type_registry(std::string_view text) {
  return jr::parse_document<FileTypeRegistry>(text, [](const nlohmann::json& root) {
    jr::object(root, "a registry");
    return FileTypeRegistry{jr::read_map<decltype(FileTypeRegistry::categories)>(
        jr::field(root, "categories"), "a map of categories", read_category)};
  });
}

const FileTypeRegistry& file_type_registry() {
  // Static initialisation runs the parse once even under concurrent first calls; a document that
  // does not parse stops the program instead of returning.
  static const FileTypeRegistry registry = jr::parsed_or_stop(
      parse_file_type_registry(embedded::file_type_registry_json()), "file_type_registry.json");
  return registry;
}

FileTypeInfo detect_file_type(std::string_view path) {
  FileTypeInfo info;
  const auto extension = file_extension(path);
  // An extension with invalid UTF-8 is dropped entirely, so "report.p\xFFdf" leaves extension
  // empty and the result unknown.
  if (extension && common::is_valid_utf8(*extension)) info.extension = "." + lower_case(*extension);
  info.detection_method = "unknown";
  if (info.extension.empty()) return info;
  // Only enabled categories are searched, so an extension listed only under video is reported as
  // unknown.
  const auto found = find_type_by_extension(info.extension);
  if (!found) return info;
  const TypeConfig* type = find_type_config(found->first, found->second);
  if (type == nullptr) return info;
  info.category = found->first;
  info.file_type = found->second;
  // The first listed MIME type wins: document/rtf lists application/rtf before text/rtf, so .rtf
  // reports application/rtf.
  if (!type->mime_types.empty()) info.mime_type = type->mime_types.front();
  info.detection_method = "extension";
  info.supported = true;
  return info;
}

std::optional<std::pair<std::string, std::string>> find_type_by_extension(std::string_view extension) {
  struct Listed {
    std::string extension;  // lower-cased
    const std::string* category;
    const std::string* type_key;
  };
  // Every extension of the enabled categories, lower-cased once, in walking order.
  static const std::vector<Listed> listed = [] {
    std::vector<Listed> out;
    for (const auto& [category_name, category] : file_type_registry().categories) {
      if (!category.enabled) continue;
      for (const auto& [type_key, type] : category.types) {
        for (const auto& ext : type.extensions)
          out.push_back(Listed{lower_case(ext), &category_name, &type_key});
      }
    }
    return out;
  }();
  // Linear scan, first match wins; only the listed side is lowered here, so the caller must pass
  // an already lower-cased extension.
  for (const auto& entry : listed) {
    if (entry.extension == extension) return std::pair{*entry.category, *entry.type_key};
  }
  return std::nullopt;
}

const TypeConfig* find_type_config(std::string_view category, std::string_view file_type) {
  const auto& categories = file_type_registry().categories;
  // std::less<> lets a string_view look up the maps without building a std::string.
  const auto c = categories.find(category);
  if (c == categories.end()) return nullptr;
  const auto t = c->second.types.find(file_type);
  return t == c->second.types.end() ? nullptr : &t->second;
}

}  // namespace mf
