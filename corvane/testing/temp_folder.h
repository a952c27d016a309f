#pragma once
// Test support: a fresh folder under the system's temporary folder, removed with everything in
// it when the object goes away.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace corvane::testing {

using TempFolder = testing_support::TempDir;

// The path of a generated document fixture.
inline std::filesystem::path document_fixture(const std::string& name) {
  return std::filesystem::path(MF_FIXTURE_DIR) / "documents" / name;
}

}  // namespace corvane::testing
