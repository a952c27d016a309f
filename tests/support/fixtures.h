#pragma once
// Test support: paths of the generated fixtures and the models information entry of a fixture
// model folder.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace mf::test {

// The path of a generated document fixture.
inline std::filesystem::path document_fixture(const std::string& name) {
  return std::filesystem::path(MF_FIXTURE_DIR) / "documents" / name;
}

// The folder of a generated text-embedding model fixture.
inline std::filesystem::path fixture_model(const std::string& name) {
  return std::filesystem::path(MF_FIXTURE_DIR) / "models" / "embedding" / name;
}

// Models information entry of the text embedder for a model folder.
inline nlohmann::json embedding_entry(const std::filesystem::path& folder, bool lazy_load = true) {
  return {{"id", folder.filename().string()},
          {"lazy_load", lazy_load},
          {"name", folder.filename().string()},
          {"path", folder.string()},
          {"runtime", "huggingface"}};
}

}  // namespace mf::test
