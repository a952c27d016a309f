/*
 * Builds the process's settings record on first use, with storage paths under the working folder's
 * "data" directory and the model cache taken from HF_HOME, else from HOME.
 */
#include "corvane/config/settings.h"

#include <cstdlib>
#include <system_error>

namespace corvane {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

Settings make_default_settings() {
  Settings s;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // When the working folder cannot be read, every storage path starts from the relative ".".
  if (ec) cwd = ".";
  s.storage.base_dir = cwd / "data";
  s.storage.embeddings_dir = s.storage.base_dir / "embeddings";
  s.storage.logs_dir = s.storage.base_dir / "logs";
  const std::string hf_home = env_text("HF_HOME");
  if (!hf_home.empty()) {
    s.model.cache_dir = hf_home;
  } else {
    // An unset HOME gives an empty text, so the cache path becomes the relative
    // ".cache/huggingface".
    s.model.cache_dir = std::filesystem::path(env_text("HOME")) / ".cache" / "huggingface";
  }
  return s;
}

Settings& get_settings() {
  static Settings settings = make_default_settings();
  return settings;
}

}  // namespace corvane
