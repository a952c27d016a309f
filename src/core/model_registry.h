#pragma once
// The machine-learning models the document service needs, as described by the model registry
// compiled into the program (model_registry.json): each model's folder and archive name, the files
// that make an installed copy, and whether the back end needs it to start.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace mf {

struct HfConfig {
  std::string repo_id;  // the model's repository at its publisher
  std::string revision;
  std::vector<std::string> required_files;  // relative to the installed folder; all must exist
};

struct DownloadInfo {
  std::string url;  // .../models/<id>.tar.zst on the maker's download server
  std::uint64_t size_bytes = 0;
  std::string checksum;       // 8 lower-case hexadecimal digits
  std::string checksum_type;  // "last_mb"
  bool extract = false;
};

struct ModelSpec {
  std::string id;       // names the installed folder and the archive
  std::string name;     // display name
  std::string runtime;  // "huggingface" or "onnx"
  bool required = false;
  std::optional<HfConfig> hf_config;  // absent when missing or null in the document
  DownloadInfo download;
  bool lazy_load = true;  // true when missing in the document
};

struct ModelRegistry {
  std::map<std::string, ModelSpec, std::less<>> models;  // by model role: "embedding", "vision"
};

// A model's installation status as the model manager reports it.
struct ModelFileStatus {
  bool exists = false;
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
};

// Parses a registry document. Fails with the parser's message ("missing field `required`", a wrong
// type, text that is not JSON).
Result<ModelRegistry> parse_model_registry(std::string_view text);

// The compiled-in registry, parsed on first use (once, thread-safe) and read-only afterwards.
// A document that does not parse stops the program ("Failed to parse model_registry.json: ...").
const ModelRegistry& model_registry();

// True exactly when `registry` (the compiled-in one by default) has a required model for `role`
// and `status` says it does not exist. An unknown role gives false.
bool is_missing_required_model(const ModelRegistry& registry, std::string_view role,
                               const ModelFileStatus& status);
bool is_missing_required_model(std::string_view role, const ModelFileStatus& status);

}  // namespace mf
