#pragma once
// Test support: how far a piece of work raises this process's peak resident memory. Meant for a
// forked child (MF_EXPECT_IN_CHILD), since it resets the process's peak. Used by tests only.

#include <cstdint>
#include <fstream>
#include <string>

namespace mf::test {

// A value of /proc/self/status in bytes ("VmHWM", "VmRSS"); 0 when it cannot be read.
inline std::uint64_t own_status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

// The bytes by which the peak resident memory rose above the resident memory before `work` ran
// (the peak is reset to the resident memory first). Whatever `work` throws is caught.
template <class Work>
std::uint64_t peak_growth(Work&& work) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const std::uint64_t before = own_status_bytes("VmRSS");
  try {
    work();
  } catch (...) {
  }
  const std::uint64_t peak = own_status_bytes("VmHWM");
  return peak > before ? peak - before : 0;
}

}  // namespace mf::test
