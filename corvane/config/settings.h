#pragma once
// The one settings record of the service process, filled from the environment at start and only
// read afterwards.

#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

struct ModelSettings {
  std::string embedding_model = "BAAI/bge-base-en-v1.5";  // reported in the `ready` line
  std::string image_model = "moondream-0_5b-int8";        // not read
  std::string device = "auto";                            // reported in the `ready` line
  std::optional<std::filesystem::path> cache_dir;         // HF_HOME, else ~/.cache/huggingface
};

struct StorageSettings {
  std::filesystem::path base_dir;                       // <working directory>/data
  std::optional<std::filesystem::path> embeddings_dir;  // base_dir/embeddings; not read
  std::optional<std::filesystem::path> logs_dir;        // base_dir/logs unless CORVANE_LOG_DIR
};

struct ServerSettings {
  bool preload_models = true;
  long long max_request_size = 104857600;  // not read: no size limit applies to requests
  int timeout_seconds = 300;               // not read: no time limit applies to requests
  int index_cache_size = 5;
};

struct Settings {
  ModelSettings model;
  StorageSettings storage;
  ServerSettings server;
  std::string log_level = "INFO";
  bool verbose = false;
};

// Builds a record with every default filled (paths from the current folder, HF_HOME and HOME).
Settings make_default_settings();

// The process's settings, created with all defaults on first call. Written only on the main
// thread before any other thread starts.
Settings& get_settings();

// The value of an environment variable, or empty when unset (unset and empty are alike).
std::string env_text(const char* name);

}  // namespace corvane
