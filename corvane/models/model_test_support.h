#pragma once
// Test helpers of the model tests: a temporary folder, the service log captured into it, and the
// fixture model folders. Header-only; used by *_test.cpp files only.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "corvane/config/logging.h"

namespace corvane::testing_support {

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

// A test with a fresh temporary folder and the service log written to `log_path()`.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    temp_ = std::filesystem::temp_directory_path() /
            ("mf-models-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(temp_);
    std::filesystem::create_directories(temp_);
    log::setup_logging("INFO", false, temp_ / "corvane.log");
  }
  void TearDown() override {
    log::setup_logging("INFO");
    std::filesystem::remove_all(temp_);
  }

  const std::filesystem::path& temp() const { return temp_; }
  std::filesystem::path log_path() const { return temp_ / "corvane.log"; }

  std::string log_text() const {
    log::flush();
    std::ifstream in(log_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // How many log lines contain `needle`.
  int log_count(const std::string& needle) const {
    std::istringstream lines(log_text());
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(needle) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  std::filesystem::path temp_;
};

}  // namespace corvane::testing_support
