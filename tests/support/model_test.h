#pragma once
// Test support: a test fixture with a fresh temporary folder and the service log captured.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/service_log.h"
#include "tests/support/temp_dir.h"

namespace mf::test {

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override { log_.emplace(); }
  void TearDown() override { log_.reset(); }

  const std::filesystem::path& temp() const { return temp_.path(); }
  std::string log_text() const { return log_->text(); }
  int log_count(std::string_view needle) const { return log_->count(needle); }

 private:
  TempDir temp_;
  std::optional<ServiceLog> log_;
};

}  // namespace mf::test
