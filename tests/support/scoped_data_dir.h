#pragma once
// Test support: the program's data directory for one test that runs the program's parts in the
// test process itself. Set while the object lives, also when an earlier test of the process set
// another; unset again when it goes, so that the next test, and any child a later test forks to
// set the directory once, starts from a process in which none is set. Used by tests only.

#include <filesystem>

#include "utils/data_dir.h"

namespace mf::test {

class ScopedAppDataDir {
 public:
  explicit ScopedAppDataDir(std::filesystem::path dir) { mf::replace_app_data_dir(std::move(dir)); }
  ScopedAppDataDir(const ScopedAppDataDir&) = delete;
  ScopedAppDataDir& operator=(const ScopedAppDataDir&) = delete;
  ~ScopedAppDataDir() { mf::replace_app_data_dir({}); }
};

}  // namespace mf::test
